/*
 * Walks a text from front to back, taking a tag or one character at each step. Match moves the
 * view past a tag; where it finds none, the caller must use TakeChar, which moves on by at least
 * one character, so the loops come to an end. The views move over unchanged text, which StripTags
 * replaces once its walk is over.
 */
#include "IFO/subtitles/U_SrtTagParser.h"

std::optional<TSrtTag> TSrtTagFactory::Match(QStringView& text) const {
  TSrtTag tag;
  qsizetype length = 0;
  if (!TSrtTag::Matches(text, tag, length)) return std::nullopt;
  text = text.mid(length);
  return tag;
}

namespace {

struct TEntity {
  const char16_t* text;
  char16_t character;
};

constexpr TEntity kEntities[] = {
    {u"&amp;", u'&'}, {u"&lt;", u'<'}, {u"&gt;", u'>'}, {u"&quot;", u'"'}, {u"&apos;", u'\''},
};

}  // namespace

char32_t TSrtTagFactory::TakeChar(QStringView& text) {
  if (text.isEmpty()) return U' ';
  // Entities are read as characters once tags are recognised: "&lt;i&gt;" is the text "<i>".
  if (text.front() == u'&') {
    // An "&" that starts none of these is returned as itself. A result is not read again:
    // "&amp;lt;" gives "&lt;", not "<".
    for (const TEntity& entity : kEntities) {
      if (text.startsWith(QStringView(entity.text))) {
        text = text.mid(QStringView(entity.text).size());
        return entity.character;
      }
    }
  }
  const QChar first = text.front();
  if (first.isHighSurrogate() && text.size() > 1 && text[1].isLowSurrogate()) {
    const char32_t c = QChar::surrogateToUcs4(first, text[1]);
    text = text.mid(2);
    return c;
  }
  text = text.mid(1);
  return first.unicode();
}

void StripTags(QString& text) {
  const TSrtTagFactory factory;
  QString out;
  out.reserve(text.size());
  QStringView rest(text);
  while (!rest.isEmpty()) {
    if (factory.Match(rest)) continue;
    const char32_t c = TSrtTagFactory::TakeChar(rest);
    out.append(QStringView(QChar::fromUcs4(c)));
  }
  // Assigned last, because the view being walked points into the old text.
  text = out;
}

void StripTagsFromLines(QStringList& lines) {
  for (QString& line : lines) StripTags(line);
}

int ScanColours(QStringView text, uint32_t& first, uint32_t& second, uint32_t& third) {
  const TSrtTagFactory factory;
  // Saved now, since the first colour tag overwrites the parameter it came in.
  const uint32_t defaultColour = first;
  int depth = 0;
  int found = 0;
  bool plain = false;
  while (!text.isEmpty()) {
    const std::optional<TSrtTag> tag = factory.Match(text);
    if (!tag) {
      TSrtTagFactory::TakeChar(text);
      if (depth == 0) plain = true;
      continue;
    }
    if (tag->kind == TSrtTagKind::SColor) {
      --depth;
    } else if (tag->kind == TSrtTagKind::Color) {
      ++depth;
      const uint32_t c = tag->colour;
      if (found == 0) {
        first = c;
        found = 1;
      } else if (found == 1 && c != first) {
        second = c;
        found = 2;
      } else if (found == 2 && c != first && c != second) {
        third = c;
        found = 3;
      }
    }
  }
  if (plain) {
    // The default moves to the front and the others shift down: plain text in white plus one red
    // tag ends as first white, second red, count 2. With three tag colours the last one drops out.
    if (found == 1 && first != defaultColour) {
      second = first;
      first = defaultColour;
    } else if (found >= 2 && first != defaultColour && second != defaultColour) {
      third = second;
      second = first;
      first = defaultColour;
    }
    if (found < 3) ++found;
  }
  return std::max(found, 1);
}
