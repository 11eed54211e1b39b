/*
 * Checks the updater from its text parsing up to whole checks over HTTP, and the writing of the
 * control file on the publisher's side. A network test sets up a private environment, a loopback
 * server and an event record, lets MakeUpdater connect them, and spins the event loop until the
 * check has ended. It then compares the callbacks received, the connections counted and the record
 * in the registry store. The server answers from the test's own thread, so it can only react while
 * that loop turns.
 */
#include "AppTestSupport.h"
#include "app/update/C_NetUpdater.h"

#include "Common/C_VersionInfo.h"
#include "Common/Various_utils.h"
#include "platform/TRegistryStore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDate>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

using ::testing::HasSubstr;

namespace {

// The updater gets this key as SaveKey, and Record and RecordedCheck use it too, so the tests
// prepare and read the very values the component works with.
constexpr const char* kKey = "Software\\ORV\\Movrana\\NetUpdate";

// An update server on a loopback port of its own: answers every request with `Answer` (raw HTTP), or
// keeps silent when it is empty.
class TUpdateServer : public QObject {
public:
  TUpdateServer() {
    // Port 0 lets the system choose a free port, which Base() then puts into the address, so
    // servers of tests running side by side do not collide.
    m_server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
      // One signal can stand for several waiting connections, so the queue is emptied each time.
      while (QTcpSocket* socket = m_server.nextPendingConnection()) {
        ++Connections;
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
          // A request may arrive in pieces. They are collected, and nothing is sent until Request
          // holds the blank line that ends the HTTP headers.
          Request += socket->readAll().toStdString();
          if (Request.find("\r\n\r\n") == std::string::npos || Answer.empty()) return;
          socket->write(QByteArray::fromStdString(Answer));
          // Closes only after the pending bytes are written, so the answer is not cut off.
          socket->disconnectFromHost();
        });
      }
    });
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(m_server.serverPort()) + "/"; }
  static std::string Ok(const std::string& body) {
    return "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  }

  std::string Answer;
  std::string Request;
  // Counted on accepting, before any data is read, so 0 proves that the updater did not even
  // connect.
  int Connections = 0;

private:
  QTcpServer m_server;
};

// What the callbacks delivered, in order: the "newer" flag of each report, and the reason and code
// of each failure. The callbacks hold a reference to this object, so it must outlive the updater;
// the tests declare it first for that reason.
struct TEvents {
  int Requests = 0;
  std::vector<bool> Reports;
  std::vector<std::pair<std::string, int32_t>> Failures;
};

// The component as the main program sets it up, pointed at `base`, current version 2.0.13.128.
std::unique_ptr<TNetUpdater> MakeUpdater(const std::string& base, TEvents& events) {
  auto net = std::make_unique<TNetUpdater>();
  net->WebBaseForUpdateFiles = base;
  net->ControlFile = "update/movrana.htm";
  net->DaysBetweenCheck = 5;
  net->SaveKey = kKey;
  // Short, so that a silent server ends a check quickly, and part of the failure text expected in
  // AnswersOfTheServer. Tests that must not run into the timeout raise it.
  net->TimeoutMs = 400;
  net->SetCurrentVersion("2.0.13.128");
  // Leaves the flag as it was passed in, which lets the check go on;
  // RefusedPermissionFetchesNothing replaces this callback to set it to false.
  net->OnUpdateCheckRequest = [&events](bool&) { ++events.Requests; };
  net->OnUpdateCheckReport = [&events](bool newer) { events.Reports.push_back(newer); };
  net->OnUpdateCheckFailure = [&events](const std::string& reason, int32_t code) {
    events.Failures.emplace_back(reason, code);
  };
  return net;
}

// Runs one check to its end.
void RunCheck(TNetUpdater& net, bool forced) {
  net.Check(forced);
  // Holds straight after Check even when the check turns out not to be due, because that is
  // decided later. A failed ASSERT here leaves only this helper, not the test that called it.
  ASSERT_TRUE(net.Running());
  ASSERT_TRUE(apptest::SpinUntil([&] { return !net.Running(); }, 10000));
}

void Record(std::optional<double> lastCheck, const std::string& version) {
  TRegistryKey store(TRegistryScope::Machine);
  ASSERT_TRUE(store.OpenKey(kKey, true));
  // Without a time only the version is written, which leaves the store without a last check.
  if (lastCheck) store.WriteFloat("NetUpdate_LastCheck", *lastCheck);
  store.WriteString("NetUpdate_LastVersion", version);
}

