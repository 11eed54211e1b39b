// The main window's side of the update check: the question before an automatic check, the Help
// menu's manual check and publisher mode (-co), against an update server on a loopback port.

#include "AppTestSupport.h"
#include "app/update/C_NetUpdater.h"
#include "app/window/F_About.h"
#include "app/window/F_AskForUpdatecheck.h"
#include "app/window/F_MovranaMain.h"
#include "app/settings/U_MovranaSettings.h"

#include "Common/C_VersionInfo.h"
#include "platform/TRegistryStore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>

using ::testing::Contains;
using ::testing::HasSubstr;

namespace {

// Answers every request with one HTTP answer.
class TAnsweringServer {
public:
  explicit TAnsweringServer(std::string answer) : m_answer(std::move(answer)) {
    m_server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
      while (QTcpSocket* socket = m_server.nextPendingConnection()) {
        ++Connections;
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
          socket->readAll();
          socket->write(QByteArray::fromStdString(m_answer));
          socket->disconnectFromHost();
        });
      }
    });
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(m_server.serverPort()) + "/"; }
  int Connections = 0;

private:
  std::string m_answer;
  QTcpServer m_server;
};

std::string Ok(const std::string& body) {
  return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

bool LogHas(TLog& log, const std::string& text) {
  for (int i = 0; i < log.Count(); ++i)
    if (log.Entry(i).Text() == text) return true;
  return false;
}

class UpdateCheckWindow : public ::testing::Test {
protected:
  UpdateCheckWindow() {
    apptest::Application();
    // No check recorded yet: the automatic check is due.
    TRegistryKey(TRegistryScope::Machine).DeleteKey("Software\\ORV\\Movrana\\NetUpdate");
  }

  std::unique_ptr<TFrm_MovranaMain> Make(const std::string& base, std::vector<std::string> arguments = {}) {
    TShellServices services;
    services.Prompts = std::make_unique<apptest::TFakePrompts>(prompts);
    auto net = CreateProgramNetUpdate();
    net->WebBaseForUpdateFiles = base;
    net->TimeoutMs = 2000;
    updater = net.get();
    services.UpdateCheck = std::move(net);
    TFrm_MovranaMain::TStartup startup;
    startup.Arguments = std::move(arguments);
    startup.ProgramFolder = environment.Root().string();
    startup.LogFolder = environment.LogFolder();
    auto window = std::make_unique<TFrm_MovranaMain>(startup, std::move(services));
    window->show();
    apptest::SpinUntil([&] { return window->Activated(); });
    return window;
  }

  // Answers the question dialog the next time it is shown.
  void AnswerQuestion(bool dontAsk, bool yes) {
    auto* poll = new QTimer(&apptest::Application());
    QObject::connect(poll, &QTimer::timeout, poll, [this, poll, dontAsk, yes] {
      auto* dialog = qobject_cast<TFrm_SearchUpdate*>(QApplication::activeModalWidget());
      if (!dialog) return;
      question = dialog->LbQuestion->text().toStdString();
      dialog->CkDontAsk->setChecked(dontAsk);
      dialog->findChild<QPushButton*>(yes ? "BtYes" : "BtNo")->click();
      poll->deleteLater();
    });
    poll->start(20);
  }

  apptest::TPrivateEnvironment environment;
  apptest::TPromptLog prompts;
  TNetUpdater* updater = nullptr;
  std::string question;
};

}  // namespace

TEST_F(UpdateCheckWindow, DoNotAskAgainIsKeptWhateverTheAnswer) {
  TAnsweringServer server(Ok("9.0.0.1\n"));
  prompts.Answer = false;  // the download page stays closed
  {
    AnswerQuestion(true, false);
    auto window = Make(server.Base());
    ASSERT_TRUE(apptest::SpinUntil([&] { return !updater->Running(); }, 10000));
    EXPECT_EQ(question, "Do you allow Movrana to connect to the internet to search for an update?");
    EXPECT_EQ(server.Connections, 0);  // "No"
    EXPECT_TRUE(window->Settings().Gen_BypassPromptForUpdateDialog);
    window->CloseConfirmed();
  }
  TMovranaSettings saved(environment.Root().string());
  saved.Load();
  EXPECT_TRUE(saved.Gen_BypassPromptForUpdateDialog);
  // The next start checks without asking.
  question.clear();
  auto window = Make(server.Base());
  ASSERT_TRUE(apptest::SpinUntil([&] { return server.Connections == 1 && !updater->Running(); }, 10000));
  EXPECT_EQ(question, "");
  EXPECT_TRUE(LogHas(window->Log(), "Newer version (9.0.0.1) is available on internet"));
  EXPECT_THAT(prompts.Questions, Contains("Update is available.\nDo you want to open the update site."));
  window->CloseConfirmed();
}

