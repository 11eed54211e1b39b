// The access layer's fallback path end to end: the emulated writer built as the ASPI-style library,
// found in the base folder and loaded by dlopen. Each test configures the writer before the library
// is first loaded in its process.

#include "EmuTestSupport.h"

#include "Common/U_Exceptions.h"
#include "engine/drive/U_Aspi.h"
#include "platform/TRegistryStore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <dlfcn.h>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

class AspiLibrary : public ::testing::Test {
protected:
  void SetUp() override {
    setenv("XDG_RUNTIME_DIR", m_temp.path().c_str(), 1);
    setenv(kDriveLayerVariable, "aspi", 1);
  }
  void Configure(const std::string& settings) {
    const std::string all = "log=" + Log().string() + (settings.empty() ? "" : ";" + settings);
    setenv(emuwriter::kConfigVariable, all.c_str(), 1);
  }
  std::filesystem::path Log() const { return m_temp / "commands.log"; }
  std::vector<std::string> LogLines() const {
    std::ifstream in(Log());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::unique_ptr<TAspi> OpenLayer(int expectedStatus) {
    auto aspi = std::make_unique<TAspi>(enginetest::EmuLibraryFolder().string(), true, false);
    EXPECT_EQ(OpenAccessLayer(*aspi), expectedStatus);
    return aspi;
  }
  testsupport::TTempDir m_temp;
};

}  // namespace

TEST_F(AspiLibrary, EnumerationListsTheEmulatedWriter) {
  Configure("vendor=HL-DT-ST;product=DVDRAM GH22NS50;revision=TN02");
  auto aspi = OpenLayer(0);
  EXPECT_FALSE(aspi->DriverMode());
  const std::string library = (enginetest::EmuLibraryFolder() / kAspiLibraryName).string();
  ASSERT_EQ(aspi->Candidates().size(), 1u);
  EXPECT_EQ(aspi->Candidates()[0], library);
  EXPECT_EQ(aspi->GetBanner(), "Using ASPI from \"" + library + "\" version 2");
  ASSERT_EQ(aspi->Hosts().size(), 1u);
  EXPECT_TRUE(aspi->Hosts()[0].valid);
  EXPECT_EQ(aspi->Hosts()[0].managerId, "MOVRANA EMU");
  EXPECT_EQ(aspi->Hosts()[0].maximumTargets, 8);
  EXPECT_EQ(aspi->Hosts()[0].maximumTransferLength, 65536u);
  ASSERT_EQ(aspi->DeviceCount(), 1);
  TAbstractDevice* writer = aspi->FindByLetter('D');
  ASSERT_NE(writer, nullptr);
  EXPECT_TRUE(writer->IsAspiDevice());
  EXPECT_EQ(writer->Vendor(), "HL-DT-ST");
  EXPECT_EQ(writer->Product(), "DVDRAM GH22NS50 ");
  EXPECT_EQ(writer->Revision(), "TN02");
  EXPECT_EQ(writer->PeripheralType(), 5);
  EXPECT_EQ(writer->DeviceDescription(), "0:0:0 - HL-DT-ST DVDRAM GH22NS50 TN02 [D]");
  EXPECT_TRUE(writer->Atapi());
  // ATAPI detection on an ASPI device asks page 2Ah.
  const auto lines = LogLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "12 00 00 00 38 00 in 56 good");
  EXPECT_EQ(lines[1], "5A 00 2A 00 00 00 00 00 F0 00 in 240 good");
}

TEST_F(AspiLibrary, InquiryIsRetriedWithATwelveByteBlock) {
  Configure("fault = 12 cdb=6 sense=05/20/00");
  auto aspi = OpenLayer(0);
  ASSERT_EQ(aspi->DeviceCount(), 1);
  const auto lines = LogLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "12 00 00 00 38 00 in 56 check 05/20/00");
  EXPECT_EQ(lines[1], "12 00 00 00 38 00 00 00 00 00 00 00 in 56 good");
  EXPECT_EQ(aspi->Devices(0)->Product(), "EMULATED DVDRW  ");
}

TEST_F(AspiLibrary, NoAnswerToInquiryMeansNoWriter) {
  Configure("fault = 12 sense=05/20/00");
  auto aspi = OpenLayer(2);
  EXPECT_TRUE(aspi->Opened());
  EXPECT_EQ(aspi->DeviceCount(), 0);
  // Every INQUIRY form was tried once.
  EXPECT_EQ(LogLines().size(), 8u);
}

TEST_F(AspiLibrary, ScriptedCheckConditionAndTrayOnAnAspiDevice) {
  Configure("fault = 00 count=1 sense=02/3A/00");
  auto aspi = OpenLayer(0);
  TAbstractDevice* writer = aspi->Devices(0);
  EXPECT_FALSE(writer->WaitReady(0));
  EXPECT_EQ(writer->SenseText(), "Code 02 3a 00 [NOT READY, no Media inserted]");
  EXPECT_TRUE(writer->WaitReady(0));
  EXPECT_TRUE(writer->Sense().IsClear());
  // Closing an already closed tray asks the status and sends nothing else.
  const size_t before = LogLines().size();
  EXPECT_TRUE(writer->CloseTray(false, 2));
  const auto lines = LogLines();
  ASSERT_EQ(lines.size(), before + 1);
  EXPECT_EQ(lines.back().substr(0, 2), "4A");
  EXPECT_TRUE(writer->LockVolume());
  EXPECT_TRUE(writer->UnlockVolume());
  EXPECT_TRUE(writer->ResetDevice());
}

