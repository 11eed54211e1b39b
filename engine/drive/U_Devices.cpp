/*
 * Turns drive operations into SCSI command blocks, sends them through one of two back ends and
 * keeps the sense data of the last command. RunCommand builds a record and passes it to Execute,
 * which calls the back end's ExecuteRecord under m_commandLock and parses the sense before letting
 * go. TAspiDevice hands the record to the ASPI library, while TDrvDevice translates it for a drive
 * transport and reports failures as status and sense. Identify has to run before operations that
 * depend on m_atapi or the vendor name, since it fills them in.
 */
#include "engine/drive/U_Devices.h"

#include "Common/U_Exceptions.h"
#include "Common/U_Format.h"
#include "engine/clock/U_EngineReentry.h"
#include "engine/drive/U_AspiLibrary.h"
#include "engine/drive/U_SgTransport.h"

#include <QCoreApplication>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Taken from the steady clock, so differences survive a change of the system time, but the value
// means nothing as a date.
int64_t NowMicroseconds() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

std::string Trimmed(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && text[b] == ' ') ++b;
  while (e > b && text[e - 1] == ' ') --e;
  return text.substr(b, e - b);
}

void PadTo(std::string& text, size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
}

}  // namespace

// Bus types count from 1, hence the index busType - 1. The suffix table in DeviceDescription uses
// the same order.
std::string BusTypeName(uint8_t busType) {
  static const char* const kNames[] = {"SCSI", "ATAPI", "ATA", "1394", "SSA", "FIBRE", "USB", "RAID"};
  return busType >= 1 && busType <= 8 ? kNames[busType - 1] : "UNKNOWN";
}

int CdSpeedFactor(uint32_t kilobytesPerSecond) {
  if (kilobytesPerSecond == 65535) return 0;
  // The first divisor whose quotient rounds to a whole number at one decimal wins. 1385 / 176.4 is
  // about 7.85, which rounds to 7.9 and is passed over; 1385 / 173.125 is 8.0, so the result is 8.
  // A rate that fits no divisor gives 0.
  for (float divisor : {176.4f, 173.125f, 168.75f, 166.2f}) {
    const float quotient = float(kilobytesPerSecond) / divisor;
    const float whole = std::round(quotient);
    if (std::round(quotient * 10.0f) / 10.0f == whole) return int(whole);
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// TAbstractDevice

TAbstractDevice::TAbstractDevice(TAspi* owner) : m_owner(owner) {}

TAbstractDevice::~TAbstractDevice() = default;

// Waits while Qt events keep running, so event handlers may call back into the device before this
// returns. Callers must not hold m_commandLock here.
void TAbstractDevice::PumpFor(int milliseconds) {
  const TEngineReentry nested;
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(milliseconds, 0));
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return;
    if (QCoreApplication::instance()) QCoreApplication::processEvents(QEventLoop::AllEvents, int(left));
    // processEvents returns as soon as no events are left, so without this sleep the loop would
    // spin. The sleep never runs past the time left.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(left, 10)));
  }
}

void TAbstractDevice::UpdateTimeStamps() {
  if (!m_timing) return;
  const int64_t now = NowMicroseconds();
  // Zero in m_lastCompletionUs means no earlier completion, so the first one gets a delta of 0.
  // Completions at 1000000 and 1002500 give 2500.
  m_completionDeltaUs = m_lastCompletionUs ? now - m_lastCompletionUs : 0;
  m_lastCompletionUs = now;
}

// Returns whether the command succeeded and stores its sense. The caller must hold m_commandLock,
// because these fields are shared. Success clears only m_sense; the other fields keep older
// values, which FixedSenseBytes hides by checking m_sense first.
bool TAbstractDevice::ParseSense(const TSrbExecScsiCmd& record) {
  if (record.SRB_Status == SS_COMP) {
    m_sense = {};
    return true;
  }
  const TReplyReader sense(record.SenseArea, 18);
  m_sense = TSenseData::FromFixedFormat(sense.Bytes(0, 18));
  // These offsets are those of fixed-format sense data: information in bytes 3 to 6,
  // command-specific information in 8 to 11, sense-key-specific data in 15 to 17.
  m_information = sense.U32(3);
  m_additionalSenseLength = sense.Byte(7);
  m_commandSpecific = sense.U32(8);
  m_fru = sense.Byte(14);
  m_senseKeySpecific = sense.U24(15);
  return false;
}

namespace {

TSrbExecScsiCmd MakeRecord(const scsi::TCdb& cdb, TDataDirection direction, uint8_t* data, uint32_t length) {
  TSrbExecScsiCmd record{};
  record.SRB_Cmd = SC_EXEC_SCSI_CMD;
  record.SRB_Flags = direction == TDataDirection::In ? SRB_DIR_IN : direction == TDataDirection::Out ? SRB_DIR_OUT : 0;
  // A null buffer forces the length to 0, so no back end sees a length without memory behind it.
  record.SRB_BufLen = data ? length : 0;
  record.SRB_BufPointer = data;
  record.SRB_SenseLen = 32;
  record.SRB_CDBLen = cdb.Length();
  std::copy(cdb.Bytes().begin(), cdb.Bytes().end(), record.CDBByte);
  return record;
}

}  // namespace

