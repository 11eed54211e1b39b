// The main window follows the lock state of its login session: a mocked login manager
// (python3-dbusmock's logind template) on a private system bus locks and unlocks the session.

#include "AppTestSupport.h"
#include "app/window/F_MovranaMain.h"
#include "app/window/F_MovranaMain_Preview.h"
#include "app/widgets/U_PreviewRenderer.h"
#include "app/job/U_RemoteControl.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDockWidget>
#include <QProcess>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
}

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kSessionPath = "/org/freedesktop/login1/session/c1";

// The window takes ownership of the preview, so the calls are recorded in a vector that the
// fixture owns. Its entries stand in the order in which the window reported the changes.
class TRecordingPreview : public IPreviewHost {
public:
  explicit TRecordingPreview(std::vector<bool>& locks) : m_locks(locks) {}
  void ShowLogo() override {}
  void SetPreviewModeNone() override {}
  void SetSessionLocked(bool locked) override { m_locks.push_back(locked); }

private:
  std::vector<bool>& m_locks;
};

// A system bus of the test's own; DBUS_SYSTEM_BUS_ADDRESS points at it while the object lives.
class TPrivateSystemBus {
public:
  // TPrivateBus publishes its address in DBUS_SESSION_BUS_ADDRESS, so the order matters: save the
  // session address, start the bus, read the new address, then put the old one back. Without the
  // last step, session and system bus would be the same. If no session address was set before, the
  // variable is left as an empty string.
  TPrivateSystemBus() {
    const std::string session = getenv("DBUS_SESSION_BUS_ADDRESS") ? getenv("DBUS_SESSION_BUS_ADDRESS") : "";
    m_bus = std::make_unique<apptest::TPrivateBus>();
    m_address = getenv("DBUS_SESSION_BUS_ADDRESS");
    setenv("DBUS_SESSION_BUS_ADDRESS", session.c_str(), 1);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", m_address.c_str(), 1);
  }
  // This body runs before m_bus is destroyed, so the variable is gone before the bus it names.
  ~TPrivateSystemBus() { unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }
  bool Valid() const { return m_bus->Valid(); }
  const std::string& Address() const { return m_address; }

private:
  std::unique_ptr<apptest::TPrivateBus> m_bus;
  std::string m_address;
};

class SessionLock : public ::testing::Test {
protected:
  SessionLock() { apptest::Application(); }
  // The body runs before the members are destroyed, so the mock is stopped while its bus still
  // exists. The connection name must be given up because connectToBus returns an existing
  // connection of that name, and the next test would then talk to this test's bus.
  ~SessionLock() override {
    if (m_logind.state() != QProcess::NotRunning) {
      m_logind.terminate();
      m_logind.waitForFinished(3000);
    }
    QDBusConnection::disconnectFromBus("session-lock-test");
  }

  // The logind mock with one session, c1, that GetSessionByPID names for every process.
  void StartLogind() {
    ASSERT_TRUE(m_system.Valid());
    const QString python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    // Error output joins normal output, so readAll below can explain why the service never
    // appeared.
    m_logind.setProcessChannelMode(QProcess::MergedChannels);
    m_logind.start(python, {"-m", "dbusmock", "--system", "--template", "logind"});
    ASSERT_TRUE(m_logind.waitForStarted(5000));
    // Connected by address under its own name: QDBusConnection::systemBus() is shared by the whole
    // process, while each test has a new bus.
    m_bus = std::make_unique<QDBusConnection>(
        QDBusConnection::connectToBus(QString::fromStdString(m_system.Address()), "session-lock-test"));
    ASSERT_TRUE(m_bus->isConnected());
    // A started process has not necessarily claimed its bus name yet, and the calls below need an
    // owner for that name.
    ASSERT_TRUE(apptest::SpinUntil([&] { return m_bus->interface()->isServiceRegistered(kLogind).value(); }, 10000))
        << m_logind.readAll().toStdString();
    Call("/org/freedesktop/login1", "org.freedesktop.DBus.Mock", "AddMethod",
         {"org.freedesktop.login1.Manager", "GetSessionByPID", "u", "o", QString("ret = '%1'").arg(kSessionPath)});
    // The suffix in 1000u makes the variant unsigned, which travels as D-Bus type u; a plain 1000
    // would travel as i. The id c1 has to match the end of kSessionPath.
    Call("/org/freedesktop/login1", "org.freedesktop.DBus.Mock", "AddSession",
         {"c1", "seat0", 1000u, "user", true});
  }
  // QDBus::Block waits without running the event loop, so tests follow a call with SpinUntil to
  // let the window react. An error reply is reported with the method's name but does not stop the
  // test.
  void Call(const QString& path, const QString& interface, const QString& method, const QVariantList& arguments) {
    QDBusMessage call = QDBusMessage::createMethodCall(kLogind, path, interface, method);
    call.setArguments(arguments);
    const QDBusMessage reply = m_bus->call(call, QDBus::Block, 5000);
    EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << method.toStdString() << ": " << reply.errorMessage().toStdString();
  }
  void Session(const char* method, const QVariantList& arguments = {}) {
    Call(kSessionPath, "org.freedesktop.login1.Session", method, arguments);
  }

