/*
 * Runs conversion jobs with the multiplexer and the IFO writer replaced by recorders, and checks
 * the rules that plan them: bit rates, disc budget, video standard and aspect. TJob makes a clip,
 * adds it as titles and hooks the converter's events; a test then overrides some hooks or settings
 * and starts the job. StartDiscJob converts on a worker and needs the main event loop to run until
 * the finish event arrives, while ConvertAllTitlesets does the same work on the calling thread.
 * The recorded results are mostly read after the job has ended; the packet count and the finished
 * flag are atomic because tests also poll them during it.
 */
#include "ConversionFixtures.h"
#include "IFO/mux/U_DVDMux_50.h"
#include "conversion/U_AvConverter.h"
#include "conversion/U_DiscJob.h"

#include <gtest/gtest.h>

#include <regex>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <mutex>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <thread>

namespace {

using convtest::TLogCapture;
using testsupport::TTempDir;

// Counts packets and reports a chosen VOB size for each title set.
class TCountingMux : public IDvdMuxOutput {
public:
  // The counter belongs to the test, so packets of successive title sets add up in it although
  // each multiplexer is a new object.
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
    // The collection is the one handed over in WriteHeader, so the header must come before the
    // trailer. The driver budgets the next title from this number, which lets a test state a VOB
    // size without writing such a file.
    m_collection->writtenBytes = m_writtenBytes;
    return 0;
  }
  uint32_t TimeStampErrorCount() const override { return 0; }

private:
  std::atomic<int>& m_packets;
  int64_t m_writtenBytes;
  TVobuCollection* m_collection = nullptr;
};

// One job with everything its events write to. The lock guards events, progress and progressSizes;
// the IFO fields are plain and are read once the job is over.
struct TJob {
  TTempDir dir;
  TLogCapture log;
  std::mutex lock;
  std::vector<std::string> events;
  std::vector<int64_t> progress;
  std::vector<std::array<int64_t, 2>> progressSizes;  // title set bytes, total bytes
  // Stays true once a single progress report has come on the main thread.
  bool progressOnMain = false;
  std::atomic<int> packets = 0;
  std::atomic<bool> finished = false;
  int ifoCalls = 0;
  size_t ifoTitles = 0;
  bool ifoMenu = false;
  // Read when a multiplexer is made, so a test may still change it after building the job.
  int64_t vobBytes = 1000000;
  AvConverter conv;  // last: destroyed (and its worker stopped) before what its events use

  // The suffix is what the caller passes, not a measurement made here: hooks replaced by a test
  // pass a fixed value.
  void Note(const std::string& event, bool mainThread) {
    std::lock_guard guard(lock);
    events.push_back(event + (mainThread ? "@main" : "@worker"));
  }

  // `keyed`: an MKV with key pictures every 10, whose chunks decode their own pictures on several
  // processors; else an AVI without its index, decoded in one piece.
  explicit TJob(int titles, double seconds = 1.0, bool keyed = false) {
    // Must come first, since the thread check below uses the application's instance.
    convtest::EnsureApplication();
    const std::string clip = (dir / (keyed ? "clip.mkv" : "clip.avi")).string();
    std::vector<std::string> codecs = {"-c:v", "mpeg4", "-bf", "0", "-c:a", "libmp3lame"};
    if (keyed) codecs = {"-c:v", "libx264", "-preset", "ultrafast", "-g", "10", "-c:a", "aac"};
    std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=" + std::to_string(seconds),
                                     "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=" + std::to_string(seconds)};
    args.insert(args.end(), codecs.begin(), codecs.end());
    args.push_back(clip);
    testsupport::GenerateWithFfmpeg(args);
    if (!keyed) convtest::CutOffAviIndex(clip);
    // With a key picture every 10 pictures, one group per chunk makes small chunks: 3 seconds at
    // 25 fps are 75 pictures, so about 8 groups.
    if (keyed) conv.GroupsPerChunk = 1;
    conv.OnLog = log.Handler();
    conv.Priority = 3;  // normal: the default (idle) crawls on a busy test machine
    const auto onMain = [] { return QThread::currentThread() == QCoreApplication::instance()->thread(); };
    conv.OnStart = [this, onMain](const AvConverter*) { Note("start", onMain()); };
    conv.OnFinish = [this, onMain](const AvConverter*) {
      // The event is noted before the flag is set, so whoever sees the flag also finds the event.
      Note("finish", onMain());
      finished = true;
    };
    conv.OnTitleset = [this, onMain](const AvConverter*, int index) { Note("title " + std::to_string(index), onMain()); };
    conv.OnEncodeInit = [this, onMain](const AvConverter*, int w, int h, int a, int b, int rate) {
      Note("init " + std::to_string(w) + "x" + std::to_string(h) + " " + std::to_string(a) + ":" + std::to_string(b) +
               " " + std::to_string(rate),
           onMain());
    };
    conv.OnProgress = [this, onMain](const AvConverter*, int64_t done, int64_t titleSet, int64_t total) {
      std::lock_guard guard(lock);
      progress.push_back(done);
      progressSizes.push_back({titleSet, total});
      progressOnMain = progressOnMain || onMain();
    };
    conv.MuxFactory = [this] { return std::make_unique<TCountingMux>(packets, vobBytes); };
    conv.IfoWriter = [this](const std::filesystem::path&, std::span<TVobuCollection* const> titlesets,
                            std::span<TVobuCollection* const>, TIfoParametersContext* parameters) {
      ++ifoCalls;
      ifoTitles = titlesets.size();
      ifoMenu = parameters->menuPresent;
      // Any IFO writing is only counted; 1 is taken as success by the driver.
      return 1;
    };
    conv.IfoParameters().menuPresent = false;  // the menu has tests of its own
    std::filesystem::create_directories(dir / "VIDEO_TS");
    conv.Output().SetPath((dir / "VIDEO_TS").string() + "/");
    // With zero titles the clip is still made but not added, which gives a test the folder and
    // hooks to use with sources of its own.
    for (int t = 0; t < titles; ++t) AddTitle(clip);
  }

  // Titles are numbered from 1 in the order they are added, and the messages about unconverted
  // titles quote these names.
  Tav_titleset* AddTitle(const std::filesystem::path& clip) {
    Tav_titleset* ts = conv.AddTitleset("Title " + std::to_string(conv.TitlesetCount() + 1));
    TFileCluster input;
    input.OpenInput(clip.string());
    // An ASSERT needs a function returning void, so a failure here is recorded and the code goes
    // on.
    EXPECT_NE(ts->AddFile(input, AV_TIME_NONE), nullptr) << clip;
    for (int i = 0; i < ts->StreamCount(); ++i) ts->InputStream(i)->Discard = false;
    return ts;
  }

  int EngineLines(const std::string& text) const {
    int count = 0;
    for (const auto& [severity, line] : log.lines) count += severity == TSeverity::EVT_INFO && line == "ENGINE: " + text;
    return count;
  }

  // Runs the event loop until the job has finished.
  bool WaitFinished(int timeoutMs = 60000) {
    // The finish event is delivered on the main thread, so blocking here without processing events
    // would never see it. The worker is then waited for, so that the plain fields can be read. The
    // result is false if the time ran out first.
    QElapsedTimer timer;
    timer.start();
    while (!finished && timer.elapsed() < timeoutMs) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    conv.WaitForWorker();
    return finished;
  }
};

