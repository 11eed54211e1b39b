#include "IFO/subtitles/U_SubtitleMap.h"

#include "Common/Various_utils.h"
#include "IFO/subtitles/U_SrtTagParser.h"

#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QTextLayout>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>

namespace {

constexpr int DefaultLineCharCount = 60;
constexpr int LineCharCountWidth = 3300;
constexpr int LineGap = 4;
// Far taller than any picture: keeps the glyph cells of a mistyped font size small.
constexpr int MaxFontPixelHeight = 1000;
constexpr uint32_t SystemColourFlag = 0x80000000;

constexpr uint32_t Rgb(uint32_t r, uint32_t g, uint32_t b) { return r | g << 8 | b << 16; }

// The usual defaults of the system colours a stored font or colour may name, by index.
constexpr std::array<uint32_t, 31> kSystemColours = {
    Rgb(212, 208, 200), Rgb(58, 110, 165),  Rgb(10, 36, 106),   Rgb(128, 128, 128), Rgb(212, 208, 200),
    Rgb(255, 255, 255), Rgb(0, 0, 0),       Rgb(0, 0, 0),       Rgb(0, 0, 0),       Rgb(255, 255, 255),
    Rgb(212, 208, 200), Rgb(212, 208, 200), Rgb(128, 128, 128), Rgb(10, 36, 106),   Rgb(255, 255, 255),
    Rgb(212, 208, 200), Rgb(128, 128, 128), Rgb(128, 128, 128), Rgb(0, 0, 0),       Rgb(212, 208, 200),
    Rgb(255, 255, 255), Rgb(64, 64, 64),    Rgb(212, 208, 200), Rgb(0, 0, 0),       Rgb(255, 255, 225),
    Rgb(0, 0, 0),       Rgb(0, 0, 128),     Rgb(166, 202, 240), Rgb(192, 192, 192), Rgb(49, 106, 197),
    Rgb(236, 233, 216),
};

// The ideographic space is the blank of full-width text.
const std::set<char32_t> kWrapBreaks = {U'\t', U' ', U'-', U'.', U'\u3000'};

bool IsBlank(char32_t c) { return c == U' ' || c == U'\t' || c == U'\u3000'; }

std::u32string ToUcs4(const QString& text) {
  const QList<uint> codes = text.toUcs4();
  return std::u32string(codes.begin(), codes.end());
}

QString FromUcs4(const std::u32string& text) { return QString::fromUcs4(text.data(), qsizetype(text.size())); }

void AppendCodePoint(QString& text, char32_t c) { text.append(QStringView(QChar::fromUcs4(c))); }

// Applies the tags at the front of the text to the stack.
void ApplyTags(const TSrtTagFactory& factory, QStringView& tagged, TSrtTagStateStack& stack) {
  while (const std::optional<TSrtTag> tag = factory.Match(tagged)) tag->Apply(stack);
}

// Moves the tags at the front of `rest` to `out`, dropping the blanks around them.
void MoveLeadingTags(const TSrtTagFactory& factory, QStringView& rest, QString& out) {
  for (;;) {
    while (!rest.isEmpty() && IsBlank(rest.front().unicode())) rest = rest.mid(1);
    const std::optional<TSrtTag> tag = factory.Match(rest);
    if (!tag) return;
    out += tag->TextForm();
  }
}

// One laid-out piece with the tags of the tagged source around its characters; `rest` advances
// past what the piece took. Blanks that the wrapping trimmed are passed over in the source; a
// character the wrapping added (the hyphen of a cut word) is taken from the piece.
QString RebuildTaggedPiece(const TSrtTagFactory& factory, const QString& piece, QStringView& rest) {
  QString tagged;
  for (char32_t wanted : ToUcs4(piece)) {
    bool taken = false;
    for (;;) {
      while (const std::optional<TSrtTag> tag = factory.Match(rest)) tagged += tag->TextForm();
      if (rest.isEmpty()) break;
      const QStringView before = rest;
      const char32_t got = TSrtTagFactory::TakeChar(rest);
      if (got == wanted) {
        // As written: an entity stays one, so that it is never read as a tag.
        tagged += before.first(before.size() - rest.size());
        taken = true;
        break;
      }
      if (IsBlank(got) && !IsBlank(wanted)) continue;
      rest = before;
      break;
    }
    if (!taken) AppendCodePoint(tagged, wanted);
  }
  // Closers (and openers) between this piece and the next stay in force where they were written.
  MoveLeadingTags(factory, rest, tagged);
  return tagged;
}

// The style state the lines start with.
void ResetStack(TSrtTagStateStack& stack, uint8_t style, uint32_t colour) {
  stack.Clear();
  stack.Push();
  TSrtTagState state;
  state.flags = style;
  state.colour = colour;
  stack.SetTop(state);
}

bool IsMaskSet(uint8_t grey) { return grey >= 128; }

}  // namespace

