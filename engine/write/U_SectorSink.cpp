/*
 * Sends sector writes to a drive and decides from the sense data whether a failed write is
 * repeated, accepted or given up. WriteWithRecovery loops over the sink interface, and TDeviceSink
 * turns those calls into device commands and copies the sense fields into the result the loop
 * examines. The caller is blocked until the transfer succeeds or a retry limit is reached.
 */
#include "engine/write/U_SectorSink.h"

#include "engine/drive/U_Devices.h"
#include "engine/drive/U_ScsiCommands.h"

#include <algorithm>
#include <chrono>
#include <thread>

TRecoveringWrite WriteWithRecovery(ISectorSink& sink, uint32_t lba, uint32_t count, const uint8_t* data,
                                   uint32_t sectorSize, const TLoggingObject& log,
                                   const std::function<void(int ms)>& sleepMs) {
  const uint32_t timeoutMs = lba == 0 ? 180000 : 140000;
  TRecoveringWrite out;
  bool recovering = false;
  auto sleep = [&](int ms) {
    if (sleepMs) sleepMs(ms);
  };
  // Logs the failure and returns a copy of the state so far, so the caller still gets the last
  // reply and the attempt count.
  auto fail = [&](std::string_view fmt, const std::string& detail) {
    log.LogF(TSeverity::EVT_ERROR, fmt, lba, count, detail);
    out.good = false;
    return out;
  };
  for (;;) {
    const auto started = std::chrono::steady_clock::now();
    out.last = sink.WriteSectors(lba, count, data, sectorSize, timeoutMs);
    const int64_t elapsedUs =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();
    ++out.attempts;
    const TSinkResult& r = out.last;
    if (r.good) {
      if (recovering) log.Log(TSeverity::EVT_WARNING, "Write error recovery success");
      out.good = true;
      return out;
    }
    // Counts from 0 for the first try and is shared by the branches below, so replies of different
    // kinds use up the same budget.
    const uint32_t attempt = out.attempts - 1;
    // Accepted just after an earlier write error in this call. On a first try the same sense falls
    // through to the final failure.
    if (recovering && r.key == 0x05 && r.asc == 0x21 && r.ascq == 0x02) {
      log.Log(TSeverity::EVT_WARNING, "Reporting invalid address for write during recovery - trying to continue");
      out.good = true;
      return out;
    }
    if (r.key == 0x03 && r.asc == 0x0C && r.ascq <= 7) {  // write error
      if (elapsedUs > 0) log.LogF(TSeverity::EVT_INFO, "Try #%d - duration %d µs", attempt, elapsedUs);
      recovering = true;
      // Gives up on the 17th try, when attempt is 16.
      if (attempt > 15) return fail("Write error recovery failed at %d (%d) - %s", r.senseText);
      if (attempt == 0) {
        log.LogF(TSeverity::EVT_WARNING, "Write error - %s - Info %d - CSI %d", r.senseText, r.information,
                 r.commandSpecific);
        log.LogF(TSeverity::EVT_WARNING, "at sector %d (%d) - recover sequence started", lba, count);
      }
      sleep(100);
      sink.TestUnitReady(2);
      continue;
    }
    // Retries run without a pause up to the 200th, then 50 ms apart, and end at the 3601st try.
    // That makes 3400 pauses, or 170 seconds of sleep besides the time the commands take.
    if ((r.key == 0x00 || r.key == 0x02) && r.asc == 0x04 && r.ascq <= 8) {  // becoming ready, long write
      if (attempt + 1 > 3600) return fail("Write error at %d (%d) - Ready status %s", r.senseText);
      if (attempt + 1 > 200) sleep(50);
      continue;
    }
    if (r.key == 0 && r.asc == 0 && r.ascq == 0) {
      sleep(100);
      // Without any sense the limit depends on the address: the 17th try below sector 4096, the
      // 302nd elsewhere.
      if ((attempt > 15 && lba < 4096) || attempt > 300) return fail("Write error at %d (%d) - %s", r.senseText);
      continue;
    }
    // Must follow the becoming-ready test, which also accepts key 0 and allows far more tries than
    // the seven here.
    if (r.key == 0 && (r.asc & 0x7F) != 0 && (r.ascq & 0x7F) != 0) {
      sink.TestUnitReady(2);
      sleep(100);
      if (attempt > 5) return fail("Write error at %d (%d) - %s", r.senseText);
      continue;
    }
    return fail("Write error at %d (%d) - %s", r.senseText);
  }
}

TSinkResult TDeviceSink::WriteSectors(uint32_t lba, uint32_t count, const uint8_t* data, uint32_t sectorSize,
                                      uint32_t timeoutMs) {
  m_device.SetCommandTimeout(timeoutMs);
  // The command holds a 16-bit sector count, so count must not exceed 65535.
  const scsi::TCdb cdb = scsi::Write10(lba, uint16_t(count));
  TSinkResult out;
  out.good = m_device.RunCdb(cdb, TDataDirection::Out, const_cast<uint8_t*>(data), count * sectorSize);
  if (!out.good) {
    // The sense belongs to the command that just failed, so it is read before another one is sent.
    const TSenseData s = m_device.Sense();
    out.key = s.key;
    out.asc = s.asc;
    out.ascq = s.ascq;
    out.information = m_device.Information();
    out.commandSpecific = m_device.CommandSpecificInformation();
    out.senseText = m_device.SenseText();
  }
  return out;
}

bool TDeviceSink::TestUnitReady(int waitSeconds) {
  // A wait of zero or less still sends one probe, since the deadline is tested after the command.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::max(waitSeconds, 0));
  while (true) {
    if (m_device.RunCdb(scsi::TestUnitReady(), TDataDirection::None, nullptr, 0)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}
