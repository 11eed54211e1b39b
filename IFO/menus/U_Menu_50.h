#pragma once
// The DVD menu: a list of pages, each with a background, an optional title, one button per title of
// the disc and, on menus of several pages, a page number and arrows to the neighbouring pages. The
// pages give the encoder their pictures and highlight unit, and the navigation packs their buttons.
//
// VMG menu PGC numbers the button commands point to: PGC 1 is the entry, PGC p + 2 plays page p
// (from 0) and PGC P + 2 + k launches title k (from 0) on a menu of P pages.

#include "Common/U_LogConsts.h"
#include "IFO/menus/U_Bitmap32Gradient.h"
#include "IFO/files/U_IfoCommands.h"
#include "IFO/subtitles/U_SubPicture.h"

#include <QImage>
#include <QRect>
#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

class TMenuPage;
class TDVD_Menu_collection;
struct TNavHighlight;

// A rectangle in highlight-map pixels; right and bottom are included.
struct TButtonRect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
};

// The part of a sourceWidth x sourceHeight picture that, stretched to width x height, covers the
// frame with the aspect kept: a centred crop.
QRect CoverSourceRect(int sourceWidth, int sourceHeight, int width, int height);

class TMenuButton {
public:
  static constexpr int MarkSize = 16;
  enum : uint8_t { ShapeLeft = 0, ShapeUp = 1, ShapeRight = 2, ShapeDown = 3 };

  explicit TMenuButton(TMenuPage& page);

  TFont Font;
  float x = 0.15f;  // fractions of the picture's width and height
  float y = 0.0f;

  void SetText(const QString& text) { m_text = text; }
  const QString& Text() const { return m_text; }
  // Stores the PGC number and makes the command a jump to that VMG menu PGC.
  void SetTarget(uint8_t pgc);
  uint8_t Target() const { return m_target; }
  void SetCommand(const TIfoCommand& command) { m_command = command; }
  const TIfoCommand& Command() const { return m_command; }

  // Replaces the mark with a triangle pointing in the shape's direction.
  void DrawShape(uint8_t shape);
  const QImage& Picture() const { return m_picture; }
  // Draws the text into the page's overlay picture.
  void DrawText(QImage& overlay) const;
  // Places the 18 x 18 highlight rectangle within `area` (the map's rectangle) and returns it there.
  void PlaceRect(TButtonRect& area);

  void SetUp(TMenuButton* b) { m_up = b; }
  void SetDown(TMenuButton* b) { m_down = b; }
  void SetLeft(TMenuButton* b) { m_left = b; }
  void SetRight(TMenuButton* b) { m_right = b; }
  void SetAutoAction(uint8_t value) { m_autoAction = value; }
  uint8_t AutoAction() const { return m_autoAction; }
  uint8_t ColourGroup() const { return m_colourGroup; }

  // 1-based positions in the page's button list; the button's own when the neighbour is unset.
  int UpNumber() const { return NumberOf(m_up); }
  int DownNumber() const { return NumberOf(m_down); }
  int LeftNumber() const { return NumberOf(m_left); }
  int RightNumber() const { return NumberOf(m_right); }

  int32_t RectLeft() const { return m_rect.left; }
  int32_t RectRight() const { return m_rect.right; }
  int32_t RectTop() const { return m_rect.top; }
  int32_t RectBottom() const { return m_rect.bottom; }

private:
  int NumberOf(const TMenuButton* neighbour) const;

  TMenuPage& m_page;
  QString m_text;
  QImage m_picture;
  TIfoCommand m_command{};
  TMenuButton* m_up = nullptr;
  TMenuButton* m_down = nullptr;
  TMenuButton* m_left = nullptr;
  TMenuButton* m_right = nullptr;
  uint8_t m_autoAction = 1;
  uint8_t m_colourGroup = 0;
  TButtonRect m_rect;
  uint8_t m_target = 0;
};

class TMenuPage {
public:
  static constexpr int ColourCount = 16;
  enum : int32_t { LayoutSinglePage = 0, LayoutSeveralPages = 2 };

  TMenuPage(TDVD_Menu_collection& collection, bool lastPage, bool firstPage, int32_t index);
  TMenuPage(const TMenuPage&) = delete;
  TMenuPage& operator=(const TMenuPage&) = delete;

  TDVD_Menu_collection& Collection() const { return m_collection; }
  int32_t Index() const { return m_index; }
  bool IsFirstPage() const { return m_firstPage; }
  bool IsLastPage() const { return m_lastPage; }
  int32_t LayoutMode() const { return m_layoutMode; }

  // Frees the buttons and makes one title button per text, then lays the page out.
  void SetEntries(const QStringList& texts);
  int ButtonCount() const { return int(m_buttons.size()); }
  // The i-th button (0-based); null when out of range.
  TMenuButton* GetButton(int i) const;
  int IndexOf(const TMenuButton* button) const;

  TColor32 PageColour(int index) const { return m_colours.at(size_t(index)); }
  // The 16 page colours in the platform order (red in the low byte), for the menu's palette.
  std::array<uint32_t, ColourCount> PlatformColours() const;

