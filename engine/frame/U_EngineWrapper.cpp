/*
 * Runs disc writing for a host program: it tracks the selected drive, takes one request at a time
 * and reports back through an event and a callback. The queueing methods just store a request; the
 * scheduler's timer tick later hands it to the write sequence, and the finished event clears the
 * busy state and sets the timer again. Between requests the same tick polls the disc and reports
 * insertions and removals. The writer list, the current device and the write engine's device all
 * come from the access layer, so a rescan or a new selection has to refresh them together. Log
 * lines from worker threads are posted to the creating thread.
 */
#include "engine/frame/U_EngineWrapper.h"

#include "Common/C_VersionInfo.h"
#include "Common/U_Exceptions.h"
#include "engine/drive/U_Aspi.h"
#include "engine/drive/U_Autorun.h"
#include "engine/drive/U_Devices.h"
#include "engine/drive/U_MediaIdentifier.h"
#include "engine/drive/U_MmcPages.h"
#include "engine/drive/U_ScsiCommands.h"
#include "engine/frame/C_Logger2.h"
#include "engine/frame/U_mediastats.h"
#include "engine/frame/Various_utils.h"
#include "engine/write/U_BookTypeChanger.h"
#include "engine/write/U_WriteEngine.h"
#include "platform/TRegistryStore.h"

#include <blkid/blkid.h>
#include <dlfcn.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>

// The lock field is raw storage that StampStreamTiming uses as a pthread mutex, so the mutex type
// of the platform has to fit into it.
static_assert(sizeof(pthread_mutex_t) <= sizeof(TKroStreamSource::lock), "the stream source's lock does not fit");
// The caller hands this struct over by pointer, so both sides must agree on each offset. Moving or
// resizing a field stops the build here; the lock, for instance, has the 64 bytes from 24 up to
// 88.
static_assert(offsetof(TKroStreamSource, user) == 0);
static_assert(offsetof(TKroStreamSource, totalSectors) == 8);
static_assert(offsetof(TKroStreamSource, timing) == 12);
static_assert(offsetof(TKroStreamSource, read) == 16);
static_assert(offsetof(TKroStreamSource, lock) == 24);
static_assert(offsetof(TKroStreamSource, frequency) == 88);
static_assert(offsetof(TKroStreamSource, sectorsPerPoint) == 96);
static_assert(offsetof(TKroStreamSource, timingPoints) == 100);
static_assert(offsetof(TKroStreamSource, lastStamped) == 104);
static_assert(offsetof(TKroStreamSource, stamps) == 112);

namespace {

// One interval serves everything the tick does, so a queued request can wait up to two seconds
// before it starts, and progress is reported at the same pace.
constexpr int kTimerIntervalMs = 2000;
constexpr uint32_t kQueryTimeoutMs = 10000;
constexpr const char* kStatisticsKey = "Software\\ORV\\KroSdk";
// Where reports go unless the store names a server ("host" or "host:port") in kStatisticsKey.
constexpr const char* kStatisticsServerValue = "StatisticsServer";
constexpr const char* kDefaultStatisticsServer = "mediastats.movrana.invalid";

// The folder of the file this engine was loaded from.
// The file this code was loaded from; empty when the loader does not say.
std::string LibraryFile() {
  // Asking the loader about an address inside this function finds the shared library that holds
  // it, not the program that loaded it.
  Dl_info info{};
  if (!dladdr(reinterpret_cast<const void*>(&LibraryFile), &info) || !info.dli_fname) return {};
  return info.dli_fname;
}

std::string LibraryFolder() {
  // A file name without a directory part has an empty parent; "." keeps the paths built from it
  // relative to the current directory instead of the root.
  const auto folder = std::filesystem::path(LibraryFile()).parent_path();
  return folder.empty() ? "." : folder.string();
}

bool Bit(uint8_t byte, int bit) { return (byte >> bit) & 1; }
// Multi-byte fields in drive replies come high byte first: 0x01 0x02 reads as 0x0102, which is
// 258.
uint16_t Big16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
uint32_t Big32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }

int64_t MonotonicNanoseconds() {
  // The steady clock does not jump when the wall clock is set, so differences between stamps stay
  // meaningful.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Label of the file system on a device node, from libblkid; empty when there is none.
std::string VolumeLabelOf(const std::string& node) {
  blkid_probe probe = blkid_new_probe_from_filename(node.c_str());
  if (!probe) return {};
  std::string label;
  blkid_probe_enable_superblocks(probe, 1);
  blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_LABEL);
  const char* value = nullptr;
  size_t length = 0;
  // A zero from the safe probe means one unambiguous result; nothing found or conflicting
  // signatures leave the label empty. The value belongs to the probe, so it is copied before the
  // probe is freed, and strnlen drops a terminating zero that the length may count.
  if (blkid_do_safeprobe(probe) == 0 && blkid_probe_lookup_value(probe, "LABEL", &value, &length) == 0 && value)
    label.assign(value, strnlen(value, length));
  blkid_free_probe(probe);
  return label;
}

}  // namespace

// The numbers are MMC profiles: recordable and rewritable CD and DVD kinds are accepted for every
// job, while the Blu-ray profiles 0x41 to 0x43 are refused for DVD-Video.
bool ProfileWritable(uint16_t profile, bool dvdVideo) {
  switch (profile) {
    case 0x09: case 0x0A: case 0x11: case 0x12: case 0x13: case 0x14: case 0x15: case 0x16:
    case 0x1A: case 0x1B: case 0x2A: case 0x2B:
      return true;
    case 0x41: case 0x42: case 0x43:
      return !dvdVideo;
    default:
      return false;
  }
}

