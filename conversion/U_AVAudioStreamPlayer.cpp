/*
 * Plays one audio stream of a file set on a worker thread, and separately cuts fixed-size frames
 * out of a byte stream by their leading pattern. The worker reads packets, decodes them, resamples
 * each frame to interleaved 16-bit and passes the bytes to a buffering wrapper, which hands full
 * blocks to the wave device. A stop flag ends the loop early. At its end the worker queues a
 * notification to the thread that built the player, where the worker is joined before the finish
 * callback runs; that thread therefore needs a running event loop.
 */
#include "conversion/U_AVAudioStreamPlayer.h"

#include "conversion/U_AVCODEC_50.h"

#include <QObject>

#include <algorithm>
#include <cstring>

// ---- wave output --------------------------------------------------------------------------------

uint32_t SpeakerMask(uint32_t channelFlags) {
  struct TSpeaker {
    uint32_t flag, mask;
  };
  static constexpr TSpeaker speakers[] = {{0x2, 0x1},     {0x4, 0x2},    {0x1, 0x4},    {0x1000, 0x8},
                                          {0x20, 0x10},   {0x40, 0x20},  {0x100, 0x200}, {0x200, 0x400}};
  uint32_t mask = 0;
  // Flags without a table entry are dropped: 4983 is 0x1377, whose bit 0x10 has no entry, and the
  // result is 0x63F.
  for (const TSpeaker& s : speakers)
    if (channelFlags & s.flag) mask |= s.mask;
  return mask;
}

TMCI_Out::TMCI_Out(std::unique_ptr<IWaveOutput> device) : m_device(std::move(device)) {}

TMCI_Out::~TMCI_Out() { Close(); }

bool TMCI_Out::Open(int sampleRate, int channels, uint32_t channelFlags, int bufferCount, int samplesPerBuffer,
                    int bitsPerSample, std::string& error) {
  Close();
  if (!m_device || bitsPerSample != 16 || channels <= 0 || sampleRate <= 0 || bufferCount <= 0 ||
      bufferCount > 16 || samplesPerBuffer <= 0) {
    error = "unsupported wave format";
    return false;
  }
  int taken = channels;
  // The device may change the channel count in taken; the buffer size and later frame arithmetic
  // use that value, not the requested one.
  if (!m_device->Open(sampleRate, taken, error)) return false;
  m_channels = taken;
  m_bufferCount = bufferCount;
  m_channelMask = SpeakerMask(channelFlags);
  // Two bytes per sample: 4096 samples in 2 channels make a 16384-byte buffer.
  m_buffer.assign(static_cast<size_t>(samplesPerBuffer) * static_cast<size_t>(taken) * 2, 0);
  m_filled = 0;
  m_open = true;
  m_reset = false;
  return true;
}

void TMCI_Out::Write(const uint8_t* bytes, size_t length) {
  while (m_open && length > 0) {
    const size_t take = std::min(length, m_buffer.size() - m_filled);
    std::memcpy(m_buffer.data() + m_filled, bytes, take);
    m_filled += take;
    bytes += take;
    length -= take;
    // Flush also sets m_filled back to 0; without that the next pass would take 0 bytes and never
    // end.
    if (m_filled == m_buffer.size()) Flush();  // blocks while the device is full
  }
}

void TMCI_Out::Flush() {
  if (!m_open || m_filled == 0) return;
  // Only whole frames go to the device; with 2 channels a frame is 4 bytes.
  const size_t frames = m_filled / (static_cast<size_t>(m_channels) * 2);
  std::vector<int16_t> samples(frames * static_cast<size_t>(m_channels));
  std::memcpy(samples.data(), m_buffer.data(), samples.size() * 2);
  m_device->Write(samples.data(), frames);
  m_filled = 0;
}

void TMCI_Out::Reset() {
  if (!m_open) return;
  m_device->Drop();
  m_filled = 0;
  // Stays set until the next Open, so that Close skips the Drain once playback has been cut off.
  m_reset = true;
}

void TMCI_Out::Close() {
  if (!m_open) return;
  if (!m_reset) m_device->Drain();
  m_open = false;
  m_buffer.clear();
  m_filled = 0;
}

// ---- audio stream player ------------------------------------------------------------------------

