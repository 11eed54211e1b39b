#pragma once
// The engine library's log: the program's event log without any display. It exists while the host
// names a log file; every engine log line is recorded here too, the crash log is rewritten after
// every entry, and the log file is written when the log goes.

#include "Common/U_ExceptionRecord.h"
#include "Common/U_LogFiles.h"

#include <array>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// The engine's copy of the logged-event record.
using TVirtualLoggedEvent = TLoggedEvent;

class TVirtualLog : public TLogFiles {
public:
  using TPost = std::function<void(std::function<void()>)>;
  using TNotify = std::function<void(TVirtualLog& sender)>;

  // `post` runs a call later on the creating thread; entries from other threads go through it.
  explicit TVirtualLog(TPost post, const TSetup& setup = DefaultSetup());
  ~TVirtualLog() override;

  static TSetup DefaultSetup();

  void AddInfo(std::string_view text) { AddEvent(this, TSeverity::EVT_INFO, text); }
  void AddError(std::string_view text) { AddEvent(this, TSeverity::EVT_ERROR, text); }
  template <typename... A>
  void AddInfoFmt(std::string_view fmt, A&&... args) {
    AddEventFmt(this, TSeverity::EVT_INFO, fmt, Pack(std::forward<A>(args)...));
  }
  template <typename... A>
  void AddErrorFmt(std::string_view fmt, A&&... args) {
    AddEventFmt(this, TSeverity::EVT_ERROR, fmt, Pack(std::forward<A>(args)...));
  }
  void AddEvent(const void* sender, TSeverity severity, std::string_view text);
  // Throws EOrvError when the format does not fit its arguments: nothing is recorded then.
  void AddEventFmt(const void* sender, TSeverity severity, std::string_view fmt, std::span<const TFormatArg> args);

  // The program lines, then the library's path ("DLL ...") and version ("DLL Version ...").
  void LogSystemInfo();
  // The record's lines as errors.
  void LogExceptionRecord(const TExceptionRecord& record);

  // Entries in the order they were recorded.
  int Count() const { return static_cast<int>(m_entries.size()); }
  const TVirtualLoggedEvent& Entry(int index) const { return m_entries.at(static_cast<size_t>(index)); }

  const std::string& LasTVirtualLogEntry() const { return m_lastEntry; }
  TSeverity LasTVirtualLogSeverity() const { return m_lastSeverity; }
  // Kept for the form of the program's log; nothing here uses them.
  std::string DateFormat = "hh:nn:ss";
  int32_t LogSize = 0;
  TSeveritySet Filter = AllSeverities();
  TNotify OnCloseWithInfo, OnCloseWithError, OnCloseWithWarning, OnCloseWithCritical;
  // Never called: the engine's host sees its lines through the engine's callback.
  TLogAddEvent OnLogEntryAdded;

  // The full path of the engine library.
  static std::string LibraryPath();

protected:
  size_t EntryCount() const override { return m_entries.size(); }
  const TLoggedEvent& EntryAt(size_t index) const override { return m_entries[index]; }
  void CrashLogSaveFailed(const std::string& message) override { AddError(message); }

private:
  template <typename... A>
  static std::vector<TFormatArg> Pack(A&&... args) {
    return {TFormatArg(std::forward<A>(args))...};
  }
  void Record(TSeverity severity, std::string text);

  TPost m_post;
  std::thread::id m_owner;
  std::vector<TVirtualLoggedEvent> m_entries;
  std::array<bool, 4> m_recorded{};
  std::string m_lastEntry;
  TSeverity m_lastSeverity = TSeverity::EVT_INFO;
};
