#pragma once
// UDF 1.02 (ECMA-167) structures of the bridge image: tags and CRCs, building blocks, volume and
// file-set descriptors, file entries and file identifier descriptors. Each builder fills one
// 2048-byte sector (zero-filled past the descriptor).

#include "Common/U_LogConsts.h"
#include "engine/image/U_IsoStructures.h"

#include <QString>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

using TSector = std::array<uint8_t, kSectorSize>;

namespace UdfTag {
constexpr size_t Identifier = 0;
constexpr size_t Version = 2;
constexpr size_t Checksum = 4;
constexpr size_t SerialNumber = 6;
constexpr size_t Crc = 8;
constexpr size_t CrcLength = 10;
constexpr size_t Location = 12;
constexpr size_t Size = 16;

constexpr uint16_t PrimaryVolume = 1;
constexpr uint16_t AnchorPointer = 2;
constexpr uint16_t ImplementationUseVolume = 4;
constexpr uint16_t Partition = 5;
constexpr uint16_t LogicalVolume = 6;
constexpr uint16_t UnallocatedSpace = 7;
constexpr uint16_t Terminating = 8;
constexpr uint16_t LogicalVolumeIntegrity = 9;
constexpr uint16_t FileSet = 256;
constexpr uint16_t FileIdentifier = 257;
constexpr uint16_t FileEntry = 261;
constexpr uint16_t ExtendedAttributeHeader = 262;
}  // namespace UdfTag

namespace UdfAnchor {
constexpr size_t MainSequence = 16;
constexpr size_t ReserveSequence = 24;
constexpr size_t Size = 512;
}  // namespace UdfAnchor

namespace UdfPrimaryVolume {
constexpr size_t SequenceNumber = 16;
constexpr size_t DescriptorNumber = 20;
constexpr size_t VolumeId = 24;
constexpr size_t VolumeSequenceNumber = 56;
constexpr size_t MaxVolumeSequenceNumber = 58;
constexpr size_t InterchangeLevel = 60;
constexpr size_t MaxInterchangeLevel = 62;
constexpr size_t CharacterSetList = 64;
constexpr size_t MaxCharacterSetList = 68;
constexpr size_t VolumeSetId = 72;
constexpr size_t DescriptorCharset = 200;
constexpr size_t ExplanatoryCharset = 264;
constexpr size_t RecordingTime = 376;
constexpr size_t ImplementationId = 388;
constexpr size_t Size = 512;
}  // namespace UdfPrimaryVolume

namespace UdfImplementationUseVolume {
constexpr size_t SequenceNumber = 16;
constexpr size_t ImplementationId = 20;
constexpr size_t LvInfoCharset = 52;
constexpr size_t LogicalVolumeId = 116;
constexpr size_t LvInfo1 = 244;
constexpr size_t LvInfo2 = 280;
constexpr size_t LvInfo3 = 316;
constexpr size_t LvInfoImplementationId = 352;
constexpr size_t Size = 512;
}  // namespace UdfImplementationUseVolume

namespace UdfPartition {
constexpr size_t SequenceNumber = 16;
constexpr size_t Flags = 20;
constexpr size_t Number = 22;
constexpr size_t Contents = 24;
constexpr size_t AccessType = 184;
constexpr size_t StartingLocation = 188;
constexpr size_t Length = 192;
constexpr size_t ImplementationId = 196;
constexpr size_t Size = 512;
}  // namespace UdfPartition

namespace UdfLogicalVolume {
constexpr size_t SequenceNumber = 16;
constexpr size_t DescriptorCharset = 20;
constexpr size_t LogicalVolumeId = 84;
constexpr size_t LogicalBlockSize = 212;
constexpr size_t DomainId = 216;
constexpr size_t FileSetLocation = 248;
constexpr size_t MapTableLength = 264;
constexpr size_t NumberOfPartitionMaps = 268;
constexpr size_t ImplementationId = 272;
constexpr size_t IntegritySequence = 432;
constexpr size_t PartitionMaps = 440;
constexpr size_t Size = 446;
}  // namespace UdfLogicalVolume

namespace UdfUnallocatedSpace {
constexpr size_t SequenceNumber = 16;
constexpr size_t NumberOfDescriptors = 20;
constexpr size_t Size = 24;
}  // namespace UdfUnallocatedSpace

namespace UdfTerminating {
constexpr size_t Size = 512;
}

