#include "conversion/U_AVAudioStreamPlayer.h"

#include <gtest/gtest.h>

#include <numeric>

namespace {

constexpr uint8_t kDtsSync[4] = {0x7F, 0xFE, 0x80, 0x01};
constexpr int32_t kFrameSize = 1006;

THeaderSyncedFifo DtsFifo() {
  THeaderSyncedFifo fifo;
  fifo.SetFrameSize(kFrameSize);
  fifo.SetFrame(kDtsSync, sizeof kDtsSync);
  return fifo;
}

std::vector<uint8_t> DtsFrame(uint8_t fill) {
  std::vector<uint8_t> frame(kFrameSize, fill);
  std::copy(std::begin(kDtsSync), std::end(kDtsSync), frame.begin());
  return frame;
}

}  // namespace

TEST(HeaderSyncedFifo, GarbageBeforeAFrameIsDroppedAndOnlyTheFrameComesOut) {
  THeaderSyncedFifo fifo = DtsFifo();
  std::vector<uint8_t> garbage(3000);
  std::iota(garbage.begin(), garbage.end(), uint8_t{0});  // no sync word in a byte ramp
  fifo.Push(garbage.data(), garbage.size());
  std::vector<uint8_t> out;
  EXPECT_FALSE(fifo.PopFrame(out));
  const auto frame = DtsFrame(0x11);
  const auto next = DtsFrame(0x22);
  fifo.Push(frame.data(), frame.size());
  fifo.Push(next.data(), 10);
  ASSERT_TRUE(fifo.PopFrame(out));
  EXPECT_EQ(out, frame);
  EXPECT_EQ(fifo.Filled(), 10u);  // the start of the next frame stays
  EXPECT_FALSE(fifo.PopFrame(out));
  fifo.Push(next.data() + 10, next.size() - 10);
  ASSERT_TRUE(fifo.PopFrame(out));
  EXPECT_EQ(out, next);
  EXPECT_EQ(fifo.Filled(), 0u);
}

TEST(HeaderSyncedFifo, HalfAFrameAnswersFalseAndKeepsTheBytes) {
  THeaderSyncedFifo fifo = DtsFifo();
  const auto frame = DtsFrame(0x33);
  fifo.Push(frame.data(), frame.size() / 2);
  std::vector<uint8_t> out;
  EXPECT_FALSE(fifo.PopFrame(out));
  EXPECT_EQ(fifo.Filled(), frame.size() / 2);
  fifo.Push(frame.data() + frame.size() / 2, frame.size() - frame.size() / 2);
  ASSERT_TRUE(fifo.PopFrame(out));
  EXPECT_EQ(out, frame);
}

TEST(HeaderSyncedFifo, ASyncWordSplitAcrossPushesIsFound) {
  // The search stops where a whole frame no longer fits, so a header arriving in pieces is not missed.
  THeaderSyncedFifo fifo = DtsFifo();
  std::vector<uint8_t> lead(kFrameSize + 2, 0x00);
  lead[lead.size() - 2] = kDtsSync[0];
  lead[lead.size() - 1] = kDtsSync[1];
  fifo.Push(lead.data(), lead.size());
  std::vector<uint8_t> out;
  EXPECT_FALSE(fifo.PopFrame(out));
  const auto frame = DtsFrame(0x44);
  fifo.Push(frame.data() + 2, frame.size() - 2);
  ASSERT_TRUE(fifo.PopFrame(out));
  EXPECT_EQ(out, frame);
}
