// Packet interleaver: queue order, groups, release conditions, flushing and the spill file.

#include "IFO/packs/U_PacketInterleaver.h"

#include "Common/U_Exceptions.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <deque>

namespace {

namespace fs = std::filesystem;

// Packets of a fake encoder: each keeps its side information and bytes alive for the call.
class TFeeder {
public:
  TFeeder(TAvPacketInterleaver& interleaver) : m_interleaver(interleaver) {}

  size_t Video(int64_t dts, uint8_t type, int64_t gopTime, int16_t vob = 1, uint32_t size = 100) {
    TDvdPacketSideInfo side;
    side.kind = TDvdPacketKind::Video;
    side.streamId = 0xC0;
    side.fileId = vob;
    side.chapter = 1;
    side.pictureType = type;
    side.gopTime = gopTime;
    return Add(dts, 3600, 0, side, size);
  }
  size_t Audio(int64_t pts, int32_t duration = 2880, uint8_t id = 0x80, int16_t vob = 1, uint32_t size = 100) {
    TDvdPacketSideInfo side;
    side.kind = TDvdPacketKind::Audio;
    side.streamId = id;
    side.fileId = vob;
    side.chapter = 1;
    return Add(pts, duration, 1, side, size);
  }

private:
  size_t Add(int64_t dts, int32_t duration, int32_t stream, const TDvdPacketSideInfo& side, uint32_t size) {
    m_sides.push_back(side);
    std::vector<uint8_t> bytes(size, uint8_t(dts));
    TDvdMuxPacket p;
    p.pts = dts;
    p.dts = dts;
    p.duration = duration;
    p.streamIndex = stream;
    p.data = bytes;
    p.sideInfo = &m_sides.back();
    return m_interleaver.AddPacket(p);
  }

