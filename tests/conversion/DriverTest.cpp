#include "ConversionFixtures.h"
#include "IFO/U_DVDMux_50.h"
#include "conversion/U_AvConverter.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <mutex>
#include <thread>

namespace {

using convtest::TLogCapture;
using testsupport::TTempDir;

void EnsureApplication() {
  if (QCoreApplication::instance()) return;
  static int argc = 1;
  static char name[] = "test_conversion";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
}

// Counts packets and reports a chosen VOB size for each title set.
class TCountingMux : public IDvdMuxOutput {
public:
  TCountingMux(std::atomic<int>& packets, int64_t writtenBytes) : m_packets(packets), m_writtenBytes(writtenBytes) {}
  int WriteHeader(const TDvdMuxOutputParameters& parameters, std::span<const TDvdMuxStream>, IDvdByteSink&) override {
    m_collection = parameters.collection;
    return 0;
  }
  int WritePacket(const TDvdMuxPacket&) override {
    ++m_packets;
    return 0;
  }
  int WriteTrailer() override {
    m_collection->writtenBytes = m_writtenBytes;
    return 0;
  }
  uint32_t TimeStampErrorCount() const override { return 0; }

private:
  std::atomic<int>& m_packets;
  int64_t m_writtenBytes;
  TVobuCollection* m_collection = nullptr;
};

struct TJob {
  TTempDir dir;
  TLogCapture log;
  std::mutex lock;
  std::vector<std::string> events;
  std::vector<int64_t> progress;
  std::atomic<int> packets = 0;
  std::atomic<bool> finished = false;
  int ifoCalls = 0;
  size_t ifoTitles = 0;
  int64_t vobBytes = 1000000;
  AvConverter conv;  // last: destroyed (and its worker stopped) before what its events use

  void Note(const std::string& event, bool mainThread) {
    std::lock_guard guard(lock);
    events.push_back(event + (mainThread ? "@main" : "@worker"));
  }

  explicit TJob(int titles, double seconds = 1.0) {
    EnsureApplication();
    testsupport::GenerateWithFfmpeg({"-f", "lavfi", "-i",
                                     "testsrc=size=160x120:rate=25:duration=" + std::to_string(seconds), "-f", "lavfi",
                                     "-i", "sine=frequency=440:sample_rate=48000:duration=" + std::to_string(seconds),
                                     "-c:v", "mpeg4", "-bf", "0", "-c:a", "libmp3lame", (dir / "clip.avi").string()});
    conv.OnLog = log.Handler();
    conv.Priority = 3;  // normal: the default (idle) crawls on a busy test machine
    const auto onMain = [] { return QThread::currentThread() == QCoreApplication::instance()->thread(); };
    conv.OnStart = [this, onMain](const AvConverter*) { Note("start", onMain()); };
    conv.OnFinish = [this, onMain](const AvConverter*) {
      Note("finish", onMain());
      finished = true;
    };
    conv.OnTitleset = [this, onMain](const AvConverter*, int index) { Note("title " + std::to_string(index), onMain()); };
    conv.OnEncodeInit = [this, onMain](const AvConverter*, int w, int h, int a, int b, int rate) {
      Note("init " + std::to_string(w) + "x" + std::to_string(h) + " " + std::to_string(a) + ":" + std::to_string(b) +
               " " + std::to_string(rate),
           onMain());
    };
    conv.OnProgress = [this](const AvConverter*, int64_t done, int64_t, int64_t) {
      std::lock_guard guard(lock);
      progress.push_back(done);
    };
    conv.MuxFactory = [this] { return std::make_unique<TCountingMux>(packets, vobBytes); };
    conv.IfoWriter = [this](const std::filesystem::path&, std::span<TVobuCollection* const> titlesets,
                            std::span<TVobuCollection* const>, TIfoParametersContext*) {
      ++ifoCalls;
      ifoTitles = titlesets.size();
      return 1;
    };
    std::filesystem::create_directories(dir / "VIDEO_TS");
    conv.Output().SetPath((dir / "VIDEO_TS").string() + "/");
    for (int t = 0; t < titles; ++t) {
      Tav_titleset* ts = conv.AddTitleset("Title " + std::to_string(t + 1));
      TFileCluster input;
      input.OpenInput((dir / "clip.avi").string());
      EXPECT_NE(ts->AddFile(input, AV_TIME_NONE), nullptr);
      for (int i = 0; i < ts->StreamCount(); ++i) ts->InputStream(i)->Discard = false;
    }
  }

