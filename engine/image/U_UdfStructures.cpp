/*
 * Builds the UDF descriptors of an image, most of them as whole sectors. Each sector builder
 * starts from a zeroed sector and writes only the fields that matter, so the small Put helpers may
 * leave unused bytes alone. FinishTag comes last in every tagged descriptor, because its CRC
 * covers the body and its checksum covers the CRC; a field changed afterwards makes the tag wrong.
 * Volume descriptors point to absolute sectors, while the file set, file entries and file
 * identifiers use block numbers counted from the start of the partition.
 */
#include "engine/image/U_UdfStructures.h"

#include "Common/U_Exceptions.h"
#include "engine/image/U_ByteFields.h"

#include <algorithm>

using namespace bytefields;

namespace {

// Suffixes fill the last 8 bytes of an entity identifier. The domain and revision suffixes begin
// with 2, 1, which is kUdfRevision in little-endian order, so these values have to change
// together.
constexpr std::array<uint8_t, 8> kImplementationSuffix = {0, 0, 1, 0, 0, 0, 0, 0};
constexpr std::array<uint8_t, 8> kIntegritySuffix = {5, 0, 1, 0, 0, 0, 0, 0};
constexpr std::array<uint8_t, 8> kDomainSuffix = {2, 1, 3, 0, 0, 0, 0, 0};
constexpr std::array<uint8_t, 8> kUdfRevisionSuffix = {2, 1, 0, 0, 0, 0, 0, 0};
constexpr std::array<uint8_t, 8> kNoSuffix = {};
constexpr std::string_view kImplementation = "*ORV Software";
constexpr uint16_t kUdfRevision = 0x0102;

// Entry i is the CRC of the single byte i for polynomial 0x1021, high bit first. For i = 1, seven
// shifts turn 0x0100 into 0x8000, and the eighth step gives 0x11021, cut to 0x1021. Bits above the
// low 16 never affect the 0x8000 test, so one cut at the end is enough.
std::array<uint16_t, 256> MakeCrcTable() {
  std::array<uint16_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t crc = i << 8;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1;
    table[i] = static_cast<uint16_t>(crc);
  }
  return table;
}

void PutImplementationId(std::span<uint8_t> b, size_t at) {
  PutEntityId(b, at, kImplementation, 0, kImplementationSuffix);
}

void PutDomainId(std::span<uint8_t> b, size_t at) { PutEntityId(b, at, "*OSTA UDF Compliant", 0, kDomainSuffix); }

// Packed DOS-style date of the volume set identifier: seconds/2, minute, hour, day, month, year-1980.
uint32_t PackedDate(TDateTime utc) {
  const TCivilTime t = DecodeDateTime(utc);
  // The year has seven bits, so dates before 1980 count as 1980 and dates after 2107 as 2107;
  // without the clamp a negative value would spill into every year bit.
  const uint32_t year = static_cast<uint32_t>(std::clamp(t.year - 1980, 0, 127));
  return (static_cast<uint32_t>(t.second) / 2) | (static_cast<uint32_t>(t.minute) << 5) |
         (static_cast<uint32_t>(t.hour) << 11) | (static_cast<uint32_t>(t.day) << 16) |
         (static_cast<uint32_t>(t.month) << 21) | (year << 25);
}

// An implementation use extended attribute; the header checksum is the byte sum of the attribute.
void PutImplementationUseAttribute(std::span<uint8_t> b, size_t at, uint32_t length, uint32_t useLength,
                                   std::string_view identifier) {
  namespace A = UdfImplementationUseAttribute;
  PutLE32(b, at + A::Type, A::TypeImplementationUse);
  Put8(b, at + A::Subtype, 1);
  PutLE32(b, at + A::Length, length);
  PutLE32(b, at + A::ImplementationUseLength, useLength);
  PutEntityId(b, at + A::Identifier, identifier, 0, kUdfRevisionSuffix);
  // The checksum field is still zero while the bytes are summed, so it does not count itself. This
  // holds only if the attribute is written once into zeroed bytes.
  uint32_t sum = 0;
  for (uint32_t i = 0; i < length; ++i) sum += b[at + i];
  PutLE16(b, at + A::HeaderChecksum, static_cast<uint16_t>(sum & 0xFFFF));
}

}  // namespace

