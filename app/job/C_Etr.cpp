/*
 * Estimates how long a running phase still needs, from how far its position has come and the time
 * that took. Start puts the position at the minimum and runs two timers: the poll tick fetches a
 * new position from the owner and notes the time, the display tick asks the owner to redraw. The
 * time and text queries compute from that stored state at each call, so they can be made between
 * polls. OnPoll must be set before Start.
 */
#include "app/job/C_Etr.h"

#include "Common/U_Format.h"

#include <cmath>

namespace {

using namespace std::chrono_literals;

TEtr::TDuration SteadyNow() {
  return std::chrono::duration_cast<TEtr::TDuration>(std::chrono::steady_clock::now().time_since_epoch());
}

}  // namespace

TEtrUnitWords& EtrUnitWords() {
  static TEtrUnitWords words;
  return words;
}

TEtr::TEtr(TClock clock) : m_clock(clock ? std::move(clock) : TClock(SteadyNow)) {
  m_pollTimer.setInterval(m_pollPeriodMs);
  m_displayTimer.setInterval(m_displayPeriodMs);
  QObject::connect(&m_pollTimer, &QTimer::timeout, [this] { PollTimerTick(); });
  QObject::connect(&m_displayTimer, &QTimer::timeout, [this] { DisplayTimerTick(); });
}

TEtr::~TEtr() {
  // Cleared before Stop, which would otherwise call back into an owner that may be half destroyed.
  OnDisplay = nullptr;
  Stop();
}

void TEtr::SetClock(TClock clock) { m_clock = clock ? std::move(clock) : TClock(SteadyNow); }

void TEtr::SetMin(int value) {
  if (!m_started) m_min = value;
}

void TEtr::SetMax(int value) {
  if (!m_started) m_max = value;
}

void TEtr::SetDisplayPeriod(int ms) {
  m_displayPeriodMs = ms;
  m_displayTimer.setInterval(ms);
}

void TEtr::SetPollPeriod(int ms) {
  m_pollPeriodMs = ms;
  m_pollTimer.setInterval(ms);
}

float TEtr::Percentage() const {
  if (m_max == m_min) return 0.0f;
  return static_cast<float>(static_cast<double>(m_position - m_min) * 100.0 / (m_max - m_min));
}

void TEtr::Start() {
  if (m_started || !OnPoll) return;
  m_position = m_min;
  m_startTime = Now();
  m_lastPollTime = m_startTime;
  m_started = true;
  m_pollTimer.start();
  m_displayTimer.start();
  if (OnDisplay) OnDisplay();
}

void TEtr::Stop() {
  if (!m_started) return;
  m_started = false;
  m_endTime = Now();
  m_pollTimer.stop();
  m_displayTimer.stop();
  if (OnDisplay) OnDisplay();
}

void TEtr::PollTimerTick() {
  if (!m_started || !OnPoll) return;
  const TDuration now = Now();
  if (now < m_startTime + TDuration(m_noEtrDelayMs)) return;
  // The owner gets a copy, so a callback that leaves it untouched keeps the previous position.
  int position = m_position;
  OnPoll(position);
  m_position = position;
  m_lastPollTime = now;
}

void TEtr::DisplayTimerTick() {
  if (OnDisplay) OnDisplay();
}

TEtr::TDuration TEtr::ElapsedTime() const { return m_started ? Now() - m_startTime : CompletionTime(); }

TEtr::TDuration TEtr::CompletionTime() const { return m_started ? kNone : m_endTime - m_startTime; }

TEtr::TDuration TEtr::EstimatedTimeRemaining() const {
  const TDuration now = Now();
  if (now < m_startTime + TDuration(m_noEtrDelayMs)) return kNone;
  if (m_position == m_min) return kNone;
  // Uses the time of the last poll, not the present, because the position belongs to that moment.
  // Position 25 of 0..100 polled after 60 s gives 240 s in all; asked at 70 s, 170 s remain.
  const double polled = static_cast<double>((m_lastPollTime - m_startTime).count());
  const double whole = polled * (static_cast<double>(m_max) - m_min) / (static_cast<double>(m_position) - m_min);
  auto estimate = TDuration(std::llround(whole)) - (now - m_startTime);
  if (MaximumTimeEstimation > 0ms && estimate > MaximumTimeEstimation) estimate = MaximumTimeEstimation;
  return estimate < 0ms ? 0ms : estimate;
}

std::string TEtr::FormatRemaining() const {
  const TDuration t = EstimatedTimeRemaining();
  const TEtrUnitWords& words = EtrUnitWords();
  if (t < 0ms) return {};
  if (t > 2h) return Format("%d %s", static_cast<int64_t>(t / 1h), words.Hours);
  if (t > 1h) return "1 " + words.Hour;
  // Rounds up by a minute: 170 s gives 2 + 1 = 3 minutes. Values up to 66 s fall through to steps
  // of five seconds, so 64 s reads as 60 seconds.
  if (t > 66s) return Format("%d %s", static_cast<int64_t>(t / 1min) + 1, words.Minutes);
  if (t > 5s) return Format("%d %s", static_cast<int64_t>(t / 1s) / 5 * 5, words.Seconds);
  return "5 " + words.Seconds;
}

std::string EtrTimeText(TEtr::TDuration duration) {
  const int64_t seconds = duration.count() > 0 ? duration.count() / 1000 : 0;
  return Format("%.2d:%.2d:%.2d", seconds / 3600 % 24, seconds / 60 % 60, seconds % 60);
}
