/*
 * Runs the MMC queries and settings behind a set of page objects and bounds each reply by what the
 * drive sent. A query's Read builds a command block, then RunQuery waits for readiness, zeroes the
 * shared buffer, runs the command and records the bytes moved; Read then derives the page length
 * that Digest uses. Mode pages take ReadModePageData instead, and settings go out through
 * ModeSelect or RunOut. Public fields such as address, layer or startingLba are inputs and must be
 * set before Read. The getters depend on the transferred count, so resizing the buffer empties the
 * reply until the next Read.
 */
#include "engine/drive/U_MmcPages.h"

#include "Common/U_Exceptions.h"

#include <crypto++/ripemd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

scsi::TCdb ReadDiscInformation(uint16_t allocation) { return scsi::TCdb(10).Set(0, scsi::READ_DISC_INFORMATION).Set16(7, allocation); }
scsi::TCdb ReadTrackInformation(uint8_t addressType, uint32_t address, uint16_t allocation) {
  // Only two bits of the address type reach the command; the address is a track number when the
  // type is 1, the default in TTrackInformation.
  return scsi::TCdb(10).Set(0, scsi::READ_TRACK_INFORMATION).Set(1, addressType & 3).Set32(2, address).Set16(7, allocation);
}
scsi::TCdb ReadFormatCapacities(uint16_t allocation) { return scsi::TCdb(10).Set(0, scsi::READ_FORMAT_CAPACITIES).Set16(7, allocation); }
// Format 4 in byte 2 selects the ATIP among the things this one command can return.
scsi::TCdb ReadAtip(uint16_t allocation) { return scsi::TCdb(10).Set(0, scsi::READ_TOC_PMA_ATIP).Set(2, 0x04).Set16(7, allocation); }
scsi::TCdb ReadDvdStructure(bool bd, uint8_t layer, uint8_t format, uint16_t allocation) {
  return scsi::TCdb(12).Set(0, scsi::READ_DVD_STRUCTURE).Set(1, bd ? 1 : 0).Set(6, layer).Set(7, format).Set16(8, allocation);
}

// The allocation field holds 16 bits, so a larger size would wrap: 65540 would ask for 4 bytes.
// 0xFFFC is the largest multiple of 4 that fits, matching the rounding in SetBufferSize.
uint16_t Allocation(size_t size) { return uint16_t(std::min<size_t>(size, 0xFFFC)); }

}  // namespace

std::string ProfileName(uint16_t profile) {
  switch (profile) {
    case 0x01: return "HDD";
    case 0x02: return "Removable HDD";
    case 0x03: return "MO Erasable";
    case 0x04: return "Optical WORM";
    case 0x05: return "AS-MO";
    case 0x08: return "CD-ROM";
    case 0x09: return "CD-R";
    case 0x0A: return "CD-RW";
    case 0x10: return "DVD-ROM";
    case 0x11: return "DVD-R";
    case 0x12: return "DVD-RAM";
    case 0x13: return "DVD-RW";
    case 0x14: return "DVD-RW Sequential";
    case 0x15: return "DL DVD-R Sequential";
    case 0x16: return "DL DVD-R Jump Recording";
    case 0x1A: return "DVD+RW";
    case 0x1B: return "DVD+R";
    case 0x20: return "DD CD-ROM";
    case 0x21: return "DD CD-R";
    case 0x22: return "DD CD-RW";
    case 0x2A: return "DL DVD+RW";
    case 0x2B: return "DL DVD+R";
    case 0x40: return "BD-ROM";
    case 0x41: return "BD-R Sequential";
    case 0x42: return "BD-R Random";
    case 0x43: return "BD-RE";
    case 0x50: return "HD DVD-ROM";
    case 0x51: return "HD DVD-R";
    case 0x52: return "HD DVD-RAM";
    case 0x80: return "HD-BURN CD-ROM";
    case 0x81: return "HD-BURN CD-R";
    case 0x82: return "HD-BURN CD-RW";
    case 0xFFFF: return "CUSTOM";
    default: return {};
  }
}

