#include "app/startup/C_AppInstances.h"

#include "platform/TRegistryStore.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

TAppInstances::TAppInstances(int maxInstances) : m_max(maxInstances) {}

TAppInstances::~TAppInstances() {
  if (m_slotFd >= 0) close(m_slotFd);
  if (m_runningFd >= 0) close(m_runningFd);
}

fs::path TAppInstances::Folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return fs::path(runtime) / "movrana";
  return RegistryFolder();
}

int TAppInstances::Acquire() {
  if (m_index >= 0) return m_index;
  fs::path folder = Folder();
  std::error_code ignored;
  fs::create_directories(folder, ignored);
  if (m_runningFd < 0) {
    // Shared by every instance: a program that wants to know whether Movrana runs tries an exclusive lock.
    m_runningFd = open((folder / "MOVRANA_RUNNING").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_runningFd >= 0) flock(m_runningFd, LOCK_SH | LOCK_NB);
  }
  m_slotError.clear();
  std::string unmade;
  for (int slot = 0; slot < m_max; ++slot) {
    fs::path file = folder / ("instance_" + std::to_string(slot) + ".lock");
    int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      // A slot file that exists but cannot be opened (another user's) is taken; one that cannot be
      // made at all says the folder is unusable.
      const int why = errno;
      struct stat existing {};
      if (lstat(file.c_str(), &existing) != 0 && unmade.empty()) unmade = std::strerror(why);
      continue;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      m_slotFd = fd;
      m_index = slot;
      return slot;
    }
    close(fd);
  }
  if (!unmade.empty())
    m_slotError = "the instance slots cannot be made in " + folder.string() + " (" + unmade + ")";
  return -1;
}
