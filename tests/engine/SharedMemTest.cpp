/*
 * Checks that two TSharedMem objects of one name work on the same area and exclude each other
 * through its lock, and that the autorun helper picks the optical nodes out of a folder.
 */
#include "Common/U_Exceptions.h"
#include "engine/drive/U_Autorun.h"
#include "engine/drive/U_sharedmem.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

TEST(SharedMem, InstancesShareTheAreaAndTheLock) {
  testsupport::TTempDir temp;
  setenv("XDG_RUNTIME_DIR", temp.path().c_str(), 1);
  // Process id and temporary folder keep test runs at the same time from meeting in one area.
  const std::string name = "test-" + std::to_string(getpid()) + "-" + temp.path().filename().string();
  {
    TSharedMem first(name, 260);
    TSharedMem second(name, 260);
    EXPECT_TRUE(first.Created());
    EXPECT_FALSE(second.Created());
    EXPECT_EQ(first.InstanceNumber(), 1u);
    EXPECT_EQ(second.InstanceNumber(), 2u);

    ASSERT_TRUE(first.Lock(1000));
    EXPECT_TRUE(first.Lock(0));  // held: at once
    first.Set(3, 0xCAFE);
    // 260 bytes hold 65 four-byte values, indexes 0 to 64.
    first.Set(65, 1);  // past the area: ignored
    EXPECT_FALSE(second.Lock(50));
    first.Unlock();  // one unlock releases
    ASSERT_TRUE(second.Lock(50));
    EXPECT_EQ(second.Get(3), 0xCAFEu);
    EXPECT_EQ(second.Get(65), 0u);
    second.Unlock();
  }
  shm_unlink(("/orv-" + std::to_string(getuid()) + "-" + name).c_str());
  EXPECT_THROW(TSharedMem("", 4), EOrvError);
}

TEST(AutorunDisabler, ListsOpticalNodesAndLeavesThemNotifying) {
  testsupport::TTempDir temp;
  for (const char* name : {"sr1", "sda", "sr0"}) testsupport::WriteTextFile(temp / name, "");
  TAutorunDisabler disabler(temp.path().string());
  ASSERT_EQ(disabler.Devices().size(), 2u);
  EXPECT_EQ(disabler.Devices()[0], (temp / "sr0").string());
  disabler.SwitchOn();
  EXPECT_TRUE(disabler.Notifying(0));
  EXPECT_TRUE(disabler.Notifying(1));
  // Two devices were found, so index 2 has none behind it.
  EXPECT_FALSE(disabler.Notifying(2));
}