TEST(Driver, BudgetOfATwoHourTitle) {
  // 7,200 s need 7,200 x 6,144 = 44,236,800 bytes for navigation and padding. The remaining
  // 4,291,840,000 bytes are 4,768,711 bit/s; times 2025/2048 for pack headers and 0.98 as a margin
  // this gives 4,620,853.
  EXPECT_EQ(TJobRules::BitRate(4336076800LL, 7200000000LL, 0), 4620853);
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
  // 172,800,000 bytes over 7,200 s are 24,000 bytes a second, or 192 kbit/s. Together with the
  // video size below they make exactly 4,300 MiB, so neither pack headers nor IFO files are
  // deducted in these two figures.
  EXPECT_EQ(conv.EstimatedAudioSize(), 172800000);
  EXPECT_EQ(conv.AvailableVideoSize(), 4336076800LL);
  conv.SetVideoBitRate(TJobRules::BitRate(conv.AvailableVideoSize(), conv.TotalDuration(), ts->VideoDuration()));
  EXPECT_EQ(conv.Settings().videoBitRate, 4620853);
  // The ceiling of 8,500,000 less the 192,000 bit/s of the audio.
  EXPECT_EQ(conv.Settings().maxRate, 8308000);
  EXPECT_EQ(conv.Settings().bitRateTolerance, 8308000);
  conv.AddOriginals = true;
  EXPECT_EQ(conv.AvailableVideoSize(), 4336076800LL - conv.SourceSize());
  conv.Capacity = 1000;
  // A capacity smaller than what the audio and the originals take gives zero, never a negative
  // size.
  EXPECT_EQ(conv.AvailableVideoSize(), 0);
}

// The video rate leaves the multiplexer's own bytes out of the room: at the rate chosen, a VOB with
// a navigation pack and half a padded pack per VOBU (two a second) and 23 header bytes in every
// 2,048-byte video pack still fits, at low rates (where a navigation pack per VOBU alone is about
// 33 kbit/s) and high ones; the audio's packs take 2,048 bytes for 2,016 of audio.
TEST(Driver, RateLeavesRoomForTheMultiplexer) {
  struct TCase {
    int64_t room, duration;
    int64_t rate;
  } cases[] = {
      {346030080, 3000000000LL, 846508},  // 330 MB over 50 minutes
      {346030080, 360000000LL, 7403508},  // 330 MB over 6 minutes
      {346030080, 100000000LL, 8500000},  // capped
      {10000, 1000000000LL, 0},           // less than the navigation packs
      {1000, 0, 8500000},                 // no duration known
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.room) + " bytes over " + std::to_string(c.duration) + " us");
    const int64_t rate = TJobRules::BitRate(c.room, c.duration, 0);
    EXPECT_EQ(rate, c.rate);
    // A zero or capped rate, or an unknown duration, does not aim at filling the room, so the fit
    // is checked only for the first two cases.
    if (c.duration <= 0 || rate <= 0 || rate >= 8500000) continue;
    const double seconds = double(c.duration) / 1e6;
    // In the first case this gives about 321.0 MB of video packs and 18.4 MB of navigation and
    // padding, 339.5 MB in all: under the room of 346.0 MB and over 97 % of it, 335.6 MB.
    const double vob = rate / 8.0 * seconds * 2048 / 2025 + seconds * 2 * (2048 + 1024);
    EXPECT_LT(vob, double(c.room));
    EXPECT_GT(vob, 0.97 * double(c.room));  // and does not waste it
  }
  EXPECT_EQ(TJobRules::AudioOnDisc(2016 * 1000), 2048 * 1000);
  EXPECT_EQ(TJobRules::AudioOnDisc(0), 0);
  // IFO and BUP files: 16 KiB of tables each per title set and for the manager, 8 bytes per VOBU;
  // a menu page's VOB.
  EXPECT_EQ(TJobRules::NavigationReserve(4, 3000000000LL, 0), 2 * (5 * 16384 + 6000 * 8));
  // Without a menu the reserve is 2 x (81,920 + 48,000) = 259,840 bytes; a menu page adds a flat 3
  // MiB, whatever the duration.
  EXPECT_EQ(TJobRules::NavigationReserve(4, 3000000000LL, 1) - TJobRules::NavigationReserve(4, 3000000000LL, 0),
            3 << 20);
}

