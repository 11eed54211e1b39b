#pragma once
// Which engine instance, in any process, has claimed a drive: one lock file per drive, holding an
// open-file-description lock. The lock goes away with its holder, so a process that dies never
// leaves a drive claimed, and any number of drives can be tracked.

#include <filesystem>
#include <string>

class TDeviceClaim {
public:
  explicit TDeviceClaim(std::string key);
  ~TDeviceClaim();
  TDeviceClaim(const TDeviceClaim&) = delete;
  TDeviceClaim& operator=(const TDeviceClaim&) = delete;

  // Takes the drive for this object; true when it was free or already ours.
  bool Claim();
  // Gives the drive back; true also when it was not ours.
  bool Release();
  bool Held() const { return m_fd >= 0; }
  // True when another holder (another object or process) has the drive.
  bool ClaimedElsewhere() const;
  const std::string& Key() const { return m_key; }
  std::filesystem::path LockFile() const;

  // $XDG_RUNTIME_DIR/orv, else the registry folder, else /tmp/orv-<uid>; created when missing.
  static std::filesystem::path ClaimFolder();

private:
  std::string m_key;
  int m_fd = -1;
};