TEST_F(UpdateCheckWindow, ManualCheckShowsItsResult) {
  {
    TRegistryKey settings(TRegistryScope::Machine);
    ASSERT_TRUE(settings.OpenKey("Software\\orv\\Movrana\\settings", true));
    ASSERT_TRUE(settings.WriteBool("Gen_CheckForUpdate", false));
  }
  TAnsweringServer same(Ok(ProgramFileVersion() + "\n"));
  auto window = Make(same.Base());
  apptest::SpinUntil([&] { return !updater->Running(); });
  EXPECT_EQ(same.Connections, 0);  // no automatic check with the setting off
  window->MnucheckUpdate->trigger();
  ASSERT_TRUE(apptest::SpinUntil([&] { return same.Connections == 1 && !updater->Running(); }, 10000));
  EXPECT_THAT(prompts.Messages, Contains("Your version is up to date."));

  TAnsweringServer missing("HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  updater->WebBaseForUpdateFiles = missing.Base();
  window->MnucheckUpdate->trigger();
  ASSERT_TRUE(apptest::SpinUntil([&] { return missing.Connections == 1 && !updater->Running(); }, 10000));
  EXPECT_THAT(prompts.Messages,
              Contains("Check for update failed, Internet access might be unavailable.\nSee the log for more details."));
  EXPECT_TRUE(LogHas(window->Log(), "Unable to reach the Internet update site (Not Found)"));
  window->CloseConfirmed();
}

TEST_F(UpdateCheckWindow, PublisherModeFromTheCommandLine) {
  // -co also writes the English pack into "lang" of the current folder: keep it out of the build tree.
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(environment.Root());
  struct TBack {
    std::filesystem::path folder;
    ~TBack() { std::filesystem::current_path(folder); }
  } back{previous};
  const auto file = environment.Root() / "update" / "movrana.htm";
  std::filesystem::create_directories(file.parent_path());
  testsupport::WriteTextFile(file, "1.0.0.1\t2001/01/01 00:00:00\n");
  {
    auto window = Make("http://127.0.0.1:1/", {"-co"});
    window->CloseConfirmed();
  }
  const std::string written = testsupport::ReadWholeFile(file);
  EXPECT_EQ(written.substr(0, written.find('\t')), ProgramFileVersion());
  EXPECT_EQ(written.substr(written.find('\n') + 1), "1.0.0.1\t2001/01/01 00:00:00\n") << written;
  // Started again with the same version: the file stays as it is and the user is told.
  auto window = Make("http://127.0.0.1:1/", {"-co"});
  EXPECT_EQ(testsupport::ReadWholeFile(file), written);
  EXPECT_THAT(prompts.Messages, Contains(HasSubstr("Update file not modified")));
  window->CloseConfirmed();
}

TEST_F(UpdateCheckWindow, HelpMenuOffersUpdateAboutAndOnlineHelp) {
  // No automatic check: its question would otherwise come up inside the about box.
  testsupport::SetUpdateCheckRecorded();
  auto window = Make("http://127.0.0.1:1/");
  QStringList entries;
  for (QAction* action : window->MnuHelp->actions())
    if (!action->isSeparator()) entries << action->text();
  EXPECT_EQ(entries, QStringList({"Open Log file", "Online Help", "Check update", "About..."}));
  EXPECT_EQ(window->MnuHelp->toolTip(), TFrm_MovranaMain::kOnlineHelpPage);
  // "About..." shows the about box modally.
  bool shown = false;
  QTimer::singleShot(0, [&] {
    if (auto* about = qobject_cast<TFrm_About*>(QApplication::activeModalWidget())) {
      shown = true;
      about->findChild<QPushButton*>("BtClose")->click();
    }
  });
  window->MnuAbout->trigger();
  EXPECT_TRUE(shown);
  window->CloseConfirmed();
}
