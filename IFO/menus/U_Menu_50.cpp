/*
 * Lays out title menu pages, draws their pictures and produces their highlight data for the
 * navigation packs. BuildPages splits the titles over pages and gives each its buttons through
 * SetEntries and LayoutButtons; Render then fits the background and draws the text into an
 * overlay, and DrawEncoderFrame puts both into a frame. BuildHighlight places the buttons'
 * rectangles, which FillNavHighlight reads, so it has to run first. Pages and buttons are owned by
 * their containers and refer to each other by plain pointers or references, which FreePages and
 * SetEntries make invalid.
 */
#include "IFO/menus/U_Menu_50.h"

#include "IFO/packs/D_DvdMux.h"

#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QPainter>
#include <QPolygon>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>
#include <jerror.h>

namespace {

// Index: red, green, blue; alpha 255 except for colour 0.
constexpr std::array<TColor32, TMenuPage::ColourCount> PageColours = {
    0x00000000, 0xFF9B6600, 0xFFCC9B00, 0xFFFFFF00, 0xFFFFFF9B, 0xFFFFCC66, 0xFFFF3300, 0xFF980000,
    0xFFFFFFFF, 0xFF003398, 0xFF009BFF, 0xFF9BCCFF, 0xFFCCFFFF, 0xFF006600, 0xFF66CC33, 0xFF9BFF66,
};

// Highlight colours per colour group: selection colours, selection contrasts, action colours and
// action contrasts of pixel values 0 to 3. Group 0 marks value 1 in colour 6, activated in colour 10.
constexpr uint8_t InitialButtonColours[2][16] = {
    {0, 6, 8, 8, 0, 15, 15, 15, 0, 10, 8, 8, 0, 15, 15, 15},
    {0, 10, 11, 12, 0, 8, 8, 8, 0, 13, 14, 15, 0, 8, 8, 8},
};

const TFont ButtonFont{"Tahoma", 18, true, false, false, false, 0xFFFFFF};

int Trunc(double value) { return static_cast<int>(std::trunc(value)); }

// Highlights the first title button and plays the page of that VMG menu PGC. The highlight is set
// here because the highlighted-button register otherwise keeps the number of the arrow pressed on
// the page before, which a shorter page does not have.
TIfoCommand TurnPageCommand(int pgc) { return CmdSetHlBtnnLinkPgcn(uint16_t(pgc), ButtonField(1)); }

uint32_t ToPlatformOrder(TColor32 colour) {
  return ((colour >> 16) & 0xFF) | (colour & 0xFF00) | (colour & 0xFF) << 16;
}

// The page colour nearest to the pixel's red, green and blue (first of equal distances).
uint8_t NearestPageColour(TColor32 pixel) {
  // Alpha is not compared, so an opaque black pixel also gets colour 0, the transparent one.
  int best = 0;
  int64_t bestDistance = INT64_MAX;
  for (int i = 0; i < TMenuPage::ColourCount; ++i) {
    int64_t distance = 0;
    for (int shift : {16, 8, 0}) {
      const int d = int((pixel >> shift) & 0xFF) - int((PageColours[size_t(i)] >> shift) & 0xFF);
      distance += d * d;
    }
    if (distance < bestDistance) {
      best = i;
      bestDistance = distance;
    }
  }
  return uint8_t(best);
}

// libjpeg's error manager: fatal errors jump back to the caller, warnings are looked at.
struct TJpegErrors {
  jpeg_error_mgr manager;  // first, so that libjpeg's pointer to it is a pointer to the whole
  std::jmp_buf fatal;
  bool dataEndedEarly = false;
};

TJpegErrors& ErrorsOf(j_common_ptr info) { return *reinterpret_cast<TJpegErrors*>(info->err); }

// libjpeg expects error_exit not to return, and its default handler ends the process; this one
// resumes at the setjmp in JpegDataComplete.
[[noreturn]] void JpegFatalError(j_common_ptr info) { std::longjmp(ErrorsOf(info).fatal, 1); }

void JpegMessage(j_common_ptr info, int level) {
  // "Premature end of data segment": a scan needed more coded data than the file holds.
  if (level < 0 && info->err->msg_code == JWRN_HIT_MARKER) ErrorsOf(info).dataEndedEarly = true;
}

// Whether the coded data of every scan of a JPEG is there. A file cut inside its picture data
// decodes with the missing part grey; a file that lacks only its end marker is whole.
bool JpegDataComplete(const QByteArray& bytes) {
  jpeg_decompress_struct info;
  TJpegErrors errors;
  // jpeg_std_error fills in the default handlers, so the two replacements have to come after it.
  info.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = JpegFatalError;
  errors.manager.emit_message = JpegMessage;
  jpeg_create_decompress(&info);
  // Volatile because a plain local changed after setjmp has an indeterminate value once longjmp
  // has returned there.
  volatile bool complete = false;
  if (setjmp(errors.fatal) == 0) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.constData());
    jpeg_mem_src(&info, data, static_cast<unsigned long>(bytes.size()));
    // Reading the coefficients decodes every scan's coded data without making pixels.
    if (jpeg_read_header(&info, TRUE) == JPEG_HEADER_OK && jpeg_read_coefficients(&info))
      complete = !errors.dataEndedEarly;
  }
  // Reached on success and after a fatal error caught by the setjmp alike, so the decoder's memory
  // is released both ways.
  jpeg_destroy_decompress(&info);
  return complete;
}

}  // namespace

