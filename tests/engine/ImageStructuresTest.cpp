// Golden bytes of the ISO 9660, Joliet and UDF building blocks.

#include "Common/U_Exceptions.h"
#include "engine/image/U_IsoStructures.h"
#include "engine/image/U_UdfStructures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string Hex(std::span<const uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string Text(std::span<const uint8_t> bytes, size_t at, size_t size) {
  return std::string(reinterpret_cast<const char*>(bytes.data() + at), size);
}

uint32_t LE32(std::span<const uint8_t> b, size_t at) {
  // Only the top byte needs the cast: shifted by 24 as an int it could reach the sign bit, while
  // the lower three can't.
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
uint16_t LE16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

// Bit-by-bit CRC of ITU-T V.41, written independently of the table-driven one under test.
uint16_t BitwiseCrc(std::span<const uint8_t> data) {
  uint32_t crc = 0;
  for (uint8_t byte : data) {
    crc ^= static_cast<uint32_t>(byte) << 8;
    // Takes the highest bit first with the polynomial 0x1021 and a start value of 0. The mask is
    // needed because crc is 32 bits wide and would otherwise keep the bits shifted out of the
    // 16-bit result.
    for (int i = 0; i < 8; ++i) crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) & 0xFFFF : (crc << 1) & 0xFFFF;
  }
  return static_cast<uint16_t>(crc);
}

}  // namespace

TEST(IsoStructures, PrimaryDescriptorFields) {
  TIsoVD vd;
  vd.SetGmtOffset(4);
  vd.SetText(IsoVD::VolumeId, 32, QStringLiteral("My Disc 2"), TIsoCharSet::DCharacters);
  vd.SetText(IsoVD::SystemId, 32, QString::fromUtf8("Lïnux/x"), TIsoCharSet::ACharacters);
  vd.SetVolumeSpaceSize(0x01020304);
  vd.SetCommonFields();
  vd.SetPathTables(10, 257, 258);
  vd.SetDate(IsoVD::CreationDate, EncodeDateTime({2024, 3, 9, 17, 5, 42}));
  vd.SetDate(IsoVD::ExpirationDate, 0);
  const auto d = vd.Data();
  EXPECT_EQ(Hex(d.subspan(0, 8)), "0143443030310100");
  EXPECT_EQ(Text(d, IsoVD::VolumeId, 32), "MY DISC 2                       ");
  // The accented letter is not an a-character: a space; the solidus is one.
  EXPECT_EQ(Text(d, IsoVD::SystemId, 32), "L NUX/X                         ");
  // Numbers are stored twice, little-endian and then big-endian: 0x01020304 gives 04030201
  // followed by 01020304.
  EXPECT_EQ(Hex(d.subspan(IsoVD::VolumeSpaceSize, 8)), "0403020101020304");
  // Set size 1, sequence number 1 and block size 2048 (0x0800), each as a 16-bit number in both
  // byte orders.
  EXPECT_EQ(Hex(d.subspan(IsoVD::VolumeSetSize, 12)), "010000010100000100080800");
  // The table size 10 is in both orders, but each table's position is in one: 257 little-endian
  // (01010000) and 258 big-endian (00000102). The zeros after each stand for the optional second
  // copies.
  EXPECT_EQ(Hex(d.subspan(IsoVD::PathTableSize, 24)), "0a0000000000000a01010000000000000000010200000000");
  EXPECT_EQ(Text(d, IsoVD::CreationDate, 16), "2024030917054200");
  // The offset counts quarters of an hour, so 4 is one hour. It is only recorded; the digits
  // before it stay at 17:05:42.
  EXPECT_EQ(d[IsoVD::CreationDate + 16], 4);
  // A date of 0 means not specified: sixteen '0' characters and a zero offset byte, even though an
  // offset of 4 was set.
  EXPECT_EQ(Text(d, IsoVD::ExpirationDate, 16), "0000000000000000");
  EXPECT_EQ(d[IsoVD::ExpirationDate + 16], 0);
  EXPECT_EQ(d[IsoVD::FileStructureVersion], 1);
}

TEST(IsoStructures, JolietAndTerminator) {
  TIsoVD vd;
  vd.MakeSupplementary();
  vd.SetJolietText(IsoVD::VolumeId, 32, QString::fromUtf8("Été"));
  const auto d = vd.Data();
  EXPECT_EQ(d[IsoVD::Type], 2);
  EXPECT_EQ(Hex(d.subspan(IsoVD::EscapeSequences, 4)), "252f4000");
  // Joliet text is 16-bit big-endian, so the padding is the pair 00 20 and not two plain spaces.
  EXPECT_EQ(Hex(d.subspan(IsoVD::VolumeId, 8)), "00c9007400e90020");
  EXPECT_EQ(Hex(d.subspan(IsoVD::VolumeId + 30, 2)), "0020");

  TIsoVD terminator;
  terminator.MakeTerminator();
  EXPECT_EQ(Hex(terminator.Data().subspan(0, 8)), "ff43443030310100");
  // ASSERT stops at the first wrong byte, where EXPECT could report some two thousand of them.
  for (size_t i = 8; i < kSectorSize; ++i) ASSERT_EQ(terminator.Data()[i], 0) << i;
}

