#include "platform/TMediaGraph.h"

#include <algorithm>
#include <cstring>

bool ReadVideoInfo(const TDmoMediaType& type, TVideoInfoHeader& header) {
  if (!(type.formattype == MediaGuids::FORMAT_VideoInfo) || type.format.size() < sizeof header) return false;
  std::memcpy(&header, type.format.data(), sizeof header);
  return true;
}

class TMemAllocator::TSample final : public IMediaSample {
public:
  explicit TSample(size_t size) : m_data(size) {}
  HRESULT GetPointer(uint8_t** buffer) override {
    if (buffer == nullptr) return E_POINTER;
    *buffer = m_data.empty() ? nullptr : m_data.data();
    return S_OK;
  }
  int32_t GetSize() override { return static_cast<int32_t>(m_data.size()); }
  HRESULT SetTime(const TReferenceTime* start, const TReferenceTime* stop) override {
    m_start = start ? *start : 0;
    m_stop = stop ? *stop : m_start;
    return S_OK;
  }
  HRESULT GetTime(TReferenceTime* start, TReferenceTime* stop) override {
    if (start == nullptr || stop == nullptr) return E_POINTER;
    *start = m_start;
    *stop = m_stop;
    return S_OK;
  }
  HRESULT SetSyncPoint(bool sync) override {
    m_sync = sync;
    return S_OK;
  }
  bool IsSyncPoint() override { return m_sync; }

private:
  std::vector<uint8_t> m_data;
  TReferenceTime m_start = 0, m_stop = 0;
  bool m_sync = false;
};

TMemAllocator::TMemAllocator() = default;
TMemAllocator::~TMemAllocator() = default;

HRESULT TMemAllocator::SetProperties(const TAllocatorProperties& request, TAllocatorProperties& actual) {
  if (request.cBuffers <= 0 || request.cbBuffer < 0) return E_INVALIDARG;
  m_properties = request;
  m_properties.cBuffers = std::min(request.cBuffers, 4);
  m_samples.clear();
  try {
    for (int i = 0; i < m_properties.cBuffers; ++i)
      m_samples.push_back(std::make_unique<TSample>(static_cast<size_t>(request.cbBuffer)));
  } catch (const std::bad_alloc&) {
    m_samples.clear();
    return E_OUTOFMEMORY;
  }
  m_next = 0;
  actual = m_properties;
  return S_OK;
}

IMediaSample& TMemAllocator::Sample() {
  IMediaSample& sample = *m_samples[m_next];
  m_next = (m_next + 1) % m_samples.size();
  return sample;
}

TSourceStream::~TSourceStream() { Inactive(); }

HRESULT TSourceStream::ConnectTo(IMemInputPin* receiver) {
  if (receiver == nullptr) return E_POINTER;
  if (m_receiver != nullptr) return VFW_E_ALREADY_CONNECTED;
  TDmoMediaType type;
  if (HRESULT result = GetMediaType(&type); !Succeeded(result)) return result;
  if (HRESULT result = receiver->ReceiveConnection(type); !Succeeded(result)) return result;
  m_connectedType = type;
  TAllocatorProperties request;
  if (HRESULT result = DecideBufferSize(&m_allocator, &request); !Succeeded(result)) {
    m_connectedType = {};
    return result;
  }
  m_receiver = receiver;
  return S_OK;
}

HRESULT TSourceStream::DisconnectReceiver() {
  Inactive();
  m_receiver = nullptr;
  m_connectedType = {};
  return S_OK;
}

HRESULT TSourceStream::Active() {
  if (m_receiver == nullptr) return VFW_E_NOT_CONNECTED;
  if (m_thread.joinable()) return S_FALSE;
  m_stop = false;
  m_thread = std::thread([this] { StreamLoop(); });
  return S_OK;
}

HRESULT TSourceStream::Inactive() {
  if (!m_thread.joinable()) return S_FALSE;
  m_stop = true;
  m_receiver->BeginFlush();
  m_thread.join();
  m_receiver->EndFlush();
  return S_OK;
}

void TSourceStream::StreamLoop() {
  OnThreadStartPlay();
  while (!m_stop) {
    IMediaSample& sample = m_allocator.Sample();
    // A sample that cannot be filled ends the stream, as a failed source does.
    if (!Succeeded(FillBuffer(&sample))) break;
    m_receiver->Receive(sample);
  }
}
