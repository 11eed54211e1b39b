#pragma once
// The engine's timer and its queued calls to the thread that created it. TQtEngineScheduler runs them
// on that thread's Qt event loop; TFakeEngineScheduler lets tests move time by hand.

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

private:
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

  // Moves the clock on, firing the timer at each interval it passes while enabled, then runs what
  // was posted.
  void Advance(int milliseconds);
  // Runs the queued calls (including those they queue).
  void RunPosted();
  int64_t Now() const { return m_now; }
  size_t Ticks() const { return m_ticks; }
  size_t PostedCount() const;

private:
  int m_interval = 0;
  int64_t m_now = 0;
  int64_t m_nextTick = 0;
  size_t m_ticks = 0;
  bool m_enabled = false;
  bool m_stopped = false;
  std::function<void()> m_handler;
  mutable std::mutex m_lock;
  std::vector<std::function<void()>> m_posted;
};
