// The estimated-time component over a clock the test turns by hand, and its use by the main window.

#include "AppTestSupport.h"
#include "app/job/C_Etr.h"
#include "app/window/F_MovranaMain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QLabel>

using namespace std::chrono_literals;

namespace {

class Etr : public ::testing::Test {
protected:
  Etr() : etr([this] { return now; }) {
    apptest::Application();
    etr.SetMin(0);
    etr.SetMax(100);
    etr.OnPoll = [this](int& value) {
      ++polls;
      value = position;
    };
    etr.OnDisplay = [this] { ++displays; };
  }
  // Moves the clock on in steps of the display period, ticking the timers as they would.
  void Run(TEtr::TDuration span) {
    for (auto end = now + span; now < end;) {
      now += 1s;
      if ((now - started) % 15s == 0s) etr.PollTimerTick();
      etr.DisplayTimerTick();
    }
  }
  void Start() {
    started = now;
    etr.Start();
  }

  TEtr::TDuration now = 1000s;
  TEtr::TDuration started{0};
  int position = 0;
  int polls = 0;
  int displays = 0;
  TEtr etr;
};

}  // namespace

TEST_F(Etr, NoEstimateBeforeTheFirstPollAfterTheDelay) {
  Start();
  EXPECT_TRUE(etr.Started());
  EXPECT_TRUE(etr.TimersActive());
  EXPECT_EQ(displays, 1);
  position = 10;
  Run(20s);
  // The poll at 15 s is inside the delay: nothing asked, nothing estimated.
  EXPECT_EQ(polls, 0);
  EXPECT_EQ(etr.EstimatedTimeRemaining(), TEtr::kNone);
  EXPECT_EQ(etr.FormatRemaining(), "");
  Run(9s);
  EXPECT_EQ(etr.FormatRemaining(), "");
  Run(1s);
  // At 30 s: 10 % took 30 s, so 270 s remain, shown as 5 minutes.
  EXPECT_EQ(polls, 1);
  EXPECT_EQ(etr.EstimatedTimeRemaining(), 270s);
  EXPECT_EQ(etr.FormatRemaining(), "5 minutes");
  EXPECT_FLOAT_EQ(etr.Percentage(), 10.0f);
  EXPECT_EQ(etr.ElapsedTime(), 30s);
  EXPECT_EQ(etr.CompletionTime(), TEtr::kNone);

  Run(5s);
  etr.Stop();
  EXPECT_FALSE(etr.TimersActive());
  EXPECT_EQ(etr.CompletionTime(), 35s);
  now += 100s;
  // Frozen once stopped.
  EXPECT_EQ(etr.ElapsedTime(), 35s);
}

TEST_F(Etr, RemainingTimeAsWords) {
  struct TCase {
    TEtr::TDuration Remaining;
    const char* Text;
  };
  const TCase cases[] = {
      {3h + 1s, "3 hours"}, {2h + 1s, "2 hours"}, {2h, "1 hour"},       {61min, "1 hour"},
      {1h, "61 minutes"},   {59min + 30s, "60 minutes"},              {67s, "2 minutes"},
      {66s, "65 seconds"},  {64s, "60 seconds"}, {6s, "5 seconds"},   {5s, "5 seconds"}, {3s, "5 seconds"},
      {0s, "5 seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    // Half done at the poll 5 h after the start: the whole takes 10 h, so asking 10 h - remaining
    // after the start leaves exactly the remaining time.
    etr.Stop();
    Start();
    position = 50;
    now += 5h;
    etr.PollTimerTick();
    now += 5h - c.Remaining;
    EXPECT_EQ(etr.EstimatedTimeRemaining(), c.Remaining);
    EXPECT_EQ(etr.FormatRemaining(), c.Text);
  }
  // A maximum caps the estimate; an estimate below zero shows as 0.
  now -= 1h;
  EXPECT_EQ(etr.EstimatedTimeRemaining(), 1h);
  etr.MaximumTimeEstimation = 10s;
  EXPECT_EQ(etr.EstimatedTimeRemaining(), 10s);
  etr.MaximumTimeEstimation = 0s;
  now += 4h;
  EXPECT_EQ(etr.EstimatedTimeRemaining(), 0s);
}

TEST_F(Etr, LimitsAreFixedWhileStartedAndStartNeedsAPollHandler) {
  Start();
  etr.SetMax(200);
  etr.SetMin(50);
  EXPECT_EQ(etr.Max(), 100);
  EXPECT_EQ(etr.Min(), 0);
  position = 50;
  Run(30s);
  EXPECT_FLOAT_EQ(etr.Percentage(), 50.0f);
  etr.Stop();
  etr.SetMax(200);
  EXPECT_EQ(etr.Max(), 200);

  TEtr idle([this] { return now; });
  idle.Start();
  EXPECT_FALSE(idle.Started());
  EXPECT_FALSE(idle.TimersActive());
  // Max = Min gives 0 %, never a division by zero.
  idle.SetMax(0);
  EXPECT_FLOAT_EQ(idle.Percentage(), 0.0f);
}

TEST(EtrTimeText, HoursMinutesSeconds) {
  EXPECT_EQ(EtrTimeText(0s), "00:00:00");
  EXPECT_EQ(EtrTimeText(3h + 4min + 5s + 999ms), "03:04:05");
  EXPECT_EQ(EtrTimeText(TEtr::kNone), "00:00:00");
}

TEST(EtrMainWindow, ThePhaseLineShowsTheRemainingTime) {
  apptest::Application();
  apptest::TPrivateEnvironment environment;
  auto converter = std::make_unique<apptest::TFakeConverter>();
  apptest::TFakeConverter* fake = converter.get();
  TShellServices services;
  services.CreateConversionDriver = [&converter] { return std::unique_ptr<IConversionDriver>(std::move(converter)); };
  TFrm_MovranaMain::TStartup startup;
  startup.ProgramFolder = environment.Root().string();
  startup.LogFolder = environment.LogFolder();
  TFrm_MovranaMain window(startup, std::move(services));
  window.show();
  ASSERT_TRUE(apptest::SpinUntil([&] { return window.Activated(); }));
  TEtr::TDuration now = 500s;
  window.ETR().SetClock([&now] { return now; });

  fake->OnStart();
  EXPECT_EQ(window.LbStatus->text().toStdString(), "Converting");
  now += 30s;
  window.ProgressMessage(13107);  // a fifth in 30 s: 120 s to go
  window.ETR().PollTimerTick();
  window.ETR().DisplayTimerTick();
  EXPECT_EQ(window.LbStatus->text().toStdString(), "Converting, 3 minutes remaining");
  now += 15s;
  fake->FinishedWell = true;
  fake->OnFinish();
  bool logged = false;
  for (int i = 0; i < window.Log().Count(); ++i)
    logged = logged || window.Log().Entry(i).Text() == "Conversion completed in 00:00:45";
  EXPECT_TRUE(logged);
  EXPECT_FALSE(window.ETR().Started());
}
