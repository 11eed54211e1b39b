/*
 * Exercises TLog end to end by recording entries in temporary folders and reading back the log
 * file, the crash log, the entry list and the Qt views. Tests that check the log file keep the
 * logger in an inner scope, because its destructor does the closing save, and then compare the
 * result through Lines and TextOf. Behaviour that needs a process to die or exit runs in a child:
 * the test program starts itself again, and environment variables tell LogChild.DISABLED_Run which
 * mode to play and in which folder. Those variables have to be set before the child starts and are
 * removed afterwards.
 */
#include "AppTestSupport.h"
#include "app/log/C_Logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTime>
#include <QTreeView>
#include <QTreeWidget>

#include <csignal>
#include <fstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using testsupport::ReadWholeFile;
using testsupport::RunCommand;
using testsupport::TTempDir;
using testsupport::WriteTextFile;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Splits at newlines and keeps empty lines, but a final newline adds no extra one: "a\n\n" gives
// "a" and "". The line counts expected below depend on this, since a run in the incremental file
// ends with two empty lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // A last line without a newline runs to the end of the text, and pos then passes the size and
    // ends the loop.
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

// The text part of a log-file line (after the time and the severity name).
std::string TextOf(const std::string& line) {
  // Only the first two tabs separate fields, so tabs inside the message survive. A line with fewer
  // than two tabs gives an empty string.
  size_t first = line.find('\t');
  size_t second = first == std::string::npos ? std::string::npos : line.find('\t', first + 1);
  return second == std::string::npos ? std::string() : line.substr(second + 1);
}

TLog::TSetup SetupIn(const std::filesystem::path& folder, int instance = 0, bool crashLog = true) {
  TLog::TSetup setup;
  setup.Folder = folder;
  setup.ProgramName = "movrana";
  setup.InstanceNumber = instance;
  setup.CrashLog = crashLog;
  return setup;
}

// Handling one event can post another, so several rounds are run instead of one.
void DrainEvents() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

// Runs one of the child modes below in a new process of this test program.
testsupport::TCommandResult RunChild(const std::string& mode, const std::filesystem::path& folder,
                                     const std::filesystem::path& workingFolder = {}) {
  // The child inherits these variables, which are its only input. They are removed after the run
  // so that a later child does not pick up a stale mode or working folder.
  setenv("MOVRANA_LOG_CHILD", mode.c_str(), 1);
  setenv("MOVRANA_LOG_CHILD_DIR", folder.c_str(), 1);
  if (!workingFolder.empty()) setenv("MOVRANA_LOG_CHILD_CWD", workingFolder.c_str(), 1);
  // The DISABLED_ prefix keeps the child body out of ordinary runs, so the first flag is needed to
  // run it at all, and the filter stops the child from running the other tests.
  auto result = RunCommand({"/proc/self/exe", "--gtest_also_run_disabled_tests", "--gtest_filter=LogChild.DISABLED_Run"});
  unsetenv("MOVRANA_LOG_CHILD");
  unsetenv("MOVRANA_LOG_CHILD_DIR");
  unsetenv("MOVRANA_LOG_CHILD_CWD");
  return result;
}

}  // namespace

