// The engine client over the real liborv_kro.so and the emulated writer, and its callback dispatch.

#include "AppTestSupport.h"
#include "app/job/U_BurnJob.h"
#include "app/job/U_EngineBase.h"
#include "engine/orv_kro.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// One call of the engine's log method. Text is the raw format string, because the lambda in Make
// drops the arguments, and Sender is kept only so that it can be compared with the engine's
// address.
struct TLogged {
  TSeverity Severity;
  std::string Text;
  const void* Sender;
};

class EngineClient : public ::testing::Test {
protected:
  // Both environment variables are in place before a test body calls Make, so an engine made there
  // meets the emulated writer's settings from the start.
  EngineClient() {
    apptest::Application();
    setenv("MOVRANA_DRIVE_LAYER", "aspi", 1);
    // The profile is given in hexadecimal: 11 here comes back from GetMediaType as 0x11, which
    // MediaProfileName calls "DVD-R".
    UseWriter("profile=11");
  }
  // Replaces the whole variable, so settings of an earlier call are lost and not merged. With
  // "profile=11" the value is "image=", the path of disc.img in the private folder, then
  // ";profile=11".
  void UseWriter(const std::string& settings) {
    setenv("MOVRANA_EMUWRITER", ("image=" + (environment.Root() / "disc.img").string() + ";" + settings).c_str(), 1);
  }
  std::unique_ptr<TBurningEngine> Make() {
    auto engine = std::make_unique<TBurningEngine>((testsupport::BinaryDir() / "emuwriter").string(), 0);
    // The lambda writes to the fixture through this, so the engine must not outlive the fixture.
    // The tests keep it in a local pointer, which is gone when the test body ends.
    engine->SetLog([this](const void* sender, TSeverity severity, std::string_view fmt, std::span<const TFormatArg>) {
      logged.push_back({severity, std::string(fmt), sender});
    });
    return engine;
  }

  // Built before the constructor body runs, which UseWriter relies on when it asks for Root().
  apptest::TPrivateEnvironment environment;
  std::vector<TLogged> logged;
};

}  // namespace

TEST_F(EngineClient, ForwardsTheContractToTheLibrary) {
  auto engine = Make();
  ASSERT_TRUE(engine->Ready());
  EXPECT_EQ(engine->GetLayerStatus(), 0);
  EXPECT_EQ(engine->GetDvdWritersCount(), 1);
  TKroList writers;
  engine->ListWriters(writers);
  // An ASSERT, because the next lines index writers[0] and an empty list would be read out of
  // bounds.
  ASSERT_EQ(writers.size(), 1u);
  EXPECT_THAT(writers[0].Text, HasSubstr("MOVRANA EMULATED DVDRW"));
  // Object carries the drive letter as a character code, the same form that SetWriterBydosDevice
  // takes below.
  EXPECT_EQ(writers[0].Object, 'D');
  TKroList letters;
  engine->ListWriterLetters(letters);
  EXPECT_THAT(letters, ElementsAre(writers[0]));
  std::string name;
  // No writer has the letter E, so the call fails and the name stays empty.
  EXPECT_FALSE(engine->GetDeviceName('E', name));
  EXPECT_TRUE(name.empty());
  EXPECT_TRUE(engine->SetWriterBydosDevice('D'));
  EXPECT_EQ(engine->GetMediaType(), 0x11);
  EXPECT_EQ(MediaProfileName(engine->GetMediaType()), "DVD-R");
  EXPECT_EQ(engine->GetMediaStatus(), 0);
  EXPECT_EQ(engine->EmptyMediaSize(), 2297888u);
  EXPECT_TRUE(engine->IsDvdWriter());

  // Flags go out as -1/0 and come back as Booleans.
  for (bool on : {true, false}) {
    engine->SetDontAutoEject(on);
    EXPECT_EQ(engine->GetDontAutoEject(), on);
    engine->SetEnablePolling(on);
    EXPECT_EQ(engine->GetEnablePolling(), on);
  }

  // 2,294,922 sectors are 4,700,000,256 bytes: low half 405,032,960, high half 1. A lost high half
  // would ask for CD-sized media.
  const std::string suitable = engine->GetSuitableMediaList(2294922);
  EXPECT_THAT(suitable, HasSubstr("DVD+R"));
  EXPECT_THAT(suitable, Not(HasSubstr("CD-R")));

  // The medium's speeds, fastest first, each with its drive speed.
  TKroList speeds;
  engine->ListWriteSpeeds(speeds);
  ASSERT_EQ(speeds.size(), 3u);
  EXPECT_EQ(speeds[0].Text, "x8");
  // Object is the drive speed in kB/s: 8 times the DVD base rate of 1385 is 11080.
  EXPECT_EQ(speeds[0].Object, 11080);
  EXPECT_EQ(speeds[2].Text, "x2");
  engine->SetWriteSpeed(speeds, 1);
  engine->SetWriteSpeed(speeds, 7);  // no such item: nothing happens
}

