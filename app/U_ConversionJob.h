#pragma once
// The checks and folder work of a new conversion job: free space on the working folder's volume,
// the DVD name, the guarded clearing of an existing DVD folder, and the progress value.

#include <cstdint>
#include <string>
#include <vector>

namespace conversionjob {

// The mount point of the volume that holds `folder`, or of its nearest existing parent when the
// folder does not exist yet.
std::string MountPointOf(const std::string& folder);

// Free bytes on the working folder's volume (nearest existing parent); `enough` when at least
// `targetBytes` are free (equal is enough).
uint64_t WorkingFolderFreeSpace(const std::string& workingFolder);
inline bool EnoughFreeSpace(uint64_t freeBytes, int64_t targetBytes) {
  return targetBytes <= 0 || freeBytes >= static_cast<uint64_t>(targetBytes);
}

// The first source file's name without folder and extension, trimmed, trailing dots removed.
std::string DvdNameFromSource(const std::string& sourceFile);

// Empty when the DVD folder `dvdFolder` may have its content deleted; otherwise why not: an empty
// or dots-only DVD name, the working folder itself, "/", the home folder, or a folder that holds
// one of the project's `sources`.
std::string WhyDvdFolderIsNotDeletable(const std::string& dvdFolder, const std::string& workingFolder,
                                       const std::vector<std::string>& sources);

// Deletes what the DVD folder holds (after the check above) and makes its "AUDIO_TS" folder with
// all missing parents. False with `error` set when that fails.
bool PrepareDvdFolder(const std::string& dvdFolder, bool clearContent, std::string& error);

// Done / Total as 0..65536 (32-bit floating point, rounded); 0 when Total is not positive.
int32_t ProgressValue(int64_t done, int64_t total);

}  // namespace conversionjob
