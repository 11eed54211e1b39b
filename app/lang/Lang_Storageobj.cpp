/*
 * Keeps a chain of framed records in one file and moves a cursor over it. Open either creates a
 * file with an empty chain or accepts an existing one after checking its signature and walking all
 * its records, and the moves rely on that check when they step by the stored sizes. Reads and
 * writes name their offsets explicitly, so the descriptor's own position plays no part. The end of
 * the file and the record count are tracked in memory while the store is open; the count reaches
 * the file in Close.
 */
#include "app/lang/Lang_Storageobj.h"

#include "Common/U_Exceptions.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int64_t kFrame = 12;  // size, key and trailer around the payload

// Built byte by byte, so the host's byte order does not matter. The bytes are widened to unsigned
// before shifting, which keeps the top byte out of a signed shift.
int32_t LittleEndian(const unsigned char* bytes) {
  return static_cast<int32_t>(uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
                              uint32_t(bytes[3]) << 24);
}

// The inverse of LittleEndian: 300 is stored as the bytes 2C 01 00 00.
void PutLittleEndian(unsigned char* bytes, int32_t value) {
  const auto v = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

TStorefile::TStorefile(std::string signature, std::string filename)
    : Signature(std::move(signature)), Filename(std::move(filename)) {}

TStorefile::~TStorefile() { Close(); }

std::string TStorefile::Path() const {
  std::error_code error;
  const auto whole = std::filesystem::absolute(Filename, error);
  // If the absolute path cannot be formed, the name is used as given.
  return error ? Filename : whole.string();
}

bool TStorefile::ReadInt32At(int64_t offset, int32_t& value) const {
  unsigned char bytes[4];
  // Checks against the tracked end of the file, so a broken size cannot lead a read past it. On
  // failure the value is left untouched.
  if (offset < 0 || offset + 4 > m_fileEnd) return false;
  if (pread(m_fd, bytes, 4, offset) != 4) return false;
  value = LittleEndian(bytes);
  return true;
}

bool TStorefile::WriteAt(int64_t offset, const void* data, size_t size) {
  // A partial write counts as a failure.
  return pwrite(m_fd, data, size, offset) == static_cast<ssize_t>(size);
}

bool TStorefile::Open() {
  // Opening an open store changes nothing and succeeds; an empty name fails.
  if (IsOpen() || Filename.empty()) return IsOpen();
  m_corrupt = false;
  m_forcedReadOnly = false;
  const std::string path = Path();
  struct stat info {};
  if (stat(path.c_str(), &info) == 0) return OpenExisting(path);
  // Reading never creates: a missing file stays missing.
  if (m_readOnly) return false;
  return CreateNew(path);
}

bool TStorefile::OpenExisting(const std::string& path) {
  int fd = m_readOnly ? -1 : open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // The file could not be opened for writing but can be read. The flag makes ReadOnly true, so
    // appending raises an error and Close leaves the count alone.
    m_forcedReadOnly = !m_readOnly;
  }
  m_fd = fd;
  // Others may read along, but nobody writes while the store is open for writing.
  if (!ReadOnly()) flock(m_fd, LOCK_EX | LOCK_NB);
  struct stat info {};
  m_fileEnd = fstat(m_fd, &info) == 0 ? info.st_size : 0;
  const auto signatureLength = static_cast<int64_t>(Signature.size());
  std::vector<char> head(Signature.size());
  // A file with another signature is refused without being marked corrupt, which lets a caller
  // tell a foreign file from a damaged one.
  if (!head.empty() &&
      (m_fileEnd < signatureLength || pread(m_fd, head.data(), head.size(), 0) != static_cast<ssize_t>(head.size()) ||
       std::memcmp(head.data(), Signature.data(), head.size()) != 0)) {
    ::close(m_fd);
    m_fd = -1;
    return false;
  }
  // The count sits between the signature and the first record: with a signature of 8 bytes it
  // takes bytes 8 to 11 and the records start at 12. This must be set before ChainIsSound, which
  // starts from it.
  m_dataStart = signatureLength + 4;
  if (!ReadInt32At(signatureLength, m_count) || !ChainIsSound()) {
    m_corrupt = true;
    ::close(m_fd);
    m_fd = -1;
    return false;
  }
  m_position = m_dataStart;
  m_recordNo = 0;
  return true;
}

