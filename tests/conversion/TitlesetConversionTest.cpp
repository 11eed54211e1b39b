/*
 * Converts short clips generated by ffmpeg through AvConverter and checks what reaches the
 * multiplexer. Convert sets up a converter the way a title set needs it and normally plugs in a
 * recording multiplexer, which copies the streams, parameters and packets into a TRun that
 * outlives the converter. The tests then read those packets directly, or dump one stream to a file
 * and let ffprobe or ffmpeg decode it. A few runs use the real multiplexer and probe the VOB
 * instead. Times are in 90 kHz ticks unless a value says otherwise.
 */
#include "ConversionFixtures.h"
#include "IFO/mux/U_DVDMux_50.h"
#include "conversion/U_AvConverter.h"
#include "conversion/U_DiscJob.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>

namespace {

using convtest::TLogCapture;
using testsupport::TTempDir;

// Owns copies of the payload and the side information, so it stays valid after the converter has
// reused or freed its own buffers.
struct TRecordedPacket {
  TDvdMuxPacket packet;
  TDvdPacketSideInfo side;
  std::vector<uint8_t> bytes;
};

// Records what the converter hands to the multiplexer.
class TRecordingMux : public IDvdMuxOutput {
public:
  // Lives outside the multiplexer, because the converter owns that object and it is gone before a
  // test looks at the results.
  struct TRecord {
    std::vector<TDvdMuxStream> streams;
    TDvdMuxOutputParameters parameters;
    std::vector<TRecordedPacket> packets;
    bool trailer = false;
    // Set before the run, unlike the other fields: the value WriteHeader is to return, so a test
    // can make the header fail.
    int headerResult = 0;
  };
  explicit TRecordingMux(TRecord& record) : m_record(record) {}
  int WriteHeader(const TDvdMuxOutputParameters& parameters, std::span<const TDvdMuxStream> streams,
                  IDvdByteSink&) override {
    // Recorded before the result is returned, so the parameters can be read even when the header
    // is made to fail.
    m_record.parameters = parameters;
    m_record.streams.assign(streams.begin(), streams.end());
    return m_record.headerResult;
  }
  int WritePacket(const TDvdMuxPacket& packet) override {
    // The side information is dereferenced without a check, so each packet has to carry it.
    TRecordedPacket r{packet, *packet.sideInfo, {packet.data.begin(), packet.data.end()}};
    // The span and the pointer refer to the caller's memory, which need not outlast this call.
    // They are cleared so that a test can only use the copies in bytes and side.
    r.packet.data = {};
    r.packet.sideInfo = nullptr;
    m_record.packets.push_back(std::move(r));
    return 0;
  }
  int WriteTrailer() override {
    m_record.trailer = true;
    return 0;
  }
  uint32_t TimeStampErrorCount() const override { return 0; }

private:
  TRecord& m_record;
};

// Everything a test may check after Convert returns. It must outlive the converter, whose
// callbacks and multiplexer write into it by reference.
struct TRun {
  TRecordingMux::TRecord record;
  TLogCapture log;
  // Starts at 1, which is neither success (0) nor one of the negative error codes, so a run that
  // stopped before ConvertTitleset cannot pass for a good one.
  int result = 1;
  bool opened = false;
  TAvEncoderSettings settings;
  int32_t duplicated = 0, dropped = 0;
  std::vector<std::string> statuses;
  int progressCalls = 0;

  // The packets of one output stream in the order they were written, which for video is decoding
  // order. The pointers lead into record.packets and hold only while that vector is unchanged.
  std::vector<const TRecordedPacket*> Of(int index) const {
    std::vector<const TRecordedPacket*> out;
    for (const auto& p : record.packets)
      if (p.packet.streamIndex == index) out.push_back(&p);
    return out;
  }
  // Joins the payloads of one stream without any container, which gives a plain elementary stream
  // that ffmpeg can read.
  void Dump(int index, const std::filesystem::path& file) const {
    std::ofstream os(file, std::ios::binary);
    for (const auto* p : Of(index)) os.write(reinterpret_cast<const char*>(p->bytes.data()), std::streamsize(p->bytes.size()));
  }
};

struct TOptions {
  bool pal = true;
  float aspect = 16.f / 9;
  bool realMux = false;
  int headerResult = 0;
  // Called once the source is added and its streams are enabled, but before the frame rate is read
  // and the output opened. Chapters, delays and subtitle files go in here.
  std::function<void(Tav_titleset&)> prepare;
};

// Converts one source as the driver does for a title set: standard, rate, duplication, output.
void Convert(const std::filesystem::path& source, const TTempDir& dir, TRun& run, const TOptions& options = {}) {
  AvConverter conv;
  conv.OnLog = run.log.Handler();
  // The standard is set before the profile is applied, and the aspect and frame rate after it, so
  // that the values of this run are the ones that stay.
  conv.Pal = options.pal;
  conv.SetDvdProfile();
  Tav_titleset* ts = conv.AddTitleset("Title");
  TFileCluster input;
  input.OpenInput(source.string());
  // A failed assertion leaves only this function. The caller goes on with opened false and result
  // 1, so each test has to check the result itself.
  ASSERT_NE(ts->AddFile(input, AV_TIME_NONE), nullptr) << run.log.All();
  for (int i = 0; i < ts->StreamCount(); ++i) ts->InputStream(i)->Discard = false;
  if (options.prepare) options.prepare(*ts);
  conv.Settings().displayAspect = options.aspect;
  conv.Settings().frameRateNum = ts->FrameRateNum();
  conv.Settings().frameRateDen = ts->FrameRateDen();
  const double rate = double(ts->FrameRateNum()) / ts->FrameRateDen();
  // Sources this slow are brought to the full rate by repeating whole pictures, since a repeated
  // field stretches a picture by no more than half. 12 pictures a second for PAL would need a
  // factor of 2.08.
  conv.Duplication = options.pal ? rate < 16.5 : rate < 19.5;
  if (conv.Duplication) {
    conv.Settings().frameRateNum = options.pal ? 25 : 30000;
    conv.Settings().frameRateDen = options.pal ? 1 : 1001;
  }
  // The whole-number rate of the standard, 30 also for 29.97.
  ts->VobuCollection().SetFps(options.pal ? 25 : 30);
  conv.Output().SetPath((dir.path() / "VIDEO_TS").string() + "/");
  std::filesystem::create_directories(dir.path() / "VIDEO_TS");
  // Without this call OpenOutput fails with "Output format unknown", as ResultCodes checks.
  conv.Output().SetupDvdOutput(1, false);
  if (!options.realMux) {
    run.record.headerResult = options.headerResult;
    // Left unset for realMux, so that the converter builds its own multiplexer and a VOB is
    // written.
    conv.MuxFactory = [&run] { return std::make_unique<TRecordingMux>(run.record); };
  }
  conv.OnStatus = [&run](const AvConverter*, const std::string& text) { run.statuses.push_back(text); };
  conv.OnProgress = [&run](const AvConverter*, int64_t, int64_t, int64_t) { ++run.progressCalls; };
  run.opened = conv.OpenOutput();
  if (run.opened) run.result = conv.ConvertTitleset(0);
  // Copied out here because the converter ends with this function.
  run.settings = conv.Settings();
  run.duplicated = conv.DuplicatedFrames;
  run.dropped = conv.DroppedFrames;
}

// One JSON object per decoded frame, in display order. Output that is no valid JSON gives an empty
// list rather than an error, so callers check the size before they rely on the contents.
std::vector<QJsonObject> ProbeFrames(const std::filesystem::path& file, const std::string& stream = "v:0") {
  const auto r = testsupport::RunCommand({"ffprobe", "-v", "error", "-select_streams", stream, "-show_frames",
                                          "-of", "json", file.string()});
  std::vector<QJsonObject> frames;
  for (const auto& f : QJsonDocument::fromJson(QByteArray::fromStdString(r.output)).object()["frames"].toArray())
    frames.push_back(f.toObject());
  return frames;
}

// The luma plane of the first picture, decoded by ffmpeg.
std::vector<uint8_t> FirstLuma(const std::filesystem::path& file, const TTempDir& dir) {
  const auto raw = dir / "luma.raw";
  testsupport::GenerateWithFfmpeg({"-i", file.string(), "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "yuv420p",
                                   raw.string()});
  // The two chroma planes are still behind the luma, so the size is width x height x 3 / 2: 518400
  // bytes for 720x480. MeanLuma never gets that far as long as its rows stay within the height.
  const std::string bytes = testsupport::ReadWholeFile(raw);
  return {bytes.begin(), bytes.end()};  // Y plane first
}

// Averages columns x0 to x1 and rows y0 to y1, the upper ends excluded. The rectangle must not be
// empty, which would divide by zero, and must lie inside the picture, as nothing checks the index.
// Black is 16 in video range, so bands are compared with 16 and picture content with a clearly
// higher value.
double MeanLuma(const std::vector<uint8_t>& y, int width, int x0, int x1, int y0, int y1) {
  double sum = 0;
  for (int r = y0; r < y1; ++r)
    for (int c = x0; c < x1; ++c) sum += y[size_t(r) * width + c];
  return sum / ((x1 - x0) * (y1 - y0));
}

// The temporal reference and picture type of the first picture header in a coded picture.
bool PictureHeader(const std::vector<uint8_t>& d, int& tr, int& type) {
  // The bound leaves room for the two bytes behind the start code. Sequence and GOP headers in
  // front are passed over, since their fourth byte is not 0.
  for (size_t i = 0; i + 5 < d.size(); ++i)
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && d[i + 3] == 0) {
      // Ten bits of temporal reference, then three of picture type (1 is I, 2 is P, 3 is B). The
      // bytes 0x02, 0xC8 give reference 11 and type 1.
      tr = (d[i + 4] << 2) | (d[i + 5] >> 6);
      type = (d[i + 5] >> 3) & 7;
      return true;
    }
  // Reached for the sequence end code, which is a packet of its own without a picture.
  return false;
}

