/*
 * Turns the source streams of a titleset into timed packets for a DVD multiplexer. A packet loop
 * reads the sources; sound is copied or re-encoded, while pictures are fitted to the output size,
 * counted out at the encoder's rate and encoded. The work runs on one thread, on three stages
 * joined by bounded queues, or with the video cut into chunks, and the multiplexer receives items
 * in the order they were made. OpenOutput must come before ConvertTitleset, which settles streams,
 * codecs, delays and ids before the header is written. The output streams hold the sync offsets,
 * counters and held picture from which the time stamps are derived. Jobs can run on a worker,
 * whose start and finish callbacks are brought back to the creator's thread.
 */
#include "conversion/U_AvConverter.h"

#include "Common/U_Exceptions.h"
#include "Common/U_Format.h"
#include "Common/Various_utils.h"
#include "IFO/mux/U_DVDMux_50.h"
#include "IFO/menus/U_Menu_50.h"
#include "conversion/U_AvUtils_50.h"
#include "conversion/U_OutputPicture.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

#include <QCoreApplication>
#include <QLocale>
#include <QObject>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

namespace {

// Time base of the multiplexer's time stamps. Times kept in microseconds are brought to it with *
// 9 / 100, so 1000000 µs become 90000 ticks.
constexpr AVRational kTicks{1, 90000};
// A forward jump in decoding times above these 15 seconds counts as a break in the source and is
// cut out of the sync offset; a smaller one is kept. It also bounds the silence PlaceFirstSamples
// may put before the first sound.
constexpr int64_t kDiscontinuityLimit = 15000000;  // µs
// How far decoded sound may fall behind the packet position before DecodeFrames makes up the
// difference with silence.
constexpr int64_t kAudioGapLimit = 24000;          // µs
constexpr int kAudioFifoBytes = 4 * 1024 * 1024;
constexpr int kSilenceChunk = 128 * 1024;
constexpr int64_t kDtsFrameTicks = 960;            // 512 samples at 48 kHz
constexpr int kAc3MaxChannels = 6;
// Queue lengths between the stages: enough to keep every stage busy, few enough that memory stays
// flat (a picture waits for the encoder, at most a few dozen packets for the multiplexer).
constexpr size_t kPicturesToEncoder = 4;
constexpr size_t kItemsToMux = 32;

// The two-letter code of a stream's language tag. Containers tag with three-letter codes ("ger",
// "deu", "und"), whose first two letters are no language code: those are looked up, and a tag that
// names no language with a two-letter code gives none.
std::string StreamLanguage(const AVStream* stream) {
  // A missing stream, tag or value ends as an empty string here, so the callers need no check of
  // their own.
  const AVDictionaryEntry* entry = stream ? av_dict_get(stream->metadata, "language", nullptr, 0) : nullptr;
  const std::string tag = entry && entry->value ? std::string(entry->value) : std::string();
  // A tag that is not three characters long is not looked up: "en" stays "en", an empty one stays
  // empty, and a longer one is cut to three characters.
  if (tag.size() != 3) return tag.substr(0, 3);
  // The Alpha3 set takes in both the bibliographic and the terminological codes, so "ger" and
  // "deu" both lead to German and then to "de".
  const QLocale::Language language = QLocale::codeToLanguage(QString::fromLatin1(tag.c_str()), QLocale::ISO639Alpha3);
  if (language == QLocale::AnyLanguage || language == QLocale::C) return {};
  return QLocale::languageToCode(language, QLocale::ISO639Part1).toStdString();
}

// DecodeFrames leaves these codecs out of its repair of audio gaps.
bool IsWindowsMediaAudio(AVCodecID id) {
  return id == AV_CODEC_ID_WMAV1 || id == AV_CODEC_ID_WMAV2 || id == AV_CODEC_ID_WMAPRO;
}

int PictureTypeOf(const AVPacket* packet) {
  size_t size = 0;
  const uint8_t* stats = av_packet_get_side_data(packet, AV_PKT_DATA_QUALITY_STATS, &size);
  if (stats && size >= 5 && stats[4] >= AV_PICTURE_TYPE_I && stats[4] <= AV_PICTURE_TYPE_B) return stats[4];
  return (packet->flags & AV_PKT_FLAG_KEY) ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_P;
}

// Builds the FIFO through which copied DTS sound runs: source packets go in and frames of the
// given size come out, so that WritePassThrough can give each one the same fixed duration.
std::unique_ptr<THeaderSyncedFifo> MakeDtsFifo(int32_t frameSize) {
  static constexpr uint8_t dtsSync[4] = {0x7F, 0xFE, 0x80, 0x01};
  auto fifo = std::make_unique<THeaderSyncedFifo>();
  fifo->SetFrameSize(frameSize);
  fifo->SetFrame(dtsSync, sizeof dtsSync);
  return fifo;
}

// A decoded picture, or a picture of the timeline that its chunk decodes, is held.
bool HoldsPicture(const TAVOutputStream& out) { return out.HeldPicture->data[0] || out.HeldSourcePicture >= 0; }

// The channel count asked of the AC-3 encoder. An unknown count is taken as two and mono AAC is
// widened to two; otherwise the source's count stands, even above six, which SetUpStreams then
// refuses.
int OutputAudioChannels(const TAV_Input_Stream& input) {
  const AVCodecParameters& par = *input.Stream->codecpar;
  const int channels = par.ch_layout.nb_channels > 0 ? par.ch_layout.nb_channels : 2;
  return channels == 1 && par.codec_id == AV_CODEC_ID_AAC ? 2 : channels;
}

}  // namespace

// ---- frame rate -------------------------------------------------------------------------------

AVRational ChooseEncoderFrameRate(AVRational source, bool pal) {
  // Picks the candidate nearest to the source among those not above the standard's own rate. For
  // PAL a 50 source gives 25 and 23.976 stays 24000/1001; for NTSC 59.94 and 30 both give
  // 30000/1001, while 25 stays 25.
  static constexpr AVRational candidates[] = {{24000, 1001}, {24, 1}, {25, 1}, {30000, 1001}};
  const AVRational limit = pal ? AVRational{25, 1} : AVRational{30000, 1001};
  // An unknown or broken source rate falls back to the standard's full rate, which also keeps a
  // zero denominator out of the arithmetic below.
  if (source.num <= 0 || source.den <= 0) return limit;
  AVRational best = limit;
  // A negative distance means that nothing has been measured yet; real distances are made positive
  // before they are compared.
  AVRational bestDistance{-1, 1};
  for (const AVRational& c : candidates) {
    if (av_cmp_q(c, limit) > 0) continue;
    AVRational d = av_sub_q(source, c);
    if (d.num < 0) d.num = -d.num;
    // The comparison is strict, so between two equally distant rates the earlier and lower one
    // stays.
    if (bestDistance.num < 0 || av_cmp_q(d, bestDistance) < 0) {
      best = c;
      bestDistance = d;
    }
  }
  return best;
}

// ---- settings ---------------------------------------------------------------------------------

AvConverter::AvConverter()
    : m_output(std::make_unique<TFileCluster>()),
      m_ifoParameters(std::make_unique<TIfoParametersContext>()),
      m_menu(std::make_unique<TDVD_Menu_collection>(true)),
      m_creatorContext(std::make_unique<QObject>()) {
  SetDefaults();
}

AvConverter::~AvConverter() {
  // A running job is stopped before anything it uses goes away.
  if (m_thread.Started()) {
    // Abort also lifts a pause; without that a paused worker would not reach its end and the wait
    // would not return.
    Abort();
    WaitForWorker();
  }
  // The hook holds a pointer to this object and must be gone before the object is.
  if (m_engineLog) SetAvLogHook({});
  CloseStreams();
}

void AvConverter::SetDefaults() { m_settings = TAvEncoderSettings{}; }

// OpenOutput refuses to run unless dvdFormat is set. The height follows Pal as it is at this
// moment, so a later change of the standard needs another call.
void AvConverter::SetDvdProfile() {
  m_settings.mpeg2Video = true;
  m_settings.dvdFormat = true;
  m_settings.width = 720;
  m_settings.height = Pal ? 576 : 480;
  m_settings.packetSize = 2048;
  m_settings.muxRate = 10080000;
  m_settings.bFrames = 2;
  m_settings.audioSampleRate = 48000;
}

// The two lambda limits are the same quantizer in the library's lambda units, 118 to one quantizer
// step: q = 2 gives 236.
void AvConverter::SetQMin(int32_t q) {
  m_settings.qmin = q;
  m_settings.lmin = q * 118;
  m_settings.mbLmin = q * 118;
}

// Sets the target rate together with its limits. A rate of zero or less changes nothing. With
// 448000 bits per second of audio in the current titleset the maximum becomes 8052000, and a
// request for 9000000 is cut to that.
void AvConverter::SetVideoBitRate(int64_t rate) {
  if (rate <= 0) return;
  // The limits have to be set before the target, because the target is clamped to the new maximum.
  SetMaxRate(8500000 - (m_currentTitleset ? m_currentTitleset->AudioBitRate() : 0));
  SetMinRate(0);
  m_settings.videoBitRate = std::min(m_settings.maxRate, rate);
  m_settings.bitRateTolerance = m_settings.maxRate;
}

// Caps the maximum at 8500000 bits per second and pulls the minimum down with it, so that the
// minimum does not exceed the maximum.
void AvConverter::SetMaxRate(int64_t rate) {
  if (rate > 8499999) rate = 8500000;
  m_settings.maxRate = rate;
  if (m_settings.minRate > rate) m_settings.minRate = rate;
}

// The counterpart of SetMaxRate: a negative minimum becomes zero, and the maximum is raised where
// it would fall below the minimum.
void AvConverter::SetMinRate(int64_t rate) {
  if (rate < 0) rate = 0;
  m_settings.minRate = rate;
  if (m_settings.maxRate < rate) m_settings.maxRate = rate;
}

// The new titleset becomes the current one, on which the bit rate, OpenOutput and ConvertTitleset
// work. The returned pointer stays owned by m_titlesets and holds until Reset; adding more
// titlesets does not move the object. Names and titlesets are added in pairs, so their indexes
// match.
Tav_titleset* AvConverter::AddTitleset(const std::string& name) {
  auto titleset = std::make_unique<Tav_titleset>();
  titleset->OnLog = SerializedLog();
  m_titlesets.push_back(std::move(titleset));
  m_titleNames.push_back(name);
  m_currentTitleset = m_titlesets.back().get();
  return m_currentTitleset;
}

// ---- output -----------------------------------------------------------------------------------

bool AvConverter::ConfigureVideoEncoder(TAVOutputStream& output) {
  // Groups are sized from the rate the encoder writes, never the source's: a 50 or 59.94 source is
  // encoded at 25 or 29.97, and a group must stay within 15 (PAL) or 18 (NTSC) pictures.
  const TAvEncoderSettings& s = m_settings;
  // About half a second of pictures, with halves rounded to even: 25 gives 13, 29.97 gives 15, and
  // 24 gives 12.5 and so 12. The size is stored in the settings before the encoder is configured
  // from them, and ChunkPictureEncoded reads it again later.
  const double rate = av_q2d(ChooseEncoderFrameRate(AVRational{s.frameRateNum, s.frameRateDen}, Pal));
  m_settings.gopSize = static_cast<int32_t>(RoundHalfEven(rate * 0.5 + 0.5));
  ConfigureMpeg2Encoder(output.Encoder.get(), m_settings);
  return true;
}

