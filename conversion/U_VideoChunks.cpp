/*
 * Holds the buffer arithmetic and the meeting point for encoding a title in chunks. The free
 * functions choose an encoder's start level, replay its rate control and size the work to
 * processors and memory, while TVbvModel tracks the real buffer picture by picture. TChunkBoard
 * shares one lock and one condition among admission, end levels and final marks; cancelling it is
 * permanent and makes its waits return false.
 */
#include "conversion/U_VideoChunks.h"

#include <algorithm>
#include <cmath>

#include <unistd.h>

void TVbvModel::Start(int64_t level) {
  m_level = std::clamp<int64_t>(level, 0, m_size);
  m_pictures = m_underflows = 0;
}

// The bits leave before the refill: a level of 1000000 with a picture of 1200000 bits counts an
// underflow and drops to 0, then 3003 ticks at 9000000 bits per second bring it to 300300.
bool TVbvModel::AddPicture(int64_t bits, int64_t ticksToNext) {
  const bool fits = bits <= m_level;
  if (!fits) ++m_underflows;
  ++m_pictures;
  const int64_t left = std::max<int64_t>(0, m_level - bits);
  const int64_t arrived = m_maxRate * std::max<int64_t>(0, ticksToNext) / 90000;
  m_level = std::min(m_size, left + arrived);
  return fits;
}

int64_t AssumedChunkStart(int64_t bufferBits, bool firstOfTitle, int64_t override) {
  if (firstOfTitle) return bufferBits * 3 / 4;
  if (override > 0) return std::min(override, bufferBits);
  return bufferBits / 2;
}

int64_t EncoderLevelAfter(int64_t start, const std::vector<int64_t>& bits, int64_t bufferBits, int64_t minRate,
                          int64_t maxRate, AVRational pictureDuration) {
  // The arithmetic of the library's buffer update, in its types: a level in double, the room left
  // and the rates per picture in int.
  const double fps = 1.0 / av_q2d(pictureDuration);
  const int minPerPicture = static_cast<int>(double(minRate) / fps);
  // Keeps the upper bound from falling below the lower one, which std::clamp requires.
  const int maxPerPicture = std::max(minPerPicture, static_cast<int>(double(maxRate) / fps));
  double level = double(start);
  for (const int64_t b : bits) {
    level = std::max(0.0, level - double(b));
    // With a buffer of 1000 and a level of 950, 49 bits of room are left, so the level stops at
    // 999 even if the rate would bring 100.
    const int left = static_cast<int>(double(bufferBits) - level - 1);
    level += std::clamp(left, minPerPicture, maxPerPicture);
    level = std::min(level, double(bufferBits));
  }
  return static_cast<int64_t>(std::ceil(level));
}

int64_t EncoderStartLevel(int64_t level) { return std::max<int64_t>(1, level); }

int64_t ChunkBitRateTolerance(int64_t bitRate, int64_t picturesPerChunk, AVRational pictureDuration) {
  const double picture = av_q2d(pictureDuration);
  const double chunkBits = double(bitRate) * picture * double(picturesPerChunk);
  // At 6000000 bits per second and 25 pictures per second, 96 pictures allow an eighth of
  // 23040000, which is 2880000; below 40 pictures the five-picture minimum takes over.
  return std::max<int64_t>(int64_t(chunkBits / 8), int64_t(std::ceil(5 * double(bitRate) * picture)));
}

int ChunksAtOnce(int processors, int64_t pictureBytes, int64_t picturesPerChunk, int64_t memoryBudget) {
  // Pictures of 622080 bytes, 96 to a chunk, take 59719680 bytes, so a budget of 640 MiB holds 11
  // chunks: 16 processors get 11, 8 processors get 8.
  const int64_t chunkBytes = std::max<int64_t>(1, pictureBytes) * std::max<int64_t>(1, picturesPerChunk);
  const int64_t byMemory = memoryBudget / chunkBytes;
  return static_cast<int>(std::clamp<int64_t>(std::min<int64_t>(processors, byMemory), 1, std::max(1, processors)));
}

int64_t ChunkMemoryBudget() {
  const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || pageSize <= 0) return kChunkPictureMemory;
  return std::min<int64_t>(kChunkPictureMemory, int64_t(pages) * pageSize / 4);
}

bool TChunkBoard::Admit(std::shared_ptr<TVideoChunk> chunk) {
  std::unique_lock lock(m_lock);
  m_changed.wait(lock, [this] { return m_cancelled || m_inFlight.size() < m_limit; });
  if (m_cancelled) return false;
  m_inFlight.push_back(std::move(chunk));
  return true;
}

void TChunkBoard::Retire() {
  std::lock_guard lock(m_lock);
  if (!m_inFlight.empty()) m_inFlight.pop_front();
  // Wakes all, since waiters for different conditions share m_changed and a single wake could
  // reach the wrong one.
  m_changed.notify_all();
}

void TChunkBoard::SetEndLevel(TVideoChunk& chunk, int64_t level) {
  std::lock_guard lock(m_lock);
  chunk.endLevel = level;
  m_changed.notify_all();
}

bool TChunkBoard::WaitEndLevel(TVideoChunk& chunk, int64_t& level) {
  std::unique_lock lock(m_lock);
  m_changed.wait(lock, [&] { return m_cancelled || chunk.endLevel.has_value(); });
  // Cancelling wins even when the level is already known.
  if (m_cancelled) return false;
  level = *chunk.endLevel;
  return true;
}

void TChunkBoard::SetFinal(TVideoChunk& chunk) {
  std::lock_guard lock(m_lock);
  chunk.final = true;
  m_changed.notify_all();
}

bool TChunkBoard::WaitFinal(TVideoChunk& chunk) {
  std::unique_lock lock(m_lock);
  m_changed.wait(lock, [&] { return m_cancelled || chunk.final; });
  return !m_cancelled;
}

void TChunkBoard::Cancel() {
  // Outlives the locked block, so the queues are cancelled and the board's references released
  // without m_lock held.
  std::deque<std::shared_ptr<TVideoChunk>> dropped;
  {
    std::lock_guard lock(m_lock);
    m_cancelled = true;
    dropped.swap(m_inFlight);
    m_changed.notify_all();
  }
  for (const auto& chunk : dropped) chunk->input.Cancel();
}