// Not a test of its own: the body of the child processes that the tests below start.
TEST(LogChild, DISABLED_Run) {
  const char* mode = std::getenv("MOVRANA_LOG_CHILD");
  // Without a mode, for example when somebody runs all disabled tests by hand, there is nothing to
  // play and the other variables may be unset.
  if (mode == nullptr) GTEST_SKIP() << "runs only as a child of another test";
  std::filesystem::path folder = std::getenv("MOVRANA_LOG_CHILD_DIR");
  std::string m = mode;
  // These three modes record the same entries and differ only in how the process ends, so the
  // parent can compare what each ending leaves on disk. The debug entry is there because the log
  // file holds it and the crash log does not.
  if (m == "kill" || m == "segv" || m == "exit") {
    TLog log(SetupIn(folder));
    log.LogFileMode = TLogFileMode::LFM_INCREMENTAL;
    if (m == "segv") log.InstallFatalSignalHandler();
    log.AddInfo("first entry");
    log.AddEvent(nullptr, TSeverity::EVT_DEBUG, "debug entry");
    log.AddWarning("second entry");
    log.AddError("third entry");
    // SIGKILL cannot be caught, so no destructor or handler runs. What the parent finds was
    // written while the entries were being added.
    if (m == "kill") raise(SIGKILL);
    if (m == "segv") {
      // A core size limit of zero keeps the deliberate crash from leaving a core file behind.
      rlimit noCore{0, 0};
      setrlimit(RLIMIT_CORE, &noCore);
      raise(SIGSEGV);
    }
    // Reached only in "exit" mode: leaving the scope destroys the log, which saves the log file
    // and deletes the crash log.
    return;
  }
  if (m == "merge") {
    // The log is filled completely before the ready file appears, so that once "go" exists only
    // the save in the destructor is left to do.
    TLog log(SetupIn(folder, 0, false));
    log.LogFileMode = TLogFileMode::LFM_INCREMENTAL;
    for (int i = 0; i < 3000; ++i) log.AddInfo("merged line " + std::to_string(i));
    // All children end together, so that their saves overlap.
    WriteTextFile(folder / ("ready_" + std::to_string(getpid())), "");
    while (!std::filesystem::exists(folder / "go")) usleep(1000);
    return;
  }
  if (m == "failsave") {
    // The parent passes a folder where no file can be created. If the change of folder fails, the
    // child returns silently and the parent's search for the report in the output fails.
    if (chdir(std::getenv("MOVRANA_LOG_CHILD_CWD")) != 0) return;
    TLog log(SetupIn(folder, 0, false));
    log.AddInfo("an entry that cannot be saved");
    return;
  }
}

TEST(Log, EntriesFromAWorkerThreadArriveInOrderAfterTheQueuedCall) {
  // Entries from another thread arrive as queued calls, which need the application object and its
  // event processing.
  apptest::Application();
  TTempDir dir;
  TLog log(SetupIn(dir.path(), 0, false));
  log.Autosave = false;
  // The log is not empty at this point: the session-started banner is already recorded, so the
  // later checks count from this value.
  int before = log.Count();
  std::thread worker([&log] {
    for (int i = 0; i < 50; ++i) log.AddInfo("worker " + std::to_string(i));
  });
  // Joining proves that all 50 calls have been made, while no event has been processed yet, so the
  // checks that follow see the log with the calls still waiting.
  worker.join();
  // Nothing reaches the log on the worker's side.
  EXPECT_EQ(log.Count(), before);
  EXPECT_EQ(log.LastLogEntry(), LogText(TLogText::SessionStarted));
  // On the owner thread an entry is recorded at once. It therefore gets the index "before", ahead
  // of the worker's entries, although they were made earlier.
  log.AddInfo("main");
  DrainEvents();
  ASSERT_EQ(log.Count(), before + 51);
  // Newest first: the worker's entries follow the main thread's own, in the order they were made,
  // and their indexes are given on the owner thread.
  EXPECT_EQ(log.Entry(0).Text(), "worker 49");
  EXPECT_EQ(log.Entry(49).Text(), "worker 0");
  EXPECT_EQ(log.Entry(50).Text(), "main");
  // Entry() counts positions from the newest, while Index() grows in the order of recording. With
  // 51 new entries, position 50 holds index "before" and position 0 holds "before" + 50.
  EXPECT_EQ(log.Entry(50).Index(), before);
  EXPECT_EQ(log.Entry(0).Index(), before + 50);
  EXPECT_EQ(log.LastLogEntry(), "worker 49");
}

TEST(Log, FormatsThatDoNotFitTheirArgumentsAreRecordedRaw) {
  TTempDir dir;
  TLog log(SetupIn(dir.path(), 0, false));
  log.Autosave = false;
  struct TCase {
    std::string fmt;
    TFormatArgs args;
    std::string expected;
  };
  // One case fits and is formatted. The others lack an argument, pass a number for %s or use %n,
  // and must come back unchanged, including the doubled percent sign.
  const std::vector<TCase> cases = {
      {"Progress %d%%", {42}, "Progress 42%"},
      {"Progress %d%%", {}, "Progress %d%%"},
      {"Name %s", {7}, "Name %s"},
      {"100% done %n", {}, "100% done %n"},
  };
  for (const auto& c : cases) {
    log.AddEventFmt(nullptr, TSeverity::EVT_INFO, c.fmt, c.args);
    EXPECT_EQ(log.LastLogEntry(), c.expected) << c.fmt;
  }
  log.AddInfoFmt("%s and %s", "one");
  EXPECT_EQ(log.LastLogEntry(), "%s and %s");
  log.AddCheckItem("Burn result to DVD", true);
  EXPECT_EQ(log.LastLogEntry(), "[X] Burn result to DVD");
  log.AddCheckItem("Menu", false);
  EXPECT_EQ(log.LastLogEntry(), "[ ] Menu");
}

