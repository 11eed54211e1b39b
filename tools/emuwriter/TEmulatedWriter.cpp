/*
 * Emulates an optical disc writer at the level of SCSI commands: a request goes in, and a result
 * with data, status and sense comes out. TConfig::Parse turns settings text into a description of
 * drive and medium. Execute asks Plan for injected faults, sleeps any delay, and lets Run check
 * the CDB, call the handler stored for its opcode and record the outcome. Handlers answer through
 * TCommandContext and share m_config, m_medium and m_page05 under m_lock, which Run holds. Handler
 * groups are registered in a fixed order because a later group wraps earlier handlers. Sectors are
 * kept in an optional image file.
 */
#include "tools/emuwriter/TEmulatedWriter.h"

#include "tools/emuwriter/TDriveRules.h"

#include "engine/drive/U_ScsiCommands.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace emuwriter {

namespace {

constexpr uint32_t kSectorSize = 2048;

// Text of nothing but white space gives an empty string, which the early return needs because
// there is no last character to find.
std::string Trim(const std::string& text) {
  const auto b = text.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  const auto e = text.find_last_not_of(" \t\r\n");
  return text.substr(b, e - b + 1);
}

std::string Lower(std::string text) {
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Accepts the text only if all of it is a number that fits 32 bits; value is left alone on
// failure. "12x" is refused because parsing stops before the end. In base 16 both "1A" and "0x1A"
// give 26.
bool ParseNumber(const std::string& text, int base, uint32_t& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  // strtoul sets errno on overflow but does not clear it on success, so an older error would
  // otherwise be taken for a failure.
  errno = 0;
  const unsigned long parsed = std::strtoul(text.c_str(), &end, base);
  if (errno || *end || parsed > 0xFFFFFFFFul) return false;
  value = uint32_t(parsed);
  return true;
}

// Reads an opcode followed by key=value words. "2A sense=3/0C/00 skip=2 count=1" lets two WRITE 10
// commands pass, fails the third with 03/0C/00 and then leaves the rest alone. fault may be partly
// filled when this returns false.
bool ParseFault(const std::string& text, TFault& fault, std::string& error) {
  std::istringstream words(text);
  std::string word;
  uint32_t value = 0;
  if (!(words >> word) || !ParseNumber(word, 16, value) || value > 0xFF) {
    error = "fault needs a hexadecimal opcode: " + text;
    return false;
  }
  fault.opcode = uint8_t(value);
  while (words >> word) {
    const auto eq = word.find('=');
    const std::string key = Lower(word.substr(0, eq));
    // A word without '=' gets an empty argument, which both the number and the sense parser
    // refuse.
    const std::string arg = eq == std::string::npos ? std::string() : word.substr(eq + 1);
    if (key == "sense") {
      uint32_t k = 0, a = 0, q = 0;
      // The first and last slash must differ, which rules out a single one. With three or more,
      // the middle part contains a slash and fails as a number.
      const auto s1 = arg.find('/'), s2 = arg.rfind('/');
      if (s1 == std::string::npos || s1 == s2 || !ParseNumber(arg.substr(0, s1), 16, k) ||
          !ParseNumber(arg.substr(s1 + 1, s2 - s1 - 1), 16, a) || !ParseNumber(arg.substr(s2 + 1), 16, q) || k > 0x0F ||
          a > 0xFF || q > 0xFF) {
        error = "fault sense must be KK/AA/QQ: " + text;
        return false;
      }
      fault.hasSense = true;
      fault.sense = {uint8_t(k), uint8_t(a), uint8_t(q)};
    } else if (key == "skip" && ParseNumber(arg, 10, value)) {
      fault.skip = value;
    } else if (key == "count" && ParseNumber(arg, 10, value)) {
      fault.count = value;
    } else if (key == "cdb" && ParseNumber(arg, 10, value) && value <= 16) {
      // A length of 0 is accepted and makes Plan match CDBs of any length.
      fault.cdbLength = uint8_t(value);
    } else if (key == "delay" && ParseNumber(arg, 10, value)) {
      fault.delayMs = value;
    } else {
      // Also reached by a known key with a bad number, because the number is part of each branch's
      // condition.
      error = "unknown fault setting: " + word;
      return false;
    }
  }
  // Such a fault would match commands and have no effect on them.
  if (!fault.hasSense && fault.delayMs == 0) {
    error = "fault needs a sense or a delay: " + text;
    return false;
  }
  return true;
}

// Fixed-width text as INQUIRY wants it: cut at width, filled with spaces, no terminator. The
// caller must make sure that offset + width lies within bytes.
void PutText(std::vector<uint8_t>& bytes, size_t offset, const std::string& text, size_t width) {
  for (size_t i = 0; i < width; ++i) bytes[offset + i] = i < text.size() ? uint8_t(text[i]) : ' ';
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TConfig

std::optional<TConfig> TConfig::Parse(const std::string& text, std::string& error) {
  TConfig config;
  std::string normalised = text;
  // Semicolons count as line ends, so a single-line environment value can carry several settings.
  // No value can therefore contain ';', nor '#', which starts a comment below.
  std::replace(normalised.begin(), normalised.end(), ';', '\n');
  std::istringstream lines(normalised);
  std::string line;
  bool speedsGiven = false;
  while (std::getline(lines, line)) {
    if (const auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    line = Trim(line);
    if (line.empty()) continue;
    // Splits at the first '=', so the rest of a fault line keeps its own key=value words.
    const auto eq = line.find('=');
    if (eq == std::string::npos) {
      error = "expected key = value: " + line;
      return std::nullopt;
    }
    const std::string key = Lower(Trim(line.substr(0, eq)));
    const std::string value = Trim(line.substr(eq + 1));
    uint32_t number = 0;
    // Leaves the parsed number in number and writes the error text itself on failure, so callers
    // only have to return.
    auto number10 = [&](uint32_t limit) {
      if (!ParseNumber(value, 10, number) || number > limit) {
        error = "bad number for " + key + ": " + value;
        return false;
      }
      return true;
    };
    // The identity strings are cut here to the widths of their INQUIRY fields: 8, 16, 4 and 8
    // bytes.
    if (key == "vendor") config.vendor = value.substr(0, 8);
    else if (key == "product") config.product = value.substr(0, 16);
    else if (key == "revision") config.revision = value.substr(0, 4);
    else if (key == "vendor_specific") config.vendorSpecific = value.substr(0, 8);
    else if (key == "host") { if (!number10(255)) return std::nullopt; config.host = uint8_t(number); }
    else if (key == "target") { if (!number10(255)) return std::nullopt; config.target = uint8_t(number); }
    else if (key == "lun") { if (!number10(7)) return std::nullopt; config.lun = uint8_t(number); }
    else if (key == "profile") {
      if (!ParseNumber(value, 16, number) || number > 0xFFFF) {
        error = "bad profile: " + value;
        return std::nullopt;
      }
      config.profile = uint16_t(number);
    } else if (key == "blank") { if (!number10(1)) return std::nullopt; config.blank = number != 0; }
    else if (key == "format_polls") { if (!number10(100000)) return std::nullopt; config.formatPolls = number; }
    else if (key == "blank_polls") { if (!number10(100000)) return std::nullopt; config.blankPolls = number; }
    else if (key == "progress_in_sense") { if (!number10(1)) return std::nullopt; config.progressInSense = number != 0; }
    else if (key == "busy_format") { if (!number10(100000)) return std::nullopt; config.busyFormat = number; }
    else if (key == "busy_blank") { if (!number10(100000)) return std::nullopt; config.busyBlank = number; }
    else if (key == "realtime") { if (!number10(1)) return std::nullopt; config.realtime = number != 0; }
    else if (key == "buffer_kb") { if (!number10(1u << 20) || number == 0) return std::nullopt; config.bufferKb = number; }
    else if (key == "tray") {
      // Keys are lowered before they are compared, values are not: "Open" is refused.
      if (value != "open" && value != "closed") {
        error = "tray is open or closed: " + value;
        return std::nullopt;
      }
      config.trayOpen = value == "open";
    } else if (key == "capacity") { if (!number10(0xFFFFFFFF)) return std::nullopt; config.capacity = number; }
    else if (key == "speeds") {
      std::istringstream speeds(value);
      std::string speed;
      // The given list replaces the default one. An empty value leaves no speeds at all, and users
      // of the list therefore test for empty before front() or back().
      config.writeSpeeds.clear();
      while (speeds >> speed) {
        if (!ParseNumber(speed, 10, number) || number == 0 || number > 0xFFFF) {
          error = "bad speed: " + speed;
          return std::nullopt;
        }
        config.writeSpeeds.push_back(uint16_t(number));
      }
      speedsGiven = true;
    } else if (key == "read_speed") { if (!number10(0xFFFF)) return std::nullopt; config.maxReadSpeed = uint16_t(number); }
    else if (key == "dvd_r_write") { if (!number10(1)) return std::nullopt; config.dvdRWrite = number != 0; }
    else if (key == "maker") config.maker = value.substr(0, 18);
    else if (key == "media_type") config.mediaType = value.substr(0, 3);
    else if (key == "media_revision") {
      if (!ParseNumber(value, 16, number) || number > 0xFF) {
        error = "bad media revision: " + value;
        return std::nullopt;
      }
      config.mediaRevision = uint8_t(number);
    } else if (key == "id_in_adip_only") { if (!number10(1)) return std::nullopt; config.idInAdipOnly = number != 0; }
    else if (key == "leadin") {
      unsigned m = 0, sec = 0, f = 0;
      char tail = 0;
      // The extra %c catches trailing text: "97:15:20" converts three fields, "97:15:20x" four,
      // and the latter is refused.
      if (std::sscanf(value.c_str(), "%u:%u:%u%c", &m, &sec, &f, &tail) != 3 || m > 255 || sec > 255 || f > 255) {
        error = "leadin is M:S:F: " + value;
        return std::nullopt;
      }
      config.leadIn = {uint8_t(m), uint8_t(sec), uint8_t(f)};
    } else if (key == "image") config.image = value;
    else if (key == "log") config.log = value;
    else if (key == "fault") {
      TFault fault;
      if (!ParseFault(value, fault, error)) return std::nullopt;
      // Faults add up over several lines, while other keys keep the last value given.
      config.faults.push_back(fault);
    } else {
      error = "unknown setting: " + key;
      return std::nullopt;
    }
  }
  // Fastest first is a rule the handlers depend on: front() is used as the fastest speed, back()
  // as the slowest, and SET CD SPEED takes the first one that is not too fast. A default list is
  // used in the order it has.
  if (speedsGiven) std::sort(config.writeSpeeds.rbegin(), config.writeSpeeds.rend());
  return config;
}

// An unset or empty variable gives the default configuration, not an error. Text without '=' is
// taken as the path of a settings file, so a path that contains '=' would be parsed as settings
// instead.
std::optional<TConfig> TConfig::FromEnvironment(std::string& error) {
  const char* value = std::getenv(kConfigVariable);
  if (!value || !*value) return TConfig{};
  std::string text = value;
  if (text.find('=') == std::string::npos) {
    std::ifstream in(text);
    if (!in) {
      error = "can't read " + text;
      return std::nullopt;
    }
    std::stringstream whole;
    whole << in.rdbuf();
    text = whole.str();
  }
  return Parse(text, error);
}

// ---------------------------------------------------------------------------------------------
// TCommandContext

void TCommandContext::Reply(const std::vector<uint8_t>& reply, uint32_t allocation) {
  // The reply is cut to the shortest of its own size, the allocation length of the CDB and the
  // host's buffer. A 96-byte reply with allocation 36 and a 64-byte buffer transfers 36 bytes.
  // Cutting is normal in SCSI and not an error.
  const size_t n = std::min({reply.size(), size_t(allocation), m_request.data.size()});
  std::copy_n(reply.begin(), n, m_request.data.begin());
  m_result.transferred = uint32_t(n);
}

// Returns a copy that can be shorter than length, and empty when the request does not send data.
// Handlers must compare its size before they index it. It also sets the transferred count, which a
// later Fail puts back to 0.
std::vector<uint8_t> TCommandContext::Received(uint32_t length) const {
  if (m_request.direction != TDataDirection::Out) return {};
  const size_t n = std::min(size_t(length), m_request.data.size());
  m_result.transferred = uint32_t(n);
  return {m_request.data.begin(), m_request.data.begin() + n};
}

// Turns the result into CHECK CONDITION with the given sense. It does not leave the handler, which
// has to return by itself; handlers and wrappers test Failed() to see that a step was refused.
void TCommandContext::Fail(uint8_t key, uint8_t asc, uint8_t ascq) {
  m_result.status = TTransportStatus::CheckCondition;
  m_result.scsiStatus = 0x02;
  m_result.transferred = 0;
  m_result.SetSense(key, asc, ascq);
}

// ---------------------------------------------------------------------------------------------
// TEmulatedWriter

TEmulatedWriter::TEmulatedWriter(TConfig config) : m_config(std::move(config)) {
  m_trayOpen = m_config.trayOpen;
  m_currentWriteSpeed = m_config.writeSpeeds.empty() ? 0 : m_config.writeSpeeds.front();
  // 0x34 is 52 bytes; the length byte says 0x32, or 50, because it does not count the page code
  // and itself.
  m_page05.assign(0x34, 0);
  m_page05[0] = 0x05;
  m_page05[1] = 0x32;
  m_page05[2] = 0x41;  // buffer-underrun free, track-at-once
  m_page05[3] = 0x05;  // data track
  m_page05[4] = 0x08;  // mode 1
  RegisterStandardCommands();
  RegisterMediaCommands();
  // Also resets m_medium from m_config, so the medium has no usable state before this call.
  RegisterRecordingCommands();
  RegisterBookTypeCommands();
}

TEmulatedWriter::~TEmulatedWriter() {
  if (m_imageFd >= 0) ::close(m_imageFd);
}

// Replaces whatever is stored for the opcode, including a wrapper that answers busy during a
// format. It takes the lock Run holds, so a change from another thread waits for the running
// command.
void TEmulatedWriter::RegisterCommand(uint8_t opcode, THandler handler) {
  std::lock_guard guard(m_lock);
  m_handlers[opcode] = std::move(handler);
}

void TEmulatedWriter::AddFault(const TFault& fault) {
  std::lock_guard guard(m_lock);
  m_config.faults.push_back(fault);
}

// Finds the injected faults for one command and advances their counters, which live in
// m_config.faults. Every matching fault counts, even when an earlier one has already supplied the
// sense: the first sense and the longest delay win.
TEmulatedWriter::TPlan TEmulatedWriter::Plan(std::span<const uint8_t> cdb) {
  std::lock_guard guard(m_lock);
  TPlan plan;
  if (cdb.empty()) return plan;
  for (auto& fault : m_config.faults) {
    if (fault.opcode != cdb[0] || (fault.cdbLength && fault.cdbLength != cdb.size())) continue;
    ++fault.seen;
    // With skip 2 and count 1, matches 1 and 2 stop at the first test, match 3 fires, and from
    // match 4 on the second test stops it. A count of 0 means no limit.
    if (fault.seen <= fault.skip || (fault.count && fault.fired >= fault.count)) continue;
    ++fault.fired;
    plan.delayMs = std::max(plan.delayMs, fault.delayMs);
    if (fault.hasSense && !plan.sense) plan.sense = fault.sense;
  }
  return plan;
}

// The lock is released between Plan and Run, so an injected delay does not hold up commands from
// other threads.
TScsiResult TEmulatedWriter::Execute(const TScsiRequest& request) {
  const TPlan plan = Plan(request.cdb);
  if (plan.delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(plan.delayMs));
  return Run(request, plan);
}

// Carries out one command under m_lock. A malformed CDB is refused before an injected sense is
// looked at, yet Plan has already counted it, so it can use up a fault. The injected sense
// replaces the handler, which then changes no state.
TScsiResult TEmulatedWriter::Run(const TScsiRequest& request, const TPlan& plan) {
  std::lock_guard guard(m_lock);
  TScsiResult result;
  result.status = TTransportStatus::Good;
  TCommandContext context(request, result);
  if (request.cdb.empty()) {
    context.Fail(0x05, 0x20, 0x00);
  } else if (const auto refused = CheckCdb(request.cdb)) {
    context.Fail(refused->key, refused->asc, refused->ascq);
  } else if (plan.sense) {
    context.Fail(plan.sense->key, plan.sense->asc, plan.sense->ascq);
  } else if (auto handler = m_handlers.find(request.cdb[0]); handler != m_handlers.end()) {
    handler->second(*this, context);
  } else {
    // An opcode without a handler gets the same answer as an empty CDB: 05/20/00, invalid command.
    context.Fail(0x05, 0x20, 0x00);
  }
  // REQUEST SENSE reports the last failure; every other command replaces it.
  if (request.cdb.empty() || request.cdb[0] != scsi::REQUEST_SENSE) m_lastSense = result.Good() ? TSenseData{} : result.Sense();
  Record(request, result);
  return result;
}

// Appends the command to m_commands and, if a log is set, to the log file. Takes no lock itself,
// so the caller must hold m_lock. Sent data are kept up to 256 bytes, and those of WRITE 10 not at
// all, which keeps long recordings small in memory.
void TEmulatedWriter::Record(const TScsiRequest& request, const TScsiResult& result) {
  TRecordedCommand command;
  command.cdb.assign(request.cdb.begin(), request.cdb.end());
  command.direction = request.direction;
  command.dataLength = uint32_t(request.data.size());
  command.good = result.Good();
  command.sense = result.Sense();
  if (request.direction == TDataDirection::Out && !request.cdb.empty() && request.cdb[0] != scsi::WRITE_10)
    command.dataOut.assign(request.data.begin(), request.data.begin() + long(std::min<size_t>(request.data.size(), 256)));
  if (!m_config.log.empty()) {
    // Opened and closed for each command, so the log is up to date after every one.
    std::ofstream log(m_config.log, std::ios::app);
    // Two digits, a space and the terminator: the longest text formatted here just fits.
    char hex[4];
    for (uint8_t b : command.cdb) {
      std::snprintf(hex, sizeof hex, "%02X ", b);
      log << hex;
    }
    // A TEST UNIT READY without a medium gives the line "00 00 00 00 00 00 none 0 check 02/3A/01".
    log << (command.direction == TDataDirection::In ? "in " : command.direction == TDataDirection::Out ? "out " : "none ")
        << command.dataLength << (command.good ? " good" : " check");
    if (!command.good) {
      std::snprintf(hex, sizeof hex, "%02X", command.sense.key);
      log << ' ' << hex;
      std::snprintf(hex, sizeof hex, "%02X", command.sense.asc);
      log << '/' << hex;
      std::snprintf(hex, sizeof hex, "%02X", command.sense.ascq);
      log << '/' << hex;
    }
    // Parameter data sent to the drive: mode pages, format descriptors, streaming descriptors.
    if (!command.dataOut.empty()) {
      log << " :";
      for (uint8_t b : command.dataOut) {
        std::snprintf(hex, sizeof hex, " %02X", b);
        log << hex;
      }
    }
    log << '\n';
  }
  m_commands.push_back(std::move(command));
}

// Returns a copy, so the caller can walk through it while further commands are recorded.
std::vector<TRecordedCommand> TEmulatedWriter::Commands() const {
  std::lock_guard guard(m_lock);
  return m_commands;
}

void TEmulatedWriter::ClearCommands() {
  std::lock_guard guard(m_lock);
  m_commands.clear();
}

size_t TEmulatedWriter::CountOf(uint8_t opcode) const {
  std::lock_guard guard(m_lock);
  return size_t(std::count_if(m_commands.begin(), m_commands.end(), [&](const auto& c) { return c.Opcode() == opcode; }));
}

// Opens the image on first use and keeps the descriptor. False means either that no image is set
// or that opening failed; ReadSectors and WriteSectors tell the two apart by m_config.image.
bool TEmulatedWriter::OpenImage() {
  if (m_imageFd >= 0) return true;
  if (m_config.image.empty()) return false;
  m_imageFd = ::open(m_config.image.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (m_imageFd < 0) return false;
  // Sparse: the full medium size costs nothing until sectors are written.
  const off_t size = off_t(m_config.capacity) * kSectorSize;
  // The file is only ever extended, so an existing image longer than the medium keeps its tail.
  if (::lseek(m_imageFd, 0, SEEK_END) < size && ::ftruncate(m_imageFd, size) != 0) return false;
  return true;
}

void TEmulatedWriter::TakeIntoBuffer(uint64_t bytes) {
  if (!m_config.realtime) return;
  using namespace std::chrono;
  // Kilobytes per second of 1000 bytes, as the drive reports them.
  const uint64_t speed = m_currentWriteSpeed ? m_currentWriteSpeed : 1385;
  const auto now = steady_clock::now();
  // Idle time earns no credit: after a pause the new data start from now, not from the time when
  // the buffer ran empty.
  if (m_bufferEmpty < now) m_bufferEmpty = now;
  // Bytes times 1000 over kilobytes per second gives microseconds, in whole 64-bit numbers.
  m_bufferEmpty += microseconds(bytes * 1000 / speed);
  const auto bufferTime = microseconds(uint64_t(m_config.bufferKb) * 1024 * 1000 / speed);
  // Waits just until the data still unwritten fit the buffer again; a write that fits returns at
  // once.
  if (m_bufferEmpty - now > bufferTime) std::this_thread::sleep_until(m_bufferEmpty - bufferTime);
}

// Waits until the modelled buffer is empty, and returns at once if that time has passed. The flush
// command runs it under m_lock, so other commands wait too.
void TEmulatedWriter::DrainBuffer() {
  if (m_config.realtime) std::this_thread::sleep_until(m_bufferEmpty);
}

// Without a configured image it delivers zeros and succeeds; with one that can't be opened it
// delivers zeros and fails. A short read counts as a failure. The caller checks the range and
// makes sure out holds count sectors.
bool TEmulatedWriter::ReadSectors(uint32_t lba, uint32_t count, uint8_t* out) {
  const size_t bytes = size_t(count) * kSectorSize;
  if (!OpenImage()) {
    std::memset(out, 0, bytes);
    return m_config.image.empty();
  }
  return ::pread(m_imageFd, out, bytes, off_t(lba) * kSectorSize) == ssize_t(bytes);
}

bool TEmulatedWriter::WriteSectors(uint32_t lba, uint32_t count, const uint8_t* in) {
  const size_t bytes = size_t(count) * kSectorSize;
  // Without a configured image the data are dropped and the write succeeds, so reading them back
  // gives zeros.
  if (!OpenImage()) return m_config.image.empty();
  return ::pwrite(m_imageFd, in, bytes, off_t(lba) * kSectorSize) == ssize_t(bytes);
}

std::vector<uint8_t> TEmulatedWriter::InquiryData() const {
  std::vector<uint8_t> data(96, 0);
  data[0] = 0x05;  // CD/DVD device
  data[1] = 0x80;  // removable
  data[2] = 0x00;
  data[3] = 0x32;  // response data format 2
  // Additional length, counted from the byte after this one: 96 - 5 = 91.
  data[4] = uint8_t(data.size() - 5);
  PutText(data, 8, m_config.vendor, 8);
  PutText(data, 16, m_config.product, 16);
  PutText(data, 32, m_config.revision, 4);
  PutText(data, 36, m_config.vendorSpecific, 8);
  return data;
}

// The profiles GET CONFIGURATION lists, highest first. The configured profile is added if it is
// not among the six, so a 0x0A medium, for example, still appears and can be marked current.
std::vector<uint16_t> TEmulatedWriter::Profiles() const {
  std::vector<uint16_t> profiles = {0x2B, 0x1B, 0x1A, 0x14, 0x13, 0x11};
  if (m_config.profile && std::find(profiles.begin(), profiles.end(), m_config.profile) == profiles.end())
    profiles.push_back(m_config.profile);
  std::sort(profiles.rbegin(), profiles.rend());
  return profiles;
}

// Builds one mode page with its current values. An empty result means the page is not known, which
// the MODE SENSE handlers turn into an error.
std::vector<uint8_t> TEmulatedWriter::ModePage(uint8_t page) const {
  std::vector<uint8_t> bytes;
  switch (page) {
    case 0x01:  // read/write error recovery
      bytes.assign(12, 0);
      bytes[0] = 0x01;
      bytes[1] = 0x0A;
      bytes[3] = 0x05;  // read retry count
      break;
    case 0x05:
      bytes = m_page05;
      break;
    case 0x30:
      bytes = BookTypePage();
      break;
    case 0x2A: {  // capabilities and mechanical status
      const size_t count = m_config.writeSpeeds.size();
      bytes.assign(32 + 4 * count, 0);
      bytes[0] = 0x2A;
      // Grows with the speed list: three speeds make 32 + 12 = 44 bytes and a length of 42.
      bytes[1] = uint8_t(bytes.size() - 2);
      bytes[2] = 0x3B;  // reads CD-R, CD-RW, DVD-ROM, DVD-R, DVD-RAM
      bytes[3] = uint8_t(0x03 | (m_config.dvdRWrite ? 0x10 : 0));  // writes CD-R, CD-RW, DVD-R
      bytes[4] = 0x40;  // BUF: buffer-underrun protection
      bytes[6] = 0x29;  // tray loader, eject, lock
      PutBigEndian16(&bytes[8], m_config.maxReadSpeed);
      PutBigEndian16(&bytes[12], 2048);  // buffer size in KB
      const uint16_t fastest = m_config.writeSpeeds.empty() ? 0 : m_config.writeSpeeds.front();
      PutBigEndian16(&bytes[18], fastest);
      // The current speed appears twice, here and at 28, and both must follow SET STREAMING and
      // SET CD SPEED alike.
      PutBigEndian16(&bytes[20], m_currentWriteSpeed);
      PutBigEndian16(&bytes[28], m_currentWriteSpeed);
      PutBigEndian16(&bytes[30], uint16_t(count));
      // Each descriptor takes four bytes with the speed in the last two, so the first speed lies
      // at 34 and the second at 38.
      for (size_t i = 0; i < count; ++i) PutBigEndian16(&bytes[32 + 4 * i + 2], m_config.writeSpeeds[i]);
      break;
    }
    default:
      break;
  }
  return bytes;
}

void TEmulatedWriter::RegisterStandardCommands() {
  using C = TCommandContext;
  using W = TEmulatedWriter;
  // Returns false once it has answered, and the handler must then stop. An open tray and a closed
  // tray without a disc get different qualifiers, 3A/02 and 3A/01, so a host can tell them apart.
  auto needMedium = [](W& w, C& c) {
    if (w.m_trayOpen) c.Fail(0x02, 0x3A, 0x02);
    else if (!w.MediumPresent()) c.Fail(0x02, 0x3A, 0x01);
    return !c.Failed();
  };

  m_handlers[scsi::TEST_UNIT_READY] = [needMedium](W& w, C& c) { needMedium(w, c); };

  m_handlers[scsi::REQUEST_SENSE] = [](W& w, C& c) {
    std::vector<uint8_t> sense(18, 0);
    sense[0] = 0x70;
    sense[2] = w.m_lastSense.key;
    // Counts the bytes after itself: 18 - 8 = 10.
    sense[7] = 10;
    sense[12] = w.m_lastSense.asc;
    sense[13] = w.m_lastSense.ascq;
    c.Reply(sense, c.CdbByte(4));
    // Reading the sense uses it up, so a second REQUEST SENSE reports none. Run leaves m_lastSense
    // alone for this opcode and does not undo this.
    w.m_lastSense = {};
  };

  m_handlers[scsi::INQUIRY] = [](W& w, C& c) {
    // The LUN bits of byte 1 are ignored, as ATAPI drives do; EVPD pages are not offered.
    if (c.CdbByte(1) & 0x01) return c.Fail(0x05, 0x24, 0x00);
    c.Reply(w.InquiryData(), c.CdbByte(4));
  };

  auto pagesFor = [](const W& w, uint8_t page, bool& known) {
    std::vector<uint8_t> pages;
    known = true;
    if (page == 0x3F) {
      // Page 0x30 is left out of the collection, so a host gets it only by asking for it by
      // number.
      for (uint8_t p : {0x01, 0x05, 0x2A}) {
        auto bytes = w.ModePage(p);
        pages.insert(pages.end(), bytes.begin(), bytes.end());
      }
    } else {
      pages = w.ModePage(page);
      known = !pages.empty();
    }
    return pages;
  };

  m_handlers[scsi::MODE_SENSE_10] = [pagesFor](W& w, C& c) {
    bool known = false;
    const auto pages = pagesFor(w, c.CdbByte(2) & 0x3F, known);
    // Value 3 asks for saved pages, and none are kept. The other three kinds, current, changeable
    // and default, get the same current values.
    if (!known || (c.CdbByte(2) >> 6) == 3) return c.Fail(0x05, 0x24, 0x00);
    std::vector<uint8_t> reply(8, 0);
    reply.insert(reply.end(), pages.begin(), pages.end());
    // The length does not count its own two bytes: with the initial 52-byte page 0x05, 8 + 52 - 2
    // = 58.
    PutBigEndian16(&reply[0], uint16_t(reply.size() - 2));
    c.Reply(reply, c.Cdb16(7));
  };

  m_handlers[scsi::MODE_SENSE_6] = [pagesFor](W& w, C& c) {
    bool known = false;
    const auto pages = pagesFor(w, c.CdbByte(2) & 0x3F, known);
    if (!known || (c.CdbByte(2) >> 6) == 3) return c.Fail(0x05, 0x24, 0x00);
    std::vector<uint8_t> reply(4, 0);
    reply.insert(reply.end(), pages.begin(), pages.end());
    // The six-byte form has a one-byte length that does not count itself, so it is capped at 255.
    reply[0] = uint8_t(std::min<size_t>(reply.size() - 1, 255));
    c.Reply(reply, c.CdbByte(4));
  };

  // Takes one page from a MODE SELECT list whose header the caller has already skipped; anything
  // after that page is ignored. Only page 0x05 can be changed, and it is replaced as a whole once
  // CheckWriteParameters raises no objection, so a refused list leaves the old page in force.
  auto takePage = [](W& w, C& c, const std::vector<uint8_t>& list, size_t pageStart) {
    if (pageStart >= list.size()) return;  // header only: nothing to change
    // The first test must come first: it makes sure the length byte exists before the second one
    // reads it.
    if (list.size() < pageStart + 2 || list.size() < pageStart + 2 + list[pageStart + 1])
      return c.Fail(0x05, 0x1A, 0x00);
    const uint8_t page = list[pageStart] & 0x3F;
    if (page != 0x05) return c.Fail(0x05, 0x26, 0x00);
    const size_t length = size_t(list[pageStart + 1]) + 2;
    const std::span<const uint8_t> sent(list.data() + pageStart, length);
    if (const auto refused = CheckWriteParameters(w.MediumPresent() ? w.m_config.profile : 0, sent))
      return c.Fail(refused->key, refused->asc, refused->ascq);
    w.m_page05.assign(sent.begin(), sent.end());
    // Keeps just the page code, so that flag bits sent by the host do not come back in MODE SENSE.
    w.m_page05[0] &= 0x3F;
  };

  // Pages follow the page format (PF), and none is saved (SP).
  auto pageFormat = [](C& c) {
    if ((c.CdbByte(1) & 0x11) != 0x10) c.Fail(0x05, 0x24, 0x00);
    return !c.Failed();
  };
  m_handlers[scsi::MODE_SELECT_10] = [takePage, pageFormat](W& w, C& c) {
    if (!pageFormat(c)) return;
    const auto list = c.Received(c.Cdb16(7));
    if (list.size() < 8) return c.Fail(0x05, 0x1A, 0x00);
    // Bytes 6 and 7 give the length of the block descriptors, which are skipped. With none, the
    // page starts at 8.
    takePage(w, c, list, 8 + GetBigEndian16(&list[6]));
  };

  m_handlers[scsi::MODE_SELECT_6] = [takePage, pageFormat](W& w, C& c) {
    if (!pageFormat(c)) return;
    const auto list = c.Received(c.CdbByte(4));
    if (list.size() < 4) return c.Fail(0x05, 0x1A, 0x00);
    takePage(w, c, list, 4 + size_t(list[3]));
  };

  // Builds the features in ascending order of their code and keeps those the request type asks
  // for, behind an 8-byte header with the total length and the current profile.
  m_handlers[scsi::GET_CONFIGURATION] = [](W& w, C& c) {
    const uint8_t rt = c.CdbByte(1) & 3;
    const uint16_t start = c.Cdb16(2);
    const bool present = w.MediumPresent();
    std::vector<std::vector<uint8_t>> features;
    auto feature = [&](uint16_t code, uint8_t flags, std::vector<uint8_t> data) {
      std::vector<uint8_t> f(4, 0);
      PutBigEndian16(&f[0], code);
      f[2] = flags;
      f[3] = uint8_t(data.size());
      f.insert(f.end(), data.begin(), data.end());
      // Type 0 takes every feature from start on, type 2 exactly the one named, and the others
      // just current ones, whose lowest flag bit is set. Type 1 from 0x0010 gives 0x001F and
      // 0x002F with a medium and nothing without one.
      if ((rt == 2 && code == start) || (rt != 2 && code >= start && (rt == 0 || (flags & 1)))) features.push_back(f);
    };
    std::vector<uint8_t> profiles;
    for (uint16_t p : w.Profiles()) {
      profiles.push_back(uint8_t(p >> 8));
      profiles.push_back(uint8_t(p));
      profiles.push_back(present && p == w.m_config.profile ? 1 : 0);
      profiles.push_back(0);
    }
    feature(0x0000, 0x03, profiles);                    // profile list
    feature(0x0001, 0x0B, {0, 0, 0, 2, 1, 0, 0, 0});    // core: ATAPI, DBE
    feature(0x0003, 0x03, {0x29, 0, 0, 0});             // removable medium: tray, eject, lock
    feature(0x001F, present ? 0x01 : 0x00, {});         // DVD read
    feature(0x002F, present ? 0x05 : 0x04, {0x46, 0, 0, 0});  // DVD-R/-RW write: BUF, test write, DVD-RW
    std::vector<uint8_t> reply(8, 0);
    for (const auto& f : features) reply.insert(reply.end(), f.begin(), f.end());
    // Counts what follows the four length bytes; cutting the reply to the allocation does not
    // change it, so a host can ask for the header first and then for the rest.
    PutBigEndian32(&reply[0], uint32_t(reply.size() - 4));
    PutBigEndian16(&reply[6], present ? w.m_config.profile : 0);
    c.Reply(reply, c.Cdb16(7));
  };

  m_handlers[scsi::GET_EVENT_STATUS_NOTIFICATION] = [](W& w, C& c) {
    if (!(c.CdbByte(1) & 0x01)) return c.Fail(0x05, 0x24, 0x00);  // only polled requests
    std::vector<uint8_t> reply(4, 0);
    reply[3] = 0x10;  // supported: media class
    if (c.CdbByte(4) & 0x10) {
      reply.resize(8, 0);
      reply[2] = 0x04;  // media class
      // Bit 0 says the tray is open, bit 1 that a medium is present. The event code in byte 4
      // stays 0: the host learns the state but gets no change event.
      reply[5] = uint8_t((w.m_trayOpen ? 0x01 : 0) | (w.MediumPresent() ? 0x02 : 0));
    } else {
      reply[2] = 0x80;  // no event available
    }
    PutBigEndian16(&reply[0], uint16_t(reply.size() - 2));
    c.Reply(reply, c.Cdb16(7));
  };

  m_handlers[scsi::START_STOP_UNIT] = [](W& w, C& c) {
    // Of the two bits, 2 ejects and 3 loads. Values 0 and 1, which just stop or start the disc,
    // succeed without effect.
    const uint8_t loadEject = c.CdbByte(4) & 0x03;
    if (loadEject == 0x02) {
      // Prevention blocks the eject but not the loading. m_medium is left alone by both, so the
      // same disc in the same state comes back.
      if (w.m_preventRemoval) return c.Fail(0x05, 0x53, 0x02);
      w.m_trayOpen = true;
    } else if (loadEject == 0x03) {
      w.m_trayOpen = false;
    }
  };

  m_handlers[scsi::PREVENT_ALLOW_MEDIUM_REMOVAL] = [](W& w, C& c) { w.m_preventRemoval = c.CdbByte(4) & 0x01; };

  m_handlers[scsi::SYNCHRONIZE_CACHE] = [needMedium](W& w, C& c) { needMedium(w, c); };

  // Answers with 16-byte descriptors behind an 8-byte header. The maximum count from the CDB
  // limits both the descriptors built and the bytes returned.
  m_handlers[scsi::GET_PERFORMANCE] = [](W& w, C& c) {
    const uint8_t type = c.CdbByte(10);
    const uint16_t maximum = c.Cdb16(8);
    std::vector<uint8_t> reply(8, 0);
    // Lays up to four 32-bit words into 16 bytes; a fifth would write past the end.
    auto descriptor = [&](std::initializer_list<uint32_t> words, uint8_t first) {
      std::vector<uint8_t> d(16, 0);
      size_t at = 0;
      for (uint32_t v : words) {
        PutBigEndian32(&d[at], v);
        at += 4;
      }
      d[0] |= first;
      reply.insert(reply.end(), d.begin(), d.end());
    };
    // Guards against a capacity of 0, where the subtraction would wrap to the largest address.
    const uint32_t lastLba = w.m_config.capacity ? w.m_config.capacity - 1 : 0;
    if (type == 0x03) {  // write speed descriptors
      for (size_t i = 0; i < w.m_config.writeSpeeds.size() && i < maximum; ++i)
        descriptor({0, lastLba, w.m_config.maxReadSpeed, w.m_config.writeSpeeds[i]}, 0);
    } else if (type == 0x00) {  // nominal performance, read or write per the data type
      const bool write = c.CdbByte(1) & 0x04;
      const uint32_t speed = write ? (w.m_config.writeSpeeds.empty() ? 0 : w.m_config.writeSpeeds.front()) : w.m_config.maxReadSpeed;
      if (maximum > 0) descriptor({0, speed, lastLba, speed}, 0);
      reply[4] = write ? 0x02 : 0x00;
    } else {
      return c.Fail(0x05, 0x24, 0x00);
    }
    PutBigEndian32(&reply[0], uint32_t(reply.size() - 4));
    // The allocation follows from the count: a maximum of 2 allows 2 * 16 + 8 = 40 bytes.
    c.Reply(reply, uint32_t(maximum) * 16 + 8);
  };

  m_handlers[scsi::SET_STREAMING] = [](W& w, C& c) {
    const auto list = c.Received(c.Cdb16(9));
    // Other descriptor types are accepted and ignored. The data are received before this test, so
    // they count as transferred.
    if (c.CdbByte(8) != 0) return;  // only the performance descriptor is kept
    if (list.size() < 28) return c.Fail(0x05, 0x1A, 0x00);
    if (const auto refused = CheckStreaming(list, w.m_config.capacity)) return c.Fail(refused->key, refused->asc, refused->ascq);
    const uint32_t size = GetBigEndian32(&list[20]);
    const uint32_t time = GetBigEndian32(&list[24]);
    // Size is in kilobytes and time in milliseconds: 11080 in 1000 gives 11080 KB/s. The product
    // needs 64 bits, and the division a time other than zero.
    const uint64_t speed = uint64_t(size) * 1000 / time;
    w.m_currentWriteSpeed = uint16_t(std::min<uint64_t>(speed, 0xFFFF));
  };

  m_handlers[scsi::SET_CD_SPEED] = [](W& w, C& c) {
    // Constant linear or angular velocity; a speed of 0 names none.
    if ((c.CdbByte(1) & 0x03) > 1 || c.Cdb16(2) == 0 || c.Cdb16(4) == 0) return c.Fail(0x05, 0x24, 0x00);
    const uint16_t asked = c.Cdb16(4);
    // Starts from the slowest speed, which stays when even that is faster than asked. With 16620,
    // 11080 and 5540, asking for 12000 gives 11080 and asking for 1000 gives 5540.
    uint16_t chosen = w.m_config.writeSpeeds.empty() ? 0 : w.m_config.writeSpeeds.back();
    for (uint16_t speed : w.m_config.writeSpeeds)
      if (speed <= asked) {
        chosen = speed;
        break;
      }
    w.m_currentWriteSpeed = chosen;
  };

  // Shared by both READ forms, which differ just in where the CDB holds the count. A blank medium
  // is refused like an address out of range, and the buffer is checked before ReadSectors fills
  // it.
  auto read = [needMedium](W& w, C& c, uint32_t lba, uint32_t count) {
    if (!needMedium(w, c)) return;
    if (w.m_config.blank || uint64_t(lba) + count > w.m_config.capacity) return c.Fail(0x05, 0x21, 0x00);
    if (c.Data().size() < size_t(count) * kSectorSize) return c.Fail(0x05, 0x24, 0x00);
    if (!w.ReadSectors(lba, count, c.Data().data())) return c.Fail(0x03, 0x11, 0x00);
    c.Result().transferred = count * kSectorSize;
  };
  m_handlers[scsi::READ_10] = [read](W& w, C& c) { read(w, c, c.Cdb32(2), c.Cdb16(7)); };
  m_handlers[scsi::READ_12] = [read](W& w, C& c) { read(w, c, c.Cdb32(2), c.Cdb32(6)); };
}

// These handlers answer from m_config, apart from the book type. For disc and track information,
// RegisterRecordingCommands wraps them and overwrites the fields that change while recording.
void TEmulatedWriter::RegisterMediaCommands() {
  using C = TCommandContext;
  using W = TEmulatedWriter;
  auto isCd = [](uint16_t p) { return p == 0x09 || p == 0x0A; };
  auto rewritable = [](uint16_t p) { return p == 0x0A || p == 0x13 || p == 0x14 || p == 0x1A || p == 0x2A; };

  m_handlers[scsi::READ_DISC_INFORMATION] = [isCd, rewritable](W& w, C& c) {
    if (!w.MediumPresent()) return c.Fail(0x02, 0x3A, 0x01);
    std::vector<uint8_t> info(34, 0);
    PutBigEndian16(&info[0], 32);
    const uint16_t profile = w.m_config.profile;
    // 0x0E is a complete last session, 3 << 2, together with a complete disc, 2.
    info[2] = uint8_t((rewritable(profile) ? 0x10 : 0) | (w.m_config.blank ? 0x00 : 0x0E));  // empty, or complete
    info[3] = 1;
    info[4] = 1;
    info[5] = 1;
    info[6] = 1;
    info[7] = 0x20;  // unrestricted use
    if (isCd(profile) && w.m_config.blank) {
      // Lead-in start of the last session: the ATIP time that names the maker and dye.
      info[17] = w.m_config.leadIn[0];
      info[18] = w.m_config.leadIn[1];
      info[19] = w.m_config.leadIn[2];
    }
    PutBigEndian32(&info[20], w.m_config.capacity);
    c.Reply(info, c.Cdb16(7));
  };

  m_handlers[scsi::READ_TRACK_INFORMATION] = [](W& w, C& c) {
    if (!w.MediumPresent()) return c.Fail(0x02, 0x3A, 0x01);
    std::vector<uint8_t> track(36, 0);
    PutBigEndian16(&track[0], 34);
    track[2] = 1;
    track[3] = 1;
    track[5] = 0x04;
    track[6] = w.m_config.blank ? 0x41 : 0x01;  // blank, data mode 1
    track[7] = w.m_config.blank ? 0x01 : 0x00;  // next writable address valid
    PutBigEndian32(&track[16], w.m_config.blank ? w.m_config.capacity : 0);
    PutBigEndian32(&track[24], w.m_config.capacity);
    c.Reply(track, c.Cdb16(7));
  };

  // Answers without a medium too, with the descriptor marked as none. It has no busy wrapper, so
  // it also answers while a format or erase runs.
  m_handlers[scsi::READ_FORMAT_CAPACITIES] = [](W& w, C& c) {
    std::vector<uint8_t> list(12, 0);
    PutBigEndian32(&list[4], w.m_config.capacity);
    list[8] = w.MediumPresent() ? (w.m_config.blank ? 0x01 : 0x02) : 0x03;  // unformatted / formatted / none
    PutBigEndian24(&list[9], 2048);
    if (w.MediumPresent())
      for (const TFormatOffer& offer : FormatOffers(w.m_config.profile, w.m_config.capacity)) {
        std::vector<uint8_t> formattable(8, 0);
        PutBigEndian32(&formattable[0], offer.blocks);
        // The type takes the upper six bits of the byte, the form FORMAT UNIT shifts back out of
        // its descriptor.
        formattable[4] = uint8_t(offer.type << 2);
        PutBigEndian24(&formattable[5], offer.parameter);
        list.insert(list.end(), formattable.begin(), formattable.end());
      }
    // Counts the descriptors without the 4-byte header: with two offers, 12 + 16 - 4 = 24.
    list[3] = uint8_t(list.size() - 4);
    c.Reply(list, c.Cdb16(7));
  };

  // Builds a full 2048-byte structure behind a 4-byte header and lets Reply cut it. Where the
  // maker and media type go depends on the medium family and the format asked for; combinations
  // that do not fit are refused.
  m_handlers[scsi::READ_DVD_STRUCTURE] = [isCd](W& w, C& c) {
    if (!w.MediumPresent()) return c.Fail(0x02, 0x3A, 0x01);
    if (isCd(w.m_config.profile)) return c.Fail(0x05, 0x30, 0x02);
    const uint8_t format = c.CdbByte(7);
    std::vector<uint8_t> reply(4 + 2048, 0);
    PutBigEndian16(&reply[0], uint16_t(reply.size() - 2));
    auto put = [&](size_t at, const std::string& text, size_t width) {
      for (size_t i = 0; i < width; ++i) reply[at + i] = i < text.size() ? uint8_t(text[i]) : ' ';
    };
    const uint16_t profile = w.m_config.profile;
    const bool plus = profile == 0x1A || profile == 0x1B || profile == 0x2A || profile == 0x2B;
    const bool bd = profile >= 0x40 && profile <= 0x43;
    if ((c.CdbByte(1) & 0x0F) == 1) {
      // BD disc information: maker, media type and revision of the disc information unit.
      if (!bd || format != 0x00) return c.Fail(0x05, 0x24, 0x00);
      put(104, w.m_config.maker, 6);
      put(110, w.m_config.mediaType, 3);
      reply[113] = w.m_config.mediaRevision;
    } else if (format == 0x00) {
      static const std::map<uint16_t, uint8_t> kBook = {{0x11, 0x25}, {0x13, 0x32}, {0x14, 0x32}, {0x15, 0x26},
                                                        {0x1A, 0x92}, {0x1B, 0xA1}, {0x2B, 0xE1}};
      const auto book = kBook.find(profile);
      // A book type set on the medium overrides the one its profile implies; profiles missing from
      // the table get 0x01.
      reply[4] = w.m_medium.bookType ? w.m_medium.bookType : book == kBook.end() ? 0x01 : book->second;
      reply[5] = 0x0F;
      reply[6] = (profile == 0x2B || profile == 0x15) ? 0x21 : 0x01;
      PutBigEndian32(&reply[8], 0x030000);
      // The data area starts at sector 0x030000, so a capacity of 0x1000 ends at 0x030FFF.
      PutBigEndian32(&reply[12], 0x030000 + w.m_config.capacity - 1);
      if (plus && !w.m_config.idInAdipOnly) {
        put(23, w.m_config.maker, 8);
        put(31, w.m_config.mediaType, 3);
        reply[34] = w.m_config.mediaRevision;
      } else if (plus) {
        // Fills the identity fields with spaces when only format 0x11 is to name the medium, so
        // that a host has to ask there.
        put(23, "", 8);
        put(31, "", 3);
      }
    } else if (format == 0x0E && !plus) {
      // Pre-recorded information: the maker name in three 6-byte fields.
      const std::string maker = w.m_config.maker;
      // The name is split at six characters: "ABCDEFGHIJ" puts "ABCDEF" at 21 and "GHIJ" with two
      // spaces at 29. The third field is written only for names longer than 12 and otherwise stays
      // zero, not spaces.
      put(21, maker.substr(0, std::min<size_t>(6, maker.size())), 6);
      put(29, maker.size() > 6 ? maker.substr(6, 6) : "", 6);
      if (maker.size() > 12) put(37, maker.substr(12, 6), 6);
      reply[10] = maker.size() > 12 ? 0 : 1;
    } else if (format == 0x11 && plus) {
      put(23, w.m_config.maker, 8);
      put(31, w.m_config.mediaType, 3);
      reply[34] = w.m_config.mediaRevision;
    } else {
      return c.Fail(0x05, 0x24, 0x00);
    }
    c.Reply(reply, c.Cdb16(8));
  };

  m_handlers[scsi::READ_TOC_PMA_ATIP] = [isCd](W& w, C& c) {
    if ((c.CdbByte(2) & 0x0F) != 0x04) return c.Fail(0x05, 0x24, 0x00);
    // A missing medium gets the same invalid-field answer as a DVD, not the usual
    // medium-not-present sense.
    if (!w.MediumPresent() || !isCd(w.m_config.profile)) return c.Fail(0x05, 0x24, 0x00);
    std::vector<uint8_t> atip(28, 0);
    PutBigEndian16(&atip[0], 26);
    atip[4] = 0x80 | 0x50;  // writing power, reference speed
    atip[6] = uint8_t(0x80 | (w.m_config.profile == 0x0A ? 0x40 : 0));  // disc type
    // The same lead-in time that disc information gives for a blank CD, so both ways of
    // identifying the disc agree. Here it is also given for a recorded one.
    atip[8] = w.m_config.leadIn[0];
    atip[9] = w.m_config.leadIn[1];
    atip[10] = w.m_config.leadIn[2];
    atip[12] = 79;  // last possible lead-out start
    atip[13] = 59;
    atip[14] = 74;
    c.Reply(atip, c.Cdb16(7));
  };
}

}  // namespace emuwriter