// Builds the multiplexer, the byte sink and an output stream for each input stream. Encoders are
// configured here but opened in OpenCodecs, after SetUpStreams has settled their rates. Once past
// the format check, a failure leaves no stream or multiplexer behind.
bool AvConverter::OpenOutput() {
  if (!m_settings.dvdFormat) {
    LogF(TSeverity::EVT_ERROR, "Output format unknown");
    return false;
  }
  // Must come before the multiplexer is made, because it drops m_mux along with the streams of the
  // run before.
  CloseStreams();
  m_mux = MuxFactory ? MuxFactory() : CreateDvdMuxOutput();
  if (!m_mux || !m_currentTitleset) {
    LogF(TSeverity::EVT_ERROR, "Encoder engine can't be allocated");
    m_mux.reset();
    return false;
  }
  m_mux->OnLog = SerializedLog();
  Tav_titleset& ts = *m_currentTitleset;

  if (!ts.PrepareSubtitleStreams()) {
    ts.ClearSubtitles();
    LogF(TSeverity::EVT_ERROR,
         "Subtitle preparation failed, because SUB/IDX of different standard are included in the same sequence.");
    CloseStreams();
    return false;
  }
  for (int32_t f = 0; f < ts.Subtitles().Count(); ++f) {
    const TSttFile* subtitle = ts.Subtitles().GetFile(f);
    LogF(TSeverity::EVT_INFO, "Ext. Subtitle file %s loaded - %d entries found", subtitle->FileName().toStdString(),
         subtitle->EntryCount());
  }

  // Outputs are added in the order of the inputs, discarded ones included, because the packet loop
  // finds the output by the input's index. Leaving one out would send later packets to the wrong
  // stream.
  for (int32_t i = 0; i < ts.StreamCount(); ++i) {
    TAV_Input_Stream* input = ts.InputStream(i);
    auto owned = std::make_unique<TAVOutputStream>(&m_outputStreams, i, input);
    TAVOutputStream& out = *owned;
    TDvdMuxStream& d = out.Descriptor;
    d.index = i;
    out.Type = input->CodecType();
    const AVCodecParameters* par = input->Stream ? input->Stream->codecpar : nullptr;
    switch (out.Type) {
      case AVMEDIA_TYPE_VIDEO: {
        input->Discard = false;
        const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MPEG2VIDEO);
        if (!codec) {
          LogF(TSeverity::EVT_ERROR, "Output video stream can't be encoded");
          CloseStreams();
          return false;
        }
        out.Encoder = TAvCodecContext(codec);
        ConfigureVideoEncoder(out);
        d.mediaType = TDvdMediaType::Video;
        d.codec = TDvdCodec::Mpeg2Video;
        d.bitRate = static_cast<int32_t>(m_settings.videoBitRate);
        break;
      }
      case AVMEDIA_TYPE_AUDIO: {
        d.mediaType = TDvdMediaType::Audio;
        d.language = StreamLanguage(input->Stream);
        const int32_t dtsSize = input->File->DtsFrameSize(input->Stream->index);
        // Sound that the disc takes as it is gets copied without decoder or encoder; the rest
        // becomes AC-3 at 48 kHz.
        if (AudioPassesThrough(*par, dtsSize)) {
          out.Copy = true;
          d.codec = par->codec_id == AV_CODEC_ID_DTS ? TDvdCodec::Dts : TDvdCodec::Ac3;
          d.bitRate = AudioDiscBitRate(*par, dtsSize);
          d.channels = par->ch_layout.nb_channels;
          d.sampleRate = par->sample_rate;
          // Only DTS needs the FIFO; other copied sound goes on packet by packet with the times of
          // the source.
          if (d.codec == TDvdCodec::Dts) out.DtsFifo = MakeDtsFifo(dtsSize);
        } else {
          const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AC3);
          // Without an AC-3 encoder the context stays empty here, and SetUpStreams ends the job
          // with -9.
          if (codec) out.Encoder = TAvCodecContext(codec);
          const int channels = OutputAudioChannels(*input);
          if (out.Encoder) {
            AVCodecContext* c = out.Encoder.get();
            c->codec_type = AVMEDIA_TYPE_AUDIO;
            // The rate must agree with the one put into the descriptor below, since the
            // multiplexer is told about the stream from there.
            c->bit_rate = channels > 2 ? 448000 : 192000;
            // Releases what the context's layout may own before it is overwritten.
            av_channel_layout_uninit(&c->ch_layout);
            av_channel_layout_default(&c->ch_layout, channels);
            c->sample_rate = 48000;
            // Planar float is also what the resampler delivers, what the FIFO stores and what
            // InsertSilence writes; a change here has to be made in all of them.
            c->sample_fmt = AV_SAMPLE_FMT_FLTP;
            c->time_base = AVRational{1, 48000};
            c->strict_std_compliance = 0;
            c->thread_count = 1;
          }
          d.codec = TDvdCodec::Ac3;
          d.bitRate = channels > 2 ? 448000 : 192000;
          d.channels = channels;
          d.sampleRate = 48000;
        }
        break;
      }
      case AVMEDIA_TYPE_SUBTITLE:
        d.mediaType = TDvdMediaType::Subtitle;
        // External subtitle files become sub-pictures and have no encoder; their units are read
        // later by WriteSubPictures.
        if (input->IsExternalSubtitle()) {
          d.codec = TDvdCodec::None;
          d.language = input->ExternalLanguage;
        } else {
          DiscardSourceSubtitleTrack(out);
        }
        break;
      default:
        // The stream is marked as discarded on the input, the output and the descriptor but still
        // gets its place in the list, so the indexes stay aligned.
        input->Discard = true;
        out.Discarded = true;
        d.discarded = true;
        LogF(TSeverity::EVT_WARNING, "Unknown input Stream #%d - Will be discarded", i);
        break;
    }
    m_outputStreams.Add(std::move(owned));
  }

  m_parameters = TDvdMuxOutputParameters{};
  m_parameters.standard = Pal ? "pal" : "ntsc";
  m_parameters.collection = &ts.VobuCollection();
  m_parameters.firstVobPath = m_output->Count() > 0 ? m_output->GetAtom(0).FileName() : std::string();
  // A first value; ConvertTitleset reads the duration again just before the header is written.
  m_parameters.videoDurationUs = ts.VideoDuration();
  try {
    // Making the sink can throw, which is turned into a logged failure here so that the caller
    // sees the same result as for the other errors.
    m_sink = std::make_unique<TClusterByteSink>(*m_output);
  } catch (const EOrvError& e) {
    LogF(TSeverity::EVT_ERROR, "%s", e.what());
    CloseStreams();
    return false;
  }
  return true;
}

void AvConverter::DiscardSourceSubtitleTrack(TAVOutputStream& out) {
  // Sub-pictures come only from subtitle files: a track inside the source would take a DVD id
  // that no unit is ever written for.
  TAV_Input_Stream& input = *out.InputStream;
  // The three marks have different readers: the input's goes with the source side, the output's is
  // checked by the loops in this class, and the descriptor's is for the multiplexer. They have to
  // agree.
  input.Discard = true;
  out.Discarded = true;
  out.Descriptor.discarded = true;
  const std::string language = StreamLanguage(input.Stream);
  LogF(TSeverity::EVT_INFO, "Stream #%d - subtitle track #%d of \"%s\" (language: %s) is not carried onto the DVD",
       out.Index, input.Stream->index, input.File->FileName(), language.empty() ? std::string("unknown") : language);
}

// Works out the black bands that keep the source's shape within the display aspect; they are
// counted in output pixels, half on each side. A 2.35 source on a 16:9 picture of 576 lines gives
// 70 lines per side, cut to 64, which leaves 448 lines of picture.
void AvConverter::ComputeBands(float sourceAspect) {
  TAvEncoderSettings& s = m_settings;
  s.padTop = s.padBottom = s.padLeft = s.padRight = 0;
  const float a = sourceAspect, b = s.displayAspect;
  // Unknown aspects and differences below 0.02 get no bands; the values were cleared above, so
  // bands of an earlier source do not linger.
  if (a <= 0 || b <= 0 || std::fabs(a - b) < 0.02f) return;
  // The display counts as 16:9 from 1.5 upwards and as 4:3 below, and the exact ratio is used from
  // here on.
  const double wu = b >= 1.5f ? 16 : 4, hu = b >= 1.5f ? 9 : 3;
  if (a > b) {
    const int64_t e = RoundHalfEven((hu - wu / a) / hu * s.height / 2);
    // Bands under 16 lines are left out, and larger ones are rounded down to a multiple of 8: 15
    // gives 0, and 23 gives 16.
    const int32_t pad = e >= 16 ? static_cast<int32_t>(e / 8 * 8) : 0;
    s.padTop = s.padBottom = pad;
  } else {
    // Bands at the sides for a narrower source: 4:3 on a 16:9 picture 720 wide gives 90 per side,
    // cut to 88.
    const int64_t e = RoundHalfEven((wu - a * hu) / wu * s.width / 2);
    const int32_t pad = e >= 16 ? static_cast<int32_t>(e / 8 * 8) : 0;
    s.padLeft = s.padRight = pad;
  }
}

double AvConverter::StreamTime(const TAVOutputStream& output) const {
  return double(output.InputStream->Position + output.SyncOffset) / 1000000.0;
}

// ---- set-up -----------------------------------------------------------------------------------

