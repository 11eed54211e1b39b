#pragma once
// The sector ring buffer between the image and the drive: a reader thread fills a ring of sectors
// through the owner's read handler while a writer thread drains it through the owner's write handler.
// One producer, one consumer, one mutex and one condition variable. The end is delivered on the Qt
// event loop of the thread that created the buffer, and only after both threads have been joined, so
// the owner may free the image source and the ring from its end handler.

#include <QObject>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

enum class TBufferThread { Reader, Writer };

// How a transfer ended.
enum class TBufferEndState {
  None,          // not ended (yet)
  Completed,     // every sector up to the end sector was written
  ReaderEnded,   // the read handler ended the input early; what was read was written
  WriterFailed,  // the write handler stopped the transfer (a write error)
  Aborted,       // Abort was called
};
const char* BufferEndStateName(TBufferEndState state);

// Waits that explain an underrun: the reader found the ring full, the writer found it empty.
struct TBufferCounters {
  uint64_t fullWaits = 0;
  uint64_t emptyWaits = 0;
  uint64_t readCalls = 0;
  uint64_t writeCalls = 0;
};

// A handler fills (reader) or writes (writer) `count` sectors at `address`, starting at
// `startSector`. On entry `last` is true when the call reaches the end sector. Setting `last` when it
// was false ends the transfer early; so does lowering `count`.
using TSectorHandler =
    std::function<void(TBufferThread thread, uint8_t* address, int32_t& count, int32_t startSector, bool& last)>;

class TBuffer {
public:
  explicit TBuffer(uint32_t sectorSize = 2048, uint32_t ringSize = 800, uint32_t transferSize = 32);
  // Aborts a running transfer and joins both threads; a pending end is dropped.
  ~TBuffer();
  TBuffer(const TBuffer&) = delete;
  TBuffer& operator=(const TBuffer&) = delete;

  void SetSectorSize(uint32_t n);   // ignored while running
  void SetEndSector(int32_t n);
  void SetFirstSector(int32_t n);   // ignored while running; raises the end sector to n when lower
  uint32_t SectorSize() const { return m_sectorSize; }
  uint32_t RingSize() const { return m_ringSize; }
  uint32_t TransferSize() const { return m_transferSize; }
  int32_t FirstSector() const { return m_firstSector; }
  int32_t EndSector() const { return m_endSector; }

  // False when running or when the ring cannot be allocated. A delayed writer waits until the ring is
  // three-quarters full (or the input has ended).
  bool Start(bool delayedWriter);
  // Tells both threads to stop and waits until the reader has left; the writer may still be inside a
  // write and ends on its own. Frees nothing: the end follows on the event loop.
  void Abort();
  // Tells both threads to stop and joins them; the end is not delivered. For an owner about to free
  // what the handlers use.
  void Stop();

  bool Running() const { return m_running; }
  bool Aborted() const;
  TBufferEndState EndState() const;
  int32_t WrittenPosition() const;
  int32_t ReadPosition() const;
  TBufferCounters Counters() const;
  // The ring's first byte while running (page-aligned), else nil.
  const uint8_t* RingBase() const { return m_ring.get(); }

  TSectorHandler OnRead, OnWrite;
  std::function<void(int32_t firstSector, int32_t endSector)> OnStart;  // creating thread, inside Start
  std::function<void()> OnWriterStart;                                  // writer thread
  std::function<void(bool aborted)> OnWriterEnd;                        // writer thread
  std::function<void(bool aborted)> OnEnd;                              // creating thread, threads joined

private:
  struct TRingFree {
    void operator()(uint8_t* p) const;
  };

  void ReaderThread();
  void WriterThread();
  bool ReaderStep(std::unique_lock<std::mutex>& lock);
  bool WriterStep(std::unique_lock<std::mutex>& lock);
  void EndEarly(TBufferEndState state);  // under the lock
  void ThreadFinished(bool reader);
  void HandleEnd();

  uint32_t m_sectorSize, m_ringSize, m_transferSize;
  int32_t m_firstSector = 0, m_endSector = 0;

  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  std::unique_ptr<uint8_t, TRingFree> m_ring;
  std::thread m_reader, m_writer;
  std::unique_ptr<QObject> m_receiver;  // lives on the creating thread; the end is queued to it

  // Guarded by m_mutex.
  int32_t m_readPosition = 0, m_writePosition = 0;
  int32_t m_writeEnd = 0;  // where the writer stops: the end sector, or the read position after an early input end
  int32_t m_filled = 0;
  bool m_abort = false;
  bool m_aborted = false;
  bool m_writerHeld = false;
  bool m_readerFinished = false, m_writerFinished = false;
  TBufferEndState m_endState = TBufferEndState::None;
  TBufferCounters m_counters;

  bool m_running = false;  // creating thread only
};
