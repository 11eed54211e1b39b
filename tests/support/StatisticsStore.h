#pragma once
// Tests must never reach the network: the engine's statistics reports and the update check go to
// closed loopback ports.

#include "Common/Various_utils.h"
#include "platform/TRegistryStore.h"

namespace testsupport {

inline constexpr const char* kClosedStatisticsServer = "127.0.0.1:1";

// Points the statistics server of the current private store (MOVRANA_REGISTRY_DIR) at `server`.
inline void SetStatisticsServer(const char* server = kClosedStatisticsServer) {
  TRegistryKey store(TRegistryScope::Machine);
  if (store.OpenKey("Software\\ORV\\KroSdk", true)) store.WriteString("StatisticsServer", server);
}

inline constexpr const char* kClosedUpdateServer = "http://127.0.0.1:1/";

// Keeps programs started by tests off the update server: its address is a closed loopback port, and
// a check of this very version was just recorded, so no automatic check is due (none asks the user).
inline void SetUpdateCheckRecorded() {
  TRegistryKey store(TRegistryScope::Machine);
  if (!store.OpenKey("Software\\ORV\\Movrana\\NetUpdate", true)) return;
  store.WriteString("WebBaseForUpdateFiles", kClosedUpdateServer);
  store.WriteFloat("NetUpdate_LastCheck", NowAsDateTime());
  store.WriteString("NetUpdate_LastVersion", MOVRANA_VERSION);
}

}  // namespace testsupport
