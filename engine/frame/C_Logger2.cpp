/*
 * Collects log entries in memory and hands events from other threads to the owner, the thread that
 * built the log. AddEvent picks the thread and Record stores the entry; the severity flags Record
 * sets decide which closing callbacks the destructor runs.
 */
#include "engine/frame/C_Logger2.h"

#include "Common/C_VersionInfo.h"
#include "Common/U_Exceptions.h"
#include "Common/Various_utils.h"

#include <dlfcn.h>

TLogFiles::TSetup TVirtualLog::DefaultSetup() {
  TSetup setup;
  // The crash log is named after the host program and carries no instance number.
  setup.InstanceNumber = 0;
  setup.GapBetweenRuns = false;
  return setup;
}

TVirtualLog::TVirtualLog(TPost post, const TSetup& setup)
    : TLogFiles(setup), m_post(std::move(post)), m_owner(std::this_thread::get_id()) {
  AddInfo(LogText(TLogText::SessionStarted));
}

TVirtualLog::~TVirtualLog() {
  try {
    AddInfo(LogText(TLogText::SessionClosed));
    // Saving comes before the callbacks, so they can already use the file. Each severity recorded
    // triggers its own callback, not just the highest one.
    if (Autosave) SaveToFile(LogFileName);
    if (OnCloseWithInfo && m_recorded[0]) OnCloseWithInfo(*this);
    if (OnCloseWithWarning && m_recorded[1]) OnCloseWithWarning(*this);
    if (OnCloseWithError && m_recorded[2]) OnCloseWithError(*this);
    if (OnCloseWithCritical && m_recorded[3]) OnCloseWithCritical(*this);
  } catch (...) {
    // A log that cannot be written must not take its engine down with it.
  }
}

// The text is copied because the caller's view may be gone when the posted call runs. That call
// uses this object, so the log must outlive it. Without a post function the entry is recorded on
// the calling thread.
void TVirtualLog::AddEvent(const void*, TSeverity severity, std::string_view text) {
  if (std::this_thread::get_id() != m_owner && m_post) {
    m_post([this, severity, copy = std::string(text)]() mutable { Record(severity, std::move(copy)); });
    return;
  }
  Record(severity, std::string(text));
}

// Formats before any hand-over to another thread, so the arguments need to live only for this
// call, and a bad format throws to the caller with nothing recorded.
void TVirtualLog::AddEventFmt(const void* sender, TSeverity severity, std::string_view fmt,
                              std::span<const TFormatArg> args) {
  std::optional<std::string> text = TryFormat(fmt, args);
  if (!text) throw EOrvError::Fmt("Format '%s' invalid or incompatible with argument", std::string(fmt));
  AddEvent(sender, severity, *text);
}

void TVirtualLog::Record(TSeverity severity, std::string text) {
  TVirtualLoggedEvent entry;
  entry.SetSeverity(severity);
  entry.SetTime(NowAsDateTime());
  entry.SetText(text);
  entry.SetIndex(Count());
  // The text is moved only now, after the entry has taken it; moving earlier would leave the entry
  // empty.
  m_lastEntry = std::move(text);
  m_lastSeverity = severity;
  m_entries.push_back(std::move(entry));
  SaveCrashLog();
  const auto ordinal = static_cast<size_t>(severity);
  if (ordinal < m_recorded.size()) m_recorded[ordinal] = true;
}

// Asks the loader which module contains this very function, so inside a shared library it gives
// the library's path and not the host program's. Empty if the lookup fails.
std::string TVirtualLog::LibraryPath() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<const void*>(&TVirtualLog::LibraryPath), &info) || !info.dli_fname) return {};
  return info.dli_fname;
}

void TVirtualLog::LogSystemInfo() {
  for (const std::string& line : SystemInfoLines()) AddInfo(line);
  const std::string library = LibraryPath();
  AddInfo("DLL " + library);
  AddInfo("DLL Version " + TVersionInfo(library).FileVersion());
}

void TVirtualLog::LogExceptionRecord(const TExceptionRecord& record) {
  for (const std::string& line : ExceptionRecordLines(record)) AddError(line);
}