bool TAbstractDevice::Execute(TSrbExecScsiCmd& record, uint32_t timeoutMs, bool* good) {
  bool complete = false, settle = false;
  {
    // Sending and parsing share one lock, so another thread's command cannot replace the sense in
    // between. The lock is dropped before WaitReady, which sends its own commands through this
    // function.
    std::lock_guard lock(m_commandLock);
    complete = ExecuteRecord(record, timeoutMs);
    // Read and cleared in one step, so one failed request leads to one settling period.
    settle = std::exchange(m_settleRequested, false);
    // No sense came back, so one is made up: hardware error, time-out on logical unit.
    if (good && !complete) m_sense = {0x04, 0x3E, 0x02};
    if (good) *good = complete && ParseSense(record);
  }
  if (!settle) return complete;
  // A request that did not get through: give the drive time to settle before the next one. The
  // failure reported stays the one of this command.
  if (!m_settling.exchange(true)) {
    WaitReady(15);
    m_settling = false;
  }
  // WaitReady has overwritten the sense fields with those of its own commands, so they are filled
  // again from this record.
  if (good && complete) {
    std::lock_guard lock(m_commandLock);
    *good = ParseSense(record);
  }
  return complete;
}

// A command the drive answers with an error returns false and leaves the details in the sense
// fields. One that does not complete throws EOrvError with timeoutMessage on an ASPI device and
// returns false elsewhere. aspiTimeoutMs counts only for ASPI devices; the others use
// m_commandTimeoutMs, which is why TDrvDevice can pass 0.
bool TAbstractDevice::RunCommand(const scsi::TCdb& cdb, TDataDirection direction, uint8_t* data, uint32_t length,
                                 uint32_t aspiTimeoutMs, const char* timeoutMessage, uint32_t* transferred) {
  TSrbExecScsiCmd record = MakeRecord(cdb, direction, data, length);
  record.SRB_HaId = m_host;
  record.SRB_Target = m_target;
  record.SRB_Lun = m_lun;
  // Set before sending, so the count is defined even when the call below ends in an exception.
  if (transferred) *transferred = 0;
  bool good = false;
  if (!Execute(record, IsAspiDevice() ? aspiTimeoutMs : m_commandTimeoutMs, &good)) {
    if (IsAspiDevice()) throw EOrvError(timeoutMessage);
    return false;
  }
  // Also set when the drive reported an error, so a caller can see how much arrived before it.
  if (transferred) *transferred = record.SRB_Transferred;
  return good;
}

// Unlike RunCommand, this returns false for a time-out on ASPI devices too and uses
// m_commandTimeoutMs for both kinds. The address fields stay zero here; TAspiDevice::ExecuteRecord
// fills them in.
bool TAbstractDevice::RunCdb(const scsi::TCdb& cdb, TDataDirection direction, uint8_t* data, uint32_t length,
                             uint32_t* transferred) {
  TSrbExecScsiCmd record = MakeRecord(cdb, direction, data, length);
  if (transferred) *transferred = 0;
  bool good = false;
  if (!Execute(record, m_commandTimeoutMs, &good)) return false;
  if (transferred) *transferred = record.SRB_Transferred;
  return good;
}

// Rebuilds the 18 bytes from the parsed fields rather than from the raw reply, so the response
// code is written as 70h whatever the drive sent. A clear sense gives 18 zero bytes.
void TAbstractDevice::FixedSenseBytes(uint8_t* out18) const {
  std::lock_guard lock(m_commandLock);
  std::memset(out18, 0, 18);
  if (m_sense.IsClear()) return;
  out18[0] = 0x70;
  out18[2] = m_sense.key;
  PutBigEndian32(&out18[3], m_information);
  out18[7] = m_additionalSenseLength;
  PutBigEndian32(&out18[8], m_commandSpecific);
  out18[12] = m_sense.asc;
  out18[13] = m_sense.ascq;
  out18[14] = m_fru;
  PutBigEndian24(&out18[15], m_senseKeySpecific);
}

void TAbstractDevice::TakeInquiryData(const TReplyReader& reply) {
  // The usable length is the smallest of the bytes received, the length the drive states (byte 4
  // plus 5) and 56. A 96-byte reply with 31 in byte 4 counts as 36 bytes, so the vendor-specific
  // text stays empty.
  const size_t length = std::min<size_t>({reply.Size(), size_t(reply.Byte(4)) + 5, 56});
  const TReplyReader data(reply.Bytes(0, length));
  m_vendor = data.Text(8, 8);
  m_product = data.Text(16, 16);
  m_revision = data.Text(32, 4);
  m_vendorSpecific = length > 36 ? data.Text(36, 8) : std::string();
  // The low five bits are the device type; the upper three are the peripheral qualifier.
  m_peripheralType = data.Byte(0) & 0x1F;
}

