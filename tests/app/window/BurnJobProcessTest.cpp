// Whole unattended jobs of the real program that end on a disc in the emulated writer: followed by
// dbus-monitor on a private session bus, the disc checked by the independent tools, power-off through
// a mocked login manager on a private system bus.

#include "AppTestSupport.h"
#include "app/job/U_RemoteControl.h"
#include "platform/TRegistryStore.h"
#include "support/BurntDisc.h"
#include "support/JobSettings.h"

#include <QElapsedTimer>
#include <QProcess>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sys/resource.h>
#include <regex>

using ::testing::HasSubstr;
using ::testing::Not;
using namespace remotecontrol;
namespace fs = std::filesystem;

namespace {

using TBroadcast = std::pair<int, int>;

// dbus-monitor on the test's session bus, watching the program's broadcasts.
class TMonitor {
public:
  // The tests build the monitor before they start the program, because the bus keeps no signal for
  // a listener that joins later. The time limits just bound the waits.
  TMonitor() {
    m_process.start("dbus-monitor", {"--session", QString("type='signal',interface='%1'").arg(kInterface)});
    m_process.waitForStarted(5000);
    // It prints its own name lines once its match rule is in place.
    apptest::SpinUntil([&] { return m_process.bytesAvailable() > 0 || m_process.waitForReadyRead(50); }, 3000);
  }
  ~TMonitor() {
    // The process is asked to end and waited for, so that it is normally gone before its QProcess
    // is destroyed.
    m_process.terminate();
    m_process.waitForFinished(2000);
  }
  // The broadcasts seen so far, in order.
  const std::vector<TBroadcast>& Seen() {
    // The text is gathered over the calls and parsed from its start each time: a broadcast cut in
    // two by one read is whole after the next, and rebuilding the list keeps it from being counted
    // twice.
    m_text += m_process.readAllStandardOutput().toStdString();
    m_seen.clear();
    // dbus-monitor prints each argument on a line of its own, so the two int32 lines after the
    // member name make one pair of code and value.
    static const std::regex signal(R"(member=Broadcast\s*\n\s*int32 (-?\d+)\s*\n\s*int32 (-?\d+))");
    for (auto it = std::sregex_iterator(m_text.begin(), m_text.end(), signal); it != std::sregex_iterator(); ++it)
      m_seen.emplace_back(std::stoi((*it)[1]), std::stoi((*it)[2]));
    return m_seen;
  }

private:
  QProcess m_process;
  std::string m_text;
  std::vector<TBroadcast> m_seen;
};

// The codes of a broadcast list with runs of progress (3, 6, 9) folded into one, each checked to rise.
std::vector<TBroadcast> Folded(const std::vector<TBroadcast>& seen) {
  // For example (3,10), (3,60), (3,100), (4,1) becomes (3,100), (4,1). Just neighbours are joined:
  // progress that came back after another code would stand as an entry of its own.
  std::vector<TBroadcast> out;
  for (const auto& b : seen) {
    const bool progress = b.first == JS_CONVERSION_PROGRESS || b.first == JS_COPY_PROGRESS || b.first == JS_BURN_PROGRESS;
    if (progress && !out.empty() && out.back().first == b.first) {
      // EXPECT, since ASSERT needs a function that returns void. Equal values in a row pass.
      EXPECT_GE(b.second, out.back().second) << "progress " << b.first << " falls";
      out.back().second = b.second;
      continue;
    }
    out.push_back(progress ? TBroadcast(b.first, b.second) : b);
  }
  return out;
}

// Whether any sector of the emulated disc's image holds data (images of a few megabytes).
bool WrittenOn(const fs::path& image) {
  std::error_code error;
  // No image means that nothing was written. A size that cannot be read comes back as the largest
  // number and so ends in the branch below.
  if (!fs::exists(image, error)) return false;
  // The image is read byte by byte, so 64 MiB bounds the time. The failure is recorded here, and
  // true also fails a caller that expects an empty disc.
  if (fs::file_size(image, error) > (uint64_t(64) << 20)) {
    ADD_FAILURE() << image << " is too big to read through";
    return true;
  }
  std::ifstream in(image, std::ios::binary);
  char byte = 0;
  while (in.get(byte))
    if (byte != 0) return true;
  return false;
}

std::string JobState() {
  TRegistryKey state(TRegistryScope::Machine);
  // A missing key or value gives an empty text, which is neither "ok" nor "failed", so a job that
  // recorded nothing fails either check.
  if (!state.OpenKeyReadOnly("Software\\orv\\Movrana")) return {};
  return state.ReadString("Completion_Status").value_or("");
}

// Runs the real program as a child process. It is steered through the registry store and the
// environment, so a test makes its settings and chooses its writer before Start().
class BurnJobProcess : public ::testing::Test {
protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test's body from running, so a machine without the tools
    // reports a skip and not a failure.
    for (const char* tool : {"ffmpeg", "dbus-monitor", "isoinfo", "udfinfo", "xorriso", "lsdvd", "7z"})
      if (!testsupport::ToolAvailable(tool)) GTEST_SKIP() << tool << " missing";
    apptest::Application();
    ASSERT_TRUE(m_bus.Valid());
    clip = m_environment.Root() / "clip.avi";
    testsupport::GenerateWithFfmpeg({"-f", "lavfi", "-i", "testsrc=size=720x576:rate=25:duration=3", "-f", "lavfi",
                                     "-i", "sine=frequency=440:sample_rate=48000:duration=3", "-aspect", "4:3", "-c:v",
                                     "mpeg4", "-c:a", "libmp3lame", clip.string()});
    working = m_environment.Root() / "work";
    testsupport::WriteUnattendedJobSettings(working);
    // Written after the general job settings: burn, add the originals, keep the folder, no eject.
    // The tests then switch single values with SetSetting.
    TRegistryKey settings(TRegistryScope::Machine);
    ASSERT_TRUE(settings.OpenKey("Software\\orv\\Movrana\\settings", true));
    settings.WriteBool("Burn_On_Dvd", true);
    settings.WriteBool("Burn_AddOriginalFilesToDvd", true);
    settings.WriteBool("Burn_delete_files", false);
    settings.WriteBool("Burn_Dont_Eject_At_Completion", true);
    // The engine finds its access library where the machine's settings say.
    TRegistryKey engine(TRegistryScope::Machine);
    ASSERT_TRUE(engine.OpenKey("SOFTWARE\\Kelmi\\Tavrel", true));
    engine.WriteString("AppPath", (testsupport::BinaryDir() / "emuwriter").string());
    // The child inherits the environment as it stands at its start; a later change here would not
    // reach it.
    setenv("MOVRANA_DRIVE_LAYER", "aspi", 1);
    UseWriter("profile=11");
  }
  void TearDown() override {
    // A failed ASSERT can leave a test while the program still runs; it is killed here so that it
    // does not outlive the bus and folders it works with.
    if (m_program.state() != QProcess::NotRunning) {
      m_program.kill();
      m_program.waitForFinished(5000);
    }
  }
  void UseWriter(const std::string& settings) {
    // Replaces the whole value, so a test that adds a fault has to repeat the profile.
    setenv("MOVRANA_EMUWRITER", ("image=" + Disc().string() + ";" + settings).c_str(), 1);
  }
  void SetSetting(const char* name, bool value) {
    TRegistryKey settings(TRegistryScope::Machine);
    ASSERT_TRUE(settings.OpenKey("Software\\orv\\Movrana\\settings", true));
    settings.WriteBool(name, value);
  }
  fs::path Disc() const { return m_environment.Root() / "disc.img"; }
  void Start(const QString& finish = "-close", const QStringList& more = {}) {
    m_program.setProcessChannelMode(QProcess::MergedChannels);
    m_program.start(QString::fromStdString((testsupport::BinaryDir() / "movrana").string()),
                    QStringList{"-file", QString::fromStdString(clip.string()), "-auto", "TRUE", finish} + more);
    ASSERT_TRUE(m_program.waitForStarted(5000));
  }
  // False on a timeout, on death by a signal and on an exit code other than the expected one.
  bool EndsByItself(int timeoutMs = 120000, int exitCode = 0) {
    apptest::SpinUntil([&] { return m_program.state() == QProcess::NotRunning; }, timeoutMs);
    return m_program.state() == QProcess::NotRunning && m_program.exitStatus() == QProcess::NormalExit &&
           m_program.exitCode() == exitCode;
  }
  // Everything the program's log files hold.
  std::string LogFiles() const {
    // The files come in no fixed order, so callers look for single texts and not for a sequence. A
    // folder that is not there gives an empty text.
    std::string all;
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(m_environment.Data(), error))
      if (entry.is_regular_file() && entry.path().extension() == ".log") all += testsupport::ReadWholeFile(entry.path());
    return all;
  }
  // Looks at the newest broadcast alone, so it suits a code after which the program waits, works
  // for a while or ends. One followed at once by another may be passed over.
  bool SeenLast(TMonitor& monitor, int code) {
    return apptest::SpinUntil([&] { return !monitor.Seen().empty() && monitor.Seen().back().first == code; }, 120000);
  }
  // Takes the text out of the buffer: a second call returns just what was printed since.
  std::string Output() { return m_program.readAll().toStdString(); }

  // Members are destroyed in reverse order, so the program's process object goes before the bus
  // and the folders.
  apptest::TPrivateEnvironment m_environment;
  apptest::TPrivateBus m_bus;
  QProcess m_program;
  fs::path clip, working;
};

}  // namespace

