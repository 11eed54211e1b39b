#include "ConversionFixtures.h"
#include "conversion/U_AVAudioStreamPlayer.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <numeric>
#include <thread>

namespace fs = std::filesystem;
using testsupport::TTempDir;

namespace {

constexpr uint8_t kDtsSync[4] = {0x7F, 0xFE, 0x80, 0x01};
constexpr int32_t kFrameSize = 1006;

THeaderSyncedFifo DtsFifo() {
  THeaderSyncedFifo fifo;
  fifo.SetFrameSize(kFrameSize);
  fifo.SetFrame(kDtsSync, sizeof kDtsSync);
  return fifo;
}

std::vector<uint8_t> DtsFrame(uint8_t fill) {
  std::vector<uint8_t> frame(kFrameSize, fill);
  std::copy(std::begin(kDtsSync), std::end(kDtsSync), frame.begin());
  return frame;
}

}  // namespace

TEST(HeaderSyncedFifo, GarbageBeforeAFrameIsDroppedAndOnlyTheFrameComesOut) {
  THeaderSyncedFifo fifo = DtsFifo();
  std::vector<uint8_t> garbage(3000);
  std::iota(garbage.begin(), garbage.end(), uint8_t{0});  // no sync word in a byte ramp
  fifo.Push(garbage.data(), garbage.size());
  std::vector<uint8_t> out;
  EXPECT_FALSE(fifo.PopFrame(out));
  const auto frame = DtsFrame(0x11);
  const auto next = DtsFrame(0x22);
  fifo.Push(frame.data(), frame.size());
  fifo.Push(next.data(), 10);
  ASSERT_TRUE(fifo.PopFrame(out));
  EXPECT_EQ(out, frame);
  EXPECT_EQ(fifo.Filled(), 10u);  // the start of the next frame stays
  EXPECT_FALSE(fifo.PopFrame(out));
  fifo.Push(next.data() + 10, next.size() - 10);
  ASSERT_TRUE(fifo.PopFrame(out));
  EXPECT_EQ(out, next);
  EXPECT_EQ(fifo.Filled(), 0u);
}

TEST(HeaderSyncedFifo, HalfAFrameAnswersFalseAndKeepsTheBytes) {
  THeaderSyncedFifo fifo = DtsFifo();
  const auto frame = DtsFrame(0x33);
  fifo.Push(frame.data(), frame.size() / 2);
  std::vector<uint8_t> out;
  EXPECT_FALSE(fifo.PopFrame(out));
  EXPECT_EQ(fifo.Filled(), frame.size() / 2);
  fifo.Push(frame.data() + frame.size() / 2, frame.size() - frame.size() / 2);
  ASSERT_TRUE(fifo.PopFrame(out));
  EXPECT_EQ(out, frame);
}

TEST(HeaderSyncedFifo, ASyncWordSplitAcrossPushesIsFound) {
  // The search stops where a whole frame no longer fits, so a header arriving in pieces is not missed.
  THeaderSyncedFifo fifo = DtsFifo();
  std::vector<uint8_t> lead(kFrameSize + 2, 0x00);
  lead[lead.size() - 2] = kDtsSync[0];
  lead[lead.size() - 1] = kDtsSync[1];
  fifo.Push(lead.data(), lead.size());
  std::vector<uint8_t> out;
  EXPECT_FALSE(fifo.PopFrame(out));
  const auto frame = DtsFrame(0x44);
  fifo.Push(frame.data() + 2, frame.size() - 2);
  ASSERT_TRUE(fifo.PopFrame(out));
  EXPECT_EQ(out, frame);
}

// ---- audio preview ------------------------------------------------------------------------------