// A drive that answers the ten-byte MODE SENSE counts as ATAPI; the contents of the reply are
// dropped. On an ASPI device a time-out throws before m_atapi is assigned, so the caller has to
// settle its value.
bool TAbstractDevice::DetectAtapi() {
  std::vector<uint8_t> buffer(240);
  const uint8_t page = IsAspiDevice() ? 0x2A : 0x3F;
  m_atapi = RunCommand(scsi::ModeSense10(page, 0, 240, m_lun), TDataDirection::In, buffer.data(), 240, 2000, "Atapi TimeOut");
  return m_atapi;
}

bool TAbstractDevice::HoldMediaChangeNotification() {
  Log(TSeverity::EVT_DEBUG, "Media change notification is left to the system");
  return true;
}

bool TAbstractDevice::ReleaseMediaChangeNotification() { return true; }

bool TAbstractDevice::Claim() {
  // Created on first use because ClaimKey comes from the derived class, which the base constructor
  // could not reach.
  if (!m_claim) m_claim = std::make_unique<TDeviceClaim>(ClaimKey());
  return m_claim->Claim();
}

bool TAbstractDevice::Release() { return !m_claim || m_claim->Release(); }

// Asks without claiming, so the answer can be outdated by the time Claim is called. A claim held
// by this object does not count against it.
bool TAbstractDevice::Usable() const {
  if (!Valid()) return false;
  if (!m_claim) m_claim = std::make_unique<TDeviceClaim>(ClaimKey());
  return m_claim->Held() || !m_claim->ClaimedElsewhere();
}

// Sends at least one TEST UNIT READY, and exactly one when seconds is 0 or less. sense18 receives
// the sense of the latest attempt. On an ASPI device a command that times out leaves by exception
// and ends the polling.
bool TAbstractDevice::WaitReady(int seconds, uint8_t* sense18) {
  const auto deadline = Clock::now() + std::chrono::seconds(std::max(seconds, 0));
  while (true) {
    const bool ready = RunCommand(scsi::TestUnitReady(), TDataDirection::None, nullptr, 0, 200, "Ready command timeout");
    m_ready = ready;
    if (sense18) FixedSenseBytes(sense18);
    if (ready || seconds <= 0 || Clock::now() >= deadline) return ready;
    PumpFor(100);
  }
}

bool TAbstractDevice::Rezero() {
  return RunCommand(scsi::RezeroUnit(), TDataDirection::None, nullptr, 0, 2000, "Rezero timed out");
}

// The outputs describe the sense the drive returned as data. The command's own outcome goes to
// m_sense as usual, so a successful call clears it.
bool TAbstractDevice::RequestSense(uint8_t& key, uint8_t& asc, uint8_t& ascq, uint8_t* sense18) {
  std::array<uint8_t, 18> reply{};
  uint32_t moved = 0;
  const bool ok = RunCommand(scsi::RequestSense(18), TDataDirection::In, reply.data(), 18, 200, "Request_sense timed out", &moved);
  if (!ok) reply.fill(0);
  // A failed command hands on an empty span, so no leftover bytes are taken for sense.
  const TSenseData sense = TSenseData::FromFixedFormat(std::span<const uint8_t>(reply.data(), ok ? moved : 0));
  key = sense.key;
  asc = sense.asc;
  ascq = sense.ascq;
  if (sense18) std::memcpy(sense18, reply.data(), reply.size());
  return ok;
}

bool TAbstractDevice::MediaStatus(bool& mediaPresent, bool& trayOpen) {
  const uint16_t allocation = MediaStatusAllocation();
  std::vector<uint8_t> reply(allocation);
  uint32_t moved = 0;
  // The request asks for the media event class. Byte 5, after the four-byte header and the event
  // code, holds the media status: 02h is a disc in a closed tray, 01h an open tray. The callers
  // here use the two flags only when the return value is true.
  const bool ok = RunCommand(scsi::GetEventStatusNotification(0x10, allocation), TDataDirection::In, reply.data(), allocation,
                             200, "Get media status timed out", &moved);
  const TReplyReader event(reply.data(), ok ? moved : 0);
  mediaPresent = event.Bit(5, 1);
  trayOpen = event.Bit(5, 0);
  return ok;
}

// Queries at least once, even with seconds at 0. It sleeps without running events, unlike
// PollTrayClosed.
bool TAbstractDevice::PollTrayOpen(int seconds, int intervalMs, bool withTestUnitReady) {
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  do {
    if (withTestUnitReady) WaitReady(0);
    bool present = false, open = false;
    if (MediaStatus(present, open) && open) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
  } while (Clock::now() < deadline);
  return false;
}

bool TAbstractDevice::PollTrayClosed(int seconds) {
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  // This wait counts against the deadline: with seconds at 1, little more than one query fits in.
  PumpFor(900);
  do {
    bool present = false, open = true;
    if (MediaStatus(present, open) && !open) return true;
    PumpFor(100);
  } while (Clock::now() < deadline);
  return false;
}

