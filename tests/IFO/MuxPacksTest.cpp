// The dvd_mux pack writer on small synthetic streams, and the SCR / video buffer model.

#include "IFO/mux/U_DVDMux_50.h"
#include "IFO/menus/U_Menu_50.h"

#include "Common/U_Exceptions.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>

#include <dvdread/nav_read.h>
#include <dvdread/nav_types.h>

#include <cmath>
#include <deque>

namespace {

namespace fs = std::filesystem;

// Stands in for the output file: Write appends, and the tests read the result from bytes
// afterwards. Write reports the full count, so the muxer sees no short writes here.
class TMemorySink : public IDvdByteSink {
public:
  int64_t Write(const void* data, int64_t count) override {
    const auto* p = static_cast<const uint8_t*>(data);
    bytes.insert(bytes.end(), p, p + count);
    return count;
  }
  int64_t Size() override { return int64_t(bytes.size()); }
  bool Truncate(int64_t size) override {
    // Resizing also works upwards, in which case the new bytes are zero.
    bytes.resize(size_t(size));
    return true;
  }
  bool Rewrite(int64_t offset, const void* data, int64_t count) override {
    // Changes only bytes already written and does not extend the output. With 2048 bytes, 8 bytes
    // at offset 2040 are accepted because they end exactly at the end, and 9 bytes are refused.
    if (offset < 0 || offset + count > int64_t(bytes.size())) return false;
    std::memcpy(bytes.data() + offset, data, size_t(count));
    return true;
  }
  bool Flush() override { return true; }
  std::vector<uint8_t> bytes;
};

// One parsed pack of the output.
struct TPack {
  // The sector is also the pack's index in the list from ParsePacks, so a cell's firstSector can
  // be used directly to look up its navigation pack.
  uint32_t sector;
  uint8_t streamId;  // 0xBF for a navigation pack
  uint8_t subId;     // first payload byte of private stream 1
  uint16_t pesLength;
  uint8_t ptsDtsFlags;
  bool pstd;
  std::vector<uint8_t> payload;  // after the PES header (and for private stream 1 including sub-id)
  uint32_t padding;              // bytes of a padding packet after the PES packet
  double scrSeconds;
};

// Reads the output one 2048-byte sector at a time, one pack per sector. A navigation pack is
// recorded with its sector and clock only; for other packs the PES header is taken apart and the
// payload copied.
std::vector<TPack> ParsePacks(const std::vector<uint8_t>& b) {
  std::vector<TPack> packs;
  EXPECT_EQ(b.size() % 2048, 0u);
  for (size_t s = 0; s * 2048 < b.size(); ++s) {
    const uint8_t* p = b.data() + s * 2048;
    TPack pack{};
    pack.sector = uint32_t(s);
    // Collects the 33-bit clock base from five bytes, stepping over the marker bits between its
    // parts: bits 32 to 30 and 29 to 28 from byte 4, then 8, 5, 2, 8 and 5 bits. The finer
    // extension is not read, so scrSeconds is exact to 1/90000 second.
    const uint64_t base = (uint64_t((p[4] >> 3) & 7) << 30) | (uint64_t(p[4] & 3) << 28) | (uint64_t(p[5]) << 20) |
                          (uint64_t(p[6] >> 3) << 15) | (uint64_t(p[6] & 3) << 13) | (uint64_t(p[7]) << 5) |
                          (p[8] >> 3);
    pack.scrSeconds = double(base) / 90000;
    // The pack header takes 14 bytes. What follows is either a system header (0xBB), which here
    // marks a navigation pack, or a PES packet.
    const uint8_t* pes = p + 14;
    if (pes[3] == 0xBB) {
      pack.streamId = 0xBF;
      packs.push_back(pack);
      continue;
    }
    pack.streamId = pes[3];
    pack.pesLength = uint16_t((pes[4] << 8) | pes[5]);
    pack.ptsDtsFlags = pes[7] >> 6;
    const uint8_t headerLength = pes[8];
    // Each time stamp takes 5 bytes: flags 3 means PTS and DTS, 2 means PTS alone. The extension
    // byte comes right after them, and its bit 0x10 announces the P-STD buffer field. It is looked
    // at only when the header says that there is an extension.
    const uint8_t* ext = pes + 9 + (pack.ptsDtsFlags == 3 ? 10 : pack.ptsDtsFlags == 2 ? 5 : 0);
    pack.pstd = (pes[7] & 1) && (ext[0] & 0x10);
    const uint8_t* payload = pes + 9 + headerLength;
    // The PES length counts from the byte after the length field, and that field ends 6 bytes into
    // the packet.
    const uint8_t* end = pes + 6 + pack.pesLength;
    pack.payload.assign(payload, end);
    if (pack.streamId == 0xBD && !pack.payload.empty()) pack.subId = pack.payload[0];
    const size_t used = size_t(end - p);
    // Space left in the sector has to be filled by one padding packet that reaches exactly to its
    // end. With 2000 bytes used, padding is 48 and the packet's own length field says 42, as its 6
    // header bytes are not counted there.
    if (used < 2048) {
      EXPECT_EQ(end[3], 0xBE) << "sector " << s;
      pack.padding = uint32_t(2048 - used);
      EXPECT_EQ(((end[4] << 8) | end[5]) + 6, int(pack.padding));
    }
    packs.push_back(pack);
  }
  return packs;
}

// Keeps the packs of one stream in file order. Audio and sub-pictures share id 0xBD, so a test
// using both would have to tell them apart by subId.
std::vector<TPack> Only(const std::vector<TPack>& packs, uint8_t streamId) {
  std::vector<TPack> r;
  for (const TPack& p : packs)
    if (p.streamId == streamId) r.push_back(p);
  return r;
}

// A synthetic output: streams 0 video, 1 audio (codec chosen), 2 sub-pictures.
class TSyntheticMux {
public:
  explicit TSyntheticMux(TDvdCodec audioCodec = TDvdCodec::Ac3, const std::string& standard = "pal",
                         std::function<void(const TMenuPage&, TNavHighlight&)> highlight = {}) {
    TDvdMuxStream v{0, 0xC0, false, TDvdMediaType::Video, TDvdCodec::Mpeg2Video, 0, 0, 0, ""};
    TDvdMuxStream a{1, 0x80, false, TDvdMediaType::Audio, audioCodec, 2, 48000, 448000, "en"};
    TDvdMuxStream s{2, 0x20, false, TDvdMediaType::Subtitle, TDvdCodec::SubPicture, 0, 0, 0, "de"};
    // A packet's streamIndex refers to this order: 0 for video, 1 for audio, 2 for sub-pictures.
    // The helpers below pass these numbers.
    streams = {v, a, s};
    mux = CreateDvdMuxOutput();
    TDvdMuxOutputParameters parameters;
    parameters.standard = standard;
    parameters.collection = &collection;
    parameters.firstVobPath = dir / "VTS_01_1.VOB";
    parameters.videoDurationUs = 10'000'000;
    parameters.pageHighlight = std::move(highlight);
    // The header is written in the constructor, so a test can send packets at once. An empty
    // highlight callback is allowed here; the menu tests pass their own.
    EXPECT_EQ(mux->WriteHeader(parameters, streams, sink), 0);
  }

