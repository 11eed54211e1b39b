/*
 * Checks how a title set gathers input files into one numbered list of streams and derives DVD
 * values from them. Small media files are generated in a temporary directory, wrapped in a cluster
 * and passed to AddFile, which appends their streams to the set. The tests then clear Discard on
 * the streams to keep, since streams start out discarded, and call AlignStreamDelays,
 * AssignStreamIds or ReadPacket, which write their results back into the stream objects.
 * DeriveDuration is tested apart from this path, on hand-built streams with no file behind them.
 */
#include "ConversionFixtures.h"
#include "conversion/U_Av_titleset.h"

#include <gtest/gtest.h>

#include <QJsonArray>

namespace {

using convtest::TLogCapture;
using testsupport::TTempDir;

// AddFile takes a cluster rather than a path, so a single file is wrapped as a cluster with one
// input.
TFileCluster ClusterOf(const std::filesystem::path& name) {
  TFileCluster cluster;
  cluster.OpenInput(name.string());
  return cluster;
}

// Video, 5.1 AC-3 at 384 kbit/s and stereo MP3, 2 s.
void MakeTwoAudioSource(const std::filesystem::path& file, const std::vector<std::string>& ac3 = {"-b:a:0", "384k"}) {
  // The order of the -map options fixes the stream numbers the tests rely on: 0 is the video, 1
  // the AC-3 audio and 2 the MP3 audio.
  std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=2", "-f", "lavfi", "-i",
                                   "sine=frequency=300:sample_rate=48000:duration=2", "-f", "lavfi", "-i",
                                   "sine=frequency=500:sample_rate=44100:duration=2", "-map", "0", "-map", "1", "-map",
                                   "2", "-c:v", "mpeg4", "-c:a:0", "ac3", "-ac:a:0", "6", "-c:a:1", "libmp3lame",
                                   "-ac:a:1", "2"};
  // ffmpeg applies output options to the output file that follows them, so the extra options must
  // go in before the file name.
  args.insert(args.end(), ac3.begin(), ac3.end());
  args.push_back(file.string());
  testsupport::GenerateWithFfmpeg(args);
}

TEST(Titleset, TwoAudioStreamsWithAUserDelay) {
  TTempDir dir;
  MakeTwoAudioSource(dir / "film.mkv");
  TLogCapture log;
  Tav_titleset set;
  set.OnLog = log.Handler();
  // AV_TIME_NONE gives no duration from the caller, so the set falls back on the file's own, as
  // the VideoDuration check at the end shows.
  TAv_input_file* file = set.AddFile(ClusterOf(dir / "film.mkv"), AV_TIME_NONE);
  ASSERT_NE(file, nullptr) << log.All();
  ASSERT_EQ(set.StreamCount(), 3);
  EXPECT_EQ(file->FileId(), 1);
  EXPECT_EQ(set.FrameRateNum(), 25);
  EXPECT_NEAR(set.DisplayAspect(), 4.0 / 3.0, 1e-3);
  EXPECT_EQ(set.InputStream(2)->FileIndex, 0);
  EXPECT_EQ(set.InputStream(2)->Index(), 2);

  for (int i = 0; i < 3; ++i) set.InputStream(i)->Discard = false;
  // Delays are in microseconds. With the lowest one already at 0, aligning has nothing to shift
  // and leaves the three values alone.
  set.InputStream(1)->Delay = 200000;
  set.AlignStreamDelays();
  EXPECT_EQ(set.InputStream(0)->Delay, 0);
  EXPECT_EQ(set.InputStream(1)->Delay, 200000);
  EXPECT_EQ(set.InputStream(2)->Delay, 0);

  // AlignStreamDelays stores its result in Delay, so each stream's value is set again before the
  // second round.
  set.InputStream(0)->Delay = 0;
  set.InputStream(1)->Delay = -200000;
  set.InputStream(2)->Delay = 0;
  // The start-time scan's offset of a stream adds to its delay.
  file->SetPtsOffset(2, 50000);
  // The lowest delay, -200000, is brought to 0 by adding 200000 to every stream. Stream 2 also
  // gets its offset: 0 + 50000 + 200000 = 250000.
  set.AlignStreamDelays();
  EXPECT_EQ(set.InputStream(0)->Delay, 200000);
  EXPECT_EQ(set.InputStream(1)->Delay, 0);
  EXPECT_EQ(set.InputStream(2)->Delay, 250000);

  // The result counts the streams that received an id, video included. Audio ids run upwards from
  // 0x80 in stream order.
  EXPECT_EQ(set.AssignStreamIds(), 3);
  EXPECT_EQ(set.InputStream(0)->DvdStreamId, 0xE0);
  EXPECT_EQ(set.InputStream(1)->DvdStreamId, 0x80);
  EXPECT_EQ(set.InputStream(2)->DvdStreamId, 0x81);

  // The AC-3 stream is passed through at its own rate, the MP3 one becomes 192 kbit/s AC-3.
  EXPECT_EQ(set.AudioBitRate(), 384000 + 192000);
  // The duration is cut to whole milliseconds before it is multiplied, and the expected size must
  // round the same way. For exactly 2000 ms the sum is (768000 + 384000) / 8 = 144000 bytes.
  const int64_t ms = file->Duration() / 1000;
  EXPECT_EQ(set.EstimatedAudioSize(), (ms * 384000 / 1000 + ms * 192) / 8);
  EXPECT_EQ(set.SourceSize(), static_cast<int64_t>(std::filesystem::file_size(dir / "film.mkv")));
  EXPECT_EQ(set.VideoDuration(), file->Duration());
}