std::optional<double> RecordedCheck() {
  TRegistryKey store(TRegistryScope::Machine);
  if (!store.OpenKeyReadOnly(kKey)) return std::nullopt;
  return store.ReadFloat("NetUpdate_LastCheck");
}

}  // namespace

TEST(NetUpdater, CompareVersionTexts) {
  struct TCase {
    const char* a;
    const char* b;
    int32_t result;
  };
  // The result is the difference of the first groups that differ, compared as numbers: 13 - 9 = 4
  // in the first case, 95 - 100 = -5 in the sixth. Missing groups count as 0, so "2.0" equals
  // "2.0.0". Spaces and letters drop out, which makes "1 0.2" equal to "10.2".
  const TCase cases[] = {
      {"2.0.13.128", "2.0.9.300", 4}, {"2.0", "2.0.0", 0},     {"2.1.0.5", "2.0.13.128", 1},
      {"1 0.2", "10.2", 0},           {"v2.0 beta", "2.0", 0}, {"2.0.0.95", "2.0.0.100", -5},
      {"", "", 0},                    {"3\t1", "0", 0},  // a tab makes the group no number
  };
  for (const auto& c : cases) EXPECT_EQ(CompareVersionTexts(c.a, c.b), c.result) << c.a << " / " << c.b;
}

TEST(NetUpdater, ControlFileLines) {
  struct TCase {
    std::vector<std::string> lines;
    const char* version;  // nullptr: no version
    double release;
  };
  // Times are days since 30 December 1899 with the time of day as a fraction: 31 January 2007 is
  // day 39113, and noon adds 0.5.
  const double january31 = QDate(1899, 12, 30).daysTo(QDate(2007, 1, 31)) + 0.5;
  // The first line that is not blank is used and later ones are ignored. It is either a dotted
  // version, optionally with a tab and a release time, or eight digits before "=", two for each
  // group: 02 01 00 05 gives 2.1.0.5. A date that does not exist costs only the release time,
  // which becomes 0, and not the version.
  const TCase cases[] = {
      {{"", "  2.1.0.5\t2007/01/31 12:00:00", "1.0"}, "2.1.0.5", january31},
      {{"02010005=anything"}, "2.1.0.5", 0},
      {{"2.1.0.5"}, "2.1.0.5", 0},
      {{"2.1.0.5\t2007/02/31 12:00:00"}, "2.1.0.5", 0},  // no such day
      {{"<!DOCTYPE html>", "2.1.0.5"}, nullptr, 0},       // the first line decides
      {{"<html lang=\"en\">"}, nullptr, 0},               // no hexadecimal number before "="
      {{"", "  "}, nullptr, 0},
  };
  for (const auto& c : cases) {
    const auto entry = ParseControlFile(c.lines);
    ASSERT_EQ(entry.has_value(), c.version != nullptr) << c.lines.back();
    if (!entry) continue;
    EXPECT_EQ(entry->Version, c.version);
    EXPECT_DOUBLE_EQ(entry->ReleaseTime, c.release);
  }
}

TEST(NetUpdater, AddressOfTheControlFile) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://host/dir/", "http://host/dir/update/movrana.htm"},
      {"http://host/dir", "http://host/dir/update/movrana.htm"},
      {"host/dir", "http://host/dir/update/movrana.htm"},
      {"https://host/", "https://host/update/movrana.htm"},
  };
  TNetUpdater net;
  net.ControlFile = "update/movrana.htm";
  for (auto [base, url] : cases) {
    net.WebBaseForUpdateFiles = base;
    EXPECT_EQ(net.ControlFileUrl(), url);
  }
}

