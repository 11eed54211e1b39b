#include "conversion/U_AVFORMAT_50.h"

#include "Common/U_Exceptions.h"
#include "Common/U_Format.h"
#include "conversion/U_AVCODEC_50.h"
#include "conversion/U_AvUtils_50.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {
bool g_formatLoaded = false;
}

bool LoadAvFormatLibrary(std::string& error) {
  if (g_formatLoaded) return true;
  g_formatLoaded = SameMajorVersion(avformat_version(), LIBAVFORMAT_VERSION_INT, "libavformat", error);
  return g_formatLoaded;
}

void UnloadAvFormatLibrary() { g_formatLoaded = false; }
bool AvFormatLoaded() { return g_formatLoaded; }

bool LoadAvLibraries(std::string& text) {
  struct TStep {
    bool (*load)(std::string&);
    const char* exceptionText;
    const char* failedText;
  };
  static const TStep steps[] = {
      {LoadAvUtilsLibrary, "Exception during loading of avutils.dll. Can't continue.", "avutils.dll failed to load - %s"},
      {LoadAvCodecLibrary, "Exception during loading of AVCODEC.dll. Can't continue.", "AVCODEC.dll failed to load - %s"},
      {LoadAvFormatLibrary, "Exception during loading of AVFORMAT.dll. Can't continue.",
       "AVFORMAT.dll failed to load - %s"},
  };
  for (const TStep& step : steps) {
    std::string error;
    bool loaded = false;
    try {
      loaded = step.load(error);
    } catch (const std::exception&) {
      text = step.exceptionText;
      return false;
    }
    if (!loaded) {
      text = Format(step.failedText, error);
      return false;
    }
  }
  text = "All DLL Loaded";
  return true;
}

bool UnloadAvLibraries() {
  UnloadAvFormatLibrary();
  UnloadAvCodecLibrary();
  UnloadAvUtilsLibrary();
  return !AvFormatLoaded() && !AvCodecLoaded() && !AvUtilsLoaded();
}

// ---- input context ----------------------------------------------------------------------------

TAvInputContext::~TAvInputContext() { Close(); }

int TAvInputContext::ReadPacket(void* opaque, uint8_t* buffer, int size) noexcept {
  auto* source = static_cast<TAvByteSource*>(opaque);
  try {
    const int64_t n = source->read(buffer, size);
    if (n < 0) return AVERROR(EIO);
    if (n == 0) return AVERROR_EOF;
    return static_cast<int>(n);
  } catch (...) {
    return AVERROR(EIO);
  }
}

int64_t TAvInputContext::Seek(void* opaque, int64_t offset, int whence) noexcept {
  auto* source = static_cast<TAvByteSource*>(opaque);
  try {
    if (whence & AVSEEK_SIZE) return source->size ? source->size() : AVERROR(ENOSYS);
    whence &= ~AVSEEK_FORCE;
    if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return AVERROR(EINVAL);
    const int64_t position = source->seek(offset, whence);
    return position < 0 ? AVERROR(EIO) : position;
  } catch (...) {
    return AVERROR(EIO);
  }
}

void TAvInputContext::FreeReader() {
  if (m_io) {
    av_freep(&m_io->buffer);
    avio_context_free(&m_io);
  }
  m_source.reset();
}

int TAvInputContext::Open(const std::string& fileName, const AVInputFormat* format, TAvByteSource source) {
  Close();
  m_source = std::make_unique<TAvByteSource>(std::move(source));
  auto* buffer = static_cast<unsigned char*>(av_malloc(kAvReaderBufferSize));
  if (!buffer) {
    FreeReader();
    return AVERROR(ENOMEM);
  }
  m_io = avio_alloc_context(buffer, kAvReaderBufferSize, 0, m_source.get(), &TAvInputContext::ReadPacket, nullptr,
                            &TAvInputContext::Seek);
  if (!m_io) {
    av_free(buffer);
    FreeReader();
    return AVERROR(ENOMEM);
  }
  AVFormatContext* context = avformat_alloc_context();
  if (!context) {
    FreeReader();
    return AVERROR(ENOMEM);
  }
  context->pb = m_io;
  context->flags |= AVFMT_FLAG_CUSTOM_IO;
  // On failure the library frees the context (but never a reader of ours).
  const int result = avformat_open_input(&context, fileName.c_str(), format, nullptr);
  if (result < 0) {
    FreeReader();
    return result;
  }
  m_context = context;
  return 0;
}

void TAvInputContext::Close() {
  if (m_context) avformat_close_input(&m_context);
  FreeReader();
}

const AVInputFormat* FindInputFormat(const std::string& name) {
  if (name.empty()) return nullptr;
  return av_find_input_format(name.c_str());
}

const AVInputFormat* ProbeInputFormat(const std::string& fileName, const uint8_t* data, size_t size) {
  std::vector<uint8_t> padded(size + AVPROBE_PADDING_SIZE, 0);
  if (size) std::memcpy(padded.data(), data, size);
  AVProbeData probe{};
  probe.filename = fileName.c_str();
  probe.buf = padded.data();
  probe.buf_size = static_cast<int>(size);
  return av_probe_input_format(&probe, 1);
}
