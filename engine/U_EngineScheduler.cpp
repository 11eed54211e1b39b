#include "engine/U_EngineScheduler.h"

#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QTimer>

struct TQtEngineScheduler::TState {
  std::mutex lock;
  bool stopped = false;
  QObject* context = nullptr;  // lives on the creating thread
  QTimer* timer = nullptr;
  std::function<void()> handler;
};

TQtEngineScheduler::TQtEngineScheduler() : m_state(std::make_shared<TState>()) {
  m_state->context = new QObject();
  m_state->timer = new QTimer(m_state->context);
  std::weak_ptr<TState> weak = m_state;
  QObject::connect(m_state->timer, &QTimer::timeout, m_state->context, [weak] {
    if (auto state = weak.lock())
      if (state->handler) state->handler();
  });
}

TQtEngineScheduler::~TQtEngineScheduler() {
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
  std::lock_guard guard(m_state->lock);
  if (m_state->stopped) return;
  std::weak_ptr<TState> weak = m_state;
  QMetaObject::invokeMethod(
      m_state->context,
      [weak, call = std::move(call)] {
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
  if (QCoreApplication::instance()) m_state->timer->stop();
}

void TFakeEngineScheduler::SetTimer(int intervalMs, std::function<void()> handler) {
  m_interval = intervalMs;
  m_handler = std::move(handler);
}

void TFakeEngineScheduler::SetTimerEnabled(bool enabled) {
  if (m_stopped) return;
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
  m_posted.clear();
}

void TFakeEngineScheduler::Advance(int milliseconds) {
  const int64_t end = m_now + milliseconds;
  while (m_enabled && m_interval > 0 && m_nextTick <= end) {
    m_now = m_nextTick;
    m_nextTick += m_interval;
    ++m_ticks;
    if (m_handler) m_handler();
    RunPosted();
  }
  m_now = end;
  RunPosted();
}

void TFakeEngineScheduler::RunPosted() {
  while (true) {
    std::vector<std::function<void()>> calls;
    {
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
