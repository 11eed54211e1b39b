// Burn statistics of liborv_kro.so: a copy of the library loaded from a temporary folder burns into the
// emulated writer, and the record file beside it is read by an independent reader (a python3 script
// with its own RIPEMD-128) that checks every field and the seal. The report goes to a server on
// loopback that reads the form itself.

#include "engine/orv_kro.h"
#include "kro/KroTestHost.h"
#include "support/StatisticsStore.h"

#include "platform/TRegistryStore.h"
#include "support/DvdFolders.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <dlfcn.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

using testsupport::RunCommand;
using testsupport::TTempDir;
namespace fs = std::filesystem;

namespace {

// Shared with the engine: the text its record seal starts with.
constexpr const char* kRecordKey = "Movrana engine burn record seal, version one..";
// Shared with the engine: the text the report's signature starts with.
constexpr const char* kReportPrefix = "Movrana engine burn report sign..";
constexpr const char* kCleanBurn = "profile=1B;vendor=HP;product=DVD Writer 200n;revision=1.23";

using TFields = std::vector<std::pair<std::string, std::string>>;

// The request line and the form fields, in order, of one multipart POST; empty when it is not whole.
struct TReceivedForm {
  std::string requestLine;
  TFields fields;
};

std::optional<TReceivedForm> ParseForm(const QByteArray& request) {
  const qsizetype headerEnd = request.indexOf("\r\n\r\n");
  if (headerEnd < 0) return std::nullopt;
  const QByteArray header = request.left(headerEnd);
  const QByteArray body = request.mid(headerEnd + 4);
  qsizetype length = -1;
  QByteArray boundary;
  for (const QByteArray& line : header.split('\n')) {
    const QByteArray lower = line.trimmed().toLower();
    if (lower.startsWith("content-length:")) length = lower.mid(15).trimmed().toLongLong();
    if (const qsizetype at = lower.indexOf("boundary="); lower.startsWith("content-type:") && at >= 0)
      boundary = line.trimmed().mid(at + 9);
  }
  if (length < 0 || body.size() < length || boundary.isEmpty()) return std::nullopt;
  TReceivedForm form;
  form.requestLine = header.left(header.indexOf("\r\n")).toStdString();
  const QByteArray whole = body.left(length);
  const QByteArray delimiter = "--" + boundary;
  QList<QByteArray> parts;
  for (qsizetype at = whole.indexOf(delimiter); at >= 0;) {
    const qsizetype next = whole.indexOf(delimiter, at + delimiter.size());
    parts.push_back(whole.mid(at + delimiter.size(), next < 0 ? -1 : next - at - delimiter.size()));
    at = next;
  }
  for (const QByteArray& part : parts) {
    const qsizetype nameAt = part.indexOf("name=\"");
    const qsizetype valueAt = part.indexOf("\r\n\r\n");
    if (nameAt < 0 || valueAt < 0) continue;
    const qsizetype nameEnd = part.indexOf('"', nameAt + 6);
    QByteArray value = part.mid(valueAt + 4);
    if (value.endsWith("\r\n")) value.chop(2);
    form.fields.emplace_back(part.mid(nameAt + 6, nameEnd - nameAt - 6).toStdString(), value.toStdString());
  }
  return form;
}

// A loopback server that the private store points burn reports at: it reads one form and answers.
class TReportServer {
public:
  TReportServer() {
    m_listening = m_server.listen(QHostAddress::LocalHost);
    testsupport::SetStatisticsServer(("127.0.0.1:" + std::to_string(m_server.serverPort())).c_str());
    QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
      QTcpSocket* socket = m_server.nextPendingConnection();
      QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
        m_request += socket->readAll();
        if ((m_form = ParseForm(m_request))) {
          socket->write("HTTP/1.0 200 OK\r\n\r\n");
          socket->disconnectFromHost();
        }
      });
    });
  }
  bool Listening() const { return m_listening; }
  // Runs the event loop until a whole form came in (at most 20 s).
  const std::optional<TReceivedForm>& WaitForForm() {
    QElapsedTimer waiting;
    waiting.start();
    while (!m_form && waiting.elapsed() < 20000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return m_form;
  }
  std::string Request() const { return m_request.toStdString(); }
  // The received fields by name.
  std::map<std::string, std::string> Values() const {
    std::map<std::string, std::string> values;
    if (m_form)
      for (const auto& [name, text] : m_form->fields) values[name] = text;
    return values;
  }

private:
  QTcpServer m_server;
  bool m_listening = false;
  QByteArray m_request;
  std::optional<TReceivedForm> m_form;
};

