/*
 * Turns a decoded picture into the frame the encoder takes, with as little copying as the picture
 * allows. PrepareOutputPicture first has the picture turned when the output asks for it, then
 * passes it through untouched, copies it or rescales it into the output's temporary picture, and
 * last has PadPicture paint the bands around it. The intermediate frames and scalers live in the
 * output stream and are reused from picture to picture, so a frame is made writable before it is
 * filled again.
 */
#include "conversion/U_OutputPicture.h"

#include <cstring>

AVFrame* UprightPicture(TAVOutputStream& out, AVFrame* picture) {
  AVFrame* planar = picture;
  if (picture->format != AV_PIX_FMT_YUV420P) {
    const auto format = static_cast<AVPixelFormat>(picture->format);
    // The buffer is allocated again only when the picture size changes; otherwise it is made
    // writable, which gives it new storage if another reference still holds the old one.
    const bool fits = out.PlanarSource->data[0] && out.PlanarSource->width == picture->width &&
                      out.PlanarSource->height == picture->height;
    if (!out.PlanarConverter.Setup(picture->width, picture->height, format, picture->width, picture->height,
                                   AV_PIX_FMT_YUV420P) ||
        (fits ? av_frame_make_writable(out.PlanarSource.get()) < 0
              : !out.PlanarSource.AllocPicture(picture->width, picture->height, AV_PIX_FMT_YUV420P)) ||
        !out.PlanarConverter.Scale(picture, out.PlanarSource.get()))
      return nullptr;
    // Scaling fills the pixels; the timestamps and other properties have to be copied separately.
    av_frame_copy_props(out.PlanarSource.get(), picture);
    planar = out.PlanarSource.get();
  }
  return TurnPicture(planar, out.Turn, out.UprightPicture) ? out.UprightPicture.get() : nullptr;
}

bool PrepareOutputPicture(TAVOutputStream& out, const TAvEncoderSettings& s, AVFrame* picture, AVFrame*& encoded,
                          std::string_view& failure) {
  // From here on `picture` is the turned one, so the size tests below see its upright width and
  // height.
  if (out.Turn != 0 && !(picture = UprightPicture(out, picture))) {
    failure = "Can't turn picture upright";
    return false;
  }
  // The area left for the picture: a height of 576 with bands of 72 above and below leaves 432
  // rows.
  const int regionW = s.width - out.PadLeft - out.PadRight;
  const int regionH = s.height - out.PadTop - out.PadBottom;
  const bool padded = out.PadLeft || out.PadRight || out.PadTop || out.PadBottom;
  const AVPixelFormat format = static_cast<AVPixelFormat>(picture->format);
  if (format == AV_PIX_FMT_YUV420P && picture->width == s.width && picture->height == s.height && !padded) {
    encoded = picture;
    return true;
  }
  if (!out.TemporaryPicture->data[0] && !out.TemporaryPicture.AllocPicture(s.width, s.height, AV_PIX_FMT_YUV420P)) {
    failure = "Can't resample picture";
    return false;
  }
  // The encoder may still hold the previous picture for its B-pictures.
  if (av_frame_make_writable(out.TemporaryPicture.get()) < 0) {
    failure = "Can't resample picture";
    return false;
  }
  AVFrame* temp = out.TemporaryPicture.get();
  uint8_t* planes[4] = {};
  int lines[4] = {};
  for (int p = 0; p < 3; ++p) {
    const int shift = p == 0 ? 0 : 1;
    // The planes start inside the bands, so both the copy and the scaler write only the picture
    // area. With PadTop 72 and PadLeft 8, luma starts at row 72, column 8, and chroma at row 36,
    // column 4.
    planes[p] = temp->data[p] + static_cast<ptrdiff_t>(out.PadTop >> shift) * temp->linesize[p] + (out.PadLeft >> shift);
    lines[p] = temp->linesize[p];
  }
  // Already the right size: copied row by row, since the two frames may have different line sizes.
  if (format == AV_PIX_FMT_YUV420P && picture->width == regionW && picture->height == regionH) {
    for (int p = 0; p < 3; ++p) {
      const int shift = p == 0 ? 0 : 1;
      for (int y = 0; y < regionH >> shift; ++y)
        std::memcpy(planes[p] + static_cast<ptrdiff_t>(y) * lines[p],
                    picture->data[p] + static_cast<ptrdiff_t>(y) * picture->linesize[p],
                    static_cast<size_t>(regionW >> shift));
    }
  } else {
    // Rebuilt whenever the source's size or format changes.
    if (!out.PictureResampler.Setup(picture->width, picture->height, format, regionW, regionH, AV_PIX_FMT_YUV420P,
                                    SWS_BICUBIC, out.ScalerThreads > 0 ? out.ScalerThreads : MachineThreadCount(s.decoderThreads)) ||
        !out.PictureResampler.Scale(picture, planes, lines)) {
      failure = "pixel format conversion not handled";
      return false;
    }
  }
  if (padded) {
    const uint8_t color[3] = {s.padColorY, s.padColorU, s.padColorV};
    PadPicture(temp, s.height, color, out.PadTop, out.PadBottom, out.PadLeft, out.PadRight, s.width);
  }
  encoded = temp;
  return true;
}

void PadPicture(AVFrame* picture, int height, const uint8_t color[3], int padTop, int padBottom, int padLeft,
                int padRight, int width) {
  // Chroma has half the size in both directions and the shifts round down, so bands should be
  // even: 3 luma rows would go with 1 chroma row.
  for (int plane = 0; plane < 3; ++plane) {
    const int shift = plane == 0 ? 0 : 1;
    const int w = width >> shift, h = height >> shift;
    const int top = padTop >> shift, bottom = padBottom >> shift;
    const int left = padLeft >> shift, right = padRight >> shift;
    uint8_t* base = picture->data[plane];
    const int pitch = picture->linesize[plane];
    for (int y = 0; y < h; ++y) {
      uint8_t* line = base + static_cast<ptrdiff_t>(y) * pitch;
      // Rows in the top or bottom band are filled whole, the others only at their ends. With a
      // height of 576 and bands of 72, luma rows 0 to 71 and 504 to 575 are filled whole.
      if (y < top || y >= h - bottom) {
        std::memset(line, color[plane], static_cast<size_t>(w));
      } else {
        if (left > 0) std::memset(line, color[plane], static_cast<size_t>(left));
        if (right > 0) std::memset(line + w - right, color[plane], static_cast<size_t>(right));
      }
    }
  }
}