QRect CoverSourceRect(int sourceWidth, int sourceHeight, int width, int height) {
  // Scales to the full width first and, if the height then falls short, to the full height, so the
  // crop fills the target. 1000 x 500 onto 720 x 480: 0.72 gives only 360 lines, so 0.96 is used,
  // and the result is 750 x 500 at left 125. Both source sizes must be above 0.
  float f = float(width) / float(sourceWidth);
  if (RoundToInt(sourceHeight * double(f)) < height) f = float(height) / float(sourceHeight);
  const int dw = RoundToInt(width / double(f)), dh = RoundToInt(height / double(f));
  const int left = sourceWidth < dw ? 0 : (sourceWidth - dw) / 2;
  const int top = sourceHeight < dh ? 0 : (sourceHeight - dh) / 2;
  return QRect(left, top, sourceWidth < dw ? sourceWidth : dw, sourceHeight < dh ? sourceHeight : dh);
}

// TMenuButton ------------------------------------------------------------------------------------

TMenuButton::TMenuButton(TMenuPage& page) : Font(ButtonFont), m_page(page) {
  m_picture = TransparentPicture(MarkSize, MarkSize);
  for (int row = 0; row < MarkSize - 1; ++row) {
    uint32_t* line = reinterpret_cast<uint32_t*>(m_picture.scanLine(row));
    std::fill(line, line + MarkSize - 1, page.PageColour(1));
  }
}

void TMenuButton::SetTarget(uint8_t pgc) {
  m_target = pgc;
  m_command = CmdJumpSsVmgmPgc(pgc, 0, cmpNone);
}

void TMenuButton::DrawShape(uint8_t shape) {
  const int w = MarkSize, h = MarkSize;
  QPolygon triangle;
  switch (shape) {
    case ShapeLeft: triangle << QPoint(w, 0) << QPoint(0, h / 2) << QPoint(w, h); break;
    case ShapeUp: triangle << QPoint(0, h) << QPoint(w / 2, 0) << QPoint(w, h); break;
    case ShapeRight: triangle << QPoint(0, 0) << QPoint(w, h / 2) << QPoint(0, h); break;
    case ShapeDown: triangle << QPoint(0, 0) << QPoint(w, 0) << QPoint(w / 2, h); break;
    default: break;
  }
  m_picture.fill(m_page.PageColour(0));
  QPainter painter(&m_picture);
  // Without smoothing the mark holds just page colours 0 and 1, which NearestPageColour maps back
  // exactly.
  painter.setRenderHint(QPainter::Antialiasing, false);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor::fromRgba(m_page.PageColour(1)));
  painter.drawPolygon(triangle, Qt::OddEvenFill);
}

void TMenuButton::DrawText(QImage& overlay) const {
  if (m_text.isEmpty()) return;
  TShadowedText text;
  text.Text = m_text;
  text.SetFont(Font);
  // x and y are fractions of the picture. 50 pixels stay free on the right: in a width of 720 a
  // text at 100 gets at most 570.
  const int left = Trunc(overlay.width() * double(x));
  text.DrawAt(overlay, left, Trunc(overlay.height() * double(y)), overlay.width() - left - 50);
}

// Takes the picture area and hands back the button's own rectangle. The mark ends 10 pixels left
// of the text position: x = 0.5 in a width of 720 gives 360, less 10 and the mark's width. Only
// the size of the area counts, so it is expected to start at 0, 0.
void TMenuButton::PlaceRect(TButtonRect& area) {
  const int w = m_picture.width(), h = m_picture.height();
  m_rect.left = Trunc((area.right - area.left) * double(x)) - w - 10;
  m_rect.right = m_rect.left + w + 1;
  m_rect.top = Trunc((area.bottom - area.top) * double(y)) - h / 2;
  m_rect.bottom = m_rect.top + h + 1;
  area = m_rect;
}