  void Video(int64_t dts, uint8_t type, int64_t gopTime, uint32_t size, int16_t vob = 1, uint8_t cell = 1) {
    TDvdPacketSideInfo side;
    side.kind = TDvdPacketKind::Video;
    side.streamId = 0xC0;
    side.fileId = vob;
    side.chapter = cell;
    side.pictureType = type;
    side.gopTime = gopTime;
    Add(dts + (type == 3 ? 0 : 3600), dts, 3600, 0, side, size);
  }
  // The default duration is that of an AC-3 frame: 1536 samples at 48 kHz are 32 ms or 2880 ticks.
  // At 448 kbit/s such a frame has the 1792 bytes that the tests use.
  void Audio(int64_t pts, uint32_t size, int32_t duration = 2880, int16_t vob = 1) {
    TDvdPacketSideInfo side;
    side.kind = TDvdPacketKind::Audio;
    side.streamId = 0x80;
    side.fileId = vob;
    side.chapter = 1;
    Add(pts, pts, duration, 1, side, size);
  }
  // A page makes the unit a menu highlight, for which the muxer asks the pageHighlight callback
  // for buttons. Without one it is an ordinary subtitle.
  void SubPicture(int64_t pts, uint32_t size, TMenuPage* page = nullptr) {
    TDvdPacketSideInfo side;
    side.menuPage = page;
    side.kind = TDvdPacketKind::SubPicture;
    side.streamId = 0x20;
    side.fileId = 1;
    side.chapter = 1;
    Add(pts, pts, 90000, 2, side, size);
  }
  // WriteTrailer writes out what is still buffered, so the sink is complete only after it. Tests
  // that expect the trailer to throw call it directly instead.
  std::vector<TPack> Finish() {
    EXPECT_EQ(mux->WriteTrailer(), 0);
    return ParsePacks(sink.bytes);
  }

