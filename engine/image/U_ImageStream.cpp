/*
 * Maps absolute sector numbers to their source and copies the bytes out. Read turns a byte count
 * into sectors and moves the position; ReadSectors splits the range where areas or files meet and
 * hands file parts to ServeFile, which opens a source file when the index changes. One file is
 * held open at a time, so sequential reading opens each file once while jumping about reopens
 * them. The tree must have been laid out before the stream is built, since the constructor copies
 * the layout's numbers.
 */
#include "engine/image/U_ImageStream.h"

#include "Common/U_Exceptions.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int64_t TEmptyStream::Read(void* buffer, int64_t count) {
  // A negative count must stop here, because the cast to size_t would turn it into a huge length.
  if (count <= 0) return 0;
  std::memset(buffer, 0, static_cast<size_t>(count));
  return count;
}

TImageStream::TImageStream(TImageTree& tree, TMemoryStream systemArea)
    : m_tree(tree), m_systemArea(std::move(systemArea)) {
  const TImageLayout& layout = tree.LayoutResult();
  m_first = tree.firstSector;
  m_position = m_first;
  m_dataStart = layout.firstFileSector;
  m_dataEnd = layout.fileEnd;
  m_closingSectors = layout.closingSectors;
  m_closingOffset = layout.closingOffset;
  m_imageSectors = layout.imageSectors;
  // The memory stream holds the front sectors and the closing sectors back to back, without the
  // file data between them. A stream from another layout fails here instead of serving shifted
  // sectors.
  ORV_ASSERT(m_systemArea.Size() == (m_closingOffset + m_closingSectors) * kSectorBytes,
             "system area of %u bytes does not match the layout", m_systemArea.Size());
  // Empty files own no sectors and share their first sector with whatever follows, so they are
  // left out of the lookup.
  for (TFileEntry* f : tree.FilesInDataOrder())
    if (f->laidOutSectors > 0) m_files.push_back({f->firstSector, f->laidOutSectors, f});
  std::sort(m_files.begin(), m_files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

TImageStream::~TImageStream() { CloseFile(); }

int64_t TImageStream::Read(void* buffer, int64_t count) {
  if (count < static_cast<int64_t>(kSectorBytes)) return 0;
  // One call serves at most 1048575 sectors, just under 2 GiB; a larger request comes back short
  // and the caller has to ask again.
  const auto sectors = static_cast<uint32_t>(std::min<int64_t>(count / kSectorBytes, 0x7FFFFFFF / kSectorBytes));
  const uint32_t served = ReadSectors(m_position, sectors, static_cast<uint8_t*>(buffer));
  m_position += served;
  return static_cast<int64_t>(served) * static_cast<int64_t>(kSectorBytes);
}

// Each pass serves the longest run that lies in one area or one file, then continues behind it. A
// range that starts before the first sector serves nothing.
uint32_t TImageStream::ReadSectors(uint64_t sector, uint32_t count, uint8_t* buffer) {
  uint32_t served = 0;
  while (served < count) {
    const uint64_t s = sector + served;
    const uint64_t remaining = count - served;
    uint8_t* out = buffer + static_cast<uint64_t>(served) * kSectorBytes;
    uint64_t n = 0;
    if (s < m_first) {
      break;
    } else if (s < m_dataStart) {
      n = std::min(remaining, m_dataStart - s);
      m_systemArea.ReadAt((s - m_first) * kSectorBytes, out, n * kSectorBytes);
    } else if (s < m_dataEnd) {
      // The file holding s, or the gap before the next one (served as zeros).
      auto next = std::upper_bound(m_files.begin(), m_files.end(), s,
                                   [](uint64_t v, const TServedFile& f) { return v < f.first; });
      // The file before the first one starting after s is the only one that can hold s. With files
      // at 300 to 309 and from 310 on, s = 305 finds the first file and serves at most 5 sectors
      // from it.
      if (next != m_files.begin() && s < std::prev(next)->first + std::prev(next)->sectors) {
        const auto index = static_cast<size_t>(std::prev(next) - m_files.begin());
        const TServedFile& f = m_files[index];
        n = std::min(remaining, f.first + f.sectors - s);
        ServeFile(index, s - f.first, n, out);
      } else {
        const uint64_t gapEnd = next == m_files.end() ? m_dataEnd : std::min(next->first, m_dataEnd);
        n = std::min(remaining, gapEnd - s);
        std::memset(out, 0, n * kSectorBytes);
      }
    } else if (s < m_dataEnd + m_closingSectors) {
      // No file data follows, so the last source file is released here and not held until the
      // stream is destroyed.
      CloseFile();
      n = std::min(remaining, m_dataEnd + m_closingSectors - s);
      m_systemArea.ReadAt((s - m_dataEnd + m_closingOffset) * kSectorBytes, out, n * kSectorBytes);
    } else {
      break;
    }
    served += static_cast<uint32_t>(n);
  }
  return served;
}

// On success, or when the owner goes on without the file, m_current names this index, so later
// reads of it neither reopen the file nor ask again. When it throws, m_current is back at -1 and
// the next read tries afresh.
void TImageStream::OpenFile(size_t index) {
  CloseFile();
  m_current = static_cast<ptrdiff_t>(index);
  const TFileEntry& node = *m_files[index].node;
  const std::string& path = node.sourcePath;
  m_readableBytes = std::min<uint64_t>(node.size, m_files[index].sectors * kSectorBytes);
  m_fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  std::string reason;
  if (m_fd < 0 || fstat(m_fd, &st) != 0)
    reason = strerror(errno);
  else if (!S_ISREG(st.st_mode))
    reason = "not a regular file";
  // The descriptor may be open even here, when fstat failed or the path is no regular file.
  if (!reason.empty()) {
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
    if (!m_tree.FileProblemGoOn(FP_CANNOT_OPEN, path)) {
      m_current = -1;
      throw EOrvFileError(Format("Can't open file \"%s\" (%s)", path, reason));
    }
    m_tree.LogF(TSeverity::EVT_WARNING, "Can't open file \"%s\" - file will be zeroed on media.", path);
    m_zeroed = true;
    return;
  }
  const auto current = static_cast<uint64_t>(st.st_size);
  if (current != node.size) {
    const bool grown = current > node.size;
    if (!m_tree.FileProblemGoOn(grown ? FP_GROWN : FP_SHRUNK, path)) {
      CloseFile();
      const char* fmt = grown ? "File \"%s\" BIGGER (%d) than expected (%d)" : "File \"%s\" SMALLER (%d) than expected (%d)";
      m_tree.LogF(TSeverity::EVT_WARNING, fmt, path, current, node.size);
      throw EOrvFileError(Format(fmt, path, current, node.size));
    }
    if (grown)
      m_tree.LogF(TSeverity::EVT_WARNING, "File \"%s\" grew to %d bytes since the scan; %d bytes are written", path,
                  current, node.size);
    // A grown file stays limited to its scanned size, since its sectors are already fixed. A
    // shrunk one stops at its present end: scanned at 5000 bytes and now 3000, the rest of its 3
    // sectors is served as zeros.
    m_readableBytes = std::min(m_readableBytes, current);
  }
  posix_fadvise(m_fd, 0, 0, POSIX_FADV_SEQUENTIAL);
}

// May be called with nothing open; it also clears the zeroed state, which has no descriptor.
void TImageStream::CloseFile() {
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
  m_current = -1;
  m_zeroed = false;
  m_readableBytes = 0;
}

void TImageStream::ServeFile(size_t index, uint64_t offsetSectors, uint64_t count, uint8_t* buffer) {
  if (m_current != static_cast<ptrdiff_t>(index)) OpenFile(index);
  const uint64_t begin = offsetSectors * kSectorBytes;
  const uint64_t total = count * kSectorBytes;
  uint64_t done = 0;
  if (!m_zeroed) {
    // Only bytes the file can give are wanted. A 5000-byte file read whole has total 6144 and
    // wanted 5000, leaving 1144 zero bytes for the end.
    const uint64_t wanted = begin < m_readableBytes ? std::min(total, m_readableBytes - begin) : 0;
    // A hole of a sparse file reads as zeros without being copied from the kernel.
    if (wanted > 0) {
      // SEEK_DATA gives begin itself when data starts there. A failure for a reason other than a
      // hole to the end leaves holeEnd at begin, so everything is simply read. Moving the file
      // offset does no harm because pread names its own.
      const off_t data = lseek(m_fd, static_cast<off_t>(begin), SEEK_DATA);
      uint64_t holeEnd = data < 0 ? begin : static_cast<uint64_t>(data);
      struct stat st {};
      // No data up to the end: a hole only while the file still reaches that far.
      if (data < 0 && errno == ENXIO && fstat(m_fd, &st) == 0 && static_cast<uint64_t>(st.st_size) >= begin + wanted)
        holeEnd = begin + wanted;
      if (holeEnd > begin) {
        done = std::min(wanted, holeEnd - begin);
        std::memset(buffer, 0, done);
      }
    }
    while (done < wanted) {
      const ssize_t got = pread(m_fd, buffer + done, wanted - done, static_cast<off_t>(begin + done));
      if (got < 0 && errno == EINTR) continue;
      const TFileEntry& node = *m_files[index].node;
      if (got < 0) {
        // The reason is taken before CloseFile, since close may change errno.
        const std::string reason = strerror(errno);
        CloseFile();
        throw EOrvFileError(Format("Can't read file \"%s\" (%s)", node.sourcePath, reason));
      }
      if (got == 0) {
        // The file was cut short while being served.
        const uint64_t now = begin + done;
        if (!m_tree.FileProblemGoOn(FP_SHRUNK, node.sourcePath)) {
          CloseFile();
          m_tree.LogF(TSeverity::EVT_WARNING, "File \"%s\" SMALLER (%d) than expected (%d)", node.sourcePath, now, node.size);
          throw EOrvFileError(Format("File \"%s\" SMALLER (%d) than expected (%d)", node.sourcePath, now, node.size));
        }
        // Remembering the new end keeps later reads of this file from asking the owner again.
        m_readableBytes = now;
        break;
      }
      done += static_cast<uint64_t>(got);
    }
  }
  // The tail of the last sector, and whatever a file allowed to go on could not give.
  if (done < total) std::memset(buffer + done, 0, total - done);
}
