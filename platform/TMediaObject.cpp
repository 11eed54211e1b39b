#include "platform/TMediaObject.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

namespace {

uint16_t Le16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 | static_cast<uint32_t>(b[at + 2]) << 16 |
         static_cast<uint32_t>(b[at + 3]) << 24;
}
int32_t LeSigned32(const std::vector<uint8_t>& b, size_t at) { return static_cast<int32_t>(Le32(b, at)); }

constexpr uint32_t FourCc(char a, char b, char c, char d) {
  return static_cast<uint32_t>(static_cast<uint8_t>(a)) | static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24;
}

// ---- media buffer owning its block ------------------------------------------------------------

class TOwnedMediaBuffer final : public IMediaBuffer {
public:
  explicit TOwnedMediaBuffer(uint32_t capacity) : m_block(capacity) {}
  HRESULT QueryInterface(const TGuid& iid, void** object) override {
    if (!object) return E_POINTER;
    if (iid == MediaGuids::IID_IMediaBuffer || iid == MediaGuids::IID_IUnknown) {
      AddRef();
      *object = this;
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return ++m_references; }
  uint32_t Release() override {
    const uint32_t left = --m_references;
    if (left == 0) delete this;  // reference-counted: the last holder frees it
    return left;
  }
  HRESULT SetLength(uint32_t length) override {
    if (length > m_block.size()) return E_INVALIDARG;
    m_length = length;
    return S_OK;
  }
  HRESULT GetMaxLength(uint32_t* maxLength) override {
    if (!maxLength) return E_POINTER;
    *maxLength = static_cast<uint32_t>(m_block.size());
    return S_OK;
  }
  HRESULT GetBufferAndLength(uint8_t** buffer, uint32_t* length) override {
    if (!buffer || !length) return E_POINTER;
    *buffer = m_block.data();
    *length = m_length;
    return S_OK;
  }

private:
  std::vector<uint8_t> m_block;
  uint32_t m_length = 0;
  std::atomic<uint32_t> m_references{1};
};

// ---- the libavcodec decoder behind both modules ----------------------------------------------

struct TCodecDeleter {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct TFrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct TPacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct TScaleDeleter {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};
struct TResampleDeleter {
  void operator()(SwrContext* s) const { swr_free(&s); }
};

// Decodes one stream; decoded data waits in `m_pending` until the caller's buffers take it.
class TLibavMediaObject final : public IMediaObject {
public:
  explicit TLibavMediaObject(bool audio) : m_audio(audio) {}

  HRESULT SetInputType(uint32_t stream, const TDmoMediaType& type) override {
    if (stream != 0) return DMO_E_INVALIDSTREAMINDEX;
    m_context.reset();
    return m_audio ? SetAudioInput(type) : SetVideoInput(type);
  }

  HRESULT SetOutputType(uint32_t stream, const TDmoMediaType& type) override {
    if (stream != 0) return DMO_E_INVALIDSTREAMINDEX;
    if (!m_context) return DMO_E_TYPE_NOT_ACCEPTED;
    if (m_audio ? !AudioOutputFits(type) : !VideoOutputFits(type)) return DMO_E_TYPE_NOT_ACCEPTED;
    if (avcodec_open2(m_context.get(), m_context->codec, nullptr) < 0) return DMO_E_TYPE_NOT_ACCEPTED;
    m_outputSet = true;
    return S_OK;
  }

  HRESULT GetInputSizeInfo(uint32_t stream, uint32_t* size, uint32_t* lookahead, uint32_t* alignment) override {
    if (stream != 0) return DMO_E_INVALIDSTREAMINDEX;
    if (!size || !lookahead || !alignment) return E_POINTER;
    if (!m_outputSet) return DMO_E_TYPE_NOT_ACCEPTED;
    *size = 0;
    *lookahead = 0;
    *alignment = 1;
    return S_OK;
  }

