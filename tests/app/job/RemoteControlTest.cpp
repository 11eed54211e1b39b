// Remote control over a private session bus: broadcasts seen by another connection and by
// dbus-monitor, commands and forwarded command lines sent by gdbus, and the message filters.

#include "app/job/U_RemoteControl.h"
#include "AppTestSupport.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QDBusConnection>
#include <QElapsedTimer>
#include <QProcess>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

using namespace remotecontrol;
using testing::ElementsAre;
using testing::ElementsAreArray;

namespace {

QCoreApplication& App() { return apptest::Application(); }

using apptest::SpinUntil;
using apptest::TPrivateBus;

// Runs a tool while this process keeps serving the bus.
int RunServing(const QString& program, const QStringList& arguments, QString* output = nullptr) {
  // The tool calls an object that lives in this process, so a plain blocking wait would keep its
  // call from being answered until the time ran out. SpinUntil lets the call through while the
  // tool runs.
  QProcess process;
  // Error output is merged in, so that a failed call shows its reason in the test's message.
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(program, arguments);
  if (!process.waitForStarted(5000)) return -1;
  SpinUntil([&] { return process.state() == QProcess::NotRunning; }, 10000);
  if (output) *output = QString::fromUtf8(process.readAll());
  // A crashed tool gives -1, the same as one that did not start, so callers need to check for 0
  // only.
  return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

}  // namespace

// Records broadcasts in the order of their arrival. The old-style connect used below finds the
// slot by its text signature, which needs Q_OBJECT and the moc file included at the end.
class BroadcastReceiver : public QObject {
  Q_OBJECT
public:
  std::vector<std::pair<int, int>> Seen;
public Q_SLOTS:
  void Received(int code, int value) { Seen.emplace_back(code, value); }
};

class RemoteControlBus : public testing::Test {
protected:
  // The bus is checked here and not in a constructor, because a fatal failure in SetUp also keeps
  // the test body from running.
  void SetUp() override {
    App();
    ASSERT_TRUE(m_bus.Valid()) << "dbus-daemon did not start";
  }
  TPrivateBus m_bus;
};

TEST(RemoteControlMessages, CommandFilter) {
  struct TCase {
    int32_t wParam, lParam;
    int command;
  } cases[] = {
      {1, 0, RC_SHOW_PREVIEW}, {1, 6, RC_PAUSE},   {1, 9, RC_EXIT},   {1, 0x0107, RC_RESUME},  // low byte only
      {1, 10, -1},             {1, 255, -1},       {0, 6, -1},        {2, 6, -1},
      {-1, 6, -1},             {1, -1, -1},  // low byte 0xFF
  };
  // The first number must be 1, and the low byte of the second picks the command: 0x0107 has low
  // byte 7 and resumes. A low byte of 10 or 255 matches no command and gives -1, as does a first
  // number of 0, 2 or -1.
  for (const auto& c : cases) EXPECT_EQ(CommandOf(c.wParam, c.lParam), c.command) << c.wParam << " " << c.lParam;
}

TEST(RemoteControlMessages, ForwardedCommandLineAddsOnlyFileNames) {
  testsupport::TTempDir dir;
  // Mixes both line endings, an empty line, blanks around a name and a last line without an end.
  // Three names must come out, with the blank inside "b c.mp4" kept.
  testsupport::WriteTextFile(dir / "list.txt", "/v/a.avi\r\n\r\n  /v/b c.mp4  \n/v/c.vob");
  struct TCase {
    // Entries come without a leading dash. Option names and their values are left out and the rest
    // are files; "FL" also shows that case does not matter and that its value is a list to be
    // read.
    std::vector<std::string> entries;
    std::vector<std::string> files;
  } cases[] = {
      {{"file", "/v/one.avi", "auto", "TRUE", "close"}, {"/v/one.avi"}},
      {{"auto", "TRUE", "/v/x.avi", "shutdown", "/v/y.avi", "co"}, {"/v/x.avi", "/v/y.avi"}},
      {{"FL", (dir / "list.txt").string(), "auto", "true"}, {"/v/a.avi", "/v/b c.mp4", "/v/c.vob"}},
      {{"close", "shutdown"}, {}},
      {{"file"}, {}},  // no value: "file" is only an option name
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_THAT(FilesOfForwardedCommandLine(c.entries, error), ElementsAreArray(c.files)) << c.entries[0];
    // A command line without files is not an error; only a list that cannot be read, as below,
    // sets the text.
    EXPECT_EQ(error, "");
  }
  std::string error;
  EXPECT_TRUE(FilesOfForwardedCommandLine({"fl", (dir / "missing.txt").string()}, error).empty());
  EXPECT_THAT(error, testing::HasSubstr("missing.txt"));
}

TEST(RemoteControlMessages, FileListsAreCheckedBeforeUse) {
  testsupport::TTempDir dir;
  // The length is given because the text contains a zero byte, at which a plain literal would end:
  // 9 characters up to the line end and 3 control bytes make 12.
  testsupport::WriteTextFile(dir / "binary.lst", std::string("/v/a.avi\n\0\x01\x02", 12));
  testsupport::WriteTextFile(dir / "longline.lst", "/v/a.avi\n" + std::string(5000, 'x') + "\n");
  testsupport::WriteTextFile(dir / "empty.lst", "");
  std::vector<std::string> names;
  std::string error;
  EXPECT_FALSE(ReadFileList((dir / "binary.lst").string(), names, error));
  EXPECT_THAT(error, testing::HasSubstr("not a text file"));
  EXPECT_FALSE(ReadFileList((dir / "longline.lst").string(), names, error));
  EXPECT_THAT(error, testing::HasSubstr("5000 characters"));
  // Both refused lists begin with a good name, yet nothing was added: a list is taken whole or not
  // at all.
  EXPECT_TRUE(names.empty());
  // An empty file is a valid list with no names, unlike a missing one.
  EXPECT_TRUE(ReadFileList((dir / "empty.lst").string(), names, error));
  EXPECT_TRUE(names.empty());
  EXPECT_FALSE(ReadFileList((dir / "nothing.lst").string(), names, error));
}

TEST_F(RemoteControlBus, BroadcastsReachAnotherConnectionAndDbusMonitorInOrder) {
  TRemoteControl remote(0);
  std::string why;
  ASSERT_TRUE(remote.Register(why)) << why;

  // A second connection with its own name, so that the signals really travel over the bus.
  QDBusConnection listener = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "listener");
  ASSERT_TRUE(listener.isConnected());
  BroadcastReceiver receiver;
  // The empty service name accepts the signal from any sender.
  ASSERT_TRUE(listener.connect(QString(), kObjectPath, kInterface, kSignalName, &receiver, SLOT(Received(int, int))));

