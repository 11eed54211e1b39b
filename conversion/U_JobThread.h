#pragma once
// The thread a job runs on: one worker at a time, the pause its stages wait on, and the priority the
// worker and the stage threads it starts run at (best effort: the system may refuse a raise).

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class TJobThread {
public:
  TJobThread() = default;
  // Joins a worker that has ended; the owner stops a running one first.
  ~TJobThread();
  TJobThread(const TJobThread&) = delete;
  TJobThread& operator=(const TJobThread&) = delete;

  // Runs `body` on a new worker at `priority` (0..6); false while a worker exists.
  bool Start(int priority, std::function<void()> body);
  // Waits for the worker to end, calling `serve` between looks (may be empty). Returns at once on
  // the worker itself or when there is none.
  void Wait(const std::function<void()>& serve);
  bool Started() const { return m_worker.joinable(); }
  // True from Start until the worker's body has returned.
  bool HasWorker() const { return !m_done; }
  bool OnWorker() const { return std::this_thread::get_id() == m_workerId.load(); }

  void SetPaused(bool paused);
  bool Paused() const { return m_paused; }
  // Blocks while paused, unless `abort` is set (SetPaused(false) wakes the waiters).
  void HoldWhilePaused(const std::atomic<bool>& abort);

  // Moves the calling thread (not below normal), the worker and its stage threads to `priority`;
  // the number of threads whose change the system refused, the caller's and the worker's counted.
  int SetPriority(int priority);
  // A stage thread of the worker's (`onWorker`) follows the worker's priority until it ends.
  void StageStarted(bool onWorker);
  void StageEnded();

private:
  std::thread m_worker;
  std::atomic<bool> m_done = true;
  std::atomic<int> m_workerTid = 0;
  std::atomic<std::thread::id> m_workerId{};  // set by the worker itself as it starts
  std::atomic<int> m_priority = 0;
  std::atomic<bool> m_paused = false;
  std::mutex m_pauseLock;
  std::condition_variable m_pauseChanged;
  std::mutex m_stageTidsLock;
  std::vector<int> m_stageTids;
};
