#include "tools/emuwriter/TDriveRules.h"

#include "Common/U_SenseCodes.h"

#include <algorithm>
#include <array>

namespace emuwriter {

namespace {

constexpr TSenseData kInvalidOpcode{0x05, 0x20, 0x00};
constexpr TSenseData kInvalidCdbField{0x05, 0x24, 0x00};
constexpr TSenseData kInvalidParameter{0x05, 0x26, 0x00};

// Per command: its length and, per byte after the opcode, the bits that may be set (the last byte,
// Control, is not checked).
struct TCdbRule {
  uint8_t opcode;
  uint8_t length;
  std::array<uint8_t, 10> fields;
};

constexpr uint8_t A = 0xFF;  // a field of the whole byte

constexpr TCdbRule kCdbRules[] = {
    {0x00, 6, {0, 0, 0, 0}},                        // TEST UNIT READY
    {0x03, 6, {0x01, 0, 0, A}},                     // REQUEST SENSE: DESC, allocation
    {0x04, 6, {0x1F, A, 0, 0}},                     // FORMAT UNIT: FmtData, CmpList, format code
    {0x12, 6, {0x03, A, A, A}},                     // INQUIRY: EVPD, page, allocation
    {0x15, 6, {0x11, 0, 0, A}},                     // MODE SELECT(6): PF, SP, length
    {0x1A, 6, {0x08, A, A, A}},                     // MODE SENSE(6): DBD, page, subpage, allocation
    {0x1B, 6, {0x01, 0, 0x03, 0xF7}},               // START STOP UNIT: Immed, layer, power, LoEj, Start
    {0x1E, 6, {0, 0, 0, 0x03}},                     // PREVENT ALLOW MEDIUM REMOVAL
    {0x23, 10, {0, 0, 0, 0, 0, 0, A, A}},           // READ FORMAT CAPACITIES
    {0x28, 10, {0x1A, A, A, A, A, 0x1F, A, A}},     // READ(10)
    {0x2A, 10, {0x1A, A, A, A, A, 0x1F, A, A}},     // WRITE(10)
    {0x35, 10, {0x06, A, A, A, A, 0x1F, A, A}},     // SYNCHRONIZE CACHE: Immed
    {0x43, 10, {0x02, 0x0F, 0, 0, 0, A, A, A}},     // READ TOC/PMA/ATIP: MSF, format, track
    {0x46, 10, {0x03, A, A, 0, 0, 0, A, A}},        // GET CONFIGURATION: RT, starting feature
    {0x4A, 10, {0x01, 0, 0, A, 0, 0, A, A}},        // GET EVENT STATUS NOTIFICATION: polled
    {0x51, 10, {0x07, 0, 0, 0, 0, 0, A, A}},        // READ DISC INFORMATION: data type
    {0x52, 10, {0x07, A, A, A, A, 0, A, A}},        // READ TRACK INFORMATION: open, address type
    {0x53, 10, {0x01, A, A, A, A, A, A, A}},        // RESERVE TRACK: ARSV, size or address
    {0x55, 10, {0x11, 0, 0, 0, 0, 0, A, A}},        // MODE SELECT(10): PF, SP, length
    {0x5A, 10, {0x18, A, A, 0, 0, 0, A, A}},        // MODE SENSE(10): LLBAA, DBD, page, subpage
    {0x5B, 10, {0x01, 0x07, 0, A, A, 0, 0, 0}},     // CLOSE TRACK/SESSION: Immed, function, track
    {0xA1, 12, {0x17, A, A, A, A, 0, 0, 0, 0, 0}},  // BLANK: Immed, type, start
    {0xA8, 12, {0x1A, A, A, A, A, A, A, A, A, 0x80}},          // READ(12)
    {0xAC, 12, {0x1F, A, A, A, A, 0, 0, A, A, A}},             // GET PERFORMANCE
    {0xAD, 12, {0x0F, A, A, A, A, A, A, A, A, 0xC0}},          // READ DVD STRUCTURE
    {0xB6, 12, {0, 0, 0, 0, 0, 0, 0, A, A, A}},                // SET STREAMING: type, length
    {0xBB, 12, {0x03, A, A, A, A, 0, 0, 0, 0, 0}},             // SET CD SPEED: rotation, speeds
    {0xBF, 12, {0x0F, 0, 0, 0, 0, 0, A, A, A, 0xC0}},          // SEND DVD STRUCTURE
};

const TCdbRule* RuleOf(uint8_t opcode) {
  for (const auto& rule : kCdbRules)
    if (rule.opcode == opcode) return &rule;
  return nullptr;
}

bool Cd(uint16_t p) { return p == 0x09 || p == 0x0A; }
bool SequentialDvdMinus(uint16_t p) { return p == 0x11 || p == 0x14 || p == 0x15 || p == 0x16; }

}  // namespace

uint8_t CdbLength(uint8_t opcode) {
  const TCdbRule* rule = RuleOf(opcode);
  return rule ? rule->length : 0;
}

std::optional<TSenseData> CheckCdb(std::span<const uint8_t> cdb) {
  if (cdb.empty()) return kInvalidOpcode;
  const TCdbRule* rule = RuleOf(cdb[0]);
  if (!rule) return std::nullopt;
  // An ATAPI packet is always 12 bytes: a shorter command comes padded with zeros.
  const bool padded = cdb.size() == 12 && rule->length < 12 &&
                      std::all_of(cdb.begin() + rule->length, cdb.end(), [](uint8_t b) { return b == 0; });
  if (cdb.size() != rule->length && !padded) return kInvalidOpcode;
  // Bits 5-7 of byte 1 held the LUN in older command sets; drives ignore them.
  for (size_t i = 1; i + 1 < rule->length; ++i) {
    const uint8_t checked = i == 1 ? 0x1F : 0xFF;
    if (cdb[i] & checked & ~rule->fields[i - 1]) return kInvalidCdbField;
  }
  return std::nullopt;
}

std::optional<TSenseData> CheckWriteParameters(uint16_t profile, std::span<const uint8_t> page) {
  if (page.size() < 0x34 || (page[0] & 0x3F) != 0x05 || page[1] != 0x32) return kInvalidParameter;
  const bool cd = Cd(profile);
  // Other media take the page but write as they are formatted: nothing in it is used.
  if (!cd && !SequentialDvdMinus(profile)) return std::nullopt;
  const uint8_t writeType = page[2] & 0x0F;
  const bool linkSizeValid = page[2] & 0x20;
  const uint8_t multiSession = page[3] >> 6;
  const bool fixedPacket = page[3] & 0x20;
  const uint8_t trackMode = page[3] & 0x0F;
  const uint8_t blockType = page[4] & 0x0F;
  const uint32_t packetSize = GetBigEndian32(&page[10]);
  if (page[2] & 0x80 || page[4] & 0xF0) return kInvalidParameter;
  if (multiSession == 2) return kInvalidParameter;
  if (cd) {
    if (writeType > 3) return kInvalidParameter;
    const bool dataBlocks = blockType >= 8 && blockType <= 13;
    if (!dataBlocks && blockType > 3) return kInvalidParameter;
    // A data track carries data blocks, an audio track raw ones.
    if (dataBlocks != ((trackMode & 0x0C) == 0x04)) return kInvalidParameter;
    if (linkSizeValid && page[5] != 7) return kInvalidParameter;
    if (page[8] != 0x00 && page[8] != 0x10 && page[8] != 0x20) return kInvalidParameter;
    if (writeType == 0 && fixedPacket && packetSize == 0) return kInvalidParameter;
    return std::nullopt;
  }
  // Sequential DVD-R and DVD-RW: incremental or disc-at-once (layer jump on a jump-recording disc).
  if (writeType != 0 && writeType != 2 && !(profile == 0x16 && writeType == 4)) return kInvalidParameter;
  if (blockType != 8 || (trackMode & 0x0C) != 0x04 || page[8] != 0) return kInvalidParameter;
  if (writeType == 2 && multiSession != 0) return kInvalidParameter;
  if (writeType == 0) {
    // Fixed packets of one ECC block: 16 sectors.
    if (!fixedPacket || packetSize != 16) return kInvalidParameter;
    if (linkSizeValid && page[5] != 16) return kInvalidParameter;
  }
  return std::nullopt;
}

std::vector<TFormatOffer> FormatOffers(uint16_t profile, uint32_t capacity) {
  switch (profile) {
    case 0x1A:
      return {{0x26, capacity, 0}};
    case 0x14:
      return {{0x00, capacity, 16}, {0x10, capacity, 16}, {0x15, capacity, 16}};
    case 0x13:
      // Restricted overwrite: a whole new format, or growing the last session.
      return {{0x00, capacity, 16}, {0x10, capacity, 16}, {0x15, capacity, 16}, {0x13, capacity, 16}, {0x11, capacity, 16}};
    default:
      return {};
  }
}

std::optional<TSenseData> CheckFormat(std::span<const uint8_t> list, const std::vector<TFormatOffer>& offers) {
  if (list.size() < 12 || list[0] != 0 || GetBigEndian16(&list[2]) != 8) return kInvalidParameter;
  // Header: FOV, DCRT and Immed only.
  if (list[1] & ~0xA2) return kInvalidParameter;
  const uint32_t blocks = GetBigEndian32(&list[4]);
  const uint8_t type = list[8] >> 2;
  const uint32_t parameter = GetBigEndian24(&list[9]);
  const auto offer = std::find_if(offers.begin(), offers.end(), [&](const TFormatOffer& o) { return o.type == type; });
  if (offer == offers.end() || (list[8] & 0x03) != 0 || parameter != offer->parameter) return kInvalidParameter;
  // The size is at most what is offered; quick formats may leave it to the writing (0 blocks), and
  // the DVD+RW basic format to the drive (FFFFFFFFh).
  if (blocks == 0 && (type == 0x15 || type == 0x13)) return std::nullopt;
  if (blocks == 0xFFFFFFFFu && type == 0x26) return std::nullopt;
  if (blocks == 0 || blocks > offer->blocks) return kInvalidParameter;
  return std::nullopt;
}

std::optional<TSenseData> CheckStreaming(std::span<const uint8_t> descriptor, uint32_t capacity) {
  if (descriptor.size() < 28 || descriptor[0] & 0xE0) return kInvalidParameter;
  const uint32_t start = GetBigEndian32(&descriptor[4]);
  const uint32_t end = GetBigEndian32(&descriptor[8]);
  if (start > end || end >= capacity) return kInvalidParameter;
  // A size needs a time to be a speed.
  if ((GetBigEndian32(&descriptor[12]) && !GetBigEndian32(&descriptor[16])) || !GetBigEndian32(&descriptor[24]))
    return kInvalidParameter;
  return std::nullopt;
}

}  // namespace emuwriter