// PAL is chosen above 24.1 fps and below 27.485, the midpoint of 25 and 29.97. Rates about twice
// as high are judged by their half: 50 counts as 25, while 54.97 halves to 27.485 and falls
// outside.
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
  // Pictures are duplicated below 16.5 fps for PAL and below 19.5 for NTSC; the limits themselves
  // are not included.
  for (const auto& c : dup) EXPECT_EQ(TJobRules::Duplicates(c.rate, c.pal), c.duplicates) << c.rate;
  struct AspectCase {
    uint8_t screen;
    double aspect;
    bool wide;
  } aspect[] = {{0, 1.5, false}, {0, 1.51, true}, {0, 16.0 / 9, true}, {1, 16.0 / 9, false}, {2, 4.0 / 3, true}};
  // With screen 0 the source decides, and it must be wider than 1.5; 1 forces fullscreen and 2
  // widescreen, whatever the source.
  for (const auto& c : aspect) EXPECT_EQ(TJobRules::Widescreen(c.screen, c.aspect), c.wide) << c.aspect;
}

TEST(Driver, TwoTitleJobOnTheWorker) {
  TJob job(2);
  job.conv.SetEngineLog(true);
  // Replaces the hook that measures the thread, so the suffix is fixed here. The library line is
  // logged from inside the worker, once per title set, to show that only such lines reach the
  // job's log.
  job.conv.OnTitleset = [&job](const AvConverter*, int index) {
    job.Note("title " + std::to_string(index), false);
    AvLogText(nullptr, AV_LOG_ERROR, "line from the library\n");
  };
  AvLogText(nullptr, AV_LOG_ERROR, "before the worker\n");
  ASSERT_TRUE(StartDiscJob(job.conv));
  EXPECT_FALSE(StartDiscJob(job.conv));  // a job runs already
  EXPECT_FALSE(ConvertAllTitlesets(job.conv));
  ASSERT_TRUE(job.WaitFinished()) << job.log.All();
  AvLogText(nullptr, AV_LOG_ERROR, "after the worker\n");
  // One per title set, none without a worker.
  EXPECT_EQ(job.EngineLines("line from the library"), 2) << job.log.All();
  EXPECT_EQ(job.EngineLines("before the worker") + job.EngineLines("after the worker"), 0) << job.log.All();
  job.conv.SetEngineLog(false);
  EXPECT_TRUE(job.conv.Success) << job.log.All();
  EXPECT_EQ(job.ifoCalls, 1);
  EXPECT_EQ(job.ifoTitles, 2u);
  const std::vector<std::string> expected = {"start@main",           "title 1@worker", "init 720x576 16:9 25@worker",
                                             "title 2@worker",       "init 720x576 16:9 25@worker", "finish@main"};
  // The whole list is compared, so a missing, repeated or reordered event fails as well as a wrong
  // thread. The start and finish events come on the main thread, the others on the worker.
  EXPECT_EQ(job.events, expected);
  EXPECT_TRUE(job.log.Has(TSeverity::EVT_INFO, "PAL 25 FPS output format set automatically"));
  EXPECT_TRUE(job.log.Has(TSeverity::EVT_INFO, "Fullscreen (4:3) set automatically"));
  EXPECT_TRUE(job.log.Has(TSeverity::EVT_INFO, "ENGINE: line from the library")) << job.log.All();
  ASSERT_GE(job.progress.size(), 4u);
  EXPECT_TRUE(std::is_sorted(job.progress.begin(), job.progress.end()));
  EXPECT_FALSE(job.progressOnMain);
  // Both titles use the same clip, so the total must be exactly twice the size of one.
  const int64_t titleBytes = job.conv.Titleset(0)->SourceSize();
  for (size_t i = 0; i < job.progress.size(); ++i) {
    EXPECT_EQ(job.progressSizes[i][0], titleBytes);
    EXPECT_EQ(job.progressSizes[i][1], 2 * titleBytes);
    EXPECT_LE(job.progress[i], 2 * titleBytes);
  }
  EXPECT_GT(job.progress.back(), titleBytes);  // the second title set counts on from the first
  EXPECT_FALSE(job.conv.Running());
  // A finished worker allows the next job.
  job.finished = false;
  // Only the start and the finish are checked this time, not the success, because the sources have
  // already been read to their end.
  EXPECT_TRUE(StartDiscJob(job.conv));
  EXPECT_TRUE(job.WaitFinished());
}

TEST(Driver, AbortDuringTheSecondTitleWritesNoIfo) {
  TJob job(2, 2.0);
  job.conv.OnTitleset = [&job](const AvConverter* sender, int index) {
    job.Note("title " + std::to_string(index), false);
    // The events hand over a const converter, hence the cast. The first title is complete by now,
    // yet a cancelled job writes no IFO for it either.
    if (index == 2) const_cast<AvConverter*>(sender)->Abort();
  };
  ASSERT_TRUE(StartDiscJob(job.conv));
  ASSERT_TRUE(job.WaitFinished());
  EXPECT_FALSE(job.conv.Success);
  EXPECT_EQ(job.ifoCalls, 0);
  EXPECT_EQ(job.events.back(), "finish@main");
}

TEST(Driver, AbortWhileChunksDecodeTheirOwnPicturesWritesNoIfo) {
  TJob job(1, 6.0, true);
  // The chunks' encoders report their pictures as they code them: the second report comes while
  // they are at work.
  int reports = 0;
  // Replaces the recording hook, so job.progress stays empty here. Reports may still follow the
  // cancel from chunks already at work, so the count is checked as at least two.
  job.conv.OnProgress = [&reports](const AvConverter* sender, int64_t, int64_t, int64_t) {
    if (++reports == 2) const_cast<AvConverter*>(sender)->Abort();
  };
  ASSERT_TRUE(StartDiscJob(job.conv));
  ASSERT_TRUE(job.WaitFinished());
  EXPECT_GE(reports, 2);
  EXPECT_FALSE(job.conv.Success);
  EXPECT_EQ(job.ifoCalls, 0);
  EXPECT_EQ(job.events.back(), "finish@main");
}

