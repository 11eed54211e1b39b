/*
 * Builds the bytes of ISO 9660 and Joliet volume descriptors, directory records and path table
 * records, with the date and text conversions they need. TIsoVD holds one sector that starts as a
 * primary descriptor, can be turned into a supplementary one or a terminator, and takes its fields
 * at offsets the caller picks. The Append functions grow a caller's vector by one record, sized by
 * the matching length function, so sizes can be worked out before anything is written. SetDate and
 * RecordDate expect dates already in local time.
 */
#include "engine/image/U_IsoStructures.h"

#include "Common/U_Exceptions.h"
#include "engine/image/U_ByteFields.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>

using namespace bytefields;

namespace {

// Day 0 of TDateTime is 30 December 1899.
constexpr std::chrono::sys_days kDateTimeEpoch = std::chrono::sys_days(std::chrono::year(1899) / 12 / 30);

// Only upper case letters pass, so IsoCharacters folds a-z before asking. Space, '.' and ';' pass
// in both sets.
bool InSet(char16_t c, TIsoCharSet set) {
  if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '_' || c == '.' || c == ';') return true;
  if (set == TIsoCharSet::DCharacters) return false;
  static constexpr char16_t kMore[] = u"!\"%&'()*+,-/:<=>?@";
  // The array includes the literal's closing zero; testing m keeps a NUL in the text from matching
  // it.
  for (char16_t m : kMore)
    if (m && m == c) return true;
  return false;
}

}  // namespace

TCivilTime DecodeDateTime(TDateTime date) {
  using namespace std::chrono;
  // Rounded to the second so 23:59:59.9996 does not turn into a bogus 60th second.
  const auto totalSeconds = static_cast<int64_t>(std::llround(date * 86400.0));
  int64_t days = totalSeconds / 86400;
  int64_t rest = totalSeconds % 86400;
  // Division truncates toward zero, so a date before day 0 leaves a negative rest. For -0.25, days
  // 0 and rest -21600 become days -1 and rest 64800: 29 December 1899, 18:00.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  const year_month_day ymd(kDateTimeEpoch + std::chrono::days(days));
  TCivilTime t;
  t.year = static_cast<int>(ymd.year());
  t.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  t.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  t.hour = static_cast<int>(rest / 3600);
  t.minute = static_cast<int>(rest / 60 % 60);
  t.second = static_cast<int>(rest % 60);
  return t;
}

TDateTime EncodeDateTime(const TCivilTime& t) {
  using namespace std::chrono;
  const sys_days day = sys_days(year(t.year) / t.month / t.day);
  const auto days = (day - kDateTimeEpoch).count();
  return static_cast<double>(days) + (t.hour * 3600 + t.minute * 60 + t.second) / 86400.0;
}

// tm_gmtoff counts seconds east of UTC, hence the sign change: 7200 gives -120. It is the offset
// in force now, daylight saving included.
int32_t MachineTimeZoneBias() {
  const time_t now = time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return static_cast<int32_t>(-local.tm_gmtoff / 60);
}

TIsoVD::TIsoVD() {
  m_data[IsoVD::Type] = IsoVD::TypePrimary;
  PutText(m_data, IsoVD::StandardId, "CD001");
  m_data[IsoVD::Version] = 1;
}

void TIsoVD::MakeSupplementary() {
  m_data[IsoVD::Type] = IsoVD::TypeSupplementary;
  // Escape sequence "%/@": UCS-2 level 1.
  static constexpr uint8_t kUcs2Level1[] = {0x25, 0x2F, 0x40};
  PutBytes(m_data, IsoVD::EscapeSequences, kUcs2Level1);
}

// Wipes the whole sector first, so fields set earlier are lost.
void TIsoVD::MakeTerminator() {
  m_data.fill(0);
  m_data[IsoVD::Type] = IsoVD::TypeTerminator;
  PutText(m_data, IsoVD::StandardId, "CD001");
  m_data[IsoVD::Version] = 1;
}

void TIsoVD::SetText(size_t offset, size_t size, const QString& text, TIsoCharSet set) {
  PutText(m_data, offset, IsoCharacters(text, size, set, m_charMode));
}

void TIsoVD::SetJolietText(size_t offset, size_t size, const QString& text) {
  PutBytes(m_data, offset, JolietCharacters(text, size));
}

