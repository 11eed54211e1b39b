// A title's video encoded in chunks, read back from the disc with independent tools: the video
// stream as ffmpeg takes it out of the VOB, a buffer model of our own over its pictures, the
// pictures decoded back, lsdvd over the folder.
//
// The sources carry a counter: bit b of the picture number is a white or black block in the top
// band, so that a lost or repeated picture shows in the decoded sequence.

#include "ConversionFixtures.h"
#include "conversion/U_AvConverter.h"
#include "conversion/U_DiscJob.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>

namespace {

namespace fs = std::filesystem;
using convtest::TLogCapture;
using testsupport::TTempDir;

constexpr int kCounterBits = 10;
constexpr int kBandHeight = 64;

struct TCounterSource {
  int width = 720, height = 576;
  std::string rate = "25";
  int pictures = 130;
  int grain = 0;        // noise amplitude (luma steps)
  int jumpAt = -1;      // picture from which the grain is `jumpGrain`
  int jumpGrain = 0;
};

// Writes the counter pictures as raw YUV 4:2:0 and has ffmpeg store them losslessly.
void MakeCounterSource(const fs::path& file, const TCounterSource& s) {
  const fs::path raw = file.string() + ".yuv";
  {
    std::ofstream out(raw, std::ios::binary);
    std::mt19937 random(7);
    std::vector<uint8_t> luma(size_t(s.width) * s.height), chroma(size_t(s.width / 2) * (s.height / 2));
    const int blockWidth = s.width / kCounterBits;
    for (int n = 0; n < s.pictures; ++n) {
      const int grain = s.jumpAt >= 0 && n >= s.jumpAt ? s.jumpGrain : s.grain;
      std::uniform_int_distribution<int> noise(-grain, grain);
      for (int y = 0; y < s.height; ++y)
        for (int x = 0; x < s.width; ++x) {
          int value;
          if (y < kBandHeight)
            value = (n >> std::min(x / blockWidth, kCounterBits - 1)) & 1 ? 235 : 16;
          else
            value = 60 + (x + y + 4 * n) % 120 + (grain > 0 ? noise(random) : 0);
          luma[size_t(y) * s.width + x] = static_cast<uint8_t>(std::clamp(value, 16, 235));
        }
      out.write(reinterpret_cast<const char*>(luma.data()), std::streamsize(luma.size()));
      for (int plane = 0; plane < 2; ++plane) {
        for (size_t i = 0; i < chroma.size(); ++i)
          chroma[i] = static_cast<uint8_t>(128 + (plane == 0 ? 1 : -1) * (grain > 0 ? noise(random) / 2 : 0));
        out.write(reinterpret_cast<const char*>(chroma.data()), std::streamsize(chroma.size()));
      }
    }
  }
  testsupport::GenerateWithFfmpeg({"-f", "rawvideo", "-pix_fmt", "yuv420p", "-s",
                                   std::to_string(s.width) + "x" + std::to_string(s.height), "-r", s.rate, "-i",
                                   raw.string(), "-c:v", "ffv1", file.string()});
  fs::remove(raw);
}

// The counter of every picture of a VOB as ffmpeg decodes them (each coded picture once).
std::vector<int> DecodedCounters(const fs::path& vob, const fs::path& work, int height) {
  const fs::path gray = work / "decoded.gray";
  const auto run = testsupport::RunCommand({"ffmpeg", "-v", "error", "-y", "-i", vob.string(), "-map", "0:v",
                                            "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "gray",
                                            gray.string()});
  EXPECT_EQ(run.exitCode, 0) << run.output;
  const std::string bytes = testsupport::ReadWholeFile(gray);
  const int width = 720;
  std::vector<int> counters;
  const size_t pictureSize = size_t(width) * height;
  const int blockWidth = width / kCounterBits;
  for (size_t at = 0; at + pictureSize <= bytes.size(); at += pictureSize) {
    int counter = 0;
    for (int b = 0; b < kCounterBits; ++b) {
      int sum = 0, count = 0;
      for (int y = 36; y < kBandHeight - 4; ++y)  // inside the band also when letterboxed
        for (int x = b * blockWidth + 12; x < (b + 1) * blockWidth - 12; ++x, ++count)
          sum += static_cast<uint8_t>(bytes[at + size_t(y) * width + x]);
      if (sum > 128 * count) counter |= 1 << b;
    }
    counters.push_back(counter);
  }
  return counters;
}

// One coded picture of an MPEG-2 video stream, with the headers before it.
struct TCodedPicture {
  int64_t bits = 0;
  int type = 0;
  int temporalReference = 0;
  bool topFieldFirst = false, repeatFirstField = false;
  bool startsGroup = false, closedGroup = false;
};

struct TVideoStream {
  int64_t maxRate = 0;     // bit/s, from the sequence header
  int64_t bufferBits = 0;  // from the sequence header
  double frameRate = 0;
  std::vector<TCodedPicture> pictures;
};

// Cuts an elementary stream at its pictures; sequence and group headers count with the picture after them.
TVideoStream ParseVideoStream(const std::string& es) {
  static constexpr double kRates[] = {0, 24000.0 / 1001, 24, 25, 30000.0 / 1001, 30, 50, 60000.0 / 1001, 60};
  TVideoStream stream;
  const auto byte = [&](size_t i) { return i < es.size() ? static_cast<uint8_t>(es[i]) : uint8_t(0); };
  size_t unitStart = 0;
  bool headerPending = false, groupPending = false, closedPending = false;
  const auto close = [&](size_t at) {
    if (!stream.pictures.empty() && at > unitStart) stream.pictures.back().bits += int64_t(at - unitStart) * 8;
    unitStart = at;
  };
  for (size_t i = 0; i + 4 <= es.size(); ++i) {
    if (byte(i) != 0 || byte(i + 1) != 0 || byte(i + 2) != 1) continue;
    const uint8_t code = byte(i + 3);
    const size_t p = i + 4;
    if (code == 0xB3 || code == 0xB8) {
      if (!headerPending) close(i);
      headerPending = true;
      if (code == 0xB3) {
        stream.maxRate = ((int64_t(byte(p + 4)) << 10) | (byte(p + 5) << 2) | (byte(p + 6) >> 6)) * 400;
        stream.bufferBits = (((byte(p + 6) & 0x1F) << 5) | (byte(p + 7) >> 3)) * 16384;
        stream.frameRate = kRates[std::min(byte(p + 3) & 0x0F, 8)];
      } else {
        groupPending = true;
        closedPending = (byte(p + 3) & 0x40) != 0;
      }
    } else if (code == 0x00) {
      if (!headerPending) close(i);
      // The bits before the first picture's unit belong to it.
      if (stream.pictures.empty()) unitStart = 0;
      headerPending = false;
      TCodedPicture picture;
      picture.temporalReference = (byte(p) << 2) | (byte(p + 1) >> 6);
      picture.type = (byte(p + 1) >> 3) & 7;
      picture.startsGroup = groupPending;
      picture.closedGroup = closedPending;
      groupPending = false;
      stream.pictures.push_back(picture);
    } else if (code == 0xB5 && (byte(p) >> 4) == 8 && !stream.pictures.empty()) {
      stream.pictures.back().topFieldFirst = (byte(p + 3) & 0x80) != 0;
      stream.pictures.back().repeatFirstField = (byte(p + 3) & 0x02) != 0;
    } else if (code == 0xB7) {
      close(i);
    }
  }
  close(es.size());
  return stream;
}

TVideoStream VideoStreamOf(const fs::path& vob, const fs::path& work) {
  const fs::path es = work / "video.m2v";
  const auto run = testsupport::RunCommand(
      {"ffmpeg", "-v", "error", "-y", "-i", vob.string(), "-map", "0:v", "-c", "copy", "-f", "mpeg2video", es.string()});
  EXPECT_EQ(run.exitCode, 0) << run.output;
  return ParseVideoStream(testsupport::ReadWholeFile(es));
}

struct TBufferReport {
  int underflows = 0;
  int64_t worstDeficit = 0;
  int firstUnderflow = -1;
};

// The DVD's variable-rate buffer (vbv_delay 0xFFFF) from `start` bits: it fills at the maximum rate up
// to its size; a picture's bits leave it when it decodes; the next decodes a picture period later,
// three fields after a picture that repeats its first field.
TBufferReport RunBufferModel(const TVideoStream& s, int64_t start) {
  TBufferReport report;
  const double field = 1.0 / (2 * s.frameRate);
  double level = double(start);
  for (size_t i = 0; i < s.pictures.size(); ++i) {
    const TCodedPicture& picture = s.pictures[i];
    if (double(picture.bits) > level) {
      ++report.underflows;
      report.worstDeficit = std::max(report.worstDeficit, int64_t(double(picture.bits) - level));
      if (report.firstUnderflow < 0) report.firstUnderflow = int(i);
    }
    level = std::max(0.0, level - double(picture.bits));
    level = std::min(double(s.bufferBits), level + double(s.maxRate) * field * (picture.repeatFirstField ? 3 : 2));
  }
  return report;
}

// Field order in display order: a picture's top field comes first when the picture before it ended on
// a bottom field (it lasted two fields with the top one first, or three with the bottom one first).
int FieldOrderBreaks(const TVideoStream& s) {
  std::vector<TCodedPicture> display;
  std::vector<TCodedPicture> group;
  const auto flush = [&] {
    std::sort(group.begin(), group.end(),
              [](const TCodedPicture& a, const TCodedPicture& b) { return a.temporalReference < b.temporalReference; });
    display.insert(display.end(), group.begin(), group.end());
    group.clear();
  };
  for (const TCodedPicture& picture : s.pictures) {
    if (picture.startsGroup) flush();
    group.push_back(picture);
  }
  flush();
  int breaks = 0;
  for (size_t i = 1; i < display.size(); ++i)
    breaks += display[i].topFieldFirst != (display[i - 1].topFieldFirst != display[i - 1].repeatFirstField);
  return breaks;
}

// Converts `source` as the only title of `conv`, without a menu, into `folder`.
bool ConvertAsOnlyTitle(AvConverter& conv, const fs::path& source, const fs::path& folder) {
  conv.IfoParameters().menuPresent = false;
  conv.Output().SetPath(folder.string() + "/");
  Tav_titleset* ts = conv.AddTitleset("Counter");
  TFileCluster input;
  input.OpenInput(source.string());
  return ts->AddFile(input, AV_TIME_NONE) != nullptr && ConvertAllTitlesets(conv);
}

struct TChunkCase {
  const char* name;
  TCounterSource source;
  int groupsPerChunk = 2;
  int64_t chunkStartLevel = 0;  // 0: the usual choice
  bool expectReencoded = false;
  int warmUpGroups = kWarmUpGroups;
};

void PrintTo(const TChunkCase& c, std::ostream* os) { *os << c.name; }

class ChunkedVideo : public ::testing::TestWithParam<TChunkCase> {};

TEST_P(ChunkedVideo, JoinsKeepEveryPictureTheBufferAndTheFieldOrder) {
  const TChunkCase& c = GetParam();
  TTempDir dir;
  const fs::path source = dir / "counter.mkv";
  MakeCounterSource(source, c.source);

  TLogCapture log;
  AvConverter conv;
  conv.OnLog = log.Handler();
  conv.GroupsPerChunk = c.groupsPerChunk;
  conv.ChunkStartLevel = c.chunkStartLevel;
  conv.WarmUpGroups = c.warmUpGroups;
  ASSERT_TRUE(ConvertAsOnlyTitle(conv, source, dir.path())) << log.All();
  EXPECT_GE(conv.VideoChunks, 4) << log.All();
  if (c.expectReencoded) {
    EXPECT_GT(conv.ReencodedChunks.load(), 0);
    EXPECT_NE(log.All().find("encoded again from a buffer level"), std::string::npos) << log.All();
  }
  EXPECT_EQ(log.Count(TSeverity::EVT_WARNING), 0) << log.All();

  const fs::path vob = dir / "VTS_01_1.VOB";
  const TVideoStream stream = VideoStreamOf(vob, dir.path());
  ASSERT_EQ(int(stream.pictures.size()), c.source.pictures);
  ASSERT_GT(stream.maxRate, 0);
  ASSERT_GT(stream.bufferBits, 0);
  const TBufferReport buffer = RunBufferModel(stream, stream.bufferBits * 3 / 4);
  EXPECT_EQ(buffer.underflows, 0) << "first at picture " << buffer.firstUnderflow << ", worst by "
                                  << buffer.worstDeficit << " bits";
  EXPECT_EQ(FieldOrderBreaks(stream), 0);

  // Every chunk's first group is closed and says so.
  int groups = 0;
  for (const TCodedPicture& picture : stream.pictures) {
    if (!picture.startsGroup) continue;
    if (groups % c.groupsPerChunk == 0) {
      EXPECT_TRUE(picture.closedGroup) << "group " << groups;
    }
    ++groups;
  }

  std::vector<int> expected(size_t(c.source.pictures));
  for (int n = 0; n < c.source.pictures; ++n) expected[size_t(n)] = n;
  EXPECT_EQ(DecodedCounters(vob, dir.path(), c.source.height), expected);

  const auto lsdvd = testsupport::RunCommand({"lsdvd", "-x", dir.path().string()});
  EXPECT_EQ(lsdvd.exitCode, 0) << lsdvd.output;
}

// The title's video on its own, at a set bit rate: the chunks' encoders together keep the bit rate
// one encoder keeps, and the pictures' quality.
TEST(ChunkedVideoRate, ChunksSpendTheBitsOfOneEncoder) {
  TTempDir dir;
  TCounterSource source;
  source.grain = 12;
  source.pictures = 3 * kGroupsPerChunk * 13;
  MakeCounterSource(dir / "grain.mkv", source);
  int64_t sizes[2] = {};
  for (int chunked = 0; chunked < 2; ++chunked) {
    SCOPED_TRACE(chunked ? "chunks" : "one encoder");
    const fs::path out = dir / (chunked ? "chunks" : "one");
    fs::create_directories(out);
    TLogCapture log;
    AvConverter conv;
    conv.OnLog = log.Handler();
    conv.GroupsPerChunk = chunked ? kGroupsPerChunk : 0;
    conv.Pal = true;
    conv.SetDvdProfile();
    conv.SetVideoBitRate(4000000);
    Tav_titleset* ts = conv.AddTitleset("Grain");
    TFileCluster input;
    input.OpenInput((dir / "grain.mkv").string());
    ASSERT_NE(ts->AddFile(input, AV_TIME_NONE), nullptr);
    conv.Settings().displayAspect = 4.f / 3;
    conv.Settings().frameRateNum = 25;
    conv.Settings().frameRateDen = 1;
    ts->VobuCollection().SetFps(25);
    conv.Output().SetPath(out.string() + "/");
    conv.Output().SetupDvdOutput(1, false);
    ASSERT_TRUE(conv.OpenOutput()) << log.All();
    ASSERT_EQ(conv.ConvertTitleset(0), 0) << log.All();
    // A file this short is cut into chunks of half the usual length.
    EXPECT_EQ(conv.VideoChunks, chunked ? 6 : 0);
    sizes[chunked] = conv.EncodedVideoBytes;
  }
  const double seconds = source.pictures / 25.0;
  EXPECT_NEAR(double(sizes[0]) * 8 / seconds, 4000000, 400000);
  EXPECT_NEAR(double(sizes[1]) / double(sizes[0]), 1.0, 0.03) << sizes[1] << " bytes in chunks, " << sizes[0];
}

// Progress counts the pictures every chunk has encoded, not only those the multiplexer reached:
// before the first chunk is written, its groups have been counted already.
TEST(ChunkedVideoProgress, CountsThePicturesOfEveryChunkBeforeTheyAreWritten) {
  TTempDir dir;
  const fs::path source = dir / "counter.mkv";
  TCounterSource counter;
  counter.pictures = 260;  // long enough for a first chunk of two groups
  MakeCounterSource(source, counter);
  std::mutex lock;
  std::vector<int64_t> progress;  // source bytes done, as reported
  int reportsBeforeWriting = -1;  // progress reports before the first picture was written
  TLogCapture log;
  AvConverter conv;
  conv.OnLog = log.Handler();
  conv.GroupsPerChunk = 2;
  conv.OnProgress = [&](const AvConverter*, int64_t done, int64_t, int64_t) {
    std::lock_guard guard(lock);
    progress.push_back(done);
  };
  conv.OnStatus = [&](const AvConverter*, const std::string&) {
    std::lock_guard guard(lock);
    if (reportsBeforeWriting < 0) reportsBeforeWriting = int(progress.size());
  };
  ASSERT_TRUE(ConvertAsOnlyTitle(conv, source, dir.path())) << log.All();
  ASSERT_GE(conv.VideoChunks, 2) << log.All();
  ASSERT_FALSE(progress.empty());
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  ASSERT_GE(reportsBeforeWriting, 2);
  EXPECT_GT(progress[size_t(reportsBeforeWriting) - 1], progress.front());
  EXPECT_GT(progress.back(), progress[size_t(reportsBeforeWriting) - 1]);
}

TCounterSource Grainy(int jumpAt) {
  TCounterSource s;
  s.grain = 12;
  s.jumpAt = jumpAt;
  s.jumpGrain = 60;
  return s;
}

TCounterSource Film() {
  TCounterSource s;
  s.height = 480;
  s.rate = "24000/1001";
  s.pictures = 120;
  s.grain = 6;
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Sources, ChunkedVideo,
    ::testing::Values(TChunkCase{"CleanPal", TCounterSource{}},
                      // The grain jumps seven pictures before the join at picture 52.
                      TChunkCase{"GrainyPalJumpBeforeJoin", Grainy(45)},
                      TChunkCase{"NtscFilmPulldown", Film()},
                      // Every chunk starts cold assuming a full buffer, so joins fail the check and are
                      // encoded again.
                      TChunkCase{"JoinsEncodedAgain", Grainy(45), 2, 1835008, true, 0}),
    [](const ::testing::TestParamInfo<TChunkCase>& info) { return std::string(info.param.name); });

}  // namespace
