#pragma once
// MMC queries and settings beyond the device's own operations: each is an object that owns a reply
// buffer, builds its command, runs it through the device and offers typed getters and setters on the
// buffer. Getters read only what the drive actually returned. Also the MMC profile tables.

#include "Common/U_SenseCodes.h"
#include "engine/drive/U_Devices.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// Profile code to name ("DVD-R", "CUSTOM"); "" for codes without a name.
std::string ProfileName(uint16_t profile);
// Nominal sectors of 2048 bytes on a blank medium of the profile; 0 when not known.
uint32_t BlankMediaSectors(uint16_t profile);
// 0 none, 1 other, 2 CD, 3 DVD, 4 BD and HD DVD.
int MediaFamily(uint16_t profile);

// Free blocks of the track a write goes to, as the drive reports them; -1 when it does not say, or
// when `blankOnly` is set and the disc is not blank.
int64_t DriveFreeBlocks(TAbstractDevice* device, bool blankOnly = false);

// RIPEMD-128 of a byte string.
std::array<uint8_t, 16> Ripemd128(std::span<const uint8_t> bytes);

class TAbstractModePage {
public:
  explicit TAbstractModePage(TAbstractDevice* device);
  virtual ~TAbstractModePage() = default;

  // Runs the query; on failure the buffer is zeroed, the page length 0 and, when given, the 18
  // fixed-format sense bytes are copied to `sense18`.
  virtual bool Read(uint8_t* sense18 = nullptr);
  virtual bool Write(uint8_t* sense18 = nullptr);
  virtual void Clear();
  // RIPEMD-128 over the page data from byte 2 for page length - 2 bytes; false (nothing written)
  // when nothing was read.
  bool Digest(uint8_t out[16]) const;

  int retryCount = 0;
  uint8_t mediumType = 0;
  uint8_t density = 0;
  uint32_t blockLength = 0;
  int readyWaitSeconds = 10;

  TAbstractDevice* Device() const { return m_device; }
  uint8_t PageCode() const { return m_pageCode; }
  uint16_t PageLength() const { return m_pageLength; }
  size_t BufferSize() const { return m_buffer.size(); }
  bool IsRead() const { return m_read; }
  bool IsWritten() const { return m_written; }
  uint32_t Transferred() const { return m_transferred; }
  const uint8_t* Data() const { return m_buffer.data(); }
  // The reply as far as the drive sent it.
  TReplyReader Reply() const { return TReplyReader(m_buffer.data(), std::min<size_t>(m_transferred, m_buffer.size())); }

protected:
  // Rounded up to a multiple of 4.
  void SetBufferSize(size_t size);
  // Ready wait, zeroed buffer, the command, the sense; true on success.
  bool RunQuery(const scsi::TCdb& cdb, uint32_t allocation, uint8_t* sense18);
  bool RunOut(const scsi::TCdb& cdb, uint32_t length, uint8_t* sense18);
  void ReadyWait();
  void Failed(uint8_t* sense18);
  // MODE SENSE of this page into the buffer; the page length bounds what counts as transferred.
  bool ReadModePageData(uint8_t* sense18);
  uint8_t* Bytes() { return m_buffer.data(); }

  TAbstractDevice* m_device;
  std::vector<uint8_t> m_buffer;
  uint8_t m_pageCode = 0;
  uint16_t m_pageLength = 0;
  bool m_read = false;
  bool m_written = false;
  uint32_t m_transferred = 0;
};

// Mode page 2Ah: capabilities and speeds.
class TModePage2A : public TAbstractModePage {
public:
  explicit TModePage2A(TAbstractDevice* device);
  bool Read(uint8_t* sense18 = nullptr) override;
  bool Write(uint8_t*) override { return false; }
  uint16_t MaximumReadSpeed() const { return Page().U16(8); }
  uint16_t MaximumWriteSpeed() const { return Page().U16(18); }
  uint16_t CurrentWriteSpeed() const { return Page().U16(20); }
  uint16_t CurrentWriteSpeedSelected() const { return Page().U16(28); }
  uint16_t WriteSpeedDescriptorCount() const { return Page().U16(30); }
  // 0 when i is not below the count or beyond what the drive sent.
  uint16_t WriteSpeed(size_t i) const { return i < WriteSpeedDescriptorCount() ? Page().U16(34 + 4 * i) : 0; }
  bool DvdRomRead() const { return Page().Bit(2, 3); }
  bool DvdRRead() const { return Page().Bit(2, 4); }
  bool DvdRamRead() const { return Page().Bit(2, 5); }
  bool CdRWrite() const { return Page().Bit(3, 0); }
  bool CdRwWrite() const { return Page().Bit(3, 1); }
  bool DvdRWrite() const { return Page().Bit(3, 4); }
  bool DvdRamWrite() const { return Page().Bit(3, 5); }

private:
  TReplyReader Page() const { return TReplyReader(m_buffer.data(), m_read ? std::min<size_t>(m_pageLength + 2u, m_buffer.size()) : 0); }
};

