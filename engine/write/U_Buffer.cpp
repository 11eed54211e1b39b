/*
 * Moves sectors from a read handler to a write handler through a page-aligned ring, with one
 * thread on each side. Start allocates the ring, resets the shared state and launches the threads;
 * ReaderStep and WriterStep then move one transfer at a time and meet only in m_filled, the number
 * of sectors read but not yet written. State changes under m_mutex, which each step releases while
 * its handler runs. The thread that finishes second queues HandleEnd, which joins both, frees the
 * ring and reports the result.
 */
#include "engine/write/U_Buffer.h"

#include "Common/U_Exceptions.h"

#include <QMetaObject>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

size_t PageSize() {
  const long n = sysconf(_SC_PAGESIZE);
  return n > 0 ? static_cast<size_t>(n) : 4096;
}

}  // namespace

const char* BufferEndStateName(TBufferEndState state) {
  switch (state) {
    case TBufferEndState::None: return "none";
    case TBufferEndState::Completed: return "completed";
    case TBufferEndState::ReaderEnded: return "reader ended";
    case TBufferEndState::WriterFailed: return "writer failed";
    case TBufferEndState::Aborted: return "aborted";
  }
  return "?";
}

// The ring comes from std::aligned_alloc, so it must go back through std::free, not delete.
void TBuffer::TRingFree::operator()(uint8_t* p) const { std::free(p); }

TBuffer::TBuffer(uint32_t sectorSize, uint32_t ringSize, uint32_t transferSize)
    : m_sectorSize(sectorSize), m_ringSize(ringSize), m_transferSize(transferSize), m_receiver(new QObject) {
  // A slot never wraps inside a call only when the ring is a whole number of transfers.
  ORV_ASSERT(transferSize > 0 && ringSize >= transferSize && ringSize % transferSize == 0,
             "Buffer: ring of %u sectors is no multiple of transfers of %u", ringSize, transferSize);
}

TBuffer::~TBuffer() { Stop(); }

// The joinable checks make this harmless on a buffer that was never started. It must not be called
// from a handler running on the reader or writer thread, since a thread cannot join itself.
void TBuffer::Stop() {
  {
    std::lock_guard lock(m_mutex);
    m_abort = true;
    if (m_running) {
      m_aborted = true;
      if (m_endState == TBufferEndState::None) m_endState = TBufferEndState::Aborted;
    }
  }
  m_changed.notify_all();
  if (m_reader.joinable()) m_reader.join();
  if (m_writer.joinable()) m_writer.join();
}

void TBuffer::SetSectorSize(uint32_t n) {
  if (!m_running && n > 0) m_sectorSize = n;
}

void TBuffer::SetEndSector(int32_t n) {
  std::lock_guard lock(m_mutex);
  m_endSector = n;
  if (!m_running) m_writeEnd = n;
}

void TBuffer::SetFirstSector(int32_t n) {
  if (m_running) return;
  std::lock_guard lock(m_mutex);
  m_firstSector = n;
  if (m_endSector < n) m_endSector = n;
  m_readPosition = m_writePosition = n;
}

bool TBuffer::Aborted() const {
  std::lock_guard lock(m_mutex);
  return m_aborted;
}

TBufferEndState TBuffer::EndState() const {
  std::lock_guard lock(m_mutex);
  return m_endState;
}

int32_t TBuffer::WrittenPosition() const {
  std::lock_guard lock(m_mutex);
  return m_writePosition;
}

int32_t TBuffer::ReadPosition() const {
  std::lock_guard lock(m_mutex);
  return m_readPosition;
}

TBufferCounters TBuffer::Counters() const {
  std::lock_guard lock(m_mutex);
  return m_counters;
}