TEST(Log, IncrementalLogFileKeepsRunsNewestFirstAndCutsOldLines) {
  TTempDir dir;
  const auto file = dir.path() / "movrana.log";
  {
    // The inner scope matters: the file is complete only after the destructor has added the
    // closing banner and saved.
    TLog log(SetupIn(dir.path()));
    log.LogFileMode = TLogFileMode::LFM_INCREMENTAL;
    log.AddInfo("run one");
  }
  auto first = Lines(ReadWholeFile(file));
  ASSERT_EQ(first.size(), 5u);  // closed banner, entry, started banner, two empty lines
  EXPECT_EQ(TextOf(first[0]), LogText(TLogText::SessionClosed));
  EXPECT_EQ(TextOf(first[1]), "run one");
  EXPECT_EQ(first[3], "");
  EXPECT_EQ(first[4], "");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "movrana_crash.log"));
  {
    TLog log(SetupIn(dir.path()));
    log.LogFileMode = TLogFileMode::LFM_INCREMENTAL;
    log.AddInfo("run two");
  }
  auto second = Lines(ReadWholeFile(file));
  // The second run's five lines go above the first run's five, so "run one" moves from position 1
  // to 5 + 1 = 6.
  ASSERT_EQ(second.size(), 10u);
  EXPECT_EQ(TextOf(second[1]), "run two");
  EXPECT_EQ(second[3], "");
  EXPECT_EQ(second[4], "");
  EXPECT_EQ(TextOf(second[6]), "run one");

  // 6000 old lines with a limit of 5000: exactly 5000 lines, this run's first.
  std::string old;
  for (int i = 0; i < 6000; ++i) old += "old " + std::to_string(i) + "\n";
  WriteTextFile(file, old);
  {
    TLog log(SetupIn(dir.path(), 0, false));
    log.LogFileMode = TLogFileMode::LFM_INCREMENTAL;
    log.LogFileSize = 5000;
    log.AddInfo("short run");
  }
  auto cut = Lines(ReadWholeFile(file));
  // This run takes five lines: two banners, one entry and two empty lines. That leaves room for
  // 4995 old ones, "old 0" to "old 4994", so the cut falls at the old end of the file.
  ASSERT_EQ(cut.size(), 5000u);
  EXPECT_EQ(TextOf(cut[1]), "short run");
  EXPECT_EQ(cut[5], "old 0");
  EXPECT_EQ(cut.back(), "old 4994");

  // A run longer than the limit writes all of its own lines and no older one.
  {
    TLog log(SetupIn(dir.path(), 0, false));
    log.LogFileMode = TLogFileMode::LFM_INCREMENTAL;
    log.LogFileSize = 5000;
    for (int i = 0; i < 7000; ++i) log.AddInfo("long " + std::to_string(i));
  }
  auto longRun = Lines(ReadWholeFile(file));
  // With no older line kept, the two separating empty lines are missing as well, and the started
  // banner is the last line.
  EXPECT_EQ(longRun.size(), 7002u);  // 7000 entries and the two banners
  EXPECT_EQ(TextOf(longRun[1]), "long 6999");
  EXPECT_EQ(TextOf(longRun.back()), LogText(TLogText::SessionStarted));
}

