#pragma once
// File kinds by extension: which names are video or subtitle files, and the filter strings of the
// file dialogs ("caption|patterns|caption|patterns").

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class TExtensiongroup {
public:
  std::string Name;
  int32_t Key = 0;  // 0: no key
};

class TExtensionEntry {
public:
  std::string Extension;  // without the dot; may hold "*" and "?"
  std::string Description;
  int32_t Mask = 0;  // a set of kinds; 0 = every kind
  TExtensiongroup* Group = nullptr;
};

class TExtensionFilter {
public:
  enum : uint32_t { bfAllSupported = 1, bfAnyFile = 2, bfByGroup = 4, bfShowPatterns = 8 };

  TExtensionFilter() = default;
  virtual ~TExtensionFilter() = default;
  TExtensionFilter(const TExtensionFilter&) = delete;
  TExtensionFilter& operator=(const TExtensionFilter&) = delete;

  std::string AllText = "All supported files";
  std::string AnyText = "Any files";

  // Equal without regard to case (Unicode case folding).
  virtual bool SameText(const std::string& a, const std::string& b) const;

  void Clear();
  TExtensiongroup* AddGroup(const std::string& name, int32_t key);
  TExtensiongroup* FindGroupByKey(int32_t key) const;
  TExtensiongroup* FindGroupByName(const std::string& name) const;
  TExtensionEntry* FindExtension(const std::string& extension) const;
  void AddExtension(const std::string& extension, const std::string& description, int32_t mask,
                    TExtensiongroup* group, bool replace);

  // The extension is what follows the last "." of the whole name.
  bool IsSupported(const std::string& fileName) const;
  static bool MatchPattern(const std::string& text, const std::string& pattern);
  // Mask 0 means 15; sort mode 0 none, 1 entries and patterns, 2 entries, 3 patterns.
  std::string BuildFilter(int32_t mask, int sortMode, uint32_t flags, int32_t key) const;

  int GroupCount() const { return static_cast<int>(m_groups.size()); }
  int EntryCount() const { return static_cast<int>(m_entries.size()); }
  const TExtensionEntry& Entry(int i) const { return *m_entries[static_cast<size_t>(i)]; }

private:
  std::vector<std::unique_ptr<TExtensiongroup>> m_groups;
  std::vector<std::unique_ptr<TExtensionEntry>> m_entries;
};

// The program's two filters, as rows in order of adding; every text goes through `translate`.
struct TExtensionRow {
  const char* Group;
  const char* Extension;
  const char* Description;
};
void FillFilter(TExtensionFilter& filter, const std::vector<TExtensionRow>& rows, int32_t mask,
                const std::function<std::string(const std::string&)>& translate);
const std::vector<TExtensionRow>& VideoExtensionRows();
const std::vector<TExtensionRow>& SubtitleExtensionRows();
constexpr int32_t kVideoMask = 6;
constexpr int32_t kSubtitleMask = 8;
