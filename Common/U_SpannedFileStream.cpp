/*
 * Implements whole-transfer helpers on top of the abstract stream and a concrete stream over a
 * POSIX descriptor. ReadBuffer, WriteBuffer and CopyFrom rest on the virtual Read and Write and
 * turn a short transfer into an exception. THandleStream repeats the system calls until the
 * request is met, the file ends or an error is thrown. TWFileStream only obtains the descriptor;
 * its base class uses and closes it.
 */
#include "Common/U_SpannedFileStream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// ---- TOrvStream -----------------------------------------------------------------------------------

int64_t TOrvStream::Size() {
  // Measures by seeking to the end and then returns to the old position, so callers see no
  // movement.
  int64_t here = Seek(0, TSeekOrigin::Current);
  int64_t end = Seek(0, TSeekOrigin::End);
  Seek(here, TSeekOrigin::Begin);
  return end;
}

void TOrvStream::ReadBuffer(void* buffer, int64_t count) {
  if (count > 0 && Read(buffer, count) != count) throw EOrvStreamError("Stream read error");
}

void TOrvStream::WriteBuffer(const void* buffer, int64_t count) {
  if (count > 0 && Write(buffer, count) != count) throw EOrvStreamError("Stream write error");
}

int64_t TOrvStream::CopyFrom(TOrvStream& source, int64_t count) {
  // Count 0 rewinds the source and takes its full size; an empty source or a negative count then
  // copies nothing.
  if (count == 0) {
    source.SetPosition(0);
    count = source.Size();
  }
  if (count <= 0) return 0;
  // Copies in chunks of at most 1 MiB: 2.5 MiB goes as 1, 1 and 0.5. If the source ends early,
  // ReadBuffer throws and the chunks already written stay in this stream.
  std::vector<char> chunk(static_cast<size_t>(std::min<int64_t>(count, 1 << 20)));
  int64_t done = 0;
  while (done < count) {
    int64_t n = std::min<int64_t>(count - done, static_cast<int64_t>(chunk.size()));
    source.ReadBuffer(chunk.data(), n);
    WriteBuffer(chunk.data(), n);
    done += n;
  }
  return done;
}

// ---- THandleStream --------------------------------------------------------------------------------

THandleStream::~THandleStream() {
  if (m_handle >= 0) close(m_handle);
}

int64_t THandleStream::Read(void* buffer, int64_t count) {
  auto* out = static_cast<char*>(buffer);
  int64_t done = 0;
  while (done < count) {
    // read may deliver less than asked, so the loop goes on until count is reached or a 0 marks
    // the end of the file. One call asks for at most 1 GiB.
    ssize_t n = ::read(m_handle, out + done, static_cast<size_t>(std::min<int64_t>(count - done, 1 << 30)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw EOrvFileError(Format("Cannot read file %s: %s", m_name, std::strerror(errno)));
    if (n == 0) break;
    done += n;
  }
  return done;
}

int64_t THandleStream::Write(const void* buffer, int64_t count) {
  const auto* in = static_cast<const char*>(buffer);
  int64_t done = 0;
  while (done < count) {
    ssize_t n = ::write(m_handle, in + done, static_cast<size_t>(std::min<int64_t>(count - done, 1 << 30)));
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 sets no errno, so it is reported as a full disk rather than with a stale
    // error; this also keeps the loop from spinning.
    if (n <= 0) throw EOrvFileError(Format("Cannot write file %s: %s", m_name, std::strerror(n < 0 ? errno : ENOSPC)));
    done += n;
  }
  return done;
}

int64_t THandleStream::Seek(int64_t offset, TSeekOrigin origin) {
  const int whence = origin == TSeekOrigin::Begin ? SEEK_SET : origin == TSeekOrigin::Current ? SEEK_CUR : SEEK_END;
  off_t r = ::lseek(m_handle, offset, whence);
  if (r < 0) {
    // EINVAL means an impossible position, such as one below 0, and is kept apart from errors of
    // the file itself.
    if (errno == EINVAL) throw EOrvStreamError(Format("Invalid position in file %s", m_name));
    throw EOrvFileError(Format("Cannot seek in file %s: %s", m_name, std::strerror(errno)));
  }
  return r;
}

int64_t THandleStream::Size() {
  struct stat st{};
  if (::fstat(m_handle, &st) != 0) return TOrvStream::Size();
  return st.st_size;
}

void THandleStream::SetSize(int64_t newSize) {
  // Seeking first rejects a negative size before the file is touched. A larger size extends the
  // file with zero bytes.
  Seek(newSize, TSeekOrigin::Begin);
  if (::ftruncate(m_handle, newSize) != 0)
    throw EOrvFileError(Format("Cannot set the size of file %s: %s", m_name, std::strerror(errno)));
}

// ---- TWFileStream ---------------------------------------------------------------------------------

TWFileStream::TWFileStream(const std::string& name, uint16_t mode) : TWFileStream(name, 0, mode) {}

TWFileStream::TWFileStream(const std::string& name, int rights, uint16_t mode) {
  ORV_ASSERT(rights == 0, "Wrong rights");
  m_name = name;
  // kModeCreate is compared as a whole value before the mode is read as access and share bits. If
  // either branch throws, the handle is negative and the base destructor closes nothing.
  if (mode == kModeCreate) {
    m_handle = WideCreateFile(name, kAccessRead | kAccessWrite, 0, TCreateDisposition::CreateAlways);
    if (m_handle < 0) throw EOrvFileCreateError(Format("Cannot create file %s", name));
  } else {
    m_handle = WideOpenFile(name, mode);
    if (m_handle < 0) throw EOrvFileOpenError(Format("Cannot open file %s", name));
  }
}