// Read-only profiles give 0, as do the HD DVD ones. As an example, 2295104 sectors for DVD+R are
// 4700372992 bytes, the nominal 4.7 GB, and the double-layer DVD+R figure is exactly twice that.
uint32_t BlankMediaSectors(uint16_t profile) {
  switch (profile) {
    case 0x09: case 0x0A: return 359843;
    case 0x11: case 0x12: case 0x13: case 0x14: return 2297888;
    case 0x15: return 4171104;
    case 0x16: case 0x2A: case 0x2B: return 4590208;
    case 0x1A: case 0x1B: return 2295104;
    case 0x21: case 0x22: case 0x81: case 0x82: return 720000;
    case 0x41: case 0x42: case 0x43: return 12219392;
    default: return 0;
  }
}

int64_t DriveFreeBlocks(TAbstractDevice* device, bool blankOnly) {
  if (!device) return -1;
  try {
    TDiscInformation disc(device);
    // With no waiting time, a drive that is still loading makes the query fail soon instead of
    // holding the caller for the default ten seconds.
    disc.readyWaitSeconds = 0;
    const bool discRead = disc.Read();
    // Blank() is false after a failed read too, so with blankOnly an unreadable disc also ends in
    // -1.
    if (blankOnly && !disc.Blank()) return -1;
    TTrackInformation track(device);
    track.readyWaitSeconds = 0;
    // Track 1 is the fallback both when the disc information failed and when it names track 0 as
    // the last one.
    track.address = discRead && disc.LastTrackOfLastSession() ? disc.LastTrackOfLastSession() : 1;
    // Widening to 64 bits keeps a large unsigned count, even 0xFFFFFFFF, distinct from the -1 that
    // means unknown.
    if (track.Read()) return int64_t(track.FreeBlocks());
  } catch (const std::exception&) {
  }
  return -1;
}

// DD CD and HD-BURN count as CD. Codes outside the listed ranges, such as the hard disk and MO
// profiles or 0xFFFF, fall to 1, so only profile 0 means no medium family.
int MediaFamily(uint16_t profile) {
  if (profile == 0) return 0;
  if ((profile >= 0x08 && profile <= 0x0A) || (profile >= 0x20 && profile <= 0x22) || (profile >= 0x80 && profile <= 0x82)) return 2;
  if ((profile >= 0x10 && profile <= 0x16) || profile == 0x1A || profile == 0x1B || profile == 0x2A || profile == 0x2B) return 3;
  if ((profile >= 0x40 && profile <= 0x43) || (profile >= 0x50 && profile <= 0x52)) return 4;
  return 1;
}

std::array<uint8_t, 16> Ripemd128(std::span<const uint8_t> bytes) {
  std::array<uint8_t, 16> digest{};
  CryptoPP::RIPEMD128 hash;
  hash.Update(bytes.data(), bytes.size());
  hash.Final(digest.data());
  return digest;
}

// ---------------------------------------------------------------------------------------------

TAbstractModePage::TAbstractModePage(TAbstractDevice* device) : m_device(device) { SetBufferSize(220); }

void TAbstractModePage::SetBufferSize(size_t size) {
  // Adding 3 and clearing the low two bits rounds up, so 2050 becomes 2052 and 2052 stays.
  // Assigning zeroes the old reply, so a length taken from it must be saved before the call.
  m_buffer.assign((size + 3) & ~size_t(3), 0);
  m_transferred = 0;
}

// The base answers false without touching the device; a class that does not override Read, such as
// TGenericToc, keeps this answer.
bool TAbstractModePage::Read(uint8_t*) { return false; }

bool TAbstractModePage::Write(uint8_t*) { return false; }

void TAbstractModePage::Clear() {
  // Values put into a buffer that was never read survive this call, which is why TSetStreaming has
  // its own Clear. The read flag and the lengths stay as they were.
  if (m_read) std::fill(m_buffer.begin(), m_buffer.end(), 0);
}

