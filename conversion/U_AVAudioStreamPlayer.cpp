#include "conversion/U_AVAudioStreamPlayer.h"

#include <algorithm>
#include <cstring>

// ---- frame synchroniser -----------------------------------------------------------------------

void THeaderSyncedFifo::SetFrame(const uint8_t* pattern, int32_t length) {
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
  if (frame == 0 || frame < m_pattern.size() || m_data.size() < frame) return false;
  // Every position from the skip count on where a whole frame still fits behind it.
  for (size_t at = m_skip; at + frame <= m_data.size(); ++at) {
    if (!std::equal(m_pattern.begin(), m_pattern.end(), m_data.begin() + static_cast<std::ptrdiff_t>(at))) continue;
    output.assign(m_data.begin() + static_cast<std::ptrdiff_t>(at),
                  m_data.begin() + static_cast<std::ptrdiff_t>(at + frame));
    m_data.erase(m_data.begin(), m_data.begin() + static_cast<std::ptrdiff_t>(at + frame));
    m_skip = 0;
    return true;
  }
  m_skip = m_data.size() - frame + 1;
  return false;
}
