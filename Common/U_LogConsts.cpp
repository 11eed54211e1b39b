/*
 * Supplies the replaceable texts of a log, turns events into lines and orders them for sorting.
 * The texts live in one global table guarded by a mutex, and SeverityName and AsLine read it
 * through LogText, so a changed text shows in lines built afterwards. The comparators share one
 * pattern: they compare the main key and fall back to the event index on a tie, which keeps the
 * order definite.
 */
#include "Common/U_LogConsts.h"

#include <array>
#include <cmath>
#include <ctime>
#include <mutex>

namespace {

// The position in this array is the numeric value of TLogText, so the two must stay in the same
// order.
const std::array<const char*, 7> kDefaultTexts = {
    "misc", "info", "warning", "error", "critical",
    "******************** Report session started ********************",
    "******************** Report session closed *********************"};

std::mutex g_textsMutex;
std::array<std::string, 7> g_texts = {kDefaultTexts[0], kDefaultTexts[1], kDefaultTexts[2], kDefaultTexts[3],
                                      kDefaultTexts[4], kDefaultTexts[5], kDefaultTexts[6]};

int32_t Sign(int64_t v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// Times are in days, so the difference is scaled by the milliseconds in a day. Less than one
// millisecond counts as equal. Differences beyond about 24.8 days are clamped, because converting
// an out-of-range double to int32_t is undefined.
int32_t MillisecondsBetween(TDateTime later, TDateTime earlier) {
  double ms = std::trunc((later - earlier) * 86400000.0);
  if (ms > 2147483647.0) return 2147483647;
  if (ms < -2147483647.0) return -2147483647;
  return static_cast<int32_t>(ms);
}

// Bytes outside A to Z stay as they are, so the result does not depend on the locale.
int LowerAscii(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

}  // namespace

// A copy is returned, made while the lock is held, so a later SetLogText cannot change it under
// the caller.
std::string LogText(TLogText which) {
  std::lock_guard lock(g_textsMutex);
  return g_texts[static_cast<size_t>(which)];
}

void SetLogText(TLogText which, std::string text) {
  std::lock_guard lock(g_textsMutex);
  g_texts[static_cast<size_t>(which)] = std::move(text);
}

void ResetLogTexts() {
  std::lock_guard lock(g_textsMutex);
  for (size_t i = 0; i < g_texts.size(); ++i) g_texts[i] = kDefaultTexts[i];
}

std::string SeverityName(TSeverity severity) {
  switch (severity) {
    case TSeverity::EVT_INFO: return LogText(TLogText::Info);
    case TSeverity::EVT_WARNING: return LogText(TLogText::Warning);
    case TSeverity::EVT_ERROR: return LogText(TLogText::Error);
    case TSeverity::EVT_CRITICAL: return LogText(TLogText::Critical);
    default: return LogText(TLogText::Misc);
  }
}

// The leading :: is needed, as the plain name would find this member and not the free function.
std::string TLoggedEvent::SeverityName() const { return ::SeverityName(m_severity); }

std::string DateTimeToText(TDateTime time) {
  // Days since 1899-12-30 to seconds since the Unix epoch (25569 days apart).
  double days = std::floor(time);
  // A time exactly at midnight has no fraction and is printed as a date alone. For example,
  // 25569.5 is 43200 seconds after the epoch and prints with the time 12:00:00 in the locale's
  // form.
  double fraction = time - days;
  auto seconds = static_cast<time_t>(std::llround((time - 25569.0) * 86400.0));
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char buffer[64];
  size_t n = fraction == 0.0 ? std::strftime(buffer, sizeof buffer, "%x", &parts)
                             : std::strftime(buffer, sizeof buffer, "%x %X", &parts);
  return std::string(buffer, n);
}

std::string TLoggedEvent::AsLine() const {
  return DateTimeToText(m_time) + '\t' + SeverityName() + '\t' + m_text;
}

// Swapping the operands in both the time and the index makes this the exact reverse of
// CompareEventsByTime. The index is widened before subtracting so that the difference does not
// wrap at 32 bits.
int32_t CompareEventsByTimeDesc(const TLoggedEvent& a, const TLoggedEvent& b) {
  int32_t d = MillisecondsBetween(b.Time(), a.Time());
  return d != 0 ? d : Sign(int64_t{b.Index()} - a.Index());
}

int32_t CompareEventsByTime(const TLoggedEvent& a, const TLoggedEvent& b) {
  int32_t d = MillisecondsBetween(a.Time(), b.Time());
  return d != 0 ? d : Sign(int64_t{a.Index()} - b.Index());
}

int32_t CompareEventsBySeverity(const TLoggedEvent& a, const TLoggedEvent& b) {
  int32_t d = static_cast<int32_t>(a.Severity()) - static_cast<int32_t>(b.Severity());
  return d != 0 ? d : Sign(int64_t{a.Index()} - b.Index());
}

int32_t CompareEventsBySeverityDesc(const TLoggedEvent& a, const TLoggedEvent& b) {
  int32_t d = static_cast<int32_t>(b.Severity()) - static_cast<int32_t>(a.Severity());
  return d != 0 ? d : Sign(int64_t{b.Index()} - a.Index());
}

// Case is ignored for ASCII letters. A text that is the beginning of the other sorts first, and
// "Disk" and "disk" count as equal, leaving the index to decide.
int32_t CompareEventsByText(const TLoggedEvent& a, const TLoggedEvent& b) {
  const std::string& x = a.Text();
  const std::string& y = b.Text();
  size_t n = std::min(x.size(), y.size());
  for (size_t i = 0; i < n; ++i) {
    int d = LowerAscii(static_cast<unsigned char>(x[i])) - LowerAscii(static_cast<unsigned char>(y[i]));
    if (d != 0) return d;
  }
  if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
  return Sign(int64_t{a.Index()} - b.Index());
}

// An unknown mode, like 0, falls back to newest first.
TEventComparator EventComparatorForSortMode(int sortMode) {
  switch (sortMode) {
    case 1: return CompareEventsByTime;
    case 2: return CompareEventsBySeverity;
    case 3: return CompareEventsBySeverityDesc;
    case 4: return CompareEventsByText;
    default: return CompareEventsByTimeDesc;
  }
}
