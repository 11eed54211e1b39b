/*
 * Reads and changes the DVD book type through SCSI commands sent to the current device, both for
 * what a drive writes on new discs and for the loaded disc. The drive-level calls check only the
 * vendor and product; the media calls also need the mode page and a DVD+RW profile, then read the
 * present book type before deciding whether to send. Both kinds of change end in SendVendorSet,
 * with the target byte telling them apart.
 */
#include "engine/write/U_BookTypeChanger.h"

#include "engine/drive/U_Aspi.h"
#include "engine/drive/U_Devices.h"
#include "engine/drive/U_ScsiCommands.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace {

constexpr uint8_t kVendorSetBookType = 0xF9;
constexpr uint8_t kVendorGetBookType = 0xFA;
constexpr uint8_t kBookTypePage = 0x30;
constexpr uint8_t kTargetMedium = 0x06;
constexpr uint8_t kTargetPlusR = 0x0C;
constexpr uint8_t kTargetPlusRw = 0x14;
constexpr uint16_t kProfilePlusRw = 0x1A;
constexpr uint32_t kQueryTimeoutMs = 10000;
constexpr uint32_t kSetTimeoutMs = 60000;

std::string Trimmed(const std::string& text) {
  // A blank text leaves here, since substr with npos as its start would throw.
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string Upper(std::string text) {
  // The unsigned char parameter matters: toupper is undefined for negative values other than EOF.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::toupper(c)); });
  return text;
}

// The device's command time-out for the span of one long vendor command.
class TCommandTimeoutScope {
public:
  // m_saved takes the old time-out in the initialiser list, before the body replaces it.
  TCommandTimeoutScope(TAbstractDevice& device, uint32_t milliseconds) : m_device(device), m_saved(device.CommandTimeout()) {
    device.SetCommandTimeout(milliseconds);
  }
  ~TCommandTimeoutScope() { m_device.SetCommandTimeout(m_saved); }
  // A copy would restore the time-out a second time, so copying is ruled out.
  TCommandTimeoutScope(const TCommandTimeoutScope&) = delete;
  TCommandTimeoutScope& operator=(const TCommandTimeoutScope&) = delete;

private:
  TAbstractDevice& m_device;
  uint32_t m_saved;
};

}  // namespace

TAbstractDevice* TBookTypeChanger::Device() const { return m_aspi.HasCurrentDevice() ? m_aspi.CurrentDevice() : nullptr; }

// True also guarantees that Device() is not null, which GetWriterMode and MediaOperationAllowed
// rely on when they dereference it unchecked. HP drives pass only with 100 or 200 somewhere in the
// product name.
bool TBookTypeChanger::DriveSupported() const {
  const TAbstractDevice* device = Device();
  if (!device) return false;
  const std::string vendor = Upper(Trimmed(device->Vendor()));
  if (vendor.find("HP") != std::string::npos) {
    const std::string product = Trimmed(device->Product());
    return product.find("100") != std::string::npos || product.find("200") != std::string::npos;
  }
  return vendor.find("SONY") == std::string::npos;
}

bool TBookTypeChanger::HasBookTypePage() {
  TAbstractDevice* device = Device();
  if (!device) return false;
  // Eight bytes of mode header plus two more, so reply[8] is the page code when no block
  // descriptor comes between.
  uint8_t reply[10] = {};
  return device->RunCommand(scsi::ModeSense10(kBookTypePage, 0, sizeof reply, 0), TDataDirection::In, reply, sizeof reply,
                            kQueryTimeoutMs, "Mode sense timeout") &&
         reply[8] == kBookTypePage;
}

uint8_t TBookTypeChanger::ReadBookType() {
  TAbstractDevice* device = Device();
  if (!device) return 0;
  uint8_t reply[20] = {};
  const auto cdb = scsi::TCdb(12).Set(0, scsi::READ_DVD_STRUCTURE).Set(2, kBookTypePage).Set16(8, sizeof reply);
  if (!device->RunCommand(cdb, TDataDirection::In, reply, sizeof reply, kQueryTimeoutMs, "Read DVD structure timeout")) return 0;
  // The structure follows a 4-byte header; its first byte holds the book type in the high nibble.
  return reply[4];
}

// Returns kUnsupported for a refused drive, but 0 when the command itself fails.
uint8_t TBookTypeChanger::GetWriterMode(bool flag) {
  if (!DriveSupported()) return kUnsupported;
  uint8_t reply[6] = {};
  const auto cdb = scsi::TCdb(12).Set(0, kVendorGetBookType).Set(1, flag ? 0x00 : 0x10).Set(8, sizeof reply);
  if (!Device()->RunCommand(cdb, TDataDirection::In, reply, sizeof reply, kQueryTimeoutMs, "Get book type timeout")) return 0;
  return reply[4];
}

bool TBookTypeChanger::SendVendorSet(uint8_t target, uint8_t bookType) {
  TAbstractDevice* device = Device();
  if (!device) return false;
  const auto cdb = scsi::TCdb(12).Set(0, kVendorSetBookType).Set(1, target).Set(2, bookType).Set(3, 0xFF);
  // Lives until the function returns, so the old time-out comes back whether or not the command
  // succeeds.
  const TCommandTimeoutScope timeout(*device, kSetTimeoutMs);
  return device->RunCommand(cdb, TDataDirection::None, nullptr, 0, kSetTimeoutMs, "Set book type timeout");
}

bool TBookTypeChanger::SetWriterMode(bool forPlusR, bool setRom) {
  if (!DriveSupported()) return false;
  const uint8_t native = forPlusR ? kBookNativeSent : kBookPlusRwDriveNative;
  return SendVendorSet(forPlusR ? kTargetPlusR : kTargetPlusRw, setRom ? kBookRom : native);
}

bool TBookTypeChanger::SendMediaBookType(uint8_t bookType) { return SendVendorSet(kTargetMedium, bookType); }

bool TBookTypeChanger::MediaOperationAllowed() {
  if (!DriveSupported() || !HasBookTypePage()) return false;
  uint8_t reply[8] = {};
  uint32_t moved = 0;
  // A transfer under 8 bytes is refused because the current profile sits in bytes 6 and 7, high
  // byte first: 00h and 1Ah give 0x001A, DVD+RW.
  if (!Device()->RunCommand(scsi::GetConfiguration(1, 0, sizeof reply), TDataDirection::In, reply, sizeof reply,
                            kQueryTimeoutMs, "Get configuration timeout", &moved) ||
      moved < 8)
    return false;
  return uint16_t((reply[6] << 8) | reply[7]) == kProfilePlusRw;
}

bool TBookTypeChanger::SetMediaRom() {
  if (!MediaOperationAllowed()) return false;
  // For example, 0x92 >> 4 is 9, so the ROM type is sent; a high nibble of 0 needs no command, and
  // other types are refused.
  switch (ReadBookType() >> 4) {
    case 0x0: return true;
    case 0x9: return SendMediaBookType(kBookRom);
    default: return false;
  }
}

// A DVD+RW reports its part version in the low nibble, so the book type is judged by its high nibble.
bool TBookTypeChanger::SetMediaNative() {
  if (!MediaOperationAllowed()) return false;
  // Mirrors SetMediaRom: 9 is already native, and only 0 leads to a command.
  switch (ReadBookType() >> 4) {
    case 0x9: return true;
    case 0x0: return SendMediaBookType(kBookNativeSent);
    default: return false;
  }
}
