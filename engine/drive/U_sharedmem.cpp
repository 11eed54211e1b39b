/*
 * Shares a block of 32-bit words between processes of one user and numbers the instances that open
 * it. The constructor opens or creates the block, maps it, opens the lock file, then counts itself
 * in under the lock. The first word of the mapping is that counter and user data starts at the
 * second, so Get and Set cannot reach the counter. Callers wrap Get and Set in Lock and Unlock.
 */
#include "engine/drive/U_sharedmem.h"

#include "Common/U_Exceptions.h"
#include "engine/drive/U_DeviceClaims.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// A shared memory name may have no slash after the first, so "a/b c" becomes "a_b_c"; the lock
// file uses the same form.
std::string PortableName(const std::string& name) {
  std::string out;
  for (char c : name) out.push_back((c == '/' || c == '\\' || c == ' ') ? '_' : c);
  return out;
}

}  // namespace

TSharedMem::TSharedMem(const std::string& name, uint32_t size) : m_name(name), m_size(size) {
  if (name.empty()) throw EOrvError("Can't create a shared object without a default name");
  const std::string shmName = "/orv-" + std::to_string(::getuid()) + "-" + PortableName(name);
  const size_t bytes = size_t(size) + 4;
  // O_EXCL lets exactly one opener create the block, which then starts the counter at 1; the
  // others get EEXIST and join the existing block.
  m_shmFd = ::shm_open(shmName.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  if (m_shmFd >= 0) {
    m_created = true;
    if (::ftruncate(m_shmFd, off_t(bytes)) != 0) {
      ::close(m_shmFd);
      ::shm_unlink(shmName.c_str());
      throw EOrvError("Unable to create/open a memory file mapping");
    }
  } else if (errno == EEXIST) {
    m_shmFd = ::shm_open(shmName.c_str(), O_RDWR, 0600);
  }
  struct stat info{};
  if (m_shmFd < 0 || ::fstat(m_shmFd, &info) != 0) throw EOrvError("Unable to create/open a memory file mapping");
  // A block made by someone asking for less must not be read past its end.
  if (size_t(info.st_size) < bytes && ::ftruncate(m_shmFd, off_t(bytes)) != 0) {
    ::close(m_shmFd);
    throw EOrvError("Unable to create/open a memory file mapping");
  }
  m_view = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, m_shmFd, 0);
  if (m_view == MAP_FAILED) {
    m_view = nullptr;
    ::close(m_shmFd);
    throw EOrvError("Unable to create/open a shared memory space");
  }
  m_data = static_cast<uint32_t*>(m_view) + 1;
  const auto lockPath = TDeviceClaim::ClaimFolder() / ("Mutex_" + PortableName(name));
  m_lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (m_lockFd < 0) {
    ::munmap(m_view, bytes);
    ::close(m_shmFd);
    throw EOrvError("Unable to create/open a named mutex");
  }
  // The counter update is a read and a write, so without the lock two processes could get the same
  // number.
  if (!Lock(1000)) {
    ::munmap(m_view, bytes);
    ::close(m_shmFd);
    ::close(m_lockFd);
    throw EOrvError("Can't take existing shared memory to increment instance counter");
  }
  auto* counter = static_cast<uint32_t*>(m_view);
  *counter = m_created ? 1 : *counter + 1;
  m_instance = *counter;
  Unlock();
}

// The name is not unlinked, so the block and its counter stay for later instances.
TSharedMem::~TSharedMem() {
  Unlock();
  if (m_view) ::munmap(m_view, size_t(m_size) + 4);
  if (m_shmFd >= 0) ::close(m_shmFd);
  if (m_lockFd >= 0) ::close(m_lockFd);
}

// Tries before looking at the clock, so 0 means a single attempt. Calls do not nest: after two
// Locks, one Unlock releases.
bool TSharedMem::Lock(uint32_t milliseconds) {
  if (m_locked) return true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (::flock(m_lockFd, LOCK_EX | LOCK_NB) != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  m_locked = true;
  return true;
}

void TSharedMem::Unlock() {
  if (!m_locked) return;
  ::flock(m_lockFd, LOCK_UN);
  m_locked = false;
}

// A size of 10 gives 10 / 4 = 2 words, indexes 0 and 1; the last two bytes are out of reach.
uint32_t TSharedMem::Get(uint32_t index) const { return index < m_size / 4 ? m_data[index] : 0; }

void TSharedMem::Set(uint32_t index, uint32_t value) {
  if (index < m_size / 4) m_data[index] = value;
}