TEST(Titleset, DiscardedAudioStillCountsButGetsNoId) {
  TTempDir dir;
  MakeTwoAudioSource(dir / "film.mkv");
  Tav_titleset set;
  ASSERT_NE(set.AddFile(ClusterOf(dir / "film.mkv"), 3000000), nullptr);
  // Stream 1 keeps its initial Discard state. It therefore gets id 0 and leaves no gap: stream 2
  // takes 0x80, the first audio id. The bit rate still includes both audio streams.
  set.InputStream(0)->Discard = false;
  set.InputStream(2)->Discard = false;
  set.AssignStreamIds();
  EXPECT_EQ(set.InputStream(1)->DvdStreamId, 0);
  EXPECT_EQ(set.InputStream(2)->DvdStreamId, 0x80);
  EXPECT_EQ(set.AudioBitRate(), 384000 + 192000);
  // The given duration wins over the file's.
  EXPECT_EQ(set.VideoDuration(), 3000000);
  // The 3000 ms come from the duration passed to AddFile, not from the 2 s file: (1152000 +
  // 576000) / 8 = 216000 bytes.
  EXPECT_EQ(set.EstimatedAudioSize(), (3000 * 384000 / 1000 + 3000 * 192) / 8);
}

TEST(Titleset, OnlyStreamsADvdCanCarryCountAtTheirOwnRate) {
  TTempDir dir;
  struct TCase {
    const char* name;
    std::vector<std::string> audio;
    int32_t expected;
  };
  // A stream that can't be kept counts at the rate of its AC-3 replacement, which depends on the
  // channels: 192000 for stereo, 448000 for 5.1. So AC-3 at 44.1 kHz drops from 256000 to 192000,
  // and 5.1 AC-3 at 640000 counts as 448000.
  const TCase cases[] = {
      {"ac3_48k.mkv", {"-c:a", "ac3", "-ar", "48000", "-ac", "2", "-b:a", "256k"}, 256000},
      {"ac3_44k.mkv", {"-c:a", "ac3", "-ar", "44100", "-ac", "2", "-b:a", "256k"}, 192000},
      {"ac3_640k.mkv", {"-c:a", "ac3", "-ar", "48000", "-ac", "6", "-b:a", "640k"}, 448000},
      {"dts.mkv", {"-c:a", "dca", "-strict", "-2", "-ar", "48000", "-ac", "2"}, 192000},
      {"aac51.mkv", {"-c:a", "aac", "-ar", "48000", "-ac", "6"}, 448000},
  };
  for (const TCase& c : cases) {
    std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=1", "-f", "lavfi",
                                     "-i", "sine=sample_rate=48000:duration=1", "-c:v", "mpeg4"};
    args.insert(args.end(), c.audio.begin(), c.audio.end());
    args.push_back((dir / c.name).string());
    testsupport::GenerateWithFfmpeg(args);
    Tav_titleset set;
    TAv_input_file* file = set.AddFile(ClusterOf(dir / c.name), 1000000);
    ASSERT_NE(file, nullptr) << c.name;
    EXPECT_EQ(set.AudioBitRate(), c.expected) << c.name;
    // The 1000000 microseconds given to AddFile are 1000 ms, so a rate of 256000 yields 32000
    // bytes and 448000 yields 56000.
    EXPECT_EQ(set.EstimatedAudioSize(), 1000LL * c.expected / 1000 / 8) << c.name;
    if (std::string(c.name) == "dts.mkv") {
      // The frame size is read from the file's stream 1, the audio. It is neither 1006 nor 2013,
      // and this case expects the replacement rate above.
      const int32_t frameSize = file->DtsFrameSize(1);
      EXPECT_GT(frameSize, 0);
      EXPECT_NE(frameSize, 1006);
      EXPECT_NE(frameSize, 2013);
    }
  }
}

