#pragma once
// The access layer: chooses the kernel pass-through (SG_IO) or, failing that, an ASPI-style
// library, enumerates the drives of the chosen layer as device objects, gives them stable letters,
// and watches for drives coming and going.

#include "Common/U_LogConsts.h"
#include "engine/drive/U_AspiLibrary.h"
#include "engine/drive/U_Devices.h"
#include "engine/drive/U_DriveTransport.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QTimer;
class TDeviceChangeWatch;

// The name the fallback library is looked for under, in the base folder.
inline constexpr const char* kAspiLibraryName = "NtAspi32.Dll";
// Set to "aspi" to skip the pass-through layer (tests, or machines where it misbehaves).
inline constexpr const char* kDriveLayerVariable = "MOVRANA_DRIVE_LAYER";

// One host adapter of the ASPI library, from its host inquiry.
struct THost {
  int index = 0;
  bool valid = false;
  uint8_t adapterCount = 0;
  uint8_t adapterScsiId = 0;
  std::string managerId;
  std::string identifier;
  uint16_t alignmentMask = 0;
  uint8_t residualSupport = 0;
  uint8_t maximumTargets = 8;
  uint32_t maximumTransferLength = 65536;

  static THost Inquire(const TAspiLibrary& library, int index);
};

class TAbstractAspi {
public:
  virtual ~TAbstractAspi() = default;
  virtual TAbstractDevice* CurrentDevice() const = 0;
  virtual void SelectDeviceObject(TAbstractDevice* device) = 0;
  virtual bool HasCurrentDevice() const = 0;
};

class TAspi : public TAbstractAspi, public TLoggingObject {
public:
  using TDeviceChangeHandler = std::function<void(TAspi&)>;

  // `backEnd` replaces the SG_IO back end (tests); `basePath` may be empty.
  TAspi(const std::string& basePath, bool cdDvdOnly, bool synchronous, std::unique_ptr<IDriverBackEnd> backEnd = nullptr);
  ~TAspi() override;
  TAspi(const TAspi&) = delete;
  TAspi& operator=(const TAspi&) = delete;

  void SetDriverMode(bool driverMode);
  bool DriverMode() const { return m_driverMode; }
  bool Opened() const { return m_opened; }
  bool Open(bool requireNewRevision, bool watchDeviceChanges);
  void Close();
  void Enumerate();

  int DeviceCount() const { return int(m_devices.size()); }
  TAbstractDevice* Devices(int index) const;
  // -1 selects none; anything outside -1 .. count-1 raises "Device index out of bound".
  void SelectDevice(int index);
  int CurrentIndex() const { return m_currentDevice; }
  bool SelectByLetter(char letter);
  TAbstractDevice* FindByLetter(char letter) const;
  std::string GetBanner() const;
  // Revision of the pass-through back end, -1 when it is not there.
  int DriverRevision() const;

  void* AllocBuffer(size_t size);
  void FreeBuffer(void*& pointer);

  const std::string& BaseFolder() const { return m_baseFolder; }
  const std::vector<std::string>& Candidates() const { return m_candidates; }
  int ChosenCandidate() const { return m_chosenCandidate; }
  const std::vector<THost>& Hosts() const { return m_hosts; }
  uint8_t AspiHostCount() const { return m_aspiHostCount; }
  uint8_t AspiSupportStatus() const { return m_aspiSupportStatus; }
  TAspiLibrary* Library() const { return m_library.get(); }
  bool Synchronous() const { return m_synchronous; }

  void SetDeviceChangeHandler(TDeviceChangeHandler handler) { m_deviceChangeHandler = std::move(handler); }
  // Runs the check the 2 s timer runs; true when a change was seen (and the handler called).
  bool CheckDeviceChanges();
  bool Watching() const { return m_watch != nullptr; }

  // Letters D.. of the listed CD/DVD drives, in order.
  std::string CdRomDriveLetters() const;

  // Uses the given library in ASPI mode instead of loading the candidate (a library linked in).
  void UseLibrary(std::unique_ptr<TAspiLibrary> library) { m_injectedLibrary = std::move(library); }

  TAbstractDevice* CurrentDevice() const override;
  void SelectDeviceObject(TAbstractDevice* device) override;
  bool HasCurrentDevice() const override;

private:
  bool OpenDriver(bool requireNewRevision, bool watchDeviceChanges);
  bool OpenLibrary();
  void EnumerateDriver();
  void EnumerateLibrary();
  void AssignLetters();
  void StartWatch();
  void StopWatch();
  std::string ResolveBaseFolder(const std::string& basePath) const;
  void AddCandidate(const std::string& name);

  std::string m_baseFolder;
  std::vector<std::string> m_candidates;
  int m_chosenCandidate = -1;
  bool m_cdDvdOnly;
  bool m_synchronous;
  bool m_opened = false;
  bool m_driverMode = true;
  std::unique_ptr<IDriverBackEnd> m_backEnd;
  std::unique_ptr<TAspiLibrary> m_library;
  std::unique_ptr<TAspiLibrary> m_injectedLibrary;
  std::vector<std::unique_ptr<TAbstractDevice>> m_devices;
  std::vector<THost> m_hosts;
  int m_currentHost = -1;
  int m_currentDevice = -1;
  uint8_t m_aspiHostCount = 0;
  uint8_t m_aspiSupportStatus = 0;
  std::vector<std::unique_ptr<uint8_t[]>> m_buffers;
  TDeviceChangeHandler m_deviceChangeHandler;
  std::unique_ptr<TDeviceChangeWatch> m_watch;
  std::unique_ptr<QTimer> m_watchTimer;
};

// Opens the pass-through layer and, when that fails, the library; returns the layer status the
// engine reports: 0 a CD/DVD drive was found, 1 neither layer opened, 2 open but no drive.
int OpenAccessLayer(TAspi& aspi);