// Names the kinds of disc that hold this many sectors. Each match goes in front of the earlier
// ones, so 3000000 sectors give "double Layer DVD+R, double Layer DVD-R". Blu-ray is named just
// when nothing smaller fits, and from 15728640 sectors on the text is empty.
std::string SuitableMediaList(int64_t sectors) {
  std::string text;
  auto prepend = [&](bool test, const char* piece) {
    if (test) text = piece + text;
  };
  prepend(sectors < 360000, "CD-R, CD-RW, ");
  prepend(sectors < 2295104, "DVD+R, DVD+RW, ");
  prepend(sectors < 2297888, "DVD-R, DVD-RW, DVD-RAM, ");
  prepend(sectors < 4171104, "double Layer DVD-R, ");
  prepend(sectors < 4590208, "double Layer DVD+R, ");
  prepend(sectors >= 4590208 && sectors < 15728640, "blu ray R, blu ray RW, ");
  // Cuts the last ", ". The check matters because size() - 2 would wrap around on an empty text.
  if (!text.empty()) text.resize(text.size() - 2);
  return text;
}

const char* SeverityPrefix(TSeverity severity) {
  switch (severity) {
    case TSeverity::EVT_INFO: return "Info: ";
    case TSeverity::EVT_WARNING: return "Warning: ";
    case TSeverity::EVT_ERROR: return "Error: ";
    case TSeverity::EVT_CRITICAL: return "Critical error: ";
    case TSeverity::EVT_FILE: return "File: ";
    case TSeverity::EVT_READ: return "Read: ";
    case TSeverity::EVT_WRITE: return "Write: ";
    default: return "Unknown: ";
  }
}

TKroEngine::TKroEngine(const std::string& accessFolder, uintptr_t ownerWindow, std::unique_ptr<IEngineScheduler> scheduler)
    : m_ownerWindow(ownerWindow), m_creatingThread(std::this_thread::get_id()), m_scheduler(std::move(scheduler)) {
  // A caller may bring its own scheduler; otherwise the Qt one is made, and any failure there
  // comes out as the same EOrvError.
  if (!m_scheduler) {
    try {
      m_scheduler = std::make_unique<TQtEngineScheduler>();
    } catch (...) {
      throw EOrvError("Cannot create a hidden window for Kro engine");
    }
  }
  m_clock = std::make_unique<TSchedulerClock>(*m_scheduler);
  m_statistics = std::make_unique<TMediaStatEntry>();
  m_reporter = std::make_unique<TStatisticsReporter>();
  // Created before the writers are scanned so that the selection reaches it; its device is set there.
  m_writeEngine = std::make_unique<TWriteEngine>(*m_clock);
  // The log hooks are set before the access layer opens and the writers are scanned, so lines from
  // those steps already reach Log.
  m_writeEngine->OnLog = [this](const void*, TSeverity severity, std::string_view fmt, std::span<const TFormatArg> args) {
    Log(severity, FormatOrRaw(fmt, args));
  };
  m_aspi = std::make_unique<TAspi>(accessFolder, true, false);
  m_aspi->OnLog = [this](const void*, TSeverity severity, std::string_view fmt, std::span<const TFormatArg> args) {
    Log(severity, FormatOrRaw(fmt, args));
  };
  m_aspi->SetDeviceChangeHandler([this](TAspi&) { DevicesChanged(); });
  OpenAccessLayer(*m_aspi);
  // The first scan skips the enumeration and selects the first writer. Layer status 1 means the
  // access layer did not open; RescanWriters sets 2 for no writer and 0 for at least one.
  if (m_aspi->Opened()) RescanWriters(true);
  else m_layerStatus = 1;
  // The run mutex of other builds is not needed here: drive claims already keep engines apart.
  m_autorun = std::make_unique<TAutorunDisabler>();
  m_autorun->SwitchOn();
  m_scheduler->SetTimer(kTimerIntervalMs, [this] { TimerTick(); });
  SetEnablePolling(true);
}

// Tears down in dependency order: the device is released while the write engine and access layer
// still exist, the write engine goes before the clock it was built on, and the clock before its
// scheduler.
TKroEngine::~TKroEngine() {
  m_scheduler->Stop();
  // The write threads end first: they log, and the log goes after them.
  m_sequence.reset();
  // Raising the generation before the log goes makes a call still posted for it fail the check in
  // SetLogFile's post function.
  ++m_logGeneration;
  m_virtualLog.reset();
  ReleaseDevice();
  m_autorun.reset();
  m_writers.clear();
  m_writeEngine.reset();
  m_aspi.reset();
  m_clock.reset();
  m_scheduler.reset();
}

void TKroEngine::ReleaseDevice() {
  if (!m_device) return;
  // The cache is flushed first, while the drive is still held. A throw skips the remaining steps,
  // but the pointers below are cleared either way.
  try {
    m_device->SynchronizeCache();
    m_device->UnlockVolume();
    m_device->Release();
    m_device->UnlockTray();
  } catch (const std::exception&) {
    // A drive that no longer answers must not keep the engine from going away.
  }
  m_device = nullptr;
  if (m_writeEngine) m_writeEngine->SetDevice(nullptr);
}

// Call this after changing the selection in the access layer: this class and the write engine must
// work on the same drive. With nothing selected, both get null.
void TKroEngine::FollowCurrentDevice() {
  m_device = m_aspi->CurrentDevice();
  m_writeEngine->SetDevice(m_device);
}

// --- logging and events ---

void TKroEngine::Log(TSeverity severity, const std::string& text) {
  const bool toHost = m_callback || m_onEvent;
  if (!toHost && !m_virtualLog) return;
  // The severity prefix is for the host alone; the log file gets the bare text with the severity
  // beside it.
  const std::string line = SeverityPrefix(severity) + text;
  if (std::this_thread::get_id() == m_creatingThread) {
    RecordInLog(severity, text);
    if (toHost) DeliverLog(line, m_callback, m_user);
    return;
  }
  // From a worker thread: recorded and delivered on the creating thread with the user data of this moment.
  m_scheduler->Post([this, severity, text, line, toHost, callback = m_callback, user = m_user] {
    RecordInLog(severity, text);
    // The callback and its user data were copied when the line was posted, but m_onEvent is read
    // at delivery.
    if (toHost) DeliverLog(line, callback, user);
  });
}

