/*
 * Runs TAv_input_file on small clips that ffmpeg generates in a temporary folder and compares what
 * it reports with ffprobe or ffmpeg on the same material. A typical test makes a clip, splits or
 * patches it where needed, opens it through OpenSource with a log capture attached, and then
 * checks streams, times, packets, pictures or messages. Order matters within one open file:
 * counting packets uses up the reading position, whereas the start time and duration scans are
 * expected to rewind it. Tests that look at pictures call OpenDecoders before they read packets.
 */
#include "ConversionFixtures.h"
#include "conversion/U_Av_input_file.h"

#include <gtest/gtest.h>

#include <QJsonArray>

#include <cmath>
#include <fstream>

namespace {

using convtest::Probe;
using convtest::Ratio;
using convtest::TLogCapture;
using testsupport::TTempDir;

// The log handler is attached before Open so that messages from opening are captured and can be
// printed when the result is not the expected one. The handler stays in the returned object, so
// callers declare their log before the file and it is destroyed after it. EXPECT is used because a
// fatal ASSERT cannot stand in a function that returns a value.
std::unique_ptr<TAv_input_file> OpenSource(const std::filesystem::path& name, TLogCapture& log, bool expectOpen = true) {
  TFileCluster cluster;
  cluster.OpenInput(name.string());
  auto file = std::make_unique<TAv_input_file>();
  file->OnLog = log.Handler();
  file->AssignFiles(cluster);
  EXPECT_EQ(file->Open(), expectOpen) << log.All();
  return file;
}

int64_t ProbeMicroseconds(const QJsonValue& seconds) { return std::llround(seconds.toString().toDouble() * 1e6); }

// The index must lie within the probe's stream array; callers know the stream count of the clips
// they generated.
QJsonObject ProbeStream(const QJsonObject& probe, int index) { return probe["streams"].toArray()[index].toObject(); }

// Everything that ffprobe on the unsplit copy and our reading of the segments must agree on.
void ExpectAgreesWithProbe(TAv_input_file& file, const QJsonObject& probe, int64_t frameMicroseconds) {
  // A fatal failure in this helper ends the helper, not the calling test, which goes on with its
  // own checks.
  const QJsonArray streams = probe["streams"].toArray();
  // The counts must match before the loop, because its index is used on both the probe's array and
  // our streams.
  ASSERT_EQ(file.StreamCount(), streams.size());
  EXPECT_NEAR(file.Duration(), ProbeMicroseconds(probe["format"].toObject()["duration"]), frameMicroseconds);
  std::vector<int> audio;
  int video = -1;
  for (int i = 0; i < streams.size(); ++i) {
    const QJsonObject s = streams[i].toObject();
    // Comparing the two conditions with each other catches both a video stream we miss and another
    // stream we take for video.
    EXPECT_EQ(file.Stream(i)->codecpar->codec_type == AVMEDIA_TYPE_VIDEO, s["codec_type"].toString() == "video");
    if (s["codec_type"].toString() == "audio") audio.push_back(i);
    // The first video stream of the probe stands for the main one here. That holds for clips with
    // one video stream; the choice by picture size has its own test below.
    if (s["codec_type"].toString() == "video" && video < 0) {
      video = i;
      EXPECT_NEAR(file.FrameRate(), Ratio(s["r_frame_rate"].toString()), 1e-4);
      // ffprobe writes an aspect as 4:3 but a frame rate as 25/1. Replacing the colon lets Ratio
      // read both.
      const QString dar = s["display_aspect_ratio"].toString().replace(':', '/');
      EXPECT_NEAR(file.DisplayAspect(), Ratio(dar), 1e-3);
      EXPECT_EQ(file.MainVideoWidth(), s["width"].toInt());
      EXPECT_EQ(file.MainVideoHeight(), s["height"].toInt());
    }
  }
  EXPECT_EQ(file.MainVideoStream(), video);
  ASSERT_EQ(file.AudioStreamCount(), static_cast<int>(audio.size()));
  // The k-th audio stream must carry the container index ffprobe lists for it, so the audio
  // numbering skips video without changing the order.
  for (size_t k = 0; k < audio.size(); ++k) EXPECT_EQ(file.AudioStream(static_cast<int>(k))->index, audio[k]);
}

// Counts from the current reading position to the end and leaves the file there, so callers do it
// as their last reading step. The one packet is reused, which is why its data is released after
// each read.
int CountPackets(TAv_input_file& file) {
  TAvPacket packet;
  int n = 0;
  while (file.ReadPacket(packet.get())) {
    ++n;
    packet.Unref();
  }
  return n;
}

int ProbePacketCount(const std::filesystem::path& path) {
  // With a single entry per packet in csv form, ffprobe prints one line for each packet, and the
  // number of line breaks is the packet count.
  const auto r = testsupport::RunCommand({"ffprobe", "-v", "error", "-show_entries", "packet=stream_index", "-of", "csv",
                                          path.string()});
  return static_cast<int>(std::count(r.output.begin(), r.output.end(), '\n'));
}

TEST(InputFile, NumberedAviPartsOpenAsOneStream) {
  TTempDir dir;
  convtest::MakeAvi(dir / "whole.avi");
  const QJsonObject probe = Probe(dir / "whole.avi");
  const int packets = ProbePacketCount(dir / "whole.avi");
  // Adding 1 rounds the piece size up so that three pieces hold the whole file: 1000 bytes give
  // 334, 334 and 332. Plain division would give 333 and leave one byte for a fourth piece.
  const int64_t third = static_cast<int64_t>(std::filesystem::file_size(dir / "whole.avi")) / 3 + 1;
  // The pieces become movie.avi, movie.avi.001 and movie.avi.002. Just the first name is passed on
  // below, so the other two have to be found by their numbers.
  convtest::SplitFile(dir / "whole.avi", third, [&](int i) {
    return i == 0 ? dir / "movie.avi" : dir / ("movie.avi.00" + std::to_string(i));
  });

  TLogCapture log;
  auto file = OpenSource(dir / "movie.avi", log);
  // The log numbers the files from 1 while the suffixes begin at .001 for the second file, which
  // is why entry #3 is movie.avi.002.
  EXPECT_EQ(file->Cluster().Count(), 3);
  EXPECT_EQ(file->FormatName(), "avi");
  EXPECT_TRUE(log.Has(TSeverity::EVT_INFO, "Cluster of files opened:"));
  EXPECT_TRUE(log.Has(TSeverity::EVT_INFO, "#3 - \"movie.avi.002\"")) << log.All();
  EXPECT_TRUE(log.Has(TSeverity::EVT_INFO, "2 Stream(s) found - est. duration " +
                                               MicrosecondsToTimeText(file->FileDuration())))
      << log.All();
  // One picture at 25 frames per second lasts 40000 microseconds, the tolerance allowed for the
  // duration.
  ExpectAgreesWithProbe(*file, probe, 40000);
  EXPECT_EQ(file->FrameDuration(), 40000);
  // Equal packet counts show that nothing is lost or read twice where one piece ends and the next
  // begins.
  EXPECT_EQ(CountPackets(*file), packets);
  std::string description;
  file->StreamDescription(0, description);
  EXPECT_NE(description.find("mpeg4"), std::string::npos) << description;
  // Index 2 is the first one past the two streams: it yields a text instead of a failure.
  file->StreamDescription(2, description);
  EXPECT_EQ(description, "Not a valid stream");
}

TEST(InputFile, VobSetOpensAsOneStream) {
  TTempDir dir;
  convtest::MakeVob(dir / "whole.vob");
  const QJsonObject probe = Probe(dir / "whole.vob");
  const int packets = ProbePacketCount(dir / "whole.vob");
  const int64_t size = static_cast<int64_t>(std::filesystem::file_size(dir / "whole.vob"));
  // The piece size is rounded up to whole 2048-byte sectors, so no pack is cut in two. For 614400
  // bytes: 204800 / 2048 = 100, plus 1 is 101 sectors or 206848 bytes, giving pieces of 206848,
  // 206848 and 200704.
  const int64_t piece = (size / 3 / 2048 + 1) * 2048;
  convtest::SplitFile(dir / "whole.vob", piece,
                      [&](int i) { return dir / ("VTS_01_" + std::to_string(i + 1) + ".VOB"); });

  TLogCapture log;
  auto file = OpenSource(dir / "VTS_01_1.VOB", log);
  EXPECT_EQ(file->Cluster().Count(), 3);
  // The sum over the parts must equal the unsplit size, which also shows that no part was listed
  // twice.
  EXPECT_EQ(file->Cluster().TotalSize(), size);
  ExpectAgreesWithProbe(*file, probe, 40000);
  EXPECT_NEAR(file->DisplayAspect(), 4.0 / 3.0, 1e-3);
  EXPECT_EQ(CountPackets(*file), packets);
}

TEST(InputFile, DisplayAspectWithoutAspectInformation) {
  struct TCase {
    int width, height;
    double expected;
  };
  // Without aspect information the two sizes take different routes. 480 / 576 would be 0.83, yet
  // 4:3 is expected for that width; 720 / 576 = 1.25 is taken from the pixel counts as it stands.
  const TCase cases[] = {{480, 576, 4.0 / 3.0}, {720, 576, 1.25}};
  for (const TCase& c : cases) {
    TTempDir dir;
    const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
    testsupport::GenerateWithFfmpeg({"-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=25:duration=0.5", "-c:v",
                                     "mpeg2video", "-f", "vob", (dir / "clip.mpg").string()});
    // The generated clip does carry an aspect, so it is overwritten with 0 before the file is
    // opened.
    convtest::PatchSequenceAspect(dir / "clip.mpg", 0);
    TLogCapture log;
    auto file = OpenSource(dir / "clip.mpg", log);
    EXPECT_NEAR(file->DisplayAspect(), c.expected, 1e-3) << size;
    EXPECT_EQ(file->MainVideoWidth(), c.width);
  }
}

TEST(InputFile, MainVideoIsTheLargestAndTheFirstOfEqualSizes) {
  TTempDir dir;
  // Only inputs 0 and 1 are mapped, so equal.mkv holds two 160x120 streams and the 320x240 input
  // stays out. Without -map ffmpeg would pick a single video stream by itself.
  testsupport::GenerateWithFfmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=0.5", "-f", "lavfi",
                                   "-i", "testsrc=size=160x120:rate=25:duration=0.5", "-f", "lavfi", "-i",
                                   "testsrc=size=320x240:rate=25:duration=0.5", "-map", "0", "-map", "1", "-c:v",
                                   "mpeg4", (dir / "equal.mkv").string()});
  testsupport::GenerateWithFfmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=0.5", "-f", "lavfi",
                                   "-i", "testsrc=size=320x240:rate=25:duration=0.5", "-map", "0", "-map", "1", "-c:v",
                                   "mpeg4", (dir / "larger.mkv").string()});
  TLogCapture log;
  // A tie keeps the earlier stream, so the comparison of sizes has to be strict. In larger.mkv the
  // second stream wins by its size although it comes later.
  EXPECT_EQ(OpenSource(dir / "equal.mkv", log)->MainVideoStream(), 0);
  EXPECT_EQ(OpenSource(dir / "larger.mkv", log)->MainVideoStream(), 1);
}

