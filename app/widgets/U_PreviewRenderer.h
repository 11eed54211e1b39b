#pragma once
// The preview's video window: the input of the preview graph, a widget that paints the latest
// 32-bit RGB sample, scaled to fit at the picture's display aspect. Samples arrive on the source's
// streaming thread and are held back until their start time since the stream began; a bottom-up
// sample (positive bitmap height) is turned the right way up. The source repeats its last picture
// at its frame rate: only the deliveries that follow a push (or a new connection) are taken and
// repainted, so an idle still costs no painting.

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

  // Width / height the picture is shown at; 0 = its own proportions. Main thread.
  void SetDisplayAspect(double aspect);
  // Where the picture is painted inside the window.
  QRect PictureRect() const;
  // Any thread: a new picture went into the source, so its next deliveries are shown.
  void PicturePushed();
  int64_t Paints() const { return m_paints; }

protected:
  void paintEvent(QPaintEvent* event) override;

private:
  // A sample already on its way when the picture was pushed still holds the old one: the push
  // takes the next two deliveries.
  static constexpr int kDeliveriesPerPush = 2;
  std::atomic<int> m_wanted{0};
  double m_displayAspect = 0;
  int64_t m_paints = 0;
  mutable std::mutex m_lock;
  std::condition_variable m_flushed;
  bool m_flushing = false;
  std::chrono::steady_clock::time_point m_clockStart;
  int32_t m_width = 0;
  int32_t m_bitmapHeight = 0;
  QImage m_latest;
  std::atomic<int64_t> m_frames{0};
};