// Button numbers start at 1. A missing neighbour stands for the button itself, so that key moves
// nowhere; a button of another page gives 0.
int TMenuButton::NumberOf(const TMenuButton* neighbour) const {
  return m_page.IndexOf(neighbour ? neighbour : this) + 1;
}

// TMenuPage --------------------------------------------------------------------------------------

TMenuPage::TMenuPage(TDVD_Menu_collection& collection, bool lastPage, bool firstPage, int32_t index)
    : m_collection(collection), m_colours(PageColours), m_index(index), m_firstPage(firstPage),
      m_lastPage(lastPage) {
  for (int group = 0; group < 2; ++group)
    for (int slot = 0; slot < 16; ++slot) SetButtonColour(group, slot, InitialButtonColours[group][slot]);
}

std::array<uint32_t, TMenuPage::ColourCount> TMenuPage::PlatformColours() const {
  std::array<uint32_t, ColourCount> colours{};
  std::transform(m_colours.begin(), m_colours.end(), colours.begin(), ToPlatformOrder);
  return colours;
}

void TMenuPage::SetButtonColour(int group, int slot, int value) {
  if (group < 0 || group > 2 || slot < 0 || slot > 15) return;
  // Four big-endian words per group; slot 4w + n sits in bits 4n to 4n + 3 of word w.
  uint8_t& byte = m_buttonColours[size_t(8 * group + 2 * (slot / 4) + (slot % 4 < 2 ? 1 : 0))];
  // Slot 1 of group 0 with value 6 lands in byte 1 with shift 4, so that byte becomes 0x60 when
  // its low half is 0.
  const int shift = (slot % 2) * 4;
  byte = uint8_t((byte & ~(0x0F << shift)) | (value & 0x0F) << shift);
}

void TMenuPage::GetButtonColours(uint8_t* destination) const {
  std::copy(m_buttonColours.begin(), m_buttonColours.end(), destination);
}

TMenuButton* TMenuPage::GetButton(int i) const {
  return i >= 0 && i < ButtonCount() ? m_buttons[size_t(i)].get() : nullptr;
}

int TMenuPage::IndexOf(const TMenuButton* button) const {
  for (size_t i = 0; i < m_buttons.size(); ++i)
    if (m_buttons[i].get() == button) return int(i);
  return -1;
}

TMenuButton& TMenuPage::AddButton() {
  // Buttons are held by pointer, so the neighbour links and references to earlier buttons survive
  // the growth of the vector.
  m_buttons.push_back(std::make_unique<TMenuButton>(*this));
  return *m_buttons.back();
}

void TMenuPage::SetEntries(const QStringList& texts) {
  m_buttons.clear();
  const int e = m_collection.EntriesPerPage(), pages = m_collection.PageCount();
  for (int j = 0; j < texts.size(); ++j) {
    TMenuButton& button = AddButton();
    button.Font = m_collection.ItemsFont();
    button.SetText(texts[j]);
    // PGCs 2 to pages + 1 are the menu pages, and the titles follow in order: with 3 pages of 6
    // entries, the third title of the second page gets 6 + 2 + 3 + 2 = 13. The page count must be
    // final before this runs.
    button.SetTarget(uint8_t(e * m_index + j + pages + 2));
  }
  LayoutButtons(pages < 2 ? LayoutSinglePage : LayoutSeveralPages);
}