  HRESULT GetOutputSizeInfo(uint32_t stream, uint32_t* size, uint32_t* alignment) override {
    if (stream != 0) return DMO_E_INVALIDSTREAMINDEX;
    if (!size || !alignment) return E_POINTER;
    if (!m_outputSet) return DMO_E_TYPE_NOT_ACCEPTED;
    *size = m_audio ? kAudioOutputSamples * static_cast<uint32_t>(m_context->ch_layout.nb_channels) * 2
                    : static_cast<uint32_t>(m_context->width * m_context->height * 3);
    *alignment = 1;
    return S_OK;
  }

  HRESULT GetInputStatus(uint32_t stream, uint32_t* flags) override {
    if (stream != 0) return DMO_E_INVALIDSTREAMINDEX;
    if (!flags) return E_POINTER;
    *flags = HasOutput() ? 0 : DMO_INPUT_STATUSF_ACCEPT_DATA;
    return S_OK;
  }

  HRESULT ProcessInput(uint32_t stream, IMediaBuffer* buffer, uint32_t) override {
    if (stream != 0) return DMO_E_INVALIDSTREAMINDEX;
    if (!buffer) return E_POINTER;
    if (!m_outputSet) return DMO_E_TYPE_NOT_ACCEPTED;
    if (HasOutput()) return DMO_E_NOTACCEPTING;
    uint8_t* data = nullptr;
    uint32_t length = 0;
    if (!Succeeded(buffer->GetBufferAndLength(&data, &length))) return E_POINTER;
    if (length == 0) return S_FALSE;
    std::unique_ptr<AVPacket, TPacketDeleter> packet(av_packet_alloc());
    if (!packet || av_new_packet(packet.get(), static_cast<int>(length)) < 0) return E_OUTOFMEMORY;
    std::memcpy(packet->data, data, length);
    if (avcodec_send_packet(m_context.get(), packet.get()) < 0) return E_FAIL;
    return ReceiveDecoded();
  }

  HRESULT ProcessOutput(uint32_t count, TDmoOutputDataBuffer* buffers, uint32_t* status) override {
    if (count != 1 || !buffers || !status) return E_INVALIDARG;
    *status = 0;
    buffers[0].dwStatus = 0;
    IMediaBuffer* out = buffers[0].pBuffer;
    if (!out) return E_POINTER;
    if (m_failed) {
      m_failed = false;
      return E_FAIL;
    }
    uint8_t* block = nullptr;
    uint32_t length = 0, capacity = 0;
    if (!Succeeded(out->GetBufferAndLength(&block, &length)) || !Succeeded(out->GetMaxLength(&capacity)))
      return E_POINTER;
    if (!HasOutput()) return S_FALSE;
    // Never past the offered capacity: the rest waits for the next call.
    const size_t room = capacity > length ? capacity - length : 0;
    size_t take = std::min(room, m_pending.size() - m_taken);
    if (!m_audio && take < m_pending.size() - m_taken) return E_INVALIDARG;  // a picture comes whole
    if (m_audio) take -= take % (static_cast<size_t>(m_context->ch_layout.nb_channels) * 2);
    std::memcpy(block + length, m_pending.data() + m_taken, take);
    m_taken += take;
    out->SetLength(length + static_cast<uint32_t>(take));
    if (m_taken == m_pending.size()) {
      m_pending.clear();
      m_taken = 0;
      ReceiveDecoded();
    }
    if (HasOutput()) buffers[0].dwStatus |= DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE;
    return S_OK;
  }

  HRESULT Discontinuity(uint32_t stream) override {
    if (stream != 0) return DMO_E_INVALIDSTREAMINDEX;
    if (!m_outputSet) return DMO_E_TYPE_NOT_ACCEPTED;
    avcodec_send_packet(m_context.get(), nullptr);
    return HasOutput() ? S_OK : ReceiveDecoded();
  }

