#pragma once
// Decodes sub-picture units with libavcodec's dvdsub decoder, the independent reader of our units.

#include "IFO/subtitles/U_SubPicture.h"

#include <cstdint>
#include <string>
#include <vector>

namespace spucheck {

struct TDecodedUnit {
  bool decoded = false;   // the decoder returned a picture
  std::string error;
  uint32_t startMs = 0;   // relative to the unit's time stamp
  uint32_t endMs = 0;
  bool forced = false;
  int x = 0, y = 0, width = 0, height = 0;
  std::vector<uint8_t> pixels;   // width x height, values 0 to 3
  uint32_t colours[4] = {};      // the decoder's RGBA of values 0 to 3 (0xAARRGGBB)
};

// The decoder's extradata for a picture size and our palette ("size:" and "palette:" lines).
std::string DvdSubExtradata(int width, int height, const TDVDPalette& palette);

TDecodedUnit DecodeUnit(const std::vector<uint8_t>& unit, int width, int height, const TDVDPalette& palette);

}  // namespace spucheck
