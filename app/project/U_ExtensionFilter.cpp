/*
 * Keeps groups and extension entries in the order of adding, and derives from them both the test
 * of a file name and the filter string of a dialog. FillFilter loads a row table: it finds or adds
 * the row's group, then adds an entry that points to that group. Entries hold plain pointers to
 * groups owned by the filter; since each group is allocated on its own, these stay valid while the
 * lists grow, until Clear. BuildFilter only reads this state, so it can be called repeatedly with
 * different masks and flags.
 */
#include "app/project/U_ExtensionFilter.h"


#include <QString>

#include <algorithm>
#include <cctype>

namespace {

// Texts that differ only in case count as equal here; the stable sorts below then leave them in
// their order of adding.
bool LessNoCase(const std::string& a, const std::string& b) {
  return QString::fromStdString(a).compare(QString::fromStdString(b), Qt::CaseInsensitive) < 0;
}

std::string JoinPatterns(const std::vector<std::string>& patterns) {
  std::string text;
  for (const std::string& pattern : patterns) text += (text.empty() ? "" : "; ") + pattern;
  return text;
}

struct TFilterLine {
  std::string Caption;
  std::vector<std::string> Patterns;
};

}  // namespace

bool TExtensionFilter::SameText(const std::string& a, const std::string& b) const {
  return QString::fromStdString(a).toCaseFolded() == QString::fromStdString(b).toCaseFolded();
}

// Pointers to groups and entries obtained earlier dangle after this; AllText and AnyText keep
// their values.
void TExtensionFilter::Clear() {
  m_entries.clear();
  m_groups.clear();
}

// Groups without a key all store 0, so 0 must not find the first of them.
TExtensiongroup* TExtensionFilter::FindGroupByKey(int32_t key) const {
  if (key == 0) return nullptr;
  for (const auto& group : m_groups)
    if (group->Key == key) return group.get();
  return nullptr;
}

TExtensiongroup* TExtensionFilter::FindGroupByName(const std::string& name) const {
  for (const auto& group : m_groups)
    if (SameText(group->Name, name)) return group.get();
  return nullptr;
}

// A key other than 0 decides the identity, and a group found by it is renamed; without a key the
// name decides. After AddGroup("X", 5), AddGroup("x", 0) returns the same group, now named "x"
// with key 0.
TExtensiongroup* TExtensionFilter::AddGroup(const std::string& name, int32_t key) {
  TExtensiongroup* group = key != 0 ? FindGroupByKey(key) : FindGroupByName(name);
  if (!group) group = m_groups.emplace_back(std::make_unique<TExtensiongroup>()).get();
  group->Name = name;
  group->Key = key;
  return group;
}

TExtensionEntry* TExtensionFilter::FindExtension(const std::string& extension) const {
  for (const auto& entry : m_entries)
    if (SameText(entry->Extension, extension)) return entry.get();
  return nullptr;
}

// An extension occurs once, without regard to case. With `replace` the existing entry is
// overwritten in place, so its position and address stay; without it the first one added wins.
// `group` may be null, or must belong to this filter's lifetime.
void TExtensionFilter::AddExtension(const std::string& extension, const std::string& description, int32_t mask,
                                    TExtensiongroup* group, bool replace) {
  if (extension.empty()) return;
  TExtensionEntry* entry = FindExtension(extension);
  if (entry && !replace) return;
  if (!entry) entry = m_entries.emplace_back(std::make_unique<TExtensionEntry>()).get();
  entry->Extension = extension;
  entry->Description = description;
  entry->Mask = mask;
  entry->Group = group;
}

// Compares byte by byte without regard to case; "?" takes one byte whatever it is, and reaching a
// "*" ends the comparison with a match. "mp?" matches "mp4" but not "mpeg", where one byte of the
// text is left over.
bool TExtensionFilter::MatchPattern(const std::string& text, const std::string& pattern) {
  size_t t = 0, p = 0;
  while (t < text.size() && p < pattern.size()) {
    if (pattern[p] == '*') return true;
    if (pattern[p] != '?' && std::tolower(static_cast<unsigned char>(pattern[p])) !=
                                 std::tolower(static_cast<unsigned char>(text[t])))
      return false;
    ++t;
    ++p;
  }
  return t == text.size() && p == pattern.size();
}

// A name that ends in a dot has an empty extension, which matches only an empty pattern, and
// AddExtension adds none of those.
bool TExtensionFilter::IsSupported(const std::string& fileName) const {
  const size_t dot = fileName.rfind('.');
  if (fileName.empty() || dot == std::string::npos) return false;
  const std::string extension = fileName.substr(dot + 1);
  for (const auto& entry : m_entries)
    if (MatchPattern(extension, entry->Extension)) return true;
  return false;
}

