// A test build of the program that also hands wmv2 and wmav2 streams (which ffmpeg can encode, unlike
// WMV3 and WMA Pro) to the Windows Media decoders, so a whole job runs through them.

#include "conversion/U_WmvDmo.h"

namespace {

const bool g_registered = [] {
  RegisterWmvDmoDecoder("wmv2", AV_CODEC_ID_WMV2);
  RegisterWmvDmoDecoder("wmav2", AV_CODEC_ID_WMAV2);
  return true;
}();

}  // namespace
