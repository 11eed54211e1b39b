#pragma once
// The Linux SCSI pass-through (SG_IO) side of the access layer: a transport on one device node and
// the back end that finds the machine's optical nodes in sysfs. Every system call goes through
// ISgSystem so that tests can play a drive's replies and errors without hardware.

#include "engine/drive/U_DriveTransport.h"

#include <filesystem>
#include <memory>
#include <string>

class ISgSystem {
public:
  virtual ~ISgSystem() = default;
  virtual int Open(const std::string& path, int flags) = 0;  // -1 and errno on failure
  virtual int Ioctl(int fd, unsigned long request, void* argument) = 0;
  virtual int Close(int fd) = 0;
};

// The real open/ioctl/close.
std::shared_ptr<ISgSystem> SystemSgCalls();

class TSgIoTransport : public IDriveTransport {
public:
  TSgIoTransport(std::string path, std::shared_ptr<ISgSystem> system);
  ~TSgIoTransport() override;

  // Opens the node read-write, else read-only (both non-blocking, so a tray without a medium opens).
  bool Open();
  bool IsOpen() const { return m_fd >= 0; }
  const std::string& Path() const { return m_path; }

  TScsiResult Execute(const TScsiRequest& request) override;

  // SG_SCSI_RESET of the device; false (errno kept) when refused, e.g. without privileges.
  bool ResetDevice(int& error);
  // Exclusive open of the node: fails while the medium is mounted or someone else holds it.
  bool LockExclusive(int& error);
  void UnlockExclusive();
  bool LockedExclusive() const { return m_exclusiveFd >= 0; }

private:
  std::string m_path;
  std::shared_ptr<ISgSystem> m_system;
  int m_fd = -1;
  int m_exclusiveFd = -1;
};

// Lists /dev/sr* nodes of peripheral type 5 from sysfs (root given for tests).
class TSgIoBackEnd : public IDriverBackEnd {
public:
  explicit TSgIoBackEnd(std::filesystem::path sysRoot = "/sys", std::filesystem::path devRoot = "/dev",
                        std::shared_ptr<ISgSystem> system = SystemSgCalls());
  int Revision() const override { return kRevision; }
  std::vector<TDriveNode> Scan() override;
  std::unique_ptr<IDriveTransport> Open(const TDriveNode& node) override;
  std::string Name() const override { return "SG_IO"; }
  bool UsesUdev() const override { return true; }

  static constexpr int kRevision = 40;

private:
  std::filesystem::path m_sysRoot;
  std::filesystem::path m_devRoot;
  std::shared_ptr<ISgSystem> m_system;
};

// Bus type from the sysfs path of a SCSI device (usb, ata, firewire...), 1 (SCSI) otherwise.
uint8_t BusTypeFromSysfsPath(const std::string& devicePath);
