#pragma once
// libavformat as the rest of the program uses it: the check that all linked libraries answer, the
// byte reader that lets the demuxers read our own streams, and an owning input context.

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
}

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// Checks libavformat's major version.
bool LoadAvFormatLibrary(std::string& error);
void UnloadAvFormatLibrary();
bool AvFormatLoaded();

// Checks libavutil, libavcodec (with scaler and resampler) and libavformat in this order; on success
// `text` is "All DLL Loaded", otherwise the reason the program cannot continue.
bool LoadAvLibraries(std::string& text);
// True when none is left loaded.
bool UnloadAvLibraries();

// The byte source a demuxer reads from: read (bytes read, 0 at the end, negative on error), seek
// (origin SEEK_SET, SEEK_CUR or SEEK_END; the new position or negative) and total size.
struct TAvByteSource {
  std::function<int64_t(uint8_t* buffer, int64_t count)> read;
  std::function<int64_t(int64_t offset, int origin)> seek;
  std::function<int64_t()> size;
};

inline constexpr int kAvReaderBufferSize = 32 * 1024;

// An input format context reading through a byte source. It owns the context, the byte reader and
// its buffer; the source's owner must outlive it.
class TAvInputContext {
public:
  TAvInputContext() = default;
  ~TAvInputContext();
  TAvInputContext(const TAvInputContext&) = delete;
  TAvInputContext& operator=(const TAvInputContext&) = delete;

  // Makes the byte reader and opens the input with the given format; 0 or a negative library result.
  // On failure nothing stays allocated.
  int Open(const std::string& fileName, const AVInputFormat* format, TAvByteSource source);
  // Closes the context and frees the reader; harmless when not open.
  void Close();

  AVFormatContext* get() const { return m_context; }
  AVFormatContext* operator->() const { return m_context; }
  explicit operator bool() const { return m_context != nullptr; }

private:
  static int ReadPacket(void* opaque, uint8_t* buffer, int size) noexcept;
  static int64_t Seek(void* opaque, int64_t offset, int whence) noexcept;
  void FreeReader();

  AVFormatContext* m_context = nullptr;
  AVIOContext* m_io = nullptr;
  std::unique_ptr<TAvByteSource> m_source;
};

// The demuxer whose short name is `name` (compared as given), or null.
const AVInputFormat* FindInputFormat(const std::string& name);
// Probes the first bytes of a file for its container format; `data` need not be padded.
const AVInputFormat* ProbeInputFormat(const std::string& fileName, const uint8_t* data, size_t size);
