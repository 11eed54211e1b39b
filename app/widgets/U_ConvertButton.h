#pragma once
// The big convert button of the title list: it draws its own image (0 idle, 1 busy) left of its
// caption, greyed at half opacity while the button is disabled.

#include <QImage>
#include <QPushButton>

class QPainter;

class TConvertButton : public QPushButton {
  Q_OBJECT
public:
  using QPushButton::QPushButton;

  int BusyImage() const { return m_busyImage; }
  void SetBusyImage(int index);

  // The button's two images, 32 x 32 with transparency: 0 a disc, 1 the disc being written.
  static const QImage& Image(int index);

protected:
  void paintEvent(QPaintEvent* event) override;

private:
  int m_busyImage = 0;
};

// Draws `image` at x = (minimumWidth - captionWidth - 33) / 2, y = 0 over what the canvas holds;
// disabled: grey, its own transparency kept, at half opacity (alpha 127).
void DrawConvertButton(QPainter& painter, const QImage& image, int minimumWidth, int captionWidth, bool enabled);