TEST(InputFile, StartTimeScanGivesEachStreamsOffsetFromTheEarliest) {
  TTempDir dir;
  // Audio starts 300 ms after the video.
  testsupport::GenerateWithFfmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=2", "-itsoffset",
                                   "0.3", "-f", "lavfi", "-i", "sine=sample_rate=48000:duration=2", "-c:v",
                                   "mpeg2video", "-c:a", "ac3", "-f", "vob", (dir / "late.mpg").string()});
  const QJsonObject probe = Probe(dir / "late.mpg");
  TLogCapture log;
  auto file = OpenSource(dir / "late.mpg", log);
  // Stream 1 is used below, in the probe as well as in the file, so fewer streams must end the
  // test here.
  ASSERT_EQ(file->StreamCount(), 2);
  EXPECT_TRUE(file->ScanStartTimes());
  const int64_t start0 = ProbeMicroseconds(ProbeStream(probe, 0)["start_time"]);
  const int64_t start1 = ProbeMicroseconds(ProbeStream(probe, 1)["start_time"]);
  // The container may start at a time other than 0, so the expected offsets are relative to the
  // earlier stream. With starts of 0.5 s and 0.8 s, MinPts would be 500000 and the offsets 0 and
  // 300000.
  const int64_t earliest = std::min(start0, start1);
  EXPECT_NEAR(file->MinPts(), earliest, 1000);
  EXPECT_NEAR(file->GetPtsOffset(0), start0 - earliest, 1000);
  EXPECT_NEAR(file->GetPtsOffset(1), start1 - earliest, 1000);
  // Taking the larger offset makes this check independent of which stream comes first. The delay
  // may be off by up to one picture.
  EXPECT_NEAR(std::max(file->GetPtsOffset(0), file->GetPtsOffset(1)), 300000, 40000);

  // Offsets live in one slot per stream index, well past 20.
  file->SetPtsOffset(25, 111);
  // Index 5 is set after 25 to show that a smaller index neither shrinks the storage nor disturbs
  // the larger one. PTS and DTS offsets are kept apart, and an index that was never set reads as
  // 0.
  file->SetPtsOffset(5, 222);
  file->SetDtsOffset(25, 333);
  EXPECT_EQ(file->GetPtsOffset(25), 111);
  EXPECT_EQ(file->GetPtsOffset(5), 222);
  EXPECT_EQ(file->GetDtsOffset(25), 333);
  EXPECT_EQ(file->GetDtsOffset(26), 0);
}

