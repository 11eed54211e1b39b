// The overlapping stages of a title set's conversion write the same DVD folder, byte for byte, as
// the same job run one stage after another on one thread, and as the same job confined to one
// processor (its codecs then decode and scale on one thread each).
#include "ConversionFixtures.h"
#include "VobSubPair.h"
#include "Common/U_Exceptions.h"
#include "IFO/mux/U_DVDMux_50.h"
#include "conversion/U_AvConverter.h"
#include "conversion/U_DiscJob.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFile>
#include <QGuiApplication>

#include <algorithm>
#include <map>
#include <thread>

#include <sched.h>

namespace {

using convtest::TLogCapture;
using testsupport::TTempDir;

void EnsureGuiApplication() {  // subtitle text is drawn with the application's fonts
  if (QCoreApplication::instance()) return;
  static int argc = 1;
  static char name[] = "test_conversion";
  static char* argv[] = {name, nullptr};
  static QGuiApplication app(argc, argv);
}

std::string Lavfi(const std::string& source, double seconds) {
  return source + ":duration=" + std::to_string(seconds);
}

// The MD5 of every file of the DVD folder, by name.
std::map<std::string, std::string> FolderSums(const std::filesystem::path& folder) {
  std::map<std::string, std::string> sums;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    QFile file(QString::fromStdString(entry.path().string()));
    if (!file.open(QIODevice::ReadOnly)) continue;
    QCryptographicHash hash(QCryptographicHash::Md5);
    hash.addData(&file);
    sums[entry.path().filename().string()] = hash.result().toHex().toStdString();
  }
  return sums;
}

void AddSubtitleFile(Tav_titleset& ts, const std::string& path) {
  TSttFile* subtitle = ts.NewSubtitleFile();
  subtitle->SetFileName(QString::fromStdString(path));
  ASSERT_GT(subtitle->Load(), 0) << path;
  for (int n = 0; n < subtitle->StreamCount(); ++n) subtitle->SetDiscardStream(n, false);
}

struct TSource {
  std::string name;
  std::vector<std::string> ffmpegArguments;  // output file appended
  bool indexCutOff = false;                   // an AVI cut off before its index
};

struct TCase {
  std::string name;
  std::vector<TSource> titles;  // one source per title
  bool subtitles = false;       // a SubRip file and a VobSub pair on the first title
  int32_t groupsPerChunk = kGroupsPerChunk;
  int64_t chunkStartLevel = 0;  // bits a chunk after the first assumes; 0 for the usual choice
  bool unreadablePicture = false;  // a chunk finds a picture its decoder cannot read
  int32_t warmUpGroups = kWarmUpGroups;
};

// With several processors, the chunks of an indexed source (MKV, MP4, an AVI with its whole index)
// decode their own pictures by seeking in it; other sources are decoded in one piece, whose pictures
// the chunks share.
bool Indexed(const TSource& source) {
  return source.name.ends_with(".mkv") || source.name.ends_with(".mp4") ||
         (source.name.ends_with(".avi") && !source.indexCutOff);
}

// Zeroes the JPEG data of picture `index` of an MJPEG file: its packet stays, but the decoder gives
// no picture for it.
void MakeJpegPictureUnreadable(const std::filesystem::path& file, int index) {
  std::string data = testsupport::ReadWholeFile(file);
  size_t start = std::string::npos;
  for (int k = 0, at = 0; k <= index; ++k, at = int(start) + 3) start = data.find("\xFF\xD8\xFF", size_t(at));
  ASSERT_NE(start, std::string::npos);
  const size_t end = data.find("\xFF\xD9", start);
  ASSERT_NE(end, std::string::npos);
  std::fill(data.begin() + std::ptrdiff_t(start), data.begin() + std::ptrdiff_t(end + 2), '\0');
  testsupport::WriteTextFile(file, data);
}

