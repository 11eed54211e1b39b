// The dvd_mux output end to end: program streams made by ffmpeg, demuxed into packets with side
// information, multiplexed into VOBs and checked by ffmpeg, ffprobe, mpeg2desc, dvdauthor and
// libdvdread.

#include "IFO/mux/U_DVDMux_50.h"

#include "Common/U_Exceptions.h"
#include "NavPackCheck.h"
#include "PsDemux.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <memory>
#include <sstream>
#include <unistd.h>

namespace {

using namespace testsupport;
namespace fs = std::filesystem;

// A plain file as the VOB output; optionally fails every write once `failAfter` bytes are written.
class TFileSink : public IDvdByteSink {
public:
  // The default of -1 means no limit, since Write tests for a limit of zero or more.
  explicit TFileSink(const fs::path& path, int64_t failAfter = -1) : m_failAfter(failAfter) {
    m_file = std::fopen(path.c_str(), "w+b");
  }
  ~TFileSink() override {
    if (m_file) std::fclose(m_file);
  }
  // Near the limit it writes what still fits and returns that smaller count, as a full disk would.
  // With a limit of 300000 and 299008 bytes written, a 2048-byte write stores 992 bytes; later
  // ones store 0.
  int64_t Write(const void* data, int64_t count) override {
    if (m_failAfter >= 0 && m_written + count > m_failAfter) count = std::max<int64_t>(0, m_failAfter - m_written);
    const int64_t n = int64_t(std::fwrite(data, 1, size_t(count), m_file));
    m_written += n;
    return n;
  }
  int64_t Size() override { return m_written; }
  // The stdio buffer is flushed first because ftruncate works on the descriptor and knows nothing
  // of buffered bytes.
  bool Truncate(int64_t size) override { return std::fflush(m_file) == 0 && ftruncate(fileno(m_file), size) == 0; }
  // Overwrites bytes in place and leaves m_written alone. The position goes back to the end even
  // after a failure, because Write appends wherever the stream stands.
  bool Rewrite(int64_t offset, const void* data, int64_t count) override {
    const bool ok = std::fseek(m_file, offset, SEEK_SET) == 0 && std::fwrite(data, 1, size_t(count), m_file) == size_t(count);
    return std::fseek(m_file, 0, SEEK_END) == 0 && ok;
  }
  bool Flush() override { return std::fflush(m_file) == 0; }

private:
  std::FILE* m_file = nullptr;
  int64_t m_written = 0;
  int64_t m_failAfter;
};

// What one run leaves behind for the checks: the collection the multiplexer fills, its time stamp
// error count and log messages other than informational ones.
struct TMuxResult {
  TVobuCollection collection;
  uint32_t timeStampErrors = 0;
  std::vector<std::string> warnings;
};

// Drives one whole run: header, packets in input order, trailer. It returns void because the
// ASSERT macros need that, and a failed ASSERT leaves this helper but not the calling test.
void Mux(const TDemuxedStream& input, const fs::path& vob, const std::string& standard, TMuxResult& result,
         int64_t spillLimit, IDvdByteSink& sink) {
  auto mux = CreateDvdMuxOutput(spillLimit);
  mux->OnLog = [&](const void*, TSeverity severity, std::string_view fmt, std::span<const TFormatArg> args) {
    if (severity != TSeverity::EVT_INFO) result.warnings.push_back(FormatOrRaw(fmt, args));
  };
  TDvdMuxOutputParameters parameters;
  parameters.standard = standard;
  parameters.collection = &result.collection;
  parameters.firstVobPath = vob;
  parameters.videoDurationUs = input.videoDurationUs;
  // The collection gets the whole nominal rate, 30 for ntsc, although the source runs at
  // 30000/1001.
  result.collection.SetFps(standard == "ntsc" ? 30 : 25);
  ASSERT_EQ(mux->WriteHeader(parameters, input.streams, sink), 0);
  for (const auto& p : input.packets) mux->WritePacket(p->packet);
  ASSERT_EQ(mux->WriteTrailer(), 0);
  // Read after the trailer, so errors found while the last packets are written out count too.
  result.timeStampErrors = mux->TimeStampErrorCount();
}

// Writes to a plain file. The sink is closed on return, so the caller can read the finished VOB at
// once.
void Mux(const TDemuxedStream& input, const fs::path& vob, const std::string& standard, TMuxResult& result,
         int64_t spillLimit = TAvPacketInterleaver::DefaultMemoryLimit) {
  TFileSink sink(vob);
  Mux(input, vob, standard, result, spillLimit, sink);
}

using testsupport::ProbePackets;
using testsupport::TProbedPacket;

// Sorted times relative to the first one: of every packet's PTS, of key packets only, or of DTS.
enum class TTimes { Pts, KeyPts, Dts };
// Removes the start offset so that two files can be compared by their spacing alone. Packets with
// a negative PTS are left out, but DTS values are taken as they are.
std::vector<int64_t> Steps(const std::vector<TProbedPacket>& packets, TTimes which) {
  std::vector<int64_t> t;
  for (const TProbedPacket& p : packets) {
    if (which == TTimes::Dts) t.push_back(p.dts);
    else if (p.pts >= 0 && (which == TTimes::Pts || p.key)) t.push_back(p.pts);
  }
  std::sort(t.begin(), t.end());
  // Runs from the back so that t[0] keeps its value until last: 100, 140, 180 becomes 0, 40, 80.
  // Going forward would zero t[0] first and leave the rest unshifted.
  for (size_t i = t.size(); i-- > 0;) t[i] -= t[0];
  return t;
}

// The parameter is the standard's name; it selects picture size, rate and the ffmpeg target.
class DvdMuxEndToEnd : public ::testing::TestWithParam<std::string> {};

TEST_P(DvdMuxEndToEnd, FfmpegProgramStreamBecomesValidVob) {
  const std::string standard = GetParam();
  TTempDir dir;
  const fs::path source = dir / "source.mpg";
  const std::string size = standard == "ntsc" ? "720x480" : "720x576";
  const std::string rate = standard == "ntsc" ? "30000/1001" : "25";
  GenerateWithFfmpeg({"-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=" + rate, "-f", "lavfi", "-i",
                      "sine=frequency=440:sample_rate=48000", "-t", "6", "-target", standard + "-dvd", "-aspect",
                      "4:3", "-b:v", "3000k", source.string()});
  // The mark is in 90 kHz ticks: 3 * 90000 = 270000 is 3 seconds, half of the 6 second source,
  // which leads to the two cells expected below.
  const TDemuxedStream input = DemuxProgramStream(source, 3 * 90000);
  ASSERT_GT(input.packets.size(), 100u);

  const fs::path out = dir / "VIDEO_TS";
  fs::create_directories(out);
  const fs::path vob = out / "VTS_01_1.VOB";
  TMuxResult result;
  Mux(input, vob, standard, result);
  EXPECT_EQ(result.timeStampErrors, 0u);
  EXPECT_TRUE(result.warnings.empty());
  // The spill file sits beside the VOB and must be gone once the multiplexer has been destroyed.
  EXPECT_FALSE(fs::exists(out / "Muxer.Tmp"));

  // The collection: every sector accounted for, two cells (a chapter mark at 3 s).
  const TVobuCollection& c = result.collection;
  ASSERT_GT(c.Count(), 5u);
  // lastSector is a zero-based index, hence the + 1: a last sector of 999 means 1000 sectors, or
  // 2048000 bytes.
  EXPECT_EQ(int64_t(c.lastSector + 1) * 2048, int64_t(fs::file_size(vob)));
  EXPECT_EQ(c.writtenBytes, int64_t(fs::file_size(vob)));
  EXPECT_EQ(c.cells.size(), 2u);
  EXPECT_EQ(c.audioStreamCount, 1u);
  EXPECT_EQ(c.AudioAttributes(0)[0], 4);  // AC-3 with a language
  EXPECT_GT(c.statistics.audioPackCount, 0u);
  EXPECT_EQ(c.statistics.overflowCount, 0u);
  EXPECT_NEAR(c.DurationMs(), 6000, 700);

  // Decodes cleanly.
  const TCommandResult decode = RunCommand({"ffmpeg", "-nostdin", "-v", "error", "-i", vob.string(), "-map", "0", "-f", "null", "-"});
  EXPECT_EQ(decode.exitCode, 0);
  EXPECT_EQ(decode.output, "");

  // Same packets, same presentation steps.
  auto in = ProbePackets(source);
  auto got = ProbePackets(vob);
  // Video pictures carry a PTS at each key picture, so key pictures and decoding times are compared.
  EXPECT_EQ(got["video"].size(), in["video"].size());
  EXPECT_EQ(got["audio"].size(), in["audio"].size());
  EXPECT_EQ(Steps(got["video"], TTimes::KeyPts), Steps(in["video"], TTimes::KeyPts));
  EXPECT_EQ(Steps(got["video"], TTimes::Dts), Steps(in["video"], TTimes::Dts));
  EXPECT_EQ(Steps(got["audio"], TTimes::Pts), Steps(in["audio"], TTimes::Pts));

  // Program-stream syntax.
  const TCommandResult desc = RunCommand({"bash", "-c", "mpeg2desc < \"$1\"", "mpeg2desc", vob.string()});
  EXPECT_EQ(desc.output.find("unknown hdr"), std::string::npos) << desc.output.substr(0, 2000);

  // Navigation packs and time map.
  const TNavReport nav = CheckNavigation(ReadWholeFile(vob), c, input.frameDuration);
  // Ties the file to the collection: one navigation pack for each VOBU recorded.
  EXPECT_EQ(nav.navPacks, c.Count());
  EXPECT_EQ(nav.problems, "");

  // An authoring tool accepts the VOB as input.
  const TCommandResult author = RunCommand({"dvdauthor", "-o", (dir / "authored").string(), "-t", "-v",
                                            standard + "+4:3", "-a", "ac3+en", vob.string()});
  EXPECT_EQ(author.exitCode, 0) << author.output;
  // Warnings are searched for in the text as well, because a zero exit code alone would not reveal
  // them.
  EXPECT_EQ(author.output.find("WARN"), std::string::npos) << author.output;
  EXPECT_EQ(author.output.find("ERR"), std::string::npos) << author.output;
}

INSTANTIATE_TEST_SUITE_P(Standards, DvdMuxEndToEnd, ::testing::Values("pal", "ntsc"));

// The source is generated and demuxed once for the whole suite. Tests share s_input and must leave
// it unchanged; one that alters packets has to demux its own copy.
class DvdMuxOutputs : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    s_dir = std::make_unique<TTempDir>();
    const fs::path source = *s_dir / "source.mpg";
    GenerateWithFfmpeg({"-f", "lavfi", "-i", "testsrc=size=720x576:rate=25", "-f", "lavfi", "-i",
                        "sine=frequency=440:sample_rate=48000", "-t", "4", "-target", "pal-dvd", "-aspect", "4:3",
                        "-b:v", "3000k", source.string()});
    s_input = std::make_unique<TDemuxedStream>(DemuxProgramStream(source));
  }
  // The input is released before the directory that holds its source file.
  static void TearDownTestSuite() {
    s_input.reset();
    s_dir.reset();
  }
  static std::unique_ptr<TTempDir> s_dir;
  static std::unique_ptr<TDemuxedStream> s_input;
};
std::unique_ptr<TTempDir> DvdMuxOutputs::s_dir;
std::unique_ptr<TDemuxedStream> DvdMuxOutputs::s_input;