  testsupport::TTempDir dir;
  std::vector<TDvdMuxStream> streams;
  TVobuCollection collection;
  TMemorySink sink;
  // Declared after the folder, the collection and the sink, so the muxer is destroyed before the
  // things it was given to work with.
  std::unique_ptr<IDvdMuxOutput> mux;

private:
  void Add(int64_t pts, int64_t dts, int32_t duration, int32_t stream, const TDvdPacketSideInfo& side,
           uint32_t size) {
    // The packet carries a pointer to its side information. A deque keeps its elements in place
    // when more are appended, so earlier pointers stay valid; a vector could move them.
    m_sides.push_back(side);
    std::vector<uint8_t> bytes(size);
    // The counter runs on from packet to packet, modulo 256, so the bytes differ from place to
    // place and are the same in each run.
    for (uint32_t i = 0; i < size; ++i) bytes[i] = uint8_t(m_counter++);
    TDvdMuxPacket p;
    p.pts = pts;
    p.dts = dts;
    p.duration = duration;
    p.streamIndex = stream;
    p.data = bytes;
    p.sideInfo = &m_sides.back();
    mux->WritePacket(p);
  }
  std::deque<TDvdPacketSideInfo> m_sides;
  uint32_t m_counter = 0;
};

TEST(DvdMuxPacks, SmallPicturesShareAPackAndVobuEndSplitsLargeTails) {
  struct TCase {
    const char* name;
    // The case sizes add up to the payloads: 5000 + 300 + 300 = 5600 bytes, less 2012 and 2025,
    // leaves 1563. The other cases pick the tail of a single picture so that it lies on either
    // side of the limit between one pack and two.
    std::vector<uint32_t> pictures;  // I picture first
    std::vector<uint32_t> videoPayloads;
  };
  // Room: 2012 with PTS, DTS and P-STD, then 2025 without time stamps.
  const TCase cases[] = {
      {"two small pictures stay buffered behind the I picture's tail", {5000, 300, 300}, {2012, 2025, 1563}},
      {"2011 bytes at the end take one pack", {2012 + 2025 + 2011}, {2012, 2025, 2011}},
      {"2012 bytes at the end take two packs", {2012 + 2025 + 2012}, {2012, 2025, 1006, 1006}},
      {"2025 bytes at the end take two packs", {2012 + 2025 + 2025}, {2012, 2025, 1012, 1013}},
  };
  for (const TCase& c : cases) {
    TSyntheticMux m;
    int64_t dts = 0;
    for (size_t i = 0; i < c.pictures.size(); ++i, dts += 3600) m.Video(dts, i == 0 ? 1 : 2, 0, c.pictures[i]);
    const auto video = Only(m.Finish(), 0xE0);
    std::vector<uint32_t> sizes;
    for (const TPack& p : video) sizes.push_back(uint32_t(p.payload.size()));
    EXPECT_EQ(sizes, c.videoPayloads) << c.name;
    ASSERT_FALSE(video.empty());
    EXPECT_EQ(video[0].ptsDtsFlags, 3) << c.name;
    EXPECT_TRUE(video[0].pstd) << c.name;
    for (size_t i = 1; i < video.size(); ++i) EXPECT_EQ(video[i].ptsDtsFlags, 0) << c.name;
  }
}

TEST(DvdMuxPacks, Ac3FramesCarryFrameCountsAndFirstAccessUnit) {
  TSyntheticMux m;
  m.Video(0, 1, 0, 3000);
  // Three frames of 1792 bytes, 5376 in all. The packs take 2013 and 2016 of them, and the last
  // takes the remaining 1347.
  for (int k = 0; k < 3; ++k) m.Audio(3600 + k * 2880, 1792);
  const auto audio = Only(m.Finish(), 0xBD);
  // 5376 bytes: a first pack of 2013 (P-STD) with frames 1 and 2 starting, then 2016, then the flush.
  ASSERT_EQ(audio.size(), 3u);
  // The four bytes compared next are the sub-stream id, the number of frames starting in the pack,
  // and the two-byte position of the first of them, counted from 1. A pointer of 0 means that no
  // frame starts there.
  EXPECT_TRUE(audio[0].pstd);
  EXPECT_EQ(std::vector<uint8_t>(audio[0].payload.begin(), audio[0].payload.begin() + 4),
            (std::vector<uint8_t>{0x80, 2, 0x00, 0x01}));
  // The payload includes those four bytes, hence the + 4. Frame 2 starts at byte 1792, so this
  // pack holds its first 221 bytes and leaves 1571 for the next.
  EXPECT_EQ(audio[0].payload.size(), 2013u + 4);
  EXPECT_EQ(audio[1].ptsDtsFlags, 2);
  // Second pack: the 1571 bytes left of frame 2, then frame 3 starts (pointer 1572).
  EXPECT_EQ(std::vector<uint8_t>(audio[1].payload.begin(), audio[1].payload.begin() + 4),
            (std::vector<uint8_t>{0x80, 1, 0x06, 0x24}));
  // Final pack: only the tail of frame 3: no frame starts there, so neither a count nor a PTS.
  EXPECT_EQ(audio[2].ptsDtsFlags, 0);
  EXPECT_EQ(std::vector<uint8_t>(audio[2].payload.begin(), audio[2].payload.begin() + 4),
            (std::vector<uint8_t>{0x80, 0, 0x00, 0x00}));
  EXPECT_GT(audio[2].padding, 0u);
  EXPECT_EQ(m.collection.statistics.audioPackCount, 3u);
}

TEST(DvdMuxPacks, DtsFramesFillPacksWhole) {
  TSyntheticMux m(TDvdCodec::Dts);
  m.Video(0, 1, 0, 3000);
  // Two frames of 1006 bytes make 2012, one short of the 2013 that the first pack holds, so that
  // pack ends in a single zero byte and needs no padding packet. The third frame gets a pack of
  // its own, and no frame is split.
  for (int k = 0; k < 3; ++k) m.Audio(3600 + k * 960, 1006, 960);
  const auto audio = Only(m.Finish(), 0xBD);
  ASSERT_EQ(audio.size(), 2u);
  EXPECT_EQ(std::vector<uint8_t>(audio[0].payload.begin(), audio[0].payload.begin() + 4),
            (std::vector<uint8_t>{0x88, 2, 0x00, 0x01}));
  EXPECT_EQ(audio[0].payload.size(), 4u + 2013);
  EXPECT_EQ(audio[0].payload.back(), 0x00);
  EXPECT_EQ(audio[0].padding, 0u);
  EXPECT_EQ(std::vector<uint8_t>(audio[1].payload.begin(), audio[1].payload.begin() + 4),
            (std::vector<uint8_t>{0x88, 1, 0x00, 0x01}));
  EXPECT_EQ(audio[1].payload.size(), 4u + 1006);
  EXPECT_GT(audio[1].padding, 0u);

  TSyntheticMux wrong(TDvdCodec::Dts);
  wrong.Video(0, 1, 0, 3000);
  wrong.Audio(3600, 1007, 960);
  // A frame one byte longer is refused, but not when the packet is handed over: the exception
  // comes from WriteTrailer.
  EXPECT_THROW(wrong.mux->WriteTrailer(), EOrvAssertion);
}

TEST(DvdMuxPacks, SubPictureUnitsAvoidTinyRests) {
  TSyntheticMux m;
  m.Video(0, 1, 0, 3000);
  m.SubPicture(3600, 10);    // first pack of the stream: PTS, P-STD, room 2016
  // The 5 bytes left over would be too few for a padding packet, whose header alone takes 6. Split
  // evenly, each half has 1007 bytes and leaves ample room for padding.
  m.SubPicture(7200, 2014);  // room 2019 would leave 5 bytes: split in two
  const auto sp = Only(m.Finish(), 0xBD);
  ASSERT_EQ(sp.size(), 3u);
  EXPECT_EQ(sp[0].subId, 0x20);
  EXPECT_TRUE(sp[0].pstd);
  EXPECT_EQ(sp[0].payload.size(), 1u + 10);
  // The small unit is not joined with the next one: its pack holds 10 bytes and the other 2006 are
  // padding.
  EXPECT_EQ(sp[0].padding, 2016u - 10);
  EXPECT_EQ(sp[1].payload.size(), 1u + 1007);
  EXPECT_EQ(sp[1].ptsDtsFlags, 2);
  EXPECT_FALSE(sp[1].pstd);
  EXPECT_EQ(sp[2].payload.size(), 1u + 1007);
  // The second half continues the same unit, so only the first half carries a PTS.
  EXPECT_EQ(sp[2].ptsDtsFlags, 0);
  EXPECT_EQ(m.collection.statistics.subPicturePackCount, 3u);
  EXPECT_EQ(m.collection.SubPictureCount(), 1u);
  EXPECT_EQ(m.collection.SubPictureAttributes(0), (std::array<uint8_t, 6>{1, 0, 'd', 'e', 0, 0}));
}

TEST(DvdMuxPacks, LpcmIsRefused) {
  // The stream is accepted by WriteHeader, which the fixture checks, and the audio packet is taken
  // as well. The refusal comes as an exception from WriteTrailer.
  TSyntheticMux m(TDvdCodec::PcmS16Be);
  m.Video(0, 1, 0, 3000);
  m.Audio(3600, 1920);
  EXPECT_THROW(m.mux->WriteTrailer(), EOrvAssertion);
}

TEST(DvdMuxPacks, NewVobRestartsScrAndResendsPstd) {
  TSyntheticMux m;
  for (int k = 0; k < 4; ++k) {
    const int16_t vob = k < 2 ? 1 : 2;
    m.Video(k * 43200, 1, k ? 43200 : 0, 6000, vob);
    m.Audio(k * 43200 + 3600, 1792, 2880, vob);
  }
  const auto packs = m.Finish();
  ASSERT_EQ(m.collection.cells.size(), 2u);
  const TCell& second = *m.collection.cells[1];
  EXPECT_EQ(second.vobNumber, 2);
  // The cells follow each other without a gap: the last sector of one is directly before the first
  // sector of the next.
  EXPECT_EQ(m.collection.cells[0]->lastSector + 1, second.firstSector);
  // The second VOB's navigation pack starts the SCR again; its first video and audio packs carry P-STD.
  const TPack& nav = packs[second.firstSector];
  EXPECT_EQ(nav.streamId, 0xBF);
  EXPECT_EQ(nav.scrSeconds, 0.0);
  // The pack just before has a clock well above zero, which shows that the zero is a restart and
  // not a clock that never moved.
  EXPECT_GT(packs[second.firstSector - 1].scrSeconds, 0.01);
  bool videoPstd = false, audioPstd = false;
  for (size_t s = second.firstSector; s < packs.size(); ++s) {
    // The search runs from the second VOB's first sector to the end of the output, so a P-STD
    // field found here cannot come from the first VOB.
    if (packs[s].streamId == 0xE0 && !videoPstd) videoPstd = packs[s].pstd;
    if (packs[s].streamId == 0xBD && packs[s].pstd) audioPstd = true;
  }
  EXPECT_TRUE(videoPstd);
  EXPECT_TRUE(audioPstd);
}

TEST(DvdMuxPacks, StandardTextIsExact) {
  struct TCase {
    const char* standard;
    uint32_t frameRate;
    uint32_t denominator;
  };
  // The text is compared with its case: "ntsc" selects the NTSC values, while "NTSC" gets the same
  // 25 / 1 as "pal".
  for (const TCase c : {TCase{"ntsc", 30, 100}, TCase{"NTSC", 25, 1}, TCase{"pal", 25, 1}}) {
    TVobuCollection collection;
    TMemorySink sink;
    testsupport::TTempDir dir;
    // TDvdMux is created directly and not through CreateDvdMuxOutput, because the test reads its
    // frame rate fields, which it reaches through the class itself. An empty stream list is enough
    // for the header.
    TDvdMux mux(0);
    TDvdMuxOutputParameters parameters;
    parameters.standard = c.standard;
    parameters.collection = &collection;
    parameters.firstVobPath = dir / "VTS_01_1.VOB";
    ASSERT_EQ(mux.WriteHeader(parameters, {}, sink), 0);
    EXPECT_EQ(mux.frameRate, c.frameRate) << c.standard;
    EXPECT_EQ(mux.rateDenominator, c.denominator) << c.standard;
  }
}

TEST(DvdMuxPacks, HeaderFailsWithoutCollectionOrSpillFolder) {
  testsupport::TTempDir dir;
  TMemorySink sink;
  std::vector<std::string> errors;
  // Both failures use the same muxer, so a failed WriteHeader does not stop a second attempt. Each
  // one logs a single error.
  auto mux = CreateDvdMuxOutput();
  mux->OnLog = [&](const void*, TSeverity s, std::string_view fmt, std::span<const TFormatArg> args) {
    if (s == TSeverity::EVT_ERROR) errors.push_back(FormatOrRaw(fmt, args));
  };
  TDvdMuxOutputParameters parameters;
  parameters.firstVobPath = dir / "VTS_01_1.VOB";
  EXPECT_LT(mux->WriteHeader(parameters, {}, sink), 0);
  TVobuCollection collection;
  parameters.collection = &collection;
  // The spill file is created next to the first VOB. The folder "gone" does not exist, so creating
  // it fails, and the message must name the file.
  parameters.firstVobPath = dir / "gone" / "VTS_01_1.VOB";
  EXPECT_LT(mux->WriteHeader(parameters, {}, sink), 0);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[1].find("Muxer.Tmp"), std::string::npos);
  EXPECT_EQ(mux->WriteTrailer(), 0);  // no header: nothing to do
}

