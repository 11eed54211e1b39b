#pragma once
// Offsets of the cell address table (C_ADT), the VOBU address map (VOBU_ADMAP), the time map table
// (VTS_TMAPTI) and the title-set attribute table (VMG_VTS_ATRT).

#include <cstdint>

namespace CAdt {
constexpr uint32_t NR_OF_VOBS = 0;  // 16-bit
constexpr uint32_t LAST_BYTE = 4;   // 32-bit
constexpr uint32_t ENTRIES = 8;     // 12 bytes each
constexpr uint32_t ENTRY_SIZE = 12;
constexpr uint32_t VOB_ID = 0;        // 16-bit
constexpr uint32_t CELL_ID = 2;       // byte
constexpr uint32_t START_SECTOR = 4;  // 32-bit
constexpr uint32_t LAST_SECTOR = 8;   // 32-bit
constexpr uint32_t HEADER_SIZE = 8;
}  // namespace CAdt

namespace VobuAdmap {
constexpr uint32_t LAST_BYTE = 0;  // 32-bit
constexpr uint32_t ENTRIES = 4;    // 32-bit start sector per VOBU
constexpr uint32_t ENTRY_SIZE = 4;
constexpr uint32_t HEADER_SIZE = 4;
}  // namespace VobuAdmap

namespace Tmapti {
constexpr uint32_t NR_OF_MAPS = 0;  // 16-bit
constexpr uint32_t LAST_BYTE = 4;   // 32-bit
constexpr uint32_t MAP_OFFSETS = 8;  // 32-bit each, from the table's start
constexpr uint32_t HEADER_SIZE = 8;
// One map:
constexpr uint32_t TIME_UNIT = 0;       // byte, seconds
constexpr uint32_t NR_OF_ENTRIES = 2;   // 16-bit
constexpr uint32_t MAP_ENTRIES = 4;     // 32-bit each
constexpr uint32_t MAP_HEADER_SIZE = 4;
constexpr uint32_t ENTRY_SIZE = 4;
}  // namespace Tmapti

namespace VtsAtrt {
constexpr uint32_t NR_OF_VTSS = 0;  // 16-bit
constexpr uint32_t LAST_BYTE = 4;   // 32-bit
constexpr uint32_t OFFSETS = 8;     // 32-bit each
constexpr uint32_t HEADER_SIZE = 8;
constexpr uint32_t ENTRY_SIZE = 776;
constexpr uint32_t ENTRY_LAST_BYTE = 0;  // 32-bit: 775
constexpr uint32_t ENTRY_CATEGORY = 4;   // 4 bytes: the title set's VTS_CATEGORY
constexpr uint32_t ENTRY_ATTRIBUTES = 8;  // 768 bytes: the title set's bytes 256..1023
}  // namespace VtsAtrt