TEST_F(DvdMuxOutputs, SpillLimitZeroIsByteIdenticalAndLeavesNoSpillFile) {
  TTempDir dir;
  TMuxResult unlimited, spilled;
  // 1 << 40 bytes is far more than this short stream needs, so this run stays in memory, while the
  // limit of 0 below makes the other one spill.
  Mux(*s_input, dir / "memory.vob", "pal", unlimited, int64_t(1) << 40);
  Mux(*s_input, dir / "spilled.vob", "pal", spilled, 0);
  const std::string a = ReadWholeFile(dir / "memory.vob");
  // Guards the comparison below, which two empty files would also pass.
  EXPECT_GT(a.size(), 100000u);
  // EXPECT_TRUE on the comparison keeps the binary contents out of the failure output, where
  // EXPECT_EQ would print both strings.
  EXPECT_TRUE(a == ReadWholeFile(dir / "spilled.vob"));
  EXPECT_FALSE(fs::exists(dir / "Muxer.Tmp"));
}

// The sink runs full at 300000 bytes, and the short write must surface as an EOrvFileError that
// speaks of a full disk. A spill limit of 0 makes sure a spill file is in use when that happens.
TEST_F(DvdMuxOutputs, ShortWriteFailsAndRemovesSpillFile) {
  TTempDir dir;
  TVobuCollection collection;
  // Declared outside the block below, so it outlives the multiplexer that writes to it.
  TFileSink sink(dir / "VTS_01_1.VOB", 300000);
  {
    auto mux = CreateDvdMuxOutput(0);
    TDvdMuxOutputParameters parameters;
    parameters.collection = &collection;
    parameters.firstVobPath = dir / "VTS_01_1.VOB";
    ASSERT_EQ(mux->WriteHeader(parameters, s_input->streams, sink), 0);
    bool spillSeen = false;
    bool failed = false;
    try {
      for (const auto& p : s_input->packets) {
        mux->WritePacket(p->packet);
        // Checked after each packet because the file may be empty again later. file_size throws
        // when the file is missing, so Muxer.Tmp must exist from the first packet on.
        spillSeen = spillSeen || fs::file_size(dir / "Muxer.Tmp") > 0;
      }
      // Inside the try as well, since buffered data may reach the sink's limit only when the
      // trailer drains it.
      mux->WriteTrailer();
    } catch (const EOrvFileError& e) {
      failed = true;
      EXPECT_NE(std::string(e.what()).find("disk full"), std::string::npos);
    }
    EXPECT_TRUE(spillSeen);
    EXPECT_TRUE(failed);
    // The file must survive the exception itself; removal is expected when the multiplexer is
    // destroyed at the end of this block, which the check after it confirms.
    EXPECT_TRUE(fs::exists(dir / "Muxer.Tmp"));
  }
  EXPECT_FALSE(fs::exists(dir / "Muxer.Tmp"));
}