TEST(IsoStructures, CharacterModeTwoRefusesUnfitCharacters) {
  // Mode 2 throws where the default mode used above puts a space. The hyphen is an a-character but
  // no d-character; lower-case letters are raised and not refused.
  EXPECT_THROW(IsoCharacters(QStringLiteral("ab-c"), 8, TIsoCharSet::DCharacters, 2), EOrvError);
  EXPECT_EQ(IsoCharacters(QStringLiteral("ab-c"), 8, TIsoCharSet::ACharacters, 2), "AB-C    ");
}

TEST(IsoStructures, DirectoryAndPathTableRecords) {
  // A 12-character name with ";1": 14-byte identifier, 48-byte record, 54 with the system-use field.
  EXPECT_EQ(DirectoryRecordLength(14, false), 48u);
  EXPECT_EQ(DirectoryRecordLength(14, true), 54u);
  // The fixed part is 33 bytes and the total is made even: 33 + 1 is 34 already, while 33 + 14 =
  // 47 needs a pad byte.
  EXPECT_EQ(DirectoryRecordLength(1, false), 34u);

  TDirectoryRecord r;
  r.extent = 0x11223344;
  r.dataLength = 6144;
  r.date = RecordDate(EncodeDateTime({2024, 3, 9, 17, 5, 42}), -20);
  r.flags = IsoDirRecord::FlagMultiExtent;
  const std::string id = "VIDEO_TS.IFO;1";
  r.identifier.assign(id.begin(), id.end());
  std::vector<uint8_t> out;
  AppendDirectoryRecord(out, r);
  ASSERT_EQ(out.size(), 48u);
  // Length 0x30 = 48, then extent and data length in both byte orders. The date is 7c (124 years
  // after 1900), 03, 09, 11, 05, 2a and ec, which is -20 quarter hours. Flag 80 marks a
  // multi-extent file, and 0e is the identifier length.
  EXPECT_EQ(Hex(std::span(out).subspan(0, 33)),
            "3000443322111122334400180000000018007c030911052aec800000010000010e");
  EXPECT_EQ(Text(out, 33, 14), id);
  EXPECT_EQ(out[47], 0);

  std::vector<uint8_t> table;
  const uint8_t root[] = {0};
  const uint8_t name[] = {'A', 'U', 'D', 'I', 'O', '_', 'T', 'S'};
  AppendPathTableRecord(table, root, 259, 1, false);
  AppendPathTableRecord(table, name, 260, 1, true);
  // The last argument selects big-endian: extent 259 is 03010000 in the first record, 260 is
  // 00000104 in the second. The root's one-byte name gets a pad byte, the eight-byte name none.
  EXPECT_EQ(Hex(table), "01000301000001000000" "0800000001040001" "415544494f5f5453");
}

TEST(UdfStructures, CrcAndTag) {
  const std::string check = "123456789";
  EXPECT_EQ(UdfCrc(std::span(reinterpret_cast<const uint8_t*>(check.data()), check.size())), 0x31C3);

  TUdfVolumeInfo info;
  const TSector anchor = BuildAnchor(info, 256);
  // The tag holds id 2, version 2, checksum, CRC, CRC length 0x1f0 = 496 and location 256. Two
  // extents of 32768 bytes follow, at sectors 32 and 48.
  EXPECT_EQ(Hex(std::span(anchor).subspan(0, 32)),
            "02000200ce00000001d7f00100010000" "00800000200000000080000030000000");

  // A terminating descriptor: CRC over 496 zero bytes.
  const TSector term = BuildTerminating(17);
  EXPECT_EQ(LE16(term, UdfTag::CrcLength), 496);
  EXPECT_EQ(LE16(term, UdfTag::Crc), BitwiseCrc(std::span(term).subspan(16, 496)));
  uint8_t sum = 0;
  // The checksum is the sum of the tag's 16 bytes modulo 256 without byte 4, where it is stored
  // itself.
  for (int i = 0; i < 16; ++i)
    if (i != 4) sum = static_cast<uint8_t>(sum + term[i]);
  EXPECT_EQ(term[UdfTag::Checksum], sum);
}

TEST(UdfStructures, CompressedUnicode) {
  // The first byte gives the bits per character. One character above 0xFF, as in the next line,
  // moves the whole string to 16 bits (0x10).
  EXPECT_EQ(Hex(EncodeCs0(QString::fromUtf8("Aé"))), "0841e9");
  EXPECT_EQ(Hex(EncodeCs0(QString::fromUtf8("A日"))), "10004165e5");
  TSector s{};
  PutDstring(s, 0, 32, QStringLiteral("Label"));
  EXPECT_EQ(Hex(std::span(s).subspan(0, 6)), "084c6162656c");
  // The last byte of the field holds the used length including the leading 08: 1 + 5 = 6 here, and
  // 1 + 30 = 31 for the cut string.
  EXPECT_EQ(s[31], 6);
  PutDstring(s, 0, 32, QString(40, u'x'));  // cut to 30 characters
  EXPECT_EQ(s[31], 31);
  EXPECT_EQ(s[30], 'x');
}