void TIsoVD::SetVolumeSpaceSize(uint32_t sectors) { PutBoth32(m_data, IsoVD::VolumeSpaceSize, sectors); }

// One size serves both tables, because their records differ only in byte order.
void TIsoVD::SetPathTables(uint32_t sizeBytes, uint32_t lSector, uint32_t mSector) {
  PutBoth32(m_data, IsoVD::PathTableSize, sizeBytes);
  PutLE32(m_data, IsoVD::LPathTable, lSector);
  PutBE32(m_data, IsoVD::MPathTable, mSector);
}

// 34 bytes is a record with a one-byte identifier and no system-use field (33 + 1); with system
// use it would be 40 and trip the assertion.
void TIsoVD::SetRootRecord(std::span<const uint8_t> record34) {
  ORV_ASSERT(record34.size() == 34, "root record of %u bytes", static_cast<uint64_t>(record34.size()));
  PutBytes(m_data, IsoVD::RootDirectoryRecord, record34);
}

void TIsoVD::SetDate(size_t offset, TDateTime localDate) {
  if (localDate == 0) {
    PutText(m_data, offset, "0000000000000000");
    Put8(m_data, offset + 16, 0);
    return;
  }
  const TCivilTime t = DecodeDateTime(localDate);
  // Fourteen digits of date and time plus "00" for the hundredths make 16; a year above 9999 makes
  // 17, which the assertion catches.
  const std::string digits =
      Format("%.4d%.2d%.2d%.2d%.2d%.2d00", t.year, t.month, t.day, t.hour, t.minute, t.second);
  ORV_ASSERT(digits.size() == 16, "date out of range: %s", digits);
  PutText(m_data, offset, digits);
  Put8(m_data, offset + 16, static_cast<uint8_t>(m_gmtOffset));
}

void TIsoVD::SetCommonFields() {
  PutBoth16(m_data, IsoVD::VolumeSetSize, 1);
  PutBoth16(m_data, IsoVD::VolumeSequenceNumber, 1);
  PutBoth16(m_data, IsoVD::LogicalBlockSize, kSectorSize);
  m_data[IsoVD::FileStructureVersion] = 1;
}

// Starts from a field of spaces and overwrites it only with fitting characters, so padding and
// replacement come out alike: "My-Disc" as d-characters in 10 bytes gives "MY DISC" and three
// spaces. Characters past the cut are dropped unchecked, even in mode 2.
std::string IsoCharacters(const QString& text, size_t size, TIsoCharSet set, int charMode) {
  std::string out(size, ' ');
  const size_t n = std::min<size_t>(size, static_cast<size_t>(text.size()));
  for (size_t i = 0; i < n; ++i) {
    char16_t c = text[static_cast<qsizetype>(i)].unicode();
    if (c >= 'a' && c <= 'z') c = static_cast<char16_t>(c - 'a' + 'A');
    if (InSet(c, set)) {
      out[i] = static_cast<char>(c);
    } else if (charMode == 2) {
      const std::string shown = text.mid(static_cast<qsizetype>(i), 1).toStdString();
      if (set == TIsoCharSet::ACharacters)
        throw EOrvError::Fmt("ISO rule : char at position %d (%s) in \"%s\" is not in the a-characters",
                             static_cast<int64_t>(i + 1), shown, text.toStdString());
      throw EOrvError::Fmt("ISO rule : char #%d (%s) in \"%s\" is not in the d-characters",
                           static_cast<int64_t>(i + 1), shown, text.toStdString());
    }
  }
  return out;
}

// Padding is the two-byte space 00 20. An odd size leaves the last byte zero: 37 bytes hold 18
// characters and one 0.
std::vector<uint8_t> JolietCharacters(const QString& text, size_t size) {
  std::vector<uint8_t> out(size);
  for (size_t i = 0; i + 1 < size; i += 2) {
    const auto index = static_cast<qsizetype>(i / 2);
    const char16_t c = index < text.size() ? text[index].unicode() : u' ';
    out[i] = static_cast<uint8_t>(c >> 8);
    out[i + 1] = static_cast<uint8_t>(c & 0xFF);
  }
  return out;
}

