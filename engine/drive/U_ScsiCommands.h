/*
 * Builds the command blocks for SCSI and ATAPI optical drives; nothing here sends them. A builder
 * starts from a zeroed TCdb of the command's length, puts the opcode in byte 0, chains setters for
 * the other fields and returns the block by value. Bytes() then gives the finished block as a span
 * cut to its length.
 */
#pragma once
// Command blocks, one builder per command, named after it. Bytes not set are 0; multi-byte fields
// are big-endian.

#include <array>
#include <cstdint>
#include <span>

namespace scsi {

// The top three bits of an opcode are its group, which fixes the usual block length: group 0 has 6
// bytes, groups 1 and 2 have 10, group 5 has 12. So 0x28 >> 5 = 1 means 10 bytes and 0xA8 >> 5 = 5
// means 12.
enum TOpcode : uint8_t {
  TEST_UNIT_READY = 0x00,
  REZERO_UNIT = 0x01,
  REQUEST_SENSE = 0x03,
  INQUIRY = 0x12,
  MODE_SELECT_6 = 0x15,
  MODE_SENSE_6 = 0x1A,
  START_STOP_UNIT = 0x1B,
  PREVENT_ALLOW_MEDIUM_REMOVAL = 0x1E,
  READ_FORMAT_CAPACITIES = 0x23,
  READ_CAPACITY = 0x25,
  READ_10 = 0x28,
  WRITE_10 = 0x2A,
  SYNCHRONIZE_CACHE = 0x35,
  READ_TOC_PMA_ATIP = 0x43,
  GET_CONFIGURATION = 0x46,
  GET_EVENT_STATUS_NOTIFICATION = 0x4A,
  READ_DISC_INFORMATION = 0x51,
  READ_TRACK_INFORMATION = 0x52,
  RESERVE_TRACK = 0x53,
  MODE_SELECT_10 = 0x55,
  MODE_SENSE_10 = 0x5A,
  CLOSE_TRACK_SESSION = 0x5B,
  BLANK = 0xA1,
  READ_12 = 0xA8,
  GET_PERFORMANCE = 0xAC,
  READ_DVD_STRUCTURE = 0xAD,
  SET_STREAMING = 0xB6,
  SET_CD_SPEED = 0xBB,
};

// Storage is 16 bytes whatever the length, and the setters index it unchecked: offsets must fit
// the array, and a byte set at or past the length does not appear in Bytes().
class TCdb {
public:
  explicit TCdb(uint8_t length) : m_length(length) {}
  uint8_t Length() const { return m_length; }
  // The span points into this object and must not outlive it; taken from a temporary, it holds
  // only until the end of the full expression.
  std::span<const uint8_t> Bytes() const { return {m_bytes.data(), m_length}; }
  uint8_t operator[](size_t i) const { return m_bytes[i]; }

  TCdb& Set(size_t offset, uint8_t value) {
    m_bytes[offset] = value;
    return *this;
  }
  TCdb& Set16(size_t offset, uint16_t value) {
    m_bytes[offset] = uint8_t(value >> 8);
    m_bytes[offset + 1] = uint8_t(value);
    return *this;
  }
  // High byte first: the shifts are 24, 16, 8 and 0, so 0x00012345 is stored as 00 01 23 45.
  TCdb& Set32(size_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i) m_bytes[offset + i] = uint8_t(value >> (24 - 8 * i));
    return *this;
  }

private:
  std::array<uint8_t, 16> m_bytes{};
  uint8_t m_length;
};

// The unit number sits in bits 7-5 of byte 1: lun 1 gives 0x20, lun 7 gives 0xE0.
inline uint8_t LunBits(uint8_t lun) { return uint8_t(lun << 5); }

