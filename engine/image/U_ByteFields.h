/*
 * Stores integers and byte runs into a caller's buffer one byte at a time, so the result does not
 * depend on the host's byte order or on alignment. The integer and byte-run writers check their
 * whole field once and then fill it; the both-endian and text writers are built from those.
 * GetLE16 is the one reader.
 */
#pragma once
// Little-, big- and both-endian field writers for on-disc structures. Every write is checked against
// the buffer it lands in, so a wrong offset raises instead of scribbling past a descriptor.

#include "Common/U_Exceptions.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace bytefields {

// The offset is tested first and the size then against what is left, because offset + size could
// wrap around. In a 2048-byte buffer, a 4-byte field at 2046 finds 2 bytes left and raises.
inline void CheckRoom(std::span<uint8_t> buffer, size_t offset, size_t size) {
  ORV_ASSERT(offset <= buffer.size() && size <= buffer.size() - offset, "field at %u (+%u) outside %u bytes",
             static_cast<uint64_t>(offset), static_cast<uint64_t>(size), static_cast<uint64_t>(buffer.size()));
}

inline void Put8(std::span<uint8_t> b, size_t at, uint8_t v) {
  CheckRoom(b, at, 1);
  b[at] = v;
}
inline void PutLE16(std::span<uint8_t> b, size_t at, uint16_t v) {
  CheckRoom(b, at, 2);
  b[at] = v & 0xFF;
  b[at + 1] = v >> 8;
}
inline void PutBE16(std::span<uint8_t> b, size_t at, uint16_t v) {
  CheckRoom(b, at, 2);
  b[at] = v >> 8;
  b[at + 1] = v & 0xFF;
}
inline void PutLE32(std::span<uint8_t> b, size_t at, uint32_t v) {
  CheckRoom(b, at, 4);
  // Low byte first: 0x12345678 is stored as 78 56 34 12.
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void PutBE32(std::span<uint8_t> b, size_t at, uint32_t v) {
  CheckRoom(b, at, 4);
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * (3 - i)));
}
inline void PutLE64(std::span<uint8_t> b, size_t at, uint64_t v) {
  CheckRoom(b, at, 8);
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// ISO 9660 "both-byte order": little-endian, then the same value big-endian.
inline void PutBoth16(std::span<uint8_t> b, size_t at, uint16_t v) {
  PutLE16(b, at, v);
  PutBE16(b, at + 2, v);
}
// Fills 8 bytes: the value 1 becomes 01 00 00 00 00 00 00 01.
inline void PutBoth32(std::span<uint8_t> b, size_t at, uint32_t v) {
  PutLE32(b, at, v);
  PutBE32(b, at + 4, v);
}
inline void PutBytes(std::span<uint8_t> b, size_t at, std::span<const uint8_t> bytes) {
  CheckRoom(b, at, bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) b[at + i] = bytes[i];
}
// Writes exactly the characters given, with no terminator and no padding; the rest of a
// fixed-width field keeps what the buffer held.
inline void PutText(std::span<uint8_t> b, size_t at, std::string_view text) {
  PutBytes(b, at, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

inline uint16_t GetLE16(std::span<const uint8_t> b, size_t at) {
  ORV_ASSERT(at + 2 <= b.size(), "read at %u outside %u bytes", static_cast<uint64_t>(at), static_cast<uint64_t>(b.size()));
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

}  // namespace bytefields