namespace {

// The layout, rate and sample format the resampler was set up for.
class TAudioInputFormat {
public:
  TAudioInputFormat() = default;
  ~TAudioInputFormat() { av_channel_layout_uninit(&m_layout); }
  // A channel layout can own heap memory, so a member-wise copy would free it twice.
  TAudioInputFormat(const TAudioInputFormat&) = delete;
  TAudioInputFormat& operator=(const TAudioInputFormat&) = delete;

  // Before the first Take the rate is 0 and the format -1, so no decoded audio frame matches. A
  // comparison error is negative and counts as a difference too.
  bool Matches(const AVFrame& frame) const {
    return frame.sample_rate == m_rate && frame.format == m_format && av_channel_layout_compare(&frame.ch_layout, &m_layout) == 0;
  }
  void Take(const AVFrame& frame) {
    av_channel_layout_uninit(&m_layout);
    av_channel_layout_copy(&m_layout, &frame.ch_layout);
    m_rate = frame.sample_rate;
    m_format = frame.format;
  }

private:
  AVChannelLayout m_layout{};
  int m_rate = 0;
  int m_format = -1;
};

}  // namespace

TAVAudioStreamPlayer::TAVAudioStreamPlayer(const TFileCluster& files, int audioNumber, TOutputMaker outputMaker)
    : m_outputMaker(std::move(outputMaker)), m_notifier(std::make_unique<QObject>()) {
  m_file.AssignFiles(files);
  if (m_file.Open()) {
    // Keeps the low three bits, so both 1 and 0x81 select audio stream 1.
    const AVStream* stream = m_file.AudioStream(audioNumber & 7);
    m_stream = stream ? stream->index : -1;
  }
}

TAVAudioStreamPlayer::~TAVAudioStreamPlayer() {
  Stop();
  // The worker uses m_file and m_notifier up to its last statement, so it must be joined before
  // either goes away.
  if (m_worker.joinable()) m_worker.join();
  m_notifier.reset();  // drops an end notification still queued
  m_file.Close();
}

void TAVAudioStreamPlayer::Play() {
  // The thread stays joinable until EndHandler joins it, so a call made while the end notification
  // is still queued does nothing.
  if (m_worker.joinable()) return;
  m_stop = false;
  m_playing = true;
  // Called before the thread exists, so the start callback cannot come after the finish one.
  if (OnPlayStart) OnPlayStart(this);
  m_worker = std::thread([this] { Run(); });
}

void TAVAudioStreamPlayer::EndHandler() {
  if (m_worker.joinable()) m_worker.join();
  m_playing = false;
  if (OnPlayFinish) OnPlayFinish(this);
}

void TAVAudioStreamPlayer::Run() {
  TAvDecoder* decoder = nullptr;
  if (!m_file.Opened() || m_stream < 0)
    m_file.Log(TSeverity::EVT_WARNING, "Audio preview: the file cannot be opened");
  else if (!m_file.OpenDecoders() || !(decoder = m_file.StreamDecoder(m_stream)) || !decoder->IsOpen())
    m_file.Log(TSeverity::EVT_WARNING, "Audio preview: no decoder for the audio stream");
  else
    PlayStream(*decoder);
  // Posted on failure as well, so OnPlayFinish follows every start unless the player is destroyed
  // first. It must be queued: called directly, EndHandler would make the worker join itself.
  QMetaObject::invokeMethod(m_notifier.get(), [this] { EndHandler(); }, Qt::QueuedConnection);
}

