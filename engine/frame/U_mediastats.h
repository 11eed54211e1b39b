#pragma once
// The statistics record of one burn: which drive, which medium, how fast, how much and how it ended.
// It is sealed with a keyed RIPEMD-128 digest and appended to "SDK_media_stats.log"; the report form
// carries the same fields, signed with a keyed MD5.

#include "Common/U_LogConsts.h"

#include <array>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

inline constexpr size_t kMediaStatRecordSize = 178;
inline constexpr const char* kMediaStatFileName = "SDK_media_stats.log";

class TMediaStatEntry {
public:
  using TRecord = std::array<uint8_t, kMediaStatRecordSize>;
  using TFields = std::vector<std::pair<std::string, std::string>>;

  uint32_t attemptCount = 0;
  std::string softId;
  std::string softVersion;
  std::string unitString;
  std::string mediaString;
  std::array<uint8_t, 16> mediaHash{};
  uint16_t mediaProfile = 0;
  uint16_t writeSpeed = 0;
  uint32_t burnSize = 0;
  uint32_t writtenSize = 0;
  TDateTime burnDate = 0;
  TDateTime completionTime = 0;
  int8_t success = 0;
  std::string writingMode;
  std::string busType;
  bool burnDvd = false;

  TMediaStatEntry() = default;
  TMediaStatEntry(const TMediaStatEntry& other);
  TMediaStatEntry& operator=(const TMediaStatEntry& other);

  // The first error of the burn as "KK AA QQ"; later ones are not kept. The writer thread sets it.
  void SetErrorCode(uint8_t key, uint8_t asc, uint8_t ascq);
  void ClearErrorCode();
  std::string ErrorCode() const;
  std::string MediaHashText() const;

  // The record as stored, digest included.
  TRecord Sealed() const;
  // Appends the sealed record with one write; true when all of it was written.
  bool AppendToFile(const std::string& path) const;
  // The report's form fields in their order, the signature last.
  TFields ReportFields() const;

private:
  mutable std::mutex m_errorLock;
  std::string m_errorCode;
};

// Vendor padded to 8, product to 24 and revision to 28 characters.
std::string UnitIdentification(const std::string& vendor, const std::string& product, const std::string& revision);

// Sends reports as HTTP/1.0 multipart form posts from one worker thread, so a burn's end never waits
// for the network. Each report has 5 s to connect and 5 s in all; failures are dropped. Destroying the
// reporter abandons the report in flight and whatever is queued, and returns at once.
class TStatisticsReporter {
public:
  TStatisticsReporter();
  ~TStatisticsReporter();
  TStatisticsReporter(const TStatisticsReporter&) = delete;
  TStatisticsReporter& operator=(const TStatisticsReporter&) = delete;

  // server: "host" or "host:port"; the form goes to its "/data/mediastat.php".
  void Send(const std::string& server, TMediaStatEntry::TFields fields);

private:
  struct TReport {
    std::string url;
    TMediaStatEntry::TFields fields;
  };
  void Run();
  void Post(const TReport& report);

  void* m_multi = nullptr;  // CURLM*, woken from the destructor
  std::mutex m_lock;
  std::condition_variable m_wake;
  std::deque<TReport> m_queue;
  bool m_stopping = false;
  std::thread m_worker;
};