TEST_F(BurnJobProcess, AnUnattendedJobEndsOnABurntDiscWithItsOriginal) {
  TMonitor monitor;
  Start();
  ASSERT_TRUE(EndsByItself()) << Output();
  // The program can be gone before the monitor's text has come through its pipe, so the last
  // broadcast is waited for after the exit.
  ASSERT_TRUE(apptest::SpinUntil([&] { return !monitor.Seen().empty() && monitor.Seen().back().first == JS_BURN_FINISHED; }));
  const auto folded = Folded(monitor.Seen());
  std::vector<int> codes;
  for (const auto& b : folded) codes.push_back(b.first);
  // 6 and 9 come only when the copy lasts past a progress tick and the write past an engine tick.
  std::erase(codes, int(JS_COPY_PROGRESS));
  std::erase(codes, int(JS_BURN_PROGRESS));
  // What is left must come once each and in this order. The 3 is not erased, so at least one
  // progress report of the conversion is required.
  EXPECT_THAT(codes, ::testing::ElementsAre(2, 3, 4, 5, 7, 8, 10)) << testing::PrintToString(monitor.Seen());
  // The second number is the outcome: 1 for success, 0 in the failing jobs below.
  EXPECT_THAT(folded, ::testing::Contains(TBroadcast(JS_CONVERSION_FINISHED, 1)));
  EXPECT_THAT(folded, ::testing::Contains(TBroadcast(JS_COPY_FINISHED, 1)));
  EXPECT_EQ(folded.back(), TBroadcast(JS_BURN_FINISHED, 1));
  EXPECT_EQ(JobState(), "ok");

  // The folder stays (delete after burn is off), with the original copied whole.
  const fs::path dvd = working / "clip";
  const fs::path original = dvd / "ORIGINAL" / "1 - clip.avi";
  EXPECT_EQ(testsupport::ReadWholeFile(original), testsupport::ReadWholeFile(clip));

  // The burnt part: the folder's files and room for the file systems.
  uint64_t bytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dvd))
    if (entry.is_regular_file()) bytes += entry.file_size();
  // The 4096 sectors on top are 8 MiB: files of 100,000,000 bytes give 48,828 + 4,096 = 52,924
  // sectors.
  const fs::path image = testsupport::CutBurntPart(Disc(), bytes / 2048 + 4096, m_environment.Root() / "burnt.iso");
  // The menu title names the volume.
  testsupport::CheckBurntDvdVideo(image, "My DVD", 1);
  const auto descriptors = testsupport::RunCommand({"isoinfo", "-d", "-i", image.string()});
  EXPECT_THAT(descriptors.output, HasSubstr("NO Joliet present"));
  const auto names = testsupport::RunCommand({"isoinfo", "-l", "-i", image.string()});
  EXPECT_THAT(names.output, HasSubstr("ORIGINAL"));
  // isoinfo shows a file with its version, ";1"; a lower-case letter in front of it would break
  // the upper-case naming of the ISO 9660 side.
  EXPECT_FALSE(std::regex_search(names.output, std::regex(R"(\s[^\s]*[a-z][^\s]*;1)"))) << names.output;
  const auto listing = testsupport::RunCommand({"7z", "l", image.string()});
  // The long name, with its lower-case letters and spaces, must still be readable on the disc
  // although the listing above may not contain it.
  EXPECT_THAT(listing.output, HasSubstr("ORIGINAL/1 - clip.avi")) << listing.output;
  EXPECT_THAT(listing.output, HasSubstr("VIDEO_TS/VTS_01_1.VOB"));
}

