#pragma once
// Steps of a disc write that stand on their own: the size limits on the scanned files, the capacity
// check of the laid-out image, the names of the temporary repaired IFO files and the IFO
// check-and-fix of a laid-out DVD-Video tree (with the image laid out again when a substitute changed
// a file's sector count).

#include "Common/U_LogConsts.h"
#include "engine/image/U_ImageTree.h"
#include "engine/image/U_MemoryStream.h"

#include <cstdint>
#include <string>
#include <vector>

// Size limits on the 64-bit total of the scanned files.
constexpr uint64_t kSingleLayerFilesLimit = 4700364800ull;
constexpr uint64_t kDoubleLayerFilesLimit = 9399959552ull;

enum class TFilesSizeCheck { Fits, TooBigForMedia, TooBig };
// Above the single-layer limit unless the profile is 15h, 16h or 2Bh (double layer); above the
// double-layer limit for any profile.
TFilesSizeCheck CheckScannedFilesSize(uint64_t totalBytes, uint16_t profile);
// "Can't write: Size of scanned files is too big for that kind of media" / "... too big"; "" when it fits.
const char* FilesSizeMessage(TFilesSizeCheck check);

// True when the profile is a write-once DVD (DVD-R, DVD-R DL, DVD+R, DVD+R DL), whose drive is asked
// for its free blocks before a write: the capacity table's double-layer figure is more than a real
// DL disc holds.
bool ProfileNeedsFreeBlockCheck(uint16_t profile);
// The image fits when it is no larger than the profile's nominal capacity and, where the drive
// reported free blocks (freeBlocks >= 0), no larger than those.
bool ImageFitsMedium(uint64_t imageSectors, uint64_t nominalCapacity, int64_t freeBlocks);

// A name for the repaired IFO of title set n in `folder`, unique across engines and processes: the
// process id, a per-process sequence number and n, reserved by creating the file empty. Raises
// EOrvFileError when no file can be created there.
std::string MakeTempIfoName(const std::string& folder, int n);

struct TIfoCheckResult {
  bool ok = true;                      // false: an IFO holds bogus data (the write ends with result 9)
  std::vector<std::string> tempFiles;  // repaired IFOs written (deleted with their tree entries)
  bool relaidOut = false;              // a substitute changed a sector count, the image was laid out again
};

// Checks VIDEO_TS.IFO and VTS_nn_0.IFO (n = 1.. while the tree holds it) against the folder's layout,
// saves repaired ones to `tempFolder` and makes them the source of the IFO and BUP entries; a BUP that
// differs from its valid IFO is served from the IFO. Logs through `log` as the write sequence does.
// When a substitute's sector count differs from what the layout gave its entry, the tree is laid out
// again into `systemArea`.
TIfoCheckResult CheckAndFixTreeIfos(TImageTree& tree, TMemoryStream& systemArea, const std::string& tempFolder,
                                    const TLoggingObject& log);
