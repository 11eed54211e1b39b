/*
 * Starts format, blank, cache flush and close commands that carry on inside the drive, then
 * follows them to their end by polling. A start method works out the expected duration, sends the
 * command and calls BeginRunning, which notes the start time and enables the timer. Each tick
 * calls Poll, which asks the drive for its state and goes on to ReportProgress or Finish.
 * ReadExpectedDuration also sets the registry key under which Finish later stores the measured
 * time, so it has to run before the operation can be learnt.
 */
#include "engine/write/U_LongOps.h"

#include "Common/U_AspiDefs.h"
#include "Common/U_Exceptions.h"
#include "Common/Various_utils.h"
#include "engine/drive/U_Devices.h"
#include "engine/drive/U_MmcPages.h"
#include "engine/drive/U_ScsiCommands.h"
#include "platform/TRegistryStore.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>

namespace {

constexpr double kMsPerDay = 86400000.0;
constexpr uint8_t kFormatUnit = 0x04;

std::array<uint8_t, 18> SenseOf(TAbstractDevice* device) {
  std::array<uint8_t, 18> sense{};
  device->FixedSenseBytes(sense.data());
  return sense;
}

TSenseData Codes(const std::array<uint8_t, 18>& sense) { return TSenseData::FromFixedFormat(sense); }

// True only for sense key 02h with code 04h and one of the qualifiers given; each operation passes
// the ones it accepts as still working.
bool NotReadyInProgress(const TSenseData& s, std::initializer_list<uint8_t> ascqs) {
  if (s.key != 0x02 || s.asc != 0x04) return false;
  return std::find(ascqs.begin(), ascqs.end(), s.ascq) != ascqs.end();
}

// TEST UNIT READY once; the sense of a not-ready answer goes to `sense`.
bool TestReady(TAbstractDevice* device, std::array<uint8_t, 18>& sense) {
  bool ready = false;
  try {
    ready = device->WaitReady(0, sense.data());
  } catch (const EOrvError&) {
    // When the wait throws, the sense is fetched from the device instead, so the caller can still
    // judge why the drive is not ready.
    sense = SenseOf(device);
  }
  return ready;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TLongOp

TLongOp::TLongOp(TAbstractDevice* device, TEngineClock& clock, const char* classKey, int timerMs, float fullConstant)
    : m_device(device), m_clock(clock), m_classKey(classKey), m_fullConstant(fullConstant) {
  m_timer = m_clock.AddTimer(timerMs, [this] {
    // A tick that arrives outside a run must not poll the drive.
    if (m_running) Poll();
  });
}

// The timer's callback holds this object's address, so it has to go before the object does.
TLongOp::~TLongOp() { m_clock.RemoveTimer(m_timer); }

// Queries the drive and, besides building the key, sets m_speed, which ReadExpectedDuration
// divides by right afterwards.
std::string TLongOp::KeyName() {
  std::string key = m_device->Vendor() + m_device->Product() + m_device->Revision();
  std::replace(key.begin(), key.end(), ' ', '_');
  TProfileList profiles(m_device);
  profiles.readyWaitSeconds = 0;
  if (profiles.Read()) key += "_" + ProfileName(profiles.CurrentProfile());
  if (quick) key += "_Q";
  TModePage2A page(m_device);
  page.readyWaitSeconds = 0;
  uint16_t speed = 0;
  if (page.Read()) speed = page.CurrentWriteSpeedSelected() ? page.CurrentWriteSpeedSelected() : page.CurrentWriteSpeed();
  // Covers an unreadable page as well as a reported speed of 0, and so keeps the later division
  // from dividing by zero.
  if (speed == 0) speed = 706;
  m_speed = speed;
  return key + "_" + std::to_string(speed);
}

double TLongOp::ReadExpectedDuration() {
  m_durationKey = KeyName();
  TRegistryKey reg(TRegistryScope::Machine);
  if (reg.OpenKeyReadOnly(std::string(kLongOpRegistryRoot) + m_classKey)) {
    if (auto stored = reg.ReadFloat(m_durationKey); stored && *stored > 0) return *stored;
  }
  // The constant over the speed gives seconds, then days. For a full format at speed 706, 813120 /
  // 706 is about 1152 seconds, or 19 minutes; the quick constant gives about 45 seconds.
  return double(quick ? m_quickConstant : m_fullConstant) / m_speed / 86400.0;
}

double TLongOp::ElapsedDays() const { return double(ElapsedMs()) / kMsPerDay; }

void TLongOp::Started() {
  if (OnStart) OnStart(this);
}

void TLongOp::Ended() {
  if (OnEnd) OnEnd(this);
}

// The operations here pass false because they have already called ReadExpectedDuration, before
// sending their command. For an adopted operation the elapsed time counts from this call, not from
// when the drive began.
void TLongOp::BeginRunning(bool readExpected) {
  if (readExpected) m_expected = ReadExpectedDuration();
  m_startMs = m_clock.NowMs();
  m_running = true;
  Started();
  m_clock.EnableTimer(m_timer, true);
}

void TLongOp::ReportProgress(const uint8_t* sense18) {
  const double elapsed = ElapsedDays();
  int progress = 0;
  double remaining = 0;
  // The top bit of byte 15 marks the progress field in bytes 16 and 17 as valid, as a fraction of
  // 65536. A report of 16384 after 60 seconds gives a total of about 240 and leaves about 180.
  if (sense18[15] & 0x80) {
    progress = (sense18[16] << 8) | sense18[17];
    // A drive that has just started reports 0: the expected duration is the only estimate then.
    remaining = progress > 0 ? elapsed * 65535.0 / progress - elapsed : std::max(m_expected - elapsed, 0.0);
  } else {
    // Without a drive report, progress is elapsed over expected time, and an overrun estimate
    // grows in steps of one minute so that it never runs out. Expecting 120 seconds with 130
    // elapsed makes it 180: 50 seconds remain and progress falls back to about 47330. The longer
    // estimate is kept for later polls.
    if (m_expected <= 0) m_expected = 60.0 / 86400.0;
    while (elapsed > m_expected) m_expected += 60.0 / 86400.0;
    remaining = m_expected - elapsed;
    progress = int(elapsed * 65535.0 / m_expected);
  }
  if (OnProgress) OnProgress(this, std::clamp(progress, 0, 65535), remaining, elapsed);
}

// Ends the run whether it succeeded or not; the end event carries no result, so listeners must ask
// the operation itself.
void TLongOp::Finish(bool learn) {
  m_clock.EnableTimer(m_timer, false);
  const double elapsed = ElapsedDays();
  if (OnProgress) OnProgress(this, 65535, 0.0, elapsed);
  // Cleared before the end event, because a start method called while this is set returns true
  // without doing anything.
  m_running = false;
  if (learn && !m_durationKey.empty()) {
    TRegistryKey reg(TRegistryScope::Machine);
    if (reg.OpenKey(std::string(kLongOpRegistryRoot) + m_classKey, true)) {
      const auto stored = reg.ReadFloat(m_durationKey);
      // Only a longer run replaces the stored time: with 100 seconds stored, a run of 80 changes
      // nothing and one of 130 is written.
      if (!stored || *stored < elapsed) reg.WriteFloat(m_durationKey, elapsed);
    }
  }
  Ended();
}

// ---------------------------------------------------------------------------------------------
// TFormatMedia

TFormatMedia::TFormatMedia(TAbstractDevice* device, TEngineClock& clock) : TLongOp(device, clock, "FMT", 2500, 813120.0f) {}

// Returns true once the format is under way, or at once if one is already running. With waitForEnd
// it loops until Poll, called from the timer, clears m_running, so the clock's Pause has to let
// timers fire. True then means only that the run ended; Succeeded tells how.
bool TFormatMedia::Start(uint16_t profile) {
  if (m_running) return true;
  m_succeeded = false;
  uint8_t key = 0, asc = 0, ascq = 0;
  bool adopted = false;
  try {
    // This sense means the drive is already formatting, so the run is only followed and no command
    // is sent. If the request throws, a new format is started.
    adopted = m_device->RequestSense(key, asc, ascq) && key == 0x02 && asc == 0x04 && ascq == 0x04;
  } catch (const EOrvError&) {
  }
  m_expected = ReadExpectedDuration();
  if (adopted) {
    BeginRunning(false);
  } else {
    std::array<uint8_t, 16> list{};
    list[1] = 0x82;  // format options valid, immediate
    list[3] = 8;
    uint32_t blocks = 0;
    uint8_t type = 0;
    uint8_t typeBits = 0;
    uint32_t parameter = 0;
    // Returns the size from the first matching descriptor the drive offers, or FFFFFFFFh when the
    // list cannot be read or has no match. An empty wantedParameter matches any parameter.
    auto capacityOf = [&](uint8_t wanted, std::optional<uint32_t> wantedParameter) {
      TReadFormatCapacities capacities(m_device);
      capacities.readyWaitSeconds = 0;
      if (capacities.Read())
        for (size_t i = 0; i < capacities.FormattableCount(); ++i)
          if (capacities.FormatType(i) == wanted && (!wantedParameter || capacities.TypeParameter(i) == *wantedParameter))
            return capacities.NumberOfBlocks(i);
      return 0xFFFFFFFFu;
    };
    switch (profile) {
      // Both DVD-RW profiles leave the block count at 0; quick changes the format type and its
      // parameter.
      case 0x13:
      case 0x14:
        type = quick ? 0x15 : 0x00;
        parameter = quick ? 16 : 2048;
        break;
      case 0x1A:
        // DVD+RW basic format either way: the full variant leaves the size to the drive.
        type = 0x26;
        blocks = quick ? capacityOf(0x26, std::nullopt) : 0xFFFFFFFFu;
        break;
      case 0x43:
        // For BD-RE the size comes from the drive's descriptor for this type with parameter 2048,
        // and quick differs only in the two low type bits.
        type = 0x31;
        parameter = 2048;
        typeBits = quick ? 0 : 2;
        blocks = capacityOf(0x31, 2048);
        break;
      default:
        // Other profiles are refused before any command is sent, and no start event is raised.
        return false;
    }
    PutBigEndian32(&list[4], blocks);
    // The type fills the upper six bits: 26h becomes 98h, and a full BD-RE format gives C4h | 2 =
    // C6h.
    list[8] = uint8_t((type << 2) | typeBits);
    PutBigEndian24(&list[9], parameter);
    const uint32_t savedTimeout = m_device->CommandTimeout();
    m_device->SetCommandTimeout(300000);
    const bool ok = m_device->RunCdb(scsi::TCdb(6).Set(0, kFormatUnit).Set(1, 0x11), TDataDirection::Out, list.data(),
                                     uint32_t(list.size()));
    m_device->SetCommandTimeout(savedTimeout);
    if (!ok) return false;
    BeginRunning(false);
    // The run has already begun, so these 8 seconds count as elapsed time.
    m_clock.Pause(8000);
  }
  // The caller goes on only when the drive is done (a restricted-overwrite set-up needs it so).
  while (waitForEnd && m_running) m_clock.Pause(100);
  return true;
}

void TFormatMedia::Poll() {
  std::array<uint8_t, 18> sense{};
  if (TestReady(m_device, sense)) {
    m_succeeded = true;
    return Finish(true);
  }
  if (NotReadyInProgress(Codes(sense), {0x02, 0x04, 0x07, 0x08})) return ReportProgress(sense.data());
  // Reached only for answers that are neither ready nor in progress. They are tolerated for the
  // first 180 seconds of the run, then it ends unsuccessful and nothing is learnt; a format that
  // keeps reporting progress has no such limit.
  if (ElapsedMs() > 180000) Finish(false);
}

// ---------------------------------------------------------------------------------------------
// TBlankMedia

TBlankMedia::TBlankMedia(TAbstractDevice* device, TEngineClock& clock) : TLongOp(device, clock, "BLNK", 1000, 813120.0f) {}

bool TBlankMedia::Start() {
  if (m_running) return true;
  m_succeeded = false;
  std::array<uint8_t, 18> sense{};
  // A drive already busy with a long operation is adopted and followed; any other reason for not
  // being ready fails the start with the drive's text.
  if (!TestReady(m_device, sense)) {
    const TSenseData s = Codes(sense);
    if (NotReadyInProgress(s, {0x07, 0x08})) {
      m_expected = ReadExpectedDuration();
      BeginRunning(false);
      return true;
    }
    m_failureText = m_device->SenseText();
    return false;
  }
  m_expected = ReadExpectedDuration();
  const uint32_t savedTimeout = m_device->CommandTimeout();
  m_device->SetCommandTimeout(240000);
  // Bit 4 asks the drive to return immediately, and the low bits choose between minimal (1) and
  // full (0) blanking.
  const bool ok = m_device->RunCdb(scsi::TCdb(12).Set(0, scsi::BLANK).Set(1, quick ? 0x11 : 0x10), TDataDirection::None, nullptr, 0);
  m_device->SetCommandTimeout(savedTimeout);
  if (!ok) {
    m_failureText = m_device->SenseText();
    return false;
  }
  BeginRunning(false);
  m_clock.Pause(1500);
  return true;
}

void TBlankMedia::Poll() {
  std::array<uint8_t, 18> sense{};
  if (TestReady(m_device, sense)) {
    m_succeeded = true;
    return Finish(true);
  }
  if (NotReadyInProgress(Codes(sense), {0x04, 0x07, 0x08})) return ReportProgress(sense.data());
  // Any answer other than ready or in progress ends the blanking at once. The text is stored
  // before Finish so that the end handler can read it, and m_succeeded stays false.
  m_failureText = m_device->SenseText();
  Finish(true);
}

// ---------------------------------------------------------------------------------------------
// TSynchronizeCache

TSynchronizeCache::TSynchronizeCache(TAbstractDevice* device, TEngineClock& clock)
    : TLongOp(device, clock, "SYNC", 1000, 5280.0f) {}

bool TSynchronizeCache::Start() {
  if (m_running) return true;
  m_expected = ReadExpectedDuration();
  if (!m_device->RunCdb(scsi::TCdb(10).Set(0, scsi::SYNCHRONIZE_CACHE).Set(1, 0x02), TDataDirection::None, nullptr, 0))
    return false;
  // Reset before the direct Poll below, which may already count the first successful read.
  m_pollCount = 0;
  BeginRunning(false);
  Poll();
  return true;
}

void TSynchronizeCache::Poll() {
  TDiscInformation info(m_device);
  info.readyWaitSeconds = 0;
  std::array<uint8_t, 18> sense{};
  if (info.Read(sense.data())) {
    // One readable answer is not taken as the end: it needs four in the run, or one after 15
    // seconds. If all reads succeed, the direct poll and three ticks of 1000 ms finish it after
    // about 3 seconds.
    if (ElapsedMs() > 15000 || ++m_pollCount >= 4) Finish(true);
    return;
  }
  if (NotReadyInProgress(Codes(sense), {0x07, 0x08})) ReportProgress(sense.data());
}

// ---------------------------------------------------------------------------------------------
// TCloseTrackSession

TCloseTrackSession::TCloseTrackSession(TAbstractDevice* device, TEngineClock& clock)
    : TLongOp(device, clock, "CTSE", 1000, 42240.0f) {}

// Only sends the command; the caller starts the polling. A timeoutMs of 0 keeps the device's own
// timeout.
bool TCloseTrackSession::Issue(uint8_t function, uint8_t byte4, uint8_t byte5, bool immediate, int attempts, uint32_t timeoutMs) {
  if (m_running) return true;
  m_expected = ReadExpectedDuration();
  const scsi::TCdb cdb = scsi::TCdb(10)
                             .Set(0, scsi::CLOSE_TRACK_SESSION)
                             .Set(1, immediate ? 0x01 : 0)
                             .Set(2, function)
                             .Set(4, byte4)
                             .Set(5, byte5);
  const uint32_t savedTimeout = m_device->CommandTimeout();
  if (timeoutMs) m_device->SetCommandTimeout(timeoutMs);
  bool ok = false;
  for (int attempt = 0; attempt < attempts && !ok; ++attempt) {
    if (attempt > 0) {
      m_clock.Pause(100);
      std::array<uint8_t, 18> sense{};
      // Waits up to about 5 seconds for the drive before a retry, which is sent even if the drive
      // never became ready.
      for (int i = 0; i < 50 && !TestReady(m_device, sense); ++i) m_clock.Pause(100);
    }
    ok = m_device->RunCdb(cdb, TDataDirection::None, nullptr, 0);
  }
  m_device->SetCommandTimeout(savedTimeout);
  return ok;
}

void TCloseTrackSession::StartPolling() {
  BeginRunning(false);
  // The first poll can already finish the run, so the end event may arrive before the closing
  // method has returned true.
  Poll();
}

bool TCloseTrackSession::CloseTrack(uint8_t track) {
  if (m_running) return true;
  if (!Issue(0x01, 0, track, true, 1, 120000)) return false;
  StartPolling();
  return true;
}

bool TCloseTrackSession::CloseSession(uint8_t value) {
  if (m_running) return true;
  if (!Issue(0x02, value, 0, true, 3, 120000)) return false;
  // Poll takes a readable disc information as the end, so a drive that still answers just after
  // the command would finish the run too early. The pause comes before BeginRunning and is not
  // part of the elapsed time.
  m_clock.Pause(3000);
  StartPolling();
  return true;
}

bool TCloseTrackSession::CloseFunction6() {
  if (m_running) return true;
  if (!Issue(0x06, 0, 0, true, 3, 120000)) return false;
  StartPolling();
  return true;
}

bool TCloseTrackSession::CloseFunction5() {
  if (m_running) return true;
  // A single attempt under the device's own timeout, unlike the session close with its three
  // tries.
  if (!Issue(0x05, 0, 0, true, 1, 0)) return false;
  m_clock.Pause(1500);
  StartPolling();
  return true;
}

// Sent without the immediate bit and never polled: no events are raised, Running stays false, and
// the result is that of the command alone. The pause follows a failure too.
bool TCloseTrackSession::CloseFunction0() {
  if (m_running) return true;
  const bool ok = m_device->RunCdb(scsi::TCdb(10).Set(0, scsi::CLOSE_TRACK_SESSION), TDataDirection::None, nullptr, 0);
  m_clock.Pause(500);
  return ok;
}

void TCloseTrackSession::Poll() {
  if (!m_running) return;
  // Checked before the drive is asked, so after about 180 seconds the run ends even if the drive
  // still reports progress.
  if (ElapsedMs() > 179999) return Finish(true);
  TDiscInformation info(m_device);
  info.readyWaitSeconds = 0;
  std::array<uint8_t, 18> sense{};
  if (info.Read(sense.data())) return Finish(true);
  const TSenseData s = Codes(sense);
  if (NotReadyInProgress(s, {0x04, 0x07, 0x08})) return ReportProgress(sense.data());
  // Any sense key but not ready, or a missing medium (3Ah), ends the run without learning its
  // duration.
  if (s.key != 0x02 || s.asc == 0x3A || ElapsedMs() > 600000) Finish(false);
}
