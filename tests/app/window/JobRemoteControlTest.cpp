// The real program followed and steered over a private session bus: the job-state broadcasts of a
// conversion, pause and resume of the running job, and close of an idle instance.

#include "AppTestSupport.h"
#include "app/job/U_RemoteControl.h"
#include "platform/TRegistryStore.h"
#include "support/JobSettings.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QElapsedTimer>
#include <QProcess>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace remotecontrol;

namespace jobremote {

class TBroadcastLog : public QObject {
  Q_OBJECT
public:
  std::vector<std::pair<int, int>> Seen;
  QElapsedTimer SinceLast;
  bool Seen4() const {
    for (const auto& [code, value] : Seen)
      if (code == JS_CONVERSION_FINISHED) return true;
    return false;
  }
public Q_SLOTS:
  void Received(int code, int value) {
    Seen.emplace_back(code, value);
    SinceLast.start();
  }
};

namespace {

// Bytes written so far under the folder (files may come and go while it is read).
uintmax_t BytesUnder(const std::filesystem::path& folder) {
  uintmax_t total = 0;
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::error_code sizeError;
    uintmax_t size = it->is_regular_file(sizeError) ? it->file_size(sizeError) : 0;
    if (!sizeError) total += size;
  }
  return total;
}

// User plus system CPU time of a process, in clock ticks; -1 when it cannot be read.
long CpuTicks(qint64 pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 1));
  std::vector<std::string> field;
  for (std::string f; fields >> f;) field.push_back(f);
  // After the command name: state is field 3, utime 14, stime 15.
  if (field.size() < 13) return -1;
  return std::stol(field[11]) + std::stol(field[12]);
}

bool InstanceOnBus() {
  QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
  return bus != nullptr && bus->isServiceRegistered(QString(kServicePrefix) + "0").value();
}

class JobRemoteControl : public testing::Test {
protected:
  void SetUp() override {
    apptest::Application();
    ASSERT_TRUE(m_bus.Valid()) << "dbus-daemon did not start";
    ASSERT_TRUE(QDBusConnection::sessionBus().isConnected());
    ASSERT_TRUE(QDBusConnection::sessionBus().connect(QString(), kObjectPath, kInterface, kSignalName, &m_log,
                                                      SLOT(Received(int, int))));
  }
  void TearDown() override {
    if (m_program.state() != QProcess::NotRunning) {
      m_program.kill();
      m_program.waitForFinished(5000);
    }
  }
  void Start(const QStringList& arguments) {
    m_program.setProcessChannelMode(QProcess::MergedChannels);
    m_program.start(QString::fromStdString((testsupport::BinaryDir() / "movrana").string()), arguments);
    ASSERT_TRUE(m_program.waitForStarted(5000));
  }
  // Waits for the program to end by itself; true for a normal exit with code 0.
  bool EndsByItself(int timeoutMs) {
    apptest::SpinUntil([&] { return m_program.state() == QProcess::NotRunning; }, timeoutMs);
    return m_program.state() == QProcess::NotRunning && m_program.exitStatus() == QProcess::NormalExit &&
           m_program.exitCode() == 0;
  }
  std::string Output() { return m_program.readAll().toStdString(); }

  apptest::TPrivateEnvironment m_environment;
  apptest::TPrivateBus m_bus;
  TBroadcastLog m_log;
  QProcess m_program;
};

