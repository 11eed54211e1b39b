/*
 * Looks up the latest published version over HTTP and compares it with the program's own, without
 * blocking the user interface. Check starts a TWebUpdateRequester, which waits until the main
 * event loop answers and then calls RunCheck on its own thread: read the record, ask permission,
 * fetch, parse, store, report. Dialogs, event handlers and results go through OnMainThread, which
 * makes the thread wait, so the main thread must keep its event loop turning until the thread has
 * ended. WriteControlFile is the other end of the exchange and writes a line in the format that
 * ParseControlFile reads.
 */
#include "app/update/C_NetUpdater.h"

#include "Common/C_VersionInfo.h"
#include "Common/U_Format.h"
#include "Common/Various_utils.h"
#include "platform/TRegistryStore.h"

#include <QCoreApplication>
#include <QDate>
#include <QEventLoop>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSemaphore>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

namespace fs = std::filesystem;

namespace {

constexpr const char* kLastCheckValue = "NetUpdate_LastCheck";
constexpr const char* kLastVersionValue = "NetUpdate_LastVersion";
constexpr const char* kIrrelevantData = "Tx error: Irrelevant update data";
constexpr int kIdleWaitMs = 5000;

std::string Trim(const std::string& text) {
  size_t first = 0, last = text.size();
  while (first < last && static_cast<unsigned char>(text[first]) <= ' ') ++first;
  while (last > first && static_cast<unsigned char>(text[last - 1]) <= ' ') --last;
  return text.substr(first, last - first);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The next group of digits, blanks and tabs from `pos`, blanks dropped; nothing when the text is used up.
std::optional<int64_t> NextVersionGroup(const std::string& text, size_t& pos) {
  auto inGroup = [](char c) { return IsDigit(c) || c == ' ' || c == '\t'; };
  while (pos < text.size() && !inGroup(text[pos])) ++pos;
  if (pos >= text.size()) return std::nullopt;
  std::string group;
  for (; pos < text.size() && inGroup(text[pos]); ++pos)
    if (text[pos] != ' ') group += text[pos];
  int32_t value = 0;
  auto [end, error] = std::from_chars(group.data(), group.data() + group.size(), value);
  // A tab stays in the group and stops the parse early, and a number above 2147483647 overflows;
  // both count as 0, as does a group of blanks alone.
  return error == std::errc() && end == group.data() + group.size() ? value : 0;
}

// "YYYY/MM/DD HH:NN:SS" read by fixed positions; 0 when they form no valid date and time.
TDateTime ReleaseTimeFromText(const std::string& text) {
  auto number = [&](size_t at, size_t length) -> int {
    // -1 marks a field that is cut off or holds a non-digit. A text with a date alone thus gives
    // hour -1, which fails the check below, and the result is 0.
    if (at + length > text.size()) return -1;
    int value = 0;
    for (size_t i = at; i < at + length; ++i) {
      if (!IsDigit(text[i])) return -1;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  const QDate date(number(0, 4), number(5, 2), number(8, 2));
  const int hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  if (!date.isValid() || !QTime::isValid(hour, minute, second)) return 0;
  // Days since 30 December 1899 with the time as a fraction: "1900/01/01 12:00:00" gives 2 + 43200
  // / 86400 = 2.5.
  return static_cast<double>(QDate(1899, 12, 30).daysTo(date)) + (hour * 3600 + minute * 60 + second) / 86400.0;
}

bool HasScheme(const std::string& url) { return std::regex_search(url, std::regex("^[A-Za-z][A-Za-z0-9+.-]*://")); }

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

// Same layout as ReleaseTimeFromText reads, so that a written release time can be read back.
std::string LocalTimeStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
  return text;
}

// Runs `call` on the thread of `context` and waits for it.
template <typename F>
void OnMainThread(QObject* context, F call) {
  // The wait lets `call` capture the caller's locals by reference. Called from the context's own
  // thread it would deadlock, since that thread could not deliver the call it waits for.
  QMetaObject::invokeMethod(context, std::move(call), Qt::BlockingQueuedConnection);
}

// What one HTTP request gave: the status code and reason (0 and the client's error text when no answer
// came) and the body.
struct THttpAnswer {
  int Status = 0;
  std::string Reason;
  std::string Body;
  bool BodyTooLarge = false;
  bool Stopped = false;
};

// Runs one GET on the calling thread, with a manager and an event loop local to it. The loop ends
// at `finished`, which abort() also triggers, so the body cap, the deadline and the stop request
// all leave the same way.
THttpAnswer FetchOnce(const std::string& url, int timeoutMs, int64_t maxBody, const std::atomic<bool>& stop) {
  THttpAnswer answer;
  QNetworkAccessManager manager;
  QNetworkRequest request(QUrl(QString::fromStdString(url)));
  // A redirect is not followed: its 3xx status comes back as the answer, and RunCheck reports it
  // as a failure.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
  request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  std::unique_ptr<QNetworkReply> reply(manager.get(request));
  QByteArray body;
  bool timedOut = false;
  QEventLoop loop;
  QObject::connect(reply.get(), &QNetworkReply::readyRead, &loop, [&] {
    // Asking for one byte more than the cap tells a body of exactly maxBody bytes from a larger
    // one: with 65536 allowed, a 65537th byte sets BodyTooLarge.
    body += reply->read(maxBody + 1 - body.size());
    if (body.size() > maxBody) {
      answer.BodyTooLarge = true;
      reply->abort();
    }
  });
  QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
  QTimer deadline;
  deadline.setSingleShot(true);
  QObject::connect(&deadline, &QTimer::timeout, &loop, [&] {
    timedOut = true;
    reply->abort();
  });
  deadline.start(timeoutMs);
  QTimer stopPoll;
  // Stop() only sets a flag and cannot wake this loop, so the flag is polled every 20 ms.
  QObject::connect(&stopPoll, &QTimer::timeout, &loop, [&] {
    if (!stop) return;
    answer.Stopped = true;
    reply->abort();
  });
  stopPoll.start(20);
  // A reply that has already finished does not signal it again, so the loop would have nothing
  // left to end it.
  if (!reply->isFinished()) loop.exec();
  if (!answer.BodyTooLarge && body.size() <= maxBody) body += reply->read(maxBody + 1 - body.size());
  if (body.size() > maxBody) answer.BodyTooLarge = true;
  if (timedOut) {
    answer.Reason = Format("No answer from the update site within %d ms", timeoutMs);
    return answer;
  }
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  // Without a status code no HTTP answer came, as with a failed name lookup or a refused
  // connection.
  if (status.isValid()) {
    answer.Status = status.toInt();
    answer.Reason = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString().toStdString();
  } else {
    answer.Reason = reply->errorString().toStdString();
  }
  answer.Body = body.toStdString();
  return answer;
}

}  // namespace

int32_t CompareVersionTexts(const std::string& a, const std::string& b) {
  size_t posA = 0, posB = 0;
  for (;;) {
    const auto groupA = NextVersionGroup(a, posA);
    const auto groupB = NextVersionGroup(b, posB);
    // The loop goes on until both texts are used up, with a missing group counting as 0: "2.0"
    // equals "2.0.0", and an empty text is lower than "1.0".
    if (!groupA && !groupB) return 0;
    const int64_t difference = groupA.value_or(0) - groupB.value_or(0);
    if (difference != 0) return static_cast<int32_t>(std::clamp<int64_t>(difference, INT32_MIN, INT32_MAX));
  }
}

std::optional<TControlFileEntry> ParseControlFile(const std::vector<std::string>& lines) {
  for (const std::string& raw : lines) {
    const std::string line = Trim(raw);
    if (line.empty()) continue;
    TControlFileEntry entry;
    if (const size_t equals = line.find('='); equals != std::string::npos) {
      // A packed version in hexadecimal; anything else before the "=" names no version.
      const std::string hex = Trim(line.substr(0, equals));
      uint32_t packed = 0;
      auto [end, error] = std::from_chars(hex.data(), hex.data() + hex.size(), packed, 16);
      // The whole text before the "=" must be hexadecimal digits without a "0x" prefix. An HTML
      // tag with an attribute ends here, since its opening bracket is no such digit.
      if (hex.empty() || error != std::errc() || end != hex.data() + hex.size()) return std::nullopt;
      entry.Version = PackedVersionToText(packed);
      return entry;
    }
    const size_t tab = line.find('\t');
    entry.Version = tab == std::string::npos ? line : Trim(line.substr(0, tab));
    // A line without a single digit (an HTML page, say) is no version.
    if (std::none_of(entry.Version.begin(), entry.Version.end(), IsDigit)) return std::nullopt;
    // The line is trimmed, so a tab in it has text after it. The stamp is 19 characters long; the
    // 20th allows for one blank before it.
    if (tab != std::string::npos) entry.ReleaseTime = ReleaseTimeFromText(Trim(line.substr(tab + 1, 20)));
    return entry;
  }
  return std::nullopt;
}

TNetUpdater::TNetUpdater(QObject* owner) : QObject(owner) {
  std::error_code error;
  m_programFolder = fs::read_symlink("/proc/self/exe", error).parent_path().string();
}

TNetUpdater::~TNetUpdater() {
  if (!m_requester) return;
  // From now on AskPermission refuses and Report and Fail return at once, so a waiting thread is
  // released without a dialog or an event handler.
  m_closing = true;
  // The thread is this destructor's alone from here: the queued finish that the events below may
  // deliver finds no thread to end and delete.
  std::unique_ptr<TWebUpdateRequester> requester = std::move(m_requester);
  requester->Stop();
  // The thread may wait for one of the events: they must still be delivered.
  while (!requester->isFinished()) {
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  requester->wait();
}

// The name is tried as given first, so a relative one is looked up in the working folder before
// the program's folder.
void TNetUpdater::SetVersionFileName(const std::string& name) {
  m_versionFileName = name;
  std::error_code error;
  if (name.empty()) {
    m_currentVersion = ProgramFileVersion();
  } else if (fs::exists(name, error)) {
    m_currentVersion = TVersionInfo(name).FileVersion();
  } else if (const fs::path beside = fs::path(m_programFolder) / name; fs::exists(beside, error)) {
    m_versionFileName = beside.string();
    m_currentVersion = TVersionInfo(m_versionFileName).FileVersion();
  } else {
    m_currentVersion.clear();
  }
}

std::string TNetUpdater::ControlFileUrl() const {
  std::string url = WebBaseForUpdateFiles;
  if (url.empty() || url.back() != '/') url += '/';
  url += ControlFile;
  if (!HasScheme(url)) url = "http://" + url;
  return url;
}

void TNetUpdater::Check(bool forced) {
  // A requester that still exists means a check is under way; refusing a second one also keeps
  // m_forced unchanged while the thread reads it.
  if (WebBaseForUpdateFiles.empty() || ControlFile.empty() || SaveKey.empty() || m_requester) return;
  m_forced = forced;
  m_requester = std::make_unique<TWebUpdateRequester>(*this);
  // Connected before the start so that a thread that ends at once is not missed, and queued so
  // that the thread object is deleted on the main thread and not by itself.
  connect(m_requester.get(), &QThread::finished, this, &TNetUpdater::RequesterEnded, Qt::QueuedConnection);
  m_requester->start(QThread::LowestPriority);
}

void TNetUpdater::RequesterEnded() {
  if (!m_requester || !m_requester->isFinished()) return;
  // The signal is sent while the thread is still winding up, and a QThread must not be deleted
  // before it has fully ended.
  m_requester->wait();
  m_requester.reset();
}

bool TNetUpdater::OpenDownloadPage() { return ShellOpen(DownloadPage); }

bool TNetUpdater::AskPermission() {
  if (m_closing) return false;
  bool allow = true;
  if (OnUpdateCheckRequest) {
    OnUpdateCheckRequest(allow);
    return allow;
  }
  return QMessageBox::question(nullptr, QCoreApplication::applicationName(),
                               "Do you want to check Internet for an updated version ? ") == QMessageBox::Yes;
}

void TNetUpdater::Report(bool newer) {
  if (m_closing) return;
  if (OnUpdateCheckReport) {
    OnUpdateCheckReport(newer);
    return;
  }
  if (newer && QMessageBox::question(nullptr, QCoreApplication::applicationName(),
                                     "An updated version is available on Internet. \nDo you want to open the download page ?") ==
                   QMessageBox::Yes)
    OpenDownloadPage();
}

// `code` is the HTTP status, 0 when no answer came or the record could not be opened, or
// kIrrelevantDataCode for an unusable body.
void TNetUpdater::Fail(const std::string& reason, int32_t code) {
  if (m_closing) return;
  if (OnUpdateCheckFailure) {
    OnUpdateCheckFailure(reason, code);
    return;
  }
  QMessageBox::critical(nullptr, QCoreApplication::applicationName(),
                        QString::fromStdString(Format("Unable to reach the Internet update site.\n%d : %s", code, reason)));
}

void TNetUpdater::RunCheck(TWebUpdateRequester& thread) {
  TRegistryKey store(TRegistryScope::Machine);
  if (!store.OpenKey(SaveKey, true)) {
    // Only an asked-for check says so; an automatic one ends quietly.
    if (m_forced) {
      const std::string reason = "The update record \"" + SaveKey + "\" cannot be written: " + store.LastError();
      OnMainThread(this, [this, reason] { Fail(reason, 0); });
    }
    return;
  }
  // CheckOnFirstLaunch decides only while no earlier check is recorded.
  bool due = CheckOnFirstLaunch;
  if (const auto lastCheck = store.ReadFloat(kLastCheckValue)) {
    const std::string lastVersion = store.ReadString(kLastVersionValue).value_or("");
    // Whole days in either direction: with DaysBetweenCheck at 5, 4.9 days give 4 and are not due,
    // while a last check dated 6 days ahead, after the clock was set back, is due.
    const double days = std::trunc(std::fabs(NowAsDateTime() - *lastCheck));
    due = days >= DaysBetweenCheck || (CheckIfVersionChange && lastVersion != m_currentVersion);
  }
  // Being asked for overrides the interval, but not the permission below.
  if (!due && !m_forced) return;
  bool allowed = false;
  OnMainThread(this, [this, &allowed] { allowed = AskPermission(); });
  if (!allowed || thread.Stopping()) return;

  const THttpAnswer answer = FetchOnce(ControlFileUrl(), TimeoutMs, kMaxBodyBytes, thread.StopFlag());
  if (answer.Stopped) return;
  if (answer.Status != 200) {
    OnMainThread(this, [this, &answer] { Fail(answer.Reason, answer.Status); });
    return;
  }
  // An oversized body was cut off, so it is refused without being parsed.
  const auto entry = answer.BodyTooLarge ? std::nullopt : ParseControlFile(SplitLines(answer.Body));
  if (!entry) {
    OnMainThread(this, [this] { Fail(kIrrelevantData, kIrrelevantDataCode); });
    return;
  }
  // Recorded only after a usable answer: a refused or failed check leaves the old record, so an
  // overdue check stays due.
  store.WriteFloat(kLastCheckValue, NowAsDateTime());
  store.WriteString(kLastVersionValue, m_currentVersion);
  const bool newer = CompareVersionTexts(entry->Version, m_currentVersion) > 0;
  // Results are set on the main thread and before Report, so that a handler finds them in place.
  OnMainThread(this, [this, &entry, newer] {
    m_latestVersion = entry->Version;
    m_releaseTime = entry->ReleaseTime;
    m_newerAvailable = newer;
    Report(newer);
  });
}

void TNetUpdater::WriteControlFile() {
  const fs::path file = fs::path(m_programFolder) / ControlFile;
  std::vector<std::string> lines;
  {
    // The old content is read in full before the file is opened for writing below, which empties
    // it. A missing file gives no lines.
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
    }
  }
  const auto entry = ParseControlFile(lines);
  const std::string latest = entry ? entry->Version : std::string();
  // Without a usable entry `latest` is empty and compares as zeros. An equal version changes
  // nothing, so a repeated run adds no second line.
  if (CompareVersionTexts(m_currentVersion, latest) <= 0) {
    const std::string text = Format(
        "Current version (%s) is lower or equal to the latest version stored in the update file (%s) - Update file not modified",
        m_currentVersion, latest);
    if (OnMessage) OnMessage(text);
    else QMessageBox::information(nullptr, QCoreApplication::applicationName(), QString::fromStdString(text));
    return;
  }
  // Placed first because ParseControlFile takes the first non-empty line; older releases stay
  // below it.
  lines.insert(lines.begin(), m_currentVersion + "\t" + LocalTimeStamp());
  std::error_code error;
  fs::create_directories(file.parent_path(), error);
  std::ofstream out(file, std::ios::trunc);
  for (const auto& line : lines) out << line << '\n';
}

std::unique_ptr<TNetUpdater> CreateProgramNetUpdate() {
  auto net = std::make_unique<TNetUpdater>();
  net->ControlFile = "update/movrana.htm";
  net->DaysBetweenCheck = 5;
  net->SaveKey = "Software\\ORV\\Movrana\\NetUpdate";
  // The running program's own version (the program file's).
  net->SetVersionFileName("");
  TRegistryKey store(TRegistryScope::Machine);
  // A key that cannot be opened, or a value that is absent, leaves the default address.
  if (store.OpenKeyReadOnly(net->SaveKey)) {
    if (auto base = store.ReadString("WebBaseForUpdateFiles")) net->WebBaseForUpdateFiles = *base;
    if (auto page = store.ReadString("DownloadPage")) net->DownloadPage = *page;
  }
  return net;
}

void TWebUpdateRequester::run() {
  try {
    // One pass once the program's event loop is idle: a queued call it has answered.
    while (!m_stop) {
      // Shared with the queued call, which may run after this pass has given up waiting and must
      // still find the semaphore.
      auto answered = std::make_shared<QSemaphore>();
      QMetaObject::invokeMethod(&m_owner, [answered] { answered->release(); }, Qt::QueuedConnection);
      bool idle = false;
      // Waits in steps of 50 ms, at most 100 of them for the 5000 ms, so that Stop() is noticed
      // quickly.
      for (int waited = 0; waited < kIdleWaitMs && !m_stop && !idle; waited += 50) idle = answered->tryAcquire(1, 50);
      if (!idle) continue;
      m_owner.RunCheck(*this);
      break;
    }
  } catch (const std::exception&) {
    // Nothing may leave the thread; the next start checks again.
  }
}