// Two waits of 300 ms are needed: the first lets packets already under way when the pause was set
// pass through, and only the second must leave the count unchanged. After release the count must
// rise, which proves that there was work left to hold.
void ExpectPauseHolds(TJob& job) {
  ASSERT_TRUE(StartDiscJob(job.conv));
  job.conv.SetPaused(true);
  const int before = job.packets;
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < 300) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  const int held = job.packets;
  timer.restart();
  while (timer.elapsed() < 300) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_EQ(job.packets, held) << "before " << before;
  // The finished flag rules out that the count stood still merely because the job was over.
  EXPECT_FALSE(job.finished);
  job.conv.SetPaused(false);
  ASSERT_TRUE(job.WaitFinished());
  EXPECT_GT(job.packets, held);
  EXPECT_TRUE(job.conv.Success);
}

TEST(Driver, PauseHoldsThePacketLoop) {
  TJob job(1);
  ExpectPauseHolds(job);
}

TEST(Driver, PauseHoldsChunksDecodingTheirOwnPictures) {
  TJob job(1, 3.0, true);
  ExpectPauseHolds(job);
  // With a single processor the chunks do not decode for themselves, so the log line is expected
  // only when there are more. The pause itself is checked in both cases.
  if (AvailableProcessors() > 1) {
    EXPECT_NE(job.log.All().find("each video chunk decodes its own pictures"), std::string::npos) << job.log.All();
  }
}

TEST(Driver, DestroyedWhileRunning) {
  // A pointer, so that the job can be destroyed at a chosen moment. Ten packets show that the
  // worker is inside the conversion; after 20 seconds the test goes on anyway. It passes if the
  // destruction neither hangs nor crashes.
  auto job = std::make_unique<TJob>(2, 2.0);
  ASSERT_TRUE(StartDiscJob(job->conv));
  QElapsedTimer timer;
  timer.start();
  while (job->packets < 10 && timer.elapsed() < 20000) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  job.reset();  // stops and joins the worker before freeing
}

TEST(Driver, BudgetRefusalAndShortfall) {
  {
    TJob job(1);
    job.conv.Capacity = 1000;  // less than the audio
    EXPECT_FALSE(ConvertAllTitlesets(job.conv));
    EXPECT_EQ(job.ifoCalls, 0);
    EXPECT_EQ(job.log.Count(TSeverity::EVT_ERROR), 1) << job.log.All();
    // No title event appears: the refusal comes before the first title is begun. All events are on
    // the main thread because the job runs on the caller.
    EXPECT_EQ(job.events, (std::vector<std::string>{"start@main", "finish@main"}));
  }
  {
    TJob job(3);
    // The estimate covers the audio of all three titles, and 500,000 bytes remain for video. The
    // first title then reports 1,000,000 bytes, so nothing is left for the other two. The call
    // returns false, but the finished title still gets its IFO.
    job.conv.Capacity = job.conv.EstimatedAudioSize() + 500000;  // the first title's VOB overflows it
    EXPECT_FALSE(ConvertAllTitlesets(job.conv));
    EXPECT_EQ(job.ifoCalls, 1);
    EXPECT_EQ(job.ifoTitles, 1u);
    EXPECT_TRUE(job.log.Has(TSeverity::EVT_ERROR,
                            "The disc is full: titles 2 \"Title 2\", 3 \"Title 3\" were not converted"))
        << job.log.All();
  }
  const auto failingIfoWriter = [](const std::filesystem::path&, std::span<TVobuCollection* const>,
                                   std::span<TVobuCollection* const>, TIfoParametersContext*) -> int {
    // Stands for a writer that cannot create its file, to show where the exception ends up: at the
    // caller in a direct call, in the log on the worker.
    throw EOrvFileError("Cannot create file VIDEO_TS.IFO");
  };
  {
    TJob job(1);
    job.conv.OnFinish = [&job](const AvConverter* sender) {
      job.finished = true;
      // The converter must already count as idle when the finish event comes, even if an exception
      // is on its way to the caller.
      EXPECT_FALSE(sender->Running());
    };
    job.conv.IfoWriter = failingIfoWriter;
    EXPECT_THROW(ConvertAllTitlesets(job.conv), EOrvFileError);
    EXPECT_TRUE(job.finished);  // finished whatever escaped
    EXPECT_FALSE(job.conv.Running());
  }
  {
    // On the worker the error is logged, then the job finishes (a fresh job: the first one has
    // read its source to the end).
    TJob job(1);
    job.conv.IfoWriter = failingIfoWriter;
    job.conv.OnFinish = [&job](const AvConverter*) {
      // Checked inside the event, so the order is tested too: the error has to be in the log
      // before the finish is announced.
      EXPECT_TRUE(job.log.Has(TSeverity::EVT_ERROR,
                              "Exception raised in conversion Thread with message \"Cannot create file VIDEO_TS.IFO\""));
      job.finished = true;
    };
    ASSERT_TRUE(StartDiscJob(job.conv));
    EXPECT_TRUE(job.WaitFinished());
    EXPECT_FALSE(job.conv.Success);
  }
}

// A source cut short after it was opened (the probe saw the whole file) fails the job instead of
// giving a title that silently stops where the file now ends.
TEST(Driver, SourceShrinkingDuringTheJobFailsIt) {
  TJob job(1, 2.0);
  const std::filesystem::path clip = job.dir / "clip.avi";
  // The constructor has already added the clip, so its duration was found from the whole file and
  // only the reading sees the shorter one.
  std::filesystem::resize_file(clip, std::filesystem::file_size(clip) / 2);
  EXPECT_FALSE(ConvertAllTitlesets(job.conv));
  EXPECT_TRUE(job.log.Has(TSeverity::EVT_ERROR,
                          "Title 1: reading \"" + clip.string() +
                              "\" failed before its end (the file shrank or could not be read)"))
      << job.log.All();
  EXPECT_EQ(job.ifoCalls, 0);
}

