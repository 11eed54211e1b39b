// The book type commands of the emulated writer: the vendor commands F9h (set the medium's or the
// drive's book type) and FAh (read the drive's setting), and mode page 30h that announces them.

#include "tools/emuwriter/TEmulatedWriter.h"

namespace emuwriter {

namespace {

constexpr uint8_t kSetBookType = 0xF9;
constexpr uint8_t kGetBookType = 0xFA;
constexpr size_t kVendorCdbLength = 12;
constexpr uint8_t kTargetMedium = 0x06;
constexpr uint8_t kTargetPlusR = 0x0C;
constexpr uint8_t kTargetPlusRw = 0x14;

bool KnownBookType(uint8_t value) { return value == 0x01 || value == 0x92 || value == 0xA1; }

}  // namespace

void TEmulatedWriter::RegisterBookTypeCommands() {
  using C = TCommandContext;
  using W = TEmulatedWriter;

  m_handlers[kSetBookType] = [](W& w, C& c) {
    if (c.Cdb().size() != kVendorCdbLength) return c.Fail(0x05, 0x20, 0x00);
    if (c.CdbByte(3) != 0xFF || !KnownBookType(c.CdbByte(2))) return c.Fail(0x05, 0x24, 0x00);
    const uint8_t book = c.CdbByte(2);
    switch (c.CdbByte(1)) {
      case kTargetMedium:
        if (!w.MediumPresent()) return c.Fail(0x02, 0x3A, 0x01);
        if (w.m_config.profile != 0x1A) return c.Fail(0x05, 0x30, 0x05);
        if (book == 0xA1) return c.Fail(0x05, 0x24, 0x00);
        w.m_medium.bookType = book;
        break;
      case kTargetPlusR:
        w.m_writerBookTypes[0] = book;
        break;
      case kTargetPlusRw:
        w.m_writerBookTypes[1] = book;
        break;
      default:
        return c.Fail(0x05, 0x24, 0x00);
    }
  };

  // Byte 1 bit 4 asks for the DVD+RW setting, else the DVD+R one.
  m_handlers[kGetBookType] = [](W& w, C& c) {
    if (c.Cdb().size() != kVendorCdbLength) return c.Fail(0x05, 0x20, 0x00);
    if ((c.CdbByte(1) & ~0x10) != 0) return c.Fail(0x05, 0x24, 0x00);
    std::vector<uint8_t> reply(6, 0);
    reply[1] = 4;
    reply[4] = w.m_writerBookTypes[(c.CdbByte(1) & 0x10) ? 1 : 0];
    c.Reply(reply, c.CdbByte(8));
  };
}

std::vector<uint8_t> TEmulatedWriter::BookTypePage() const { return {0x30, 0x06, 0x01, 0, 0, 0, 0, 0}; }

}  // namespace emuwriter
