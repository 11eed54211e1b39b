#pragma once
// The main program's client of the disc-writing engine library: owns one engine handle, forwards the
// engine contract to the library's Kro_ exports, turns the engine's callback into events and log
// entries, and offers the speed list of the inserted medium.

#include "Common/U_LogConsts.h"
#include "engine/D_AbstractKroEngine.h"

#include <cstdint>
#include <string>

class TBurningEngine : public TAbstractKroEngine {
public:
  // `enginePath` empty: the engine finds its own folder. A failed initialisation leaves an engine that
  // calls no export and answers as one without a writer.
  TBurningEngine(const std::string& enginePath, uintptr_t ownerWindow);
  ~TBurningEngine() override;
  TBurningEngine(const TBurningEngine&) = delete;
  TBurningEngine& operator=(const TBurningEngine&) = delete;

  int GetMediaStatus() override;
  int GetDvdWritersCount() override;
  int GetDvdReadersCount() override;
  int GetWriteStatus() override;
  int GetLayerStatus() override;
  int GetMediaType() override;
  bool GetDvdWriterName(int index, std::string& name) override;
  TKroEngineEvent GetOnEvent() override { return m_onEvent; }
  void SetOnEvent(TKroEngineEvent event) override { m_onEvent = std::move(event); }
  bool GetEnablePolling() override;
  void SetEnablePolling(bool on) override;
  bool GetSendWebStats() override;
  void SetSendWebStats(bool on) override;
  bool GetDontAutoEject() override;
  void SetDontAutoEject(bool on) override;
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
  std::string GetSuitableMediaList(int64_t sectors) override;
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

  // Speed choices of the inserted medium ("x4", "x2.4"), each with its drive speed in KB/s.
  void ListWriteSpeeds(TKroList& list);
  // Sets the drive speed attached to item `index` of a list made by ListWriteSpeeds.
  void SetWriteSpeed(const TKroList& list, int index);

  void SetLog(TLogEvent log) { m_log = std::move(log); }
  // Kro_Init found writers.
  bool Ready() const { return m_ready; }
  // The engine made a handle (with or without writers); without one no export is called.
  bool HasEngine() const { return m_handle != nullptr; }
  // A usable medium was reported by the last insertion event.
  bool MediaReady() const { return m_mediaReady; }
  // True only while the event being handled is a write-progress event.
  bool WriteProgressSeen() const { return m_writeProgressSeen; }

  // What the engine's callback does on this thread: media flags, log lines, then OnEvent.
  void DispatchEngineEvent(uint32_t code, uintptr_t param);
  // The callback registered with the engine; no exception leaves it.
  static void EngineCallback(void* engine, uint32_t code, uintptr_t param, void* user);

private:
  void* m_handle = nullptr;
  TKroEngineEvent m_onEvent;
  TLogEvent m_log;
  bool m_ready = false;
  bool m_mediaReady = false;
  bool m_writeProgressSeen = false;
};

// The display name of an MMC profile number; empty for an unknown one.
std::string MediaProfileName(int profile);

// A media speed factor as a choice text: "x" and the factor with at most two decimals and no trailing
// zeros (4 gives "x4", 2.4 gives "x2.4").
std::string SpeedFactorText(float factor);