int AvConverter::SetUpStreams() {
  // Decides for each output whether it is discarded, copied or encoded, and allocates what
  // encoding needs. The result is 0 or a negative code that ConvertTitleset returns unchanged;
  // what was allocated up to a failure is released there with the streams.
  Tav_titleset& ts = *m_currentTitleset;
  for (int32_t i = 0; i < m_outputStreams.Count(); ++i) {
    TAVOutputStream& out = *m_outputStreams[i];
    TAV_Input_Stream& in = *out.InputStream;
    // Only the main video stream of each file is kept, so that pictures of a second one do not
    // enter the output.
    if (out.Type == AVMEDIA_TYPE_VIDEO && !in.Discard && in.Stream->index != in.File->MainVideoStream()) {
      in.Discard = true;
      LogF(TSeverity::EVT_WARNING, "Discarding video stream #%d - I already have one video stream with bigger resolution",
           i);
    }
    // Either mark is enough, and both are brought into line, with the descriptor, before the
    // stream is passed over.
    if (in.Discard || out.Discarded) {
      out.Discarded = true;
      out.Descriptor.discarded = true;
      continue;
    }
    if (out.Copy) continue;
    switch (out.Type) {
      case AVMEDIA_TYPE_AUDIO: {
        if (!out.Encoder) return -9;
        const int channels = out.Encoder->ch_layout.nb_channels;
        if (channels > kAc3MaxChannels) {
          LogF(TSeverity::EVT_ERROR, "Audio stream #%d of \"%s\" has %d channels, and AC-3 carries at most %d", i,
               in.File->FileName(), channels, kAc3MaxChannels);
          return -10;
        }
        // The size counts samples per channel at 4 bytes each: for stereo 4194304 / 8 = 524288.
        // EncodeAudio enlarges the FIFO when a decoded frame would not fit.
        out.AudioFifo = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, channels, kAudioFifoBytes / (4 * channels));
        if (!out.AudioFifo) {
          LogF(TSeverity::EVT_ERROR, "audio fifo can't be initialized");
          return -4;
        }
        const AVCodecParameters& par = *in.Stream->codecpar;
        AVChannelLayout inLayout{};
        // A layout that gives only a channel count is replaced by the library's default for that
        // count, and a missing count is taken as two. The copy is released below on both the good
        // and the bad path.
        if (par.ch_layout.order != AV_CHANNEL_ORDER_UNSPEC && par.ch_layout.nb_channels > 0)
          av_channel_layout_copy(&inLayout, &par.ch_layout);
        else
          av_channel_layout_default(&inLayout, par.ch_layout.nb_channels > 0 ? par.ch_layout.nb_channels : 2);
        out.ResampleAudio = par.sample_rate != 48000;
        const AVSampleFormat inFormat = static_cast<AVSampleFormat>(par.format);
        // Resampling is set up here only when the container already names the sample format and
        // rate; where it does not, the failure is forgiven below and EncodeAudio makes up for it.
        bool ok = inFormat != AV_SAMPLE_FMT_NONE && par.sample_rate > 0 &&
                  out.AudioResampler.Setup(out.Encoder->ch_layout, AV_SAMPLE_FMT_FLTP, 48000, inLayout, inFormat,
                                           par.sample_rate);
        if (ok) {
          // What the resampler was set up for is remembered, so that EncodeAudio can notice when
          // the decoded samples differ.
          av_channel_layout_copy(&out.ResamplerInLayout, &inLayout);
          out.ResamplerInFormat = inFormat;
          out.ResamplerInRate = par.sample_rate;
        } else if (inFormat == AV_SAMPLE_FMT_NONE || par.sample_rate <= 0) {
          ok = true;  // set up from the first decoded samples
        }
        av_channel_layout_uninit(&inLayout);
        if (!ok) {
          LogF(TSeverity::EVT_ERROR,
               "Cannot resample input audio %d channels, %d kb/s to output audio %d channels, %d kb/s",
               par.ch_layout.nb_channels, par.sample_rate, channels, 48000);
          return -5;
        }
        out.EncodingNeeded = true;
        break;
      }
      case AVMEDIA_TYPE_SUBTITLE:
        // Decoded subtitles of the source are not used; sub-pictures come from subtitle files.
        out.EncodingNeeded = false;
        break;
      case AVMEDIA_TYPE_VIDEO: {
        if (!out.Encoder) return -9;
        ComputeBands(static_cast<float>(in.File->DisplayAspect()));
        const TAvEncoderSettings& s = m_settings;
        out.Encoder->bit_rate = s.videoBitRate;
        // The library's field is a plain int, so a larger tolerance is cut to its range and not
        // wrapped.
        out.Encoder->bit_rate_tolerance = static_cast<int>(std::min<int64_t>(s.bitRateTolerance, INT32_MAX));
        out.PadTop = s.padTop;
        out.PadBottom = s.padBottom;
        out.PadLeft = s.padLeft;
        out.PadRight = s.padRight;
        out.Turn = in.Stream->index == in.File->MainVideoStream() ? in.File->Turn() : 0;
        // A quarter turn swaps width and height, so the comparison with the output size has to use
        // the turned measures.
        const bool sideways = out.Turn == 90 || out.Turn == 270;
        const int srcW = sideways ? in.Stream->codecpar->height : in.Stream->codecpar->width;
        const int srcH = sideways ? in.Stream->codecpar->width : in.Stream->codecpar->height;
        const bool padded = s.padTop || s.padBottom || s.padLeft || s.padRight;
        out.ResamplePicture = out.PadPicture = false;
        // Three cases: a picture of the right size without bands goes through as it is; one that
        // fits exactly inside the bands is only padded, such as 720x448 with 64 lines above and
        // below for 576; the rest are scaled. The last two need the temporary picture.
        if (!(srcW == s.width && srcH == s.height && !padded)) {
          if (srcW + s.padLeft + s.padRight == s.width && srcH + s.padTop + s.padBottom == s.height)
            out.PadPicture = true;
          else
            out.ResamplePicture = true;
          if (!out.TemporaryPicture.AllocPicture(s.width, s.height, AV_PIX_FMT_YUV420P)) {
            LogF(TSeverity::EVT_ERROR, "Cannot allocate YUV420P picture of size (%dx%d)", s.width, s.height);
            return -6;
          }
        }
        if (padded)
          LogF(TSeverity::EVT_INFO, "Padded source image : Left %d, Top %d, Right %d, Bottom %d", s.padLeft,
               s.padTop, s.padRight, s.padBottom);
        out.EncodingNeeded = true;

        const AVRational converterRate{s.frameRateNum, s.frameRateDen};
        const AVRational rate = ChooseEncoderFrameRate(converterRate, Pal);
        // The time base is one picture, so the encoder's time stamps are plain picture numbers.
        // Much of the later timing relies on that.
        out.Encoder->time_base = AVRational{rate.den, rate.num};
        out.Encoder->framerate = rate;
        const double encoderRate = av_q2d(rate);
        const double target = Pal ? 25.0 : 29.97;
        const double sourceRate = av_q2d(converterRate);
        // Pulldown keeps the film rate in the encoder and stretches pictures by fields at the
        // multiplexer: 23.976 for NTSC and 24 for PAL qualify. The margin of 0.01 keeps a mere
        // difference in writing the rate from counting as a slower one.
        if (!Duplication && encoderRate < target && target - encoderRate > 0.01) {
          ts.VobuCollection().pulldown = true;
          out.Pulldown = std::make_unique<TPulldown>(target, encoderRate);
          LogF(TSeverity::EVT_INFO, "Video Stream #%d Pulldown : %.3f -> %.2f Fps", i, encoderRate, target);
        } else {
          // The flag is written in both branches, so a value from an earlier conversion does not
          // remain.
          ts.VobuCollection().pulldown = false;
          LogF(TSeverity::EVT_INFO, "Video Stream #%d framerate : %.2f Fps (source %.2f Fps), no pulldown", i, target,
               sourceRate);
        }
        // One picture in ticks, rounded to the nearest: 3600 at 25, 3003 at 29.97, and 3754 for
        // the 3753.75 of 23.976.
        out.FrameDuration = av_rescale_q(1, out.Encoder->time_base, kTicks);
        // A copy apart from the encoder: the multiplexing side goes on computing times from it
        // while ReopenVideoEncoder may be replacing the encoder on another thread.
        out.EncoderTimeBase = out.Encoder->time_base;
        out.HasEncoder = true;
        break;
      }
      default:
        LogF(TSeverity::EVT_ERROR, "unknown output stream #%d with type %d", i, static_cast<int>(out.Type));
        return -7;
    }
  }
  return 0;
}

// Opens the decoders first and the encoders in a second pass, so no encoder is opened when the
// video turns out not to be decodable. A codec without a decoder costs only its stream; a decoder
// or encoder that fails to open ends the job.
int AvConverter::OpenCodecs() {
  m_decoders.clear();
  // The list runs parallel to the outputs; copied, discarded and subtitle streams keep a null
  // entry, which the readers check.
  m_decoders.resize(static_cast<size_t>(m_outputStreams.Count()));
  bool decodableVideo = false;
  for (int32_t i = 0; i < m_outputStreams.Count(); ++i) {
    TAVOutputStream& out = *m_outputStreams[i];
    TAV_Input_Stream& in = *out.InputStream;
    if (out.Discarded || !out.EncodingNeeded) continue;
    auto decoder = CreateAvDecoder(*in.Stream->codecpar, in.Stream->time_base);
    if (!decoder) {
      LogF(TSeverity::EVT_WARNING, "Unsupported decoder (id=%d) for input stream #%d.%d, discarding stream",
           static_cast<int>(in.Stream->codecpar->codec_id), in.FileIndex, in.Stream->index);
      // Its output is discarded as well, so the interleaver does not wait for it.
      in.Discard = true;
      out.Discarded = true;
      out.Descriptor.discarded = true;
      continue;
    }
    // Threads and workarounds must be set before the decoder is opened, as the library reads the
    // thread count while opening.
    decoder->Context()->thread_count = MachineThreadCount(m_settings.decoderThreads);
    decoder->Context()->workaround_bugs = m_settings.bugWorkaround;
    if (decoder->Open() < 0) {
      LogF(TSeverity::EVT_ERROR, "Error while opening decoder for stream #%d.%d", in.FileIndex, in.Stream->index);
      return -12;
    }
    in.DecoderOpen = true;
    if (out.Type == AVMEDIA_TYPE_VIDEO) decodableVideo = true;
    m_decoders[static_cast<size_t>(i)] = std::move(decoder);
  }
  if (!decodableVideo) {
    LogF(TSeverity::EVT_ERROR, "No decodable video stream found. Can't convert.");
    return -12;
  }

  for (int32_t i = 0; i < m_outputStreams.Count(); ++i) {
    TAVOutputStream& out = *m_outputStreams[i];
    TAV_Input_Stream& in = *out.InputStream;
    if (out.Discarded) continue;
    if (out.Copy) {
      std::string description;
      in.File->StreamDescription(in.Stream->index, description);
      LogF(TSeverity::EVT_INFO, "Output Stream#%d - %s (Copy)", i, description);
      continue;
    }
    if (!out.EncodingNeeded) {
      if (out.Type == AVMEDIA_TYPE_SUBTITLE)
        LogF(TSeverity::EVT_INFO, "Output Stream#%d - External subtitle (%s)", i, out.Descriptor.language);
      continue;
    }
    if (!out.Encoder) {
      LogF(TSeverity::EVT_ERROR, "Unsupported encoder for output stream #%d", i);
      return -9;
    }
    if (avcodec_open2(out.Encoder.get(), out.Encoder->codec, nullptr) < 0) {
      LogF(TSeverity::EVT_ERROR,
           "Error while opening encoder for stream #%d - maybe incorrect parameters such as bit_rate, frame_rate, "
           "frame_rate_base, width or height",
           i);
      return -10;
    }
    // From here on a flush is allowed to drain this encoder, and CloseStreams warns if it produced
    // nothing.
    out.EncoderOpen = true;
    LogF(TSeverity::EVT_INFO, "Output Stream#%d - %s", i, CodecContextDescription(out.Encoder.get(), true));
  }
  return 0;
}

// Converts the current titleset from set-up to trailer and returns 0 or a negative code.
// OpenOutput must have succeeded before. The closer below releases the streams on every way out,
// exceptions included, so another conversion needs OpenOutput again.
int AvConverter::ConvertTitleset(int index) {
  (void)index;
  struct TCloser {
    AvConverter* self;
    ~TCloser() { self->CloseStreams(); }
  } closer{this};

  // The counters belong to one titleset; left standing, old values would spoil the bit rate, the
  // discontinuity matching and the chapter starts of the next.
  DuplicatedFrames = DroppedFrames = 0;
  m_lastWorkBytesRead = 0;
  m_encodedSourceBytes = 0;
  EncodedVideoBytes = 0;
  TotalVideoTicks = 0;
  DiscontinuityCount = 0;
  FirstGap = 0;
  LatestSubPictureEnd = 0;
  GopFieldCount = 0;
  StartTime = NowAsDateTime();
  if (!m_mux || !m_currentTitleset) return -13;
  Tav_titleset& ts = *m_currentTitleset;

  if (!m_encoded.get() || !m_audioFrame.get() || !m_silence.get()) {
    LogF(TSeverity::EVT_ERROR, "can't allocate audio frame buffer");
    return -3;
  }
  if (int result = SetUpStreams(); result != 0) return result;
  if (int result = OpenCodecs(); result != 0) return result;

  // The order matters: delays and ids are settled after OpenCodecs has made its last discards, and
  // AlignDelaysToPictures needs the encoder's time base from SetUpStreams. All of it comes before
  // the delays are added to the sync offsets below.
  ts.AlignStreamDelays();
  AlignDelaysToPictures();
  ts.AssignStreamIds();
  for (int32_t f = 0; f < ts.FileCount(); ++f) ts.File(f)->Chapters().Prepare();

  m_descriptors.clear();
  for (int32_t i = 0; i < m_outputStreams.Count(); ++i) {
    TAVOutputStream& out = *m_outputStreams[i];
    TAV_Input_Stream& in = *out.InputStream;
    if (in.Discard && !out.Discarded) {
      out.Discarded = true;
      out.Descriptor.discarded = true;
    }
    out.Descriptor.dvdId = in.DvdStreamId;
    if (!in.Discard) {
      // From here the delay is part of the sync offset; changing the input's delay later no longer
      // moves the stream.
      out.SyncOffset += in.Delay;
      // The start in ticks: an offset of 2000000 µs becomes 180000.
      if (in.IsSubPicture()) in.SubPictureStart = out.SyncOffset * 9 / 100;
    }
    LogF(TSeverity::EVT_INFO, "Stream #%d Sync. delay : %3.2f ms", i, double(out.SyncOffset) / 1000.0);
    // This is a copy for the header, so the discard mark and the id have to be set before it is
    // taken.
    m_descriptors.push_back(out.Descriptor);
  }

  m_parameters.videoDurationUs = ts.VideoDuration();
  // The header has to go out before the loops below can send the first packet.
  if (m_mux->WriteHeader(m_parameters, m_descriptors, *m_sink) < 0) {
    LogF(TSeverity::EVT_ERROR, "Could not write header for output file (incorrect codec paramters?)");
    return -13;
  }

  m_chunked.StartTitleset();
  VideoChunks = 0;
  ReencodedChunks = 0;
  if (Chunked()) m_chunked.AssignTimelines();
  if (Pipelined && Chunked()) {
    m_chunked.RunChunkedStages();
  } else if (Pipelined) {
    RunStages();
  } else {
    RunPacketLoop(OnWorker());
    // Without stages a chunk may still be open when the packets run out, and it is closed here
    // before the titleset ends.
    if (m_chunked.ChunkOpen()) m_chunked.EndChunk(nullptr);
  }
  m_chunked.EndTitleset();
  // An aborted run comes here as well: it gets its trailer and returns 0, so the caller has to
  // look at AbortFlag to tell the difference.
  m_mux->WriteTrailer();
  return 0;
}