// Presentation times of the pictures in display order: every step is one picture's duration (also
// across the pictures drained from the encoder at the end).
std::vector<int64_t> DisplaySteps(const TRun& run) {
  std::vector<int64_t> pts;
  for (const auto* p : run.Of(0))
    if (p->bytes.size() > 4) pts.push_back(p->packet.pts);
  // Packets arrive in decoding order, in which B pictures come after a picture shown later than
  // they are; only sorted times give steps between neighbours on the screen.
  std::sort(pts.begin(), pts.end());
  std::vector<int64_t> steps;
  for (size_t i = 1; i < pts.size(); ++i) steps.push_back(pts[i] - pts[i - 1]);
  return steps;
}

// Film at 23.976 keeps its own rate in the encoder and reaches 29.97 through repeated fields
// alone. The 4:3 picture in a 16:9 frame adds bands at the sides, so this run covers headers,
// timing, picture and sound together.
TEST(TitlesetConversion, FilmForNtscWidescreenGetsPulldownAndPillarbox) {
  TTempDir dir;
  testsupport::GenerateWithFfmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=24000/1001:duration=2", "-f",
                                   "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=2", "-c:v", "mpeg4",
                                   "-bf", "0", "-q:v", "3", "-c:a", "libmp3lame", (dir / "film.avi").string()});
  TRun run;
  TOptions options;
  options.pal = false;
  Convert(dir / "film.avi", dir, run, options);
  ASSERT_EQ(run.result, 0) << run.log.All();
  EXPECT_TRUE(run.record.trailer);
  EXPECT_EQ(run.record.parameters.standard, "ntsc");
  EXPECT_TRUE(run.record.parameters.collection->pulldown);
  // A 4:3 picture fills three quarters of the width, which leaves 90 columns on each side; the
  // band is the multiple of 8 below that.
  EXPECT_EQ(run.settings.padLeft, 88);
  EXPECT_EQ(run.settings.padRight, 88);
  EXPECT_TRUE(run.log.Has(TSeverity::EVT_INFO, "Video Stream #0 Pulldown : 23.976 -> 29.97 Fps")) << run.log.All();
  ASSERT_FALSE(run.statuses.empty());
  // rfind from position 0 finds the text only at the very start, so this tests for a prefix.
  EXPECT_EQ(run.statuses.front().rfind("Encoding frame ", 0), 0u) << run.statuses.front();
  EXPECT_NE(run.statuses.back().find("kbits/s"), std::string::npos);
  EXPECT_GE(run.progressCalls, 3);  // at key pictures

  const auto video = run.Of(0);
  ASSERT_GT(video.size(), 40u);
  // The sequence end code closes the video, after the drained pictures.
  EXPECT_EQ(video.back()->bytes, (std::vector<uint8_t>{0, 0, 1, 0xB7}));
  int64_t lastDts = -1;
  int coded = 0, lastKey = -1;
  for (const auto* p : video) {
    // Equal times are allowed, times running backwards are not.
    EXPECT_GE(p->packet.dts, lastDts);
    lastDts = p->packet.dts;
    EXPECT_EQ(p->side.kind, TDvdPacketKind::Video);
    EXPECT_EQ(p->side.streamId, 0xE0);
    EXPECT_EQ(p->side.fileId, 1);
    // The sequence end code has no picture header to compare.
    if (p->bytes.size() == 4) continue;
    int tr = 0, type = 0;
    ASSERT_TRUE(PictureHeader(p->bytes, tr, type));
    // The side information has to agree with the coded bytes, because the multiplexer is given
    // both.
    EXPECT_EQ(p->side.temporalReference, tr);
    EXPECT_EQ(p->side.pictureType, type);
    EXPECT_EQ(p->packet.key, type == 1);
    EXPECT_GE(p->packet.pts, p->packet.dts);
    if (type == 1) {
      // The first key picture has no earlier one to measure from.
      if (lastKey >= 0) {
        EXPECT_EQ(coded - lastKey, 12) << "GOP of 12 at 23.976";
      }
      lastKey = coded;
    }
    ++coded;
  }

  // Two fields last 3003 ticks. Three last 4504.5, which whole ticks can only show as 4504 or
  // 4505.
  for (int64_t step : DisplaySteps(run)) EXPECT_TRUE(step == 3003 || step == 4504 || step == 4505) << step;

  run.Dump(0, dir / "out.m2v");
  const QJsonObject probe = convtest::Probe(dir / "out.m2v");
  const QJsonObject stream = probe["streams"].toArray()[0].toObject();
  EXPECT_EQ(stream["width"].toInt(), 720);
  EXPECT_EQ(stream["height"].toInt(), 480);
  // Frame-rate code 4 (29.97) in the sequence header; ffprobe counts the repeated fields at 59.94.
  EXPECT_EQ(video.front()->bytes[7] & 0x0F, 4);
  EXPECT_EQ(stream["r_frame_rate"].toString(), "60000/1001") << stream["avg_frame_rate"].toString().toStdString();
  EXPECT_EQ(stream["display_aspect_ratio"].toString(), "16:9");

  // Repeat-first-field and field order follow 3:2 with continuous fields, starting bottom first.
  const auto frames = ProbeFrames(dir / "out.m2v");
  ASSERT_GT(frames.size(), 40u);
  // Pairs of repeat and top field first. A picture of three fields ends on the field it began
  // with, so the next one starts on the other: bottom first with a repeat is followed by top first
  // without one, and so on until the fourth picture leads back to the first.
  const int pattern[4][2] = {{1, 0}, {0, 1}, {1, 1}, {0, 0}};
  for (size_t k = 0; k < frames.size(); ++k) {
    EXPECT_EQ(frames[k]["repeat_pict"].toInt(), pattern[k % 4][0]) << k;
    EXPECT_EQ(frames[k]["top_field_first"].toInt(), pattern[k % 4][1]) << k;
  }

  const auto luma = FirstLuma(dir / "out.m2v", dir);
  ASSERT_EQ(luma.size(), 720u * 480 * 3 / 2);
  // Two columns inside the 88 of the band, and below from 92 on for the picture, keep the coding
  // blur at the edge out of both averages.
  EXPECT_NEAR(MeanLuma(luma, 720, 0, 86, 0, 480), 16, 1.5);
  EXPECT_NEAR(MeanLuma(luma, 720, 634, 720, 0, 480), 16, 1.5);
  EXPECT_GT(MeanLuma(luma, 720, 92, 628, 0, 480), 40);

  // Audio: 192 kbit/s stereo AC-3 frames of 1536 samples, 2880 ticks apart.
  const auto audio = run.Of(1);
  ASSERT_GT(audio.size(), 50u);
  // 1536 samples at 48 kHz are 32 ms or 2880 ticks. An uneven step would be a gap or an overlap in
  // the sound.
  for (size_t i = 1; i < audio.size(); ++i) {
    EXPECT_EQ(audio[i]->packet.pts - audio[i - 1]->packet.pts, 2880);
    EXPECT_EQ(audio[i]->side.kind, TDvdPacketKind::Audio);
    EXPECT_EQ(audio[i]->side.streamId, 0x80);
  }
  // The one-frame offset of every packet plus the presentation delay pictures have, less the 256
  // samples the AC-3 encoder puts before the first one.
  EXPECT_EQ(audio[0]->packet.pts, 2 * 3003 - 256 * 90000 / 48000);
}