  HRESULT Flush() override {
    if (m_context && avcodec_is_open(m_context.get())) avcodec_flush_buffers(m_context.get());
    m_pending.clear();
    m_taken = 0;
    m_failed = false;
    return S_OK;
  }

private:
  static constexpr uint32_t kAudioOutputSamples = 16384;

  bool HasOutput() const { return m_taken < m_pending.size(); }

  bool MakeContext(AVCodecID id, const uint8_t* extra, size_t extraSize) {
    const AVCodec* codec = avcodec_find_decoder(id);
    if (!codec) return false;
    m_context.reset(avcodec_alloc_context3(codec));
    if (!m_context) return false;
    if (extraSize > 0) {
      m_context->extradata = static_cast<uint8_t*>(av_mallocz(extraSize + AV_INPUT_BUFFER_PADDING_SIZE));
      if (!m_context->extradata) return false;
      std::memcpy(m_context->extradata, extra, extraSize);
      m_context->extradata_size = static_cast<int>(extraSize);
    }
    return true;
  }

  HRESULT SetAudioInput(const TDmoMediaType& type) {
    const std::vector<uint8_t>& f = type.format;
    if (!(type.majortype == MediaGuids::MEDIATYPE_Audio) || !(type.formattype == MediaGuids::FORMAT_WaveFormatEx) ||
        f.size() < kWaveFormatExSize)
      return DMO_E_TYPE_NOT_ACCEPTED;
    const uint16_t tag = Le16(f, 0);
    const uint16_t extraSize = Le16(f, 16);
    if (!(type.subtype == MediaGuids::SubtypeOf(tag)) || f.size() < kWaveFormatExSize + extraSize)
      return DMO_E_TYPE_NOT_ACCEPTED;
    const AVCodecID id = tag == 0x0162 ? AV_CODEC_ID_WMAPRO : tag == 0x0161 ? AV_CODEC_ID_WMAV2 : AV_CODEC_ID_NONE;
    const int channels = Le16(f, 2);
    const int rate = static_cast<int>(Le32(f, 4));
    if (id == AV_CODEC_ID_NONE || channels <= 0 || channels > 8 || rate <= 0) return DMO_E_TYPE_NOT_ACCEPTED;
    if (!MakeContext(id, f.data() + kWaveFormatExSize, extraSize)) return E_OUTOFMEMORY;
    av_channel_layout_default(&m_context->ch_layout, channels);
    m_context->sample_rate = rate;
    m_context->bit_rate = static_cast<int64_t>(Le32(f, 8)) * 8;
    m_context->block_align = Le16(f, 12);
    m_context->bits_per_coded_sample = Le16(f, 14);
    return S_OK;
  }

  HRESULT SetVideoInput(const TDmoMediaType& type) {
    const std::vector<uint8_t>& f = type.format;
    if (!(type.majortype == MediaGuids::MEDIATYPE_Video) || !(type.formattype == MediaGuids::FORMAT_VideoInfo) ||
        f.size() < kVideoInfoHeaderSize)
      return DMO_E_TYPE_NOT_ACCEPTED;
    const size_t bmi = kBitmapInfoHeaderOffset;
    const uint32_t headerSize = Le32(f, bmi);
    const int width = LeSigned32(f, bmi + 4), height = LeSigned32(f, bmi + 8);
    const uint32_t compression = Le32(f, bmi + 16);
    if (headerSize < 40 || bmi + headerSize != f.size() || !(type.subtype == MediaGuids::SubtypeOf(compression)))
      return DMO_E_TYPE_NOT_ACCEPTED;
    const AVCodecID id = compression == FourCc('W', 'M', 'V', '3')   ? AV_CODEC_ID_WMV3
                         : compression == FourCc('W', 'M', 'V', '2') ? AV_CODEC_ID_WMV2
                                                                     : AV_CODEC_ID_NONE;
    if (id == AV_CODEC_ID_NONE || width <= 0 || height <= 0 || width > 8192 || height > 8192)
      return DMO_E_TYPE_NOT_ACCEPTED;
    if (!MakeContext(id, f.data() + kVideoInfoHeaderSize, f.size() - kVideoInfoHeaderSize)) return E_OUTOFMEMORY;
    m_context->width = m_context->coded_width = width;
    m_context->height = m_context->coded_height = height;
    m_context->codec_tag = compression;
    return S_OK;
  }

