#pragma once
// Device objects: one per drive. TAbstractDevice carries the command set on top of one generic
// operation that executes a command record; TDrvDevice runs records through a pass-through transport
// (SG_IO), TAspiDevice through an ASPI-style library. A failed command leaves its sense in the device.

#include "Common/U_AspiDefs.h"
#include "Common/U_LogConsts.h"
#include "Common/U_SenseCodes.h"
#include "engine/drive/U_DeviceClaims.h"
#include "engine/drive/U_DriveTransport.h"
#include "engine/drive/U_ScsiCommands.h"

#include <cstdint>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class TAspi;
class TAspiLibrary;

enum TBusType : uint8_t {
  BUS_UNKNOWN = 0,
  BUS_SCSI = 1,
  BUS_ATAPI = 2,
  BUS_ATA = 3,
  BUS_1394 = 4,
  BUS_SSA = 5,
  BUS_FIBRE = 6,
  BUS_USB = 7,
  BUS_RAID = 8,
};

constexpr uint8_t kNoDevicePeripheralType = 32;
constexpr uint32_t kDefaultCommandTimeoutMs = 300000;

std::string BusTypeName(uint8_t busType);
// Speed in KB/s as a whole CD speed factor, 0 when it is none of the usual multiples.
int CdSpeedFactor(uint32_t kilobytesPerSecond);

class TAbstractDevice : public TLoggingObject {
public:
  virtual ~TAbstractDevice();

  // --- identity and state ---
  uint8_t SenseKey() const { return Sense().key; }
  uint8_t Asc() const { return Sense().asc; }
  uint8_t Ascq() const { return Sense().ascq; }
  TSenseData Sense() const {
    std::lock_guard lock(m_commandLock);
    return m_sense;
  }
  uint8_t Host() const { return m_host; }
  uint8_t Target() const { return m_target; }
  uint8_t Lun() const { return m_lun; }
  uint32_t DeviceAddress() const { return (uint32_t(m_host) << 16) | (uint32_t(m_target) << 8) | m_lun; }
  const std::string& Vendor() const { return m_vendor; }
  const std::string& Product() const { return m_product; }
  const std::string& Revision() const { return m_revision; }
  const std::string& VendorSpecific() const { return m_vendorSpecific; }
  uint8_t PeripheralType() const { return m_peripheralType; }
  char DriveLetter() const { return m_driveLetter; }
  void SetDriveLetter(char letter) { m_driveLetter = letter; }
  uint32_t CommandTimeout() const { return m_commandTimeoutMs; }
  void SetCommandTimeout(uint32_t milliseconds) { m_commandTimeoutMs = milliseconds; }
  bool Ready() const { return m_ready; }
  bool Atapi() const { return m_atapi; }
  void SetAtapi(bool atapi) { m_atapi = atapi; }
  bool Timing() const { return m_timing; }
  void SetTiming(bool timing) { m_timing = timing; }
  uint8_t BusType() const { return m_busType; }
  uint32_t CommandSpecificInformation() const { return m_commandSpecific; }
  uint8_t FieldReplaceableUnit() const { return m_fru; }
  uint8_t AdditionalSenseLength() const { return m_additionalSenseLength; }
  uint32_t Information() const { return m_information; }
  uint32_t SenseKeySpecific() const { return m_senseKeySpecific; }
  int64_t LastCompletionTime() const { return m_lastCompletionUs; }
  int64_t CompletionDelta() const { return m_completionDeltaUs; }
  virtual bool IsAspiDevice() const = 0;

