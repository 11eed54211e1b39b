/*
 * Checks the layer over the FFmpeg libraries from loading them to decoding, scaling and
 * resampling, mostly with inputs whose results can be worked out by hand. For demuxing, a
 * generated clip is held in memory and served through callbacks, first to the probe and then to an
 * input context. The log hook, the quiet switch and the decoder registrations are set through free
 * functions and outlast the objects of a test, so the tests that change them put in a neutral
 * state before they end. The loading test likewise loads the libraries again after unloading them.
 */
#include "ConversionFixtures.h"
#include "conversion/U_AVCODEC_50.h"
#include "conversion/U_AVFORMAT_50.h"
#include "conversion/U_AvUtils_50.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace {

using testsupport::TTempDir;

std::vector<uint8_t> ReadBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  // The iterators yield char, which does not convert to a list of bytes here, so the braces pick
  // the range constructor. A file that cannot be opened gives an empty vector, which the caller
  // has to check.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A byte source over memory, with a switch that makes reads fail.
struct TMemorySource {
  std::vector<uint8_t> bytes;
  // Shared by the read and seek callbacks. Nothing clamps it, so a seek can leave it past the end.
  int64_t position = 0;
  bool throwOnRead = false;

  // The callbacks capture `this`: the object must stay in place and outlive every context opened
  // on the source.
  TAvByteSource Source() {
    return TAvByteSource{
        [this](uint8_t* buffer, int64_t count) -> int64_t {
          if (throwOnRead) throw std::runtime_error("read failed");
          // With 100 bytes and the position at 90, a request for 32 gives 10, and the next one 0
          // for the end. Past the end the difference is negative, which also ends up as 0.
          const int64_t n = std::min<int64_t>(count, static_cast<int64_t>(bytes.size()) - position);
          if (n <= 0) return 0;
          std::memcpy(buffer, bytes.data() + position, static_cast<size_t>(n));
          position += n;
          return n;
        },
        [this](int64_t offset, int origin) -> int64_t {
          // Any origin other than SEEK_SET and SEEK_CUR counts from the end: offset -8 in 100
          // bytes gives 92.
          const int64_t base = origin == SEEK_SET ? 0 : origin == SEEK_CUR ? position : static_cast<int64_t>(bytes.size());
          position = base + offset;
          return position;
        },
        [this]() -> int64_t { return static_cast<int64_t>(bytes.size()); }};
  }
};

TEST(CodecBinding, LibrariesAnswerAndVersionMismatchIsExplained) {
  std::string text;
  ASSERT_TRUE(LoadAvLibraries(text));
  EXPECT_EQ(text, "All DLL Loaded");
  EXPECT_TRUE(AvUtilsLoaded() && AvCodecLoaded() && AvFormatLoaded());

  std::string error;
  // Only the major number decides: 37 against 1 as minor version still passes. The version that
  // answered comes first, the expected one second, as the error text below shows.
  EXPECT_TRUE(SameMajorVersion(AV_VERSION_INT(59, 37, 100), AV_VERSION_INT(59, 1, 0), "libavcodec", error));
  EXPECT_FALSE(SameMajorVersion(AV_VERSION_INT(60, 3, 100), AV_VERSION_INT(59, 37, 100), "libavcodec", error));
  EXPECT_EQ(error, "libavcodec 60.3.100 answered, 59.x expected");

  EXPECT_TRUE(UnloadAvLibraries());
  EXPECT_FALSE(AvCodecLoaded());
  // Loaded again so that whatever runs later in this process finds the libraries.
  ASSERT_TRUE(LoadAvLibraries(text));
}

