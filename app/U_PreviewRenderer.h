#pragma once
// The preview's video window: the input of the preview graph, a widget that paints the latest
// 32-bit RGB sample, scaled to fit with its proportions kept. Samples arrive on the source's
// streaming thread and are held back until their start time since the stream began; a bottom-up
// sample (positive bitmap height) is turned the right way up.

#include "platform/TMediaGraph.h"

#include <QImage>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

class TPreviewRenderer : public QWidget, public IMemInputPin {
  Q_OBJECT
public:
  explicit TPreviewRenderer(QWidget* parent = nullptr);

  HRESULT ReceiveConnection(const TDmoMediaType& type) override;
  HRESULT Receive(IMediaSample& sample) override;
  void BeginFlush() override;
  void EndFlush() override;

  // The stream's time 0 (called just before the source runs).
  void StartClock();
  // Forgets the picture: the window is black again.
  void Clear();
  QImage LatestPicture() const;
  int64_t FramesReceived() const { return m_frames; }

protected:
  void paintEvent(QPaintEvent* event) override;

private:
  mutable std::mutex m_lock;
  std::condition_variable m_flushed;
  bool m_flushing = false;
  std::chrono::steady_clock::time_point m_clockStart;
  int32_t m_width = 0;
  int32_t m_bitmapHeight = 0;
  QImage m_latest;
  std::atomic<int64_t> m_frames{0};
};