  // --- the operations, in slot order ---
  virtual bool Identify() = 0;                                          // 0
  virtual bool DetectAtapi();                                           // 1
  bool VolumeLocked() const { return m_volumeLocked; }                  // 2
  virtual bool Valid() const = 0;                                       // 3
  int64_t TimerFrequency() const { return 1000000; }                    // 4: time stamps are microseconds
  // 5: runs the record with the command time-out. True when it completed (status and sense are in
  // the record, SRB_Status SS_COMP for success); false only when it did not complete in time.
  bool ExecuteCommandRecord(TSrbExecScsiCmd& record) { return Execute(record, m_commandTimeoutMs, nullptr); }
  bool HoldMediaChangeNotification();                                   // 6
  bool ReleaseMediaChangeNotification();                                // 7
  virtual bool LockVolume() = 0;                                        // 8
  virtual bool UnlockVolume() = 0;                                      // 9
  bool Claim();                                                         // 10
  bool Release();                                                       // 11
  bool Usable() const;                                                  // 12
  bool WaitReady(int seconds, uint8_t* sense18 = nullptr);              // 13
  bool Rezero();                                                        // 14
  bool RequestSense(uint8_t& key, uint8_t& asc, uint8_t& ascq, uint8_t* sense18 = nullptr);  // 15
  virtual bool ResetDevice() = 0;                                       // 16
  bool MediaStatus(bool& mediaPresent, bool& trayOpen);                 // 17
  virtual bool OpenTray(bool wait, int seconds) = 0;                    // 18
  virtual bool CloseTray(bool wait, int seconds) = 0;                   // 19
  bool SpinUp();                                                        // 20
  bool SpinDown();                                                      // 21
  bool LockTray();                                                      // 22
  bool UnlockTray();                                                    // 23
  bool SynchronizeCache();                                              // 24
  // 25: `page` points at a mode page (its length byte + 2 bytes are sent), or is null.
  bool ModeSelect(uint32_t blockLength, uint8_t density, const uint8_t* page);
  // 26: copies the page into `buffer` (at most its own length + 2 and at most `length` bytes).
  bool ModeSense(uint8_t pageCode, uint32_t& blockLength, uint8_t& mediumType, uint8_t pageControl, uint32_t length,
                 uint8_t* buffer, uint8_t& density);
  bool SetBlockLengthAndDensity(uint32_t blockLength, uint8_t density);   // 27
  bool GetBlockLengthAndDensity(uint32_t& blockLength, uint8_t& density);  // 28
  virtual bool Blank(bool minimal, bool immediate) = 0;                 // 29
  int64_t TimedRead10(uint32_t lba, uint16_t count);                    // 30
  int64_t TimedRead12(uint32_t lba, uint32_t count);                    // 31
  virtual void DriverNotification() {}                                  // 32

  // --- helpers ---
  // Takes status and sense from a completed record: clears the sense on success (status SS_COMP),
  // else stores every sense field. True on success.
  bool ParseSense(const TSrbExecScsiCmd& record);
  std::string SenseText() const;
  std::string DeviceDescription() const;
  std::string UnitText() const;
  // Identity of the drive across processes (the claim lock's name).
  virtual std::string ClaimKey() const = 0;
  bool Claimed() const { return m_claim && m_claim->Held(); }

  // Builds a record for `cdb` and runs it: with an ASPI device under `aspiTimeoutMs` (a command that
  // does not complete raises EOrvError(timeoutMessage)), with a driver device under the command
  // time-out. The sense is parsed; true when the command succeeded. `transferred` gets the bytes moved.
  bool RunCommand(const scsi::TCdb& cdb, TDataDirection direction, uint8_t* data, uint32_t length, uint32_t aspiTimeoutMs,
                  const char* timeoutMessage, uint32_t* transferred = nullptr);
  // The same through the generic operation (slot 5) with the command time-out; never raises: a
  // command that does not complete fails with 04/3E/02.
  bool RunCdb(const scsi::TCdb& cdb, TDataDirection direction, uint8_t* data, uint32_t length, uint32_t* transferred = nullptr);
  // The stored sense of the last failure as 18 fixed-format bytes.
  void FixedSenseBytes(uint8_t* out18) const;

protected:
  explicit TAbstractDevice(TAspi* owner);
  // Called with the command lock held. Sets m_settleRequested when the drive needs time before the
  // next command.
  virtual bool ExecuteRecord(TSrbExecScsiCmd& record, uint32_t timeoutMs) = 0;
  // Overlapped driver connections ask GET EVENT STATUS NOTIFICATION for 8 bytes only.
  virtual uint16_t MediaStatusAllocation() const { return 240; }
  virtual bool UseModeSelect10() const { return m_atapi; }
  // A driver device whose 10-byte MODE SENSE reply has no block descriptor searches the page.
  virtual bool SearchModePage() const { return false; }
  // Reads vendor, product, revision and vendor-specific text from INQUIRY data.
  void TakeInquiryData(const TReplyReader& reply);
  void UpdateTimeStamps();
  bool PollTrayOpen(int seconds, int intervalMs, bool withTestUnitReady);
  bool PollTrayClosed(int seconds);
  // Waits with the calling thread's events delivered.
  static void PumpFor(int milliseconds);

