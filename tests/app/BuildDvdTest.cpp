#include "AppTestSupport.h"
#include "platform/TRegistryStore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

// A DVD folder that holds the source is never cleared: the job fails, the clip stays, and the
// unattended program still closes by itself.
TEST(BuildDvd, RefusesToClearAFolderHoldingTheSource) {
  if (!testsupport::ToolAvailable("timeout")) GTEST_SKIP() << "timeout missing";
  apptest::TPrivateEnvironment environment;
  const std::filesystem::path working = environment.Root() / "work";
  const std::filesystem::path clip = working / "clip" / "clip.avi";
  std::filesystem::create_directories(clip.parent_path());
  testsupport::GenerateWithFfmpeg({"-f", "lavfi", "-i", "testsrc=size=352x288:rate=25:duration=1", "-c:v", "mpeg4",
                                   clip.string()});
  {
    TRegistryKey settings(TRegistryScope::Machine);
    ASSERT_TRUE(settings.OpenKey("Software\\orv\\Movrana\\settings", true));
    ASSERT_TRUE(settings.WriteString("Gen_Workingfolder", working.string()));
    ASSERT_TRUE(settings.WriteBool("Gen_CheckForUpdate", false));
    ASSERT_TRUE(settings.WriteBool("Burn_On_Dvd", false));
    ASSERT_TRUE(settings.WriteInteger("Enc_target_size", 400));
  }
  testsupport::TCommandResult run = testsupport::RunCommand(
      {"timeout", "60", (testsupport::BinaryDir() / "movrana").string(), "-file", clip.string(), "-auto", "TRUE",
       "-close"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  TRegistryKey state(TRegistryScope::Machine);
  ASSERT_TRUE(state.OpenKeyReadOnly("Software\\orv\\Movrana"));
  EXPECT_EQ(state.ReadString("Completion_Status").value_or(""), "failed");
  EXPECT_TRUE(std::filesystem::is_regular_file(clip));
  EXPECT_FALSE(std::filesystem::exists(working / "clip" / "VIDEO_TS"));
}

// "Build DVD" from the command line, unattended: the program converts the clip, writes the job
// state and closes by itself; lsdvd reads the result.
TEST(BuildDvd, UnattendedRunConvertsAndCloses) {
  if (!testsupport::ToolAvailable("lsdvd") || !testsupport::ToolAvailable("timeout"))
    GTEST_SKIP() << "lsdvd or timeout missing";
  apptest::TPrivateEnvironment environment;
  const std::filesystem::path clip = environment.Root() / "clip.avi";
  const std::filesystem::path working = environment.Root() / "work";
  testsupport::GenerateWithFfmpeg({"-f", "lavfi", "-i", "testsrc=size=720x576:rate=25:duration=3", "-f", "lavfi",
                                   "-i", "sine=frequency=440:sample_rate=48000:duration=3", "-aspect", "4:3", "-c:v",
                                   "mpeg4", "-c:a", "libmp3lame", clip.string()});
  {
    TRegistryKey settings(TRegistryScope::Machine);
    ASSERT_TRUE(settings.OpenKey("Software\\orv\\Movrana\\settings", true));
    ASSERT_TRUE(settings.WriteString("Gen_Workingfolder", working.string()));
    ASSERT_TRUE(settings.WriteBool("Gen_CheckForUpdate", false));
    ASSERT_TRUE(settings.WriteBool("Burn_On_Dvd", false));
    ASSERT_TRUE(settings.WriteBool("Auth_Integrate_Menu", false));
    ASSERT_TRUE(settings.WriteInteger("Enc_target_size", 400));
  }

  testsupport::TCommandResult run = testsupport::RunCommand(
      {"timeout", "120", (testsupport::BinaryDir() / "movrana").string(), "-file", clip.string(), "-auto", "TRUE",
       "-close"});
  ASSERT_EQ(run.exitCode, 0) << run.output;

  TRegistryKey state(TRegistryScope::Machine);
  ASSERT_TRUE(state.OpenKeyReadOnly("Software\\orv\\Movrana"));
  EXPECT_EQ(state.ReadString("Completion_Status").value_or(""), "ok");
  const std::filesystem::path dvd = working / "clip";
  EXPECT_EQ(state.ReadString("Dvd_Folder").value_or(""), dvd.string());
  EXPECT_TRUE(std::filesystem::is_directory(dvd / "AUDIO_TS"));

  testsupport::TCommandResult listing = testsupport::RunCommand({"lsdvd", "-x", dvd.string()});
  EXPECT_NE(listing.output.find("Title: 01"), std::string::npos) << listing.output;
  EXPECT_EQ(listing.output.find("Title: 02"), std::string::npos) << listing.output;
  EXPECT_NE(listing.output.find("Format: PAL, Aspect ratio: 4/3"), std::string::npos) << listing.output;
  EXPECT_NE(listing.output.find("Audio: 1,"), std::string::npos) << listing.output;
}

}  // namespace
