/*
 * Formats sizes, finds the data folder and converts dates between local time and UTC. Both
 * conversions use one bias, taken when the module loads, so they stay each other's inverse across
 * a daylight saving change.
 */
#include "engine/frame/Various_utils.h"

#include "Common/U_Format.h"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>

namespace {

int ComputeBias() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (!localtime_r(&now, &local)) return 0;
  // tm_gmtoff counts seconds east of UTC, so the sign flips: at UTC+2, 7200 gives -120, and
  // LocalToUtc takes two hours off.
  return int(-local.tm_gmtoff / 60);
}

const int kBiasAtStart = ComputeBias();

}  // namespace

std::string MegabyteText(uint64_t bytes) {
  const double megabytes = double(bytes) / 1048576.0;
  if (bytes < 1048576) return Format("%1.2g %s", megabytes, "Mb.");
  return Format("%u %s", uint64_t(std::llround(megabytes)), "Mb.");
}

std::string AppDataFolder() {
  std::filesystem::path folder;
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data) folder = data;
  else if (const char* home = std::getenv("HOME"); home && *home) folder = std::filesystem::path(home) / ".local" / "share";
  std::string text = folder.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

int TimeZoneBiasMinutes() { return kBiasAtStart; }

TDateTime LocalToUtc(TDateTime date) { return date == 0 ? 0 : date + kBiasAtStart / 1440.0; }

TDateTime UtcToLocal(TDateTime date) { return date == 0 ? 0 : date - kBiasAtStart / 1440.0; }