bool TAbstractModePage::Digest(uint8_t out[16]) const {
  if (!m_read) return false;
  // A page length below 2 hashes an empty range instead of wrapping around. With a page length of
  // 34 the hash covers bytes 2 to 33, leaving out the two leading bytes.
  const size_t length = std::min<size_t>(m_pageLength >= 2 ? m_pageLength - 2u : 0u, m_buffer.size() - 2);
  const auto digest = Ripemd128(std::span<const uint8_t>(m_buffer.data() + 2, length));
  std::memcpy(out, digest.data(), digest.size());
  return true;
}

// Probes once without waiting and goes on to the timed wait only for states that pass by
// themselves. Other conditions, such as no medium, return at once so that the command itself
// reports them.
void TAbstractModePage::ReadyWait() {
  try {
    std::array<uint8_t, 18> sense{};
    if (m_device->WaitReady(0, sense.data())) return;
    const TSenseData codes = TSenseData::FromFixedFormat(sense);
    // Sense 02/04 means not ready, for instance while spinning up, and 06/28 means the medium may
    // have changed.
    if ((codes.key == 0x02 && codes.asc == 0x04) || (codes.key == 0x06 && codes.asc == 0x28)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      m_device->WaitReady(readyWaitSeconds);
    }
  } catch (const EOrvError&) {
    // The read itself will tell.
  }
}

// Zeroes the contents but keeps the buffer's size, so a retry can use the same allocation. The
// sense is fetched from the device's last command, so no other command may run before this.
void TAbstractModePage::Failed(uint8_t* sense18) {
  std::fill(m_buffer.begin(), m_buffer.end(), 0);
  m_pageLength = 0;
  m_read = false;
  m_transferred = 0;
  if (sense18) m_device->FixedSenseBytes(sense18);
}

// The caller must set m_pageLength afterwards, since on success it still holds the value of the
// previous read.
bool TAbstractModePage::RunQuery(const scsi::TCdb& cdb, uint32_t allocation, uint8_t* sense18) {
  ReadyWait();
  // Bytes the drive does not send must read as zero, not as leftovers from an earlier reply.
  std::fill(m_buffer.begin(), m_buffer.end(), 0);
  uint32_t moved = 0;
  // The transfer never exceeds the buffer, whatever allocation the caller names.
  const uint32_t length = std::min<uint32_t>(allocation, uint32_t(m_buffer.size()));
  if (!m_device->RunCdb(cdb, TDataDirection::In, m_buffer.data(), length, &moved)) {
    Failed(sense18);
    return false;
  }
  m_transferred = moved;
  m_read = true;
  return true;
}

// Unlike RunQuery this neither waits for readiness nor clears anything on failure, so the prepared
// parameters stay in the buffer for another try.
bool TAbstractModePage::RunOut(const scsi::TCdb& cdb, uint32_t length, uint8_t* sense18) {
  if (!m_device->RunCdb(cdb, TDataDirection::Out, m_buffer.data(), std::min<uint32_t>(length, uint32_t(m_buffer.size())))) {
    if (sense18) m_device->FixedSenseBytes(sense18);
    return false;
  }
  m_written = true;
  return true;
}

// ---------------------------------------------------------------------------------------------

namespace {

// Turns a device exception into false, so that ReadModePageData has one failure path for both.
bool ReadModePage(TAbstractModePage& page, TAbstractDevice* device, uint8_t code, std::vector<uint8_t>& buffer,
                  uint32_t& blockLength, uint8_t& mediumType, uint8_t& density) {
  try {
    return device->ModeSense(code, blockLength, mediumType, 0, uint32_t(buffer.size()), buffer.data(), density);
  } catch (const EOrvError&) {
    (void)page;
    return false;
  }
}

}  // namespace

TModePage2A::TModePage2A(TAbstractDevice* device) : TAbstractModePage(device) { m_pageCode = 0x2A; }

