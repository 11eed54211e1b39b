#pragma once
// Turns the lines of a SubRip event into a 4-value sub-picture: the colours are chosen from the
// style tags, long lines are wrapped, and the text is drawn with the subtitle font (values 1 to 3
// for up to three text colours, value 3 for a one-pixel outline when there is room for it).
//
//   TSubtitleMap8 map(720, titlePalette, 572);
//   map.SetBackground(0xFF000000); map.SetTextColor(white); map.SetOutlineColor(black);
//   map.SetFont(font); map.LineBreak = 47; map.SetLines(lines);
//   map.Update();                        // palette entries, colours, layout, drawing
//   TSubPictureArea area = map.GetArea();

#include "IFO/subtitles/U_SubPicture.h"

class TSrtTagFactory;

#include <QFont>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <vector>

// A subtitle font. Style bits: bold 1, italic 2, underline 4, strike-out 8.
struct TSttFont {
  QString typeface = QStringLiteral("Arial");
  int32_t size = 24;           // points (96 dots per inch)
  uint32_t color = 0xFFFFFF;   // red in bits 0-7
  uint8_t style = 0;

  bool operator==(const TSttFont&) const = default;
};

// A stored colour as RGB (red in the low byte): system colours (0x80000000 + index) come from a
// table of the usual defaults, other colours keep their low 24 bits.
uint32_t ColorToRgb(uint32_t colour);

// The pixel height of a font at 96 dots per inch, kept within what a picture can show.
int SubtitleFontPixelHeight(int32_t points);
// A font with the given style bits.
QFont SubtitleQFont(const QString& typeface, int32_t points, uint8_t style);

// Characters per line for a font: 3300 divided by the pixel width of "none"; 60 without a width.
int SubtitleLineCharCount(const TSttFont& font);
int SubtitleLineCharCountFor(const QString& typeface, int32_t size, bool bold, bool italic);

class TSubtitleMap {
public:
  explicit TSubtitleMap(TDVDPalette& palette);
  virtual ~TSubtitleMap() = default;
  TSubtitleMap(const TSubtitleMap&) = delete;
  TSubtitleMap& operator=(const TSubtitleMap&) = delete;

  void SetBackground(uint32_t colour);
  void SetOutlineColor(uint32_t colour);
  void SetTextColor(uint32_t colour);
  void SetLines(const QStringList& lines);
  void SetFont(const TSttFont& font);

  // When something changed: adds the background, outline, third and text colours to the palette
  // (in that order), picks the colours, lays out and draws the lines. Lines that would not be
  // drawn whole (wider than the picture, or pixel rows beyond what a sub-picture row can code) are
  // wrapped shorter until they are, as long as the block of lines stays inside the picture.
  void Update();
  // The number of lines the layout of `Update` gave.
  qsizetype LayoutLineCount() const { return m_fullLaidOut.size(); }
  // Draws again with only the first `count` lines of that layout (all of them at its full count).
  void ShowFirstLines(qsizetype count);
  // Whether the picture lost part of the text (see `Update`); the encoder cuts rows over budget.
  virtual bool IsCut() const { return false; }

  int32_t LineBreak = 0;       // characters per line; 0 takes it from the font
  // Right-to-left lines (a code page of a right-to-left script): drawn whole in the text colour.
  bool RightToLeft = false;
  // Unicode text: each line takes its direction from its own characters, with its styles.
  bool DirectionFromText = false;
  float RelativePosition = 90;  // percent of the picture height where the block of lines ends