uint32_t ColorToRgb(uint32_t colour) {
  if ((colour & 0xFF000000) == SystemColourFlag) {
    const uint32_t index = colour & 0xFF;
    return index < kSystemColours.size() ? kSystemColours[index] : 0;
  }
  return colour & 0xFFFFFF;
}

int SubtitleFontPixelHeight(int32_t points) {
  const int64_t magnitude = std::abs(int64_t(points));
  return int(std::clamp<int64_t>((magnitude * 96 + 36) / 72, 1, MaxFontPixelHeight));
}

QFont SubtitleQFont(const QString& typeface, int32_t points, uint8_t style) {
  QFont font(typeface);
  font.setPixelSize(SubtitleFontPixelHeight(points));
  font.setBold(style & TSrtTagState::Bold);
  font.setItalic(style & TSrtTagState::Italic);
  font.setUnderline(style & TSrtTagState::Underline);
  font.setStrikeOut(style & 8);
  font.setStyleStrategy(QFont::NoAntialias);
  return font;
}

int SubtitleLineCharCountFor(const QString& typeface, int32_t size, bool bold, bool italic) {
  const uint8_t style = uint8_t((bold ? TSrtTagState::Bold : 0) | (italic ? TSrtTagState::Italic : 0));
  return SubtitleLineCharCount(TSttFont{typeface, size, 0, style});
}

int SubtitleLineCharCount(const TSttFont& font) {
  const QFontMetrics metrics(SubtitleQFont(font.typeface, font.size, font.style));
  const int width = metrics.horizontalAdvance(QStringLiteral("none"));
  return width < 1 ? DefaultLineCharCount : LineCharCountWidth / width;
}

// ---------------------------------------------------------------------------------------------
// TSubtitleMap

TSubtitleMap::TSubtitleMap(TDVDPalette& palette) : m_palette(palette) { m_font.size = 18; }

void TSubtitleMap::SetBackground(uint32_t colour) {
  m_background = colour;
  m_changed = true;
}

void TSubtitleMap::SetOutlineColor(uint32_t colour) {
  m_outline = ColorToRgb(colour);
  m_changed = true;
}

void TSubtitleMap::SetTextColor(uint32_t colour) {
  m_text = ColorToRgb(colour);
  m_changed = true;
}

void TSubtitleMap::SetLines(const QStringList& lines) {
  m_lines = lines;
  m_changed = true;
}

void TSubtitleMap::SetFont(const TSttFont& font) {
  m_font = font;
  m_changed = true;
}

void TSubtitleMap::MeasureText(const QString&, int& width, int& height) const { width = height = 0; }

void TSubtitleMap::Update() {
  if (!m_changed) return;
  for (uint32_t colour : {m_background, m_outline, m_third, m_text}) m_palette.AddColor(colour);
  PickColours();
  if (LineBreak <= 0) LineBreak = SubtitleLineCharCount(m_font);
  LayoutToFit();
  m_changed = false;
}

