// The write and erase sequences of the engine object: a queued write (DVD-Video folder, data folder,
// image file or host stream) or erase request taken from the timer tick through the checks, the
// image preparation, the write set-up, the sector ring buffer and the finalisation, each chain ending
// with code 9 and a result. Everything but ReadSectors and WriteSectors runs on the creating thread.

#include "engine/frame/U_EngineWrapper_Sequences.h"

#include "Common/U_Exceptions.h"
#include "Common/Various_utils.h"
#include "engine/drive/U_Devices.h"
#include "engine/drive/U_MediaIdentifier.h"
#include "engine/drive/U_MmcPages.h"
#include "engine/frame/U_mediastats.h"
#include "engine/frame/Various_utils.h"
#include "engine/image/U_ImageStream.h"
#include "engine/image/U_ImageTree.h"
#include "engine/write/U_Buffer.h"
#include "engine/write/U_LongOps.h"
#include "engine/write/U_SectorSink.h"
#include "engine/write/U_WriteChecks.h"
#include "engine/write/U_WriteEngine.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Integer division rounds up to whole groups of 16 sectors: 1 becomes 16, 16 stays 16 and 17
// becomes 32, while 0 stays 0.
int64_t RoundUp16(int64_t sectors) { return (sectors + 15) / 16 * 16; }

// "hh:nn:ss" of a duration.
std::string DurationText(int64_t milliseconds) {
  // A negative duration counts as zero. 3725000 ms gives 3725 s and so "01:02:05"; the hours are
  // not wrapped at 24.
  const int64_t s = std::max<int64_t>(milliseconds, 0) / 1000;
  return Format("%.2d:%.2d:%.2d", s / 3600, (s / 60) % 60, s % 60);
}

