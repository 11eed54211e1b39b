#include "conversion/U_WmvDmo.h"

#include "Common/U_Exceptions.h"

#include <algorithm>
#include <cstring>

// ---- media buffer over the caller's memory ----------------------------------------------------

TComPtr<IMediaBuffer> TSaveMemMediaBuffer::Create(uint8_t* block, uint32_t length, uint32_t capacity) {
  return TComPtr<IMediaBuffer>(new (std::nothrow) TSaveMemMediaBuffer(block, length, capacity));
}

HRESULT TSaveMemMediaBuffer::QueryInterface(const TGuid& iid, void** object) {
  if (!object) return E_POINTER;
  if (iid == MediaGuids::IID_IMediaBuffer || iid == MediaGuids::IID_IUnknown) {
    AddRef();
    *object = static_cast<IMediaBuffer*>(this);
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

uint32_t TSaveMemMediaBuffer::AddRef() { return ++m_references; }

uint32_t TSaveMemMediaBuffer::Release() {
  const uint32_t left = --m_references;
  if (left == 0) delete this;  // reference-counted: the last holder frees it, never the block
  return left;
}

HRESULT TSaveMemMediaBuffer::SetLength(uint32_t length) {
  if (length > m_capacity) return E_INVALIDARG;
  m_length = length;
  return S_OK;
}

HRESULT TSaveMemMediaBuffer::GetMaxLength(uint32_t* maxLength) {
  if (!maxLength) return E_POINTER;
  *maxLength = m_capacity;
  return S_OK;
}

HRESULT TSaveMemMediaBuffer::GetBufferAndLength(uint8_t** buffer, uint32_t* length) {
  if (!buffer || !length) return E_POINTER;
  *buffer = m_block;
  *length = m_length;
  return S_OK;
}

// ---- init ------------------------------------------------------------------------------------

namespace {

void Put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  Put16(b, at, v & 0xFFFF);
  Put16(b, at + 2, v >> 16);
}

void Fail(AVCodecContext* context, std::string_view text) { AvLogText(context, AV_LOG_ERROR, std::string(text) + "\n"); }

// The format tag of an audio stream and the four-character code of a video stream.
uint32_t WaveFormatTag(AVCodecID id) { return id == AV_CODEC_ID_WMAV2 ? 0x0161 : 0x0162; }
uint32_t VideoFourCc(AVCodecID id) {
  const char* code = id == AV_CODEC_ID_WMV2 ? "WMV2" : "WMV3";
  return static_cast<uint32_t>(code[0]) | static_cast<uint32_t>(code[1]) << 8 | static_cast<uint32_t>(code[2]) << 16 |
         static_cast<uint32_t>(code[3]) << 24;
}

void SetAudioTypes(const AVCodecContext* c, TWmvDmoPrivate& s) {
  const auto channels = static_cast<uint32_t>(c->ch_layout.nb_channels);
  const auto rate = static_cast<uint32_t>(c->sample_rate);
  std::vector<uint8_t> wave(kWaveFormatExSize + static_cast<size_t>(c->extradata_size));
  Put16(wave, 0, WaveFormatTag(c->codec_id));
  Put16(wave, 2, channels);
  Put32(wave, 4, rate);
  Put32(wave, 8, static_cast<uint32_t>(c->bit_rate / 8));  // bytes per second
  Put16(wave, 12, static_cast<uint32_t>(c->block_align));
  Put16(wave, 14, static_cast<uint32_t>(c->bits_per_coded_sample));
  Put16(wave, 16, static_cast<uint32_t>(c->extradata_size));
  std::copy_n(c->extradata, c->extradata_size, wave.begin() + kWaveFormatExSize);
  s.InputType = TDmoMediaType{MediaGuids::MEDIATYPE_Audio, MediaGuids::SubtypeOf(WaveFormatTag(c->codec_id)),
                              true, true, 0, MediaGuids::FORMAT_WaveFormatEx, std::move(wave)};

  std::vector<uint8_t> pcm(kWaveFormatExSize);
  Put16(pcm, 0, 1);
  Put16(pcm, 2, channels);
  Put32(pcm, 4, rate);
  Put32(pcm, 8, rate * channels * 2);
  Put16(pcm, 12, channels * 2);
  Put16(pcm, 14, 16);
  s.OutputType = TDmoMediaType{MediaGuids::MEDIATYPE_Audio, MediaGuids::MEDIASUBTYPE_PCM, true, false, 0,
                               MediaGuids::FORMAT_WaveFormatEx, std::move(pcm)};
}

void PutRectangles(std::vector<uint8_t>& header, uint32_t width, uint32_t height) {
  for (size_t rect : {size_t{0}, size_t{16}}) {
    Put32(header, rect + 8, width);
    Put32(header, rect + 12, height);
  }
}

void SetVideoTypes(const AVCodecContext* c, TWmvDmoPrivate& s) {
  const auto width = static_cast<uint32_t>(c->width), height = static_cast<uint32_t>(c->height);
  const size_t bmi = kBitmapInfoHeaderOffset;
  std::vector<uint8_t> info(kVideoInfoHeaderSize + static_cast<size_t>(c->extradata_size), 0);
  PutRectangles(info, width, height);
  Put32(info, bmi, 40 + static_cast<uint32_t>(c->extradata_size));
  Put32(info, bmi + 4, width);
  Put32(info, bmi + 8, height);
  Put32(info, bmi + 16, VideoFourCc(c->codec_id));
  Put32(info, bmi + 20, width * height * 3);
  std::copy_n(c->extradata, c->extradata_size, info.begin() + kVideoInfoHeaderSize);
  s.InputType = TDmoMediaType{MediaGuids::MEDIATYPE_Video, MediaGuids::SubtypeOf(VideoFourCc(c->codec_id)), false,
                              true, 0, MediaGuids::FORMAT_VideoInfo, std::move(info)};

  std::vector<uint8_t> rgb(kVideoInfoHeaderSize, 0);
  PutRectangles(rgb, width, height);
  Put32(rgb, bmi, 40);
  Put32(rgb, bmi + 4, width);
  Put32(rgb, bmi + 8, static_cast<uint32_t>(-static_cast<int32_t>(height)));  // top-down rows
  Put16(rgb, bmi + 12, 1);
  Put16(rgb, bmi + 14, 24);
  Put32(rgb, bmi + 20, width * height * 3);
  s.OutputType = TDmoMediaType{MediaGuids::MEDIATYPE_Video, MediaGuids::MEDIASUBTYPE_RGB24, true, false,
                               width * height * 3, MediaGuids::FORMAT_VideoInfo, std::move(rgb)};
}

void ReleaseInterfaces(TWmvDmoPrivate& s) {
  s.Optimizations.reset();
  s.MediaObject.reset();
  s.Unknown.reset();
  s.Module.reset();
}

int FailAndRelease(AVCodecContext* context, TWmvDmoPrivate& s, std::string_view text) {
  Fail(context, text);
  ReleaseInterfaces(s);
  return -1;
}

}  // namespace

int WmvDmoInit(AVCodecContext* context, TWmvDmoPrivate& s) {
  s = TWmvDmoPrivate{};
  s.IsAudio = context->codec_type == AVMEDIA_TYPE_AUDIO;
  if (!context->extradata || context->extradata_size <= 0) {
    Fail(context, "Demux problem: Some extradata are required for Wmv decoding");
    return -1;
  }
  s.Module = LoadMediaObjectModule(s.IsAudio ? "Wmadmod.dll" : "Wmvdmod.dll");
  if (!s.Module) {
    Fail(context, "Wmxdmod.dll can't be loaded");
    return -1;
  }
  if (!s.Module->GetClassObject) return FailAndRelease(context, s, "DllGetClassObject in Wmvdmod.dll can't be located");
  auto factory =
      s.Module->GetClassObject(s.IsAudio ? MediaGuids::CLSID_WMAProDecoder : MediaGuids::CLSID_WMVDecoder);
  if (!factory) return FailAndRelease(context, s, "WMV decoder class factory can't be instanciated");
  s.Unknown = factory->CreateInstance();
  if (!s.Unknown) return FailAndRelease(context, s, "WMV decoder class provider interface not found");
  s.MediaObject = s.Unknown->QueryMediaObject();
  if (!s.MediaObject) return FailAndRelease(context, s, "WMV decoder IMediaObject not available");
  if (!s.IsAudio) {
    s.Optimizations = s.Unknown->QueryOutputOptimizations();
    if (!s.Optimizations) AvLogText(context, AV_LOG_INFO, "Video output optimization not available\n");
  }

  if (s.IsAudio)
    SetAudioTypes(context, s);
  else
    SetVideoTypes(context, s);
  if (s.MediaObject->SetInputType(0, s.InputType) != S_OK)
    return FailAndRelease(context, s, "WM decoder has rejected the input format");
  if (s.MediaObject->SetOutputType(0, s.OutputType) != S_OK)
    return FailAndRelease(context, s, "WMV decoder has rejected the output format (BGR24)");
  if (!s.IsAudio) {
    context->pix_fmt = AV_PIX_FMT_BGR24;
    context->coded_width = context->width;
    context->coded_height = context->height;
  }

  uint32_t size = 0, lookahead = 0, alignment = 0;
  if (s.MediaObject->GetInputSizeInfo(0, &size, &lookahead, &alignment) != S_OK)
    return FailAndRelease(context, s, "WMV decoder can't determine input size");
  if (s.MediaObject->GetOutputSizeInfo(0, &s.OutputBufferSize, &alignment) != S_OK || s.OutputBufferSize == 0)
    return FailAndRelease(context, s, "WMV decoder can't determine Output size");
  if (!s.IsAudio) {
    try {
      s.OutputBuffer.assign(s.OutputBufferSize, 0);
    } catch (const std::bad_alloc&) {
      return FailAndRelease(context, s, "Out of memory error in WMV decoder");
    }
  }
  return 0;
}

// ---- decode ----------------------------------------------------------------------------------

namespace {

// Fetches output into `block` (at most `capacity` bytes); the decoded byte count, 0 for none.
int FetchOutput(AVCodecContext* context, TWmvDmoPrivate& s, uint8_t* block, uint32_t capacity) {
  TComPtr<IMediaBuffer> buffer = TSaveMemMediaBuffer::Create(block, 0, capacity);
  if (!buffer) return 0;
  TDmoOutputDataBuffer output{buffer.get(), 0};
  uint32_t status = 0;
  const HRESULT hr = s.MediaObject->ProcessOutput(1, &output, &status);
  if (hr == E_POINTER || hr == E_INVALIDARG) throw EOrvAssertion("WMV decoder refused its output buffer", __FILE__, __LINE__);
  if (hr == S_FALSE) {
    s.OutputPending = false;
    return 0;
  }
  if (!Succeeded(hr)) {
    AvLogF(context, AV_LOG_ERROR, "Error decoding WMV frame %d\n", s.FrameCounter);
    s.OutputPending = false;
    return 0;
  }
  s.OutputPending = (output.dwStatus & DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE) != 0;
  uint8_t* data = nullptr;
  uint32_t length = 0;
  buffer->GetBufferAndLength(&data, &length);
  return s.IsAudio ? static_cast<int>(length) : static_cast<int>(s.OutputBufferSize);
}

int FetchInto(AVCodecContext* context, TWmvDmoPrivate& s, AVFrame* picture, uint8_t* samples, int callerSize) {
  if (!s.IsAudio) {
    const int size = FetchOutput(context, s, s.OutputBuffer.data(), s.OutputBufferSize);
    if (size > 0 && picture) {
      picture->data[0] = s.OutputBuffer.data();
      picture->linesize[0] = context->width * 3;
      picture->format = AV_PIX_FMT_BGR24;
      picture->width = context->width;
      picture->height = context->height;
    }
    return size;
  }
  // Never more than the caller's block holds, whatever the decoder's own size.
  const uint32_t capacity = std::min(s.OutputBufferSize, static_cast<uint32_t>(std::max(callerSize, 0)));
  return samples ? FetchOutput(context, s, samples, capacity) : 0;
}

}  // namespace

int WmvDmoDecode(AVCodecContext* context, TWmvDmoPrivate& s, AVFrame* picture, uint8_t* samples, int& outputSize,
                 const uint8_t* input, int inputSize) {
  const int callerSize = outputSize;
  outputSize = 0;
  if (inputSize <= 0 || !input || !s.MediaObject) return 0;
  uint32_t flags = 0;
  if (s.MediaObject->GetInputStatus(0, &flags) != S_OK) {
    Fail(context, "Error Error getting status");
    return 0;
  }
  if (!(flags & DMO_INPUT_STATUSF_ACCEPT_DATA) || s.OutputPending) {
    outputSize = FetchInto(context, s, picture, samples, callerSize);
    return 0;
  }
  const auto n = static_cast<uint32_t>(inputSize);
  TComPtr<IMediaBuffer> buffer;
  if (s.IsAudio) {
    buffer = CreateMediaBuffer(n);
    uint8_t* block = nullptr;
    uint32_t length = 0;
    if (buffer && buffer->GetBufferAndLength(&block, &length) == S_OK) {
      std::memcpy(block, input, n);
      buffer->SetLength(n);
    }
  } else {
    // The decoder only reads the input block.
    buffer = TSaveMemMediaBuffer::Create(const_cast<uint8_t*>(input), n, n);
  }
  if (!buffer) {
    Fail(context, "Error allocating MediaBuffer for input");
    return inputSize;
  }
  const HRESULT hr = s.MediaObject->ProcessInput(0, buffer.get(), DMO_INPUT_DATA_BUFFERF_SYNCPOINT);
  if (hr == S_FALSE) return inputSize;
  if (hr == S_OK) outputSize = FetchInto(context, s, picture, samples, callerSize);
  ++s.FrameCounter;
  return inputSize;
}

void WmvDmoFlush(TWmvDmoPrivate& s) {
  if (s.MediaObject) s.MediaObject->Flush();
  s.OutputPending = false;
}

void WmvDmoDiscontinuity(TWmvDmoPrivate& s) {
  if (s.MediaObject && s.MediaObject->Discontinuity(0) == S_OK) s.OutputPending = true;
}

int WmvDmoClose(TWmvDmoPrivate& s) {
  WmvDmoFlush(s);
  ReleaseInterfaces(s);
  s.InputType = {};
  s.OutputType = {};
  s.OutputBuffer = {};
  return 0;
}

// ---- the decoder the factory hands out ----------------------------------------------------------

namespace {

class TWmvDmoDecoder final : public TAvDecoder {
public:
  TWmvDmoDecoder(std::string name, TAvCodecContext context) : TAvDecoder(std::move(context)), m_name(std::move(name)) {}
  ~TWmvDmoDecoder() override { Close(); }

  std::string Name() const override { return m_name; }

  int Open() override {
    if (m_open) return 0;
    if (WmvDmoInit(m_context.get(), m_state) != 0) return AVERROR(EINVAL);
    m_open = true;
    return 0;
  }

  int SendPacket(const AVPacket* packet) override {
    if (!m_open) return AVERROR(EINVAL);
    if (!packet || packet->size <= 0) {
      if (!m_draining) WmvDmoDiscontinuity(m_state);
      m_draining = true;
      return 0;
    }
    if (!m_input.empty()) return AVERROR(EAGAIN);
    m_input.assign(packet->data, packet->data + packet->size);
    m_pts = packet->pts;
    return 0;
  }

  int ReceiveFrame(AVFrame* frame) override {
    if (!m_open) return AVERROR(EINVAL);
    // Pending output is fetched with the input offered again; each round either consumes or outputs.
    for (int round = 0; round < 2 && !m_input.empty(); ++round) {
      if (m_state.IsAudio && m_samples.size() < m_state.OutputBufferSize) m_samples.resize(m_state.OutputBufferSize);
      int size = static_cast<int>(m_samples.size());
      TAvFrame picture;
      const int consumed = WmvDmoDecode(m_context.get(), m_state, picture.get(), m_samples.data(), size,
                                        m_input.data(), static_cast<int>(m_input.size()));
      if (consumed > 0) m_input.clear();
      if (size > 0) return m_state.IsAudio ? MakeAudioFrame(frame, size) : MakeVideoFrame(frame, *picture.get());
    }
    m_input.clear();
    if (m_state.OutputPending) return FetchPending(frame);
    return m_draining ? AVERROR_EOF : AVERROR(EAGAIN);
  }

  void Flush() override {
    if (m_open) WmvDmoFlush(m_state);
    m_input.clear();
    m_draining = false;
  }

  void Close() override {
    if (!m_open) return;
    WmvDmoClose(m_state);
    m_input.clear();
    m_open = false;
  }

private:
  // Output the decoder still holds after its input was taken: offered input is not consumed while
  // output is pending, so a placeholder byte fetches it.
  int FetchPending(AVFrame* frame) {
    static constexpr uint8_t placeholder[1] = {0};
    if (m_state.IsAudio && m_samples.size() < m_state.OutputBufferSize) m_samples.resize(m_state.OutputBufferSize);
    int size = static_cast<int>(m_samples.size());
    TAvFrame picture;
    WmvDmoDecode(m_context.get(), m_state, picture.get(), m_samples.data(), size, placeholder, 1);
    if (size <= 0) return m_draining ? AVERROR_EOF : AVERROR(EAGAIN);
    return m_state.IsAudio ? MakeAudioFrame(frame, size) : MakeVideoFrame(frame, *picture.get());
  }

  int MakeVideoFrame(AVFrame* frame, const AVFrame& picture) {
    av_frame_unref(frame);
    frame->format = AV_PIX_FMT_BGR24;
    frame->width = picture.width;
    frame->height = picture.height;
    if (av_frame_get_buffer(frame, 0) < 0) return AVERROR(ENOMEM);
    for (int y = 0; y < picture.height; ++y)
      std::memcpy(frame->data[0] + static_cast<ptrdiff_t>(y) * frame->linesize[0],
                  picture.data[0] + static_cast<ptrdiff_t>(y) * picture.linesize[0],
                  static_cast<size_t>(picture.width) * 3);
    frame->pts = frame->best_effort_timestamp = m_pts;
    return 0;
  }

  int MakeAudioFrame(AVFrame* frame, int size) {
    const int channels = m_context->ch_layout.nb_channels;
    av_frame_unref(frame);
    frame->format = AV_SAMPLE_FMT_S16;
    av_channel_layout_default(&frame->ch_layout, channels);
    frame->sample_rate = m_context->sample_rate;
    frame->nb_samples = size / (channels * 2);
    if (frame->nb_samples <= 0 || av_frame_get_buffer(frame, 0) < 0) return AVERROR(ENOMEM);
    std::memcpy(frame->data[0], m_samples.data(), static_cast<size_t>(frame->nb_samples) * channels * 2);
    frame->pts = frame->best_effort_timestamp = m_pts;
    m_pts = AV_NOPTS_VALUE;
    return 0;
  }

  std::string m_name;
  TWmvDmoPrivate m_state;
  std::vector<uint8_t> m_input;
  std::vector<uint8_t> m_samples;
  int64_t m_pts = AV_NOPTS_VALUE;
  bool m_draining = false;
};

}  // namespace

void RegisterWmvDmoDecoder(const std::string& name, AVCodecID codecId) {
  RegisterAvDecoder(name, codecId, [name](const AVCodecParameters& parameters) -> std::unique_ptr<TAvDecoder> {
    TAvCodecContext context = CodecContextFromParameters(parameters);
    if (!context) return nullptr;
    return std::make_unique<TWmvDmoDecoder>(name, std::move(context));
  });
}

void RegisterWmvDmoDecoders() {
  RegisterWmvDmoDecoder("wmv3", AV_CODEC_ID_WMV3);
  RegisterWmvDmoDecoder("wma3", AV_CODEC_ID_WMAPRO);
}
