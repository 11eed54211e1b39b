#pragma once
// Byte offsets of the VMGI header of VIDEO_TS.IFO (fields named after the DVD-Video standard).

#include <cstdint>

namespace Vmgi {
constexpr uint32_t VMG_ID = 0;               // 12 bytes "DVDVIDEO-VMG"
constexpr uint32_t VMG_LAST_SECTOR = 12;     // last sector of the VMG set
constexpr uint32_t VMGI_LAST_SECTOR = 28;    // last sector of the IFO
constexpr uint32_t VMG_VERSION = 32;         // 2 bytes: 0, 0x11
constexpr uint32_t VMG_CATEGORY = 34;        // 4 bytes; byte 35 is the region mask
constexpr uint32_t VMG_REGION_MASK = 35;
constexpr uint32_t VMG_NR_OF_VOLUMES = 38;   // 16-bit
constexpr uint32_t VMG_THIS_VOLUME_NR = 40;  // 16-bit
constexpr uint32_t DISC_SIDE = 42;
constexpr uint32_t VMG_NR_OF_TITLE_SETS = 62;  // 16-bit
constexpr uint32_t PROVIDER_IDENTIFIER = 64;   // 32 bytes, zero-padded
constexpr uint32_t PROVIDER_IDENTIFIER_SIZE = 32;
constexpr uint32_t VMGI_LAST_BYTE = 128;
constexpr uint32_t FIRST_PLAY_PGC = 132;      // byte address
constexpr uint32_t VMGM_VOBS = 192;           // start sector of the menu VOB
constexpr uint32_t TT_SRPT = 196;             // table sectors from here on
constexpr uint32_t VMGM_PGCI_UT = 200;
constexpr uint32_t PTL_MAIT = 204;
constexpr uint32_t VTS_ATRT = 208;
constexpr uint32_t TXTDT_MG = 212;
constexpr uint32_t VMGM_C_ADT = 216;
constexpr uint32_t VMGM_VOBU_ADMAP = 220;
constexpr uint32_t VMGM_ATTRIBUTES = 256;     // menu attribute block
constexpr uint32_t FIRST_PLAY_PGC_ADDRESS = 1024;  // where the writer places the first-play PGC
}  // namespace Vmgi