  QProcess monitor;
  monitor.start("dbus-monitor", {"--session", QString("type='signal',interface='%1'").arg(kInterface)});
  ASSERT_TRUE(monitor.waitForStarted(5000));
  // dbus-monitor prints its own NameAcquired/NameLost lines once its match rules are in place.
  SpinUntil([&] { return monitor.bytesAvailable() > 0 || monitor.waitForReadyRead(50); }, 2000);
  QCoreApplication::processEvents();

  // 32768 and 65536 do not fit a signed 16-bit number, so a value narrowed on the way would arrive
  // changed.
  const std::vector<std::pair<int, int>> sent = {{2, 0}, {3, 0}, {3, 32768}, {3, 65536}, {4, 1}};
  for (const auto& [code, value] : sent) remote.Broadcast(code, value);
  ASSERT_TRUE(SpinUntil([&] { return receiver.Seen.size() >= sent.size(); })) << receiver.Seen.size();
  EXPECT_EQ(receiver.Seen, sent);

  QString seen;
  SpinUntil([&] {
    // Each read empties the process buffer, so the pieces are collected until five signals have
    // been printed.
    seen += QString::fromUtf8(monitor.readAllStandardOutput());
    return seen.count("member=Broadcast") >= 5;
  });
  monitor.terminate();
  monitor.waitForFinished(2000);
  // The wait ends at five or more; this line then rejects a surplus, such as a broadcast sent
  // twice.
  EXPECT_EQ(seen.count("member=Broadcast"), 5) << seen.toStdString();
  EXPECT_TRUE(seen.contains("int32 65536")) << seen.toStdString();
  // Qt keeps a named connection until it is removed by that name.
  QDBusConnection::disconnectFromBus("listener");
}

