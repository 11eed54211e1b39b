#pragma once
// What a real MMC drive checks before it acts: the length and reserved bits of each command block it
// serves, the write parameters page per medium, and the format descriptors it offers. Each check
// gives the sense the drive answers with, or nothing when the command may go ahead.

#include "engine/drive/U_DriveTransport.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace emuwriter {

// The length of the command block the drive serves for `opcode` (0 = not in the table).
uint8_t CdbLength(uint8_t opcode);

// Length (05/20/00) and reserved bits (05/24/00) of a command block.
std::optional<TSenseData> CheckCdb(std::span<const uint8_t> cdb);

// A write parameters page (05h, from its page code on) for the current profile (05/26/00).
std::optional<TSenseData> CheckWriteParameters(uint16_t profile, std::span<const uint8_t> page);

// One formattable capacity the drive lists in READ FORMAT CAPACITIES.
struct TFormatOffer {
  uint8_t type = 0;
  uint32_t blocks = 0;
  uint32_t parameter = 0;
};

// The formats the drive offers for the medium of `profile` (13h: a DVD-RW in restricted overwrite).
std::vector<TFormatOffer> FormatOffers(uint16_t profile, uint32_t capacity);

// A FORMAT UNIT parameter list (header and one descriptor) against the offers (05/26/00).
std::optional<TSenseData> CheckFormat(std::span<const uint8_t> list, const std::vector<TFormatOffer>& offers);

// A performance descriptor of SET STREAMING (05/26/00).
std::optional<TSenseData> CheckStreaming(std::span<const uint8_t> descriptor, uint32_t capacity);

}  // namespace emuwriter
