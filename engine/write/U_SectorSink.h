#pragma once
// The writer side of a burn: a sink that takes WRITE commands (a device object, an emulated writer, a
// file in tests) and the recovering write that the ring buffer's writer thread runs against it, which
// retries by the sense data as drives need.

#include "Common/U_LogConsts.h"

#include <cstdint>
#include <functional>
#include <string>

class TAbstractDevice;

struct TSinkResult {
  bool good = false;
  uint8_t key = 0, asc = 0, ascq = 0;
  uint32_t information = 0, commandSpecific = 0;  // fields of the sense data
  std::string senseText;                          // the sense table's text for key/ASC/ASCQ
};

class ISectorSink {
public:
  virtual ~ISectorSink() = default;
  // WRITE(10) of count sectors of sectorSize bytes at lba.
  virtual TSinkResult WriteSectors(uint32_t lba, uint32_t count, const uint8_t* data, uint32_t sectorSize,
                                   uint32_t timeoutMs) = 0;
  // TEST UNIT READY, polled for up to waitSeconds.
  virtual bool TestUnitReady(int waitSeconds) = 0;
};

// WRITE(10) and TEST UNIT READY through a device object, from the buffer's writer thread.
class TDeviceSink : public ISectorSink {
public:
  explicit TDeviceSink(TAbstractDevice& device) : m_device(device) {}
  TSinkResult WriteSectors(uint32_t lba, uint32_t count, const uint8_t* data, uint32_t sectorSize,
                           uint32_t timeoutMs) override;
  bool TestUnitReady(int waitSeconds) override;

private:
  TAbstractDevice& m_device;
};

struct TRecoveringWrite {
  bool good = false;
  TSinkResult last;   // the last reply (its sense goes into the statistics on failure)
  uint32_t attempts = 0;
};

// Writes one transfer, retrying while the sense data says the drive is recovering or becoming ready.
// The time-out is 180 s for the first sector (the lead-in) and 140 s after it. `sleepMs` lets tests run
// without waiting.
TRecoveringWrite WriteWithRecovery(ISectorSink& sink, uint32_t lba, uint32_t count, const uint8_t* data,
                                   uint32_t sectorSize, const TLoggingObject& log,
                                   const std::function<void(int ms)>& sleepMs);
