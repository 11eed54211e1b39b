#pragma once
// Finds SubRip style tags at the front of a text, strips them from lines and collects the colours
// a subtitle uses. Every function makes its own recogniser: nothing is shared between threads.

#include "IFO/subtitles/U_SrtTag.h"

#include <QStringList>

#include <optional>

class TSrtTagFactory {
public:
  // The tag at the front of the text, removed from it; none (text unchanged) when no tag is there.
  std::optional<TSrtTag> Match(QStringView& text) const;
  // Removes and returns the first character (a whole code point, or the character one of the
  // entities &amp; &lt; &gt; &quot; &apos; stands for); a blank when the text is empty.
  static char32_t TakeChar(QStringView& text);

  // The style states of the line being walked.
  TSrtTagStateStack Stack;
};

// Removes every recognised tag, keeping all other characters in order (entities as their characters).
void StripTags(QString& text);
void StripTagsFromLines(QStringList& lines);

// The colours of a subtitle: `first`, `second` and `third` come in holding the default (text)
// colour; the result is how many of them are in use (1 to 3). Plain text outside every colour tag
// makes the default one of them.
int ScanColours(QStringView text, uint32_t& first, uint32_t& second, uint32_t& third);