// Reads packets until the sources run out, the job is aborted or another stage fails. Before
// decoding it keeps the clock of the stream, on which the discontinuity check and the audio gap
// repair depend.
void AvConverter::RunPacketLoop(bool pausable) {
  Tav_titleset& ts = *m_currentTitleset;
  TAvPacket packet;
  while (!AbortFlag && !m_stagesFailed) {
    if (pausable) HoldWhilePaused();
    // The abort may have come during the pause, so it is checked again before more is read.
    if (AbortFlag) break;
    bool fileEnded = false;
    TAV_Input_Stream* in = ts.ReadPacket(packet.get(), fileEnded);
    if (!in) break;
    // The end of one file is not the end of the run: what its decoders and encoder still hold is
    // brought out, and reading goes on with the next file.
    if (fileEnded) {
      EndOfFile(in->FileIndex);
      packet.Unref();
      continue;
    }
    TAVOutputStream& out = *m_outputStreams[in->Index()];
    // Sub-pictures, packets without a decoding time and packets marked for discarding do not move
    // the clock.
    if (!in->IsSubPicture() && in->LastDts != AV_TIME_NONE && !(packet->flags & AV_PKT_FLAG_DISCARD)) {
      const int64_t dts = in->LastDts, duration = in->LastDuration;
      // The distance between the decoding time found and the one the previous packet led to
      // expect; the first packet has nothing to compare with and gets zero.
      int64_t gap = in->ExpectedNextDts != AV_TIME_NONE ? dts - in->ExpectedNextDts : 0;
      if (gap > kDiscontinuityLimit) {
        in->Gap = gap;
        ++in->DiscontinuityCount;
        // The first stream to reach a break sets its size for the others, which recognise it by
        // the number of breaks they have counted themselves.
        if (DiscontinuityCount < in->DiscontinuityCount) {
          ++DiscontinuityCount;
          FirstGap = gap;
          LogF(TSeverity::EVT_WARNING,
               "Discontinuity #%d in stream#%d: %s of gap. This is frequent from TV source (ADVs time)",
               DiscontinuityCount, in->Index(), MicrosecondsToTimeText(gap));
        } else {
          LogF(TSeverity::EVT_WARNING, "Discontinuity #%d in stream#%d: %s of gap, %.1f ms of gap delta",
               DiscontinuityCount, in->Index(), MicrosecondsToTimeText(gap), double(gap - FirstGap) / 1000.0);
          // The streams have to move by the same amount or they would drift apart: if the video
          // jumps by 20.00 s and the sound by 20.01 s, both are moved by 20.00 s and the sound
          // keeps the remaining 10 ms.
          gap = FirstGap;
        }
        // The break is taken out of the output time and counted as already decoded; without the
        // second step DecodeFrames would take it for lost sound and fill it with silence.
        out.SyncOffset -= gap;
        in->DecodedTime += gap;
      }
      if (in->ExpectedNextDts == AV_TIME_NONE || dts >= in->ExpectedNextDts) {
        in->ExpectedNextDts = dts + duration;
      } else {
        // A packet earlier than expected does not pull the clock back: with 100 expected, a
        // duration of 40 and a packet at 80, the next expected time is 140.
        in->ExpectedNextDts += duration;
        // A packet early by more than one duration but less than two corrects the clock by what
        // exceeds one: in the same example a packet at 50 has a gap of -50, and 140 becomes 130.
        if (gap < -duration && std::llabs(gap + duration) < duration) in->ExpectedNextDts += gap + duration;
      }
      // The end of this packet counted from the stream's first decoding time; DecodeFrames
      // compares it with the sound decoded so far.
      in->Position = dts - in->FirstDts + duration;
    }
    if (!DecodePacket(in, packet.get()))
      LogF(TSeverity::EVT_WARNING, "Error while decoding stream #%d.%d", in->FileIndex, in->Stream->index);
    packet.Unref();
  }

}

// ---- the stages ---------------------------------------------------------------------------------
// A one-thread run hands every packet and picture on at once; the pipeline queues them. The
// multiplexer stage takes the items in the order they were made, and for a picture it waits for the
// encoder's packets, so the multiplexer sees exactly the one-thread order.

void AvConverter::Submit(std::unique_ptr<TPendingPacket> packet) {
  TStageItem item;
  item.packet = std::move(packet);
  if (m_toMux)
    m_toMux->Push(std::move(item));  // refused only when the stages stop
  else if (m_chunked.Warming())
    m_chunked.Hold(std::move(item));  // written after the warming chunk's first pictures
  else
    Emit(item);
}

void AvConverter::Submit(std::shared_ptr<TVideoWork> work) {
  if (Chunked()) {
    m_chunked.SubmitChunked(std::move(work));
    return;
  }
  if (!m_toMux) {
    // Without queues the picture is encoded and written at once, through the same two steps that
    // the stages run separately.
    EncodeVideo(*work);
    EmitVideo(*work);
    return;
  }
  // The multiplexer's queue first: the encoder's results are taken in its order.
  TStageItem item;
  // Both queues get the same object, and the multiplexing stage compares the pointers to check the
  // order.
  item.video = work;
  // When the multiplexer's queue refuses the item the stages are stopping, and the encoder must
  // not get a picture whose result nobody would take.
  if (m_toMux->Push(std::move(item))) m_toEncoder->Push(std::move(work));
}

void AvConverter::Emit(TStageItem& item) {
  if (item.video) {
    EmitVideo(*item.video);
    return;
  }
  TPendingPacket& pending = *item.packet;
  // The chapter is read here and not when the packet was made, because WriteVideoPacket moves the
  // chapter on in the order of multiplexing; read earlier, sound could carry the number of the
  // previous chapter.
  pending.side.chapter = static_cast<uint8_t>(pending.chapters->CurrentNumber());
  // The span and the side information point into the pending packet, which its owner keeps alive
  // for the whole call.
  pending.packet.data = std::span<const uint8_t>(pending.payload.data(), pending.payload.size());
  pending.packet.sideInfo = &pending.side;
  WriteMuxPacket(pending.packet);
}

// Runs reading and decoding on one thread, video encoding on a second, and multiplexing on the
// calling thread. The queues are declared before the threads that use them and are bounded, so a
// fast stage waits for a slow one.
void AvConverter::RunStages() {
  TBoundedQueue<TStageItem> toMux(kItemsToMux);
  TBoundedQueue<std::shared_ptr<TVideoWork>> toEncoder(kPicturesToEncoder), fromEncoder(kPicturesToEncoder);
  m_stagesFailed = false;
  // When one stage fails, the three queues are cancelled together, since a stage blocked on a full
  // or empty queue would otherwise not notice.
  TStageThreads stages([&] {
    m_stagesFailed = true;
    toMux.Cancel();
    toEncoder.Cancel();
    fromEncoder.Cancel();
  });
  // The members point at queues local to this call and are cleared on leaving, so that Submit goes
  // back to the direct way.
  struct TDetach {
    AvConverter* self;
    ~TDetach() { self->m_toMux = nullptr, self->m_toEncoder = nullptr; }
  } detach{this};
  m_toMux = &toMux;
  m_toEncoder = &toEncoder;
  // Asked on the calling thread and handed on, because the stages run on threads of their own.
  const bool pausable = OnWorker();
  stages.Run([&, pausable] {
    StageStarted(pausable);
    // Closing in a destructor covers exceptions too: the encoder and the multiplexer still learn
    // that nothing more is coming.
    struct TEnd {
      AvConverter* self;
      TBoundedQueue<TStageItem>& toMux;
      TBoundedQueue<std::shared_ptr<TVideoWork>>& toEncoder;
      ~TEnd() {
        toEncoder.Close();
        toMux.Close();
        self->StageEnded();
      }
    } end{this, toMux, toEncoder};
    RunPacketLoop(pausable);
  });
  stages.Run([&, pausable] {
    StageStarted(pausable);
    struct TEnd {
      AvConverter* self;
      TBoundedQueue<std::shared_ptr<TVideoWork>>& fromEncoder;
      // The multiplexing stage may be waiting here for a picture, so the queue is closed however
      // this stage ends.
      ~TEnd() {
        fromEncoder.Close();
        self->StageEnded();
      }
    } end{this, fromEncoder};
    std::shared_ptr<TVideoWork> work;
    while (toEncoder.Pop(work)) {
      EncodeVideo(*work);
      // A refused result means the stages are stopping, and encoding more would be wasted.
      if (!fromEncoder.Push(std::move(work))) break;
    }
  });
  try {
    TStageItem item;
    while (toMux.Pop(item)) {
      if (item.video) {
        std::shared_ptr<TVideoWork> encoded;
        // Waits for the encoder to finish the picture that is next in multiplexing order; sound
        // behind it stays in the queue meanwhile, which keeps the one-thread order.
        if (!fromEncoder.Pop(encoded)) break;
        if (encoded != item.video) throw EOrvAssertion("the video encoder's results are out of order", __FILE__, __LINE__);
      }
      Emit(item);
      // Lets go of the packet or picture before waiting for the next item, so its memory is not
      // held during the wait.
      item = TStageItem{};
    }
  } catch (...) {
    // The failure is handed over to stop the other stages, which must still be joined before the
    // local queues disappear.
    stages.Fail(std::current_exception());
  }
  stages.Join();
}

// A log function for the titlesets and the multiplexer that lets one thread in at a time. OnLog is
// looked up at each call, so a handler set or removed later counts; the function must not be used
// after this object is gone.
TLogEvent AvConverter::SerializedLog() {
  return [this](const void* sender, TSeverity severity, std::string_view fmt, std::span<const TFormatArg> args) {
    std::lock_guard lock(m_logLock);
    if (OnLog) OnLog(sender, severity, fmt, args);
  };
}

void AvConverter::AlignDelaysToPictures() {
  for (int32_t i = 0; i < m_outputStreams.Count(); ++i) {
    const TAVOutputStream& out = *m_outputStreams[i];
    // Only the first kept video stream with an encoder decides; the function returns after it.
    if (out.Type != AVMEDIA_TYPE_VIDEO || out.Discarded || !out.Encoder) continue;
    const int64_t delay = out.InputStream->Delay;
    const AVRational tb = out.Encoder->time_base;
    if (delay <= 0 || tb.num <= 0 || tb.den <= 0) return;
    // Pictures can only be delayed by whole pictures: a video delay between two of them is made
    // whole by delaying every stream by the rest, so that sound keeps its distance to the picture.
    const int64_t pictures = av_rescale_rnd(delay, tb.den, int64_t(tb.num) * 1000000, AV_ROUND_UP);
    // Both steps round up. A delay of 50000 µs at 25 pictures a second is 1.25 pictures, so 2,
    // which last 80000 µs; the remaining 30000 µs are added to every stream.
    const int64_t rest = av_rescale_rnd(pictures, int64_t(tb.num) * 1000000, tb.den, AV_ROUND_UP) - delay;
    if (rest <= 0) return;
    Tav_titleset& ts = *m_currentTitleset;
    for (int32_t k = 0; k < ts.StreamCount(); ++k) ts.InputStream(k)->Delay += rest;
    return;
  }
}

