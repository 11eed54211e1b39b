// The book type exports of liborv_kro.so on the emulated writer: what reaches the drive (its command
// log) and what the exports answer, per drive and medium.

#include "engine/orv_kro.h"

#include "Common/U_AspiDefs.h"
#include "engine/drive/U_Aspi.h"
#include "kro/KroTestHost.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <dlfcn.h>

#include <filesystem>
#include <fstream>
#include <functional>

using testsupport::TTempDir;
namespace fs = std::filesystem;

namespace {

// Drives the book type exports against an emulated writer and compares their answers with the
// vendor commands the drive logged. Open passes the drive's settings through an environment
// variable and creates the engine; VendorCommands then yields what was logged since its previous
// call. RunSteps joins the two step by step and, where a step asks for it, has BookTypeOnDisc read
// the medium directly. Steps share one engine and one disc, so their order matters.
class KroBookType : public ::testing::Test {
protected:
  void SetUp() override {
    krotest::UsePrivateHost(m_dir.path());
  }
  void TearDown() override {
    if (m_engine) Kro_Free(m_engine);
  }

  KroHandle Open(const std::string& settings) {
    const std::string all = "image=" + (m_dir / "disc.img").string() + ";log=" + CommandLog().string() + ";" + settings;
    setenv("MOVRANA_EMUWRITER", all.c_str(), 1);
    // EXPECT, since ASSERT cannot be used in a function that returns a value; callers assert on
    // the returned handle instead.
    EXPECT_EQ(Kro_Init((testsupport::BinaryDir() / "emuwriter").c_str(), 0, &m_engine), 0);
    return m_engine;
  }
  fs::path CommandLog() const { return m_dir / "commands.log"; }
  // The vendor command blocks the drive received since the last call, as logged.
  std::vector<std::string> VendorCommands() {
    std::vector<std::string> lines;
    std::ifstream in(CommandLog());
    size_t index = 0;
    for (std::string line; std::getline(in, line); ++index)
      if (index >= m_seen && (line.rfind("F9 ", 0) == 0 || line.rfind("FA ", 0) == 0)) lines.push_back(line);
    // Counts every line, not just vendor ones: after 10 lines the next call skips indexes 0 to 9.
    m_seen = index;
    return lines;
  }

  TTempDir m_dir;
  KroHandle m_engine = nullptr;
  size_t m_seen = 0;
};

// The book type the medium reports (byte 4 of its physical format information), asked of the drive
// with READ DVD STRUCTURE through the drive library the engine has loaded; -1 when it does not answer.
int BookTypeOnDisc() {
  const fs::path library = testsupport::BinaryDir() / "emuwriter" / kAspiLibraryName;
  // RTLD_NOLOAD succeeds only while an engine keeps the library loaded, so the query reaches that
  // same instance and never starts another. The dlclose below drops just this extra reference.
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!handle) return -1;
  auto send = reinterpret_cast<uint32_t (*)(void*)>(dlsym(handle, "SendASPI32Command"));
  uint8_t reply[20] = {};
  TSrbExecScsiCmd srb{};
  srb.SRB_Cmd = SC_EXEC_SCSI_CMD;
  srb.SRB_Flags = SRB_DIR_IN;
  srb.SRB_BufLen = sizeof reply;
  srb.SRB_BufPointer = reply;
  srb.SRB_SenseLen = kAspiSenseLength;
  srb.SRB_CDBLen = 12;
  srb.CDBByte[0] = 0xAD;
  // Low byte of the allocation length; the format code in byte 7 stays 0, which selects the
  // physical format information.
  srb.CDBByte[9] = sizeof reply;
  // Without the entry point the status is 0, which is not SS_COMP, so the function returns -1.
  const uint32_t status = send ? send(&srb) : 0;
  dlclose(handle);
  // The reply opens with a 4-byte header, so index 4 is the first byte of the format information
  // itself.
  return status == SS_COMP ? reply[4] : -1;
}

// Boolean exports answer -1 for true.
constexpr int kTrue = -1;

// An empty command list is a check too: the step must send no vendor command.
struct TStep {
  const char* what;
  std::function<int(KroHandle)> call;
  int result;
  std::vector<std::string> commands;  // vendor command blocks sent, as logged
  int bookType = -1;                  // what the medium reports afterwards; -1: not asked
};

const TStep kToRom{"to ROM", [](KroHandle e) { return Kro_SetMediaToRom(e, 1); }, kTrue,
                   {"F9 06 01 FF 00 00 00 00 00 00 00 00 none 0 good"}, 0x01};