// Starts from 0 and takes the high bit first, with one table lookup per byte; the table is built
// on the first call. No data gives 0, and the single byte 0x01 gives 0x1021.
uint16_t UdfCrc(std::span<const uint8_t> data) {
  static const std::array<uint16_t, 256> table = MakeCrcTable();
  uint16_t crc = 0;
  for (uint8_t byte : data) crc = static_cast<uint16_t>((crc << 8) ^ table[((crc >> 8) ^ byte) & 0xFF]);
  return crc;
}

// `size` counts the tag and the body, and `d` may be longer: bytes past `size` are not covered by
// the CRC. The body must be complete before the call.
void FinishTag(std::span<uint8_t> d, uint16_t identifier, uint32_t location, size_t size) {
  ORV_ASSERT(size >= UdfTag::Size && size <= d.size(), "descriptor of %u bytes", static_cast<uint64_t>(size));
  PutLE16(d, UdfTag::Identifier, identifier);
  PutLE16(d, UdfTag::Version, 2);
  Put8(d, UdfTag::Checksum, 0);
  Put8(d, UdfTag::Checksum + 1, 0);  // reserved
  PutLE16(d, UdfTag::SerialNumber, 0);
  // The CRC leaves out the tag itself: a 512-byte descriptor has a CRC length of 496.
  const auto crcLength = static_cast<uint16_t>(size - UdfTag::Size);
  PutLE16(d, UdfTag::Crc, UdfCrc(d.subspan(UdfTag::Size, crcLength)));
  PutLE16(d, UdfTag::CrcLength, crcLength);
  PutLE32(d, UdfTag::Location, location);
  uint8_t sum = 0;
  // The sum takes in the CRC, its length and the location, so it has to follow them. The
  // checksum's own byte is skipped, as a reader skips it too.
  for (size_t i = 0; i < UdfTag::Size; ++i)
    if (i != UdfTag::Checksum) sum = static_cast<uint8_t>(sum + d[i]);
  Put8(d, UdfTag::Checksum, sum);
}

// The first byte gives the bits per character, 8 or 16. A single character above 0xFF makes the
// whole text 16-bit: "DISC" takes 5 bytes, but 9 if one of its letters is replaced by a Greek one.
// Empty text still gives the lone byte 8.
std::vector<uint8_t> EncodeCs0(const QString& text) {
  const bool wide = std::any_of(text.begin(), text.end(), [](QChar c) { return c.unicode() > 0xFF; });
  std::vector<uint8_t> out;
  out.reserve(1 + static_cast<size_t>(text.size()) * (wide ? 2 : 1));
  out.push_back(wide ? 16 : 8);
  for (QChar c : text) {
    if (wide) out.push_back(static_cast<uint8_t>(c.unicode() >> 8));
    out.push_back(static_cast<uint8_t>(c.unicode() & 0xFF));
  }
  return out;
}

// maxBytes includes the leading width byte and must be at least 1, since the subtraction is
// unsigned. 31 bytes hold 30 narrow or 15 wide characters.
qsizetype Cs0CharacterLimit(const QString& text, size_t maxBytes) {
  const bool wide = std::any_of(text.begin(), text.end(), [](QChar c) { return c.unicode() > 0xFF; });
  return static_cast<qsizetype>((maxBytes - 1) / (wide ? 2 : 1));
}

// The last byte of the field holds the number of bytes used, width byte included: "DISC" in 32
// bytes is 8, the four letters, zeros, then 5 at the end. Empty text leaves the field all zero,
// with no width byte.
void PutDstring(std::span<uint8_t> b, size_t at, size_t size, const QString& text) {
  CheckRoom(b, at, size);
  std::fill(b.begin() + static_cast<ptrdiff_t>(at), b.begin() + static_cast<ptrdiff_t>(at + size), 0);
  if (text.isEmpty()) return;
  // The limit is taken from the whole text. If its only wide character lies past the cut, the rest
  // is encoded in 8 bits and comes out shorter than the field allows, but it still fits.
  const QString cut = text.left(Cs0CharacterLimit(text, size - 1));
  const std::vector<uint8_t> encoded = EncodeCs0(cut);
  PutBytes(b, at, encoded);
  Put8(b, at + size - 1, static_cast<uint8_t>(encoded.size()));
}

// Writes the type and the name only; the rest of the 64 bytes must already be zero.
void PutCharSpec(std::span<uint8_t> b, size_t at) {
  CheckRoom(b, at, 64);
  Put8(b, at, 0);
  PutText(b, at + 1, "OSTA Compressed Unicode");
}