// A source cut short before it was added (an AVI without its index, whose duration the library
// then finds by reading) fails against what its video stream declares: its count of pictures at its
// rate. Short clips are checked too; a whole one passes.
TEST(Driver, SourceCutBeforeTheJobFailsAgainstItsDeclaredPictures) {
  // This job is never run; it supplies the folder and an intact clip without an index. Each case
  // below gets a fresh job.
  TJob job(0, 2.0);
  const std::filesystem::path whole = job.dir / "clip.avi", cut = job.dir / "cut.avi";
  testsupport::GenerateWithFfmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=2", "-f", "lavfi", "-i",
                                   "sine=sample_rate=48000:duration=2", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                                   "-c:a", "aac", (job.dir / "clip.mp4").string()});
  // The half goes into a new file because the whole clip is a case of its own. The header is
  // copied unchanged and so still declares the full number of pictures.
  testsupport::WriteTextFile(cut, testsupport::ReadWholeFile(whole).substr(0, std::filesystem::file_size(whole) / 2));
  struct TCase {
    std::filesystem::path source;
    bool whole;
  } cases[] = {{whole, true}, {job.dir / "clip.mp4", true}, {cut, false}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.source.filename().string());
    TJob run(0);
    run.AddTitle(c.source);
    EXPECT_EQ(ConvertAllTitlesets(run.conv), c.whole) << run.log.All();
    const std::string log = run.log.All();
    // Half of the bytes of a two-second clip end somewhere past one second, so the milliseconds
    // are left out. The declared length is exact: 51 pictures at 25 a second are 2.040 s.
    const std::string declared = "\" ends at 00:00:01.";
    if (c.whole) {
      EXPECT_EQ(log.find("declares a duration"), std::string::npos) << log;
      continue;
    }
    EXPECT_EQ(run.ifoCalls, 0);
    EXPECT_NE(log.find("Title 1: \"" + c.source.string() + declared), std::string::npos) << log;
    EXPECT_NE(log.find(" but declares a duration of 00:00:02.040 (the file is damaged or incomplete)"), std::string::npos)
        << log;
  }
}

// A long source cut by a few per cent loses less than the share above, yet seconds of its film: its
// video is held to the length it states for itself. Sound longer than the picture is no cut.
TEST(Driver, AVideoEndingSecondsBeforeItsOwnLengthFailsTheJob) {
  TJob job(0);
  // Forty seconds of grainy film whose last 5 % of bytes are gone (the index and about 1.9 s of
  // pictures): under 5 % of its length is missing.
  const std::filesystem::path whole = job.dir / "long.avi", cut = job.dir / "cut.avi", longSound = job.dir / "sound.avi";
  testsupport::GenerateWithFfmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=40", "-f", "lavfi", "-i",
                                   "sine=sample_rate=48000:duration=40", "-vf", "noise=alls=30:allf=t", "-c:v", "mpeg4", "-q:v", "4",
                                   "-c:a", "libmp3lame",
                                   whole.string()});
  testsupport::WriteTextFile(cut, testsupport::ReadWholeFile(whole).substr(0, std::filesystem::file_size(whole) * 95 / 100));
  // Two seconds of picture with five of sound: comparing the video's end with the length of the
  // whole file would wrongly report three missing seconds.
  testsupport::GenerateWithFfmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=2", "-f", "lavfi", "-i",
                                   "sine=sample_rate=48000:duration=5", "-c:v", "mpeg4", "-c:a", "libmp3lame",
                                   longSound.string()});
  struct TCase {
    std::filesystem::path source;
    bool whole;
  } cases[] = {{cut, false}, {longSound, true}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.source.filename().string());
    TJob run(0);
    run.AddTitle(c.source);
    EXPECT_EQ(ConvertAllTitlesets(run.conv), c.whole) << run.log.All();
    const std::string log = run.log.All();
    if (c.whole) {
      EXPECT_EQ(log.find("declares a duration"), std::string::npos) << log;
      continue;
    }
    EXPECT_EQ(run.ifoCalls, 0);
    // The cut falls at a byte position, so the pattern fixes the seconds of both times and leaves
    // the milliseconds open.
    EXPECT_TRUE(std::regex_search(log, std::regex("Title 1: \"" + c.source.string() +
                                                  "\" ends at 00:00:38\\.[0-9]{3} but declares a duration of "
                                                  "00:00:40\\.0[0-9]{2} \\(the file is damaged or incomplete\\)")))
        << log;
  }
}

TEST(Driver, TooManyTitlesForTheFirstPlayProgramAreRefusedUpFront) {
  // The clips last only 0.2 s because 50 of them have to be opened. The limit of 49 applies to
  // looping without a menu, and TJob has already switched the menu off.
  TJob job(50, 0.2);
  job.conv.IfoParameters().loopPlayback = true;
  EXPECT_FALSE(ConvertAllTitlesets(job.conv));
  EXPECT_TRUE(job.log.Has(TSeverity::EVT_ERROR,
                          "A DVD without menu holds at most 49 titles when looping; this one has 50."))
      << job.log.All();
  EXPECT_EQ(job.packets, 0);
  EXPECT_EQ(job.ifoCalls, 0);
  // The refusal comes before any title event, so nothing is converted for a disc that could not be
  // finished.
  EXPECT_EQ(job.events, (std::vector<std::string>{"start@main", "finish@main"}));
}