namespace UdfIntegrity {
constexpr size_t RecordingTime = 16;
constexpr size_t IntegrityType = 28;
constexpr size_t NextIntegrityExtent = 32;
constexpr size_t NextUniqueId = 40;
constexpr size_t NumberOfPartitions = 72;
constexpr size_t ImplementationUseLength = 76;
constexpr size_t FreeSpaceTable = 80;
constexpr size_t SizeTable = 84;
constexpr size_t ImplementationId = 88;
constexpr size_t NumberOfFiles = 120;
constexpr size_t NumberOfDirectories = 124;
constexpr size_t MinReadRevision = 128;
constexpr size_t MinWriteRevision = 130;
constexpr size_t MaxWriteRevision = 132;
constexpr size_t Size = 134;
}  // namespace UdfIntegrity

namespace UdfFileSet {
constexpr size_t RecordingTime = 16;
constexpr size_t InterchangeLevel = 28;
constexpr size_t MaxInterchangeLevel = 30;
constexpr size_t CharacterSetList = 32;
constexpr size_t MaxCharacterSetList = 36;
constexpr size_t FileSetNumber = 40;
constexpr size_t FileSetDescriptorNumber = 44;
constexpr size_t LvIdCharset = 48;
constexpr size_t LogicalVolumeId = 112;
constexpr size_t FileSetCharset = 240;
constexpr size_t FileSetId = 304;
constexpr size_t RootIcb = 400;
constexpr size_t DomainId = 416;
constexpr size_t Size = 512;
}  // namespace UdfFileSet

namespace UdfFileEntry {
constexpr size_t PriorDirectEntries = 16;
constexpr size_t StrategyType = 20;
constexpr size_t StrategyParameter = 22;
constexpr size_t MaxEntries = 24;
constexpr size_t FileType = 27;
constexpr size_t ParentIcb = 28;
constexpr size_t IcbFlags = 34;
constexpr size_t UserId = 36;
constexpr size_t GroupId = 40;
constexpr size_t Permissions = 44;
constexpr size_t LinkCount = 48;
constexpr size_t RecordFormat = 50;
constexpr size_t RecordDisplayAttributes = 51;
constexpr size_t RecordLength = 52;
constexpr size_t InformationLength = 56;
constexpr size_t LogicalBlocksRecorded = 64;
constexpr size_t AccessTime = 72;
constexpr size_t ModificationTime = 84;
constexpr size_t AttributeTime = 96;
constexpr size_t Checkpoint = 108;
constexpr size_t ExtendedAttributeIcb = 112;
constexpr size_t ImplementationId = 128;
constexpr size_t UniqueId = 160;
constexpr size_t ExtendedAttributesLength = 168;
constexpr size_t AllocationDescriptorsLength = 172;
constexpr size_t ExtendedAttributes = 176;
constexpr size_t FreeEaSpaceAttribute = 200;
constexpr size_t CgmsInfoAttribute = 252;
constexpr size_t AllocationDescriptors = 308;

constexpr uint32_t ExtendedAttributesBytes = 132;
constexpr uint8_t TypeDirectory = 4;
constexpr uint8_t TypeFile = 5;
constexpr uint16_t Flags = 0x0230;  // short allocation descriptors, non-relocatable, archive, contiguous
constexpr uint32_t PermissionsReadExecute = 0x14A5;
constexpr uint32_t MaxExtentBytes = 0x3FFFF800u;
}  // namespace UdfFileEntry

namespace UdfExtendedAttributeHeader {
constexpr size_t ImplementationAttributesLocation = 16;
constexpr size_t ApplicationAttributesLocation = 20;
constexpr size_t Size = 24;
}  // namespace UdfExtendedAttributeHeader

namespace UdfImplementationUseAttribute {
constexpr size_t Type = 0;
constexpr size_t Subtype = 4;
constexpr size_t Length = 8;
constexpr size_t ImplementationUseLength = 12;
constexpr size_t Identifier = 16;
constexpr size_t HeaderChecksum = 48;
constexpr uint32_t TypeImplementationUse = 2048;
}  // namespace UdfImplementationUseAttribute

namespace UdfPartitionMap {
constexpr size_t Type = 0;
constexpr size_t Length = 1;
constexpr size_t VolumeSequenceNumber = 2;
constexpr size_t PartitionNumber = 4;
}  // namespace UdfPartitionMap

namespace UdfVolumeStructure {
constexpr size_t StructureType = 0;
constexpr size_t StandardId = 1;
constexpr size_t Version = 6;
}  // namespace UdfVolumeStructure

