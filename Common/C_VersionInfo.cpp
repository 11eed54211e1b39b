/*
 * Finds the version note inside an ELF file and hands out its texts and numbers by name. LoadInfo
 * is the centre: TElfReader walks the section headers to the note's descriptor, NoteStrings splits
 * that into pairs, and the result is kept in m_strings with m_loaded set. The getters go through
 * Value, which loads first if nothing is loaded yet, and then shape the text by stripping
 * parentheses, reading hexadecimal or packing a version into 32 bits. A missing or malformed value
 * ends as an empty text or 0.
 */
#include "Common/C_VersionInfo.h"

#include <QLocale>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kSectionTypeNote = 7;
constexpr uint32_t kVersionNoteType = 1;
// The owner is compared with its closing NUL, which an ELF note counts in its name size: sizeof
// gives 4 here, not 3.
constexpr char kVersionNoteOwner[] = "Orv";
// No deliverable carries notes anywhere near this size; larger sections are not read.
constexpr uint64_t kMaxNoteSection = 1 << 20;
constexpr uint16_t kMaxSections = 4096;

// Reads the fields of an ELF file of either class and byte order, bounds-checked.
class TElfReader {
public:
  explicit TElfReader(const std::string& path) : m_in(path, std::ios::binary) {
    std::error_code error;
    m_size = fs::file_size(path, error);
    if (error) m_size = 0;
  }

  // The descriptor of the version note, or nothing when the file has none.
  std::optional<std::vector<char>> VersionNote() {
    std::array<unsigned char, 64> header{};
    if (!Read(0, header.data(), header.size())) return {};
    if (header[0] != 0x7F || header[1] != 'E' || header[2] != 'L' || header[3] != 'F') return {};
    if (header[4] != 1 && header[4] != 2) return {};
    if (header[5] != 1 && header[5] != 2) return {};
    // Both flags must be set before the first Field call: m_big decides how bytes are joined, and
    // m_wide picks the offsets.
    m_wide = header[4] == 2;
    m_big = header[5] == 2;
    const uint64_t sectionTable = m_wide ? Field(header.data() + 0x28, 8) : Field(header.data() + 0x20, 4);
    const uint64_t entrySize = Field(header.data() + (m_wide ? 0x3A : 0x2E), 2);
    const uint64_t count = std::min<uint64_t>(Field(header.data() + (m_wide ? 0x3C : 0x30), 2), kMaxSections);
    if (entrySize < (m_wide ? 64u : 40u)) return {};
    for (uint64_t i = 0; i < count; ++i) {
      std::array<unsigned char, 64> section{};
      // An unreadable section header ends the search, whereas an oversized or unreadable note
      // section below is only skipped.
      if (!Read(sectionTable + i * entrySize, section.data(), m_wide ? 64 : 40)) return {};
      if (Field(section.data() + 4, 4) != kSectionTypeNote) continue;
      const uint64_t offset = m_wide ? Field(section.data() + 24, 8) : Field(section.data() + 16, 4);
      const uint64_t size = m_wide ? Field(section.data() + 32, 8) : Field(section.data() + 20, 4);
      const uint64_t align = m_wide ? Field(section.data() + 48, 8) : Field(section.data() + 32, 4);
      if (size > kMaxNoteSection) continue;
      std::vector<unsigned char> notes(size);
      if (!Read(offset, notes.data(), notes.size())) continue;
      // Any alignment but 8, including 0 and 1, is taken as 4.
      if (auto found = FindNote(notes, align == 8 ? 8 : 4)) return found;
    }
    return {};
  }

private:
  bool Read(uint64_t offset, unsigned char* out, uint64_t length) {
    // Subtracting after the first test keeps the check from wrapping, which offset + length could
    // do with values taken from the file.
    if (offset > m_size || length > m_size - offset) return false;
    m_in.clear();
    m_in.seekg(static_cast<std::streamoff>(offset));
    m_in.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(length));
    return static_cast<uint64_t>(m_in.gcount()) == length;
  }

  uint64_t Field(const unsigned char* p, int bytes) const {
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) {
      // The bytes 12h 34h give 1234h in big-endian order, where the first byte gets the highest
      // shift, and 3412h otherwise.
      const int shift = m_big ? (bytes - 1 - i) * 8 : i * 8;
      value |= static_cast<uint64_t>(p[i]) << shift;
    }
    return value;
  }

  // Walks the notes in turn: a 12-byte head with name size, descriptor size and type, then name
  // and descriptor, each length rounded up to the alignment (5 becomes 8 at alignment 4). Lengths
  // are checked against what is left before use, so `at` never passes the end and the subtraction
  // in the loop test can't wrap.
  std::optional<std::vector<char>> FindNote(const std::vector<unsigned char>& notes, uint64_t align) const {
    auto padded = [align](uint64_t n) { return (n + align - 1) / align * align; };
    uint64_t at = 0;
    while (notes.size() - at >= 12) {
      const uint64_t nameSize = Field(notes.data() + at, 4);
      const uint64_t descSize = Field(notes.data() + at + 4, 4);
      const uint64_t type = Field(notes.data() + at + 8, 4);
      const uint64_t name = at + 12;
      if (padded(nameSize) > notes.size() - name) return {};
      const uint64_t desc = name + padded(nameSize);
      if (descSize > notes.size() - desc) return {};
      if (type == kVersionNoteType && nameSize == sizeof kVersionNoteOwner &&
          std::equal(kVersionNoteOwner, kVersionNoteOwner + sizeof kVersionNoteOwner, notes.begin() + name))
        return std::vector<char>(notes.begin() + desc, notes.begin() + desc + descSize);
      // Tested only after the match, so a wanted note that ends the section without its tail
      // padding is still found.
      if (padded(descSize) > notes.size() - desc) return {};
      at = desc + padded(descSize);
    }
    return {};
  }

  std::ifstream m_in;
  uint64_t m_size = 0;
  bool m_wide = false;
  bool m_big = false;
};

