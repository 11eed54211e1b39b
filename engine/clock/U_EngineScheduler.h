#pragma once
// The engine's timer and its queued calls to the thread that created it. TQtEngineScheduler runs them
// on that thread's Qt event loop; TFakeEngineScheduler lets tests move time by hand.
// TSchedulerClock gives the long operations the same time and runs their timers from it.

#include "engine/clock/U_EngineClock.h"
#include "engine/clock/U_EngineReentry.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class IEngineScheduler {
public:
  virtual ~IEngineScheduler() = default;
  // One periodic timer; the handler runs on the creating thread while the timer is enabled.
  virtual void SetTimer(int intervalMs, std::function<void()> handler) = 0;
  virtual void SetTimerEnabled(bool enabled) = 0;
  virtual bool TimerEnabled() const = 0;
  // Queues `call` to the creating thread; callable from any thread.
  virtual void Post(std::function<void()> call) = 0;
  // Drops the timer handler and the queued calls; after it nothing runs any more.
  virtual void Stop() = 0;

  // Monotonic milliseconds.
  virtual int64_t NowMs() const = 0;
  // Waits `ms`; on the creating thread the timers and queued calls keep running meanwhile.
  virtual void Wait(int ms) = 0;
  // A second, fine-grained periodic timer on the creating thread, independent of the first one.
  virtual void SetPulse(int intervalMs, std::function<void()> handler) = 0;
  virtual void SetPulseEnabled(bool enabled) = 0;
  virtual bool PulseEnabled() const = 0;
};

class TQtEngineScheduler : public IEngineScheduler {
public:
  TQtEngineScheduler();
  ~TQtEngineScheduler() override;
  void SetTimer(int intervalMs, std::function<void()> handler) override;
  void SetTimerEnabled(bool enabled) override;
  bool TimerEnabled() const override;
  void Post(std::function<void()> call) override;
  void Stop() override;
  int64_t NowMs() const override;
  void Wait(int ms) override;
  void SetPulse(int intervalMs, std::function<void()> handler) override;
  void SetPulseEnabled(bool enabled) override;
  bool PulseEnabled() const override;

private:
  std::thread::id m_creatingThread;
  struct TState;
  std::shared_ptr<TState> m_state;
};

class TFakeEngineScheduler : public IEngineScheduler {
public:
  void SetTimer(int intervalMs, std::function<void()> handler) override;
  void SetTimerEnabled(bool enabled) override;
  bool TimerEnabled() const override { return m_enabled; }
  void Post(std::function<void()> call) override;
  void Stop() override;
  // Other threads see their own waits only, so they never move the test's clock.
  int64_t NowMs() const override;
  void Wait(int ms) override;
  void SetPulse(int intervalMs, std::function<void()> handler) override;
  void SetPulseEnabled(bool enabled) override;
  bool PulseEnabled() const override { return m_pulseEnabled; }

  // Moves the clock on, firing the timer and the pulse at each interval they pass while enabled,
  // then runs what was posted. Time never goes back, also when a handler waits inside.
  void Advance(int milliseconds);
  // Runs the queued calls (including those they queue).
  void RunPosted();
  int64_t Now() const { return m_now; }
  size_t Ticks() const { return m_ticks; }
  size_t PostedCount() const;

private:
  std::thread::id m_creatingThread = std::this_thread::get_id();
  int m_interval = 0;
  std::atomic<int64_t> m_now = 0;
  int64_t m_nextTick = 0;
  size_t m_ticks = 0;
  bool m_enabled = false;
  bool m_stopped = false;
  std::function<void()> m_handler;
  int m_pulseInterval = 0;
  int64_t m_nextPulse = 0;
  bool m_pulseEnabled = false;
  std::function<void()> m_pulse;
  mutable std::mutex m_lock;
  std::vector<std::function<void()>> m_posted;
};

// The long operations' clock on the engine's scheduler: its time, and its timers run by the
// scheduler's pulse while any of them is enabled.
class TSchedulerClock : public TEngineClock {
public:
  static constexpr int kPulseMs = 100;
  explicit TSchedulerClock(IEngineScheduler& scheduler);
  ~TSchedulerClock() override;
  int64_t NowMs() const override { return m_scheduler.NowMs(); }

protected:
  void SleepMs(int milliseconds) override { m_scheduler.Wait(milliseconds); }
  void TimersChanged() override;

private:
  IEngineScheduler& m_scheduler;
};