// The second argument 01h sets the start bit and leaves the load/eject bit clear, so the tray does
// not move. Outside ASPI, a drive that refuses the first form gets a second one with the top three
// bits of the first argument set as well (E1h).
bool TAbstractDevice::SpinUp() {
  if (IsAspiDevice())
    return RunCommand(scsi::StartStopUnit(0, 0x01), TDataDirection::None, nullptr, 0, 5000, "Spinup timeout");
  return RunCommand(scsi::StartStopUnit(0x01, 0x01), TDataDirection::None, nullptr, 0, 5000, "Spinup timeout") ||
         RunCommand(scsi::StartStopUnit(0xE1, 0x01), TDataDirection::None, nullptr, 0, 5000, "Spinup timeout");
}

bool TAbstractDevice::SpinDown() {
  if (IsAspiDevice())
    return RunCommand(scsi::StartStopUnit(0, 0x00), TDataDirection::None, nullptr, 0, 5000, "SpinDown timeout");
  return RunCommand(scsi::StartStopUnit(0x01, 0x00), TDataDirection::None, nullptr, 0, 5000, "SpinDown timeout") ||
         RunCommand(scsi::StartStopUnit(0xE1, 0x00), TDataDirection::None, nullptr, 0, 5000, "SpinDown timeout");
}

// As in SpinUp, the fallback form is sent only after the first was refused, and only outside ASPI.
bool TAbstractDevice::LockTray() {
  if (IsAspiDevice())
    return RunCommand(scsi::PreventAllowMediumRemoval(true), TDataDirection::None, nullptr, 0, 2000, "Lock tray timeout");
  return RunCommand(scsi::PreventAllowMediumRemoval(true), TDataDirection::None, nullptr, 0, 2000, "Lock tray timeout") ||
         RunCommand(scsi::PreventAllowMediumRemoval(true, 0xE0), TDataDirection::None, nullptr, 0, 2000, "Lock tray timeout");
}

bool TAbstractDevice::UnlockTray() {
  if (IsAspiDevice())
    return RunCommand(scsi::PreventAllowMediumRemoval(false), TDataDirection::None, nullptr, 0, 2000, "Lock tray timeout");
  return RunCommand(scsi::PreventAllowMediumRemoval(false), TDataDirection::None, nullptr, 0, 2000, "Lock tray timeout") ||
         RunCommand(scsi::PreventAllowMediumRemoval(false, 0xE0), TDataDirection::None, nullptr, 0, 2000, "Lock tray timeout");
}

bool TAbstractDevice::SynchronizeCache() {
  // TDrvDevice needs no such choice: its ExecuteRecord widens a 10-byte block to 12 bytes on an
  // ATAPI bus.
  const uint8_t length = (IsAspiDevice() && m_atapi) ? 12 : 10;
  return RunCommand(scsi::SynchronizeCache(length), TDataDirection::None, nullptr, 0, m_commandTimeoutMs,
                    "Synchronize cache timeout");
}

// Builds a parameter list of header, optional 8-byte block descriptor and optional page.
// blockLength 0 means no descriptor, and density is then ignored. The page states its own size in
// byte 1: 0Ah there means 12 bytes, so the ten-byte form with a descriptor sends 16 + 12 = 28
// bytes.
bool TAbstractDevice::ModeSelect(uint32_t blockLength, uint8_t density, const uint8_t* page) {
  const uint32_t pageLength = page ? uint32_t(page[1]) + 2 : 0;
  const bool descriptor = blockLength != 0;
  std::vector<uint8_t> list;
  scsi::TCdb cdb(6);
  if (UseModeSelect10()) {
    const uint32_t header = descriptor ? 16 : 8;
    list.assign(header + pageLength, 0);
    if (descriptor) {
      // The descriptor starts at byte 8 and its block length fills bytes 13 to 15. Only the low
      // two are written, so the length must fit in 16 bits: 2352 puts 09h and 30h in bytes 14 and
      // 15.
      list[7] = 8;
      list[8] = density;
      PutBigEndian16(&list[14], uint16_t(blockLength));
    }
    if (page) std::memcpy(&list[header], page, pageLength);
    cdb = scsi::ModeSelect10(uint16_t(list.size()), m_lun);
  } else {
    const uint32_t header = descriptor ? 12 : 4;
    list.assign(header + pageLength, 0);
    // The six-byte command has one byte for the list length. A longer list is refused before
    // anything is sent, so the sense fields keep their earlier contents.
    if (list.size() > 255) return false;
    if (descriptor) {
      list[3] = 8;
      list[4] = density;
      PutBigEndian16(&list[10], uint16_t(blockLength));
    }
    if (page) std::memcpy(&list[header], page, pageLength);
    cdb = scsi::ModeSelect6(uint8_t(list.size()), m_lun);
  }
  return RunCommand(cdb, TDataDirection::Out, list.data(), uint32_t(list.size()), 2000, "Mode_Select TimeOut");
}