// Brings out what is still held for one file, in the order of the data's path: DTS FIFO, decoder,
// held picture, encoder. Each step can feed the next, so the encoder is drained last.
void AvConverter::EndOfFile(int32_t fileIndex) {
  for (int32_t i = 0; i < m_outputStreams.Count(); ++i) {
    TAVOutputStream& out = *m_outputStreams[i];
    TAV_Input_Stream& in = *out.InputStream;
    if (in.FileIndex != fileIndex || out.Discarded) continue;
    if (out.DtsFifo) DrainDtsFifo(out);
    TAvDecoder* decoder = m_decoders.empty() ? nullptr : m_decoders[static_cast<size_t>(i)].get();
    if (decoder && decoder->IsOpen() && out.EncodingNeeded) {
      // The null packet makes the decoder give up the frames it holds back. After that it takes no
      // packets until it is flushed.
      DecodeFrames(in, out, nullptr);
      decoder->Flush();
    }
    if (out.ChunksDecode) TakeTimelinePictures(in, out, nullptr);
    if (out.Type == AVMEDIA_TYPE_VIDEO && out.HasEncoder) {
      // The last picture has no successor to end it, so its length comes from its own duration.
      ShowLastPicture(in, out);
      FlushVideo(out);
    }
  }
}

// Releases everything tied to the current output. It may be called when nothing is open, as Reset,
// the destructor and OpenOutput do.
void AvConverter::CloseStreams() {
  m_sink.reset();
  for (int32_t i = 0; i < m_outputStreams.Count(); ++i) {
    TAVOutputStream& out = *m_outputStreams[i];
    // An encoder that was opened but wrote nothing is the sign of a stream missing from the
    // result. It has to be checked before the outputs are cleared.
    if (out.EncoderOpen && out.FrameCount == 0)
      LogF(TSeverity::EVT_WARNING, "Stream #%d has produced NO data (empty). Result may miss some stream(s).", i);
    // The input belongs to the titleset and outlives the output, so its mark is taken back here.
    if (out.InputStream) out.InputStream->DecoderOpen = false;
  }
  m_decoders.clear();
  m_outputStreams.Clear();
  m_descriptors.clear();
  m_mux.reset();
}

// ---- decoding ---------------------------------------------------------------------------------

bool AvConverter::DecodePacket(TAV_Input_Stream* input, AVPacket* packet) {
  // Packets with nothing to do count as success; false is left for a decoder that refuses the
  // data.
  if (!input || !packet || packet->size <= 0) return true;
  if (input->Index() < 0 || input->Index() >= m_outputStreams.Count()) return true;
  TAVOutputStream& out = *m_outputStreams[input->Index()];
  if (out.Discarded) return true;
  if (out.Copy) {
    if (out.DtsFifo) {
      out.DtsFifo->Push(packet->data, static_cast<size_t>(packet->size));
      // At most one frame is taken per packet; whatever else the FIFO holds waits for later
      // packets or for DrainDtsFifo.
      if (out.DtsFifo->PopFrame(m_dtsFrame)) WritePassThrough(*input, out, m_dtsFrame.data(), m_dtsFrame.size(), true);
    } else {
      WritePassThrough(*input, out, packet->data, static_cast<size_t>(packet->size), false);
    }
    return true;
  }
  if (!out.EncodingNeeded) return true;
  // When the chunks decode the pictures themselves, the packet serves only to tell which pictures
  // are due.
  if (out.ChunksDecode) {
    TakeTimelinePictures(*input, out, packet);
    return true;
  }
  return DecodeFrames(*input, out, packet);
}

// Sends one packet, or null to drain, and passes on the frames that come out. Sound goes through
// gap repair and silence into the encoder, pictures into TakePicture.
bool AvConverter::DecodeFrames(TAV_Input_Stream& in, TAVOutputStream& out, const AVPacket* packet) {
  TAvDecoder* decoder = m_decoders.empty() ? nullptr : m_decoders[static_cast<size_t>(in.Index())].get();
  if (!decoder || !decoder->IsOpen()) return true;
  int sent = decoder->SendPacket(packet);
  if (sent < 0 && sent != AVERROR(EAGAIN) && sent != AVERROR_EOF) return false;
  // The frames are gathered first, because the gap check below needs the time of all the sound
  // this packet gave before any of it is encoded.
  std::vector<TAvFrame> frames;
  for (;;) {
    TAvFrame frame;
    const int got = decoder->ReceiveFrame(frame.get());
    if (got < 0) break;
    frames.push_back(std::move(frame));
  }
  if (out.Type == AVMEDIA_TYPE_AUDIO) {
    for (const TAvFrame& frame : frames) {
      if (!in.AudioStarted) PlaceFirstSamples(in, out, frame.get());
      in.AddDecodedSamples(frame->nb_samples, frame->sample_rate > 0 ? frame->sample_rate : 48000);
    }
    // Compares the end of the packet with the sound decoded so far: at 1000000 against 960000 µs,
    // 40 ms are missing and become silence before these frames. Draining is left out, as it has no
    // packet with a new position.
    if (packet && in.Position - in.DecodedTime > kAudioGapLimit &&
        !IsWindowsMediaAudio(in.Stream->codecpar->codec_id)) {
      const int64_t gap = in.Position - in.DecodedTime;
      in.DecodedTime = in.Position;
      LogF(TSeverity::EVT_INFO, "Audio discontinuity fixed at %.2f ms: %.2f ms added", double(in.LastDts) / 1000.0,
           double(gap) / 1000.0);
      // For encoded sound the sync offset is silence still owed: it is added here and paid off by
      // InsertSilence.
      out.SyncOffset += gap;
    }
    for (const TAvFrame& frame : frames) {
      // Only the first frame finds something to fill, because the offset is zero afterwards.
      InsertSilence(out);
      EncodeAudio(in, out, frame.get());
    }
  } else if (out.Type == AVMEDIA_TYPE_VIDEO) {
    for (TAvFrame& frame : frames) TakePicture(in, out, frame);
  }
  return true;
}

// Turns the distance between the first decoding time and the first decoded samples into silence.
// With the first time at 0 and samples starting 1024 later at 48 kHz, that is 21333 µs.
void AvConverter::PlaceFirstSamples(TAV_Input_Stream& in, TAVOutputStream& out, const AVFrame* frame) {
  in.AudioStarted = true;
  const int64_t ts = frame->best_effort_timestamp;
  // INT64_MAX stands for a first decoding time not yet known.
  if (ts == AV_NOPTS_VALUE || in.FirstDts == INT64_MAX) return;
  // Samples the decoder drops at the start (an encoder's priming) leave the first sound later than
  // the stream's first time stamp: that distance is silence, however short.
  const int64_t lead = av_rescale_q(ts, in.Stream->time_base, AV_TIME_BASE_Q) - in.FirstDts;
  if (lead <= 0 || lead > kDiscontinuityLimit) return;
  out.SyncOffset += lead;
  // Counted as decoded as well, otherwise the gap check would fill the same distance a second
  // time.
  in.DecodedTime += lead;
}

TPictureStart AvConverter::PictureStart(TAV_Input_Stream& in, const TAVOutputStream& out, const AVFrame& frame) {
  const int64_t ts = frame.best_effort_timestamp;
  TPictureStart start;
  if (ts == AV_NOPTS_VALUE) {
    // Without a time stamp the picture follows the one before it.
    start = out.HeldStart;
    // The time follows from the held picture's own duration if there is one, otherwise from the
    // frame duration of the file.
    if (HoldsPicture(out) && out.HeldDuration > 0)
      start = PictureStartAfter(start, out.HeldDuration, in.Stream->time_base);
    else
      start.offset += in.File->FrameDuration();
    return start;
  }
  // Times are counted from the start of the stream, or from the first picture if that lies before
  // it, so the first picture does not start below zero.
  if (in.PictureOrigin == AV_NOPTS_VALUE)
    in.PictureOrigin = in.Stream->start_time != AV_NOPTS_VALUE ? std::min(in.Stream->start_time, ts) : ts;
  start.ticks = ts - in.PictureOrigin;
  start.timeBase = in.Stream->time_base;
  // The offset in microseconds is kept beside the ticks of the stream and not added to them, since
  // the two have different units.
  start.offset = out.SyncOffset;
  return OnPictureGrid(start, in.Stream->r_frame_rate);
}

// Works one picture behind: how long a picture is shown is known only once the next one starts, so
// the held picture goes out here and the new one takes its place.
void AvConverter::TakePicture(TAV_Input_Stream& in, TAVOutputStream& out, TAvFrame& frame, int64_t sourcePicture) {
  const TPictureStart start = PictureStart(in, out, *frame.get());
  if (HoldsPicture(out)) {
    // The count runs from the output's own total, so rounding does not add up. If 10 pictures are
    // out and PicturesBefore gives 12, the held picture is shown twice; if it gives 10, it is
    // dropped.
    const int64_t shown = PicturesBefore(start, out.EncoderTimeBase) - out.NextFrame;
    OutputVideoFrame(in, out, out.HeldPicture.get(), shown);
  }
  // The picture's own time, not the last packet read: a decoder that holds pictures back (B
  // pictures) must not make the first ones look late.
  const AVRational tb = in.Stream->time_base;
  in.Position = av_rescale_q(start.ticks, tb, AV_TIME_BASE_Q) +
                (frame->pkt_duration > 0 ? av_rescale_q(frame->pkt_duration, tb, AV_TIME_BASE_Q) : in.File->FrameDuration());
  // The held values change only now, as PictureStart and OutputVideoFrame above still needed those
  // of the previous picture.
  out.HeldStart = start;
  out.HeldDuration = frame->pkt_duration > 0 ? frame->pkt_duration : 0;
  out.HeldPicture = std::move(frame);
  out.HeldSourcePicture = sourcePicture;
}

// Stands in for the decoder when chunks decode: a packet marks its picture as read, and pictures
// go out in display order as far as their packets are in. For packets in the order 0, 3, 1, 2,
// picture 0 goes out at once, 3 waits, 1 follows with its packet, and the last packet releases 2
// and 3.
void AvConverter::TakeTimelinePictures(TAV_Input_Stream& in, TAVOutputStream& out, const AVPacket* packet) {
  const TSourceTimeline& timeline = *out.Timeline;
  const int64_t count = int64_t(timeline.pictures.size());
  if (packet) {
    const int64_t index = packet->pts != AV_NOPTS_VALUE ? timeline.IndexOf(packet->pts) : -1;
    // A time stamp that is missing, unknown to the timeline or seen twice means the file no longer
    // matches the timeline the chunks were planned on, so going on would pair the wrong pictures.
    if (index < 0 || out.TimelineRead[size_t(index)])
      throw EOrvError::Fmt("The video packets of \"%s\" are not the ones read before", in.File->FileName());
    out.TimelineRead[size_t(index)] = true;
  }
  // The decoder puts its pictures out in the order of their times, each once its packet is in.
  for (int64_t& next = out.NextTimelinePicture; next < count && (!packet || out.TimelineRead[size_t(next)]); ++next) {
    // With a packet the loop stops before an unread picture, so this can only be met at the end of
    // the file, when a picture's packet did not come.
    if (!out.TimelineRead[size_t(next)])
      throw EOrvError::Fmt("The video packets of \"%s\" are not the ones read before", in.File->FileName());
    TAvFrame picture;  // its times only: the chunk that encodes it decodes it
    picture->best_effort_timestamp = timeline.pictures[size_t(next)].pts;
    picture->pkt_duration = timeline.pictures[size_t(next)].duration;
    TakePicture(in, out, picture, next);
  }
}

