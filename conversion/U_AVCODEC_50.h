#pragma once
// libavcodec, libswscale and libswresample as the rest of the program uses them: owning wrappers
// for packets, frames, codec contexts, scalers and resamplers; the library log hook; and the decoder
// factory, which other decoders (the Windows Media stand-in) can be plugged into by codec id.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "Common/U_Format.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

// Checks libavcodec, libswscale and libswresample answer with the major versions we were built
// with and that the encoders the conversion needs are present. A missing encoder raises EOrvAssertion.
bool LoadAvCodecLibrary(std::string& error);
void UnloadAvCodecLibrary();
bool AvCodecLoaded();

// The processors the calling thread may run on (its affinity, as `taskset` sets it), at least 1.
int AvailableProcessors();
// Threads for work whose result does not depend on the count (decoding, scaling): `requested`, or
// with 0 one per available processor, at most 16.
int MachineThreadCount(int requested);

// ---- packets and frames -----------------------------------------------------------------------

class TAvPacket {
public:
  TAvPacket();
  ~TAvPacket();
  TAvPacket(TAvPacket&& other) noexcept;
  TAvPacket& operator=(TAvPacket&& other) noexcept;
  TAvPacket(const TAvPacket&) = delete;
  TAvPacket& operator=(const TAvPacket&) = delete;

  AVPacket* get() const { return m_packet; }
  AVPacket* operator->() const { return m_packet; }
  // Drops the payload and the side data; times become "none".
  void Unref();

private:
  AVPacket* m_packet;
};

// Sets the packet's times to "none", position -1, duration, flags and stream index 0; data and size
// stay as they are.
void InitAvPacket(AVPacket* packet);
// Releases the packet's payload (the packet itself stays usable).
void FreeAvPacket(AVPacket* packet);

class TAvFrame {
public:
  TAvFrame();
  ~TAvFrame();
  TAvFrame(TAvFrame&& other) noexcept;
  TAvFrame& operator=(TAvFrame&& other) noexcept;
  TAvFrame(const TAvFrame&) = delete;
  TAvFrame& operator=(const TAvFrame&) = delete;

  AVFrame* get() const { return m_frame; }
  AVFrame* operator->() const { return m_frame; }
  void Unref();
  // Gives the frame its own picture buffer of this size and format; false when out of memory.
  bool AllocPicture(int width, int height, AVPixelFormat format);

private:
  AVFrame* m_frame;
};

// Turns a planar YUV 4:2:0 picture clockwise by 90, 180 or 270 degrees into `target`, which gets a
// buffer of the turned size when it has none of that size; the picture's properties are copied.
bool TurnPicture(const AVFrame* source, int32_t degrees, TAvFrame& target);

// ---- codec contexts ---------------------------------------------------------------------------

class TAvCodecContext {
public:
  TAvCodecContext() = default;
  explicit TAvCodecContext(const AVCodec* codec);
  ~TAvCodecContext();
  TAvCodecContext(TAvCodecContext&& other) noexcept;
  TAvCodecContext& operator=(TAvCodecContext&& other) noexcept;
  TAvCodecContext(const TAvCodecContext&) = delete;
  TAvCodecContext& operator=(const TAvCodecContext&) = delete;

  AVCodecContext* get() const { return m_context; }
  AVCodecContext* operator->() const { return m_context; }
  explicit operator bool() const { return m_context != nullptr; }
  void Reset();

private:
  AVCodecContext* m_context = nullptr;
};

// A context (for `codec`, or none) holding a stream's parameters; an empty one when they do not fit.
TAvCodecContext CodecContextFromParameters(const AVCodecParameters& parameters, const AVCodec* codec = nullptr);

// The library's one-line description of a codec context ("Video: mpeg4 ..."), at most 1024 characters.
std::string CodecContextDescription(const AVCodecContext* context, bool encoder);

// ---- picture scaler and audio resampler -----------------------------------------------------

class TAvScaler {
public:
  TAvScaler() = default;
  ~TAvScaler();
  TAvScaler(const TAvScaler&) = delete;
  TAvScaler& operator=(const TAvScaler&) = delete;