TEST(InputFile, StartTimeScanWaitsForALateStreamWithinItsBound) {
  TTempDir dir;
  // Three seconds of video come before the first audio packet: the scan reads on until the audio.
  testsupport::GenerateWithFfmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=4", "-itsoffset",
                                   "3", "-f", "lavfi", "-i", "sine=sample_rate=48000:duration=1", "-c:v",
                                   "mpeg2video", "-c:a", "ac3", "-f", "vob", (dir / "sparse.mpg").string()});
  TLogCapture log;
  auto file = OpenSource(dir / "sparse.mpg", log);
  EXPECT_TRUE(file->ScanStartTimes());
  // The audio offset is the full three seconds, measured from the video that starts first and so
  // has offset 0.
  EXPECT_NEAR(file->GetPtsOffset(1), 3000000, 40000);
  EXPECT_EQ(file->GetPtsOffset(0), 0);
  EXPECT_EQ(log.Count(TSeverity::EVT_WARNING), 0) << log.All();

  // Audio that begins after 30 s of video is past the bound: named in a warning, offset 0.
  testsupport::GenerateWithFfmpeg({"-f", "lavfi", "-i", "color=size=64x48:rate=25:duration=33", "-itsoffset", "31",
                                   "-f", "lavfi", "-i", "sine=sample_rate=48000:duration=1", "-c:v", "mpeg2video",
                                   "-c:a", "ac3", "-f", "vob", (dir / "late.mpg").string()});
  // A log of its own keeps this file's warning apart from the messages above. The picture is tiny
  // and of one colour, so the 30 s limit is reached long before 64 MiB.
  TLogCapture lateLog;
  auto late = OpenSource(dir / "late.mpg", lateLog);
  // The scan reports false when a stream was not found in time, but the file remains usable with
  // that stream at offset 0.
  EXPECT_FALSE(late->ScanStartTimes());
  EXPECT_EQ(late->GetPtsOffset(1), 0);
  EXPECT_TRUE(lateLog.Has(TSeverity::EVT_WARNING,
                          "Stream #1 (audio) has no packet in the first 30 s or 64 MiB of \"late.mpg\": it is taken to "
                          "start with the file"))
      << lateLog.All();

  // Only a subtitle stream: every counter starts satisfied and the scan ends after one packet; the
  // file is rewound for what follows.
  testsupport::WriteTextFile(dir / "cues.srt", "1\n00:00:01,000 --> 00:00:02,000\nOne\n\n"
                                               "2\n00:00:03,000 --> 00:00:04,000\nTwo\n\n"
                                               "3\n00:00:05,000 --> 00:00:06,000\nThree\n");
  auto cues = OpenSource(dir / "cues.srt", log);
  EXPECT_TRUE(cues->ScanStartTimes());
  TAvPacket next;
  ASSERT_TRUE(cues->ReadPacket(next.get()));
  // The first cue starts at 1 s. Had the scan not rewound the file, the packet it consumed would
  // be gone and the second cue, at 3000000, would appear here.
  EXPECT_EQ(StreamTimeToMicroseconds(next->pts, cues->Stream(0)->time_base), 1000000);
}

