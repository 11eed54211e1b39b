/*
 * Keeps one RGB picture and one planar picture of the same size and hands out the current one as
 * time-stamped samples. Pushes and settings enter through the filter, which forwards them to its
 * pin, and the pin stores them under m_lock. A planar push is copied and marked pending;
 * FillBuffer converts it into the RGB buffer when the next sample is due. SetSize has to succeed
 * before a push can, since it allocates both buffers. Where both locks are needed, the state lock
 * is taken first and m_lock second.
 */
#include "preview/U_OrvPushPreview.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Reference times count units of 100 ns, so at 5 frames per second a frame lasts 2000000 units.
constexpr TReferenceTime kUnitsPerSecond = 10000000;

}  // namespace

std::atomic<int> TOrvPushPreview::ObjectCount{0};

// ---- pin ------------------------------------------------------------------------------------

TOrvPushPinPreview::TOrvPushPinPreview(TOrvPushPreview& filter, std::mutex& stateLock)
    : TSourceStream(stateLock), m_filter(filter) {}

// Called in this body because m_lock and the picture buffers, which FillBuffer uses, are destroyed
// right after it.
TOrvPushPinPreview::~TOrvPushPinPreview() { Inactive(); }

HRESULT TOrvPushPinPreview::QueryInterface(const TGuid& iid, void** object) {
  if (object == nullptr) return E_POINTER;
  if (iid == IID_IPin || iid == MediaGuids::IID_IUnknown) {
    *object = static_cast<IPin*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

// The pin lives and dies with its filter.
uint32_t TOrvPushPinPreview::AddRef() { return m_filter.AddRef(); }
uint32_t TOrvPushPinPreview::Release() { return m_filter.Release(); }

// The length is not passed: bits must hold m_frameSize bytes with no padding between rows, for
// example 720 x 4 x 576 = 1658880. A null frameDuration keeps the current duration.
HRESULT TOrvPushPinPreview::PushRGB32Frame(const uint8_t* bits, const TReferenceTime* frameDuration) {
  if (bits == nullptr) return E_POINTER;
  std::lock_guard guard(m_lock);
  if (SizeUnset()) return E_FAIL;
  // The default 720 x 576 passes the check above, but there is no buffer until SetSize has
  // succeeded.
  if (m_rgbFrame.empty()) return E_OUTOFMEMORY;
  std::memcpy(m_rgbFrame.data(), bits, m_rgbFrame.size());
  // The RGB picture is now the newer one; a planar picture still waiting would be converted over
  // it at the next sample.
  m_pendingPlanar = false;
  if (frameDuration) m_frameDuration = *frameDuration;
  return S_OK;
}

// Sets the size and allocates both buffers for it. The sign of the height is kept in m_height for
// the format block, while the buffers use the absolute value: 720 x -576 gives 576 rows of 2880
// bytes.
HRESULT TOrvPushPinPreview::SetSize(int32_t width, int32_t height) {
  // Bounded, so that width x 4 x height cannot overflow and |height| is always defined.
  if (std::abs(int64_t(width)) > kMaxSide || std::abs(int64_t(height)) > kMaxSide) return E_INVALIDARG;
  std::lock_guard guard(m_lock);
  m_width = std::abs(width);
  m_height = height;
  m_absoluteHeight = std::abs(height);
  m_frameSize = int64_t(m_width) * 4 * m_absoluteHeight;
  // A waiting picture was laid out for the old size and must not be converted with the new one.
  m_pendingPlanar = false;
  try {
    m_rgbFrame.resize(static_cast<size_t>(m_frameSize));
  } catch (const std::bad_alloc&) {
    m_rgbFrame.clear();
  }
  // Also reached when a side is 0, as the frame size is then 0. The requested size stays stored:
  // with a zero side later pushes fail on SizeUnset, otherwise FillBuffer delivers zeroed samples.
  if (m_rgbFrame.empty()) {
    m_rgbFrame.shrink_to_fit();
    m_rgbDestination = {};
    FreePlanes(m_planar);
    m_planarSize = 0;
    return E_OUTOFMEMORY;
  }
  // resize may have moved the block, so the destination has to be pointed at it again.
  m_rgbDestination.Data[0] = m_rgbFrame.data();
  m_rgbDestination.LineSize[0] = m_width * 4;
  m_planarSize = AllocPlanes(m_planar, m_width, m_absoluteHeight);
  return S_OK;
}

HRESULT TOrvPushPinPreview::GetSize(int32_t* width, int32_t* height) {
  if (width == nullptr || height == nullptr) return E_POINTER;
  std::lock_guard guard(m_lock);
  *width = m_width;
  *height = m_height;
  return S_OK;
}

HRESULT TOrvPushPinPreview::SetFrameRate(int32_t framesPerSecond) {
  // A rate below 1 would divide by zero or give a negative duration: the old rate stays.
  if (framesPerSecond < 1) return E_INVALIDARG;
  std::lock_guard guard(m_lock);
  // The division rounds down: 30 frames per second are stored as 333333 units, which GetFrameRate
  // turns back into 30.
  m_frameDuration = kUnitsPerSecond / framesPerSecond;
  return S_OK;
}

// A timed push can store any duration, so one of 0 or less is reported as rate 0 instead of being
// divided by.
HRESULT TOrvPushPinPreview::GetFrameRate(int32_t* framesPerSecond) {
  if (framesPerSecond == nullptr) return E_POINTER;
  std::lock_guard guard(m_lock);
  *framesPerSecond = m_frameDuration <= 0 ? 0 : static_cast<int32_t>(kUnitsPerSecond / m_frameDuration);
  return S_OK;
}

HRESULT TOrvPushPinPreview::SetAspectRatio(int32_t x, int32_t y) {
  std::lock_guard guard(m_lock);
  m_aspectX = x;
  m_aspectY = y;
  return S_OK;
}

HRESULT TOrvPushPinPreview::GetAspectRatio(int32_t* x, int32_t* y) {
  if (x == nullptr || y == nullptr) return E_POINTER;
  std::lock_guard guard(m_lock);
  *x = m_aspectX;
  *y = m_aspectY;
  return S_OK;
}

// The event is a file descriptor that SignalFrameEvent writes to; 0 turns signalling off. The pin
// does not close it, so it stays the caller's.
HRESULT TOrvPushPinPreview::SetFrameEvent(intptr_t event) {
  std::lock_guard guard(m_lock);
  m_frameEvent = event;
  return S_OK;
}

// The planes are copied before the call returns, so the caller may reuse them at once. A second
// push before the next sample replaces the first, which is then not converted at all.
HRESULT TOrvPushPinPreview::PushYV12Frame(const TImagePlanes* picture) {
  if (picture == nullptr) return E_POINTER;
  std::lock_guard guard(m_lock);
  if (SizeUnset()) return E_FAIL;
  // Without a planar block nothing is copied; the push fails and m_pendingPlanar keeps its value.
  if (CopyPlanes(*picture, m_planar.Planes, m_absoluteHeight) <= 0) return E_FAIL;
  m_pendingPlanar = true;
  return S_OK;
}

HRESULT TOrvPushPinPreview::GetMediaType(TDmoMediaType* type) {
  if (type == nullptr) return E_POINTER;
  std::lock_guard state(StateLock());
  std::lock_guard guard(m_lock);
  if (SizeUnset()) return E_FAIL;
  TVideoInfoHeader header;
  header.AvgTimePerFrame = m_frameDuration;
  header.bmiHeader.biWidth = m_width;
  // In this header a negative height means top row first. A height of 576 is therefore announced
  // as -576, and a flipped -576 as 576, which shows the same bytes upside down.
  header.bmiHeader.biHeight = -m_height;
  header.bmiHeader.biBitCount = 32;
  header.bmiHeader.biSizeImage = static_cast<uint32_t>(m_frameSize);
  header.bmiHeader.biXPelsPerMeter = m_aspectX;
  header.bmiHeader.biYPelsPerMeter = m_aspectY;
  type->majortype = MediaGuids::MEDIATYPE_Video;
  type->subtype = MEDIASUBTYPE_RGB32;
  type->formattype = MediaGuids::FORMAT_VideoInfo;
  type->bFixedSizeSamples = true;
  type->bTemporalCompression = false;
  type->lSampleSize = header.bmiHeader.biSizeImage;
  try {
    type->format.assign(sizeof header, 0);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  std::memcpy(type->format.data(), &header, sizeof header);
  return S_OK;
}

// Sizes the samples by the connected type rather than the current m_frameSize; FillBuffer copes
// when a later SetSize makes the two differ.
HRESULT TOrvPushPinPreview::DecideBufferSize(IMemAllocator* allocator, TAllocatorProperties* request) {
  if (allocator == nullptr || request == nullptr) return E_POINTER;
  std::lock_guard state(StateLock());
  {
    // m_lock is held just for this check, so pushes need not wait while the allocator is called.
    std::lock_guard guard(m_lock);
    if (SizeUnset()) return E_FAIL;
  }
  TVideoInfoHeader header;
  if (!ReadVideoInfo(ConnectedType(), header)) return E_FAIL;
  // A count already in the request is kept; 0 becomes two buffers.
  if (request->cBuffers == 0) request->cBuffers = 2;
  request->cbBuffer = static_cast<int32_t>(header.bmiHeader.biSizeImage);
  TAllocatorProperties actual;
  if (HRESULT result = allocator->SetProperties(*request, actual); !Succeeded(result)) return result;
  // The allocator may report success and still grant less, and then a whole picture would not fit.
  return actual.cbBuffer < request->cbBuffer ? E_FAIL : S_OK;
}

HRESULT TOrvPushPinPreview::OnThreadStartPlay() {
  std::lock_guard guard(m_lock);
  // Sample times begin at 0 again with each start of play.
  m_frameNumber = 0;
  return S_OK;
}

// Delivers the current picture on each call, whether or not a new one was pushed since the last.
// Pushes wait on m_lock during the conversion and the copy.
HRESULT TOrvPushPinPreview::FillBuffer(IMediaSample* sample) {
  if (sample == nullptr) return E_POINTER;
  std::lock_guard guard(m_lock);
  if (SizeUnset()) return E_FAIL;
  // Declared after the guard and so destroyed before it: the event is written with m_lock still
  // held, on the E_POINTER return as well as on success. The unset-size return above does not
  // signal.
  struct TSignalOnExit {
    TOrvPushPinPreview& Pin;
    ~TSignalOnExit() { Pin.SignalFrameEvent(); }
  } signal{*this};
  uint8_t* data = nullptr;
  sample->GetPointer(&data);
  const int64_t size = sample->GetSize();
  if (data == nullptr || size <= 0) return E_POINTER;
  // The result stays in m_rgbFrame, so repeats of the same picture cost just the copy below.
  if (m_pendingPlanar && !m_rgbFrame.empty()) {
    YV12ToRGB32(m_rgbDestination, m_planar.Planes, m_width, m_absoluteHeight);
    m_pendingPlanar = false;
  }
  if (!m_rgbFrame.empty()) {
    // The sample was sized at connection and the picture by the latest SetSize, so the smaller of
    // the two bounds the copy.
    std::memcpy(data, m_rgbFrame.data(), static_cast<size_t>(std::min<int64_t>(m_frameSize, size)));
  } else {
    TVideoInfoHeader header;
    const int64_t image = ReadVideoInfo(ConnectedType(), header) ? header.bmiHeader.biSizeImage : size;
    std::memset(data, 0, static_cast<size_t>(std::min(image, size)));
  }
  // At 2000000 units per frame, frame 3 runs from 6000000 to 8000000.
  TReferenceTime start = m_frameNumber * m_frameDuration;
  TReferenceTime stop = start + m_frameDuration;
  sample->SetTime(&start, &stop);
  ++m_frameNumber;
  // Each sample is a whole picture that depends on no earlier one.
  sample->SetSyncPoint(true);
  return S_OK;
}

// Expects m_lock to be held. Eight bytes with the value 1 are what an eventfd adds to its counter;
// the outcome of the write does not affect the sample.
void TOrvPushPinPreview::SignalFrameEvent() {
  if (m_frameEvent == 0) return;
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t written = write(static_cast<int>(m_frameEvent), &one, sizeof one);
}

// ---- filter ---------------------------------------------------------------------------------

TOrvPushPreview::TOrvPushPreview() : m_pin(std::make_unique<TOrvPushPinPreview>(*this, m_stateLock)) {
  ++ObjectCount;
}

TOrvPushPreview::~TOrvPushPreview() {
  // The pin goes first, so that this object still counts as live while its pin shuts down.
  m_pin.reset();
  --ObjectCount;
}

HRESULT TOrvPushPreview::QueryInterface(const TGuid& iid, void** object) {
  if (object == nullptr) return E_POINTER;
  if (iid == MediaGuids::IID_IUnknown || iid == IID_IBaseFilter) {
    *object = static_cast<IBaseFilter*>(this);
  } else if (iid == IID_IOrvPushPreviewControl) {
    *object = static_cast<IOrvPushPreviewControl*>(this);
  } else {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

uint32_t TOrvPushPreview::AddRef() { return ++m_references; }

uint32_t TOrvPushPreview::Release() {
  // The decremented value is kept in a local, because m_references must not be read after the
  // delete.
  const uint32_t left = --m_references;
  if (left == 0) delete this;
  return left;
}

HRESULT TOrvPushPreview::FindPin(const char* id, IPin** pin) {
  if (id == nullptr || pin == nullptr) return E_POINTER;
  if (!m_pin || std::strcmp(id, "Out") != 0) {
    *pin = nullptr;
    return VFW_E_NOT_FOUND;
  }
  *pin = m_pin.get();
  // The caller gets its own reference, counted on the filter, and has to release it.
  m_pin->AddRef();
  return S_OK;
}

HRESULT TOrvPushPreview::Run() { return m_pin ? m_pin->Active() : E_FAIL; }
HRESULT TOrvPushPreview::Stop() { return m_pin ? m_pin->Inactive() : E_FAIL; }

HRESULT TOrvPushPreview::PushRGB32Frame(const uint8_t* bits) { return m_pin ? m_pin->PushRGB32Frame(bits, nullptr) : E_FAIL; }
HRESULT TOrvPushPreview::SetSize(int32_t width, int32_t height) { return m_pin ? m_pin->SetSize(width, height) : E_FAIL; }
HRESULT TOrvPushPreview::SetFrameRate(int32_t framesPerSecond) {
  return m_pin ? m_pin->SetFrameRate(framesPerSecond) : E_FAIL;
}
HRESULT TOrvPushPreview::SetAspectRatio(int32_t x, int32_t y) { return m_pin ? m_pin->SetAspectRatio(x, y) : E_FAIL; }
HRESULT TOrvPushPreview::GetAspectRatio(int32_t* x, int32_t* y) { return m_pin ? m_pin->GetAspectRatio(x, y) : E_FAIL; }
HRESULT TOrvPushPreview::SetFrameEvent(intptr_t event) { return m_pin ? m_pin->SetFrameEvent(event) : E_FAIL; }
HRESULT TOrvPushPreview::PushYV12Frame(const TImagePlanes* picture) {
  return m_pin ? m_pin->PushYV12Frame(picture) : E_FAIL;
}
HRESULT TOrvPushPreview::PushRGB32FrameTimed(const uint8_t* bits, TReferenceTime frameDuration) {
  return m_pin ? m_pin->PushRGB32Frame(bits, &frameDuration) : E_FAIL;
}

HRESULT TOrvPushPreview::GetSize(int32_t* width, int32_t* height) {
  if (m_pin) return m_pin->GetSize(width, height);
  if (width) *width = 0;
  if (height) *height = 0;
  return E_FAIL;
}

HRESULT TOrvPushPreview::GetFrameRate(int32_t* framesPerSecond) {
  if (m_pin) return m_pin->GetFrameRate(framesPerSecond);
  if (framesPerSecond) *framesPerSecond = 0;
  return E_FAIL;
}