TEST(Titleset, AudioAndSubPictureIdsStopWhereTheDiscHasNoMore) {
  TTempDir dir;
  std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc=size=96x64:rate=25:duration=0.3", "-f", "lavfi", "-i",
                                   "sine=sample_rate=48000:duration=0.3", "-map", "0"};
  // Mapping the same sine input nine times gives nine audio streams, one more than a title can
  // hold.
  for (int i = 0; i < 9; ++i) args.insert(args.end(), {"-map", "1"});
  args.insert(args.end(), {"-c:v", "mpeg4", "-c:a", "mp2", (dir / "nine.mkv").string()});
  testsupport::GenerateWithFfmpeg(args);
  TLogCapture log;
  Tav_titleset set;
  set.OnLog = log.Handler();
  TAv_input_file* file = set.AddFile(ClusterOf(dir / "nine.mkv"), AV_TIME_NONE);
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(set.StreamCount(), 10);
  // The file's audio count already stops at 8 after AddFile, although the set lists all ten
  // streams.
  EXPECT_EQ(file->AudioStreamCount(), 8);
  for (int i = 0; i < 10; ++i) set.InputStream(i)->Discard = false;
  // Nine ids are one video plus eight audio, 0x80 to 0x87. The ninth audio stream had Discard
  // cleared just before, and AssignStreamIds sets it again and logs a warning.
  EXPECT_EQ(set.AssignStreamIds(), 9);
  for (int i = 1; i <= 8; ++i) EXPECT_EQ(set.InputStream(i)->DvdStreamId, 0x80 + i - 1);
  EXPECT_TRUE(set.InputStream(9)->Discard);
  EXPECT_EQ(set.InputStream(9)->DvdStreamId, 0);
  EXPECT_TRUE(log.Has(TSeverity::EVT_WARNING, "Stream #9 discarded: a DVD title holds at most 8 audio streams"))
      << log.All();
}

TEST(Titleset, ReadPacketFollowsTheFileAndSkipsDiscardedStreams) {
  TTempDir dir;
  MakeTwoAudioSource(dir / "film.mkv");
  // ffprobe prints one "index,seconds" line per packet in file order, which serves as an
  // independent reference for what ReadPacket should deliver.
  const auto probe = testsupport::RunCommand({"ffprobe", "-v", "error", "-show_entries", "packet=stream_index,dts_time",
                                              "-of", "csv=p=0", (dir / "film.mkv").string()});
  std::vector<std::pair<int, int64_t>> expected;
  std::istringstream lines(probe.output);
  for (std::string line; std::getline(lines, line);) {
    const auto comma = line.find(',');
    if (comma == std::string::npos) continue;
    const int index = std::stoi(line.substr(0, comma));
    // Stream 1 is left out because the set will discard it. Seconds become microseconds, the unit
    // of LastDts: 0.040000 turns into 40000.
    if (index != 1) expected.emplace_back(index, std::llround(std::stod(line.substr(comma + 1)) * 1e6));
  }

  Tav_titleset set;
  ASSERT_NE(set.AddFile(ClusterOf(dir / "film.mkv"), AV_TIME_NONE), nullptr);
  set.InputStream(0)->Discard = false;
  set.InputStream(2)->Discard = false;
  TAvPacket packet;
  bool ended = false;
  std::vector<std::pair<int, int64_t>> read;
  // The end of a file arrives as a turn of its own, with a non-null stream, ended set and an empty
  // packet, so it must not be recorded as a read packet. The loop stops when ReadPacket returns
  // null.
  while (TAV_Input_Stream* stream = set.ReadPacket(packet.get(), ended)) {
    if (ended) {
      EXPECT_EQ(packet->size, 0);
      EXPECT_TRUE(set.FileEnded(0));
      continue;
    }
    EXPECT_EQ(packet->stream_index, stream->Index());
    EXPECT_GT(stream->LastDuration, 0);
    // ReadPacket has already updated LastDts and LastDuration for the packet it returns, so the
    // stream can be asked instead of the packet.
    read.emplace_back(stream->Index(), stream->LastDts);
    packet.Unref();
  }
  ASSERT_EQ(read.size(), expected.size());
  for (size_t i = 0; i < read.size(); ++i) {
    EXPECT_EQ(read[i].first, expected[i].first) << i;
    // The tolerance is 1000 microseconds, or 1 ms, to allow for rounding between time bases.
    EXPECT_NEAR(read[i].second, expected[i].second, 1000) << i;
  }
  EXPECT_GT(set.InputStream(1)->Packets, 0);  // read and dropped
  const auto firstVideo = std::find_if(read.begin(), read.end(), [](const auto& r) { return r.first == 0; });
  ASSERT_NE(firstVideo, read.end());
  // FirstDts keeps the first packet's time while LastDts moves on with each one.
  EXPECT_EQ(set.InputStream(0)->FirstDts, firstVideo->second);
  // Bytes of dropped packets count too, so the total reaches the full file size even with a stream
  // discarded.
  EXPECT_EQ(set.BytesRead(), set.SourceSize());
}