// Runs `body` on a thread allowed on one processor only, as `taskset -c` confines a process: every
// thread it starts, the codecs' included, inherits that.
void OnOneProcessor(const std::function<void()>& body) {
  std::thread pinned([&body] {
    cpu_set_t allowed, one;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    int first = 0;
    while (!CPU_ISSET(first, &allowed)) ++first;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    ASSERT_EQ(AvailableProcessors(), 1);
    body();
  });
  pinned.join();
}

// Runs the whole job (conversion, IFO and BUP files) and returns the folder's sums.
std::map<std::string, std::string> RunJob(const TCase& c, const std::filesystem::path& sources, bool pipelined,
                                          const std::filesystem::path& out, std::string& log) {
  TLogCapture capture;
  AvConverter conv;
  conv.OnLog = capture.Handler();
  conv.Pipelined = pipelined;
  conv.GroupsPerChunk = c.groupsPerChunk;
  conv.ChunkStartLevel = c.chunkStartLevel;
  conv.WarmUpGroups = c.warmUpGroups;
  conv.IfoParameters().menuPresent = false;
  std::filesystem::create_directories(out);
  conv.Output().SetPath(out.string() + "/");
  for (const TSource& source : c.titles) {
    Tav_titleset* ts = conv.AddTitleset(source.name);
    TFileCluster input;
    input.OpenInput((sources / source.name).string());
    EXPECT_NE(ts->AddFile(input, AV_TIME_NONE), nullptr) << source.name;
    for (int i = 0; i < ts->StreamCount(); ++i) ts->InputStream(i)->Discard = false;
  }
  if (c.subtitles) {
    Tav_titleset& first = *conv.Titleset(0);
    testsupport::WriteTextFile(sources / "film.srt", "1\n00:00:00,500 --> 00:00:01,500\nHello\n\n"
                                                     "2\n00:00:02,000 --> 00:00:02,800\nAgain\n\n");
    AddSubtitleFile(first, (sources / "film.srt").string());
    AddSubtitleFile(first, (sources / "movie.idx").string());
  }
  EXPECT_TRUE(ConvertAllTitlesets(conv)) << capture.All();
  log = capture.All();
  return FolderSums(out);
}