TEST(InputFile, DurationScanSumsVideoAndExtrapolatesAfterAnAbort) {
  TTempDir dir;
  convtest::MakeVob(dir / "clip.vob", 4.0);
  const QJsonObject probe = Probe(dir / "clip.vob");
  TLogCapture log;
  auto file = OpenSource(dir / "clip.vob", log);
  const int64_t probed = ProbeMicroseconds(ProbeStream(probe, 0)["duration"]);
  const int64_t full = file->ScanDuration();
  EXPECT_NEAR(full, probed, 40000);
  // A second scan from any position but the start would add up fewer pictures and return a shorter
  // time.
  EXPECT_EQ(file->ScanDuration(), full) << "the file was not rewound";

  int64_t abortPosition = 0, abortTotal = 0, size = 0;
  // Asks for the abort at the first report at or past half of the file and records the values of
  // that moment. The test on abortPosition keeps later reports from overwriting them.
  file->OnScanProgress = [&](const void*, int64_t position, int64_t total, int64_t duration) {
    if (abortPosition == 0 && position * 2 >= total) {
      abortPosition = position;
      abortTotal = duration;
      size = total;
      file->AbortScan();
    }
  };
  const int64_t estimate = file->ScanDuration();
  ASSERT_GT(abortPosition, 0);
  // The time found so far is scaled by total size over bytes read: 2400000 microseconds after
  // 600000 of 1000000 bytes give 4000000. Multiplying before dividing matters, as the result must
  // match exactly in integers.
  EXPECT_EQ(estimate, abortTotal * size / abortPosition);
  // The bytes are not spread evenly over time, so the estimate may miss by 15 percent. The next
  // check proves that the scan did stop before the end.
  EXPECT_NEAR(static_cast<double>(estimate), static_cast<double>(full), full * 0.15);
  EXPECT_LT(abortTotal, full);
  // Rewound after the abort too.
  file->OnScanProgress = nullptr;
  // The full result also shows that an abort request ends with its own scan and does not stop the
  // next one.
  EXPECT_EQ(file->ScanDuration(), full);
}