  // One nibble of the 24-byte highlight colour table (group 0..2, slot 0..15, value 0..15).
  void SetButtonColour(int group, int slot, int value);
  void GetButtonColours(uint8_t* destination) const;
  const std::array<uint8_t, 24>& ButtonColours() const { return m_buttonColours; }

  void SetBackground(const QImage& picture) { m_background = picture; }
  const QImage& Background() const { return m_background; }
  const QImage& Overlay() const { return m_overlay; }

  // Prepares the background (default gradient, or the loaded picture cropped to cover the frame)
  // and draws the texts into the overlay, at that size.
  void Render(int width, int height);
  // Background at `opacity` over opaque black, then the overlay; with `resize` the picture is
  // first made width x height.
  void DrawTo(QImage& picture, int opacity, int width, int height, bool resize) const;
  static void SizePreviewBitmap(QImage& picture, bool pal, bool wideScreen);

  // Draws the button marks into the highlight map and describes it as one sub-picture area.
  void BuildHighlight();
  const std::vector<uint8_t>& HighlightMap() const { return m_highlightMap; }
  const TSubPictureDescription& HighlightDescription() const { return m_description; }

private:
  void LayoutButtons(int32_t mode);
  TMenuButton& AddButton();
  void CopyMark(const TMenuButton& button);

  TDVD_Menu_collection& m_collection;
  std::array<TColor32, ColourCount> m_colours{};
  std::array<uint8_t, 4> m_valueMap{0, 4, 8, 14};
  std::array<uint8_t, 4> m_contrasts{0, 255, 255, 255};
  std::array<uint8_t, 24> m_buttonColours{};
  int32_t m_layoutMode = LayoutSinglePage;
  QImage m_overlay;
  QImage m_background;
  std::vector<uint8_t> m_highlightMap;
  std::array<uint32_t, 4> m_areaColours{};
  TSubPictureArea m_area;
  TSubPictureDescription m_description;
  int32_t m_index = 0;
  bool m_firstPage = false;
  bool m_lastPage = false;
  std::vector<std::unique_ptr<TMenuButton>> m_buttons;
};

class TDVD_Menu_collection : public TLoggingObject {
public:
  static constexpr int32_t MaxEntriesPerPage = 24;

  explicit TDVD_Menu_collection(bool pal);
  TDVD_Menu_collection(const TDVD_Menu_collection&) = delete;
  TDVD_Menu_collection& operator=(const TDVD_Menu_collection&) = delete;

  // Width 720 and the highlight map's height: 572 (PAL) or 476 (NTSC).
  void SetPal(bool pal);
  bool Pal() const { return m_pal; }
  int32_t Width() const { return m_width; }
  int32_t Height() const { return m_height; }

  // Stores n clamped to 1..24 and frees the pages, unless n is the current value.
  void SetEntriesPerPage(int32_t n);
  int32_t EntriesPerPage() const { return m_entriesPerPage; }
  void SetItemsFont(const TFont& font) { m_itemsFont = font; }
  const TFont& ItemsFont() const { return m_itemsFont; }
  void SetTitleFont(const TFont& font) { m_titleFont = font; }
  const TFont& TitleFont() const { return m_titleFont; }

  QString Background;  // picture file (UTF-8 path); empty or unloadable: the default gradient
  QString Title;       // empty: no title

  // Makes the pages for these titles; returns the page count (0 for no titles).
  int32_t BuildPages(const QStringList& titles);
  int32_t PageCount() const { return m_pageCount; }
  int32_t EntryCount() const { return m_entryCount; }
  // The page (0-based); null when out of range.
  TMenuPage* GetPage(int32_t index) const;

  TDVDPalette& Palette() { return m_palette; }
  void SetCurrentPage(TMenuPage* page) { m_currentPage = page; }
  TMenuPage* CurrentPage() const { return m_currentPage; }

  // The encoder's frame source: the current page, its background fading in over the frames.
  void DrawEncoderFrame(int64_t frameNumber, int width, int height, QImage& picture, int16_t& fileId,
                        uint8_t& chapter, bool& stop);
  // The encoder's sub-picture source: the current page's highlight at frame 3, else nothing.
  std::unique_ptr<TSPUH> MakeHighlightUnit(int64_t frameNumber);

private:
  void FreePages();
  QImage LoadBackground() const;

  bool m_pal = true;
  int32_t m_width = 720;
  int32_t m_height = 572;
  int32_t m_pageCount = 0;
  int32_t m_entriesPerPage = 4;
  int32_t m_entryCount = 0;
  TDVDPalette m_palette;
  TMenuPage* m_currentPage = nullptr;
  TFont m_itemsFont{"Tahoma", 18, true, false, false, false, 0xFFFFFF};
  TFont m_titleFont{"Tahoma", 22, true, false, true, false, 0xFFFFFF};
  std::vector<std::unique_ptr<TMenuPage>> m_pages;
};

// What a navigation pack carries of a page: its colour table and, per button in list order, colour
// group, rectangle, neighbours and command (the rectangles of the last BuildHighlight).
void FillNavHighlight(const TMenuPage& page, TNavHighlight& highlight);
