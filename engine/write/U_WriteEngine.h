#pragma once
// Prepares the selected drive for writing the image onto the inserted medium: profile, write mode,
// write parameters page (05h), speed, track reservation or layer change, and the LBA range. Also
// erases a written rewritable medium for overwriting and starts the finalisation after the write.

#include "Common/U_LogConsts.h"
#include "engine/write/U_LongOps.h"
#include "engine/write/U_MediaFinalizer.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>

class TAbstractDevice;
class TModePage5;

enum TWriteMode : uint8_t {
  WM_NONE = 0,
  WM_DVDR_SAO = 1,
  WM_DVDR_PACKET = 2,
  WM_DVDRW = 3,
  WM_DVDRW_SEQ = 4,
  WM_DVDPLUSR = 5,
  WM_DVDPLUSRW = 6,
  WM_DL_DVDPLUSRW = 7,
  WM_DL_DVDPLUSR = 8,
  WM_DVDRAM = 9,
  WM_CD_TAO = 10,
  WM_DL_DVDR = 16,
  WM_BD_R = 17,
  WM_BD_RE = 18,
};

class TWriteEngine : public TLoggingObject {
public:
  explicit TWriteEngine(TEngineClock& clock, TAbstractDevice* device = nullptr);
  ~TWriteEngine();

  void SetDevice(TAbstractDevice* device);
  TAbstractDevice* Device() const { return m_device; }

  // The set-up for the current profile; false when the medium can't be written as asked.
  bool InitWrite();
  // GET CONFIGURATION (4 attempts), else READ DISC INFORMATION, else TEST UNIT READY.
  uint16_t GetCurrentProfile();
  bool EraseForOverwrite();
  // Before a burn: as EraseForOverwrite, except that a DVD+RW already formatted (or formatting in
  // the background) is written as it is; formatting it again would restart the format.
  bool PrepareForOverwrite();
  bool StartFinalization();
  // After the finaliser ended: 17 (written), or 15 when the drive refused the flush or a medium that
  // should be closed is still open.
  int FinalizationResult() const { return m_finalizer.Closed() && !m_finalizer.FlushFailed() ? 17 : 15; }
  // The pause after the first WRITE at LBA 0 completed.
  void WaitAfterFirstWrite();
  std::string GetWriteModeName() const { return WriteModeName(m_writeMode); }
  static std::string WriteModeName(uint8_t mode);

  // Settings from the engine.
  uint16_t requestedCdSpeed = 65535;   // KB/s, 65535 = maximum
  uint16_t requestedDvdSpeed = 65535;
  uint32_t imageSectors = 0;
  TDateTime burnStartTime = 0;
  bool multisession = false;
  bool preferDvdRSao = false;

  // Results of the set-up.
  uint8_t Sessions() const { return m_sessions; }
  bool BufferUnderrunFree() const { return m_bufferUnderrunFree; }
  uint32_t FirstLba() const { return m_firstLba; }
  uint32_t EndLba() const { return m_endLba; }
  uint32_t SectorSize() const { return m_sectorSize; }
  uint8_t WriteMode() const { return m_writeMode; }
  uint8_t FirstTrackOfLastSession() const { return m_firstTrackLastSession; }
  uint16_t CurrentProfile() const { return m_profile; }
  uint16_t EffectiveSpeed() const { return m_effectiveSpeed; }
  uint32_t LayerZeroSize() const { return m_layerZeroSize; }

  // The finaliser's three events (progress, start, end), also given to the format object.
  TLongOp::TProgressEvent OnFinalizeProgress;
  TLongOp::TNotifyEvent OnFinalizeStart;
  TLongOp::TNotifyEvent OnFinalizeEnd;

  TFormatMedia& FormatMedia() { return m_format; }
  TMediaFinalizer& Finalizer() { return m_finalizer; }
  TSynchronizeCache& SynchronizeCache() { return m_sync; }
  TCloseTrackSession& CloseTrackSession() { return m_close; }

public:
  struct TDvdRTexts;

private:
  bool Ready(int seconds);
  bool DiscCheck(const char* failure, TSeverity severity);
  uint32_t TrackStart(uint32_t track, bool* ok = nullptr);
  uint8_t MultiSessionField() const;
  uint8_t CdMultiSessionField() const;
  void Cache();
  bool Reserve();
  bool TimeStamp(TDateTime time);
  bool SetDvdSpeed(int64_t endLba);
  bool SetCdSpeed();
  bool SetCdSpeedVariants(uint16_t readSpeed, uint16_t writeSpeed);
  // Reads page 05h, lets `change` edit it and writes it; `retry` edits it once more after a refusal.
  bool WritePage5(const std::function<void(TModePage5&)>& change, const std::function<bool(TModePage5&)>& retry,
                  const std::string& readFailure, const std::string& writeFailure, TSeverity severity);
  void Fail(TSeverity severity, const std::string& format);

  bool InitCd();
  bool InitDvdR();
  bool ReadDvdRWriteParameters(const std::string& prefix, TModePage5& page, bool& trackRead);
  bool InitDvdRPacket(const TDvdRTexts& texts);
  bool InitDvdRSao(const TDvdRTexts& texts, uint8_t mode);
  bool InitDvdRam();
  bool InitDvdRwRestricted();
  bool InitDvdRwSequential();
  bool InitDvdPlusRw();
  bool InitDvdPlusR(bool bd);
  bool InitDvdPlusRDl();
  bool InitBdRe();
  bool InitCdRaw();
  bool SetLayerChange();
  void Succeeded(uint8_t mode);

  TEngineClock& m_clock;
  TAbstractDevice* m_device = nullptr;
  TSynchronizeCache m_sync;
  TCloseTrackSession m_close;
  TMediaFinalizer m_finalizer;
  TFormatMedia m_format;
  std::array<uint8_t, 18> m_sense{};
  uint8_t m_sessions = 0;
  bool m_bufferUnderrunFree = false;
  uint32_t m_endLba = 0;
  uint32_t m_firstLba = 0;
  uint32_t m_sectorSize = 2048;
  uint8_t m_writeMode = WM_NONE;
  uint8_t m_firstTrackLastSession = 0;
  uint16_t m_profile = 0;
  uint16_t m_effectiveSpeed = 65535;
  uint32_t m_layerZeroSize = 0;
  uint32_t m_freeBlocks = 0;
  uint32_t m_nextWritable = 0;
};