TEST(UdfStructures, FileEntryExtentsAndChecksums) {
  struct Case {
    uint64_t size;
    uint32_t extents;
    uint16_t crcLength;
  };
  // An extent holds at most 524287 blocks, or 1073739776 bytes. Two of them make exactly
  // 2147479552; 4294967297 fills four and leaves 8193 bytes for a fifth. Each extent adds 8 bytes
  // to the CRC length, which starts at 292.
  const Case cases[] = {{0, 0, 292}, {1, 1, 300}, {2147479552, 2, 308}, {4294967297ull, 5, 332}};
  for (const Case& c : cases) {
    TUdfFileEntryInfo info;
    info.block = 40;
    info.firstDataBlock = 100;
    info.informationLength = c.size;
    info.uniqueId = 28;
    info.modificationTime = EncodeDateTime({2024, 3, 9, 17, 5, 42});
    info.bias = -60;
    const TSector fe = BuildFileEntry(info);
    SCOPED_TRACE(c.size);
    EXPECT_EQ(LE16(fe, 0), UdfTag::FileEntry);
    EXPECT_EQ(LE32(fe, UdfTag::Location), 40u);
    EXPECT_EQ(LE16(fe, UdfTag::CrcLength), c.crcLength);
    EXPECT_EQ(LE16(fe, UdfTag::Crc), BitwiseCrc(std::span(fe).subspan(16, c.crcLength)));
    EXPECT_EQ(LE32(fe, UdfFileEntry::AllocationDescriptorsLength), 8 * c.extents);
    EXPECT_EQ(LE16(fe, UdfFileEntry::LinkCount), 1);
    EXPECT_EQ(fe[UdfFileEntry::FileType], UdfFileEntry::TypeFile);
    EXPECT_EQ(LE32(fe, UdfFileEntry::ExtendedAttributesLength), 132u);
    // Timestamp: local time (UTC + 60 min), type 1 with offset +60.
    EXPECT_EQ(Hex(std::span(fe).subspan(UdfFileEntry::ModificationTime, 12)), "3c10e807030912052a000000");
    uint64_t total = 0;
    for (uint32_t e = 0; e < c.extents; ++e) {
      const size_t at = UdfFileEntry::AllocationDescriptors + 8 * e;
      EXPECT_EQ(LE32(fe, at + 4), 100 + e * 524287);
      total += LE32(fe, at);
    }
    EXPECT_EQ(total, c.size);
    // Extended attribute header and the two implementation use attributes with their checksums.
    EXPECT_EQ(LE16(fe, UdfFileEntry::ExtendedAttributes), UdfTag::ExtendedAttributeHeader);
    EXPECT_EQ(LE32(fe, UdfFileEntry::ExtendedAttributes + 12), 40u);
    for (size_t at : {UdfFileEntry::FreeEaSpaceAttribute, UdfFileEntry::CgmsInfoAttribute}) {
      const uint32_t length = LE32(fe, at + 8);
      uint32_t sum = 0;
      for (uint32_t i = 0; i < 48; ++i) sum += fe[at + i];
      // The checksum covers the 48 bytes before it and is cut to 16 bits.
      EXPECT_EQ(LE16(fe, at + 48), sum & 0xFFFF);
      EXPECT_EQ(length, at == UdfFileEntry::FreeEaSpaceAttribute ? 52u : 56u);
    }
  }
}

TEST(UdfStructures, FileIdentifierDescriptor) {
  std::vector<uint8_t> data;
  AppendFileIdentifier(data, UdfFileIdentifier::Directory | UdfFileIdentifier::Parent, {}, 2, 3);
  ASSERT_EQ(data.size(), 40u);  // the parent entry: 38 bytes padded to 40
  const auto name = EncodeCs0(QStringLiteral("VIDEO_TS"));
  AppendFileIdentifier(data, UdfFileIdentifier::Directory, name, 7, 3);
  ASSERT_EQ(data.size(), 40u + 48u);
  // Taken only after the second append, which may move the vector's memory. The name has 9 bytes
  // with its leading 08, so 38 + 9 = 47 is padded to 48.
  const std::span<const uint8_t> fid = std::span<const uint8_t>(data).subspan(40);
  EXPECT_EQ(LE16(fid, 0), UdfTag::FileIdentifier);
  EXPECT_EQ(LE16(fid, UdfTag::CrcLength), 32);
  EXPECT_EQ(LE16(fid, UdfTag::Crc), BitwiseCrc(fid.subspan(16, 32)));
  EXPECT_EQ(Hex(fid.subspan(16, 32)), "01000209" "00080000" "07000000" "0000" "000000000000" "0000" "08564944454f5f5453" "00");
}
