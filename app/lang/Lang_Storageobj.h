#pragma once
// A small keyed record file: a signature, a record count and a chain of length-framed records that
// can be walked forwards (by each record's size) and backwards (by the trailer before a record), and
// appended to at the end. Language packs are written and read through it.
//
// Record: size (n + 8), key, n payload bytes, trailer (n + 12); all integers 32-bit little-endian.
// A file whose framing does not hold together (a size below 8, a record running past the end, a
// trailer that disagrees with its size, a payload above the cap, a count that differs from the
// records found) does not open and counts as corrupt.

#include <cstdint>
#include <string>
#include <string_view>

class TStorefile {
public:
  static constexpr int32_t kMaxPayload = 16 * 1024 * 1024;

  TStorefile() = default;
  TStorefile(std::string signature, std::string filename);
  ~TStorefile();
  TStorefile(const TStorefile&) = delete;
  TStorefile& operator=(const TStorefile&) = delete;

  std::string Signature;
  // A name without a folder is taken relative to the current directory when the file is opened.
  std::string Filename;
  // Set before opening: open for reading only, never create. Reads True also when the file could
  // only be opened for reading.
  bool ReadOnly() const { return m_readOnly || m_forcedReadOnly; }
  void SetReadOnly(bool readOnly) { m_readOnly = readOnly; }

  // Opens (or, unless read-only, creates) the file; false when the store stays closed.
  bool Open();
  // Writes the count and closes.
  void Close();
  bool IsOpen() const { return m_fd >= 0; }
  // The last open failed because the file's framing is broken.
  bool Corrupt() const { return m_corrupt; }

  int32_t Count() const { return IsOpen() ? m_count : 0; }
  bool Eof() const { return !IsOpen() || m_position >= m_fileEnd; }
  int32_t RecordNo() const { return m_recordNo; }

  bool First();
  bool Last();
  bool Next();
  bool Prior();
  bool GoTo(int32_t recordNo);

  // Payload length of the current record (0 at the end).
  int32_t RecordSize() const;
  // Reads up to `length` payload bytes (a negative length or one above the payload: the whole
  // payload) and returns the key; `length` comes back as the bytes read. At the end: length 0, key 0.
  int32_t ReadData(void* buffer, int32_t& length, bool advance);
  int32_t ReadString(std::string& text, bool advance);
  int32_t ReadInteger(int32_t& value, bool advance);

  // Only at the end of an open, writable file; returns the new count, 0 when nothing was written.
  // Raise EOrvError on a read-only store.
  int32_t AppendData(int32_t key, const void* buffer, int32_t length);
  int32_t AppendString(int32_t key, std::string_view text);
  int32_t AppendInteger(int32_t key, int32_t value);
  // Deletes the file; an open store is closed first and opened again (a new, empty file).
  void DeleteFile();

private:
  std::string Path() const;
  bool OpenExisting(const std::string& path);
  bool CreateNew(const std::string& path);
  bool ChainIsSound();
  bool ReadInt32At(int64_t offset, int32_t& value) const;
  bool WriteAt(int64_t offset, const void* data, size_t size);
  void RequireWritable() const;

  int m_fd = -1;
  bool m_readOnly = false;
  bool m_forcedReadOnly = false;
  bool m_corrupt = false;
  int32_t m_count = 0;
  int64_t m_dataStart = 0;
  int64_t m_position = 0;
  int32_t m_recordNo = 0;
  int64_t m_fileEnd = 0;
};
