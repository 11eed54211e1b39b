/*
 * Runs one sub-picture unit through libavcodec and hands the picture back as plain data. The frame
 * size and palette are not part of the unit, so they first become a text header that the decoder
 * reads while it is being opened; the unit then goes in as a single packet. A failed check returns
 * early with an error text and leaves `decoded` false.
 */
#include "SpuDecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
}

#include <cstdio>
#include <cstring>
#include <memory>

namespace spucheck {

std::string DvdSubExtradata(int width, int height, const TDVDPalette& palette) {
  char line[64];
  std::snprintf(line, sizeof line, "size: %dx%d\npalette: ", width, height);
  std::string text = line;
  for (int i = 0; i < TDVDPalette::MaxEntries; ++i) {
    // Colours keep red in the low byte, so printing the low byte first gives rrggbb: 0x0000FF
    // becomes ff0000. Slots past the palette's count are written as black, which keeps the list at
    // its full length.
    const uint32_t c = i < palette.Count() ? palette.GetColor(i) : 0;
    std::snprintf(line, sizeof line, "%s%02x%02x%02x", i ? ", " : "", c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF);
    text += line;
  }
  return text + "\n";
}

TDecodedUnit DecodeUnit(const std::vector<uint8_t>& unit, int width, int height, const TDVDPalette& palette) {
  TDecodedUnit result;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_DVD_SUBTITLE);
  if (!codec) {
    result.error = "no dvdsub decoder";
    return result;
  }
  std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> ctx(avcodec_alloc_context3(codec),
                                                                  [](AVCodecContext* c) { avcodec_free_context(&c); });
  const std::string extra = DvdSubExtradata(width, height, palette);
  // This must be set before avcodec_open2, which parses it. The zeroed padding is required by
  // libavcodec, and the context frees the buffer along with itself.
  ctx->extradata = static_cast<uint8_t*>(av_mallocz(extra.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  std::memcpy(ctx->extradata, extra.data(), extra.size());
  ctx->extradata_size = int(extra.size());
  if (avcodec_open2(ctx.get(), codec, nullptr) < 0) {
    result.error = "cannot open dvdsub decoder";
    return result;
  }
  std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet(av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); });
  if (av_new_packet(packet.get(), int(unit.size())) < 0) {
    result.error = "no memory";
    return result;
  }
  std::memcpy(packet->data, unit.data(), unit.size());
  AVSubtitle sub{};
  int got = 0;
  const int used = avcodec_decode_subtitle2(ctx.get(), &sub, &got, packet.get());
  if (used < 0 || !got || sub.num_rects < 1) {
    result.error = "no picture decoded (" + std::to_string(used) + ")";
    avsubtitle_free(&sub);
    return result;
  }
  const AVSubtitleRect* rect = sub.rects[0];
  result.decoded = true;
  result.startMs = sub.start_display_time;
  result.endMs = sub.end_display_time;
  result.forced = (rect->flags & AV_SUBTITLE_FLAG_FORCED) != 0;
  result.x = rect->x;
  result.y = rect->y;
  result.width = rect->w;
  result.height = rect->h;
  result.pixels.resize(size_t(rect->w) * rect->h);
  // Copied row by row because linesize can exceed the width; the result has no gaps between rows.
  for (int row = 0; row < rect->h; ++row) {
    std::memcpy(result.pixels.data() + size_t(row) * rect->w, rect->data[0] + size_t(row) * rect->linesize[0], rect->w);
  }
  for (int i = 0; i < 4 && i < rect->nb_colors; ++i) result.colours[i] = reinterpret_cast<const uint32_t*>(rect->data[1])[i];
  avsubtitle_free(&sub);
  return result;
}

}  // namespace spucheck