// The 32 bytes are 1 of flags, 23 of identifier and 8 of suffix, hence the limit of 23. A shorter
// identifier does not clear the bytes after it.
void PutEntityId(std::span<uint8_t> b, size_t at, std::string_view identifier, uint8_t flags,
                 std::array<uint8_t, 8> suffix) {
  ORV_ASSERT(identifier.size() <= 23, "entity identifier %s too long", identifier);
  CheckRoom(b, at, 32);
  Put8(b, at, flags);
  PutText(b, at + 1, identifier);
  PutBytes(b, at + 24, suffix);
}

void PutTimestamp(std::span<uint8_t> b, size_t at, TDateTime utc, int32_t biasMinutes) {
  CheckRoom(b, at, 12);
  if (utc == 0) {
    std::fill(b.begin() + static_cast<ptrdiff_t>(at), b.begin() + static_cast<ptrdiff_t>(at + 12), 0);
    return;
  }
  // The bias is what local time needs to become UTC, so it is subtracted here. The stored offset
  // has the opposite sign, as UDF counts minutes east of UTC.
  const TCivilTime t = DecodeDateTime(utc - biasMinutes / 1440.0);
  // The offset is a 12-bit two's complement number below the type 1 (local time) in the top four
  // bits. A bias of -120 gives 0x1078, a bias of 300 gives 0x1ED4.
  const auto east = static_cast<uint16_t>(-biasMinutes) & 0x0FFF;
  PutLE16(b, at, static_cast<uint16_t>(0x1000 | east));
  PutLE16(b, at + 2, static_cast<uint16_t>(t.year));
  Put8(b, at + 4, static_cast<uint8_t>(t.month));
  Put8(b, at + 5, static_cast<uint8_t>(t.day));
  Put8(b, at + 6, static_cast<uint8_t>(t.hour));
  Put8(b, at + 7, static_cast<uint8_t>(t.minute));
  Put8(b, at + 8, static_cast<uint8_t>(t.second));
  Put8(b, at + 9, 0);
  Put8(b, at + 10, 0);
  Put8(b, at + 11, 0);
}

// `block` is relative to partition reference 0. The top two bits of the length are the extent
// type, so a plain length must stay below 2^30; the 6 implementation use bytes are not written.
void PutLongAd(std::span<uint8_t> b, size_t at, uint32_t length, uint32_t block) {
  CheckRoom(b, at, 16);
  PutLE32(b, at, length);
  PutLE32(b, at + 4, block);
  PutLE16(b, at + 8, 0);
}

void PutShortAd(std::span<uint8_t> b, size_t at, uint32_t length, uint32_t block) {
  PutLE32(b, at, length);
  PutLE32(b, at + 4, block);
}

// Has the same bytes as a short allocation descriptor, but `location` is an absolute sector, not a
// block of the partition.
void PutExtentAd(std::span<uint8_t> b, size_t at, uint32_t length, uint32_t location) {
  PutLE32(b, at, length);
  PutLE32(b, at + 4, location);
}

// The index gives the place in the sequence: BEA01 opens it, NSR02 names the standard and TEA01
// closes it. These sectors carry no descriptor tag, so FinishTag is not called.
TSector BuildVolumeRecognition(int index) {
  static constexpr std::string_view kIds[] = {"BEA01", "NSR02", "TEA01"};
  ORV_ASSERT(index >= 0 && index < 3, "recognition descriptor %d", index);
  TSector s{};
  Put8(s, UdfVolumeStructure::StructureType, 0);
  PutText(s, UdfVolumeStructure::StandardId, kIds[index]);
  Put8(s, UdfVolumeStructure::Version, 1);
  return s;
}

// The location goes only into the tag; anchors built from the same info at different sectors point
// to the same two sequences.
TSector BuildAnchor(const TUdfVolumeInfo& info, uint32_t location) {
  TSector s{};
  PutExtentAd(s, UdfAnchor::MainSequence, UdfLayout::SequenceBytes, info.firstSector + UdfLayout::MainSequence);
  PutExtentAd(s, UdfAnchor::ReserveSequence, UdfLayout::SequenceBytes,
              info.firstSector + UdfLayout::ReserveSequence);
  FinishTag(s, UdfTag::AnchorPointer, location, UdfAnchor::Size);
  return s;
}

