/*
 * Opens one of two ways to reach the drives, lists the devices found there and gives the optical
 * ones letters. Open picks the pass-through back end or the library by the driver mode, then
 * Enumerate rebuilds the device list, and AssignLetters finishes it. Selection is an index into
 * that list, so each Enumerate or Close drops it. In driver mode a timer can poll
 * TDeviceChangeWatch and tell a handler about changes; the list itself is not rebuilt here.
 * OpenAccessLayer ties this together by trying the pass-through first and the library second.
 */
#include "engine/drive/U_Aspi.h"

#include "Common/U_Exceptions.h"
#include "Common/U_Format.h"
#include "engine/drive/U_SgTransport.h"
#include "platform/TRegistryStore.h"

#include <QTimer>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <libudev.h>
#include <sys/utsname.h>
#include <tuple>
#include <unistd.h>

// Tells whether optical drives came or went: a udev monitor when one can be had, else a comparison
// of the back end's node list on every check.
class TDeviceChangeWatch {
public:
  // Any udev step that fails leaves m_monitor null, and that alone selects the snapshot
  // comparison. The first snapshot is taken here, so drives already present do not count as a
  // change.
  explicit TDeviceChangeWatch(IDriverBackEnd* backEnd) : m_backEnd(backEnd) {
    if (backEnd && backEnd->UsesUdev()) m_udev = udev_new();
    if (m_udev) m_monitor = udev_monitor_new_from_netlink(m_udev, "udev");
    if (m_monitor && (udev_monitor_filter_add_match_subsystem_devtype(m_monitor, "block", "disk") < 0 ||
                      udev_monitor_enable_receiving(m_monitor) < 0)) {
      udev_monitor_unref(m_monitor);
      m_monitor = nullptr;
    }
    if (!m_monitor) m_snapshot = Snapshot();
  }
  ~TDeviceChangeWatch() {
    if (m_monitor) udev_monitor_unref(m_monitor);
    if (m_udev) udev_unref(m_udev);
  }
  bool UsesUdev() const { return m_monitor != nullptr; }

  bool Changed() {
    if (m_monitor) {
      bool changed = false;
      // The monitor socket is non-blocking: drain what is there.
      while (udev_device* device = udev_monitor_receive_device(m_monitor)) {
        const char* name = udev_device_get_sysname(device);
        const char* cdrom = udev_device_get_property_value(device, "ID_CDROM");
        // Matches a name such as "sr0", or any disk event marked as a CD-ROM. The loop goes on
        // after a match, so several queued events are reported as one change.
        if ((name && std::strncmp(name, "sr", 2) == 0) || (cdrom && std::strcmp(cdrom, "1") == 0)) changed = true;
        udev_device_unref(device);
      }
      return changed;
    }
    // The lists are compared in order, and the new one becomes the base for the next check, so
    // each change is reported once.
    auto now = Snapshot();
    if (now == m_snapshot) return false;
    m_snapshot = std::move(now);
    return true;
  }

private:
  std::vector<std::string> Snapshot() {
    std::vector<std::string> paths;
    if (m_backEnd)
      for (const auto& node : m_backEnd->Scan()) paths.push_back(node.path);
    return paths;
  }

  // Not owned; TAspi owns both and drops the watch first.
  IDriverBackEnd* m_backEnd;
  udev* m_udev = nullptr;
  udev_monitor* m_monitor = nullptr;
  std::vector<std::string> m_snapshot;
};

// ---------------------------------------------------------------------------------------------

THost THost::Inquire(const TAspiLibrary& library, int index) {
  THost host;
  host.index = index;
  TSrbHaInquiry srb{};
  srb.SRB_Cmd = SC_HA_INQUIRY;
  srb.SRB_HaId = uint8_t(index);
  library.SendDirect(&srb);
  // On any other status the host keeps its default values, and EnumerateLibrary does not probe it.
  host.valid = srb.SRB_Status == SS_COMP;
  if (!host.valid) return host;
  auto text = [](const uint8_t* bytes) {
    const TReplyReader reader(bytes, 16);
    std::string value = reader.Text(0, 16);
    while (!value.empty() && value.back() == ' ') value.pop_back();
    while (!value.empty() && value.front() == ' ') value.erase(value.begin());
    return value;
  };
  host.adapterCount = srb.HA_Count;
  host.adapterScsiId = srb.HA_SCSI_ID;
  host.managerId = text(srb.HA_ManagerId);
  host.identifier = text(srb.HA_Identifier);
  const TReplyReader unique(srb.HA_Unique, sizeof(srb.HA_Unique));
  host.alignmentMask = unique.U16(0);
  host.residualSupport = unique.Byte(2);
  // A zero target count is read as 8.
  host.maximumTargets = unique.Byte(3) ? unique.Byte(3) : 8;
  // Zero becomes 65536, and values below 1024 are taken as kilobytes: 64 gives 65536, while 131072
  // stays as it is.
  uint32_t transfer = unique.U32(4);
  if (transfer == 0) transfer = 65536;
  else if (transfer < 1024) transfer *= 1024;
  host.maximumTransferLength = transfer;
  return host;
}