// Reads a mode page together with the block length and density from the descriptor, both 0 when
// the reply has none. Without a buffer, pageCode is ignored and page 01h is requested just for the
// header and descriptor. The loop runs at most twice, since the ten-byte form can fall back to the
// six-byte form once.
bool TAbstractDevice::ModeSense(uint8_t pageCode, uint32_t& blockLength, uint8_t& mediumType, uint8_t pageControl,
                                uint32_t length, uint8_t* buffer, uint8_t& density) {
  bool tenByte = m_atapi;
  const uint8_t askedPage = buffer ? pageCode : 0x01;
  while (true) {
    std::vector<uint8_t> reply;
    uint32_t moved = 0;
    size_t pageStart = 0;
    if (tenByte) {
      // Room for the page plus an 8-byte header and an 8-byte descriptor: a length of 32 asks for
      // 48 bytes. The cap keeps the value within the 16-bit allocation field.
      const uint32_t allocation = std::min<uint32_t>(buffer ? length + 16 : 24, 0xFFFF);
      reply.assign(allocation, 0);
      if (!RunCommand(scsi::ModeSense10(askedPage, pageControl, uint16_t(allocation), m_lun), TDataDirection::In, reply.data(),
                      allocation, 2000, "Mode_Sense TimeOut", &moved))
        return false;
      const TReplyReader r(reply.data(), moved);
      mediumType = r.Byte(2);
      const uint16_t descriptorLength = r.U16(6);
      if (descriptorLength) {
        density = r.Byte(8);
        blockLength = r.U16(14);
        pageStart = 8 + size_t(descriptorLength);
      } else {
        density = 0;
        blockLength = 0;
        pageStart = 8;
        // When SearchModePage applies, the page is looked for at bytes 8 to 15 instead of being
        // taken at byte 8. The top two bits are flags and are masked off, so AAh at byte 12
        // matches page 2Ah and pageStart becomes 12.
        if (SearchModePage() && buffer) {
          size_t found = 0;
          for (size_t i = 8; i < 16 && !found; ++i)
            if (r.Has(i, 1) && (r.Byte(i) & 0x3F) == (askedPage & 0x3F)) found = i;
          if (!found) {
            tenByte = false;  // this call only: ask the 6-byte form
            continue;
          }
          pageStart = found;
        }
      }
    } else {
      // The six-byte form has a 4-byte header, hence 12 extra bytes, and its allocation field
      // holds at most 255.
      const uint32_t allocation = std::min<uint32_t>(buffer ? length + 12 : 20, 0xFF);
      reply.assign(allocation, 0);
      if (!RunCommand(scsi::ModeSense6(askedPage, pageControl, uint8_t(allocation), m_lun), TDataDirection::In, reply.data(),
                      allocation, 2000, "Mode_Sense TimeOut", &moved))
        return false;
      const TReplyReader r(reply.data(), moved);
      mediumType = r.Byte(2);
      const uint8_t descriptorLength = r.Byte(3);
      if (descriptorLength) {
        density = r.Byte(4);
        blockLength = r.U16(10);
      } else {
        density = 0;
        blockLength = 0;
      }
      pageStart = 4 + size_t(descriptorLength);
    }
    if (buffer) {
      const TReplyReader r(reply.data(), moved);
      // The copy is bounded by the page's own size and by length; what is left of the buffer stays
      // zero. A length byte of 12h with length 32 takes up to 20 bytes and leaves the last 12
      // zero.
      const auto page = r.Bytes(pageStart, std::min<size_t>(size_t(r.Byte(pageStart + 1)) + 2, length));
      std::memset(buffer, 0, length);
      std::copy(page.begin(), page.end(), buffer);
    }
    return true;
  }
}

bool TAbstractDevice::SetBlockLengthAndDensity(uint32_t blockLength, uint8_t density) {
  return ModeSelect(blockLength, density, nullptr);
}

bool TAbstractDevice::GetBlockLengthAndDensity(uint32_t& blockLength, uint8_t& density) {
  uint8_t mediumType = 0;
  return ModeSense(0, blockLength, mediumType, 0, 0, nullptr, density);
}

// Returns the time of completion in microseconds, -1 when the read failed, or 0 on a synchronous
// TDrvDevice. The data is thrown away, and the buffer assumes 2048-byte blocks. On an ASPI device
// a time-out throws instead of returning -1.
int64_t TAbstractDevice::TimedRead10(uint32_t lba, uint16_t count) {
  std::vector<uint8_t> data(size_t(count) * 2048);
  if (!RunCommand(scsi::Read10(lba, count), TDataDirection::In, data.data(), uint32_t(data.size()), 10000, "Read timeout"))
    return -1;
  const auto* driver = dynamic_cast<const TDrvDevice*>(this);
  if (driver && driver->Synchronous()) return 0;
  return NowMicroseconds();
}

int64_t TAbstractDevice::TimedRead12(uint32_t lba, uint32_t count) {
  // Checked before the buffer is allocated, which limits it to 65535 * 2048 = 134215680 bytes.
  if (count > 0xFFFF) return -1;
  std::vector<uint8_t> data(size_t(count) * 2048);
  if (!RunCommand(scsi::Read12(lba, count, true), TDataDirection::In, data.data(), uint32_t(data.size()), 10000, "Read timeout"))
    return -1;
  const auto* driver = dynamic_cast<const TDrvDevice*>(this);
  if (driver && driver->Synchronous()) return 0;
  return NowMicroseconds();
}

