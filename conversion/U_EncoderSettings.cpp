/*
 * Copies one settings record into an FFmpeg encoder context, the public fields directly and the
 * encoder's private ones by name through av_opt_set. The context must already be allocated for the
 * MPEG-2 encoder, because the private options live in priv_data, and the caller opens it
 * afterwards.
 */
#include "conversion/U_EncoderSettings.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <climits>

void ConfigureMpeg2Encoder(AVCodecContext* c, const TAvEncoderSettings& s) {
  c->codec_type = AVMEDIA_TYPE_VIDEO;
  c->bit_rate = s.videoBitRate;
  // The setting is 64-bit and the context's field an int, so larger values stop at INT32_MAX
  // instead of wrapping.
  c->bit_rate_tolerance = static_cast<int>(std::min<int64_t>(s.bitRateTolerance, INT32_MAX));
  c->time_base = AVRational{s.frameRateDen, s.frameRateNum};
  c->framerate = AVRational{s.frameRateNum, s.frameRateDen};
  c->width = s.width;
  c->height = s.height;
  // The pixel's shape follows from the picture's: 576 * 4/3 / 720 gives 16/15, with both terms
  // held to 255.
  c->sample_aspect_ratio = av_d2q(double(s.height) * s.displayAspect / s.width, 255);
  c->pix_fmt = AV_PIX_FMT_YUV420P;
  c->gop_size = s.gopSize;
  c->max_b_frames = s.bFrames;
  c->b_quant_factor = s.bQuantFactor;
  c->b_quant_offset = s.bQuantOffset;
  c->i_quant_factor = s.iQuantFactor;
  c->i_quant_offset = s.iQuantOffset;
  c->qmin = s.qmin;
  c->qmax = s.qmax;
  c->mb_lmin = s.mbLmin;
  c->mb_lmax = s.mbLmax;
  c->max_qdiff = s.maxQDiff;
  c->qblur = s.qblur;
  c->qcompress = s.qcompress;
  c->rc_max_rate = s.maxRate;
  c->rc_min_rate = s.minRate;
  c->rc_buffer_size = s.rcBufferSize;
  // Rate control starts with the buffer three quarters full: 1376256 of the default 1835008 bits.
  c->rc_initial_buffer_occupancy = s.rcBufferSize * 3 / 4;
  // The context counts this from 0 for 8 bits, so a setting of 8 becomes 0 and 10 becomes 2.
  c->intra_dc_precision = s.intraDcPrecision - 8;
  c->workaround_bugs = s.bugWorkaround;
  c->strict_std_compliance = 0;
  c->thread_count = s.encoderSliceThreads;
  c->thread_type = FF_THREAD_SLICE;
  av_opt_set_int(c->priv_data, "lmin", s.lmin, 0);
  av_opt_set_int(c->priv_data, "lmax", s.lmax, 0);
  av_opt_set_double(c->priv_data, "qsquish", s.qsquish, 0);
  av_opt_set(c->priv_data, "rc_eq", s.rcEquation.c_str(), 0);
  av_opt_set_double(c->priv_data, "rc_buf_aggressivity", s.rcBufferAggressivity, 0);
  av_opt_set_int(c->priv_data, "b_strategy", 0, 0);
  av_opt_set(c->priv_data, "motion_est", "epzs", 0);
  av_opt_set_int(c->priv_data, "mepc", s.mePenaltyCompensation, 0);
  av_opt_set(c->priv_data, "mpv_flags", "+strict_gop", 0);
  // No key picture at a scene change: groups keep their fixed size, so the multiplexer's group
  // durations and the decoding times derived from them stay in step.
  av_opt_set_int(c->priv_data, "sc_threshold", 1000000000, 0);
  av_opt_set_int(c->priv_data, "ibias", s.intraQuantBias, 0);
  av_opt_set_int(c->priv_data, "pbias", s.interQuantBias, 0);
}