// Counts the coded pictures by leaving out the four-byte sequence end code.
int PictureCount(const TRun& run) {
  int n = 0;
  for (const auto* p : run.Of(0)) n += p->bytes.size() > 4;
  return n;
}

// One source is too fast and loses pictures, the other too slow and has them repeated; both must
// come out at exactly 25 a second without pulldown.
TEST(TitlesetConversion, PalRatesAndLetterbox) {
  struct Case {
    const char* source;  // lavfi source
    double seconds;
    int padTop;
    // One second at 50 gives 25 of its 50 pictures; two seconds at 12 turn 24 pictures into 50.
    int pictures;         // expected output pictures (25 per second)
    bool duplicates, drops;
  } cases[] = {
      {"testsrc=size=470x200:rate=50", 1.0, 64, 25, false, true},   // 2.35:1 at 50 fps
      {"testsrc=size=320x180:rate=12", 2.0, 0, 50, true, false},     // 16:9 at 12 fps
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    TTempDir dir;
    testsupport::GenerateWithFfmpeg({"-f", "lavfi", "-i", std::string(c.source) + ":duration=" + std::to_string(c.seconds),
                                     "-c:v", "mpeg4", "-bf", "0", "-q:v", "3", (dir / "clip.avi").string()});
    TRun run;
    Convert(dir / "clip.avi", dir, run);
    ASSERT_EQ(run.result, 0) << run.log.All();
    EXPECT_EQ(run.settings.padTop, c.padTop);
    EXPECT_EQ(run.settings.padBottom, c.padTop);
    EXPECT_EQ(run.settings.padLeft, 0);
    EXPECT_FALSE(run.record.parameters.collection->pulldown);
    EXPECT_NEAR(PictureCount(run), c.pictures, 1);
    // Compared in both directions, so the fast source must not repeat a picture and the slow one
    // must not lose any.
    EXPECT_EQ(run.duplicated > 0, c.duplicates);
    EXPECT_EQ(run.dropped > 0, c.drops);
    // 25 frames/s: 3600 ticks per picture, and PAL's 13-picture groups.
    int64_t lastDts = -1;
    for (const auto* p : run.Of(0)) {
      if (p->bytes.size() == 4) continue;
      if (lastDts >= 0) {
        EXPECT_EQ(p->packet.dts - lastDts, 3600);
      }
      lastDts = p->packet.dts;
      EXPECT_EQ(p->packet.duration, 3600);
    }
    // Without repeated fields there are no longer steps, unlike in the film test.
    for (int64_t step : DisplaySteps(run)) EXPECT_EQ(step, 3600);
    run.Dump(0, dir / "out.m2v");
    const QJsonObject stream = convtest::Probe(dir / "out.m2v")["streams"].toArray()[0].toObject();
    EXPECT_EQ(stream["r_frame_rate"].toString(), "25/1");
    EXPECT_EQ(stream["height"].toInt(), 576);
    if (c.padTop > 0) {
      const auto luma = FirstLuma(dir / "out.m2v", dir);
      // Rows 0 to 62 and 514 to 576 lie within the bands of 64 lines; the picture is measured from
      // 70 to 506, clear of both edges.
      EXPECT_NEAR(MeanLuma(luma, 720, 0, 720, 0, 62), 16, 1.5);
      EXPECT_NEAR(MeanLuma(luma, 720, 0, 720, 514, 576), 16, 1.5);
      EXPECT_GT(MeanLuma(luma, 720, 0, 720, 70, 506), 40);
    }
  }
}