// A follower sees 2, then 3 rising to 65536, then 4 with 1; pause (6) stops the conversion (no
// progress, no output written, no CPU used) until resume (7), and the job still ends well.
TEST_F(JobRemoteControl, FollowsARealJobThroughPauseAndResume) {
  if (!testsupport::ToolAvailable("lsdvd")) GTEST_SKIP() << "lsdvd missing";
  const std::filesystem::path clip = m_environment.Root() / "clip.avi";
  const std::filesystem::path working = m_environment.Root() / "work";
  const std::filesystem::path dvd = working / "clip";
  // Long enough that the job is still running when the commands arrive.
  testsupport::GenerateWithFfmpeg({"-f", "lavfi", "-i", "testsrc=size=720x576:rate=25:duration=12", "-f", "lavfi",
                                   "-i", "sine=frequency=440:sample_rate=48000:duration=12", "-aspect", "4:3", "-c:v",
                                   "mpeg4", "-c:a", "libmp3lame", clip.string()});
  testsupport::WriteUnattendedJobSettings(working);
  Start({"-file", QString::fromStdString(clip.string()), "-auto", "TRUE", "-close"});

  auto progressSeen = [&] {
    return !m_log.Seen.empty() && m_log.Seen.back().first == JS_CONVERSION_PROGRESS && m_log.Seen.back().second > 0;
  };
  ASSERT_TRUE(apptest::SpinUntil(progressSeen, 60000)) << Output();
  ASSERT_EQ(TRemoteControl::SendCommand(kCommandCode, RC_PAUSE), 1);

  // Reports already on their way may still come; then the job must stand still.
  ASSERT_TRUE(apptest::SpinUntil([&] { return m_log.SinceLast.elapsed() > 500; }, 10000)) << "progress goes on";
  ASSERT_FALSE(m_log.Seen4()) << "the job ran to its end instead of pausing";
  const size_t seenWhenPaused = m_log.Seen.size();
  const int progressWhenPaused = m_log.Seen.back().second;
  const uintmax_t bytesWhenPaused = BytesUnder(dvd);
  const long ticksWhenPaused = CpuTicks(m_program.processId());
  // Resume under a wParam other than 1 is no command.
  EXPECT_EQ(TRemoteControl::SendCommand(2, RC_RESUME), 1);
  EXPECT_EQ(TRemoteControl::SendCommand(0, RC_RESUME), 1);
  QElapsedTimer paused;
  paused.start();
  apptest::SpinUntil([&] { return paused.elapsed() > 1500; }, 3000);
  EXPECT_EQ(m_log.Seen.size(), seenWhenPaused);
  EXPECT_EQ(BytesUnder(dvd), bytesWhenPaused);
  const long ticksPaused = CpuTicks(m_program.processId()) - ticksWhenPaused;
  EXPECT_GE(ticksWhenPaused, 0);
  EXPECT_LT(ticksPaused, 30) << "the paused program keeps working";

  ASSERT_EQ(TRemoteControl::SendCommand(kCommandCode, RC_RESUME), 1);
  EXPECT_TRUE(apptest::SpinUntil(
      [&] { return m_log.Seen.size() > seenWhenPaused && m_log.Seen.back().second > progressWhenPaused; }, 30000))
      << "no progress after resume";
  ASSERT_TRUE(apptest::SpinUntil([&] { return m_log.Seen4(); }, 60000)) << Output();
  ASSERT_TRUE(EndsByItself(30000)) << Output();
  QCoreApplication::processEvents();

  // 2 with 0 first, 4 with 1 last, only rising progress between, ending at the whole.
  ASSERT_GE(m_log.Seen.size(), 4u);
  EXPECT_EQ(m_log.Seen.front(), std::make_pair(int(JS_CONVERSION_STARTED), 0));
  EXPECT_EQ(m_log.Seen.back(), std::make_pair(int(JS_CONVERSION_FINISHED), 1));
  int previous = 0;
  for (size_t i = 1; i + 1 < m_log.Seen.size(); ++i) {
    const auto [code, value] = m_log.Seen[i];
    EXPECT_EQ(code, JS_CONVERSION_PROGRESS) << "broadcast " << i;
    EXPECT_GE(value, previous) << "broadcast " << i;
    EXPECT_LE(value, 65536) << "broadcast " << i;
    previous = value;
  }
  EXPECT_EQ(previous, 65536);

  TRegistryKey state(TRegistryScope::Machine);
  ASSERT_TRUE(state.OpenKeyReadOnly("Software\\orv\\Movrana"));
  EXPECT_EQ(state.ReadString("Completion_Status").value_or(""), "ok");
  // Nothing of the clip was lost across the pause.
  testsupport::TCommandResult listing = testsupport::RunCommand({"lsdvd", dvd.string()});
  EXPECT_NE(listing.output.find("Title: 01, Length: 00:00:12.0"), std::string::npos) << listing.output;
}