  // Runs the event loop until the job has finished.
  bool WaitFinished(int timeoutMs = 60000) {
    QElapsedTimer timer;
    timer.start();
    while (!finished && timer.elapsed() < timeoutMs) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    conv.WaitForWorker();
    return finished;
  }
};

TEST(Driver, BudgetOfATwoHourTitle) {
  EXPECT_EQ(TJobRules::BitRate(4336076800LL, 7200000000LL, 0), 4625148);
  EXPECT_EQ(TJobRules::BitRate(1000, 0, 0), 8500000);
  EXPECT_EQ(TJobRules::BitRate(4336076800LL, 0, 1000000), 8500000);  // capped

  TTempDir dir;
  testsupport::GenerateWithFfmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=1", "-f", "lavfi", "-i",
                                   "sine=frequency=440:sample_rate=48000:duration=1", "-c:v", "mpeg4", "-c:a",
                                   "libmp3lame", "-ac", "2", (dir / "clip.avi").string()});
  AvConverter conv;
  Tav_titleset* ts = conv.AddTitleset("Film");
  TFileCluster input;
  input.OpenInput((dir / "clip.avi").string());
  ASSERT_NE(ts->AddFile(input, 7200000000LL), nullptr);  // the user says 2 h
  EXPECT_EQ(conv.EstimatedAudioSize(), 172800000);
  EXPECT_EQ(conv.AvailableVideoSize(), 4336076800LL);
  conv.SetVideoBitRate(TJobRules::BitRate(conv.AvailableVideoSize(), conv.TotalDuration(), ts->VideoDuration()));
  EXPECT_EQ(conv.Settings().videoBitRate, 4625148);
  EXPECT_EQ(conv.Settings().maxRate, 8308000);
  EXPECT_EQ(conv.Settings().bitRateTolerance, 8308000);
  conv.AddOriginals = true;
  EXPECT_EQ(conv.AvailableVideoSize(), 4336076800LL - conv.SourceSize());
  conv.Capacity = 1000;
  EXPECT_EQ(conv.AvailableVideoSize(), 0);
}

TEST(Driver, StandardAspectAndDuplicationRules) {
  struct PalCase {
    double rate;
    bool pal;
  } pal[] = {{24.1, false}, {24.11, true}, {25.0, true}, {27.484, true}, {27.485, false},
             {29.97, false}, {48.2, false}, {50.0, true}, {54.97, false}, {23.976, false}};
  for (const auto& c : pal) EXPECT_EQ(TJobRules::AutomaticPal(c.rate), c.pal) << c.rate;
  struct DupCase {
    double rate;
    bool pal, duplicates;
  } dup[] = {{16.4, true, true}, {16.5, true, false}, {19.4, false, true}, {19.5, false, false}, {12, true, true}};
  for (const auto& c : dup) EXPECT_EQ(TJobRules::Duplicates(c.rate, c.pal), c.duplicates) << c.rate;
  struct AspectCase {
    uint8_t screen;
    double aspect;
    bool wide;
  } aspect[] = {{0, 1.5, false}, {0, 1.51, true}, {0, 16.0 / 9, true}, {1, 16.0 / 9, false}, {2, 4.0 / 3, true}};
  for (const auto& c : aspect) EXPECT_EQ(TJobRules::Widescreen(c.screen, c.aspect), c.wide) << c.aspect;
}

TEST(Driver, TwoTitleJobOnTheWorker) {
  TJob job(2);
  job.conv.SetEngineLog(true);
  job.conv.OnTitleset = [&job](const AvConverter*, int index) {
    job.Note("title " + std::to_string(index), false);
    AvLogText(nullptr, AV_LOG_ERROR, "line from the library\n");
  };
  ASSERT_TRUE(job.conv.Start());
  EXPECT_FALSE(job.conv.Start());  // a job runs already
  ASSERT_TRUE(job.WaitFinished()) << job.log.All();
  job.conv.SetEngineLog(false);
  EXPECT_TRUE(job.conv.Success) << job.log.All();
  EXPECT_EQ(job.ifoCalls, 1);
  EXPECT_EQ(job.ifoTitles, 2u);
  const std::vector<std::string> expected = {"start@main",           "title 1@worker", "init 720x576 16:9 25@worker",
                                             "title 2@worker",       "init 720x576 16:9 25@worker", "finish@main"};
  EXPECT_EQ(job.events, expected);
  EXPECT_TRUE(job.log.Has(TSeverity::EVT_INFO, "PAL 25 FPS output format set automatically"));
  EXPECT_TRUE(job.log.Has(TSeverity::EVT_INFO, "Fullscreen (4:3) set automatically"));
  EXPECT_TRUE(job.log.Has(TSeverity::EVT_INFO, "ENGINE: line from the library")) << job.log.All();
  ASSERT_GE(job.progress.size(), 4u);
  EXPECT_TRUE(std::is_sorted(job.progress.begin(), job.progress.end()));
  EXPECT_FALSE(job.conv.Running());
  // A finished worker allows the next job.
  job.finished = false;
  EXPECT_TRUE(job.conv.Start());
  EXPECT_TRUE(job.WaitFinished());
}

