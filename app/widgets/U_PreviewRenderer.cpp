/*
 * Takes video samples on the streaming thread and paints the latest one on the main thread.
 * Receive waits until a sample is due, copies it into a fresh image and queues a repaint;
 * paintEvent then works from its own handle on that image. m_lock guards the format, the clock
 * start, the flush flag and the picture, which both sides touch. ReceiveConnection must have set
 * the format, and StartClock the time base, before samples are delivered.
 */
#include "app/widgets/U_PreviewRenderer.h"

#include <QPainter>

#include <cstdlib>
#include <cstring>

TPreviewRenderer::TPreviewRenderer(QWidget* parent) : QWidget(parent) {
  setObjectName("DsVideoWindow");
  setMinimumSize(160, 120);
  // paintEvent fills the whole window, so Qt need not erase it first.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

HRESULT TPreviewRenderer::ReceiveConnection(const TDmoMediaType& type) {
  TVideoInfoHeader header;
  if (!(type.majortype == MediaGuids::MEDIATYPE_Video) || !(type.subtype == MEDIASUBTYPE_RGB32) ||
      !ReadVideoInfo(type, header))
    return E_INVALIDARG;
  const int64_t width = header.bmiHeader.biWidth;
  const int64_t height = std::abs(int64_t(header.bmiHeader.biHeight));
  // The declared image size must hold all rows: 720 x 576 needs 1658880 bytes.
  if (width <= 0 || height <= 0 || width * height * 4 > header.bmiHeader.biSizeImage) return E_INVALIDARG;
  std::lock_guard guard(m_lock);
  m_width = header.bmiHeader.biWidth;
  m_bitmapHeight = header.bmiHeader.biHeight;
  PicturePushed();
  return S_OK;
}

void TPreviewRenderer::PicturePushed() { m_wanted = kDeliveriesPerPush; }

void TPreviewRenderer::SetDisplayAspect(double aspect) {
  m_displayAspect = aspect > 0 ? aspect : 0;
  update();
}

QRect TPreviewRenderer::PictureRect() const {
  const QImage picture = LatestPicture();
  if (picture.isNull()) return {};
  QSize proportions = picture.size();
  // The height is kept and the width follows the aspect: 720 x 576 at 16:9 becomes 1024 x 576,
  // which in a 160 x 120 window gives 160 x 90.
  if (m_displayAspect > 0) proportions = QSize(qRound(picture.height() * m_displayAspect), picture.height());
  QRect target(QPoint(0, 0), proportions.scaled(size(), Qt::KeepAspectRatio));
  target.moveCenter(rect().center());
  return target;
}

HRESULT TPreviewRenderer::Receive(IMediaSample& sample) {
  TReferenceTime start = 0, stop = 0;
  sample.GetTime(&start, &stop);
  uint8_t* data = nullptr;
  sample.GetPointer(&data);
  std::unique_lock lock(m_lock);
  // Dividing by 10 gives microseconds: a start of 400000 is due 40 ms after the clock start.
  const auto due = m_clockStart + std::chrono::microseconds(start / 10);
  // The wait gives up the lock, so painting and BeginFlush can go on; a time already past does not
  // wait.
  m_flushed.wait_until(lock, due, [this] { return m_flushing; });
  if (m_flushing || data == nullptr) return S_FALSE;
  if (m_wanted <= 0) {
    // The same still again.
    ++m_frames;
    return S_OK;
  }
  --m_wanted;
  const int height = std::abs(m_bitmapHeight);
  const int64_t rowBytes = int64_t(m_width) * 4;
  if (rowBytes * height > sample.GetSize()) return E_INVALIDARG;
  QImage picture(m_width, height, QImage::Format_RGB32);
  const bool bottomUp = m_bitmapHeight > 0;
  for (int row = 0; row < height; ++row)
    std::memcpy(picture.scanLine(bottomUp ? height - 1 - row : row), data + row * rowBytes, size_t(rowBytes));
  m_latest = std::move(picture);
  lock.unlock();
  ++m_frames;
  // Widgets may be updated from the main thread alone, so the call is queued to it.
  QMetaObject::invokeMethod(this, qOverload<>(&QWidget::update), Qt::QueuedConnection);
  return S_OK;
}

void TPreviewRenderer::BeginFlush() {
  std::lock_guard guard(m_lock);
  m_flushing = true;
  // Wakes a Receive that is waiting for its start time, which then returns S_FALSE without taking
  // the sample.
  m_flushed.notify_all();
}

void TPreviewRenderer::EndFlush() {
  std::lock_guard guard(m_lock);
  m_flushing = false;
}

void TPreviewRenderer::StartClock() {
  std::lock_guard guard(m_lock);
  m_clockStart = std::chrono::steady_clock::now();
}

void TPreviewRenderer::Clear() {
  {
    std::lock_guard guard(m_lock);
    m_latest = QImage();
  }
  update();
}

QImage TPreviewRenderer::LatestPicture() const {
  std::lock_guard guard(m_lock);
  return m_latest;
}

void TPreviewRenderer::paintEvent(QPaintEvent*) {
  ++m_paints;
  QPainter painter(this);
  painter.fillRect(rect(), Qt::black);
  // This handle keeps the pixels alive if Receive replaces m_latest during the paint.
  const QImage picture = LatestPicture();
  if (picture.isNull()) return;
  const QRect target = PictureRect();
  painter.setRenderHint(QPainter::SmoothPixmapTransform, target.size() != picture.size());
  painter.drawImage(target, picture);
}