void TAVAudioStreamPlayer::PlayStream(TAvDecoder& decoder) {
  const AVCodecContext* context = decoder.Context();
  // At least one channel is requested, because Open rejects a count of 0.
  const int channels = context->codec_id == AV_CODEC_ID_DTS ? 2 : std::max(context->ch_layout.nb_channels, 1);
  TMCI_Out output(m_outputMaker ? m_outputMaker() : nullptr);
  std::string error;
  if (!output.Open(context->sample_rate, channels, 4983, 4, 4096, 16, error)) {
    m_file.LogF(TSeverity::EVT_WARNING, "Audio preview: %s", error);
    return;
  }
  // Fixed for the whole playback; frames that arrive at another rate are resampled to this one.
  const int deviceRate = context->sample_rate;
  AVChannelLayout deviceLayout{};
  av_channel_layout_default(&deviceLayout, output.Channels());
  TAvResampler resampler;
  TAudioInputFormat resamplerInput;
  std::vector<uint8_t> samples;
  TAvFrame frame;
  // Every decoded format becomes interleaved 16-bit at the device's channel count and rate. A stream
  // may change its layout, rate or sample format between frames: the resampler is then set up again.
  auto play = [&] {
    while (decoder.ReceiveFrame(frame.get()) == 0) {
      if (!resampler.IsSetUp() || !resamplerInput.Matches(*frame.get())) {
        if (!resampler.Setup(deviceLayout, AV_SAMPLE_FMT_S16, deviceRate, frame->ch_layout,
                             static_cast<AVSampleFormat>(frame->format), frame->sample_rate)) {
          m_file.LogF(TSeverity::EVT_WARNING, "Audio preview: %d Hz audio in %d channels cannot be played",
                      frame->sample_rate, frame->ch_layout.nb_channels);
          return false;
        }
        resamplerInput.Take(*frame.get());
      }
      const int bound = resampler.OutputBound(frame->nb_samples);
      // The clamp keeps a negative bound from turning into a huge size. A bound of 1024 in 2
      // channels needs 4096 bytes.
      samples.resize(static_cast<size_t>(std::max(bound, 0)) * static_cast<size_t>(output.Channels()) * 2);
      uint8_t* out[1] = {samples.data()};
      const int made = resampler.Convert(out, bound, frame->extended_data, frame->nb_samples);
      if (made > 0) output.Write(samples.data(), static_cast<size_t>(made) * static_cast<size_t>(output.Channels()) * 2);
      frame.Unref();
    }
    return true;
  };
  TAvPacket packet;
  while (!m_stop && m_file.ReadPacket(packet.get())) {
    if (packet->stream_index == m_stream) {
      // EAGAIN means the decoder has not taken the packet: its finished frames are played first,
      // then the same packet is sent again. A failed resampler setup breaks out, since the retry
      // might otherwise not end.
      while (decoder.SendPacket(packet.get()) == AVERROR(EAGAIN))
        if (!play()) break;
      play();  // a packet that fails to decode is skipped
    }
    packet.Unref();
    if (m_stop) output.Reset();
  }
  if (!m_stop) {
    // A null packet makes the decoder release the frames it still holds. The Flush below then
    // sends the partly filled buffer, which Close would discard.
    decoder.SendPacket(nullptr);
    play();
    output.Flush();
  }
  output.Close();
  av_channel_layout_uninit(&deviceLayout);
}

// ---- frame synchroniser -----------------------------------------------------------------------

void THeaderSyncedFifo::SetFrame(const uint8_t* pattern, int32_t length) {
  // A length of zero or less leaves an empty pattern, which matches at any position, so the data
  // is then cut into consecutive frames.
  m_pattern.assign(pattern, pattern + std::max(length, 0));
  m_data.clear();
  m_data.reserve(static_cast<size_t>(m_frameSize));
  m_skip = 0;
}

void THeaderSyncedFifo::Push(const uint8_t* data, size_t size) {
  if (data && size > 0) m_data.insert(m_data.end(), data, data + size);
}

bool THeaderSyncedFifo::PopFrame(std::vector<uint8_t>& output) {
  const size_t frame = static_cast<size_t>(m_frameSize);
  // Also keeps the subtraction at the end from wrapping below zero and the pattern comparison
  // inside the buffered data.
  if (frame == 0 || frame < m_pattern.size() || m_data.size() < frame) return false;
  // Every position from the skip count on where a whole frame still fits behind it.
  for (size_t at = m_skip; at + frame <= m_data.size(); ++at) {
    if (!std::equal(m_pattern.begin(), m_pattern.end(), m_data.begin() + static_cast<std::ptrdiff_t>(at))) continue;
    output.assign(m_data.begin() + static_cast<std::ptrdiff_t>(at),
                  m_data.begin() + static_cast<std::ptrdiff_t>(at + frame));
    // Bytes in front of the match are dropped along with the frame.
    m_data.erase(m_data.begin(), m_data.begin() + static_cast<std::ptrdiff_t>(at + frame));
    m_skip = 0;
    return true;
  }
  // Remembers the first untested position. With a frame size of 4 and 6 bytes buffered, positions
  // 0 to 2 have failed, so the next search starts at 3.
  m_skip = m_data.size() - frame + 1;
  return false;
}