// Ends the held picture by its own duration, or by the file's frame duration, and sends it out for
// the time up to there.
void AvConverter::ShowLastPicture(TAV_Input_Stream& in, TAVOutputStream& out) {
  if (!HoldsPicture(out)) return;
  TPictureStart end = out.HeldStart;
  if (out.HeldDuration > 0)
    end = PictureStartAfter(end, out.HeldDuration, in.Stream->time_base);
  else
    end.offset += in.File->FrameDuration();
  OutputVideoFrame(in, out, out.HeldPicture.get(), PicturesBefore(end, out.EncoderTimeBase) - out.NextFrame);
  // Both signs of a held picture are cleared, so that the next file's first picture does not send
  // this one out again.
  out.HeldPicture.Unref();
  out.HeldSourcePicture = -1;
}

// ---- passed-through audio ---------------------------------------------------------------------

void AvConverter::WritePassThrough(TAV_Input_Stream& in, TAVOutputStream& out, const uint8_t* data, size_t size,
                                   bool dtsFrame) {
  TDvdMuxPacket p;
  if (dtsFrame) {
    // DTS is timed by counting frames: NextFrame holds ticks here, 960 for each frame of 512
    // samples. The same field holds microseconds for encoded sound and pictures for video.
    p.pts = out.SyncOffset * 9 / 100 + out.NextFrame;
    out.NextFrame += kDtsFrameTicks;
    p.duration = static_cast<int32_t>(kDtsFrameTicks);
  } else {
    // Other copied sound keeps its source times, counted from the first one and moved by the sync
    // offset: 32000 µs after the start with no offset is 2880.
    p.pts = (in.LastDts + out.SyncOffset - in.FirstDts) * 9 / 100;
    p.duration = static_cast<int32_t>(in.LastDuration * 9 / 100);
  }
  SubmitAudioPacket(in, out, data, size, p.pts + PresentationDelayTicks(), p.duration);
  ++out.FrameCount;
}

void AvConverter::SubmitAudioPacket(TAV_Input_Stream& in, TAVOutputStream& out, const uint8_t* data, size_t size,
                                    int64_t pts, int64_t duration) {
  auto pending = std::make_unique<TPendingPacket>();
  pending->side.kind = TDvdPacketKind::Audio;
  pending->side.streamId = in.DvdStreamId;
  pending->side.fileId = in.File->FileId();
  pending->chapters = &in.File->Chapters();
  // The bytes are copied, because the caller's packet is reused while this one may still wait in a
  // queue.
  pending->payload.assign(data, data + size);
  TDvdMuxPacket& p = pending->packet;
  // Sound is not reordered, so it is decoded and presented at the same time.
  p.pts = p.dts = pts;
  p.duration = static_cast<int32_t>(duration);
  p.key = true;
  p.streamIndex = out.Index;
  Submit(std::move(pending));
}

void AvConverter::DrainDtsFifo(TAVOutputStream& out) {
  while (out.DtsFifo->PopFrame(m_dtsFrame))
    WritePassThrough(*out.InputStream, out, m_dtsFrame.data(), m_dtsFrame.size(), true);
}

void AvConverter::WriteMuxPacket(TDvdMuxPacket& packet) {
  m_mux->WritePacket(packet);
  if (packet.streamIndex >= 0 && packet.streamIndex < m_outputStreams.Count())
    m_outputStreams[packet.streamIndex]->BytesWritten += static_cast<int64_t>(packet.data.size());
}

// ---- audio ------------------------------------------------------------------------------------

namespace {

// Encodes every whole frame waiting in the FIFO, stamped with the samples sent before it.
void EncodeFifoFrames(AVCodecContext* encoder, AVAudioFifo* fifo, AVFrame* frame, AVPacket* packet,
                      int64_t& samplesSent, const std::function<void(AVPacket*)>& deliver) {
  // A rest smaller than one frame stays in the FIFO until more sound arrives.
  const int frameSize = encoder->frame_size;
  while (av_audio_fifo_size(fifo) >= frameSize) {
    av_frame_unref(frame);
    frame->nb_samples = frameSize;
    frame->format = encoder->sample_fmt;
    frame->sample_rate = encoder->sample_rate;
    av_channel_layout_copy(&frame->ch_layout, &encoder->ch_layout);
    if (av_frame_get_buffer(frame, 0) < 0) return;
    av_audio_fifo_read(fifo, reinterpret_cast<void**>(frame->data), frameSize);
    // Counting in samples makes the time stamps follow on without rounding: with frames of 1536
    // they are 0, 1536, 3072.
    frame->pts = samplesSent;
    samplesSent += frameSize;
    if (avcodec_send_frame(encoder, frame) < 0) return;
    while (avcodec_receive_packet(encoder, packet) >= 0) {
      deliver(packet);
      av_packet_unref(packet);
    }
  }
}

}  // namespace

// Resamples the frame into the FIFO and encodes what makes whole frames. InsertSilence passes null
// to encode what the FIFO already holds. Failures skip the samples and still return 0.
int AvConverter::EncodeAudio(TAV_Input_Stream& in, TAVOutputStream& out, const AVFrame* samples) {
  AVCodecContext* enc = out.Encoder.get();
  // A frame size of zero would keep the loop over the FIFO running for ever, so such an encoder is
  // not used.
  if (!enc || !out.AudioFifo || enc->frame_size < 2) return 0;
  if (samples && samples->nb_samples > 0) {
    const AVSampleFormat format = static_cast<AVSampleFormat>(samples->format);
    // The decoded format may differ from what the container said or change midway; the resampler
    // is then set up again before the samples are touched.
    if (format != out.ResamplerInFormat || samples->sample_rate != out.ResamplerInRate ||
        av_channel_layout_compare(&samples->ch_layout, &out.ResamplerInLayout) != 0) {
      AVChannelLayout inLayout{};
      if (samples->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC)
        av_channel_layout_copy(&inLayout, &samples->ch_layout);
      else
        av_channel_layout_default(&inLayout, samples->ch_layout.nb_channels);
      const bool ok = out.AudioResampler.Setup(enc->ch_layout, AV_SAMPLE_FMT_FLTP, 48000, inLayout, format,
                                               samples->sample_rate);
      av_channel_layout_uninit(&out.ResamplerInLayout);
      // The layout of the samples themselves is remembered, not the default that may have replaced
      // it, because the next frame is compared with this one.
      av_channel_layout_copy(&out.ResamplerInLayout, &samples->ch_layout);
      out.ResamplerInFormat = format;
      out.ResamplerInRate = samples->sample_rate;
      av_channel_layout_uninit(&inLayout);
      if (!ok) {
        LogF(TSeverity::EVT_WARNING, "Cannot resample input audio %d channels, %d kb/s to output audio %d channels, %d kb/s",
             samples->ch_layout.nb_channels, samples->sample_rate, enc->ch_layout.nb_channels, 48000);
        return 0;
      }
    }
    if (!out.AudioResampler.IsSetUp()) return 0;
    const int bound = out.AudioResampler.OutputBound(samples->nb_samples);
    // The FIFO is enlarged by the most the resampler can deliver, so that the write below does not
    // fall short.
    if (av_audio_fifo_space(out.AudioFifo) < bound &&
        av_audio_fifo_realloc(out.AudioFifo, av_audio_fifo_size(out.AudioFifo) + bound) < 0)
      return 0;
    av_frame_unref(m_audioFrame.get());
    m_audioFrame->nb_samples = bound;
    m_audioFrame->format = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_copy(&m_audioFrame->ch_layout, &enc->ch_layout);
    if (av_frame_get_buffer(m_audioFrame.get(), 0) < 0) return 0;
    const int converted = out.AudioResampler.Convert(m_audioFrame->data, bound, samples->extended_data,
                                                     samples->nb_samples);
    if (converted > 0) av_audio_fifo_write(out.AudioFifo, reinterpret_cast<void**>(m_audioFrame->data), converted);
  }
  // The duration of a frame in ticks: 1536 samples at 48 kHz are 32000 µs, which makes 2880.
  const int64_t frameTicks = int64_t(enc->frame_size) * 1000000 / enc->sample_rate * 9 / 100;
  EncodeFifoFrames(enc, out.AudioFifo, m_audioFrame.get(), m_encoded.get(), out.SamplesSent, [&](AVPacket* pkt) {
    ++out.FrameCount;
    // The encoder's own time: the samples sent before the frame it coded.
    const int64_t pts =
        (pkt->pts != AV_NOPTS_VALUE ? av_rescale_q(pkt->pts, enc->time_base, kTicks) : out.NextFrame * 9 / 100) +
        PresentationDelayTicks();
    SubmitAudioPacket(in, out, pkt->data, static_cast<size_t>(pkt->size), pts, frameTicks);
    // NextFrame counts microseconds for encoded sound; it supplies the time when the encoder gives
    // a packet without one.
    out.NextFrame += int64_t(enc->frame_size) * 1000000 / enc->sample_rate;
  });
  return 0;
}

// Pays off a positive sync offset with zero samples ahead of the next sound. A negative offset, as
// a removed discontinuity leaves it, stays and is set off against later additions.
bool AvConverter::InsertSilence(TAVOutputStream& output) {
  AVCodecContext* enc = output.Encoder.get();
  if (!enc || !output.AudioFifo) return false;
  // From microseconds to samples: 40000 µs at 48 kHz are 1920.
  const int64_t samples = output.SyncOffset * enc->sample_rate / 1000000;
  if (samples <= 0) return false;
  const int channels = enc->ch_layout.nb_channels;
  // Long silence is written in pieces, for stereo 131072 / 4 = 32768 samples each, and encoded
  // after each piece so that the FIFO does not have to hold it whole.
  const int chunk = std::max(1, kSilenceChunk / (2 * channels));
  std::vector<float> zeros(static_cast<size_t>(chunk), 0.0f);
  // The planes of all channels point to the same zeros, which is enough because the FIFO only
  // reads from them.
  std::vector<void*> planes(static_cast<size_t>(channels), zeros.data());
  int64_t left = samples;
  while (left > 0) {
    const int n = static_cast<int>(std::min<int64_t>(left, chunk));
    if (av_audio_fifo_write(output.AudioFifo, planes.data(), n) < n) break;
    left -= n;
    EncodeAudio(*output.InputStream, output, nullptr);
  }
  // Cleared so that the same silence is not inserted before the next frame again.
  output.SyncOffset = 0;
  return true;
}

// ---- video ------------------------------------------------------------------------------------

bool AvConverter::PreparePicture(TAVOutputStream& out, AVFrame* picture, AVFrame*& encoded) {
  std::string_view failure;
  if (PrepareOutputPicture(out, m_settings, picture, encoded, failure)) return true;
  LogF(TSeverity::EVT_WARNING, failure);
  return false;
}

// A drained encoder takes no more pictures, so the next file gets a fresh one. Codec and time base
// are saved first, as the new context does not know them, and the time base is put back after the
// general configuration.
bool AvConverter::ReopenVideoEncoder(TAVOutputStream& out) {
  const AVCodec* codec = out.Encoder->codec;
  const AVRational tb = out.Encoder->time_base;
  TAvCodecContext fresh(codec);
  out.Encoder = std::move(fresh);
  ConfigureVideoEncoder(out);
  out.Encoder->time_base = tb;
  out.Encoder->framerate = AVRational{tb.den, tb.num};
  out.EncoderDrained = false;
  out.EncoderOpen = avcodec_open2(out.Encoder.get(), codec, nullptr) >= 0;
  return out.EncoderOpen;
}