void TSubtitleMap::LayoutToFit() {
  // A font too wide for even one character per line still gets one.
  int lineBreak = std::max(LineBreak, 1);
  Layout(lineBreak);
  Render();
  while (!LinesDrawnWhole()) {
    qsizetype longest = 0;
    for (const QString& line : std::as_const(m_laidOut)) longest = std::max(longest, line.size());
    // Each step changes the layout: no line may stay as long as the longest one was.
    const int shorter = int(std::min<qsizetype>(lineBreak, longest)) - 1;
    if (shorter < 1) break;
    Layout(shorter);
    if (!BlockFits(m_laidOut.size())) {
      // More lines would be lost above the picture than shorter lines save.
      Layout(lineBreak);
      break;
    }
    lineBreak = shorter;
    Render();
  }
  m_laidOutLineBreak = lineBreak;
  m_fullSource = m_source;
  m_fullLaidOut = m_laidOut;
}

void TSubtitleMap::ShowFirstLines(qsizetype count) {
  count = std::clamp<qsizetype>(count, 0, m_fullLaidOut.size());
  m_source = m_fullSource.first(count);
  m_laidOut = m_fullLaidOut.first(count);
  Render();
}

void TSubtitleMap::PickColours() {
  uint32_t first = m_text, second = m_text, third = m_text;
  m_colourCount = ScanColours(m_lines.join(QString()), first, second, third);
  m_palette.AddColor(first);
  m_text = first;
  if (m_colourCount > 1) {
    m_palette.AddColor(second);
    m_third = second;
  }
  if (m_colourCount == 3) {
    // Three text colours leave no value for an outline.
    m_palette.AddColor(third);
    m_outline = third;
  }
}

std::vector<qsizetype> TSubtitleMap::WrapLines(int lineBreak) {
  QStringList pieces;
  std::vector<qsizetype> origins;
  for (qsizetype i = 0; i < m_laidOut.size(); ++i) {
    std::u32string text = ToUcs4(m_laidOut[i]);
    const int64_t length = int64_t(text.size());
    if (length <= lineBreak) {
      pieces.push_back(m_laidOut[i]);
      origins.push_back(i);
      continue;
    }
    // Pieces of about equal length: L div (L div break + 1) + 1 characters.
    const int width = int(length / (length / lineBreak + 1) + 1);
    while (!text.empty()) {
      std::u32string piece;
      WrapWideText(text, kWrapBreaks, width, piece, lineBreak);
      pieces.push_back(FromUcs4(piece));
      origins.push_back(i);
    }
  }
  m_laidOut = pieces;
  return origins;
}

void TSubtitleMap::CarryTags(const std::vector<qsizetype>& origins) {
  const TSrtTagFactory factory;
  QStringList tagged;
  QStringView rest;
  qsizetype current = -1;
  for (qsizetype i = 0; i < m_laidOut.size(); ++i) {
    if (origins[size_t(i)] != current) {
      current = origins[size_t(i)];
      rest = m_source[current];
    }
    tagged.push_back(RebuildTaggedPiece(factory, m_laidOut[i], rest));
  }
  m_source = tagged;
}

void TSubtitleMap::Layout(int lineBreak) {
  m_source = m_lines;
  m_laidOut = m_lines;
  StripTagsFromLines(m_laidOut);
  CarryTags(WrapLines(lineBreak));
}

// ---------------------------------------------------------------------------------------------
// TSubtitleMap8

TSubtitleMap8::TSubtitleMap8(int width, TDVDPalette& palette, int height)
    : TSubtitleMap(palette),
      m_width(std::max(width, 1)),
      m_height(std::max(height, 1)),
      m_stride(int(AlignUp(uint32_t(m_width), 4))),
      m_pixels(size_t(m_stride) * size_t(m_height), 0) {}

TSubPictureArea TSubtitleMap8::GetArea() const {
  TSubPictureArea area;
  area.x = 0;
  area.y = 2;
  area.width = uint16_t(m_width);
  area.height = uint16_t(m_height);
  area.colourMode = TSubPictureArea::ColourMode4;
  area.lineStride = m_width & ~1;
  area.colourTable = m_colourTable;
  area.pixels = m_pixels.data();
  return area;
}

uint8_t TSubtitleMap8::ColourToIndex(uint32_t colour) const {
  if (colour == m_background) return 0;
  if (colour == m_third) return 1;
  if (colour == m_text) return 2;
  if (colour == m_outline) return 3;
  return 1;
}