// Works in three steps: collect the lines, sort them, join them. An entry "mkv" described as
// "Matroska", with bfAnyFile and bfShowPatterns and AnyText "Any file", gives "Matroska
// (*.mkv)|*.mkv|Any file (*.*)|*.*".
std::string TExtensionFilter::BuildFilter(int32_t mask, int sortMode, uint32_t flags, int32_t key) const {
  // 15 sets the four low bits and so covers both kVideoMask (6) and kSubtitleMask (8).
  if (mask == 0) mask = 15;
  // One common bit is enough: an entry with mask 6 takes part for 2 but not for 8.
  const auto takesPart = [mask](const TExtensionEntry& entry) { return entry.Mask == 0 || (entry.Mask & mask) != 0; };
  const auto pattern = [](const TExtensionEntry& entry) { return "*." + entry.Extension; };
  std::vector<TFilterLine> lines;
  std::vector<std::string> all;
  if (flags & bfByGroup) {
    for (const auto& group : m_groups) {
      if (key != 0 && group->Key != key) continue;
      TFilterLine line{group->Name, {}};
      for (const auto& entry : m_entries)
        if (entry->Group == group.get() && takesPart(*entry)) line.Patterns.push_back(pattern(*entry));
      // A group without a matching entry gets no line, as its pattern part would be empty.
      if (line.Patterns.empty()) continue;
      // The patterns are copied before the line is moved away below.
      if (flags & bfAllSupported) all.insert(all.end(), line.Patterns.begin(), line.Patterns.end());
      lines.push_back(std::move(line));
    }
    // Entries without a group follow the groups, each on its own line, and are left out when one
    // group is asked for by key.
    if (key == 0) {
      for (const auto& entry : m_entries) {
        if (entry->Group || !takesPart(*entry)) continue;
        lines.push_back({entry->Description, {pattern(*entry)}});
        if (flags & bfAllSupported) all.push_back(pattern(*entry));
      }
    }
  } else {
    for (const auto& entry : m_entries) {
      if (!takesPart(*entry)) continue;
      std::string caption = entry->Description;
      // The caption falls back from the description to the group's name, then to the extension,
      // such as "srt files".
      if (caption.empty()) caption = entry->Group ? entry->Group->Name : entry->Extension + " files";
      lines.push_back({caption, {pattern(*entry)}});
      if (flags & bfAllSupported) all.push_back(pattern(*entry));
    }
  }
  const bool sortLines = sortMode == 1 || sortMode == 2;
  const bool sortPatterns = sortMode == 1 || sortMode == 3;
  if (sortPatterns) {
    std::stable_sort(all.begin(), all.end(), LessNoCase);
    for (TFilterLine& line : lines) std::stable_sort(line.Patterns.begin(), line.Patterns.end(), LessNoCase);
  }
  if (sortLines)
    std::stable_sort(lines.begin(), lines.end(), [](const TFilterLine& a, const TFilterLine& b) { return LessNoCase(a.Caption, b.Caption); });

  const auto caption = [flags](const std::string& text, const std::string& patterns) {
    return flags & bfShowPatterns ? text + " (" + patterns + ")" : text;
  };
  std::string result;
  // Added after the sorting, so the line for all supported files stays first in every sort mode.
  if ((flags & bfAllSupported) && !all.empty()) result += AllText + "|" + JoinPatterns(all) + "|";
  for (const TFilterLine& line : lines) {
    const std::string patterns = JoinPatterns(line.Patterns);
    result += caption(line.Caption, patterns) + "|" + patterns + "|";
  }
  if (flags & bfAnyFile) result += caption(AnyText, "*.*") + "|*.*|";
  // Each part above ends with "|", so the last one is cut; pop_back needs a string that is not
  // empty.
  if (!result.empty()) result.pop_back();
  return result;
}

// Groups are found by their translated name, so rows with the same group text share one group. All
// entries get the same mask, and of two rows with one extension the first counts.
void FillFilter(TExtensionFilter& filter, const std::vector<TExtensionRow>& rows, int32_t mask,
                const std::function<std::string(const std::string&)>& translate) {
  filter.Clear();
  filter.AllText = translate("All supported files");
  filter.AnyText = translate("Any file");
  for (const TExtensionRow& row : rows)
    filter.AddExtension(row.Extension, translate(row.Description), mask, filter.AddGroup(translate(row.Group), 0), false);
}

// Built at the first call and shared afterwards. Neighbouring rows with one group text become one
// line under bfByGroup: the two "Raw MPEG" rows give the patterns "*.mpeg; *.mpg".
const std::vector<TExtensionRow>& VideoExtensionRows() {
  static const std::vector<TExtensionRow> rows = {
      {"Audio Video Interleave files", "avi", "Windows AVI"},
      {"DVB (Sat) packetized MPEG", "ps", "DVB MPEG PS"},
      {"DVB (Sat) packetized MPEG", "ts", "DVB MPEG TS"},
      {"DVD Packetized MPEG", "vob", "DVD VOB"},
      {"Matroska", "mkv", "Matroska"},
      {"Raw MPEG", "mpeg", "MPEG"},
      {"Raw MPEG", "mpg", "MPEG"},
      {"Quicktime", "mov", "Quicktime"},
      {"Quicktime", "mp4", "Quicktime"},
      {"Quicktime", "m4a", "Quicktime"},
      {"Quicktime", "3gp", "Quicktime"},
      {"Windows Media", "wmv", "Windows Media Video"},
      {"Digital Video Recorder", "dvr-ms", "Microsoft Digital Video"},
      {"Digital Video Recorder", "tivo", "TiVo (experimental support)"},
      {"Xvid", "xvid", "Xvid"},
      {"Xvid", "Divx", "Xvid"},
  };
  return rows;
}

const std::vector<TExtensionRow>& SubtitleExtensionRows() {
  static const std::vector<TExtensionRow> rows = {
      {"Text-based subtitles", "srt", "SubRip"},
      {"Image-based subtitles", "sub", "DVD Subtitle"},
      {"Image-based subtitles", "idx", "DVD Subtitle"},
  };
  return rows;
}
