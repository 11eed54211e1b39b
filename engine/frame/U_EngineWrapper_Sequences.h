#pragma once
// The write and erase sequences of the engine object, and what they need of it. The engine plugs the
// sequences into its timer tick (IKroWriteSequence); the sequences see the engine only through
// IKroSequenceHost.

#include "Common/U_Format.h"
#include "Common/U_LogConsts.h"
#include "engine/orv_kro.h"

#include <cstdint>
#include <memory>
#include <string>

class TAbstractDevice;
class TEngineClock;
class TMediaStatEntry;
class TWriteEngine;

// Media status values.
enum : int { MEDIA_NO_LAYER = -1, MEDIA_BLANK = 0, MEDIA_ERASABLE = 1, MEDIA_NOT_READY = 2, MEDIA_NOT_WRITABLE = 3, MEDIA_REFUSED = 4 };

// Where the write and erase sequences plug in: the tick hands them a queued request and asks them
// about the running sector buffer. Each started request ends with RaiseEvent(KRO_EVENT_FINISHED, ...).
class IKroWriteSequence {
public:
  virtual ~IKroWriteSequence() = default;
  virtual void StartPendingWrite(const std::string& source, const std::string& label, bool dvdVideo) = 0;
  virtual void StartPendingBlank() = 0;
  virtual bool BufferRunning() const = 0;
  // An erase, format or finalisation still runs (also after KRO_RESULT_ERASE_STARTED was reported).
  virtual bool LongOperationRunning() const = 0;
  // First sector, sectors written so far (as an address) and end sector of the running buffer.
  virtual void BufferPosition(int64_t& first, int64_t& written, int64_t& end) const = 0;
  virtual void AbortBuffer() = 0;
};

// The engine as its sequences see it: the request they carry out, the selected drive and its medium,
// the request's state and what the host hears of it, the record of the burn, and the clock and write
// set-up the engine owns for its whole life.
class IKroSequenceHost {
public:
  // --- the request ---
  virtual bool ImageFileMode() const = 0;
  // The host's stream source attached to the request; null for a folder or an image file.
  virtual TKroStreamSource* StreamSource() const = 0;
  virtual bool DvdVideoMode() const = 0;
  virtual bool GetCheckAndFixIfo() const = 0;
  virtual bool EjectAfterErase() const = 0;
  virtual bool EjectWhenNothing() const = 0;
  virtual bool GetDontAutoEject() = 0;

  // --- the drive and its medium ---
  virtual TAbstractDevice* SelectedDevice() const = 0;
  virtual int GetMediaStatus() = 0;
  virtual uint16_t CurrentProfile() const = 0;
  virtual uint8_t DmaEnabled(char letter) = 0;
  virtual bool IsDvdWriter() = 0;
  virtual std::string GetSuitableMediaList(int64_t sectors) = 0;

  // --- the request's state and what the host hears of it ---
  // The engine's timer rests while a request runs; the request's end (code 9) starts it again.
  virtual void StopRequestTimer() = 0;
  virtual void SetBusy(bool busy) = 0;
  virtual int GetWriteStatus() = 0;
  virtual void SetWriteStatus(int status) = 0;
  virtual void RaiseEvent(uint8_t code, uintptr_t param) = 0;
  // From any thread.
  virtual void Log(TSeverity severity, const std::string& text) = 0;
  template <typename... A>
  void LogF(TSeverity severity, std::string_view fmt, A&&... args) {
    Log(severity, Format(fmt, std::forward<A>(args)...));
  }
  // The buffer's start and end events.
  virtual void BufferStarted() = 0;
  virtual void BufferEnded() = 0;
  // Stamps the attached stream source for a WRITE command starting at `startSector` (writer thread).
  virtual void StampStreamTiming(int64_t startSector) = 0;

  // --- the record of the burn ---
  virtual TMediaStatEntry& Statistics() = 0;
  virtual void SaveStatistics() = 0;

  // --- what the sequences run on ---
  virtual TEngineClock& Clock() = 0;
  virtual TWriteEngine& WriteEngine() = 0;

protected:
  ~IKroSequenceHost() = default;
};

// The write and erase sequences on the host's clock and write set-up; Kro_Init installs them.
std::unique_ptr<IKroWriteSequence> MakeKroWriteSequence(IKroSequenceHost& host);