void TMenuPage::LayoutButtons(int32_t mode) {
  // Counted before the arrows are added, so the loops over b touch titles only. m_buttons must
  // hold nothing but titles on entry, since the arrows are appended.
  const int b = ButtonCount();
  // The spacing depends on a full page, not on b, so titles keep their heights on a short last
  // page. With 7 entries the step is 0.1 and they lie at 0.2 to 0.8, between the heading and the
  // arrows.
  const float step = float(0.8 / (m_collection.EntriesPerPage() + 1));
  for (int k = 0; k < b; ++k) {
    TMenuButton& button = *m_buttons[size_t(k)];
    button.y = float(double(step) * (k + 1) + 0.1);
    // Up and down wrap around among the titles; adding b keeps the left operand from being
    // negative, and a single title links to itself.
    button.SetUp(m_buttons[size_t((k + b - 1) % b)].get());
    button.SetDown(m_buttons[size_t((k + 1) % b)].get());
    // Selecting a title must not start it: the highlight has to pass over titles on its way.
    button.SetAutoAction(0);
    if (mode == LayoutSinglePage) {
      button.SetLeft(&button);
      button.SetRight(&button);
    }
  }
  if (mode == LayoutSeveralPages) {
    const int pages = m_collection.PageCount();
    TMenuButton* lastTitle = b > 0 ? m_buttons.back().get() : nullptr;
    TMenuButton* firstTitle = b > 0 ? m_buttons.front().get() : nullptr;
    TMenuButton& previous = AddButton();
    previous.x = 0.12f;
    previous.y = 0.9f;
    previous.DrawShape(TMenuButton::ShapeLeft);
    // Page index i is PGC i + 2, so m_index + 1 is the page before and m_index + 3 the page after.
    // The first page wraps to the last, pages + 1, and the last to the first, 2.
    previous.SetCommand(TurnPageCommand(m_firstPage ? pages + 1 : m_index + 1));
    TMenuButton& next = AddButton();
    next.x = 0.88f;
    next.y = 0.9f;
    next.DrawShape(TMenuButton::ShapeRight);
    next.SetCommand(TurnPageCommand(m_lastPage ? 2 : m_index + 3));
    // An arrow turns the page as soon as it is selected; the page it leads to comes up with its
    // first title highlighted, so the next press of the same arrow key turns one more page.
    for (TMenuButton* arrow : {&previous, &next}) {
      arrow->SetUp(lastTitle);
      arrow->SetDown(firstTitle);
      arrow->SetAutoAction(1);
    }
    previous.SetLeft(&next);
    previous.SetRight(&next);
    next.SetLeft(&previous);
    next.SetRight(&previous);
    for (int k = 0; k < b; ++k) {
      // Titles reach the arrows by left and right only, so moving up and down does not turn the
      // page.
      m_buttons[size_t(k)]->SetLeft(&previous);
      m_buttons[size_t(k)]->SetRight(&next);
    }
  }
  m_layoutMode = mode;
}

void TMenuPage::Render(int width, int height) {
  if (m_background.width() == 0 || m_background.height() == 0) {
    m_background = TransparentPicture(width, height);
    TBitmap32Gradient gradient(m_background);
    gradient.SetType(TBitmap32Gradient::VerticalBands);
    gradient.SetSteps(100);
    gradient.SetStartColor(0xFF0000FF);
    gradient.SetEndColor(0xFFFFFFFF);
    gradient.Paint();
  } else if (m_background.size() != QSize(width, height)) {
    const QRect source = CoverSourceRect(m_background.width(), m_background.height(), width, height);
    QImage scaled = TransparentPicture(width, height);
    {
      QPainter painter(&scaled);
      painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
      painter.setCompositionMode(QPainter::CompositionMode_Source);
      painter.drawImage(QRect(0, 0, width, height), m_background, source);
    }
    m_background = scaled;
  }
  // Text lives in a layer of its own, so DrawTo can fade the background while the text stays at
  // full strength.
  m_overlay = TransparentPicture(m_background.width(), m_background.height());
  const int w = m_overlay.width(), h = m_overlay.height();
  if (!m_collection.Title.isEmpty()) {
    TShadowedText title;
    title.Text = m_collection.Title;
    title.SetFont(m_collection.TitleFont());
    title.DrawCentred(m_overlay, w / 2, Trunc(h * 0.1));
  }
  for (const auto& button : m_buttons) button->DrawText(m_overlay);
  if (m_collection.PageCount() > 1) {
    TShadowedText number;
    number.Text = QString("%1 / %2").arg(m_index + 1).arg(m_collection.PageCount());
    number.SetFont(m_collection.ItemsFont());
    number.DrawCentred(m_overlay, w / 2, Trunc(h * 0.9));
  }
}

void TMenuPage::DrawTo(QImage& picture, int opacity, int width, int height, bool resize) const {
  // Without resize the page is drawn over whatever the picture holds. Both layers are drawn
  // unscaled, so Render must have been called with the same size for the page to fill the frame.
  if (resize) {
    picture = QImage(std::max(0, width), std::max(0, height), QImage::Format_ARGB32);
    picture.fill(0xFF000000);
  }
  BlendOnto(picture, m_background, 0, 0, opacity);
  BlendOnto(picture, m_overlay, 0, 0, 255);
}