std::string TAbstractDevice::SenseText() const {
  // One copy is taken, so the numbers and the message describe the same failure.
  const TSenseData sense = Sense();
  return Format("Code %.2x %.2x %.2x [%s]", sense.key, sense.asc, sense.ascq, SenseMessage(sense));
}

std::string TAbstractDevice::DeviceDescription() const {
  std::string text =
      m_driveLetter
          ? Format("%.1d:%.1d:%.1d - %s %s %s [%s]", m_host, m_target, m_lun, Trimmed(m_vendor), Trimmed(m_product),
                   m_revision, std::string(1, m_driveLetter))
          : Format("%.1d:%.1d:%.1d - %s %s %s", m_host, m_target, m_lun, Trimmed(m_vendor), Trimmed(m_product), m_revision);
  static const char* const kSuffixes[] = {" (Scsi)", " (Ide)", " (Ata)", " (1394)", " (Ssa)", " (Fibre)", " (Usb)", " (Raid)"};
  if (m_busType >= 1 && m_busType <= 8) text += kSuffixes[m_busType - 1];
  return text;
}

// Lays the names out in the columns of INQUIRY data: product at 8, revision at 24, 28 characters
// in all. PadTo never shortens, so the columns hold only while each name fits its field.
std::string TAbstractDevice::UnitText() const {
  std::string text = m_vendor;
  PadTo(text, 8);
  text += m_product;
  PadTo(text, 24);
  text += m_revision;
  PadTo(text, 28);
  return text;
}

// ---------------------------------------------------------------------------------------------
// TAspiDevice

TAspiDevice::TAspiDevice(TAspi* owner, TAspiLibrary* library, uint8_t host, uint8_t target, uint8_t lun)
    : TAbstractDevice(owner), m_library(library) {
  m_host = host;
  m_target = target;
  m_lun = lun;
}

bool TAspiDevice::ExecuteRecord(TSrbExecScsiCmd& record, uint32_t timeoutMs) {
  // The address is overwritten, so a record built elsewhere still goes to this drive.
  record.SRB_Cmd = SC_EXEC_SCSI_CMD;
  record.SRB_HaId = m_host;
  record.SRB_Target = m_target;
  record.SRB_Lun = m_lun;
  record.SRB_SenseLen = 32;
  const bool complete = m_library->Execute(record, timeoutMs);
  // A request that timed out leaves no time stamp, so the next delta runs from the last completed
  // one.
  if (complete) UpdateTimeStamps();
  return complete;
}

bool TAspiDevice::Identify() {
  struct TAttempt {
    uint8_t allocation;
    uint8_t cdbLength;
  };
  static constexpr TAttempt kAttempts[] = {{56, 6}, {56, 12}, {36, 6}, {36, 12}, {96, 6}, {96, 12}, {58, 6}, {58, 12}};
  std::array<uint8_t, 96> reply{};
  uint32_t moved = 0;
  m_inquiryAnswered = false;
  // Tries INQUIRY with different allocation and command lengths until one form is answered. moved
  // then belongs to that form and bounds what TakeInquiryData reads.
  for (const auto& attempt : kAttempts) {
    reply.fill(0);
    try {
      if (RunCommand(scsi::Inquiry(attempt.allocation, attempt.cdbLength, m_lun), TDataDirection::In, reply.data(),
                     attempt.allocation, 500, "Inquiry timeout", &moved)) {
        m_inquiryAnswered = true;
        break;
      }
    } catch (const EOrvError&) {
      // A drive that lets one form time out may still answer the next.
    }
  }
  if (!m_inquiryAnswered) {
    m_peripheralType = kNoDevicePeripheralType;
    m_driveLetter = 0;
    return false;
  }
  TakeInquiryData(TReplyReader(reply.data(), moved));
  if (m_host == 4 && m_busType == BUS_UNKNOWN) m_busType = BUS_1394;
  try {
    DetectAtapi();
  } catch (const EOrvError&) {
    // The exception came before DetectAtapi could assign the flag. The drive has already
    // identified itself, so it is kept and treated as non-ATAPI.
    m_atapi = false;
  }
  return true;
}

bool TAspiDevice::LockVolume() {
  if (m_volumeLocked) return true;
  if (m_library->Entries().LockASPINTVolume)
    m_volumeLocked = m_library->Entries().LockASPINTVolume(1, m_host, m_target, m_lun) != 0;
  else
    m_volumeLocked = true;  // the library has no volumes to lock
  return m_volumeLocked;
}

bool TAspiDevice::UnlockVolume() {
  if (!m_volumeLocked) return true;
  // When the library refuses, m_volumeLocked stays true, so a later call tries again.
  if (m_library->Entries().LockASPINTVolume && m_library->Entries().LockASPINTVolume(0, m_host, m_target, m_lun) == 0)
    return false;
  m_volumeLocked = false;
  return true;
}

