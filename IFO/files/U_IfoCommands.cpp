/*
 * Packs navigation commands into 8-byte arrays and reads the transfer target back out of such
 * arrays. The builders share one layout: byte 0 selects the command group, byte 1 combines the
 * comparison with the operation, and 16-bit operands are stored high byte first. DecodeCommandJump
 * relies on the same positions, so a change to a builder's bytes needs the matching change there.
 */
#include "IFO/files/U_IfoCommands.h"

namespace {

uint8_t High(uint16_t v) { return static_cast<uint8_t>(v >> 8); }
uint8_t Low(uint16_t v) { return static_cast<uint8_t>(v & 0xFF); }
// Puts the comparison in bits 4-6 above the operation nibble; bit 7, set in the forms that compare
// with an immediate value, comes in through low. cmpEqual with 0x81 gives 0xA1. A comparison above
// 7 would spill into bit 7.
uint8_t CompareBits(uint8_t comparison, uint8_t low) { return static_cast<uint8_t>((comparison << 4) + low); }

// Byte 5 of the jump/call forms that address a VMG menu PGC.
constexpr uint8_t kVmgmPgcDomain = 0xC0;

}  // namespace

TIfoCommand CmdSetGprmImm(uint16_t value, uint8_t reg, uint8_t op) {
  return {static_cast<uint8_t>(0x70 + op), 0, 0, reg, High(value), Low(value), 0, 0};
}

// Register 2 := SPRM 4 with setAssign becomes 61 00 00 02 00 84 00 00.
TIfoCommand CmdSetGprmReg(uint8_t source, uint8_t destination, uint8_t op) {
  return {static_cast<uint8_t>(0x60 + op), 0, 0, destination, 0, source, 0, 0};
}

TIfoCommand CmdCallSsFirstPlay(uint8_t resumeCell, uint8_t comparison, uint8_t b6, uint8_t b7) {
  return {0x30, CompareBits(comparison, 0x08), 0, 0, resumeCell, 0x00, b6, b7};
}

TIfoCommand CmdCallSsVmgmPgc(uint16_t pgc, uint8_t resumeCell, uint8_t comparison, uint8_t b6, uint8_t b7) {
  return {0x30, CompareBits(comparison, 0x08), High(pgc), Low(pgc), resumeCell, kVmgmPgcDomain, b6, b7};
}

TIfoCommand CmdIfGprmGoto(uint8_t line, uint8_t reg, uint8_t comparison, uint16_t value) {
  return {0x00, CompareBits(comparison, 0x81), 0, reg, High(value), Low(value), 0, line};
}

TIfoCommand CmdJumpTT(uint8_t title, uint8_t comparison, uint8_t b6, uint8_t b7) {
  return {0x30, CompareBits(comparison, 0x02), 0, 0, 0, title, b6, b7};
}

TIfoCommand CmdIfGprmLinkPgcn(uint16_t pgc, uint16_t value, uint8_t comparison, uint8_t reg) {
  return {0x20, CompareBits(comparison, 0x84), 0, reg, High(value), Low(value), High(pgc), Low(pgc)};
}

TIfoCommand CmdExit(uint8_t comparison, uint8_t b6, uint8_t b7) {
  return {0x30, CompareBits(comparison, 0x01), 0, 0, 0, 0, b6, b7};
}

// The button number sits in the top six bits of its field: button 2 is 2048, so bytes 4 and 5 are
// 08 00.
TIfoCommand CmdSetHlBtnnLinkPgcn(uint16_t pgc, uint16_t buttonField) {
  return {0x56, 0x04, 0, 0, High(buttonField), Low(buttonField), High(pgc), Low(pgc)};
}

// Here b6 comes before the comparison, unlike in CmdCallSsVmgmPgc; both are uint8_t, so swapped
// arguments compile silently.
TIfoCommand CmdJumpSsVmgmPgc(uint16_t pgc, uint8_t b6, uint8_t comparison, uint8_t b7) {
  return {0x30, CompareBits(comparison, 0x06), High(pgc), Low(pgc), 0, kVmgmPgcDomain, b6, b7};
}

TIfoCommand CmdSetGprmMd(uint8_t reg, uint16_t value, bool counter, uint8_t b6, uint8_t comparison, uint8_t b7) {
  // The mask keeps a large register number out of the counter flag: register 3 in counter mode
  // gives 0x83.
  const uint8_t r = static_cast<uint8_t>((reg & 0x0F) + (counter ? 0x80 : 0));
  return {0x53, CompareBits(comparison, 0), High(value), Low(value), 0, r, b6, b7};
}

// Reports the target whether or not the command carries a condition. The group is the top three
// bits of byte 0, so 0x20 and 0x30 fall in group 1, 0x53 and 0x56 in group 2, 0x61 and 0x71 in
// group 3.
TIfoCommandJump DecodeCommandJump(const TIfoCommand& c) {
  const uint8_t group = c[0] >> 5;
  const uint16_t word23 = static_cast<uint16_t>(c[2] << 8 | c[3]);
  const uint16_t word67 = static_cast<uint16_t>(c[6] << 8 | c[7]);
  switch (group) {
    case 0: {  // special: nop, goto, break, set parental level
      const uint8_t op = c[1] & 0x0F;
      if (op == 0) return {TIfoCommandTarget::None, 0};
      if (op == 1) return {TIfoCommandTarget::GotoLine, c[7]};
      return {TIfoCommandTarget::Unknown, 0};
    }
    case 1: {  // link / jump / call
      // This bit separates the 0x30 jumps and calls from the 0x20 links.
      if (c[0] & 0x10) {  // jump and call forms
        switch (c[1] & 0x0F) {
          case 0x01: return {TIfoCommandTarget::Exit, 0};
          case 0x02: return {TIfoCommandTarget::JumpTitle, c[5]};
          case 0x06:
          case 0x08: {
            const uint8_t domain = c[5] & 0xC0;
            if (domain == 0x00) return {TIfoCommandTarget::CallFirstPlay, 0};
            if (domain == kVmgmPgcDomain) return {TIfoCommandTarget::VmgmPgc, word23};
            return {TIfoCommandTarget::Unknown, 0};
          }
          default: return {TIfoCommandTarget::Unknown, 0};
        }
      }
      if ((c[1] & 0x0F) == 0x04) return {TIfoCommandTarget::LinkPgcn, word67};
      return {TIfoCommandTarget::Unknown, 0};
    }
    case 2: {  // set with a link in bytes 6-7
      if ((c[1] & 0x0F) == 0x04) return {TIfoCommandTarget::LinkPgcn, word67};
      if ((c[1] & 0x0F) == 0x00) return {TIfoCommandTarget::None, 0};
      return {TIfoCommandTarget::Unknown, 0};
    }
    case 3:  // set GPRM (immediate, register) without a link
      return (c[1] & 0x0F) == 0 ? TIfoCommandJump{TIfoCommandTarget::None, 0}
                                : TIfoCommandJump{TIfoCommandTarget::Unknown, 0};
    default: return {TIfoCommandTarget::Unknown, 0};
  }
}