// The location affects only the tag, so two calls with the same info give the same body for both
// sequences. Sequence numbers 0 to 4 follow the order of the cases; the terminating descriptor has
// none.
TSector BuildVolumeDescriptor(const TUdfVolumeInfo& info, TUdfVolumeDescriptor which, uint32_t location) {
  TSector s{};
  switch (which) {
    case TUdfVolumeDescriptor::Primary: {
      namespace F = UdfPrimaryVolume;
      PutLE32(s, F::SequenceNumber, 0);
      PutLE32(s, F::DescriptorNumber, 0);
      // 32 bytes hold 30 narrow or 15 wide characters, whereas the 128-byte fields below hold 126
      // or 63. A long label can therefore be cut here and stay whole there.
      PutDstring(s, F::VolumeId, 32, info.label);
      PutLE16(s, F::VolumeSequenceNumber, 1);
      PutLE16(s, F::MaxVolumeSequenceNumber, 1);
      PutLE16(s, F::InterchangeLevel, 2);
      PutLE16(s, F::MaxInterchangeLevel, 2);
      PutLE32(s, F::CharacterSetList, 1);
      PutLE32(s, F::MaxCharacterSetList, 1);
      // The identifier is eight hex digits of the recording time in UTC: 6 May 2024, 10:20:30
      // gives "58A6528F". Volumes recorded within the same two seconds share it.
      PutDstring(s, F::VolumeSetId, 128, QString::asprintf("%08X", PackedDate(info.recordingTime)));
      PutCharSpec(s, F::DescriptorCharset);
      PutCharSpec(s, F::ExplanatoryCharset);
      PutTimestamp(s, F::RecordingTime, info.recordingTime, info.bias);
      PutImplementationId(s, F::ImplementationId);
      FinishTag(s, UdfTag::PrimaryVolume, location, F::Size);
      break;
    }
    case TUdfVolumeDescriptor::ImplementationUse: {
      namespace F = UdfImplementationUseVolume;
      PutLE32(s, F::SequenceNumber, 1);
      PutEntityId(s, F::ImplementationId, "*UDF LV Info", 0, kUdfRevisionSuffix);
      PutCharSpec(s, F::LvInfoCharset);
      PutDstring(s, F::LogicalVolumeId, 128, info.label);
      PutImplementationId(s, F::LvInfoImplementationId);
      FinishTag(s, UdfTag::ImplementationUseVolume, location, F::Size);
      break;
    }
    case TUdfVolumeDescriptor::Partition: {
      namespace F = UdfPartition;
      PutLE32(s, F::SequenceNumber, 2);
      PutLE16(s, F::Flags, 1);
      PutLE16(s, F::Number, 0);
      PutEntityId(s, F::Contents, "+NSR02", 2, kNoSuffix);
      PutLE32(s, F::AccessType, 1);
      PutLE32(s, F::StartingLocation, info.partitionStart);
      // partitionEnd is the first sector after the partition: 300 to 1000 gives 700 blocks.
      PutLE32(s, F::Length, info.partitionEnd - info.partitionStart);
      PutImplementationId(s, F::ImplementationId);
      FinishTag(s, UdfTag::Partition, location, F::Size);
      break;
    }
    case TUdfVolumeDescriptor::LogicalVolume: {
      namespace F = UdfLogicalVolume;
      PutLE32(s, F::SequenceNumber, 3);
      PutCharSpec(s, F::DescriptorCharset);
      PutDstring(s, F::LogicalVolumeId, 128, info.label);
      PutLE32(s, F::LogicalBlockSize, kSectorSize);
      PutDomainId(s, F::DomainId);
      // The file set descriptor is block 0 of the partition. With a terminator the extent covers
      // two sectors, 4096 bytes, so that block 1 belongs to it.
      PutLongAd(s, F::FileSetLocation, info.fsdTerminator ? 2 * kSectorSize : kSectorSize, 0);
      PutLE32(s, F::MapTableLength, 6);
      PutLE32(s, F::NumberOfPartitionMaps, 1);
      PutImplementationId(s, F::ImplementationId);
      PutExtentAd(s, F::IntegritySequence, UdfLayout::IntegrityBytes, info.firstSector + UdfLayout::Integrity);
      // The table holds a single type 1 map of 6 bytes, which matches the table length above. Its
      // partition number must equal the one in the partition descriptor, 0; allocation descriptors
      // reach the partition through this map.
      Put8(s, F::PartitionMaps + UdfPartitionMap::Type, 1);
      Put8(s, F::PartitionMaps + UdfPartitionMap::Length, 6);
      PutLE16(s, F::PartitionMaps + UdfPartitionMap::VolumeSequenceNumber, 1);
      PutLE16(s, F::PartitionMaps + UdfPartitionMap::PartitionNumber, 0);
      FinishTag(s, UdfTag::LogicalVolume, location, F::Size);
      break;
    }
    case TUdfVolumeDescriptor::UnallocatedSpace:
      PutLE32(s, UdfUnallocatedSpace::SequenceNumber, 4);
      PutLE32(s, UdfUnallocatedSpace::NumberOfDescriptors, 0);
      FinishTag(s, UdfTag::UnallocatedSpace, location, UdfUnallocatedSpace::Size);
      break;
    case TUdfVolumeDescriptor::Terminating:
      FinishTag(s, UdfTag::Terminating, location, UdfTerminating::Size);
      break;
  }
  return s;
}