TEST_F(EngineClient, AnEngineWithoutAWriterStillReportsThroughItsCallback) {
  // A folder without the access library: the engine has no drive layer.
  auto engine = std::make_unique<TBurningEngine>(environment.Root().string(), 0);
  EXPECT_FALSE(engine->Ready());
  // Ready and HasEngine differ here: the engine object exists although it has no drive layer. The
  // object is needed for the calls that follow, hence the ASSERT.
  ASSERT_TRUE(engine->HasEngine());
  EXPECT_GT(engine->GetLayerStatus(), 0);
  EXPECT_EQ(engine->GetDvdWritersCount(), 0);
  std::vector<int> codes;
  engine->SetOnEvent([&](TAbstractKroEngine*, uint8_t code, uintptr_t) { codes.push_back(code); });
  engine->StartWriting(environment.Root().string(), "NOWRITER");
  // Other events may come before code 9, so the whole list is searched and not just its last
  // entry. The write status is read only after that code has been seen.
  ASSERT_TRUE(apptest::SpinUntil([&] { return std::find(codes.begin(), codes.end(), 9) != codes.end(); }, 10000));
  EXPECT_NE(engine->GetWriteStatus(), KRO_RESULT_DONE);
}

TEST_F(EngineClient, LogLinesBecomeEntriesByTheirPrefix) {
  auto engine = Make();
  struct TCase {
    const char* Line;
    TSeverity Severity;
    const char* Text;
  };
  // The recognised prefix is cut but the blank after the colon stays: "Warning: x" loses 8
  // characters and leaves " x". "Critical error: x" loses the 9 characters of "Critical " and
  // keeps "error: x". "Info:no blank" shows that the blank is part of the match, since without it
  // the line passes whole as information.
  const TCase cases[] = {
      {"Warning: x", TSeverity::EVT_WARNING, " x"},
      {"Critical error: x", TSeverity::EVT_CRITICAL, "error: x"},
      {"Error: disc full", TSeverity::EVT_ERROR, " disc full"},
      {"Info: started", TSeverity::EVT_INFO, " started"},
      {"Plain line", TSeverity::EVT_INFO, "Plain line"},
      {"Info:no blank", TSeverity::EVT_INFO, "Info:no blank"},
  };
  std::vector<int> events;
  engine->SetOnEvent([&](TAbstractKroEngine*, uint8_t code, uintptr_t) { events.push_back(code); });
  for (const auto& c : cases) {
    // Emptied for each case, because every line must produce exactly one entry.
    logged.clear();
    std::string line = c.Line;
    // Called the way the library calls it: the text travels as an address in the integer value,
    // and the last argument is the user pointer from which the callback finds its engine. The
    // string is a local, so it lives through the call.
    TBurningEngine::EngineCallback(nullptr, KRO_EVENT_LOG, reinterpret_cast<uintptr_t>(line.c_str()), engine.get());
    ASSERT_EQ(logged.size(), 1u) << c.Line;
    EXPECT_EQ(logged[0].Severity, c.Severity) << c.Line;
    EXPECT_EQ(logged[0].Text, c.Text) << c.Line;
    EXPECT_EQ(logged[0].Sender, engine.get());
  }
  // While a log method is set, log lines go there alone and never reach OnEvent.
  EXPECT_TRUE(events.empty());

  // Without a log method the line reaches OnEvent with its address.
  engine->SetLog(nullptr);
  std::string line = "Info: to the handler";
  uintptr_t seen = 0;
  engine->SetOnEvent([&](TAbstractKroEngine* sender, uint8_t code, uintptr_t value) {
    EXPECT_EQ(sender, engine.get());
    EXPECT_EQ(code, KRO_EVENT_LOG);
    seen = value;
  });
  TBurningEngine::EngineCallback(nullptr, KRO_EVENT_LOG, reinterpret_cast<uintptr_t>(line.c_str()), engine.get());
  // Addresses are compared, not texts: the handler receives the caller's own pointer, which is
  // good only as long as the caller's string exists.
  EXPECT_EQ(seen, reinterpret_cast<uintptr_t>(line.c_str()));
}