TEST(Log, NormalAndStampedFilesHoldOnlyThisRun) {
  TTempDir dir;
  WriteTextFile(dir.path() / "movrana.log", "old line\n");
  {
    TLog log(SetupIn(dir.path(), 0, false));
    log.LogFileMode = TLogFileMode::LFM_NORMAL;
    // The filter covers the banners too, so of this run only the warning reaches the file, and the
    // old line is replaced.
    log.LogFileFilter = {TSeverity::EVT_WARNING};
    log.AddWarning("only this");
    log.AddInfo("filtered out");
  }
  auto lines = Lines(ReadWholeFile(dir.path() / "movrana.log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(TextOf(lines[0]), "only this");
  {
    TLog log(SetupIn(dir.path(), 0, false));
    log.LogFileMode = TLogFileMode::LFM_DECORELOGFILE;
  }
  int stamped = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    // The stamp depends on the clock, so a name is recognised by its prefix and its fixed length.
    // The plain movrana.log from the first block is shorter and is not counted.
    std::string name = entry.path().filename().string();
    // movrana_DD-MM-YY_HH-MM-SS.log
    if (name.size() == std::string("movrana_14-12-26_23-05-09.log").size() && name.rfind("movrana_", 0) == 0) ++stamped;
  }
  EXPECT_EQ(stamped, 1);
}

TEST(Log, CrashLogIsNamedByInstanceAndKeepsAnEarlierOne) {
  TTempDir dir;
  struct TCase {
    int instance;
    const char* name;
  };
  // Instances -1 and 0 share the name without a number, and from 1 on the number becomes a suffix.
  for (const TCase& c : {TCase{-1, "movrana_crash.log"}, TCase{0, "movrana_crash.log"}, TCase{1, "movrana_crash_1.log"},
                         TCase{3, "movrana_crash_3.log"}}) {
    TLog log(SetupIn(dir.path(), c.instance));
    log.Autosave = false;
    EXPECT_EQ(std::filesystem::path(log.CrashLogFileName()).filename(), c.name);
    // The crash log has to exist as soon as the log is constructed, before the test adds any
    // entry.
    EXPECT_TRUE(std::filesystem::exists(dir.path() / c.name)) << c.name;
  }
  // A crash log left by an earlier run of slot 1 is kept as "….prev.log" before the first write.
  WriteTextFile(dir.path() / "movrana_crash_1.log", "earlier crash\n");
  {
    TLog log(SetupIn(dir.path(), 1));
    log.AddInfo("new run");
  }
  EXPECT_EQ(ReadWholeFile(dir.path() / "movrana_crash_1.prev.log"), "earlier crash\n");
  // The orderly end removes the run's own crash log but leaves the renamed earlier one.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "movrana_crash_1.log"));
}

TEST(Log, KilledProcessLeavesACrashLogAndAnOrderlyExitDeletesIt) {
  TTempDir dir;
  RunChild("kill", dir.path());
  auto crash = Lines(ReadWholeFile(dir.path() / "movrana_crash.log"));
  ASSERT_EQ(crash.size(), 4u);  // every entry but the debug one, newest first
  EXPECT_EQ(TextOf(crash[0]), "third entry");
  EXPECT_EQ(TextOf(crash[1]), "second entry");
  EXPECT_EQ(TextOf(crash[2]), "first entry");
  EXPECT_EQ(TextOf(crash[3]), LogText(TLogText::SessionStarted));
  // The log file is first written at the closing save, which the killed child never reached.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "movrana.log"));

  // This child uses the same folder, so it finds the killed run's crash log, moves it to the .prev
  // name and deletes its own on exit.
  auto exited = RunChild("exit", dir.path());
  EXPECT_EQ(exited.exitCode, 0) << exited.output;
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "movrana_crash.log"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "movrana_crash.prev.log"));
  std::string log = ReadWholeFile(dir.path() / "movrana.log");
  EXPECT_THAT(log, HasSubstr("debug entry"));
  EXPECT_THAT(log, HasSubstr(LogText(TLogText::SessionClosed)));
}

TEST(Log, FatalSignalWritesTheFaultOnTopOfTheCrashLog) {
  TTempDir dir;
  RunChild("segv", dir.path());
  auto crash = Lines(ReadWholeFile(dir.path() / "movrana_crash.log"));
  // Read from the bottom, the nine lines are the started banner, three entries, the signal line,
  // the exception line, the parameter count and parameters 0 and 1. Newest first puts parameter 1
  // on top.
  ASSERT_EQ(crash.size(), 9u);
  EXPECT_THAT(crash[0], HasSubstr("\terror\t 1 - 0x"));
  EXPECT_EQ(TextOf(crash[2]), "Number of parameters 2");
  EXPECT_THAT(TextOf(crash[3]), HasSubstr("Non Continuable Exception 0xC0000005 [ACCESS VIOLATION] raised at address 0x"));
  EXPECT_EQ(TextOf(crash[4]), "Fatal signal 11 (SIGSEGV)");
  EXPECT_EQ(TextOf(crash[5]), "third entry");
  EXPECT_THAT(ReadWholeFile(dir.path() / "movrana_crash.log"), Not(HasSubstr("debug entry")));
  EXPECT_EQ(TextOf(crash.back()), LogText(TLogText::SessionStarted));
}