TEST(Pipeline, SameFolderAsOneThreadAndOneProcessorByteForByte) {
  EnsureGuiApplication();
  TTempDir dir;
  const double s = 3.0;
  const TSource palMpeg4{"pal.avi",
                         {"-f", "lavfi", "-i", Lavfi("testsrc=size=352x288:rate=25", s), "-f", "lavfi", "-i",
                          Lavfi("sine=frequency=440:sample_rate=44100", s), "-ac", "2", "-c:v", "mpeg4", "-bf", "0",
                          "-c:a", "libmp3lame"}};
  const TSource cutOffAvi{"cutoff.avi", palMpeg4.ffmpegArguments, true};
  const TSource ntscH264{"ntsc.mkv",
                         {"-f", "lavfi", "-i", Lavfi("testsrc=size=320x240:rate=24000/1001", s), "-f", "lavfi",
                          "-i", Lavfi("sine=frequency=440:sample_rate=48000", s), "-f", "lavfi", "-i",
                          Lavfi("sine=frequency=660:sample_rate=48000", s), "-map", "0", "-map", "1", "-map", "2",
                          "-c:v", "libx264", "-preset", "ultrafast", "-c:a:0", "aac", "-c:a:1", "ac3", "-ac", "2"}};
  const TSource letterboxed{"wide.mkv",
                            {"-f", "lavfi", "-i", Lavfi("testsrc2=size=960x400:rate=25", s), "-f", "lavfi", "-i",
                             Lavfi("sine=frequency=440:sample_rate=48000", s), "-c:v", "libx264", "-preset",
                             "ultrafast", "-c:a", "aac", "-ac", "2"}};
  const TSource lateAudio{"late.mkv",
                          {"-f", "lavfi", "-i", Lavfi("testsrc=size=352x288:rate=25", s), "-itsoffset", "1.2",
                           "-f", "lavfi", "-i", Lavfi("sine=frequency=440:sample_rate=48000", s - 1.2), "-c:v",
                           "mpeg4", "-c:a", "libmp3lame", "-ac", "2"}};
  const TSource grainy{"grain.avi",
                       {"-f", "lavfi", "-i", Lavfi("testsrc2=size=720x576:rate=25", s), "-vf", "noise=alls=40:allf=t+u",
                        "-c:v", "mpeg4", "-q:v", "3"}};
  // Key pictures every 20 pictures, so that chunks start between them and after several.
  const TSource mp4BFrames{"bframes.mp4",
                           {"-f", "lavfi", "-i", Lavfi("testsrc2=size=352x288:rate=25", s), "-f", "lavfi", "-i",
                            Lavfi("sine=frequency=440:sample_rate=48000", s), "-c:v", "libx264", "-preset", "veryfast",
                            "-bf", "3", "-g", "20", "-c:a", "aac", "-ac", "2"}};
  const TSource filmBFrames{"film.mkv",
                            {"-f", "lavfi", "-i", Lavfi("testsrc2=size=320x240:rate=24000/1001", s), "-f", "lavfi",
                             "-i", Lavfi("sine=frequency=440:sample_rate=48000", s), "-c:v", "libx264", "-preset",
                             "veryfast", "-bf", "2", "-g", "24", "-x264-params", "open-gop=1", "-c:a", "aac", "-ac", "2"}};
  const TSource mpeg4Mkv{"mpeg4.mkv",
                         {"-f", "lavfi", "-i", Lavfi("testsrc=size=352x288:rate=25", s), "-f", "lavfi", "-i",
                          Lavfi("sine=frequency=440:sample_rate=48000", s), "-c:v", "mpeg4", "-bf", "2", "-g", "15",
                          "-c:a", "libmp3lame", "-ac", "2"}};
  const TSource transport{"stream.ts",
                          {"-f", "lavfi", "-i", Lavfi("testsrc2=size=352x288:rate=25", s), "-f", "lavfi", "-i",
                           Lavfi("sine=frequency=440:sample_rate=48000", s), "-c:v", "libx264", "-preset", "veryfast",
                           "-g", "20", "-c:a", "mp2", "-ac", "2"}};
  // One decoding shows the picture before an unreadable one in its place; so must a chunk.
  const TSource unreadable{"unreadable.mkv",
                           {"-f", "lavfi", "-i", Lavfi("testsrc=size=352x288:rate=25", s), "-f", "lavfi", "-i",
                            Lavfi("sine=frequency=440:sample_rate=48000", s), "-c:v", "mjpeg", "-q:v", "5",
                            "-c:a", "aac"}};
  for (const TSource* source : {&palMpeg4, &ntscH264, &letterboxed, &lateAudio, &grainy, &mp4BFrames, &filmBFrames,
                                &mpeg4Mkv, &transport, &unreadable, &cutOffAvi}) {
    std::vector<std::string> arguments = source->ffmpegArguments;
    arguments.push_back((dir / source->name).string());
    testsupport::GenerateWithFfmpeg(arguments);
    if (source->indexCutOff) convtest::CutOffAviIndex(dir / source->name);
  }
  MakeJpegPictureUnreadable(dir / unreadable.name, 33);
  vobsubfixture::TVobSubPair pair;
  vobsubfixture::MakeInterleavedPair(pair);
  std::filesystem::copy_file(pair.IdxPath(), dir / "movie.idx");
  std::filesystem::copy_file(pair.SubPath(), dir / "movie.sub");

  const std::vector<TCase> cases = {
      {"PAL MPEG-4 with MP3", {palMpeg4}},
      {"NTSC 23.976 H.264, AAC and AC-3, pulldown", {ntscH264}},
      {"2.4:1 H.264 scaled and letterboxed", {letterboxed}},
      {"audio starting 1.2 s after the video", {lateAudio}},
      {"SubRip and VobSub subtitles", {palMpeg4}, true},
      {"two titles", {palMpeg4, lateAudio}},
      {"PAL in chunks of one group", {palMpeg4}, false, 1},
      {"NTSC pulldown in chunks of one group", {ntscH264}, false, 1},
      // Cold chunks assuming a full buffer: the joins fail the check and the pipeline encodes their
      // chunks again.
      {"grain in chunks of one group, joins encoded again", {grainy}, false, 1, 1835008, false, 0},
      {"two titles in chunks of two groups", {palMpeg4, lateAudio}, false, 2},
      {"H.264 MP4 with B-pictures, chunks seeking", {mp4BFrames}, false, 1},
      {"23.976 film MKV with open groups, chunks seeking", {filmBFrames}, false, 1},
      {"MPEG-4 MKV with B-pictures, chunks seeking", {mpeg4Mkv}, false, 2},
      {"letterboxed H.264 MKV, chunks seeking", {letterboxed}, false, 1},
      // Sources without an index to seek by: decoded in one piece.
      {"H.264 transport stream in chunks of one group", {transport}, false, 1},
      {"AVI cut off before its index, in chunks of one group", {cutOffAvi}, false, 1},
      {"MJPEG MKV with a picture its decoder cannot read, chunks seeking", {unreadable}, false, 1, 0, true},
  };
  int n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto base = dir / ("case" + std::to_string(n++));
    std::string pipelinedLog, serialLog, pinnedLog;
    const auto pipelined = RunJob(c, dir.path(), true, base / "pipelined", pipelinedLog);
    const auto serial = RunJob(c, dir.path(), false, base / "serial", serialLog);
    std::map<std::string, std::string> pinned;
    OnOneProcessor([&] { pinned = RunJob(c, dir.path(), true, base / "pinned", pinnedLog); });
    int vobs = 0;
    for (const auto& [name, sum] : serial) vobs += name.ends_with(".VOB");
    EXPECT_EQ(vobs, int(c.titles.size())) << serialLog;
    EXPECT_TRUE(serial.contains("VIDEO_TS.IFO") && serial.contains("VIDEO_TS.BUP"));
    EXPECT_EQ(pipelined, serial) << pipelinedLog;
    EXPECT_EQ(pinned, pipelined) << pinnedLog;
    if (c.chunkStartLevel > 0) {
      EXPECT_NE(pipelinedLog.find("encoded again"), std::string::npos) << pipelinedLog;
    }
    if (c.groupsPerChunk > 0 && AvailableProcessors() > 1) {
      const bool own = pipelinedLog.find("each video chunk decodes its own pictures") != std::string::npos;
      const bool onePiece = pipelinedLog.find("decoded in one piece") != std::string::npos;
      EXPECT_EQ(own, std::any_of(c.titles.begin(), c.titles.end(), Indexed)) << pipelinedLog;
      EXPECT_EQ(onePiece, !std::all_of(c.titles.begin(), c.titles.end(), Indexed)) << pipelinedLog;
      EXPECT_EQ(pipelinedLog.find("decoded from its file's start") != std::string::npos, c.unreadablePicture)
          << pipelinedLog;
      EXPECT_EQ(pinnedLog.find("each video chunk decodes its own pictures"), std::string::npos) << pinnedLog;
    }
    for (const auto& [name, sum] : pipelined) std::printf("%s %s %s\n", c.name.c_str(), name.c_str(), sum.c_str());
  }
}