// Mode page 05h: write parameters.
class TModePage5 : public TAbstractModePage {
public:
  explicit TModePage5(TAbstractDevice* device);
  bool Read(uint8_t* sense18 = nullptr) override;
  bool Write(uint8_t* sense18 = nullptr) override;
  bool BufferUnderrunFree() const { return (m_buffer[2] >> 6) & 1; }
  uint32_t PacketSize() const { return GetBigEndian32(&m_buffer[10]); }
  void SetWriteType(uint8_t type) { m_buffer[2] = uint8_t((m_buffer[2] & 0xF0) | (type & 0x0F)); }
  void SetBufferUnderrunFree(bool on) { SetBit(2, 6, on); }
  void SetMultiSession(uint8_t value) { m_buffer[3] = uint8_t((m_buffer[3] & 0x3F) | ((value & 3) << 6)); }
  // Byte 3: bit 5 is FP (fixed packet), bit 4 is Copy (serial copy management).
  void SetFixedPacket(bool on) { SetBit(3, 5, on); }
  void SetCopy(bool on) { SetBit(3, 4, on); }
  void SetTrackMode(uint8_t mode) { m_buffer[3] = uint8_t((m_buffer[3] & 0xF0) | (mode & 0x0F)); }
  void SetByte4Bit7(bool on) { SetBit(4, 7, on); }
  void SetDataBlockType(uint8_t type) { m_buffer[4] = uint8_t((m_buffer[4] & 0xF0) | (type & 0x0F)); }
  void SetSessionFormat(uint8_t format) { m_buffer[8] = format; }
  void SetPacketSize(uint32_t size) { PutBigEndian32(&m_buffer[10], size); }
  void SetAudioPauseLength(uint16_t length) { PutBigEndian16(&m_buffer[14], length); }

private:
  void SetBit(size_t byte, unsigned bit, bool on) {
    m_buffer[byte] = uint8_t(on ? (m_buffer[byte] | (1u << bit)) : (m_buffer[byte] & ~(1u << bit)));
  }
};

class TDiscInformation : public TAbstractModePage {
public:
  explicit TDiscInformation(TAbstractDevice* device);
  bool Read(uint8_t* sense18 = nullptr) override;
  bool Write(uint8_t*) override { return false; }
  uint8_t DiscStatus() const { return Reply().Byte(2) & 3; }
  bool Erasable() const { return Reply().Bit(2, 4); }
  uint8_t NumberOfSessions() const { return Reply().Byte(4); }
  uint8_t FirstTrackOfLastSession() const { return Reply().Byte(5); }
  uint8_t LastTrackOfLastSession() const { return Reply().Byte(6); }
  uint8_t Byte8Bits2To3() const { return (Reply().Byte(8) >> 2) & 3; }
  // DVD+RW background format: 0 unformatted, 1 stopped part way, 2 running, 3 complete.
  uint8_t BackgroundFormatStatus() const { return Reply().Byte(7) & 3; }
  bool Blank() const { return m_read && DiscStatus() == 0; }
};

class TTrackInformation : public TAbstractModePage {
public:
  explicit TTrackInformation(TAbstractDevice* device);
  bool Read(uint8_t* sense18 = nullptr) override;
  bool Write(uint8_t*) override { return false; }
  uint32_t address = 0;
  uint8_t addressType = 1;  // 1 = track number
  uint32_t TrackStartAddress() const { return Reply().U32(8); }
  uint32_t NextWritableAddress() const { return Reply().U32(12); }
  uint32_t FreeBlocks() const { return Reply().U32(16); }
};

// GET CONFIGURATION: current profile, feature descriptors and the profile list.
class TProfileList : public TAbstractModePage {
public:
  explicit TProfileList(TAbstractDevice* device);
  bool Read(uint8_t* sense18 = nullptr) override;
  bool Write(uint8_t*) override { return false; }
  uint8_t rt = 0;
  uint16_t startingFeature = 0;
  int family = 0;
  uint16_t CurrentProfile() const { return Reply().U16(6); }
  size_t FeatureCount() const { return m_features.size(); }
  uint16_t FeatureCode(size_t i) const { return i < m_features.size() ? Reply().U16(m_features[i]) : 0; }
  uint8_t FeatureAdditionalLength(size_t i) const { return i < m_features.size() ? Reply().Byte(m_features[i] + 3) : 0; }
  std::span<const uint8_t> FeatureData(size_t i) const;
  size_t ProfileCount() const;
  uint16_t Profile(size_t k) const;

private:
  std::vector<size_t> m_features;  // offsets of complete descriptors
};

