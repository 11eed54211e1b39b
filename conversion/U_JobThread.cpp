/*
 * Runs a job body on its own thread, carries its priority over to the stage threads and holds
 * stages during a pause. The worker publishes its ids, applies its nice value and runs the body;
 * it sets m_done last, which lets Wait leave its loop and Start join and replace the thread. Stage
 * threads enter their ids under m_stageTidsLock so that SetPriority reaches them too.
 */
#include "conversion/U_JobThread.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace {

constexpr int kNiceOfPriority[] = {19, 10, 5, 0, -5, -10, -15};

int CurrentTid() { return static_cast<int>(syscall(SYS_gettid)); }

// Best effort: raising a thread's priority may be refused.
bool SetThreadNice(int nice, int tid = CurrentTid()) {
  // On Linux, PRIO_PROCESS with a thread id changes that thread alone, not the whole process.
  return setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) == 0;
}

}  // namespace

TJobThread::~TJobThread() {
  if (m_worker.joinable()) m_worker.join();
}

bool TJobThread::Start(int priority, std::function<void()> body) {
  if (HasWorker()) return false;
  if (m_worker.joinable()) m_worker.join();
  // The new worker runs, whatever pause was asked of an earlier one.
  SetPaused(false);
  m_priority = std::clamp(priority, 0, 6);
  m_done = false;
  m_worker = std::thread([this, body = std::move(body)] {
    m_workerId = std::this_thread::get_id();
    m_workerTid = CurrentTid();
    SetThreadNice(kNiceOfPriority[m_priority]);
    body();
    m_workerId = std::thread::id();
    m_done = true;
  });
  return true;
}

void TJobThread::Wait(const std::function<void()>& serve) {
  if (!m_worker.joinable() || OnWorker()) return;
  while (!m_done) {
    if (serve) serve();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  m_worker.join();
}

void TJobThread::SetPaused(bool paused) {
  {
    // The lock closes the gap between a waiter's test of m_paused and its sleep; without it the
    // notification could fall there and be lost.
    std::lock_guard lock(m_pauseLock);
    m_paused = paused;
  }
  m_pauseChanged.notify_all();
}

void TJobThread::HoldWhilePaused(const std::atomic<bool>& abort) {
  std::unique_lock lock(m_pauseLock);
  m_pauseChanged.wait(lock, [&] { return !m_paused || abort; });
}

int TJobThread::SetPriority(int priority) {
  m_priority = std::clamp(priority, 0, 6);
  int refused = 0;
  // Priority 1 gives the worker nice 10 but the caller 0; priority 5 gives both -10.
  const int callerNice = m_priority <= 3 ? 0 : kNiceOfPriority[m_priority];
  if (!SetThreadNice(callerNice)) ++refused;
  if (HasWorker() && m_workerTid != 0 && !SetThreadNice(kNiceOfPriority[m_priority], m_workerTid)) ++refused;
  if (!HasWorker()) return refused;
  std::lock_guard lock(m_stageTidsLock);
  for (int tid : m_stageTids) SetThreadNice(kNiceOfPriority[m_priority], tid);
  return refused;
}

void TJobThread::StageStarted(bool onWorker) {
  if (!onWorker) return;
  // SetPriority stores m_priority before it takes this lock, so a new stage is either in the list
  // it walks or reads the new value here.
  std::lock_guard lock(m_stageTidsLock);
  m_stageTids.push_back(CurrentTid());
  SetThreadNice(kNiceOfPriority[m_priority]);
}

void TJobThread::StageEnded() {
  std::lock_guard lock(m_stageTidsLock);
  std::erase(m_stageTids, CurrentTid());
}