  TAspi* m_owner;
  // One command at a time per drive: the ring buffer's writer thread and the host's queries share
  // the device. Held for the command and its sense only, never across waits between commands.
  mutable std::mutex m_commandLock;
  bool m_settleRequested = false;
  std::atomic<bool> m_settling = false;
  TSenseData m_sense;
  uint8_t m_host = 0, m_target = 0, m_lun = 0;
  std::string m_vendor, m_product, m_revision, m_vendorSpecific;
  uint8_t m_peripheralType = kNoDevicePeripheralType;
  char m_driveLetter = 0;
  uint32_t m_commandTimeoutMs = kDefaultCommandTimeoutMs;
  std::atomic<bool> m_ready = false;
  bool m_atapi = false;
  bool m_timing = false;
  uint8_t m_busType = BUS_UNKNOWN;
  uint32_t m_commandSpecific = 0;
  uint8_t m_fru = 0;
  uint8_t m_additionalSenseLength = 0;
  uint32_t m_information = 0;
  uint32_t m_senseKeySpecific = 0;
  int64_t m_lastCompletionUs = 0;
  int64_t m_completionDeltaUs = 0;
  bool m_volumeLocked = false;
  mutable std::unique_ptr<TDeviceClaim> m_claim;

  friend class TAspi;

private:
  // Runs the record under the command lock; `good` (when given) gets ParseSense's answer, or false
  // with 04/3E/02 when the command did not complete. True when it completed.
  bool Execute(TSrbExecScsiCmd& record, uint32_t timeoutMs, bool* good);
};

// A drive reached through an ASPI-style library. Commands that do not complete in time raise.
class TAspiDevice : public TAbstractDevice {
public:
  TAspiDevice(TAspi* owner, TAspiLibrary* library, uint8_t host, uint8_t target, uint8_t lun);

  bool IsAspiDevice() const override { return true; }
  bool Identify() override;
  bool Valid() const override { return m_inquiryAnswered; }
  bool LockVolume() override;
  bool UnlockVolume() override;
  bool ResetDevice() override;
  bool OpenTray(bool wait, int seconds) override;
  bool CloseTray(bool wait, int seconds) override;
  bool Blank(bool minimal, bool immediate) override;
  std::string ClaimKey() const override;

protected:
  bool ExecuteRecord(TSrbExecScsiCmd& record, uint32_t timeoutMs) override;

private:
  TAspiLibrary* m_library;
  bool m_inquiryAnswered = false;
};

// A drive reached through the kernel pass-through: failures report false, never raise.
class TDrvDevice : public TAbstractDevice {
public:
  TDrvDevice(TAspi* owner, TDriveNode node, std::unique_ptr<IDriveTransport> transport, bool synchronous);

  bool IsAspiDevice() const override { return false; }
  bool Identify() override;
  bool Valid() const override { return m_transport != nullptr; }
  bool LockVolume() override;
  bool UnlockVolume() override;
  bool ResetDevice() override;
  bool OpenTray(bool wait, int seconds) override;
  bool CloseTray(bool wait, int seconds) override;
  bool Blank(bool minimal, bool immediate) override;
  std::string ClaimKey() const override { return m_node.claimKey.empty() ? m_node.path : m_node.claimKey; }
  const TDriveNode& Node() const { return m_node; }
  bool Synchronous() const { return m_synchronous; }

protected:
  bool ExecuteRecord(TSrbExecScsiCmd& record, uint32_t timeoutMs) override;
  uint16_t MediaStatusAllocation() const override { return m_synchronous ? 240 : 8; }
  bool UseModeSelect10() const override;
  bool SearchModePage() const override { return true; }

private:
  TDriveNode m_node;
  std::unique_ptr<IDriveTransport> m_transport;
  bool m_synchronous;
};
