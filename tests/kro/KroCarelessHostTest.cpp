// liborv_kro.so under hosts that do less than the contract asks: write requests whose folder holds
// nothing or is no folder at all, and hosts that leave their event loop and exit with an engine still
// alive. The emulated writer's command log shows what reached the drive.

#include "engine/orv_kro.h"
#include "kro/KroTestHost.h"

#include "support/TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::RunCommand;
using testsupport::TTempDir;
namespace fs = std::filesystem;

namespace {

class KroCarelessHost : public ::testing::Test {
protected:
  void SetUp() override {
    krotest::UsePrivateHost(m_dir.path());
    UseWriter("");
  }
  void UseWriter(const std::string& settings) {
    const std::string all = "image=" + (m_dir / "disc.img").string() + ";log=" + CommandLog().string() + ";profile=1B" + settings;
    setenv("MOVRANA_EMUWRITER", all.c_str(), 1);
  }
  fs::path CommandLog() const { return m_dir / "commands.log"; }
  std::vector<std::string> Commands() const {
    std::vector<std::string> lines;
    std::ifstream in(CommandLog());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  size_t WriteCommands() const {
    size_t n = 0;
    for (const auto& line : Commands()) n += line.rfind("2A ", 0) == 0 || line.rfind("AA ", 0) == 0;
    return n;
  }

  TTempDir m_dir;
};

// --- requests for folders that hold nothing ---

struct TNothingCase {
  const char* name;
  bool dvdVideo;
  enum TSource { Nil, EmptyText, Missing, EmptyFolder } source;
};

// One engine per case; all run side by side on the one emulated drive.
struct TNothingRun {
  TNothingCase what;
  std::string folder;  // as the request names it
  KroHandle engine = nullptr;
  std::vector<std::pair<uint32_t, uintptr_t>> events;
  std::vector<std::string> log;
  bool finished = false;
};

void RecordNothingRun(KroHandle, uint32_t code, uintptr_t param, void* user) {
  auto* run = static_cast<TNothingRun*>(user);
  if (code == KRO_EVENT_LOG) {
    run->log.emplace_back(reinterpret_cast<const char*>(param));
    return;
  }
  run->events.emplace_back(code, param);
  run->finished = run->finished || code == KRO_EVENT_FINISHED;
}

TEST_F(KroCarelessHost, FolderWithNothingToScanEndsAtTheFirstTickWithNoFiles) {
  const std::vector<TNothingCase> cases = {
      {"data, nil", false, TNothingCase::Nil},          {"data, empty text", false, TNothingCase::EmptyText},
      {"data, missing", false, TNothingCase::Missing},  {"data, empty folder", false, TNothingCase::EmptyFolder},
      {"video, nil", true, TNothingCase::Nil},          {"video, empty text", true, TNothingCase::EmptyText},
      {"video, missing", true, TNothingCase::Missing},  {"video, empty folder", true, TNothingCase::EmptyFolder},
  };
  fs::create_directories(m_dir / "empty" / "inner");
  std::vector<std::unique_ptr<TNothingRun>> runs;
  for (const auto& c : cases) {
    auto run = std::make_unique<TNothingRun>();
    run->what = c;
    if (c.source == TNothingCase::Missing) run->folder = (m_dir / "no such folder").string();
    if (c.source == TNothingCase::EmptyFolder) run->folder = (m_dir / "empty").string();
    ASSERT_EQ(Kro_Init((testsupport::BinaryDir() / "emuwriter").c_str(), 0, &run->engine), 0);
    Kro_RegisterCallback(run->engine, &RecordNothingRun, run.get());
    const char* folder = c.source == TNothingCase::Nil ? nullptr : run->folder.c_str();
    if (c.dvdVideo) Kro_StartWriting(run->engine, folder, "NOTHING");
    else Kro_StartDataWriting(run->engine, folder, "NOTHING");
    runs.push_back(std::move(run));
  }
  QEventLoop loop;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (std::all_of(runs.begin(), runs.end(), [](const auto& r) { return r->finished; })) loop.quit();
  });
  poll.start(5);
  QTimer::singleShot(30000, &loop, &QEventLoop::quit);
  loop.exec();

  for (const auto& run : runs) {
    SCOPED_TRACE(run->what.name);
    std::string log;
    for (const auto& line : run->log) log += line + "\n";
    const auto finished = std::find_if(run->events.begin(), run->events.end(), [](const auto& e) { return e.first == KRO_EVENT_FINISHED; });
    ASSERT_NE(finished, run->events.end()) << log;
    EXPECT_EQ(finished->second, uintptr_t(KRO_RESULT_NO_FILES));
    EXPECT_EQ(Kro_GetWriteStatus(run->engine), KRO_RESULT_NO_FILES);
    // The tick that started the request ended it: polling (code 2 for the blank medium) came after.
    EXPECT_TRUE(std::none_of(run->events.begin(), finished, [](const auto& e) { return e.first == KRO_EVENT_MEDIA_INSERTED; }));
    EXPECT_THAT(log, HasSubstr("Error: Can't write: No files in the submitted path \"" + run->folder + "\".\n"));
    // Only an existing folder is scanned.
    const bool scanned = std::any_of(run->events.begin(), run->events.end(), [](const auto& e) { return e.first == KRO_EVENT_TREE_SCAN; });
    EXPECT_EQ(scanned, run->what.source == TNothingCase::EmptyFolder);
    EXPECT_THAT(log, Not(HasSubstr("Skipped")));
  }
  for (const auto& run : runs) Kro_Free(run->engine);
  EXPECT_FALSE(Commands().empty());
  EXPECT_EQ(WriteCommands(), 0u);
}

