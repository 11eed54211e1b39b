#pragma once
// Audio preview of one stream of a source file, and the frame synchroniser the conversion uses to
// pass DTS through in whole frames.

#include "Common/U_FileFog.h"
#include "Common/U_LogConsts.h"
#include "conversion/U_Av_input_file.h"
#include "platform/TWaveOut.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class QObject;

// The speaker mask of the wave format for the player's channel flags (each of eight flags names a
// speaker position); 4983 gives all eight, 0x63F.
uint32_t SpeakerMask(uint32_t channelFlags);

// Wave output in buffers of a fixed number of samples: writes block while the device is full.
class TMCI_Out {
public:
  explicit TMCI_Out(std::unique_ptr<IWaveOutput> device);
  ~TMCI_Out();
  TMCI_Out(const TMCI_Out&) = delete;
  TMCI_Out& operator=(const TMCI_Out&) = delete;

  // Only 16 bits per sample; at most 16 buffers. `Channels` then says what the device takes.
  bool Open(int sampleRate, int channels, uint32_t channelFlags, int bufferCount, int samplesPerBuffer,
            int bitsPerSample, std::string& error);
  void Write(const uint8_t* bytes, size_t length);
  // Plays the partly filled buffer.
  void Flush();
  // Stops playback at once.
  void Reset();
  // Waits until what was written has played (unless reset), then closes.
  void Close();
  int Channels() const { return m_channels; }
  size_t BufferSize() const { return m_buffer.size(); }
  uint32_t ChannelMask() const { return m_channelMask; }

private:
  std::unique_ptr<IWaveOutput> m_device;
  bool m_open = false;
  bool m_reset = false;
  int m_channels = 0;
  int m_bufferCount = 0;
  uint32_t m_channelMask = 0;
  std::vector<uint8_t> m_buffer;
  size_t m_filled = 0;
};

// Plays one audio stream of a source file on a thread of its own.
class TAVAudioStreamPlayer {
public:
  using TOutputMaker = std::function<std::unique_ptr<IWaveOutput>()>;
  using TNotify = std::function<void(TAVAudioStreamPlayer* sender)>;

  // Opens the files; `audioNumber` (and 7) chooses among the file's audio streams. Notifications
  // arrive on the creating thread's event loop.
  TAVAudioStreamPlayer(const TFileCluster& files, int audioNumber, TOutputMaker outputMaker = CreateAlsaWaveOutput);
  // Stops the worker, waits for it, then closes the file; a pending end notification is dropped.
  ~TAVAudioStreamPlayer();
  TAVAudioStreamPlayer(const TAVAudioStreamPlayer&) = delete;
  TAVAudioStreamPlayer& operator=(const TAVAudioStreamPlayer&) = delete;

  void Play();
  // The worker ends after the current packet.
  void Stop() { m_stop = true; }
  bool Playing() const { return m_playing; }
  // Reasons for silence go to this log (called from the worker).
  void SetLog(TLogEvent log) { m_file.OnLog = std::move(log); }

  TNotify OnPlayStart;
  TNotify OnPlayFinish;

private:
  void Run();
  void PlayStream(TAvDecoder& decoder);
  void EndHandler();

  std::thread m_worker;
  TAv_input_file m_file;
  int32_t m_stream = -1;
  TOutputMaker m_outputMaker;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_playing{false};
  std::unique_ptr<QObject> m_notifier;
};

// Collects a byte stream and hands it out as whole frames of a fixed size, each starting at the
// header pattern. Bytes before a found header are dropped; bytes not yet searched are kept.
class THeaderSyncedFifo {
public:
  // The frame size comes first: SetFrame sizes the buffer to one frame.
  void SetFrameSize(int32_t frameSize) { m_frameSize = frameSize > 0 ? frameSize : 0; }
  int32_t FrameSize() const { return m_frameSize; }
  // Stores the header pattern and empties the buffer.
  void SetFrame(const uint8_t* pattern, int32_t length);
  void Push(const uint8_t* data, size_t size);
  // One whole frame starting at the pattern; false while none is complete (the bytes stay).
  bool PopFrame(std::vector<uint8_t>& output);
  size_t Filled() const { return m_data.size(); }

private:
  std::vector<uint8_t> m_pattern;
  std::vector<uint8_t> m_data;
  size_t m_skip = 0;
  int32_t m_frameSize = 0;
};
