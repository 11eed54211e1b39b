#include "conversion/U_AVCODEC_50.h"

#include "Common/U_Exceptions.h"
#include "conversion/U_AvUtils_50.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <new>

#include <sched.h>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

namespace {

bool g_codecLoaded = false;

// Encoders the conversion cannot work without.
constexpr const char* kRequiredEncoders[] = {"mpeg2video", "ac3"};

}  // namespace

bool LoadAvCodecLibrary(std::string& error) {
  if (g_codecLoaded) return true;
  if (!SameMajorVersion(avcodec_version(), LIBAVCODEC_VERSION_INT, "libavcodec", error) ||
      !SameMajorVersion(swscale_version(), LIBSWSCALE_VERSION_INT, "libswscale", error) ||
      !SameMajorVersion(swresample_version(), LIBSWRESAMPLE_VERSION_INT, "libswresample", error))
    return false;
  for (const char* name : kRequiredEncoders)
    ORV_ASSERT(avcodec_find_encoder_by_name(name) != nullptr, "Encoder %s is missing from libavcodec", name);
  g_codecLoaded = true;
  return true;
}

void UnloadAvCodecLibrary() { g_codecLoaded = false; }
bool AvCodecLoaded() { return g_codecLoaded; }

int AvailableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

int MachineThreadCount(int requested) {
  constexpr int kMostThreads = 16;  // more only cost memory (frame threads each hold pictures)
  return std::clamp(requested > 0 ? requested : AvailableProcessors(), 1, kMostThreads);
}

// ---- packets and frames -----------------------------------------------------------------------

TAvPacket::TAvPacket() : m_packet(av_packet_alloc()) {
  if (!m_packet) throw std::bad_alloc();
}
TAvPacket::~TAvPacket() { av_packet_free(&m_packet); }
TAvPacket::TAvPacket(TAvPacket&& other) noexcept : m_packet(other.m_packet) { other.m_packet = nullptr; }
TAvPacket& TAvPacket::operator=(TAvPacket&& other) noexcept {
  if (this != &other) {
    av_packet_free(&m_packet);
    m_packet = other.m_packet;
    other.m_packet = nullptr;
  }
  return *this;
}
void TAvPacket::Unref() { av_packet_unref(m_packet); }

void InitAvPacket(AVPacket* packet) {
  packet->pts = AV_NOPTS_VALUE;
  packet->dts = AV_NOPTS_VALUE;
  packet->pos = -1;
  packet->duration = 0;
  packet->flags = 0;
  packet->stream_index = 0;
}

void FreeAvPacket(AVPacket* packet) {
  if (packet) av_packet_unref(packet);
}

TAvFrame::TAvFrame() : m_frame(av_frame_alloc()) {
  if (!m_frame) throw std::bad_alloc();
}
TAvFrame::~TAvFrame() { av_frame_free(&m_frame); }
TAvFrame::TAvFrame(TAvFrame&& other) noexcept : m_frame(other.m_frame) { other.m_frame = nullptr; }
TAvFrame& TAvFrame::operator=(TAvFrame&& other) noexcept {
  if (this != &other) {
    av_frame_free(&m_frame);
    m_frame = other.m_frame;
    other.m_frame = nullptr;
  }
  return *this;
}
void TAvFrame::Unref() { av_frame_unref(m_frame); }

bool TAvFrame::AllocPicture(int width, int height, AVPixelFormat format) {
  av_frame_unref(m_frame);
  m_frame->width = width;
  m_frame->height = height;
  m_frame->format = format;
  return av_frame_get_buffer(m_frame, 0) >= 0;
}

namespace {

// One plane turned clockwise, in square tiles so that both sides stay in cache.
void TurnPlane(const uint8_t* src, int srcStride, int width, int height, uint8_t* dst, int dstStride,
               int32_t degrees) {
  constexpr int kTile = 32;
  for (int y0 = 0; y0 < height; y0 += kTile)
    for (int x0 = 0; x0 < width; x0 += kTile) {
      const int y1 = std::min(height, y0 + kTile), x1 = std::min(width, x0 + kTile);
      for (int y = y0; y < y1; ++y) {
        const uint8_t* row = src + static_cast<ptrdiff_t>(y) * srcStride;
        for (int x = x0; x < x1; ++x) {
          // Where source pixel (x, y) lands in the turned picture.
          int tx = x, ty = y;
          if (degrees == 90) {
            tx = height - 1 - y;
            ty = x;
          } else if (degrees == 180) {
            tx = width - 1 - x;
            ty = height - 1 - y;
          } else {  // 270
            tx = y;
            ty = width - 1 - x;
          }
          dst[static_cast<ptrdiff_t>(ty) * dstStride + tx] = row[x];
        }
      }
    }
}

}  // namespace

