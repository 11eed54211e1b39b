#pragma once
// The MPEG-2 encoder's settings, shared by the title sets' encoders and the menu's.

#include <cstdint>
#include <string>

extern "C" {
struct AVCodecContext;
}

// Slice threads of the MPEG-2 encoder (chosen by measurement: four take about a quarter off a PAL
// job; more gain little).
inline constexpr int32_t kMpeg2SliceThreads = 4;

// The encoder settings (defaults by SetDefaults; the driver changes the ones it owns).
struct TAvEncoderSettings {
  bool dvdFormat = false;  // the "dvd_mux" output format is chosen (SetDvdProfile)
  int32_t width = 0, height = 0;
  float displayAspect = 0;  // 4/3 or 16/9
  int32_t padTop = 0, padBottom = 0, padLeft = 0, padRight = 0;
  uint8_t padColorY = 16, padColorU = 128, padColorV = 128;
  int32_t frameRateNum = 25, frameRateDen = 1;
  int64_t videoBitRate = 6000000;
  int64_t bitRateTolerance = 3000000;
  int32_t qmin = 1, qmax = 31;
  int32_t lmin = 118, lmax = 3658, mbLmin = 118, mbLmax = 3658;
  int32_t maxQDiff = 3;
  float qblur = 0.5f, qcompress = 0.5f, qsquish = 0;
  std::string rcEquation = "tex^qComp";
  int32_t rcBufferSize = 1835008;
  float rcBufferAggressivity = 1.0f;
  int64_t maxRate = 9000000, minRate = 0;
  float bQuantFactor = 1.25f, bQuantOffset = 1.25f;
  float iQuantFactor = -0.8f, iQuantOffset = 0;
  int32_t intraQuantBias = 999999, interQuantBias = 999999;
  int32_t motionEstimation = 5;  // EPZS
  bool mpeg2Video = false;
  int32_t bFrames = 0;
  int32_t bugWorkaround = 1;
  int32_t intraDcPrecision = 8;
  int32_t mePenaltyCompensation = 256;
  int32_t gopSize = 12;
  int32_t audioSampleRate = 44100;
  int32_t muxRate = 0;
  int32_t packetSize = 0;
  double muxPreload = 0.5, muxMaxDelay = 0.5;
  // Decoder and picture scaler threads; 0: one per processor the job may run on. Neither changes a
  // byte of the output.
  int32_t decoderThreads = 0;
  // The MPEG-2 encoder's slices coded at once. The coded bytes depend on the count, so it never
  // follows the machine: the same job writes the same disc everywhere.
  int32_t encoderSliceThreads = kMpeg2SliceThreads;
};

// Sets an MPEG-2 encoder's options from the settings (the title sets' and the menu's encoders).
void ConfigureMpeg2Encoder(AVCodecContext* context, const TAvEncoderSettings& settings);