bool TAspiDevice::ResetDevice() {
  // Version gives 0 for a library without a version entry point, so no reset is attempted there
  // either.
  if (m_library->Version() < 2) return false;
  TSrbResetDevice srb{};
  srb.SRB_Cmd = SC_RESET_DEV;
  srb.SRB_HaId = m_host;
  srb.SRB_Target = m_target;
  srb.SRB_Lun = m_lun;
  m_library->SendDirect(&srb);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return srb.SRB_Status == SS_COMP;
}

// True means that the tray was already open or the drive accepted the command. With wait set, the
// polling result is dropped, so true does not prove that the tray opened.
bool TAspiDevice::OpenTray(bool wait, int seconds) {
  bool present = false, open = false;
  if (MediaStatus(present, open) && open) return true;
  // At least one second: seconds of 0 still gives 1000 ms.
  const uint32_t timeout = uint32_t(std::max(seconds, 1)) * 1000;
  bool ok = RunCommand(scsi::StartStopUnit(0, 0x02), TDataDirection::None, nullptr, 0, timeout, "Open tray timeout");
  if (!ok)
    ok = RunCommand(scsi::StartStopUnit(scsi::LunBits(m_lun), 0x02), TDataDirection::None, nullptr, 0, timeout, "Open tray timeout");
  if (ok && wait) PollTrayOpen(seconds, 50, false);
  return ok;
}

bool TAspiDevice::CloseTray(bool wait, int seconds) {
  bool present = false, open = true;
  if (MediaStatus(present, open) && !open) return true;
  const uint32_t timeout = uint32_t(std::max(seconds, 1)) * 1000;
  bool ok = RunCommand(scsi::StartStopUnit(0, 0x03), TDataDirection::None, nullptr, 0, timeout, "Close tray timeout");
  if (!ok)
    ok = RunCommand(scsi::StartStopUnit(scsi::LunBits(m_lun), 0x03), TDataDirection::None, nullptr, 0, timeout, "Close tray timeout");
  if (ok && wait) PollTrayClosed(seconds);
  return ok;
}

bool TAspiDevice::Blank(bool minimal, bool immediate) {
  // 2100000 ms is 35 minutes, enough room for a blanking command that returns only when the disc
  // is done.
  return RunCommand(scsi::Blank(minimal, immediate), TDataDirection::None, nullptr, 0, 2100000, "Blank timeout");
}

std::string TAspiDevice::ClaimKey() const {
  // The library path is part of the key, so the same address under two libraries makes two
  // separate claims.
  return Format("aspi-%s-%u-%u-%u", m_library->Path(), m_host, m_target, m_lun);
}

// ---------------------------------------------------------------------------------------------
// TDrvDevice

TDrvDevice::TDrvDevice(TAspi* owner, TDriveNode node, std::unique_ptr<IDriveTransport> transport, bool synchronous)
    : TAbstractDevice(owner), m_node(std::move(node)), m_transport(std::move(transport)), m_synchronous(synchronous) {
  // Read from m_node, because the node parameter has been moved from.
  m_host = m_node.host;
  m_target = m_node.target;
  m_lun = m_node.lun;
  m_busType = m_node.busType;
}

// Returns true on every path. Failures, time-outs included, are described in the record, so
// Execute parses its sense instead of making one up.
bool TDrvDevice::ExecuteRecord(TSrbExecScsiCmd& record, uint32_t timeoutMs) {
  record.SRB_Transferred = 0;
  std::memset(record.SenseArea, 0, sizeof(record.SenseArea));
  if (!m_transport) {
    record.SRB_Status = SS_ERR;
    TScsiResult removed;
    // Without a transport the command fails with a made-up sense whose code 80h lies in the
    // vendor-specific range.
    removed.SetSense(0x00, 0x80, 0x01);
    std::memcpy(record.SenseArea, removed.sense.data(), 18);
    return true;
  }
  // Zero-filled, so a widened command ends in zeros: a 6-byte INQUIRY on an ATAPI bus goes out as
  // 12 bytes with six zeros at the end.
  std::array<uint8_t, 16> cdb{};
  std::copy_n(record.CDBByte, std::min<size_t>(record.SRB_CDBLen, 16), cdb.begin());
  // ATAPI devices take 12-byte packets.
  const size_t cdbLength = m_busType == BUS_ATAPI ? std::max<size_t>(record.SRB_CDBLen, 12) : record.SRB_CDBLen;
  TScsiRequest request;
  request.cdb = std::span<const uint8_t>(cdb.data(), std::min<size_t>(cdbLength, 16));
  request.direction = (record.SRB_Flags & SRB_DIR_IN) ? TDataDirection::In
                      : (record.SRB_Flags & SRB_DIR_OUT) ? TDataDirection::Out
                                                         : TDataDirection::None;
  if (record.SRB_BufPointer && record.SRB_BufLen) request.data = std::span<uint8_t>(record.SRB_BufPointer, record.SRB_BufLen);
  request.timeoutMs = timeoutMs;
  const TScsiResult result = m_transport->Execute(request);
  UpdateTimeStamps();
  record.SRB_TargStat = result.scsiStatus;
  record.SRB_Transferred = std::min(result.transferred, record.SRB_BufLen);
  if (result.Good()) {
    record.SRB_Status = SS_COMP;
    record.SRB_HaStat = HASTAT_OK;
    return true;
  }
  record.SRB_Status = SS_ERR;
  std::memcpy(record.SenseArea, result.sense.data(), std::min(sizeof(record.SenseArea), result.sense.size()));
  // An error reported by the drive itself does not count here. Only a time-out or host error makes
  // Execute, which still holds m_commandLock, wait for the drive to settle.
  const bool requestFailed = result.status == TTransportStatus::TimedOut || result.status == TTransportStatus::HostError;
  record.SRB_HaStat = result.status == TTransportStatus::TimedOut ? HASTAT_TIMEOUT : HASTAT_OK;
  if (requestFailed) m_settleRequested = true;
  return true;
}

