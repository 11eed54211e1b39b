/*
 * Paints a progress bar into an image that is kept between paints, then copies that image to the
 * widget in one step. The setters store their value and ask for a later paint through update(),
 * while a changed position is painted at once through repaint(). PaintBuffer lays the picture down
 * in layers, frame, background, sunken edge, bar and raised edge, so the order of its steps
 * decides what covers what.
 */
#include "app/widgets/G32_ProgressBar.h"

#include <QPainter>

#include <algorithm>

namespace {

// Adds `amount` to red, green and blue, each kept within 0 .. 255; a negative amount darkens.
QColor Lighten(const QColor& colour, int amount) {
  auto channel = [amount](int value) { return std::clamp(value + amount, 0, 255); };
  return QColor(channel(colour.red()), channel(colour.green()), channel(colour.blue()));
}

}  // namespace

TG32_ProgressBar::TG32_ProgressBar(QWidget* parent) : QWidget(parent) {
  // Both colours are taken from the palette once, here; the frame colour is read again at each
  // paint.
  m_backColor = palette().color(QPalette::Dark);
  m_color = palette().color(QPalette::Base);
  resize(150, 16);
}

void TG32_ProgressBar::SetBackColor(QColor colour) {
  m_backColor = colour;
  update();
}

void TG32_ProgressBar::SetColor(QColor colour) {
  m_color = colour;
  update();
}

void TG32_ProgressBar::SetBorderStyle(int style) {
  m_borderStyle = style;
  update();
}

void TG32_ProgressBar::SetContrast(int32_t contrast) {
  m_contrast = contrast;
  update();
}

void TG32_ProgressBar::SetFramed(bool framed) {
  m_framed = framed;
  update();
}

void TG32_ProgressBar::SetMax(int32_t max) {
  m_max = max;
  update();
}

void TG32_ProgressBar::SetMin(int32_t min) {
  m_min = min;
  update();
}

void TG32_ProgressBar::SetPosition(int32_t position) {
  if (position == m_position) return;
  m_position = position;
  repaint();
}

// With left 1, right 149, min 0, max 100 and position 50, 74 of the 148 pixels are filled and the
// result is 75. A max that is not above min returns early, which also keeps the division from a
// zero divisor; a position past max is capped at `right`.
int TG32_ProgressBar::BarRight(int left, int right, int32_t min, int32_t max, int32_t position) {
  if (!(min < position && min < max)) return left;
  // 64-bit: a wide range times the width does not fit in 32 bits.
  const int64_t width = right - left;
  const int64_t filled = (int64_t{position} - min) * width / (int64_t{max} - min);
  return static_cast<int>(std::min<int64_t>(left + filled, right));
}

void TG32_ProgressBar::PaintBuffer(QImage& buffer) const {
  QPainter painter(&buffer);
  const QColor frame = palette().color(QPalette::Shadow);
  // Rectangles as [left, right) x [top, bottom).
  int left = 0, top = 0, right = buffer.width(), bottom = buffer.height();
  if (m_framed) {
    painter.setPen(frame);
    // An outline drawn with a one-pixel pen covers one pixel more than the width and height given,
    // hence the -1.
    painter.drawRect(0, 0, right - 1, bottom - 1);
    ++left, ++top, --right, --bottom;
  }
  painter.fillRect(left, top, right - left, bottom - top, m_backColor);
  // A sunken edge: dark along the top and the left, light along the bottom and the right when unframed.
  painter.setPen(Lighten(m_backColor, -32));
  painter.drawLine(left, top, right - 1, top);
  painter.drawLine(left, top + 1, left, bottom - 1);
  if (!m_framed) {
    painter.setPen(Lighten(m_backColor, 64));
    painter.drawLine(left, bottom - 1, right - 1, bottom - 1);
    painter.drawLine(right - 1, top + 1, right - 1, bottom - 1);
  }

  const int barRight = BarRight(left, right, m_min, m_max, m_position);
  // Without this return an empty bar would still get the lines of its raised edge.
  if (barRight <= left) return;
  const int height = bottom - top;
  if (m_contrast == 0) {
    painter.fillRect(left, top, barRight - left, height, m_color);
  } else {
    const int middle = (top + bottom) / 2;
    for (int y = top; y < bottom; ++y) {
      // The shift runs from positive at the top to negative at the bottom. For a framed bar 16
      // high with contrast 64, top is 1, bottom 15 and middle 8, so the first row is lightened by
      // 64 * 7 / 14 = 32 and the last darkened by 27.
      painter.setPen(Lighten(m_color, m_contrast * (middle - y) / height));
      painter.drawLine(left, y, barRight - 1, y);
    }
  }
  // A raised edge around the bar.
  painter.setPen(Lighten(m_color, 32));
  painter.drawLine(left, top, barRight - 1, top);
  painter.drawLine(left, top, left, bottom - 1);
  painter.setPen(Lighten(m_color, -32));
  painter.drawLine(left, bottom - 1, barRight - 1, bottom - 1);
  painter.drawLine(barRight - 1, top, barRight - 1, bottom - 1);
  if (m_framed) {
    painter.setPen(frame);
    // At a full bar this column is the frame's own right edge.
    painter.drawLine(barRight, top, barRight, bottom - 1);
  }
}

void TG32_ProgressBar::paintEvent(QPaintEvent*) {
  if (m_buffer.size() != size()) m_buffer = QImage(size(), QImage::Format_ARGB32);
  PaintBuffer(m_buffer);
  QPainter(this).drawImage(0, 0, m_buffer);
}
