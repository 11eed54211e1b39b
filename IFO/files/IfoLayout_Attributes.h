#pragma once
// Offsets inside a menu or title attribute block (VMGM/VTSM at byte 256, VTS at byte 512).

#include <cstdint>

namespace IfoAttributes {
constexpr uint32_t VIDEO_ATTR = 0;          // 2 bytes of bit fields
constexpr uint32_t NR_OF_AUDIO_STREAMS = 2;  // 16-bit
constexpr uint32_t AUDIO_ATTR = 4;          // 8 bytes per stream
constexpr uint32_t AUDIO_ATTR_SIZE = 8;
constexpr uint32_t MAX_AUDIO_STREAMS = 8;
constexpr uint32_t NR_OF_SUBP_STREAMS = 84;  // 16-bit
constexpr uint32_t SUBP_ATTR = 86;          // 6 bytes per stream
constexpr uint32_t SUBP_ATTR_SIZE = 6;
constexpr uint32_t MAX_SUBP_STREAMS = 32;
constexpr uint32_t BLOCK_SIZE = SUBP_ATTR + SUBP_ATTR_SIZE * MAX_SUBP_STREAMS;  // 278

// Bit fields of VIDEO_ATTR byte 0 and byte 1.
constexpr uint8_t CODING_MODE_SHIFT = 6;     // byte 0 bits 7-6
constexpr uint8_t STANDARD_SHIFT = 4;        // byte 0 bits 5-4: 0 NTSC, 1 PAL
constexpr uint8_t ASPECT_SHIFT = 2;          // byte 0 bits 3-2: 0 4:3, 3 16:9
constexpr uint8_t FILM_MODE_BIT = 0x01;      // byte 1 bit 0
}  // namespace IfoAttributes
