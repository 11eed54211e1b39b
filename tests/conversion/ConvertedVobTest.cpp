// A clip converted by the title-set conversion and multiplexed by the real multiplexer: the VOB's
// navigation packs, its decoding and its packets checked by libdvdread, ffmpeg, ffprobe, mpeg2desc
// and dvdauthor against what the converter handed over.

#include "ConversionFixtures.h"
#include "../IFO/NavPackCheck.h"
#include "IFO/mux/U_DVDMux_50.h"
#include "conversion/U_AvConverter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using testsupport::RunCommand;
using testsupport::TCommandResult;
using testsupport::TTempDir;

struct TSentPacket {
  TDvdMediaType type;
  int64_t pts, dts;
  bool key;
  size_t size;
};

// The real multiplexer, noting every packet the converter hands it.
class TTeeMux : public IDvdMuxOutput {
public:
  TTeeMux(std::vector<TSentPacket>& sent, std::vector<TDvdMuxStream>& streams)
      : m_sent(sent), m_streams(streams), m_mux(CreateDvdMuxOutput()) {}
  int WriteHeader(const TDvdMuxOutputParameters& parameters, std::span<const TDvdMuxStream> streams,
                  IDvdByteSink& sink) override {
    m_mux->OnLog = OnLog;
    m_streams.assign(streams.begin(), streams.end());
    return m_mux->WriteHeader(parameters, streams, sink);
  }
  int WritePacket(const TDvdMuxPacket& packet) override {
    TDvdMediaType type = TDvdMediaType::Other;
    for (const TDvdMuxStream& s : m_streams)
      if (s.index == packet.streamIndex) type = s.mediaType;
    m_sent.push_back({type, packet.pts, packet.dts, packet.key, packet.data.size()});
    return m_mux->WritePacket(packet);
  }
  int WriteTrailer() override { return m_mux->WriteTrailer(); }
  uint32_t TimeStampErrorCount() const override { return m_mux->TimeStampErrorCount(); }

private:
  std::vector<TSentPacket>& m_sent;
  std::vector<TDvdMuxStream>& m_streams;
  std::unique_ptr<IDvdMuxOutput> m_mux;
};

using testsupport::ProbePackets;
using testsupport::TProbedPacket;

// Sorted times relative to the first.
std::vector<int64_t> Relative(std::vector<int64_t> t) {
  std::sort(t.begin(), t.end());
  for (size_t i = t.size(); i-- > 0;) t[i] -= t[0];
  return t;
}

struct TCase {
  const char* name;
  bool pal;
  std::vector<std::string> source;  // ffmpeg arguments before the output file
  int64_t frameDuration;
  // Readers derive the decoding time of pictures without a stamp from the picture rate; under 3:2
  // pulldown libavformat steps them by an alternating field count, so only stamped ones compare.
  bool everyDts;
};

class ConvertedVob : public ::testing::TestWithParam<TCase> {};

