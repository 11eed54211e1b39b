#pragma once
// Stand-in for the system's media-object decoders: decoder modules looked up by file name, class
// objects, the media-object interface (types, size info, input status, process input and output,
// flush) and media buffers. The built-in modules "Wmvdmod.dll" and "Wmadmod.dll" decode with
// libavcodec and hand out top-down BGR24 pictures and interleaved 16-bit PCM.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <string>
#include <vector>

using HRESULT = int32_t;
constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
constexpr HRESULT DMO_E_INVALIDSTREAMINDEX = static_cast<HRESULT>(0x80040201);
constexpr HRESULT DMO_E_TYPE_NOT_ACCEPTED = static_cast<HRESULT>(0x80040205);
constexpr HRESULT DMO_E_NOTACCEPTING = static_cast<HRESULT>(0x80040204);
constexpr bool Succeeded(HRESULT hr) { return hr >= 0; }

struct TGuid {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0, Data3 = 0;
  uint8_t Data4[8] = {};
  friend bool operator==(const TGuid&, const TGuid&) = default;
};

// The interface ids and media type ids the decoders use.
namespace MediaGuids {
constexpr TGuid IID_IUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr TGuid IID_IMediaObject{0xD8AD0F58, 0x5494, 0x4102, {0x97, 0xC5, 0xEC, 0x79, 0x8E, 0x59, 0xBC, 0xF4}};
constexpr TGuid IID_IMediaBuffer{0x59EFF8B9, 0x938C, 0x4A26, {0x82, 0xF2, 0x95, 0xCB, 0x84, 0xCD, 0xC8, 0x37}};
constexpr TGuid IID_IWMVideoDecoderOutputOptimizations{
    0xBE8F4F4E, 0x5B16, 0x4D29, {0xB3, 0x50, 0x7F, 0x6B, 0x5D, 0x92, 0x98, 0xAC}};
constexpr TGuid CLSID_WMVDecoder{0x82D353DF, 0x90BD, 0x4382, {0x8B, 0xC2, 0x3F, 0x61, 0x92, 0xB7, 0x6E, 0x34}};
constexpr TGuid CLSID_WMAProDecoder{0x2EEB4ADF, 0x4578, 0x4D10, {0xBC, 0xA7, 0xBB, 0x95, 0x5F, 0x56, 0x32, 0x0A}};
constexpr TGuid MEDIATYPE_Video{0x73646976, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
constexpr TGuid MEDIATYPE_Audio{0x73647561, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
constexpr TGuid MEDIASUBTYPE_PCM{0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
constexpr TGuid MEDIASUBTYPE_RGB24{0xE436EB7D, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
constexpr TGuid FORMAT_WaveFormatEx{0x05589F81, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};
constexpr TGuid FORMAT_VideoInfo{0x05589F80, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};
// Subtypes built from a format tag or a four-character code.
constexpr TGuid SubtypeOf(uint32_t tagOrFourCc) {
  return TGuid{tagOrFourCc, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
}
}  // namespace MediaGuids

// Sizes of the format blocks the decoders take: a wave format and a video-information header.
constexpr size_t kWaveFormatExSize = 18;
constexpr size_t kVideoInfoHeaderSize = 88;
constexpr size_t kBitmapInfoHeaderOffset = 48;

struct TDmoMediaType {
  TGuid majortype;
  TGuid subtype;
  bool bFixedSizeSamples = false;
  bool bTemporalCompression = false;
  uint32_t lSampleSize = 0;
  TGuid formattype;
  std::vector<uint8_t> format;  // the format block; its size is the format size
};

// Reference counting as the decoders' callers expect it: objects free themselves at 0.
class IUnknownLike {
public:
  virtual HRESULT QueryInterface(const TGuid& iid, void** object) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

protected:
  virtual ~IUnknownLike() = default;
};

class IMediaBuffer : public IUnknownLike {
public:
  virtual HRESULT SetLength(uint32_t length) = 0;
  virtual HRESULT GetMaxLength(uint32_t* maxLength) = 0;
  virtual HRESULT GetBufferAndLength(uint8_t** buffer, uint32_t* length) = 0;
};

// An owning pointer over a reference-counted object: releases its reference when it goes.
template <typename T>
class TComPtr {
public:
  TComPtr() = default;
  explicit TComPtr(T* adopted) : m_object(adopted) {}
  ~TComPtr() { Reset(); }
  TComPtr(TComPtr&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
  TComPtr& operator=(TComPtr&& other) noexcept {
    if (this != &other) {
      Reset();
      m_object = std::exchange(other.m_object, nullptr);
    }
    return *this;
  }
  TComPtr(const TComPtr&) = delete;
  TComPtr& operator=(const TComPtr&) = delete;
  T* get() const { return m_object; }
  T* operator->() const { return m_object; }
  explicit operator bool() const { return m_object != nullptr; }
  void Reset() {
    if (m_object) std::exchange(m_object, nullptr)->Release();
  }

private:
  T* m_object = nullptr;
};

constexpr uint32_t DMO_INPUT_STATUSF_ACCEPT_DATA = 0x1;
constexpr uint32_t DMO_INPUT_DATA_BUFFERF_SYNCPOINT = 0x1;
constexpr uint32_t DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE = 0x01000000;

struct TDmoOutputDataBuffer {
  IMediaBuffer* pBuffer = nullptr;
  uint32_t dwStatus = 0;
};

class IMediaObject {
public:
  virtual ~IMediaObject() = default;
  virtual HRESULT SetInputType(uint32_t stream, const TDmoMediaType& type) = 0;
  virtual HRESULT SetOutputType(uint32_t stream, const TDmoMediaType& type) = 0;
  virtual HRESULT GetInputSizeInfo(uint32_t stream, uint32_t* size, uint32_t* lookahead, uint32_t* alignment) = 0;
  virtual HRESULT GetOutputSizeInfo(uint32_t stream, uint32_t* size, uint32_t* alignment) = 0;
  virtual HRESULT GetInputStatus(uint32_t stream, uint32_t* flags) = 0;
  virtual HRESULT ProcessInput(uint32_t stream, IMediaBuffer* buffer, uint32_t flags) = 0;
  virtual HRESULT ProcessOutput(uint32_t count, TDmoOutputDataBuffer* buffers, uint32_t* status) = 0;
  virtual HRESULT Flush() = 0;
  // End of the input: what the decoder still holds becomes output.
  virtual HRESULT Discontinuity(uint32_t stream) = 0;
};

// The video decoder's output-optimisation interface; only its presence matters here.
class IOutputOptimizations {
public:
  virtual ~IOutputOptimizations() = default;
};

// An instance made by a class factory. The decoder asks it for its interfaces; null when absent.
class IMediaObjectInstance {
public:
  virtual ~IMediaObjectInstance() = default;
  virtual std::unique_ptr<IMediaObject> QueryMediaObject() = 0;
  virtual std::unique_ptr<IOutputOptimizations> QueryOutputOptimizations() = 0;
};

class IMediaClassFactory {
public:
  virtual ~IMediaClassFactory() = default;
  // Null when the instance cannot be made.
  virtual std::unique_ptr<IMediaObjectInstance> CreateInstance() = 0;
};

// A loaded decoder module; GetClassObject is empty when the module lacks the export.
struct TMediaObjectModule {
  std::function<std::unique_ptr<IMediaClassFactory>(const TGuid& clsid)> GetClassObject;
};

using TMediaObjectModuleMaker = std::function<std::unique_ptr<TMediaObjectModule>()>;

// Loads a decoder module by file name; null when there is none. "Wmvdmod.dll" and "Wmadmod.dll"
// are built in; tests put modules of their own in place and can make any name missing.
std::unique_ptr<TMediaObjectModule> LoadMediaObjectModule(const std::string& name);
void RegisterMediaObjectModule(const std::string& name, TMediaObjectModuleMaker maker);
// Restores the built-in modules and clears every "missing" switch.
void ResetMediaObjectModules();
void SetMediaObjectModuleMissing(const std::string& name, bool missing);

// A media buffer owning a block of `capacity` bytes, with length 0; null when out of memory.
TComPtr<IMediaBuffer> CreateMediaBuffer(uint32_t capacity);