TEST_F(AspiLibrary, TimedOutCommandRaisesAndItsRecordOutlivesTheWait) {
  Configure("fault = 00 skip=1 count=1 delay=600");
  auto aspi = OpenLayer(0);
  TAbstractDevice* writer = aspi->Devices(0);
  EXPECT_TRUE(writer->WaitReady(0));
  try {
    writer->WaitReady(0);  // 200 ms allowed, the drive takes 600
    FAIL() << "no time-out";
  } catch (const EOrvError& error) {
    EXPECT_STREQ(error.what(), "Ready command timeout");
  }
  EXPECT_EQ(aspi->Library()->PendingCount(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(aspi->Library()->PendingCount(), 0u);  // completed late into its own record
  EXPECT_TRUE(writer->WaitReady(0));
}

// A late completion still runs in the library after its post routine: unloading the library must wait
// for it, or that thread returns into code that is gone.
TEST_F(AspiLibrary, UnloadWaitsForACompletionStillOnItsWay) {
  Configure("fault=00 delay=50");
  // A copy of its own, so that this load is the only one and the unload really unmaps it.
  const std::filesystem::path copy = m_temp / "NtAspi32.Dll";
  std::filesystem::copy_file(enginetest::EmuLibraryFolder() / "NtAspi32.Dll", copy);
  void* handle = ::dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << ::dlerror();
  auto send = reinterpret_cast<uint32_t (*)(void*)>(::dlsym(handle, "SendASPI32Command"));
  ASSERT_NE(send, nullptr);

  static std::atomic<bool> posted{false}, postReturned{false};
  TSrbExecScsiCmd srb{};
  srb.SRB_Cmd = SC_EXEC_SCSI_CMD;
  srb.SRB_Flags = SRB_POSTING;
  srb.SRB_CDBLen = 6;  // TEST UNIT READY: all zero
  srb.SRB_PostProc = [](TSrbExecScsiCmd*) {
    posted = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    postReturned = true;
  };
  ASSERT_EQ(send(&srb), uint32_t(SS_PENDING));
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!posted && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(posted);
  EXPECT_EQ(srb.SRB_Status, SS_COMP);
  ::dlclose(handle);
  EXPECT_TRUE(postReturned);
}

TEST_F(AspiLibrary, RelativeOrMissingLibraryIsRefused) {
  std::string error;
  EXPECT_EQ(TAspiLibrary::Load(kAspiLibraryName, error), nullptr);
  EXPECT_NE(error.find("relative"), std::string::npos);
  EXPECT_FALSE(TAspiLibrary::IsUsableLibrary((m_temp / kAspiLibraryName).string()));
  // A base folder without the library: no candidate, so the fallback cannot open either.
  TAspi aspi(m_temp.path().string(), true, false);
  EXPECT_TRUE(aspi.Candidates().empty());
  EXPECT_EQ(OpenAccessLayer(aspi), 1);
}

TEST_F(AspiLibrary, BaseFolderFromTheRegistryThenTheProgramFolder) {
  setenv("MOVRANA_REGISTRY_DIR", (m_temp / "registry").c_str(), 1);
  {
    TAspi aspi("", true, false);
    EXPECT_EQ(aspi.BaseFolder(), testsupport::BinaryDir().string() + "/tests/engine/");  // beside the executable
  }
  TRegistryKey key(TRegistryScope::Machine);
  ASSERT_TRUE(key.OpenKey("SOFTWARE\\Kelmi\\Tavrel", true));
  ASSERT_TRUE(key.WriteString("AppPath", enginetest::EmuLibraryFolder().string()));
  TAspi aspi("", true, false);
  EXPECT_EQ(aspi.BaseFolder(), enginetest::EmuLibraryFolder().string() + "/");
  ASSERT_EQ(aspi.Candidates().size(), 1u);
  EXPECT_EQ(OpenAccessLayer(aspi), 0);
}

TEST_F(AspiLibrary, ClaimHeldByAProcessIsReleasedWhenItDies) {
  Configure("");
  auto aspi = OpenLayer(0);
  TAbstractDevice* writer = aspi->Devices(0);
  ASSERT_TRUE(writer->Usable());

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    const char answer = writer->Claim() ? 'y' : 'n';
    if (write(ready[1], &answer, 1) != 1) _exit(2);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char answer = 0;
  ASSERT_EQ(read(ready[0], &answer, 1), 1);
  close(ready[0]);
  ASSERT_EQ(answer, 'y');

  EXPECT_FALSE(writer->Claim());
  EXPECT_FALSE(writer->Usable());
  EXPECT_TRUE(writer->Release());  // not ours: nothing to give back

  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(writer->Usable());
  EXPECT_TRUE(writer->Claim());
  EXPECT_TRUE(writer->Claimed());
  EXPECT_TRUE(writer->Usable());  // our own claim
  EXPECT_TRUE(writer->Release());
  EXPECT_FALSE(writer->Claimed());
}
