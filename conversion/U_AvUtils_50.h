#pragma once
// Rational and time helpers around libavutil, and the check that the linked libavutil answers.

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/rational.h>
}

#include "Common/U_LogConsts.h"

#include <cstdint>
#include <string>

// "None" for 64-bit times, as the codec library writes it.
inline constexpr int64_t AV_TIME_NONE = AV_NOPTS_VALUE;

// True when libavutil's major version matches the one we were built against; otherwise `error` says
// which version answered.
bool LoadAvUtilsLibrary(std::string& error);
void UnloadAvUtilsLibrary();
bool AvUtilsLoaded();

// Compares a library's run-time version with the version it was built with (major numbers only).
bool SameMajorVersion(unsigned runtimeVersion, unsigned buildVersion, const char* library, std::string& error);

void SubRational(AVRational a, AVRational b, AVRational& result);
void DoubleToRational(int maximum, AVRational& result, double value);

// Rounds halves to even, the rounding of the system's real-to-integer conversions.
int64_t RoundHalfEven(double value);

// A time in microseconds as a date-time value (fraction of a day) and back.
TDateTime MicrosecondsToDateTime(int64_t microseconds);
int64_t DateTimeToMicroseconds(TDateTime time);
// "hh:nn:ss.zzz" of a time in microseconds ("none" gives "00:00:00.000"); negative times keep a '-'.
std::string MicrosecondsToTimeText(int64_t microseconds);

// A time in stream time-base units converted to microseconds; "none" stays none.
int64_t StreamTimeToMicroseconds(int64_t value, AVRational timeBase);
