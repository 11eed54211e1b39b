/*
 * Runs SCSI request blocks through a dynamically loaded ASPI library and keeps each block in
 * memory until the library has finished with it. Load resolves the entry points and hands the
 * dlopen handle to the object. Execute then copies the caller's record into a heap-held TPending,
 * sends it, and waits for the posted flag or a changed status byte. Records still in use after the
 * wait go to the orphan list, guarded by m_orphanLock, which Reap trims on every Execute, on
 * PendingCount and on destruction.
 */
#include "engine/drive/U_AspiLibrary.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <thread>

// The library holds raw pointers to srb and data, so a pending record must keep its heap address
// until the status is final and the post routine has run. Moving the unique_ptr into the orphan
// list does not move the record. lock guards done.
struct TAspiLibrary::TPending {
  TSrbExecScsiCmd srb{};
  std::vector<uint8_t> data;
  std::mutex lock;
  std::condition_variable posted;
  bool done = false;
};

namespace {

// The status byte can change while the library works, so it is read atomically. The const_cast is
// there because atomic_ref takes a non-const object; nothing is written.
uint8_t LoadStatus(const TSrbExecScsiCmd& srb) {
  return std::atomic_ref<uint8_t>(const_cast<uint8_t&>(srb.SRB_Status)).load(std::memory_order_acquire);
}

template <typename T>
T Symbol(void* handle, const char* name) {
  return reinterpret_cast<T>(::dlsym(handle, name));
}

}  // namespace

TAspiLibrary::TAspiLibrary(const TAspiEntryPoints& entries, std::string path) : m_entries(entries), m_path(std::move(path)) {}

TAspiLibrary::~TAspiLibrary() {
  // Reaped first, so that requests which have finished in the meantime do not keep the library
  // loaded.
  Reap();
  std::lock_guard guard(m_orphanLock);
  if (!m_orphans.empty()) {
    // The library may still complete these: keep both the records and the library alive.
    for (auto& orphan : m_orphans) orphan.release();
    return;
  }
  if (m_handle) ::dlclose(m_handle);
}

std::unique_ptr<TAspiLibrary> TAspiLibrary::Load(const std::string& path, std::string& error) {
  // A name without a slash would send dlopen through the library search path, where it could find
  // another file than the caller meant.
  if (!std::filesystem::path(path).is_absolute()) {
    error = "refused a relative library path: " + path;
    return nullptr;
  }
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    error = why ? why : "dlopen failed";
    return nullptr;
  }
  TAspiEntryPoints entries;
  entries.SendASPI32Command = Symbol<TSendASPI32Command>(handle, "SendASPI32Command");
  entries.GetASPI32SupportInfo = Symbol<TGetASPI32SupportInfo>(handle, "GetASPI32SupportInfo");
  // Loading fails only without SendASPI32Command. A missing GetASPI32SupportInfo leaves a null
  // pointer, which SupportInfo answers with 0x8200.
  if (!entries.SendASPI32Command) {
    ::dlclose(handle);
    error = "SendASPI32Command is missing in " + path;
    return nullptr;
  }
  entries.GetASPI32Buffer = Symbol<TGetASPI32Buffer>(handle, "GetASPI32Buffer");
  entries.FreeASPI32Buffer = Symbol<TFreeASPI32Buffer>(handle, "FreeASPI32Buffer");
  entries.TranslateASPI32Address = Symbol<TTranslateASPI32Address>(handle, "TranslateASPI32Address");
  entries.GetASPI32DLLVersion = Symbol<TGetASPI32DLLVersion>(handle, "GetASPI32DLLVersion");
  entries.LockASPINTVolume = Symbol<TLockASPINTVolume>(handle, "LockASPINTVolume");
  auto library = std::make_unique<TAspiLibrary>(entries, path);
  library->m_handle = handle;
  return library;
}

bool TAspiLibrary::IsUsableLibrary(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::path(path).is_absolute() || !std::filesystem::is_regular_file(path, ec)) return false;
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return false;
  // Stricter than Load, which accepts a library without GetASPI32SupportInfo.
  const bool usable = ::dlsym(handle, "SendASPI32Command") && ::dlsym(handle, "GetASPI32SupportInfo");
  ::dlclose(handle);
  return usable;
}

uint32_t TAspiLibrary::SupportInfo() const {
  if (!m_entries.GetASPI32SupportInfo) return 0x8200;
  try {
    return m_entries.GetASPI32SupportInfo();
  } catch (...) {
    // Both fallback values have a zero low byte, so a caller reading the count sees no adapters:
    // 0xEB00 is status EBh with count 0.
    return 0xEB00;
  }
}