TEST(Titleset, DerivedDurations) {
  AVStream* none = nullptr;
  TAV_Input_Stream video(nullptr, none), audio(nullptr, none);
  // Without a library stream the type is unknown: treat the "video" case through a real stream below.
  struct TCase {
    const char* name;
    int64_t lastDts, lastDuration, dts, duration, expected;
  };
  // For a packet without its own duration, the distance from LastDts is used, capped by
  // LastDuration if that isn't 0. With LastDts 0 and dts 30000, a last duration of 24000 gives
  // 24000, while 0 gives 30000. A negative distance, as from 50000 back to 30000, gives 0.
  const TCase audioCases[] = {
      {"own duration wins", 0, 0, 1000, 24000, 24000},
      {"first packet of audio", AV_TIME_NONE, 0, 0, 0, 0},
      {"distance limited to the last duration", 0, 24000, 30000, 0, 24000},
      {"distance when the last duration is 0", 0, 0, 30000, 0, 30000},
      {"earlier dts gives nothing", 50000, 24000, 30000, 0, 0},
  };
  for (const TCase& c : audioCases) {
    audio.LastDts = c.lastDts;
    audio.LastDuration = c.lastDuration;
    EXPECT_EQ(DeriveDuration(audio, c.dts, c.duration, 40000), c.expected) << c.name;
  }

  // A real library stream is needed here because its codec type makes the stream a video one. The
  // context owns the stream and frees it at the end.
  AVFormatContext* context = avformat_alloc_context();
  AVStream* stream = avformat_new_stream(context, nullptr);
  stream->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
  TAV_Input_Stream real(nullptr, stream);
  // A first video packet has no earlier dts to measure from, so it gets the frame duration passed
  // as last argument, where audio gets 0.
  real.LastDts = AV_TIME_NONE;
  EXPECT_EQ(DeriveDuration(real, 0, 0, 40000), 40000);
  real.LastDts = 0;
  real.LastDuration = 40000;
  EXPECT_EQ(DeriveDuration(real, 80000, 0, 40000), 40000);
  // A distance of 20000 is below both the last duration of 40000 and the frame duration of 33367,
  // so it is used as it is.
  EXPECT_EQ(DeriveDuration(real, 20000, 0, 33367), 20000);
  avformat_free_context(context);
}

TEST(Titleset, AFileThatCannotBeOpenedIsLoggedAndLeftOut) {
  TTempDir dir;
  testsupport::WriteTextFile(dir / "junk.bin", std::string(2000, 'j'));
  TLogCapture log;
  Tav_titleset set;
  set.OnLog = log.Handler();
  EXPECT_EQ(set.AddFile(ClusterOf(dir / "junk.bin"), AV_TIME_NONE), nullptr);
  EXPECT_EQ(set.FileCount(), 0);
  EXPECT_EQ(set.LastFile(), nullptr);
  EXPECT_TRUE(log.Has(TSeverity::EVT_ERROR, "Input file \"" + (dir / "junk.bin").string() + "\" can't be opened"));
  // The palette doesn't depend on a file being opened: it has two entries even in this empty set.
  // 16777215 is 0xFFFFFF, white.
  EXPECT_EQ(set.Palette().Count(), 2);
  EXPECT_EQ(set.Palette().GetColor(1), 16777215u);
}

