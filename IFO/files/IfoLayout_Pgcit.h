#pragma once
// Offsets of the title program chain table VTS_PGCIT and of the menu table PGCI_UT with its language units.

#include <cstdint>

namespace Pgcit {
constexpr uint32_t NR_OF_PGCS = 0;   // 16-bit
constexpr uint32_t LAST_BYTE = 4;    // 32-bit
constexpr uint32_t POINTERS = 8;     // 8 bytes each
constexpr uint32_t POINTER_SIZE = 8;
constexpr uint32_t PTR_CATEGORY = 0;  // 32-bit: bit 31 entry PGC, bits 30-24 title number
constexpr uint32_t PTR_OFFSET = 4;    // 32-bit, from the table's start
constexpr uint32_t CATEGORY_ENTRY = 0x80000000;
constexpr uint32_t HEADER_SIZE = 8;
}  // namespace Pgcit

namespace PgciUt {
constexpr uint32_t NR_OF_LUS = 0;    // 16-bit
constexpr uint32_t LAST_BYTE = 4;    // 32-bit
constexpr uint32_t LU_POINTERS = 8;  // 8 bytes each
constexpr uint32_t LU_POINTER_SIZE = 8;
constexpr uint32_t LU_LANGUAGE = 0;        // 2 bytes
constexpr uint32_t LU_CODE_EXTENSION = 2;  // byte
constexpr uint32_t LU_MENU_EXISTENCE = 3;  // byte
constexpr uint32_t LU_OFFSET = 4;          // 32-bit, from the table's start
constexpr uint32_t HEADER_SIZE = 8;
}  // namespace PgciUt

// A language unit: the same shape as a PGCIT, the PGC offsets counted from the unit's start.
namespace PgciLu {
constexpr uint32_t NR_OF_PGCS = 0;   // 16-bit
constexpr uint32_t LAST_BYTE = 4;    // 32-bit, from the unit's start
constexpr uint32_t POINTERS = 8;
constexpr uint32_t POINTER_SIZE = 8;
constexpr uint32_t PTR_CATEGORY = 0;  // byte 0: bit 7 entry PGC, low bits the menu kind
constexpr uint32_t PTR_OFFSET = 4;
constexpr uint32_t HEADER_SIZE = 8;
constexpr uint8_t CATEGORY_ENTRY = 0x80;
constexpr uint8_t MENU_TITLE = 2;
constexpr uint8_t MENU_ROOT = 3;
}  // namespace PgciLu