// Matroska stores times in milliseconds: 30 pictures a second shown at NTSC's 29.97 lose one
// picture where the rates have drifted a picture apart, however the times were rounded.
TEST(TitlesetConversion, ThirtyPerSecondInMillisecondsDropsOnePictureForNtsc) {
  TTempDir dir;
  testsupport::GenerateWithFfmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=30:duration=20", "-c:v", "mpeg4",
                                   "-bf", "0", "-q:v", "3", (dir / "clip.mkv").string()});
  TRun run;
  TOptions options;
  options.pal = false;
  options.aspect = 4.f / 3;
  Convert(dir / "clip.mkv", dir, run, options);
  ASSERT_EQ(run.result, 0) << run.log.All();
  // 600 pictures last 20 s, which holds only 599.4 pictures at 30000/1001. More than one drop, or
  // a single repeat, would mean that the rounded times had been followed instead of the steady
  // rate.
  EXPECT_EQ(run.dropped, 1);
  EXPECT_EQ(run.duplicated, 0);
  EXPECT_NEAR(PictureCount(run), 599, 1);
}

// Checks the data that travels beside each packet: chapter, time within the group, key flag and
// ids. The sound has to change chapter along with the video.
TEST(TitlesetConversion, SideInformationAndChapters) {
  TTempDir dir;
  testsupport::GenerateWithFfmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=6.5", "-f", "lavfi", "-i",
                                   "sine=frequency=440:sample_rate=48000:duration=6.5", "-c:v", "mpeg4", "-bf", "0",
                                   "-c:a", "libmp3lame", (dir / "clip.avi").string()});
  TRun run;
  TOptions options;
  options.aspect = 4.f / 3;
  // Chapter times are in 90 kHz ticks, so this is 6 s.
  options.prepare = [](Tav_titleset& ts) { ts.File(0)->Chapters().AddChapter(6 * 90000); };
  Convert(dir / "clip.avi", dir, run, options);
  ASSERT_EQ(run.result, 0) << run.log.All();
  ASSERT_EQ(run.record.streams.size(), 2u);
  EXPECT_EQ(run.record.streams[0].mediaType, TDvdMediaType::Video);
  EXPECT_EQ(run.record.streams[0].codec, TDvdCodec::Mpeg2Video);
  EXPECT_EQ(run.record.streams[1].codec, TDvdCodec::Ac3);
  EXPECT_EQ(run.record.streams[1].bitRate, 192000);
  EXPECT_EQ(run.record.streams[1].dvdId, 0x80);
  // Key pictures every 13 coded pictures at 25 frames/s; the mark at 6 s opens chapter 2 at the first
  // key picture within 0.4 s of it: coded picture 143, decoding time 514800.
  EXPECT_TRUE(run.log.Has(TSeverity::EVT_INFO, "Chapter #2 start at 0:5.720")) << run.log.All();
  int coded = 0;
  for (const auto* p : run.Of(0)) {
    if (p->bytes.size() == 4) {
      // The end code belongs to no picture and so has type 0.
      EXPECT_EQ(p->side.pictureType, 0);
      continue;
    }
    // Integer division gives the coded number of the last key picture: 30 / 13 * 13 is 26.
    const int key = coded / 13 * 13;
    EXPECT_EQ(p->side.chapter, coded * 3600 >= 514800 ? 2 : 1) << coded;
    // One frame of presentation delay on both times: a B picture decodes at its PTS.
    EXPECT_EQ(p->packet.dts, coded * 3600 + 3600);
    if (p->packet.key && coded > 0) {
      // A key picture after the first carries the length of the group that it ends, 46800 ticks.
      EXPECT_EQ(p->side.gopTime, 13 * 3600);
    } else if (!p->packet.key) {
      // Other pictures carry the time since their key picture: number 30 follows key picture 26 by
      // four, so 14400 ticks.
      EXPECT_EQ(p->side.gopTime, (coded - key) * 3600);
    }
    EXPECT_EQ(p->side.userOperations, 0u);
    ++coded;
  }
  const auto audio = run.Of(1);
  ASSERT_FALSE(audio.empty());
  // The first and last packets are enough to show that the chapter reaches the sound too, as the
  // clip ends after the second chapter has begun.
  EXPECT_EQ(audio.front()->side.chapter, 1);
  EXPECT_EQ(audio.back()->side.chapter, 2);
  for (const auto* p : audio) {
    EXPECT_EQ(p->side.kind, TDvdPacketKind::Audio);
    EXPECT_EQ(p->side.fileId, 1);
    EXPECT_EQ(p->packet.dts, p->packet.pts);
    EXPECT_TRUE(p->packet.key);
  }
}

// Decodes an AC-3 dump to 32-bit float samples.
std::vector<float> DecodeAudio(const std::filesystem::path& file, const TTempDir& dir, int channels) {
  const auto raw = dir / "audio.raw";
  testsupport::GenerateWithFfmpeg({"-i", file.string(), "-f", "f32le", "-ac", std::to_string(channels), raw.string()});
  const std::string bytes = testsupport::ReadWholeFile(raw);
  // Four bytes a sample; a rest of fewer than four bytes is left out. The bytes are copied as they
  // are, which expects a little-endian machine, as the format f32le says.
  std::vector<float> samples(bytes.size() / 4);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
  return samples;
}

// The largest absolute sample from "from" up to but not including "to". The end is cut to the
// length of the sound, and a range wholly behind it gives 0.
float Peak(const std::vector<float>& s, size_t from, size_t to) {
  float peak = 0;
  for (size_t i = from; i < std::min(to, s.size()); ++i) peak = std::max(peak, std::fabs(s[i]));
  return peak;
}