void TKroEngine::RecordInLog(TSeverity severity, const std::string& text) {
  if (!m_virtualLog) return;
  try {
    // The line is already whole: recorded as it is, so a "%" in it is no directive.
    m_virtualLog->AddEvent(this, severity, text);
  } catch (const std::exception&) {
    // A log that cannot record must not end the operation that reported.
  }
}

// Runs host code so that nothing it throws reaches the engine code around the call; `what` names
// the call in the recorded message.
template <typename Call>
void TKroEngine::CallHost(const char* what, Call&& call) {
  try {
    call();
  } catch (const std::exception& e) {
    RecordHostFailure(what, e.what());
  } catch (...) {
    RecordHostFailure(what, "an unknown exception");
  }
}

void TKroEngine::RecordHostFailure(const char* what, const char* exception) noexcept {
  try {
    const std::string text = Format("The host's %s threw: %s", what, exception);
    // Goes straight to the log, not through Log, which would call the host again and could fail
    // the same way without end.
    if (m_virtualLog) RecordInLog(TSeverity::EVT_ERROR, text);
    else std::fprintf(stderr, "orv_kro: %s\n", text.c_str());
  } catch (...) {
    // Nothing is left to record it with.
  }
}

void TKroEngine::DeliverLog(const std::string& line, TKroEngineCallback callback, void* user) {
  const TEngineReentry host;
  // The host gets the address of the characters as a number. It is valid during the call, so a
  // host that keeps the text must copy it.
  const auto text = reinterpret_cast<uintptr_t>(line.c_str());
  // The detached flag is checked besides the pointer because a posted line carries its own copy of
  // the callback, which DetachHost cannot clear.
  if (callback && !m_hostDetached) CallHost("log callback", [&] { callback(this, KRO_EVENT_LOG, text, user); });
  if (m_onEvent) CallHost("log event", [&] { m_onEvent(this, KRO_EVENT_LOG, text); });
}

void TKroEngine::RaiseEvent(uint8_t code, uintptr_t param) {
  const TEngineReentry host;
  // The request has ended: the host may queue the next one from its code-9 callback.
  if (code == KRO_EVENT_FINISHED) m_busy = false;
  if (m_onEvent) CallHost("event", [&] { m_onEvent(this, code, param); });
  if (m_callback) CallHost("callback", [&] { m_callback(this, code, param, m_user); });
  if (code == KRO_EVENT_FINISHED) {
    // If the host queued another request in its callback, the pending flag keeps the timer running
    // even with polling off.
    m_scheduler->SetTimerEnabled(m_polling || m_requestPending);
    // A device change that arrived during the request was only noted by DevicesChanged; the scan
    // it put off happens now.
    if (m_devicesChanged) RescanWriters(false);
  }
}

// After this, RegisterCallback does nothing, so a host that has left cannot be called through a
// later registration. The event handler m_onEvent stays in place.
void TKroEngine::DetachHost() {
  m_hostDetached = true;
  m_callback = nullptr;
  m_user = nullptr;
}

void TKroEngine::RegisterCallback(TKroEngineCallback callback, void* user) {
  if (m_hostDetached) return;
  m_callback = callback;
  m_user = user;
  // Forgetting the last status makes a usable disc that is already in the drive count as newly
  // inserted at the next idle poll, so the new callback hears of it.
  m_rememberedStatus = MEDIA_NOT_READY;
  // On the creating thread this calls the new callback before the registration returns, so the
  // host must be ready for it.
  Log(TSeverity::EVT_INFO, m_aspi->GetBanner());
}

// Replaces the current log; an empty path just ends it.
void TKroEngine::SetLogFile(const std::string& path) {
  ++m_logGeneration;
  m_virtualLog.reset();
  m_logFileName = path;
  if (path.empty()) return;
  auto post = [this, generation = m_logGeneration](std::function<void()> call) {
    m_scheduler->Post([this, generation, call = std::move(call)] {
      // A non-null log is not enough, since it may be a newer one: a call posted under generation
      // 4 is dropped once a second SetLogFile has made it 5.
      if (generation == m_logGeneration && m_virtualLog) call();
    });
  };
  m_virtualLog = std::make_unique<TVirtualLog>(std::move(post));
  m_virtualLog->LogFileMode = TLogFileMode::LFM_INCREMENTAL;
  m_virtualLog->LogFileName = path;
  m_virtualLog->LogFileSize = 2000;
  // This line and the banner go to the file's log alone, while the drive line after them goes
  // through Log and so reaches the host too.
  m_virtualLog->LogSystemInfo();
  m_virtualLog->AddInfo(m_aspi->GetBanner());
  if (m_device) LogF(TSeverity::EVT_INFO, "Current Drive selected : %s", m_device->DeviceDescription());
  else Log(TSeverity::EVT_INFO, "No Drive selected now");
}