  // With the real preview host (`host`) and a converter the test drives (`converter`).
  std::unique_ptr<TFrm_MovranaMain> MakeWithPreview() {
    // Raw pointers are taken before ownership moves away, so host and converter are valid only
    // while their owners live. converter stays null until the factory below is called.
    auto preview = std::make_unique<TPreviewHost>();
    host = preview.get();
    return Make(std::move(preview), [this] {
      auto fake = std::make_unique<apptest::TFakeConverter>();
      converter = fake.get();
      return std::unique_ptr<IConversionDriver>(std::move(fake));
    });
  }

  // Without a preview argument the window gets the recorder that fills previewLocks. The wait for
  // activation uses EXPECT, so a window is returned even when it times out.
  std::unique_ptr<TFrm_MovranaMain> Make(std::unique_ptr<IPreviewHost> preview = nullptr,
                                         std::function<std::unique_ptr<IConversionDriver>()> converters = {}) {
    TShellServices services;
    services.RemoteControl = std::make_unique<TRemoteControl>(3);
    services.Preview = preview ? std::move(preview) : std::make_unique<TRecordingPreview>(previewLocks);
    services.CreateConversionDriver = std::move(converters);
    TFrm_MovranaMain::TStartup startup;
    startup.ProgramFolder = environment.Root().string();
    startup.LogFolder = environment.LogFolder();
    auto window = std::make_unique<TFrm_MovranaMain>(startup, std::move(services));
    window->show();
    EXPECT_TRUE(apptest::SpinUntil([&] { return window->Activated(); }));
    return window;
  }

  apptest::TPrivateEnvironment environment;
  // Must be declared before m_system, which saves the session bus address on construction and
  // restores it.
  apptest::TPrivateBus sessionBus;
  TPrivateSystemBus m_system;
  QProcess m_logind;
  std::unique_ptr<QDBusConnection> m_bus;
  std::vector<bool> previewLocks;
  TPreviewHost* host = nullptr;
  apptest::TFakeConverter* converter = nullptr;
};

// A job's planar picture of one grey.
struct TGreyFrame {
  // Size and format must be set before av_frame_get_buffer, which lays out the planes from them.
  TGreyFrame(int width, int height) : Frame(av_frame_alloc()) {
    Frame->width = width;
    Frame->height = height;
    Frame->format = AV_PIX_FMT_YUV420P;
    av_frame_get_buffer(Frame, 32);
    // Chroma planes have half the rows, rounded up: a height of 48 gives (48 + 1) / 2 = 24. The
    // value 128 is mid grey in the first plane and no colour in the other two.
    for (int plane = 0; plane < 3; ++plane)
      std::memset(Frame->data[plane], 128, size_t(Frame->linesize[plane]) * (plane ? (height + 1) / 2 : height));
  }
  ~TGreyFrame() { av_frame_free(&Frame); }
  AVFrame* Frame;
};

// Returns the first entry that contains the text, or an empty string if none does; comparing with
// "" therefore checks that no such line was logged.
std::string LogLineWith(TLog& log, const std::string& text) {
  for (int i = 0; i < log.Count(); ++i)
    if (log.Entry(i).Text().find(text) != std::string::npos) return log.Entry(i).Text();
  return {};
}

}  // namespace