TEST(Driver, RateSettings) {
  using TStep = std::function<void(AvConverter&)>;
  // Each case starts from a new converter with rate 6,000,000, tolerance 3,000,000, maximum
  // 9,000,000 and minimum 0. An accepted video rate is capped at 8,500,000 and resets the limits
  // to that ceiling and zero. Setting the maximum or the minimum drags the other along so that
  // they never cross; a minimum of 9,500,000 even lifts the maximum above the ceiling.
  struct Case {
    const char* what;
    TStep steps;
    int64_t rate, tolerance, maxRate, minRate;
  } cases[] = {
      {"zero rate changes nothing", [](AvConverter& c) { c.SetVideoBitRate(0); }, 6000000, 3000000, 9000000, 0},
      {"negative rate changes nothing", [](AvConverter& c) { c.SetVideoBitRate(-5); }, 6000000, 3000000, 9000000, 0},
      {"rate below the ceiling", [](AvConverter& c) { c.SetVideoBitRate(4000000); }, 4000000, 8500000, 8500000, 0},
      {"rate above the ceiling", [](AvConverter& c) { c.SetVideoBitRate(9999999); }, 8500000, 8500000, 8500000, 0},
      {"rate resets the limits",
       [](AvConverter& c) {
         c.SetMinRate(3000000);
         c.SetMaxRate(4000000);
         c.SetVideoBitRate(5000000);
       },
       5000000, 8500000, 8500000, 0},
      {"maximum just below the ceiling", [](AvConverter& c) { c.SetMaxRate(8499999); }, 6000000, 3000000, 8499999, 0},
      {"maximum above the ceiling", [](AvConverter& c) { c.SetMaxRate(8500001); }, 6000000, 3000000, 8500000, 0},
      {"maximum lowers the minimum",
       [](AvConverter& c) {
         c.SetMinRate(2000000);
         c.SetMaxRate(1000000);
       },
       6000000, 3000000, 1000000, 1000000},
      {"negative minimum", [](AvConverter& c) { c.SetMinRate(-3); }, 6000000, 3000000, 9000000, 0},
      {"minimum raises the maximum", [](AvConverter& c) { c.SetMinRate(9500000); }, 6000000, 3000000, 9500000,
       9500000},
  };
  for (const auto& c : cases) {
    AvConverter conv;
    c.steps(conv);
    const TAvEncoderSettings& s = conv.Settings();
    EXPECT_EQ(s.videoBitRate, c.rate) << c.what;
    EXPECT_EQ(s.bitRateTolerance, c.tolerance) << c.what;
    EXPECT_EQ(s.maxRate, c.maxRate) << c.what;
    EXPECT_EQ(s.minRate, c.minRate) << c.what;
  }

  // The lambda limits follow the quantizer at 118 per step, the library's own scale: 5 gives 590,
  // and the upper limit of 31 gives 3,658.
  struct QCase {
    int q, lmin;
  } qcases[] = {{1, 118}, {2, 236}, {5, 590}};
  for (const auto& c : qcases) {
    AvConverter conv;
    conv.SetQMin(c.q);
    const TAvEncoderSettings& s = conv.Settings();
    EXPECT_EQ(s.qmin, c.q);
    EXPECT_EQ(s.lmin, c.lmin);
    EXPECT_EQ(s.mbLmin, c.lmin);
    EXPECT_EQ(s.qmax, 31);
    EXPECT_EQ(s.lmax, 3658);
    EXPECT_EQ(s.mbLmax, 3658);
  }

  // Reset restores the settings and empties the job; the shell's choices stay.
  AvConverter conv;
  conv.AddTitleset("Film");
  conv.SetVideoBitRate(4000000);
  conv.SetQMin(3);
  conv.Capacity = 123LL << 20;
  conv.SetTvScreen(2);
  conv.SetVideoStandard(1);
  conv.AddOriginals = true;
  conv.Reset();
  // The first two values are the defaults again. Capacity, screen, standard and the originals
  // choice are set to values of their own above, so a reset that touched them would show.
  EXPECT_EQ(conv.Settings().videoBitRate, 6000000);
  EXPECT_EQ(conv.Settings().qmin, 1);
  EXPECT_EQ(conv.TitlesetCount(), 0);
  EXPECT_TRUE(conv.TitleNames().empty());
  EXPECT_EQ(conv.CurrentTitleset(), nullptr);
  EXPECT_EQ(conv.Capacity, 123LL << 20);
  EXPECT_EQ(conv.TvScreen, 2);
  EXPECT_EQ(conv.VideoStandard, 1);
  EXPECT_TRUE(conv.AddOriginals);
}

TEST(Driver, SecondTitleRateFollowsTheFirstsWrittenBytes) {
  TJob job(2);
  // The navigation files take a little under 0.1 MB of the 1,200,000 bytes, which leaves about
  // 0.55 MB per title. The first one reports 700,000, more than its share, so the second has to
  // get a lower rate.
  job.conv.Capacity = job.conv.EstimatedAudioSize() + 1200000;
  job.vobBytes = 700000;
  std::vector<int64_t> rates;
  job.conv.OnEncodeInit = [&rates](const AvConverter* sender, int, int, int, int, int) {
    // Taken when the encoder is set up, since by then the driver has put the rate for this title
    // into the settings.
    rates.push_back(sender->Settings().videoBitRate);
  };
  const int64_t total = job.conv.TotalDuration();
  const int64_t first = job.conv.Titleset(0)->VideoDuration();
  const int64_t second = job.conv.Titleset(1)->VideoDuration();
  ASSERT_GT(first, 0);
  EXPECT_TRUE(ConvertAllTitlesets(job.conv)) << job.log.All();
  ASSERT_EQ(rates.size(), 2u);
  // The room is the capacity less the VOB bytes already written, the navigation files and the
  // audio still to come, with its packs' headers.
  const int64_t reserve = TJobRules::NavigationReserve(2, total, 0);
  const int64_t audio = TJobRules::AudioOnDisc(job.conv.Titleset(1)->EstimatedAudioSize());
  // Both titles come from the same clip, so twice the second one's audio stands for both. For the
  // second rate only one share is still to come, and the written bytes replace the estimate for
  // the first title.
  EXPECT_EQ(rates[0], TJobRules::BitRate(job.conv.Capacity - reserve - 2 * audio, total, first));
  const TVobuCollection& written = job.conv.Titleset(0)->VobuCollection();
  EXPECT_EQ(written.writtenBytes, 700000);
  EXPECT_EQ(rates[1], TJobRules::BitRate(job.conv.Capacity - 700000 - reserve - audio, total - first, second));
  EXPECT_LT(rates[1], rates[0]);
  EXPECT_EQ(job.ifoTitles, 2u);
  EXPECT_FALSE(job.ifoMenu);
}

