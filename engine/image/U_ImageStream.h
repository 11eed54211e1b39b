#pragma once
// The image stream: a laid-out image served sector by sector without an image file. The system area
// comes from the layout's memory stream, the file data straight from the source files, the closing
// area again from the memory stream. Any sector range can be read, in any order.

#include "engine/image/U_ImageTree.h"
#include "engine/image/U_MemoryStream.h"

#include <cstdint>
#include <string>
#include <vector>

// Stands for a source file that could not be opened when the owner chose to go on: zeros.
class TEmptyStream {
public:
  explicit TEmptyStream(uint64_t size) : m_size(size) {}
  uint64_t Size() const { return m_size; }
  int64_t Read(void* buffer, int64_t count);
  int64_t Write(const void*, int64_t) { return 0; }

private:
  uint64_t m_size;
};

class TImageStream {
public:
  // Takes the system area over; the tree must stay alive and unchanged while the stream is read.
  TImageStream(TImageTree& tree, TMemoryStream systemArea);
  ~TImageStream();
  TImageStream(const TImageStream&) = delete;
  TImageStream& operator=(const TImageStream&) = delete;

  uint64_t Size() const { return m_imageSectors * kSectorBytes; }  // bytes
  uint64_t FirstSector() const { return m_first; }
  uint64_t EndSector() const { return m_first + m_imageSectors; }
  uint64_t Position() const { return m_position; }  // absolute sector of the next sequential read
  void Seek(uint64_t sector) { m_position = sector; }

  // Serves count div 2048 whole sectors from the position and advances; returns the bytes served (0 at
  // the end). Raises EOrvFileError when a source file cannot be read as scanned.
  int64_t Read(void* buffer, int64_t count);
  int64_t Write(const void*, int64_t) { return 0; }

  // Reads the absolute sectors [sector, sector + count) into buffer (count x 2048 bytes); returns the
  // number of sectors served, fewer only past the end of the image. Raises EOrvFileError like Read.
  uint32_t ReadSectors(uint64_t sector, uint32_t count, uint8_t* buffer);

private:
  static constexpr uint64_t kSectorBytes = 2048;
  struct TServedFile {
    uint64_t first = 0;
    uint64_t sectors = 0;
    TFileEntry* node = nullptr;
  };
  void ServeFile(size_t index, uint64_t offsetSectors, uint64_t count, uint8_t* buffer);
  void OpenFile(size_t index);
  void CloseFile();

  TImageTree& m_tree;
  TMemoryStream m_systemArea;
  std::vector<TServedFile> m_files;
  uint64_t m_first = 0, m_dataStart = 0, m_dataEnd = 0, m_closingSectors = 0, m_closingOffset = 0;
  uint64_t m_imageSectors = 0;
  uint64_t m_position = 0;

  // The open source file.
  ptrdiff_t m_current = -1;
  int m_fd = -1;
  bool m_zeroed = false;        // could not be opened, served as zeros
  uint64_t m_readableBytes = 0; // bytes served from the file; the rest of its sectors are zeros
};