// Blocks the calling thread outright, so it serves the buffer's writer thread. Code on the
// creating thread waits through m_clock.Pause instead.
void SleepMs(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// A logging object whose lines go to the engine's log (from any thread).
class TEngineLogger : public TLoggingObject {
public:
  // The lambda keeps a reference to the host, and OnLog is also copied into the image tree, so the
  // host must outlive both this logger and every such copy.
  explicit TEngineLogger(IKroSequenceHost& host) {
    OnLog = [&host](const void*, TSeverity severity, std::string_view fmt, std::span<const TFormatArg> args) {
      host.Log(severity, FormatOrRaw(fmt, args));
    };
  }
};

// Runs each request as a chain of steps linked by callbacks. A write goes from StartPendingWrite,
// through an erase where the medium needs one, to StartBurn and the buffer threads; BufferEnd then
// starts the finalisation and FinalizationEnd closes the chain. Folder writes also pass through
// PrepareImage. A step that starts a long operation returns at once, so what the next step needs
// is kept in members, not locals.
class TKroWriteSequence : public IKroWriteSequence {
public:
  TKroWriteSequence(IKroSequenceHost& host, TEngineClock& clock, TWriteEngine& writeEngine);
  ~TKroWriteSequence() override;

  void StartPendingWrite(const std::string& source, const std::string& label, bool dvdVideo) override;
  void StartPendingBlank() override;
  bool BufferRunning() const override { return m_buffer.Running(); }
  // m_finalizing covers the moments around a finalisation when the finalizer itself does not
  // report running, so the engine does not look idle between the end of the data and
  // FinalizationEnd.
  bool LongOperationRunning() const override {
    return m_blank.Running() || m_writeEngine.FormatMedia().Running() || m_writeEngine.Finalizer().Running() ||
           m_finalizing;
  }
  void BufferPosition(int64_t& first, int64_t& written, int64_t& end) const override {
    first = m_buffer.FirstSector();
    written = m_buffer.WrittenPosition();
    end = m_buffer.EndSector();
  }
  void AbortBuffer() override { m_buffer.Abort(); }

private:
  // Tells the reader thread where its sectors come from. OpenImageSource sets it before the buffer
  // starts, and FreeImageSource puts it back to None.
  enum class TSource { None, Tree, File, Stream };

  void Finish(int status);
  void FinishAndEject(int status, bool eject);
  void EraseStartsForWrite();
  void PrepareImage();
  void StartBurn();
  bool ClaimDevice();
  void ReleaseDevice();
  void ReleaseAfterEarlyFailure();
  void AutoEject();
  void FreeImageSource();
  bool OpenImageSource(int64_t& sectors);
  void ReadSectors(uint8_t* address, int32_t& count, int32_t start, bool& last);
  void WriteSectors(uint8_t* address, int32_t& count, int32_t start, bool& last);
  void WaitAfterFirstWrite(TDeviceSink& sink);
  void BufferEnd(bool aborted);
  void FinalizationStart();
  void FinalizationEnd();
  void EraseCompleted();
  void SetFinalizeEvents(bool format);
  void TreeEvent(int64_t value, int kind);

  IKroSequenceHost& m_host;
  TEngineClock& m_clock;
  TWriteEngine& m_writeEngine;
  TEngineLogger m_logger;
  TBuffer m_buffer;
  TBlankMedia m_blank;

  TImageTree m_tree;
  TMemoryStream m_systemArea;
  std::unique_ptr<TImageStream> m_stream;
  TSource m_source = TSource::None;
  std::string m_imagePath;
  // -1 while no image file is open; FreeImageSource relies on this to close the descriptor exactly
  // once.
  int m_imageFd = -1;
  // Size of the image file when it was opened. Reads below it must succeed, reads beyond it are
  // filled with zeros.
  uint64_t m_imageBytes = 0;
  TKroStreamSource* m_streamSource = nullptr;
  TAbstractDevice* m_device = nullptr;  // the claimed device while a write runs

  // Tells EraseCompleted whether the erase that ended was a step of a write, which must go on, or
  // a request of its own.
  bool m_eraseForWrite = false;
  bool m_finalizing = false;
  // Set on the reader thread and read on the creating thread in BufferEnd, hence atomic.
  std::atomic<bool> m_readFailed{false};
  // Disc address of the image's first sector. The reader subtracts it to turn a disc address into
  // an image sector, and the average burn rate leaves it out of the sectors written.
  uint32_t m_firstLba = 0;
  uint8_t m_writeMode = 0;
  int64_t m_writeStartMs = 0, m_finalizeStartMs = 0;
  // Taken from the steady clock, so a change of the system time during a burn does not distort the
  // logged durations.
  Clock::time_point m_writeStart, m_finalizeStart;
};

// The callbacks wired here capture this, so the object must stay at one address for its whole
// life. The erase object starts without a device and gets the selected one before each start.
TKroWriteSequence::TKroWriteSequence(IKroSequenceHost& host, TEngineClock& clock, TWriteEngine& writeEngine)
    : m_host(host), m_clock(clock), m_writeEngine(writeEngine), m_logger(host), m_blank(nullptr, clock) {
  m_tree.OnLog = m_logger.OnLog;
  m_tree.OnProgress = [this](int64_t value, int kind) { TreeEvent(value, kind); };
  m_blank.quick = true;
  m_blank.OnStart = [this](const void*) {
    m_host.RaiseEvent(KRO_EVENT_BLANK_PROGRESS, 0);
    m_host.Log(TSeverity::EVT_INFO, "Erase start");
  };
  m_blank.OnProgress = [this](const void*, int progress, double, double) {
    m_host.RaiseEvent(KRO_EVENT_BLANK_PROGRESS, uintptr_t(progress));
  };
  m_blank.OnEnd = [this](const void*) { EraseCompleted(); };
  m_buffer.OnRead = [this](TBufferThread, uint8_t* p, int32_t& count, int32_t start, bool& last) {
    ReadSectors(p, count, start, last);
  };
  m_buffer.OnWrite = [this](TBufferThread, uint8_t* p, int32_t& count, int32_t start, bool& last) {
    WriteSectors(p, count, start, last);
  };
  m_buffer.OnStart = [this](int32_t, int32_t) { m_host.BufferStarted(); };
  m_buffer.OnEnd = [this](bool aborted) { BufferEnd(aborted); };
}

TKroWriteSequence::~TKroWriteSequence() {
  // With the events cleared first, stopping the buffer cannot run BufferEnd, which would start a
  // finalisation and raise events from an object that is being destroyed.
  m_buffer.OnEnd = nullptr;
  m_buffer.OnStart = nullptr;
  // Both threads end here: the reader may still be inside the image source, declared after the buffer
  // and so destroyed before it.
  m_buffer.Stop();
}

void TKroWriteSequence::TreeEvent(int64_t value, int kind) {
  // The finished layout reports progress 0, so the bar starts afresh before the TP_DATA values
  // arrive. Other kinds are ignored.
  if (kind == TP_SCAN_BEGIN) m_host.RaiseEvent(KRO_EVENT_TREE_SCAN, 0);
  else if (kind == TP_LAYOUT_DONE) m_host.RaiseEvent(KRO_EVENT_TREE_PROGRESS, 0);
  else if (kind == TP_DATA) m_host.RaiseEvent(KRO_EVENT_TREE_PROGRESS, uintptr_t(value));
}

// Common end of a request. The image source goes before the tree it was built on, and the status
// is stored before the event is raised, so a handler that asks for the write status already sees
// the result. Freeing twice is harmless, which lets callers release the source earlier.
void TKroWriteSequence::Finish(int status) {
  FreeImageSource();
  m_tree.Clear();  // repaired IFO copies go with their entries
  m_systemArea.Clear();
  m_host.SetWriteStatus(status);
  m_host.RaiseEvent(KRO_EVENT_FINISHED, uintptr_t(status));
}

// The result is reported before the tray opens, so a drive that refuses to eject cannot change it;
// the exception is dropped for that reason.
void TKroWriteSequence::FinishAndEject(int status, bool eject) {
  Finish(status);
  TAbstractDevice* device = m_host.SelectedDevice();
  if (eject && device) {
    try {
      device->OpenTray(true, 5);
    } catch (const std::exception&) {
    }
  }
}

// The write engine has a single set of events for formatting and for finalising, so they must be
// chosen before each of the two. Were the format set still in place during a finalisation,
// FinalizationEnd would not run and the request would never report its end.
void TKroWriteSequence::SetFinalizeEvents(bool format) {
  if (format) {
    m_writeEngine.OnFinalizeStart = [this](const void*) {
      m_host.RaiseEvent(KRO_EVENT_FORMAT_PROGRESS, 0);
      m_host.Log(TSeverity::EVT_INFO, "Format start");
    };
    m_writeEngine.OnFinalizeProgress = [this](const void*, int progress, double, double) {
      m_host.RaiseEvent(KRO_EVENT_FORMAT_PROGRESS, uintptr_t(progress));
    };
    m_writeEngine.OnFinalizeEnd = [this](const void*) { m_host.Log(TSeverity::EVT_INFO, "Format completed"); };
  } else {
    m_writeEngine.OnFinalizeStart = [this](const void*) { FinalizationStart(); };
    m_writeEngine.OnFinalizeProgress = [this](const void*, int progress, double, double) {
      m_host.RaiseEvent(KRO_EVENT_FINALIZE_PROGRESS, uintptr_t(progress));
    };
    m_writeEngine.OnFinalizeEnd = [this](const void*) { FinalizationEnd(); };
  }
}

// --- starting a request ---

void TKroWriteSequence::StartPendingWrite(const std::string& source, const std::string& label, bool dvdVideo) {
  // Busy stays set through all the preparation, so that the engine takes no second request.
  // StartBurn clears it once the running buffer does the same job.
  m_host.StopRequestTimer();
  m_host.SetBusy(true);
  m_host.SetWriteStatus(KRO_RESULT_OK);
  // Left over from an earlier write, this flag would make BufferEnd report the new one as failed.
  m_readFailed = false;
  m_eraseForWrite = false;
  m_host.Log(TSeverity::EVT_INFO, "Write started");

  if (m_host.ImageFileMode()) {
    m_streamSource = m_host.StreamSource();
    m_imagePath = source;
    const int status = m_host.GetMediaStatus();
    // Every status from MEDIA_NOT_READY upwards means there is no usable medium; MEDIA_NO_LAYER
    // needs its own test.
    if (status >= MEDIA_NOT_READY || status == MEDIA_NO_LAYER) return Finish(KRO_RESULT_NO_MEDIA);
    if (status == MEDIA_ERASABLE) {
      // Written media with these profiles skip the separate erase: PrepareForOverwrite in
      // StartBurn gets them ready. Other erasable media are blanked first, and EraseCompleted then
      // resumes the write.
      const uint16_t p = m_host.CurrentProfile();
      if (p == 0x12 || p == 0x13 || p == 0x14 || p == 0x1A || p == 0x43) return StartBurn();
      return EraseStartsForWrite();
    }
    return StartBurn();
  }

  m_streamSource = nullptr;
  // The size limits and the log lines below need the profile of the medium now in the drive.
  m_host.GetMediaStatus();
  std::string folder = source;
  // Drops one trailing separator, so "/data/film/" becomes "/data/film". A lone "/" is kept, since
  // cutting it would leave an empty path.
  if (!folder.empty() && (folder.back() == '\\' || (folder.back() == '/' && folder.size() > 1))) folder.pop_back();
  // The stream was built on the tree's entries, so it is released before they are cleared.
  m_stream.reset();
  m_tree.Clear();
  // An empty path would name the root of the file system, and a path that is no folder has nothing to
  // scan: both leave the tree empty.
  std::error_code error;
  if (!folder.empty() && std::filesystem::is_directory(folder, error)) {
    SetupFolderImage(m_tree, folder, dvdVideo);
    m_tree.Scan();
    if (dvdVideo) AddMissingAudioTs(m_tree);
  }
  // Only files count: a folder that holds nothing but empty subfolders ends here too.
  if (m_tree.FileCount() == 0) {
    m_host.LogF(TSeverity::EVT_ERROR, "Can't write: No files in the submitted path \"%s\".", folder);
    return Finish(KRO_RESULT_NO_FILES);
  }
  m_host.LogF(TSeverity::EVT_INFO, "Inserted media type : %s", ProfileName(m_host.CurrentProfile()));
  // The status was set to OK at the start, so another value here was stored meanwhile by something
  // the scan or its events called.
  if (m_host.GetWriteStatus() != KRO_RESULT_OK) {
    m_host.Log(TSeverity::EVT_ERROR, "Can't write: Burning layer has not yet signaled burning readiness.");
    return Finish(m_host.GetWriteStatus());
  }
  const uint64_t total = m_tree.TotalFileBytes();
  m_host.LogF(TSeverity::EVT_INFO, "Scanned files #%d, folder #%d - total size %d b. (%s)", m_tree.FileCount(),
                m_tree.FolderCount(), total, ByteSizeToText(int64_t(total)));
  // A first check on the bare file bytes, made before the layout is computed. StartBurn checks
  // again with the sectors of the finished image, which also holds the file system structures.
  const TFilesSizeCheck size = CheckScannedFilesSize(total, m_host.CurrentProfile());
  if (size != TFilesSizeCheck::Fits) {
    m_host.Log(TSeverity::EVT_ERROR, FilesSizeMessage(size));
    return Finish(KRO_RESULT_TOO_BIG);
  }
  m_tree.SetVolumeLabel(QString::fromStdString(label));
  m_tree.creationDate = m_tree.modificationDate = m_tree.Now();

  // Asked again because scanning a large folder takes time, in which the medium may have been
  // changed or removed.
  const int status = m_host.GetMediaStatus();
  if (status >= MEDIA_NOT_READY || status == MEDIA_NO_LAYER) return Finish(KRO_RESULT_NO_MEDIA);
  if (status == MEDIA_ERASABLE) {
    const uint16_t p = m_host.CurrentProfile();
    if (p == 0x12 || p == 0x13 || p == 0x14 || p == 0x1A) return PrepareImage();
    return EraseStartsForWrite();
  }
  PrepareImage();
}

// Starts erasing a written medium before the write; when it cannot start, the request ends.
void TKroWriteSequence::EraseStartsForWrite() {
  // The flag is set before Start, so that EraseCompleted takes the write branch however soon the
  // erase ends. Without a selected device nothing is started, and the request ends as a failed
  // erase, just as after an exception.
  m_blank.SetDevice(m_host.SelectedDevice());
  m_eraseForWrite = true;
  bool started = false;
  try {
    started = m_host.SelectedDevice() && m_blank.Start();
  } catch (const std::exception& e) {
    m_host.Log(TSeverity::EVT_ERROR, e.what());
  }
  if (!started) {
    m_eraseForWrite = false;
    Finish(KRO_RESULT_ERASE_FAILED);
    AutoEject();
  }
}

void TKroWriteSequence::EraseCompleted() {
  if (!m_eraseForWrite) {
    // An erase asked for alone: its request already ended with 19.
    m_host.Log(TSeverity::EVT_INFO, m_blank.Succeeded() ? "Erase completed" : "Erase completed with an error");
    if (m_host.EjectAfterErase()) {
      if (TAbstractDevice* device = m_host.SelectedDevice()) {
        try {
          device->OpenTray(true, 5);
        } catch (const std::exception&) {
        }
      }
    }
    return;
  }
  m_eraseForWrite = false;
  // Gives the drive half a second to settle before its medium is examined again.
  m_clock.Pause(500);
  // The state of the medium decides here, not what the erase object reports: only a medium now
  // seen as blank is written.
  if (m_host.GetMediaStatus() != MEDIA_BLANK) {
    m_host.Log(TSeverity::EVT_INFO, "Erase completed but media is not ready to write. Nurning abandonned");
    ReleaseDevice();
    return Finish(KRO_RESULT_ERASE_NOT_READY);
  }
  m_host.Log(TSeverity::EVT_INFO, "Erase completed and media is ready to write");
  // A folder write kept its scanned tree during the erase, so only the layout and the checks after
  // it remain to be done.
  if (m_host.ImageFileMode()) StartBurn();
  else PrepareImage();
}

void TKroWriteSequence::PrepareImage() {
  m_systemArea.Clear();
  // Layout fills m_systemArea, which the IFO check and later the image stream both use, so it has
  // to come first.
  if (!m_tree.Layout(m_systemArea)) return Finish(KRO_RESULT_SETUP_FAILED);
  if (m_host.DvdVideoMode() && m_host.GetCheckAndFixIfo()) {
    const std::string folder = AppDataFolder();
    TIfoCheckResult result;
    // A folder that cannot be created is not an error by itself, but an exception from the check
    // counts as a failed check and stops the write before the drive is claimed.
    try {
      std::error_code ignored;
      std::filesystem::create_directories(folder, ignored);
      result = CheckAndFixTreeIfos(m_tree, m_systemArea, folder, m_logger);
    } catch (const std::exception& e) {
      m_host.Log(TSeverity::EVT_ERROR, e.what());
      result.ok = false;
    }
    if (!result.ok) return Finish(KRO_RESULT_BOGUS_IFO);
  }
  if (m_host.GetWriteStatus() == KRO_RESULT_OK) StartBurn();
}

// --- the burn ---

bool TKroWriteSequence::ClaimDevice() {
  // m_device is set only after a successful claim, so a non-null m_device means that the drive
  // still has to be released and unlocked.
  TAbstractDevice* device = m_host.SelectedDevice();
  if (!device) return false;
  bool claimed = false;
  try {
    claimed = device->Usable() && device->Claim();
    // Locks only follow a claim: a drive that belongs to another engine is left as it is.
    if (claimed) {
      device->LockVolume();
      device->LockTray();
    }
  } catch (const std::exception&) {
    claimed = false;
  }
  if (claimed) m_device = device;
  return claimed;
}

// For failures after the claim but before the buffer runs. Unlike ReleaseDevice it neither waits,
// closes anything on the medium nor ejects it. It also closes an image file that was opened and
// then rejected.
void TKroWriteSequence::ReleaseAfterEarlyFailure() {
  FreeImageSource();
  if (!m_device) return;
  try {
    m_device->Release();
    m_device->UnlockTray();
    m_device->UnlockVolume();
  } catch (const std::exception&) {
  }
  m_device = nullptr;
}

void TKroWriteSequence::ReleaseDevice() {
  // After a failed erase before a write nothing has been claimed yet, so the selected device is
  // used instead.
  TAbstractDevice* device = m_device ? m_device : m_host.SelectedDevice();
  m_device = nullptr;
  if (!device) return;
  try {
    device->Release();
    device->UnlockTray();
    device->UnlockVolume();
  } catch (const std::exception&) {
  }
  m_clock.Pause(500);
  // A DVD+RW may still be formatting in the background. The close has to come before the eject
  // below, because the drive can hold on to the disc until that format has stopped.
  if (m_host.CurrentProfile() == 0x1A) {
    bool closed = false;
    try {
      m_writeEngine.SetDevice(device);
      closed = m_writeEngine.CloseTrackSession().CloseFunction0();
    } catch (const std::exception&) {
    }
    if (!closed)
      m_host.Log(TSeverity::EVT_INFO,
                   "De-Icing DVD+RW has failed. Wait a few minutes before trying to eject this media, a background format is in progress");
  }
  AutoEject();
}

void TKroWriteSequence::AutoEject() {
  if (m_host.GetDontAutoEject()) return;
  if (TAbstractDevice* device = m_host.SelectedDevice()) {
    try {
      device->OpenTray(true, 5);
    } catch (const std::exception&) {
    }
  }
}

// Must not run while the reader thread is active, as that thread uses all of these without a lock.
// Repeated calls do no harm.
void TKroWriteSequence::FreeImageSource() {
  m_stream.reset();
  if (m_imageFd >= 0) close(m_imageFd);
  m_imageFd = -1;
  m_source = TSource::None;
  m_streamSource = nullptr;
}

bool TKroWriteSequence::OpenImageSource(int64_t& sectors) {
  // A stream source is picked up only in image file mode, so it has to be tested before the plain
  // file.
  if (m_streamSource) {
    m_source = TSource::Stream;
    sectors = RoundUp16(std::max<int32_t>(m_streamSource->totalSectors, 0));
    return true;
  }
  if (m_host.ImageFileMode()) {
    // The descriptor is not inherited by child processes. Opening a folder read-only succeeds too,
    // which is why the file type is checked as well.
    m_imageFd = open(m_imagePath.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (m_imageFd < 0 || fstat(m_imageFd, &st) != 0 || !S_ISREG(st.st_mode)) {
      const std::string reason = m_imageFd < 0 ? std::strerror(errno) : "not a regular file";
      m_host.LogF(TSeverity::EVT_ERROR, "Can't open image file \"%s\" (%s)", m_imagePath, reason);
      return false;
    }
    m_source = TSource::File;
    // A file of 5000 bytes gives 3 sectors, rounded up to 16.
    m_imageBytes = uint64_t(st.st_size);
    // Whole sectors, the last one completed with zeros.
    sectors = RoundUp16(int64_t((m_imageBytes + 2047) / 2048));
    return true;
  }
  // The stream takes over the system area; the member is then replaced by a fresh one, so no later
  // step works on a moved-from object.
  m_stream = std::make_unique<TImageStream>(m_tree, std::move(m_systemArea));
  m_systemArea = TMemoryStream();
  m_source = TSource::Tree;
  sectors = int64_t(m_tree.ImageSectors());
  return true;
}

void TKroWriteSequence::StartBurn() {
  // Until the claim has succeeded a failure only frees the source; from then on each early exit
  // goes through ReleaseAfterEarlyFailure before Finish, so that the drive is not left claimed and
  // locked.
  if (!ClaimDevice()) {
    FreeImageSource();
    return Finish(KRO_RESULT_DEVICE_BUSY);
  }
  TAbstractDevice* device = m_device;
  const uint8_t dma = m_host.DmaEnabled(device->DriveLetter());
  if (dma == 0) m_host.Log(TSeverity::EVT_INFO, "DMA Disabled");
  else if (dma == 1) m_host.Log(TSeverity::EVT_INFO, "DMA Enabled");

  const uint16_t profile = m_host.CurrentProfile();
  TMediaStatEntry& statistics = m_host.Statistics();
  statistics.ClearErrorCode();
  statistics.busType = BusTypeName(device->BusType());
  statistics.unitString = UnitIdentification(device->Vendor(), device->Product(), device->Revision());
  statistics.mediaProfile = profile;
  statistics.burnDvd = m_host.IsDvdWriter();
  // Clears what the previous burn recorded, so a medium that cannot be identified does not inherit
  // another disc's data.
  statistics.mediaString = "NULL";
  statistics.mediaHash = {};
  // The identification only feeds the log and the statistics: an exception here becomes a warning
  // and the burn goes on.
  try {
    TMediaIdentifier media(device);
    media.Identify(profile);
    if (media.Identified()) statistics.mediaString = media.Identifier();
    // Copies as many bytes as the record holds, so the fingerprint must be at least that long.
    std::copy_n(media.Fingerprint().begin(), statistics.mediaHash.size(), statistics.mediaHash.begin());
    if (media.Identified()) m_host.LogF(TSeverity::EVT_INFO, "Media ID: %s", media.Identifier());
    else m_host.Log(TSeverity::EVT_INFO, "Media ID can't be read from this media");
    m_host.LogF(TSeverity::EVT_INFO, "Available write speed: %s", media.SpeedText());
  } catch (const std::exception& e) {
    m_host.Log(TSeverity::EVT_WARNING, e.what());
  }

  int64_t sectors = 0;
  bool opened = false;
  try {
    opened = OpenImageSource(sectors);
  } catch (const std::exception& e) {
    m_host.Log(TSeverity::EVT_ERROR, e.what());
  }
  if (!opened) {
    ReleaseAfterEarlyFailure();
    return Finish(KRO_RESULT_WRITE_FAILED);
  }

  // The capacity table's double-layer figure is above what a real DL disc holds: where the drive can
  // say how much is free on a write-once DVD, that counts too.
  const int64_t freeBlocks = ProfileNeedsFreeBlockCheck(profile) ? DriveFreeBlocks(m_host.SelectedDevice()) : -1;
  // The image size is compared with the table figure for the profile and, unless freeBlocks is -1,
  // with the drive's own count.
  if (!ImageFitsMedium(uint64_t(sectors), BlankMediaSectors(profile), freeBlocks)) {
    m_host.LogF(TSeverity::EVT_ERROR, "Can't write on this Media. Requires a media with at least %s",
                  MegabyteText(uint64_t(sectors) * 2048));
    // Logged when the table alone would have let the image through. With a table figure of 4000000
    // and 3900000 free sectors, an image of 3950000 gets this line, while one of 4100000 does not.
    if (freeBlocks >= 0 && uint64_t(sectors) <= BlankMediaSectors(profile))
      m_host.LogF(TSeverity::EVT_ERROR, "The drive reports %d free sectors on this media", freeBlocks);
    m_host.LogF(TSeverity::EVT_ERROR, "suitable media(s): %s", m_host.GetSuitableMediaList(sectors));
    ReleaseAfterEarlyFailure();
    return Finish(KRO_RESULT_TOO_BIG);
  }

  m_writeEngine.SetDevice(device);
  m_writeEngine.multisession = false;
  m_writeEngine.burnStartTime = m_clock.WallNow();
  m_writeEngine.imageSectors = uint32_t(sectors);
  // The set-up below may format the medium, so the format events must be in place before it
  // starts.
  SetFinalizeEvents(true);
  bool ready = false;
  try {
    m_writeEngine.PrepareForOverwrite();
    ready = m_writeEngine.InitWrite();
  } catch (const std::exception& e) {
    m_host.Log(TSeverity::EVT_ERROR, e.what());
  }
  if (!ready) {
    ReleaseAfterEarlyFailure();
    return Finish(KRO_RESULT_SETUP_FAILED);
  }

  // These values exist only after InitWrite. They are stored before the buffer starts, so its
  // threads can read them without a lock.
  m_firstLba = m_writeEngine.FirstLba();
  m_writeMode = m_writeEngine.WriteMode();
  m_buffer.SetSectorSize(m_writeEngine.SectorSize());
  m_buffer.SetFirstSector(int32_t(m_firstLba));
  m_buffer.SetEndSector(int32_t(m_writeEngine.EndLba()));
  statistics.burnDate = m_writeEngine.burnStartTime;
  statistics.writeSpeed = m_writeEngine.EffectiveSpeed();
  const int32_t end = m_buffer.EndSector();
  if (!m_buffer.Start(true)) {
    m_host.LogF(TSeverity::EVT_ERROR, "Write %d sectors failed to start", end);
    ReleaseAfterEarlyFailure();
    return Finish(KRO_RESULT_BUFFER_FAILED);
  }
  m_host.SetWriteStatus(KRO_RESULT_OK);
  m_host.LogF(TSeverity::EVT_INFO, "Write started %d sectors to write", end);
  m_writeStart = Clock::now();
  // From here on the running buffer keeps further requests out through DataBeingWritten. Clearing
  // the flag before the start would leave a gap in which one could be taken.
  m_host.SetBusy(false);
}

// --- the buffer's threads ---

void TKroWriteSequence::ReadSectors(uint8_t* address, int32_t& count, int32_t start, bool& last) {
  if (m_source == TSource::Stream) {
    // The callback takes the last-block flag as a byte, which carries the buffer's value in and
    // the source's answer out.
    uint8_t lastBlock = last ? 1 : 0;
    m_streamSource->read(m_streamSource->user, address, uint32_t(count), uint32_t(start), &lastBlock);
    last = lastBlock != 0;
    return;
  }
  const uint32_t size = m_buffer.SectorSize();
  try {
    int32_t done = 0;
    // Addresses below zero lie before the image and are filled with zeros. With start -10, count
    // 32 and a first address of 0, ten sectors are zeroed and the other 22 come from image sector
    // 0 onwards.
    if (start < 0) {
      done = std::min(-start, count);
      std::memset(address, 0, size_t(done) * size);
    }
    const int64_t imageSector = int64_t(start) + done - int64_t(m_firstLba);
    const int32_t wanted = count - done;
    uint8_t* out = address + size_t(done) * size;
    if (wanted > 0 && m_source == TSource::Tree) {
      const uint32_t served = m_stream->ReadSectors(m_stream->FirstSector() + uint64_t(imageSector), uint32_t(wanted), out);
      // A short answer from the stream is completed with zeros, so no bytes of an earlier transfer
      // in this buffer reach the disc.
      if (served < uint32_t(wanted)) std::memset(out + size_t(served) * size, 0, size_t(uint32_t(wanted) - served) * size);
    } else if (wanted > 0 && m_source == TSource::File) {
      const uint64_t offset = uint64_t(imageSector) * size;
      const uint64_t bytes = uint64_t(wanted) * size;
      // What the file held when the write started must still be there.
      const uint64_t expected = offset < m_imageBytes ? std::min(bytes, m_imageBytes - offset) : 0;
      uint64_t got = 0;
      // pread may return less than asked or be interrupted by a signal, so the loop goes on until
      // the expected bytes are there. A return of 0 before that means the file has shrunk since it
      // was opened.
      while (got < expected) {
        const ssize_t n = pread(m_imageFd, out + got, expected - got, off_t(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw EOrvFileError(Format("Can't read image file \"%s\" (%s)", m_imagePath, std::string(std::strerror(errno))));
        if (n == 0)
          throw EOrvFileError(Format("Image file \"%s\" SMALLER (%d) than expected (%d)", m_imagePath, offset + got, m_imageBytes));
        got += uint64_t(n);
      }
      // For a file of 5000 bytes asked for its first 16 sectors, 5000 bytes are read and the
      // remaining 27768 become zeros.
      if (got < bytes) std::memset(out + got, 0, bytes - got);
    }
  } catch (const std::exception& e) {
    // Nothing of this call reaches the disc: the write ends as failed.
    m_host.LogF(TSeverity::EVT_ERROR, "Exception encountered in read thread [%s]", std::string(e.what()));
    // To the buffer a reader that sets last looks like a normal end of data; this flag is what
    // lets BufferEnd tell the failure apart.
    m_readFailed = true;
    count = 0;
    last = true;
  }
}

void TKroWriteSequence::WriteSectors(uint8_t* address, int32_t& count, int32_t start, bool& last) {
  TAbstractDevice* device = m_device;
  // A count of 0 together with last set is how this method tells the buffer that nothing was
  // written and the write must stop.
  if (!device) {
    count = 0;
    last = true;
    return;
  }
  try {
    TDeviceSink sink(*device);
    const auto started = Clock::now();
    // The retries wait with SleepMs because this runs on the writer thread, where the scheduler's
    // clock must not be used.
    const TRecoveringWrite result = WriteWithRecovery(sink, uint32_t(start), uint32_t(count), address,
                                                      m_buffer.SectorSize(), m_logger, [](int ms) { SleepMs(ms); });
    m_host.StampStreamTiming(start);
    if (!result.good) {
      m_host.Statistics().SetErrorCode(result.last.key, result.last.asc, result.last.ascq);
      // The drive took none of this transfer: the written position stays where the drive stopped.
      count = 0;
      last = true;
      return;
    }
    // Only the transfer that begins at address 0 waits for the drive and is timed. The logged time
    // covers both the WRITE and the wait, in whole milliseconds.
    if (start == 0) {
      WaitAfterFirstWrite(sink);
      const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started).count();
      if (us > 0) m_host.LogF(TSeverity::EVT_INFO, "Lead-in burning time (mS) %d", us / 1000);
    }
  } catch (const std::exception& e) {
    m_host.LogF(TSeverity::EVT_ERROR, "Exception encountered in writer thread [%s]", std::string(e.what()));
    // The exception itself carries no sense codes, so they are taken from the device for the
    // statistics.
    const TSenseData sense = device->Sense();
    m_host.Statistics().SetErrorCode(sense.key, sense.asc, sense.ascq);
    count = 0;
    last = true;
  }
}

// After the first WRITE the drive may be busy with its lead-in for a while.
void TKroWriteSequence::WaitAfterFirstWrite(TDeviceSink& sink) {
  TAbstractDevice& device = *m_device;
  if (m_writeMode == WM_DVDR_SAO) {
    const bool skip = device.Vendor().find("SONY") != std::string::npos &&
                      device.Product().find("DRU-5") != std::string::npos &&
                      device.Product().find("DW-U54A") != std::string::npos;
    if (skip) return;
    // Sleeps before each test, so it waits at least 5 s and, with 25 rounds, about 125 s at most.
    // A drive still busy after that is no error here; the next WRITE finds out.
    for (int round = 0; round < 25; ++round) {
      SleepMs(5000);
      if (sink.TestUnitReady(0)) return;
    }
  } else if (m_writeMode != WM_DVDR_PACKET) {
    // Other modes except packet writing are tested after 10 ms and then once a second, at most 31
    // times, which makes about half a minute.
    SleepMs(10);
    for (int i = 0; i < 31; ++i) {
      if (sink.TestUnitReady(0)) return;
      SleepMs(1000);
    }
  }
}

// --- the end of the data and the finalisation ---

void TKroWriteSequence::BufferEnd(bool aborted) {
  m_host.BufferEnded();
  // The data phase is over, so the source can be freed now rather than after the finalisation,
  // which does not need it.
  FreeImageSource();
  m_tree.Clear();
  const int32_t end = m_buffer.EndSector();
  const int32_t written = m_buffer.WrittenPosition();
  TMediaStatEntry& statistics = m_host.Statistics();
  statistics.burnSize = uint32_t(end);
  statistics.writtenSize = uint32_t(written);
  // With a first sector of 0 and an end of 100000, a written position of 99488 or more gives 1, a
  // position still at 0 gives -2 and anything between gives 0.
  statistics.success = written >= end - 512 ? 1 : written == m_buffer.FirstSector() ? -2 : 0;
  int status = (aborted || m_readFailed) ? KRO_RESULT_WRITE_FAILED : KRO_RESULT_DONE;
  // FinalizationEnd reads this status back, so a failure recorded here survives a finalisation
  // that succeeds.
  m_host.SetWriteStatus(status);
  if (m_readFailed) m_host.Log(TSeverity::EVT_ERROR, "The image could not be read: the write has failed");
  // More than 512 sectors short, the disc is not finalised: the drive's cache is flushed, the
  // drive released and the request ended as failed. An error while flushing changes nothing about
  // that result.
  if (written < end - 512) {
    status = KRO_RESULT_WRITE_FAILED;
    m_host.SetWriteStatus(status);
    if (TAbstractDevice* device = m_device) {
      try {
        device->SynchronizeCache();
      } catch (const std::exception&) {
      }
    }
    m_clock.Pause(200);
    ReleaseDevice();
    m_host.SaveStatistics();
    return Finish(status);
  }
  SetFinalizeEvents(false);
  bool started = false;
  // Set before the start, so that there is no moment in which the engine looks idle although the
  // request has not ended.
  m_finalizing = true;
  try {
    started = m_writeEngine.StartFinalization();
  } catch (const std::exception& e) {
    m_host.Log(TSeverity::EVT_ERROR, e.what());
  }
  // All data is on the disc but no finalisation runs, which has its own result,
  // KRO_RESULT_WRITTEN, unless the write had already failed. If the finalisation did start,
  // FinalizationEnd ends the request.
  if (!started) {
    m_finalizing = false;
    if (!aborted && !m_readFailed) status = KRO_RESULT_WRITTEN;
    ReleaseDevice();
    m_host.SaveStatistics();
    return Finish(status);
  }
}

void TKroWriteSequence::FinalizationStart() {
  m_host.RaiseEvent(KRO_EVENT_FINALIZE_PROGRESS, 0);
  m_finalizeStart = Clock::now();
  const int32_t end = m_buffer.EndSector();
  const int32_t written = m_buffer.WrittenPosition();
  // BufferEnd lets a shortfall of up to 512 sectors through to the finalisation; it is recorded
  // here.
  if (written < end)
    m_host.LogF(TSeverity::EVT_WARNING, "Not all the data has been written on the media. %d sectors expected - %d copied",
                  end, written);
  // At least 1 ms, so the rate below never divides by zero.
  const int64_t ms = std::max<int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(m_finalizeStart - m_writeStart).count(), 1);
  // One unit is 0.615234375 sectors per millisecond, or 1260000 bytes per second with 2048-byte
  // sectors. 2000000 sectors in 600000 ms give 5.42.
  const double rate = (double(int64_t(written) - int64_t(m_firstLba)) / 0.615234375) / double(ms);
  m_host.LogF(TSeverity::EVT_INFO, "Write finished in %s - Finalization start here. Avg. burn rate %1.2f",
                DurationText(ms), rate);
}

void TKroWriteSequence::FinalizationEnd() {
  // Cleared before Finish raises the end event, so a handler that asks about the engine no longer
  // finds a finalisation running.
  m_finalizing = false;
  int status = m_host.GetWriteStatus();
  // A failed write stays failed; only otherwise does the result of the finalisation count.
  if (status != KRO_RESULT_WRITE_FAILED) status = m_writeEngine.FinalizationResult();
  m_host.SetWriteStatus(status);
  m_host.SaveStatistics();
  ReleaseDevice();
  // Taken after ReleaseDevice, so both logged times include its pause and, for a DVD+RW, the
  // close.
  const auto now = Clock::now();
  m_host.LogF(TSeverity::EVT_INFO, "Finalization Time %s - Total completion time %s",
                DurationText(std::chrono::duration_cast<std::chrono::milliseconds>(now - m_finalizeStart).count()),
                DurationText(std::chrono::duration_cast<std::chrono::milliseconds>(now - m_writeStart).count()));
  Finish(status);
}

// --- the erase request ---

void TKroWriteSequence::StartPendingBlank() {
  m_host.StopRequestTimer();
  m_host.SetBusy(true);
  m_host.SetWriteStatus(KRO_RESULT_OK);
  m_host.Log(TSeverity::EVT_INFO, "Blank started");
  // Must come before the log line and the profile test below, since it also refreshes the current
  // profile.
  const int status = m_host.GetMediaStatus();
  m_host.LogF(TSeverity::EVT_INFO, "Inserted media type : %s", ProfileName(m_host.CurrentProfile()));
  if (m_host.GetWriteStatus() != KRO_RESULT_OK) {
    m_host.Log(TSeverity::EVT_ERROR, "Can't write: Burning layer has not yet signaled burning readiness.");
    return Finish(m_host.GetWriteStatus());
  }
  if (status >= MEDIA_NOT_READY || status == MEDIA_NO_LAYER) return Finish(KRO_RESULT_NO_MEDIA);
  TAbstractDevice* device = m_host.SelectedDevice();
  if (status == MEDIA_BLANK || !device) return FinishAndEject(KRO_RESULT_NOTHING_TO_ERASE, m_host.EjectWhenNothing());
  const uint16_t p = m_host.CurrentProfile();
  // Media with these profiles are erased through the write engine instead of m_blank. A false
  // return counts as nothing to erase, and so does an exception once it is logged.
  if (p == 0x12 || p == 0x13 || p == 0x14 || p == 0x1A) {
    m_writeEngine.SetDevice(device);
    SetFinalizeEvents(true);
    bool erased = false;
    try {
      erased = m_writeEngine.EraseForOverwrite();
    } catch (const std::exception& e) {
      m_host.Log(TSeverity::EVT_ERROR, e.what());
    }
    if (!erased) return FinishAndEject(KRO_RESULT_NOTHING_TO_ERASE, m_host.EjectWhenNothing());
    return FinishAndEject(KRO_RESULT_ERASE_STARTED, m_host.EjectAfterErase());
  }
  // Makes EraseCompleted treat the end as that of a request of its own: it logs the outcome,
  // ejects if asked to and starts no write.
  m_eraseForWrite = false;
  m_blank.SetDevice(device);
  bool started = false;
  try {
    started = m_blank.Start();
  } catch (const std::exception& e) {
    m_host.Log(TSeverity::EVT_ERROR, e.what());
  }
  if (!started) {
    if (!m_blank.FailureText().empty()) m_host.Log(TSeverity::EVT_ERROR, m_blank.FailureText());
    return FinishAndEject(KRO_RESULT_ERASE_FAILED, m_host.EjectWhenNothing());
  }
  // The medium is ejected once the erase has ended (EraseCompleted), not while the drive erases.
  Finish(KRO_RESULT_ERASE_STARTED);
}

}  // namespace

// The sequence keeps references to the host, its clock and its write engine, so all three must
// exist before this call and outlive the returned object.
std::unique_ptr<IKroWriteSequence> MakeKroWriteSequence(IKroSequenceHost& host) {
  return std::make_unique<TKroWriteSequence>(host, host.Clock(), host.WriteEngine());
}
