/*
 * Checks the environment for a display and completes it with a home folder, treating a variable
 * that is set but empty as missing.
 */
#include "app/startup/U_Startup.h"

#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <unistd.h>

namespace startup {

namespace {

bool IsSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

std::string MissingDisplay(int argc, char* argv[]) {
  if (IsSet("QT_QPA_PLATFORM") || IsSet("DISPLAY") || IsSet("WAYLAND_DISPLAY")) return {};
  // 10 is the length of "-platform=", so whatever follows the "=" is accepted.
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "-platform") == 0 || std::strncmp(argv[i], "-platform=", 10) == 0) return {};
  return "no display to open the window on (neither DISPLAY nor WAYLAND_DISPLAY is set); "
         "QT_QPA_PLATFORM=offscreen runs unattended jobs without one";
}

bool EnsureHomeFolder(std::string& error) {
  if (IsSet("HOME")) return true;
  const passwd* user = ::getpwuid(::getuid());
  // Only an absolute path is accepted, as a relative HOME would change its meaning with the
  // working folder.
  if (user == nullptr || user->pw_dir == nullptr || user->pw_dir[0] != '/') {
    error = "no home folder: HOME is not set and the password database gives none for this user";
    return false;
  }
  setenv("HOME", user->pw_dir, 1);
  return true;
}

}  // namespace startup