// Splitting the output into parts must change no byte: the parts joined in order equal the VOB
// written as a single file.
TEST_F(DvdMuxOutputs, SegmentedPartsHoldTheSameBytes) {
  TTempDir dir;
  TMuxResult single, parts;
  Mux(*s_input, dir / "single.vob", "pal", single);
  TFileCluster cluster;
  cluster.SetPath((dir / "VIDEO_TS").string());
  // 200 sectors of 2048 bytes, so a part may hold at most 409600 bytes, which is small enough for
  // this stream to need more than one.
  constexpr int64_t partCapacity = 200 * 2048;
  cluster.SetupDvdOutput(1, false, partCapacity);
  {
    TClusterByteSink sink(cluster);
    Mux(*s_input, dir / "VIDEO_TS" / "VTS_01_1.VOB", "pal", parts, TAvPacketInterleaver::DefaultMemoryLimit, sink);
  }
  std::string joined;
  for (int k = 1; k <= 9; ++k) {
    const fs::path part = dir / "VIDEO_TS" / ("VTS_01_" + std::to_string(k) + ".VOB");
    // Parts are numbered without gaps, so the first missing one ends the joining.
    if (!fs::exists(part)) break;
    EXPECT_LE(fs::file_size(part), uint64_t(partCapacity));
    joined += ReadWholeFile(part);
  }
  // Proves that a split took place; without a second part the comparison would say nothing about
  // segmentation.
  EXPECT_GT(fs::file_size(dir / "VIDEO_TS" / "VTS_01_2.VOB"), 0u);
  EXPECT_TRUE(joined == ReadWholeFile(dir / "single.vob"));
  EXPECT_EQ(parts.collection.writtenBytes, int64_t(joined.size()));
}