// --- hosts that exit with an engine alive ---

struct THostCase {
  const char* name;
  const char* mode;    // of kro_careless_host
  const char* writer;  // extra settings of the emulated writer
  enum TWrites { None, Some, Either } writes;  // WRITE commands before the exit
};

void PrintTo(const THostCase& c, std::ostream* os) { *os << c.name; }

class KroExitingHost : public KroCarelessHost, public ::testing::WithParamInterface<THostCase> {};

void RandomFile(const fs::path& path, size_t bytes, unsigned seed) {
  fs::create_directories(path.parent_path());
  std::mt19937 random(seed);
  std::string data(bytes, '\0');
  for (auto& c : data) c = char(random());
  std::ofstream(path, std::ios::binary) << data;
}

// The host runs under valgrind when it is there: at exit the engine is deleted while the drive
// library it talks to still exists, so nothing is read after it was freed and nothing is freed twice.
TEST_P(KroExitingHost, ExitsWithItsOwnStatusAfterTheEngineWasFreed) {
  const THostCase& c = GetParam();
  UseWriter(c.writer);
  const fs::path source = m_dir / "source";
  RandomFile(source / "first.bin", 3000000, 1);
  RandomFile(source / "inner" / "second.bin", 70001, 2);
  std::vector<std::string> argv = {(testsupport::BinaryDir() / "kro_careless_host").string(),
                                   (testsupport::BinaryDir() / "liborv_kro.so").string(),
                                   (testsupport::BinaryDir() / "emuwriter").string(), c.mode, source.string()};
  if (testsupport::ToolAvailable("valgrind")) argv.insert(argv.begin(), {"valgrind", "-q", "--error-exitcode=99"});
  const auto host = RunCommand(argv);
  EXPECT_EQ(host.exitCode, 23) << host.output;
  EXPECT_THAT(host.output, HasSubstr("host leaves its event loop with 0"));
  EXPECT_THAT(host.output, HasSubstr("Not all the burning engine instances have been free. 1 remaining"));
  for (const char* fault : {"Invalid read", "Invalid write", "Invalid free", "double free", "Aborted"})
    EXPECT_THAT(host.output, Not(HasSubstr(fault)));
  // Only after the host had gone, the engine went: the drive's cache synchronised, removal allowed.
  const auto commands = Commands();
  ASSERT_GE(commands.size(), 2u);
  EXPECT_EQ(commands[commands.size() - 2].substr(0, 3), "35 ") << commands[commands.size() - 2];
  EXPECT_EQ(commands.back().substr(0, 3), "1E ") << commands.back();
  if (c.writes != THostCase::Either) {
    EXPECT_EQ(WriteCommands() > 0, c.writes == THostCase::Some);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, KroExitingHost,
    ::testing::Values(THostCase{"Idle", "idle", "", THostCase::None},
                      // WRITE commands answered late keep the burn going past a tick.
                      THostCase{"WhileABurnRuns", "burning", ";fault=2A delay=100", THostCase::Some},
                      THostCase{"AfterFreeInsideATreeProgressCallback", "free-on-1", "", THostCase::Either},
                      THostCase{"AfterFreeInsideAFinalizeProgressCallback", "free-on-8", "", THostCase::Some},
                      THostCase{"AfterFreeInsideALogCallback", "free-on-10", "", THostCase::Either}),
    [](const auto& info) { return std::string(info.param.name); });

// The engine log's crash log is rewritten after every entry, so a host killed in the middle of a burn
// leaves the engine's lines behind under its own program name; the log file itself was never saved.
TEST_F(KroCarelessHost, KilledHostLeavesTheEngineCrashLog) {
  const fs::path source = m_dir / "source";
  RandomFile(source / "first.bin", 3000000, 1);
  const fs::path logFile = m_dir / "engine.log";
  UseWriter(";fault=2A delay=100");
  const auto host = RunCommand({(testsupport::BinaryDir() / "kro_careless_host").string(),
                                (testsupport::BinaryDir() / "liborv_kro.so").string(),
                                (testsupport::BinaryDir() / "emuwriter").string(), "killed-logging", source.string(),
                                logFile.string()});
  EXPECT_EQ(host.exitCode, -1) << host.output;  // no exit status: killed
  EXPECT_THAT(host.output, HasSubstr("killed while the burn runs"));
  const fs::path crashLog = m_dir / "data" / "Orv" / "kro_careless_host_crash.log";
  ASSERT_TRUE(fs::exists(crashLog)) << host.output;
  const std::string lines = testsupport::ReadWholeFile(crashLog);
  EXPECT_THAT(lines, HasSubstr("\tinfo\tDLL Version "));
  EXPECT_THAT(lines, HasSubstr("\tinfo\tWrite started "));
  EXPECT_THAT(lines, Not(HasSubstr("Info: ")));
  EXPECT_FALSE(fs::exists(logFile));
}

}  // namespace
