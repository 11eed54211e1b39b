#pragma once
// A progress bar drawn into a back buffer of its own: a sunken background and a bar shaded lighter
// above its middle and darker below, with a raised edge.

#include <QColor>
#include <QImage>
#include <QWidget>

#include <cstdint>

class TG32_ProgressBar : public QWidget {
  Q_OBJECT
public:
  explicit TG32_ProgressBar(QWidget* parent = nullptr);

  QColor BackColor() const { return m_backColor; }
  void SetBackColor(QColor colour);
  // The bar's colour.
  QColor Color() const { return m_color; }
  void SetColor(QColor colour);
  // Kept with the form; drawing does not depend on it.
  int BorderStyle() const { return m_borderStyle; }
  void SetBorderStyle(int style);
  int32_t Contrast() const { return m_contrast; }
  void SetContrast(int32_t contrast);
  bool Framed() const { return m_framed; }
  void SetFramed(bool framed);
  int32_t Max() const { return m_max; }
  void SetMax(int32_t max);
  int32_t Min() const { return m_min; }
  void SetMin(int32_t min);
  int32_t Position() const { return m_position; }
  // A new position is drawn at once.
  void SetPosition(int32_t position);

  // The right edge of the bar inside the rectangle [left, right); `left` when the bar is empty.
  static int BarRight(int left, int right, int32_t min, int32_t max, int32_t position);
  // Draws the bar as it is now into `buffer` (the widget's size).
  void PaintBuffer(QImage& buffer) const;

  QSize sizeHint() const override { return {150, 16}; }

protected:
  void paintEvent(QPaintEvent* event) override;

private:
  QColor m_backColor;
  QColor m_color;
  int m_borderStyle = 0;
  int32_t m_contrast = 64;
  bool m_framed = true;
  int32_t m_max = 100;
  int32_t m_min = 0;
  int32_t m_position = 0;
  QImage m_buffer;
};
