/*
 * The filter and its pin share one lifetime: the filter owns the pin, and references taken on the
 * pin are counted on the filter. Control calls reach the pin's methods, which share the picture,
 * size and timing fields with FillBuffer under the pin's m_lock. The state lock belongs to the
 * filter and is lent to the pin, so it is declared before m_pin and outlives it.
 */
#pragma once
// The preview source filter: one output pin "Out" that delivers the last pushed picture again and
// again as 32-bit RGB samples, time-stamped at the set frame rate. Pushed planar pictures are kept
// as they are and converted on the streaming thread, at most once per push.

#include "preview/D_OrvPushPreview.h"

#include <atomic>
#include <memory>
#include <mutex>

class TOrvPushPreview;

class TOrvPushPinPreview final : public IPin, public TSourceStream {
public:
  // The largest picture takes 16384 x 4 x 16384 = 1073741824 bytes, which still fits the 32-bit
  // size fields of the format and the allocator request.
  static constexpr int32_t kMaxSide = 16384;

  TOrvPushPinPreview(TOrvPushPreview& filter, std::mutex& stateLock);
  ~TOrvPushPinPreview() override;

  HRESULT QueryInterface(const TGuid& iid, void** object) override;
  uint32_t AddRef() override;
  uint32_t Release() override;
  HRESULT Connect(IMemInputPin* receiver) override { return ConnectTo(receiver); }
  HRESULT Disconnect() override { return DisconnectReceiver(); }

  HRESULT PushRGB32Frame(const uint8_t* bits, const TReferenceTime* frameDuration);
  HRESULT SetSize(int32_t width, int32_t height);
  HRESULT GetSize(int32_t* width, int32_t* height);
  HRESULT SetFrameRate(int32_t framesPerSecond);
  HRESULT GetFrameRate(int32_t* framesPerSecond);
  HRESULT SetAspectRatio(int32_t x, int32_t y);
  HRESULT GetAspectRatio(int32_t* x, int32_t* y);
  HRESULT SetFrameEvent(intptr_t event);
  HRESULT PushYV12Frame(const TImagePlanes* picture);

  HRESULT GetMediaType(TDmoMediaType* type) override;
  HRESULT DecideBufferSize(IMemAllocator* allocator, TAllocatorProperties* request) override;
  HRESULT FillBuffer(IMediaSample* sample) override;
  HRESULT OnThreadStartPlay() override;

private:
  // Takes no lock itself; the callers hold m_lock.
  bool SizeUnset() const { return m_width == 0 || m_height == 0; }
  void SignalFrameEvent();

  TOrvPushPreview& m_filter;
  // Guards the fields below, which pushing threads and the streaming thread share.
  std::mutex m_lock;
  int32_t m_frameNumber = 0;
  // In units of 100 ns: 0.2 seconds, or 5 frames per second, until it is set.
  TReferenceTime m_frameDuration = 2000000;
  std::vector<uint8_t> m_rgbFrame;
  int32_t m_aspectX = 4, m_aspectY = 3;
  int32_t m_width = 720;
  // Keeps its sign: negative asks for bottom-up output. m_absoluteHeight is the row count.
  int32_t m_height = 576;
  int32_t m_absoluteHeight = 576;
  int64_t m_planarSize = 0;
  // Stays 0 until SetSize, although a default width and height are already there.
  int64_t m_frameSize = 0;
  TPlanesBlock m_planar;
  TImagePlanes m_rgbDestination;
  // True while m_planar holds a newer picture than m_rgbFrame.
  bool m_pendingPlanar = false;
  intptr_t m_frameEvent = 0;
};

class TOrvPushPreview final : public IBaseFilter, public IOrvPushPreviewControl {
public:
  TOrvPushPreview();
  ~TOrvPushPreview();

  HRESULT QueryInterface(const TGuid& iid, void** object) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  HRESULT FindPin(const char* id, IPin** pin) override;
  HRESULT Run() override;
  HRESULT Stop() override;

  HRESULT PushRGB32Frame(const uint8_t* bits) override;
  HRESULT SetSize(int32_t width, int32_t height) override;
  HRESULT GetSize(int32_t* width, int32_t* height) override;
  HRESULT SetFrameRate(int32_t framesPerSecond) override;
  HRESULT GetFrameRate(int32_t* framesPerSecond) override;
  HRESULT SetAspectRatio(int32_t x, int32_t y) override;
  HRESULT GetAspectRatio(int32_t* x, int32_t* y) override;
  HRESULT PushRGB32FrameTimed(const uint8_t* bits, TReferenceTime frameDuration) override;
  HRESULT SetFrameEvent(intptr_t event) override;
  HRESULT PushYV12Frame(const TImagePlanes* picture) override;

  // Live objects of the library, for DllCanUnloadNow.
  static std::atomic<int> ObjectCount;

private:
  // Starts at 1, the reference of whoever creates the filter.
  std::atomic<uint32_t> m_references{1};
  std::mutex m_stateLock;
  std::unique_ptr<TOrvPushPinPreview> m_pin;
};
