#pragma once
// Offsets of a program chain (PGC) and of its command table, program map and cell entries.

#include <cstdint>

namespace Pgc {
constexpr uint32_t NR_OF_PROGRAMS = 2;     // byte
constexpr uint32_t NR_OF_CELLS = 3;        // byte
constexpr uint32_t PLAYBACK_TIME = 4;      // BCD time code
constexpr uint32_t PROHIBITED_UOPS = 8;    // 32-bit
constexpr uint32_t AUDIO_CONTROL = 12;     // 16-bit each, 8 streams
constexpr uint32_t AUDIO_CONTROL_COUNT = 8;
constexpr uint32_t SUBP_CONTROL = 28;      // 32-bit each, 32 streams
constexpr uint32_t SUBP_CONTROL_COUNT = 32;
constexpr uint32_t PALETTE = 164;          // 4 bytes each (0, Y, Cr, Cb), 16 colours
constexpr uint32_t PALETTE_COUNT = 16;
constexpr uint32_t COMMAND_TABLE_OFFSET = 228;  // 16-bit offsets from the PGC's start, 0 = absent
constexpr uint32_t PROGRAM_MAP_OFFSET = 230;
constexpr uint32_t CELL_PLAYBACK_OFFSET = 232;
constexpr uint32_t CELL_POSITION_OFFSET = 234;
constexpr uint32_t HEADER_SIZE = 236;
}  // namespace Pgc

namespace PgcCommandTable {
constexpr uint32_t NR_OF_PRE = 0;     // 16-bit
constexpr uint32_t NR_OF_POST = 2;    // 16-bit
constexpr uint32_t NR_OF_CELL = 4;    // 16-bit
constexpr uint32_t LAST_BYTE = 6;     // 16-bit: (pre + post + cell) x 8 + 7
constexpr uint32_t COMMANDS = 8;      // 8 bytes each: pre, post, then cell commands
constexpr uint32_t COMMAND_SIZE = 8;
}  // namespace PgcCommandTable

namespace CellPlayback {
constexpr uint32_t ENTRY_SIZE = 24;
constexpr uint32_t CATEGORY = 0;             // byte
constexpr uint32_t STILL_TIME = 2;           // byte, 255 = infinite
constexpr uint32_t PLAYBACK_TIME = 4;        // BCD time code
constexpr uint32_t FIRST_VOBU_START = 8;     // sectors, 32-bit each
constexpr uint32_t FIRST_ILVU_END = 12;
constexpr uint32_t LAST_VOBU_START = 16;
constexpr uint32_t LAST_VOBU_END = 20;
constexpr uint8_t CATEGORY_STC_DISCONTINUITY = 0x02;
constexpr uint8_t CATEGORY_SEAMLESS = 0x08;
constexpr uint8_t STILL_INFINITE = 255;
}  // namespace CellPlayback

namespace CellPosition {
constexpr uint32_t ENTRY_SIZE = 4;
constexpr uint32_t VOB_ID = 0;   // 16-bit
constexpr uint32_t CELL_ID = 3;  // byte
}  // namespace CellPosition
