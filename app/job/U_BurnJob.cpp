/*
 * Supplies the burn phase with its texts, names and sizes, and clears up the DVD folder
 * afterwards. The functions share no state: each works from its arguments and, for size and
 * removal, from the disk as it is at the call. RemoveBurntFolder is the one that deletes; it
 * relies on the check in the conversion job code, whose source list SourceFilesOf can supply. The
 * last part is a burn dialog without a window, which starts a burn with no questions asked.
 */
#include "app/job/U_BurnJob.h"

#include "app/services/D_ShellServices.h"
#include "app/job/U_ConversionJob.h"
#include "app/job/U_EngineBase.h"
#include "app/project/U_VTHelper.h"

#include <filesystem>
#include <strings.h>

namespace burnjob {

std::string BurnResultText(int32_t result) {
  // The result code is the index, so the order of the texts must not change.
  static const char* const kTexts[] = {
      "Write init ok - write process has started",
      "Write Failed - No files in the folder",
      "Write Failed - IFO / BUP missing",
      "Write Failed - IFO contains invalid data. Will not work on some dvd players",
      "Write Failed - Cannot get access to files",
      "Write Failed - Files are too big to fit on a DVD+/-R(W)",
      "Write Failed - Media is not ready to be written",
      "Write Failed - Erasure of RW media failed",
      "Write Failed - Not enough space in temp folder",
      "Write Failed - Image cannot be built (out of space?)",
      "Write Failed - Media formatting failed",
      "Write Failed - Device is busy",
      "Write Failed - initialization of writing device failed",
      "Write Failed - Failed to start data buffering (out of memory?)",
      "Write Failed - Bad Media",
      "Write maybe good but finalization process has failed",
      "Write Failed - write error or aborted by user",
      "Writing sucessfully completed",
  };
  if (result < 0 || result >= int32_t(std::size(kTexts))) return "Unknown write completion status";
  return kTexts[result];
}

std::string VolumeNameFor(const std::string& dvdFolder, const std::string& menuTitle, bool useMenuTitle) {
  if (useMenuTitle && !menuTitle.empty()) return menuTitle;
  // The root's "/" goes where a drive part would.
  std::string path = dvdFolder.starts_with("/") ? dvdFolder.substr(1) : dvdFolder;
  // Walks from the last folder upwards: "/videos/Trip/VIDEO_TS/" loses its slashes, VIDEO_TS is
  // passed over in any letter case, and "Trip" is returned. The path gets shorter on each round,
  // so the loop ends.
  while (!path.empty()) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    const size_t slash = path.rfind('/');
    std::string component = slash == std::string::npos ? path : path.substr(slash + 1);
    path = slash == std::string::npos ? std::string() : path.substr(0, slash);
    if (component.empty()) continue;
    if (strcasecmp(component.c_str(), "VIDEO_TS") != 0) return component.substr(0, 32);
  }
  return {};
}

uint32_t FolderSectors(const std::string& folder) {
  // Summed in 64 bits and divided once at the end, so two files of 1500 bytes give 3000 >> 11 = 1
  // sector, not 0. A folder that cannot be opened gives 0.
  uint64_t bytes = 0;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(
           folder, std::filesystem::directory_options::skip_permission_denied, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    std::error_code ignored;
    if (it->is_regular_file(ignored)) bytes += it->file_size(ignored);
  }
  return uint32_t(bytes >> 11);
}

std::vector<std::string> SourceFilesOf(const TVideo_segments_collection& project) {
  std::vector<std::string> files;
  for (int t = 0; t < project.Count(); ++t)
    for (int f = 0; f < project.Items(t)->FileSet.Count(); ++f)
      for (int a = 0; a < project.Items(t)->FileSet.Items(f)->Cluster.Count(); ++a)
        files.push_back(project.Items(t)->FileSet.Items(f)->Cluster.GetAtom(a).FileName());
  return files;
}

std::string RemoveBurntFolder(const std::string& dvdFolder, const std::string& workingFolder,
                              const std::vector<std::string>& sources, std::vector<std::string>& removed) {
  removed.clear();
  // Comes before the first deletion, so a refusal leaves the disk untouched.
  std::string why = conversionjob::WhyDvdFolderIsNotDeletable(dvdFolder, workingFolder, sources);
  if (!why.empty()) return why;
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path folder(dvdFolder);
  if (!fs::is_directory(folder / "VIDEO_TS", error)) {
    // The VIDEO_TS folder itself was burnt.
    fs::remove_all(folder, error);
    if (error) return error.message();
    removed.push_back(dvdFolder);
    return {};
  }
  for (const char* name : {"VIDEO_TS", "AUDIO_TS", "ORIGINAL"}) {
    const fs::path part = folder / name;
    // Looks at the link itself, not its target, so a dangling link is found too; remove_all then
    // deletes the link and leaves the target alone.
    if (!fs::exists(fs::symlink_status(part, error))) continue;
    fs::remove_all(part, error);
    // Parts deleted before the failure stay listed in removed.
    if (error) return error.message();
    removed.push_back(part.string());
  }
  // Other files keep the folder in place. When it goes, its path replaces the list of parts.
  if (fs::is_empty(folder, error) && fs::remove(folder, error)) removed = {dvdFolder};
  return {};
}

}  // namespace burnjob

namespace {

class TImmediateBurnStart : public IBurnDialog {
public:
  bool Execute(QWidget*, TBurningEngine* engine, char writerLetter, int64_t, const std::string&,
               TBurnChoices&) override {
    if (engine == nullptr) return false;
    // Letter 0 keeps the writer the engine already has.
    if (writerLetter != 0) engine->SetWriterBydosDevice(writerLetter);
    return true;
  }
};

}  // namespace

std::unique_ptr<IBurnDialog> CreateImmediateBurnStart() { return std::make_unique<TImmediateBurnStart>(); }