bool TurnPicture(const AVFrame* source, int32_t degrees, TAvFrame& target) {
  if (!source || source->format != AV_PIX_FMT_YUV420P || (degrees != 90 && degrees != 180 && degrees != 270))
    return false;
  const bool sideways = degrees != 180;
  const int width = sideways ? source->height : source->width;
  const int height = sideways ? source->width : source->height;
  const bool fits = target->data[0] && target->width == width && target->height == height &&
                    target->format == AV_PIX_FMT_YUV420P;
  if (fits ? av_frame_make_writable(target.get()) < 0 : !target.AllocPicture(width, height, AV_PIX_FMT_YUV420P))
    return false;
  for (int p = 0; p < 3; ++p) {
    const int w = p == 0 ? source->width : (source->width + 1) / 2;
    const int h = p == 0 ? source->height : (source->height + 1) / 2;
    TurnPlane(source->data[p], source->linesize[p], w, h, target->data[p], target->linesize[p], degrees);
  }
  av_frame_copy_props(target.get(), source);
  return true;
}

// ---- codec contexts ---------------------------------------------------------------------------

TAvCodecContext::TAvCodecContext(const AVCodec* codec) : m_context(avcodec_alloc_context3(codec)) {
  if (!m_context) throw std::bad_alloc();
}
TAvCodecContext::~TAvCodecContext() { avcodec_free_context(&m_context); }
TAvCodecContext::TAvCodecContext(TAvCodecContext&& other) noexcept : m_context(other.m_context) {
  other.m_context = nullptr;
}
TAvCodecContext& TAvCodecContext::operator=(TAvCodecContext&& other) noexcept {
  if (this != &other) {
    avcodec_free_context(&m_context);
    m_context = other.m_context;
    other.m_context = nullptr;
  }
  return *this;
}
void TAvCodecContext::Reset() { avcodec_free_context(&m_context); }

TAvCodecContext CodecContextFromParameters(const AVCodecParameters& parameters, const AVCodec* codec) {
  TAvCodecContext context(codec);
  if (avcodec_parameters_to_context(context.get(), &parameters) < 0) context.Reset();
  return context;
}

std::string CodecContextDescription(const AVCodecContext* context, bool encoder) {
  if (!context) return {};
  char buffer[1024] = {};
  avcodec_string(buffer, sizeof buffer, const_cast<AVCodecContext*>(context), encoder ? 1 : 0);
  return buffer;
}

// ---- picture scaler and audio resampler -----------------------------------------------------

TAvScaler::~TAvScaler() { Reset(); }

void TAvScaler::Reset() {
  sws_freeContext(m_context);
  m_context = nullptr;
  m_srcWidth = m_srcHeight = m_dstWidth = m_dstHeight = 0;
  m_srcFormat = m_dstFormat = AV_PIX_FMT_NONE;
  m_threads = 1;
}

bool TAvScaler::Setup(int srcWidth, int srcHeight, AVPixelFormat srcFormat, int dstWidth, int dstHeight,
                      AVPixelFormat dstFormat, int flags, int threads) {
  threads = std::max(1, threads);
  if (m_context && srcWidth == m_srcWidth && srcHeight == m_srcHeight && srcFormat == m_srcFormat &&
      dstWidth == m_dstWidth && dstHeight == m_dstHeight && dstFormat == m_dstFormat && threads == m_threads)
    return true;
  Reset();
  if (srcWidth <= 0 || srcHeight <= 0 || dstWidth <= 0 || dstHeight <= 0) return false;
  if (threads == 1) {
    m_context = sws_getContext(srcWidth, srcHeight, srcFormat, dstWidth, dstHeight, dstFormat, flags, nullptr,
                               nullptr, nullptr);
  } else {
    // The thread count is an option of its own: only a context built from options takes it.
    m_context = sws_alloc_context();
    const bool set = m_context && av_opt_set_int(m_context, "srcw", srcWidth, 0) >= 0 &&
                     av_opt_set_int(m_context, "srch", srcHeight, 0) >= 0 &&
                     av_opt_set_int(m_context, "src_format", srcFormat, 0) >= 0 &&
                     av_opt_set_int(m_context, "dstw", dstWidth, 0) >= 0 &&
                     av_opt_set_int(m_context, "dsth", dstHeight, 0) >= 0 &&
                     av_opt_set_int(m_context, "dst_format", dstFormat, 0) >= 0 &&
                     av_opt_set_int(m_context, "sws_flags", flags, 0) >= 0 &&
                     av_opt_set_int(m_context, "threads", threads, 0) >= 0;
    if (!set || sws_init_context(m_context, nullptr, nullptr) < 0) {
      sws_freeContext(m_context);
      m_context = nullptr;
    }
  }
  if (!m_context) return false;
  m_srcWidth = srcWidth;
  m_srcHeight = srcHeight;
  m_srcFormat = srcFormat;
  m_dstWidth = dstWidth;
  m_dstHeight = dstHeight;
  m_dstFormat = dstFormat;
  m_threads = threads;
  return true;
}

