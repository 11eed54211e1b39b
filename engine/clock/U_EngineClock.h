#pragma once
// The engine thread's time and timers. Every wait and timer of the engine's long operations and write
// goes through TEngineClock, so tests move time by hand (TFakeEngineClock) instead of sleeping.

#include "Common/U_LogConsts.h"

#include <cstdint>
#include <functional>
#include <map>
#include <thread>

// Time and timers of the engine's thread. Pause delivers the timers that fall due while it waits,
// which is what message pumping does for the designed engine. The timers belong to the thread that
// created the clock: a pause on any other thread only waits.
class TEngineClock {
public:
  TEngineClock() : m_owner(std::this_thread::get_id()) {}
  virtual ~TEngineClock() = default;
  virtual int64_t NowMs() const;       // monotonic milliseconds
  virtual TDateTime WallNow() const;   // local date and time (days since 1899-12-30)
  void Pause(int milliseconds);
  // Runs the timers due now; the owner's event loop calls it when it drives the timers itself.
  void RunDueTimers();
  // Pauses until no timer is enabled any more, at most `limitMs`; true when all went quiet.
  bool RunUntilIdle(int64_t limitMs);

  int AddTimer(int intervalMs, std::function<void()> handler);
  void RemoveTimer(int id);
  void EnableTimer(int id, bool enabled);
  bool TimerEnabled(int id) const;
  bool AnyTimerEnabled() const;

protected:
  virtual void SleepMs(int milliseconds);
  // A timer was added, removed, enabled or disabled.
  virtual void TimersChanged() {}

private:
  struct TTimer {
    int interval = 1000;
    int64_t due = 0;
    bool enabled = false;
    std::function<void()> handler;
  };
  std::thread::id m_owner;
  std::map<int, TTimer> m_timers;
  int m_nextId = 1;
};

class TFakeEngineClock : public TEngineClock {
public:
  explicit TFakeEngineClock(TDateTime wallStart = 46000.5) : m_wallStart(wallStart) {}
  int64_t NowMs() const override { return m_now; }
  TDateTime WallNow() const override { return m_wallStart + double(m_now) / 86400000.0; }

protected:
  void SleepMs(int milliseconds) override { m_now += milliseconds > 0 ? milliseconds : 0; }

private:
  TDateTime m_wallStart;
  int64_t m_now = 0;
};