// SCR and video buffer model ------------------------------------------------------------------

TEST(DvdMuxBufferModel, ScrJumpOverflowAndHoldBack) {
  // The model counts its clock in 27 MHz units, 300 for each 90 kHz tick, and advances by one pack
  // period for each pack. The expected values are therefore given in whole multiples of P.
  constexpr double P = TGopBuffer::PackPeriod;
  TVobuCollection collection;
  {
    TGopBuffer b(collection);
    b.frameDuration = 3600;
    // NextScr returns the clock for the pack about to be written and then moves it on by one
    // period, so scr afterwards is already that of the following pack.
    EXPECT_DOUBLE_EQ(b.NextScr(90000), 0);  // exactly one second ahead: no jump
    EXPECT_DOUBLE_EQ(b.scr, P);
    // More than 90000 ticks behind: jumps to time - 90000 + one frame, in whole pack periods.
    const double expected = double(std::llround((200000.0 + 3600 - 90000) * 300 / P)) * P;
    // In numbers: 200000 + 3600 - 90000 = 113600 ticks, or 34080000 units of 27 MHz, rounded to
    // the nearest whole number of pack periods.
    EXPECT_DOUBLE_EQ(b.NextScr(200000), expected);
    EXPECT_DOUBLE_EQ(b.scr, expected + P);
  }
  {
    TGopBuffer b(collection);
    // The picture leaves so late that nothing drains during the test. The buffer holds 0x3A000 =
    // 237568 bytes, or 232 KB: filling it exactly is no overflow, and the next byte is one of size
    // 1.
    b.AddPicture(1'000'000'000, 0x3A000 + 1);
    b.FeedVideoBuffer(0x3A000);
    EXPECT_EQ(collection.statistics.overflowCount, 0u);
    b.FeedVideoBuffer(1);
    EXPECT_EQ(collection.statistics.overflowCount, 1u);
    EXPECT_EQ(collection.statistics.largestOverflow, 1u);
  }
  struct TCase {
    const char* name;
    uint32_t level;
    std::vector<uint32_t> sizes;  // pictures leaving at 10000, 20000, ... ticks
    int64_t scrPacks;             // SCR afterwards, in pack periods
  };
  const TCase cases[] = {
      {"fill below the level: SCR stays", TGopBuffer::HoldBackLevel, {100000, 120000}, 0},
      {"opening level is lower", TGopBuffer::OpenHoldBackLevel, {100000, 120000}, std::llround(10000 * 300 / P)},
      {"walks until the fill is below the level", TGopBuffer::HoldBackLevel, {30000, 30000, 200000},
       std::llround(20000 * 300 / P)},
  };
  for (const TCase& c : cases) {
    TGopBuffer b(collection);
    int64_t leave = 10000;
    for (uint32_t s : c.sizes) {
      b.AddPicture(leave, s);
      // The fill is set by hand, as if the pictures had already been delivered in full. HoldBack
      // then moves the clock to the time at which enough pictures have left. In the third case
      // 260000 falls to 230000 at tick 10000 and to 200000 at 20000, where it stops.
      b.bufferFill += s;
      leave += 10000;
    }
    b.HoldBack(c.level);
    EXPECT_DOUBLE_EQ(b.scr, double(c.scrPacks) * P) << c.name;
  }
  {
    // A picture leaving with less in the buffer than its size is an underflow.
    TVobuCollection stats;
    TGopBuffer b(stats);
    b.AddPicture(0, 5000);
    b.bufferFill = 3000;
    // The picture is due at time 0 and needs 5000 bytes, but only 3000 are there. The shortfall of
    // 2000 is recorded and the fill ends at 0 instead of going negative.
    b.NextScr(0);
    EXPECT_EQ(stats.statistics.underflowCount, 1u);
    EXPECT_EQ(stats.statistics.largestUnderflow, 2000u);
    EXPECT_EQ(b.bufferFill, 0);
  }
}

}  // namespace

