/*
 * Runs a periodic timer, a second pulse timer and posted calls on the creating thread, once on Qt
 * and once on a clock moved by hand. The Qt version keeps its objects in a shared state that
 * callbacks reach through weak pointers, so a late callback finds nothing instead of a dead
 * scheduler. The fake version plays the same events in time order from Advance, and its Wait on
 * the creating thread is an Advance too. TSchedulerClock connects the pulse to RunDueTimers, so
 * the long operations' timers run while the event loop does.
 */
#include "engine/clock/U_EngineScheduler.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <chrono>

namespace {

// What the current thread has waited on a fake scheduler it did not create.
thread_local int64_t tForeignWaitMs = 0;

}  // namespace

struct TQtEngineScheduler::TState {
  // Guards `stopped` between Post on other threads and Stop; the handlers are used without it and
  // belong to the creating thread.
  std::mutex lock;
  bool stopped = false;
  QObject* context = nullptr;  // lives on the creating thread
  QTimer* timer = nullptr;
  std::function<void()> handler;
  QTimer* pulse = nullptr;
  std::function<void()> pulseHandler;
};

TQtEngineScheduler::TQtEngineScheduler() : m_creatingThread(std::this_thread::get_id()), m_state(std::make_shared<TState>()) {
  m_state->context = new QObject();
  m_state->timer = new QTimer(m_state->context);
  m_state->pulse = new QTimer(m_state->context);
  // A strong pointer here would make the state own a connection that owns the state, and it would
  // never be freed.
  std::weak_ptr<TState> weak = m_state;
  QObject::connect(m_state->timer, &QTimer::timeout, m_state->context, [weak] {
    if (auto state = weak.lock())
      if (state->handler) state->handler();
  });
  QObject::connect(m_state->pulse, &QTimer::timeout, m_state->context, [weak] {
    if (auto state = weak.lock())
      if (state->pulseHandler) state->pulseHandler();
  });
}

TQtEngineScheduler::~TQtEngineScheduler() {
  // Stopping first matters: once it returns, no Post can still be using the context that is
  // deleted next.
  Stop();
  // Once the application object is gone, Qt may be half torn down (library unload at exit): leave
  // the objects to the process end rather than touch Qt.
  if (QCoreApplication::instance()) delete m_state->context;
}

void TQtEngineScheduler::SetTimer(int intervalMs, std::function<void()> handler) {
  m_state->handler = std::move(handler);
  m_state->timer->setInterval(intervalMs);
}

void TQtEngineScheduler::SetTimerEnabled(bool enabled) {
  if (m_state->stopped) return;
  if (enabled && !m_state->timer->isActive()) m_state->timer->start();
  if (!enabled) m_state->timer->stop();
}

bool TQtEngineScheduler::TimerEnabled() const { return m_state->timer->isActive(); }

void TQtEngineScheduler::Post(std::function<void()> call) {
  // Held until the call is queued, so Stop, and with it the deletion of the context, waits for a
  // Post in progress.
  std::lock_guard guard(m_state->lock);
  if (m_state->stopped) return;
  std::weak_ptr<TState> weak = m_state;
  QMetaObject::invokeMethod(
      m_state->context,
      [weak, call = std::move(call)] {
        // Checked again at delivery, since Stop may have come after the call was queued. The lock
        // is released before the call runs, because the call may itself Post and the mutex is not
        // recursive.
        auto state = weak.lock();
        if (!state) return;
        {
          std::lock_guard guard(state->lock);
          if (state->stopped) return;
        }
        call();
      },
      Qt::QueuedConnection);
}

void TQtEngineScheduler::Stop() {
  {
    std::lock_guard guard(m_state->lock);
    m_state->stopped = true;
  }
  m_state->handler = nullptr;
  m_state->pulseHandler = nullptr;
  if (QCoreApplication::instance()) {
    m_state->timer->stop();
    m_state->pulse->stop();
  }
}

int64_t TQtEngineScheduler::NowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void TQtEngineScheduler::Wait(int ms) {
  if (ms <= 0) return;
  // Only the creating thread may pump its events; other threads, and a stopped scheduler, just
  // sleep.
  if (std::this_thread::get_id() != m_creatingThread || !QCoreApplication::instance() || m_state->stopped) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return;
  }
  // Pumps the thread's events meanwhile, as the timers and posted log lines need.
  const TEngineReentry nested;
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

void TQtEngineScheduler::SetPulse(int intervalMs, std::function<void()> handler) {
  m_state->pulseHandler = std::move(handler);
  if (!m_state->stopped && QCoreApplication::instance()) m_state->pulse->setInterval(intervalMs);
}

void TQtEngineScheduler::SetPulseEnabled(bool enabled) {
  if (m_state->stopped || !QCoreApplication::instance()) return;
  if (enabled && !m_state->pulse->isActive()) m_state->pulse->start();
  if (!enabled) m_state->pulse->stop();
}