TEST(Log, ConcurrentExitsMergeEveryRunIntoTheLogFile) {
  TTempDir dir;
  // Set once in the parent, because every forked child inherits the environment through execv.
  setenv("MOVRANA_LOG_CHILD", "merge", 1);
  setenv("MOVRANA_LOG_CHILD_DIR", dir.path().c_str(), 1);
  std::string self = "/proc/self/exe";
  std::string all = "--gtest_also_run_disabled_tests";
  std::string filter = "--gtest_filter=LogChild.DISABLED_Run";
  // execv takes a null-terminated array of writable pointers, so the arguments live in named
  // strings that outlast the loop.
  char* argv[] = {self.data(), all.data(), filter.data(), nullptr};
  std::vector<pid_t> children;
  for (int i = 0; i < 4; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      execv(argv[0], argv);
      // Reached only if execv fails. _exit ends the copy at once, so it does not go on running
      // this test or clean up the parent's temporary folder, and 127 fails the status check below.
      _exit(127);
    }
    children.push_back(pid);
  }
  auto ready = [&dir] {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      n += entry.path().filename().string().rfind("ready_", 0) == 0;
    return n;
  };
  // Waits at most 2000 times 5 ms, about ten seconds. The go file is written even after a timeout,
  // so no child is left waiting for it.
  for (int i = 0; i < 2000 && ready() < 4; ++i) usleep(5000);
  WriteTextFile(dir.path() / "go", "");
  for (pid_t pid : children) {
    int status = 0;
    // The saves happen while the children exit, so the file may be read only after each of them
    // has ended.
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  unsetenv("MOVRANA_LOG_CHILD");
  unsetenv("MOVRANA_LOG_CHILD_DIR");
  std::string log = ReadWholeFile(dir.path() / "movrana.log");
  auto lines = Lines(log);
  // Each run adds 3000 entries, two banners and two empty lines, 12016 lines in all. A save that
  // overwrote another child's result would make the total smaller.
  EXPECT_EQ(lines.size(), 4u * (3000 + 2 + 2));
  // The oldest and the newest entry of a run must each appear once per child, which shows that no
  // run was cut or merged twice.
  for (const char* text : {"merged line 0", "merged line 2999"})
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return TextOf(l) == text; }), 4) << text;
}

TEST(Log, FailingSavesAreReportedAndDoNotEscape) {
  TTempDir dir;
  WriteTextFile(dir.path() / "blocker", "a file where the log folder should be\n");
  // The parent of this folder is a regular file, so the folder cannot be created and nothing can
  // be written in it.
  const auto folder = dir.path() / "blocker" / "Orv";
  {
    TLog log(SetupIn(folder));
    log.Autosave = false;
    log.AddInfo("one");
    log.AddInfo("two");
    int reports = 0;
    for (int i = 0; i < log.Count(); ++i)
      if (log.Entry(i).Text().rfind("Log file can't be saved on disk. Please select a different location - Current \"", 0) == 0)
        ++reports;
    // The failure is recorded as an entry of the log itself, and only once, although two entries
    // were added.
    EXPECT_EQ(reports, 1);
  }
  // At exit the save fails in its folder and in the current one: reported, and the process ends normally.
  auto result = RunChild("failsave", folder, "/proc");
  // /proc accepts no new files, so the fallback to the current folder fails too. A zero exit code
  // shows that the error did not leave the destructor.
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_THAT(result.output, HasSubstr("can't be saved"));
}

