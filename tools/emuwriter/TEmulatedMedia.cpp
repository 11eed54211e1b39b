// The recording side of the emulated writer: sequential writes at the next writable address, track
// reservation, closing functions, formats and erases that run over several polls with their
// progress in the sense data, and the layer-0 size and time stamp of SEND DVD STRUCTURE.

#include "tools/emuwriter/TEmulatedWriter.h"

#include "tools/emuwriter/TDriveRules.h"

#include "Common/U_SenseCodes.h"
#include "engine/drive/U_ScsiCommands.h"

#include <algorithm>

namespace emuwriter {

namespace {

constexpr uint8_t kFormatUnit = 0x04;
constexpr uint8_t kSendDvdStructure = 0xBF;
constexpr uint32_t kSector = 2048;

// Profiles whose writes must start at nextWritable. Profiles not listed, such as 0x13 and 0x1A,
// take writes at any address within the capacity. A medium can change sides: a format turns 0x14
// into 0x13, an erase turns it back.
bool Sequential(uint16_t p) {
  return p == 0x11 || p == 0x15 || p == 0x14 || p == 0x1B || p == 0x2B || p == 0x41 || p == 0x09 || p == 0x0A;
}
// Feeds bit 0x10 of disc information byte 2. The set is wider than the one in
// RegisterMediaCommands by 0x12 and 0x43, and this one wins because the wrapper below rewrites
// that byte.
bool Erasable(uint16_t p) { return p == 0x0A || p == 0x12 || p == 0x13 || p == 0x14 || p == 0x1A || p == 0x2A || p == 0x43; }
bool PlusR(uint16_t p) { return p == 0x1B || p == 0x2B; }

}  // namespace

// Rebuilds the medium from m_config, dropping reservation, counters and any running operation.
// discStatus runs 0 empty, 1 appendable, 2 complete; sessionState runs 0 empty, 1 incomplete, 3
// complete. Both are later shifted straight into the disc information reply, so the numbers must
// stay as they are.
void TEmulatedWriter::ResetMedium() {
  m_medium = {};
  const uint16_t p = m_config.profile;
  if (m_config.blank) {
    // A blank 0x13 disc still counts as formatted and complete, because writes to it are not bound
    // to a next address. m_config.blank stays set, so reads are refused until something is
    // written.
    m_medium.formatted = p == 0x13;
    m_medium.discStatus = p == 0x13 ? 2 : 0;
    m_medium.sessionState = p == 0x13 ? 3 : 0;
  } else {
    m_medium.formatted = true;
    m_medium.discStatus = 2;
    m_medium.sessionState = 3;
    // With the next address at the capacity, no room is left on a recorded sequential disc. The
    // closed track and the complete status refuse writes as well.
    m_medium.nextWritable = Sequential(p) ? m_config.capacity : 0;
    m_medium.trackClosed = true;
  }
  // Starts the medium in the middle of an operation, as if another program had begun it. If both
  // settings are given, the format wins and the erase is ignored.
  if (m_config.busyFormat) {
    m_medium.operation = kFormatUnit;
    m_medium.pollsTotal = m_config.busyFormat;
    m_medium.formatType = p == 0x1A ? 0x26 : 0x15;
  } else if (m_config.busyBlank) {
    m_medium.operation = scsi::BLANK;
    m_medium.pollsTotal = m_config.busyBlank;
  }
}

// Must run after the standard and media handlers are stored, since it copies those handlers and
// puts wrappers in their place. The lambdas hold the copies by value, so they outlive this call.
void TEmulatedWriter::RegisterRecordingCommands() {
  using C = TCommandContext;
  using W = TEmulatedWriter;
  ResetMedium();

  // While a format or erase runs, a command that needs the medium is answered NOT READY with the
  // progress; each TEST UNIT READY is one poll, and the last one ends the operation.
  auto busySense = [](W& w, C& c) {
    TMediumState& m = w.m_medium;
    c.Fail(0x02, 0x04, m.operation == kFormatUnit ? 0x04 : 0x07);
    if (w.m_config.progressInSense) {
      // A poll reports what was done before it: the first one 0.
      const uint32_t done = m.pollsDone ? m.pollsDone - 1 : 0;
      // Scales the polls to 0..65535. With pollsTotal 4, the four busy polls report 0, 16383,
      // 32767 and 49151, and the fifth ends the operation.
      const uint32_t progress = m.pollsTotal ? std::min(done, m.pollsTotal) * 65535u / m.pollsTotal : 0;
      // 0x80 marks the two bytes after it as valid; they hold the progress, high byte first.
      c.Result().sense[15] = 0x80;
      c.Result().sense[16] = uint8_t(progress >> 8);
      c.Result().sense[17] = uint8_t(progress);
    }
  };
  // Puts the medium into its state after a format or erase. The last poll calls it, and so does a
  // command sent without the immediate bit. The image file is not touched.
  auto complete = [](W& w) {
    TMediumState& m = w.m_medium;
    // Copied first, because the field is cleared before the branches below ask which operation it
    // was.
    const uint8_t operation = m.operation;
    m.operation = 0;
    m.pollsDone = m.pollsTotal = 0;
    if (operation == kFormatUnit) {
      if (w.m_config.profile == 0x14 || w.m_config.profile == 0x13) w.m_config.profile = 0x13;  // restricted overwrite
      w.m_config.blank = false;
      m.formatted = true;
      // Complete does not mean read-only here: WRITE 10 looks at discStatus only for sequential
      // profiles.
      m.discStatus = 2;
      m.sessionState = 3;
      m.nextWritable = 0;
      m.written = 0;
    } else if (operation == scsi::BLANK) {
      // The reverse of the step a format takes, so the sequential rules of WRITE 10 apply again
      // from address 0.
      if (w.m_config.profile == 0x13) w.m_config.profile = 0x14;
      w.m_config.blank = true;
      m.formatted = false;
      m.discStatus = m.sessionState = 0;
      m.nextWritable = m.written = m.reserved = 0;
      m.trackClosed = false;
    }
  };
  // Returns true once it has answered the command, and the caller must then return at once. It
  // does not count as a poll: a host that asks only with other commands never sees the operation
  // end.
  auto busy = [busySense](W& w, C& c) {
    if (!w.m_medium.operation) return false;
    busySense(w, c);
    return true;
  };
  auto guard = [this, busy](uint8_t opcode) {
    // Copied before the slot is overwritten, so that the wrapper calls the old handler and not
    // itself.
    THandler inner = m_handlers[opcode];
    m_handlers[opcode] = [busy, inner](W& w, C& c) {
      if (!busy(w, c) && inner) inner(w, c);
    };
  };
  // These guards go on before the wrappers for disc and track information below, which therefore
  // capture the guarded handlers. A busy answer then shows up there as Failed() and stops them
  // from patching a reply that was not built.
  for (uint8_t opcode : {scsi::READ_DISC_INFORMATION, scsi::READ_TRACK_INFORMATION, scsi::READ_10, scsi::READ_12,
                         scsi::READ_DVD_STRUCTURE, scsi::SET_STREAMING, scsi::SET_CD_SPEED})
    guard(opcode);

  THandler testUnitReady = m_handlers[scsi::TEST_UNIT_READY];
  m_handlers[scsi::TEST_UNIT_READY] = [testUnitReady, busySense, complete](W& w, C& c) {
    TMediumState& m = w.m_medium;
    // Without a medium the plain handler answers, and no poll is counted.
    if (m.operation && w.MediumPresent()) {
      // Counts first and compares after, so pollsTotal polls are answered busy. With 0 the first
      // poll already completes, and the plain handler then answers for the finished medium.
      if (++m.pollsDone > m.pollsTotal) complete(w);
      else return busySense(w, c);
    }
    testUnitReady(w, c);
  };

  THandler requestSense = m_handlers[scsi::REQUEST_SENSE];
  m_handlers[scsi::REQUEST_SENSE] = [requestSense, busySense](W& w, C& c) {
    if (!w.m_medium.operation) return requestSense(w, c);
    // The sense is built in a result of its own, so that REQUEST SENSE succeeds and returns it as
    // data instead of failing with it. The stored last sense is neither read nor cleared on this
    // path.
    TScsiResult probe;
    TScsiRequest none;
    C inner(none, probe);
    busySense(w, inner);
    std::vector<uint8_t> sense(probe.sense.begin(), probe.sense.begin() + 18);
    c.Reply(sense, c.CdbByte(4));
  };

  THandler discInformation = m_handlers[scsi::READ_DISC_INFORMATION];
  m_handlers[scsi::READ_DISC_INFORMATION] = [discInformation](W& w, C& c) {
    discInformation(w, c);
    if (c.Failed()) return;
    const TMediumState& m = w.m_medium;
    auto data = c.Data();
    // The host may have asked for less than the full reply, so each byte is patched only if it was
    // transferred.
    const uint32_t n = c.Result().transferred;
    // An appendable 0x1B disc with an open session gives 1 << 2 | 1 = 0x05; a complete 0x1A disc
    // gives 0x10 | 0x0C | 0x02 = 0x1E.
    if (n > 2) data[2] = uint8_t((Erasable(w.m_config.profile) ? 0x10 : 0) | (m.sessionState << 2) | m.discStatus);
    if (n > 4) data[4] = m.sessions;
    if (n > 5) data[5] = m.tracks;
    if (n > 6) data[6] = m.tracks;
    // DVD+RW background format status: unformatted, running, or complete.
    if (n > 7 && w.m_config.profile == 0x1A)
      data[7] = uint8_t((data[7] & 0xFC) | (m.formatted ? 3 : m.operation == kFormatUnit ? 2 : 0));
  };

  THandler trackInformation = m_handlers[scsi::READ_TRACK_INFORMATION];
  m_handlers[scsi::READ_TRACK_INFORMATION] = [trackInformation](W& w, C& c) {
    trackInformation(w, c);
    if (c.Failed()) return;
    const TMediumState& m = w.m_medium;
    const uint32_t capacity = w.m_config.capacity;
    const uint32_t size = m.reserved ? m.reserved : capacity;
    // Works on a full 28-byte copy, so the fields can be set without checking each offset against
    // a short reply; only the transferred bytes go back.
    std::vector<uint8_t> fields(28, 0);
    auto data = c.Data();
    const uint32_t n = std::min<uint32_t>(c.Result().transferred, 28);
    std::copy_n(data.begin(), n, fields.begin());
    const bool open = !m.trackClosed && m.discStatus != 2;
    fields[6] = uint8_t((m.written == 0 && m.discStatus == 0 ? 0x40 : 0) | 0x01);
    fields[7] = open ? 0x01 : 0x00;
    PutBigEndian32(&fields[8], 0);
    PutBigEndian32(&fields[12], open ? m.nextWritable : 0);
    // With size 1000 and next address 300, 700 blocks are free. The inner minimum keeps the
    // unsigned difference from wrapping.
    PutBigEndian32(&fields[16], open ? size - std::min(size, m.nextWritable) : 0);
    PutBigEndian32(&fields[24], size);
    std::copy_n(fields.begin(), n, data.begin());
  };

  THandler flush = m_handlers[scsi::SYNCHRONIZE_CACHE];
  m_handlers[scsi::SYNCHRONIZE_CACHE] = [flush, busy](W& w, C& c) {
    if (busy(w, c)) return;
    flush(w, c);
    if (c.Failed()) return;
    w.DrainBuffer();
    // A disc-at-once recording closes itself once its data are on the medium.
    TMediumState& m = w.m_medium;
    const uint16_t p = w.m_config.profile;
    if ((p == 0x11 || p == 0x15) && (w.m_page05[2] & 0x0F) == 2 && m.written > 0 && m.discStatus == 1) {
      m.discStatus = 2;
      m.sessionState = 3;
      m.trackClosed = true;
    }
  };

  // Checks run from medium to busy, write parameters, range, order and data. The medium state
  // changes only after the sectors are stored, so a refused write leaves it as it was.
  m_handlers[scsi::WRITE_10] = [busy](W& w, C& c) {
    if (!w.MediumPresent()) return c.Fail(0x02, 0x3A, 0x01);
    if (busy(w, c)) return;
    TMediumState& m = w.m_medium;
    const uint32_t lba = c.Cdb32(2);
    const uint32_t count = c.Cdb16(7);
    const uint16_t p = w.m_config.profile;
    if (p == 0x09 || p == 0x0A) {
      // Track-at-once (or packets) of 2048-byte mode 1 blocks; disc-at-once and raw need a cue sheet.
      const uint8_t writeType = w.m_page05[2] & 0x0F;
      if ((writeType != 1 && writeType != 0) || (w.m_page05[4] & 0x0F) != 8) return c.Fail(0x05, 0x2C, 0x00);
    }
    // Added in 64 bits: in 32 bits, address 0xFFFFFFFF plus 2 blocks would wrap to 1 and pass.
    if (uint64_t(lba) + count > w.m_config.capacity) return c.Fail(0x05, 0x21, 0x00);
    if (p == 0x11 || p == 0x14 || p == 0x15) {
      // The write parameters decide: incremental, or disc-at-once into a reserved track.
      const uint8_t writeType = w.m_page05[2] & 0x0F;
      // The power-on page has write type 1, so these media refuse writes until MODE SELECT sets 0
      // or 2.
      if (writeType != 0 && writeType != 2) return c.Fail(0x05, 0x2C, 0x00);
      if (writeType == 2 && !m.reserved) return c.Fail(0x05, 0x2C, 0x00);
    }
    if (Sequential(p)) {
      if (m.discStatus == 2 || m.trackClosed) return c.Fail(0x05, 0x21, 0x02);
      // After 16 blocks at address 0, the next write must start at 16; both gaps and rewrites are
      // refused.
      if (lba != m.nextWritable) return c.Fail(0x05, 0x21, 0x02);
      if (m.reserved && uint64_t(lba) + count > m.reserved) return c.Fail(0x05, 0x21, 0x02);
    }
    const auto data = c.Received(count * kSector);
    if (data.size() < size_t(count) * kSector) return c.Fail(0x05, 0x24, 0x00);
    if (!w.WriteSectors(lba, count, data.data())) return c.Fail(0x03, 0x0C, 0x00);
    w.TakeIntoBuffer(uint64_t(count) * kSector);
    w.m_config.blank = false;
    m.written += count;
    if (Sequential(p)) {
      m.nextWritable = lba + count;
      m.discStatus = 1;
      m.sessionState = 1;
    } else {
      // Overwritable media count as formatted and complete from the first write, and nextWritable
      // is left alone.
      m.formatted = true;
      m.discStatus = 2;
      m.sessionState = 3;
    }
  };

  m_handlers[scsi::RESERVE_TRACK] = [busy](W& w, C& c) {
    if (!w.MediumPresent()) return c.Fail(0x02, 0x3A, 0x01);
    if (busy(w, c)) return;
    TMediumState& m = w.m_medium;
    const uint16_t p = w.m_config.profile;
    if (p != 0x11 && p != 0x15 && p != 0x09 && p != 0x0A) return c.Fail(0x05, 0x20, 0x00);
    if (m.discStatus != 0 || m.reserved) return c.Fail(0x05, 0x2C, 0x00);
    const uint32_t size = c.Cdb32(5);
    if (size == 0 || size > w.m_config.capacity) return c.Fail(0x05, 0x21, 0x00);
    // Reservation is possible only on an empty disc, so the track starts at 0 and its size also
    // serves as the end address in WRITE 10.
    m.reserved = size;
  };

  m_handlers[scsi::CLOSE_TRACK_SESSION] = [busy](W& w, C& c) {
    if (!w.MediumPresent()) return c.Fail(0x02, 0x3A, 0x01);
    if (busy(w, c)) return;
    TMediumState& m = w.m_medium;
    const uint16_t p = w.m_config.profile;
    const uint8_t function = c.CdbByte(2) & 0x07;
    const bool immediate = c.CdbByte(1) & 0x01;
    if (function == 0 && !immediate) {
      // The close a DVD+RW gets at release: stops a background format.
      if (p != 0x1A) return c.Fail(0x05, 0x24, 0x00);
      // Only counted; no other state changes. With the immediate bit, function 0 goes on: accepted
      // on the overwritable media below, refused by the default case elsewhere.
      ++m.releaseCloses;
      return;
    }
    if (p == 0x13 || p == 0x1A || p == 0x12) return;  // nothing to close on overwritable media
    switch (function) {
      case 1:
        if (m.trackClosed || m.written == 0) return c.Fail(0x05, 0x2C, 0x00);
        // Leaves the session open, so that function 2 can still close it afterwards.
        m.trackClosed = true;
        return;
      case 2:
        if (m.sessionState != 1) return c.Fail(0x05, 0x2C, 0x00);
        m.trackClosed = true;
        m.sessionState = 3;
        // DVD-R/-RW: the page's multi-session field decides whether the disc stays appendable.
        m.discStatus = (!PlusR(p) && (w.m_page05[3] >> 6) == 0) ? 2 : 1;
        return;
      case 5:
      case 6:
        // Closing with the layer's middle zones (5) and finalising (6) are DVD+R and BD-R functions.
        if (function == 5 && p != 0x2B) return c.Fail(0x05, 0x24, 0x00);
        if (function == 6 && !PlusR(p) && p != 0x41) return c.Fail(0x05, 0x24, 0x00);
        if (m.discStatus == 2 || m.written == 0) return c.Fail(0x05, 0x2C, 0x00);
        m.trackClosed = true;
        m.sessionState = 3;
        m.discStatus = 2;
        return;
      default:
        return c.Fail(0x05, 0x24, 0x00);
    }
  };

  m_handlers[kSendDvdStructure] = [busy](W& w, C& c) {
    if (!w.MediumPresent()) return c.Fail(0x02, 0x3A, 0x01);
    if (busy(w, c)) return;
    TMediumState& m = w.m_medium;
    const uint8_t format = c.CdbByte(7);
    const auto list = c.Received(c.Cdb16(8));
    if (format == 0x0F) {
      if (list.size() < 22 || GetBigEndian16(&list[0]) != 18) return c.Fail(0x05, 0x1A, 0x00);
      std::copy_n(list.begin(), 22, m.timeStamp.begin());
      m.timeStamped = true;
    } else if (format == 0x20) {
      if (w.m_config.profile != 0x2B) return c.Fail(0x05, 0x24, 0x00);
      // The length field does not count its own two bytes: 12 - 2 = 10.
      if (list.size() < 12 || GetBigEndian16(&list[0]) != 10) return c.Fail(0x05, 0x1A, 0x00);
      if (m.discStatus != 0) return c.Fail(0x05, 0x2C, 0x00);
      const uint32_t size = GetBigEndian32(&list[8]);
      // The size must be a whole number of 16-sector blocks. With a capacity of 4173824, the
      // largest accepted value is 2086912 + 16 = 2086928.
      if (size % 16 || size < 512000 || size > w.m_config.capacity / 2 + 16) return c.Fail(0x05, 0x26, 0x00);
      m.layerZeroSize = size;
    } else {
      return c.Fail(0x05, 0x24, 0x00);
    }
  };

  m_handlers[kFormatUnit] = [busy, complete](W& w, C& c) {
    if (!w.MediumPresent()) return c.Fail(0x02, 0x3A, 0x01);
    if (busy(w, c)) return;
    // Format data follow, with format code 1 and no defect list.
    if ((c.CdbByte(1) & 0x1F) != 0x11) return c.Fail(0x05, 0x24, 0x00);
    const auto list = c.Received(12);
    if (list.size() < 12) return c.Fail(0x05, 0x1A, 0x00);
    if (const auto refused = CheckFormat(list, FormatOffers(w.m_config.profile, w.m_config.capacity)))
      return c.Fail(refused->key, refused->asc, refused->ascq);
    // The type sits in the upper six bits: 0x98 >> 2 = 0x26.
    const uint8_t type = list[8] >> 2;
    TMediumState& m = w.m_medium;
    m.operation = kFormatUnit;
    m.formatType = type;
    m.pollsDone = 0;
    m.pollsTotal = w.m_config.formatPolls;
    // Without the immediate bit the command returns once the format is done.
    if (!(list[1] & 0x02)) complete(w);
  };

  m_handlers[scsi::BLANK] = [busy, complete](W& w, C& c) {
    if (!w.MediumPresent()) return c.Fail(0x02, 0x3A, 0x01);
    if (busy(w, c)) return;
    const uint16_t p = w.m_config.profile;
    if (p != 0x0A && p != 0x13 && p != 0x14) return c.Fail(0x05, 0x30, 0x05);
    // Blank the disc, minimally, or the last track; the other types are not offered.
    if ((c.CdbByte(1) & 0x07) > 2) return c.Fail(0x05, 0x24, 0x00);
    // Types 0 to 2 end in the same empty state, since the type is not passed on. Without the
    // immediate bit, complete runs within this call and no poll sees the erase.
    TMediumState& m = w.m_medium;
    m.operation = scsi::BLANK;
    m.pollsDone = 0;
    m.pollsTotal = w.m_config.blankPolls;
    if (!(c.CdbByte(1) & 0x10)) complete(w);
  };
}

}  // namespace emuwriter