TEST(Driver, AudioLeavingTooLittleForVideoFailsTheJob) {
  TJob job(1, 0.4);
  // Three parts of eight AC-3 tracks each, passed through at 448 kbit/s, leave less than 1 Mbit/s
  // of the 8,500,000 for the video.
  std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=0.4", "-f", "lavfi",
                                   "-i", "sine=sample_rate=48000:duration=0.4", "-map", "0:v"};
  // The same sound is mapped eight times, giving eight separate audio tracks in one file.
  for (int i = 0; i < 8; ++i) args.insert(args.end(), {"-map", "1:a"});
  args.insert(args.end(), {"-c:v", "mpeg4", "-c:a", "ac3", "-b:a", "448k", (job.dir / "tracks.mkv").string()});
  testsupport::GenerateWithFfmpeg(args);
  Tav_titleset* ts = job.AddTitle(job.dir / "tracks.mkv");
  // AddTitle has already put the file in once; two more parts make three times eight tracks, and
  // the rates of all 24 are added up to 10,752,000 bit/s.
  for (int part = 0; part < 2; ++part) {
    TFileCluster input;
    input.OpenInput((job.dir / "tracks.mkv").string());
    ASSERT_NE(ts->AddFile(input, AV_TIME_NONE), nullptr);
  }
  ASSERT_EQ(ts->AudioBitRate(), 24 * 448000);
  EXPECT_FALSE(ConvertAllTitlesets(job.conv));
  EXPECT_TRUE(job.log.Has(TSeverity::EVT_ERROR,
                          "Title 2: its audio streams (10752000 bit/s) leave less than 1,000,000 bit/s for the video"))
      << job.log.All();
  EXPECT_EQ(job.ifoCalls, 0);
  // The failing title is the second one, which gets no title event: its audio is checked before it
  // is announced. The first title was converted, but no IFO is written for it.
  EXPECT_EQ(job.events, (std::vector<std::string>{"start@main", "title 1@main", "init 720x576 16:9 25@main",
                                                  "finish@main"}));
}

TEST(Driver, CancelWhileTheJobStartsIsKept) {
  TJob job(1, 0.4);
  // Starting a job clears an old cancel. The second half shows the limit of that: a cancel given
  // in the start event comes after the clearing and must hold.
  job.conv.Abort();  // an earlier job's cancel does not stop the next one
  ASSERT_TRUE(StartDiscJob(job.conv));
  ASSERT_TRUE(job.WaitFinished());
  EXPECT_TRUE(job.conv.Success) << job.log.All();

  job.events.clear();
  job.finished = false;
  job.conv.OnStart = [](const AvConverter* sender) { const_cast<AvConverter*>(sender)->Abort(); };
  ASSERT_TRUE(StartDiscJob(job.conv));
  ASSERT_TRUE(job.WaitFinished());
  EXPECT_FALSE(job.conv.Success);
  EXPECT_EQ(job.ifoCalls, 1);  // the first job's only
  // The replaced start hook notes nothing, so the finish is the only event, and no title was
  // begun.
  EXPECT_EQ(job.events, std::vector<std::string>{"finish@main"});
}