// A local date-time as days since 1899-12-30.
double LocalDays(const QDateTime& when) {
  return double(QDate(1899, 12, 30).daysTo(when.date())) + when.time().msecsSinceStartOfDay() / 86400000.0;
}

bool HaveTools() {
  for (const char* t : {"ffmpeg", "dvdauthor", "python3"})
    if (!testsupport::ToolAvailable(t)) return false;
  return true;
}

// Root may write into any folder. For the length of a scope this thread obeys the folders' modes as
// any user does (threads it starts meanwhile inherit that): capabilities belong to a thread.
class TFolderModesObeyed {
public:
  TFolderModesObeyed() {
    if (geteuid() != 0) {
      m_obeyed = true;
      return;
    }
    if (syscall(SYS_capget, &m_header, m_saved) != 0) return;
    __user_cap_data_struct lowered[2] = {m_saved[0], m_saved[1]};
    lowered[0].effective &= ~(1u << CAP_DAC_OVERRIDE);
    m_obeyed = m_lowered = syscall(SYS_capset, &m_header, lowered) == 0;
  }
  ~TFolderModesObeyed() {
    if (m_lowered) syscall(SYS_capset, &m_header, m_saved);
  }
  TFolderModesObeyed(const TFolderModesObeyed&) = delete;
  TFolderModesObeyed& operator=(const TFolderModesObeyed&) = delete;
  bool Obeyed() const { return m_obeyed; }

private:
  __user_cap_header_struct m_header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct m_saved[2]{};
  bool m_obeyed = false, m_lowered = false;
};

// The exports of one loaded copy of the library.
struct TKroLibrary {
  void* handle = nullptr;
  decltype(Kro_Init)* Init = nullptr;
  decltype(Kro_Free)* Free = nullptr;
  decltype(Kro_RegisterCallback)* RegisterCallback = nullptr;
  decltype(Kro_SetDontAutoEject)* SetDontAutoEject = nullptr;
  decltype(Kro_SetSendWebStats)* SetSendWebStats = nullptr;
  decltype(Kro_StartWriting)* StartWriting = nullptr;

  explicit TKroLibrary(const fs::path& path) {
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return;
    Bind(Init, "Kro_Init");
    Bind(Free, "Kro_Free");
    Bind(RegisterCallback, "Kro_RegisterCallback");
    Bind(SetDontAutoEject, "Kro_SetDontAutoEject");
    Bind(SetSendWebStats, "Kro_SetSendWebStats");
    Bind(StartWriting, "Kro_StartWriting");
  }
  ~TKroLibrary() {
    if (handle) dlclose(handle);
  }
  TKroLibrary(const TKroLibrary&) = delete;
  TKroLibrary& operator=(const TKroLibrary&) = delete;
  template <typename F>
  void Bind(F*& function, const char* name) {
    function = reinterpret_cast<F*>(dlsym(handle, name));
  }
};

class KroStatistics : public testsupport::TTwoTitleSetSuite<HaveTools> {
protected:
  void SetUp() override {
    if (!HaveTools()) GTEST_SKIP() << "ffmpeg, dvdauthor or python3 missing";
    krotest::UsePrivateHost(m_dir.path());
    fs::create_directories(m_dir / "lib");
    fs::copy_file(testsupport::BinaryDir() / "liborv_kro.so", Library());
  }