void TKroEngine::SaveStatistics() {
  TMediaStatEntry& record = *m_statistics;
  // A burn date of zero means no start was noted, and the duration is then zero instead of the
  // whole time since the epoch.
  record.completionTime = record.burnDate > 0 ? m_clock->WallNow() - record.burnDate : 0;
  record.softId = "SDK";
  record.softVersion = TVersionInfo(LibraryFile()).FileVersion();
  TRegistryKey store(TRegistryScope::Machine);
  std::string server = kDefaultStatisticsServer;
  if (store.OpenKey(kStatisticsKey, true)) {
    // The count is kept in the store across runs: with no stored value this attempt is number 1.
    // If the key does not open, the record keeps its count and the default server is used.
    record.attemptCount = uint32_t(store.ReadInteger("AttemptCount").value_or(0)) + 1;
    store.WriteInteger("AttemptCount", int32_t(record.attemptCount));
    server = store.ReadString(kStatisticsServerValue).value_or(server);
  }
  record.writingMode = m_writeEngine->GetWriteModeName();
  // The switch governs sending alone; the record is appended to a local file in either case.
  if (m_sendStatistics) m_reporter->Send(server, record.ReportFields());
  // The library's own folder is tried first. When the record cannot be written there, it goes to a
  // folder under the application data.
  if (record.AppendToFile(LibraryFolder() + "/" + kMediaStatFileName)) return;
  // Without a data folder there is no second place: "/Orv" at the root is nobody's.
  const std::string data = AppDataFolder();
  if (data.empty()) return;
  const std::string folder = data + "/Orv";
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  record.AppendToFile(folder + "/" + kMediaStatFileName);
}

// --- timer, polling, requests ---

void TKroEngine::SetEnablePolling(bool on) {
  m_polling = on;
  // Switching polling off must not stop the ticks that a queued request needs to start or a
  // running write needs to report progress.
  m_scheduler->SetTimerEnabled(m_requestPending || DataBeingWritten() || on);
}

void TKroEngine::TimerTick() {
  // Host code called from a tick may let the event loop run and bring the next tick in here; the
  // guard turns that one away.
  if (m_tickGuard) return;
  m_tickGuard = true;
  try {
    if (m_requestPending && m_sequence && m_sequence->LongOperationRunning()) {
      // Queued while the drive erases: started on the first tick after the erase.
    } else if (m_requestPending) {
      // Cleared before the start, because a request may fail at once and the host may queue the
      // next one from the finished callback. Clearing it afterwards would lose that one.
      m_requestPending = false;
      m_scheduler->SetTimerEnabled(false);
      StartPendingRequest();
      // A request that already ended has set the timer to the polling switch; keep it that way.
      m_scheduler->SetTimerEnabled(m_polling || m_busy || DataBeingWritten());
    } else if (DataBeingWritten()) {
      int64_t first = 0, written = 0, end = 0;
      m_sequence->BufferPosition(first, written, end);
      double progress = 0;
      // Scales the written part to 0 to 65535: with first 100, written 600 and end 1100 the ratio
      // is 0.5 and the result 32768. Equal ends would divide by zero and leave the progress at 0.
      if (end != first) progress = std::round(double(float(written - first) / float(end - first)) * 65535.0);
      // Clamping comes before the cast, as a negative value would turn into a huge unsigned one.
      RaiseEvent(KRO_EVENT_WRITE_PROGRESS, uintptr_t(std::clamp(progress, 0.0, 65535.0)));
    } else if (!m_busy) {
      const int status = GetMediaStatus();
      const bool usable = status == MEDIA_BLANK || status == MEDIA_ERASABLE;
      // Blank and erasable count as one usable state, so an event is raised only on crossing
      // between usable and unusable, not on a change from one to the other.
      const bool wasUsable = m_rememberedStatus == MEDIA_BLANK || m_rememberedStatus == MEDIA_ERASABLE;
      if (usable && !wasUsable) {
        // The number goes up at insertion alone, so the removal event carries the number of the
        // disc that was inserted.
        ++m_mediaCounter;
        RaiseEvent(KRO_EVENT_MEDIA_INSERTED, uintptr_t(uint16_t(m_mediaCounter)));
        m_rememberedStatus = status;
        Log(TSeverity::EVT_INFO, "New media inserted. Burning layer is ready to write");
      } else if (!usable && wasUsable) {
        RaiseEvent(KRO_EVENT_MEDIA_REMOVED, uintptr_t(uint16_t(m_mediaCounter)));
        m_rememberedStatus = status;
        Log(TSeverity::EVT_INFO, "Media removed. Burning layer not ready to write");
      }
    }
  } catch (const std::exception& e) {
    Log(TSeverity::EVT_ERROR, e.what());
  }
  m_tickGuard = false;
}

void TKroEngine::StartPendingRequest() {
  // Set before the start, since the request may finish inside this call and RaiseEvent then has to
  // be the one that clears it.
  m_busy = true;
  if (!m_sequence) {
    Log(TSeverity::EVT_ERROR, m_eraseRequest ? "Erasing is not available in this build" : "Writing is not available in this build");
    m_writeStatus = m_eraseRequest ? KRO_RESULT_ERASE_FAILED : KRO_RESULT_SETUP_FAILED;
    // A request that cannot run still ends with the finished event, so a host waiting for it gets
    // an answer.
    RaiseEvent(KRO_EVENT_FINISHED, uintptr_t(m_writeStatus));
    return;
  }
  if (m_eraseRequest) m_sequence->StartPendingBlank();
  else m_sequence->StartPendingWrite(m_sourcePath, m_volumeLabel, m_dvdVideo);
}

// Stores a request for the tick to start. An empty optional or a null pointer leaves the value of
// the previous request in place.
void TKroEngine::QueueRequest(bool erase, std::optional<bool> imageFile, std::optional<bool> dvdVideo, const std::string* source,
                              const std::string* label) {
  m_eraseRequest = erase;
  if (imageFile) m_imageFileMode = *imageFile;
  if (dvdVideo) m_dvdVideo = *dvdVideo;
  if (source) m_sourcePath = *source;
  if (label) m_volumeLabel = *label;
  m_requestPending = true;
}

void TKroEngine::StartWriting(const std::string& source, const std::string& label) {
  if (!AcceptsRequest()) return;
  // Drops the stream of an earlier request, so that StampStreamTiming does not write into a struct
  // its caller may have freed.
  m_streamSource = nullptr;
  QueueRequest(false, false, true, &source, &label);
}