void TMenuPage::SizePreviewBitmap(QImage& picture, bool /*pal*/, bool wideScreen) {
  // 720 x 9 / 16 = 405, rounded up to an even height.
  picture = QImage(720, wideScreen ? 406 : 540, QImage::Format_ARGB32);
  picture.fill(0xFF000000);
}

// Needs the rectangle set by PlaceRect. Mark pixels outside the picture are skipped, as writing
// them would run past the map or into a neighbouring row.
void TMenuPage::CopyMark(const TMenuButton& button) {
  const int w = m_collection.Width(), h = m_collection.Height();
  const QImage& mark = button.Picture();
  for (int my = 0; my < mark.height(); ++my) {
    const int ty = button.RectTop() + my;
    if (ty < 0 || ty >= h) continue;
    const uint32_t* row = reinterpret_cast<const uint32_t*>(mark.constScanLine(my));
    for (int mx = 0; mx < mark.width(); ++mx) {
      const int tx = button.RectLeft() + mx;
      if (tx >= 0 && tx < w) m_highlightMap[size_t(ty) * size_t(w) + size_t(tx)] = NearestPageColour(row[mx]);
    }
  }
}

void TMenuPage::BuildHighlight() {
  const int w = m_collection.Width(), h = m_collection.Height();
  m_highlightMap.assign(size_t(w) * size_t(h), 0);
  for (const auto& button : m_buttons) {
    TButtonRect area{0, 0, w, h};
    button->PlaceRect(area);
    CopyMark(*button);
  }
  const auto platform = PlatformColours();
  for (size_t k = 0; k < 4; ++k)
    m_areaColours[k] = (platform[m_valueMap[k]] & 0x00FFFFFF) | uint32_t(255 - m_contrasts[k]) << 24;
  m_area = TSubPictureArea{};
  m_area.x = 0;
  m_area.y = 2;
  m_area.width = uint16_t(w);
  m_area.height = uint16_t(h);
  m_area.colourMode = TSubPictureArea::ColourMode4;
  m_area.lineStride = w & ~1;
  // The description points into this page, so the page must outlive its use, and another
  // BuildHighlight may move the map.
  m_area.colourTable = m_areaColours.data();
  m_area.pixels = m_highlightMap.data();
  m_description = TSubPictureDescription{};
  m_description.start = 0;
  m_description.end = 0;
  m_description.areaCount = 1;
  m_description.areas = &m_area;
  m_description.forced = 1;
  m_description.pal = m_collection.Pal() ? 1 : 0;
}

// TDVD_Menu_collection ---------------------------------------------------------------------------

TDVD_Menu_collection::TDVD_Menu_collection(bool pal) { SetPal(pal); }

void TDVD_Menu_collection::SetPal(bool pal) {
  m_pal = pal;
  m_width = 720;
  m_height = pal ? 572 : 476;
}

void TDVD_Menu_collection::SetEntriesPerPage(int32_t n) {
  if (n == m_entriesPerPage) return;
  // The buttons' targets and positions depend on this number, so a change discards the pages, and
  // BuildPages has to be called again.
  m_entriesPerPage = std::clamp(n, 1, MaxEntriesPerPage);
  FreePages();
}

void TDVD_Menu_collection::FreePages() {
  m_currentPage = nullptr;
  m_pages.clear();
  m_pageCount = 0;
}

TMenuPage* TDVD_Menu_collection::GetPage(int32_t index) const {
  return index >= 0 && index < int32_t(m_pages.size()) ? m_pages[size_t(index)].get() : nullptr;
}

int32_t TDVD_Menu_collection::BuildPages(const QStringList& titles) {
  FreePages();
  const int32_t n = int32_t(titles.size()), e = m_entriesPerPage;
  // Rounds up: 13 titles at 6 a page give 2 + 1 = 3. It is set before the first page is made
  // because SetEntries and the last-page test read it.
  m_pageCount = n / e + (n % e != 0 ? 1 : 0);
  m_entryCount = n;
  // Every page gets its own copy of the picture, loaded (and reported) once per build.
  const QImage background = n > 0 ? LoadBackground() : QImage();
  QStringList gathered;
  for (int32_t j = 0; j < n; ++j) {
    // A new page begins at every e-th title; the page before gets its gathered titles first, and
    // the last page gets them after the loop.
    if (j % e == 0) {
      if (!m_pages.empty()) m_pages.back()->SetEntries(gathered);
      gathered.clear();
      const int32_t i = int32_t(m_pages.size());
      m_pages.push_back(std::make_unique<TMenuPage>(*this, i == m_pageCount - 1, i == 0, i));
      m_pages.back()->SetBackground(background);
    }
    gathered.append(titles[j]);
  }
  if (!m_pages.empty()) m_pages.back()->SetEntries(gathered);
  return m_pageCount;
}

