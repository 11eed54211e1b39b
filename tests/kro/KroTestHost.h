#pragma once
// What every host test of the engine library sets up: a Qt application for the engine's event loop,
// private runtime, store and data folders, and the emulated writer through the fallback drive library.

#include "support/StatisticsStore.h"

#include <QCoreApplication>

#include <cstdlib>
#include <filesystem>

namespace krotest {

inline void EnsureApplication() {
  static int argc = 1;
  static char name[] = "test_kro";
  static char* argv[] = {name, nullptr};
  // Lives until the test program ends, as a host's application does.
  if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
}

// The engine's folders go under `dir`; burn reports go to a closed port, never to the network.
inline void UsePrivateHost(const std::filesystem::path& dir) {
  EnsureApplication();
  for (const char* sub : {"run", "registry", "data"}) std::filesystem::create_directories(dir / sub);
  setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
  setenv("MOVRANA_REGISTRY_DIR", (dir / "registry").c_str(), 1);
  testsupport::SetStatisticsServer();
  setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  setenv("MOVRANA_DRIVE_LAYER", "aspi", 1);
}

}  // namespace krotest