namespace {

// Sets an environment variable for the scope.
class TScopedEnv {
public:
  TScopedEnv(const char* name, const std::string& value) : m_name(name) { setenv(name, value.c_str(), 1); }
  ~TScopedEnv() { unsetenv(m_name); }

private:
  const char* m_name;
};

// A device that plays in real time: each write blocks for the samples' duration.
struct TFakeDevice {
  std::mutex lock;
  int rate = 0, channels = 0, acceptedChannels = 0;
  int writes = 0, writesAfterStop = 0, drops = 0, drains = 0;
  size_t framesWritten = 0;
  bool stopSeen = false;
  double secondsPerFrame = 0;
};

class TBlockingOutput final : public IWaveOutput {
public:
  explicit TBlockingOutput(TFakeDevice& device) : m_d(device) {}
  bool Open(int rate, int& channels, std::string&) override {
    std::lock_guard g(m_d.lock);
    m_d.rate = rate;
    m_d.channels = channels;
    if (m_d.acceptedChannels > 0) channels = std::min(channels, m_d.acceptedChannels);
    m_d.secondsPerFrame = 1.0 / rate;
    return true;
  }
  bool Write(const int16_t*, size_t frames) override {
    {
      std::lock_guard g(m_d.lock);
      ++m_d.writes;
      m_d.framesWritten += frames;
      if (m_d.stopSeen) ++m_d.writesAfterStop;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(frames * m_d.secondsPerFrame));
    return true;
  }
  void Drop() override {
    std::lock_guard g(m_d.lock);
    ++m_d.drops;
  }
  void Drain() override {
    std::lock_guard g(m_d.lock);
    ++m_d.drains;
  }

private:
  TFakeDevice& m_d;
};

TFileCluster Files(const fs::path& file) {
  TFileCluster files;
  files.AddFile(file.string(), -1);
  return files;
}

// Plays to the end and waits for the end notification; false on time-out.
bool PlayToTheEnd(TAVAudioStreamPlayer& player, int timeoutMs = 20000) {
  convtest::EnsureApplication();
  bool finished = false;
  player.OnPlayFinish = [&](TAVAudioStreamPlayer*) { finished = true; };
  player.Play();
  QElapsedTimer timer;
  timer.start();
  while (!finished && timer.elapsed() < timeoutMs) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return finished;
}

std::string FfmpegPcm(const fs::path& file) {
  const auto r = testsupport::RunCommand({"ffmpeg", "-v", "error", "-i", file.string(), "-f", "s16le", "-"});
  EXPECT_EQ(r.exitCode, 0);
  return r.output;
}

}  // namespace

TEST(AudioPreview, WaveOutputBuffersAndSpeakerMask) {
  EXPECT_EQ(SpeakerMask(4983), 0x63Fu);
  EXPECT_EQ(SpeakerMask(0x2 | 0x4), 0x3u);
  TFakeDevice device;
  TMCI_Out out(std::make_unique<TBlockingOutput>(device));
  std::string error;
  ASSERT_TRUE(out.Open(48000, 2, 4983, 4, 4096, 16, error));
  EXPECT_EQ(out.BufferSize(), 16384u);
  EXPECT_FALSE(out.Open(48000, 2, 4983, 4, 4096, 32, error));
  EXPECT_FALSE(out.Open(48000, 2, 4983, 17, 4096, 16, error));
}