int ThreadCount() {
  int count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// The real multiplexer until packet `failAt`, where the disc is full.
class TFailingMux : public IDvdMuxOutput {
public:
  explicit TFailingMux(int failAt) : m_mux(CreateDvdMuxOutput()), m_failAt(failAt) {}
  int WriteHeader(const TDvdMuxOutputParameters& parameters, std::span<const TDvdMuxStream> streams,
                  IDvdByteSink& sink) override {
    return m_mux->WriteHeader(parameters, streams, sink);
  }
  int WritePacket(const TDvdMuxPacket& packet) override {
    if (++m_packets == m_failAt) throw EOrvFileError("no space left on the device");
    return m_mux->WritePacket(packet);
  }
  int WriteTrailer() override { return m_mux->WriteTrailer(); }
  uint32_t TimeStampErrorCount() const override { return 0; }

private:
  std::unique_ptr<IDvdMuxOutput> m_mux;
  int m_failAt;
  int m_packets = 0;
};

// A failing stage ends the job as a failure of the one-thread run does, with every stage thread
// gone: the converter takes the next job.
TEST(Pipeline, FailingMultiplexerEndsTheJobAndItsThreads) {
  EnsureGuiApplication();
  TTempDir dir;
  // The AVI is decoded once for all chunks; the MKV's chunks of one group each decode their own pictures.
  for (const char* name : {"clip.avi", "clip.mkv"})
    testsupport::GenerateWithFfmpeg({"-f", "lavfi", "-i", Lavfi("testsrc=size=352x288:rate=25", 3), "-f", "lavfi",
                                     "-i", Lavfi("sine=frequency=440:sample_rate=48000", 3), "-c:v", "mpeg4", "-c:a",
                                     "libmp3lame", (dir / name).string()});
  for (const auto& [pipelined, source] : {std::pair{true, "clip.avi"}, std::pair{false, "clip.avi"},
                                          std::pair{true, "clip.mkv"}}) {
    SCOPED_TRACE(std::string(pipelined ? "pipelined " : "one thread ") + source);
    TLogCapture log;
    AvConverter conv;
    conv.OnLog = log.Handler();
    conv.Pipelined = pipelined;
    conv.Priority = 3;
    if (std::string(source).ends_with(".mkv")) conv.GroupsPerChunk = 1;
    conv.IfoParameters().menuPresent = false;
    int ifoCalls = 0;
    conv.IfoWriter = [&ifoCalls](auto&&...) { return ++ifoCalls; };
    int failAt = 40;
    conv.MuxFactory = [&failAt] { return std::make_unique<TFailingMux>(failAt); };
    const auto out = dir / (std::string(pipelined ? "pipelined-" : "serial-") + source);
    std::filesystem::create_directories(out);
    conv.Output().SetPath(out.string() + "/");
    const auto addTitle = [&] {
      Tav_titleset* ts = conv.AddTitleset("Clip");
      TFileCluster input;
      input.OpenInput((dir / source).string());
      ASSERT_NE(ts->AddFile(input, AV_TIME_NONE), nullptr);
    };
    addTitle();
    ASSERT_TRUE(StartDiscJob(conv));
    conv.WaitForWorker();
    const int threads = ThreadCount();  // after a first job: lazily started helpers of the libraries run
    EXPECT_FALSE(conv.Success);
    EXPECT_EQ(ifoCalls, 0);
    EXPECT_TRUE(log.Has(TSeverity::EVT_ERROR,
                        "Exception raised in conversion Thread with message \"no space left on the device\""))
        << log.All();
    if (pipelined && conv.GroupsPerChunk == 1 && AvailableProcessors() > 1) {
      EXPECT_TRUE(log.All().find("each video chunk decodes its own pictures") != std::string::npos) << log.All();
    }
    failAt = 0;  // never
    conv.Reset();
    addTitle();
    ASSERT_TRUE(StartDiscJob(conv));
    conv.WaitForWorker();
    EXPECT_EQ(ThreadCount(), threads);
    EXPECT_TRUE(conv.Success) << log.All();
    EXPECT_EQ(ifoCalls, 1);
  }
}

}  // namespace
