#pragma once
// A thin media graph: an output pin whose streaming thread fills samples and hands them to the
// input of a downstream filter, which paces them by their time stamps. It stands in for the
// system's filter graph with the few interfaces the preview needs: filters with named pins,
// connection by media type, an allocator of fixed-size samples, run and stop.

#include "platform/TComClasses.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

// Times in 100-ns units.
using TReferenceTime = int64_t;

constexpr TGuid IID_IBaseFilter{0x56A86895, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
constexpr TGuid IID_IPin{0x56A86891, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
constexpr TGuid MEDIASUBTYPE_RGB32{0xE436EB7E, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
constexpr TGuid CLSID_LegacyAmFilterCategory{
    0x083863F1, 0x70DE, 0x11D0, {0xBD, 0x40, 0x00, 0xA0, 0xC9, 0x11, 0xCE, 0x86}};
constexpr TGuid GUID_NULL{};

constexpr HRESULT VFW_E_NOT_CONNECTED = static_cast<HRESULT>(0x80040209);
constexpr HRESULT VFW_E_ALREADY_CONNECTED = static_cast<HRESULT>(0x80040204);
constexpr HRESULT VFW_E_NOT_FOUND = static_cast<HRESULT>(0x80040216);
constexpr HRESULT VFW_E_WRONG_STATE = static_cast<HRESULT>(0x80040227);

// The picture part of a video format block (a device-independent bitmap's header).
struct TBitmapInfoHeader {
  uint32_t biSize = 40;
  int32_t biWidth = 0;
  int32_t biHeight = 0;  // positive: bottom-up rows; negative: top-down
  uint16_t biPlanes = 1;
  uint16_t biBitCount = 0;
  uint32_t biCompression = 0;
  uint32_t biSizeImage = 0;
  int32_t biXPelsPerMeter = 0;
  int32_t biYPelsPerMeter = 0;
  uint32_t biClrUsed = 0;
  uint32_t biClrImportant = 0;
};
static_assert(sizeof(TBitmapInfoHeader) == 40);

struct TRect32 {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
};

// The FORMAT_VideoInfo block.
struct TVideoInfoHeader {
  TRect32 rcSource;
  TRect32 rcTarget;
  uint32_t dwBitRate = 0;
  uint32_t dwBitErrorRate = 0;
  TReferenceTime AvgTimePerFrame = 0;
  TBitmapInfoHeader bmiHeader;
};
static_assert(sizeof(TVideoInfoHeader) == kVideoInfoHeaderSize);
static_assert(offsetof(TVideoInfoHeader, bmiHeader) == kBitmapInfoHeaderOffset);

// The video header of a media type; false when the type has no FORMAT_VideoInfo block.
bool ReadVideoInfo(const TDmoMediaType& type, TVideoInfoHeader& header);

class IMediaSample {
public:
  virtual HRESULT GetPointer(uint8_t** buffer) = 0;
  virtual int32_t GetSize() = 0;
  virtual HRESULT SetTime(const TReferenceTime* start, const TReferenceTime* stop) = 0;
  virtual HRESULT GetTime(TReferenceTime* start, TReferenceTime* stop) = 0;
  virtual HRESULT SetSyncPoint(bool sync) = 0;
  virtual bool IsSyncPoint() = 0;

protected:
  ~IMediaSample() = default;
};

struct TAllocatorProperties {
  int32_t cBuffers = 0;
  int32_t cbBuffer = 0;
  int32_t cbAlign = 0;
  int32_t cbPrefix = 0;
};

class IMemAllocator {
public:
  virtual HRESULT SetProperties(const TAllocatorProperties& request, TAllocatorProperties& actual) = 0;

protected:
  ~IMemAllocator() = default;
};

// The input of a downstream filter. Receive runs on the upstream pin's streaming thread and may wait
// for the sample's time; BeginFlush ends such a wait and refuses samples until EndFlush.
class IMemInputPin {
public:
  virtual HRESULT ReceiveConnection(const TDmoMediaType& type) = 0;
  virtual HRESULT Receive(IMediaSample& sample) = 0;
  virtual void BeginFlush() = 0;
  virtual void EndFlush() = 0;

protected:
  ~IMemInputPin() = default;
};

class IPin : public IUnknownLike {
public:
  virtual HRESULT Connect(IMemInputPin* receiver) = 0;
  virtual HRESULT Disconnect() = 0;
};

class IBaseFilter : public IUnknownLike {
public:
  virtual HRESULT FindPin(const char* id, IPin** pin) = 0;
  // Streaming starts on run (n restarts at 0) and ends on stop.
  virtual HRESULT Run() = 0;
  virtual HRESULT Stop() = 0;
};

// Fixed-size samples of one block each.
class TMemAllocator final : public IMemAllocator {
public:
  TMemAllocator();
  ~TMemAllocator();
  HRESULT SetProperties(const TAllocatorProperties& request, TAllocatorProperties& actual) override;
  const TAllocatorProperties& Properties() const { return m_properties; }
  IMediaSample& Sample();

private:
  class TSample;
  TAllocatorProperties m_properties;
  std::vector<std::unique_ptr<TSample>> m_samples;
  size_t m_next = 0;
};

// The streaming side of an output pin: connection by media type and buffer size, and a thread
// that fills and delivers samples while the filter runs.
class TSourceStream {
public:
  explicit TSourceStream(std::mutex& stateLock) : m_stateLock(stateLock) {}
  virtual ~TSourceStream();
  TSourceStream(const TSourceStream&) = delete;
  TSourceStream& operator=(const TSourceStream&) = delete;

  HRESULT ConnectTo(IMemInputPin* receiver);
  HRESULT DisconnectReceiver();
  bool IsConnected() const { return m_receiver != nullptr; }
  // Starts and stops the streaming thread (stopping flushes the receiver so that it stops waiting).
  HRESULT Active();
  HRESULT Inactive();
  bool Streaming() const { return m_thread.joinable(); }
  const TDmoMediaType& ConnectedType() const { return m_connectedType; }

protected:
  virtual HRESULT GetMediaType(TDmoMediaType* type) = 0;
  virtual HRESULT DecideBufferSize(IMemAllocator* allocator, TAllocatorProperties* request) = 0;
  virtual HRESULT FillBuffer(IMediaSample* sample) = 0;
  virtual HRESULT OnThreadStartPlay() { return S_OK; }
  std::mutex& StateLock() { return m_stateLock; }

private:
  void StreamLoop();

  std::mutex& m_stateLock;
  IMemInputPin* m_receiver = nullptr;
  TDmoMediaType m_connectedType;
  TMemAllocator m_allocator;
  std::thread m_thread;
  std::atomic<bool> m_stop{false};
};