namespace {

TEST(VobuCollection, AttributesControlsAndTotals) {
  TVobuCollection c;
  EXPECT_EQ(c.DurationMs(), 0);
  EXPECT_EQ(c.FrameCount(), 0);
  TDvdMuxStream ac3{0, 0x80, false, TDvdMediaType::Audio, TDvdCodec::Ac3, 6, 48000, 448000, "ENG"};
  TDvdMuxStream dts{1, 0x81, false, TDvdMediaType::Audio, TDvdCodec::Dts, 2, 48000, 768000, "f"};
  EXPECT_TRUE(c.SetAudioStream(ac3, 0x80));
  EXPECT_FALSE(c.SetAudioStream(ac3, 0x80));  // same number: not counted twice
  EXPECT_TRUE(c.SetAudioStream(dts, 0x81));
  EXPECT_EQ(c.audioStreamCount, 2u);
  // The second byte is the channel count less one: 5 for six channels, 1 for two. "ENG" is stored
  // as the lower-case letters e and n, and the 4 in the first byte says that a language is given.
  // The coding mode sits in the top three bits, 6 for DTS below.
  EXPECT_EQ(c.AudioAttributes(0), (std::array<uint8_t, 8>{4, 5, 'e', 'n', 0, 0, 0, 0}));
  EXPECT_EQ(c.AudioAttributes(1), (std::array<uint8_t, 8>{6 * 32, 1, 0, 0, 0, 0, 0, 0}));  // one letter: no language
  EXPECT_EQ(c.AudioAttributes(2), (std::array<uint8_t, 8>{}));
  // The high byte is 0x80 for a stream that exists plus its number, so stream 1 gives 0x81. A
  // stream that was never set gives 0.
  EXPECT_EQ(c.AudioStreamControl(1), 0x8100);
  EXPECT_EQ(c.AudioStreamControl(2), 0);
  EXPECT_EQ(c.SubPictureStreamControl(3), 0u);
  c.subPictures[3].present = true;
  c.subPictures[3].displays = {true, false, true, true};
  // One byte for each entry in displays, holding the stream number 3 where the entry is set and 0
  // where it is not. The top bit marks the stream as present: 0x80 + 3, 0, 3, 3.
  EXPECT_EQ(c.SubPictureStreamControl(3), 0x83000303u);
  c.AddVobu(TVobuData{1, 0, 1, 3600, 3600 + 45000});
  c.AddVobu(TVobuData{1, 20, 1, 48600, 48600 + 45000});
  // The duration is the end time of the last VOBU, 93600 ticks or 1040 ms, so the 3600 ticks
  // before the first picture are included. The frame count covers only the two VOBUs: 2 x 45000 /
  // 3600 = 25.
  EXPECT_DOUBLE_EQ(c.DurationMs(), 93600.0 / 90);
  EXPECT_EQ(c.FrameCount(), 25);
  c.Clear();
  EXPECT_EQ(c.audioStreamCount, 0u);
  EXPECT_EQ(c.Count(), 0u);
  EXPECT_TRUE(c.subPictures[3].present);  // sub-picture settings survive a clear
}

TEST(DvdMuxPacks, ChaptersPastNinetyNineJoinTheLastCell) {
  TSyntheticMux m;
  std::vector<std::string> warnings;
  m.mux->OnLog = [&](const void*, TSeverity s, std::string_view fmt, std::span<const TFormatArg> args) {
    if (s == TSeverity::EVT_WARNING) warnings.push_back(FormatOrRaw(fmt, args));
  };
  for (int k = 0; k < 105; ++k) m.Video(k * 43200, 1, k ? 43200 : 0, 3000, 1, uint8_t(k + 1));
  m.Finish();
  EXPECT_EQ(m.collection.cells.size(), 99u);
  // The last cell takes chapters 99 to 105, seven VOBUs. The six chapters without a cell of their
  // own cause one warning together.
  EXPECT_EQ(m.collection.cells.back()->vobuCount, 7u);
  EXPECT_EQ(warnings.size(), 1u);
}

}  // namespace

