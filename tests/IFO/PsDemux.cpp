/*
 * Reads a media file with FFmpeg and hands out its first video stream and its audio as DVD
 * multiplexer packets. Stream descriptions are complete before the first packet is delivered. Time
 * stamps become 90 kHz ticks counted from the first video packet's decode time, so packets read
 * earlier wait until that is known. One overload passes packets to a callback; the other uses it
 * to collect them in memory.
 */
#include "PsDemux.h"

#include <stdexcept>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace testsupport {

// Uses the first picture start code, 00 00 01 00. If the next bytes are 0x01 0x50, the temporal
// reference is 4 + 1 = 5 and the type is 2. Without a header the outputs stay untouched.
bool ParsePictureHeader(const uint8_t* d, size_t size, uint8_t& type, uint16_t& temporalReference) {
  for (size_t i = 0; i + 6 <= size; ++i) {
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && d[i + 3] == 0) {
      temporalReference = uint16_t((d[i + 4] << 2) | (d[i + 5] >> 6));
      type = (d[i + 5] >> 3) & 7;
      return true;
    }
  }
  return false;
}

TDemuxedStream DemuxProgramStream(const std::filesystem::path& file, int64_t chapterEvery) {
  TDemuxedStream result;
  DemuxProgramStream(file, chapterEvery, result, [&](TDemuxedPacket& p) {
    auto copy = std::make_unique<TDemuxedPacket>(std::move(p));
    copy->packet.data = copy->bytes;
    // sideInfo points into the packet object, so after the move it must be aimed at the new
    // object's own side.
    copy->packet.sideInfo = &copy->side;
    result.packets.push_back(std::move(copy));
  });
  return result;
}