TEST(TitlesetConversion, DelayedMp3StartsWithSilence) {
  TTempDir dir;
  testsupport::GenerateWithFfmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=1.5", "-f", "lavfi",
                                   "-i", "sine=frequency=440:sample_rate=44100:duration=1.5", "-c:v", "mpeg4", "-bf",
                                   "0", "-c:a", "libmp3lame", "-ac", "2", (dir / "clip.avi").string()});
  TRun run;
  TOptions options;
  // In microseconds, which the log line below states as 200.00 ms. Stream 1 is the sound.
  options.prepare = [](Tav_titleset& ts) { ts.InputStream(1)->Delay = 200000; };
  Convert(dir / "clip.avi", dir, run, options);
  ASSERT_EQ(run.result, 0) << run.log.All();
  EXPECT_TRUE(run.log.Has(TSeverity::EVT_INFO, "Stream #1 Sync. delay : 200.00 ms")) << run.log.All();
  const auto audio = run.Of(1);
  ASSERT_GT(audio.size(), 40u);
  // The silence put in front is made of ordinary AC-3 frames, so the steps stay even from the
  // first packet on.
  for (size_t i = 1; i < audio.size(); ++i) EXPECT_EQ(audio[i]->packet.pts - audio[i - 1]->packet.pts, 2880);
  EXPECT_EQ(audio[0]->packet.duration, 2880);
  run.Dump(1, dir / "out.ac3");
  const QJsonObject stream = convtest::Probe(dir / "out.ac3")["streams"].toArray()[0].toObject();
  EXPECT_EQ(stream["codec_name"].toString(), "ac3");
  EXPECT_EQ(stream["channels"].toInt(), 2);
  EXPECT_EQ(stream["sample_rate"].toString(), "48000");
  EXPECT_EQ(stream["bit_rate"].toString(), "192000");
  const auto samples = DecodeAudio(dir / "out.ac3", dir, 1);
  // The first sample above a small threshold marks the start of the tone; coding noise in the
  // silence stays below it.
  size_t onset = 0;
  while (onset < samples.size() && std::fabs(samples[onset]) < 0.02f) ++onset;
  // 9360 samples at least and 12480 at most. The 5 ms below the delay allow for the tone's edge
  // being smeared by the coding.
  EXPECT_GE(onset, 48000u * 195 / 1000);
  EXPECT_LE(onset, 48000u * 260 / 1000);  // plus the MP3 encoder's own priming (about 25 ms)
  // From 0.25 to 0.6 s the tone itself has to be there, so a burst of noise at the onset is not
  // enough to pass.
  EXPECT_GT(Peak(samples, 48000 * 25 / 100, 48000 * 60 / 100), 0.1f);
}

// AC-3 at 48 kHz is copied and other sound is coded again: mono becomes stereo at 192 kbit/s and
// 5.1 gets 448 kbit/s. AC-3 at 44.1 kHz cannot be copied, because the disc's sound runs at 48 kHz.
// Eight channels end the conversion with -10.
TEST(TitlesetConversion, AudioChannelsAndPassThrough) {
  struct Case {
    const char* name;
    std::vector<std::string> audio;  // encoder arguments of the source's audio
    int sampleRate;
    int result;
    bool copied;
    int channels, bitRate;
  } cases[] = {
      {"5.1 AAC", {"-c:a", "aac", "-ac", "6"}, 48000, 0, false, 6, 448000},
      {"mono AAC", {"-c:a", "aac", "-ac", "1"}, 44100, 0, false, 2, 192000},
      {"7.1 AAC", {"-c:a", "aac", "-ac", "8"}, 48000, -10, false, 8, 448000},
      {"AC-3 48 kHz", {"-c:a", "ac3", "-ac", "2", "-b:a", "224k"}, 48000, 0, true, 2, 224000},
      {"AC-3 44.1 kHz", {"-c:a", "ac3", "-ac", "2"}, 44100, 0, false, 2, 192000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TTempDir dir;
    std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=1", "-f", "lavfi", "-i",
                                     "sine=frequency=440:sample_rate=" + std::to_string(c.sampleRate) + ":duration=1",
                                     "-c:v", "mpeg4", "-bf", "0"};
    args.insert(args.end(), c.audio.begin(), c.audio.end());
    args.push_back((dir / "clip.mkv").string());
    testsupport::GenerateWithFfmpeg(args);
    TRun run;
    Convert(dir / "clip.mkv", dir, run);
    // The output opens even for the 7.1 source; it is ConvertTitleset that refuses it.
    ASSERT_TRUE(run.opened) << run.log.All();
    ASSERT_EQ(run.result, c.result) << run.log.All();
    // Guards the index 1 used below; a refused source may have recorded no streams.
    ASSERT_EQ(run.record.streams.size() > 1 || c.result != 0, true);
    if (c.result != 0) {
      // Refused before the encoder is opened, with the stream and its channel count.
      EXPECT_TRUE(run.log.Has(TSeverity::EVT_ERROR, "Audio stream #1 of \"" + (dir / "clip.mkv").string() +
                                                        "\" has 8 channels, and AC-3 carries at most 6"))
          << run.log.All();
      EXPECT_EQ(run.log.All().find("Error while opening encoder"), std::string::npos) << run.log.All();
      continue;
    }
    EXPECT_EQ(run.record.streams[1].codec, TDvdCodec::Ac3);
    EXPECT_EQ(run.record.streams[1].channels, c.channels);
    EXPECT_EQ(run.record.streams[1].bitRate, c.bitRate);
    // The log has to say "(Copy)" exactly when the packets were passed on uncoded.
    EXPECT_EQ(run.log.All().find("(Copy)") != std::string::npos, c.copied);
    run.Dump(1, dir / "out.ac3");
    const QJsonObject stream = convtest::Probe(dir / "out.ac3")["streams"].toArray()[0].toObject();
    EXPECT_EQ(stream["channels"].toInt(), c.channels);
    EXPECT_EQ(stream["sample_rate"].toString(), "48000");
    EXPECT_EQ(stream["bit_rate"].toString().toInt(), c.bitRate);
    // A copy must match the source's sound byte for byte, so the same track is taken out of the
    // clip by ffmpeg and compared whole.
    if (c.copied) {
      testsupport::GenerateWithFfmpeg({"-i", (dir / "clip.mkv").string(), "-map", "0:a", "-c", "copy", "-f", "ac3",
                                       (dir / "source.ac3").string()});
      EXPECT_EQ(testsupport::ReadWholeFile(dir / "out.ac3"), testsupport::ReadWholeFile(dir / "source.ac3"));
    }
  }
}

// Each failure has its own code and log line: -12 for a source without video, -13 for a header
// that cannot be written. Opening without an output format already fails in OpenOutput.
TEST(TitlesetConversion, ResultCodes) {
  TTempDir dir;
  testsupport::GenerateWithFfmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=1", "-c:a",
                                   "libmp3lame", (dir / "audio.mkv").string()});
  testsupport::GenerateWithFfmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=1", "-c:v", "mpeg4",
                                   (dir / "video.avi").string()});
  {
    TRun run;
    Convert(dir / "audio.mkv", dir, run);
    EXPECT_EQ(run.result, -12);
    EXPECT_TRUE(run.log.Has(TSeverity::EVT_ERROR, "No decodable video stream found. Can't convert.")) << run.log.All();
  }
  {
    TRun run;
    TOptions options;
    // The recording multiplexer returns this from WriteHeader.
    options.headerResult = -1;
    Convert(dir / "video.avi", dir, run, options);
    EXPECT_EQ(run.result, -13);
    EXPECT_TRUE(run.log.Has(TSeverity::EVT_ERROR, "Could not write header for output file (incorrect codec paramters?)"));
    // Once the header has failed, no packet may follow.
    EXPECT_TRUE(run.record.packets.empty());
  }
  {
    AvConverter conv;  // no output format chosen
    TLogCapture log;
    conv.OnLog = log.Handler();
    EXPECT_FALSE(conv.OpenOutput());
    EXPECT_TRUE(log.Has(TSeverity::EVT_ERROR, "Output format unknown"));
  }
}