bool TAbstractModePage::ReadModePageData(uint8_t* sense18) {
  ReadyWait();
  std::fill(m_buffer.begin(), m_buffer.end(), 0);
  if (!ReadModePage(*this, m_device, m_pageCode, m_buffer, blockLength, mediumType, density)) {
    Failed(sense18);
    return false;
  }
  m_pageLength = m_buffer[1];
  // Byte 1 of a mode page counts the bytes after the first two, hence the 2: a value of 50 makes
  // 52 bytes valid, capped at the buffer size.
  m_transferred = std::min<uint32_t>(m_pageLength + 2u, uint32_t(m_buffer.size()));
  m_read = true;
  return true;
}

bool TModePage2A::Read(uint8_t* sense18) { return ReadModePageData(sense18); }

TModePage5::TModePage5(TAbstractDevice* device) : TAbstractModePage(device) { m_pageCode = 0x05; }

bool TModePage5::Read(uint8_t* sense18) { return ReadModePageData(sense18); }

bool TModePage5::Write(uint8_t* sense18) {
  // The setters change single bits of the current page, so a page must have been read before it is
  // sent. Setters called before the first read are overwritten by it.
  if (!m_read && !Read(sense18)) return false;
  m_buffer[0] = m_pageCode;  // parameters-saveable bit cleared
  m_buffer[1] = uint8_t(m_pageLength);
  auto select = [&] {
    try {
      return m_device->ModeSelect(0, 0, m_buffer.data());
    } catch (const EOrvError&) {
      return false;
    }
  };
  if (select()) return m_written = true;
  // Some drives refuse the buffer-underrun-free setting they were asked for: try the other one.
  SetBufferUnderrunFree(!BufferUnderrunFree());
  // On success the flipped bit stays in the buffer, so BufferUnderrunFree() tells the caller which
  // setting the drive took.
  if (select()) return m_written = true;
  // Both attempts failed, so the caller's own setting is put back before the sense is reported.
  SetBufferUnderrunFree(!BufferUnderrunFree());
  if (sense18) m_device->FixedSenseBytes(sense18);
  return false;
}

TDiscInformation::TDiscInformation(TAbstractDevice* device) : TAbstractModePage(device) { SetBufferSize(64); }

bool TDiscInformation::Read(uint8_t* sense18) {
  if (m_buffer.size() < 64) SetBufferSize(64);
  if (!RunQuery(ReadDiscInformation(64), 64, sense18)) return false;
  // The length field does not count its own two bytes: a stored 32 means a reply of 34.
  const uint32_t length = uint32_t(Reply().U16(0)) + 2;
  if (length > 34) {
    // Growing the buffer discards the first reply, so the query has to run again; the length was
    // saved above.
    if (length > m_buffer.size()) SetBufferSize(length);
    if (!RunQuery(ReadDiscInformation(Allocation(length)), length, sense18)) return false;
  }
  m_pageLength = uint16_t(std::min<uint32_t>(uint32_t(Reply().U16(0)) + 2, m_transferred));
  return true;
}

TTrackInformation::TTrackInformation(TAbstractDevice* device) : TAbstractModePage(device) { SetBufferSize(36); }

bool TTrackInformation::Read(uint8_t* sense18) {
  if (!RunQuery(ReadTrackInformation(addressType, address, 36), 36, sense18)) return false;
  const size_t length = std::min<size_t>(size_t(Reply().U16(0)) + 2, m_transferred);
  // Bytes past the length the drive declares are not data even if they were transferred. With a
  // declared total of 28 and 36 bytes moved, bytes 28 to 33 are zeroed and the transferred count
  // becomes 34, so getters see zeros there.
  if (length < 34) std::fill(m_buffer.begin() + long(length), m_buffer.begin() + 34, 0);
  m_transferred = uint32_t(std::max<size_t>(length, std::min<size_t>(m_transferred, 34)));
  m_pageLength = uint16_t(length);
  return true;
}

TProfileList::TProfileList(TAbstractDevice* device) : TAbstractModePage(device) { SetBufferSize(4096); }