TEST_F(EngineClient, MediaAndProgressFlagsFollowTheEvents) {
  auto engine = Make();
  int handled = 0;
  // The handler counts first and throws afterwards, so the count shows that it ran, while the
  // flags checked below show that the callback did its own work in spite of the exception.
  engine->SetOnEvent([&](TAbstractKroEngine*, uint8_t, uintptr_t) {
    ++handled;
    throw std::runtime_error("a handler that fails");
  });
  // A blank DVD-R is in the drive: media status 0.
  TBurningEngine::EngineCallback(nullptr, KRO_EVENT_MEDIA_INSERTED, 0, engine.get());
  EXPECT_TRUE(engine->MediaReady());
  // Progress of 100 does not clear the flag by itself; the finalize event that follows does.
  TBurningEngine::EngineCallback(nullptr, KRO_EVENT_WRITE_PROGRESS, 100, engine.get());
  EXPECT_TRUE(engine->WriteProgressSeen());
  TBurningEngine::EngineCallback(nullptr, KRO_EVENT_FINALIZE_PROGRESS, 100, engine.get());
  EXPECT_FALSE(engine->WriteProgressSeen());
  TBurningEngine::EngineCallback(nullptr, KRO_EVENT_MEDIA_REMOVED, 0, engine.get());
  EXPECT_FALSE(engine->MediaReady());
  // Inserted, write progress, finalize progress and removed make four events.
  EXPECT_EQ(handled, 4);  // every failure stayed inside the callback
}

TEST(EngineClientTexts, SpeedFactorsAndProfileNames) {
  EXPECT_EQ(SpeedFactorText(4.0f), "x4");
  // Decimals appear only where they are needed: 4.0 gives "x4" and 1.25 gives "x1.25", while the
  // zero of 10 is part of the number and stays.
  EXPECT_EQ(SpeedFactorText(2.4f), "x2.4");
  EXPECT_EQ(SpeedFactorText(10.0f), "x10");
  EXPECT_EQ(SpeedFactorText(1.25f), "x1.25");
  EXPECT_EQ(MediaProfileName(0x1B), "DVD+R");
  EXPECT_EQ(MediaProfileName(0x2B), "Dual Layer DVD+R");
  // A profile that has no name gives an empty text, not an error.
  EXPECT_EQ(MediaProfileName(7), "");
}

TEST(BurnResults, EveryResultHasItsText) {
  // The position in this list is the result code, from 0 for a started write to 17 for a completed
  // one. A text inserted in the middle would shift all the codes after it.
  const std::vector<std::string> expected = {
      "Write init ok - write process has started",
      "Write Failed - No files in the folder",
      "Write Failed - IFO / BUP missing",
      "Write Failed - IFO contains invalid data. Will not work on some dvd players",
      "Write Failed - Cannot get access to files",
      "Write Failed - Files are too big to fit on a DVD+/-R(W)",
      "Write Failed - Media is not ready to be written",
      "Write Failed - Erasure of RW media failed",
      "Write Failed - Not enough space in temp folder",
      "Write Failed - Image cannot be built (out of space?)",
      "Write Failed - Media formatting failed",
      "Write Failed - Device is busy",
      "Write Failed - initialization of writing device failed",
      "Write Failed - Failed to start data buffering (out of memory?)",
      "Write Failed - Bad Media",
      "Write maybe good but finalization process has failed",
      "Write Failed - write error or aborted by user",
      "Writing sucessfully completed",
  };
  for (int32_t result = 0; result < int32_t(expected.size()); ++result)
    EXPECT_EQ(burnjob::BurnResultText(result), expected[size_t(result)]) << result;
  // Values on both sides of the range 0 to 17 share one fallback text.
  for (int32_t result : {-1, 18, 19, 65535}) EXPECT_EQ(burnjob::BurnResultText(result), "Unknown write completion status");
  // Result 0 only says that the write has started, so the job goes on. The other results tried end
  // it, including 19, which has no text of its own.
  EXPECT_FALSE(burnjob::ResultEndsJob(0));
  for (int32_t result : {1, 15, 16, 17, 19}) EXPECT_TRUE(burnjob::ResultEndsJob(result));
}

TEST(BurnResults, VolumeNames) {
  struct TCase {
    std::string Folder;
    const char* MenuTitle;
    bool UseMenu;
    std::string Expected;
  };
  // The menu title counts only when it is wanted and not empty; otherwise the last folder name is
  // used, with or without a trailing slash. VIDEO_TS in either case gives way to its parent, so
  // "/media/Film/video_ts/" becomes "Film", and "/VIDEO_TS" has no parent name to give. Names are
  // cut to 32 characters: 40 letters become 32.
  const TCase cases[] = {
      {"/work/clip", "My menu", true, "My menu"},
      {"/work/clip", "My menu", false, "clip"},
      {"/work/clip/", "", true, "clip"},
      {"/media/Film/VIDEO_TS", "", false, "Film"},
      {"/media/Film/video_ts/", "", false, "Film"},
      {"/work/" + std::string(40, 'a'), "", false, std::string(32, 'a')},
      {"/VIDEO_TS", "", false, ""},
      {"/", "", false, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(burnjob::VolumeNameFor(c.Folder, c.MenuTitle, c.UseMenu), c.Expected) << c.Folder;
}