// Declared here because the next test needs it, while the definition stands with the subtitle
// tests further down.
void AddSubRip(Tav_titleset& ts, const std::filesystem::path& file);

// Runs without the recording multiplexer, so the checks are made on the finished file: whole
// sectors, the three streams in order and about as many pictures as the source has.
TEST(TitlesetConversion, RealMultiplexerWritesAPlayableVob) {
  TTempDir dir;
  convtest::MakeVob(dir / "source.vob", 1.5);
  TRun run;
  TOptions options;
  options.realMux = true;
  options.aspect = 4.f / 3;
  options.prepare = [&dir](Tav_titleset& ts) { AddSubRip(ts, dir / "source.srt"); };
  Convert(dir / "source.vob", dir, run, options);
  ASSERT_EQ(run.result, 0) << run.log.All();
  const auto vob = dir / "VIDEO_TS" / "VTS_01_1.VOB";
  ASSERT_TRUE(std::filesystem::exists(vob));
  // A DVD is read in sectors of 2048 bytes, and each pack fills one.
  EXPECT_EQ(std::filesystem::file_size(vob) % 2048, 0u);
  QJsonArray streams;
  for (const auto& s : convtest::Probe(vob)["streams"].toArray())
    if (s.toObject()["codec_type"].toString() != "data") streams.append(s);  // ffprobe lists the nav packs too
  ASSERT_EQ(streams.size(), 3);
  EXPECT_EQ(streams[0].toObject()["codec_name"].toString(), "mpeg2video");
  EXPECT_EQ(streams[0].toObject()["width"].toInt(), 720);
  EXPECT_EQ(streams[0].toObject()["height"].toInt(), 576);
  EXPECT_EQ(streams[1].toObject()["codec_name"].toString(), "ac3");
  EXPECT_EQ(streams[2].toObject()["codec_name"].toString(), "dvd_subtitle");
  const auto frames = ProbeFrames(vob);
  // 1.5 s at 25 pictures a second.
  EXPECT_NEAR(double(frames.size()), 37.5, 2);
}

// ffmpeg's DTS encoder writes no DVD frame size; cut each 1024-byte frame to 1006 bytes and write
// that size into its header (the samples are not decoded on the way to the disc).
std::string DvdSizedDts(const std::string& frames1024) {
  std::string out;
  // A last frame shorter than 1024 bytes is left out, so the result holds whole frames only.
  for (size_t i = 0; i + 1024 <= frames1024.size(); i += 1024) {
    std::string frame = frames1024.substr(i, 1006);
    uint64_t bits = 0;
    // Loads the eight bytes behind the 32-bit sync word, highest byte first, so that a field
    // crossing byte borders can be changed in one step.
    for (int b = 0; b < 8; ++b) bits = bits << 8 | uint8_t(frame[4 + b]);
    // The frame size takes 14 bits and starts 14 bits after the sync word, which leaves 36 bits
    // below it. It is stored less one, so 1006 is written as 1005.
    bits = (bits & ~(uint64_t(0x3FFF) << 36)) | (uint64_t(1006 - 1) << 36);
    // Written back from the last byte to the first, since the lowest eight bits are taken off each
    // time.
    for (int b = 7; b >= 0; --b, bits >>= 8) frame[4 + b] = char(bits & 0xFF);
    out += frame;
  }
  return out;
}

// The same sound is offered twice, in frames of 1006 bytes and of 1024. The first kind is passed
// on untouched, the second is coded again as AC-3.
TEST(TitlesetConversion, DtsPassesThroughOnlyInDvdFrameSizes) {
  TTempDir dir;
  testsupport::GenerateWithFfmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=1", "-ac", "2",
                                   "-c:a", "dca", "-b:a", "768k", "-strict", "-2", "-f", "dts",
                                   (dir / "ffmpeg.dts").string()});
  const std::string crafted = DvdSizedDts(testsupport::ReadWholeFile(dir / "ffmpeg.dts"));
  // One second is about 94 frames of 512 samples; this makes sure the cutting found frames of the
  // expected size.
  ASSERT_GT(crafted.size(), 40u * 1006);
  testsupport::WriteTextFile(dir / "dvd.dts", crafted);
  for (const char* name : {"dvd", "ffmpeg"}) {
    SCOPED_TRACE(name);
    const auto clip = dir / (std::string(name) + ".mkv");
    // The sound is copied into the clip, so the converter meets the frames exactly as they were
    // prepared.
    testsupport::GenerateWithFfmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=1", "-f", "dts", "-i",
                                     (dir / (std::string(name) + ".dts")).string(), "-c:v", "mpeg4", "-c:a", "copy",
                                     clip.string()});
    TRun run;
    Convert(clip, dir, run);
    ASSERT_EQ(run.result, 0) << run.log.All();
    const auto audio = run.Of(1);
    ASSERT_FALSE(audio.empty());
    if (std::string(name) == "dvd") {
      EXPECT_EQ(run.record.streams[1].codec, TDvdCodec::Dts);
      EXPECT_NE(run.log.All().find("(Copy)"), std::string::npos);
      // Whole frames, 960 ticks apart, every one of them (the last ones drained at the file's end).
      EXPECT_EQ(audio.size(), crafted.size() / 1006);
      for (size_t i = 0; i < audio.size(); ++i) {
        EXPECT_EQ(audio[i]->bytes.size(), 1006u);
        // 512 samples at 48 kHz.
        EXPECT_EQ(audio[i]->packet.duration, 960);
        if (i > 0) {
          EXPECT_EQ(audio[i]->packet.pts - audio[i - 1]->packet.pts, 960);
        }
      }
      run.Dump(1, dir / "out.dts");
      // The whole stream must equal the prepared one, which shows that no frame was lost, doubled
      // or changed.
      EXPECT_EQ(testsupport::ReadWholeFile(dir / "out.dts"), crafted);
    } else {
      // Frames of 1024 bytes are not a DVD size, so this track has to be decoded and coded again.
      EXPECT_EQ(run.record.streams[1].codec, TDvdCodec::Ac3);
      EXPECT_EQ(run.log.All().find("(Copy)"), std::string::npos);
      run.Dump(1, dir / "out.ac3");
      const QJsonObject stream = convtest::Probe(dir / "out.ac3")["streams"].toArray()[0].toObject();
      EXPECT_EQ(stream["codec_name"].toString(), "ac3");
    }
  }
}