uint32_t TAspiLibrary::Version() const { return m_entries.GetASPI32DLLVersion ? m_entries.GetASPI32DLLVersion() : 0; }

uint32_t TAspiLibrary::SendDirect(void* srb) const { return m_entries.SendASPI32Command(srb); }

void TAspiLibrary::OnPosted(TSrbExecScsiCmd* srb) {
  auto* pending = static_cast<TPending*>(srb->SRB_PostContext);
  // Notifying under the lock matters: the waiter may free the record once it sees done, and it
  // cannot see it before this lock is let go.
  std::lock_guard guard(pending->lock);
  pending->done = true;
  pending->posted.notify_all();
}

bool TAspiLibrary::Execute(TSrbExecScsiCmd& record, uint32_t timeoutMs) {
  Reap();
  auto pending = std::make_unique<TPending>();
  pending->srb = record;
  pending->srb.SRB_Cmd = SC_EXEC_SCSI_CMD;
  pending->srb.SRB_Status = SS_PENDING;
  pending->srb.SRB_Transferred = 0;
  // Only the direction bits survive from the caller's flags. SRB_POSTING asks for the callback
  // that sets done.
  pending->srb.SRB_Flags = uint8_t((record.SRB_Flags & (SRB_DIR_IN | SRB_DIR_OUT)) | SRB_POSTING);
  pending->srb.SRB_PostProc = &TAspiLibrary::OnPosted;
  pending->srb.SRB_PostContext = pending.get();
  const bool hasData = record.SRB_BufLen > 0 && record.SRB_BufPointer;
  pending->data.assign(hasData ? record.SRB_BufLen : 0, 0);
  if (hasData && (record.SRB_Flags & SRB_DIR_OUT)) std::memcpy(pending->data.data(), record.SRB_BufPointer, record.SRB_BufLen);
  pending->srb.SRB_BufPointer = hasData ? pending->data.data() : nullptr;
  pending->srb.SRB_BufLen = hasData ? record.SRB_BufLen : 0;

  m_entries.SendASPI32Command(&pending->srb);

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  bool complete = LoadStatus(pending->srb) != SS_PENDING;
  if (!complete) {
    std::unique_lock guard(pending->lock);
    if (pending->posted.wait_for(guard, std::chrono::milliseconds(timeoutMs + 10), [&] { return pending->done; })) {
      // Signalled with the status still pending counts as an error.
      if (LoadStatus(pending->srb) == SS_PENDING) pending->srb.SRB_Status = SS_ERR;
      complete = true;
    }
  }
  while (!complete && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    complete = LoadStatus(pending->srb) != SS_PENDING;
  }
  // On a time-out the caller's record stays as it was passed in, so only the return value tells
  // what happened.
  if (!complete) {
    std::lock_guard guard(m_orphanLock);
    m_orphans.push_back(std::move(pending));
    return false;
  }
  const TSrbExecScsiCmd& done = pending->srb;
  record.SRB_Status = done.SRB_Status;
  record.SRB_HaStat = done.SRB_HaStat;
  record.SRB_TargStat = done.SRB_TargStat;
  // A library that reports 4096 bytes for a 2048-byte buffer yields 2048 here, which keeps the
  // copy below inside both buffers.
  record.SRB_Transferred = std::min(done.SRB_Transferred, record.SRB_BufLen);
  std::memcpy(record.SenseArea, done.SenseArea, sizeof(record.SenseArea));
  if (hasData && (record.SRB_Flags & SRB_DIR_IN)) std::memcpy(record.SRB_BufPointer, pending->data.data(), record.SRB_Transferred);
  bool released;
  {
    // The post routine may come after the status byte: the record must outlive it.
    std::unique_lock guard(pending->lock);
    released = pending->posted.wait_for(guard, std::chrono::milliseconds(1000), [&] { return pending->done; });
  }
  // The results are already copied, so a missing callback only parks the record and the call still
  // succeeds.
  if (!released) {
    std::lock_guard guard(m_orphanLock);
    m_orphans.push_back(std::move(pending));
  }
  return true;
}

void TAspiLibrary::Reap() {
  std::lock_guard guard(m_orphanLock);
  // A final status alone is not enough to free an orphan that was sent with posting: its callback
  // would still write to the record.
  m_orphans.remove_if([](const std::unique_ptr<TPending>& orphan) {
    if (LoadStatus(orphan->srb) == SS_PENDING) return false;
    std::lock_guard posted(orphan->lock);
    return orphan->done || !(orphan->srb.SRB_Flags & SRB_POSTING);
  });
}

size_t TAspiLibrary::PendingCount() {
  Reap();
  std::lock_guard guard(m_orphanLock);
  return m_orphans.size();
}
