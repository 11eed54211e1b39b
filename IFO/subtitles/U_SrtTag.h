#pragma once
// SubRip inline style tags (<i>, <u>, <b>, <font color="#rrggbb"> and their closers, plus the
// "<!i>" style negations) and the stack of style states a line is drawn with. Font tags are read
// as people write them: in any case, the colour quoted, single-quoted or bare, as "#rrggbb" or one
// of the 16 basic HTML colour names; they are written back as <font color="#rrggbb">.
//
// The tags are rows of one table rather than objects: a recognised tag is a value, so the shell
// and the conversion worker can read tags at the same time without sharing any state.

#include <QString>
#include <QStringView>

#include <cstdint>
#include <vector>

// The style in force at a point of a line. Colours: red in bits 0-7, green 8-15, blue 16-23.
struct TSrtTagState {
  static constexpr uint8_t Bold = 1;
  static constexpr uint8_t Italic = 2;
  static constexpr uint8_t Underline = 4;

  uint8_t flags = 0;
  uint32_t colour = 0;
  QString text;  // no tag sets it
};

class TSrtTagStateStack {
public:
  TSrtTagStateStack();

  // A copy of the top (an empty state when there is none) becomes the new top.
  void Push();
  // Never below 0.
  void Pop();
  // Leaves `state` unchanged when the stack is empty.
  void GetTop(TSrtTagState& state) const;
  // Nothing when the stack is empty.
  void SetTop(const TSrtTagState& state);
  void Clear() { m_count = 0; }
  int Count() const { return m_count; }

private:
  std::vector<TSrtTagState> m_states;
  int m_count = 0;
};

// One row per tag: openers first, then closers, each in the order the recogniser tries them.
enum class TSrtTagKind : uint8_t {
  I, U, B, Color, UI, UU, UB,         // openers
  SI, SU, SB, SColor, SUI, SUU, SUB,  // closers
  Override,                           // an override block {\...}
};

// A tag found at the front of a text.
struct TSrtTag {
  TSrtTagKind kind = TSrtTagKind::I;
  uint32_t colour = 0;  // colour tags: the tag's colour, 0 when it names none
  // Override blocks: the style tags their \i1 \b1 \u1 (openers) and \i0 \b0 \u0 (closers) stand
  // for, in order; every other override of the block is dropped.
  std::vector<TSrtTagKind> overrides{};

  bool IsOpener() const { return kind < TSrtTagKind::SI; }
  // The tag as it is written back into a line; a colour as six digits red, green, blue.
  QString TextForm() const;
  // Openers push a changed copy of the top state, closers pop one (whatever opened it); an
  // override block applies its style tags in order.
  void Apply(TSrtTagStateStack& stack) const;

  // The tag at the front of the text, without consuming it: the tag and the length it takes.
  static bool Matches(QStringView text, TSrtTag& tag, qsizetype& length);

  // Helpers of the tag grammar; each works on the front of `text` and advances it on success.
  // True (and the literal removed) when the text begins with it.
  static bool ConsumeLiteral(QStringView literal, QStringView& text, Qt::CaseSensitivity cs = Qt::CaseSensitive);
  // Removes leading blanks, but never the text's last character.
  static void SkipBlanks(QStringView& text);
  // "#" and at least two hexadecimal digits (read while fewer than 10 characters are looked at and
  // the text's last character is still ahead); the number as written (0xRRGGBB).
  static bool ParseHexColour(uint32_t& value, QStringView& text);
};


// A colour written as 0xRRGGBB in the renderer's order (red in the low byte), and back.
uint32_t RgbTextToColour(uint32_t rrggbb);
uint32_t ColourToRgbText(uint32_t colour);