  fs::path Library() const { return m_dir / "lib" / "liborv_kro.so"; }
  fs::path RecordFile() const { return m_dir / "lib" / "SDK_media_stats.log"; }

  static void Callback(KroHandle, uint32_t code, uintptr_t param, void* user) {
    auto* self = static_cast<KroStatistics*>(user);
    if (code == KRO_EVENT_FINISHED) {
      self->m_finished = true;
      self->m_result = int(param);
    }
  }

  // DVD-Video burns on the emulated writer through the loaded copy, one after the other with one
  // engine; the result of each code 9. `beforeFree` runs after the last code 9, before the engine is
  // freed.
  std::vector<int> Burns(TKroLibrary& kro, const std::string& settings, size_t count, bool send = true,
                         const std::function<void()>& beforeFree = {}) {
    setenv("MOVRANA_EMUWRITER", ("image=" + (m_dir / "disc.img").string() + ";" + settings).c_str(), 1);
    KroHandle engine = nullptr;
    EXPECT_EQ(kro.Init((testsupport::BinaryDir() / "emuwriter").c_str(), 0, &engine), 0);
    if (!engine) return {};
    kro.RegisterCallback(engine, &KroStatistics::Callback, this);
    kro.SetDontAutoEject(engine, 1);
    kro.SetSendWebStats(engine, send ? 1 : 0);
    std::vector<int> results;
    while (results.size() < count) {
      m_finished = false;
      m_result = -1;
      kro.StartWriting(engine, (*s_work / "fixed").c_str(), "MOVRANA_DVD");
      QEventLoop loop;
      QTimer poll;
      QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (m_finished) loop.quit();
      });
      poll.start(5);
      QTimer::singleShot(120000, &loop, &QEventLoop::quit);
      loop.exec();
      results.push_back(m_result);
    }
    if (beforeFree) beforeFree();
    QElapsedTimer freeing;
    freeing.start();
    kro.Free(engine);
    m_freeMs = freeing.elapsed();
    return results;
  }
  int Burn(TKroLibrary& kro, const std::string& settings, bool send = true,
           const std::function<void()>& beforeFree = {}) {
    const std::vector<int> results = Burns(kro, settings, 1, send, beforeFree);
    return results.empty() ? -1 : results.front();
  }

  // The independent reader's view of the file: "N.Field" -> value.
  std::map<std::string, std::string> ReadRecords(const fs::path& file) {
    const auto read = RunCommand({"python3", (testsupport::SourceDir() / "tests/kro/read_media_stats.py").string(),
                                  file.string(), kRecordKey});
    EXPECT_EQ(read.exitCode, 0) << read.output;
    std::map<std::string, std::string> fields;
    std::istringstream lines(read.output);
    for (std::string line; std::getline(lines, line);)
      if (const auto eq = line.find('='); eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
    return fields;
  }

  int32_t AttemptCount() {
    TRegistryKey store(TRegistryScope::Machine);
    if (!store.OpenKeyReadOnly("Software\\ORV\\KroSdk")) return 0;
    return store.ReadInteger("AttemptCount").value_or(0);
  }

  TTempDir m_dir;
  bool m_finished = false;
  int m_result = -1;
  qint64 m_freeMs = 0;
};

