#pragma once
// Burn tests must never reach the network: the engine's statistics reports go to a closed loopback port.

#include "platform/TRegistryStore.h"

namespace testsupport {

inline constexpr const char* kClosedStatisticsServer = "127.0.0.1:1";

// Points the statistics server of the current private store (MOVRANA_REGISTRY_DIR) at `server`.
inline void SetStatisticsServer(const char* server = kClosedStatisticsServer) {
  TRegistryKey store(TRegistryScope::Machine);
  if (store.OpenKey("Software\\ORV\\KroSdk", true)) store.WriteString("StatisticsServer", server);
}

}  // namespace testsupport