void TSubtitleMap8::MeasureText(const QString& text, int& width, int& height) const {
  const QFontMetrics metrics(SubtitleQFont(m_font.typeface, m_font.size, m_font.style));
  width = metrics.horizontalAdvance(text);
  height = metrics.height();
}

int TSubtitleMap8::LineStep() const { return SubtitleFontPixelHeight(m_font.size) + LineGap; }

int TSubtitleMap8::BlockTop(qsizetype lineCount) const {
  const double bottom = std::round(double(m_height) * double(RelativePosition) / 100.0);
  return int(std::clamp(bottom - double(lineCount) * LineStep(), -1e9, 1e9));
}

bool TSubtitleMap8::BlockFits(qsizetype lineCount) const {
  const int top = BlockTop(lineCount);
  return top >= 0 && int64_t(top) + int64_t(lineCount) * LineStep() <= m_height;
}

bool TSubtitleMap8::LinesDrawnWhole() const { return m_linesTooWide == 0 && RowsOverBudget() == 0; }

bool TSubtitleMap8::IsCut() const { return !LinesDrawnWhole() || !BlockFits(m_laidOut.size()); }

int TSubtitleMap8::RowsOverBudget() const {
  int rows = 0;
  for (int y = 0; y < m_height; ++y) rows += RleRowFits(m_pixels.data() + size_t(y) * size_t(m_stride), m_width) ? 0 : 1;
  return rows;
}

void TSubtitleMap8::Render() {
  m_colourTable[0] = m_background;
  m_colourTable[1] = m_third;
  m_colourTable[2] = m_text;
  m_colourTable[3] = m_outline;
  std::fill(m_pixels.begin(), m_pixels.end(), 0);
  m_linesTooWide = 0;
  m_firstLineY = BlockTop(m_laidOut.size());
  DrawLines(m_firstLineY);
  if (m_colourCount < 3 && m_outlineWidth != 0) DrawOutline();
}

std::vector<TSubtitleMap8::TStyleRun> TSubtitleMap8::StyleRuns(qsizetype line, TSrtTagFactory& factory) const {
  std::vector<TStyleRun> runs;
  if (RightToLeft && !DirectionFromText) {
    // Right-to-left code pages: the line whole in the text colour, its tags not applied.
    runs.push_back({0, m_laidOut[line].size(), m_font.style, m_text});
    return runs;
  }
  TSrtTagStateStack& stack = factory.Stack;
  QStringView tagged(m_source[line]);
  TSrtTagState state;
  qsizetype at = 0;
  for (char32_t c : ToUcs4(m_laidOut[line])) {
    ApplyTags(factory, tagged, stack);
    TSrtTagFactory::TakeChar(tagged);
    stack.GetTop(state);
    const qsizetype units = QChar::requiresSurrogates(c) ? 2 : 1;
    if (!runs.empty() && runs.back().flags == state.flags && runs.back().colour == state.colour) {
      runs.back().length += units;
    } else {
      runs.push_back({at, units, state.flags, state.colour});
    }
    at += units;
  }
  ApplyTags(factory, tagged, stack);
  return runs;
}