bool TAvScaler::Scale(const uint8_t* const srcPlanes[], const int srcLines[], uint8_t* const dstPlanes[],
                      const int dstLines[]) const {
  if (!m_context) return false;
  return sws_scale(m_context, srcPlanes, srcLines, 0, m_srcHeight, dstPlanes, dstLines) == m_dstHeight;
}

bool TAvScaler::Scale(const AVFrame* src, AVFrame* dst) const {
  if (!m_context || src->width != m_srcWidth || src->height != m_srcHeight || src->format != m_srcFormat ||
      dst->width != m_dstWidth || dst->height != m_dstHeight || dst->format != m_dstFormat)
    return false;
  return Scale(src->data, src->linesize, dst->data, dst->linesize);
}

bool TAvScaler::Scale(const AVFrame* src, uint8_t* const dstPlanes[], const int dstLines[]) const {
  if (!m_context || src->width != m_srcWidth || src->height != m_srcHeight || src->format != m_srcFormat)
    return false;
  // Only the library's frame interface scales on threads, and it takes reference-counted pictures.
  if (m_threads == 1 || !src->buf[0]) return Scale(src->data, src->linesize, dstPlanes, dstLines);
  TAvFrame dst;
  dst->width = m_dstWidth;
  dst->height = m_dstHeight;
  dst->format = m_dstFormat;
  const int planes = av_pix_fmt_count_planes(m_dstFormat);
  for (int p = 0; p < planes && p < AV_NUM_DATA_POINTERS; ++p) {
    dst->data[p] = dstPlanes[p];
    dst->linesize[p] = dstLines[p];
  }
  // The planes are lent: a reference that frees nothing.
  dst->buf[0] = av_buffer_create(dstPlanes[0], 1, [](void*, uint8_t*) {}, nullptr, 0);
  if (!dst->buf[0]) return false;
  return sws_scale_frame(m_context, dst.get(), src) >= 0;
}

TAvResampler::~TAvResampler() { Reset(); }

void TAvResampler::Reset() { swr_free(&m_context); }

bool TAvResampler::Setup(const AVChannelLayout& outLayout, AVSampleFormat outFormat, int outRate,
                         const AVChannelLayout& inLayout, AVSampleFormat inFormat, int inRate) {
  Reset();
  if (swr_alloc_set_opts2(&m_context, const_cast<AVChannelLayout*>(&outLayout), outFormat, outRate,
                          const_cast<AVChannelLayout*>(&inLayout), inFormat, inRate, 0, nullptr) < 0 ||
      swr_init(m_context) < 0) {
    Reset();
    return false;
  }
  return true;
}

int TAvResampler::Convert(uint8_t* const out[], int outCapacity, const uint8_t* const in[], int inCount) {
  if (!m_context) return AVERROR(EINVAL);
  return swr_convert(m_context, const_cast<uint8_t**>(out), outCapacity, const_cast<const uint8_t**>(in), inCount);
}

int TAvResampler::OutputBound(int inCount) const { return m_context ? swr_get_out_samples(m_context, inCount) : 0; }

// ---- the library's log ------------------------------------------------------------------------

namespace {

std::mutex g_logMutex;
std::shared_ptr<const TAvLogHook> g_logHook;

void AvLogCallback(void* avcl, int level, const char* fmt, va_list vl) noexcept {
  if (level > av_log_get_level()) return;
  std::shared_ptr<const TAvLogHook> hook;
  {
    std::lock_guard lock(g_logMutex);
    hook = g_logHook;
  }
  if (!hook) return;
  // The prefix state is per thread so that lines of different threads do not mix.
  thread_local int printPrefix = 1;
  char line[1024];
  va_list copy;
  va_copy(copy, vl);
  const int written = av_log_format_line2(avcl, level, fmt, copy, line, sizeof line, &printPrefix);
  va_end(copy);
  if (written < 0) return;
  try {
    (*hook)(level, line);
  } catch (...) {
  }
}

void DropAvLog(void*, int, const char*, va_list) noexcept {}

bool g_logQuiet = false;

void InstallAvLogCallback() {
  if (g_logHook)
    av_log_set_callback(AvLogCallback);
  else
    av_log_set_callback(g_logQuiet ? DropAvLog : av_log_default_callback);
}

}  // namespace

