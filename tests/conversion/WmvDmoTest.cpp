#include "conversion/U_WmvDmo.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <deque>

using testsupport::TTempDir;

namespace {

// What the fake media object answers; the test adjusts it before opening.
struct TFakeScript {
  bool noClassExport = false, noFactory = false, noInstance = false, noMediaObject = false, noOptimizations = false;
  HRESULT inputType = S_OK, outputType = S_OK, inputSize = S_OK, outputSize = S_OK, inputStatus = S_OK;
  uint32_t decoderOutputSize = 4096;
  HRESULT processInput = S_OK;
  // Each ProcessOutput takes the next entry: result, bytes written, incomplete flag.
  struct TOutput {
    HRESULT result;
    uint32_t bytes;
    bool incomplete;
  };
  std::deque<TOutput> outputs;
  bool acceptData = true;
  // Seen by the fake.
  std::vector<uint32_t> offeredCapacities;
  int inputsTaken = 0;
  TDmoMediaType inputTypeSeen, outputTypeSeen;
};

class TFakeMediaObject final : public IMediaObject {
public:
  explicit TFakeMediaObject(TFakeScript& s) : m_s(s) {}
  HRESULT SetInputType(uint32_t, const TDmoMediaType& t) override {
    m_s.inputTypeSeen = t;
    return m_s.inputType;
  }
  HRESULT SetOutputType(uint32_t, const TDmoMediaType& t) override {
    m_s.outputTypeSeen = t;
    return m_s.outputType;
  }
  HRESULT GetInputSizeInfo(uint32_t, uint32_t* size, uint32_t* lookahead, uint32_t* alignment) override {
    *size = *lookahead = 0;
    *alignment = 1;
    return m_s.inputSize;
  }
  HRESULT GetOutputSizeInfo(uint32_t, uint32_t* size, uint32_t* alignment) override {
    *size = m_s.decoderOutputSize;
    *alignment = 1;
    return m_s.outputSize;
  }
  HRESULT GetInputStatus(uint32_t, uint32_t* flags) override {
    *flags = m_s.acceptData ? DMO_INPUT_STATUSF_ACCEPT_DATA : 0;
    return m_s.inputStatus;
  }
  HRESULT ProcessInput(uint32_t, IMediaBuffer*, uint32_t) override {
    ++m_s.inputsTaken;
    return m_s.processInput;
  }
  HRESULT ProcessOutput(uint32_t, TDmoOutputDataBuffer* buffers, uint32_t*) override {
    uint32_t capacity = 0;
    buffers[0].pBuffer->GetMaxLength(&capacity);
    m_s.offeredCapacities.push_back(capacity);
    if (m_s.outputs.empty()) return S_FALSE;
    const auto next = m_s.outputs.front();
    m_s.outputs.pop_front();
    if (next.result != S_OK) return next.result;
    uint8_t* block = nullptr;
    uint32_t length = 0;
    buffers[0].pBuffer->GetBufferAndLength(&block, &length);
    const uint32_t bytes = std::min(next.bytes, capacity);
    std::fill_n(block, bytes, uint8_t{0x5A});
    buffers[0].pBuffer->SetLength(bytes);
    buffers[0].dwStatus = next.incomplete ? DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE : 0;
    return S_OK;
  }
  HRESULT Flush() override { return S_OK; }
  HRESULT Discontinuity(uint32_t) override { return S_OK; }

private:
  TFakeScript& m_s;
};

class TFakeInstance final : public IMediaObjectInstance {
public:
  explicit TFakeInstance(TFakeScript& s) : m_s(s) {}
  std::unique_ptr<IMediaObject> QueryMediaObject() override {
    return m_s.noMediaObject ? nullptr : std::make_unique<TFakeMediaObject>(m_s);
  }
  std::unique_ptr<IOutputOptimizations> QueryOutputOptimizations() override {
    return m_s.noOptimizations ? nullptr : std::make_unique<IOutputOptimizations>();
  }

private:
  TFakeScript& m_s;
};

class TFakeFactory final : public IMediaClassFactory {
public:
  explicit TFakeFactory(TFakeScript& s) : m_s(s) {}
  std::unique_ptr<IMediaObjectInstance> CreateInstance() override {
    return m_s.noInstance ? nullptr : std::make_unique<TFakeInstance>(m_s);
  }

private:
  TFakeScript& m_s;
};

class WmvDmo : public ::testing::Test {
protected:
  void SetUp() override {
    for (const char* name : {"Wmvdmod.dll", "Wmadmod.dll"}) {
      RegisterMediaObjectModule(name, [this] {
        auto module = std::make_unique<TFakeModule>();
        if (!script.noClassExport)
          module->GetClassObject = [this](const TGuid&) -> std::unique_ptr<IMediaClassFactory> {
            return script.noFactory ? nullptr : std::make_unique<TFakeFactory>(script);
          };
        return module;
      });
    }
    SetAvLogHook([this](int, const std::string& line) { log += line; });
  }
  void TearDown() override {
    SetAvLogHook({});
    ResetMediaObjectModules();
  }
  using TFakeModule = TMediaObjectModule;