TEST(Log, GetLinesKeepsThisRunWholeAndDropsOnlyOlderLines) {
  TTempDir dir;
  TLog log(SetupIn(dir.path(), 0, false));
  log.Autosave = false;
  log.AddWarning("w");
  log.AddEvent(nullptr, TSeverity::EVT_DEBUG, "d");
  std::vector<std::string> lines = {"older 1", "older 2", "older 3"};
  // The vector arrives holding older lines, and this run's lines are put in front. The filter
  // drops the debug entry, which leaves 2 + 3 = 5 lines for a limit of 3, so "older 2" and "older
  // 3" go. The return value counts only this run's lines.
  int count = log.GetLines(lines, {TSeverity::EVT_INFO, TSeverity::EVT_WARNING}, 0, 3);
  EXPECT_EQ(count, 2);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(TextOf(lines[0]), "w");
  EXPECT_EQ(TextOf(lines[1]), LogText(TLogText::SessionStarted));
  EXPECT_EQ(lines[2], "older 1");
  EXPECT_THAT(lines[0], HasSubstr("\twarning\t"));
}

TEST(Log, ExceptionRecordsAsTheyAreLogged) {
  TTempDir dir;
  TLog log(SetupIn(dir.path(), 0, false));
  log.Autosave = false;
  struct TCase {
    uint32_t code;
    uint32_t flags;
    const char* expected;
  };
  // Flag 1 selects "Non Continuable" and 0 "Continuable", a code without a known name is shown as
  // [?], and the address is padded to eight hex digits.
  for (const TCase& c : {TCase{0xC0000005u, 1, "Non Continuable Exception 0xC0000005 [ACCESS VIOLATION] raised at address 0x0040ABCD"},
                         TCase{0x80000003u, 0, "Continuable Exception 0x80000003 [BREAKPOINT] raised at address 0x0040ABCD"},
                         TCase{0xC00000FDu, 0, "Continuable Exception 0xC00000FD [STACK OVERFLOW] raised at address 0x0040ABCD"},
                         TCase{0x12345678u, 0, "Continuable Exception 0x12345678 [?] raised at address 0x0040ABCD"}}) {
    TExceptionRecord record;
    record.ExceptionCode = c.code;
    record.ExceptionFlags = c.flags;
    record.ExceptionAddress = 0x40ABCD;
    log.LogExceptionRecord(record);
    EXPECT_EQ(log.LastLogEntry(), c.expected);
    EXPECT_EQ(log.LastLogSeverity(), TSeverity::EVT_ERROR);
  }
  TExceptionRecord inner;
  inner.ExceptionCode = 0xC0000094u;
  TExceptionRecord outer;
  outer.ExceptionCode = 0xC0000005u;
  outer.NumberParameters = 2;
  outer.ExceptionInformation[0] = 1;
  outer.ExceptionInformation[1] = 0xDEAD;
  // The outer record only points to the inner one, so the inner one has to stay alive during the
  // logging call.
  outer.ExceptionRecord = &inner;
  int before = log.Count();
  log.LogExceptionRecord(outer);
  // The six entries are the outer exception, the parameter count, two parameters, the link line
  // and the inner exception. Newest first, the inner one is Entry(0) and the count is Entry(4).
  ASSERT_EQ(log.Count(), before + 6);
  EXPECT_EQ(log.Entry(4).Text(), "Number of parameters 2");
  EXPECT_EQ(log.Entry(3).Text(), " 0 - 0x00000001");
  EXPECT_EQ(log.Entry(2).Text(), " 1 - 0x0000DEAD");
  EXPECT_THAT(log.Entry(1).Text(), HasSubstr("Linked to exception record 0x"));
  EXPECT_THAT(log.Entry(0).Text(), HasSubstr("[INTEGER DIVIDE BY ZERO]"));

  log.LogException(std::runtime_error("disk full"));
  EXPECT_EQ(log.LastLogEntry(), "Exception std::runtime_error - disk full");

  // Fatal signals map onto the same codes.
  EXPECT_EQ(ExceptionRecordFromSignal(SIGFPE, FPE_INTDIV, 0).ExceptionCode, 0xC0000094u);
  EXPECT_EQ(ExceptionRecordFromSignal(SIGILL, ILL_ILLOPC, 0).ExceptionCode, 0xC000001Du);
  EXPECT_EQ(ExceptionRecordFromSignal(SIGBUS, BUS_ADRALN, 0).ExceptionCode, 0x80000002u);
}