// "Name=value" pairs, each ended by a NUL.
std::map<std::string, std::string> NoteStrings(const std::vector<char>& desc) {
  std::map<std::string, std::string> strings;
  size_t start = 0;
  while (start < desc.size()) {
    size_t end = start;
    while (end < desc.size() && desc[end] != '\0') ++end;
    const std::string pair(desc.begin() + static_cast<std::ptrdiff_t>(start), desc.begin() + static_cast<std::ptrdiff_t>(end));
    // Only the first "=" splits, so "A=b=c" gives A the value "b=c". A pair without a name is
    // dropped, and emplace keeps the first of two equal names.
    if (size_t equals = pair.find('='); equals != std::string::npos && equals > 0)
      strings.emplace(pair.substr(0, equals), pair.substr(equals + 1));
    start = end + 1;
  }
  return strings;
}

std::string WithoutParentheses(std::string text) {
  std::erase_if(text, [](char c) { return c == '(' || c == ')'; });
  return text;
}

// The whole text must be hexadecimal digits: an empty text, a "0x" prefix, a stray character or a
// value over 32 bits gives 0.
uint32_t HexValue(const std::string& text) {
  uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  return error == std::errc() && end == text.data() + text.size() ? value : 0;
}

QLocale::Language LanguageOfPrimaryId(uint32_t primary) {
  switch (primary) {
    case 0x04: return QLocale::Chinese;
    case 0x07: return QLocale::German;
    case 0x09: return QLocale::English;
    case 0x0A: return QLocale::Spanish;
    case 0x0C: return QLocale::French;
    case 0x10: return QLocale::Italian;
    case 0x11: return QLocale::Japanese;
    case 0x13: return QLocale::Dutch;
    case 0x15: return QLocale::Polish;
    case 0x16: return QLocale::Portuguese;
    case 0x19: return QLocale::Russian;
    default: return QLocale::AnyLanguage;
  }
}

}  // namespace

uint32_t ParseVersionString(const std::string& text) {
  std::array<uint32_t, 5> parts{};
  size_t part = 0;
  for (size_t i = 0; i < text.size() && part < parts.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') parts[part] = parts[part] * 10 + static_cast<uint32_t>(c - '0');
    if (c == '.' || c == ',' || i + 1 == text.size()) ++part;
  }
  // The masks keep an oversized part out of its neighbour's bits: a release of 64 becomes 0, since
  // 64 << 10 lies just above the 16-bit mask. A fifth part is read but not packed.
  return (parts[0] << 24) | ((parts[1] << 16) & 0xFFFFFFu) | ((parts[2] << 10) & 0xFFFFu) | (parts[3] & 0x3FFu);
}

std::string PackedVersionToText(uint32_t packed) {
  return std::to_string(packed >> 24) + '.' + std::to_string((packed >> 16) & 0xFF) + '.' +
         std::to_string((packed >> 10) & 0x3F) + '.' + std::to_string(packed & 0x3FF);
}

std::string ProgramFileVersion() {
  static const std::string version = TVersionInfo().FileVersion();
  return version;
}

