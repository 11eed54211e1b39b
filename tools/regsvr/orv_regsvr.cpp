// Registers an in-process server library in the machine scope of the registry store (its own
// DllRegisterServer), or removes it again with -u (DllUnregisterServer).
//   orv_regsvr [-u] LIBRARY

#include "platform/TComClasses.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
  const bool unregister = argc == 3 && std::strcmp(argv[1], "-u") == 0;
  if (argc != 2 && !unregister) {
    std::fprintf(stderr, "usage: orv_regsvr [-u] LIBRARY\n");
    return 2;
  }
  // An absolute path, so that dlopen does not search the library path for a bare name.
  const std::string library = std::filesystem::absolute(argv[argc - 1]).string();
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "orv_regsvr: %s\n", dlerror());
    return 1;
  }
  const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
  auto call = reinterpret_cast<TDllRegisterServer>(dlsym(handle, entry));
  if (call == nullptr) {
    std::fprintf(stderr, "orv_regsvr: %s has no %s\n", library.c_str(), entry);
    dlclose(handle);
    return 1;
  }
  const HRESULT result = call();
  dlclose(handle);
  if (!Succeeded(result)) {
    std::fprintf(stderr, "orv_regsvr: %s failed: %s\n", entry, ComErrorText(result).c_str());
    return 1;
  }
  std::printf("%s: %s succeeded\n", library.c_str(), entry);
  return 0;
}
