// The sector ring buffer: its scenarios as one table, each run on a Qt event loop on the test thread.

#include "engine/write/U_Buffer.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

void EnsureApplication() {
  static int argc = 1;
  static char name[] = "test_engine";
  static char* argv[] = {name, nullptr};
  if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
}

// A sector's bytes carry its number, so the written "disc" shows any misplaced or stale slot.
void FillSector(uint8_t* p, uint32_t size, int32_t sector) {
  for (uint32_t i = 0; i < size; i += 4) std::memcpy(p + i, &sector, 4);
}

// A gate a handler can block on until the test opens it.
class TGate {
public:
  void Open() {
    std::lock_guard lock(m_mutex);
    m_open = true;
    m_cv.notify_all();
  }
  void Pass() {
    std::unique_lock lock(m_mutex);
    m_entered = true;
    m_cv.notify_all();
    m_cv.wait(lock, [this] { return m_open; });
  }
  bool WaitEntered(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, limit, [this] { return m_entered; });
  }

private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_open = false, m_entered = false;
};

struct TCall {
  int32_t start, count;
  bool last;
};

// One buffer with recording handlers and a fake sink: a vector of written sector numbers.
struct TRig {
  static constexpr uint32_t kSector = 64;  // small sectors keep the checks cheap
  TBuffer buffer;
  std::mutex mutex;
  std::vector<TCall> reads, writes;
  std::vector<int32_t> disc;  // sector number found in each written slot, in write order
  std::vector<std::string> events;
  bool endCalled = false, endAborted = false, endOnCreatingThread = false;
  std::atomic<bool> readerInside{false};
  bool readerInsideAtEnd = false;
  int32_t readPositionAtFirstWrite = 0;
  std::function<void(int call, int32_t& count, bool& last)> readHook, writeHook;

  TRig(uint32_t ring, uint32_t transfer) : buffer(kSector, ring, transfer) {
    QThread* creator = QThread::currentThread();
    buffer.OnRead = [this](TBufferThread t, uint8_t* p, int32_t& count, int32_t start, bool& last) {
      EXPECT_EQ(t, TBufferThread::Reader);
      readerInside = true;
      int call;
      {
        std::lock_guard lock(mutex);
        call = static_cast<int>(reads.size());
        reads.push_back({start, count, last});
      }
      for (int32_t i = 0; i < count; ++i) FillSector(p + i * kSector, kSector, start + i);
      if (readHook) readHook(call, count, last);
      readerInside = false;
    };
    buffer.OnWrite = [this](TBufferThread t, uint8_t* p, int32_t& count, int32_t start, bool& last) {
      EXPECT_EQ(t, TBufferThread::Writer);
      int call;
      {
        std::lock_guard lock(mutex);
        call = static_cast<int>(writes.size());
        writes.push_back({start, count, last});
      }
      if (writeHook) writeHook(call, count, last);
      std::lock_guard lock(mutex);
      for (int32_t i = 0; i < count; ++i) {
        int32_t n;
        std::memcpy(&n, p + i * kSector + kSector - 4, 4);
        disc.push_back(n);
      }
    };
    buffer.OnStart = [this](int32_t first, int32_t end) { events.push_back("start " + std::to_string(first) + "-" + std::to_string(end)); };
    buffer.OnWriterEnd = [this](bool aborted) {
      std::lock_guard lock(mutex);
      events.push_back(aborted ? "writer end aborted" : "writer end");
    };
    buffer.OnEnd = [this, creator](bool aborted) {
      endCalled = true;
      endAborted = aborted;
      endOnCreatingThread = QThread::currentThread() == creator;
      readerInsideAtEnd = readerInside;
      events.push_back(aborted ? "end aborted" : "end");
    };
  }

  // Runs the event loop until the end arrives (or 10 s pass).
  bool WaitEnd() {
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
      if (endCalled) loop.quit();
    });
    poll.start(1);
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
    return endCalled;
  }
};

struct TScenario {
  const char* name;
  int32_t first, end;
  uint32_t ring, transfer;
  bool delayed;
  // Set hooks, start, act; returns false when the scenario could not be set up.
  std::function<void(TRig&)> act;
  TBufferEndState state;
  bool aborted;
  int32_t written;                  // the buffer's written position at the end
  std::vector<int32_t> readCounts;  // exact counts of the read calls, when thread timing does not decide them
  std::function<void(TRig&)> check;
};

void StartOrFail(TRig& rig, bool delayed) { ASSERT_TRUE(rig.buffer.Start(delayed)); }

}  // namespace