void TKroEngine::StartDataWriting(const std::string& source, const std::string& label) {
  if (!AcceptsRequest()) return;
  m_streamSource = nullptr;
  // Unlike StartWriting this clears the DVD-Video flag, so the media check accepts Blu-ray discs
  // as well.
  QueueRequest(false, false, false, &source, &label);
}

void TKroEngine::StartIsoWriting(const std::string& path) {
  if (!AcceptsRequest()) return;
  m_streamSource = nullptr;
  m_imageFilePath = path;
  QueueRequest(false, true, false, &path, nullptr);
}

// The pointer is kept, not the contents: the struct and its stamps must stay alive while the
// request waits and runs.
void TKroEngine::StartStreamWriting(TKroStreamSource* source) {
  if (!AcceptsRequest() || !source) return;
  m_streamSource = source;
  const int32_t points = std::max<int32_t>(source->timingPoints, 1);
  // 1000 sectors with 10 points give 100 sectors per point. With 5 sectors and 10 points the
  // division gives 0, and timing is switched off below.
  source->sectorsPerPoint = source->totalSectors > 0 ? source->totalSectors / points : 0;
  // Ticks per second of the stamps, which are taken in nanoseconds.
  source->frequency = 1000000000;
  if (source->sectorsPerPoint == 0) source->timing = 0;
  // Starting at -1 lets slot 0 be stamped, since a slot must be higher than the last one.
  source->lastStamped = -1;
  const std::string empty;
  m_imageFilePath.clear();
  QueueRequest(false, true, false, &empty, nullptr);
}

void TKroEngine::Blank(bool ejectAfterErase, bool ejectWhenNothing) {
  if (!AcceptsRequest()) return;
  m_streamSource = nullptr;
  m_ejectAfterErase = ejectAfterErase;
  m_ejectWhenNothing = ejectWhenNothing;
  // The empty optionals leave the DVD-Video flag as it was, and media polling goes on using it.
  QueueRequest(true, std::nullopt, std::nullopt, nullptr, nullptr);
}

void TKroEngine::StampStreamTiming(int64_t startSector) {
  TKroStreamSource* source = m_streamSource;
  if (!source || !source->timing || source->sectorsPerPoint <= 0 || startSector < 0) return;
  // With 100 sectors per point, sector 250 falls into slot 2. Slot numbers run up to and including
  // timingPoints, so 10 points need room for 11 stamps. Later calls for a stamped slot do nothing:
  // the first time is kept.
  const int64_t k = startSector / source->sectorsPerPoint;
  // The image is padded past the caller's total, so k can pass the last stamp slot the caller made.
  if (k > std::max<int32_t>(source->timingPoints, 1) || k <= source->lastStamped) return;
  // Nothing here initializes the mutex, so the caller must have done so before handing over the
  // struct.
  auto* lock = reinterpret_cast<pthread_mutex_t*>(source->lock);
  pthread_mutex_lock(lock);
  source->stamps[k] = MonotonicNanoseconds();
  // Set under the same lock as the stamp, so a reader holding the lock finds each slot up to this
  // number in step with its stamp.
  source->lastStamped = int32_t(k);
  pthread_mutex_unlock(lock);
}

void TKroEngine::AbortWrite() {
  // Acts on a write in progress; a request that is still queued stays queued.
  if (DataBeingWritten()) m_sequence->AbortBuffer();
}

void TKroEngine::BufferStarted() { m_scheduler->SetTimerEnabled(true); }

// The finished event turns the timer on again when polling or another request needs it.
void TKroEngine::BufferEnded() { m_scheduler->SetTimerEnabled(false); }

// --- devices ---

bool TKroEngine::TestUnitReady(TAbstractDevice* device) {
  return device->RunCommand(scsi::TestUnitReady(), TDataDirection::None, nullptr, 0, kQueryTimeoutMs, "Ready command timeout");
}

std::optional<uint16_t> TKroEngine::QueryCurrentProfile(TAbstractDevice* device) {
  uint8_t reply[8] = {};
  uint32_t moved = 0;
  // Asks for the 8-byte header alone, which ends with the current profile in bytes 6 and 7. A
  // shorter reply gives no value, which callers can tell from profile 0.
  if (!device->RunCommand(scsi::GetConfiguration(1, 0, sizeof reply), TDataDirection::In, reply, sizeof reply, kQueryTimeoutMs,
                          "Get configuration timeout", &moved) ||
      moved < 8)
    return std::nullopt;
  return Big16(reply + 6);
}

bool TKroEngine::ReadCapabilities(TAbstractDevice* device, std::vector<uint8_t>& page) {
  page.assign(256, 0);
  uint32_t blockLength = 0;
  uint8_t mediumType = 0, density = 0;
  if (!device->ModeSense(0x2A, blockLength, mediumType, 0, uint32_t(page.size()), page.data(), density)) return false;
  // The low six bits hold the page code and the upper ones are flags. A length of at least 4
  // covers bytes 2 and 3, where callers test the read and write bits.
  return (page[0] & 0x3F) == 0x2A && page[1] >= 4;
}