// Makes up to retryCount + 1 attempts, then indexes the feature descriptors. The index is cleared
// first, so after a failure FeatureCount() is 0 and no offset points into an old reply.
bool TProfileList::Read(uint8_t* sense18) {
  m_features.clear();
  bool ok = false;
  for (int attempt = 0; attempt <= retryCount && !ok; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ok = RunQuery(scsi::GetConfiguration(rt, startingFeature, Allocation(m_buffer.size())), uint32_t(m_buffer.size()), sense18);
    if (!ok) continue;
    // The length is 32-bit; the allocation field holds 16 bits.
    const uint64_t length = uint64_t(Reply().U32(0)) + 4;
    // A reply longer than the buffer is fetched again in full. If that second query fails, the
    // next attempt starts with the buffer already enlarged.
    if (length > m_buffer.size() && m_buffer.size() < 0xFFFC) {
      SetBufferSize(std::min<uint64_t>(length, 0xFFFC));
      ok = RunQuery(scsi::GetConfiguration(rt, startingFeature, Allocation(m_buffer.size())), uint32_t(m_buffer.size()), sense18);
    }
  }
  family = ok ? MediaFamily(CurrentProfile()) : 0;
  if (!ok) return false;
  const TReplyReader reply = Reply();
  const size_t end = std::min<size_t>(uint64_t(reply.U32(0)) + 4, reply.Size());
  m_pageLength = uint16_t(std::min<size_t>(end, 0xFFFF));
  // Descriptors start after the 8-byte header, and each has 4 bytes of its own before its data.
  // One at 8 with additional length 8 is followed by the next at 20; a descriptor cut off by the
  // end is left out.
  for (size_t at = 8; at + 4 <= end;) {
    const size_t size = 4 + size_t(reply.Byte(at + 3));
    if (at + size > end) break;
    m_features.push_back(at);
    at += size;
  }
  return true;
}

std::span<const uint8_t> TProfileList::FeatureData(size_t i) const {
  if (i >= m_features.size()) return {};
  return Reply().Bytes(m_features[i] + 4, FeatureAdditionalLength(i));
}

// Feature 0000h is the profile list, with 4 bytes per profile, so an additional length of 40 means
// 10 profiles. Without that feature the count is 0.
size_t TProfileList::ProfileCount() const {
  for (size_t i = 0; i < m_features.size(); ++i)
    if (FeatureCode(i) == 0x0000) return FeatureAdditionalLength(i) / 4;
  return 0;
}

uint16_t TProfileList::Profile(size_t k) const {
  for (size_t i = 0; i < m_features.size(); ++i)
    if (FeatureCode(i) == 0x0000) return k < ProfileCount() ? Reply().U16(m_features[i] + 4 + 4 * k) : 0;
  return 0;
}

TReadFormatCapacities::TReadFormatCapacities(TAbstractDevice* device) : TAbstractModePage(device) { SetBufferSize(2048); }

bool TReadFormatCapacities::Read(uint8_t* sense18) {
  if (!RunQuery(ReadFormatCapacities(Allocation(m_buffer.size())), uint32_t(m_buffer.size()), sense18)) return false;
  m_pageLength = uint16_t(std::min<uint32_t>(uint32_t(CapacityListLength()) + 4, m_transferred));
  return true;
}

size_t TReadFormatCapacities::FormattableCount() const {
  // The list starts with the 8-byte current capacity descriptor, which is not a formattable one. A
  // list length of 32 gives (32 - 8) / 8 = 3, but if only 28 bytes arrived, (28 - 12) / 8 = 2 is
  // used.
  const size_t listed = CapacityListLength() >= 8 ? (CapacityListLength() - 8u) / 8u : 0;
  const size_t sent = Reply().Size() >= 12 ? (Reply().Size() - 12) / 8 : 0;
  return std::min(listed, sent);
}

TGetPerformance::TGetPerformance(TAbstractDevice* device) : TAbstractModePage(device) { SetBufferSize(808); }

bool TGetPerformance::Read(uint8_t* sense18) {
  // The buffer size decides how many descriptors are requested: (808 - 8) / 16 = 50.
  const uint16_t descriptors = uint16_t((m_buffer.size() - 8) / 16);
  if (!RunQuery(scsi::GetPerformance(dataType, startingLba, descriptors, type), uint32_t(m_buffer.size()), sense18)) return false;
  m_pageLength = uint16_t(std::min<size_t>(m_transferred, 0xFFFF));
  return true;
}