TEST(CodecBinding, TimeHelpers) {
  // Ties go to the even neighbour, where std::round would give 13 and -3 for 12.5 and -2.5.
  EXPECT_EQ(RoundHalfEven(12.5), 12);
  EXPECT_EQ(RoundHalfEven(13.5), 14);
  EXPECT_EQ(RoundHalfEven(-2.5), -2);
  // The time is 1 h 2 min 3.456789 s; the milliseconds are cut, as rounding would show .457.
  EXPECT_EQ(MicrosecondsToTimeText(3723456789), "01:02:03.456");
  EXPECT_EQ(MicrosecondsToTimeText(AV_TIME_NONE), "00:00:00.000");
  // A date-time counts days in a double, so half a day is 0.5. 90061 s is one day, one hour, one
  // minute and one second, and must survive the round trip to the microsecond.
  EXPECT_EQ(DateTimeToMicroseconds(MicrosecondsToDateTime(90061000000)), 90061000000);
  EXPECT_DOUBLE_EQ(MicrosecondsToDateTime(43200000000), 0.5);
  EXPECT_EQ(StreamTimeToMicroseconds(90000, AVRational{1, 90000}), 1000000);
  // The marker for no time passes through unscaled, while the text form above shows it as zero.
  EXPECT_EQ(StreamTimeToMicroseconds(AV_TIME_NONE, AVRational{1, 90000}), AV_TIME_NONE);
  AVRational r;
  DoubleToRational(1000, r, 1.6);
  EXPECT_EQ(r.num, 8);
  EXPECT_EQ(r.den, 5);
  SubRational(AVRational{1, 2}, AVRational{1, 3}, r);
  EXPECT_EQ(r.num, 1);
  EXPECT_EQ(r.den, 6);
}

TEST(CodecBinding, PacketInitKeepsPayloadAndClearsTheRest) {
  TAvPacket packet;
  ASSERT_EQ(av_new_packet(packet.get(), 16), 0);
  packet->pts = 5;
  packet->dts = 4;
  packet->pos = 100;
  packet->duration = 3;
  packet->flags = AV_PKT_FLAG_KEY;
  packet->stream_index = 2;
  InitAvPacket(packet.get());
  EXPECT_EQ(packet->pts, AV_NOPTS_VALUE);
  EXPECT_EQ(packet->dts, AV_NOPTS_VALUE);
  EXPECT_EQ(packet->pos, -1);
  EXPECT_EQ(packet->duration, 0);
  EXPECT_EQ(packet->flags, 0);
  EXPECT_EQ(packet->stream_index, 0);
  // The size set by av_new_packet survives the reset, so the payload can still be released below.
  EXPECT_EQ(packet->size, 16);
  FreeAvPacket(packet.get());
  EXPECT_EQ(packet->size, 0);
  EXPECT_EQ(packet->data, nullptr);
}

TEST(CodecBinding, InputContextReadsThroughOurByteSourceAndFailsCleanly) {
  TTempDir dir;
  convtest::MakeAvi(dir / "clip.avi", 1.0);
  TMemorySource memory;
  memory.bytes = ReadBytes(dir / "clip.avi");
  ASSERT_FALSE(memory.bytes.empty());

  // The probe sees at most the first 262144 bytes, or the whole clip if it is shorter.
  const AVInputFormat* format = ProbeInputFormat("clip.avi", memory.bytes.data(), std::min<size_t>(memory.bytes.size(), 262144));
  ASSERT_NE(format, nullptr);
  EXPECT_STREQ(format->name, "avi");
  EXPECT_EQ(FindInputFormat("avi"), format);
  EXPECT_EQ(FindInputFormat("no-such-format"), nullptr);

  {
    // The scope closes this context before the memory source is rewound and made to fail, since
    // its callbacks use that same object.
    TAvInputContext input;
    ASSERT_EQ(input.Open("clip.avi", format, memory.Source()), 0);
    ASSERT_GE(avformat_find_stream_info(input.get(), nullptr), 0);
    EXPECT_EQ(input->nb_streams, 2u);
    TAvPacket packet;
    int packets = 0;
    while (av_read_frame(input.get(), packet.get()) >= 0) {
      ++packets;
      // av_read_frame does not release what the packet held before, so each payload is dropped
      // here before the next read.
      packet.Unref();
    }
    EXPECT_GT(packets, 25);
  }

  // A source that throws is a read error to the library, never an exception through its C code.
  memory.position = 0;
  memory.throwOnRead = true;
  TAvInputContext failing;
  EXPECT_LT(failing.Open("clip.avi", format, memory.Source()), 0);
  EXPECT_FALSE(failing);

  // Zero-filled bytes are nothing the probe recognises.
  const std::vector<uint8_t> zeros(4096, 0);
  EXPECT_EQ(ProbeInputFormat("noise.bin", zeros.data(), zeros.size()), nullptr);
}