// ---------------------------------------------------------------------------------------------

TAspi::TAspi(const std::string& basePath, bool cdDvdOnly, bool synchronous, std::unique_ptr<IDriverBackEnd> backEnd)
    : m_cdDvdOnly(cdDvdOnly), m_synchronous(synchronous), m_backEnd(std::move(backEnd)) {
  if (!m_backEnd) m_backEnd = std::make_unique<TSgIoBackEnd>();
  m_baseFolder = ResolveBaseFolder(basePath);
  AddCandidate(kAspiLibraryName);
}

TAspi::~TAspi() {
  // Devices and library go before the buffers, so memory from AllocBuffer outlives them.
  Close();
  m_buffers.clear();
}

// Takes the first that is not empty: the given path, the registry's AppPath, the folder of the
// running executable, the current folder. The result ends in a slash, which AddCandidate relies on
// when it joins names.
std::string TAspi::ResolveBaseFolder(const std::string& basePath) const {
  std::string folder = basePath;
  if (folder.empty()) {
    TRegistryKey key(TRegistryScope::Machine);
    if (key.OpenKeyReadOnly("SOFTWARE\\Kelmi\\Tavrel"))
      if (auto appPath = key.ReadString("AppPath"); appPath && !appPath->empty()) folder = *appPath;
  }
  if (folder.empty()) {
    std::error_code ec;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) folder = executable.parent_path().string();
  }
  if (folder.empty()) folder = std::filesystem::current_path().string();
  if (folder.back() != '/') folder.push_back('/');
  return folder;
}

void TAspi::AddCandidate(const std::string& name) {
  std::string path = name;
  if (path.empty() || path.front() != '/') path = m_baseFolder + path;
  // Still relative when the base folder was: "lib" gives "lib/NtAspi32.Dll", which is rejected.
  if (!std::filesystem::path(path).is_absolute()) return;
  if (std::find(m_candidates.begin(), m_candidates.end(), path) != m_candidates.end()) return;
  if (!TAspiLibrary::IsUsableLibrary(path)) return;
  // New candidates go to the front while the chosen index stays 0, so the last usable one added is
  // the one that gets loaded.
  m_candidates.insert(m_candidates.begin(), path);
  if (m_chosenCandidate < 0) m_chosenCandidate = 0;
}

void TAspi::SetDriverMode(bool driverMode) {
  // Fixed while open, because Enumerate uses the mode to decide which layer to ask.
  if (!m_opened) m_driverMode = driverMode;
}

bool TAspi::Open(bool requireNewRevision, bool watchDeviceChanges) {
  if (m_opened) return false;
  return m_driverMode ? OpenDriver(requireNewRevision, watchDeviceChanges) : OpenLibrary();
}

bool TAspi::OpenDriver(bool requireNewRevision, bool watchDeviceChanges) {
  if (const char* layer = std::getenv(kDriveLayerVariable); layer && std::strcmp(layer, "aspi") == 0) return false;
  if (!m_backEnd) return false;
  const int revision = m_backEnd->Revision();
  // Revision 30 passes normally, but fails when a new revision is required, as that needs at least
  // 35.
  if (revision <= (requireNewRevision ? 34 : 28)) return false;
  // The pass-through counts as there only when at least one optical node can be opened.
  if (m_backEnd->Scan().empty()) return false;
  // Must be set before Enumerate, which returns with an empty list while the layer is not open.
  m_opened = true;
  Enumerate();
  if (watchDeviceChanges && revision > 14) StartWatch();
  return true;
}

bool TAspi::OpenLibrary() {
  // A library handed in through UseLibrary takes precedence over the candidates.
  if (m_injectedLibrary) {
    m_library = std::move(m_injectedLibrary);
  } else {
    if (m_chosenCandidate < 0 || m_chosenCandidate >= int(m_candidates.size())) return false;
    std::string error;
    m_library = TAspiLibrary::Load(m_candidates[m_chosenCandidate], error);
    if (!m_library) {
      LogF(TSeverity::EVT_WARNING, "Can't load %s: %s", m_candidates[m_chosenCandidate], error);
      return false;
    }
  }
  m_opened = true;
  Enumerate();
  return true;
}

void TAspi::Close() {
  // The order matters: the timer stops before anything it could report on goes away, and the
  // devices are destroyed before the library, since library devices hold a raw pointer to it.
  StopWatch();
  m_devices.clear();
  m_hosts.clear();
  m_currentDevice = -1;
  m_currentHost = -1;
  if (m_library && m_library->PendingCount() > 0)
    Log(TSeverity::EVT_WARNING, "The drive library still holds unfinished commands; it stays loaded");
  m_library.reset();
  m_opened = false;
}

