/*
 * Checks once that the libavutil answering at run time has the major version of the build, and
 * converts between rationals, stream ticks, microseconds, day fractions and text.
 */
#include "conversion/U_AvUtils_50.h"

#include "Common/U_Format.h"

#include <cmath>

extern "C" {
#include <libavutil/mathematics.h>
#include <libavutil/version.h>
}

namespace {
bool g_utilsLoaded = false;
}

// Only the major number decides; `error` is written on a mismatch and left untouched otherwise.
bool SameMajorVersion(unsigned runtimeVersion, unsigned buildVersion, const char* library, std::string& error) {
  if (AV_VERSION_MAJOR(runtimeVersion) == AV_VERSION_MAJOR(buildVersion)) return true;
  error = Format("%s %d.%d.%d answered, %d.x expected", library, AV_VERSION_MAJOR(runtimeVersion),
                 AV_VERSION_MINOR(runtimeVersion), AV_VERSION_MICRO(runtimeVersion), AV_VERSION_MAJOR(buildVersion));
  return false;
}

bool LoadAvUtilsLibrary(std::string& error) {
  if (g_utilsLoaded) return true;
  // A failed check leaves the flag false, so the next call checks again.
  g_utilsLoaded = SameMajorVersion(avutil_version(), LIBAVUTIL_VERSION_INT, "libavutil", error);
  return g_utilsLoaded;
}

void UnloadAvUtilsLibrary() { g_utilsLoaded = false; }
bool AvUtilsLoaded() { return g_utilsLoaded; }

void SubRational(AVRational a, AVRational b, AVRational& result) { result = av_sub_q(a, b); }
void DoubleToRational(int maximum, AVRational& result, double value) { result = av_d2q(value, maximum); }

// Under the default rounding mode ties go to the even neighbour: 2.5 gives 2, 3.5 gives 4.
int64_t RoundHalfEven(double value) { return static_cast<int64_t>(std::nearbyint(value)); }

TDateTime MicrosecondsToDateTime(int64_t microseconds) {
  return static_cast<double>(microseconds) / (86400.0 * 1000000.0);
}

int64_t DateTimeToMicroseconds(TDateTime time) { return RoundHalfEven(time * 86400.0 * 1000000.0); }

std::string MicrosecondsToTimeText(int64_t microseconds) {
  if (microseconds == AV_TIME_NONE) microseconds = 0;
  const bool negative = microseconds < 0;
  // Negating as unsigned avoids signed overflow at the lowest int64_t; -1500000 becomes 1500 ms,
  // shown as "-00:00:01.500".
  const uint64_t ms = (negative ? 0 - static_cast<uint64_t>(microseconds) : static_cast<uint64_t>(microseconds)) / 1000;
  const std::string text = Format("%.2u:%.2u:%.2u.%.3u", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
  return negative ? "-" + text : text;
}

int64_t StreamTimeToMicroseconds(int64_t value, AVRational timeBase) {
  // The no-time marker must bypass the rescaling, which would treat it as a real time. 3003 ticks
  // of 1/90000 give 33367.
  if (value == AV_TIME_NONE) return AV_TIME_NONE;
  return av_rescale_q(value, timeBase, AVRational{1, AV_TIME_BASE});
}