TEST(Titleset, FileIdsCountVideoFiles) {
  TTempDir dir;
  convtest::MakeAvi(dir / "a.avi", 0.5);
  testsupport::GenerateWithFfmpeg({"-f", "lavfi", "-i", "sine=duration=0.5", (dir / "b.mp3").string()});
  convtest::MakeAvi(dir / "c.avi", 0.5);
  Tav_titleset set;
  EXPECT_EQ(set.AddFile(ClusterOf(dir / "a.avi"), AV_TIME_NONE)->FileId(), 1);
  // An audio-only file doesn't advance the id, so it shares 1 with the video file before it, and
  // the next video file gets 2.
  EXPECT_EQ(set.AddFile(ClusterOf(dir / "b.mp3"), AV_TIME_NONE)->FileId(), 1);
  EXPECT_EQ(set.AddFile(ClusterOf(dir / "c.avi"), AV_TIME_NONE)->FileId(), 2);
  // FileIndex, unlike FileId, counts every file from 0. The first AVI fills streams 0 and 1, so
  // stream 2 is the MP3 and stream 3 opens the last file.
  EXPECT_EQ(set.InputStream(2)->FileIndex, 1);
  EXPECT_EQ(set.InputStream(3)->FileIndex, 2);
  EXPECT_EQ(set.LastFile(), set.File(2));
}

}  // namespace

namespace {

TEST(Titleset, SubtitleFilesBecomeSubPictureStreamsOfTheirFile) {
  TTempDir dir;
  convtest::MakeAvi(dir / "film.avi", 1.0);
  testsupport::WriteTextFile(dir / "film.srt", "1\n00:00:00,200 --> 00:00:00,800\nHello\n");
  testsupport::WriteTextFile(dir / "second.srt", "1\n00:00:00,300 --> 00:00:00,900\nAgain\n");
  TLogCapture log;
  Tav_titleset set;
  set.OnLog = log.Handler();
  TAv_input_file* file = set.AddFile(ClusterOf(dir / "film.avi"), AV_TIME_NONE);
  ASSERT_NE(file, nullptr);
  // A new subtitle file is tied to the input file added last, so AddFile has to come first.
  TSttFile* first = set.NewSubtitleFile();
  first->SetFileName(QString::fromStdString((dir / "film.srt").string()));
  ASSERT_EQ(first->Load(), 1);
  first->SetStreamLanguage(0, "fr");
  first->SetDiscardStream(0, false);
  TSttFile* second = set.NewSubtitleFile();
  second->SetFileName(QString::fromStdString((dir / "second.srt").string()));
  second->Load();
  second->SetDiscardStream(0, true);
  EXPECT_EQ(first->InputFile, file);

  // Each loaded track is appended after the film's two streams, discarded or not, which makes
  // four. The language and discard flag set on the subtitle file are carried over to the new
  // stream.
  ASSERT_TRUE(set.PrepareSubtitleStreams()) << log.All();
  ASSERT_EQ(set.StreamCount(), 4);
  // The demuxer's own streams stay as they are: the tracks live only in the title set.
  ASSERT_EQ(file->StreamCount(), 2);
  ASSERT_EQ(file->Context()->nb_streams, 2u);
  TAV_Input_Stream* french = set.InputStream(2);
  EXPECT_TRUE(french->IsSubPicture());
  EXPECT_TRUE(french->IsExternalSubtitle());
  EXPECT_EQ(french->Stream, nullptr);
  EXPECT_FALSE(french->Discard);
  EXPECT_TRUE(set.InputStream(3)->Discard);
  EXPECT_EQ(french->FileIndex, 0);
  EXPECT_EQ(first->StreamAvStream(0), french);
  EXPECT_EQ(first->StreamAvStream(0)->Index(), 2);
  EXPECT_EQ(french->ExternalLanguage, "fr");
  french->SubPictureStart = 18000;
  EXPECT_EQ(french->StartTime(), 18000);

  // An audio delay of -200 ms delays the picture and the subtitle tracks alike.
  set.InputStream(1)->Delay = -200000;
  set.AlignStreamDelays();
  EXPECT_EQ(set.InputStream(0)->Delay, 200000);
  EXPECT_EQ(set.InputStream(1)->Delay, 0);
  EXPECT_EQ(french->Delay, 200000);

  set.InputStream(0)->Discard = false;
  set.AssignStreamIds();
  // Sub-picture ids start at 0x20, separately from the audio ids, and the discarded second track
  // gets none.
  EXPECT_EQ(french->DvdStreamId, 0x20);
  EXPECT_EQ(set.InputStream(3)->DvdStreamId, 0);

  // Sub-picture streams are never read from the file: packets come only from the film's streams.
  TAvPacket packet;
  bool ended = false;
  // The ended flag isn't looked at here, so the check also covers the stream returned with the
  // end-of-file turn.
  while (TAV_Input_Stream* stream = set.ReadPacket(packet.get(), ended)) {
    EXPECT_FALSE(stream->IsSubPicture());
    packet.Unref();
  }
  set.ClearSubtitles();
}

}  // namespace