// Exit (9) and a terminate signal during a conversion end the program at once with exit code 0:
// no box waits for an answer (the job was started without -close, so its end would show one).
TEST_F(JobRemoteControl, ExitAndTerminateEndARunningConversionAtOnce) {
  const std::filesystem::path clip = m_environment.Root() / "clip.avi";
  testsupport::GenerateWithFfmpeg({"-f", "lavfi", "-i", "testsrc=size=720x576:rate=25:duration=30", "-c:v", "mpeg4",
                                   "-q:v", "10", clip.string()});
  testsupport::WriteUnattendedJobSettings(m_environment.Root() / "work");
  for (bool bySignal : {false, true}) {
    SCOPED_TRACE(bySignal ? "SIGTERM" : "command 9");
    m_log.Seen.clear();
    Start({"-file", QString::fromStdString(clip.string()), "-auto", "TRUE"});
    auto progressSeen = [&] {
      return !m_log.Seen.empty() && m_log.Seen.back().first == JS_CONVERSION_PROGRESS && m_log.Seen.back().second > 0;
    };
    ASSERT_TRUE(apptest::SpinUntil(progressSeen, 60000)) << Output();
    if (bySignal)
      m_program.terminate();
    else
      ASSERT_EQ(TRemoteControl::SendCommand(kCommandCode, RC_EXIT), 1);
    ASSERT_TRUE(EndsByItself(10000)) << Output();
    EXPECT_FALSE(m_log.Seen4() && m_log.Seen.back().second == 1) << "the job ran to its end";
  }
}

// Close (8) on an idle instance closes it the normal way (its placement is saved); messages with
// another wParam or a command above 9 do nothing.
TEST_F(JobRemoteControl, IdleInstanceClosesOnCommand8Only) {
  testsupport::WriteUnattendedJobSettings(m_environment.Root() / "work");
  Start({});
  ASSERT_TRUE(apptest::SpinUntil(InstanceOnBus, 20000)) << Output();

  for (auto [wParam, lParam] : {std::pair{2, int(RC_CLOSE)}, {0, RC_EXIT}, {-1, RC_CLOSE}, {1, 10}, {1, 0x7F}})
    EXPECT_EQ(TRemoteControl::SendCommand(wParam, lParam), 1) << wParam << " " << lParam;
  // Commands run in the order they arrive: once this harmless one is answered and a moment has
  // passed, the ones before it have had their turn.
  EXPECT_EQ(TRemoteControl::SendCommand(kCommandCode, RC_SHOW_LOG), 1);
  EXPECT_FALSE(m_program.waitForFinished(500)) << Output();

  ASSERT_EQ(TRemoteControl::SendCommand(kCommandCode, RC_CLOSE), 1);
  ASSERT_TRUE(EndsByItself(20000)) << Output();
  TRegistryKey user(TRegistryScope::User);
  ASSERT_TRUE(user.OpenKeyReadOnly("Software\\ORV\\Movrana"));
  EXPECT_TRUE(user.ReadInteger("Main_Width").has_value());
  TRegistryKey state(TRegistryScope::Machine);
  ASSERT_TRUE(state.OpenKeyReadOnly("Software\\orv\\Movrana"));
  EXPECT_EQ(state.ReadString("Completion_Status").value_or(""), "idle");
}

}  // namespace
}  // namespace jobremote

#include "JobRemoteControlTest.moc"