bool TDrvDevice::Identify() {
  std::array<uint8_t, 96> reply{};
  uint32_t moved = 0;
  // The 0 and the empty message are unused, because RunCommand applies m_commandTimeoutMs here and
  // returns false for a failure. That is why no exception is handled, unlike in
  // TAspiDevice::Identify.
  if (!RunCommand(scsi::Inquiry(96, 6, 0), TDataDirection::In, reply.data(), 96, 0, "", &moved)) {
    m_peripheralType = kNoDevicePeripheralType;
    return false;
  }
  TakeInquiryData(TReplyReader(reply.data(), moved));
  DetectAtapi();
  return true;
}

bool TDrvDevice::UseModeSelect10() const {
  if (!m_atapi) return false;
  // The INQUIRY vendor field is padded with spaces to eight characters, so it is trimmed before
  // the comparison.
  return m_synchronous || Trimmed(m_vendor) != "MATSHITA";
}

bool TDrvDevice::LockVolume() {
  if (m_volumeLocked) return true;
  auto* sg = dynamic_cast<TSgIoTransport*>(m_transport.get());
  if (!sg) {
    // Only the SG_IO transport has a real lock. Another transport counts as locked as long as
    // there is one.
    m_volumeLocked = m_transport != nullptr;
    return m_volumeLocked;
  }
  int error = 0;
  m_volumeLocked = sg->LockExclusive(error);
  if (!m_volumeLocked) LogF(TSeverity::EVT_WARNING, "Can't lock %s: %s", m_node.path, std::string(std::strerror(error)));
  return m_volumeLocked;
}

bool TDrvDevice::UnlockVolume() {
  if (!m_volumeLocked) return true;
  if (auto* sg = dynamic_cast<TSgIoTransport*>(m_transport.get())) sg->UnlockExclusive();
  m_volumeLocked = false;
  return true;
}

bool TDrvDevice::ResetDevice() {
  auto* sg = dynamic_cast<TSgIoTransport*>(m_transport.get());
  if (!sg) return false;
  int error = 0;
  if (sg->ResetDevice(error)) return true;
  LogF(TSeverity::EVT_WARNING, "Reset of %s refused: %s", m_node.path, std::string(std::strerror(error)));
  return false;
}

bool TDrvDevice::OpenTray(bool wait, int seconds) {
  bool present = false, open = false;
  if (MediaStatus(present, open) && open) return true;
  bool ok = RunCommand(scsi::StartStopUnit(0x01, 0x02), TDataDirection::None, nullptr, 0, 0, "Open tray timeout");
  // This pause follows the first attempt whether it worked or not, so it also separates it from
  // the second. A tray that then fails to open is only logged; the result still tells whether the
  // command was accepted.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  if (!ok) ok = RunCommand(scsi::StartStopUnit(0xE1, 0x02), TDataDirection::None, nullptr, 0, 0, "Open tray timeout");
  if (ok && wait && !PollTrayOpen(seconds, 250, true)) Log(TSeverity::EVT_WARNING, "The tray did not open");
  return ok;
}

bool TDrvDevice::CloseTray(bool wait, int seconds) {
  bool present = false, open = true;
  // Unlike OpenTray, the command is sent even when the tray is already in place. Knowing that it
  // is closed only saves the wait, which starts with 900 ms in PollTrayClosed.
  const bool alreadyClosed = MediaStatus(present, open) && !open;
  bool ok = RunCommand(scsi::StartStopUnit(0x01, 0x03), TDataDirection::None, nullptr, 0, 0, "Close tray timeout");
  if (!ok) ok = RunCommand(scsi::StartStopUnit(0xE1, 0x03), TDataDirection::None, nullptr, 0, 0, "Close tray timeout");
  if (ok && wait && !alreadyClosed) PollTrayClosed(seconds);
  return ok;
}

bool TDrvDevice::Blank(bool minimal, bool immediate) {
  // The 0 is unused here: m_commandTimeoutMs applies, so without immediate it has to cover the
  // whole blanking.
  return RunCommand(scsi::Blank(minimal, immediate), TDataDirection::None, nullptr, 0, 0, "Blank timeout");
}
