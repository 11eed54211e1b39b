#pragma once
// An emulated DVD writer: answers MMC command blocks for one drive whose medium is a sparse image
// file. It is a drive transport (tests link it in-process) and, wrapped by EmuAspi.cpp, the ASPI-style
// library the engine loads through its fallback path.
//
// Commands are dispatched through a table (opcode -> handler); later media and commands are added
// with RegisterCommand. Scripted faults answer chosen commands with CHECK CONDITION or answer them
// late, and every command block is recorded for sequence assertions.

#include "engine/drive/U_DriveTransport.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace emuwriter {

// A scripted fault: from the (skip+1)-th command with `opcode` (and, when cdbLength is set, that CDB
// length), `count` commands (0 = all of them) are answered with the sense and/or after the delay.
struct TFault {
  uint8_t opcode = 0;
  uint32_t skip = 0;
  uint32_t count = 0;
  uint8_t cdbLength = 0;
  bool hasSense = false;
  TSenseData sense;
  uint32_t delayMs = 0;
  // progress
  uint32_t seen = 0;
  uint32_t fired = 0;
};

struct TConfig {
  std::string vendor = "MOVRANA";
  std::string product = "EMULATED DVDRW";
  std::string revision = "1.00";
  std::string vendorSpecific = "EMU-0001";
  uint8_t host = 0;
  uint8_t target = 0;
  uint8_t lun = 0;
  uint16_t profile = 0x11;  // current profile; 0 = no medium
  bool blank = true;
  bool trayOpen = false;
  uint32_t capacity = 2297888;  // sectors of 2048 bytes
  std::vector<uint16_t> writeSpeeds = {11080, 5540, 2770};  // KB/s, fastest first
  uint16_t maxReadSpeed = 22160;
  bool dvdRWrite = true;  // the page 2Ah bit that makes a drive a DVD writer
  // Media identification: DVD-R/RW maker text (READ DVD STRUCTURE 0Eh), DVD+R/RW maker, media type
  // and revision (formats 00h and 11h; with id_in_adip_only the 00h fields stay blank), CD-R lead-in
  // start (READ DISC INFORMATION and ATIP).
  std::string maker = "MOVRANAEMU01";
  std::string mediaType = "R01";
  uint8_t mediaRevision = 1;
  bool idInAdipOnly = false;
  std::array<uint8_t, 3> leadIn = {97, 26, 60};
  // Long operations: polls (TEST UNIT READY or REQUEST SENSE) a FORMAT UNIT or BLANK stays in
  // progress, whether the progress is reported in the sense-key-specific bytes, and polls of an
  // operation already running when the writer starts (taking over a running format or erase).
  uint32_t formatPolls = 3;
  uint32_t blankPolls = 3;
  bool progressInSense = true;
  uint32_t busyFormat = 0;
  uint32_t busyBlank = 0;
  // WRITE and SYNCHRONIZE CACHE take the time the current write speed needs, through a drive buffer
  // of buffer_kb (off: every command answers at once).
  bool realtime = false;
  uint32_t bufferKb = 2048;
  std::string image;      // sparse image file of the medium; empty = zeros
  std::string log;        // file that every command block is appended to; empty = none
  std::vector<TFault> faults;

  // "key = value" lines; '#' starts a comment; ';' also separates entries (for one-line settings).
  // Keys: vendor product revision vendor_specific host target lun profile blank tray capacity speeds
  // read_speed dvd_r_write maker media_type media_revision id_in_adip_only leadin (M:S:F) image log fault. A fault is "fault = OPCODE [skip=N] [count=N] [cdb=N]
  // [sense=KK/AA/QQ] [delay=MS]" with hexadecimal opcode and sense.
  // format_polls blank_polls progress_in_sense busy_format busy_blank set the long operations;
  // realtime (0/1) and buffer_kb the timing of writes.
  static std::optional<TConfig> Parse(const std::string& text, std::string& error);
  // From $MOVRANA_EMUWRITER: a file name, or the settings themselves when the value holds '='.
  // Defaults when the variable is not set.
  static std::optional<TConfig> FromEnvironment(std::string& error);
};

inline constexpr const char* kConfigVariable = "MOVRANA_EMUWRITER";

// What is recorded on the medium, as the recording commands leave it.
struct TMediumState {
  uint8_t discStatus = 0;    // 0 empty, 1 incomplete, 2 complete
  uint8_t sessionState = 0;  // 0 empty, 1 incomplete, 3 complete
  uint8_t sessions = 1;
  uint8_t tracks = 1;
  bool formatted = false;       // DVD+RW formatted, DVD-RW in restricted overwrite
  uint32_t reserved = 0;        // sectors reserved for the first track (DVD-R)
  uint32_t nextWritable = 0;    // sequential media
  uint32_t written = 0;         // sectors written in this session
  bool trackClosed = false;
  uint32_t layerZeroSize = 0;   // SEND DVD STRUCTURE 20h
  bool timeStamped = false;     // SEND DVD STRUCTURE 0Fh
  std::array<uint8_t, 22> timeStamp{};
  uint32_t releaseCloses = 0;   // CLOSE TRACK/SESSION with all bytes 0 (DVD+RW)
  // Running long operation: 0 none, else FORMAT UNIT (04h) or BLANK (A1h), with its polls.
  uint8_t operation = 0;
  uint32_t pollsDone = 0;
  uint32_t pollsTotal = 0;
  uint8_t formatType = 0;
  uint8_t bookType = 0;         // set by F9h; 0 = the medium's own
};

