#pragma once
// Builders of the 8-byte commands of the DVD-Video virtual machine: the pre- and post-commands of the
// program chains and the button commands of the menus. Each builder returns all 8 bytes of one command
// slot, byte 0 first; nothing is validated.

#include <array>
#include <cstdint>

using TIfoCommand = std::array<uint8_t, 8>;

// Comparison operators (bits 6-4 of byte 1).
enum TIfoCompare : uint8_t {
  cmpNone = 0,
  cmpAnd = 1,
  cmpEqual = 2,
  cmpNotEqual = 3,
  cmpGreaterOrEqual = 4,
  cmpGreater = 5,
  cmpLessOrEqual = 6,
  cmpLess = 7,
};

// Set operations (low nibble of byte 0 of the set commands).
enum TIfoSetOperation : uint8_t { setAssign = 1 };

// A source register byte naming a system parameter register: 0x80 + n.
constexpr uint8_t SprmRegister(uint8_t n) { return static_cast<uint8_t>(0x80 + n); }
constexpr uint8_t SPRM_TITLE_NUMBER = SprmRegister(4);

// GPRM register := value.
TIfoCommand CmdSetGprmImm(uint16_t value, uint8_t reg, uint8_t op);
// GPRM destination := source register (a GPRM, or an SPRM through SprmRegister).
TIfoCommand CmdSetGprmReg(uint8_t source, uint8_t destination, uint8_t op);
// CallSS first-play PGC, resume at the cell.
TIfoCommand CmdCallSsFirstPlay(uint8_t resumeCell, uint8_t comparison, uint8_t b6 = 0, uint8_t b7 = 0);
// CallSS VMG menu PGC, resume at the cell.
TIfoCommand CmdCallSsVmgmPgc(uint16_t pgc, uint8_t resumeCell, uint8_t comparison, uint8_t b6 = 0, uint8_t b7 = 0);
// If GPRM register compares true with value, go to line (1-based within the command list).
TIfoCommand CmdIfGprmGoto(uint8_t line, uint8_t reg, uint8_t comparison, uint16_t value);
TIfoCommand CmdJumpTT(uint8_t title, uint8_t comparison, uint8_t b6 = 0, uint8_t b7 = 0);
// If GPRM register compares true with value (always, with cmpNone), LinkPGCN.
TIfoCommand CmdIfGprmLinkPgcn(uint16_t pgc, uint16_t value, uint8_t comparison, uint8_t reg);
TIfoCommand CmdExit(uint8_t comparison, uint8_t b6 = 0, uint8_t b7 = 0);
// SetHL_BTNN, then LinkPGCN; the button field is the button number x 1024.
TIfoCommand CmdSetHlBtnnLinkPgcn(uint16_t pgc, uint16_t buttonField);
TIfoCommand CmdJumpSsVmgmPgc(uint16_t pgc, uint8_t b6, uint8_t comparison, uint8_t b7 = 0);
// SetGPRMMD: GPRM register := value, in counter mode when the flag is set (only the low nibble of the
// register is kept).
TIfoCommand CmdSetGprmMd(uint8_t reg, uint16_t value, bool counter, uint8_t b6 = 0, uint8_t comparison = 0,
                         uint8_t b7 = 0);

constexpr uint16_t ButtonField(uint16_t button) { return static_cast<uint16_t>(button * 1024); }

// What a command transfers control to, for checking that every target exists.
enum class TIfoCommandTarget {
  None,            // no transfer (set, no-op)
  Exit,
  GotoLine,        // number = line within the same command list
  JumpTitle,       // number = title (TT) number
  LinkPgcn,        // number = PGC number in the same domain
  CallFirstPlay,   // CallSS / JumpSS first-play PGC
  VmgmPgc,         // CallSS / JumpSS VMG menu PGC, number = PGC
  Unknown,
};

struct TIfoCommandJump {
  TIfoCommandTarget target = TIfoCommandTarget::None;
  uint16_t number = 0;
};

// Decodes the transfer of the command forms the builders above write (including the link half of
// SetHL_BTNN + LinkPGCN); any other transfer comes back Unknown.
TIfoCommandJump DecodeCommandJump(const TIfoCommand& command);