TEST_P(ConvertedVob, NavigationPacketsAndToolsAgree) {
  const TCase& c = GetParam();
  TTempDir dir;
  const fs::path source = dir / "clip.avi";
  std::vector<std::string> args = c.source;
  args.push_back(source.string());
  testsupport::GenerateWithFfmpeg(args);

  convtest::TLogCapture log;
  std::vector<TSentPacket> sent;
  std::vector<TDvdMuxStream> streams;
  AvConverter conv;
  conv.OnLog = log.Handler();
  conv.Pal = c.pal;
  conv.SetDvdProfile();
  Tav_titleset* ts = conv.AddTitleset("Title");
  TFileCluster input;
  input.OpenInput(source.string());
  ASSERT_NE(ts->AddFile(input, AV_TIME_NONE), nullptr) << log.All();
  for (int i = 0; i < ts->StreamCount(); ++i) ts->InputStream(i)->Discard = false;
  conv.Settings().displayAspect = 4.f / 3;
  conv.Settings().frameRateNum = ts->FrameRateNum();
  conv.Settings().frameRateDen = ts->FrameRateDen();
  ts->VobuCollection().SetFps(c.pal ? 25 : 30);
  conv.Output().SetPath((dir / "VIDEO_TS").string() + "/");
  fs::create_directories(dir / "VIDEO_TS");
  conv.Output().SetupDvdOutput(1, false);
  conv.MuxFactory = [&] { return std::make_unique<TTeeMux>(sent, streams); };
  ASSERT_TRUE(conv.OpenOutput()) << log.All();
  ASSERT_EQ(conv.ConvertTitleset(0), 0) << log.All();
  EXPECT_EQ(log.Count(TSeverity::EVT_WARNING) + log.Count(TSeverity::EVT_ERROR), 0) << log.All();

  const fs::path vob = dir / "VIDEO_TS" / "VTS_01_1.VOB";
  ASSERT_TRUE(fs::exists(vob));
  ASSERT_FALSE(fs::exists(dir / "VIDEO_TS" / "VTS_01_2.VOB"));
  const TVobuCollection& collection = ts->VobuCollection();
  EXPECT_EQ(int64_t(collection.lastSector + 1) * 2048, int64_t(fs::file_size(vob)));
  EXPECT_EQ(collection.pulldown, !c.pal);

  // Every navigation pack against the collection and through libdvdread's readers.
  const testsupport::TNavReport nav = testsupport::CheckNavigation(testsupport::ReadWholeFile(vob), collection, c.frameDuration);
  EXPECT_GT(nav.navPacks, 3u);
  EXPECT_EQ(nav.navPacks, collection.Count());
  EXPECT_EQ(nav.problems, "");

  const TCommandResult decode =
      RunCommand({"ffmpeg", "-nostdin", "-v", "error", "-i", vob.string(), "-map", "0", "-f", "null", "-"});
  EXPECT_EQ(decode.exitCode, 0);
  EXPECT_EQ(decode.output, "");

  // ffprobe finds the packets the converter sent, at the same time steps. The 4-byte sequence end
  // code goes out as a packet of its own; a demuxer joins it to the last picture.
  std::vector<int64_t> sentKeyPts, sentKeyDts, sentDts, sentAudioPts;
  size_t sentVideo = 0, sentAudio = 0;
  for (const TSentPacket& p : sent) {
    if (p.type == TDvdMediaType::Video && p.size > 4) {
      ++sentVideo;
      sentDts.push_back(p.dts);
      if (p.key) {
        sentKeyPts.push_back(p.pts);
        sentKeyDts.push_back(p.dts);
      }
    } else if (p.type == TDvdMediaType::Audio) {
      ++sentAudio;
      sentAudioPts.push_back(p.pts);
    }
  }
  auto probed = ProbePackets(vob);
  std::vector<int64_t> keyPts, keyDts, dts, audioPts;
  for (const TProbedPacket& p : probed["video"]) {
    dts.push_back(p.dts);
    if (p.key && p.pts >= 0) {
      keyPts.push_back(p.pts);
      keyDts.push_back(p.dts);
    }
  }
  for (const TProbedPacket& p : probed["audio"]) audioPts.push_back(p.pts);
  EXPECT_EQ(probed["video"].size(), sentVideo);
  EXPECT_EQ(probed["audio"].size(), sentAudio);
  EXPECT_GT(sentAudio, 0u);
  EXPECT_EQ(Relative(keyPts), Relative(sentKeyPts));
  EXPECT_EQ(Relative(keyDts), Relative(sentKeyDts));
  if (c.everyDts) {
    EXPECT_EQ(Relative(dts), Relative(sentDts));
  }
  EXPECT_EQ(Relative(audioPts), Relative(sentAudioPts));

  const TCommandResult desc = RunCommand({"bash", "-c", "mpeg2desc < \"$1\"", "mpeg2desc", vob.string()});
  EXPECT_EQ(desc.output.find("unknown hdr"), std::string::npos) << desc.output.substr(0, 2000);

  const TCommandResult author = RunCommand({"dvdauthor", "-o", (dir / "authored").string(), "-t", "-v",
                                            std::string(c.pal ? "pal" : "ntsc") + "+4:3", vob.string()});
  EXPECT_EQ(author.exitCode, 0) << author.output;
  EXPECT_EQ(author.output.find("WARN"), std::string::npos) << author.output;
  EXPECT_EQ(author.output.find("ERR"), std::string::npos) << author.output;
}

std::vector<std::string> Clip(const std::string& rate) {
  return {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=" + rate + ":duration=3", "-f", "lavfi", "-i",
          "sine=frequency=440:sample_rate=44100:duration=3", "-c:v", "mpeg4", "-bf", "0", "-q:v", "3",
          "-c:a", "libmp3lame"};
}

INSTANTIATE_TEST_SUITE_P(Standards, ConvertedVob,
                         ::testing::Values(TCase{"Pal", true, Clip("25"), 3600, true},
                                           TCase{"NtscFilmPulldown", false, Clip("24000/1001"), 3003, false}),
                         [](const ::testing::TestParamInfo<TCase>& info) { return std::string(info.param.name); });

}  // namespace
