/*
 * Keeps a set of interval timers and runs the due ones from inside the waits of the thread that
 * owns the clock. Pause alternates RunDueTimers with sleeps that end at the next due time, and
 * RunUntilIdle repeats Pause until no timer is enabled. All of it reads time through NowMs and
 * waits through SleepMs, so a subclass can replace both.
 */
#include "engine/clock/U_EngineClock.h"

#include "Common/Various_utils.h"

#include <algorithm>
#include <chrono>
#include <vector>

int64_t TEngineClock::NowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

TDateTime TEngineClock::WallNow() const { return NowAsDateTime(); }

void TEngineClock::SleepMs(int milliseconds) {
  if (milliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void TEngineClock::RunDueTimers() {
  if (std::this_thread::get_id() != m_owner) return;
  const int64_t now = NowMs();
  // Ids are collected first because a handler may add or remove timers while this runs; the second
  // lookup skips those an earlier handler removed or disabled.
  std::vector<int> due;
  for (auto& [id, timer] : m_timers)
    if (timer.enabled && timer.due <= now) due.push_back(id);
  for (int id : due) {
    auto it = m_timers.find(id);
    if (it == m_timers.end() || !it->second.enabled) continue;
    // Counted from now, so missed intervals are not made up: interval 1000, due at 5000, run at
    // 5300, next due at 6300. Setting it before the handler keeps a nested Pause from firing it
    // again at once.
    it->second.due = now + it->second.interval;
    auto handler = it->second.handler;  // the handler may remove its own timer
    handler();
  }
}

void TEngineClock::Pause(int milliseconds) {
  const int64_t deadline = NowMs() + std::max(milliseconds, 0);
  while (true) {
    RunDueTimers();
    const int64_t now = NowMs();
    if (now >= deadline) return;
    int64_t next = deadline;
    for (const auto& [id, timer] : m_timers)
      if (timer.enabled) next = std::min(next, timer.due);
    // At least 1 ms, or a clock moved only by its sleeps would stand still on an overdue timer.
    SleepMs(int(std::max<int64_t>(next - now, 1)));
  }
}

bool TEngineClock::RunUntilIdle(int64_t limitMs) {
  const int64_t deadline = NowMs() + limitMs;
  while (AnyTimerEnabled()) {
    if (NowMs() >= deadline) return false;
    Pause(100);
  }
  return true;
}

int TEngineClock::AddTimer(int intervalMs, std::function<void()> handler) {
  const int id = m_nextId++;
  TTimer timer;
  timer.interval = intervalMs;
  timer.handler = std::move(handler);
  m_timers[id] = std::move(timer);
  TimersChanged();
  return id;
}

void TEngineClock::RemoveTimer(int id) {
  m_timers.erase(id);
  TimersChanged();
}

void TEngineClock::EnableTimer(int id, bool enabled) {
  auto it = m_timers.find(id);
  if (it == m_timers.end() || it->second.enabled == enabled) return;
  it->second.enabled = enabled;
  if (enabled) it->second.due = NowMs() + it->second.interval;
  TimersChanged();
}

bool TEngineClock::TimerEnabled(int id) const {
  auto it = m_timers.find(id);
  return it != m_timers.end() && it->second.enabled;
}

bool TEngineClock::AnyTimerEnabled() const {
  return std::any_of(m_timers.begin(), m_timers.end(), [](const auto& t) { return t.second.enabled; });
}