TEST(Driver, AbortDuringTheSecondTitleWritesNoIfo) {
  TJob job(2, 2.0);
  job.conv.OnTitleset = [&job](const AvConverter* sender, int index) {
    job.Note("title " + std::to_string(index), false);
    if (index == 2) const_cast<AvConverter*>(sender)->Abort();
  };
  ASSERT_TRUE(job.conv.Start());
  ASSERT_TRUE(job.WaitFinished());
  EXPECT_FALSE(job.conv.Success);
  EXPECT_EQ(job.ifoCalls, 0);
  EXPECT_EQ(job.events.back(), "finish@main");
}

TEST(Driver, PauseHoldsThePacketLoop) {
  TJob job(1);
  ASSERT_TRUE(job.conv.Start());
  job.conv.SetPaused(true);
  const int before = job.packets;
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < 300) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  const int held = job.packets;
  timer.restart();
  while (timer.elapsed() < 300) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_EQ(job.packets, held) << "before " << before;
  EXPECT_FALSE(job.finished);
  job.conv.SetPaused(false);
  ASSERT_TRUE(job.WaitFinished());
  EXPECT_GT(job.packets, held);
  EXPECT_TRUE(job.conv.Success);
}

TEST(Driver, DestroyedWhileRunning) {
  auto job = std::make_unique<TJob>(2, 2.0);
  ASSERT_TRUE(job->conv.Start());
  QElapsedTimer timer;
  timer.start();
  while (job->packets < 10 && timer.elapsed() < 20000) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  job.reset();  // stops and joins the worker before freeing
}

TEST(Driver, BudgetRefusalAndShortfall) {
  {
    TJob job(1);
    job.conv.Capacity = 1000;  // less than the audio
    EXPECT_FALSE(job.conv.ConvertAllTitlesets());
    EXPECT_EQ(job.ifoCalls, 0);
    EXPECT_EQ(job.log.Count(TSeverity::EVT_ERROR), 1) << job.log.All();
    EXPECT_EQ(job.events, (std::vector<std::string>{"start@main", "finish@main"}));
  }
  {
    TJob job(3);
    job.conv.Capacity = job.conv.EstimatedAudioSize() + 500000;  // the first title's VOB overflows it
    EXPECT_FALSE(job.conv.ConvertAllTitlesets());
    EXPECT_EQ(job.ifoCalls, 1);
    EXPECT_EQ(job.ifoTitles, 1u);
    EXPECT_TRUE(job.log.Has(TSeverity::EVT_ERROR,
                            "The disc is full: titles 2 \"Title 2\", 3 \"Title 3\" were not converted"))
        << job.log.All();
  }
  {
    TJob job(1);
    job.conv.OnFinish = [&job](const AvConverter* sender) {
      job.finished = true;
      EXPECT_FALSE(sender->Running());
    };
    job.conv.IfoWriter = [](const std::filesystem::path&, std::span<TVobuCollection* const>,
                            std::span<TVobuCollection* const>, TIfoParametersContext*) -> int {
      throw EOrvFileError("Cannot create file VIDEO_TS.IFO");
    };
    EXPECT_THROW(job.conv.ConvertAllTitlesets(), EOrvFileError);
    EXPECT_TRUE(job.finished);  // finished whatever escaped
    EXPECT_FALSE(job.conv.Running());
    // On the worker the error is logged, then the job finishes.
    job.finished = false;
    job.conv.OnFinish = [&job](const AvConverter*) {
      EXPECT_TRUE(job.log.Has(TSeverity::EVT_ERROR,
                              "Exception raised in conversion Thread with message \"Cannot create file VIDEO_TS.IFO\""));
      job.finished = true;
    };
    ASSERT_TRUE(job.conv.Start());
    EXPECT_TRUE(job.WaitFinished());
    EXPECT_FALSE(job.conv.Success);
  }
}

}  // namespace
