#pragma once

// Settings of an unattended `movrana` job run by a test: no burning, no menu, no update check and a
// small target size, written to the machine scope of the registry store the test has chosen.

#include "platform/TRegistryStore.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace testsupport {

inline void WriteUnattendedJobSettings(const std::filesystem::path& working) {
  TRegistryKey settings(TRegistryScope::Machine);
  ASSERT_TRUE(settings.OpenKey("Software\\orv\\Movrana\\settings", true));
  ASSERT_TRUE(settings.WriteString("Gen_Workingfolder", working.string()));
  ASSERT_TRUE(settings.WriteBool("Gen_CheckForUpdate", false));
  ASSERT_TRUE(settings.WriteBool("Burn_On_Dvd", false));
  ASSERT_TRUE(settings.WriteBool("Auth_Integrate_Menu", false));
  ASSERT_TRUE(settings.WriteInteger("Enc_target_size", 400));
}

}  // namespace testsupport
