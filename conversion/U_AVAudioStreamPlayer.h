#pragma once
// Audio preview of one stream of a source file, and the frame synchroniser the conversion uses to
// pass DTS through in whole frames.

#include <cstddef>
#include <cstdint>
#include <vector>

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