TEST_F(BurnJobProcess, AWriteErrorFailsTheJobAndTheComputerIsPoweredOff) {
  // A login manager of its own on a private system bus that records the calls it gets.
  // A private bus points the session address at itself: the test's bus stays the session bus.
  const std::string session = getenv("DBUS_SESSION_BUS_ADDRESS");
  apptest::TPrivateBus system;
  ASSERT_TRUE(system.Valid());
  const std::string systemAddress = getenv("DBUS_SESSION_BUS_ADDRESS");
  setenv("DBUS_SESSION_BUS_ADDRESS", session.c_str(), 1);
  const fs::path calls = m_environment.Root() / "logind.log";
  QProcess logind;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  // For now just the mock gets this address; the test's own environment follows once the mock
  // answers.
  environment.insert("DBUS_SYSTEM_BUS_ADDRESS", QString::fromStdString(systemAddress));
  logind.setProcessEnvironment(environment);
  const QString python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  logind.start(python, {"-m", "dbusmock", "--system", "--template", "logind", "-l", QString::fromStdString(calls.string())});
  ASSERT_TRUE(logind.waitForStarted(5000));
  // A started process is not yet a ready service. Until the name is claimed and the object
  // answers, a power-off call from the program would find nobody.
  ASSERT_TRUE(apptest::SpinUntil(
      [&] {
        return testsupport::RunCommand({"gdbus", "introspect", "--address", systemAddress, "--dest",
                                        "org.freedesktop.login1", "--object-path", "/org/freedesktop/login1"})
                   .exitCode == 0;
      },
      10000))
      << logind.readAll().toStdString();
  // Set here so that the program inherits it at its start, and taken out again after the program
  // has ended.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", systemAddress.c_str(), 1);

  SetSetting("Burn_AddOriginalFilesToDvd", false);
  // 2A is the SCSI WRITE(10) command and 03/0C/00 the sense data of a write error, so the job
  // fails in the burn, after a good conversion.
  UseWriter("profile=11;fault=2A skip=5 sense=03/0C/00");
  TMonitor monitor;
  Start("-shutdown");
  ASSERT_TRUE(EndsByItself()) << Output();
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  ASSERT_TRUE(apptest::SpinUntil([&] { return !monitor.Seen().empty() && monitor.Seen().back().first == JS_BURN_FINISHED; }));
  EXPECT_EQ(monitor.Seen().back(), TBroadcast(JS_BURN_FINISHED, 0));
  EXPECT_EQ(JobState(), "failed");
  EXPECT_TRUE(fs::exists(working / "clip" / "VIDEO_TS" / "VIDEO_TS.IFO"));
  // Ended before its log is read, so that nothing is still being added to it.
  logind.terminate();
  logind.waitForFinished(3000);
  const std::string logged = testsupport::ReadWholeFile(calls);
  const std::regex powerOff(R"(\sPowerOff False\n)");
  // The matches are counted, so a second power-off fails the test as well as none. False is the
  // call's "interactive" argument.
  EXPECT_EQ(std::distance(std::sregex_iterator(logged.begin(), logged.end(), powerOff), std::sregex_iterator()), 1)
      << logged;
}

