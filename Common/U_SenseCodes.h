#pragma once
// SCSI sense data as a value, the message table behind "Code %.2x %.2x %.2x [%s]", and the
// big-endian helpers every command block and drive reply goes through.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

// Sense key, ASC and ASCQ of one failed command, with the fixed-format sense bytes it came from.
struct TSenseData {
  uint8_t key = 0;
  uint8_t asc = 0;
  uint8_t ascq = 0;

  bool operator==(const TSenseData& other) const {
    return key == other.key && asc == other.asc && ascq == other.ascq;
  }
  bool IsClear() const { return key == 0 && asc == 0 && ascq == 0; }
  // Reads key, ASC and ASCQ from fixed-format sense bytes; missing bytes count as 0.
  static TSenseData FromFixedFormat(std::span<const uint8_t> bytes);
};

struct TSenseMessage {
  uint8_t key;
  uint8_t asc;
  uint8_t ascq;
  const char* message;
};

// The 299 rows of the sense message table, in their fixed order.
std::span<const TSenseMessage> SenseMessages();

// The first row matching all three codes; else the key's own row when ASC or ASCQ is nonzero; else "".
std::string SenseMessage(uint8_t key, uint8_t asc, uint8_t ascq);
inline std::string SenseMessage(const TSenseData& sense) { return SenseMessage(sense.key, sense.asc, sense.ascq); }

// Big-endian stores and loads on raw bytes, most significant byte first.
inline void PutBigEndian32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
inline void PutBigEndian24(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 16);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v);
}
inline void PutBigEndian16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline uint16_t GetBigEndian16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t GetBigEndian24(const uint8_t* p) { return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2]; }
inline uint32_t GetBigEndian32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Reads a drive reply through bounds checks: only the bytes actually transferred are visible, and a
// field reaching past them reads as 0 (Has() tells whether it was there).
class TReplyReader {
public:
  TReplyReader() = default;
  TReplyReader(std::span<const uint8_t> bytes) : m_bytes(bytes) {}
  TReplyReader(const uint8_t* data, size_t transferred) : m_bytes(data, transferred) {}

  size_t Size() const { return m_bytes.size(); }
  bool Has(size_t offset, size_t length) const { return offset <= m_bytes.size() && length <= m_bytes.size() - offset; }
  uint8_t Byte(size_t offset) const { return Has(offset, 1) ? m_bytes[offset] : 0; }
  bool Bit(size_t offset, unsigned bit) const { return (Byte(offset) >> bit) & 1; }
  uint16_t U16(size_t offset) const { return Has(offset, 2) ? GetBigEndian16(&m_bytes[offset]) : 0; }
  uint32_t U24(size_t offset) const { return Has(offset, 3) ? GetBigEndian24(&m_bytes[offset]) : 0; }
  uint32_t U32(size_t offset) const { return Has(offset, 4) ? GetBigEndian32(&m_bytes[offset]) : 0; }
  // Up to `length` bytes from `offset`, cut at the end of the reply.
  std::span<const uint8_t> Bytes(size_t offset, size_t length) const {
    if (offset >= m_bytes.size()) return {};
    return m_bytes.subspan(offset, std::min(length, m_bytes.size() - offset));
  }
  // A text field: characters below 32 are dropped, trailing blanks kept.
  std::string Text(size_t offset, size_t length) const;

private:
  std::span<const uint8_t> m_bytes;
};
