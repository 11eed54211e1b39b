#pragma once
// Stand-in for the system's wave output: interleaved 16-bit PCM to an ALSA device. Writing blocks
// while the device's buffer is full, dropping stops at once, closing lets what was written play.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class IWaveOutput {
public:
  virtual ~IWaveOutput() = default;
  // Opens for `channels` at `rate`; the device may take fewer channels: `channels` then says how
  // many it takes. False with the reason in `error`.
  virtual bool Open(int rate, int& channels, std::string& error) = 0;
  // Whole frames of interleaved 16-bit samples; false when the device failed.
  virtual bool Write(const int16_t* samples, size_t frames) = 0;
  // Stops playback at once, dropping what was queued.
  virtual void Drop() = 0;
  // Waits until everything written has played, then closes.
  virtual void Drain() = 0;
};

// The ALSA device named by $MOVRANA_AUDIO_DEVICE, else "default".
std::unique_ptr<IWaveOutput> CreateAlsaWaveOutput();
std::string AudioDeviceName();