std::vector<uint8_t> Ucs2BigEndian(const QString& text) {
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(text.size()) * 2);
  for (QChar ch : text) {
    out.push_back(static_cast<uint8_t>(ch.unicode() >> 8));
    out.push_back(static_cast<uint8_t>(ch.unicode() & 0xFF));
  }
  return out;
}

std::array<uint8_t, 7> RecordDate(TDateTime localDate, int8_t gmtQuarterHours) {
  const TCivilTime t = DecodeDateTime(localDate);
  // One byte counts the years from 1900, so 2024 gives 124. Years outside 1900 to 2155 are pinned
  // to the nearer end; month and day stay as they are.
  const int years = std::clamp(t.year - 1900, 0, 255);
  return {static_cast<uint8_t>(years), static_cast<uint8_t>(t.month), static_cast<uint8_t>(t.day),
          static_cast<uint8_t>(t.hour), static_cast<uint8_t>(t.minute), static_cast<uint8_t>(t.second),
          static_cast<uint8_t>(gmtQuarterHours)};
}

// Records must have an even length and the fixed part is odd, so an even identifier gets a pad
// byte: 12 bytes give 33 + 12 + 1 = 46, or 52 with system use.
uint32_t DirectoryRecordLength(size_t identifierLength, bool systemUse) {
  uint32_t length = 33 + static_cast<uint32_t>(identifierLength);
  if (identifierLength % 2 == 0) ++length;
  if (systemUse) length += IsoDirRecord::SystemUseBytes;
  return length;
}

void AppendDirectoryRecord(std::vector<uint8_t>& out, const TDirectoryRecord& r) {
  ORV_ASSERT(!r.identifier.empty() && r.identifier.size() <= 222, "identifier of %u bytes",
             static_cast<uint64_t>(r.identifier.size()));
  const uint32_t length = DirectoryRecordLength(r.identifier.size(), r.systemUse);
  const size_t at = out.size();
  // The zero fill already supplies the pad and system-use bytes. The span is taken after the
  // resize, since growing may move the storage.
  out.resize(at + length, 0);
  std::span<uint8_t> rec(out.data() + at, length);
  Put8(rec, IsoDirRecord::Length, static_cast<uint8_t>(length));
  Put8(rec, IsoDirRecord::ExtAttrLength, 0);
  PutBoth32(rec, IsoDirRecord::Extent, r.extent);
  PutBoth32(rec, IsoDirRecord::DataLength, r.dataLength);
  PutBytes(rec, IsoDirRecord::RecordingDate, r.date);
  Put8(rec, IsoDirRecord::FileFlags, r.flags);
  PutBoth16(rec, IsoDirRecord::VolumeSequenceNumber, 1);
  Put8(rec, IsoDirRecord::IdentifierLength, static_cast<uint8_t>(r.identifier.size()));
  PutBytes(rec, IsoDirRecord::Identifier, r.identifier);
}

// The fixed part is even here, so it is an odd identifier that gets the pad byte: 1 byte gives 10,
// 8 bytes give 16.
uint32_t PathTableRecordLength(size_t identifierLength) {
  return 8 + static_cast<uint32_t>(identifierLength) + (identifierLength % 2);
}

void AppendPathTableRecord(std::vector<uint8_t>& out, std::span<const uint8_t> identifier, uint32_t extent,
                           uint16_t parentNumber, bool bigEndian) {
  ORV_ASSERT(!identifier.empty() && identifier.size() <= 255, "path table identifier of %u bytes",
             static_cast<uint64_t>(identifier.size()));
  const uint32_t length = PathTableRecordLength(identifier.size());
  const size_t at = out.size();
  out.resize(at + length, 0);
  std::span<uint8_t> rec(out.data() + at, length);
  Put8(rec, IsoPathRecord::IdentifierLength, static_cast<uint8_t>(identifier.size()));
  if (bigEndian) {
    PutBE32(rec, IsoPathRecord::Extent, extent);
    PutBE16(rec, IsoPathRecord::ParentNumber, parentNumber);
  } else {
    PutLE32(rec, IsoPathRecord::Extent, extent);
    PutLE16(rec, IsoPathRecord::ParentNumber, parentNumber);
  }
  PutBytes(rec, IsoPathRecord::Identifier, identifier);
}
