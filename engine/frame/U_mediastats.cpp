/*
 * Turns the data of one burn into a 178-byte record appended to a log file and a list of form
 * fields posted to a server. Sealed and ReportFields read the same entry and cut its texts to the
 * same widths, so a long text ends alike in both. Within an entry only the error code is guarded
 * by a lock. The reporter queues field lists under m_lock and one worker posts them in turn until
 * the destructor sets m_stopping.
 */
#include "engine/frame/U_mediastats.h"

#include "Common/U_Format.h"
#include "engine/drive/U_MmcPages.h"
#include "engine/frame/Various_utils.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDateTime>

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

namespace {

// Fed to the record's digest before the record bytes; readers of the file share it.
constexpr char kRecordKey[] = "Movrana engine burn record seal, version one..";
static_assert(sizeof kRecordKey - 1 == 46);
// Begins the text the report's signature is computed over; the receiving side shares it.
constexpr char kReportPrefix[] = "Movrana engine burn report sign..";
static_assert(sizeof kReportPrefix - 1 == 33);

constexpr size_t kSealedBytes = 162;

// The type of the argument sets how many bytes are written, so changing a field's type changes the
// layout. memcpy also serves odd offsets such as 99, where a direct store would be misaligned.
template <typename T>
void PutLittle(TMediaStatEntry::TRecord& r, size_t at, T value) {
  uint8_t bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));  // the record is little-endian, as this machine
  std::memcpy(&r[at], bytes, sizeof(T));
}

// A length byte and at most `width` characters.
void PutText(TMediaStatEntry::TRecord& r, size_t at, const std::string& text, size_t width) {
  // A slot takes width + 1 bytes: writingMode at 128 with width 12 ends at 140, and busType starts
  // at 141. Bytes after a short text keep the zeros Sealed starts with.
  const size_t length = std::min(text.size(), width);
  r[at] = uint8_t(length);
  std::memcpy(&r[at + 1], text.data(), length);
}

std::string Stored(const std::string& text, size_t width) { return text.substr(0, std::min(text.size(), width)); }

// Days since 1899-12-30 as "YYYY-MM-DD HH:NN:SS".
std::string DateTimeText(TDateTime days) {
  // floor keeps the time of day from going negative for dates before day 0. 2.25 gives day 2 and
  // 21600000 ms, hence 1900-01-01 06:00:00; a fraction that rounds up to a full day is carried
  // into the next date by addMSecs.
  const qint64 whole = qint64(std::floor(days));
  const qint64 ms = std::llround((days - double(whole)) * 86400000.0);
  const QDateTime when(QDate(1899, 12, 30).addDays(whole), QTime(0, 0), Qt::UTC);
  return when.addMSecs(ms).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toStdString();
}

std::string DurationText(TDateTime days) {
  // Hours do not wrap at a day: 1.5 days are 129600 s, shown as 36:00:00. A negative duration
  // shows as 00:00:00.
  const int64_t seconds = std::max<int64_t>(0, std::llround(days * 86400.0));
  return Format("%.2d:%.2d:%.2d", int(seconds / 3600), int(seconds / 60 % 60), int(seconds % 60));
}

}  // namespace

TMediaStatEntry::TMediaStatEntry(const TMediaStatEntry& other) { *this = other; }

// Written by hand because the mutex cannot be copied; a new field must be added here too, or
// copies lose it.
TMediaStatEntry& TMediaStatEntry::operator=(const TMediaStatEntry& other) {
  if (this == &other) return *this;
  attemptCount = other.attemptCount;
  softId = other.softId;
  softVersion = other.softVersion;
  unitString = other.unitString;
  mediaString = other.mediaString;
  mediaHash = other.mediaHash;
  mediaProfile = other.mediaProfile;
  writeSpeed = other.writeSpeed;
  burnSize = other.burnSize;
  writtenSize = other.writtenSize;
  burnDate = other.burnDate;
  completionTime = other.completionTime;
  success = other.success;
  writingMode = other.writingMode;
  busType = other.busType;
  burnDvd = other.burnDvd;
  // ErrorCode takes and releases the other entry's lock before this one's is taken, so two threads
  // copying entries into each other cannot deadlock.
  const std::string error = other.ErrorCode();
  std::lock_guard lock(m_errorLock);
  m_errorCode = error;
  return *this;
}

