// The engine's scheduler and the long operations' clock on it: fake time for tests, the Qt event loop
// for the library.

#include "engine/clock/U_EngineScheduler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <thread>

using ::testing::ElementsAre;

namespace {

TEST(FakeEngineScheduler, TimerAndPulseInTimeOrder) {
  TFakeEngineScheduler scheduler;
  std::vector<std::pair<char, int64_t>> fired;
  scheduler.SetTimer(2000, [&] { fired.emplace_back('T', scheduler.Now()); });
  scheduler.SetPulse(700, [&] { fired.emplace_back('p', scheduler.Now()); });
  scheduler.SetTimerEnabled(true);
  scheduler.SetPulseEnabled(true);
  // The end of the span counts: the pulse due at exactly 2100 still runs, and the clock stands at
  // 2100 afterwards.
  scheduler.Advance(2100);
  EXPECT_THAT(fired, ElementsAre(std::pair<char, int64_t>{'p', 700}, std::pair<char, int64_t>{'p', 1400},
                                 std::pair<char, int64_t>{'T', 2000}, std::pair<char, int64_t>{'p', 2100}));
  EXPECT_EQ(scheduler.Now(), 2100);
  scheduler.SetPulseEnabled(false);
  fired.clear();
  // Runs from 2100 to 4100. The timer keeps its own 2000 ms grid, so its next tick is at 4000 and
  // not at 4100.
  scheduler.Advance(2000);
  EXPECT_THAT(fired, ElementsAre(std::pair<char, int64_t>{'T', 4000}));
}

TEST(FakeEngineScheduler, WaitingInsideAHandlerNeverTurnsTimeBack) {
  TFakeEngineScheduler scheduler;
  int ticks = 0;
  scheduler.SetTimer(2000, [&] {
    if (++ticks == 1) scheduler.Wait(5000);  // pumps: later ticks run inside
  });
  scheduler.SetTimerEnabled(true);
  // The first tick waits from 2000 to 7000 inside this call, past the call's own end of 2000, so
  // the clock must stay at 7000 on return.
  scheduler.Advance(2000);
  EXPECT_EQ(scheduler.Now(), 7000);
  EXPECT_EQ(ticks, 3);  // 2000, then 4000 and 6000 inside the wait
  scheduler.Advance(1000);
  EXPECT_EQ(scheduler.Now(), 8000);
  // The grid survives the nested wait: the tick due at 8000 falls on the end of this span.
  EXPECT_EQ(ticks, 4);
}

TEST(FakeEngineScheduler, OtherThreadsWaitWithoutMovingTheTestsClock) {
  TFakeEngineScheduler scheduler;
  TSchedulerClock clock(scheduler);
  int runs = 0;
  const int timer = clock.AddTimer(100, [&] { ++runs; });
  clock.EnableTimer(timer, true);
  int64_t seenBefore = 0, seenAfter = 0;
  std::thread([&] {
    seenBefore = clock.NowMs();
    clock.Pause(5000);  // the writer thread's pause: no timer of the engine's thread runs here
    seenAfter = clock.NowMs();
  }).join();
  EXPECT_EQ(seenAfter - seenBefore, 5000);
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(scheduler.Now(), 0);
  clock.Pause(250);
  // On the test's own thread the same call pumps, so the 100 ms timer runs at 100 and 200.
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(scheduler.Now(), 250);
}

TEST(QtEngineScheduler, ClockTimersAndQueuedCallsRunWhileAPausePumps) {
  // QCoreApplication keeps a reference to argc and uses argv while it lives, so both are static.
  static int argc = 1;
  static char name[] = "test_engine";
  static char* argv[] = {name, nullptr};
  std::unique_ptr<QCoreApplication> app;
  if (!QCoreApplication::instance()) app = std::make_unique<QCoreApplication>(argc, argv);
  TQtEngineScheduler scheduler;
  TSchedulerClock clock(scheduler);
  int runs = 0;
  bool posted = false;
  const int timer = clock.AddTimer(40, [&] { ++runs; });
  EXPECT_FALSE(scheduler.PulseEnabled());
  clock.EnableTimer(timer, true);
  // Enabling the clock's one timer starts the pulse, and disabling it below stops it again.
  EXPECT_TRUE(scheduler.PulseEnabled());
  // The join puts the call in the queue before the pause starts; it runs when the pause pumps the
  // event loop.
  std::thread([&] { scheduler.Post([&] { posted = true; }); }).join();
  const int64_t start = clock.NowMs();
  clock.Pause(300);
  EXPECT_GE(clock.NowMs() - start, 300);
  EXPECT_GE(runs, 2);
  EXPECT_TRUE(posted);
  clock.EnableTimer(timer, false);
  EXPECT_FALSE(scheduler.PulseEnabled());
  const int before = runs;
  std::thread([&] { clock.Pause(100); }).join();
  EXPECT_EQ(runs, before);
}

}  // namespace
