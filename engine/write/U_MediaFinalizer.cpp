/*
 * Closes a written disc by running a list of step functions chosen from the disc profile, and
 * packs two small settings into structure commands. Start builds the list and launches its first
 * step; after that the end event of one long operation launches the next, so control returns here
 * through StepEnded until EndChain checks the disc and reports. The four operations share one pair
 * of handlers, and the progress arithmetic relies on one step being active at a time. Device,
 * profile and mode must be set before Start, because the setters do nothing while a chain runs.
 */
#include "engine/write/U_MediaFinalizer.h"

#include "Common/U_AspiDefs.h"
#include "Common/U_Format.h"
#include "engine/drive/U_Devices.h"
#include "engine/drive/U_MmcPages.h"
#include "engine/drive/U_ScsiCommands.h"

#include <array>
#include <chrono>
#include <cmath>

namespace {

constexpr uint8_t kSendDvdStructure = 0xBF;

bool SendStructure(TAbstractDevice* device, uint8_t format, std::span<uint8_t> parameters) {
  const scsi::TCdb cdb = scsi::TCdb(12).Set(0, kSendDvdStructure).Set(7, format).Set16(8, uint16_t(parameters.size()));
  return device->RunCdb(cdb, TDataDirection::Out, parameters.data(), uint32_t(parameters.size()));
}

}  // namespace

// ---------------------------------------------------------------------------------------------

bool TDvdSetTimeStamp::Send() {
  using namespace std::chrono;
  // TDateTime counts days from 30 December 1899, with the time of day as the fraction. A value of
  // 2.75 gives 1 January 1900 and 64800 seconds, which is 18:00:00. Using floor keeps the fraction
  // positive for negative times too: -1.25 becomes day -2 plus 0.75.
  const double days = std::floor(m_time);
  const sys_days date = sys_days(year{1899} / December / 30) + std::chrono::days(int64_t(days));
  const year_month_day ymd(date);
  int64_t seconds = std::llround((m_time - days) * 86400.0);
  // A fraction such as 0.999999 rounds up to 86400 seconds, which would be sent as hour 24, so it
  // is held at 23:59:59.
  if (seconds >= 86400) seconds = 86399;
  std::array<uint8_t, 22> p{};
  PutBigEndian16(&p[0], 18);
  PutBigEndian32(&p[8], uint32_t(int(ymd.year())));
  PutBigEndian16(&p[12], uint16_t(unsigned(ymd.month())));
  PutBigEndian16(&p[14], uint16_t(unsigned(ymd.day())));
  PutBigEndian16(&p[16], uint16_t(seconds / 3600));
  PutBigEndian16(&p[18], uint16_t(seconds / 60 % 60));
  PutBigEndian16(&p[20], uint16_t(seconds % 60));
  return SendStructure(m_device, 0x0F, p);
}

// The mask clears the low four bits before the minimum is applied. Since 512000 is itself a
// multiple of 16, the result stays aligned either way: 600010 becomes 600000, and 100 becomes
// 512000.
void TDvdSetL0Size::SetSize(uint32_t sectors) { m_size = std::max<uint32_t>(sectors & ~15u, 512000); }

bool TDvdSetL0Size::Send() {
  std::array<uint8_t, 12> p{};
  // The length field leaves out its own two bytes: 12 - 2 = 10.
  PutBigEndian16(&p[0], 10);
  PutBigEndian32(&p[8], m_size);
  return SendStructure(m_device, 0x20, p);
}

// ---------------------------------------------------------------------------------------------

TMediaFinalizer::TMediaFinalizer(TAbstractDevice* device, TEngineClock& clock)
    : m_device(device), m_clock(clock), m_flush(device, clock), m_a(device, clock), m_b(device, clock), m_c(device, clock) {
  // The handlers capture this object, so a copy of it would still report to the original. They are
  // not told which operation called them; m_finished alone says which step the chain has reached.
  for (TLongOp* op : std::initializer_list<TLongOp*>{&m_flush, &m_a, &m_b, &m_c}) {
    op->OnProgress = [this](const void*, int progress, double, double elapsed) { StepProgress(progress, elapsed); };
    op->OnEnd = [this](const void*) { StepEnded(); };
  }
}