void DemuxProgramStream(const std::filesystem::path& file, int64_t chapterEvery, TDemuxedStream& result,
                        const std::function<void(TDemuxedPacket&)>& deliver) {
  av_log_set_level(AV_LOG_ERROR);
  AVFormatContext* ctx = nullptr;
  if (avformat_open_input(&ctx, file.c_str(), nullptr, nullptr) < 0) throw std::runtime_error("cannot open " + file.string());
  avformat_find_stream_info(ctx, nullptr);
  int videoIndex = -1;
  // Input streams left at -1 are dropped in the read loop.
  std::vector<int> outIndex(ctx->nb_streams, -1);
  std::vector<uint8_t> dvdId(ctx->nb_streams, 0);
  int audioCount = 0;
  for (unsigned i = 0; i < ctx->nb_streams; ++i) {
    const AVCodecParameters* par = ctx->streams[i]->codecpar;
    TDvdMuxStream s;
    if (par->codec_type == AVMEDIA_TYPE_VIDEO && videoIndex < 0) {
      videoIndex = int(i);
      s.mediaType = TDvdMediaType::Video;
      s.codec = TDvdCodec::Mpeg2Video;
      s.dvdId = 0xC0;
      const AVRational rate = ctx->streams[i]->avg_frame_rate.num ? ctx->streams[i]->avg_frame_rate
                                                                   : ctx->streams[i]->r_frame_rate;
      // Ticks per frame: 25/1 gives 3600, 30000/1001 gives 3003.
      result.frameDuration = av_rescale(90000, rate.den, rate.num);
    } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
      s.mediaType = TDvdMediaType::Audio;
      s.codec = par->codec_id == AV_CODEC_ID_AC3   ? TDvdCodec::Ac3
                : par->codec_id == AV_CODEC_ID_DTS ? TDvdCodec::Dts
                                                   : TDvdCodec::MpegAudio;
      s.dvdId = uint8_t(0x80 + audioCount++);
      s.channels = par->ch_layout.nb_channels;
      s.sampleRate = par->sample_rate;
      s.bitRate = int32_t(par->bit_rate);
      s.language = "en";
    } else {
      continue;
    }
    // Output indexes have no gaps, so they can differ from FFmpeg's once a stream is skipped.
    s.index = int32_t(result.streams.size());
    outIndex[i] = s.index;
    dvdId[i] = s.dvdId;
    result.streams.push_back(s);
  }

  AVPacket* pkt = av_packet_alloc();
  int64_t firstDts = AV_NOPTS_VALUE;
  int64_t coded = 0, lastKeyCoded = 0;
  int64_t lastVideoPts = 0;
  bool haveKey = false;
  uint8_t chapter = 1;
  std::vector<std::unique_ptr<TDemuxedPacket>> pending;
  auto emit = [&](TDemuxedPacket& p) {
    p.packet.pts -= firstDts;
    p.packet.dts -= firstDts;
    // Drops what lies before the first video decode time: with firstDts 7200, audio at 3600
    // becomes -3600.
    if (p.packet.pts < 0 || p.packet.dts < 0) return;
    p.packet.data = p.bytes;
    p.packet.sideInfo = &p.side;
    deliver(p);
  };
  while (av_read_frame(ctx, pkt) >= 0) {
    const int si = pkt->stream_index;
    if (si < 0 || si >= int(outIndex.size()) || outIndex[si] < 0 ||
        (pkt->pts == AV_NOPTS_VALUE && (si != videoIndex || pkt->dts == AV_NOPTS_VALUE))) {
      av_packet_unref(pkt);
      continue;
    }
    const AVRational tb = ctx->streams[si]->time_base;
    auto to90k = [&](int64_t t) { return av_rescale_q(t, tb, AVRational{1, 90000}); };
    auto p = std::make_unique<TDemuxedPacket>();
    // Copied because av_packet_unref releases the reader's buffer before the packet is delivered.
    p->bytes.assign(pkt->data, pkt->data + pkt->size);
    p->packet.dts = to90k(pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts);
    // A last picture without a time stamp of its own is shown one frame after it is decoded.
    p->packet.pts = pkt->pts != AV_NOPTS_VALUE ? to90k(pkt->pts) : p->packet.dts + result.frameDuration;
    p->packet.duration = int32_t(to90k(pkt->duration));
    p->packet.streamIndex = outIndex[si];
    p->side.streamId = dvdId[si];
    p->side.fileId = 1;
    if (si == videoIndex) {
      if (firstDts == AV_NOPTS_VALUE) firstDts = p->packet.dts;
      uint8_t type = 0;
      uint16_t tr = 0;
      ParsePictureHeader(p->bytes.data(), p->bytes.size(), type, tr);
      p->side.kind = TDvdPacketKind::Video;
      p->side.pictureType = type;
      p->side.temporalReference = uint8_t(tr);
      if (type == 1) {
        p->side.gopTime = haveKey ? (coded - lastKeyCoded) * result.frameDuration : 0;
        lastKeyCoded = coded;
        haveKey = true;
        if (chapterEvery > 0 && p->packet.pts - firstDts >= chapterEvery * chapter) ++chapter;
      } else {
        p->side.gopTime = (coded - lastKeyCoded) * result.frameDuration;
      }
      ++coded;
      p->packet.key = type == 1;
      if (p->packet.duration <= 0) p->packet.duration = int32_t(result.frameDuration);
      // Pictures arrive in decode order, so the last one read need not be the last shown.
      lastVideoPts = std::max(lastVideoPts, p->packet.pts);
    } else {
      p->side.kind = TDvdPacketKind::Audio;
      p->packet.key = true;
    }
    p->side.chapter = chapter;
    av_packet_unref(pkt);
    if (firstDts == AV_NOPTS_VALUE) {
      // Only audio can get here, since a video packet sets firstDts above.
      pending.push_back(std::move(p));
      continue;
    }
    // Held packets go out first, which keeps the file's order.
    for (auto& held : pending) emit(*held);
    pending.clear();
    emit(*p);
  }
  av_packet_free(&pkt);
  avformat_close_input(&ctx);

  // Ticks to microseconds is 1000000 / 90000 = 100 / 9. The added frame covers the last picture's
  // display time: 86400 + 3600 ticks give 1000000.
  result.videoDurationUs = (lastVideoPts - firstDts + result.frameDuration) * 100 / 9;
}

}  // namespace testsupport
