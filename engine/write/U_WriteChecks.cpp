/*
 * Decides before a burn whether files and image fit the disc, and repairs the IFO files of a
 * DVD-Video tree. The size checks are plain functions of their arguments. The repair loads each
 * IFO it finds, saves a corrected copy under a reserved temporary name and points the tree entries
 * at it, then lays the tree out again if a sector count changed. The tree must already have been
 * laid out, because the recorded sector counts are compared at the end.
 */
#include "engine/write/U_WriteChecks.h"

#include "Common/U_Exceptions.h"
#include "Common/U_Format.h"
#include "IFO/files/U_IFO.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

TFilesSizeCheck CheckScannedFilesSize(uint64_t totalBytes, uint16_t profile) {
  // The upper limit is tested first, so a total above it is TooBig on any disc. A total equal to a
  // limit fits. For example, 5,000,000,000 bytes is TooBigForMedia with profile 0x1B and Fits with
  // 0x2B.
  if (totalBytes > kDoubleLayerFilesLimit) return TFilesSizeCheck::TooBig;
  const bool doubleLayer = profile == 0x15 || profile == 0x16 || profile == 0x2B;
  if (totalBytes > kSingleLayerFilesLimit && !doubleLayer) return TFilesSizeCheck::TooBigForMedia;
  return TFilesSizeCheck::Fits;
}

const char* FilesSizeMessage(TFilesSizeCheck check) {
  switch (check) {
    case TFilesSizeCheck::Fits: return "";
    case TFilesSizeCheck::TooBigForMedia: return "Can't write: Size of scanned files is too big for that kind of media";
    case TFilesSizeCheck::TooBig: return "Can't write: Size of scanned files is too big";
  }
  return "";
}

bool ProfileNeedsFreeBlockCheck(uint16_t profile) {
  return profile == 0x11 || profile == 0x15 || profile == 0x16 || profile == 0x1B || profile == 0x2B;
}

bool ImageFitsMedium(uint64_t imageSectors, uint64_t nominalCapacity, int64_t freeBlocks) {
  if (imageSectors > nominalCapacity) return false;
  // A negative count means that no figure is known and leaves the nominal capacity as the one
  // limit. An image of 100 sectors with 90 free blocks is refused; with -1 it passes if the
  // capacity allows.
  return freeBlocks < 0 || imageSectors <= static_cast<uint64_t>(freeBlocks);
}

// Process id 0x1234, first call, n = 3 gives 00001234_1_VTS_3.IFO. The caller owns the empty file
// and has to delete it.
std::string MakeTempIfoName(const std::string& folder, int n) {
  static std::atomic<uint32_t> sequence{0};
  std::string base = folder;
  if (!base.empty() && base.back() != '/') base += '/';
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const std::string name =
        base + Format("%.8X_%u_VTS_%d.IFO", static_cast<uint32_t>(getpid()), sequence.fetch_add(1) + 1, n);
    // O_EXCL makes checking the name and creating the file one step, so two processes can't both
    // get it. A name already taken is retried with the next sequence number; other errors raise at
    // once.
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      close(fd);
      return name;
    }
    if (errno != EEXIST)
      throw EOrvFileError(Format("Cannot create file %s: %s", name, std::string(std::strerror(errno))));
  }
  throw EOrvFileError(Format("Cannot create a temporary IFO file in %s", folder));
}

namespace {

enum class TLoad { Valid, Empty, Bogus };

TLoad LoadIfo(TIfo& ifo, const TFileEntry& entry) {
  try {
    ifo.LoadFromFile(QString::fromStdString(entry.sourcePath));
  } catch (const EOrvError&) {
    // Unreadable, too large, or a table outside the file: nothing the check can repair.
    return ifo.Size() == 0 && entry.size == 0 ? TLoad::Empty : TLoad::Bogus;
  }
  if (ifo.IsValid()) return TLoad::Valid;
  return ifo.Size() == 0 ? TLoad::Empty : TLoad::Bogus;
}

// Saves the repaired IFO under a fresh temporary name and serves it for the IFO and its BUP.
void Substitute(TIfo& ifo, TFileEntry& ifoEntry, TFileEntry* bupEntry, const std::string& tempFolder, int n,
                TIfoCheckResult& result) {
  const std::string name = MakeTempIfoName(tempFolder, n);
  try {
    ifo.SaveToFile(QString::fromStdString(name));
  } catch (...) {
    // The name is not yet in tempFiles, so the reserved file would be left behind if it were not
    // removed here.
    unlink(name.c_str());
    throw;
  }
  result.tempFiles.push_back(name);
  ifoEntry.SetSourceFile(name, true);
  if (bupEntry) bupEntry->SetSourceFile(name, true);
}

}  // namespace