  // (Re)builds the scaler when any of the sizes, formats or the thread count differ from the current
  // ones. More threads scale slices of the picture at once; the picture is the same as with one.
  bool Setup(int srcWidth, int srcHeight, AVPixelFormat srcFormat, int dstWidth, int dstHeight,
             AVPixelFormat dstFormat, int flags = SWS_BICUBIC, int threads = 1);
  bool IsSetUp() const { return m_context != nullptr; }
  // Scales a whole picture; the source's size and format must be the ones set up.
  bool Scale(const uint8_t* const srcPlanes[], const int srcLines[], uint8_t* const dstPlanes[],
             const int dstLines[]) const;
  bool Scale(const AVFrame* src, AVFrame* dst) const;
  // Scales a reference-counted picture into planes of the set-up size, on the scaler's threads.
  bool Scale(const AVFrame* src, uint8_t* const dstPlanes[], const int dstLines[]) const;
  void Reset();
  int SrcWidth() const { return m_srcWidth; }
  int SrcHeight() const { return m_srcHeight; }
  AVPixelFormat SrcFormat() const { return m_srcFormat; }

private:
  SwsContext* m_context = nullptr;
  int m_srcWidth = 0, m_srcHeight = 0, m_dstWidth = 0, m_dstHeight = 0;
  int m_threads = 1;
  AVPixelFormat m_srcFormat = AV_PIX_FMT_NONE, m_dstFormat = AV_PIX_FMT_NONE;
};

class TAvResampler {
public:
  TAvResampler() = default;
  ~TAvResampler();
  TAvResampler(const TAvResampler&) = delete;
  TAvResampler& operator=(const TAvResampler&) = delete;

  // False when the library refuses the conversion.
  bool Setup(const AVChannelLayout& outLayout, AVSampleFormat outFormat, int outRate,
             const AVChannelLayout& inLayout, AVSampleFormat inFormat, int inRate);
  bool IsSetUp() const { return m_context != nullptr; }
  // Converts `inCount` samples per channel; returns the samples per channel written, negative on error.
  int Convert(uint8_t* const out[], int outCapacity, const uint8_t* const in[], int inCount);
  // Samples per channel the next Convert of `inCount` samples can deliver at most.
  int OutputBound(int inCount) const;
  SwrContext* get() const { return m_context; }
  void Reset();

private:
  SwrContext* m_context = nullptr;
};

// ---- the library's log ------------------------------------------------------------------------

// Receives every library message at or below the library's log level, as one formatted line.
using TAvLogHook = std::function<void(int level, const std::string& line)>;
// Installs the hook (an empty one restores the library's own output). Exceptions thrown by the hook
// are swallowed: none may cross the library's C code.
void SetAvLogHook(TAvLogHook hook);
// A program without a console: with no hook installed the library's messages are dropped instead of
// going to the standard error stream.
void SetAvLogQuiet(bool quiet);

void AvLogText(void* context, int level, std::string_view text);
void AvLogFmt(void* context, int level, std::string_view fmt, std::span<const TFormatArg> args);
template <typename... A>
void AvLogF(void* context, int level, std::string_view fmt, A&&... args) {
  const TFormatArg packed[] = {TFormatArg(std::forward<A>(args))..., TFormatArg(0)};
  AvLogFmt(context, level, fmt, std::span<const TFormatArg>(packed, sizeof...(A)));
}

// ---- decoders ---------------------------------------------------------------------------------

// One stream's decoder. The codec context carries the stream's parameters from creation on (so the
// caller can read and adjust them: threads, bug workarounds, channels) and is opened by Open.
class TAvDecoder {
public:
  virtual ~TAvDecoder() = default;
  TAvDecoder(const TAvDecoder&) = delete;
  TAvDecoder& operator=(const TAvDecoder&) = delete;

  AVCodecContext* Context() const { return m_context.get(); }
  bool IsOpen() const { return m_open; }
  // The decoder's name ("h264", "wmv3").
  virtual std::string Name() const = 0;
  // 0 or a negative library result.
  virtual int Open() = 0;
  // Send/receive with the library's semantics: AVERROR(EAGAIN), AVERROR_EOF; a null packet drains.
  virtual int SendPacket(const AVPacket* packet) = 0;
  virtual int ReceiveFrame(AVFrame* frame) = 0;
  virtual void Flush() = 0;
  virtual void Close();

protected:
  explicit TAvDecoder(TAvCodecContext context) : m_context(std::move(context)) {}
  TAvCodecContext m_context;
  bool m_open = false;
};

// A maker returns a decoder for the parameters, or null to let the next choice try.
using TAvDecoderMaker = std::function<std::unique_ptr<TAvDecoder>(const AVCodecParameters& parameters)>;

// Plugs a decoder of our own in for a codec id, ahead of the library's; registering a name again
// replaces it. This is how the Windows Media stand-in takes over its streams.
void RegisterAvDecoder(const std::string& name, AVCodecID codecId, TAvDecoderMaker maker);
void UnregisterAvDecoder(const std::string& name);

// A decoder for the stream's parameters: a registered one first, else the library's; null when none.
// The context gets the stream's time base as its packet time base.
std::unique_ptr<TAvDecoder> CreateAvDecoder(const AVCodecParameters& parameters, AVRational timeBase);

// The library's own decoder for the parameters, skipping the registered ones (for stand-ins that
// decode through libavcodec themselves).
std::unique_ptr<TAvDecoder> CreateLibraryDecoder(const AVCodecParameters& parameters, AVRational timeBase);
