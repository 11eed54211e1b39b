// A chunk's own decoding of its source range: which files may be seeked in, and that a picture
// decoded after a seek is the picture a decoding from the file's start gives.
#include "Common/U_Exceptions.h"
#include "conversion/U_Av_input_file.h"
#include "conversion/U_ChunkSource.h"
#include "ConversionFixtures.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

using testsupport::TTempDir;

std::vector<TSourcePacket> Packets(const std::vector<int64_t>& pts, const std::vector<size_t>& keys, int64_t duration = 40) {
  std::vector<TSourcePacket> packets;
  for (const int64_t t : pts) packets.push_back({t, AV_NOPTS_VALUE, duration, 0});
  for (const size_t k : keys) packets[k].flags |= AV_PKT_FLAG_KEY;
  return packets;
}

TEST(ChunkSource, TrustsOnlyPacketsThatTellTheDecodersOutput) {
  struct TCase {
    std::string name;
    std::vector<TSourcePacket> packets;
    int delay;
    std::string reason;  // a part of it; empty: trusted
  };
  std::vector<TSourcePacket> noTime = Packets({0, 40, 80}, {0});
  noTime[1].pts = AV_NOPTS_VALUE;
  std::vector<TSourcePacket> dropped = Packets({0, 40, 80}, {0});
  dropped[2].flags |= AV_PKT_FLAG_DISCARD;
  const std::vector<TCase> cases = {
      {"I P B B, decoder delay 1", Packets({0, 120, 40, 80, 240, 160, 200}, {0, 4}), 1, ""},
      {"I P B B, no delay", Packets({0, 120, 40, 80}, {0}), 0, "reordered deeper"},
      {"pyramid deeper than the delay", Packets({0, 160, 80, 40, 120}, {0}), 1, "reordered deeper"},
      {"a packet without time", noTime, 0, "no time stamp"},
      {"a packet to drop", dropped, 0, "to be dropped"},
      {"starts without a key", Packets({0, 40, 80}, {1}), 0, "does not start with a key"},
      {"a picture shown before the first key", Packets({40, 0, 80}, {0}), 1, "before its first key"},
      {"two packets at one time", Packets({0, 0, 40}, {0}), 2, "same time stamp"},
      {"variable rate", Packets({0, 40, 80, 200, 240}, {0}), 0, "rate varies"},
      {"millisecond rounding of 23.976", Packets({0, 42, 83, 125, 167, 209}, {0}), 0, ""},
      {"no packets", {}, 0, "no video packets"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TSourceTimeline timeline;
    const std::string reason = TimelineFromPackets(c.packets, c.delay, timeline);
    if (c.reason.empty()) {
      EXPECT_EQ(reason, "");
      EXPECT_EQ(timeline.pictures.size(), c.packets.size());
      EXPECT_TRUE(std::is_sorted(timeline.pictures.begin(), timeline.pictures.end(),
                                 [](const TSourcePicture& a, const TSourcePicture& b) { return a.pts < b.pts; }));
    } else {
      EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    }
  }
}

TEST(ChunkSource, KeyBeforeReachesEveryPictureFromIt) {
  // Open groups: the B-pictures after the second I are shown before it and refer to the group before.
  TSourceTimeline timeline;
  ASSERT_EQ(TimelineFromPackets(Packets({0, 120, 40, 80, 240, 160, 200, 360, 280, 320}, {0, 4}), 1, timeline), "");
  EXPECT_EQ(timeline.KeyBefore(timeline.IndexOf(160)).decodeIndex, 0);  // decoded after the key, shown before it
  EXPECT_EQ(timeline.KeyBefore(timeline.IndexOf(240)).decodeIndex, 4);
  EXPECT_EQ(timeline.KeyBefore(timeline.IndexOf(360)).decodeIndex, 4);
  EXPECT_EQ(timeline.KeyBefore(timeline.IndexOf(120)).decodeIndex, 0);
  EXPECT_EQ(timeline.IndexOf(100), -1);
  // Millisecond times: keys 240 ms apart, the last one 120 ms before the end.
  timeline.timeBase = AVRational{1, 1000};
  EXPECT_FALSE(KeyDistanceAbove(timeline, 1));
  EXPECT_TRUE(KeyDistanceAbove(timeline, 0));
  timeline.keys.pop_back();  // one key: 360 ms to the end
  timeline.timeBase = AVRational{1, 3};
  EXPECT_TRUE(KeyDistanceAbove(timeline, 119));
  EXPECT_FALSE(KeyDistanceAbove(timeline, 120));
}

std::string PictureSum(const AVFrame& frame) {
  QCryptographicHash hash(QCryptographicHash::Md5);
  for (int p = 0; p < 3; ++p) {
    const int shift = p == 0 ? 0 : 1;
    for (int y = 0; y < frame.height >> shift; ++y)
      hash.addData(QByteArrayView(frame.data[p] + static_cast<ptrdiff_t>(y) * frame.linesize[p], frame.width >> shift));
  }
  return hash.result().toHex().toStdString();
}

class ChunkSourceFile : public ::testing::Test {
protected:
  void SetUp() override {
    m_path = (m_dir / "source.mkv").string();
    // Key pictures every 10, B-pictures, open groups: the seeks land between the groups' pictures.
    testsupport::GenerateWithFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=2", "-c:v",
                                     "libx264", "-preset", "veryfast", "-bf", "2", "-g", "10", "-x264-params",
                                     "open-gop=1", m_path});
    TFileCluster cluster;
    cluster.OpenInput(m_path);
    m_file.AssignFiles(cluster);
    ASSERT_TRUE(m_file.Open());
    std::string reason;
    m_timeline = ReadSourceTimeline(m_file, reason);
    ASSERT_TRUE(m_timeline) << reason;
    ASSERT_EQ(m_timeline->pictures.size(), 50u);
    ASSERT_GE(m_timeline->keys.size(), 4u);
    // Every picture as one decoding from the start gives it.
    TChunkSource whole(m_file, m_timeline, 1);
    for (int64_t k = 0; k < 50; ++k) m_sums.push_back(PictureSum(*whole.Picture(k)));
  }

  TTempDir m_dir;
  std::string m_path;
  TAv_input_file m_file;
  std::shared_ptr<const TSourceTimeline> m_timeline;
  std::vector<std::string> m_sums;
};