void TAspi::Enumerate() {
  // Destroys the device objects, so pointers obtained earlier from Devices, FindByLetter or
  // CurrentDevice are no longer valid after this.
  m_devices.clear();
  m_hosts.clear();
  m_currentDevice = -1;
  m_currentHost = -1;
  if (!m_opened) return;
  if (m_driverMode)
    EnumerateDriver();
  else
    EnumerateLibrary();
  AssignLetters();
}

void TAspi::EnumerateDriver() {
  for (auto& node : m_backEnd->Scan()) {
    // Two nodes on one address would share a claim and a letter: move the later one.
    auto taken = [&](const TDriveNode& n) {
      return std::any_of(m_devices.begin(), m_devices.end(), [&](const auto& d) {
        return d->Host() == n.host && d->Target() == n.target && d->Lun() == n.lun;
      });
    };
    while (taken(node) && node.target < 255) ++node.target;
    // The target has been raised until the address was free: a second node on host 0, target 0,
    // LUN 0 becomes target 1. The search ends at 255.
    auto transport = m_backEnd->Open(node);
    auto device = std::make_unique<TDrvDevice>(this, node, std::move(transport), m_synchronous);
    device->OnLog = OnLog;
    // The result is not checked, so a node that fails to identify stays in the list;
    // EnumerateLibrary drops such a device.
    device->Identify();
    m_devices.push_back(std::move(device));
  }
}

void TAspi::EnumerateLibrary() {
  const uint32_t info = m_library->SupportInfo();
  // The low byte is the host count and the next one the status: 0x0102 means 2 hosts and status 1.
  m_aspiHostCount = uint8_t(info & 0xFF);
  m_aspiSupportStatus = uint8_t((info >> 8) & 0xFF);
  for (int h = 0; h < m_aspiHostCount; ++h) {
    // Invalid hosts are stored as well, so a position in m_hosts equals the adapter number.
    m_hosts.push_back(THost::Inquire(*m_library, h));
    const THost& host = m_hosts.back();
    if (!host.valid) continue;
    for (int target = 0; target < host.maximumTargets; ++target) {
      // Only LUN 0 of each target is probed.
      auto device = std::make_unique<TAspiDevice>(this, m_library.get(), uint8_t(h), uint8_t(target), 0);
      device->OnLog = OnLog;
      if (!device->Identify()) continue;
      // Peripheral type 5 is the SCSI code for CD/DVD devices.
      if (m_cdDvdOnly && device->PeripheralType() != 5) continue;
      m_devices.push_back(std::move(device));
    }
  }
}

void TAspi::AssignLetters() {
  std::vector<TAbstractDevice*> drives;
  for (auto& device : m_devices)
    if (device->PeripheralType() == 5) drives.push_back(device.get());
    else device->SetDriveLetter(m_driverMode ? '-' : 0);
  // Letters follow the device address and not the order of discovery, so the same set of drives
  // gets the same letters again. Equal addresses keep their list order.
  std::stable_sort(drives.begin(), drives.end(), [](const TAbstractDevice* a, const TAbstractDevice* b) {
    return a->DeviceAddress() < b->DeviceAddress();
  });
  char letter = 'D';
  for (auto* device : drives) {
    // D to Z serves 23 drives; later ones get the no-letter mark, '-' in driver mode and 0 in
    // library mode.
    device->SetDriveLetter(letter <= 'Z' ? letter : (m_driverMode ? '-' : 0));
    if (letter <= 'Z') ++letter;
  }
}

TAbstractDevice* TAspi::Devices(int index) const {
  if (index < 0 || index >= DeviceCount()) throw EOrvError("Device index out of bound");
  return m_devices[index].get();
}

void TAspi::SelectDevice(int index) {
  if (index < -1 || index >= DeviceCount()) throw EOrvError("Device index out of bound");
  m_currentDevice = index;
}

bool TAspi::SelectByLetter(char letter) {
  // Cleared first, so a letter that is not found leaves no device selected.
  m_currentDevice = -1;
  const char wanted = char(std::toupper(static_cast<unsigned char>(letter)));
  for (int i = 0; i < DeviceCount(); ++i)
    if (m_devices[i]->DriveLetter() == wanted && wanted != '-' && wanted != 0) {
      m_currentDevice = i;
      return true;
    }
  return false;
}

TAbstractDevice* TAspi::FindByLetter(char letter) const {
  const char wanted = char(std::toupper(static_cast<unsigned char>(letter)));
  // Both values mark devices without a letter, so they must not match one.
  if (wanted == 0 || wanted == '-') return nullptr;
  for (const auto& device : m_devices)
    if (device->DriveLetter() == wanted) return device.get();
  return nullptr;
}

