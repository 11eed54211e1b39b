#pragma once
// Helpers of the project tests: collected log lines and boxes, files of given sizes, a flat view of
// a project file, and a field-by-field comparison of two projects.

#include "app/project/U_ProjectFile.h"
#include "app/project/U_ProjectFiles.h"
#include "support/TestSupport.h"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace projecttest {

struct TRecorder {
  std::vector<std::pair<TSeverity, std::string>> Lines;
  std::vector<std::string> Boxes;

  // Connects the log and the warning box of the controller to this recorder.
  void Attach(TProjectFiles& files);
  bool Has(TSeverity severity, const std::string& text) const;
  int Count(TSeverity severity) const;
  std::string All() const;
};

void WriteSizedFile(const std::filesystem::path& path, size_t size);
// "path\to\leaf" -> text for every leaf element of a parsed file.
std::map<std::string, std::string> Flatten(const TXmlStorageNode& root);
std::map<std::string, std::string> FlattenFile(const std::filesystem::path& file);
// Every stored property of the two projects and menus is equal.
void ExpectSameProject(const TVideo_segments_collection& a, const TVideo_segments_collection& b);
void ExpectSameMenu(const TMenuStorage& a, const TMenuStorage& b);

// A SubRip file with `events` one-second events.
void WriteSrt(const std::filesystem::path& path, int events = 2);
// A VobSub pair with two streams (en, fr) of two events each; the ".sub" half holds no real units.
void WriteVobSub(const std::filesystem::path& subPath);

}  // namespace projecttest
