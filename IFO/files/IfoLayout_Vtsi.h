#pragma once
// Byte offsets of the VTSI header of VTS_nn_0.IFO (fields named after the DVD-Video standard).

#include <cstdint>

namespace Vtsi {
constexpr uint32_t VTS_ID = 0;             // 12 bytes "DVDVIDEO-VTS"
constexpr uint32_t VTS_LAST_SECTOR = 12;   // last sector of the title set
constexpr uint32_t VTSI_LAST_SECTOR = 28;  // last sector of the IFO
constexpr uint32_t VTS_VERSION = 32;
constexpr uint32_t VTS_CATEGORY = 34;      // 4 bytes
constexpr uint32_t VTSI_LAST_BYTE = 128;
constexpr uint32_t VTSM_VOBS = 192;        // start sector of the menu VOB
constexpr uint32_t VTSTT_VOBS = 196;       // start sector of the title VOBs
constexpr uint32_t VTS_PTT_SRPT = 200;     // table sectors from here on
constexpr uint32_t VTS_PGCIT = 204;
constexpr uint32_t VTSM_PGCI_UT = 208;
constexpr uint32_t VTS_TMAPTI = 212;
constexpr uint32_t VTSM_C_ADT = 216;
constexpr uint32_t VTSM_VOBU_ADMAP = 220;
constexpr uint32_t VTS_C_ADT = 224;
constexpr uint32_t VTS_VOBU_ADMAP = 228;
constexpr uint32_t VTSM_ATTRIBUTES = 256;  // menu attribute block
constexpr uint32_t VTS_ATTRIBUTES = 512;   // title attribute block
}  // namespace Vtsi

// Shared by both headers.
namespace IfoHeader {
constexpr uint32_t SECTOR_SIZE = 2048;
constexpr uint32_t ID = 0;
constexpr uint32_t ID_SIZE = 12;
constexpr uint32_t LAST_SECTOR = 12;
constexpr uint32_t IFO_LAST_SECTOR = 28;
constexpr uint32_t VERSION = 32;
constexpr uint32_t VERSION_MINOR = 33;
constexpr uint8_t VERSION_VALUE = 0x11;
constexpr uint32_t CATEGORY = 34;
constexpr uint32_t CATEGORY_SIZE = 4;
constexpr uint32_t IFO_LAST_BYTE = 128;
constexpr uint32_t MENU_VOBS = 192;
constexpr uint32_t ATTRIBUTES_FIRST = 256;  // menu and title attribute blocks: bytes 256..1023
constexpr uint32_t ATTRIBUTES_SIZE = 768;
}  // namespace IfoHeader
