/*
 * Checks the path of a log message from the reporting object to its handler, then the logged
 * event's text line and sort order. A reporter hands its handler a format and arguments, and
 * formatting is left to the receiver. Events are built directly by a helper, so the line and
 * comparator tests need no handler. Severity names come from a text table shared by the whole
 * program, so tests that depend on it reset it first.
 */
#include "Common/U_LogConsts.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct TReporter : TLoggingObject {};

TLoggedEvent Event(TDateTime time, int32_t index, TSeverity severity = TSeverity::EVT_INFO, std::string text = "") {
  TLoggedEvent e;
  e.SetTime(time);
  e.SetIndex(index);
  e.SetSeverity(severity);
  e.SetText(std::move(text));
  return e;
}

}  // namespace

TEST(LoggingObject, WithoutHandlerIgnoresEverything) {
  TReporter r;
  // There is nothing to compare here: the test passes if both calls return with OnLog unset.
  r.Log(TSeverity::EVT_ERROR, "nobody listens");
  r.LogF(TSeverity::EVT_ERROR, "%d", 3);
}

TEST(LoggingObject, TextTravelsAsFormatWithNoArguments) {
  TReporter r;
  std::vector<std::string> seen;
  // Starts at a value the handler must overwrite, so the zero checked below can only come from the
  // call.
  size_t argCount = 99;
  r.OnLog = [&](const void* sender, TSeverity, std::string_view fmt, std::span<const TFormatArg> args) {
    EXPECT_EQ(sender, &r);
    seen.emplace_back(fmt);
    argCount = args.size();
  };
  r.Log(TSeverity::EVT_INFO, "100% done");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "100% done");
  EXPECT_EQ(argCount, 0u);
  // The "% d" inside the text reads as a directive without an argument, so formatting fails and
  // the raw text is returned.
  EXPECT_EQ(FormatOrRaw(seen[0], {}), "100% done");
}

TEST(LoggedEvent, SeverityNamesFollowTranslation) {
  ResetLogTexts();
  const std::pair<TSeverity, const char*> cases[] = {
      {TSeverity::EVT_INFO, "info"},     {TSeverity::EVT_WARNING, "warning"}, {TSeverity::EVT_ERROR, "error"},
      {TSeverity::EVT_CRITICAL, "critical"}, {TSeverity::EVT_FILE, "misc"}, {TSeverity::EVT_DEBUG, "misc"}};
  for (auto [severity, name] : cases) EXPECT_EQ(Event(0, 0, severity).SeverityName(), name);

  SetLogText(TLogText::Error, "Fehler");
  TLoggedEvent e = Event(45000.5, 1, TSeverity::EVT_ERROR, "disk full");
  std::string line = e.AsLine();
  // Searching from the first tab on keeps the date and time in front out of the comparison.
  EXPECT_NE(line.find("\tFehler\tdisk full"), std::string::npos) << line;
  // The replaced name would otherwise stay in the shared table for later tests.
  ResetLogTexts();
}

TEST(LoggedEvent, LineForm) {
  // The test program runs in the "C" locale: short date %m/%d/%y, long time %H:%M:%S.
  ResetLogTexts();
  // The whole part of a time counts days and the fraction is the time of day: 45000.5 is noon, and
  // 3725 / 86400 is 01:02:05. A zero fraction drops the time from the line.
  struct TCase {
    TDateTime time;
    TSeverity severity;
    const char* line;
  } cases[] = {
      {45000.5, TSeverity::EVT_INFO, "03/15/23 12:00:00\tinfo\t50% done"},
      {45000.0, TSeverity::EVT_WARNING, "03/15/23\twarning\t50% done"},
      {45000.0 + 3725.0 / 86400, TSeverity::EVT_DEBUG, "03/15/23 01:02:05\tmisc\t50% done"},
      {2.0 + 1.0 / 86400, TSeverity::EVT_CRITICAL, "01/01/00 00:00:01\tcritical\t50% done"},
  };
  for (const auto& c : cases) EXPECT_EQ(Event(c.time, 0, c.severity, "50% done").AsLine(), c.line);
}

TEST(LoggedEvent, LineLeavesOutTimeAtMidnight) {
  std::string midnight = Event(45000.0, 0).AsLine();
  std::string noon = Event(45000.5, 0).AsLine();
  EXPECT_LT(midnight.find('\t'), noon.find('\t'));
}

// Both events share time and severity, and their texts differ only in case, so the index decides
// in each mode. Index 1 sorts before 2 in the ascending modes and after it in modes 0 and 3.
TEST(EventComparators, EqualTimesFallBackToIndex) {
  TLoggedEvent a = Event(45000.25, 1, TSeverity::EVT_INFO, "same");
  TLoggedEvent b = Event(45000.25, 2, TSeverity::EVT_INFO, "SAME");
  struct TCase {
    int mode;
    bool ascending;
  } cases[] = {{0, false}, {1, true}, {2, true}, {3, false}, {4, true}};
  for (auto c : cases) {
    int32_t r = EventComparatorForSortMode(c.mode)(a, b);
    EXPECT_EQ(r < 0, c.ascending) << "mode " << c.mode;
    EXPECT_NE(r, 0) << "mode " << c.mode;
  }
}

TEST(EventComparators, OrderByTimeSeverityAndText) {
  const double oneMs = 1.0 / 86400000.0;
  // The earlier event has the higher index, 5 against 1, so a comparator that looked at the index
  // first would give the opposite sign for time.
  TLoggedEvent early = Event(45000.0, 5, TSeverity::EVT_ERROR, "b");
  TLoggedEvent late = Event(45000.0 + 2 * oneMs, 1, TSeverity::EVT_INFO, "A");
  EXPECT_GT(CompareEventsByTimeDesc(early, late), 0);
  EXPECT_LT(CompareEventsByTime(early, late), 0);
  EXPECT_GT(CompareEventsBySeverity(early, late), 0);
  EXPECT_LT(CompareEventsBySeverityDesc(early, late), 0);
  EXPECT_GT(CompareEventsByText(early, late), 0);

  // Under a millisecond apart counts as simultaneous.
  TLoggedEvent almost = Event(45000.0 + oneMs / 4, 9);
  EXPECT_GT(CompareEventsByTime(almost, early), 0);
  EXPECT_LT(CompareEventsByTimeDesc(almost, early), 0);
}