// Relies on the step before it: the disc already reports 0x01, so the export answers true without
// sending anything.
const TStep kToRomAgain{"to ROM again", [](KroHandle e) { return Kro_SetMediaToRom(e, 1); }, kTrue, {}, 0x01};
const TStep kRestore{"restore", [](KroHandle e) { return Kro_SetMediaToRom(e, 0); }, kTrue,
                     {"F9 06 92 FF 00 00 00 00 00 00 00 00 none 0 good"}, 0x92};
const TStep kRestoreAgain{"restore again", [](KroHandle e) { return Kro_SetMediaToRom(e, 0); }, kTrue, {}, 0x92};

void RunSteps(KroHandle engine, const std::vector<TStep>& steps, const std::function<std::vector<std::string>()>& sent) {
  for (const TStep& step : steps) {
    SCOPED_TRACE(step.what);
    EXPECT_EQ(step.call(engine), step.result);
    // Called for each step even when nothing is expected, because it also moves the log mark on
    // for the next step.
    EXPECT_EQ(sent(), step.commands);
    if (step.bookType >= 0) {
      EXPECT_EQ(BookTypeOnDisc(), step.bookType);
    }
  }
}

TEST_F(KroBookType, DvdPlusRwTurnsToRomAndBackOnASupportedDrive) {
  KroHandle engine = Open("profile=1A;vendor=HP;product=DVD Writer 200n");
  ASSERT_TRUE(engine);
  // Discards whatever was logged while the engine started, so the first step sees only its own
  // commands.
  VendorCommands();
  EXPECT_EQ(BookTypeOnDisc(), 0x92);
  RunSteps(engine, {kToRom, kToRomAgain, kRestore, kRestoreAgain}, [this] { return VendorCommands(); });
}

TEST_F(KroBookType, WriterModeCommands) {
  KroHandle engine = Open("profile=1B");
  ASSERT_TRUE(engine);
  VendorCommands();
  // No step sets bookType, so only answers and commands are compared. The read back expects 0x01
  // because the step before it sent F9 0C 01.
  const std::vector<TStep> steps = {
      {"read DVD+RW setting", [](KroHandle e) { return int(Kro_GetWriterMode(e, 0)); }, 0xA1,
       {"FA 10 00 00 00 00 00 00 06 00 00 00 in 6 good"}},
      {"read DVD+R setting", [](KroHandle e) { return int(Kro_GetWriterMode(e, 1)); }, 0x92,
       {"FA 00 00 00 00 00 00 00 06 00 00 00 in 6 good"}},
      {"DVD+R to ROM", [](KroHandle e) { return Kro_SetWriterMode(e, 1, 1); }, kTrue,
       {"F9 0C 01 FF 00 00 00 00 00 00 00 00 none 0 good"}},
      {"DVD+R read back", [](KroHandle e) { return int(Kro_GetWriterMode(e, 1)); }, 0x01,
       {"FA 00 00 00 00 00 00 00 06 00 00 00 in 6 good"}},
      {"DVD+RW native", [](KroHandle e) { return Kro_SetWriterMode(e, 0, 0); }, kTrue,
       {"F9 14 A1 FF 00 00 00 00 00 00 00 00 none 0 good"}},
      {"DVD+R native", [](KroHandle e) { return Kro_SetWriterMode(e, 1, 0); }, kTrue,
       {"F9 0C 92 FF 00 00 00 00 00 00 00 00 none 0 good"}},
      // A DVD+R medium keeps its book type.
      {"medium to ROM", [](KroHandle e) { return Kro_SetMediaToRom(e, 1); }, 0, {}},
      {"medium restored", [](KroHandle e) { return Kro_SetMediaToRom(e, 0); }, 0, {}},
  };
  RunSteps(engine, steps, [this] { return VendorCommands(); });
}

TEST_F(KroBookType, UnsupportedDrivesGetNoVendorCommand) {
  // Each entry differs from the supported HP 200n in one part, first the product and then the
  // vendor, so both must match.
  for (const char* drive : {"vendor=HP;product=DVD Writer 300n", "vendor=SONY;product=DVD Writer 200n"}) {
    SCOPED_TRACE(drive);
    KroHandle engine = Open(std::string("profile=1A;") + drive);
    ASSERT_TRUE(engine);
    EXPECT_EQ(Kro_GetWriterMode(engine, 0), 255u);
    EXPECT_EQ(Kro_SetWriterMode(engine, 1, 1), 0);
    EXPECT_EQ(Kro_SetMediaToRom(engine, 1), 0);
    EXPECT_EQ(Kro_SetMediaToRom(engine, 0), 0);
    // One check after all four calls covers them together, along with the engine's start-up, since
    // nothing was discarded after Open.
    EXPECT_TRUE(VendorCommands().empty());
    Kro_Free(engine);
    // Cleared so that TearDown does not free the same engine a second time.
    m_engine = nullptr;
  }
}

}  // namespace