void TSubtitleMap8::DrawLines(int y) {
  TSrtTagFactory factory;
  ResetStack(factory.Stack, m_font.style, m_text);
  const QFont font = SubtitleQFont(m_font.typeface, m_font.size, m_font.style);
  const int maskHeight = std::min(2 * QFontMetrics(font).height(), 4 * MaxFontPixelHeight);
  QImage mask(m_width, maskHeight, QImage::Format_Grayscale8);
  QTextOption option;
  option.setWrapMode(QTextOption::NoWrap);
  option.setAlignment(Qt::AlignLeft | Qt::AlignAbsolute);
  option.setTextDirection(DirectionFromText ? Qt::LayoutDirectionAuto
                                            : RightToLeft ? Qt::RightToLeft : Qt::LeftToRight);
  for (qsizetype i = 0; i < m_laidOut.size(); ++i) {
    // Styles are walked for every line, shown or not: they carry over to the next line.
    const std::vector<TStyleRun> runs = StyleRuns(i, factory);
    // A line outside the picture is lost whole (the block does not fit): it is neither laid out nor
    // measured, which keeps a subtitle of many thousand lines quick.
    if (y >= m_height || y + maskHeight <= 0) {
      y += LineStep();
      continue;
    }
    // The whole line is laid out at once (bidirectional order, joined letters, combining marks);
    // each pixel value is drawn in its own pass with the other characters invisible, so that
    // every pass puts the glyphs at the same places.
    QTextLayout layout(m_laidOut[i], font);
    layout.setTextOption(option);
    int lineWidth = 0;
    bool measured = false;
    for (uint8_t value = 1; value <= 3; ++value) {
      const bool used = std::any_of(runs.begin(), runs.end(), [&](const TStyleRun& run) {
        return ColourToIndex(run.colour) == value;
      });
      if (!used && measured) continue;
      QList<QTextLayout::FormatRange> formats;
      for (const TStyleRun& run : runs) {
        QTextCharFormat format;
        format.setFontWeight(run.flags & TSrtTagState::Bold ? QFont::Bold : QFont::Normal);
        format.setFontItalic(run.flags & TSrtTagState::Italic);
        format.setFontUnderline(run.flags & TSrtTagState::Underline);
        format.setForeground(ColourToIndex(run.colour) == value ? QColor(Qt::white) : QColor(Qt::transparent));
        formats.push_back({int(run.start), int(run.length), format});
      }
      layout.setFormats(formats);
      layout.beginLayout();
      QTextLine line = layout.createLine();
      if (line.isValid()) line.setLineWidth(std::numeric_limits<int>::max() / 4);
      layout.endLayout();
      if (!measured) {
        lineWidth = line.isValid() ? int(std::ceil(line.naturalTextWidth())) : 0;
        if (lineWidth > m_width) ++m_linesTooWide;
        measured = true;
      }
      if (!used || y >= m_height || y + maskHeight <= 0) continue;
      int x = (m_width - lineWidth) / 2;
      // A left-to-right line wider than the picture keeps its start; a right-to-left one its middle.
      if (!RightToLeft || DirectionFromText) x = std::max(x, 0);
      mask.fill(0);
      {
        QPainter painter(&mask);
        layout.draw(&painter, QPointF(x, 0));
      }
      CombineMask(mask.constBits(), int(mask.bytesPerLine()), mask.width(), mask.height(), 0, y, value);
    }
    y += LineStep();
  }
}

void TSubtitleMap8::CombineMask(const uint8_t* mask, int maskStride, int maskWidth, int maskHeight, int x, int y,
                                uint8_t value) {
  const int fromRow = std::max(0, -y), toRow = std::min(maskHeight, m_height - y);
  const int fromColumn = std::max(0, -x), toColumn = std::min(maskWidth, m_width - x);
  for (int row = fromRow; row < toRow; ++row) {
    const uint8_t* source = mask + size_t(row) * size_t(maskStride);
    uint8_t* target = m_pixels.data() + size_t(y + row) * size_t(m_stride) + x;
    for (int column = fromColumn; column < toColumn; ++column) {
      if (IsMaskSet(source[column])) target[column] |= value;
    }
  }
}

void TSubtitleMap8::DrawOutline() {
  const bool twoColours = m_colourCount == 2;
  auto isText = [&](uint8_t v) { return v == 2 || (twoColours && v == 1); };
  auto at = [&](int x, int y) -> uint8_t& { return m_pixels[size_t(y) * size_t(m_stride) + size_t(x)]; };
  for (int y = 0; y < m_height; ++y) {
    for (int x = 0; x < m_width; ++x) {
      if (!isText(at(x, y))) continue;
      if (x > 0 && !isText(at(x - 1, y))) at(x - 1, y) = 3;
      if (x + 1 < m_width && !isText(at(x + 1, y))) at(x + 1, y) = 3;
    }
  }
  for (int x = 0; x < m_width; ++x) {
    for (int y = 0; y < m_height; ++y) {
      if (!isText(at(x, y))) continue;
      if (y > 0 && !isText(at(x, y - 1))) at(x, y - 1) = 3;
      if (y + 1 < m_height && !isText(at(x, y + 1))) at(x, y + 1) = 3;
    }
  }
}