TEST(NetUpdater, AnswersOfTheServer) {
  apptest::Application();
  struct TCase {
    const char* name;
    std::string answer;    // empty: the server never answers; "closed": nothing listens
    int32_t failureCode;   // -1: a report
    const char* reason;
  };
  // Code 100 marks an answer that arrived but is no usable control file, an HTTP refusal passes on
  // its status and text, and 0 means that no HTTP answer came. The "too large" body starts with a
  // valid newer version, so it is its 70008 bytes that get it refused.
  const TCase cases[] = {
      {"newer", TUpdateServer::Ok("2.1.0.5\t2007/01/31 12:00:00\r\n"), -1, ""},
      {"packed", TUpdateServer::Ok("02010005=published\n"), -1, ""},
      {"same", TUpdateServer::Ok("2.0.13.128\n"), -1, ""},
      {"empty body", TUpdateServer::Ok(""), 100, "Tx error: Irrelevant update data"},
      {"html page", TUpdateServer::Ok("<html>\n<body>2.5</body>\n"), 100, "Tx error: Irrelevant update data"},
      {"too large", TUpdateServer::Ok("2.1.0.5\n" + std::string(70000, 'x')), 100, "Tx error: Irrelevant update data"},
      {"not found", "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n", 404, "Not Found"},
      {"redirect", "HTTP/1.0 302 Found\r\nLocation: http://127.0.0.1:1/\r\nContent-Length: 0\r\n\r\n", 302, "Found"},
      {"closed port", "closed", 0, ""},
      {"silent", "", 0, "No answer from the update site within 400 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    apptest::TPrivateEnvironment environment;
    // Each case starts without a record, which makes even an unforced check due.
    TRegistryKey(TRegistryScope::Machine).DeleteKey(kKey);
    TUpdateServer server;
    server.Answer = c.answer;
    TEvents events;
    auto net = MakeUpdater(c.answer == "closed" ? "http://127.0.0.1:1/" : server.Base(), events);
    RunCheck(*net, false);
    EXPECT_EQ(events.Requests, 1);
    if (c.failureCode < 0) {
      ASSERT_EQ(events.Reports.size(), 1u);
      EXPECT_TRUE(events.Failures.empty());
      // The tolerance of 0.01 day is a little over 14 minutes.
      EXPECT_NEAR(*RecordedCheck(), NowAsDateTime(), 0.01);
      TRegistryKey store(TRegistryScope::Machine);
      ASSERT_TRUE(store.OpenKeyReadOnly(kKey));
      EXPECT_EQ(store.ReadString("NetUpdate_LastVersion"), "2.0.13.128");
      continue;
    }
    ASSERT_EQ(events.Failures.size(), 1u);
    EXPECT_EQ(events.Failures[0].second, c.failureCode);
    if (*c.reason) {
      EXPECT_EQ(events.Failures[0].first, c.reason);
    } else {
      // The wording for a refused connection is not fixed here; it only must not be empty.
      EXPECT_FALSE(events.Failures[0].first.empty());
    }
    EXPECT_TRUE(events.Reports.empty());
    // A failed check is retried at the next start.
    EXPECT_FALSE(RecordedCheck().has_value());
    if (c.failureCode == 302) {
      EXPECT_EQ(server.Connections, 1);  // the redirect is not followed
    }
  }
}

TEST(NetUpdater, ReportNamesTheLatestVersionAndItsReleaseTime) {
  apptest::Application();
  apptest::TPrivateEnvironment environment;
  TUpdateServer server;
  server.Answer = TUpdateServer::Ok("2.1.0.5\t2007/01/31 12:00:00\n");
  TEvents events;
  auto net = MakeUpdater(server.Base(), events);
  RunCheck(*net, false);
  ASSERT_EQ(events.Reports, std::vector<bool>{true});
  EXPECT_EQ(net->LatestVersion(), "2.1.0.5");
  EXPECT_DOUBLE_EQ(net->ReleaseTime(), QDate(1899, 12, 30).daysTo(QDate(2007, 1, 31)) + 0.5);
  EXPECT_THAT(server.Request, HasSubstr("GET /update/movrana.htm HTTP/1."));
  EXPECT_THAT(server.Request, ::testing::Not(HasSubstr("Cookie")));
  server.Answer = TUpdateServer::Ok("02010005=x\n");
  // Forced, because the first run has just recorded a check and the next would not be due for five
  // days.
  RunCheck(*net, true);
  EXPECT_EQ(net->LatestVersion(), "2.1.0.5");
  // The packed form carries no date, so the release time of the previous answer must be cleared
  // and not kept.
  EXPECT_EQ(net->ReleaseTime(), 0);
}

TEST(NetUpdater, ChecksOnlyWhenDue) {
  apptest::Application();
  struct TCase {
    const char* name;
    std::optional<double> daysAgo;
    const char* recordedVersion;
    bool forced;
    bool asks;
  };
  // The interval is 5 days and its end is included: 4 days is too early, 5 is due. A recorded
  // version other than the running one makes the check due at once, and so does a forced check.
  const TCase cases[] = {
      {"4 days, same version", 4.0, "2.0.13.128", false, false},
      {"5 days, same version", 5.0, "2.0.13.128", false, true},
      {"1 day, version changed", 1.0, "2.0.9.300", false, true},
      {"4 days, asked for", 4.0, "2.0.13.128", true, true},
      {"never checked", std::nullopt, "", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    apptest::TPrivateEnvironment environment;
    TRegistryKey(TRegistryScope::Machine).DeleteKey(kKey);
    // The extra 0.01 day puts the "5 days" case clearly past the limit, so rounding cannot decide
    // it, and leaves "4 days" at 4.01, well below. The case that was never checked writes nothing
    // at all.
    if (c.daysAgo || *c.recordedVersion) Record(c.daysAgo ? std::optional(NowAsDateTime() - *c.daysAgo - 0.01) : std::nullopt, c.recordedVersion);
    TUpdateServer server;
    server.Answer = TUpdateServer::Ok("2.0.13.128\n");
    TEvents events;
    auto net = MakeUpdater(server.Base(), events);
    RunCheck(*net, c.forced);
    EXPECT_EQ(events.Requests, c.asks ? 1 : 0);
    EXPECT_EQ(server.Connections, c.asks ? 1 : 0);
  }
}

TEST(NetUpdater, RefusedPermissionFetchesNothing) {
  apptest::Application();
  apptest::TPrivateEnvironment environment;
  TUpdateServer server;
  server.Answer = TUpdateServer::Ok("2.1.0.5\n");
  TEvents events;
  auto net = MakeUpdater(server.Base(), events);
  // Replaces the callback from MakeUpdater, so it has to count the request itself.
  net->OnUpdateCheckRequest = [&](bool& allow) {
    ++events.Requests;
    allow = false;
  };
  // Even a forced check has to ask. A refusal ends it quietly, with neither a report nor a
  // failure.
  RunCheck(*net, true);
  EXPECT_EQ(events.Requests, 1);
  EXPECT_EQ(server.Connections, 0);
  EXPECT_TRUE(events.Reports.empty() && events.Failures.empty());
}

TEST(NetUpdater, ManualCheckWhileOneRunsIsIgnored) {
  apptest::Application();
  apptest::TPrivateEnvironment environment;
  TUpdateServer server;  // silent
  TEvents events;
  auto net = MakeUpdater(server.Base(), events);
  net->Check(false);
  // Waiting for the connection makes sure that the first check is in the middle of its request
  // when the second is asked for.
  ASSERT_TRUE(apptest::SpinUntil([&] { return server.Connections == 1; }));
  net->Check(true);
  ASSERT_TRUE(apptest::SpinUntil([&] { return !net->Running(); }, 10000));
  // The second call is dropped, not queued: one request, one connection and the single failure
  // from the first check's timeout.
  EXPECT_EQ(events.Requests, 1);
  EXPECT_EQ(events.Failures.size(), 1u);
  EXPECT_EQ(server.Connections, 1);
}

TEST(NetUpdater, ClosingWhileTheServerIsSilentIsPrompt) {
  apptest::Application();
  apptest::TPrivateEnvironment environment;
  TUpdateServer server;  // silent
  TEvents events;
  auto net = MakeUpdater(server.Base(), events);
  // With a minute to go, the timeout cannot be what ends the check; the destructor has to stop it.
  net->TimeoutMs = 60000;
  net->Check(false);
  ASSERT_TRUE(apptest::SpinUntil([&] { return server.Connections == 1; }));
  QElapsedTimer clock;
  clock.start();
  net.reset();
  EXPECT_LT(clock.elapsed(), 1000);
  // Stopping a check by closing is not a failure, so no callback may arrive.
  EXPECT_TRUE(events.Failures.empty());
}

// The threads of this process, as the kernel counts them.
int ThreadCount() {
  std::ifstream status("/proc/self/status");
  // The line reads "Threads:", a tab and the number. The label is 8 characters long, and stoi
  // skips the tab.
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// A close whose other events take long enough for the check thread to end meanwhile: the thread's
// queued finish is delivered while the destructor still waits for it.
TEST(NetUpdater, ClosingWhileTheThreadEndsDuringOtherEvents) {
  apptest::Application();
  apptest::TPrivateEnvironment environment;
  TUpdateServer server;  // silent
  TEvents events;
  // Taken before the updater exists, so a higher count later means that the check thread is still
  // there.
  const int threadsBefore = ThreadCount();
  auto net = MakeUpdater(server.Base(), events);
  net->TimeoutMs = 60000;
  net->Check(false);
  ASSERT_TRUE(apptest::SpinUntil([&] { return server.Connections == 1; }));
  QObject context;
  bool slowEventRan = false;
  // Only queued here. No events are handled between this call and the reset below, so it can run
  // only inside the destructor's wait, which slowEventRan confirms. The loop in it gives up after
  // 500 rounds of 10 ms, about 5 seconds.
  QTimer::singleShot(0, &context, [&] {
    // Busy without looking at events until the stopped thread is gone, then the events it left.
    for (int i = 0; i < 500 && ThreadCount() > threadsBefore; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    QCoreApplication::processEvents();
    slowEventRan = true;
  });
  net.reset();
  EXPECT_TRUE(slowEventRan);
  EXPECT_TRUE(events.Failures.empty());
}

TEST(NetUpdater, UnwritableRecordFailsOnlyTheManualCheck) {
  apptest::Application();
  apptest::TPrivateEnvironment environment;
  testsupport::TTempDir dir;
  testsupport::WriteTextFile(dir / "file", "");
  // A store below a plain file cannot be created, whoever runs the test.
  setenv("MOVRANA_REGISTRY_DIR", (dir / "file" / "registry").c_str(), 1);
  TUpdateServer server;
  server.Answer = TUpdateServer::Ok("2.1.0.5\n");
  // The automatic check ends without a word when its record cannot be written, while the one the
  // user asked for reports a failure that names the key.
  for (bool forced : {false, true}) {
    TEvents events;
    auto net = MakeUpdater(server.Base(), events);
    RunCheck(*net, forced);
    EXPECT_EQ(events.Failures.size(), forced ? 1u : 0u);
    if (forced) {
      EXPECT_THAT(events.Failures[0].first, HasSubstr("Software\\ORV\\Movrana\\NetUpdate"));
    }
    // The record is tried before permission is asked, so neither the user nor the server is
    // troubled by a check that cannot be recorded.
    EXPECT_EQ(events.Requests, 0);
  }
  EXPECT_EQ(server.Connections, 0);
}

TEST(NetUpdater, PublisherModeListsANewerVersionOnTop) {
  apptest::Application();
  testsupport::TTempDir dir;
  TNetUpdater net;
  net.ControlFile = "update/movrana.htm";
  net.SetProgramFolder(dir.path().string());
  std::vector<std::string> messages;
  net.OnMessage = [&](const std::string& text) { messages.push_back(text); };
  const auto file = dir / "update" / "movrana.htm";

  net.SetCurrentVersion("2.0.13.128");
  net.WriteControlFile();  // no file yet: created
  ASSERT_TRUE(std::filesystem::exists(file));
  const std::string first = testsupport::ReadWholeFile(file);
  EXPECT_THAT(first, ::testing::MatchesRegex("2\\.0\\.13\\.128\t[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\n"));

  net.WriteControlFile();  // same version: unchanged
  EXPECT_EQ(testsupport::ReadWholeFile(file), first);
  // Only the second call gave a message; creating the file was silent.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "Current version (2.0.13.128) is lower or equal to the latest version stored in the update file "
                         "(2.0.13.128) - Update file not modified");

  net.SetCurrentVersion("2.1.0.5");
  net.WriteControlFile();
  const std::string second = testsupport::ReadWholeFile(file);
  EXPECT_EQ(second.substr(0, 8), "2.1.0.5\t");
  // The new line goes in front and the old content follows byte for byte. The reader takes the
  // first line, so the newest version has to be on top.
  EXPECT_EQ(second.substr(second.find('\n') + 1), first);
  // Reads the written line back with the updater's own parser, so that the writing and reading
  // sides cannot drift apart.
  EXPECT_EQ(ParseControlFile({second.substr(0, second.find('\n'))})->Version, "2.1.0.5");
}
