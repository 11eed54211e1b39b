// Draws the program's default menu background and writes it as a JPEG: a deep blue night with a
// soft glow, drifting lights and two bands of light, quiet on the left where the titles stand.
//
//   orv_background OUTPUT.jpg

#include <QCoreApplication>
#include <QImage>
#include <QImageWriter>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <cstdint>
#include <cstdio>

namespace {

constexpr int Width = 960;
constexpr int Height = 720;

// The same lights on every build: a small linear congruential generator with a fixed seed.
class TSequence {
public:
  // Advances the state modulo 2^64 and keeps its top 53 bits, as many as a double holds exactly,
  // so the result is at least 0 and always below 1.
  double Next() {
    m_state = m_state * 6364136223846793005ULL + 1442695040888963407ULL;
    return double(m_state >> 11) / double(1ULL << 53);
  }

private:
  uint64_t m_state = 0x4F52565F4D454E55ULL;
};

// Covers every pixel with an opaque gradient, which matters because a new QImage starts
// uninitialised. The glow blends over it and ends at alpha 0, so the sky beyond its 528 pixel
// radius stays unchanged.
void FillSky(QPainter& painter) {
  QLinearGradient sky(0, 0, Width * 0.35, Height);
  sky.setColorAt(0.0, QColor(8, 20, 48));
  sky.setColorAt(0.55, QColor(14, 44, 86));
  sky.setColorAt(1.0, QColor(10, 70, 96));
  painter.fillRect(0, 0, Width, Height, sky);

  QRadialGradient glow(Width * 0.78, Height * 0.28, Width * 0.55);
  glow.setColorAt(0.0, QColor(70, 150, 200, 150));
  glow.setColorAt(0.45, QColor(40, 100, 160, 60));
  glow.setColorAt(1.0, QColor(20, 60, 120, 0));
  painter.fillRect(0, 0, Width, Height, glow);
}

void DrawLights(QPainter& painter) {
  TSequence random;
  // Each light takes five numbers from the sequence, so adding, dropping or moving a draw changes
  // all the lights after it.
  for (int i = 0; i < 34; ++i) {
    // Most lights gather on the right half, away from the titles.
    const double x = Width * (0.38 + 0.62 * random.Next());
    const double y = Height * random.Next();
    // Multiplying two draws favours small lights: the radius runs from 10 to just under 56 but
    // averages about 21.
    const double radius = 10 + 46 * random.Next() * random.Next();
    const int alpha = int(25 + 55 * random.Next());
    QRadialGradient light(x, y, radius);
    light.setColorAt(0.0, QColor(190, 230, 255, alpha));
    light.setColorAt(0.7, QColor(150, 210, 250, alpha / 2));
    light.setColorAt(1.0, QColor(120, 190, 240, 0));
    painter.setBrush(light);
    painter.drawEllipse(QPointF(x, y), radius, radius);
  }
}

// `top` and `swing` are fractions of the height. With 0.80 and 0.10 the curve starts at y 576, is
// pulled towards 504 and then 648, and ends at 540. Both ends lie 20 pixels outside the picture,
// which hides the round caps.
void DrawBand(QPainter& painter, double top, double swing, const QColor& colour, double width) {
  QPainterPath path(QPointF(-20, Height * top));
  path.cubicTo(QPointF(Width * 0.3, Height * (top - swing)), QPointF(Width * 0.65, Height * (top + swing)),
               QPointF(Width + 20, Height * (top - swing / 2)));
  QLinearGradient fade(0, 0, Width, 0);
  QColor clear = colour;
  clear.setAlpha(0);
  fade.setColorAt(0.0, clear);
  fade.setColorAt(0.5, colour);
  fade.setColorAt(1.0, clear);
  // Without this the path would be filled with the brush left by the last light.
  painter.setBrush(Qt::NoBrush);
  painter.setPen(QPen(QBrush(fade), width, Qt::SolidLine, Qt::RoundCap));
  painter.drawPath(path);
}

void DarkenEdges(QPainter& painter) {
  // The radius is 720, so darkening starts 432 pixels from the centre: the middle of the top edge
  // (360) stays clear, while the corners (600) reach an alpha of about 64.
  QRadialGradient vignette(Width * 0.5, Height * 0.5, Width * 0.75);
  vignette.setColorAt(0.6, QColor(0, 0, 0, 0));
  vignette.setColorAt(1.0, QColor(0, 0, 0, 110));
  painter.setPen(Qt::NoPen);
  painter.fillRect(0, 0, Width, Height, vignette);
}

}  // namespace

int main(int argc, char* argv[]) {
  QCoreApplication application(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: orv_background OUTPUT.jpg\n");
    return 2;
  }
  QImage picture(Width, Height, QImage::Format_RGB32);
  {
    // The block ends the painter before the picture is written.
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    // DrawLights relies on this for circles without an outline.
    painter.setPen(Qt::NoPen);
    FillSky(painter);
    DrawLights(painter);
    DrawBand(painter, 0.80, 0.10, QColor(120, 200, 235, 70), 26);
    DrawBand(painter, 0.86, 0.07, QColor(200, 240, 255, 90), 3);
    DarkenEdges(painter);
  }
  QImageWriter writer(QString::fromLocal8Bit(argv[1]), "jpeg");
  writer.setQuality(90);
  if (!writer.write(picture)) {
    std::fprintf(stderr, "orv_background: %s: %s\n", argv[1], writer.errorString().toLocal8Bit().constData());
    return 1;
  }
  return 0;
}
