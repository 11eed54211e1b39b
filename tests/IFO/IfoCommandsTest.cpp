/*
 * Pins DVD navigation commands down as raw 8-byte images. One test prints builder results through
 * Hex and compares them with literal byte strings; the other hands built commands to
 * DecodeCommandJump and checks the kind of transfer and its number. Because the first test relies
 * on literals, a misplaced byte shows up there even if builder and decoder agree with each other.
 */
#include "IFO/files/U_IfoCommands.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each step writes two digits, a space and the terminator, which exactly fills b. The last space
// is dropped at the end, so the command must hold at least one byte.
std::string Hex(const TIfoCommand& c) {
  std::string s;
  char b[4];
  for (uint8_t x : c) {
    snprintf(b, sizeof b, "%02X ", x);
    s += b;
  }
  s.pop_back();
  return s;
}

}  // namespace

TEST(IfoCommands, BuildersWriteTheByteImagesTheWriterUses) {
  // Numbers above 255 prove that the high byte goes first: PGC 300 is 01 2C and PGC 513 is 02 01.
  // Argument order differs between builders: CmdIfGprmGoto takes the register second and the value
  // last, CmdIfGprmLinkPgcn the value second and the register last, so (4, 1, cmpGreaterOrEqual,
  // 2) tests GPRM2 against 1.
  const struct {
    const char* what;
    TIfoCommand command;
    const char* bytes;
  } cases[] = {
      {"GPRM3 := 1", CmdSetGprmImm(1, 3, setAssign), "71 00 00 03 00 01 00 00"},
      {"GPRM3 := 0", CmdSetGprmImm(0, 3, setAssign), "71 00 00 03 00 00 00 00"},
      {"GPRM0 := 7", CmdSetGprmImm(7, 0, setAssign), "71 00 00 00 00 07 00 00"},
      {"GPRM0 := SPRM 4", CmdSetGprmReg(SPRM_TITLE_NUMBER, 0, setAssign), "61 00 00 00 00 84 00 00"},
      {"CallSS first play, cell 1", CmdCallSsFirstPlay(1, cmpNone), "30 08 00 00 01 00 00 00"},
      {"CallSS VMGM PGC 5, cell 1", CmdCallSsVmgmPgc(5, 1, cmpNone), "30 08 00 05 01 C0 00 00"},
      {"CallSS VMGM PGC 300", CmdCallSsVmgmPgc(300, 1, cmpNone), "30 08 01 2C 01 C0 00 00"},
      {"if GPRM0 != 2 goto 5", CmdIfGprmGoto(5, 0, cmpNotEqual, 2), "00 B1 00 00 00 02 00 05"},
      {"if GPRM0 == 2 goto 4", CmdIfGprmGoto(4, 0, cmpEqual, 2), "00 A1 00 00 00 02 00 04"},
      {"JumpTT 3", CmdJumpTT(3, cmpNone), "30 02 00 00 00 03 00 00"},
      {"if GPRM1 >= 1 LinkPGCN 9", CmdIfGprmLinkPgcn(9, 1, cmpGreaterOrEqual, 1), "20 C4 00 01 00 01 00 09"},
      {"LinkPGCN 2", CmdIfGprmLinkPgcn(2, 0, cmpNone, 0), "20 84 00 00 00 00 00 02"},
      {"if GPRM0 == 3 LinkPGCN 6", CmdIfGprmLinkPgcn(6, 3, cmpEqual, 0), "20 A4 00 00 00 03 00 06"},
      {"if GPRM2 >= 1 LinkPGCN 4", CmdIfGprmLinkPgcn(4, 1, cmpGreaterOrEqual, 2), "20 C4 00 02 00 01 00 04"},
      {"LinkPGCN 258", CmdIfGprmLinkPgcn(258, 0, cmpNone, 0), "20 84 00 00 00 00 01 02"},
      {"SetHL_BTNN 3, LinkPGCN 2", CmdSetHlBtnnLinkPgcn(2, ButtonField(3)), "56 04 00 00 0C 00 00 02"},
      {"SetHL_BTNN 1, LinkPGCN 2", CmdSetHlBtnnLinkPgcn(2, ButtonField(1)), "56 04 00 00 04 00 00 02"},
      {"JumpSS VMGM PGC 1", CmdJumpSsVmgmPgc(1, 0, cmpNone), "30 06 00 01 00 C0 00 00"},
      {"JumpSS VMGM PGC 513", CmdJumpSsVmgmPgc(513, 0, cmpNone), "30 06 02 01 00 C0 00 00"},
      {"SetGPRMMD GPRM2 := 1", CmdSetGprmMd(2, 1, false), "53 00 00 01 00 02 00 00"},
      {"SetGPRMMD register 17 keeps the low nibble", CmdSetGprmMd(17, 0, false), "53 00 00 00 00 01 00 00"},
      {"SetGPRMMD counter mode", CmdSetGprmMd(1, 0x1234, true), "53 00 12 34 00 81 00 00"},
      {"Exit of the first-play PGC", CmdExit(cmpNone, 0, 1), "30 01 00 00 00 00 00 01"},
      {"Exit", CmdExit(cmpNone), "30 01 00 00 00 00 00 00"},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(c.command), c.bytes) << c.what;
}

TEST(IfoCommands, DecodesTheTransferOfEveryWrittenForm) {
  using T = TIfoCommandTarget;
  // Transfers without a destination number must report 0, even where the command carries other
  // operands, such as the cell in CallSS or the final 1 of the first Exit form. The last row is
  // raw bytes because it must decode as Unknown rather than as a neighbouring 0x30 command.
  const struct {
    TIfoCommand command;
    T target;
    uint16_t number;
  } cases[] = {
      {CmdSetGprmImm(1, 3, setAssign), T::None, 0},
      {CmdSetGprmReg(SPRM_TITLE_NUMBER, 0, setAssign), T::None, 0},
      {CmdSetGprmMd(2, 1, false), T::None, 0},
      {TIfoCommand{}, T::None, 0},
      {CmdCallSsFirstPlay(1, cmpNone), T::CallFirstPlay, 0},
      {CmdCallSsVmgmPgc(300, 1, cmpNone), T::VmgmPgc, 300},
      {CmdJumpSsVmgmPgc(4, 0, cmpNone), T::VmgmPgc, 4},
      {CmdIfGprmGoto(5, 0, cmpNotEqual, 2), T::GotoLine, 5},
      {CmdJumpTT(3, cmpNone), T::JumpTitle, 3},
      {CmdIfGprmLinkPgcn(258, 1, cmpGreaterOrEqual, 1), T::LinkPgcn, 258},
      {CmdSetHlBtnnLinkPgcn(7, ButtonField(2)), T::LinkPgcn, 7},
      {CmdExit(cmpNone, 0, 1), T::Exit, 0},
      {TIfoCommand{0x30, 0x05, 0, 0, 0, 0x01, 0, 0}, T::Unknown, 0},  // JumpVTS_TT
  };
  for (const auto& c : cases) {
    const TIfoCommandJump j = DecodeCommandJump(c.command);
    EXPECT_EQ(j.target, c.target) << Hex(c.command);
    EXPECT_EQ(j.number, c.number) << Hex(c.command);
  }
}