// Follows the sizes from the first record to the end of the file. A payload of 5 bytes has size 13
// and trailer 17; the record takes 4 + 13 = 17 bytes, so the trailer equals its full length.
bool TStorefile::ChainIsSound() {
  int64_t position = m_dataStart;
  int64_t records = 0;
  while (position < m_fileEnd) {
    int32_t size = 0;
    int32_t trailer = 0;
    // The lower limit guarantees that the walk moves forward, and the upper one bounds the payload
    // that later reads allocate for.
    if (!ReadInt32At(position, size) || size < 8 || size - 8 > kMaxPayload) return false;
    const int64_t next = position + 4 + size;
    if (next > m_fileEnd || !ReadInt32At(next - 4, trailer) || int64_t(trailer) != int64_t(size) + 4) return false;
    position = next;
    ++records;
  }
  return records == m_count;
}

bool TStorefile::CreateNew(const std::string& path) {
  std::error_code error;
  const auto folder = std::filesystem::path(path).parent_path();
  // The error is not looked at, because opening the file below fails anyway when the folder is
  // missing.
  if (!folder.empty()) std::filesystem::create_directories(folder, error);
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  m_fd = fd;
  flock(m_fd, LOCK_EX | LOCK_NB);
  std::vector<unsigned char> head(Signature.begin(), Signature.end());
  // Four zero bytes after the signature are the count of an empty store.
  head.resize(head.size() + 4, 0);
  if (!WriteAt(0, head.data(), head.size())) {
    ::close(m_fd);
    m_fd = -1;
    return false;
  }
  m_count = 0;
  m_dataStart = static_cast<int64_t>(head.size());
  m_fileEnd = m_dataStart;
  m_position = m_dataStart;
  m_recordNo = 0;
  return true;
}

void TStorefile::Close() {
  if (!IsOpen()) return;
  if (!ReadOnly()) {
    unsigned char bytes[4];
    PutLittleEndian(bytes, m_count);
    // This is the one place where an updated count reaches the file. If records were appended and
    // the store was not closed, the old count no longer matches the chain and the next open
    // reports the file as corrupt.
    WriteAt(m_dataStart - 4, bytes, 4);
  }
  ::close(m_fd);
  m_fd = -1;
  m_forcedReadOnly = false;
}

// Succeeds on an empty store too, with the cursor at the end; test Eof before reading.
bool TStorefile::First() {
  if (!IsOpen()) return false;
  m_position = m_dataStart;
  m_recordNo = 0;
  return true;
}

bool TStorefile::Last() {
  if (!IsOpen()) return false;
  int32_t trailer = 0;
  // The trailer is the full length of the last record, so subtracting it from the end gives the
  // record's start. On an empty store the cursor stays where it is.
  if (m_count > 0 && ReadInt32At(m_fileEnd - 4, trailer) && m_fileEnd - trailer >= m_dataStart) {
    m_position = m_fileEnd - trailer;
    m_recordNo = m_count - 1;
  }
  return true;
}

bool TStorefile::Next() {
  int32_t size = 0;
  if (Eof() || !ReadInt32At(m_position, size)) return false;
  // Stepping from the last record succeeds and leaves the cursor at the end, where appending is
  // possible; a further call returns false.
  m_position = std::min<int64_t>(m_position + 4 + size, m_fileEnd);
  ++m_recordNo;
  return true;
}

bool TStorefile::Prior() {
  int32_t trailer = 0;
  // The four bytes before the cursor are the previous record's trailer, which also lets this step
  // back from the end onto the last record.
  if (!IsOpen() || m_recordNo <= 0 || !ReadInt32At(m_position - 4, trailer)) return false;
  if (m_position - trailer < m_dataStart) return false;
  m_position -= trailer;
  --m_recordNo;
  return true;
}

