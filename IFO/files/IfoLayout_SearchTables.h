#pragma once
// Offsets of the search pointer tables TT_SRPT (VMG) and VTS_PTT_SRPT (VTS).

#include <cstdint>

namespace TtSrpt {
constexpr uint32_t NR_OF_SRPTS = 0;  // 16-bit
constexpr uint32_t LAST_BYTE = 4;    // 32-bit
constexpr uint32_t TITLES = 8;       // 12 bytes per title
constexpr uint32_t TITLE_SIZE = 12;
constexpr uint32_t TITLE_TYPE = 0;       // byte
constexpr uint32_t NR_OF_ANGLES = 1;     // byte
constexpr uint32_t NR_OF_PTTS = 2;       // 16-bit
constexpr uint32_t PARENTAL_MASK = 4;    // 16-bit
constexpr uint32_t TITLE_SET_NR = 6;     // byte
constexpr uint32_t VTS_TTN = 7;          // byte
constexpr uint32_t TITLE_SET_SECTOR = 8;  // 32-bit
constexpr uint32_t HEADER_SIZE = 8;
}  // namespace TtSrpt

namespace VtsPttSrpt {
constexpr uint32_t NR_OF_SRPTS = 0;  // 16-bit
constexpr uint32_t LAST_BYTE = 4;    // 32-bit
constexpr uint32_t TITLE_OFFSETS = 8;  // 32-bit each
constexpr uint32_t PTT_SIZE = 4;
constexpr uint32_t PTT_PGCN = 0;     // 16-bit
constexpr uint32_t PTT_PGN = 2;      // 16-bit
constexpr uint32_t HEADER_SIZE = 8;
}  // namespace VtsPttSrpt