int TKroEngine::GetMediaStatus() {
  if (!m_aspi->Opened()) return MEDIA_NO_LAYER;
  FollowCurrentDevice();
  if (!m_device) return MEDIA_NOT_READY;
  try {
    if (!TestUnitReady(m_device)) return MEDIA_NOT_READY;
    // The profile is kept for EmptyMediaSize and GetMediaWriteSpeeds; when the drive is not ready,
    // the earlier one stays.
    m_currentProfile = m_writeEngine->GetCurrentProfile();
    if (!ProfileWritable(m_currentProfile, m_dvdVideo)) return m_dvdVideo ? MEDIA_REFUSED : MEDIA_NOT_WRITABLE;
    uint8_t info[34] = {};
    uint32_t moved = 0;
    if (!m_device->RunCommand(scsi::TCdb(10).Set(0, scsi::READ_DISC_INFORMATION).Set16(7, sizeof info), TDataDirection::In, info,
                              sizeof info, kQueryTimeoutMs, "Read disc information timeout", &moved) ||
        moved < 3)
      return MEDIA_NOT_READY;
    // The low two bits give the disc status, with 0 for empty, and bit 4 marks an erasable disc.
    // 0x10 is thus blank, 0x12 is full but erasable, and 0x02 is not writable. Blank is tested
    // first, so an empty rewritable disc counts as blank.
    if ((info[2] & 0x03) == 0) return MEDIA_BLANK;
    if (Bit(info[2], 4)) return MEDIA_ERASABLE;
    return MEDIA_NOT_WRITABLE;
  } catch (const std::exception&) {
    return MEDIA_NOT_READY;
  }
}

int TKroEngine::GetMediaType() {
  if (!m_device) return 0;
  try {
    return m_writeEngine->GetCurrentProfile();
  } catch (const std::exception&) {
    return 0;
  }
}

int TKroEngine::GetDvdReadersCount() {
  if (!m_aspi->Opened()) return 0;
  int count = 0;
  std::vector<uint8_t> page;
  for (int i = 0; i < m_aspi->DeviceCount(); ++i) {
    try {
      // The bits tell of reading DVD-ROM, DVD-R and DVD-RAM; one is enough. A drive that throws is
      // left out and the count goes on.
      if (ReadCapabilities(m_aspi->Devices(i), page) && (Bit(page[2], 3) || Bit(page[2], 4) || Bit(page[2], 5))) ++count;
    } catch (const std::exception&) {
    }
  }
  return count;
}

bool TKroEngine::GetDvdWriterName(int index, std::string& name) {
  if (index < 0 || index >= int(m_writers.size())) return false;
  name = m_writers[size_t(index)]->DeviceDescription();
  return true;
}

void TKroEngine::ListWriters(TKroList& list) {
  list.clear();
  // The letter passes through an unsigned byte so that it cannot come out negative.
  for (auto* writer : m_writers) list.push_back({writer->DeviceDescription(), int32_t(uint8_t(writer->DriveLetter()))});
}

void TKroEngine::ListWriterLetters(TKroList& list) {
  list.clear();
  if (!m_aspi->Opened()) return;
  // Asks for each letter from D to Z and takes any drive found, so plain readers appear here too,
  // unlike in ListWriters.
  for (char letter = 'D'; letter <= 'Z'; ++letter)
    if (auto* device = m_aspi->FindByLetter(letter)) list.push_back({device->DeviceDescription(), int32_t(letter)});
}

// Rebuilds the writer list and restores the selection by drive letter. Indexes the host got from
// an earlier ListWriters may mean other drives afterwards.
void TKroEngine::RescanWriters(bool initial) {
  if (!initial) m_aspi->Enumerate();
  const char letter = m_device ? m_device->DriveLetter() : 0;
  m_aspi->SelectDevice(-1);
  // With nothing selected this clears the device here and in the write engine, so neither holds on
  // to one during the scan.
  FollowCurrentDevice();
  m_writers.clear();
  std::vector<uint8_t> page;
  for (int i = 0; i < m_aspi->DeviceCount(); ++i) {
    m_aspi->SelectDevice(i);
    TAbstractDevice* device = m_aspi->Devices(i);
    try {
      // The bits tell of writing CD-R, CD-RW, DVD-R and DVD-RAM; any of them makes the drive a
      // writer.
      if (ReadCapabilities(device, page) && (Bit(page[3], 0) || Bit(page[3], 1) || Bit(page[3], 4) || Bit(page[3], 5)))
        m_writers.push_back(device);
    } catch (const std::exception&) {
    }
  }
  m_aspi->SelectDevice(-1);
  // Treats the disc as new after a scan: the next poll that finds a usable one reports it as
  // number 1.
  m_rememberedStatus = MEDIA_NOT_READY;
  m_mediaCounter = 0;
  if (m_writers.empty()) {
    m_layerStatus = 2;
  } else {
    // A later scan that does not find the old letter selects nothing; the first writer is taken by
    // default on the initial scan alone.
    if (letter && m_aspi->SelectByLetter(letter)) FollowCurrentDevice();
    else if (initial) {
      m_aspi->SelectDeviceObject(m_writers.front());
      FollowCurrentDevice();
    }
    m_layerStatus = 0;
  }
  m_devicesChanged = false;
}

void TKroEngine::DevicesChanged() {
  const TEngineReentry host;
  m_devicesChanged = true;
  // A scan changes the selected device, so during a request it waits; the flag set above makes
  // RaiseEvent do it at the end.
  if (Idle()) RescanWriters(false);
  if (m_onEvent) CallHost("event", [&] { m_onEvent(this, KRO_EVENT_DEVICES_CHANGED, 0); });
  if (m_callback) {
    // The callback receives the number of drives, counted after any scan, while the event handler
    // gets 0.
    const auto count = uintptr_t(m_aspi->DeviceCount());
    CallHost("callback", [&] { m_callback(this, KRO_EVENT_DEVICES_CHANGED, count, m_user); });
  }
}

void TKroEngine::SetWriter(int index) {
  if (!Idle()) return;
  // Any index outside the list, such as -1, deselects the drive.
  if (index >= 0 && index < int(m_writers.size())) m_aspi->SelectDeviceObject(m_writers[size_t(index)]);
  else m_aspi->SelectDevice(-1);
  FollowCurrentDevice();
  m_rememberedStatus = MEDIA_NOT_READY;
  m_mediaCounter = 0;
  if (m_device) {
    LogF(TSeverity::EVT_INFO, "New Drive selected : %s", m_device->DeviceDescription());
    LogF(TSeverity::EVT_INFO, "Compatible media types : %s", GetWriterSupportedMediaList());
  } else LogF(TSeverity::EVT_WARNING, "Drive index (%d) out of bounds (%d)", index, m_aspi->DeviceCount());
}

