#pragma once
// The pieces of a job's burn phase that need no window: the engine's result texts, the volume name of
// a DVD folder, its size in sectors, the list of the project's source files, and the guarded removal
// of a burnt DVD folder.

#include <cstdint>
#include <string>
#include <vector>

class TVideo_segments_collection;

namespace burnjob {

// The status text of an engine result code (untranslated); "Unknown write completion status" for a
// code outside 0..17.
std::string BurnResultText(int32_t result);

// Results that end the job: every code but 0 (the write has started).
inline bool ResultEndsJob(int32_t result) { return result != 0; }

// The menu title when asked for and not empty; else the nearest folder name of `dvdFolder` that is not
// "VIDEO_TS", cut to 32 characters; empty when there is none.
std::string VolumeNameFor(const std::string& dvdFolder, const std::string& menuTitle, bool useMenuTitle);

// Bytes of every file in the folder and its sub-folders, as 2048-byte sectors (rounded down, 32 bits).
uint32_t FolderSectors(const std::string& folder);

// The file names of every segment of every source of every title, in project order.
std::vector<std::string> SourceFilesOf(const TVideo_segments_collection& project);

// Removes what a burn wrote from. A folder that holds "VIDEO_TS": its "VIDEO_TS", "AUDIO_TS" and
// "ORIGINAL" folders, then the folder itself when it is left empty. A "VIDEO_TS" folder burnt by
// itself: that folder alone, never its siblings. Nothing is removed when the folder is one a new job
// would not clear (see conversionjob::WhyDvdFolderIsNotDeletable); the reason comes back, else an
// empty text. `removed` lists the folders that went, the DVD folder alone when it went whole.
std::string RemoveBurntFolder(const std::string& dvdFolder, const std::string& workingFolder,
                              const std::vector<std::string>& sources, std::vector<std::string>& removed);

}  // namespace burnjob