// Gives an encoded picture its times, moves the group and chapter counters on, and writes it with
// the sub-pictures due by its end. Packets must come in coded order, since the decoding time rests
// on the number of pictures written before; `key` is set for a key picture and otherwise left
// alone.
void AvConverter::WriteVideoPacket(TAV_Input_Stream& in, TAVOutputStream& out, AVPacket* pkt, bool drained,
                                   bool& key) {
  const AVRational tb = out.EncoderTimeBase;
  // The encoder's time stamp is the picture's number in display order; without one, the coded
  // number has to do.
  const int64_t display = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : out.CodedPictures;
  const int pictureType = PictureTypeOf(pkt);
  int64_t dts, pts, duration, gopTime;
  int fields = 2;
  const bool isKey = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
  if (out.Pulldown) {
    TPulldown& pd = *out.Pulldown;
    const int64_t fd = pd.FrameDuration();
    // A picture decodes when the picture one place before it in coded order is shown (a B picture
    // as it is shown, an anchor while the previous anchor is shown): field counts in display order.
    dts = (out.PulldownDecodeFields + 2) * fd / 2;
    // The first picture adds two fields, and later ones add the fields of the picture one place
    // before them in the pattern, which leads to the next decoding time.
    out.PulldownDecodeFields += out.CodedPictures == 0 ? 2 : TPulldown::FieldsOf(pd.PatternEntry(out.CodedPictures - 1));
    // The bytes are changed in place, so this has to happen before the packet is handed to the
    // multiplexer.
    pd.PatchPicture(pkt->data, static_cast<size_t>(pkt->size));
    fields = pd.CurrentFields();
    // Half a frame per field: with a frame of 3003 ticks a picture of three fields lasts 4504.
    duration = fields * fd / 2;
    gopTime = fd * GopFieldCount / 2;
    // Displayed after the pictures before it in its group, counted from the group's first decoding.
    pts = (pd.GopStartFields() + pd.DisplayOffset() + 2) * fd / 2;
  } else {
    dts = av_rescale_q(out.CodedPictures, tb, kTicks);
    duration = out.FrameDuration;
    // Still measured from the previous key picture, as the number is updated below; for a key
    // picture this is the length of the group just ended.
    gopTime = av_rescale_q(out.CodedPictures - out.KeyPictureNumber, tb, kTicks);
  }
  ++out.FrameCount;
  bool evenBefore = false;
  if (isKey) {
    out.KeyPictureNumber = out.CodedPictures;
    // Must be read before the count restarts: a chapter may begin only where the group before it
    // ended on a whole frame.
    evenBefore = (GopFieldCount % 2) == 0;
    GopFieldCount = fields;
    key = true;
  } else {
    GopFieldCount += fields;
  }
  // The place in the group in display order. Say a key picture is coded as number 12 but displayed
  // as 14: its place is 2, and at 25 pictures a second it decodes at 43200 and shows at 15 * 3600
  // = 54000. The B picture displayed as 12 and coded as 13 has place 0 and shows at 46800, exactly
  // when it is decoded.
  const int64_t temporalReference = display - out.KeyPictureNumber;
  // The key picture's decoding time plus the picture's place in the group.
  if (!out.Pulldown) pts = av_rescale_q(out.KeyPictureNumber + temporalReference + 1, tb, kTicks);

  TUserChapterList& chapters = in.File->Chapters();
  // A chapter begins at a key picture on a whole frame, with no sub-picture still on screen, and
  // not among the pictures drained at the end of a file. The tests come before Advance, so a
  // refused chapter waits for the next suitable key picture.
  if (!drained && isKey && evenBefore && dts >= LatestSubPictureEnd && chapters.Advance(dts)) {
    LogF(TSeverity::EVT_INFO, "Chapter #%d start at %d:%d.%.3d", chapters.CurrentNumber(),
         static_cast<int>(dts / 5400000), static_cast<int>(dts / 90000 % 60), static_cast<int>(dts / 90 % 1000));
    chapters.Current()->ActualStart = dts;
  }
  TDvdPacketSideInfo side;
  side.kind = TDvdPacketKind::Video;
  side.streamId = in.DvdStreamId;
  side.chapter = static_cast<uint8_t>(chapters.CurrentNumber());
  side.fileId = in.File->FileId();
  side.pictureType = static_cast<uint8_t>(pictureType);
  side.temporalReference = static_cast<uint8_t>(temporalReference & 0xFF);
  side.gopTime = gopTime;
  side.userOperations = 0;

  // The sum of the durations written is what ReportStatus divides by for the average bit rate.
  TotalVideoTicks += duration;
  m_chunked.PictureWritten(int64_t(pkt->size) * 8, duration);
  TDvdMuxPacket p;
  // The presentation delay moves the decoding time too, so that a B picture keeps DTS = PTS: the
  // multiplexer stamps only I pictures and readers derive the others' times from them, so a stamp
  // one frame early would repeat the decoding time of the picture before it.
  p.pts = pts + FrameOffsetTicks();
  p.dts = dts + FrameOffsetTicks();
  p.duration = static_cast<int32_t>(duration);
  p.streamIndex = out.Index;
  p.key = isKey;
  p.data = std::span<const uint8_t>(pkt->data, static_cast<size_t>(pkt->size));
  p.sideInfo = &side;
  WriteMuxPacket(p);
  // Counted up last, because the times and the key picture number above use the count before this
  // picture.
  ++out.CodedPictures;
  // Sub-pictures follow the picture during which they become due, so they reach the multiplexer
  // near their time.
  if (!drained) WriteSubPictures(side, dts + duration);
}

// Writes the subtitle units that start up to the given time, under the file and chapter of the
// picture just written.
void AvConverter::WriteSubPictures(const TDvdPacketSideInfo& video, int64_t until) {
  TSttList& subtitles = m_currentTitleset->Subtitles();
  TSttPacket unit;
  while (subtitles.NextFramePts() <= until) {
    const int size = subtitles.ReadFramePacket(unit, Pal);
    if (size < 0) break;
    // The unit has already been read, so skipping an empty one or one without a stream still moves
    // on to the next.
    if (size == 0 || unit.streamIndex < 0 || unit.streamIndex >= m_outputStreams.Count()) continue;
    TAVOutputStream& out = *m_outputStreams[unit.streamIndex];
    if (out.Discarded) continue;
    TDvdPacketSideInfo side;
    side.kind = TDvdPacketKind::SubPicture;
    side.streamId = out.InputStream->DvdStreamId;
    side.fileId = video.fileId;
    side.chapter = video.chapter;
    TDvdMuxPacket p;
    p.pts = unit.pts + PresentationDelayTicks();
    p.dts = p.pts;
    p.duration = static_cast<int32_t>(unit.duration);
    p.key = true;
    p.streamIndex = unit.streamIndex;
    p.data = std::span<const uint8_t>(unit.data.data(), unit.data.size());
    p.sideInfo = &side;
    // WriteVideoPacket holds chapter starts back until this time, so that a chapter does not cut
    // through a subtitle.
    LatestSubPictureEnd = std::max(LatestSubPictureEnd, p.pts + unit.duration);
    WriteMuxPacket(p);
    ++out.FrameCount;
  }
}

// Packs a picture and the number of times it is shown into one work item and numbers its copies.
// Everything the encoding and writing stages need is stored in the item, because the counters here
// move on while it waits.
void AvConverter::OutputVideoFrame(TAV_Input_Stream& input, TAVOutputStream& output, AVFrame* picture,
                                   int64_t copies) {
  if (!output.HasEncoder || !picture) return;
  // A dropped picture does not advance NextFrame, so the next one is counted from the same place.
  if (copies <= 0) {
    ++DroppedFrames;
    return;
  }
  DuplicatedFrames += static_cast<int32_t>(copies - 1);
  const int n = static_cast<int>(std::min<int64_t>(copies, INT32_MAX));
  auto work = std::make_shared<TVideoWork>();
  if (picture == output.HeldPicture.get() && output.HeldSourcePicture >= 0) {
    work->sourcePicture = output.HeldSourcePicture;  // decoded and prepared by its chunk
  } else {
    AVFrame* encoded = nullptr;
    // If preparing fails NextFrame also stays as it is, and the next picture is shown longer to
    // cover the hole.
    if (!PreparePicture(output, picture, encoded)) return;
    // The work keeps its own reference, so the picture stays valid after the held one has been
    // replaced.
    if (av_frame_ref(work->picture.get(), encoded) < 0) throw std::bad_alloc();
    if (output.Timeline) work->sourcePicture = output.Timeline->IndexOf(picture->best_effort_timestamp);
  }
  work->output = &output;
  work->input = &input;
  work->copies = n;
  work->firstPicture = output.NextFrame;
  work->interlaced = picture->interlaced_frame;
  work->topFieldFirst = picture->top_field_first;
  output.NextFrame += n;
  work->nextFrame = output.NextFrame;
  work->bytesRead = m_currentTitleset->BytesRead();
  // The source bytes read since the work before: after 1000, a reading of 1600 gives 600.
  // ChunkPictureEncoded adds these shares up.
  work->bytesShare = std::max<int64_t>(0, work->bytesRead - m_lastWorkBytesRead);
  m_lastWorkBytesRead = std::max(m_lastWorkBytesRead, work->bytesRead);
  work->preview = Preview;
  Submit(std::move(work));
}

// The encoding half of a picture: it fills the work with packets and leaves writing to EmitVideo.
// It touches the encoder but not the multiplexing counters, so the two can run on different
// threads.
void AvConverter::EncodeVideo(TVideoWork& work) {
  TAVOutputStream& out = *work.output;
  const auto receive = [&] {
    for (;;) {
      TAvPacket packet;
      // The encoder may hold several packets or none yet, so it is asked until it gives no more.
      if (avcodec_receive_packet(out.Encoder.get(), packet.get()) < 0) break;
      work.packets.push_back(std::move(packet));
    }
  };
  if (work.flush) {
    // Draining an encoder that is not open or already drained is marked as skipped, and EmitVideo
    // then writes no end code for it.
    work.skipped = !out.EncoderOpen || !out.Encoder || out.EncoderDrained;
    if (work.skipped) return;
    // A null picture tells the encoder that no more will come, and it hands out those it kept for
    // reordering.
    if (avcodec_send_frame(out.Encoder.get(), nullptr) >= 0) receive();
    out.EncoderDrained = true;
    return;
  }
  AVFrame* frame = work.picture.get();
  for (int k = 0; k < work.copies; ++k) {
    // The previous file's end left the encoder drained; the first picture after it opens a new
    // one.
    if (out.EncoderDrained && !ReopenVideoEncoder(out)) {
      work.stopped = true;
      break;
    }
    ++work.sent;
    // A repeated picture is encoded again under the next number, so the encoder sees numbers
    // without gaps.
    frame->pts = work.firstPicture + k;
    frame->interlaced_frame = work.interlaced;
    frame->top_field_first = work.topFieldFirst;
    frame->quality = 0;
    // The type and quality left by the source's decoder are cleared, otherwise they could steer
    // the encoder's own choice.
    frame->pict_type = AV_PICTURE_TYPE_NONE;
    if (avcodec_send_frame(out.Encoder.get(), frame) >= 0) receive();
  }
  if (!work.preview) work.picture.Unref();  // the encoder keeps what it still needs
}

// The multiplexing half of a picture, called in the order in which the works were submitted.
// Chapters, group counters and time stamps are touched here, so one work must be finished before
// the next begins.
void AvConverter::EmitVideo(TVideoWork& work) {
  TAVOutputStream& out = *work.output;
  TAV_Input_Stream& in = *work.input;
  bool key = false;
  if (work.chunk) m_chunked.WritingChunk(*work.chunk);
  if (work.flush) {
    if (work.skipped) return;
    for (TAvPacket& packet : work.packets) {
      // Pictures drained at the end count for the average bit rate like the others.
      EncodedVideoBytes += packet->size;
      WriteVideoPacket(in, out, packet.get(), work.endsFile, key);
    }
    if (work.endsFile) WriteEndCode(in, out);
    if (work.chunk) m_chunked.ChunkWritten(*work.chunk);
    return;
  }
  // The pattern takes its field order from the first encoded picture and must exist before
  // WriteVideoPacket looks up an entry, even if that picture gives no packet yet.
  if (work.sent > 0 && out.Pulldown && !out.Pulldown->PatternBuilt())
    out.Pulldown->BuildFieldPattern(work.topFieldFirst);
  int64_t bytes = 0;
  for (TAvPacket& packet : work.packets) {
    bytes += packet->size;
    WriteVideoPacket(in, out, packet.get(), false, key);
  }
  // Without packets the encoder is still collecting pictures, and there is nothing new to report.
  if (work.stopped || work.packets.empty()) return;
  // Encoders of chunks running at once report their own pictures (ChunkPictureEncoded).
  if (key && !(work.chunk && MuxQueue())) DoProgress(work.bytesRead);
  EncodedVideoBytes += bytes;
  ReportStatus(out, work.nextFrame, work.picture.get());
}