bool TKroEngine::SetWriterBydosDevice(char letter) {
  const char wanted = char(std::toupper(static_cast<unsigned char>(letter)));
  // Only writers are searched, so the letter of a plain reader gives false. Case does not matter.
  for (size_t i = 0; i < m_writers.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(m_writers[i]->DriveLetter())) == wanted) {
      SetWriter(int(i));
      return true;
    }
  return false;
}

char TKroEngine::GetWriterDosDevice(int index) {
  if (index < 0 || index >= int(m_writers.size())) return 0;
  return m_writers[size_t(index)]->DriveLetter();
}

bool TKroEngine::GetDeviceName(char letter, std::string& name) {
  name.clear();
  TAbstractDevice* device = m_aspi->Opened() ? m_aspi->FindByLetter(letter) : nullptr;
  if (!device) return false;
  name = device->DeviceDescription();
  return !name.empty();
}

// Returns 0 for ready and usable, 1 for not ready, 2 for a disc being taken in, 3 for an open
// tray, 4 for ready but not usable and 5 for no such drive.
uint8_t TKroEngine::GetDriveStatus(char letter) {
  TAbstractDevice* device = m_aspi->Opened() ? m_aspi->FindByLetter(letter) : nullptr;
  if (!device) return 5;
  try {
    if (device->WaitReady(1)) return device->Usable() ? 0 : 4;
    const TSenseData sense = device->Sense();
    // Sense 6/28 reports a possible medium change and 2/04/01 a unit becoming ready: both pass by
    // themselves, so they are told apart from a plain "not ready".
    if ((sense.key == 6 && sense.asc == 0x28) || (sense.key == 2 && sense.asc == 0x04 && sense.ascq == 0x01)) return 2;
    bool present = false, open = false;
    if (device->MediaStatus(present, open) && open) return 3;
    return 1;
  } catch (const std::exception&) {
    return 1;
  }
}

// The codes lie at the top of the byte: 253 for no layer or not in driver mode, 254 for no such
// drive, 255 for a bus other than ATA or ATAPI, and 252 for an unknown state.
uint8_t TKroEngine::DmaEnabled(char letter) {
  if (!m_aspi->Opened() || !m_aspi->DriverMode()) return 253;
  TAbstractDevice* device = m_aspi->FindByLetter(letter);
  if (!device) return 254;
  if (device->BusType() != BUS_ATAPI && device->BusType() != BUS_ATA) return 255;
  return 252;  // the kernel does not tell the DMA state of a drive
}

// --- tray ---

bool TKroEngine::OpenTray() {
  if (!m_device) return false;
  try {
    // A drive refuses to eject while its tray is locked, so the lock goes first.
    m_device->UnlockTray();
    return m_device->OpenTray(true, 5);
  } catch (const std::exception&) {
    return false;
  }
}

bool TKroEngine::CloseTray() {
  try {
    return m_device && m_device->CloseTray(true, 5);
  } catch (const std::exception&) {
    return false;
  }
}

bool TKroEngine::LockTray() {
  try {
    return m_device && m_device->LockTray();
  } catch (const std::exception&) {
    return false;
  }
}

bool TKroEngine::UnlockTray() {
  try {
    return m_device && m_device->UnlockTray();
  } catch (const std::exception&) {
    return false;
  }
}

// --- media ---

std::string TKroEngine::GetMediaVolumeName() {
  if (!m_device) return {};
  // Only this kind of device has a node for libblkid to open; for another kind the cast gives null
  // and the name stays empty.
  if (const auto* drive = dynamic_cast<const TDrvDevice*>(m_device)) return VolumeLabelOf(drive->Node().path);
  return {};
}

// The nominal capacity of the profile, unless the drive reports what a blank disc holds: a small or
// 8 cm disc then shows its real size, and the burn dialog refuses it before anything is written.
uint32_t TKroEngine::EmptyMediaSize() {
  if (m_currentProfile == 0) GetMediaStatus();
  const uint32_t nominal = BlankMediaSectors(m_currentProfile);
  // During a request the drive is not asked, so the query cannot get in the way of the write.
  if (m_currentProfile == 0 || !Idle()) return nominal;
  const int64_t reported = DriveFreeBlocks(m_device, true);
  if (reported < 0) return nominal;
  // The smaller size wins: 2295104 nominal and 700000 reported give 700000. A nominal size of 0
  // leaves the reported one as the sole source.
  return nominal ? std::min<uint32_t>(nominal, uint32_t(reported)) : uint32_t(reported);
}

