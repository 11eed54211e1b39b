// The rules of chunked video encoding on their own: the buffer model of the joins, the levels the
// chunks assume and how many chunks are encoded at once.

#include "conversion/U_VideoChunks.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr int64_t kBuffer = 1835008;
constexpr int64_t kMaxRate = 9000000;
constexpr int64_t kFrame = 3600;  // 90 kHz ticks of a PAL picture: 360,000 bits arrive meanwhile

TEST(VbvModel, FillsAtTheMaximumRateUpToItsSizeAndCountsUnderflows) {
  struct TStep {
    int64_t bits, ticks;
    bool fits;
    int64_t levelAfter;
  };
  struct TCase {
    const char* name;
    int64_t start;
    std::vector<TStep> steps;
  };
  const std::vector<TCase> cases = {
      {"a picture takes its bits, the next period brings the rate's",
       400000, {{300000, kFrame, true, 460000}, {460000, kFrame, true, 360000}}},
      {"the buffer never holds more than its size", kBuffer, {{10000, kFrame, true, kBuffer}}},
      {"a picture larger than the level underflows; the buffer runs empty",
       200000, {{250000, kFrame, false, 360000}, {100000, kFrame, true, 620000}}},
      // A picture repeating its first field lasts three fields: half a period more arrives.
      {"three fields after a repeated field", 0, {{0, kFrame * 3 / 2, true, 540000}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TVbvModel model(kBuffer, kMaxRate);
    model.Start(c.start);
    int64_t underflows = 0;
    for (const TStep& step : c.steps) {
      EXPECT_EQ(model.AddPicture(step.bits, step.ticks), step.fits);
      underflows += !step.fits;
      EXPECT_EQ(model.Level(), step.levelAfter);
    }
    EXPECT_EQ(model.Underflows(), underflows);
    EXPECT_EQ(model.Pictures(), int64_t(c.steps.size()));
  }
}

// What a chunk's encoder believes after its warm-up: the library's own arithmetic, which stops a bit
// below the buffer's size and adds whole bits of the maximum rate per picture.
TEST(VideoChunks, EncoderLevelAfterFollowsTheLibrarysBufferModel) {
  struct TCase {
    const char* name;
    int64_t start;
    std::vector<int64_t> bits;
    int64_t maxRate;
    AVRational picture;
    int64_t expected;
  };
  const std::vector<TCase> cases = {
      {"a picture takes its bits, the period brings the rate's", 400000, {300000, 460000}, kMaxRate, {1, 25}, 360000},
      {"full is a bit below the buffer's size", kBuffer, {10000}, kMaxRate, {1, 25}, kBuffer - 1},
      {"a picture larger than the level empties the buffer", 200000, {250000}, kMaxRate, {1, 25}, 360000},
      {"a fractional rate per picture is cut to whole bits", 0, {0}, 9800000, {1001, 30000}, 326993},
      {"no pictures: the level told", 5000, {}, kMaxRate, {1, 25}, 5000},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncoderLevelAfter(c.start, c.bits, kBuffer, 0, c.maxRate, c.picture), c.expected);
  }
}

TEST(VideoChunks, StartLevelsAndChunksAtOnce) {
  EXPECT_EQ(AssumedChunkStart(kBuffer, true), kBuffer * 3 / 4);
  EXPECT_EQ(AssumedChunkStart(kBuffer, false), kBuffer / 2);
  EXPECT_EQ(AssumedChunkStart(kBuffer, false, 2 * kBuffer), kBuffer);
  EXPECT_EQ(AssumedChunkStart(kBuffer, true, 1000), kBuffer * 3 / 4);
  EXPECT_EQ(EncoderStartLevel(0), 1);  // the library takes 0 for "its default"
  EXPECT_EQ(EncoderStartLevel(5000), 5000);

  // An eighth of a chunk's bits, never under the five pictures' worth the library asks for.
  EXPECT_EQ(ChunkBitRateTolerance(6000000, 104, AVRational{1, 25}), 3120000);
  EXPECT_EQ(ChunkBitRateTolerance(6000000, 13, AVRational{1, 25}), 1200000);

  const int64_t picture = 720 * 576 * 3 / 2, chunk = 104;
  struct TCase {
    int processors;
    int64_t budget;
    int expected;
  };
  for (const TCase& c : {TCase{8, 640LL << 20, 8}, TCase{2, 640LL << 20, 2}, TCase{16, 640LL << 20, 10},
                         TCase{8, 3 * picture * chunk, 3}, TCase{8, picture, 1}, TCase{1, 0, 1}}) {
    SCOPED_TRACE(testing::Message() << c.processors << " processors, " << c.budget << " bytes");
    EXPECT_EQ(ChunksAtOnce(c.processors, picture, chunk, c.budget), c.expected);
  }
}

TEST(VideoChunks, CancellingTheBoardWakesEveryWaiterAndEndsTheInputs) {
  TChunkBoard board(1);
  auto first = std::make_shared<TVideoChunk>();
  ASSERT_TRUE(board.Admit(first));
  std::thread admitter([&] { EXPECT_FALSE(board.Admit(std::make_shared<TVideoChunk>())); });
  std::thread waiter([&] {
    int64_t level = 0;
    EXPECT_FALSE(board.WaitEndLevel(*first, level));
    EXPECT_FALSE(board.WaitFinal(*first));
  });
  board.Cancel();
  admitter.join();
  waiter.join();
  std::shared_ptr<TVideoWork> work;
  EXPECT_FALSE(first->input.Pop(work));
}

}  // namespace