TEST_F(SessionLock, TheWindowFollowsLockUnlockAndTheLockedHint) {
  StartLogind();
  auto window = Make();
  EXPECT_EQ(LogLineWith(window->Log(), "Session lock tracking is off"), "");
  EXPECT_FALSE(window->SessionLocked());

  Session("Lock");
  ASSERT_TRUE(apptest::SpinUntil([&] { return window->SessionLocked(); }));
  Session("Unlock");
  ASSERT_TRUE(apptest::SpinUntil([&] { return !window->SessionLocked(); }));
  Session("SetLockedHint", {true});
  ASSERT_TRUE(apptest::SpinUntil([&] { return window->SessionLocked(); }));
  // The signal after the hint changes nothing: the preview hears of each change once.
  Session("Lock");
  Session("SetLockedHint", {false});
  ASSERT_TRUE(apptest::SpinUntil([&] { return !window->SessionLocked(); }));
  // Lock gives true, Unlock false, the hint true and its removal false; the extra Lock in between
  // adds no fifth entry.
  EXPECT_THAT(previewLocks, ElementsAre(true, false, true, false));

  // Closed: the window no longer follows the session.
  window->close();
  Session("Lock");
  // The condition can never hold, so this just runs the event loop for the given time, in which a
  // late signal could arrive.
  apptest::SpinUntil([] { return false; }, 300);
  EXPECT_FALSE(window->SessionLocked());
}

TEST_F(SessionLock, ASessionLockedAtTheStartIsReported) {
  StartLogind();
  Session("SetLockedHint", {true});
  auto window = Make();
  // No wait is needed here: the hint was set before the window was made, so the state must be
  // known by the time Make returns.
  EXPECT_TRUE(window->SessionLocked());
  EXPECT_THAT(previewLocks, ElementsAre(true));
}

TEST_F(SessionLock, WithoutLoginManagerTheProgramStartsAndSaysSo) {
  struct TCase {
    const char* Name;
    std::string Address;  // empty: the private system bus, with nobody on it
    const char* Why;
  };
  // The order counts: an address set for one case stays set for those after it, so the case with
  // the empty address has to come first.
  const TCase cases[] = {
      {"no login manager", "", "no login session: org.freedesktop.DBus.Error.ServiceUnknown"},
      {"no system bus", "unix:path=" + (environment.Root() / "no-bus").string(), "no system bus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    if (!c.Address.empty()) setenv("DBUS_SYSTEM_BUS_ADDRESS", c.Address.c_str(), 1);
    auto window = Make();
    EXPECT_THAT(LogLineWith(window->Log(), "Session lock tracking is off: "), HasSubstr(c.Why));
    EXPECT_FALSE(window->SessionLocked());
    window->close();
  }
}

TEST_F(SessionLock, UnlockingDuringAJobRebuildsThePreviewAtTheJobsLastSize) {
  StartLogind();
  auto window = MakeWithPreview();
  window->Dkp_Preview->show();
  auto* renderer = qobject_cast<TPreviewRenderer*>(window->DsVideoWindow);
  ASSERT_NE(renderer, nullptr);
  ASSERT_NE(converter, nullptr);
  // Sends one picture and waits until the renderer holds one of that size. A false result means
  // the wait ran out, so expecting false costs the full time.
  auto shows = [&](int width, int height) {
    const TGreyFrame frame(width, height);
    converter->OnPreviewFrame(frame.Frame);
    return apptest::SpinUntil([&] { return renderer->LatestPicture().size() == QSize(width, height); }, 2000);
  };
  converter->OnStart();
  converter->OnVideoSize(64, 48, 4, 3, 25);
  ASSERT_TRUE(shows(64, 48));

  // Locked: the next title set's size is kept, not built, and its pictures do not fit the old graph.
  Session("Lock");
  ASSERT_TRUE(apptest::SpinUntil([&] { return window->SessionLocked(); }));
  converter->OnVideoSize(96, 64, 4, 3, 25);
  // The new size must reach the host's parameters even while locked, because the unlock rebuilds
  // from them.
  ASSERT_TRUE(apptest::SpinUntil([&] { return host->GraphParams().Width == 96; }));
  EXPECT_FALSE(shows(96, 64));

  Session("Unlock");
  ASSERT_TRUE(apptest::SpinUntil([&] { return !window->SessionLocked(); }));
  // OnVideoSize is not called again after the unlock, so the running graph can only have its 96 x
  // 64 from the kept parameters.
  EXPECT_TRUE(host->GraphRunning());
  EXPECT_TRUE(shows(96, 64));
}
