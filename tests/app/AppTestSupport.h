#pragma once
// Helpers of the shell's tests: one application object per test program, a private registry store
// and data folder per test, and fakes of the parts the main window calls.

#include "support/TestSupport.h"
#include "support/StatisticsStore.h"
#include "app/services/D_ShellServices.h"
#include "preview/D_OrvPushPreview.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <csignal>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace apptest {

inline QApplication& Application() {
  static int argc = 1;
  static char name[] = "test_app";
  static char* argv[] = {name, nullptr};
  static QApplication* application = new QApplication(argc, argv);
  return *application;
}

// Points the registry store, the runtime folder and the data folder of this process at a fresh
// temporary folder for the lifetime of the object.
class TPrivateEnvironment {
public:
  TPrivateEnvironment() {
    std::filesystem::create_directories(Registry());
    std::filesystem::create_directories(Runtime());
    std::filesystem::permissions(Runtime(), std::filesystem::perms::owner_all);
    std::filesystem::create_directories(Data());
    setenv("MOVRANA_REGISTRY_DIR", Registry().c_str(), 1);
    testsupport::SetStatisticsServer();
    testsupport::SetUpdateCheckRecorded();
    setenv("XDG_RUNTIME_DIR", Runtime().c_str(), 1);
    setenv("XDG_DATA_HOME", Data().c_str(), 1);
    // As installed: the preview filter is registered.
    RegisterInprocServer(CLSID_PushPreview, kPushPreviewFilterName,
                         (testsupport::BinaryDir() / "libpelvue.so").string(), "Both");
  }
  std::filesystem::path Registry() const { return m_dir / "registry"; }
  std::filesystem::path Runtime() const { return m_dir / "runtime"; }
  std::filesystem::path Data() const { return m_dir / "data"; }
  std::filesystem::path LogFolder() const { return Data() / "Orv"; }
  const std::filesystem::path& Root() const { return m_dir.path(); }

private:
  testsupport::TTempDir m_dir;
};

// A session bus daemon of the test's own, so that instances of parallel test programs never answer to
// each other's names; DBUS_SESSION_BUS_ADDRESS points at it (and is inherited by started programs).
class TPrivateBus {
public:
  TPrivateBus() {
    auto result =
        testsupport::RunCommand({"dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"});
    std::istringstream lines(result.output);
    std::string pid;
    std::getline(lines, m_address);
    std::getline(lines, pid);
    m_pid = std::atoi(pid.c_str());
    setenv("DBUS_SESSION_BUS_ADDRESS", m_address.c_str(), 1);
  }
  ~TPrivateBus() {
    if (m_pid > 0) kill(m_pid, SIGTERM);
  }
  TPrivateBus(const TPrivateBus&) = delete;
  TPrivateBus& operator=(const TPrivateBus&) = delete;
  bool Valid() const { return m_pid > 0 && !m_address.empty(); }

private:
  std::string m_address;
  int m_pid = 0;
};

// Turns the event loop until `done` holds; false after the time-out.
template <typename Pred>
bool SpinUntil(Pred done, int timeoutMs = 5000) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

struct TPromptLog {
  std::vector<std::string> Questions;
  std::vector<std::string> Messages;
  bool Answer = true;
};

class TFakePrompts : public IUserPrompts {
public:
  explicit TFakePrompts(TPromptLog& log) : m_log(log) {}
  bool AskYesNo(QWidget*, const std::string&, const std::string& text, TIcon) override {
    m_log.Questions.push_back(text);
    return m_log.Answer;
  }
  void Show(QWidget*, const std::string&, const std::string& text, TIcon) override { m_log.Messages.push_back(text); }

private:
  TPromptLog& m_log;
};

// Message boxes as a person leaves them: a question stays open (its own event loop turns) until the
// program closes it; what is shown records whether a question was open underneath.
class TWaitingPrompts : public IUserPrompts {
public:
  explicit TWaitingPrompts(TPromptLog& log) : m_log(log) {}
  bool AskYesNo(QWidget*, const std::string&, const std::string& text, TIcon) override {
    m_log.Questions.push_back(text);
    QEventLoop loop;
    m_open = &loop;
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    loop.exec();
    m_open = nullptr;
    return false;
  }
  void Show(QWidget*, const std::string&, const std::string& text, TIcon) override {
    m_log.Messages.push_back(m_open != nullptr ? text + " (over a question)" : text);
  }
  void CloseQuestion() override {
    if (m_open != nullptr) m_open->quit();
  }
  bool QuestionOpen() const { return m_open != nullptr; }

private:
  TPromptLog& m_log;
  QEventLoop* m_open = nullptr;
};

// The prompts of a test's window: answered at once, or, when `waiting`, left open as a person leaves
// them (`open` then points at them).
inline std::unique_ptr<IUserPrompts> MakePrompts(TPromptLog& log, bool waiting, TWaitingPrompts*& open) {
  if (!waiting) return std::make_unique<TFakePrompts>(log);
  auto made = std::make_unique<TWaitingPrompts>(log);
  open = made.get();
  return made;
}

// A converter that starts when told (OnStart) and ends a little after it is aborted.
class TFakeConverter : public IConversionDriver {
public:
  int Aborts = 0;
  bool FinishedWell = false;
  void Abort() override {
    ++Aborts;
    // The worker reports its end later, on the main thread (not after the converter has gone).
    QTimer::singleShot(20, &m_context, [this] {
      if (OnFinish) OnFinish();
    });
  }
  void SetPaused(bool paused) override { m_paused = paused; }
  bool Paused() const override { return m_paused; }
  bool Success() const override { return FinishedWell; }
  void Reset() override {}

private:
  bool m_paused = false;
  QObject m_context;
};

}  // namespace apptest
