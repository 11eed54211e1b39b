/*
 * Draws a push button whose image and caption are centred together as one group. paintEvent lets
 * the style draw the frame without text, hands the image to DrawConvertButton and then draws the
 * caption itself, so both places must compute the same offset.
 */
#include "app/widgets/U_ConvertButton.h"

#include <QPainter>
#include <QPainterPath>
#include <QStyleOptionButton>
#include <QStylePainter>

namespace {

QImage DrawImage(int index) {
  QImage image(32, 32, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  // A disc with its centre hole.
  QPainterPath disc;
  disc.addEllipse(QRectF(2, 2, 28, 28));
  // The path's default odd-even fill leaves the inner circle open, which makes the hole.
  disc.addEllipse(QRectF(12.5, 12.5, 7, 7));
  painter.fillPath(disc, QColor(70, 120, 200));
  painter.setPen(QPen(QColor(30, 60, 120), 1.5));
  painter.drawPath(disc);
  if (index == 1) {
    // Busy: the written part of the disc.
    painter.setPen(QPen(QColor(230, 120, 20), 4, Qt::SolidLine, Qt::FlatCap));
    // Qt counts arc angles in sixteenths of a degree: the arc starts at twelve o'clock and runs
    // 250 degrees clockwise.
    painter.drawArc(QRectF(6, 6, 20, 20), 90 * 16, -250 * 16);
  }
  return image;
}

}  // namespace

const QImage& TConvertButton::Image(int index) {
  // Both images are drawn at the first call and then shared; an index other than 1 gives the idle
  // one.
  static const QImage images[2] = {DrawImage(0), DrawImage(1)};
  return images[index == 1 ? 1 : 0];
}

void TConvertButton::SetBusyImage(int index) {
  if (m_busyImage == index) return;
  m_busyImage = index;
  update();
}

void TConvertButton::paintEvent(QPaintEvent*) {
  // The frame without its caption; then the image and, right of it, the caption.
  QStylePainter painter(this);
  QStyleOptionButton option;
  initStyleOption(&option);
  const QString caption = option.text;
  option.text.clear();
  painter.drawControl(QStyle::CE_PushButton, option);
  const int captionWidth = fontMetrics().horizontalAdvance(caption);
  // For a width of 200, a minimum width of 160 and a caption of 60, left is 20, the image starts
  // at 20 + 33 = 53 and the text at 86. The 33 is the 32-pixel image and a one-pixel gap.
  const int left = (width() - minimumWidth()) / 2;
  painter.translate(left, (height() - Image(m_busyImage).height()) / 2);
  DrawConvertButton(painter, Image(m_busyImage), minimumWidth(), captionWidth, isEnabled());
  // textLeft already contains `left`, so the shift made for the image must be gone.
  painter.resetTransform();
  const int textLeft = left + (minimumWidth() - captionWidth - 33) / 2 + 33;
  style()->drawItemText(&painter, QRect(textLeft, 0, captionWidth, height()), Qt::AlignLeft | Qt::AlignVCenter,
                        palette(), isEnabled(), caption, QPalette::ButtonText);
}

void DrawConvertButton(QPainter& painter, const QImage& image, int minimumWidth, int captionWidth, bool enabled) {
  const int x = (minimumWidth - captionWidth - 33) / 2;
  if (enabled) {
    painter.drawImage(x, 0, image);
    return;
  }
  // The greying works on a copy, as the image passed in is shared. Its format holds colours not
  // multiplied by alpha, so they can be changed while alpha stays.
  QImage grey = image.convertToFormat(QImage::Format_ARGB32);
  for (int y = 0; y < grey.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(grey.scanLine(y));
    for (int i = 0; i < grey.width(); ++i) {
      const int level = qGray(line[i]);
      line[i] = qRgba(level, level, level, qAlpha(line[i]));
    }
  }
  painter.save();
  painter.setOpacity(127 / 255.0);
  painter.drawImage(x, 0, grey);
  painter.restore();
}
