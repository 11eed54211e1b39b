#pragma once
// Reads every navigation pack of a VOB set with libdvdread and checks it against the VOBU
// collection the multiplexer filled: addresses, neighbours, search pointers, times, cell ids,
// elapsed times and the time map.

#include "IFO/mux/U_DVDMux_50.h"

#include <filesystem>
#include <string>

namespace testsupport {

struct TNavReport {
  size_t navPacks = 0;
  std::string problems;  // one line per finding; empty when all holds
};

// `vob` is the VOB set's bytes from sector 0; `frameDuration` 3600 or 3003.
TNavReport CheckNavigation(const std::string& vob, const TVobuCollection& collection, int64_t frameDuration);

}  // namespace testsupport