  uint8_t OutlineWidth() const { return m_outlineWidth; }
  int ColourCount() const { return m_colourCount; }
  uint32_t Background() const { return m_background; }
  uint32_t OutlineColour() const { return m_outline; }
  uint32_t ThirdColour() const { return m_third; }
  uint32_t TextColour() const { return m_text; }
  const TSttFont& Font() const { return m_font; }
  // The line length the layout ended with: the line break, or shorter when lines had to be.
  int LaidOutLineBreak() const { return m_laidOutLineBreak; }
  // Tagged lines, one per laid-out line once laid out.
  const QStringList& SourceLines() const { return m_source; }
  // Wrapped lines without tags.
  const QStringList& LaidOutLines() const { return m_laidOut; }

protected:
  // Width and height of the text in the font; nothing in the base.
  virtual void MeasureText(const QString& text, int& width, int& height) const;
  // Scans the tags for up to three text colours and adds them to the palette.
  virtual void PickColours();
  virtual void Render() {}
  // Whether every laid-out line was drawn to its full width.
  virtual bool LinesDrawnWhole() const { return true; }
  // Whether a block of this many lines lies inside the picture.
  virtual bool BlockFits(qsizetype) const { return true; }

  // Wrapped, tag-free lines, and beside each a tagged line with the same characters.
  void Layout(int lineBreak);
  // Lays out and draws; wraps shorter while lines are not drawn whole.
  void LayoutToFit();
  // Cuts the laid-out lines longer than the line break into pieces of about equal length; for each
  // piece, the index of the line it came from.
  std::vector<qsizetype> WrapLines(int lineBreak);
  // Rebuilds the tagged lines piece by piece from the source lines the pieces came from.
  void CarryTags(const std::vector<qsizetype>& origins);

  TDVDPalette& m_palette;
  uint8_t m_outlineWidth = 1;
  uint32_t m_background = 0;
  uint32_t m_outline = 0;
  uint32_t m_third = 0;
  uint32_t m_text = 0xFFFFFF;
  int m_colourCount = 1;
  TSttFont m_font;
  QStringList m_lines;
  int m_laidOutLineBreak = 0;
  QStringList m_source;
  QStringList m_laidOut;
  // The layout `Update` made, which `ShowFirstLines` draws a part of.
  QStringList m_fullSource;
  QStringList m_fullLaidOut;
  bool m_changed = true;
};

// Draws into an 8-bit picture, one byte per pixel (values 0 to 3).
class TSubtitleMap8 : public TSubtitleMap {
public:
  TSubtitleMap8(int width, TDVDPalette& palette, int height);

  // The whole picture as one area: at x 0, y 2; colour table background, third, text, outline.
  TSubPictureArea GetArea() const;
  // The pixel value a colour is drawn with.
  uint8_t ColourToIndex(uint32_t colour) const;

  int Width() const { return m_width; }
  int Height() const { return m_height; }
  int Stride() const { return m_stride; }
  const std::vector<uint8_t>& Pixels() const { return m_pixels; }
  // The row the first line starts at (may lie above the picture).
  int FirstLineY() const { return m_firstLineY; }
  // Pixel rows whose run-length codes exceed a sub-picture row's budget.
  int RowsOverBudget() const;
  bool IsCut() const override;

protected:
  void MeasureText(const QString& text, int& width, int& height) const override;
  void Render() override;
  bool LinesDrawnWhole() const override;
  bool BlockFits(qsizetype lineCount) const override;

private:
  int LineStep() const;
  // The row a block of this many lines starts at.
  int BlockTop(qsizetype lineCount) const;
  // The characters of a laid-out line that share one style; offsets in UTF-16 units.
  struct TStyleRun {
    qsizetype start = 0;
    qsizetype length = 0;
    uint8_t flags = 0;
    uint32_t colour = 0;
  };
  // The style runs of a laid-out line, its tags applied to the recogniser's stack.
  std::vector<TStyleRun> StyleRuns(qsizetype line, TSrtTagFactory& factory) const;
  // Each line laid out whole with its styles, centred.
  void DrawLines(int y);
  void DrawOutline();
  // Writes `value` where the mask is set, ORed into the picture at (x, y); clipped to the picture.
  void CombineMask(const uint8_t* mask, int maskStride, int maskWidth, int maskHeight, int x, int y, uint8_t value);

  int m_width;
  int m_height;
  int m_stride;
  std::vector<uint8_t> m_pixels;
  uint32_t m_colourTable[4] = {};
  int m_firstLineY = 0;
  int m_linesTooWide = 0;
};