TEST(CodecBinding, LogHookGetsLinesAndSwallowsItsOwnExceptions) {
  std::vector<std::string> lines;
  // The hook holds a reference to `lines`, so it must be replaced before the test returns.
  SetAvLogHook([&](int, const std::string& line) { lines.push_back(line); });
  AvLogF(nullptr, AV_LOG_ERROR, "Error decoding WMV frame %d\n", 7);
  AvLogText(nullptr, AV_LOG_DEBUG, "below the library's level\n");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Error decoding WMV frame 7\n");

  SetAvLogHook([](int, const std::string&) { throw std::runtime_error("hook failed"); });
  EXPECT_NO_THROW(AvLogText(nullptr, AV_LOG_ERROR, "still fine\n"));
  // An empty function removes the throwing hook, which the stderr check below depends on.
  SetAvLogHook({});

  // Without a hook a quiet program drops the library's messages; otherwise they reach stderr.
  for (bool quiet : {true, false}) {
    // Quiet comes first and false last, so the switch is left off after the loop.
    SetAvLogQuiet(quiet);
    testing::internal::CaptureStderr();
    AvLogText(nullptr, AV_LOG_ERROR, "impossible bitrate constraints\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr().empty(), quiet) << quiet;
  }
}

// Takes packets and never gives a picture: EAGAIN asks for more input. The test tells by its name
// which decoder was created.
class TFakeDecoder : public TAvDecoder {
public:
  TFakeDecoder() : TAvDecoder(TAvCodecContext(nullptr)) {}
  std::string Name() const override { return "fake"; }
  int Open() override {
    m_open = true;
    return 0;
  }
  int SendPacket(const AVPacket*) override { return 0; }
  int ReceiveFrame(AVFrame*) override { return AVERROR(EAGAIN); }
  void Flush() override {}
};

TEST(CodecBinding, RegisteredDecodersTakeOverTheirCodecIds) {
  AVCodecParameters* parameters = avcodec_parameters_alloc();
  parameters->codec_type = AVMEDIA_TYPE_VIDEO;
  parameters->codec_id = AV_CODEC_ID_WMV3;
  parameters->width = 320;
  parameters->height = 240;

  auto library = CreateAvDecoder(*parameters, AVRational{1, 1000});
  ASSERT_NE(library, nullptr);
  EXPECT_EQ(library->Name(), "wmv3");
  EXPECT_EQ(library->Context()->width, 320);
  EXPECT_EQ(library->Context()->pkt_timebase.den, 1000);

  RegisterAvDecoder("wmv3", AV_CODEC_ID_WMV3, [](const AVCodecParameters&) { return std::make_unique<TFakeDecoder>(); });
  auto plugged = CreateAvDecoder(*parameters, AVRational{1, 1000});
  ASSERT_NE(plugged, nullptr);
  EXPECT_EQ(plugged->Name(), "fake");
  // Asking for the library's decoder directly bypasses the registration.
  EXPECT_EQ(CreateLibraryDecoder(*parameters, AVRational{1, 1000})->Name(), "wmv3");

  // A maker that declines leaves the stream to the library.
  RegisterAvDecoder("wmv3", AV_CODEC_ID_WMV3, [](const AVCodecParameters&) { return std::unique_ptr<TAvDecoder>(); });
  EXPECT_EQ(CreateAvDecoder(*parameters, AVRational{1, 1000})->Name(), "wmv3");
  UnregisterAvDecoder("wmv3");

  parameters->codec_id = AV_CODEC_ID_NONE;
  EXPECT_EQ(CreateAvDecoder(*parameters, AVRational{1, 1000}), nullptr);
  avcodec_parameters_free(&parameters);
}

TEST(CodecBinding, ScalerRebuildsOnChangeAndResamplerConverts) {
  TAvFrame src, dst;
  ASSERT_TRUE(src.AllocPicture(64, 48, AV_PIX_FMT_RGB24));
  ASSERT_TRUE(dst.AllocPicture(64, 48, AV_PIX_FMT_YUV420P));
  // Rows are addressed by linesize because they may be padded beyond their 64 * 3 bytes.
  for (int y = 0; y < 48; ++y) std::memset(src->data[0] + y * src->linesize[0], 255, 64 * 3);
  TAvScaler scaler;
  ASSERT_TRUE(scaler.Setup(64, 48, AV_PIX_FMT_RGB24, 64, 48, AV_PIX_FMT_YUV420P));
  ASSERT_TRUE(scaler.Scale(src.get(), dst.get()));
  EXPECT_EQ(dst->data[0][0], 235);  // white in limited range
  // A source of another size is refused until the scaler is set up for it.
  ASSERT_TRUE(src.AllocPicture(32, 24, AV_PIX_FMT_RGB24));
  EXPECT_FALSE(scaler.Scale(src.get(), dst.get()));
  ASSERT_TRUE(scaler.Setup(32, 24, AV_PIX_FMT_RGB24, 64, 48, AV_PIX_FMT_YUV420P));
  EXPECT_EQ(scaler.SrcWidth(), 32);
  EXPECT_TRUE(scaler.Scale(src.get(), dst.get()));
  EXPECT_FALSE(scaler.Setup(0, 24, AV_PIX_FMT_RGB24, 64, 48, AV_PIX_FMT_YUV420P));

  AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO, stereo = AV_CHANNEL_LAYOUT_STEREO;
  TAvResampler resampler;
  // The output format comes first, then the input: mono 16-bit in, planar float stereo out, hence
  // one input plane and two output planes.
  ASSERT_TRUE(resampler.Setup(stereo, AV_SAMPLE_FMT_FLTP, 48000, mono, AV_SAMPLE_FMT_S16, 48000));
  std::vector<int16_t> in(480, 16384);
  std::vector<float> left(1024), right(1024);
  const uint8_t* inPlanes[] = {reinterpret_cast<const uint8_t*>(in.data())};
  uint8_t* outPlanes[] = {reinterpret_cast<uint8_t*>(left.data()), reinterpret_cast<uint8_t*>(right.data())};
  const int n = resampler.Convert(outPlanes, 1024, inPlanes, 480);
  EXPECT_EQ(n, 480);
  EXPECT_NEAR(left[100], right[100], 1e-6);
  // 16384 is 0.5 of full scale. Even if the mix to stereo scales it by 0.707, about 0.354 remains,
  // above the limit.
  EXPECT_GT(left[100], 0.3f);
}

// Scaling into a framed region on several threads paints the same bytes as on one, for sizes that
// split unevenly and a region off the planes' alignment.
TEST(CodecBinding, ScalerThreadsPaintTheSamePicture) {
  TAvFrame src;
  ASSERT_TRUE(src.AllocPicture(333, 187, AV_PIX_FMT_YUV420P));
  uint32_t seed = 7;
  // Fixed-seed noise, so every run scales the same picture. Chroma has 94 rows, half of 187
  // rounded up.
  for (int p = 0; p < 3; ++p)
    for (int y = 0; y < (p ? 94 : 187); ++y)
      for (int x = 0; x < src->linesize[p]; ++x) src->data[p][y * src->linesize[p] + x] = uint8_t((seed = seed * 1103515245 + 12345) >> 24);
  const auto scaled = [&](int threads) {
    TAvFrame framed;
    EXPECT_TRUE(framed.AllocPicture(256, 160, AV_PIX_FMT_YUV420P));
    // A known value everywhere, so that any byte written outside the region shows.
    for (int p = 0; p < 3; ++p) std::memset(framed->data[p], 16, size_t(framed->linesize[p]) * (p ? 80 : 160));
    uint8_t* planes[4] = {};
    int lines[4] = {};
    for (int p = 0; p < 3; ++p) {
      const int shift = p ? 1 : 0;
      // The region starts at row 20, column 18 in luma and at row 10, column 9 in chroma. At
      // 220x118 it ends at column 238 and row 138, inside the 256x160 frame.
      planes[p] = framed->data[p] + (20 >> shift) * framed->linesize[p] + (18 >> shift);
      lines[p] = framed->linesize[p];
    }
    TAvScaler scaler;
    EXPECT_TRUE(scaler.Setup(333, 187, AV_PIX_FMT_YUV420P, 220, 118, AV_PIX_FMT_YUV420P, SWS_BICUBIC, threads));
    EXPECT_TRUE(scaler.Scale(src.get(), planes, lines));
    std::vector<uint8_t> bytes;
    // Copies the visible width without row padding, so luma row y, column x lies at y * 256 + x in
    // the result.
    for (int p = 0; p < 3; ++p)
      for (int y = 0; y < (p ? 80 : 160); ++y)
        bytes.insert(bytes.end(), framed->data[p] + y * framed->linesize[p],
                     framed->data[p] + y * framed->linesize[p] + (p ? 128 : 256));
    return bytes;
  };
  const std::vector<uint8_t> one = scaled(1);
  EXPECT_NE(one[20 * 256 + 18], 16);  // the region was painted
  EXPECT_EQ(one[19 * 256 + 18], 16);  // the frame around it was not
  for (int threads : {2, 3, 5}) EXPECT_EQ(scaled(threads), one) << threads << " threads";
}

}  // namespace