TAbstractDevice* TAspi::CurrentDevice() const { return m_currentDevice >= 0 ? m_devices[m_currentDevice].get() : nullptr; }

void TAspi::SelectDeviceObject(TAbstractDevice* device) {
  // The pointer is only compared, not followed; one that is not in the list, null included,
  // selects none.
  m_currentDevice = -1;
  for (int i = 0; i < DeviceCount(); ++i)
    if (m_devices[i].get() == device) m_currentDevice = i;
}

bool TAspi::HasCurrentDevice() const { return m_currentDevice >= 0 && m_currentDevice < DeviceCount(); }

std::string TAspi::GetBanner() const {
  if (!m_opened) return "Access layer is not connected";
  if (m_driverMode) {
    utsname system{};
    std::string version = m_backEnd->Name();
    if (::uname(&system) == 0) version += std::string(" ") + system.release;
    return Format("Using Tavrel driver Version %s, Internal revision %d - %s Access mode", version, m_backEnd->Revision(),
                  m_synchronous ? "Sync." : "Async.");
  }
  const uint32_t libraryVersion = m_library->Version();
  return Format("Using ASPI from \"%s\" version %s", m_library->Path(),
                libraryVersion ? std::to_string(libraryVersion) : std::string("unknown"));
}

int TAspi::DriverRevision() const { return m_backEnd ? m_backEnd->Revision() : -1; }

void* TAspi::AllocBuffer(size_t size) {
  if (size == 0) throw EOrvError("Zero bytes memory allocation... PROBLEM !!!");
  // The 8 spare bytes leave room to round the start up to a multiple of 8: an address with
  // remainder 3 moves on by 5, one with remainder 0 stays.
  auto block = std::make_unique<uint8_t[]>(size + 8);  // value-initialised: zero-filled
  uint8_t* raw = block.get();
  m_buffers.push_back(std::move(block));
  const auto address = reinterpret_cast<uintptr_t>(raw);
  return raw + ((8 - address % 8) % 8);
}

void TAspi::FreeBuffer(void*& pointer) {
  if (!pointer) return;
  const auto address = reinterpret_cast<uintptr_t>(pointer);
  // The caller's pointer lies 0 to 7 bytes after its block's start, so this window finds the block
  // without storing the offset. Blocks are at least 9 bytes long, so two windows cannot overlap.
  const auto found = std::find_if(m_buffers.begin(), m_buffers.end(), [&](const auto& block) {
    const auto start = reinterpret_cast<uintptr_t>(block.get());
    return address >= start && address < start + 8;
  });
  if (found == m_buffers.end()) throw EOrvError("Unknown memory pointer to freed in Aspi Connector");
  m_buffers.erase(found);
  pointer = nullptr;
}

std::string TAspi::CdRomDriveLetters() const {
  std::string letters;
  // The range test also leaves out the no-letter marks.
  for (const auto& device : m_devices)
    if (device->PeripheralType() == 5 && device->DriveLetter() >= 'C' && device->DriveLetter() <= 'Z')
      letters.push_back(device->DriveLetter());
  std::sort(letters.begin(), letters.end());
  return letters;
}

void TAspi::StartWatch() {
  m_watch = std::make_unique<TDeviceChangeWatch>(m_backEnd.get());
  // The timer needs a running Qt event loop on this thread; without one, changes are seen only
  // when CheckDeviceChanges is called directly.
  m_watchTimer = std::make_unique<QTimer>();
  m_watchTimer->setInterval(2000);
  QObject::connect(m_watchTimer.get(), &QTimer::timeout, [this] { CheckDeviceChanges(); });
  m_watchTimer->start();
}

void TAspi::StopWatch() {
  // The timer goes first, as its callback uses the watch.
  m_watchTimer.reset();
  m_watch.reset();
}

bool TAspi::CheckDeviceChanges() {
  if (!m_watch || !m_watch->Changed()) return false;
  if (m_deviceChangeHandler) m_deviceChangeHandler(*this);
  return true;
}

int OpenAccessLayer(TAspi& aspi) {
  // Expects a closed object: on an open one the mode stays as it is, both Open calls fail, and the
  // result is 1.
  aspi.SetDriverMode(true);
  if (!aspi.Open(false, true)) {
    aspi.SetDriverMode(false);
    if (!aspi.Open(false, true)) return 1;
  }
  // Once the pass-through has opened, the library is not tried, even if none of the devices is a
  // CD/DVD drive and the result is 2.
  for (int i = 0; i < aspi.DeviceCount(); ++i)
    if (aspi.Devices(i)->PeripheralType() == 5) return 0;
  return 2;
}