TEST(Log, TreeShowsEveryEntryNewestFirstWithItsTime) {
  apptest::Application();
  TTempDir dir;
  TLog log(SetupIn(dir.path(), 0, false));
  log.Autosave = false;
  QTreeView view;
  log.SetVTV(&view);
  log.Filter = {TSeverity::EVT_ERROR};  // the list view's filter does not apply to the tree
  log.AddInfo("alpha");
  log.AddWarning("beta");
  QAbstractItemModel* model = view.model();
  ASSERT_NE(model, nullptr);
  // The row count includes the started banner. None of the entries is an error, so a tree that
  // obeyed the filter would be empty.
  ASSERT_EQ(model->rowCount(), log.Count());
  EXPECT_EQ(model->data(model->index(0, 1)).toString(), "beta");
  EXPECT_EQ(model->data(model->index(1, 1)).toString(), "alpha");
  EXPECT_TRUE(QTime::fromString(model->data(model->index(0, 0)).toString(), "hh:mm:ss").isValid());
  // A time of zero stands for no time and is shown as a dash instead of a date.
  EXPECT_EQ(log.FormatTime(0), "-");
  log.SetDateFormat("yyyy-mm-dd hh:nn");
  // The value counts days from 30 December 1899, with the time of day as the fraction, so .5 is
  // noon. In the format, mm is the month and nn the minutes.
  EXPECT_EQ(log.FormatTime(46000.5), "2025-12-09 12:00");
}

TEST(Log, ListViewShowsFilteredNewestEntriesByColumnCount) {
  apptest::Application();
  TTempDir dir;
  TLog log(SetupIn(dir.path(), 0, false));
  log.Autosave = false;
  QTreeWidget three;
  three.setColumnCount(3);
  QTreeWidget one;
  one.setColumnCount(1);
  QTreeWidget four;
  four.setColumnCount(4);
  // The limit counts only entries that pass the filter: of w1, e1 and w2 the two newest stay, and
  // the hidden info entry takes no place.
  log.LogSize = 2;
  log.Filter = {TSeverity::EVT_WARNING, TSeverity::EVT_ERROR};
  log.SetListView(&three);
  log.AddWarning("w1");
  log.AddInfo("hidden");
  log.AddError("e1");
  log.AddWarning("w2");
  ASSERT_EQ(three.topLevelItemCount(), 2);
  EXPECT_EQ(three.topLevelItem(0)->text(2), "w2");
  EXPECT_EQ(three.topLevelItem(0)->text(1), "warning");
  EXPECT_EQ(three.topLevelItem(1)->text(2), "e1");
  // The severity is also stored as a number in the first column's user data, apart from the text
  // shown.
  EXPECT_EQ(three.topLevelItem(1)->data(0, Qt::UserRole).toInt(), static_cast<int>(TSeverity::EVT_ERROR));
  // Setting the date format rebuilds the list from the entries.
  log.SetListView(&one);
  // Zero means no limit, so the rebuild brings back w1, which the limit of 2 had pushed out of the
  // other list. With a single column, that column holds the message text.
  log.LogSize = 0;
  log.SetDateFormat("hh:nn");
  ASSERT_EQ(one.topLevelItemCount(), 3);
  EXPECT_EQ(one.topLevelItem(2)->text(0), "w1");
  log.SetListView(&four);
  log.AddWarning("w3");
  // A list with four columns matches none of the supported layouts and gets no rows.
  EXPECT_EQ(four.topLevelItemCount(), 0);
}

TEST(Log, CloseEventsFireForTheSeveritiesRecorded) {
  TTempDir dir;
  // Declared outside the scope because the handlers run while the log is being destroyed and still
  // write to it.
  std::vector<std::string> fired;
  {
    TLog log(SetupIn(dir.path(), 0, false));
    log.Autosave = false;
    log.OnCloseWithInfo = [&](TLog&) { fired.push_back("info"); };
    log.OnCloseWithWarning = [&](TLog&) { fired.push_back("warning"); };
    log.OnCloseWithError = [&](TLog&) { fired.push_back("error"); };
    log.OnCloseWithCritical = [&](TLog&) { fired.push_back("critical"); };
    log.AddEvent(nullptr, TSeverity::EVT_CRITICAL, "c");
    log.AddWarning("w");
  }
  // The handlers run by rising severity, not in the order of recording: the critical entry came
  // first but fires last. "info" fires because of the started banner, and "error" is absent
  // because no error was recorded.
  EXPECT_EQ(fired, (std::vector<std::string>{"info", "warning", "critical"}));
}
