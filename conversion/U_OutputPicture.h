#pragma once
// A decoded picture made ready for an output stream's video encoder: turned upright, in planar
// YUV 4:2:0, scaled into the picture area the bands leave, and the bands painted.

#include "conversion/U_AvOutputStream.h"
#include "conversion/U_EncoderSettings.h"

#include <cstdint>
#include <string_view>

// The picture turned by the output's turn, as planar YUV 4:2:0; null when that fails.
AVFrame* UprightPicture(TAVOutputStream& output, AVFrame* picture);
// The picture the encoder takes (`picture` itself when it fits, else the output's temporary one);
// false with the reason in `failure` when it can't be made.
bool PrepareOutputPicture(TAVOutputStream& output, const TAvEncoderSettings& settings, AVFrame* picture,
                          AVFrame*& encoded, std::string_view& failure);
// Paints the bands (`padTop` ... `padRight` pixels) of a `width` x `height` 4:2:0 picture in `color`.
void PadPicture(AVFrame* picture, int height, const uint8_t color[3], int padTop, int padBottom, int padLeft,
                int padRight, int width);