bool TBuffer::Start(bool delayedWriter) {
  if (m_running) return false;
  const size_t page = PageSize();
  // There is room for one transfer beyond the ring, and aligned_alloc needs a size that is a
  // multiple of the alignment, hence the rounding. With the defaults, (800 + 32) * 2048 = 1703936
  // bytes, exactly 416 pages of 4096.
  const size_t bytes = (uint64_t{m_ringSize} + m_transferSize) * m_sectorSize;
  uint8_t* ring = static_cast<uint8_t*>(std::aligned_alloc(page, (bytes + page - 1) / page * page));
  if (!ring) return false;
  m_ring.reset(ring);
  {
    std::lock_guard lock(m_mutex);
    m_readPosition = m_writePosition = m_firstSector;
    m_writeEnd = m_endSector;
    m_filled = 0;
    m_abort = m_aborted = false;
    m_readerFinished = m_writerFinished = false;
    m_writerHeld = delayedWriter;
    m_endState = TBufferEndState::None;
    m_counters = {};
  }
  // Set before OnStart, so a nested Start from that handler is refused.
  m_running = true;
  if (OnStart) OnStart(m_firstSector, m_endSector);
  try {
    m_reader = std::thread(&TBuffer::ReaderThread, this);
    m_writer = std::thread(&TBuffer::WriterThread, this);
  } catch (const std::system_error&) {
    // A thread could not be made: whatever runs is told to stop and joined at once.
    {
      std::lock_guard lock(m_mutex);
      m_abort = m_aborted = true;
      m_endState = TBufferEndState::Aborted;
    }
    m_changed.notify_all();
    // If only the reader was created, m_writerFinished stays false, so no HandleEnd is queued and
    // OnEnd does not follow the OnStart already made.
    if (m_reader.joinable()) m_reader.join();
    if (m_writer.joinable()) m_writer.join();
    m_running = false;
    m_ring.reset();
    return false;
  }
  return true;
}

// The wait releases the mutex so the reader can finish its step and set m_readerFinished. Calling
// this from OnRead would wait for the very thread it runs on. m_running stays true until
// HandleEnd.
void TBuffer::Abort() {
  std::unique_lock lock(m_mutex);
  if (!m_running || m_aborted) return;
  m_aborted = m_abort = true;
  if (m_endState == TBufferEndState::None) m_endState = TBufferEndState::Aborted;
  m_changed.notify_all();
  m_changed.wait(lock, [this] { return m_readerFinished; });
}

// The first cause recorded wins; a later one does not replace it.
void TBuffer::EndEarly(TBufferEndState state) {
  m_aborted = true;
  if (m_endState == TBufferEndState::None) m_endState = state;
}

// Reads one transfer, or the rest if that is smaller, and returns true when no more input follows.
// With sectors 0 to 100 and transfers of 32, the calls ask for 32, 32, 32 and 4, the final one
// with last set.
bool TBuffer::ReaderStep(std::unique_lock<std::mutex>& lock) {
  int32_t count = m_endSector - m_readPosition;
  bool last = count <= static_cast<int32_t>(m_transferSize);
  if (!last) count = static_cast<int32_t>(m_transferSize);
  if (count <= 0) return true;
  const int32_t start = m_readPosition;
  // The position relative to the first sector, modulo the ring, picks the slot: with a ring of 800
  // and first sector 0, sector 832 lands in slot 32.
  uint8_t* slot = m_ring.get() + uint64_t((start - m_firstSector) % m_ringSize) * m_sectorSize;
  const bool wasLast = last;
  const int32_t asked = count;
  ++m_counters.readCalls;
  // The slot is not yet counted in m_filled, so the writer cannot touch it while the handler fills
  // it unlocked.
  lock.unlock();
  if (OnRead) OnRead(TBufferThread::Reader, slot, count, start, last);
  lock.lock();
  count = std::clamp(count, 0, asked);
  if (count < asked) last = true;
  m_filled += count;
  m_readPosition += count;
  if (last && !wasLast) {
    // The input ended early: the writer drains what was read, then the transfer ends as aborted.
    EndEarly(TBufferEndState::ReaderEnded);
    // Without this the writer would wait for sectors that never come. If the second read of 32
    // delivers 8, the end becomes 40 and the writer stops there.
    m_writeEnd = m_readPosition;
  }
  m_changed.notify_all();
  return last;
}

bool TBuffer::WriterStep(std::unique_lock<std::mutex>& lock) {
  int32_t count = std::min<int32_t>(m_filled, static_cast<int32_t>(m_transferSize));
  bool last = m_writePosition + count >= m_writeEnd;
  // The loop gets here with nothing filled only once the write position has reached m_writeEnd, so
  // this returns true. An empty sector range ends this way too.
  if (count <= 0) return last;
  const int32_t start = m_writePosition;
  uint8_t* slot = m_ring.get() + uint64_t((start - m_firstSector) % m_ringSize) * m_sectorSize;
  const bool wasLast = last;
  const int32_t asked = count;
  ++m_counters.writeCalls;
  lock.unlock();
  if (OnWrite) OnWrite(TBufferThread::Writer, slot, count, start, last);
  lock.lock();
  count = std::clamp(count, 0, asked);
  if (count < asked) last = true;
  // Lowered only after the handler returns; until then the reader must not reuse the slot.
  m_filled -= count;
  m_writePosition += count;
  if (last && !wasLast) {
    EndEarly(TBufferEndState::WriterFailed);
    // Unlike an early end of input, a write failure stops the reader too, because nothing will
    // drain the ring any more.
    m_abort = true;
  }
  m_changed.notify_all();
  return last;
}

