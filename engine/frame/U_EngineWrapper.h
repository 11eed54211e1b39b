#pragma once
// The engine object behind every handle of liborv_kro.so: owns the access layer and the writer list,
// queues start requests that its 2 s timer then starts, reports write progress and polls the medium
// between requests. All of its state lives on the thread that created it.

#include "Common/U_Format.h"
#include "Common/U_LogConsts.h"
#include "engine/D_AbstractKroEngine.h"
#include "engine/clock/U_EngineScheduler.h"
#include "engine/frame/U_EngineWrapper_Sequences.h"
#include "engine/orv_kro.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class TAspi;
class TAbstractDevice;
class TAutorunDisabler;
class TEngineClock;
class TKroEngine;
class TMediaStatEntry;
class TStatisticsReporter;
class TVirtualLog;
class TWriteEngine;

bool ProfileWritable(uint16_t profile, bool dvdVideo);
// Media families able to hold `sectors` (2048-byte sectors).
std::string SuitableMediaList(int64_t sectors);
// Severity prefix of an engine log line.
const char* SeverityPrefix(TSeverity severity);

class TKroEngine : public TAbstractKroEngine, public IKroSequenceHost {
public:
  // `scheduler` null: the Qt event loop of the calling thread.
  TKroEngine(const std::string& accessFolder, uintptr_t ownerWindow, std::unique_ptr<IEngineScheduler> scheduler = nullptr);
  ~TKroEngine() override;
  TKroEngine(const TKroEngine&) = delete;
  TKroEngine& operator=(const TKroEngine&) = delete;

  // --- the contract ---
  int GetMediaStatus() override;
  int GetDvdWritersCount() override { return int(m_writers.size()); }
  int GetDvdReadersCount() override;
  int GetWriteStatus() override { return m_writeStatus; }
  int GetLayerStatus() override { return m_layerStatus; }
  int GetMediaType() override;
  bool GetDvdWriterName(int index, std::string& name) override;
  TKroEngineEvent GetOnEvent() override { return m_onEvent; }
  void SetOnEvent(TKroEngineEvent event) override { m_onEvent = std::move(event); }
  bool GetEnablePolling() override { return m_polling; }
  void SetEnablePolling(bool on) override;
  bool GetSendWebStats() override { return m_sendStatistics; }
  void SetSendWebStats(bool on) override { m_sendStatistics = on; }
  bool GetDontAutoEject() override { return m_noAutoEject; }
  void SetDontAutoEject(bool on) override { m_noAutoEject = on; }
  bool GetPreferDVDRSao() override;
  void SetPreferDVDRSao(bool on) override;
  void ListWriters(TKroList& list) override;
  void ListWriterLetters(TKroList& list) override;
  void StartWriting(const std::string& source, const std::string& label) override;
  void StartDataWriting(const std::string& source, const std::string& label) override;
  void StartIsoWriting(const std::string& path) override;
  void Blank(bool ejectAfterErase, bool ejectWhenNothing) override;
  void SetWriter(int index) override;
  void AbortWrite() override;
  bool OpenTray() override;
  bool CloseTray() override;
  bool LockTray() override;
  bool UnlockTray() override;
  std::string GetMediaVolumeName() override;
  uint32_t EmptyMediaSize() override;
  std::string GetSuitableMediaList(int64_t sectors) override { return SuitableMediaList(sectors); }
  uint8_t GetWriterMode(bool flag) override;
  bool SetWriterMode(bool forPlusR, bool setRom) override;
  bool SetMediaToRom(bool flag) override;
  uint8_t GetDriveStatus(char letter) override;
  bool GetDeviceName(char letter, std::string& name) override;
  bool SetWriterBydosDevice(char letter) override;
  char GetWriterDosDevice(int index) override;
  uint8_t DmaEnabled(char letter) override;
  std::string GetWriterSupportedMediaList() override;
  bool IsDvdWriter() override;

  // --- members the exports call directly ---
  void RegisterCallback(TKroEngineCallback callback, void* user);
  // The host let go of the engine while still inside one of its handlers: no callback reaches the
  // host any more, also none already queued.
  void DetachHost();
  // Saves the running engine log to its file; a non-empty path starts a new one written there.
  void SetLogFile(const std::string& path);
  // The engine log, null while the host named no log file.
  TVirtualLog* VirtualLog() const { return m_virtualLog.get(); }
  void StartStreamWriting(TKroStreamSource* source);
  bool GetCheckAndFixIfo() const override { return m_checkAndFix; }
  void SetCheckAndFixIfo(bool on) { m_checkAndFix = on; }
  // Fills `speeds` (KB/s) as the export describes; true for -1.
  bool GetWriteSpeeds(int32_t* speeds, int32_t count);
  bool GetMediaWriteSpeeds(float* factors, int32_t count);
  bool SetWriteSpeed(int32_t speed);
  int32_t ChosenSpeed() const { return m_chosenSpeed; }
  // Speed the write set-up asks the drive for (65535 = its fastest).
  uint16_t RequestedSpeed() const { return m_requestedSpeed; }
  bool GetDualLayerWriteCapability(int index);