inline TCdb TestUnitReady() { return TCdb(6).Set(0, TEST_UNIT_READY); }
inline TCdb RezeroUnit() { return TCdb(6).Set(0, REZERO_UNIT); }
inline TCdb RequestSense(uint8_t allocation) { return TCdb(6).Set(0, REQUEST_SENSE).Set(4, allocation); }
// INQUIRY in its 6-byte form, or padded to 12 bytes for devices that want ATAPI-sized packets.
inline TCdb Inquiry(uint8_t allocation, uint8_t cdbLength, uint8_t lun) {
  return TCdb(cdbLength).Set(0, INQUIRY).Set(1, LunBits(lun)).Set(4, allocation);
}
// Page code in bits 5-0, page control in bits 7-6: page 0x2A with control 1 gives 0x2A | 0x40 =
// 0x6A.
inline uint8_t ModePageByte(uint8_t page, uint8_t pageControl) { return uint8_t((page & 0x3F) | (pageControl << 6)); }
inline TCdb ModeSense6(uint8_t page, uint8_t pageControl, uint8_t allocation, uint8_t lun) {
  return TCdb(6).Set(0, MODE_SENSE_6).Set(1, LunBits(lun)).Set(2, ModePageByte(page, pageControl)).Set(4, allocation);
}
inline TCdb ModeSense10(uint8_t page, uint8_t pageControl, uint16_t allocation, uint8_t lun) {
  return TCdb(10).Set(0, MODE_SENSE_10).Set(1, LunBits(lun)).Set(2, ModePageByte(page, pageControl)).Set16(7, allocation);
}
// Page format bit set: the parameter list holds mode pages.
inline TCdb ModeSelect6(uint8_t parameterLength, uint8_t lun) {
  return TCdb(6).Set(0, MODE_SELECT_6).Set(1, uint8_t(LunBits(lun) | 0x10)).Set(4, parameterLength);
}
inline TCdb ModeSelect10(uint16_t parameterLength, uint8_t lun) {
  return TCdb(10).Set(0, MODE_SELECT_10).Set(1, uint8_t(LunBits(lun) | 0x10)).Set16(7, parameterLength);
}
// byte1: 0, 01h (immediate), lun bits or E1h on a retry; loadEject: 00h stop, 01h start, 02h eject, 03h load.
inline TCdb StartStopUnit(uint8_t byte1, uint8_t loadEject) {
  return TCdb(6).Set(0, START_STOP_UNIT).Set(1, byte1).Set(4, loadEject);
}
inline TCdb PreventAllowMediumRemoval(bool prevent, uint8_t byte1 = 0) {
  return TCdb(6).Set(0, PREVENT_ALLOW_MEDIUM_REMOVAL).Set(1, byte1).Set(4, prevent ? 1 : 0);
}
// Address and block count stay 0, which covers the whole medium instead of a range.
inline TCdb SynchronizeCache(uint8_t cdbLength) { return TCdb(cdbLength).Set(0, SYNCHRONIZE_CACHE); }
// Polled request for the given notification class mask (10h = media).
inline TCdb GetEventStatusNotification(uint8_t classMask, uint16_t allocation) {
  return TCdb(10).Set(0, GET_EVENT_STATUS_NOTIFICATION).Set(1, 0x01).Set(4, classMask).Set16(7, allocation);
}
inline TCdb GetConfiguration(uint8_t rt, uint16_t startingFeature, uint16_t allocation) {
  return TCdb(10).Set(0, GET_CONFIGURATION).Set(1, rt & 3).Set16(2, startingFeature).Set16(7, allocation);
}
inline TCdb GetPerformance(uint8_t dataType, uint32_t startingLba, uint16_t maximumDescriptors, uint8_t type) {
  return TCdb(12).Set(0, GET_PERFORMANCE).Set(1, dataType & 0x1F).Set32(2, startingLba).Set16(8, maximumDescriptors).Set(10, type);
}
inline TCdb SetStreaming(uint16_t parameterLength) { return TCdb(12).Set(0, SET_STREAMING).Set16(9, parameterLength); }
// Speeds in KB/s; FFFFh asks for the fastest.
inline TCdb SetCdSpeed(uint16_t readSpeed, uint16_t writeSpeed) {
  return TCdb(12).Set(0, SET_CD_SPEED).Set16(2, readSpeed).Set16(4, writeSpeed);
}
// The count is in blocks and has 16 bits, so one command moves at most 65535 blocks; Read12 has
// room for 32 bits.
inline TCdb Read10(uint32_t lba, uint16_t count) { return TCdb(10).Set(0, READ_10).Set32(2, lba).Set16(7, count); }
inline TCdb Write10(uint32_t lba, uint16_t count) { return TCdb(10).Set(0, WRITE_10).Set32(2, lba).Set16(7, count); }
inline TCdb Read12(uint32_t lba, uint32_t count, bool forceUnitAccess) {
  return TCdb(12).Set(0, READ_12).Set(1, forceUnitAccess ? 0x08 : 0).Set32(2, lba).Set32(6, count);
}
// With both flags set byte 1 is 0x11; without minimal the blanking type stays 0, a full blank.
inline TCdb Blank(bool minimal, bool immediate) {
  return TCdb(12).Set(0, BLANK).Set(1, uint8_t((immediate ? 0x10 : 0) | (minimal ? 0x01 : 0)));
}

}  // namespace scsi