// ---- what the chunked video encoding asks of the converter --------------------------------------

void AvConverter::LogRecord(TSeverity severity, std::string_view fmt, std::span<const TFormatArg> args) const {
  if (!OnLog) return;
  std::lock_guard lock(m_logLock);  // the stages log from their own threads
  OnLog(this, severity, fmt, args);
}

void AvConverter::ReportStatus(TAVOutputStream& output, int64_t nextFrame, const AVFrame* picture) {
  if (OnStatus) {
    const double elapsedDays = NowAsDateTime() - StartTime;
    // The clock counts days, hence 86400000 ms; at least one millisecond is assumed so that the
    // rate is not divided by zero.
    const int64_t elapsed = std::max<int64_t>(1, static_cast<int64_t>(elapsedDays * 86400000.0));
    const double rate = double(nextFrame) * 1000.0 / double(elapsed);
    const AVRational fr{output.EncoderTimeBase.den, output.EncoderTimeBase.num};
    // The rate relative to playing speed: 50 pictures a second for a 25 video give 2.00.
    const double speed = fr.num > 0 ? rate * fr.den / fr.num : 0;
    // With 90 ticks to a millisecond the result is bits per millisecond, which is kbit/s: 750000
    // bytes over 90000 ticks give 6000.
    const int bitRate = TotalVideoTicks > 0 ? static_cast<int>(EncodedVideoBytes * 8 * 90 / TotalVideoTicks) : 0;
    std::string text = "Encoding frame %d - %.1f fps (%.2fx) - average video bitrate %d kbits/s";
    // The text is translated before the numbers go in, so a translation has to keep the four
    // placeholders in their order and kind.
    if (OnTranslate) OnTranslate(this, text);
    OnStatus(this, Format(text, static_cast<int>(output.FrameCount), rate, speed, bitRate));
  }
  // The picture has been released when no preview was wanted at the time of encoding, so its data
  // is checked too.
  if (Preview && OnPreviewFrame && picture && picture->data[0]) OnPreviewFrame(this, picture);
}

// The drain travels as a work item like the pictures, so it takes effect after those submitted
// before it.
void AvConverter::FlushVideo(TAVOutputStream& output) {
  auto work = std::make_shared<TVideoWork>();
  work->output = &output;
  work->input = output.InputStream;
  work->flush = true;
  Submit(std::move(work));
}

void AvConverter::WriteEndCode(TAV_Input_Stream& in, TAVOutputStream& output) {
  static const uint8_t endCode[4] = {0x00, 0x00, 0x01, 0xB7};
  // The time at which the last picture written ends, counted in fields with pulldown and in
  // pictures without it.
  const int64_t now = output.Pulldown ? output.Pulldown->FieldsWritten() * output.Pulldown->FrameDuration() / 2
                                      : av_rescale_q(output.CodedPictures, output.EncoderTimeBase, kTicks);
  TDvdPacketSideInfo side;
  side.kind = TDvdPacketKind::Video;
  side.streamId = in.DvdStreamId;
  side.chapter = static_cast<uint8_t>(in.File->Chapters().CurrentNumber());
  side.fileId = in.File->FileId();
  TDvdMuxPacket p;
  p.pts = p.dts = now + FrameOffsetTicks();
  // The code shows nothing and takes no time, so the multiplexer gets it as a packet without
  // duration.
  p.duration = 0;
  p.key = false;
  p.streamIndex = output.Index;
  p.data = std::span<const uint8_t>(endCode, sizeof endCode);
  p.sideInfo = &side;
  WriteMuxPacket(p);
  ++output.FrameCount;
}

void AvConverter::DoProgress(int64_t bytesRead) {
  if (!OnProgress || !m_currentTitleset) return;
  std::lock_guard lock(m_progressLock);  // chunk encoders report from their own threads
  // Reports may come in out of order from several threads; a lower figure than the last is dropped
  // so that the progress does not run backwards.
  if (bytesRead < CurrentReadBytes) return;
  CurrentReadBytes = bytesRead;
  OnProgress(this, FinishedSourceBytes + CurrentReadBytes, CurrentSourceBytes, TotalSourceBytes);
}

void AvConverter::ChunkPictureEncoded(const TVideoWork& work) {
  // Each picture counts the source bytes read for it, so that chunks coded out of order add up to
  // the work done over all of them; reported once a group, as the multiplexer reports key pictures.
  const int64_t done = m_encodedSourceBytes += work.bytesShare;
  const int64_t group = std::max<int64_t>(1, Settings().gopSize);
  const int64_t first = work.firstPicture, last = work.firstPicture + work.copies - 1;
  // Reports when a group boundary lies at or within the copies of this picture: with groups of 12,
  // picture 12 reports, and so does picture 11 shown twice, as it covers 11 and 12.
  if (work.copies > 0 && (first % group == 0 || first / group != last / group)) DoProgress(done);
}

// ---- the job ------------------------------------------------------------------------------------
// Bit rates are bits per second: 96 % of the remaining bytes over the remaining playing time, the
// durations in microseconds (hence the factor 8,000,000).

void AvConverter::Reset() {
  m_menu->BuildPages({});
  SetDefaults();
  // Must come before the titlesets are cleared, because the output streams point to inputs that
  // the titlesets own.
  CloseStreams();
  m_titlesets.clear();
  m_titleNames.clear();
  m_currentTitleset = nullptr;
}

int64_t AvConverter::EstimatedAudioSize() const {
  int64_t total = 0;
  for (const auto& ts : m_titlesets) total += ts->EstimatedAudioSize();
  return total;
}

int64_t AvConverter::SourceSize() const {
  int64_t total = 0;
  for (const auto& ts : m_titlesets) total += ts->SourceSize();
  return total;
}

// The bytes left for video: the capacity less the estimated sound and, if the originals go onto
// the disc as well, less their size. An overfull disc gives zero, not a negative size.
int64_t AvConverter::AvailableVideoSize() const {
  int64_t available = Capacity - EstimatedAudioSize();
  if (AddOriginals) available -= SourceSize();
  return available < 0 ? 0 : available;
}

int64_t AvConverter::TotalDuration() const {
  int64_t total = 0;
  for (const auto& ts : m_titlesets) total += ts->VideoDuration();
  return total;
}

void AvConverter::SetPriority(int index) {
  Priority = std::clamp(index, 0, 6);
  // SetPriority returns how many requests were refused, and each one gets its own message.
  for (int refused = m_thread.SetPriority(Priority); refused > 0; --refused)
    LogF(TSeverity::EVT_INFO, "Thread priority %d not granted by the system", Priority);
}

void AvConverter::StageStarted(bool onWorker) { m_thread.StageStarted(onWorker); }

void AvConverter::StageEnded() { m_thread.StageEnded(); }

// Routes the library's log lines to this converter's log. The hook is global and holds this
// object, so switching off and the destructor both remove it.
void AvConverter::SetEngineLog(bool on) {
  m_engineLog = on;
  if (!on) {
    SetAvLogHook({});
    return;
  }
  SetAvLogHook([this](int, const std::string& line) {
    // Lines that come while no worker exists are dropped, so a job called directly logs no engine
    // lines.
    if (!HasWorker()) return;
    std::string text = line;
    text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
    LogF(TSeverity::EVT_INFO, "ENGINE: %s", text);
  });
}

// Runs a callback on the thread that created the converter and waits for it. The check for the
// same thread is needed because a blocking call to one's own thread would not return. The creator
// must be serving its event loop, which WaitForWorker takes care of.
void AvConverter::OnCreatorThread(const std::function<void()>& call) {
  if (OnWorker() && QCoreApplication::instance() &&
      m_creatorContext->thread() != QThread::currentThread()) {
    QMetaObject::invokeMethod(m_creatorContext.get(), call, Qt::BlockingQueuedConnection);
  } else {
    call();
  }
}

void AvConverter::DoStart() {
  m_running = true;
  OnCreatorThread([this] {
    if (OnStart) OnStart(this);
  });
}

void AvConverter::DoFinish() {
  // Cleared before the callback, so the job already counts as ended when the handler runs; Start
  // still refuses as long as the worker exists.
  m_running = false;
  OnCreatorThread([this] {
    if (OnFinish) OnFinish(this);
  });
}

// Starts the job on a worker and returns at once; false means that a job is running, a worker
// still exists or the thread could not be started.
bool AvConverter::Start(std::function<void()> job) {
  if (m_running || HasWorker()) return false;
  // A Cancel that arrives while the job starts up must not be lost: the flag is cleared here, not
  // on the worker.
  AbortFlag = false;
  return m_thread.Start(Priority, [this, job = std::move(job)] {
    // An exception that left the thread's function would end the program, so whatever RunJob lets
    // through is logged here.
    try {
      RunJob(job);
    } catch (const std::exception& e) {
      LogF(TSeverity::EVT_ERROR, "Exception raised in conversion Thread with message \"%s\"", std::string(e.what()));
    } catch (...) {
      LogF(TSeverity::EVT_ERROR, "Exception raised in conversion Thread with message \"%s\"", std::string("unknown"));
    }
  });
}

void AvConverter::WaitForWorker() {
  // The worker's start and finish run on this thread's event loop: keep serving it while waiting.
  const bool serve = QCoreApplication::instance() && m_creatorContext->thread() == QThread::currentThread();
  // Without an event loop, or when called from another thread, it simply waits. Serving events is
  // needed because the worker blocks in OnCreatorThread until its callback has run here.
  m_thread.Wait(serve ? [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 10); } : std::function<void()>());
}

// The flag is set before the pause is lifted, so a worker that wakes up finds it and does not read
// another packet.
void AvConverter::Abort() {
  AbortFlag = true;
  m_thread.SetPaused(false);
}

void AvConverter::SetPaused(bool paused) { m_thread.SetPaused(paused); }

void AvConverter::WaitWhilePaused() {
  if (!OnWorker()) return;  // only a worker is paused; a direct caller would wait for good
  HoldWhilePaused();
}

// The abort flag goes along so that the wait can end on an abort as well.
void AvConverter::HoldWhilePaused() { m_thread.HoldWhilePaused(AbortFlag); }

// Runs a job between the start and finish callbacks, on the worker or directly on the caller's
// thread, and returns the Success that the job has set.
bool AvConverter::RunJob(const std::function<void()>& job) {
  // One job at a time: a direct call while a worker exists (even one not yet running) is refused.
  if (HasWorker() && !OnWorker()) return false;
  bool idle = false;
  // The test and the claim are one atomic step, so of two callers at the same moment only one goes
  // on.
  if (!m_running.compare_exchange_strong(idle, true)) return false;
  DoStart();
  // Runs on every way out, exceptions included: the streams are closed first, so the finish
  // handler finds nothing left open.
  struct TFinisher {
    AvConverter* self;
    ~TFinisher() {
      self->CloseStreams();
      self->DoFinish();
    }
  } finisher{this};
  // Reset for each job, so one that ends early without setting it counts as failed.
  Success = false;
  if (!OnWorker()) AbortFlag = false;  // Start cleared it for a worker
  try {
    job();
  } catch (const std::exception& e) {
    // On the worker the error is logged before the job finishes; a direct caller gets the exception.
    if (!OnWorker()) throw;
    LogF(TSeverity::EVT_ERROR, "Exception raised in conversion Thread with message \"%s\"", std::string(e.what()));
  }
  return Success;
}