TEST_F(BurnJobProcess, ATerminateSignalDuringTheBurnFailsTheJob) {
  SetSetting("Burn_AddOriginalFilesToDvd", false);
  // Every WRITE takes 100 ms: the burn runs for seconds.
  UseWriter("profile=11;fault=2A delay=100");
  TMonitor monitor;
  Start();
  ASSERT_TRUE(apptest::SpinUntil(
      [&] { return !monitor.Seen().empty() && monitor.Seen().back().first == JS_BURN_STARTED; }, 120000))
      << Output();
  kill(pid_t(m_program.processId()), SIGTERM);
  // A process simply killed by SIGTERM would not count as a normal exit, so the program has to
  // catch the signal, record the failure and leave in order.
  ASSERT_TRUE(EndsByItself(30000)) << Output();
  ASSERT_TRUE(apptest::SpinUntil([&] { return monitor.Seen().back().first == JS_BURN_FINISHED; }));
  EXPECT_EQ(monitor.Seen().back(), TBroadcast(JS_BURN_FINISHED, 0));
  EXPECT_EQ(JobState(), "failed");
}

TEST_F(BurnJobProcess, AnEarlierJobsOriginalIsMovedAsideAndNotBurnt) {
  SetSetting("Burn_AddOriginalFilesToDvd", false);
  const fs::path dvd = working / "clip";
  // The job's folder is named after the clip, so this is the folder it will write to. The original
  // inside has another name than this job's own, "1 - clip.avi".
  fs::create_directories(dvd / "VIDEO_TS");
  testsupport::WriteTextFile(dvd / "VIDEO_TS" / "VIDEO_TS.IFO", "an earlier disc");
  fs::create_directories(dvd / "ORIGINAL");
  testsupport::WriteTextFile(dvd / "ORIGINAL" / "1 - holiday.avi", "the only copy");
  Start();
  ASSERT_TRUE(EndsByItself()) << Output();
  EXPECT_EQ(JobState(), "ok");

  uint64_t bytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dvd))
    if (entry.is_regular_file()) bytes += entry.file_size();
  const fs::path image = testsupport::CutBurntPart(Disc(), bytes / 2048 + 4096, m_environment.Root() / "burnt.iso");
  // The whole tree is listed, so ORIGINAL would show up at any depth.
  const auto listing = testsupport::RunCommand({"xorriso", "-indev", image.string(), "-find", "/"});
  EXPECT_THAT(listing.output, HasSubstr("/VIDEO_TS/VTS_01_1.VOB")) << listing.output;
  EXPECT_THAT(listing.output, Not(HasSubstr("ORIGINAL"))) << listing.output;

  const fs::path aside = working / "clip ORIGINAL";
  // The content is compared, since a new or empty file of the same name would not be the one that
  // was moved.
  EXPECT_EQ(testsupport::ReadWholeFile(aside / "1 - holiday.avi"), "the only copy");
  EXPECT_FALSE(fs::exists(dvd / "ORIGINAL"));
  EXPECT_THAT(LogFiles(), HasSubstr("The folder \"" + (dvd / "ORIGINAL").string() + "\" of an earlier job was moved to \"" +
                                    aside.string() + "\""));
}