TEST(Buffer, Scenarios) {
  EnsureApplication();
  const TScenario scenarios[] = {
      {"full run, first 0 end 100 transfer 32", 0, 100, 64, 32, false,
       [](TRig& r) { StartOrFail(r, false); }, TBufferEndState::Completed, false, 100, {32, 32, 32, 4},
       [](TRig& r) {
         // Only the call that reaches the end sector enters with the last flag.
         for (size_t i = 0; i < r.reads.size(); ++i) EXPECT_EQ(r.reads[i].last, i + 1 == r.reads.size());
         EXPECT_EQ(reinterpret_cast<uintptr_t>(r.buffer.RingBase()), 0u);  // freed at the end
       }},
      {"delayed writer, ring wraps many times, first sector 1000", 1000, 1000 + 1000, 96, 32, true,
       [](TRig& r) {
         r.writeHook = [&r](int call, int32_t&, bool&) {
           if (call == 0) r.readPositionAtFirstWrite = r.buffer.ReadPosition();
         };
         StartOrFail(r, true);
         EXPECT_EQ(reinterpret_cast<uintptr_t>(r.buffer.RingBase()) % 4096, 0u);
       },
       TBufferEndState::Completed, false, 1000, {}, [](TRig& r) {
         // The delayed writer began with the ring three-quarters full.
         EXPECT_GE(r.readPositionAtFirstWrite, 1000 + 72);
       }},
      {"start while running returns false and changes nothing", 0, 200, 64, 32, false,
       [](TRig& r) {
         TGate gate;
         r.writeHook = [&gate](int call, int32_t&, bool&) {
           if (call == 0) gate.Pass();
         };
         StartOrFail(r, false);
         ASSERT_TRUE(gate.WaitEntered(5s));
         r.buffer.SetFirstSector(50);
         r.buffer.SetSectorSize(2048);
         EXPECT_FALSE(r.buffer.Start(false));
         EXPECT_EQ(r.buffer.FirstSector(), 0);
         EXPECT_EQ(r.buffer.SectorSize(), TRig::kSector);
         gate.Open();
         ASSERT_TRUE(r.WaitEnd());
         r.writeHook = nullptr;
       },
       TBufferEndState::Completed, false, 200, {}, nullptr},
      {"read handler ends the input on its second call: what was read is written", 0, 500, 64, 32, false,
       [](TRig& r) {
         r.readHook = [](int call, int32_t&, bool& last) {
           if (call == 1) last = true;
         };
         StartOrFail(r, false);
       },
       TBufferEndState::ReaderEnded, true, 64, {32, 32}, nullptr},
      {"write error on the second write stops the writer at once", 0, 5000, 64, 32, false,
       [](TRig& r) {
         r.writeHook = [](int call, int32_t&, bool& last) {
           if (call == 1) last = true;
         };
         StartOrFail(r, false);
       },
       TBufferEndState::WriterFailed, true, 64, {}, [](TRig& r) {
         EXPECT_EQ(r.writes.size(), 2u);
         // The reader stops at its next wait: at most a ring and a few transfers ahead.
         EXPECT_LE(r.reads.size(), 64u / 32u + 4u);
       }},
      {"write error while the reader is inside a slow read: the end waits for the reader", 0, 5000, 64, 32, false,
       [](TRig& r) {
         r.readHook = [](int call, int32_t&, bool&) {
           if (call == 1) std::this_thread::sleep_for(300ms);
         };
         r.writeHook = [](int call, int32_t&, bool& last) {
           if (call == 0) last = true;  // the reader is in its slow second call by now
         };
         StartOrFail(r, false);
       },
       TBufferEndState::WriterFailed, true, 32, {}, [](TRig& r) {
         EXPECT_FALSE(r.readerInsideAtEnd);
         EXPECT_EQ(r.reads.size(), 2u);
       }},
      {"abort while the reader waits for space and the writer waits in a write", 0, 100000, 64, 32, false,
       [](TRig& r) {
         TGate gate;
         r.writeHook = [&gate](int call, int32_t&, bool&) {
           if (call == 0) gate.Pass();
         };
         StartOrFail(r, false);
         ASSERT_TRUE(gate.WaitEntered(5s));
         while (r.buffer.Counters().fullWaits == 0) std::this_thread::sleep_for(1ms);
         r.buffer.Abort();  // returns with the writer still blocked
         EXPECT_FALSE(r.endCalled);
         EXPECT_TRUE(r.buffer.Running());
         EXPECT_TRUE(r.buffer.Aborted());
         const size_t reads = r.reads.size();
         EXPECT_EQ(reads, 2u);  // two transfers fill the ring; the one in the writer's hands is not free yet
         r.buffer.Abort();      // a second abort changes nothing
         gate.Open();
         ASSERT_TRUE(r.WaitEnd());
         EXPECT_EQ(r.reads.size(), reads);
         r.writeHook = nullptr;
       },
       TBufferEndState::Aborted, true, 32, {}, [](TRig& r) { EXPECT_EQ(r.writes.size(), 1u); }},
  };

  for (const TScenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    TRig rig(s.ring, s.transfer);
    rig.buffer.SetFirstSector(s.first);
    rig.buffer.SetEndSector(s.end);
    s.act(rig);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(rig.WaitEnd());
    EXPECT_TRUE(rig.endOnCreatingThread);
    EXPECT_EQ(rig.endAborted, s.aborted);
    EXPECT_EQ(rig.buffer.EndState(), s.state) << BufferEndStateName(rig.buffer.EndState());
    EXPECT_FALSE(rig.buffer.Running());
    EXPECT_EQ(rig.buffer.WrittenPosition(), s.first + s.written);
    // The writer's end comes before the buffer's end, which comes once.
    ASSERT_GE(rig.events.size(), 3u);
    EXPECT_EQ(rig.events.front(), "start " + std::to_string(s.first) + "-" + std::to_string(s.end));
    EXPECT_EQ(rig.events.back(), s.aborted ? "end aborted" : "end");
    EXPECT_EQ(rig.events[rig.events.size() - 2], s.aborted ? "writer end aborted" : "writer end");
    // The disc holds exactly the sectors from the first one on, in order.
    ASSERT_EQ(rig.disc.size(), static_cast<size_t>(s.written));
    for (int32_t i = 0; i < s.written; ++i) ASSERT_EQ(rig.disc[i], s.first + i) << i;
    if (!s.readCounts.empty()) {
      std::vector<int32_t> counts;
      for (const TCall& c : rig.reads) counts.push_back(c.count);
      EXPECT_EQ(counts, s.readCounts);
    }
    if (s.check) s.check(rig);
  }
}