TCustomversion_Info::TCustomversion_Info() { Clear(); }

// The file name stays, because LoadInfo clears first and then reads the file under that name.
void TCustomversion_Info::Clear() {
  m_loaded = false;
  m_fileSize = 0;
  m_strings.clear();
}

void TCustomversion_Info::SetFileName(const std::string& name) {
  Clear();
  m_fileName = name;
  LoadInfo();
}

void TCustomversion_Info::UseProgramFile() {
  std::error_code error;
  // On Linux this link names the running executable. If it can't be read, the empty name makes
  // LoadInfo stop with nothing loaded.
  const fs::path exe = fs::read_symlink("/proc/self/exe", error);
  SetFileName(error ? std::string() : exe.string());
}

void TCustomversion_Info::LoadInfo() {
  Clear();
  std::error_code error;
  if (m_fileName.empty() || !fs::is_regular_file(m_fileName, error)) return;
  // Set before the note is looked for, so FileSize also answers for a file without version
  // information.
  m_fileSize = static_cast<int64_t>(fs::file_size(m_fileName, error));
  if (error) m_fileSize = 0;
  auto note = TElfReader(m_fileName).VersionNote();
  if (!note) return;
  auto strings = NoteStrings(*note);
  // Without a translation nothing else is taken, as a resource without one is unusable.
  if (strings.count("Translation") == 0) return;
  m_strings = std::move(strings);
  m_loaded = true;
}

void TCustomversion_Info::EnsureLoaded() {
  // m_loaded stays false after a load that found no usable note, so the next getter tries the file
  // again.
  if (!m_loaded) LoadInfo();
}

std::string TCustomversion_Info::Value(const char* name) {
  EnsureLoaded();
  auto found = m_strings.find(name);
  return found == m_strings.end() ? std::string() : found->second;
}

uint32_t TCustomversion_Info::FixedVersion(const char* name, bool low) {
  const uint32_t packed = ParseVersionString(Value(name));
  const uint32_t major = packed >> 24, minor = (packed >> 16) & 0xFF, release = (packed >> 10) & 0x3F;
  return low ? (release << 16) | (packed & 0x3FF) : (major << 16) | minor;
}

std::string TVersionInfo::FileVersion() { return WithoutParentheses(Value("FileVersion")); }

std::string TVersionInfo::ProductVersion() { return WithoutParentheses(Value("ProductVersion")); }

uint32_t TVersionInfo::FileType() { return HexValue(Value("FileType")); }

uint32_t TVersionInfo::LanguageCount() { return InfoLoaded() ? 1 : 0; }

uint32_t TVersionInfo::TranslationValue() {
  const uint32_t both = HexValue(Value("Translation"));
  // The note's text has the language in the high half, so the halves are swapped: "040904E4"
  // becomes 04E40409h.
  return (both >> 16) | (both << 16);
}

std::string TVersionInfo::LanguageName() {
  const uint32_t primary = TranslationValue() & 0x3FF;
  const QLocale::Language language = LanguageOfPrimaryId(primary);
  if (!InfoLoaded() || language == QLocale::AnyLanguage) return {};
  return QLocale::languageToString(language).toStdString();
}

// A text that is a plain number is returned directly. Otherwise the first comma becomes a dot, the
// first dot is kept as the decimal separator, and later dots, commas, spaces and letters are
// dropped: "2, 0, 13, 128" becomes "2. 0, 13, 128" and then "2.013128".
double TVersionInfo::VersionToFloat(const std::string& text) {
  if (text.empty()) return 0;
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error == std::errc() && end == text.data() + text.size()) return value;
  std::string work = text;
  if (size_t comma = work.find(','); comma != std::string::npos) work[comma] = '.';
  // The decimal separator here is always "."; its place is remembered so later dots can go.
  size_t separator = work.find('.');
  if (separator != std::string::npos && separator + 1 == work.size()) work += '0';
  std::string kept;
  for (size_t i = 0; i < work.size(); ++i) {
    // std::isalpha is undefined for negative values, which a plain char above 7Fh can be.
    const unsigned char c = static_cast<unsigned char>(work[i]);
    if (i != separator && (c == ' ' || c == ',' || c == '.' || std::isalpha(c))) continue;
    kept += work[i];
  }
  value = 0;
  auto [keptEnd, keptError] = std::from_chars(kept.data(), kept.data() + kept.size(), value);
  return keptError == std::errc() && keptEnd == kept.data() + kept.size() ? value : 0;
}