TMediaFinalizer::~TMediaFinalizer() = default;

void TMediaFinalizer::SetMultisession(bool on) {
  if (!m_running) m_multisession = on;
}
void TMediaFinalizer::SetDevice(TAbstractDevice* device) {
  if (!m_running) m_device = device;
}
void TMediaFinalizer::SetProfile(uint16_t profile) {
  if (!m_running) m_profile = profile;
}
void TMediaFinalizer::SetCloseTrack(bool on) {
  if (!m_running) m_closeTrack = on;
}

// Also stores the session count that a later session step passes on, so it has to run before that
// step. Track 1 is closed when the disc information can't be read or names track 0.
void TMediaFinalizer::CloseFirstTrackOfLastSession(TCloseTrackSession& op) {
  TDiscInformation info(m_device);
  info.readyWaitSeconds = 0;
  uint8_t track = 0;
  if (info.Read()) {
    m_sessions = info.NumberOfSessions();
    track = info.FirstTrackOfLastSession();
  }
  op.CloseTrack(track ? track : 1);
}

// There is no fallback track here: if the read fails nothing is started, Running() stays false and
// the chain treats the step as refused.
void TMediaFinalizer::CloseLastTrack(TCloseTrackSession& op) {
  TDiscInformation info(m_device);
  info.readyWaitSeconds = 0;
  if (info.Read()) op.CloseTrack(info.LastTrackOfLastSession());
}

// Returns false without firing an event when a chain is running, no device is set or the profile
// is unknown. True means just that the chain was started; the outcome is in Closed and FlushFailed
// after OnEnd.
bool TMediaFinalizer::Start() {
  if (m_running || !m_device) return false;
  m_chain.clear();
  auto flush = [this] {
    if (m_flush.Start()) return true;
    m_flushFailed = true;
    // The sense text is copied at once because the chain goes on to other commands, which replace
    // it.
    m_flushFailure = m_device->SenseText();
    return false;
  };
  auto closeFirst = [this] {
    CloseFirstTrackOfLastSession(m_a);
    return m_a.Running();
  };
  auto closeLast = [this] {
    CloseLastTrack(m_a);
    return m_a.Running();
  };
  // Takes a function rather than a number because the chain is built before closeFirst has read
  // the session count; the value is fetched when the step starts.
  auto session = [this](std::function<uint8_t()> value) { return [this, value] { return m_b.CloseSession(value()); }; };
  auto fixed = [](uint8_t v) { return [v] { return v; }; };
  auto sessions = [this] { return m_sessions; };
  auto function6 = [this] { return m_c.CloseFunction6(); };
  auto function5 = [this] { return m_c.CloseFunction5(); };
  m_expect = TCloseExpectation::None;
  const auto finalised = m_multisession ? TCloseExpectation::SessionClosed : TCloseExpectation::Finalised;
  switch (m_profile) {
    case 0x09: case 0x0A: case 0x81: case 0x82:
      m_chain.push_back(flush);
      if (m_closeTrack) m_chain.push_back(closeFirst);
      // With close-track on and multisession off the chain has four steps: flush, track, session
      // 0, function 6. With close-track off and multisession on it is flush and session 0.
      if (m_closeTrack || m_multisession) m_chain.push_back(session(fixed(0)));
      if (!m_multisession) m_chain.push_back(function6);
      m_expect = finalised;
      break;
    case 0x11: case 0x15:
      m_chain.push_back(flush);
      if (m_closeTrack) {
        m_chain.push_back(closeFirst);
        m_chain.push_back(session(sessions));
        if (!m_multisession) m_chain.push_back(function6);
      }
      // Disc-at-once closes itself with the flush; either way the disc must be closed afterwards.
      m_expect = finalised;
      break;
    case 0x12: case 0x1A: case 0x43:
      m_chain.push_back(flush);
      break;
    case 0x13: case 0x14:
      // Profile 0x13 keeps the expectation None, so CheckClosed sends no command and m_closed
      // stays true.
      m_chain = {flush, closeFirst, session(fixed(255))};
      // Restricted overwrite has nothing left open to check.
      if (m_profile == 0x14) m_expect = TCloseExpectation::SessionClosed;
      break;
    case 0x1B: case 0x2B:
      m_chain = {flush, closeLast};
      // The lambdas have different types, so one is converted to std::function to give the
      // conditional a common type.
      m_chain.push_back(m_multisession ? session(fixed(255)) : (m_profile == 0x1B ? std::function<bool()>(function6) : function5));
      m_expect = finalised;
      break;
    case 0x41: case 0x42:
      m_chain = {flush, closeFirst, session(sessions)};
      if (!m_multisession) m_chain.push_back(function6);
      m_expect = finalised;
      break;
    default:
      return false;
  }
  for (TLongOp* op : std::initializer_list<TLongOp*>{&m_flush, &m_a, &m_b, &m_c}) op->SetDevice(m_device);
  m_steps = int(m_chain.size());
  // The results are reset before the first step runs, since a refused flush records its failure
  // during that step.
  m_startMs = m_clock.NowMs();
  m_done = 0;
  m_finished = 0;
  m_sessions = 0;
  m_closed = true;
  m_closingFailure.clear();
  m_flushFailed = false;
  m_flushFailure.clear();
  // Must be set before the first step starts, because StepProgress and StepEnded ignore calls
  // while it is false.
  m_running = true;
  if (OnStart) OnStart(this);
  if (!m_chain.front()()) StepEnded();
  return true;
}