TEST(Buffer, RestartsAfterTheEndAndDestroysWhileRunning) {
  EnsureApplication();
  {
    TRig rig(64, 32);
    rig.buffer.SetFirstSector(0);
    rig.buffer.SetEndSector(70);
    ASSERT_TRUE(rig.buffer.Start(false));
    ASSERT_TRUE(rig.WaitEnd());
    rig.endCalled = false;
    rig.disc.clear();
    rig.buffer.SetFirstSector(10);
    ASSERT_TRUE(rig.buffer.Start(true));
    ASSERT_TRUE(rig.WaitEnd());
    ASSERT_EQ(rig.disc.size(), 60u);
    EXPECT_EQ(rig.disc.front(), 10);
  }
  // Destroyed while both threads run: they are stopped and joined, and no end is delivered later.
  bool ended = false;
  {
    auto buffer = std::make_unique<TBuffer>(64, 64, 32);
    buffer->SetEndSector(1000000);
    buffer->OnWrite = [](TBufferThread, uint8_t*, int32_t&, int32_t, bool&) { std::this_thread::sleep_for(1ms); };
    buffer->OnEnd = [&ended](bool) { ended = true; };
    ASSERT_TRUE(buffer->Start(false));
    std::this_thread::sleep_for(20ms);
  }
  QCoreApplication::processEvents();
  EXPECT_FALSE(ended);
}

// A failed write ends the transfer while the reader may still be inside the image: Abort then returns at
// once, so an owner about to free what the reader uses stops the buffer, which waits for the reader.
TEST(Buffer, StopWaitsForAReaderStillInsideAfterAFailedWrite) {
  EnsureApplication();
  TRig rig(64, 32);
  rig.buffer.SetEndSector(1000);
  TGate reading, written;
  // However the test leaves, the reader is let go before the buffer is destroyed.
  std::unique_ptr<TGate, void (*)(TGate*)> release(&reading, [](TGate* gate) { gate->Open(); });
  rig.readHook = [&](int call, int32_t&, bool&) {
    if (call == 1) reading.Pass();
  };
  rig.writeHook = [&](int, int32_t& count, bool&) {
    count = 0;
    written.Open();
  };
  ASSERT_TRUE(rig.buffer.Start(false));
  ASSERT_TRUE(reading.WaitEntered(10s));
  written.Pass();
  for (int i = 0; i < 10000 && rig.buffer.EndState() == TBufferEndState::None; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(rig.buffer.EndState(), TBufferEndState::WriterFailed);
  rig.buffer.Abort();
  EXPECT_TRUE(rig.readerInside);
  std::jthread opener([&] {
    std::this_thread::sleep_for(100ms);
    reading.Open();
  });
  rig.buffer.Stop();
  EXPECT_FALSE(rig.readerInside);
}