TEST(AudioPreview, PlaysToTheFileDeviceByteForByte) {
  TTempDir dir;
  struct TCase {
    const char* name;
    std::vector<std::string> encode;
  };
  const TCase cases[] = {
      {"pcm.wav", {"-c:a", "pcm_s16le"}},
      {"tone.mp3", {"-c:a", "libmp3lame"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path source = dir / c.name, raw = dir / (std::string(c.name) + ".raw");
    std::vector<std::string> args = {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=1", "-ac", "2"};
    args.insert(args.end(), c.encode.begin(), c.encode.end());
    args.push_back(source.string());
    testsupport::GenerateWithFfmpeg(args);
    TScopedEnv device("MOVRANA_AUDIO_DEVICE", "file:FILE=" + raw.string() + ",FORMAT=raw");
    {
      TAVAudioStreamPlayer player(Files(source), 0);
      ASSERT_TRUE(PlayToTheEnd(player));
      EXPECT_FALSE(player.Playing());
    }
    const std::string played = testsupport::ReadWholeFile(raw);
    const std::string expected = FfmpegPcm(source);
    EXPECT_EQ(played.size(), expected.size());
    EXPECT_TRUE(played == expected);
  }
}

TEST(AudioPreview, SixChannelAc3OpensSixChannelsAndIsDownmixedForASmallerDevice) {
  TTempDir dir;
  const fs::path source = dir / "surround.ac3";
  testsupport::GenerateWithFfmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=0.5", "-af",
                                   "pan=5.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0", "-c:a", "ac3", source.string()});
  for (int accepted : {0, 2}) {
    TFakeDevice device;
    device.acceptedChannels = accepted;
    device.secondsPerFrame = 0;
    TAVAudioStreamPlayer player(Files(source), 0, [&] { return std::make_unique<TBlockingOutput>(device); });
    ASSERT_TRUE(PlayToTheEnd(player));
    EXPECT_EQ(device.channels, 6);
    EXPECT_EQ(device.rate, 48000);
    EXPECT_GT(device.writes, 0);
    EXPECT_EQ(device.drains, 1);
  }
}

TEST(AudioPreview, StopEndsWithinAPacketAndDestroyingAPlayingPlayerIsClean) {
  TTempDir dir;
  const fs::path source = dir / "long.mp3";
  testsupport::GenerateWithFfmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=20", "-ac",
                                   "2", "-c:a", "libmp3lame", source.string()});
  convtest::EnsureApplication();
  TFakeDevice device;
  auto maker = [&] { return std::make_unique<TBlockingOutput>(device); };
  {
    TAVAudioStreamPlayer player(Files(source), 0, maker);
    bool finished = false;
    player.OnPlayFinish = [&](TAVAudioStreamPlayer*) { finished = true; };
    player.Play();
    EXPECT_TRUE(player.Playing());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    {
      std::lock_guard g(device.lock);
      device.stopSeen = true;
    }
    player.Stop();
    QElapsedTimer timer;
    timer.start();
    while (!finished && timer.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    ASSERT_TRUE(finished);
    EXPECT_LT(timer.elapsed(), 1000);  // not the 20 s of the clip
    EXPECT_LE(device.writesAfterStop, 1);
    EXPECT_EQ(device.drops, 1);
    EXPECT_FALSE(player.Playing());
  }
  // Destroyed while its worker writes: the worker is joined and no notification reaches the dead player.
  bool notified = false;
  {
    TAVAudioStreamPlayer player(Files(source), 0, maker);
    player.OnPlayFinish = [&](TAVAudioStreamPlayer*) { notified = true; };
    player.Play();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  QCoreApplication::processEvents();
  EXPECT_FALSE(notified);
}

TEST(AudioPreview, DeviceThatCannotBeOpenedPlaysNothingAndStillFinishes) {
  TTempDir dir;
  const fs::path source = dir / "tone.wav";
  testsupport::GenerateWithFfmpeg({"-f", "lavfi", "-i", "sine=duration=0.2", source.string()});
  TScopedEnv device("MOVRANA_AUDIO_DEVICE", "no_such_device");
  TAVAudioStreamPlayer player(Files(source), 0);
  std::string logged;
  player.SetLog([&](const void*, TSeverity, std::string_view text, std::span<const TFormatArg> args) {
    logged += FormatOrRaw(text, args);
  });
  ASSERT_TRUE(PlayToTheEnd(player));
  EXPECT_FALSE(player.Playing());
  EXPECT_NE(logged.find("no_such_device"), std::string::npos) << logged;
}

// Broadcast recordings switch from 5.1 to stereo (and sometimes the rate) in the middle of a stream:
// the resampler follows each change while the device keeps the layout and rate it was opened with.
TEST(AudioPreview, AStreamThatChangesLayoutOrRateMidwayPlaysToTheEndAtTheDeviceRate) {
  TTempDir dir;
  struct TCase {
    const char* name;
    const char* secondRate;
  };
  const TCase cases[] = {{"layout", "48000"}, {"layout_and_rate", "44100"}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path surround = dir / "surround.ac3", stereo = dir / "stereo.ac3";
    const fs::path source = dir / (std::string(c.name) + ".ac3");
    testsupport::GenerateWithFfmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=1", "-af",
                                     "pan=5.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0", "-c:a", "ac3", surround.string()});
    testsupport::GenerateWithFfmpeg({"-f", "lavfi", "-i",
                                     std::string("sine=frequency=660:duration=1:sample_rate=") + c.secondRate, "-ac",
                                     "2", "-c:a", "ac3", stereo.string()});
    testsupport::WriteTextFile(source, testsupport::ReadWholeFile(surround) + testsupport::ReadWholeFile(stereo));
    TFakeDevice device;
    device.secondsPerFrame = 0;
    {
      TAVAudioStreamPlayer player(Files(source), 0, [&] { return std::make_unique<TBlockingOutput>(device); });
      ASSERT_TRUE(PlayToTheEnd(player));
    }
    EXPECT_EQ(device.drains, 1);
    ASSERT_GT(device.rate, 0);
    // Two seconds at the rate the device was opened with, whichever part's rate that is.
    EXPECT_NEAR(static_cast<double>(device.framesWritten), 2.0 * device.rate, 0.03 * 2.0 * device.rate);
  }
  // The same on the sound system's "null" device.
  TScopedEnv alsa("MOVRANA_AUDIO_DEVICE", "null");
  TAVAudioStreamPlayer onNull(Files(dir / "layout_and_rate.ac3"), 0);
  ASSERT_TRUE(PlayToTheEnd(onNull));
}