bool TStorefile::GoTo(int32_t recordNo) {
  if (!IsOpen() || recordNo < 0 || recordNo >= m_count) return false;
  // Start from whichever of the first, the current and the last record is nearest.
  const int32_t fromFirst = recordNo;
  const int32_t fromCurrent = std::abs(recordNo - m_recordNo);
  const int32_t fromLast = m_count - 1 - recordNo;
  // With 100 records, the cursor at 10 and 95 wanted, the distances are 95, 85 and 4, so the walk
  // starts at the last record and takes four steps back. On a tie with the current record the
  // cursor stays put.
  if (fromFirst < fromCurrent && fromFirst <= fromLast) First();
  else if (fromLast < fromCurrent) Last();
  while (m_recordNo < recordNo)
    if (!Next()) return false;
  while (m_recordNo > recordNo)
    if (!Prior()) return false;
  return true;
}

int32_t TStorefile::RecordSize() const {
  int32_t size = 0;
  if (Eof() || !ReadInt32At(m_position, size)) return 0;
  // The stored size covers key, payload and trailer but not itself, hence 8 less.
  return size - 8;
}

int32_t TStorefile::ReadData(void* buffer, int32_t& length, bool advance) {
  int32_t size = 0;
  int32_t key = 0;
  if (Eof() || !ReadInt32At(m_position, size) || !ReadInt32At(m_position + 4, key)) {
    length = 0;
    return 0;
  }
  const int32_t payload = size - 8;
  if (length < 0 || length > payload) length = payload;
  // A failed or short read reports length 0, yet the key is still returned.
  if (length > 0 && pread(m_fd, buffer, static_cast<size_t>(length), m_position + 8) != length) length = 0;
  if (advance) m_position = std::min<int64_t>(m_position + 4 + size, m_fileEnd);
  return key;
}

int32_t TStorefile::ReadString(std::string& text, bool advance) {
  // The buffer is sized from the record first, then cut to the bytes that were read.
  text.assign(static_cast<size_t>(RecordSize()), '\0');
  int32_t length = static_cast<int32_t>(text.size());
  const int32_t key = ReadData(text.data(), length, advance);
  text.resize(static_cast<size_t>(length));
  return key;
}

int32_t TStorefile::ReadInteger(int32_t& value, bool advance) {
  // The zeros fill up a payload shorter than four bytes: 2C 01 alone still reads as 300.
  unsigned char bytes[4] = {0, 0, 0, 0};
  int32_t length = 4;
  const int32_t key = ReadData(bytes, length, advance);
  value = LittleEndian(bytes);
  return key;
}

void TStorefile::RequireWritable() const {
  if (ReadOnly()) throw EOrvError("Attempt to write a data while in ReadOnly mode");
}

int32_t TStorefile::AppendData(int32_t key, const void* buffer, int32_t length) {
  RequireWritable();
  // A store opened with records in it stands on the first one, so move with Last and then Next
  // before appending.
  if (!IsOpen() || m_position != m_fileEnd || length < 0 || length > kMaxPayload) return 0;
  std::vector<unsigned char> record(static_cast<size_t>(length) + kFrame);
  PutLittleEndian(record.data(), length + 8);
  PutLittleEndian(record.data() + 4, key);
  if (length > 0) std::memcpy(record.data() + 8, buffer, static_cast<size_t>(length));
  PutLittleEndian(record.data() + 8 + length, length + 12);
  // The whole record goes out in one write, and the end, cursor and count move on only if it
  // succeeded, so a failed append can be retried at the same offset.
  if (!WriteAt(m_fileEnd, record.data(), record.size())) return 0;
  m_fileEnd += static_cast<int64_t>(record.size());
  m_position = m_fileEnd;
  ++m_count;
  ++m_recordNo;
  return m_count;
}

int32_t TStorefile::AppendString(int32_t key, std::string_view text) {
  return AppendData(key, text.data(), static_cast<int32_t>(text.size()));
}

int32_t TStorefile::AppendInteger(int32_t key, int32_t value) {
  unsigned char bytes[4];
  PutLittleEndian(bytes, value);
  return AppendData(key, bytes, 4);
}

void TStorefile::DeleteFile() {
  RequireWritable();
  // Noted before Close clears it. Reopening then finds no file and creates an empty one.
  const bool wasOpen = IsOpen();
  Close();
  std::error_code error;
  std::filesystem::remove(Path(), error);
  if (wasOpen) Open();
}