TEST(TitlesetConversion, PictureSizeChangingMidStream) {
  TTempDir dir;
  testsupport::GenerateWithFfmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=1", "-c:v",
                                   "mpeg2video", "-f", "mpeg", (dir / "a.mpg").string()});
  // The times of the second part are moved by 1.54 s, so that they come after the first part's
  // second of pictures.
  testsupport::GenerateWithFfmpeg({"-f", "lavfi", "-i", "testsrc=size=352x288:rate=25:duration=1", "-c:v",
                                   "mpeg2video", "-output_ts_offset", "1.54", "-f", "mpeg", (dir / "b.mpg").string()});
  // Program streams can be joined byte by byte, which gives one file whose picture size changes
  // halfway.
  testsupport::WriteTextFile(dir / "ab.mpg", testsupport::ReadWholeFile(dir / "a.mpg") +
                                                 testsupport::ReadWholeFile(dir / "b.mpg"));
  TRun run;
  TOptions options;
  options.aspect = 4.f / 3;
  Convert(dir / "ab.mpg", dir, run, options);
  ASSERT_EQ(run.result, 0) << run.log.All();
  // This message would mean that the scaler was not set up again for the new size.
  EXPECT_EQ(run.log.All().find("pixel format conversion not handled"), std::string::npos);
  // Both parts count: 25 pictures from each.
  EXPECT_NEAR(PictureCount(run), 50, 2);
  run.Dump(0, dir / "out.m2v");
  // The last picture comes from the larger part, scaled to the full frame.
  const auto r = testsupport::RunCommand({"ffmpeg", "-v", "error", "-y", "-sseof", "-0.1", "-i",
                                          (dir / "out.m2v").string(), "-frames:v", "1", "-f", "rawvideo", "-pix_fmt",
                                          "yuv420p", (dir / "last.raw").string()});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  const std::string last = testsupport::ReadWholeFile(dir / "last.raw");
  ASSERT_EQ(last.size(), 720u * 576 * 3 / 2);
  const std::vector<uint8_t> luma(last.begin(), last.end());
  // An average this far above black shows that the frame holds a picture and was not left empty
  // after the change.
  EXPECT_GT(MeanLuma(luma, 720, 0, 720, 0, 576), 40);
}

// Writes a file with one subtitle from 0.5 to 1.5 s, loads it into the title set and marks its
// only stream as English and not discarded. An assertion that fails here ends this helper, not the
// test that called it.
void AddSubRip(Tav_titleset& ts, const std::filesystem::path& file) {
  if (!QCoreApplication::instance()) {  // text drawing needs the application's font database
    // Static, because Qt keeps references to the argument count and list for as long as the
    // application object lives, and that object has to serve later tests too.
    static int argc = 1;
    static char name[] = "test_conversion";
    static char* argv[] = {name, nullptr};
    static QGuiApplication app(argc, argv);
  }
  testsupport::WriteTextFile(file, "1\n00:00:00,500 --> 00:00:01,500\nHello\n\n");
  TSttFile* subtitle = ts.NewSubtitleFile();
  subtitle->SetFileName(QString::fromStdString(file.string()));
  ASSERT_EQ(subtitle->Load(), 1);
  subtitle->SetStreamLanguage(0, "en");
  subtitle->SetDiscardStream(0, false);
}

// Checks where a subtitle unit stands among the video packets as well as its times, since the
// order of writing decides where it lands on the disc.
TEST(TitlesetConversion, SubPicturesFollowTheirVideoPacket) {
  TTempDir dir;
  testsupport::GenerateWithFfmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=2", "-c:v", "mpeg4",
                                   "-bf", "0", (dir / "clip.avi").string()});
  TRun run;
  TOptions options;
  options.aspect = 4.f / 3;
  options.prepare = [&dir](Tav_titleset& ts) { AddSubRip(ts, dir / "clip.srt"); };
  Convert(dir / "clip.avi", dir, run, options);
  ASSERT_EQ(run.result, 0) << run.log.All();
  ASSERT_EQ(run.record.streams.size(), 2u);
  EXPECT_EQ(run.record.streams[1].mediaType, TDvdMediaType::Subtitle);
  // DVD subtitle streams are numbered from 0x20.
  EXPECT_EQ(run.record.streams[1].dvdId, 0x20);
  EXPECT_EQ(run.record.streams[1].language, "en");
  const auto& packets = run.record.packets;
  int units = 0;
  for (size_t i = 0; i < packets.size(); ++i) {
    const auto& p = packets[i];
    // Packets of other kinds are passed over; the count after the loop makes sure that a unit was
    // seen at all.
    if (p.side.kind != TDvdPacketKind::SubPicture) continue;
    ++units;
    EXPECT_EQ(p.packet.streamIndex, 1);
    EXPECT_EQ(p.side.streamId, 0x20);
    // 45000 ticks are 0.5 s. The two picture durations are the offset of each packet and the
    // presentation delay, which give 52200.
    EXPECT_EQ(p.packet.pts, 45000 + 2 * 3600);  // like the picture shown at 0.5 s
    EXPECT_EQ(p.packet.dts, p.packet.pts);
    ASSERT_GE(p.bytes.size(), 4u);
    // A unit starts with its own length in two bytes, high byte first, and has to come as one
    // whole packet.
    EXPECT_EQ((p.bytes[0] << 8) | p.bytes[1], int(p.bytes.size()));  // SPU size field
    // Written right after the video picture whose decoding span reaches it, one frame before it is shown.
    ASSERT_GT(i, 0u);
    const auto& video = packets[i - 1];
    EXPECT_EQ(video.side.kind, TDvdPacketKind::Video);
    // With a time of 52200, the video picture before it must decode at 45000 or later, and by the
    // next check before 52200.
    EXPECT_GE(video.packet.dts + video.packet.duration, p.packet.pts - 3600);
    EXPECT_LT(video.packet.dts, p.packet.pts);
    // File and chapter are those of the video packet just before.
    EXPECT_EQ(p.side.fileId, video.side.fileId);
    EXPECT_EQ(p.side.chapter, video.side.chapter);
  }
  EXPECT_EQ(units, 1);
}