class TReadFormatCapacities : public TAbstractModePage {
public:
  explicit TReadFormatCapacities(TAbstractDevice* device);
  bool Read(uint8_t* sense18 = nullptr) override;
  bool Write(uint8_t*) override { return false; }
  uint8_t CapacityListLength() const { return Reply().Byte(3); }
  size_t FormattableCount() const;
  uint32_t NumberOfBlocks(size_t i) const { return i < FormattableCount() ? Reply().U32(12 + 8 * i) : 0; }
  uint8_t FormatType(size_t i) const { return i < FormattableCount() ? Reply().Byte(12 + 8 * i + 4) >> 2 : 0; }
  uint32_t TypeParameter(size_t i) const { return i < FormattableCount() ? Reply().U24(12 + 8 * i + 5) : 0; }
};

class TGetPerformance : public TAbstractModePage {
public:
  explicit TGetPerformance(TAbstractDevice* device);
  bool Read(uint8_t* sense18 = nullptr) override;
  bool Write(uint8_t*) override { return false; }
  uint8_t dataType = 0;
  uint32_t startingLba = 0;
  uint8_t type = 0;
  size_t DescriptorCount() const;
  uint32_t Value(size_t i) const { return i < DescriptorCount() ? Reply().U32(16 + 16 * i) : 0; }
};

class TWriteSpeedPerformance : public TAbstractModePage {
public:
  explicit TWriteSpeedPerformance(TAbstractDevice* device, uint16_t maximum = 50);
  bool Read(uint8_t* sense18 = nullptr) override;
  bool Write(uint8_t*) override { return false; }
  uint32_t startingLba = 0;
  uint16_t Maximum() const { return m_maximum; }
  void SetMaximum(uint16_t maximum);
  size_t Count() const;
  uint32_t WriteSpeed(size_t i) const { return i < Count() ? Reply().U32(20 + 16 * i) : 0; }

private:
  uint16_t m_maximum;
};

class TSetStreaming : public TAbstractModePage {
public:
  explicit TSetStreaming(TAbstractDevice* device);
  bool Read(uint8_t*) override { return false; }
  bool Write(uint8_t* sense18 = nullptr) override;
  void Clear() override;
  void SetStartLba(uint32_t v) { PutBigEndian32(&m_buffer[4], v); }
  void SetEndLba(uint32_t v) { PutBigEndian32(&m_buffer[8], v); }
  void SetReadSize(uint32_t v) { PutBigEndian32(&m_buffer[12], v); }
  void SetReadTime(uint32_t v) { PutBigEndian32(&m_buffer[16], v); }
  void SetWriteSize(uint32_t v) { PutBigEndian32(&m_buffer[20], v); }
  void SetWriteTime(uint32_t v) { PutBigEndian32(&m_buffer[24], v); }
};

class TGenericToc : public TAbstractModePage {
public:
  explicit TGenericToc(TAbstractDevice* device);
  bool Write(uint8_t*) override { return false; }
  void Clear() override;
};

class TATIPReader : public TGenericToc {
public:
  explicit TATIPReader(TAbstractDevice* device) : TGenericToc(device) {}
  bool Read(uint8_t* sense18 = nullptr) override;
  uint16_t Length() const { return Reply().U16(0); }
};

// READ DVD STRUCTURE; the texts of the formats are decoded by media identification.
class TDvdStructure : public TAbstractModePage {
public:
  TDvdStructure(TAbstractDevice* device, uint8_t format, size_t bufferSize);
  bool Read(uint8_t* sense18 = nullptr) override;
  bool Write(uint8_t*) override { return false; }
  bool bd = false;
  uint8_t layer = 0;
  uint8_t Format() const { return m_format; }

private:
  uint8_t m_format;
};

class TDvdStructure00h : public TDvdStructure {
public:
  explicit TDvdStructure00h(TAbstractDevice* device) : TDvdStructure(device, 0x00, 4100) {}
};
class TDvdStructure0Eh : public TDvdStructure {
public:
  explicit TDvdStructure0Eh(TAbstractDevice* device) : TDvdStructure(device, 0x0E, 2052) {}
};
class TDvdStructure11h : public TDvdStructure {
public:
  explicit TDvdStructure11h(TAbstractDevice* device) : TDvdStructure(device, 0x11, 2052) {}
};