TEST_F(RemoteControlBus, CommandsFromGdbusArriveQueuedAndFiltered) {
  TRemoteControl remote(1);
  std::string why;
  ASSERT_TRUE(remote.Register(why)) << why;
  std::vector<int> commands;
  remote.OnCommand = [&](int command) { commands.push_back(command); };
  auto send = [](int wParam, int lParam) {
    QString output;
    // The instance number ends the service name, here "1" to match the object made above. The exit
    // code is 0 for filtered commands too: the call is answered, and the filter drops the command
    // silently.
    int rc = RunServing("gdbus", {"call", "--session", "--dest", QString(kServicePrefix) + "1", "--object-path",
                                  kObjectPath, "--method", QString(kInterface) + ".Command", QString::number(wParam),
                                  QString::number(lParam)},
                        &output);
    EXPECT_EQ(rc, 0) << output.toStdString();
  };
  send(1, 6);
  send(2, 7);   // not a command
  send(1, 10);  // no such command
  send(1, 7);
  // 0x108 is 256 + 8, and its low byte 8 is the close command.
  send(1, 0x108);
  ASSERT_TRUE(SpinUntil([&] { return commands.size() >= 3; }));
  // One more round of events, so that a command wrongly let through would turn up before the exact
  // comparison.
  QCoreApplication::processEvents();
  EXPECT_THAT(commands, ElementsAre(RC_PAUSE, RC_RESUME, RC_CLOSE));
}

TEST_F(RemoteControlBus, CommandLineHandedToEveryRunningInstance) {
  TRemoteControl first(0), second(3);
  std::string why;
  ASSERT_TRUE(first.Register(why)) << why;
  // One connection serves one object path; the second instance lives in another process normally.
  EXPECT_FALSE(second.Register(why));
  std::vector<std::vector<std::string>> received;
  first.OnCommandLine = [&](const std::vector<std::string>& arguments) { received.push_back(arguments); };

  QString output;
  // The last argument is a single string in gdbus's notation for an array of texts, which is how
  // the blank in "/v/a b.avi" survives.
  int rc = RunServing("gdbus", {"call", "--session", "--dest", QString(kServicePrefix) + "0", "--object-path", kObjectPath,
                                "--method", QString(kInterface) + ".CommandLine", "['-file', '/v/a b.avi', '-auto', 'TRUE']"},
                      &output);
  EXPECT_EQ(rc, 0) << output.toStdString();
  ASSERT_TRUE(SpinUntil([&] { return !received.empty(); }));
  EXPECT_THAT(received[0], ElementsAre("-file", "/v/a b.avi", "-auto", "TRUE"));
}

TEST(RemoteControlNoBus, RegisterFailsWithAReasonAndBroadcastIsANoOp) {
  App();
  // Points the session bus at a socket that does not exist, so connecting fails.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/movrana-bus", 1);
  TRemoteControl remote(0);
  std::string why;
  EXPECT_FALSE(remote.Register(why));
  EXPECT_THAT(why, testing::HasSubstr("no session bus"));
  // There is nothing to check afterwards: the call only has to return quietly without a
  // connection.
  remote.Broadcast(2, 0);
  // Without a bus nobody is reached, which the two senders report as false and as 0.
  EXPECT_FALSE(TRemoteControl::ForwardToRunningInstances({"-file", "/v/a.avi"}, 200));
  EXPECT_EQ(TRemoteControl::SendCommand(1, 9, 200), 0);
}

#include "RemoteControlTest.moc"