void TMediaStatEntry::SetErrorCode(uint8_t key, uint8_t asc, uint8_t ascq) {
  std::lock_guard lock(m_errorLock);
  if (m_errorCode.empty()) m_errorCode = Format("%.2X %.2X %.2X", key, asc, ascq);
}

void TMediaStatEntry::ClearErrorCode() {
  std::lock_guard lock(m_errorLock);
  m_errorCode.clear();
}

std::string TMediaStatEntry::ErrorCode() const {
  std::lock_guard lock(m_errorLock);
  return m_errorCode;
}

std::string TMediaStatEntry::MediaHashText() const {
  std::string text;
  for (uint8_t b : mediaHash) text += Format("%.2X", b);
  return text;
}

TMediaStatEntry::TRecord TMediaStatEntry::Sealed() const {
  TRecord r{};
  PutLittle(r, 0, attemptCount);
  PutText(r, 4, softId, 3);
  PutText(r, 8, softVersion, 28);
  PutText(r, 37, unitString, 28);
  PutText(r, 66, mediaString, 16);
  std::memcpy(&r[83], mediaHash.data(), mediaHash.size());
  PutLittle(r, 99, mediaProfile);
  PutLittle(r, 101, writeSpeed);
  PutLittle(r, 103, burnSize);
  PutLittle(r, 107, writtenSize);
  PutLittle(r, 111, burnDate);
  PutLittle(r, 119, completionTime);
  r[127] = uint8_t(success);
  PutText(r, 128, writingMode, 12);
  PutText(r, 141, busType, 8);
  PutText(r, 150, ErrorCode(), 8);
  r[159] = burnDvd ? 0xFF : 0x00;
  // The digest runs over the 46 key characters without their closing zero, then bytes 0 to 161. No
  // field sets bytes 160 and 161; they count as zeros.
  std::vector<uint8_t> sealed(kRecordKey, kRecordKey + sizeof kRecordKey - 1);
  sealed.insert(sealed.end(), r.begin(), r.begin() + kSealedBytes);
  const auto digest = Ripemd128(sealed);
  std::memcpy(&r[kSealedBytes], digest.data(), digest.size());
  return r;
}

bool TMediaStatEntry::AppendToFile(const std::string& path) const {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const TRecord record = Sealed();
  // One write on an append descriptor: records of parallel burns never interleave.
  ssize_t written = -1;
  do written = write(fd, record.data(), record.size());
  while (written < 0 && errno == EINTR);
  close(fd);
  return written == ssize_t(record.size());
}

TMediaStatEntry::TFields TMediaStatEntry::ReportFields() const {
  // UnitIdentification puts the revision at offset 24, so the form splits the text there into
  // UnitString and Firmware.
  const std::string unit = Stored(unitString, 28);
  const std::string date = DateTimeText(LocalToUtc(burnDate));
  const std::string duration = DurationText(completionTime);
  TFields fields = {
      {"Sv", "2"},
      {"SoftId", Stored(softId, 3)},
      {"SoftVersion", Stored(softVersion, 28)},
      {"UnitString", unit.substr(0, std::min<size_t>(24, unit.size()))},
      {"Firmware", unit.size() > 24 ? unit.substr(24) : std::string()},
      {"MediaString", Stored(mediaString, 16)},
      {"MediaHash", MediaHashText()},
      {"MediaProfile", std::to_string(mediaProfile)},
      {"WriteSpeed", std::to_string(writeSpeed)},
      {"BurnSize", std::to_string(burnSize)},
      {"WrittenSize", std::to_string(writtenSize)},
      {"BurnDate", date},
      {"CompletionTime", duration},
      {"Success", std::to_string(int(success))},
      {"WritingMode", Stored(writingMode, 12)},
      {"BusType", Stored(busType, 8)},
      {"ErrorCode", Stored(ErrorCode(), 8)},
      {"BurnDVD", burnDvd ? "1" : "0"},
  };
  // The signed text is the prefix, softId, softVersion, the undivided unit text and mediaString,
  // then the values from index 6, MediaHash, onward. Adding or moving a field there changes the
  // signature, and inserting one before MediaHash shifts the start index.
  std::string signed_ = kReportPrefix + Stored(softId, 3) + Stored(softVersion, 28) + unit + Stored(mediaString, 16);
  for (size_t i = 6; i < fields.size(); ++i) signed_ += fields[i].second;
  const QByteArray md5 = QCryptographicHash::hash(QByteArray::fromStdString(signed_), QCryptographicHash::Md5);
  fields.emplace_back("KeyString", md5.toHex().toUpper().toStdString());
  return fields;
}