namespace UdfFileIdentifier {
constexpr size_t Version = 16;
constexpr size_t Characteristics = 18;
constexpr size_t IdentifierLength = 19;
constexpr size_t Icb = 20;
constexpr size_t ImplementationUseLength = 36;
constexpr size_t Identifier = 38;

constexpr uint8_t Directory = 0x02;
constexpr uint8_t Parent = 0x08;
// The identifier length is one byte: the compression byte and at most 254 bytes of characters.
constexpr size_t MaxIdentifierBytes = 255;
}  // namespace UdfFileIdentifier

// Positions of the volume structures relative to the image's first sector.
namespace UdfLayout {
constexpr uint32_t MainSequence = 32;
constexpr uint32_t ReserveSequence = 48;
constexpr uint32_t Integrity = 64;
constexpr uint32_t Anchor = 256;
constexpr uint32_t SequenceBytes = 32768;
constexpr uint32_t IntegrityBytes = 4096;
}  // namespace UdfLayout

// CRC-16 of ITU-T V.41 (polynomial 1021h, initial 0, MSB first).
uint16_t UdfCrc(std::span<const uint8_t> data);
// Fills the 16-byte tag of a descriptor of `size` bytes at the start of `descriptor`.
void FinishTag(std::span<uint8_t> descriptor, uint16_t identifier, uint32_t location, size_t size);

// OSTA CS0: compression byte 8 when every character is below 256, else 16, then the characters.
std::vector<uint8_t> EncodeCs0(const QString& text);
// Characters of `text` that fit a CS0 identifier of at most maxBytes (compression byte included).
qsizetype Cs0CharacterLimit(const QString& text, size_t maxBytes);
void PutDstring(std::span<uint8_t> buffer, size_t offset, size_t size, const QString& text);
void PutCharSpec(std::span<uint8_t> buffer, size_t offset);
void PutEntityId(std::span<uint8_t> buffer, size_t offset, std::string_view identifier, uint8_t flags,
                 std::array<uint8_t, 8> suffix);
// A UTC date written as local time with the machine's bias; 0 writes twelve zero bytes.
void PutTimestamp(std::span<uint8_t> buffer, size_t offset, TDateTime utc, int32_t biasMinutes);
void PutLongAd(std::span<uint8_t> buffer, size_t offset, uint32_t length, uint32_t block);
void PutShortAd(std::span<uint8_t> buffer, size_t offset, uint32_t length, uint32_t block);
void PutExtentAd(std::span<uint8_t> buffer, size_t offset, uint32_t length, uint32_t location);

// Everything the volume-level descriptors need.
struct TUdfVolumeInfo {
  QString label;
  TDateTime recordingTime = 0;  // UTC
  int32_t bias = 0;             // minutes, UTC = local + bias
  uint32_t firstSector = 0;     // F
  uint32_t partitionStart = 0;  // P
  uint32_t partitionEnd = 0;    // E
  uint32_t rootFileEntryBlock = 0;
  bool fsdTerminator = true;
  uint64_t nextUniqueId = 0;
  uint32_t fileCount = 0;
  uint32_t directoryCount = 0;
};

enum class TUdfVolumeDescriptor { Primary, ImplementationUse, Partition, LogicalVolume, UnallocatedSpace, Terminating };

TSector BuildVolumeRecognition(int index);  // 0 BEA01, 1 NSR02, 2 TEA01
TSector BuildAnchor(const TUdfVolumeInfo& info, uint32_t location);
TSector BuildVolumeDescriptor(const TUdfVolumeInfo& info, TUdfVolumeDescriptor which, uint32_t location);
TSector BuildIntegrity(const TUdfVolumeInfo& info, uint32_t location);
TSector BuildTerminating(uint32_t location);
TSector BuildFileSet(const TUdfVolumeInfo& info);

struct TUdfFileEntryInfo {
  bool directory = false;
  uint32_t block = 0;  // logical block of the entry
  uint16_t linkCount = 1;
  uint64_t informationLength = 0;
  uint32_t firstDataBlock = 0;
  uint64_t uniqueId = 0;
  TDateTime accessTime = 0, modificationTime = 0, attributeTime = 0;  // UTC
  int32_t bias = 0;
};
TSector BuildFileEntry(const TUdfFileEntryInfo& info);

// Bytes of a file identifier descriptor with a CS0 identifier of n bytes, padding included.
uint32_t FileIdentifierLength(size_t identifierBytes);
// Appends one file identifier descriptor; `startBlock` is the block in which it begins.
void AppendFileIdentifier(std::vector<uint8_t>& out, uint8_t characteristics, std::span<const uint8_t> identifier,
                          uint32_t icbBlock, uint32_t startBlock);