// Subtitle tracks inside a source (here two SubRip tracks of an MKV) are left out like a discarded
// stream: no DVD id, no output line, one information line naming the track and its language; a
// subtitle file beside it takes 0x20.
TEST(TitlesetConversion, SubtitleTracksInsideTheSourceAreNotCarried) {
  TTempDir dir;
  testsupport::WriteTextFile(dir / "one.srt", "1\n00:00:00,200 --> 00:00:00,800\nOne\n");
  testsupport::WriteTextFile(dir / "two.srt", "1\n00:00:00,900 --> 00:00:01,400\nTwo\n");
  // The mapping fixes the order of the streams: video 0, sound 1, then the two subtitle tracks as
  // 2 and 3, the numbers used in the checks below.
  testsupport::GenerateWithFfmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=1.5", "-f", "lavfi",
                                   "-i", "sine=sample_rate=48000:duration=1.5", "-i", (dir / "one.srt").string(), "-i",
                                   (dir / "two.srt").string(), "-map", "0:v", "-map", "1:a", "-map", "2:s", "-map",
                                   "3:s", "-c:v", "mpeg4", "-c:a", "libmp3lame", "-c:s", "srt", "-metadata:s:s:0",
                                   "language=eng", "-metadata:s:s:1", "language=fre", (dir / "tracks.mkv").string()});
  // The clip is tagged with three-letter codes, eng and fre; the log names the languages by two
  // letters.
  const char* const languages[] = {"en", "fr"};
  for (const bool fileBeside : {false, true}) {
    SCOPED_TRACE(fileBeside ? "with a file beside it" : "alone");
    TRun run;
    TOptions options;
    options.aspect = 4.f / 3;
    if (fileBeside) options.prepare = [&dir](Tav_titleset& ts) { AddSubRip(ts, dir / "beside.srt"); };
    Convert(dir / "tracks.mkv", dir, run, options);
    ASSERT_EQ(run.result, 0) << run.log.All();
    // The tracks left out still have their places in the stream list, marked as discarded, so a
    // file beside the source gets index 4.
    ASSERT_EQ(run.record.streams.size(), fileBeside ? 5u : 4u) << run.log.All();
    for (int k = 2; k < 4; ++k) {
      const TDvdMuxStream& track = run.record.streams[size_t(k)];
      EXPECT_TRUE(track.discarded) << k;
      EXPECT_EQ(track.dvdId, 0) << k;
      EXPECT_TRUE(run.Of(k).empty()) << k;
      // Neither an output line in the log nor a packet may show up for these tracks.
      EXPECT_EQ(run.log.All().find("Output Stream#" + std::to_string(k)), std::string::npos) << run.log.All();
      const std::string line = "Stream #" + std::to_string(k) + " - subtitle track #" + std::to_string(k) + " of \"" +
                               (dir / "tracks.mkv").string() + "\" (language: " + languages[k - 2] +
                               ") is not carried onto the DVD";
      EXPECT_TRUE(run.log.Has(TSeverity::EVT_INFO, line)) << run.log.All();
    }
    if (fileBeside) {
      const TDvdMuxStream& beside = run.record.streams[4];
      EXPECT_FALSE(beside.discarded);
      // The first subtitle id goes to the file, as the discarded tracks use up none.
      EXPECT_EQ(beside.dvdId, 0x20);
      EXPECT_EQ(run.Of(4).size(), 1u);
      EXPECT_TRUE(run.log.Has(TSeverity::EVT_INFO, "Output Stream#4 - External subtitle (en)")) << run.log.All();
    } else {
      EXPECT_EQ(run.log.All().find("External subtitle"), std::string::npos) << run.log.All();
    }
  }
}

// The smaller video comes first in the file, so the test shows that size and not order decides
// which one is kept.
TEST(TitlesetConversion, SecondVideoStreamIsDiscarded) {
  TTempDir dir;
  testsupport::GenerateWithFfmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=1", "-f", "lavfi", "-i",
                                   "testsrc=size=320x240:rate=25:duration=1", "-map", "0", "-map", "1", "-c:v", "mpeg4",
                                   (dir / "two.mkv").string()});
  TRun run;
  Convert(dir / "two.mkv", dir, run);
  ASSERT_EQ(run.result, 0) << run.log.All();
  EXPECT_TRUE(run.log.Has(TSeverity::EVT_WARNING,
                          "Discarding video stream #0 - I already have one video stream with bigger resolution"));
  ASSERT_EQ(run.record.streams.size(), 2u);
  // The discarded stream keeps index 0 and gets no packets; the pictures are found under index 1.
  EXPECT_TRUE(run.record.streams[0].discarded);
  EXPECT_FALSE(run.record.streams[1].discarded);
  EXPECT_TRUE(run.Of(0).empty());
  EXPECT_GT(run.Of(1).size(), 20u);
}

// A clip with a display turn comes out upright: the mark where ffmpeg shows it, a portrait picture
// pillarboxed in a 4:3 frame chosen by the automatic screen format.
TEST(TitlesetConversion, TurnedSourcesComeOutUpright) {
  TTempDir dir;
  convtest::MakeMarkedMp4(dir / "plain.mp4", 640, 360);
  // Counter-clockwise degrees. A quarter turn makes the 640x360 clip a portrait one, a half turn
  // leaves it wide.
  for (const double counterClockwise : {-90.0, 180.0, 90.0}) {
    SCOPED_TRACE(counterClockwise);
    const auto source = dir / "turned.mp4";
    convtest::WriteWithDisplayMatrix(dir / "plain.mp4", source, counterClockwise);
    double displayAspect = 0;
    {
      // Opened in a scope of its own, so that the file is let go before Convert reads it and the
      // next turn replaces it.
      TAv_input_file file;
      TFileCluster cluster;
      cluster.OpenInput(source.string());
      file.AssignFiles(cluster);
      ASSERT_TRUE(file.Open());
      displayAspect = file.DisplayAspect();
    }
    const bool portrait = counterClockwise != 180.0;
    // The first argument 0 asks for the automatic choice, which then rests on the display aspect
    // alone.
    const bool wide = TJobRules::Widescreen(0, displayAspect);
    EXPECT_EQ(wide, !portrait);
    TRun run;
    TOptions options;
    options.aspect = wide ? 16.f / 9 : 4.f / 3;
    Convert(source, dir, run, options);
    ASSERT_EQ(run.result, 0) << run.log.All();
    EXPECT_EQ(run.settings.padTop, 0);
    // A 9:16 picture in a 4:3 frame needs bands at the sides. The half-turned 16:9 one fills its
    // frame and must have none.
    EXPECT_EQ(run.settings.padLeft > 0, portrait);
    EXPECT_EQ(run.settings.padLeft, run.settings.padRight);

    run.Dump(0, dir / "out.m2v");
    const auto luma = FirstLuma(dir / "out.m2v", dir);
    const int left = run.settings.padLeft, right = 720 - run.settings.padRight;
    if (portrait) {
      // Eight columns of distance from the picture keep its blurred edge out of the average.
      EXPECT_NEAR(MeanLuma(luma, 720, 0, left - 8, 0, 576), 16, 1.5);
      EXPECT_NEAR(MeanLuma(luma, 720, right + 8, 720, 0, 576), 16, 1.5);
    }
    int width = 0, height = 0;
    const auto shown = convtest::ShownPicture(source, dir.path(), width, height);
    // This picture comes from ffmpeg with the turn applied and serves as the reference for the
    // result.
    EXPECT_EQ(width < height, portrait);
    // Only the quarter holding the bright mark is compared, so the different sizes do not matter.
    // The bands are left out of the converted frame, as they would shift its middle if they were
    // uneven.
    EXPECT_EQ(convtest::BrightQuarter(luma, 720, 576, left, right), convtest::BrightQuarter(shown, width, height));
  }
}
}  // namespace