TSector BuildIntegrity(const TUdfVolumeInfo& info, uint32_t location) {
  namespace F = UdfIntegrity;
  TSector s{};
  PutTimestamp(s, F::RecordingTime, info.recordingTime, info.bias);
  PutLE32(s, F::IntegrityType, 1);
  PutLE64(s, F::NextUniqueId, info.nextUniqueId);
  PutLE32(s, F::NumberOfPartitions, 1);
  // 46 bytes are the 32 of the entity identifier, two 4-byte counts and three 2-byte revisions.
  PutLE32(s, F::ImplementationUseLength, 46);
  // With one partition each table has a single entry: no free blocks, and the size of the whole
  // partition.
  PutLE32(s, F::FreeSpaceTable, 0);
  PutLE32(s, F::SizeTable, info.partitionEnd - info.partitionStart);
  PutEntityId(s, F::ImplementationId, kImplementation, 0, kIntegritySuffix);
  PutLE32(s, F::NumberOfFiles, info.fileCount);
  PutLE32(s, F::NumberOfDirectories, info.directoryCount);
  PutLE16(s, F::MinReadRevision, kUdfRevision);
  PutLE16(s, F::MinWriteRevision, kUdfRevision);
  PutLE16(s, F::MaxWriteRevision, kUdfRevision);
  FinishTag(s, UdfTag::LogicalVolumeIntegrity, location, F::Size);
  return s;
}

TSector BuildTerminating(uint32_t location) {
  TSector s{};
  FinishTag(s, UdfTag::Terminating, location, UdfTerminating::Size);
  return s;
}

TSector BuildFileSet(const TUdfVolumeInfo& info) {
  namespace F = UdfFileSet;
  TSector s{};
  PutTimestamp(s, F::RecordingTime, info.recordingTime, info.bias);
  PutLE16(s, F::InterchangeLevel, 3);
  PutLE16(s, F::MaxInterchangeLevel, 3);
  PutLE32(s, F::CharacterSetList, 1);
  PutLE32(s, F::MaxCharacterSetList, 1);
  PutLE32(s, F::FileSetNumber, 0);
  PutLE32(s, F::FileSetDescriptorNumber, 0);
  PutCharSpec(s, F::LvIdCharset);
  PutDstring(s, F::LogicalVolumeId, 128, info.label);
  PutCharSpec(s, F::FileSetCharset);
  PutDstring(s, F::FileSetId, 32, info.label);
  PutLongAd(s, F::RootIcb, kSectorSize, info.rootFileEntryBlock);
  PutDomainId(s, F::DomainId);
  // Location 0 is the block within the partition, the same one the logical volume descriptor
  // points to.
  FinishTag(s, UdfTag::FileSet, 0, F::Size);
  return s;
}