// Decisions of whole jobs: one standard for every title set, chosen once; aspect and frame
// duplication per title set; what OnEncodeInit is told.
TEST(Driver, StandardAspectAndDuplicationOfAJob) {
  struct TClip {
    std::string rate;
    std::string aspect = "4:3";
  };
  struct TLine {
    TSeverity severity;
    std::string text;
  };
  struct Case {
    const char* what;
    std::vector<TClip> clips;
    uint8_t screen = 0, standard = 0;
    // The title number is compared with the number of titles so far, so 0 means that no title gets
    // a subtitle.
    int vobSubTitle = 0, vobSubHeight = 0;  // the title (from 1) with a VobSub, and its picture height
    std::vector<std::string> inits;         // "WxH A:B rate frame-rate"
    std::vector<TLine> lines;
    // Stays 0 when the standard was chosen automatically: the choice is used for the job but not
    // stored in the setting.
    uint8_t standardAfter = 0;
  };
  const TSeverity info = TSeverity::EVT_INFO;
  const std::string duplication = "Source frame rate is too low to allow pulldown conversion.Frame duplication will be used.";
  // The frame rate at the end of each init text shows the duplication: 12 fps for PAL is below
  // 16.5 and becomes 25/1, 18 fps for NTSC is below 19.5 and becomes 30000/1001, but 18 fps for
  // PAL stays 18/1. FILM_SUB is replaced by the real path when the lines are compared.
  const Case cases[] = {
      {"first title PAL decides", {{"25"}, {"30000/1001"}}, 0, 0, 0, 0,
       {"720x576 16:9 25 25/1", "720x576 16:9 25 30000/1001"},
       {{info, "PAL 25 FPS output format set automatically"}, {info, "Video source original frame rate: 29.97"}}},
      {"first title NTSC decides", {{"30000/1001"}, {"25"}}, 0, 0, 0, 0,
       {"720x480 16:9 30 30000/1001", "720x480 16:9 30 25/1"},
       {{info, "NTSC 29.97 FPS output format set automatically"}}},
      {"VobSub of title 2 forces NTSC on both", {{"25"}, {"25"}}, 0, 0, 2, 480,
       {"720x480 16:9 30 25/1", "720x480 16:9 30 25/1"},
       {{info, "The Subtitles included in this movie force the video standard to NTSC"},
        {info, "NTSC 29.97 FPS output format set by user"},
        {info, "Ext. Subtitle file FILM_SUB has provided 0 / 0 entries"}},
       2},
      {"VobSub PAL overrides the setting", {{"30000/1001"}}, 0, 2, 1, 576, {"720x576 16:9 25 30000/1001"},
       {{info, "The Subtitles included in this movie force the video standard to PAL"},
        {info, "PAL 25 FPS output format set by user"}},
       1},
      {"user NTSC", {{"25"}}, 0, 2, 0, 0, {"720x480 16:9 30 25/1"}, {{info, "NTSC 29.97 FPS output format set by user"}}, 2},
      {"wide source", {{"25", "16:9"}}, 0, 0, 0, 0, {"720x576 4:3 25 25/1"},
       {{info, "Widescreen (16:9) set automatically"}}},
      {"user 4:3 on a wide source", {{"25", "16:9"}}, 1, 0, 0, 0, {"720x576 16:9 25 25/1"},
       {{info, "Fullscreen (4:3) set by user"}}},
      {"user 16:9 on a 4:3 source", {{"25"}}, 2, 0, 0, 0, {"720x576 4:3 25 25/1"},
       {{info, "Widescreen (16:9) set by user"}}},
      {"12 fps PAL duplicates", {{"12"}}, 0, 1, 0, 0, {"720x576 16:9 25 25/1"},
       {{TSeverity::EVT_WARNING, duplication}, {info, "Video source original frame rate: 12.00"}}, 1},
      {"18 fps NTSC duplicates", {{"18"}}, 0, 2, 0, 0, {"720x480 16:9 30 30000/1001"},
       {{TSeverity::EVT_WARNING, duplication}}, 2},
      {"18 fps PAL keeps its rate", {{"18"}}, 0, 1, 0, 0, {"720x576 16:9 25 18/1"}, {}, 1},
  };

  // The clips have a folder of their own because they are shared between the cases, while each
  // job's folder goes away with the job.
  TTempDir clips;
  std::map<std::string, std::filesystem::path> made;
  const auto clipFor = [&](const TClip& clip) {
    // Rate and aspect together identify a clip, so each combination is generated once, however
    // many cases use it.
    const std::string key = clip.rate + " " + clip.aspect;
    if (!made.count(key)) {
      const auto path = clips / ("clip" + std::to_string(made.size()) + ".avi");
      testsupport::GenerateWithFfmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=" + clip.rate + ":duration=0.4",
                                       "-f", "lavfi", "-i", "sine=sample_rate=48000:duration=0.4", "-c:v", "mpeg4",
                                       "-bf", "0", "-aspect", clip.aspect, "-c:a", "libmp3lame", path.string()});
      made[key] = path;
    }
    return made[key];
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TJob job(0, 0.1);
    for (const auto& clip : c.clips) {
      Tav_titleset* ts = job.AddTitle(clipFor(clip));
      if (job.conv.TitlesetCount() == c.vobSubTitle) {
        const auto idx = job.dir / "film.idx";
        testsupport::WriteTextFile(job.dir / "film.sub", std::string(2048, '\0'));
        // The picture height alone decides the standard here: 480 forces NTSC and 576 PAL. The
        // index lists no times, so the subtitle provides 0 entries.
        testsupport::WriteTextFile(idx, "size: 720x" + std::to_string(c.vobSubHeight) + "\nid: en, index: 0\n");
        ts->NewSubtitleFile()->SetFileName(QString::fromStdString(idx.string()));
      }
    }
    job.conv.SetTvScreen(c.screen);
    job.conv.SetVideoStandard(c.standard);
    std::vector<std::string> inits;
    job.conv.OnEncodeInit = [&inits](const AvConverter* sender, int w, int h, int a, int b, int rate) {
      const TAvEncoderSettings& s = sender->Settings();
      inits.push_back(std::to_string(w) + "x" + std::to_string(h) + " " + std::to_string(a) + ":" +
                      std::to_string(b) + " " + std::to_string(rate) + " " + std::to_string(s.frameRateNum) + "/" +
                      std::to_string(s.frameRateDen));
    };
    EXPECT_TRUE(ConvertAllTitlesets(job.conv)) << job.log.All();
    EXPECT_EQ(inits, c.inits);
    // A copy, because the path is written into the text and the table is const.
    for (auto line : c.lines) {
      const auto at = line.text.find("FILM_SUB");
      if (at != std::string::npos) line.text.replace(at, 8, (job.dir / "film.sub").string());
      EXPECT_TRUE(job.log.Has(line.severity, line.text)) << line.text << "\n" << job.log.All();
    }
    // Compared in both directions: the warning must also be absent where the case does not list
    // it.
    EXPECT_EQ(job.log.Has(TSeverity::EVT_WARNING, duplication),
              std::any_of(c.lines.begin(), c.lines.end(), [&](const TLine& l) { return l.text == duplication; }));
    // The standard is decided once: one line says which.
    int standardLines = 0;
    for (const auto& [severity, text] : job.log.lines)
      standardLines += text.find(" FPS output format set ") != std::string::npos ? 1 : 0;
    EXPECT_EQ(standardLines, 1) << job.log.All();
    EXPECT_EQ(job.conv.VideoStandard, c.standardAfter);  // a VobSub changes the setting itself
  }
}

TEST(Driver, AbortReleasesAPausedWorker) {
  TJob job(1);
  ASSERT_TRUE(StartDiscJob(job.conv));
  job.conv.SetPaused(true);
  // The cancel has to lift the pause as well; a worker left waiting would never reach its end, and
  // the wait below would run out.
  job.conv.Abort();
  ASSERT_TRUE(job.WaitFinished());
  EXPECT_FALSE(job.conv.Paused());
  EXPECT_FALSE(job.conv.Success);
  EXPECT_EQ(job.ifoCalls, 0);
}

TEST(Driver, WorkerRunsAtTheChosenPriority) {
  TJob job(1, 0.4);
  job.conv.SetPriority(-2);
  // A priority below the range is raised to 0.
  EXPECT_EQ(job.conv.Priority, 0);
  job.conv.SetPriority(1);  // lowest: the worker is niced, the caller stays at normal
  // Lies outside the range of nice values, -20 to 19, so the test fails if the hook never runs.
  int workerNice = -100;
  job.conv.OnTitleset = [&workerNice](const AvConverter*, int) {
    // Linux keeps a nice value per thread, so the kernel's id of the worker's thread is asked for;
    // the process id would give the main thread's value.
    workerNice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
  };
  ASSERT_TRUE(StartDiscJob(job.conv));
  ASSERT_TRUE(job.WaitFinished());
  EXPECT_GE(workerNice, 10);
}

}  // namespace