namespace {

struct TNavRead {
  pci_t pci;
  dsi_t dsi;
};

std::vector<TNavRead> NavPacks(const std::vector<uint8_t>& bytes) {
  std::vector<TNavRead> r;
  for (const TPack& p : ParsePacks(bytes)) {
    if (p.streamId != 0xBF) continue;
    TNavRead n;
    // The libdvdread readers take a pointer to non-const bytes, hence the cast. They unpack the
    // big-endian fields, so the tests can compare plain numbers.
    uint8_t* at = const_cast<uint8_t*>(bytes.data()) + size_t(p.sector) * 2048;
    navRead_PCI(&n.pci, at + NV_PCK::Pci);
    navRead_DSI(&n.dsi, at + NV_PCK::Dsi);
    r.push_back(n);
  }
  return r;
}

TEST(DvdMuxNavigation, SinglePictureVobuAtCellEndShowsHalfASecondOnlyOnAMenuPage) {
  // A menu page's still picture stays about half a second per VOBU; a title's last picture lasts one
  // picture, so that the title's VOBUs add up to its pictures.
  int pageObject = 0;
  // The page is only an address that the muxer passes on, and there is no TMenuPage behind it. The
  // callback must not follow the pointer, and the one used here does not look at it.
  TMenuPage* page = reinterpret_cast<TMenuPage*>(&pageObject);
  const TNavButton button{1, 100, 300, 50, 120, false, 1, 1, 1, 1, {0x30, 0x02, 0, 0, 0, 1, 0, 0}};
  // Twelve PAL frames are 43200 ticks or 0.48 seconds; fourteen NTSC frames of 3003 are 42042
  // ticks or 0.47 seconds.
  for (auto [standard, still] : {std::pair<const char*, uint32_t>{"pal", 12 * 3600}, {"ntsc", 14 * 3003}}) {
    for (bool menu : {false, true}) {
      TSyntheticMux m(TDvdCodec::Ac3, standard, [&](const TMenuPage&, TNavHighlight& h) { h.buttons = {button}; });
      m.Video(0, 1, 0, 3000);
      if (menu) m.SubPicture(7200, 500, page);
      for (int k = 1; k < 12; ++k) m.Video(k * 3600, 2, k * 3600, 500);
      m.Video(43200, 1, 43200, 3000);
      m.Finish();
      const auto navs = NavPacks(m.sink.bytes);
      ASSERT_EQ(navs.size(), 2u) << standard;
      EXPECT_EQ(navs[0].pci.pci_gi.vobu_e_ptm - navs[0].pci.pci_gi.vobu_s_ptm, 43200u) << standard;
      EXPECT_EQ(navs[1].pci.pci_gi.vobu_e_ptm - navs[1].pci.pci_gi.vobu_s_ptm, menu ? still : 3600u)
          << standard << (menu ? " menu" : " title");
      // The first reference picture ends where the following picture begins.
      if (!menu) {
        EXPECT_EQ(navs[0].dsi.dsi_gi.vobu_1stref_ea, 2u);  // the I picture's tail shares pack 2 with the P pictures
      }
      EXPECT_EQ(navs[1].dsi.dsi_gi.vobu_1stref_ea, 0u);  // no picture follows
    }
  }
}

TEST(DvdMuxNavigation, MenuPageButtonsGoIntoTheHighlight) {
  int pageObject = 0;
  TMenuPage* page = reinterpret_cast<TMenuPage*>(&pageObject);
  const TMenuPage* asked = nullptr;
  TNavButton button{1, 100, 300, 50, 120, false, 2, 2, 1, 2, {0x30, 0x02, 0, 0, 0, 1, 0, 0}};
  TSyntheticMux m(TDvdCodec::Ac3, "pal", [&](const TMenuPage& p, TNavHighlight& h) {
    asked = &p;
    // Counting values show where each byte ends up: the first four form the word 0x00010203 that
    // is read back below.
    for (int i = 0; i < 24; ++i) h.colours[i] = uint8_t(i);
    h.buttons = {button, button};
  });
  m.Video(0, 1, 0, 3000);
  m.SubPicture(7200, 500, page);
  m.Video(43200, 1, 43200, 3000);
  m.Finish();
  EXPECT_EQ(asked, page);
  EXPECT_EQ(m.collection.cells[0]->highlightPage, page);
  const auto navs = NavPacks(m.sink.bytes);
  ASSERT_EQ(navs.size(), 2u);
  for (const TNavRead& n : navs) {  // the page stays on for the following VOBU
    const hl_gi_t& hl = n.pci.hli.hl_gi;
    EXPECT_EQ(hl.hli_ss, 1);
    // An end time of all ones means that the highlight has no end of its own.
    EXPECT_EQ(hl.hli_e_ptm, 0xFFFFFFFFu);
    EXPECT_EQ(hl.btn_se_e_ptm, 0xFFFFFFFFu);
    EXPECT_EQ(hl.btngr_ns, 1u);
    EXPECT_EQ(hl.btn_ns, 2);
    EXPECT_EQ(hl.nsl_btn_ns, 2);
    EXPECT_EQ(n.pci.hli.btn_colit.btn_coli[0][0], 0x00010203u);
    // Index 1 is the second button. Looking at it, and not at the first, also checks that entries
    // after the first are written at the right place.
    EXPECT_EQ(n.pci.hli.btnit[1].x_end, 300u);
    EXPECT_EQ(n.pci.hli.btnit[1].cmd.bytes[5], 1);
  }
  // Highlight from the unit's PTS: one frame after the first VOBU's start.
  EXPECT_EQ(navs[0].pci.hli.hl_gi.hli_s_ptm, navs[0].pci.pci_gi.vobu_s_ptm + 3600);
}

TEST(DvdMuxNavigation, RealMenuPageButtonsAsLibdvdreadReadsThem) {
  TDVD_Menu_collection menu(true);
  // Five titles at four per page leave title 5 alone on the second page, which therefore has three
  // buttons: the title and two arrows.
  ASSERT_EQ(menu.BuildPages({"One", "Two", "Three", "Four", "Five"}), 2);
  TMenuPage* page = menu.GetPage(1);
  page->BuildHighlight();
  // Here the real FillNavHighlight is the callback, so the page's own rectangles and commands go
  // through the muxer and are read back by libdvdread. The page is real as well and must outlive
  // Finish.
  TSyntheticMux m(TDvdCodec::Ac3, "pal", FillNavHighlight);
  m.Video(0, 1, 0, 3000);
  m.SubPicture(7200, 500, page);
  m.Finish();
  const auto navs = NavPacks(m.sink.bytes);
  ASSERT_EQ(navs.size(), 1u);
  const hli_t& hli = navs[0].pci.hli;
  ASSERT_EQ(hli.hl_gi.btn_ns, 3);  // title 5, previous and next page
  EXPECT_EQ(hli.btn_colit.btn_coli[0][0], 0x8860FFF0u);  // group 0: selection colours and contrasts
  EXPECT_EQ(hli.btn_colit.btn_coli[0][1], 0x88A0FFF0u);  // action colours and contrasts
  const btni_t& title = hli.btnit[0];
  // The lone title has the same rectangle as the first button of any page at four entries per page
  // on PAL, because its row does not depend on how many titles the page has.
  EXPECT_EQ(std::vector<unsigned>({title.x_start, title.x_end, title.y_start, title.y_end}),
            std::vector<unsigned>({82, 99, 140, 157}));
  EXPECT_EQ(std::vector<unsigned>({title.up, title.down, title.left, title.right}), std::vector<unsigned>({1, 1, 2, 3}));
  EXPECT_EQ(title.auto_action_mode, 0u);  // selected without starting; Enter starts it
  const uint8_t jumpToTitle5[8] = {0x30, 0x06, 0x00, 0x08, 0x00, 0xC0, 0x00, 0x00};  // 2 pages: PGC 2 + 2 + 4
  EXPECT_EQ(0, std::memcmp(title.cmd.bytes, jumpToTitle5, 8));
  // The arrows turn the page when selected, highlighting its first title (SetHL_BTNN 1, LinkPGCN).
  const uint8_t turnToPage1[8] = {0x56, 0x04, 0x00, 0x00, 0x04, 0x00, 0x00, 0x02};
  for (int arrow : {1, 2}) {  // previous page: PGC 2; next page from the last: back to page 1
    EXPECT_EQ(hli.btnit[arrow].auto_action_mode, 1u) << arrow;
    EXPECT_EQ(0, std::memcmp(hli.btnit[arrow].cmd.bytes, turnToPage1, 8)) << arrow;
  }
}

}  // namespace