  TAvPacketInterleaver& m_interleaver;
  std::deque<TDvdPacketSideInfo> m_sides;
};

std::vector<TDvdMuxStream> VideoOnly() {
  TDvdMuxStream v;
  v.index = 0;
  v.mediaType = TDvdMediaType::Video;
  return {v};
}

std::vector<TDvdMuxStream> VideoAndAudio() {
  auto s = VideoOnly();
  TDvdMuxStream a;
  a.index = 1;
  a.dvdId = 0x80;
  a.mediaType = TDvdMediaType::Audio;
  s.push_back(a);
  return s;
}

std::vector<int64_t> ReleasedTimes(TAvPacketInterleaver& i) {
  std::vector<int64_t> t;
  for (const auto& p : i.Released()) t.push_back(p->dts);
  return t;
}

TEST(Interleaver, GroupsByAccumulatedGopTimeAndVobChange) {
  testsupport::TTempDir dir;
  struct TCase {
    const char* name;
    int64_t iSpacing;  // ticks between I pictures
    int expectedStarts;
  };
  // Six I pictures: 12-frame GOPs start a group each; 0.2 s apart every second one does.
  for (const TCase c : {TCase{"GOP of 12 PAL frames", 43200, 6}, TCase{"I pictures 0.2 s apart", 18000, 3}}) {
    TAvPacketInterleaver interleaver(dir.path(), VideoOnly());
    TFeeder feed(interleaver);
    for (int k = 0; k < 6; ++k) feed.Video(k * c.iSpacing, 1, k == 0 ? 0 : c.iSpacing);
    EXPECT_EQ(int(interleaver.GroupStartCount()), c.expectedStarts) << c.name;
  }
  // A new VOB number starts a group at its first I picture even after a short accumulated time.
  TAvPacketInterleaver interleaver(dir.path(), VideoOnly());
  TFeeder feed(interleaver);
  feed.Video(0, 1, 0);
  feed.Video(18000, 1, 18000);
  EXPECT_EQ(interleaver.GroupStartCount(), 1u);
  feed.Video(36000, 1, 18000, 2);
  EXPECT_EQ(interleaver.GroupStartCount(), 2u);
}

TEST(Interleaver, QueueOrderByVobThenDtsNewestFirst) {
  testsupport::TTempDir dir;
  TAvPacketInterleaver interleaver(dir.path(), VideoAndAudio());
  TFeeder feed(interleaver);
  EXPECT_EQ(feed.Video(3600, 1, 0), 0u);
  EXPECT_EQ(feed.Audio(0), 0u);       // earlier time goes first
  EXPECT_EQ(feed.Audio(3600), 1u);    // same key: before the older one
  EXPECT_EQ(feed.Audio(0, 2880, 0x80, 2), 3u);  // a later VOB after all of VOB 1
  EXPECT_EQ(feed.Audio(7200), 3u);

  // Times compare by the signed difference of their low 32 bits, so order holds across 2^32.
  TAvPacketInterleaver wrapping(dir.path(), VideoAndAudio());
  TFeeder late(wrapping);
  EXPECT_EQ(late.Audio((int64_t(1) << 32) - 3600), 0u);
  EXPECT_EQ(late.Audio((int64_t(1) << 32) + 10), 1u);
  EXPECT_EQ(late.Audio((int64_t(1) << 32) - 7200), 0u);
}

TEST(Interleaver, ReleaseWaitsForThirdGroupAndForAudio) {
  testsupport::TTempDir dir;
  {
    // Without audio each group goes as soon as a third one has started.
    TAvPacketInterleaver interleaver(dir.path(), VideoOnly());
    TFeeder feed(interleaver);
    for (int k = 0; k < 2; ++k) {
      feed.Video(k * 43200, 1, k ? 43200 : 0);
      feed.Video(k * 43200 + 3600, 2, 3600);
    }
    EXPECT_FALSE(interleaver.ReleaseGroup());
    feed.Video(2 * 43200, 1, 43200);
    ASSERT_TRUE(interleaver.ReleaseGroup());
    EXPECT_EQ(ReleasedTimes(interleaver), (std::vector<int64_t>{0, 3600}));
    EXPECT_EQ(interleaver.Released().front()->groupDuration, 43200);
  }
  {
    // With an audio stream the first group waits until that much audio is queued.
    TAvPacketInterleaver interleaver(dir.path(), VideoAndAudio());
    TFeeder feed(interleaver);
    for (int k = 0; k < 3; ++k) feed.Video(k * 43200, 1, k ? 43200 : 0);
    EXPECT_FALSE(interleaver.ReleaseGroup());
    for (int64_t t = 0; t < 43200 - 2880; t += 2880) feed.Audio(t);  // 14 frames: 40320 ticks
    EXPECT_FALSE(interleaver.ReleaseGroup());
    feed.Audio(40320);
    ASSERT_TRUE(interleaver.ReleaseGroup());
    // Audio sorted ahead of the second I picture travels with the first group.
    EXPECT_EQ(interleaver.Released().size(), 16u);
    EXPECT_EQ(interleaver.Released().back()->dts, 40320);
  }
}

TEST(Interleaver, FlushReleasesRemainingGroupsWhole) {
  testsupport::TTempDir dir;
  TAvPacketInterleaver interleaver(dir.path(), VideoAndAudio());
  TFeeder feed(interleaver);
  feed.Video(0, 1, 0);
  feed.Video(43200, 1, 43200);
  feed.Video(46800, 3, 3600);
  feed.Audio(50000, 2880);  // after the last video packet
  ASSERT_TRUE(interleaver.FlushGroup());
  EXPECT_EQ(ReleasedTimes(interleaver), (std::vector<int64_t>{0}));
  ASSERT_TRUE(interleaver.FlushGroup());
  EXPECT_EQ(ReleasedTimes(interleaver), (std::vector<int64_t>{43200, 46800, 50000}));
  EXPECT_EQ(interleaver.Released().front()->groupDuration, 50000 + 2880 - 43200);
  EXPECT_FALSE(interleaver.FlushGroup());
  EXPECT_TRUE(interleaver.Released().empty());
}

TEST(Interleaver, SpillsPastTheMemoryLimitAndReadsBack) {
  testsupport::TTempDir dir;
  const fs::path spill = dir / "Muxer.Tmp";
  {
    TAvPacketInterleaver interleaver(dir.path(), VideoOnly(), 1000);
    TFeeder feed(interleaver);
    EXPECT_TRUE(fs::exists(spill));
    feed.Video(0, 1, 0, 1, 600);
    feed.Video(3600, 2, 3600, 1, 600);  // 600 held: at most the limit, still kept
    EXPECT_EQ(interleaver.InMemoryBytes(), 1200);
    feed.Video(7200, 2, 7200, 1, 600);  // 1200 held: spilled
    feed.Video(10800, 2, 10800, 1, 600);
    EXPECT_EQ(interleaver.InMemoryBytes(), 1200);
    EXPECT_EQ(fs::file_size(spill), 1200u);
    while (interleaver.FlushGroup()) {
      for (const auto& p : interleaver.Released()) {
        EXPECT_FALSE(p->spilled);
        ASSERT_EQ(p->payload.size(), 600u);
        EXPECT_EQ(p->payload[0], uint8_t(p->dts));
        EXPECT_EQ(p->payload[599], uint8_t(p->dts));
      }
    }
    EXPECT_EQ(interleaver.InMemoryBytes(), 0);
  }
  EXPECT_FALSE(fs::exists(spill));
}

TEST(Interleaver, ErrorsMissingSideInformationAndUncreatableSpillFile) {
  testsupport::TTempDir dir;
  TAvPacketInterleaver interleaver(dir.path(), VideoOnly());
  TDvdMuxPacket bare;
  EXPECT_THROW(interleaver.AddPacket(bare), EOrvAssertion);
  EXPECT_THROW(TAvPacketInterleaver(dir / "missing" / "folder", VideoOnly()), EOrvFileError);
}

}  // namespace