TEST_F(DvdMuxOutputs, TwoSourceFilesBecomeTwoVobs) {
  // The second file's packets follow the first's in time, as the conversion hands them over.
  TDemuxedStream input = DemuxProgramStream(*s_dir / "source.mpg");
  TDemuxedStream second = DemuxProgramStream(*s_dir / "source.mpg");
  // Converts microseconds to 90 kHz ticks: 4000000 us * 9 / 100 = 360000 ticks, which is 4
  // seconds.
  const int64_t shift = input.videoDurationUs * 9 / 100;
  for (auto& p : second.packets) {
    p->packet.pts += shift;
    p->packet.dts += shift;
    // The changed file id is what marks the start of a new source; the shifted times alone would
    // read as one continuous stream.
    p->side.fileId = 2;
    // Ownership passes to `input`, leaving null pointers in second.packets, so that list must not
    // be used afterwards.
    input.packets.push_back(std::move(p));
  }
  input.videoDurationUs *= 2;
  TTempDir dir;
  const fs::path vob = dir / "VTS_01_1.VOB";
  TMuxResult result;
  Mux(input, vob, "pal", result);
  const TVobuCollection& c = result.collection;
  // No chapter mark was set, so the two cells come from the change of source file alone.
  ASSERT_EQ(c.cells.size(), 2u);
  EXPECT_EQ(c.cells[0]->vobNumber, 1);
  EXPECT_EQ(c.cells[1]->vobNumber, 2);
  const TNavReport nav = CheckNavigation(ReadWholeFile(vob), c, input.frameDuration);
  EXPECT_EQ(nav.problems, "");
  // Each VOB has its own time line: decoded alone each is clean, and the second keeps the first's
  // audio-video distance (its audio is not left on the title's time line).
  const std::string bytes = ReadWholeFile(vob);
  // The second cell's first sector is also the number of sectors before it, so multiplied by 2048
  // it is the byte offset where the second VOB begins.
  const size_t split = size_t(c.cells[1]->firstSector) * 2048;
  WriteTextFile(dir / "vob1.vob", bytes.substr(0, split));
  WriteTextFile(dir / "vob2.vob", bytes.substr(split));
  std::map<std::string, int64_t> firstPts[2];
  for (int k = 0; k < 2; ++k) {
    const fs::path part = dir / ("vob" + std::to_string(k + 1) + ".vob");
    const TCommandResult decode =
        RunCommand({"ffmpeg", "-nostdin", "-v", "error", "-i", part.string(), "-map", "0", "-f", "null", "-"});
    EXPECT_EQ(decode.output, "") << k;
    auto probed = ProbePackets(part);
    // -1 means no time seen yet. The loops look for the smallest PTS because packets come in
    // decoding order, where the first need not be the earliest shown.
    int64_t video = -1, audio = -1;
    for (const TProbedPacket& p : probed["video"])
      if (p.pts >= 0 && (video < 0 || p.pts < video)) video = p.pts;
    for (const TProbedPacket& p : probed["audio"])
      if (p.pts >= 0 && (audio < 0 || p.pts < audio)) audio = p.pts;
    firstPts[k]["distance"] = audio - video;
  }
  // Only the distances are compared: audio at 500 and video at 400 matches audio at 900 and video
  // at 800, both 100 ticks apart.
  EXPECT_EQ(firstPts[0]["distance"], firstPts[1]["distance"]);
}
}  // namespace
