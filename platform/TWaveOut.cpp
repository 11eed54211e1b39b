#include "platform/TWaveOut.h"

#include <alsa/asoundlib.h>

#include <cstdlib>

namespace {

struct TPcmCloser {
  void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};

class TAlsaWaveOutput final : public IWaveOutput {
public:
  bool Open(int rate, int& channels, std::string& error) override {
    const std::string device = AudioDeviceName();
    snd_pcm_t* raw = nullptr;
    int result = snd_pcm_open(&raw, device.c_str(), SND_PCM_STREAM_PLAYBACK, 0);
    if (result < 0) return Failed(error, "cannot open audio device \"" + device + "\"", result);
    m_pcm.reset(raw);
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    snd_pcm_hw_params_any(raw, hw);
    unsigned taken = static_cast<unsigned>(channels);
    unsigned exactRate = static_cast<unsigned>(rate);
    if ((result = snd_pcm_hw_params_set_access(raw, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0 ||
        (result = snd_pcm_hw_params_set_format(raw, hw, SND_PCM_FORMAT_S16_LE)) < 0 ||
        (result = snd_pcm_hw_params_set_rate_resample(raw, hw, 1)) < 0 ||
        (result = snd_pcm_hw_params_set_rate_near(raw, hw, &exactRate, nullptr)) < 0 ||
        (result = snd_pcm_hw_params_set_channels_near(raw, hw, &taken)) < 0 ||
        (result = snd_pcm_hw_params(raw, hw)) < 0) {
      m_pcm.reset();
      return Failed(error, "audio device \"" + device + "\" refuses the format", result);
    }
    m_channels = taken;
    channels = static_cast<int>(taken);
    return true;
  }

  bool Write(const int16_t* samples, size_t frames) override {
    while (m_pcm && frames > 0) {
      const snd_pcm_sframes_t written = snd_pcm_writei(m_pcm.get(), samples, frames);
      if (written < 0) {
        if (snd_pcm_recover(m_pcm.get(), static_cast<int>(written), 1) < 0) return false;
        continue;
      }
      frames -= static_cast<size_t>(written);
      samples += static_cast<size_t>(written) * m_channels;
    }
    return m_pcm != nullptr;
  }

  void Drop() override {
    if (m_pcm) snd_pcm_drop(m_pcm.get());
  }

  void Drain() override {
    if (m_pcm) snd_pcm_drain(m_pcm.get());
    m_pcm.reset();
  }

private:
  static bool Failed(std::string& error, const std::string& what, int result) {
    error = what + ": " + snd_strerror(result);
    return false;
  }

  std::unique_ptr<snd_pcm_t, TPcmCloser> m_pcm;
  unsigned m_channels = 0;
};

}  // namespace

std::string AudioDeviceName() {
  const char* device = std::getenv("MOVRANA_AUDIO_DEVICE");
  return device && *device ? device : "default";
}

std::unique_ptr<IWaveOutput> CreateAlsaWaveOutput() { return std::make_unique<TAlsaWaveOutput>(); }