  bool AudioOutputFits(const TDmoMediaType& type) const {
    const std::vector<uint8_t>& f = type.format;
    return type.majortype == MediaGuids::MEDIATYPE_Audio && type.subtype == MediaGuids::MEDIASUBTYPE_PCM &&
           type.formattype == MediaGuids::FORMAT_WaveFormatEx && f.size() >= kWaveFormatExSize && Le16(f, 0) == 1 &&
           Le16(f, 2) == m_context->ch_layout.nb_channels && static_cast<int>(Le32(f, 4)) == m_context->sample_rate &&
           Le16(f, 14) == 16;
  }

  bool VideoOutputFits(const TDmoMediaType& type) const {
    const std::vector<uint8_t>& f = type.format;
    if (!(type.majortype == MediaGuids::MEDIATYPE_Video) || !(type.subtype == MediaGuids::MEDIASUBTYPE_RGB24) ||
        !(type.formattype == MediaGuids::FORMAT_VideoInfo) || f.size() < kVideoInfoHeaderSize)
      return false;
    const size_t bmi = kBitmapInfoHeaderOffset;
    // Top-down rows only: a negative height.
    return LeSigned32(f, bmi + 4) == m_context->width && LeSigned32(f, bmi + 8) == -m_context->height &&
           Le16(f, bmi + 14) == 24 && Le32(f, bmi + 16) == 0;
  }

  // Takes the next decoded frame, if any, into the pending bytes.
  HRESULT ReceiveDecoded() {
    std::unique_ptr<AVFrame, TFrameDeleter> frame(av_frame_alloc());
    if (!frame) return E_OUTOFMEMORY;
    const int result = avcodec_receive_frame(m_context.get(), frame.get());
    if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return S_OK;
    if (result < 0) {
      m_failed = true;
      return S_OK;
    }
    return m_audio ? PendSamples(*frame) : PendPicture(*frame);
  }

  HRESULT PendPicture(const AVFrame& frame) {
    const int w = m_context->width, h = m_context->height;
    m_scaler.reset(sws_getCachedContext(m_scaler.release(), frame.width, frame.height,
                                        static_cast<AVPixelFormat>(frame.format), w, h, AV_PIX_FMT_BGR24,
                                        SWS_BICUBIC, nullptr, nullptr, nullptr));
    if (!m_scaler) return E_FAIL;
    m_pending.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 3);
    uint8_t* planes[4] = {m_pending.data(), nullptr, nullptr, nullptr};
    int lines[4] = {w * 3, 0, 0, 0};
    sws_scale(m_scaler.get(), frame.data, frame.linesize, 0, frame.height, planes, lines);
    return S_OK;
  }

  HRESULT PendSamples(const AVFrame& frame) {
    const int channels = m_context->ch_layout.nb_channels;
    if (!m_resampler) {
      SwrContext* swr = nullptr;
      if (swr_alloc_set_opts2(&swr, &m_context->ch_layout, AV_SAMPLE_FMT_S16, m_context->sample_rate,
                              const_cast<AVChannelLayout*>(&frame.ch_layout), static_cast<AVSampleFormat>(frame.format), frame.sample_rate, 0,
                              nullptr) < 0)
        return E_FAIL;
      m_resampler.reset(swr);
      if (swr_init(swr) < 0) return E_FAIL;
    }
    const int bound = swr_get_out_samples(m_resampler.get(), frame.nb_samples);
    if (bound < 0) return E_FAIL;
    m_pending.resize(static_cast<size_t>(bound) * static_cast<size_t>(channels) * 2);
    uint8_t* out[1] = {m_pending.data()};
    const int made = swr_convert(m_resampler.get(), out, bound, const_cast<const uint8_t**>(frame.extended_data),
                                 frame.nb_samples);
    if (made < 0) return E_FAIL;
    m_pending.resize(static_cast<size_t>(made) * static_cast<size_t>(channels) * 2);
    return S_OK;
  }