// Tries the drive's performance list first and falls back to the capabilities page. The array is
// zeroed up front, so unused places read 0 even on failure.
bool TKroEngine::GetWriteSpeeds(int32_t* speeds, int32_t count) {
  if (!speeds || count <= 0) return false;
  std::fill(speeds, speeds + count, 0);
  if (!m_device) return false;
  try {
    if (!TestUnitReady(m_device)) return false;
    if (const auto profile = QueryCurrentProfile(m_device)) {
      const uint16_t p = *profile;
      // A profile that is known but not a writable DVD ends here, CDs included. When the profile
      // cannot be read, the queries below are still tried.
      if (!((p >= 0x11 && p <= 0x16) || p == 0x1A || p == 0x1B || p == 0x2A || p == 0x2B)) return false;
    }
    constexpr uint16_t kMaxDescriptors = 50;
    std::vector<uint8_t> reply(8 + 16 * kMaxDescriptors, 0);
    uint32_t moved = 0;
    if (m_device->RunCommand(scsi::GetPerformance(0, 0, kMaxDescriptors, 0x03), TDataDirection::In, reply.data(),
                             uint32_t(reply.size()), kQueryTimeoutMs, "Get performance timeout", &moved) &&
        moved >= 8) {
      // The length in the header leaves out its own four bytes: a value of 36 means 40 bytes, so
      // (40 - 8) / 16 gives 2 descriptors. The bytes really moved limit it, in case the drive
      // promises more than it sent.
      const size_t available = std::min<size_t>(moved, size_t(Big32(reply.data())) + 4);
      const size_t descriptors = available > 8 ? (available - 8) / 16 : 0;
      // The write speed is the last four bytes of each 16-byte descriptor.
      for (size_t i = 0; i < descriptors && i < size_t(count); ++i) speeds[i] = int32_t(Big32(&reply[8 + 16 * i + 12]));
      return true;
    }
    std::vector<uint8_t> page;
    if (!ReadCapabilities(m_device, page)) return false;  // nothing was learned: no speeds to offer
    const uint16_t maximum = Big16(&page[18]);
    if (maximum == 0) return false;
    // The page's length byte does not count the two bytes before the data.
    const size_t pageEnd = std::min<size_t>(page.size(), size_t(page[1]) + 2);
    size_t n = pageEnd >= 32 ? Big16(&page[30]) : 0;
    // Limits the drive's count to what the page holds: an end at 40 leaves room for (40 - 32) / 4
    // = 2 entries. With none, the maximum speed is the single answer.
    n = std::min(n, pageEnd >= 32 ? (pageEnd - 32) / 4 : 0);
    if (n == 0) {
      speeds[0] = maximum;
      return true;
    }
    for (size_t i = 0; i < n && i < size_t(count); ++i) speeds[i] = Big16(&page[32 + 4 * i + 2]);
    // False here means the list was longer than the caller's array, which still holds the first
    // speeds.
    return n <= size_t(count);
  } catch (const std::exception&) {
    return false;
  }
}

bool TKroEngine::GetMediaWriteSpeeds(float* factors, int32_t count) {
  // With no array the call still answers whether the disc was identified and lists a speed.
  if (!factors) count = 0;
  if (count > 0) std::fill(factors, factors + count, 0.0f);
  if (!m_device) return false;
  try {
    TMediaIdentifier identifier(m_device);
    identifier.Identify(m_currentProfile);
    if (count > 0) identifier.GetSpeeds(factors, count);
    const auto& speeds = identifier.Speeds();
    // The values 0 and 65535 do not count as a listed speed.
    const bool listed = std::any_of(speeds.begin(), speeds.end(), [](uint32_t s) { return s >= 1 && s <= 65534; });
    return identifier.Identified() && listed;
  } catch (const std::exception&) {
    return false;
  }
}

bool TKroEngine::SetWriteSpeed(int32_t speed) {
  m_chosenSpeed = std::max<int32_t>(speed, 0);
  // 5540 is passed on as it is, while 0, negative values and anything from 65535 up become 0xFFFF.
  m_requestedSpeed = (m_chosenSpeed > 0 && m_chosenSpeed < 65535) ? uint16_t(m_chosenSpeed) : 0xFFFF;
  m_writeEngine->requestedCdSpeed = m_requestedSpeed;
  m_writeEngine->requestedDvdSpeed = m_requestedSpeed;
  // A negative speed is reported as false, though it has already reset the choice.
  return speed >= 0;
}

bool TKroEngine::GetDualLayerWriteCapability(int index) {
  if (index < 0 || index >= int(m_writers.size())) return false;
  try {
    using TSupport = TDeviceSupportIdentifier;
    const TSupport support(m_writers[size_t(index)]);
    // One double layer kind is enough; the capability is read from the drive at the given index,
    // not from the selected one.
    return support.CanWrite(TSupport::DL_DVD_R) || support.CanWrite(TSupport::DL_DVD_PLUS_R) ||
           support.CanWrite(TSupport::DL_DVD_PLUS_RW);
  } catch (const std::exception&) {
    return false;
  }
}

std::string TKroEngine::GetWriterSupportedMediaList() {
  if (!m_device) return {};
  try {
    return TDeviceSupportIdentifier(m_device).MediaListText();
  } catch (const std::exception&) {
    return {};
  }
}

bool TKroEngine::IsDvdWriter() {
  if (!m_device) return false;
  try {
    return TDeviceSupportIdentifier(m_device).IsDvdWriter();
  } catch (const std::exception&) {
    return false;
  }
}

bool TKroEngine::GetPreferDVDRSao() { return m_writeEngine->preferDvdRSao; }
void TKroEngine::SetPreferDVDRSao(bool on) { m_writeEngine->preferDvdRSao = on; }

// --- book type ---

uint8_t TKroEngine::GetWriterMode(bool flag) {
  if (!m_aspi->Opened()) return 0;
  try {
    // Works through the access layer instead of m_device, so the current selection there decides
    // which drive is asked. 0 also stands for a closed layer or a failed query.
    return TBookTypeChanger(*m_aspi).GetWriterMode(flag);
  } catch (const std::exception&) {
    return 0;
  }
}

bool TKroEngine::SetWriterMode(bool forPlusR, bool setRom) {
  if (!m_aspi->Opened()) return false;
  try {
    return TBookTypeChanger(*m_aspi).SetWriterMode(forPlusR, setRom);
  } catch (const std::exception&) {
    return false;
  }
}

bool TKroEngine::SetMediaToRom(bool flag) {
  if (!m_aspi->Opened()) return false;
  try {
    TBookTypeChanger changer(*m_aspi);
    // True asks for the ROM book type and false for the disc's native one.
    return flag ? changer.SetMediaRom() : changer.SetMediaNative();
  } catch (const std::exception&) {
    return false;
  }
}