// Parts are cut as well as padded, so the product starts at 8 and the revision at 24 whatever the
// input lengths.
std::string UnitIdentification(const std::string& vendor, const std::string& product, const std::string& revision) {
  std::string text = vendor.substr(0, std::min<size_t>(8, vendor.size()));
  text.resize(8, ' ');
  text += product.substr(0, std::min<size_t>(16, product.size()));
  text.resize(24, ' ');
  text += revision.substr(0, std::min<size_t>(4, revision.size()));
  text.resize(28, ' ');
  return text;
}

// --- report ---

TStatisticsReporter::TStatisticsReporter() {
  static std::once_flag initialised;
  // libcurl's global set-up must precede its other calls and runs once per process, however many
  // reporters are made.
  std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  m_multi = curl_multi_init();
}

TStatisticsReporter::~TStatisticsReporter() {
  {
    // Set under the lock so the worker cannot miss it between testing its wait condition and going
    // to sleep.
    std::lock_guard guard(m_lock);
    m_stopping = true;
  }
  m_wake.notify_all();
  // Ends a poll in Post early. The join must come before the clean-up because the worker still
  // uses m_multi.
  if (m_multi) curl_multi_wakeup(static_cast<CURLM*>(m_multi));
  if (m_worker.joinable()) m_worker.join();
  if (m_multi) curl_multi_cleanup(static_cast<CURLM*>(m_multi));
}

void TStatisticsReporter::Send(const std::string& server, TMediaStatEntry::TFields fields) {
  if (!m_multi || server.empty()) return;
  std::lock_guard guard(m_lock);
  if (m_stopping) return;
  m_queue.push_back({"http://" + server + "/data/mediastat.php", std::move(fields)});
  if (!m_worker.joinable()) m_worker = std::thread([this] { Run(); });
  m_wake.notify_all();
}

void TStatisticsReporter::Run() {
  for (;;) {
    TReport report;
    {
      std::unique_lock guard(m_lock);
      m_wake.wait(guard, [this] { return m_stopping || !m_queue.empty(); });
      if (m_stopping) return;
      // Moved out so that the lock is free during the post and Send is not held up by the network.
      report = std::move(m_queue.front());
      m_queue.pop_front();
    }
    Post(report);
  }
}

void TStatisticsReporter::Post(const TReport& report) {
  using TEasy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
  using TMime = std::unique_ptr<curl_mime, decltype(&curl_mime_free)>;
  TEasy easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) return;
  TMime form(curl_mime_init(easy.get()), curl_mime_free);
  if (!form) return;
  for (const auto& [name, value] : report.fields) {
    curl_mimepart* part = curl_mime_addpart(form.get());
    curl_mime_name(part, name.c_str());
    curl_mime_data(part, value.c_str(), value.size());
  }
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, report.url.c_str());
  curl_easy_setopt(e, CURLOPT_MIMEPOST, form.get());
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_0));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http");
  // The answer is not read: whatever the server says, the report is done.
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
  auto* multi = static_cast<CURLM*>(m_multi);
  if (curl_multi_add_handle(multi, e) != CURLM_OK) return;
  // One transfer goes through the multi interface because curl_multi_wakeup can interrupt its
  // poll. Completion, failure and timeout bring running to 0; until then m_stopping is checked
  // after each poll, which waits a second at most.
  int running = 1;
  while (running) {
    if (curl_multi_perform(multi, &running) != CURLM_OK) break;
    if (!running) break;
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    std::lock_guard guard(m_lock);
    if (m_stopping) break;
  }
  // Must precede the clean-up of easy at the end of the scope; every way out of the loop passes
  // here.
  curl_multi_remove_handle(multi, e);
}