void TMediaFinalizer::StepProgress(int progress, double elapsed) {
  if (!m_running || m_steps == 0) return;
  (void)elapsed;
  // Each step owns an equal share of 65535. In a four-step chain with one step finished, m_done is
  // 16383; a second step at 32767 adds 8191 and gives 24574.
  const int combined = std::min(65535, progress / m_steps + m_done);
  const double total = double(m_clock.NowMs() - m_startMs) / 86400000.0;
  // Times are fractions of a day. The rest is extrapolated from the elapsed time: at a quarter of
  // the way it is about three times what has passed, and at zero progress it is reported as 0.
  const double remaining = combined > 0 ? (65535.0 / combined - 1.0) * total : 0.0;
  if (OnProgress) OnProgress(this, combined, remaining, total);
}

// Reached from an operation's end event and, for a refused step, by a direct call. A row of
// refused steps recurses, at most as deep as the chain is long.
void TMediaFinalizer::StepEnded() {
  if (!m_running) return;
  ++m_finished;
  m_done = m_finished * 65535 / m_steps;
  if (m_finished >= m_steps) return EndChain();
  // A refused step ends at once and the chain moves on.
  if (!m_chain[size_t(m_finished)]()) StepEnded();
}

void TMediaFinalizer::CheckClosed() {
  if (m_expect == TCloseExpectation::None) return;
  TDiscInformation info(m_device);
  info.readyWaitSeconds = 0;
  // An unreadable disc state counts as not closed, with the sense text as the reason.
  if (!info.Read()) {
    m_closed = false;
    m_closingFailure = m_device->SenseText();
    return;
  }
  const uint8_t status = info.DiscStatus();
  // The last session's state sits in bits 2 and 3: a byte of 0x0D gives 3. Disc status 1 with
  // session state 3 passes when a closed session is expected and fails when a finalised disc is.
  const uint8_t lastSession = (info.Reply().Byte(2) >> 2) & 3;
  // Status 3 is what randomly writable media report.
  m_closed = status == 2 || status == 3 || (m_expect == TCloseExpectation::SessionClosed && lastSession == 3);
  if (!m_closed) m_closingFailure = Format("disc status %d, last session state %d", int(status), int(lastSession));
}

void TMediaFinalizer::EndChain() {
  // The check comes before OnEnd so that its handler can read Closed and ClosingFailure. m_running
  // is cleared before that event too, which lets the handler change settings or start another
  // chain.
  CheckClosed();
  const double total = double(m_clock.NowMs() - m_startMs) / 86400000.0;
  if (OnProgress) OnProgress(this, 65535, 0.0, total);
  m_running = false;
  if (OnEnd) OnEnd(this);
}