size_t TGetPerformance::DescriptorCount() const {
  // The length field also counts 4 header bytes, which the shift drops: three descriptors give 4 +
  // 48 = 52, and 52 >> 4 is 3.
  const size_t listed = Reply().U32(0) >> 4;
  const size_t sent = Reply().Size() >= 8 ? (Reply().Size() - 8) / 16 : 0;
  return std::min(listed, sent);
}

TWriteSpeedPerformance::TWriteSpeedPerformance(TAbstractDevice* device, uint16_t maximum)
    : TAbstractModePage(device), m_maximum(maximum) {
  SetBufferSize(size_t(maximum) * 16 + 8);
}

void TWriteSpeedPerformance::SetMaximum(uint16_t maximum) {
  if (maximum == m_maximum) return;
  m_maximum = maximum;
  SetBufferSize(size_t(maximum) * 16 + 8);
  // The old reply went with the buffer, so the object counts as unread until the next Read.
  // Setting the same maximum again keeps the reply.
  m_read = false;
}

bool TWriteSpeedPerformance::Read(uint8_t* sense18) {
  if (!RunQuery(scsi::GetPerformance(0, startingLba, m_maximum, 0x03), uint32_t(m_buffer.size()), sense18)) return false;
  m_pageLength = uint16_t(std::min<size_t>(m_transferred, 0xFFFF));
  return true;
}

size_t TWriteSpeedPerformance::Count() const {
  const uint32_t length = Reply().U32(0);
  const size_t returned = length >= 4 ? (length - 4) / 16 : 0;
  const size_t sent = Reply().Size() >= 8 ? (Reply().Size() - 8) / 16 : 0;
  // Takes the smallest of what the drive lists, what was asked for and what arrived, so WriteSpeed
  // never indexes past the reply.
  return std::min({returned, size_t(m_maximum), sent});
}

TSetStreaming::TSetStreaming(TAbstractDevice* device) : TAbstractModePage(device) {
  SetBufferSize(28);
  Clear();
}

// Zeroes unconditionally, since this object is never read. Times of 1000 ms make the read and
// write sizes mean KB per second.
void TSetStreaming::Clear() {
  std::fill(m_buffer.begin(), m_buffer.end(), 0);
  SetReadTime(1000);
  SetWriteTime(1000);
}

bool TSetStreaming::Write(uint8_t* sense18) { return RunOut(scsi::SetStreaming(28), 28, sense18); }

TGenericToc::TGenericToc(TAbstractDevice* device) : TAbstractModePage(device) { SetBufferSize(1028); }

void TGenericToc::Clear() {
  std::fill(m_buffer.begin(), m_buffer.end(), 0);
  // Dropping the flag makes Digest refuse the zeroed data, which the base Clear would still let
  // through.
  m_read = false;
}

bool TATIPReader::Read(uint8_t* sense18) {
  if (!RunQuery(ReadAtip(Allocation(m_buffer.size())), uint32_t(m_buffer.size()), sense18)) return false;
  // The two bytes of the length field are added, and the result is capped at what arrived.
  m_pageLength = uint16_t(std::min<uint32_t>(uint32_t(Length()) + 2, m_transferred));
  return true;
}

TDvdStructure::TDvdStructure(TAbstractDevice* device, uint8_t format, size_t bufferSize)
    : TAbstractModePage(device), m_format(format) {
  SetBufferSize(bufferSize);
}

bool TDvdStructure::Read(uint8_t* sense18) {
  // The fields bd and layer are taken at the time of the call, so one object can be read again for
  // another layer; the format is fixed at construction.
  if (!RunQuery(ReadDvdStructure(bd, layer, m_format, Allocation(m_buffer.size())), uint32_t(m_buffer.size()), sense18))
    return false;
  m_pageLength = uint16_t(std::min<uint32_t>(uint32_t(Reply().U16(0)) + 2, m_transferred));
  return true;
}