TSector BuildFileEntry(const TUdfFileEntryInfo& info) {
  namespace F = UdfFileEntry;
  TSector s{};
  PutLE32(s, F::PriorDirectEntries, 0);
  PutLE16(s, F::StrategyType, 4);
  PutLE16(s, F::StrategyParameter, 0);
  PutLE16(s, F::MaxEntries, 1);
  Put8(s, F::FileType, info.directory ? F::TypeDirectory : F::TypeFile);
  PutLE16(s, F::IcbFlags, F::Flags);
  PutLE32(s, F::UserId, 0xFFFFFFFFu);
  PutLE32(s, F::GroupId, 0xFFFFFFFFu);
  PutLE32(s, F::Permissions, F::PermissionsReadExecute);
  PutLE16(s, F::LinkCount, info.linkCount);
  PutLE64(s, F::InformationLength, info.informationLength);
  // Rounds up to whole blocks: 2049 bytes count as 2, an empty file as 0.
  PutLE64(s, F::LogicalBlocksRecorded, (info.informationLength + kSectorSize - 1) / kSectorSize);
  PutTimestamp(s, F::AccessTime, info.accessTime, info.bias);
  PutTimestamp(s, F::ModificationTime, info.modificationTime, info.bias);
  PutTimestamp(s, F::AttributeTime, info.attributeTime, info.bias);
  PutLE32(s, F::Checkpoint, 1);
  PutImplementationId(s, F::ImplementationId);
  PutLE64(s, F::UniqueId, info.uniqueId);
  PutLE32(s, F::ExtendedAttributesLength, F::ExtendedAttributesBytes);

  // Extended attribute header, then the two implementation use attributes.
  namespace H = UdfExtendedAttributeHeader;
  std::span<uint8_t> header = std::span<uint8_t>(s).subspan(F::ExtendedAttributes, H::Size);
  PutLE32(header, H::ImplementationAttributesLocation, H::Size);
  PutLE32(header, H::ApplicationAttributesLocation, F::ExtendedAttributesBytes);
  // This inner tag covers just the header, so the attributes written after it do not disturb it.
  // They do lie in the body of the file entry, whose own tag must wait for them.
  FinishTag(header, UdfTag::ExtendedAttributeHeader, info.block, H::Size);
  PutImplementationUseAttribute(s, F::FreeEaSpaceAttribute, 52, 4, "*UDF FreeEASpace");
  PutImplementationUseAttribute(s, F::CgmsInfoAttribute, 56, 8, "*UDF DVD CGMS Info");

  uint32_t extents = 0;
  uint64_t remaining = info.informationLength;
  uint32_t block = info.firstDataBlock;
  // Splits the data into extents that follow each other on the image, so the contents must be
  // contiguous from firstDataBlock. Two full extents and one byte more give three descriptors, 24
  // bytes. An empty file gets no descriptor, and its firstDataBlock is not used.
  while (remaining > 0) {
    const auto length = static_cast<uint32_t>(std::min<uint64_t>(remaining, F::MaxExtentBytes));
    const size_t at = F::AllocationDescriptors + 8 * extents;
    ORV_ASSERT(at + 8 <= kSectorSize, "file of %u bytes needs too many extents", info.informationLength);
    PutShortAd(s, at, length, block);
    // Steps by a full extent even after a shorter one; only the last can be shorter, and the loop
    // ends there.
    block += F::MaxExtentBytes / kSectorSize;
    remaining -= length;
    ++extents;
  }
  PutLE32(s, F::AllocationDescriptorsLength, 8 * extents);
  // The covered size ends with the last descriptor in use, so the CRC length grows by 8 for each
  // extent.
  FinishTag(s, UdfTag::FileEntry, info.block, F::AllocationDescriptors + 8 * extents);
  return s;
}

// Rounds 38 fixed bytes plus the identifier up to a multiple of 4: 0 bytes give 40, 5 bytes give
// 44.
uint32_t FileIdentifierLength(size_t identifierBytes) {
  return (38 + static_cast<uint32_t>(identifierBytes) + 3) & ~3u;
}

// startBlock is the partition block in which the record begins, which the caller has to work out.
// Records are appended back to back without filling up the sector, so one may run into the next
// block. An empty identifier is accepted, as UDF uses for the parent entry.
void AppendFileIdentifier(std::vector<uint8_t>& out, uint8_t characteristics, std::span<const uint8_t> identifier,
                          uint32_t icbBlock, uint32_t startBlock) {
  namespace F = UdfFileIdentifier;
  ORV_ASSERT(identifier.size() <= F::MaxIdentifierBytes, "file identifier of %u bytes",
             static_cast<uint64_t>(identifier.size()));
  const uint32_t length = FileIdentifierLength(identifier.size());
  const size_t at = out.size();
  out.resize(at + length, 0);
  std::span<uint8_t> d(out.data() + at, length);
  PutLE16(d, F::Version, 1);
  Put8(d, F::Characteristics, characteristics);
  Put8(d, F::IdentifierLength, static_cast<uint8_t>(identifier.size()));
  PutLongAd(d, F::Icb, kSectorSize, icbBlock);
  PutLE16(d, F::ImplementationUseLength, 0);
  PutBytes(d, F::Identifier, identifier);
  FinishTag(d, UdfTag::FileIdentifier, startBlock, length);
}