  TAvCodecContext Context(AVMediaType type) {
    TAvCodecContext context(nullptr);
    context->codec_type = type;
    context->codec_id = type == AVMEDIA_TYPE_AUDIO ? AV_CODEC_ID_WMAPRO : AV_CODEC_ID_WMV3;
    context->width = 64;
    context->height = 48;
    context->sample_rate = 44100;
    av_channel_layout_default(&context->ch_layout, 2);
    context->bit_rate = 128000;
    context->extradata = static_cast<uint8_t*>(av_mallocz(4 + AV_INPUT_BUFFER_PADDING_SIZE));
    context->extradata_size = 4;
    return context;
  }

  TFakeScript script;
  std::string log;
};

}  // namespace

TEST_F(WmvDmo, EveryRefusedStepAtOpenIsNamedAndTheDecoderDoesNotOpen) {
  struct TCase {
    const char* name;
    std::function<void(TFakeScript&, AVCodecContext*)> arrange;
    const char* message;
  };
  const TCase cases[] = {
      {"no extradata", [](TFakeScript&, AVCodecContext* c) { av_freep(&c->extradata), c->extradata_size = 0; },
       "Demux problem: Some extradata are required for Wmv decoding"},
      {"module missing", [](TFakeScript&, AVCodecContext*) { SetMediaObjectModuleMissing("Wmvdmod.dll", true); },
       "Wmxdmod.dll can't be loaded"},
      {"no export", [](TFakeScript& s, AVCodecContext*) { s.noClassExport = true; },
       "DllGetClassObject in Wmvdmod.dll can't be located"},
      {"no factory", [](TFakeScript& s, AVCodecContext*) { s.noFactory = true; },
       "WMV decoder class factory can't be instanciated"},
      {"no instance", [](TFakeScript& s, AVCodecContext*) { s.noInstance = true; },
       "WMV decoder class provider interface not found"},
      {"no media object", [](TFakeScript& s, AVCodecContext*) { s.noMediaObject = true; },
       "WMV decoder IMediaObject not available"},
      {"input type", [](TFakeScript& s, AVCodecContext*) { s.inputType = DMO_E_TYPE_NOT_ACCEPTED; },
       "WM decoder has rejected the input format"},
      {"output type", [](TFakeScript& s, AVCodecContext*) { s.outputType = DMO_E_TYPE_NOT_ACCEPTED; },
       "WMV decoder has rejected the output format (BGR24)"},
      {"input size", [](TFakeScript& s, AVCodecContext*) { s.inputSize = E_FAIL; },
       "WMV decoder can't determine input size"},
      {"output size", [](TFakeScript& s, AVCodecContext*) { s.outputSize = E_FAIL; },
       "WMV decoder can't determine Output size"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    script = TFakeScript{};
    log.clear();
    ResetMediaObjectModules();
    SetUp();
    TAvCodecContext context = Context(AVMEDIA_TYPE_VIDEO);
    c.arrange(script, context.get());
    TWmvDmoPrivate state;
    EXPECT_EQ(WmvDmoInit(context.get(), state), -1);
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
    EXPECT_FALSE(state.MediaObject);
    EXPECT_FALSE(state.Module);
  }
}

TEST_F(WmvDmo, OpenDescribesTheStreamToTheDecoder) {
  script.noOptimizations = true;
  TAvCodecContext video = Context(AVMEDIA_TYPE_VIDEO);
  TWmvDmoPrivate state;
  ASSERT_EQ(WmvDmoInit(video.get(), state), 0);
  EXPECT_NE(log.find("Video output optimization not available"), std::string::npos);
  EXPECT_EQ(video->pix_fmt, AV_PIX_FMT_BGR24);
  const auto& in = script.inputTypeSeen.format;
  ASSERT_EQ(in.size(), kVideoInfoHeaderSize + 4);
  EXPECT_EQ(std::string(in.begin() + 64, in.begin() + 68), "WMV3");
  const auto& out = script.outputTypeSeen.format;
  ASSERT_EQ(out.size(), kVideoInfoHeaderSize);
  EXPECT_EQ(static_cast<int32_t>(out[56] | out[57] << 8 | out[58] << 16 | out[59] << 24), -48);  // top-down
  EXPECT_EQ(state.OutputBuffer.size(), 4096u);
  WmvDmoClose(state);

  TAvCodecContext audio = Context(AVMEDIA_TYPE_AUDIO);
  ASSERT_EQ(WmvDmoInit(audio.get(), state), 0);
  const auto& wave = script.inputTypeSeen.format;
  ASSERT_EQ(wave.size(), kWaveFormatExSize + 4);
  EXPECT_EQ(wave[0] | wave[1] << 8, 0x0162);
  EXPECT_EQ(wave[16] | wave[17] << 8, 4);
  EXPECT_EQ(script.outputTypeSeen.subtype, MediaGuids::MEDIASUBTYPE_PCM);
  WmvDmoClose(state);
}

TEST_F(WmvDmo, PendingOutputFalseResultsAndDecodeErrors) {
  TAvCodecContext context = Context(AVMEDIA_TYPE_AUDIO);
  TWmvDmoPrivate state;
  ASSERT_EQ(WmvDmoInit(context.get(), state), 0);
  const uint8_t input[100] = {};
  std::vector<uint8_t> samples(8192);
  int size = 0;

  // Output with more waiting: the next call fetches it and consumes nothing.
  script.outputs = {{S_OK, 1000, true}, {S_OK, 600, false}};
  size = static_cast<int>(samples.size());
  EXPECT_EQ(WmvDmoDecode(context.get(), state, nullptr, samples.data(), size, input, 100), 100);
  EXPECT_EQ(size, 1000);
  EXPECT_TRUE(state.OutputPending);
  size = static_cast<int>(samples.size());
  EXPECT_EQ(WmvDmoDecode(context.get(), state, nullptr, samples.data(), size, input, 100), 0);
  EXPECT_EQ(size, 600);
  EXPECT_EQ(script.inputsTaken, 1);
  size = static_cast<int>(samples.size());
  EXPECT_EQ(WmvDmoDecode(context.get(), state, nullptr, samples.data(), size, input, 100), 100);
  EXPECT_EQ(script.inputsTaken, 2);

  // The decoder not taking data: only output is fetched.
  script.acceptData = false;
  script.outputs = {{S_OK, 200, false}};
  size = static_cast<int>(samples.size());
  EXPECT_EQ(WmvDmoDecode(context.get(), state, nullptr, samples.data(), size, input, 100), 0);
  EXPECT_EQ(size, 200);
  script.acceptData = true;

  // S_FALSE from the input: consumed, nothing out.
  script.processInput = S_FALSE;
  size = static_cast<int>(samples.size());
  EXPECT_EQ(WmvDmoDecode(context.get(), state, nullptr, samples.data(), size, input, 100), 100);
  EXPECT_EQ(size, 0);
  script.processInput = S_OK;

  // A decode failure names the frame.
  script.outputs = {{E_FAIL, 0, false}};
  log.clear();
  size = static_cast<int>(samples.size());
  EXPECT_EQ(WmvDmoDecode(context.get(), state, nullptr, samples.data(), size, input, 100), 100);
  EXPECT_EQ(size, 0);
  EXPECT_NE(log.find("Error decoding WMV frame 2"), std::string::npos) << log;

  // The status failing: nothing consumed, nothing out.
  script.inputStatus = E_FAIL;
  size = static_cast<int>(samples.size());
  EXPECT_EQ(WmvDmoDecode(context.get(), state, nullptr, samples.data(), size, input, 100), 0);
  EXPECT_NE(log.find("Error Error getting status"), std::string::npos);
  WmvDmoClose(state);
}

TEST_F(WmvDmo, AudioOutputNeverExceedsTheCallersBlock) {
  TAvCodecContext context = Context(AVMEDIA_TYPE_AUDIO);
  script.decoderOutputSize = 16384;
  TWmvDmoPrivate state;
  ASSERT_EQ(WmvDmoInit(context.get(), state), 0);
  std::vector<uint8_t> block(1024 + 16, 0);
  script.outputs = {{S_OK, 16384, false}};
  const uint8_t input[10] = {};
  int size = 1024;
  WmvDmoDecode(context.get(), state, nullptr, block.data(), size, input, 10);
  ASSERT_EQ(script.offeredCapacities.size(), 1u);
  EXPECT_EQ(script.offeredCapacities[0], 1024u);
  EXPECT_EQ(size, 1024);
  EXPECT_EQ(block[1024], 0);  // the guard bytes behind the block stay untouched
  WmvDmoClose(state);
}

TEST_F(WmvDmo, SaveMemBufferAnswersOnlyItsInterfacesAndKeepsWithinItsCapacity) {
  uint8_t block[16] = {};
  TComPtr<IMediaBuffer> buffer = TSaveMemMediaBuffer::Create(block, 4, 16);
  void* asked = nullptr;
  EXPECT_EQ(buffer->QueryInterface(MediaGuids::IID_IMediaObject, &asked), E_NOINTERFACE);
  EXPECT_EQ(asked, nullptr);
  ASSERT_EQ(buffer->QueryInterface(MediaGuids::IID_IMediaBuffer, &asked), S_OK);
  EXPECT_EQ(static_cast<IMediaBuffer*>(asked)->Release(), 1u);
  EXPECT_EQ(buffer->SetLength(17), E_INVALIDARG);
  EXPECT_EQ(buffer->SetLength(16), S_OK);
  uint8_t* data = nullptr;
  uint32_t length = 0;
  EXPECT_EQ(buffer->GetBufferAndLength(&data, nullptr), E_POINTER);
  ASSERT_EQ(buffer->GetBufferAndLength(&data, &length), S_OK);
  EXPECT_EQ(data, block);
  EXPECT_EQ(length, 16u);
}

TEST_F(WmvDmo, FactoryHandsOutTheWrapperAndAMissingModuleLeavesTheStreamUndecodable) {
  ResetMediaObjectModules();
  SetMediaObjectModuleMissing("Wmvdmod.dll", true);
  RegisterWmvDmoDecoders();
  AVCodecParameters* parameters = avcodec_parameters_alloc();
  parameters->codec_type = AVMEDIA_TYPE_VIDEO;
  parameters->codec_id = AV_CODEC_ID_WMV3;
  parameters->width = 64;
  parameters->height = 48;
  parameters->extradata = static_cast<uint8_t*>(av_mallocz(4 + AV_INPUT_BUFFER_PADDING_SIZE));
  parameters->extradata_size = 4;
  auto decoder = CreateAvDecoder(*parameters, AVRational{1, 1000});
  avcodec_parameters_free(&parameters);
  ASSERT_TRUE(decoder);
  EXPECT_EQ(decoder->Name(), "wmv3");
  EXPECT_LT(decoder->Open(), 0);
  EXPECT_NE(log.find("Wmxdmod.dll can't be loaded"), std::string::npos);
  UnregisterAvDecoder("wmv3");
  UnregisterAvDecoder("wma3");
}

// ---- the libavcodec-backed modules on a real Windows Media clip --------------------------------

namespace {

// Every decoded frame's bytes of the clip's stream of `type`, through the decoder factory.
std::vector<uint8_t> DecodeAll(const std::filesystem::path& file, AVMediaType type) {
  AVFormatContext* format = nullptr;
  std::vector<uint8_t> bytes;
  if (avformat_open_input(&format, file.c_str(), nullptr, nullptr) < 0) return bytes;
  avformat_find_stream_info(format, nullptr);
  const int index = av_find_best_stream(format, type, -1, -1, nullptr, 0);
  if (index >= 0) {
    auto decoder = CreateAvDecoder(*format->streams[index]->codecpar, format->streams[index]->time_base);
    if (decoder && decoder->Open() == 0) {
      TAvPacket packet;
      TAvFrame frame;
      auto drain = [&] {
        while (decoder->ReceiveFrame(frame.get()) == 0) {
          if (type == AVMEDIA_TYPE_VIDEO) {
            EXPECT_EQ(frame->format, AV_PIX_FMT_BGR24);
            for (int y = 0; y < frame->height; ++y)
              bytes.insert(bytes.end(), frame->data[0] + y * frame->linesize[0],
                           frame->data[0] + y * frame->linesize[0] + frame->width * 3);
          } else {
            EXPECT_EQ(frame->format, AV_SAMPLE_FMT_S16);
            bytes.insert(bytes.end(), frame->data[0],
                         frame->data[0] + frame->nb_samples * frame->ch_layout.nb_channels * 2);
          }
          frame.Unref();
        }
      };
      while (av_read_frame(format, packet.get()) >= 0) {
        if (packet->stream_index == index) {
          while (decoder->SendPacket(packet.get()) == AVERROR(EAGAIN)) drain();
          drain();
        }
        packet.Unref();
      }
      decoder->SendPacket(nullptr);
      drain();
    }
  }
  avformat_close_input(&format);
  return bytes;
}

std::vector<uint8_t> FfmpegDecode(const std::filesystem::path& file, const std::vector<std::string>& output) {
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-i", file.string()};
  argv.insert(argv.end(), output.begin(), output.end());
  const auto out = testsupport::RunCommand(argv);
  EXPECT_EQ(out.exitCode, 0) << out.output;
  return {out.output.begin(), out.output.end()};
}

}  // namespace

TEST(WmvDmoStandIn, WindowsMediaClipDecodesLikeFfmpeg) {
  TTempDir dir;
  const auto clip = dir / "clip.wmv";
  testsupport::GenerateWithFfmpeg({"-f", "lavfi", "-i", "testsrc=size=176x144:rate=25:duration=1", "-f", "lavfi",
                                   "-i", "sine=frequency=440:sample_rate=44100:duration=1", "-ac", "2", "-c:v",
                                   "wmv2", "-c:a", "wmav2", "-b:a", "128k", clip.string()});
  RegisterWmvDmoDecoder("wmv2 stand-in", AV_CODEC_ID_WMV2);
  RegisterWmvDmoDecoder("wmav2 stand-in", AV_CODEC_ID_WMAV2);
  ResetMediaObjectModules();
  const auto video = DecodeAll(clip, AVMEDIA_TYPE_VIDEO);
  const auto audio = DecodeAll(clip, AVMEDIA_TYPE_AUDIO);
  UnregisterAvDecoder("wmv2 stand-in");
  UnregisterAvDecoder("wmav2 stand-in");
  const auto expectedVideo =
      FfmpegDecode(clip, {"-map", "0:v", "-pix_fmt", "bgr24", "-sws_flags", "bicubic", "-fps_mode", "passthrough", "-f", "rawvideo", "-"});
  const auto expectedAudio = FfmpegDecode(clip, {"-map", "0:a", "-f", "s16le", "-"});
  EXPECT_EQ(video.size(), 25u * 176 * 144 * 3);
  EXPECT_TRUE(video == expectedVideo) << video.size() << " vs " << expectedVideo.size();
  EXPECT_GT(audio.size(), 44100u * 4 * 9 / 10);
  EXPECT_TRUE(audio == expectedAudio) << audio.size() << " vs " << expectedAudio.size();
}