TEST_F(ChunkSourceFile, GivesAfterASeekThePicturesOfOneDecoding) {
  // Also with a decoder of several threads, which puts its pictures out later (a file's last chunks).
  for (const int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    TChunkSource source(m_file, m_timeline, 1);
    source.SetDecoderThreads(threads);
    for (const int64_t first : {23, 7, 31, 40}) {
      SCOPED_TRACE(first);
      source.Rewind();
      for (int64_t k = first; k < std::min<int64_t>(first + 12, 50); ++k) EXPECT_EQ(PictureSum(*source.Picture(k)), m_sums[size_t(k)]) << k;
      EXPECT_EQ(PictureSum(*source.Picture(std::min<int64_t>(first + 11, 49))), m_sums[size_t(std::min<int64_t>(first + 11, 49))]);
    }
    EXPECT_EQ(source.Restarts(), 0);
    EXPECT_THROW(source.Picture(10), EOrvError);  // behind the last one given
  }
}

TEST_F(ChunkSourceFile, NeverGivesAnotherPicture) {
  // A key that is none: decoding from it gives other pictures, and the chunk decodes from the start.
  auto falseKey = std::make_shared<TSourceTimeline>(*m_timeline);
  const int64_t target = falseKey->IndexOf(falseKey->pictures[33].pts);
  falseKey->keys.push_back({falseKey->pictures[size_t(target)].pts, AV_NOPTS_VALUE, falseKey->pictures[size_t(target)].decodeIndex});
  std::sort(falseKey->keys.begin(), falseKey->keys.end(), [](const TSourceKey& a, const TSourceKey& b) { return a.decodeIndex < b.decodeIndex; });
  TChunkSource seeking(m_file, falseKey, 1);
  for (int64_t k = 33; k < 40; ++k) EXPECT_EQ(PictureSum(*seeking.Picture(k)), m_sums[size_t(k)]) << k;
  EXPECT_EQ(seeking.Restarts(), 1);
  // A timeline the file does not match, from its start either: no picture at all.
  auto wrong = std::make_shared<TSourceTimeline>(*m_timeline);
  wrong->pictures[36].duration += 1;
  TChunkSource mismatched(m_file, wrong, 1);
  EXPECT_EQ(PictureSum(*mismatched.Picture(33)), m_sums[33]);
  EXPECT_THROW(mismatched.Picture(36), EOrvError);
  EXPECT_EQ(mismatched.Restarts(), 1);
}

}  // namespace