bool TQtEngineScheduler::PulseEnabled() const { return m_state->pulse->isActive(); }

void TFakeEngineScheduler::SetTimer(int intervalMs, std::function<void()> handler) {
  m_interval = intervalMs;
  m_handler = std::move(handler);
}

void TFakeEngineScheduler::SetTimerEnabled(bool enabled) {
  if (m_stopped) return;
  // The first tick comes one full interval after enabling. Enabling a timer that already runs does
  // not shift its next tick.
  if (enabled && !m_enabled) m_nextTick = m_now + m_interval;
  m_enabled = enabled;
}

void TFakeEngineScheduler::Post(std::function<void()> call) {
  std::lock_guard guard(m_lock);
  if (!m_stopped) m_posted.push_back(std::move(call));
}

void TFakeEngineScheduler::Stop() {
  std::lock_guard guard(m_lock);
  m_stopped = true;
  m_enabled = false;
  m_handler = nullptr;
  m_pulseEnabled = false;
  m_pulse = nullptr;
  m_posted.clear();
}

int64_t TFakeEngineScheduler::NowMs() const {
  // A foreign thread's waits are added for that thread alone: after Wait(50) there it reads 50
  // more than the creating thread does.
  return std::this_thread::get_id() == m_creatingThread ? m_now.load() : m_now.load() + tForeignWaitMs;
}

void TFakeEngineScheduler::Wait(int ms) {
  if (ms <= 0) return;
  if (std::this_thread::get_id() != m_creatingThread) tForeignWaitMs += ms;
  else Advance(ms);
}

void TFakeEngineScheduler::SetPulse(int intervalMs, std::function<void()> handler) {
  m_pulseInterval = intervalMs;
  m_pulse = std::move(handler);
}

void TFakeEngineScheduler::SetPulseEnabled(bool enabled) {
  if (m_stopped) return;
  if (enabled && !m_pulseEnabled) m_nextPulse = m_now + m_pulseInterval;
  m_pulseEnabled = enabled;
}

void TFakeEngineScheduler::Advance(int milliseconds) {
  // Example with timer 300 and pulse 100, both enabled at 0: Advance(300) runs the pulse at 100
  // and 200, then the timer at 300, then the pulse at 300.
  const int64_t end = m_now + milliseconds;
  while (true) {
    const bool tick = m_enabled && m_interval > 0 && m_nextTick <= end;
    const bool pulse = m_pulseEnabled && m_pulseInterval > 0 && m_nextPulse <= end;
    if (!tick && !pulse) break;
    // The earlier of the two; the timer first when both fall due together.
    if (tick && (!pulse || m_nextTick <= m_nextPulse)) {
      // A handler that waits re-enters Advance and may already have moved the clock past this
      // tick, hence the maximum. The next tick is set before the handler runs, so the nested
      // Advance does not fire this one again.
      m_now = std::max(m_now.load(), m_nextTick);
      m_nextTick += m_interval;
      ++m_ticks;
      if (m_handler) m_handler();
    } else {
      m_now = std::max(m_now.load(), m_nextPulse);
      m_nextPulse += m_pulseInterval;
      if (m_pulse) m_pulse();
    }
    RunPosted();
  }
  m_now = std::max(m_now.load(), end);
  RunPosted();
}

void TFakeEngineScheduler::RunPosted() {
  while (true) {
    std::vector<std::function<void()>> calls;
    {
      // The queue is swapped out under the lock and run without it, so the calls can Post; the
      // outer loop then picks up what they added.
      std::lock_guard guard(m_lock);
      calls.swap(m_posted);
    }
    if (calls.empty()) return;
    for (auto& call : calls) call();
  }
}

size_t TFakeEngineScheduler::PostedCount() const {
  std::lock_guard guard(m_lock);
  return m_posted.size();
}

TSchedulerClock::TSchedulerClock(IEngineScheduler& scheduler) : m_scheduler(scheduler) {
  // This only installs the handler; the pulse starts when TimersChanged first sees an enabled
  // timer. The scheduler is held by reference and must outlive the clock.
  m_scheduler.SetPulse(kPulseMs, [this] { RunDueTimers(); });
}

TSchedulerClock::~TSchedulerClock() {
  // The pulse handler captures this clock, so it has to be removed before the clock is gone.
  m_scheduler.SetPulseEnabled(false);
  m_scheduler.SetPulse(kPulseMs, nullptr);
}

// Without a Pause a timer runs at the first pulse at or after its due time: enabled at 0 with
// interval 250, it runs at 300.
void TSchedulerClock::TimersChanged() { m_scheduler.SetPulseEnabled(AnyTimerEnabled()); }
