/*
 * Gathers stateless helpers for wrapping subtitle-like wide text, asking the file system about
 * space, sizes and folders, formatting sizes and times, comparing numbered names, and aligning or
 * converting numbers. They keep no state between calls, so no call order is needed. File-system
 * lookups report failure through return values such as 0 or a parent folder, while the minimum of
 * an empty array is an assertion failure.
 */
#include "Common/Various_utils.h"

#include "Common/U_Exceptions.h"

#include <QDesktopServices>
#include <QStandardPaths>
#include <QUrl>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <sys/statvfs.h>

// Only ASCII letters change, whatever the locale, so the bytes of multi-byte UTF-8 characters pass
// through intact.
char LowerCaseChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

namespace {

constexpr char32_t IdeographicSpace = U'\u3000';

bool IsWrapBlank(char32_t c) { return c == U' ' || c == IdeographicSpace; }

std::u32string TrimBlanks(const std::u32string& s) {
  size_t b = 0, e = s.size();
  while (b < e && IsWrapBlank(s[b])) ++b;
  while (e > b && IsWrapBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Scripts written without spaces, which may be broken between any two characters without a hyphen:
// CJK ideographs, kana, hangul and the full-width forms.
bool BreaksAnywhere(char32_t c) {
  return (c >= 0x2E80 && c <= 0x9FFF) ||    // radicals, CJK punctuation, kana, ideographs
         (c >= 0xAC00 && c <= 0xD7AF) ||    // hangul syllables
         (c >= 0xF900 && c <= 0xFAFF) ||    // compatibility ideographs
         (c >= 0xFF00 && c <= 0xFF60) ||    // full-width forms
         (c >= 0xFFE0 && c <= 0xFFE6) ||
         (c >= 0x20000 && c <= 0x3FFFF);    // supplementary ideographs
}

}  // namespace

void WrapWideText(std::u32string& text, const std::set<char32_t>& breaks, int width, std::u32string& line,
                  int limit) {
  width = std::max(width, 1);
  const auto length = static_cast<int64_t>(text.size());
  // Text that fits is handed over whole and untrimmed. Past this point width < length, so
  // text[width] is a valid index.
  if (width >= length) {
    line = text;
    text.clear();
    return;
  }
  auto isBreak = [&](int64_t index) { return breaks.count(text[index]) != 0; };
  int64_t j = width;
  int64_t i = width + 1;
  int64_t found = -1;
  // Searches outwards from the width, backward position first: for width 10 the order is 10, 11,
  // 9, 12, 8 and so on. `limit` is the last index tried forward; the backward side runs down to 0.
  while (j >= 0 || (i < length && i <= limit)) {
    if (j >= 0) {
      if (isBreak(j)) {
        found = j;
        break;
      }
      --j;
    }
    if (i < length && i <= limit) {
      if (isBreak(i)) {
        found = i;
        break;
      }
      ++i;
    } else if (j < 0) {
      break;
    }
  }
  if (found >= 0) {
    // The break character stays with the line unless it is a trimmed blank. At least one character
    // leaves the text even when the trimmed line is empty.
    line = TrimBlanks(text.substr(0, found + 1));
    text.erase(0, found + 1);
  } else {
    line = text.substr(0, width);
    if (!BreaksAnywhere(text[width - 1]) || !BreaksAnywhere(text[width])) line += U"-";
    text.erase(0, width);
  }
}

uint64_t DiskFreeSpace(const std::string& path) {
  // A folder that is yet to be created lies on the volume of its nearest existing parent.
  std::filesystem::path probe = path.empty() ? std::filesystem::path(".") : std::filesystem::path(path);
  std::error_code ec;
  // Climbs one folder at a time; a relative name ends at ".", an absolute one at the root, where
  // the parent equals the path itself and the loop must stop.
  while (!std::filesystem::exists(probe, ec)) {
    std::filesystem::path parent = probe.parent_path();
    if (parent.empty()) parent = ".";
    if (parent == probe) break;
    probe = parent;
  }
  struct statvfs info{};
  if (statvfs(probe.c_str(), &info) != 0) return 0;
  return static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
}

int64_t FileSizeByName(const std::string& name) {
  std::error_code ec;
  auto size = std::filesystem::file_size(name, ec);
  return ec ? 0 : static_cast<int64_t>(size);
}

bool ShellOpen(const std::string& target) {
  QUrl url = QUrl::fromUserInput(QString::fromStdString(target), QString(), QUrl::AssumeLocalFile);
  return url.isValid() && QDesktopServices::openUrl(url);
}

namespace {

// Collects the next run of blanks, tabs and digits from `pos`; blanks are dropped.
std::string NextNumericRun(const std::string& s, size_t& pos) {
  auto inRun = [](char c) { return c == '\t' || c == ' ' || (c >= '0' && c <= '9'); };
  while (pos < s.size() && !inRun(s[pos])) ++pos;
  std::string run;
  while (pos < s.size() && inRun(s[pos])) {
    if (s[pos] != ' ') run += s[pos];
    ++pos;
  }
  return run;
}

int64_t DecimalOrZero(const std::string& s) {
  // Eighteen digits always fit in int64_t; longer runs count as 0 instead of overflowing.
  if (s.empty() || s.size() > 18) return 0;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

int CompareNumberedNames(const std::string& a, const std::string& b) {
  size_t pa = 0, pb = 0;
  for (;;) {
    int64_t va = DecimalOrZero(NextNumericRun(a, pa));
    int64_t vb = DecimalOrZero(NextNumericRun(b, pb));
    if (va != vb) return va < vb ? -1 : 1;
    if (pa >= a.size() && pb >= b.size()) return 0;
  }
}

std::string ByteSizeToText(int64_t count) {
  if (count < 1024) return Format("%-4d %s", count, "b.");
  static const char* const units[] = {"Kb.", "Mb.", "Gb.", "Tb."};
  double x = static_cast<double>(count) / 1024.0;
  size_t unit = 0;
  while (x >= 1024.0 && unit < 3) {
    x /= 1024.0;
    ++unit;
  }
  // 1536 bytes give "1.5 Kb.". From 1000 to 1023 three significant digits would switch to exponent
  // form, so the value is cut to a whole number.
  if (x < 1000.0) return Format("%.3g %s", x, units[unit]);
  return Format("%u %s", static_cast<uint64_t>(std::trunc(x)), units[unit]);
}

std::string DurationToText(char separator, TDateTime time) {
  // Whole milliseconds of the day, then truncated to seconds: 62:05.999 shows as 62:05.
  double dayFraction = time - std::floor(time);
  // Rounding a fraction just below 1 can reach 86400000; the remainder brings it back to 0 instead
  // of showing 1440 minutes.
  int64_t totalSeconds = (std::llround(dayFraction * 86400000.0) % 86400000) / 1000;
  int64_t minutes = totalSeconds / 60;
  int64_t seconds = totalSeconds % 60;
  return Format("%.2d%s%.2d", minutes, std::string(1, separator), seconds);
}

std::string MyDocumentsFolder() {
  return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation).toStdString();
}

std::string NearestExistingFolder(const std::string& folder) {
  std::error_code error;
  std::filesystem::path path =
      std::filesystem::absolute(folder.empty() ? std::filesystem::path(".") : std::filesystem::path(folder), error)
          .lexically_normal();
  // A path naming a file also climbs, giving the folder that holds it.
  while (!path.empty() && !std::filesystem::is_directory(path, error)) {
    if (path == path.root_path()) break;
    path = path.parent_path();
  }
  return path.empty() ? std::string("/") : path.string();
}

// The alignment must be a power of two, as the mask clears the low bits: 13 with 8 gives 20, then
// 16.
uint32_t AlignUp(uint32_t value, uint32_t alignment) { return (value + alignment - 1) & ~(alignment - 1); }

int64_t AlignUp64(int64_t value, uint32_t alignment) {
  // The cast comes before the complement; a 32-bit mask would widen with zeros and clear the upper
  // half of the value.
  return (value + alignment - 1) & ~static_cast<int64_t>(alignment - 1);
}

int64_t MinInt64Array(std::span<const int64_t> values) {
  ORV_ASSERT(!values.empty(), "MinInt64Array of no values");
  return *std::min_element(values.begin(), values.end());
}

uint32_t ByteSwap32(uint32_t value) { return __builtin_bswap32(value); }

TDateTime UnixSecondsToDateTime(double secondsSinceEpoch) { return secondsSinceEpoch / 86400.0 + 25569.0; }

TDateTime NowAsDateTime() {
  auto now = std::chrono::system_clock::now();
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  time_t seconds = static_cast<time_t>(micros / 1000000);
  std::tm local{};
  localtime_r(&seconds, &local);
  // tm_gmtoff is the local offset from UTC in seconds, daylight saving included; microseconds keep
  // the fraction that localtime_r drops.
  return UnixSecondsToDateTime(static_cast<double>(micros) / 1e6 + static_cast<double>(local.tm_gmtoff));
}