// Produces the reference picture as raw planes Y, U and V without line padding: 176x144 gives
// 25344 + 2 * 6336 = 38016 bytes.
std::vector<uint8_t> FirstFrameByFfmpeg(const std::filesystem::path& source, const std::filesystem::path& out) {
  testsupport::GenerateWithFfmpeg({"-i", source.string(), "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "yuv420p",
                                   out.string()});
  std::ifstream in(out, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Copies a picture into the same packed layout as ffmpeg's raw output. A line in memory may be
// longer than the picture is wide, so rows are stepped by linesize but copied by width.
std::vector<uint8_t> Planes(const AVFrame* f) {
  std::vector<uint8_t> bytes;
  for (int plane = 0; plane < 3; ++plane) {
    // Chroma planes have half the size, rounded up, so an odd width of 175 has 88 chroma samples.
    const int w = plane ? (f->width + 1) / 2 : f->width, h = plane ? (f->height + 1) / 2 : f->height;
    for (int y = 0; y < h; ++y)
      bytes.insert(bytes.end(), f->data[plane] + y * f->linesize[plane], f->data[plane] + y * f->linesize[plane] + w);
  }
  return bytes;
}

// Feeds packets of the main video until a picture comes out. A decoder may accept a packet and
// hold its picture back, so success with got still false is normal.
bool FirstPicture(TAv_input_file& file, TAvFrame& picture) {
  TAvPacket packet;
  bool got = false;
  while (!got && file.ReadPacket(packet.get())) {
    if (packet->stream_index == file.MainVideoStream()) {
      EXPECT_TRUE(file.DecodeVideo(packet.get(), picture, got));
    }
    packet.Unref();
  }
  // With no packets left, a null packet asks for a picture held in the decoder. This runs at most
  // once: the loop ends as soon as a picture arrives, and also when none does.
  while (!got && file.DecodeVideo(nullptr, picture, got) && got) {}
  return got;
}

TEST(InputFile, FirstPictureDecodesToYuv420AtTheSourceSize) {
  TTempDir dir;
  struct TCase {
    const char* name;
    std::vector<std::string> codec;
    double tolerance;
  };
  // The tolerance is the mean difference per byte. The first clip should need no conversion and
  // must match exactly; the other two go through a conversion whose rounding may differ from
  // ffmpeg's.
  const TCase cases[] = {
      {"direct.avi", {"-c:v", "mpeg4"}, 0.0},
      {"converted.mkv", {"-c:v", "mpeg2video", "-pix_fmt", "yuv422p"}, 2.0},
      {"rgb.mkv", {"-c:v", "png"}, 2.0},
  };
  for (const TCase& c : cases) {
    std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc=size=176x144:rate=25:duration=0.4"};
    args.insert(args.end(), c.codec.begin(), c.codec.end());
    args.push_back((dir / c.name).string());
    testsupport::GenerateWithFfmpeg(args);
    TLogCapture log;
    auto file = OpenSource(dir / c.name, log);
    ASSERT_TRUE(file->OpenDecoders()) << c.name;
    TAvFrame picture;
    ASSERT_TRUE(FirstPicture(*file, picture)) << c.name;
    EXPECT_EQ(picture->format, AV_PIX_FMT_YUV420P) << c.name;
    EXPECT_EQ(picture->width, 176);
    EXPECT_EQ(picture->height, 144);
    const std::vector<uint8_t> ours = Planes(picture.get());
    const std::vector<uint8_t> theirs = FirstFrameByFfmpeg(dir / c.name, dir / (std::string(c.name) + ".yuv"));
    ASSERT_EQ(ours.size(), theirs.size());
    double difference = 0;
    // The bytes are promoted to int before the subtraction, so a negative difference does not
    // wrap. At a tolerance of 2, 38016 bytes may differ by 76032 in total.
    for (size_t i = 0; i < ours.size(); ++i) difference += std::abs(ours[i] - theirs[i]);
    EXPECT_LE(difference / static_cast<double>(ours.size()), c.tolerance) << c.name;
  }
}

TEST(InputFile, PictureSizeChangingMidStreamIsFollowed) {
  TTempDir dir;
  for (const char* size : {"352x288", "176x144"})
    testsupport::GenerateWithFfmpeg({"-f", "lavfi", "-i", std::string("testsrc=size=") + size + ":rate=25:duration=0.4",
                                     "-c:v", "mpeg2video", "-pix_fmt", "yuv422p", "-f", "mpeg",
                                     (dir / (std::string(size) + ".mpg")).string()});
  {
    // The two streams are appended byte for byte, so the picture size changes without a new file.
    // The enclosing block closes the output, and thereby flushes it, before it is opened for
    // reading.
    std::ofstream joined(dir / "joined.mpg", std::ios::binary);
    for (const char* size : {"352x288", "176x144"}) {
      std::ifstream part(dir / (std::string(size) + ".mpg"), std::ios::binary);
      joined << part.rdbuf();
    }
  }
  TLogCapture log;
  auto file = OpenSource(dir / "joined.mpg", log);
  ASSERT_TRUE(file->OpenDecoders());
  std::set<std::pair<int, int>> sizes;
  TAvPacket packet;
  TAvFrame picture;
  bool got = false;
  int pictures = 0;
  const auto take = [&] {
    ASSERT_EQ(picture->format, AV_PIX_FMT_YUV420P);
    sizes.insert({picture->width, picture->height});
    // Touch every byte of the last chroma row: the buffer must hold the picture's own size.
    const uint8_t* lastRow = picture->data[2] + (picture->height / 2 - 1) * picture->linesize[2];
    // Any byte passes this comparison; what counts is the read itself. At 352x288 it covers the
    // 176 bytes of chroma row 143, which a buffer still sized for another picture might not hold.
    EXPECT_LT(*std::max_element(lastRow, lastRow + picture->width / 2), 256);
    ++pictures;
  };
  while (file->ReadPacket(packet.get())) {
    if (packet->stream_index == file->MainVideoStream() && file->DecodeVideo(packet.get(), picture, got) && got) take();
    packet.Unref();
  }
  while (file->DecodeVideo(nullptr, picture, got) && got) take();
  // Exact equality of the sets rules out a third size and a picture still scaled to the first one.
  EXPECT_EQ(sizes, (std::set<std::pair<int, int>>{{352, 288}, {176, 144}}));
  const auto frames = testsupport::RunCommand({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                                               "stream=nb_read_frames", "-of", "csv=p=0", (dir / "joined.mpg").string()});
  // The drain loop above matters for this count, since pictures held back by the decoder would be
  // missing. stoi stops at the line break that follows the number.
  EXPECT_EQ(pictures, std::stoi(frames.output));
}

TEST(InputFile, BrokenFilesGiveTheirErrorsAndNoCrash) {
  TTempDir dir;
  convtest::MakeAvi(dir / "good.avi", 1.0);
  std::vector<char> head(4096);
  {
    std::ifstream in(dir / "good.avi", std::ios::binary);
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
  }
  // The temporary stream closes at the end of the statement, so the 4096 bytes are on disk before
  // the file is used.
  std::ofstream(dir / "truncated.avi", std::ios::binary).write(head.data(), static_cast<std::streamsize>(head.size()));
  std::string text;
  for (int i = 0; i < 400; ++i) text += "This is a plain text file, not a film. ";
  testsupport::WriteTextFile(dir / "notes.bin", text);
  testsupport::WriteTextFile(dir / "notes.avi", text);
  testsupport::WriteTextFile(dir / "empty.mpg", "");

  struct TCase {
    const char* name;
    std::string error;  // empty: any error
  };
  // The same text fails in two ways: as .bin no format can be determined, while as .avi the
  // failure comes from opening and carries a code.
  const TCase cases[] = {
      {"notes.bin", "Cannot determine format of input file \"" + (dir / "notes.bin").string() + "\""},
      {"notes.avi", "[Code 0xbebbb1b7h] - Cannot open input file \"" + (dir / "notes.avi").string() + "\""},
      {"empty.mpg", ""},
      {"missing.avi", ""},
  };
  for (const TCase& c : cases) {
    TLogCapture log;
    auto file = OpenSource(dir / c.name, log, false);
    EXPECT_FALSE(file->Opened());
    EXPECT_EQ(file->StreamCount(), 0);
    // Exactly one error is expected, so a failure is neither silent nor reported again by an outer
    // level.
    EXPECT_EQ(log.Count(TSeverity::EVT_ERROR), 1) << c.name << "\n" << log.All();
    if (!c.error.empty()) {
      EXPECT_TRUE(log.Has(TSeverity::EVT_ERROR, c.error)) << log.All();
    }
    // After a failed open, Close and OpenDecoders must simply return false.
    EXPECT_FALSE(file->Close());
    EXPECT_FALSE(file->OpenDecoders());
  }

  // A truncated file may open on what is there; reading and decoding then simply end.
  TLogCapture log;
  // Built by hand because OpenSource demands a fixed result from Open, and for this file either
  // result is accepted.
  TFileCluster cluster;
  cluster.OpenInput((dir / "truncated.avi").string());
  TAv_input_file file;
  file.OnLog = log.Handler();
  file.AssignFiles(cluster);
  if (file.Open()) {
    // The results are ignored on purpose: these calls have to return. FirstPicture still expects
    // the decoder to accept the packets it is given.
    file.OpenDecoders();
    TAvFrame picture;
    FirstPicture(file, picture);
    file.ScanStartTimes();
    file.ScanDuration();
  } else {
    EXPECT_EQ(log.Count(TSeverity::EVT_ERROR), 1) << log.All();
  }

  // A segment that changed after the list was made.
  TFileCluster parts;
  // The list is made first and one byte is appended afterwards, so the recorded size no longer
  // matches the file when it is opened.
  parts.OpenInput((dir / "good.avi").string());
  std::ofstream(dir / "good.avi", std::ios::binary | std::ios::app) << "x";
  TLogCapture changedLog;
  TAv_input_file changed;
  changed.OnLog = changedLog.Handler();
  changed.AssignFiles(parts);
  EXPECT_FALSE(changed.Open());
  EXPECT_EQ(changedLog.Count(TSeverity::EVT_ERROR), 1) << changedLog.All();
}

TEST(InputFile, SeekLandsNearTheTimeAndFailureIsAWarning) {
  TTempDir dir;
  convtest::MakeAvi(dir / "clip.avi", 2.0);
  TLogCapture log;
  auto file = OpenSource(dir / "clip.avi", log);
  ASSERT_TRUE(file->OpenDecoders());
  ASSERT_TRUE(file->Seek(1000000));
  TAvFrame picture;
  ASSERT_TRUE(FirstPicture(*file, picture));
  // A seek may land before the requested time, on an earlier picture where decoding can start, but
  // not after it: anything from 0 to 1 s passes.
  const int64_t at = StreamTimeToMicroseconds(picture->pts, file->Stream(file->MainVideoStream())->time_base);
  EXPECT_GE(at, 0);
  EXPECT_LE(at, 1000000);

  file->Close();
  // A closed file cannot seek. The warning still names the clip and gives the time in seconds with
  // three decimals.
  EXPECT_FALSE(file->Seek(500000));
  EXPECT_TRUE(log.Has(TSeverity::EVT_WARNING, "clip.avi: could not seek to position 0.500")) << log.All();
}

TEST(InputFile, DtsCoreFrameSizeFromTheHeader) {
  // 7F FE 80 01, then FTYPE/SHORT/CPF/NBLKS, FSIZE-1 = 1005 (0x3ED) across bytes 5..7.
  const uint8_t header[] = {0x00, 0x7F, 0xFE, 0x80, 0x01, 0xFC, 0x00, 0x3E, 0xD0, 0x00};
  // FSIZE bits: byte5 & 3 = 0, byte6 = 0x3E, byte7 >> 4 = 0xD -> 0x3ED + 1 = 1006.
  EXPECT_EQ(DtsCoreFrameSize(header + 1, sizeof header - 1), 1006);
  // Here the sync word begins at offset 1, so it has to be searched for. With 6 bytes the sync
  // word is complete but the size bits at offsets 7 and 8 are cut off, which gives 0, as does an
  // empty buffer.
  EXPECT_EQ(DtsCoreFrameSize(header, sizeof header), 1006);
  EXPECT_EQ(DtsCoreFrameSize(header, 6), 0);
  EXPECT_EQ(DtsCoreFrameSize(nullptr, 0), 0);
}

}  // namespace

namespace {

TEST(InputFile, AFileNamedLikeAFormatIsOpenedWithItWithoutProbing) {
  TTempDir dir;
  convtest::MakeVob(dir / "clip.vob", 0.5);
  // The copies have no extension; the bare file name is matched to a format, regardless of case.
  // The content is the same VOB, so it opens as mpeg but is refused as avi, and the chosen format
  // name is still reported after that failure.
  std::filesystem::copy_file(dir / "clip.vob", dir / "MPEG");
  std::filesystem::copy_file(dir / "clip.vob", dir / "avi");
  TLogCapture log;
  EXPECT_EQ(OpenSource(dir / "MPEG", log)->FormatName(), "mpeg");
  TLogCapture refused;
  auto wrong = OpenSource(dir / "avi", refused, false);
  EXPECT_EQ(wrong->FormatName(), "avi");
  EXPECT_EQ(refused.Count(TSeverity::EVT_ERROR), 1) << refused.All();
}

}  // namespace

namespace {

// Takes the first plane alone, without line padding, in the form BrightQuarter expects.
std::vector<uint8_t> LumaOf(const AVFrame* picture) {
  std::vector<uint8_t> luma;
  for (int y = 0; y < picture->height; ++y)
    luma.insert(luma.end(), picture->data[0] + ptrdiff_t(y) * picture->linesize[0],
                picture->data[0] + ptrdiff_t(y) * picture->linesize[0] + picture->width);
  return luma;
}

}  // namespace

// Phones store a portrait picture lying down with a display matrix; it is read upright, as ffmpeg shows it.
TEST(InputFile, DisplayMatrixTurnsThePictureUpright) {
  TTempDir dir;
  convtest::MakeMarkedMp4(dir / "plain.mp4", 320, 180);
  struct TCase {
    double counterClockwise;  // as given to the library when writing
    bool mirror;
    int turn;  // expected clockwise turn as read back from the MP4; -1: ignored with the warning
    const char* warning;
  } cases[] = {{-90, false, 270, ""},
               {180, false, 180, ""},
               {90, false, 90, ""},
               {0, false, 0, ""},
               {45, false, -1, "The display turn of stream #0 (45.0 degrees) is not a quarter turn: it is ignored"},
               {0, true, -1, "The display matrix of stream #0 mirrors the picture: it is ignored"}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.counterClockwise << (c.mirror ? " mirrored" : ""));
    convtest::WriteWithDisplayMatrix(dir / "plain.mp4", dir / "turned.mp4", c.counterClockwise, c.mirror);
    TLogCapture log;
    auto file = OpenSource(dir / "turned.mp4", log);
    // A quarter turn swaps the sides: 320x180 is reported as 180x320 and the aspect falls from
    // 1.78 to 0.56. A half turn leaves both alone.
    const bool sideways = c.turn == 90 || c.turn == 270;
    // The -1 of an ignored matrix reads back as turn 0.
    EXPECT_EQ(file->Turn(), std::max(c.turn, 0));
    EXPECT_EQ(log.Count(TSeverity::EVT_WARNING), c.turn < 0 ? 1 : 0) << log.All();
    if (c.turn < 0) {
      EXPECT_TRUE(log.Has(TSeverity::EVT_WARNING, c.warning)) << log.All();
    }
    EXPECT_EQ(file->MainVideoWidth(), sideways ? 180 : 320);
    EXPECT_EQ(file->MainVideoHeight(), sideways ? 320 : 180);
    EXPECT_NEAR(file->DisplayAspect(), sideways ? 180.0 / 320 : 320.0 / 180, 1e-3);

    ASSERT_TRUE(file->OpenDecoders());
    TAvFrame picture;
    ASSERT_TRUE(FirstPicture(*file, picture));
    // The decoded picture must already be turned to the reported size, because the brightness
    // check below relies on these dimensions.
    ASSERT_EQ(picture->width, file->MainVideoWidth());
    ASSERT_EQ(picture->height, file->MainVideoHeight());
    const int ours = convtest::BrightQuarter(LumaOf(picture.get()), picture->width, picture->height);
    if (c.turn < 0) {
      EXPECT_EQ(ours, 0);  // left as stored
      // An ignored matrix has no counterpart in ffmpeg's display, so the comparison is made for
      // accepted turns alone.
      continue;
    }
    int width = 0, height = 0;
    const auto shown = convtest::ShownPicture(dir / "turned.mp4", dir.path(), width, height);
    EXPECT_EQ(width, picture->width);
    EXPECT_EQ(height, picture->height);
    EXPECT_EQ(ours, convtest::BrightQuarter(shown, width, height));
  }
}