QImage TDVD_Menu_collection::LoadBackground() const {
  if (Background.isEmpty()) return {};
  const std::string name = Background.toStdString();
  // Each failure logs a warning and returns a null picture, for which Render paints the default
  // gradient, so a bad background does not stop the build.
  auto fail = [&](const QString& why) {
    LogF(TSeverity::EVT_WARNING, "Menu background %s cannot be loaded (%s); the default background is used", name,
         why.toStdString());
    return QImage();
  };
  const QFileInfo info(Background);
  if (!info.isFile()) return fail("no such file");
  QImageReader reader(Background);
  reader.setDecideFormatFromContent(true);
  // Refuse before decoding what the header says would exceed the reader's allocation limit.
  const QSize size = reader.size();
  // The limit is in megabytes and 0 means none. At four bytes a pixel, 8000 x 5000 needs
  // 160,000,000 bytes and fails a limit of 128.
  const int64_t limit = int64_t(QImageReader::allocationLimit()) * 1024 * 1024;
  if (size.isValid() && limit > 0 && int64_t(size.width()) * size.height() * 4 > limit)
    return fail(QString("%1 x %2 pixels is too large").arg(size.width()).arg(size.height()));
  const QByteArray format = reader.format();  // known before reading only
  QImage picture = reader.read();
  if (picture.isNull()) return fail(reader.errorString());
  // The JPEG reader fills what a cut file lacks with grey instead of failing as the PNG reader does.
  if (format == "jpeg") {
    QFile file(Background);
    if (!file.open(QIODevice::ReadOnly) || !JpegDataComplete(file.readAll()))
      return fail("the picture data ends before the picture is complete");
  }
  return picture.convertToFormat(QImage::Format_ARGB32);
}

void TDVD_Menu_collection::DrawEncoderFrame(int64_t frameNumber, int width, int height, QImage& picture,
                                            int16_t& /*fileId*/, uint8_t& /*chapter*/, bool& stop) {
  stop = false;
  if (!m_currentPage) return;
  // Fades the background in from black: frame 0 gives 2, frame 126 gives 254, and from frame 127
  // on it is 255.
  const int opacity = int(std::min<int64_t>(2 * (frameNumber + 1), 255));
  m_currentPage->DrawTo(picture, opacity, width, height, true);
}

std::unique_ptr<TSPUH> TDVD_Menu_collection::MakeHighlightUnit(int64_t frameNumber) {
  // Only frame 3 yields a unit; for other frames, or without a current page, the caller gets null.
  if (frameNumber != 3 || !m_currentPage) return nullptr;
  // Must come before BuildSubPictureUnit, which is handed the description filled here. The unit is
  // given pointers to the palette and the page, so the collection has to outlive its use of them.
  m_currentPage->BuildHighlight();
  auto unit = std::make_unique<TSPUH>();
  unit->Palette = &m_palette;
  unit->TimeStamp = 0;
  unit->MenuPage = m_currentPage;
  unit->Duration = 0;
  unit->BuildSubPictureUnit(&m_currentPage->HighlightDescription());
  return unit;
}

// Navigation packs -------------------------------------------------------------------------------

void FillNavHighlight(const TMenuPage& page, TNavHighlight& highlight) {
  page.GetButtonColours(highlight.colours.data());
  highlight.buttons.clear();
  // Buttons go in by index, so position k is button k + 1, the numbering that NumberOf uses for
  // the links.
  for (int k = 0; k < page.ButtonCount(); ++k) {
    const TMenuButton& b = *page.GetButton(k);
    TNavButton nav;
    nav.colourNumber = b.ColourGroup();
    nav.xStart = uint16_t(b.RectLeft());
    nav.xEnd = uint16_t(b.RectRight());
    nav.yStart = uint16_t(b.RectTop());
    nav.yEnd = uint16_t(b.RectBottom());
    nav.autoAction = b.AutoAction() != 0;
    nav.up = uint8_t(b.UpNumber());
    nav.down = uint8_t(b.DownNumber());
    nav.left = uint8_t(b.LeftNumber());
    nav.right = uint8_t(b.RightNumber());
    nav.command = b.Command();
    highlight.buttons.push_back(nav);
  }
}
