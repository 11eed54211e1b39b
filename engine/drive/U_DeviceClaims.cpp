/*
 * Claims a drive through a write lock on one byte of a file named after the drive's key. Claim
 * keeps the descriptor in m_fd only when the lock is granted, so m_fd >= 0 is the sign of
 * ownership the other methods go by. The file stays on disk after release; only the lock counts.
 */
#include "engine/drive/U_DeviceClaims.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A slash becomes '_', so a key cannot lead out of the claim folder: "aspi-/opt/a.so-0-1-0" gives
// "aspi-_opt_a.so-0-1-0".
std::string SafeFileName(const std::string& key) {
  std::string name;
  for (char c : key) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    name.push_back(plain ? c : '_');
  }
  return name.empty() ? std::string("drive") : name;
}

int OpenLockFile(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
}

struct flock WholeFileLock(short type) {
  // The F_OFD commands require l_pid to be zero, which the empty braces ensure.
  struct flock lock{};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  return lock;
}

}  // namespace

TDeviceClaim::TDeviceClaim(std::string key) : m_key(std::move(key)) {}

TDeviceClaim::~TDeviceClaim() { Release(); }

std::filesystem::path TDeviceClaim::ClaimFolder() {
  std::filesystem::path folder;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    folder = std::filesystem::path(runtime) / "orv";
  } else if (const char* registry = std::getenv("MOVRANA_REGISTRY_DIR"); registry && *registry) {
    folder = registry;
  } else {
    folder = std::filesystem::temp_directory_path() / ("orv-" + std::to_string(::getuid()));
  }
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  ::chmod(folder.c_str(), 0700);
  return folder;
}

std::filesystem::path TDeviceClaim::LockFile() const { return ClaimFolder() / ("claim-" + SafeFileName(m_key) + ".lock"); }

bool TDeviceClaim::Claim() {
  // A second open would get its own file description, and its lock would conflict with the one
  // already held.
  if (m_fd >= 0) return true;
  const int fd = OpenLockFile(LockFile());
  if (fd < 0) return false;
  struct flock lock = WholeFileLock(F_WRLCK);
  if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    ::close(fd);
    return false;
  }
  m_fd = fd;
  return true;
}

bool TDeviceClaim::Release() {
  if (m_fd < 0) return true;
  struct flock lock = WholeFileLock(F_UNLCK);
  ::fcntl(m_fd, F_OFD_SETLK, &lock);
  ::close(m_fd);
  m_fd = -1;
  return true;
}

bool TDeviceClaim::ClaimedElsewhere() const {
  const int fd = m_fd >= 0 ? m_fd : OpenLockFile(LockFile());
  if (fd < 0) return false;
  // Asks who holds the lock without taking it, so a probe never makes someone else's claim fail.
  struct flock lock = WholeFileLock(F_WRLCK);
  // F_OFD_GETLK replaces lock with a conflicting one, or sets F_UNLCK when there is none. A lock
  // held through m_fd itself does not conflict.
  const bool elsewhere = ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
  if (fd != m_fd) ::close(fd);
  return elsewhere;
}
