#pragma once
// The checks and folder work of a new conversion job: free space on the working folder's volume,
// the DVD name, the guarded clearing of an existing DVD folder, the job's parameters from the
// settings, and the progress value.

#include "Common/U_LogConsts.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

class TMenuStorage;
class TMovranaSettings;
struct TConversionJobSettings;

namespace conversionjob {

using TTranslate = std::function<std::string(std::string_view)>;

// The mount point of the volume that holds `folder`, or of its nearest existing parent when the
// folder does not exist yet.
std::string MountPointOf(const std::string& folder);

// Free bytes on the working folder's volume (nearest existing parent); `enough` when at least
// `targetBytes` are free (equal is enough).
uint64_t WorkingFolderFreeSpace(const std::string& workingFolder);
inline bool EnoughFreeSpace(uint64_t freeBytes, int64_t targetBytes) {
  return targetBytes <= 0 || freeBytes >= static_cast<uint64_t>(targetBytes);
}

// The first source file's name without folder and extension, trimmed, trailing dots removed; "DVD"
// when that leaves nothing, "." or "..".
std::string DvdNameFromSource(const std::string& sourceFile);

// Empty when the DVD folder `dvdFolder` may have its content deleted; otherwise why not: an empty
// or dots-only DVD name, the working folder itself, "/", the home folder, or a folder that holds
// one of the project's `sources`.
std::string WhyDvdFolderIsNotDeletable(const std::string& dvdFolder, const std::string& workingFolder,
                                       const std::vector<std::string>& sources);

// The DVD folder of a job: the working folder + the DVD name, ending with "/".
std::string DvdFolderFor(const std::string& workingFolder, const std::string& dvdName);

// The DVD folder's "VIDEO_TS" exists and holds something: only then is the user asked before the
// folder is overwritten.
bool VideoTsHoldsFiles(const std::string& dvdFolder);

// What goes before a job writes its DVD folder: nothing, only a former disc's "VIDEO_TS" and
// "AUDIO_TS" (nobody was asked), or everything in it (the user said Yes to "All the content will be
// erased").
enum class TDvdFolderClearing { Nothing, DiscFolders, Everything };

// Clears the DVD folder as asked (after the check above) and makes its "AUDIO_TS" folder with all
// missing parents. False with `error` set when that fails.
bool PrepareDvdFolder(const std::string& dvdFolder, TDvdFolderClearing clearing, std::string& error);

// An "ORIGINAL" folder left in the DVD folder by an earlier job may hold the user's only copies of
// their sources: it is renamed beside the DVD folder ("<DVD name> ORIGINAL", numbered when that is
// taken), so this job neither burns nor deletes it. `movedTo` is the new name, empty when there was
// nothing to move; false with `error` set when it cannot be moved.
bool MoveEarlierOriginalAside(const std::string& dvdFolder, std::string& movedTo, std::string& error);

// A DVD folder held by the job that writes it: an exclusive lock on a file beside the folder, in
// its parent (so the lock reaches neither the disc nor the folder's removal after a burn). A crash
// releases the lock with the process; the holder removes the file when it lets go.
class TDvdFolderLock {
public:
  TDvdFolderLock() = default;
  ~TDvdFolderLock() { Release(); }
  TDvdFolderLock(const TDvdFolderLock&) = delete;
  TDvdFolderLock& operator=(const TDvdFolderLock&) = delete;

  // Lets go of a folder held before. False with `error` naming the folder when another job holds
  // it or the lock cannot be taken; nothing of the folder is touched.
  bool Acquire(const std::string& dvdFolder, std::string& error);
  void Release();
  bool Held() const { return m_fd >= 0; }
  // The lock file of a DVD folder: "." + the folder's name + ".lock" in its parent; for a name too
  // long for that, "." + the name cut + "." + 8 hex digits of a hash of the whole name + ".lock".
  static std::string LockFileFor(const std::string& dvdFolder);

private:
  int m_fd = -1;
  std::string m_file;
};

// One entry of the job's log block: an information line or a check item.
struct TJobLogEntry {
  TSeverity Severity = TSeverity::EVT_INFO;
  std::string Text;
  bool CheckItem = false;
  bool Checked = false;
  bool operator==(const TJobLogEntry&) const = default;
};

// The "Default burn settings" block, from the settings.
std::vector<TJobLogEntry> BurnSettingsBlock(const TMovranaSettings& settings);
// The "Menu settings" block, from the project's menu.
std::vector<TJobLogEntry> MenuSettingsBlock(const TMenuStorage& menu, const TTranslate& translate);
// The start of the "Encoding" block: quality and the engine log switch.
std::vector<TJobLogEntry> EncodingBlock(const TMovranaSettings& settings, const TTranslate& translate);

// The sizes of a prepared job, in bytes.
struct TJobSizes {
  int64_t Capacity = 0;
  int64_t Audio = 0;
  int64_t AvailableVideo = 0;  // what the video may take, the originals left out when they are added
  int64_t Sources = 0;
};
// The project size lines; `addOriginals` is cleared when the originals leave less than 1 GiB for
// the video (the video then takes their room).
std::vector<TJobLogEntry> ProjectSizeEntries(const TJobSizes& sizes, bool& addOriginals, const TTranslate& translate);

// The target size of the settings, in bytes.
int64_t TargetBytes(const TMovranaSettings& settings);
// The converter's parameters of a job writing into `dvdFolder` (ends with "/") with the project's
// menu; the callbacks are left to the caller.
TConversionJobSettings JobSettingsFor(const TMovranaSettings& settings, const std::string& dvdFolder,
                                      const TMenuStorage& menu);

// Done / Total as 0..65536 (32-bit floating point, rounded); 0 when Total is not positive.
int32_t ProgressValue(int64_t done, int64_t total);

}  // namespace conversionjob