  bool m_audio;
  std::unique_ptr<AVCodecContext, TCodecDeleter> m_context;
  std::unique_ptr<SwsContext, TScaleDeleter> m_scaler;
  std::unique_ptr<SwrContext, TResampleDeleter> m_resampler;
  bool m_outputSet = false;
  bool m_failed = false;
  std::vector<uint8_t> m_pending;
  size_t m_taken = 0;
};

class TLibavOptimizations final : public IOutputOptimizations {};

class TLibavInstance final : public IMediaObjectInstance {
public:
  explicit TLibavInstance(bool audio) : m_audio(audio) {}
  std::unique_ptr<IMediaObject> QueryMediaObject() override { return std::make_unique<TLibavMediaObject>(m_audio); }
  std::unique_ptr<IOutputOptimizations> QueryOutputOptimizations() override {
    if (m_audio) return nullptr;
    return std::make_unique<TLibavOptimizations>();
  }

private:
  bool m_audio;
};

class TLibavClassFactory final : public IMediaClassFactory {
public:
  explicit TLibavClassFactory(bool audio) : m_audio(audio) {}
  std::unique_ptr<IMediaObjectInstance> CreateInstance() override { return std::make_unique<TLibavInstance>(m_audio); }

private:
  bool m_audio;
};

TMediaObjectModuleMaker BuiltInModule(const TGuid& clsid, bool audio) {
  return [clsid, audio] {
    auto module = std::make_unique<TMediaObjectModule>();
    module->GetClassObject = [clsid, audio](const TGuid& asked) -> std::unique_ptr<IMediaClassFactory> {
      if (!(asked == clsid)) return nullptr;
      return std::make_unique<TLibavClassFactory>(audio);
    };
    return module;
  };
}

struct TModuleTable {
  std::mutex Lock;
  std::map<std::string, TMediaObjectModuleMaker> Makers;
  std::set<std::string> Missing;
  void Reset() {
    Makers.clear();
    Missing.clear();
    Makers["Wmvdmod.dll"] = BuiltInModule(MediaGuids::CLSID_WMVDecoder, false);
    Makers["Wmadmod.dll"] = BuiltInModule(MediaGuids::CLSID_WMAProDecoder, true);
  }
  TModuleTable() { Reset(); }
};

TModuleTable& Modules() {
  static TModuleTable table;
  return table;
}

}  // namespace

std::unique_ptr<TMediaObjectModule> LoadMediaObjectModule(const std::string& name) {
  TMediaObjectModuleMaker maker;
  {
    TModuleTable& table = Modules();
    std::lock_guard lock(table.Lock);
    if (table.Missing.count(name)) return nullptr;
    const auto found = table.Makers.find(name);
    if (found == table.Makers.end()) return nullptr;
    maker = found->second;
  }
  return maker();
}

void RegisterMediaObjectModule(const std::string& name, TMediaObjectModuleMaker maker) {
  TModuleTable& table = Modules();
  std::lock_guard lock(table.Lock);
  table.Makers[name] = std::move(maker);
}

void ResetMediaObjectModules() {
  TModuleTable& table = Modules();
  std::lock_guard lock(table.Lock);
  table.Reset();
}

void SetMediaObjectModuleMissing(const std::string& name, bool missing) {
  TModuleTable& table = Modules();
  std::lock_guard lock(table.Lock);
  if (missing)
    table.Missing.insert(name);
  else
    table.Missing.erase(name);
}

TComPtr<IMediaBuffer> CreateMediaBuffer(uint32_t capacity) {
  return TComPtr<IMediaBuffer>(new (std::nothrow) TOwnedMediaBuffer(capacity));
}