TEST_F(KroStatistics, TwoBurnsAppendTwoSealedRecordsBesideTheLibrary) {
  TKroLibrary kro(Library());
  ASSERT_TRUE(kro.handle && kro.Init && kro.StartWriting) << dlerror();
  // One engine, one reused record: the first burn meets a medium error it cannot recover from (17
  // refusals of the same WRITE), the second burn on the rewritable disc goes well.
  const std::vector<int> results =
      Burns(kro, "profile=1A;format_polls=0;vendor=HP;product=DVD Writer 200n;revision=1.23;"
                 "fault=2A skip=5 count=17 sense=03/0C/00", 2);
  ASSERT_EQ(results, (std::vector<int>{KRO_RESULT_WRITE_FAILED, KRO_RESULT_DONE}));
  ASSERT_EQ(fs::file_size(RecordFile()), 356u);
  EXPECT_EQ(AttemptCount(), 2);

  auto fields = ReadRecords(RecordFile());
  // What differs between the two burns.
  const std::map<std::string, std::string> expected = {
      {"0.AttemptCount", "1"},
      {"1.AttemptCount", "2"},
      {"0.WrittenSize", "160"},  // five WRITEs of 32 sectors went through, the sixth failed
      {"0.Success", "0"},
      {"1.Success", "1"},
      {"0.ErrorCode", "03 0C 00"},
      {"1.ErrorCode", ""},
  };
  for (const auto& [name, value] : expected) EXPECT_EQ(fields[name], value) << name;
  // What both share: the program, the medium, the write set-up and the seal.
  const std::map<std::string, std::string> shared = {
      {"SoftId", "SDK"},
      {"SoftVersion", MOVRANA_VERSION},
      {"UnitString", "HP      DVD Writer 200n 1.23"},
      {"MediaString", "MOVRANAE-R01-01"},
      {"MediaProfile", "26"},
      {"WriteSpeed", "11080"},
      {"WritingMode", "DVD+RW"},
      {"BusType", "UNKNOWN"},
      {"BurnDVD", "255"},
      {"Reserved", "0"},
      {"Sealed", "1"},
  };
  for (const char* n : {"0.", "1."})
    for (const auto& [name, value] : shared) EXPECT_EQ(fields[n + name], value) << n << name;
  EXPECT_EQ(fields["0.MediaHash"].size(), 32u);
  EXPECT_NE(fields["0.MediaHash"], std::string(32, '0'));
  EXPECT_EQ(fields["1.MediaHash"], fields["0.MediaHash"]);
  EXPECT_EQ(fields["1.BurnSize"], fields["0.BurnSize"]);
  EXPECT_EQ(fields["1.WrittenSize"], fields["1.BurnSize"]);
  EXPECT_GT(std::stoul(fields["0.BurnSize"]), 160u + 512u);
  // Start times are local days since 1899-12-30, within the test's run; durations are short and positive.
  const double now = LocalDays(QDateTime::currentDateTime());
  const double first = std::stod(fields["0.BurnDate"]), second = std::stod(fields["1.BurnDate"]);
  EXPECT_GT(first, now - 300.0 / 86400);
  EXPECT_LT(first, second);
  EXPECT_LE(second, now);
  for (const char* n : {"0.", "1."}) {
    const double duration = std::stod(fields[std::string(n) + "CompletionTime"]);
    EXPECT_GT(duration, 0.0) << n;
    EXPECT_LT(duration, 120.0 / 86400) << n;
  }

  // A changed byte breaks the seal.
  const fs::path changed = m_dir / "changed.log";
  fs::copy_file(RecordFile(), changed);
  {
    std::fstream file(changed, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(178 + 103);
    file.put('\x7F');
  }
  fields = ReadRecords(changed);
  EXPECT_EQ(fields["0.Sealed"], "1");
  EXPECT_EQ(fields["1.Sealed"], "0");
}

TEST_F(KroStatistics, TheReportPostsTheSignedFormToTheStoredServer) {
  TReportServer server;
  ASSERT_TRUE(server.Listening());
  TKroLibrary kro(Library());
  ASSERT_TRUE(kro.handle && kro.Init && kro.StartWriting) << dlerror();
  ASSERT_EQ(Burn(kro, kCleanBurn, true, [&] { server.WaitForForm(); }), KRO_RESULT_DONE);
  const auto& form = server.WaitForForm();
  ASSERT_TRUE(form) << server.Request();
  EXPECT_EQ(form->requestLine, "POST /data/mediastat.php HTTP/1.0");

  const std::vector<std::string> order = {"Sv", "SoftId", "SoftVersion", "UnitString", "Firmware", "MediaString",
                                          "MediaHash", "MediaProfile", "WriteSpeed", "BurnSize", "WrittenSize",
                                          "BurnDate", "CompletionTime", "Success", "WritingMode", "BusType",
                                          "ErrorCode", "BurnDVD", "KeyString"};
  std::vector<std::string> names;
  for (const auto& field : form->fields) names.push_back(field.first);
  ASSERT_EQ(names, order);
  auto value = server.Values();
  const auto record = ReadRecords(RecordFile());
  const std::map<std::string, std::string> expected = {
      {"Sv", "2"},          {"SoftId", "SDK"},         {"SoftVersion", MOVRANA_VERSION},
      {"UnitString", "HP      DVD Writer 200n "},      {"Firmware", "1.23"},
      {"MediaString", record.at("0.MediaString")},     {"MediaHash", record.at("0.MediaHash")},
      {"MediaProfile", "27"}, {"WriteSpeed", record.at("0.WriteSpeed")},
      {"BurnSize", record.at("0.BurnSize")},           {"WrittenSize", record.at("0.BurnSize")},
      {"Success", "1"},     {"WritingMode", record.at("0.WritingMode")},
      {"BusType", "UNKNOWN"}, {"ErrorCode", ""},       {"BurnDVD", "1"},
  };
  for (const auto& [name, text] : expected) EXPECT_EQ(value[name], text) << name;
  EXPECT_EQ(value["BurnDate"].size(), 19u) << value["BurnDate"];
  EXPECT_EQ(value["CompletionTime"].size(), 8u) << value["CompletionTime"];

  std::string signedText = std::string(kReportPrefix) + value["SoftId"] + value["SoftVersion"] + value["UnitString"] +
                           value["Firmware"] + value["MediaString"];
  for (size_t i = 6; i + 1 < form->fields.size(); ++i) signedText += form->fields[i].second;
  const QByteArray md5 = QCryptographicHash::hash(QByteArray::fromStdString(signedText), QCryptographicHash::Md5);
  EXPECT_EQ(value["KeyString"], md5.toHex().toUpper().toStdString());
}

TEST_F(KroStatistics, AWriteEndedBeforeItsFirstSectorRecordsAndReportsNothingWritten) {
  TReportServer server;
  ASSERT_TRUE(server.Listening());
  TKroLibrary kro(Library());
  ASSERT_TRUE(kro.handle && kro.Init && kro.StartWriting) << dlerror();
  // The drive refuses the very first WRITE with a sense that is not retried.
  ASSERT_EQ(Burn(kro, "profile=1B;fault=2A sense=03/02/00", true, [&] { server.WaitForForm(); }),
            KRO_RESULT_WRITE_FAILED);
  const auto record = ReadRecords(RecordFile());
  EXPECT_EQ(record.at("0.Success"), "-2");
  EXPECT_EQ(record.at("0.WrittenSize"), "0");
  EXPECT_GT(std::stoul(record.at("0.BurnSize")), 0u);
  EXPECT_EQ(record.at("0.ErrorCode"), "03 02 00");
  EXPECT_EQ(record.at("0.Sealed"), "1");
  std::ifstream file(RecordFile(), std::ios::binary);
  file.seekg(127);
  EXPECT_EQ(file.get(), 0xFE);

  ASSERT_TRUE(server.WaitForForm()) << server.Request();
  auto value = server.Values();
  EXPECT_EQ(value["Success"], "-2");
  EXPECT_EQ(value["WrittenSize"], "0");
  EXPECT_EQ(value["BurnSize"], record.at("0.BurnSize"));
  EXPECT_EQ(value["ErrorCode"], "03 02 00");
}

TEST_F(KroStatistics, AMediumWithoutIdentifierRecordsNull) {
  TKroLibrary kro(Library());
  ASSERT_TRUE(kro.handle && kro.Init && kro.StartWriting) << dlerror();
  // Neither the physical format information nor the ADIP names a maker or a media type.
  ASSERT_EQ(Burn(kro, "profile=1B;maker=;media_type="), KRO_RESULT_DONE);
  const auto record = ReadRecords(RecordFile());
  EXPECT_EQ(record.at("0.MediaString"), "NULL");
  EXPECT_EQ(record.at("0.MediaHash"), std::string(32, '0'));
  EXPECT_EQ(record.at("0.Success"), "1");
  EXPECT_EQ(record.at("0.Sealed"), "1");
}

TEST_F(KroStatistics, AReadOnlyLibraryFolderSendsTheRecordToTheDataFolder) {
  TKroLibrary kro(Library());
  ASSERT_TRUE(kro.handle && kro.Init && kro.StartWriting) << dlerror();
  const fs::path library = m_dir / "lib";
  fs::permissions(library, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                               fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  int result = -1;
  {
    TFolderModesObeyed obeyed;
    if (obeyed.Obeyed()) result = Burn(kro, kCleanBurn);
  }
  fs::permissions(library, fs::perms::owner_all);
  ASSERT_EQ(result, KRO_RESULT_DONE) << "the thread could not give up writing into read-only folders";
  EXPECT_FALSE(fs::exists(RecordFile()));
  const fs::path moved = m_dir / "data" / "Orv" / "SDK_media_stats.log";
  ASSERT_TRUE(fs::exists(moved));
  EXPECT_EQ(fs::file_size(moved), 178u);
  const auto record = ReadRecords(moved);
  EXPECT_EQ(record.at("0.AttemptCount"), "1");
  EXPECT_EQ(record.at("0.Success"), "1");
  EXPECT_EQ(record.at("0.Sealed"), "1");
}

TEST_F(KroStatistics, WithSendingOffNoConnectionIsMadeAndTheFileStillGrows) {
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
  testsupport::SetStatisticsServer(("127.0.0.1:" + std::to_string(server.serverPort())).c_str());
  TKroLibrary kro(Library());
  ASSERT_TRUE(kro.handle && kro.Init && kro.StartWriting) << dlerror();
  bool connected = false;
  ASSERT_EQ(Burn(kro, kCleanBurn, false,
                 [&] { connected = server.hasPendingConnections() || server.waitForNewConnection(1000); }),
            KRO_RESULT_DONE);
  EXPECT_FALSE(connected);
  EXPECT_EQ(fs::file_size(RecordFile()), 178u);
}

TEST_F(KroStatistics, AServerThatNeverAnswersDelaysNeitherTheEndNorTheFree) {
  // Connections complete in the kernel's backlog and are never read nor answered.
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
  testsupport::SetStatisticsServer(("127.0.0.1:" + std::to_string(server.serverPort())).c_str());
  TKroLibrary kro(Library());
  ASSERT_TRUE(kro.handle && kro.Init && kro.StartWriting) << dlerror();
  bool connected = false;
  bool stillWaiting = false;
  ASSERT_EQ(Burn(kro, kCleanBurn, true,
                 [&] {
                   connected = server.hasPendingConnections() || server.waitForNewConnection(4000);
                   if (!connected) return;
                   QTcpSocket* socket = server.nextPendingConnection();
                   socket->waitForReadyRead(500);
                   stillWaiting = !socket->waitForDisconnected(200);
                 }),
            KRO_RESULT_DONE);
  // After code 9 the report still waits for its answer (a report sent before code 9 would have timed
  // out and closed), and freeing abandons it instead of waiting out its 5 s.
  ASSERT_TRUE(connected);
  EXPECT_TRUE(stillWaiting);
  EXPECT_LT(m_freeMs, 2000);
  EXPECT_EQ(fs::file_size(RecordFile()), 178u);
}

}  // namespace