TIfoCheckResult CheckAndFixTreeIfos(TImageTree& tree, TMemoryStream& systemArea, const std::string& tempFolder,
                                    const TLoggingObject& log) {
  TIfoCheckResult result;
  std::vector<TFileEntry*> substituted;
  // Ends the whole check with the result so far. Temporary files from earlier repairs remain
  // listed in it, so the caller can still delete them.
  auto bogus = [&](const TFileEntry& entry) {
    log.LogF(TSeverity::EVT_ERROR, "%s contains bogus data and can't be repaired.", entry.longName.toStdString());
    result.ok = false;
    return result;
  };

  if (TFileEntry* vmg = tree.FindEntry(QStringLiteral("VIDEO_TS.IFO"))) {
    TFileEntry* bup = tree.FindEntry(QStringLiteral("VIDEO_TS.BUP"));
    TIfo ifo;
    bool repaired = false;
    try {
      // An empty VIDEO_TS.IFO is refused as well, whereas an empty title set IFO is just skipped
      // with a warning.
      if (LoadIfo(ifo, *vmg) != TLoad::Valid) return bogus(*vmg);
      repaired = ifo.CheckAndFix();
    } catch (const EOrvError&) {
      return bogus(*vmg);
    }
    if (repaired) {
      log.Log(TSeverity::EVT_WARNING, "VIDEO_TS.IFO/BUP reallocated to keep DVD VIDEO structure compatibility");
      // Runs outside the try block, so a failure to create or save the temporary file reaches the
      // caller as an exception and is not reported as bogus data.
      Substitute(ifo, *vmg, bup, tempFolder, 0, result);
      substituted.push_back(vmg);
      if (bup) substituted.push_back(bup);
    } else if (bup && !TFileEntry::SameContent(vmg, bup)) {
      log.Log(TSeverity::EVT_WARNING, "VIDEO_TS.BUP doesn't match VIDEO_TS.IFO. Regenerating BUP from IFO");
      // The IFO needed no repair, so the BUP is read from the IFO's own source and no temporary
      // file is made.
      bup->SetSourceFile(vmg->sourcePath, false);
      substituted.push_back(bup);
    }
  }

  for (int n = 1; n < 100; ++n) {
    TFileEntry* entry = tree.FindEntry(QString::fromStdString(Format("VTS_%.2d_0.IFO", n)));
    // The first missing number ends the search: with VTS_01 and VTS_03 but no VTS_02, just the
    // first is checked. An empty IFO doesn't end it.
    if (!entry) break;
    TFileEntry* bup = tree.FindEntry(QString::fromStdString(Format("VTS_%.2d_0.BUP", n)));
    const std::string name = entry->longName.toStdString();
    TIfo ifo;
    bool repaired = false;
    try {
      const TLoad load = LoadIfo(ifo, *entry);
      if (load == TLoad::Empty) {
        log.LogF(TSeverity::EVT_WARNING, "%s is empty.", name);
        continue;
      }
      if (load == TLoad::Bogus) return bogus(*entry);
      repaired = ifo.CheckAndFix();
    } catch (const EOrvError&) {
      return bogus(*entry);
    }
    if (repaired) {
      log.LogF(TSeverity::EVT_WARNING, "%s/BUP reallocated to keep DVD VIDEO structure compatibility", name);
      Substitute(ifo, *entry, bup, tempFolder, n, result);
      substituted.push_back(entry);
      if (bup) substituted.push_back(bup);
    } else if (bup && !TFileEntry::SameContent(entry, bup)) {
      log.LogF(TSeverity::EVT_WARNING, "%s doesn't match %s. Regenerating BUP from IFO", bup->longName.toStdString(),
               name);
      bup->SetSourceFile(entry->sourcePath, false);
      substituted.push_back(bup);
    }
  }

  // A substitute of another sector count moves every file behind it: lay the image out again.
  for (const TFileEntry* f : substituted)
    if (f->Sectors() != f->laidOutSectors) result.relaidOut = true;
  // One new layout after the loop covers every substitution. If it fails, ok becomes false while
  // relaidOut stays true.
  if (result.relaidOut && !tree.Layout(systemArea)) result.ok = false;
  return result;
}
