/*
 * Recognises a style tag at the front of a SubRip text, turns it back into text and applies it to
 * a stack of style states. Matches branches on the first character, tries the tag tables and then
 * the font grammar, and yields a plain tag value with the length it takes; the caller does the
 * advancing. Apply then pushes or pops a state according to that value. The tables are constant
 * and the helpers move string views, so recognising a tag changes nothing but the caller's
 * variables.
 */
#include "IFO/subtitles/U_SrtTag.h"

#include <QList>

#include <array>

namespace {

// Must stay above zero: Push grows the storage by doubling it, and doubling an empty vector would
// make no room.
constexpr size_t InitialStackSize = 64;

// A single-letter tag: prefix, letter (either case), ">".
struct TLetterTag {
  TSrtTagKind kind;
  const char16_t* prefix;
  char16_t letter;  // lower case
  const char* textForm;
};

constexpr std::array<TLetterTag, 6> kOpeners = {{
    {TSrtTagKind::I, u"<", u'i', "<i>"},
    {TSrtTagKind::U, u"<", u'u', "<u>"},
    {TSrtTagKind::B, u"<", u'b', "<b>"},
    {TSrtTagKind::UI, u"<!", u'i', "<!i>"},
    {TSrtTagKind::UU, u"<!", u'u', "<!u>"},
    {TSrtTagKind::UB, u"<!", u'b', "<!b>"},
}};

constexpr std::array<TLetterTag, 6> kClosers = {{
    {TSrtTagKind::SI, u"</", u'i', "</i>"},
    {TSrtTagKind::SU, u"</", u'u', "</u>"},
    {TSrtTagKind::SB, u"</", u'b', "</b>"},
    {TSrtTagKind::SUI, u"</!", u'i', "</!i>"},
    {TSrtTagKind::SUU, u"</!", u'u', "</!u>"},
    {TSrtTagKind::SUB, u"</!", u'b', "</!b>"},
}};

// Covers the twelve letter kinds. Color, SColor and Override have no row and give null.
const TLetterTag* FindLetterTag(TSrtTagKind kind) {
  for (const auto* table : {&kOpeners, &kClosers}) {
    for (const TLetterTag& row : *table) {
      if (row.kind == kind) return &row;
    }
  }
  return nullptr;
}

// The length of the letter tag at the front of the text, 0 when it is not there.
qsizetype MatchLetterTag(const TLetterTag& row, QStringView text) {
  const QStringView prefix(row.prefix);
  // The two extra characters are the letter and the ">", so "<i>" takes 1 + 2 = 3 and "</!i>"
  // takes 3 + 2 = 5.
  const qsizetype length = prefix.size() + 2;
  // A single-letter tag needs a text longer than two characters.
  if (text.size() <= 2 || text.size() < length || !text.startsWith(prefix)) return 0;
  const QChar letter = text[prefix.size()];
  if (letter.unicode() != row.letter && letter.toLower().unicode() != row.letter) return 0;
  return text[length - 1] == u'>' ? length : 0;
}

bool IsBlank(QChar c) { return c == u' '; }

int HexDigit(QChar c) {
  const char16_t u = c.unicode();
  if (u >= u'0' && u <= u'9') return u - u'0';
  if (u >= u'a' && u <= u'f') return u - u'a' + 10;
  if (u >= u'A' && u <= u'F') return u - u'A' + 10;
  return -1;
}

struct TNamedColour {
  const char16_t* name;
  uint32_t rrggbb;
};

// The 16 basic HTML colour names players understand in SubRip files.
constexpr std::array<TNamedColour, 16> kNamedColours = {{
    {u"black", 0x000000}, {u"silver", 0xC0C0C0}, {u"gray", 0x808080},   {u"white", 0xFFFFFF},
    {u"maroon", 0x800000}, {u"red", 0xFF0000},   {u"purple", 0x800080}, {u"fuchsia", 0xFF00FF},
    {u"green", 0x008000}, {u"lime", 0x00FF00},   {u"olive", 0x808000},  {u"yellow", 0xFFFF00},
    {u"navy", 0x000080},  {u"blue", 0x0000FF},   {u"teal", 0x008080},   {u"aqua", 0x00FFFF},
}};

bool IsAsciiLetter(QChar c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

// A colour name of the table (any case) at the front of the text, removed on success.
bool ParseColourName(uint32_t& value, QStringView& text) {
  // The whole run of letters is measured first and must equal a name, so "redder" is refused
  // rather than read as "red" with letters left over.
  qsizetype length = 0;
  while (length < text.size() && IsAsciiLetter(text[length])) ++length;
  for (const TNamedColour& colour : kNamedColours) {
    if (text.first(length).compare(QStringView(colour.name), Qt::CaseInsensitive) == 0) {
      value = colour.rrggbb;
      text = text.mid(length);
      return true;
    }
  }
  return false;
}

// "#rrggbb" or a colour name, in double quotes, single quotes or bare.
bool ParseColourValue(uint32_t& rgb, QStringView& text) {
  QStringView quote;
  // The opening quote is remembered because the same character must follow the value; mixed quotes
  // are no match.
  if (text.startsWith(u'"') || text.startsWith(u'\'')) {
    quote = text.first(1);
    text = text.mid(1);
  }
  // A failed ParseHexColour leaves the text where it was, so the name parser starts at the same
  // character.
  if (!TSrtTag::ParseHexColour(rgb, text) && !ParseColourName(rgb, text)) return false;
  return quote.isEmpty() || TSrtTag::ConsumeLiteral(quote, text);
}

// <font color=...>, or <font> with blanks, in any case: the colour (0 without one) and the length
// taken.
qsizetype MatchColourTag(QStringView text, uint32_t& colour) {
  const QStringView start = text;
  if (!TSrtTag::ConsumeLiteral(u"<font ", text, Qt::CaseInsensitive)) return 0;
  TSrtTag::SkipBlanks(text);
  uint32_t rgb = 0;
  if (!text.startsWith(u'>')) {
    // The colour is the one attribute this grammar takes. A font tag that also carries a face or a
    // size is no match, and StripTags then keeps it as text.
    if (!TSrtTag::ConsumeLiteral(u"color", text, Qt::CaseInsensitive)) return 0;
    TSrtTag::SkipBlanks(text);
    if (!TSrtTag::ConsumeLiteral(u"=", text)) return 0;
    TSrtTag::SkipBlanks(text);
    if (!ParseColourValue(rgb, text)) return 0;
    TSrtTag::SkipBlanks(text);
  }
  if (!TSrtTag::ConsumeLiteral(u">", text)) return 0;
  // Written only after the closing ">" was read, so a failed match leaves the caller's colour
  // alone.
  colour = RgbTextToColour(rgb);
  return start.size() - text.size();
}

struct TStyleOverride {
  const char16_t* text;
  TSrtTagKind kind;
};

constexpr std::array<TStyleOverride, 6> kStyleOverrides = {{
    {u"i1", TSrtTagKind::I}, {u"i0", TSrtTagKind::SI}, {u"b1", TSrtTagKind::B},
    {u"b0", TSrtTagKind::SB}, {u"u1", TSrtTagKind::U}, {u"u0", TSrtTagKind::SU},
}};

// "{\...}": the length taken, 0 when the text does not begin with a closed block.
qsizetype MatchOverrideBlock(QStringView text, std::vector<TSrtTagKind>& overrides) {
  if (!text.startsWith(u"{\\")) return 0;
  const qsizetype close = text.indexOf(u'}');
  if (close < 0) return 0;
  overrides.clear();
  // In "{\i1\b0}" the "}" is at index 7; the six characters from index 1 split into "i1" and "b0",
  // and the length returned is 8.
  for (QStringView item : text.mid(1, close - 1).split(u'\\', Qt::SkipEmptyParts)) {
    item = item.trimmed();
    for (const TStyleOverride& style : kStyleOverrides) {
      if (item == QStringView(style.text)) overrides.push_back(style.kind);
    }
  }
  // A block without any known style still has a length, so "{\an8}" is recognised as a tag with an
  // empty list and not shown as text.
  return close + 1;
}

}  // namespace

uint32_t RgbTextToColour(uint32_t rrggbb) {
  // Swaps the outer bytes, keeps green and drops the top byte: 0xFF8000 becomes 0x0080FF.
  return (rrggbb >> 16 & 0xFF) | (rrggbb & 0xFF00) | (rrggbb & 0xFF) << 16;
}

// The swap undoes itself, so the same function converts back.
uint32_t ColourToRgbText(uint32_t colour) { return RgbTextToColour(colour & 0xFFFFFF); }

// ---------------------------------------------------------------------------------------------

TSrtTagStateStack::TSrtTagStateStack() : m_states(InitialStackSize) {}

void TSrtTagStateStack::Push() {
  if (size_t(m_count) == m_states.size()) m_states.resize(m_states.size() * 2);
  // Slots above m_count may hold states left from earlier pops. The new top is overwritten in full
  // here, so none of that reaches the style.
  m_states[size_t(m_count)] = m_count > 0 ? m_states[size_t(m_count - 1)] : TSrtTagState();
  ++m_count;
}

void TSrtTagStateStack::Pop() {
  if (m_count > 0) --m_count;
}

void TSrtTagStateStack::GetTop(TSrtTagState& state) const {
  if (m_count > 0) state = m_states[size_t(m_count - 1)];
}

void TSrtTagStateStack::SetTop(const TSrtTagState& state) {
  if (m_count > 0) m_states[size_t(m_count - 1)] = state;
}

// ---------------------------------------------------------------------------------------------

QString TSrtTag::TextForm() const {
  if (kind == TSrtTagKind::Override) {
    // Only the styles: a block of dropped overrides has nothing to write back.
    QString form;
    for (TSrtTagKind style : overrides) {
      for (const TStyleOverride& row : kStyleOverrides) {
        if (row.kind == style) form += QLatin1Char('\\') + QStringView(row.text).toString();
      }
    }
    return form.isEmpty() ? form : QLatin1Char('{') + form + QLatin1Char('}');
  }
  if (kind == TSrtTagKind::Color) return QString::asprintf("<font color=\"#%06x\">", ColourToRgbText(colour));
  if (kind == TSrtTagKind::SColor) return QStringLiteral("</font>");
  // The lookup cannot be null here: the three kinds without a row have returned above. A new kind
  // needs a table row or a branch of its own before this line.
  return QString::fromLatin1(FindLetterTag(kind)->textForm);
}

void TSrtTag::Apply(TSrtTagStateStack& stack) const {
  if (kind == TSrtTagKind::Override) {
    // The list Matches fills holds letter kinds, so this nests one level deep. "{\i1\b1}" pushes
    // two states, and two closers are needed to get back.
    for (TSrtTagKind style : overrides) TSrtTag{style, 0, {}}.Apply(stack);
    return;
  }
  if (!IsOpener()) {
    stack.Pop();
    return;
  }
  // The push comes before the change, so the state below stays intact for the closer to return to.
  // It also makes sure the stack is not empty, without which GetTop and SetTop would do nothing.
  stack.Push();
  TSrtTagState state;
  stack.GetTop(state);
  switch (kind) {
    case TSrtTagKind::I: state.flags |= TSrtTagState::Italic; break;
    case TSrtTagKind::U: state.flags |= TSrtTagState::Underline; break;
    case TSrtTagKind::B: state.flags |= TSrtTagState::Bold; break;
    // A negation pushes a state as well instead of popping one, so its own closer has something to
    // remove and the earlier italic comes back.
    case TSrtTagKind::UI: state.flags &= uint8_t(~TSrtTagState::Italic); break;
    case TSrtTagKind::UU: state.flags &= uint8_t(~TSrtTagState::Underline); break;
    case TSrtTagKind::UB: state.flags &= uint8_t(~TSrtTagState::Bold); break;
    case TSrtTagKind::Color: state.colour = colour; break;
    default: break;
  }
  stack.SetTop(state);
}

// ---------------------------------------------------------------------------------------------

bool TSrtTag::ConsumeLiteral(QStringView literal, QStringView& text, Qt::CaseSensitivity cs) {
  if (!text.startsWith(literal, cs)) return false;
  text = text.mid(literal.size());
  return true;
}

void TSrtTag::SkipBlanks(QStringView& text) {
  while (text.size() > 1 && IsBlank(text.front())) text = text.mid(1);
}

bool TSrtTag::ParseHexColour(uint32_t& value, QStringView& text) {
  // Index 0 is the "#", so at most nine digits are read. They need 36 bits, hence the 64-bit
  // number.
  constexpr qsizetype MaxLookedAt = 10;
  if (!text.startsWith(u'#')) return false;
  uint64_t number = 0;
  qsizetype i = 1;
  while (i < MaxLookedAt && i < text.size() - 1 && HexDigit(text[i]) >= 0) {
    number = number << 4 | uint64_t(HexDigit(text[i]));
    ++i;
  }
  if (i - 1 < 2) return false;
  // Longer numbers keep their last six digits: 12345678 gives 0x345678.
  value = uint32_t(number & 0xFFFFFF);
  text = text.mid(i);
  return true;
}

// The tag and the length are written only on a match; after false they hold whatever the caller
// put there.
bool TSrtTag::Matches(QStringView text, TSrtTag& tag, qsizetype& length) {
  // No text matches two tags, so the order of the tries does not change the result.
  if (text.startsWith(u'{')) {
    std::vector<TSrtTagKind> overrides;
    const qsizetype n = MatchOverrideBlock(text, overrides);
    if (n == 0) return false;
    tag = {TSrtTagKind::Override, 0, std::move(overrides)};
    length = n;
    return true;
  }
  if (!text.startsWith(u'<')) return false;
  for (const auto* table : {&kOpeners, &kClosers}) {
    for (const TLetterTag& row : *table) {
      // A length of 0 means no match and moves on to the next row.
      if (const qsizetype n = MatchLetterTag(row, text)) {
        tag = {row.kind, 0, {}};
        length = n;
        return true;
      }
    }
  }
  uint32_t colour = 0;
  if (const qsizetype n = MatchColourTag(text, colour)) {
    tag = {TSrtTagKind::Color, colour, {}};
    length = n;
    return true;
  }
  if (text.startsWith(u"</font>", Qt::CaseInsensitive)) {
    tag = {TSrtTagKind::SColor, 0, {}};
    length = 7;
    return true;
  }
  return false;
}

