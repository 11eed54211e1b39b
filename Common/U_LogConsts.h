#pragma once
// Log severities, the logged-event record and the base of every object that reports to the log.

#include "Common/U_Format.h"

#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>

enum class TSeverity : uint8_t {
  EVT_INFO = 0,
  EVT_WARNING = 1,
  EVT_ERROR = 2,
  EVT_CRITICAL = 3,
  EVT_FILE = 4,
  EVT_READ = 5,
  EVT_WRITE = 6,
  EVT_UNKNOWN = 7,
  EVT_DEBUG = 8,
};

using TSeveritySet = std::set<TSeverity>;

enum class TLogFileMode : uint8_t { LFM_NORMAL = 0, LFM_DECORELOGFILE = 1, LFM_INCREMENTAL = 2 };

// Severity names and session banners. The shell replaces them on a language switch; every reader
// goes through these accessors, which are safe to call from any thread.
enum class TLogText { Misc, Info, Warning, Error, Critical, SessionStarted, SessionClosed };
std::string LogText(TLogText which);
void SetLogText(TLogText which, std::string text);
void ResetLogTexts();

// The log callback of every TLoggingObject: sender, severity, format, typed arguments.
using TLogEvent = std::function<void(const void* sender, TSeverity severity, std::string_view fmt,
                                     std::span<const TFormatArg> args)>;
// The event log's notification after an entry was added.
using TLogAddEvent = std::function<void(const void* sender, TSeverity severity, const std::string& text)>;

// Date and time as days since 30 December 1899 (whole days plus the fraction of the day).
using TDateTime = double;

class TLoggedEvent {
public:
  void SetText(std::string text) { m_text = std::move(text); }
  void SetTime(TDateTime time) { m_time = time; }
  void SetSeverity(TSeverity severity) { m_severity = severity; }
  void SetIndex(int32_t index) { m_index = index; }

  const std::string& Text() const { return m_text; }
  TDateTime Time() const { return m_time; }
  TSeverity Severity() const { return m_severity; }
  int32_t Index() const { return m_index; }

  std::string SeverityName() const;
  // Local date and time, a tab, the severity name, a tab, the text.
  std::string AsLine() const;

private:
  std::string m_text;
  TDateTime m_time = 0;
  TSeverity m_severity = TSeverity::EVT_INFO;
  int32_t m_index = 0;
};

std::string SeverityName(TSeverity severity);
// The locale's short date, a blank and the long time; the time is left out at exactly midnight.
std::string DateTimeToText(TDateTime time);

// List-sort comparators of the event log, by sort mode 0 to 4.
int32_t CompareEventsByTimeDesc(const TLoggedEvent& a, const TLoggedEvent& b);
int32_t CompareEventsByTime(const TLoggedEvent& a, const TLoggedEvent& b);
int32_t CompareEventsBySeverity(const TLoggedEvent& a, const TLoggedEvent& b);
int32_t CompareEventsBySeverityDesc(const TLoggedEvent& a, const TLoggedEvent& b);
int32_t CompareEventsByText(const TLoggedEvent& a, const TLoggedEvent& b);
using TEventComparator = int32_t (*)(const TLoggedEvent&, const TLoggedEvent&);
TEventComparator EventComparatorForSortMode(int sortMode);

class TLoggingObject {
public:
  TLogEvent OnLog;

  // The text travels as the format with no arguments; handlers fall back to the raw text.
  void Log(TSeverity severity, std::string_view text) const {
    if (OnLog) OnLog(this, severity, text, {});
  }
  void LogFmt(TSeverity severity, std::string_view fmt, std::span<const TFormatArg> args) const {
    if (OnLog) OnLog(this, severity, fmt, args);
  }
  template <typename... A>
  void LogF(TSeverity severity, std::string_view fmt, A&&... args) const {
    if (!OnLog) return;
    const TFormatArg packed[] = {TFormatArg(std::forward<A>(args))..., TFormatArg(0)};
    OnLog(this, severity, fmt, std::span<const TFormatArg>(packed, sizeof...(A)));
  }

protected:
  ~TLoggingObject() = default;
};