TEST_F(BurnJobProcess, ARefusedFlushOnDiscAtOnceFailsTheJob) {
  SetSetting("Burn_AddOriginalFilesToDvd", false);
  SetSetting("Burn_Prefer_SAO_Mode", true);
  UseWriter("profile=11;fault=35 sense=03/0C/00");
  TMonitor monitor;
  Start();
  ASSERT_TRUE(EndsByItself(120000, 1)) << Output();
  ASSERT_TRUE(SeenLast(monitor, JS_BURN_FINISHED));
  EXPECT_EQ(monitor.Seen().back(), TBroadcast(JS_BURN_FINISHED, 0));
  EXPECT_EQ(JobState(), "failed");
  const std::string log = LogFiles();
  // Proves that disc-at-once was really used; otherwise the refused flush could have been met in
  // another write mode.
  EXPECT_THAT(log, HasSubstr("DVD-R SAO"));
  EXPECT_THAT(log, HasSubstr("The drive refused to flush its cache (SYNCHRONIZE CACHE): ")) << log;
}

TEST_F(BurnJobProcess, ExitDuringABurnRecordsTheFailure) {
  SetSetting("Burn_AddOriginalFilesToDvd", false);
  UseWriter("profile=11;fault=2A delay=100");
  TMonitor monitor;
  Start();
  ASSERT_TRUE(SeenLast(monitor, JS_BURN_STARTED)) << Output();
  // Unlike RC_CLOSE, used in the last test, this has to end the program in the middle of the burn
  // with no answer from a user.
  ASSERT_EQ(TRemoteControl::SendCommand(kCommandCode, RC_EXIT), 1);
  ASSERT_TRUE(EndsByItself(30000)) << Output();
  EXPECT_EQ(JobState(), "failed");
  ASSERT_TRUE(SeenLast(monitor, JS_BURN_FINISHED));
  EXPECT_EQ(monitor.Seen().back(), TBroadcast(JS_BURN_FINISHED, 0));
}