void TBuffer::ReaderThread() {
  std::unique_lock lock(m_mutex);
  int backoffMs = 0;
  while (!m_abort) {
    // The reader needs room for a whole transfer: with 800 and 32 it waits once more than 768
    // sectors are filled. A finished writer also ends the wait, as it will free nothing.
    if (static_cast<int32_t>(m_ringSize) - m_filled < static_cast<int32_t>(m_transferSize)) {
      ++m_counters.fullWaits;
      const auto stop = [this] { return m_abort || m_writerFinished; };
      // The back-off lets the writer free more than one transfer before the reader wakes again.
      if (backoffMs > 0) m_changed.wait_for(lock, std::chrono::milliseconds(backoffMs), stop);
      // Each full ring lengthens the next pause by 2 ms, up to 100, and each pass that finds room
      // shortens it by 1.
      backoffMs = std::min(backoffMs + 2, 100);
      m_changed.wait(lock, [&] {
        return stop() || static_cast<int32_t>(m_ringSize) - m_filled >= static_cast<int32_t>(m_transferSize);
      });
      if (stop()) break;
    } else if (backoffMs > 0) {
      --backoffMs;
    }
    const bool last = ReaderStep(lock);
    // For a ring of 800 this needs m_filled / 3 >= 200, so 600 sectors. Input that ends below that
    // mark releases the writer through last.
    if (m_writerHeld && (last || m_filled / 3 >= static_cast<int32_t>(m_ringSize) / 4)) {
      m_writerHeld = false;
      m_changed.notify_all();
    }
    if (last) break;
  }
  lock.unlock();
  ThreadFinished(true);
}

void TBuffer::WriterThread() {
  if (OnWriterStart) OnWriterStart();
  std::unique_lock lock(m_mutex);
  // Gives the reader up to 50 ms of head start, cut short only by an abort.
  m_changed.wait_for(lock, 50ms, [this] { return m_abort; });
  m_changed.wait(lock, [this] { return m_abort || !m_writerHeld; });
  while (!m_abort) {
    if (m_filled == 0 && m_writePosition < m_writeEnd) {
      // Counted again after every 2 ms timeout, so one long gap adds many empty waits.
      ++m_counters.emptyWaits;
      m_changed.wait_for(lock, 2ms, [this] { return m_abort || m_filled > 0 || m_writePosition >= m_writeEnd; });
      continue;
    }
    if (WriterStep(lock)) break;
  }
  if (m_endState == TBufferEndState::None)
    m_endState = m_writePosition >= m_endSector ? TBufferEndState::Completed : TBufferEndState::Aborted;
  if (m_endState != TBufferEndState::Completed) m_aborted = true;
  const bool aborted = m_aborted;
  lock.unlock();
  if (OnWriterEnd) OnWriterEnd(aborted);
  ThreadFinished(false);
}

void TBuffer::ThreadFinished(bool reader) {
  bool both;
  {
    std::lock_guard lock(m_mutex);
    (reader ? m_readerFinished : m_writerFinished) = true;
    // Setting and testing under one lock lets just one of the two threads see both flags set, so
    // the end is queued once.
    both = m_readerFinished && m_writerFinished;
  }
  m_changed.notify_all();
  // The second thread to finish hands the end to the creating thread, which joins both first.
  if (both) QMetaObject::invokeMethod(m_receiver.get(), [this] { HandleEnd(); }, Qt::QueuedConnection);
}

void TBuffer::HandleEnd() {
  if (m_reader.joinable()) m_reader.join();
  if (m_writer.joinable()) m_writer.join();
  bool aborted;
  {
    std::lock_guard lock(m_mutex);
    aborted = m_aborted;
  }
  // Cleared before OnEnd, so the end handler can call Start again.
  m_running = false;
  m_ring.reset();
  if (OnEnd) OnEnd(aborted);
}
