#pragma once
// ISO 9660 and Joliet structures: volume descriptors, directory records and path table records.

#include "Common/U_LogConsts.h"

#include <QString>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

constexpr uint32_t kSectorSize = 2048;

// Offsets of the primary and supplementary volume descriptor fields (ISO 9660 8.4, Joliet).
namespace IsoVD {
constexpr size_t Type = 0;
constexpr size_t StandardId = 1;
constexpr size_t Version = 6;
constexpr size_t SystemId = 8;
constexpr size_t VolumeId = 40;
constexpr size_t VolumeSpaceSize = 80;
constexpr size_t EscapeSequences = 88;
constexpr size_t VolumeSetSize = 120;
constexpr size_t VolumeSequenceNumber = 124;
constexpr size_t LogicalBlockSize = 128;
constexpr size_t PathTableSize = 132;
constexpr size_t LPathTable = 140;
constexpr size_t OptionalLPathTable = 144;
constexpr size_t MPathTable = 148;
constexpr size_t OptionalMPathTable = 152;
constexpr size_t RootDirectoryRecord = 156;
constexpr size_t VolumeSetId = 190;
constexpr size_t PublisherId = 318;
constexpr size_t DataPreparerId = 446;
constexpr size_t ApplicationId = 574;
constexpr size_t CopyrightFileId = 702;
constexpr size_t AbstractFileId = 739;
constexpr size_t BibliographicFileId = 776;
constexpr size_t CreationDate = 813;
constexpr size_t ModificationDate = 830;
constexpr size_t ExpirationDate = 847;
constexpr size_t EffectiveDate = 864;
constexpr size_t FileStructureVersion = 881;

constexpr uint8_t TypePrimary = 1;
constexpr uint8_t TypeSupplementary = 2;
constexpr uint8_t TypeTerminator = 255;
}  // namespace IsoVD

// Offsets of a directory record (ISO 9660 9.1).
namespace IsoDirRecord {
constexpr size_t Length = 0;
constexpr size_t ExtAttrLength = 1;
constexpr size_t Extent = 2;
constexpr size_t DataLength = 10;
constexpr size_t RecordingDate = 18;
constexpr size_t FileFlags = 25;
constexpr size_t FileUnitSize = 26;
constexpr size_t InterleaveGap = 27;
constexpr size_t VolumeSequenceNumber = 28;
constexpr size_t IdentifierLength = 32;
constexpr size_t Identifier = 33;

constexpr uint8_t FlagHidden = 0x01;
constexpr uint8_t FlagDirectory = 0x02;
constexpr uint8_t FlagMultiExtent = 0x80;
constexpr uint32_t SystemUseBytes = 6;
// Every extent of a multi-extent file but the last holds this many bytes (a whole number of sectors).
constexpr uint32_t MaxExtentBytes = 0xFFFFF800u;
}  // namespace IsoDirRecord

// Offsets of a path table record (ISO 9660 9.4).
namespace IsoPathRecord {
constexpr size_t IdentifierLength = 0;
constexpr size_t ExtAttrLength = 1;
constexpr size_t Extent = 2;
constexpr size_t ParentNumber = 6;
constexpr size_t Identifier = 8;
}  // namespace IsoPathRecord

// A date split into its calendar fields.
struct TCivilTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};
TCivilTime DecodeDateTime(TDateTime date);
TDateTime EncodeDateTime(const TCivilTime& time);

// The machine's bias: minutes to add to local time to get UTC (negative east of Greenwich).
int32_t MachineTimeZoneBias();

enum class TIsoCharSet { ACharacters, DCharacters };

class TIsoVD {
public:
  // Creates a primary volume descriptor: type 1, "CD001", version 1, the rest zero.
  TIsoVD();

  void MakeSupplementary();  // Joliet, UCS-2 level 1
  void MakeTerminator();

  // 1 replaces unfit characters by spaces, 2 refuses them.
  void SetCharMode(int mode) { m_charMode = mode; }
  void SetGmtOffset(int8_t quarterHours) { m_gmtOffset = quarterHours; }

  // A text field: a- or d-characters for the primary descriptor, UCS-2 for Joliet.
  void SetText(size_t offset, size_t size, const QString& text, TIsoCharSet set);
  void SetJolietText(size_t offset, size_t size, const QString& text);
  void SetVolumeSpaceSize(uint32_t sectors);
  void SetPathTables(uint32_t sizeBytes, uint32_t lSector, uint32_t mSector);
  void SetRootRecord(std::span<const uint8_t> record34);
  // A date given in local time; 0 writes "not specified".
  void SetDate(size_t offset, TDateTime localDate);
  void SetCommonFields();  // set size, sequence number, block size, file structure version

  std::span<const uint8_t> Data() const { return m_data; }
  std::span<uint8_t> Data() { return m_data; }

private:
  std::array<uint8_t, kSectorSize> m_data{};
  int m_charMode = 1;
  int8_t m_gmtOffset = 0;
};

// A text cut and padded to a field of `size` bytes in the a- or d-character set (upper case, unfit
// characters as spaces). Mode 2 raises on an unfit character instead.
std::string IsoCharacters(const QString& text, size_t size, TIsoCharSet set, int charMode = 1);
// UCS-2 big-endian, cut to size / 2 characters and padded with spaces.
std::vector<uint8_t> JolietCharacters(const QString& text, size_t size);
// UCS-2 big-endian of the whole text, no padding.
std::vector<uint8_t> Ucs2BigEndian(const QString& text);

// Seven-byte recording date of a directory record from a local date and a GMT offset.
std::array<uint8_t, 7> RecordDate(TDateTime localDate, int8_t gmtQuarterHours);

// Length of a directory record with an identifier of n bytes.
uint32_t DirectoryRecordLength(size_t identifierLength, bool systemUse);

struct TDirectoryRecord {
  uint32_t extent = 0;
  uint32_t dataLength = 0;
  std::array<uint8_t, 7> date{};
  uint8_t flags = 0;
  std::vector<uint8_t> identifier;
  bool systemUse = false;
};
void AppendDirectoryRecord(std::vector<uint8_t>& out, const TDirectoryRecord& record);

uint32_t PathTableRecordLength(size_t identifierLength);
void AppendPathTableRecord(std::vector<uint8_t>& out, std::span<const uint8_t> identifier, uint32_t extent,
                           uint16_t parentNumber, bool bigEndian);
