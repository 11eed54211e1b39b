#pragma once
// An ASPI-style drive library: loading it by absolute path, its entry points, and running one
// request block with a bounded wait. A request that does not complete in time stays owned here with
// its data buffer until the library finishes it, so a late completion never writes into freed memory.

#include "Common/U_AspiDefs.h"

#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct TAspiEntryPoints {
  TSendASPI32Command SendASPI32Command = nullptr;
  TGetASPI32SupportInfo GetASPI32SupportInfo = nullptr;
  TGetASPI32Buffer GetASPI32Buffer = nullptr;
  TFreeASPI32Buffer FreeASPI32Buffer = nullptr;
  TTranslateASPI32Address TranslateASPI32Address = nullptr;
  TGetASPI32DLLVersion GetASPI32DLLVersion = nullptr;
  TLockASPINTVolume LockASPINTVolume = nullptr;
};

class TAspiLibrary {
public:
  // Entry points given directly (a library linked into the process); nothing is unloaded.
  TAspiLibrary(const TAspiEntryPoints& entries, std::string path);
  ~TAspiLibrary();
  TAspiLibrary(const TAspiLibrary&) = delete;
  TAspiLibrary& operator=(const TAspiLibrary&) = delete;

  // dlopen by absolute path only; both required entry points must be there. Fails with a message.
  static std::unique_ptr<TAspiLibrary> Load(const std::string& path, std::string& error);
  // Whether the file exists, loads and exports the two required entry points (unloaded again).
  static bool IsUsableLibrary(const std::string& path);

  const TAspiEntryPoints& Entries() const { return m_entries; }
  const std::string& Path() const { return m_path; }

  // Adapter count (low byte) and status (next byte); 8200h without the entry point.
  uint32_t SupportInfo() const;
  // Library version, 0 when it does not say.
  uint32_t Version() const;
  // A host inquiry or reset request, completed before the library returns (as ASPI does for these).
  uint32_t SendDirect(void* srb) const;

  // Runs a command record: the library gets a copy with its own data buffer; on completion status,
  // sense, adapter and target status, transferred count and incoming data are copied back into
  // `record` (data bounded by the bytes moved). False when it did not complete within the time-out.
  bool Execute(TSrbExecScsiCmd& record, uint32_t timeoutMs);

  // Requests abandoned after a time-out and not yet finished by the library.
  size_t PendingCount();

private:
  struct TPending;
  static void OnPosted(TSrbExecScsiCmd* srb);
  void Reap();

  TAspiEntryPoints m_entries;
  std::string m_path;
  void* m_handle = nullptr;
  std::mutex m_orphanLock;
  std::list<std::unique_ptr<TPending>> m_orphans;
};