struct TRecordedCommand {
  std::vector<uint8_t> cdb;
  TDataDirection direction = TDataDirection::None;
  uint32_t dataLength = 0;
  std::vector<uint8_t> dataOut;  // parameter data sent to the drive (not WRITE's sectors)
  bool good = false;
  TSenseData sense;
  uint8_t Opcode() const { return cdb.empty() ? 0 : cdb[0]; }
};

// What a handler sees: the command and a reply under construction.
class TCommandContext {
public:
  TCommandContext(const TScsiRequest& request, TScsiResult& result) : m_request(request), m_result(result) {}
  std::span<const uint8_t> Cdb() const { return m_request.cdb; }
  uint8_t CdbByte(size_t i) const { return i < m_request.cdb.size() ? m_request.cdb[i] : 0; }
  uint16_t Cdb16(size_t i) const { return uint16_t((CdbByte(i) << 8) | CdbByte(i + 1)); }
  uint32_t Cdb32(size_t i) const {
    return (uint32_t(CdbByte(i)) << 24) | (uint32_t(CdbByte(i + 1)) << 16) | (uint32_t(CdbByte(i + 2)) << 8) | CdbByte(i + 3);
  }
  TDataDirection Direction() const { return m_request.direction; }
  std::span<uint8_t> Data() const { return m_request.data; }
  // Sends `reply` to the host, cut at the allocation length and at the host's buffer.
  void Reply(const std::vector<uint8_t>& reply, uint32_t allocation);
  // Data the host sent (Out commands), at most `length` bytes.
  std::vector<uint8_t> Received(uint32_t length) const;
  void Fail(uint8_t key, uint8_t asc, uint8_t ascq);
  bool Failed() const { return m_result.status != TTransportStatus::Good; }
  TScsiResult& Result() { return m_result; }

private:
  const TScsiRequest& m_request;
  TScsiResult& m_result;
};

class TEmulatedWriter : public IDriveTransport {
public:
  using THandler = std::function<void(TEmulatedWriter&, TCommandContext&)>;

  explicit TEmulatedWriter(TConfig config = {});
  ~TEmulatedWriter() override;

  TScsiResult Execute(const TScsiRequest& request) override;

  // Splits Execute for callers that complete late (the library wrapper): Plan consumes the fault
  // counters for this command block and tells the delay; Run answers it with that plan.
  struct TPlan {
    uint32_t delayMs = 0;
    std::optional<TSenseData> sense;
  };
  TPlan Plan(std::span<const uint8_t> cdb);
  TScsiResult Run(const TScsiRequest& request, const TPlan& plan);

  // Adds or replaces the handler of an opcode.
  void RegisterCommand(uint8_t opcode, THandler handler);
  void AddFault(const TFault& fault);

  std::vector<TRecordedCommand> Commands() const;
  void ClearCommands();
  size_t CountOf(uint8_t opcode) const;

  // Drive state, for handlers and tests.
  TConfig& Config() { return m_config; }
  bool MediumPresent() const { return m_config.profile != 0 && !m_trayOpen; }
  bool TrayOpen() const { return m_trayOpen; }
  void SetTrayOpen(bool open) { m_trayOpen = open; }
  bool RemovalPrevented() const { return m_preventRemoval; }
  bool VolumeLocked() const { return m_volumeLocked; }
  void SetVolumeLocked(bool locked) { m_volumeLocked = locked; }
  uint16_t CurrentWriteSpeed() const { return m_currentWriteSpeed; }
  const std::vector<uint8_t>& WriteParametersPage() const { return m_page05; }
  TMediumState& Medium() { return m_medium; }
  // With `realtime`: `bytes` more go through the drive's buffer, which drains at the write speed; the
  // call returns when they fit into it.
  void TakeIntoBuffer(uint64_t bytes);
  // With `realtime`: returns when the buffer has drained.
  void DrainBuffer();
  // Reads / writes medium sectors through the image file (sparse; zeros where never written).
  bool ReadSectors(uint32_t lba, uint32_t count, uint8_t* out);
  bool WriteSectors(uint32_t lba, uint32_t count, const uint8_t* in);

  // Standard replies, also for handlers that extend them.
  std::vector<uint8_t> InquiryData() const;
  std::vector<uint8_t> ModePage(uint8_t page) const;  // empty when the page is not supported
  std::vector<uint16_t> Profiles() const;

private:
  void RegisterStandardCommands();
  void RegisterMediaCommands();
  // Writing, reserving, closing, formatting and erasing per medium (TEmulatedMedia.cpp).
  void RegisterRecordingCommands();
  // Vendor book type commands (TEmulatedBookType.cpp).
  void RegisterBookTypeCommands();
  std::vector<uint8_t> BookTypePage() const;
  void ResetMedium();
  void Record(const TScsiRequest& request, const TScsiResult& result);
  bool OpenImage();

  TConfig m_config;
  std::map<uint8_t, THandler> m_handlers;
  mutable std::recursive_mutex m_lock;
  std::vector<TRecordedCommand> m_commands;
  TSenseData m_lastSense;
  bool m_trayOpen = false;
  bool m_preventRemoval = false;
  bool m_volumeLocked = false;
  uint16_t m_currentWriteSpeed = 0;
  std::vector<uint8_t> m_page05;
  std::array<uint8_t, 2> m_writerBookTypes = {0x92, 0xA1};  // the drive's DVD+R and DVD+RW settings
  TMediumState m_medium;
  int m_imageFd = -1;
  std::chrono::steady_clock::time_point m_bufferEmpty{};  // when the buffered data are on the medium
};

}  // namespace emuwriter