void SetAvLogHook(TAvLogHook hook) {
  std::lock_guard lock(g_logMutex);
  if (hook)
    g_logHook = std::make_shared<const TAvLogHook>(std::move(hook));
  else
    g_logHook.reset();
  InstallAvLogCallback();
}

void SetAvLogQuiet(bool quiet) {
  std::lock_guard lock(g_logMutex);
  g_logQuiet = quiet;
  InstallAvLogCallback();
}

void AvLogText(void* context, int level, std::string_view text) {
  const std::string copy(text);
  av_log(context, level, "%s", copy.c_str());
}

void AvLogFmt(void* context, int level, std::string_view fmt, std::span<const TFormatArg> args) {
  AvLogText(context, level, FormatOrRaw(fmt, args));
}

// ---- decoders ---------------------------------------------------------------------------------

void TAvDecoder::Close() {
  if (!m_open) return;
  // A closed context cannot be reopened in this library generation: keep the parameters in a fresh one.
  AVCodecParameters* parameters = avcodec_parameters_alloc();
  if (parameters && avcodec_parameters_from_context(parameters, m_context.get()) >= 0) {
    TAvCodecContext fresh(m_context->codec);
    avcodec_parameters_to_context(fresh.get(), parameters);
    fresh->pkt_timebase = m_context->pkt_timebase;
    fresh->thread_count = m_context->thread_count;
    fresh->workaround_bugs = m_context->workaround_bugs;
    m_context = std::move(fresh);
  }
  avcodec_parameters_free(&parameters);
  m_open = false;
}

namespace {

class TAvLibDecoder final : public TAvDecoder {
public:
  TAvLibDecoder(const AVCodec* codec, TAvCodecContext context) : TAvDecoder(std::move(context)), m_codec(codec) {}

  std::string Name() const override { return m_codec->name; }
  int Open() override {
    if (m_open) return 0;
    const int result = avcodec_open2(m_context.get(), m_codec, nullptr);
    m_open = result >= 0;
    return result < 0 ? result : 0;
  }
  int SendPacket(const AVPacket* packet) override {
    return m_open ? avcodec_send_packet(m_context.get(), packet) : AVERROR(EINVAL);
  }
  int ReceiveFrame(AVFrame* frame) override {
    return m_open ? avcodec_receive_frame(m_context.get(), frame) : AVERROR(EINVAL);
  }
  void Flush() override {
    if (m_open) avcodec_flush_buffers(m_context.get());
  }

private:
  const AVCodec* m_codec;
};

struct TRegisteredDecoder {
  AVCodecID codecId;
  TAvDecoderMaker maker;
};

std::mutex g_decoderMutex;
std::map<std::string, TRegisteredDecoder>& RegisteredDecoders() {
  static std::map<std::string, TRegisteredDecoder> decoders;
  return decoders;
}

}  // namespace

void RegisterAvDecoder(const std::string& name, AVCodecID codecId, TAvDecoderMaker maker) {
  std::lock_guard lock(g_decoderMutex);
  RegisteredDecoders()[name] = TRegisteredDecoder{codecId, std::move(maker)};
}

void UnregisterAvDecoder(const std::string& name) {
  std::lock_guard lock(g_decoderMutex);
  RegisteredDecoders().erase(name);
}

std::unique_ptr<TAvDecoder> CreateLibraryDecoder(const AVCodecParameters& parameters, AVRational timeBase) {
  const AVCodec* codec = avcodec_find_decoder(parameters.codec_id);
  if (!codec) return nullptr;
  TAvCodecContext context = CodecContextFromParameters(parameters, codec);
  if (!context) return nullptr;
  context->pkt_timebase = timeBase;
  return std::make_unique<TAvLibDecoder>(codec, std::move(context));
}

std::unique_ptr<TAvDecoder> CreateAvDecoder(const AVCodecParameters& parameters, AVRational timeBase) {
  std::vector<TAvDecoderMaker> makers;
  {
    std::lock_guard lock(g_decoderMutex);
    for (const auto& [name, entry] : RegisteredDecoders())
      if (entry.codecId == parameters.codec_id) makers.push_back(entry.maker);
  }
  for (const auto& maker : makers) {
    if (auto decoder = maker(parameters)) {
      if (decoder->Context()) decoder->Context()->pkt_timebase = timeBase;
      return decoder;
    }
  }
  return CreateLibraryDecoder(parameters, timeBase);
}
