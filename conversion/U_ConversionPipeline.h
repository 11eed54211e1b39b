#pragma once
// The pieces that let a title set's conversion stages overlap: a bounded queue between two stages
// and a group of stage threads that never outlive the title set.
//
//   TBoundedQueue<Item> queue(4);           // Push blocks while 4 items wait
//   TStageThreads stages;
//   stages.Run([&] { ...; queue.Push(item); queue.Close(); });
//   while (queue.Pop(item)) ...;            // false once closed and empty
//   stages.Join();                           // rethrows the first exception of a stage

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

template <typename T>
class TBoundedQueue {
public:
  explicit TBoundedQueue(size_t capacity) : m_capacity(capacity) {}

  // Waits for room; false (the item dropped) once the queue is closed.
  bool Push(T item) {
    std::unique_lock lock(m_lock);
    m_changed.wait(lock, [this] { return m_closed || m_items.size() < m_capacity; });
    if (m_closed) return false;
    m_items.push_back(std::move(item));
    m_changed.notify_all();
    return true;
  }

  // Waits for an item; false once the queue is closed and empty.
  bool Pop(T& item) {
    std::unique_lock lock(m_lock);
    m_changed.wait(lock, [this] { return m_closed || !m_items.empty(); });
    if (m_items.empty()) return false;
    item = std::move(m_items.front());
    m_items.pop_front();
    m_changed.notify_all();
    return true;
  }

  // Whether it is closed with fewer than `count` items waiting.
  bool ClosedWithFewerThan(size_t count) {
    std::lock_guard lock(m_lock);
    return m_closed && m_items.size() < count;
  }

  // No more pushes; what waits can still be popped.
  void Close() {
    std::lock_guard lock(m_lock);
    m_closed = true;
    m_changed.notify_all();
  }

  // Closes and drops what waits (a stage failed or the title set is abandoned).
  void Cancel() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(m_lock);
      m_closed = true;
      dropped.swap(m_items);
      m_changed.notify_all();
    }
  }

private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::deque<T> m_items;
  size_t m_capacity;
  bool m_closed = false;
};

// Threads of one title set's stages. A stage's exception is kept, `onFailure` runs (it cancels the
// queues so that the other stages stop), and Join rethrows the first one.
class TStageThreads {
public:
  explicit TStageThreads(std::function<void()> onFailure) : m_onFailure(std::move(onFailure)) {}
  ~TStageThreads() {
    if (m_onFailure) m_onFailure();
    for (std::thread& t : m_threads)
      if (t.joinable()) t.join();
  }
  TStageThreads(const TStageThreads&) = delete;
  TStageThreads& operator=(const TStageThreads&) = delete;

  void Run(std::function<void()> body) {
    m_threads.emplace_back([this, body = std::move(body)] {
      try {
        body();
      } catch (...) {
        Fail(std::current_exception());
      }
    });
  }

  // Called by the stage that runs on the calling thread when it fails.
  void Fail(std::exception_ptr error) {
    {
      std::lock_guard lock(m_lock);
      if (!m_error) m_error = error;
    }
    if (m_onFailure) m_onFailure();
  }

  // Waits for every stage; rethrows the first failure.
  void Join() {
    for (std::thread& t : m_threads)
      if (t.joinable()) t.join();
    m_threads.clear();
    std::exception_ptr error;
    {
      std::lock_guard lock(m_lock);
      error = m_error;
    }
    if (error) std::rethrow_exception(error);
  }

private:
  std::function<void()> m_onFailure;
  std::vector<std::thread> m_threads;
  std::mutex m_lock;
  std::exception_ptr m_error;
};
