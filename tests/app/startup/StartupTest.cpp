// What the program checks before its first window: a display, a home folder and an instance slot.

#include "Common/Various_utils.h"
#include "app/startup/C_AppInstances.h"
#include "app/startup/U_Startup.h"
#include "support/TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

TEST(Startup, HomeComesFromThePasswordDatabaseWhenUnset) {
  // Copied into a string because the pointer from getenv may no longer be valid once setenv or
  // unsetenv has changed the variable.
  const std::string saved = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
  const passwd* user = getpwuid(getuid());
  ASSERT_NE(user, nullptr);
  // An unset HOME and an empty one must both be replaced. The cast gives both list elements the
  // type const char*, without which the list has no common type to deduce.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    if (value == nullptr)
      unsetenv("HOME");
    else
      setenv("HOME", value, 1);
    std::string error;
    ASSERT_TRUE(startup::EnsureHomeFolder(error)) << error;
    EXPECT_STREQ(std::getenv("HOME"), user->pw_dir);
    // Every default path follows it, the working folder's among them.
    EXPECT_THAT(MyDocumentsFolder(), testing::StartsWith(user->pw_dir));
  }
  // A HOME that already has a value is kept, even though it differs from the password database.
  setenv("HOME", "/home/someone", 1);
  std::string error;
  EXPECT_TRUE(startup::EnsureHomeFolder(error));
  EXPECT_STREQ(std::getenv("HOME"), "/home/someone");
  setenv("HOME", saved.c_str(), 1);
}

TEST(Startup, ADisplayOrAPlatformIsNeeded) {
  // Writable arrays, because argv is an array of char* and a string literal does not convert to
  // that. Both argument lists end in a null pointer, as they do for main.
  char program[] = "movrana";
  char platformOption[] = "-platform";
  char offscreen[] = "offscreen";
  char* plain[] = {program, nullptr};
  char* withPlatform[] = {program, platformOption, offscreen, nullptr};
  // A null pointer means the variable is unset, "" that it is set but empty. The row with three
  // empty texts shows that empty counts as missing. A display, a Wayland display, a platform
  // variable or a -platform option is each enough alone.
  struct TCase {
    const char *display, *wayland, *platform;
    char** argv;
    bool missing;
  } cases[] = {
      {nullptr, nullptr, nullptr, plain, true},          {":1", nullptr, nullptr, plain, false},
      {nullptr, "wayland-0", nullptr, plain, false},     {nullptr, nullptr, "offscreen", plain, false},
      {"", "", "", plain, true},                          {nullptr, nullptr, nullptr, withPlatform, false},
  };
  const std::string saved[] = {std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "",
                               std::getenv("WAYLAND_DISPLAY") ? std::getenv("WAYLAND_DISPLAY") : "",
                               std::getenv("QT_QPA_PLATFORM") ? std::getenv("QT_QPA_PLATFORM") : ""};
  const char* names[] = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
  for (const TCase& c : cases) {
    const char* values[] = {c.display, c.wayland, c.platform};
    for (int i = 0; i < 3; ++i) {
      if (values[i] == nullptr)
        unsetenv(names[i]);
      else
        setenv(names[i], values[i], 1);
    }
    // The terminating null pointer is not counted: 1 for the program name alone, 3 with the option
    // and its value. Comparing pointers is enough, since the cases hold the addresses of these two
    // arrays.
    const int argc = c.argv == plain ? 1 : 3;
    EXPECT_EQ(!startup::MissingDisplay(argc, c.argv).empty(), c.missing)
        << (c.display ? c.display : "-") << " " << (c.platform ? c.platform : "-") << " " << argc;
  }
  // Unset and empty were both saved as "", so both come back as unset.
  for (int i = 0; i < 3; ++i) {
    if (saved[i].empty())
      unsetenv(names[i]);
    else
      setenv(names[i], saved[i].c_str(), 1);
  }
}

TEST(Startup, SlotsThatCannotBeOpenedAreTakenAndAFolderWithoutSlotsIsAnError) {
  const std::string saved = std::getenv("XDG_RUNTIME_DIR") != nullptr ? std::getenv("XDG_RUNTIME_DIR") : "";
  testsupport::TTempDir runtime;
  // The slots are looked for below this folder, so a temporary one keeps the test apart from a
  // program running in the same session. Directories stand in for the lock files below: a
  // directory cannot be opened for writing even by root, which permission bits would not
  // guarantee.
  setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  // Slot files that are there but cannot be opened: taken, and no error.
  for (int slot = 0; slot < 4; ++slot)
    std::filesystem::create_directories(runtime / "movrana" / ("instance_" + std::to_string(slot) + ".lock"));
  {
    TAppInstances instances(4);
    // -1 with an empty SlotError means that all slots are taken; -1 with a text means that slots
    // could not be made.
    EXPECT_EQ(instances.Acquire(), -1);
    EXPECT_EQ(instances.SlotError(), "");
  }
  std::filesystem::remove(runtime / "movrana" / "instance_2.lock");
  {
    TAppInstances instances(4);
    // Only slot 2 was freed, so the search has to pass over 0 and 1, which still cannot be opened,
    // without giving up.
    EXPECT_EQ(instances.Acquire(), 2);
  }
  // A folder where no slot can be made (a file system of the kernel's): an error that names it.
  setenv("XDG_RUNTIME_DIR", "/proc/self", 1);
  {
    TAppInstances instances(4);
    EXPECT_EQ(instances.Acquire(), -1);
    EXPECT_THAT(instances.SlotError(), testing::StartsWith("the instance slots cannot be made in /proc/self/movrana ("));
  }
  if (saved.empty()) unsetenv("XDG_RUNTIME_DIR");
  else setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
}