  // --- for the write and erase sequences (IKroSequenceHost) ---
  void RaiseEvent(uint8_t code, uintptr_t param) override;
  void Log(TSeverity severity, const std::string& text) override;
  void SetWriteSequence(std::unique_ptr<IKroWriteSequence> sequence) { m_sequence = std::move(sequence); }
  IKroWriteSequence* WriteSequence() const { return m_sequence.get(); }
  // The buffer's start and end events.
  void BufferStarted() override;
  void BufferEnded() override;
  void SetWriteStatus(int status) override { m_writeStatus = status; }
  void SetBusy(bool busy) override { m_busy = busy; }
  void StopRequestTimer() override { m_scheduler->SetTimerEnabled(false); }
  bool Busy() const { return m_busy; }
  bool RequestPending() const { return m_requestPending; }
  // Nothing queued, started, written, erased or finalised: requests and writer changes are taken.
  bool Idle() const {
    return !m_requestPending && !DataBeingWritten() && !m_busy && !(m_sequence && m_sequence->LongOperationRunning());
  }
  // A start request is taken when nothing is queued, started or written; an erase or format still
  // running in the drive keeps it queued until it ends.
  bool AcceptsRequest() const { return !m_requestPending && !DataBeingWritten() && !m_busy; }
  bool DataBeingWritten() const { return m_sequence && m_sequence->BufferRunning(); }
  // Stamps the attached stream source for a WRITE command starting at `startSector`.
  void StampStreamTiming(int64_t startSector) override;
  TKroStreamSource* StreamSource() const override { return m_streamSource; }
  bool ImageFileMode() const override { return m_imageFileMode; }
  bool DvdVideoMode() const override { return m_dvdVideo; }
  bool EraseRequest() const { return m_eraseRequest; }
  bool EjectAfterErase() const override { return m_ejectAfterErase; }
  bool EjectWhenNothing() const override { return m_ejectWhenNothing; }
  const std::string& ImageFilePath() const { return m_imageFilePath; }
  const std::string& SourcePath() const { return m_sourcePath; }
  const std::string& VolumeLabel() const { return m_volumeLabel; }
  // The record of the running burn, filled by the write sequence.
  TMediaStatEntry& Statistics() override { return *m_statistics; }
  // Counts the attempt, appends the sealed record beside the library (else in the application-data
  // folder) and, when sending is on, reports it.
  void SaveStatistics() override;

  TAspi* AccessLayer() const { return m_aspi.get(); }
  TAbstractDevice* SelectedDevice() const override { return m_device; }
  uint16_t CurrentProfile() const override { return m_currentProfile; }
  int RememberedMediaStatus() const { return m_rememberedStatus; }
  int MediaChangeCounter() const { return m_mediaCounter; }
  bool DevicesChangedPending() const { return m_devicesChanged; }
  // The long operations' time and timers, run by the scheduler on the creating thread.
  TEngineClock& Clock() override { return *m_clock; }
  // The write set-up, owned for the engine's whole life; its device follows the selected writer.
  TWriteEngine& WriteEngine() override { return *m_writeEngine; }

  void TimerTick();
  void DevicesChanged();
  void RescanWriters(bool initial);

private:
  void QueueRequest(bool erase, std::optional<bool> imageFile, std::optional<bool> dvdVideo, const std::string* source,
                    const std::string* label);
  void DeliverLog(const std::string& line, TKroEngineCallback callback, void* user);
  void RecordInLog(TSeverity severity, const std::string& text);
  // Runs one call into the host (`what` names the callback). What the host throws must not unwind into
  // the engine: it is recorded once, in the engine's log file (stderr while the host named none), never
  // through the host's callbacks, which may be what threw.
  template <typename Call>
  void CallHost(const char* what, Call&& call);
  void RecordHostFailure(const char* what, const char* exception) noexcept;
  void StartPendingRequest();
  std::optional<uint16_t> QueryCurrentProfile(TAbstractDevice* device);
  bool ReadCapabilities(TAbstractDevice* device, std::vector<uint8_t>& page);
  bool TestUnitReady(TAbstractDevice* device);
  void ReleaseDevice();
  // Takes the access layer's current device as the selected one, also for the write set-up.
  void FollowCurrentDevice();

  uintptr_t m_ownerWindow;
  std::thread::id m_creatingThread;
  std::unique_ptr<IEngineScheduler> m_scheduler;
  std::unique_ptr<TSchedulerClock> m_clock;
  std::unique_ptr<TWriteEngine> m_writeEngine;
  std::unique_ptr<TAutorunDisabler> m_autorun;
  std::unique_ptr<TAspi> m_aspi;
  TAbstractDevice* m_device = nullptr;
  std::vector<TAbstractDevice*> m_writers;
  std::unique_ptr<IKroWriteSequence> m_sequence;
  uint16_t m_currentProfile = 0;
  TKroEngineCallback m_callback = nullptr;
  bool m_hostDetached = false;
  void* m_user = nullptr;
  int m_writeStatus = KRO_RESULT_OK;
  std::string m_imageFilePath;
  int m_layerStatus = 1;
  int m_rememberedStatus = MEDIA_NOT_READY;
  int m_mediaCounter = 0;
  bool m_requestPending = false;
  bool m_busy = false;
  std::string m_sourcePath;
  std::string m_volumeLabel;
  TKroEngineEvent m_onEvent;
  std::string m_logFileName;
  std::unique_ptr<TVirtualLog> m_virtualLog;
  // Calls the engine log posted for itself run only while that same log lives.
  uint64_t m_logGeneration = 0;
  bool m_dvdVideo = false;
  bool m_tickGuard = false;
  bool m_checkAndFix = true;
  int32_t m_chosenSpeed = 0;
  uint16_t m_requestedSpeed = 0xFFFF;
  bool m_imageFileMode = false;
  bool m_polling = true;
  bool m_devicesChanged = false;
  bool m_eraseRequest = false;
  bool m_ejectAfterErase = false;
  bool m_ejectWhenNothing = false;
  TKroStreamSource* m_streamSource = nullptr;
  bool m_sendStatistics = true;
  std::unique_ptr<TMediaStatEntry> m_statistics;
  std::unique_ptr<TStatisticsReporter> m_reporter;
  bool m_noAutoEject = false;
};
