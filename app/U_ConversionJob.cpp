#include "app/U_ConversionJob.h"

#include "Common/U_Format.h"
#include "Common/U_UnicodeUtils.h"
#include "Common/Various_utils.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace conversionjob {

namespace {

fs::path NearestExisting(const std::string& folder) {
  std::error_code error;
  fs::path path = fs::absolute(folder.empty() ? fs::path(".") : fs::path(folder), error).lexically_normal();
  while (!path.empty() && !fs::exists(path, error)) {
    if (path == path.root_path()) break;
    path = path.parent_path();
  }
  return path.empty() ? fs::path("/") : path;
}

// The path without a trailing separator, "." and ".." resolved where the path exists.
fs::path Canonical(const std::string& name) {
  std::error_code error;
  fs::path path = fs::weakly_canonical(fs::absolute(name, error), error);
  std::string text = path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(text);
}

bool Inside(const fs::path& file, const fs::path& folder) {
  auto f = file.begin();
  for (auto d = folder.begin(); d != folder.end(); ++d, ++f)
    if (f == file.end() || *f != *d) return false;
  return true;
}

}  // namespace

std::string MountPointOf(const std::string& folder) {
  fs::path path = NearestExisting(folder);
  std::error_code error;
  path = fs::canonical(path, error);
  if (error) return "/";
  struct stat own {};
  if (stat(path.c_str(), &own) != 0) return "/";
  while (path != path.root_path()) {
    struct stat parent {};
    if (stat(path.parent_path().c_str(), &parent) != 0 || parent.st_dev != own.st_dev) break;
    path = path.parent_path();
  }
  return path.string();
}

uint64_t WorkingFolderFreeSpace(const std::string& workingFolder) {
  return DiskFreeSpace(NearestExisting(workingFolder).string());
}

std::string DvdNameFromSource(const std::string& sourceFile) {
  std::string name = WideExtractFileBaseName(sourceFile);
  size_t first = name.find_first_not_of(" \t");
  size_t last = name.find_last_not_of(" \t");
  name = first == std::string::npos ? std::string() : name.substr(first, last - first + 1);
  while (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

std::string WhyDvdFolderIsNotDeletable(const std::string& dvdFolder, const std::string& workingFolder,
                                       const std::vector<std::string>& sources) {
  fs::path folder = Canonical(dvdFolder);
  std::string leaf = fs::path(dvdFolder).lexically_normal().filename().string();
  if (leaf.empty()) leaf = fs::path(dvdFolder).lexically_normal().parent_path().filename().string();
  if (leaf.find_first_not_of(" .") == std::string::npos)
    return Format("The DVD folder \"%s\" has no name of its own; nothing is deleted", dvdFolder);
  if (folder == folder.root_path()) return Format("The DVD folder \"%s\" is the root folder; nothing is deleted", dvdFolder);
  if (folder == Canonical(workingFolder))
    return Format("The DVD folder \"%s\" is the working folder itself; nothing is deleted", dvdFolder);
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0' && folder == Canonical(home))
    return Format("The DVD folder \"%s\" is the home folder; nothing is deleted", dvdFolder);
  for (const auto& source : sources) {
    if (Inside(Canonical(source), folder))
      return Format("The DVD folder \"%s\" holds the source file \"%s\"; nothing is deleted", dvdFolder, source);
  }
  return {};
}

bool PrepareDvdFolder(const std::string& dvdFolder, bool clearContent, std::string& error) {
  std::error_code code;
  fs::path folder(dvdFolder);
  if (clearContent && fs::is_directory(folder, code)) {
    for (const auto& entry : fs::directory_iterator(folder, code)) {
      fs::remove_all(entry.path(), code);
      if (code) {
        error = Format("\"%s\" cannot be deleted: %s", entry.path().string(), code.message());
        return false;
      }
    }
  }
  fs::create_directories(folder / "AUDIO_TS", code);
  if (code) {
    error = Format("The folder \"%s\" cannot be made: %s", (folder / "AUDIO_TS").string(), code.message());
    return false;
  }
  return true;
}

int32_t ProgressValue(int64_t done, int64_t total) {
  if (total <= 0) return 0;
  float fraction = static_cast<float>(done) / static_cast<float>(total);
  long value = std::lround(fraction * 65536.0f);
  return static_cast<int32_t>(std::clamp<long>(value, 0, 65536));
}

}  // namespace conversionjob