TEST_F(BurnJobProcess, ABoundedWaitForAWritableMediumEndsTheJobAsFailed) {
  SetSetting("Burn_AddOriginalFilesToDvd", false);
  struct TCase {
    const char* Name;
    const char* Writer;  // empty: no writer at all
    const char* Missing;
  };
  const TCase cases[] = {
      {"no writer", "", "no writer was found"},
      {"no medium", "profile=0", "no medium is in "},
      {"a closed DVD-R", "profile=11;blank=0", "cannot be written (a closed disc)"},
      {"a DVD-R of 100 sectors", "profile=11;capacity=100", "is too small (use one of these: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove_all(working);
    // Log lines of the round before could satisfy the text checks of this one, so the logs and the
    // finished folder are removed first.
    fs::remove_all(m_environment.Data());
    fs::create_directories(m_environment.Data());
    TRegistryKey engine(TRegistryScope::Machine);
    ASSERT_TRUE(engine.OpenKey("SOFTWARE\\Kelmi\\Tavrel", true));
    // An empty folder: with no access library to load from it, the engine has no writer to offer.
    const fs::path noLibrary = m_environment.Root() / "no-writer";
    fs::create_directories(noLibrary);
    engine.WriteString("AppPath", (*c.Writer ? testsupport::BinaryDir() / "emuwriter" : noLibrary).string());
    if (*c.Writer) UseWriter(c.Writer);
    TMonitor monitor;
    Start("-close", {"-burnwait", "3"});
    // The wait for a medium comes after the conversion, so the clock below starts here and leaves
    // the conversion time out.
    ASSERT_TRUE(SeenLast(monitor, JS_CONVERSION_FINISHED)) << Output();
    QElapsedTimer waited;
    waited.start();
    ASSERT_TRUE(EndsByItself(30000, 1)) << Output();
    // Less than the 3 seconds asked for: the broadcast is noticed a little late, and part of the
    // wait has then passed already.
    EXPECT_GE(waited.elapsed(), 2000);
    ASSERT_TRUE(SeenLast(monitor, JS_BURN_FINISHED));
    EXPECT_EQ(monitor.Seen().back(), TBroadcast(JS_BURN_FINISHED, 0));
    EXPECT_EQ(JobState(), "failed");
    const std::string log = LogFiles();
    EXPECT_THAT(log, HasSubstr("The burn did not start within 3 seconds: "));
    EXPECT_THAT(log, HasSubstr(c.Missing)) << log;
    EXPECT_TRUE(fs::exists(working / "clip" / "VIDEO_TS" / "VIDEO_TS.IFO"));
    // Refused before the engine tried it: nothing was written.
    EXPECT_THAT(log, Not(HasSubstr("Burned folder:")));
    // 100 sectors are 204,800 bytes, far below the size up to which WrittenOn reads an image.
    if (std::string(c.Writer).find("capacity=") != std::string::npos) {
      EXPECT_FALSE(WrittenOn(Disc()));
    }
  }
}

TEST_F(BurnJobProcess, OriginalsThatCannotBeWrittenFailTheJobAndNothingIsBurnt) {
  // A source larger than the file-size limit of the program: its copy meets a full disk, while the
  // DVD folder's smaller files are written.
  clip = m_environment.Root() / "big.avi";
  // Noise and the best quality setting make the video hard to compress, so the source grows larger
  // than the files of the DVD folder made from it.
  testsupport::GenerateWithFfmpeg({"-f", "lavfi", "-i", "testsrc=size=720x576:rate=25:duration=3,noise=alls=60:allf=t", "-f",
                                   "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=3", "-aspect", "4:3",
                                   "-c:v", "mpeg4", "-q:v", "1", "-c:a", "libmp3lame", clip.string()});
  // With a source of 40 MiB no file of the program may pass 20 MiB, so the copy breaks off
  // half-way. The check below keeps more than 8 MiB for the DVD folder's files.
  const rlim_t limit = rlim_t(fs::file_size(clip) / 2);
  ASSERT_GT(limit, rlim_t(8) << 20);
  // 4000 sectors are 8,192,000 bytes, small enough for WrittenOn to read through.
  UseWriter("profile=11;capacity=4000");
  m_program.setChildProcessModifier([limit] {
    // Passing the limit raises SIGXFSZ, which by default ends the process. Ignoring it carries
    // over to the started program, whose write then fails with an error it has to handle. The
    // modifier runs in the child, so the test keeps its own limits.
    signal(SIGXFSZ, SIG_IGN);
    const rlimit small{limit, limit};
    setrlimit(RLIMIT_FSIZE, &small);
  });
  TMonitor monitor;
  Start();
  ASSERT_TRUE(EndsByItself(120000, 1)) << Output();
  ASSERT_TRUE(SeenLast(monitor, JS_COPY_FINISHED));
  // The failed copy is the last thing broadcast: no code of the burn may follow it.
  EXPECT_EQ(monitor.Seen().back(), TBroadcast(JS_COPY_FINISHED, 0));
  EXPECT_EQ(JobState(), "failed");
  const std::string log = LogFiles();
  EXPECT_THAT(log, HasSubstr("COPY ORIGINAL: Can't write destination File"));
  EXPECT_THAT(log, HasSubstr("The original files could not be copied: the DVD folder " + (working / "big").string()));
  EXPECT_THAT(log, Not(HasSubstr("Burned folder:")));
  EXPECT_FALSE(WrittenOn(Disc()));
  // The DVD folder stays, without the partial copy.
  EXPECT_TRUE(fs::exists(working / "big" / "VIDEO_TS" / "VIDEO_TS.IFO"));
  EXPECT_FALSE(fs::exists(working / "big" / "ORIGINAL" / "1 - big.avi"));
}

TEST_F(BurnJobProcess, WithoutABoundTheWaitEndsOnlyByATerminateSignal) {
  SetSetting("Burn_AddOriginalFilesToDvd", false);
  UseWriter("profile=0");
  TMonitor monitor;
  Start();
  ASSERT_TRUE(SeenLast(monitor, JS_CONVERSION_FINISHED)) << Output();
  // Still running after 4 seconds, longer than the 3 second bound of the earlier test.
  EXPECT_FALSE(m_program.waitForFinished(4000));
  // While the job waits, the state already reads "ok"; ending the wait without a disc has to turn
  // it into "failed".
  EXPECT_EQ(JobState(), "ok");
  kill(pid_t(m_program.processId()), SIGTERM);
  ASSERT_TRUE(EndsByItself(10000)) << Output();
  EXPECT_EQ(JobState(), "failed");
  ASSERT_TRUE(SeenLast(monitor, JS_BURN_FINISHED));
  EXPECT_EQ(monitor.Seen().back(), TBroadcast(JS_BURN_FINISHED, 0));
}

TEST_F(BurnJobProcess, ACloseQuestionDuringTheBurnIsGoneWhenItEnds) {
  SetSetting("Burn_AddOriginalFilesToDvd", false);
  UseWriter("profile=11;fault=2A delay=100");
  TMonitor monitor;
  Start();
  // While the engine writes (its set-up is over).
  ASSERT_TRUE(apptest::SpinUntil(
      [&] {
        return std::any_of(monitor.Seen().begin(), monitor.Seen().end(),
                           [](const TBroadcast& b) { return b.first == JS_BURN_PROGRESS; });
      },
      120000))
      << Output();
  // Close (8) asks whether to cancel the burn; nobody answers.
  ASSERT_EQ(TRemoteControl::SendCommand(kCommandCode, RC_CLOSE), 1);
  // The question stays unanswered, so the program can end here only if the finished burn also
  // takes the question away.
  ASSERT_TRUE(EndsByItself(120000)) << Output();
  ASSERT_TRUE(SeenLast(monitor, JS_BURN_FINISHED));
  // The 1 shows that the burn ran to its end and that the open question did not cancel it.
  EXPECT_EQ(monitor.Seen().back(), TBroadcast(JS_BURN_FINISHED, 1));
  EXPECT_EQ(JobState(), "ok");
}
