/*
 * Tests the log through its entries and the files it leaves behind. SetupIn fixes the folder and
 * the host program's name, which makes the crash log name predictable. A log adds a
 * session-started entry by itself and writes the closing one when it goes out of scope, so tests
 * compare entry counts with a count taken beforehand and read the file after the log is destroyed.
 */
#include "engine/frame/C_Logger2.h"

#include "Common/U_Exceptions.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>

using testsupport::TTempDir;

namespace {

TVirtualLog::TSetup SetupIn(const std::filesystem::path& folder) {
  TVirtualLog::TSetup setup = TVirtualLog::DefaultSetup();
  setup.Folder = folder;
  setup.ProgramName = "host.bin";
  return setup;
}

std::vector<std::string> FileLines(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

TEST(VirtualLog, FormatThatDoesNotFitRaisesAndRecordsNothing) {
  TTempDir dir;
  TVirtualLog log(nullptr, SetupIn(dir.path()));
  bool notified = false;
  log.OnLogEntryAdded = [&](const void*, TSeverity, const std::string&) { notified = true; };
  const int before = log.Count();
  EXPECT_THROW(log.AddInfoFmt("Drive %s at %d"), EOrvError);
  EXPECT_THROW(log.AddErrorFmt("Speed %d", "fast"), EOrvError);
  EXPECT_EQ(log.Count(), before);
  log.AddInfoFmt("Drive %s at %d", "D", 4);
  EXPECT_EQ(log.LasTVirtualLogEntry(), "Drive D at 4");
  // Kept in the order recorded; the entry-added notification is never fired here.
  EXPECT_EQ(log.Entry(0).Text(), LogText(TLogText::SessionStarted));
  EXPECT_FALSE(notified);
  // Named after the host program, without an instance number.
  EXPECT_EQ(log.CrashLogFileName(), (dir / "host_crash.log").string());
}

TEST(VirtualLog, TwoRunsInOneIncrementalFileNewestFirstWithoutGap) {
  TTempDir dir;
  const auto file = dir / "engine.log";
  for (const char* run : {"first run", "second run"}) {
    TVirtualLog log(nullptr, SetupIn(dir.path()));
    log.LogFileMode = TLogFileMode::LFM_INCREMENTAL;
    log.LogFileName = file.string();
    log.LogFileSize = 2000;
    log.AddInfo(run);
  }
  const auto lines = FileLines(file);
  // Three lines a run, 2 x 3 = 6. Reading down goes back in time, so within a run the closing line
  // comes first.
  ASSERT_EQ(lines.size(), 6u);
  const char* texts[] = {"closed", "second run", "started", "closed", "first run", "started"};
  const std::string closed = LogText(TLogText::SessionClosed), started = LogText(TLogText::SessionStarted);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string expected = texts[i] == std::string("closed") ? closed : texts[i] == std::string("started") ? started : texts[i];
    // The message follows the last tab; the columns before it are not compared.
    EXPECT_EQ(lines[i].substr(lines[i].rfind('\t') + 1), expected) << i;
  }
}

TEST(VirtualLog, ExceptionRecordLinesAreErrors) {
  TTempDir dir;
  TVirtualLog log(nullptr, SetupIn(dir.path()));
  TExceptionRecord record;
  record.ExceptionCode = 0xC0000005u;
  record.ExceptionAddress = 0x1234;
  record.NumberParameters = 1;
  record.ExceptionInformation[0] = 0xABCD;
  const int before = log.Count();
  log.LogExceptionRecord(record);
  // One heading, one parameter count and a line for the single parameter make three entries.
  ASSERT_EQ(log.Count(), before + 3);
  // Addresses are padded to eight hex digits: 0x1234 is shown as 0x00001234.
  EXPECT_EQ(log.Entry(before).Text(), "Continuable Exception 0xC0000005 [ACCESS VIOLATION] raised at address 0x00001234");
  EXPECT_EQ(log.Entry(before + 1).Text(), "Number of parameters 1");
  EXPECT_EQ(log.Entry(before + 2).Text(), " 0 - 0x0000ABCD");
  EXPECT_EQ(log.Entry(before + 2).Severity(), TSeverity::EVT_ERROR);
}
