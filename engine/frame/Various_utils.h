#pragma once
// General helpers of the engine, beside those it shares with the main program (Common/Various_utils.h).

#include "Common/U_LogConsts.h"

#include <cstdint>
#include <string>

// low <= a < high, unsigned.
inline bool InRange(uint32_t a, uint32_t low, uint32_t high) { return low <= a && a < high; }

// "0.49 Mb." below 1 MiB (two significant digits), else whole MiB rounded: "4482 Mb.".
std::string MegabyteText(uint64_t bytes);

// The user's application-data folder without trailing separator; empty when there is none.
std::string AppDataFolder();

// Minutes to add to local time to get UTC, as found when the module started.
int TimeZoneBiasMinutes();
// Add / subtract the bias; a date of 0 stays 0.
TDateTime LocalToUtc(TDateTime date);
TDateTime UtcToLocal(TDateTime date);
