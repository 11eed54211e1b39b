/*
 * Turns pictures drawn by callbacks into MPEG-2 packets and feeds them, with sub-picture units, to
 * a multiplexer. Each EncodeFrames call builds a fresh TRun, opens multiplexer, sink and video
 * encoder, then alternates sub-pictures and video frame by frame, drains the encoder and writes
 * the trailer. Settings, output and VOBU collection outlive a run, which is how EncodeMenu puts
 * one run per page and a closing still into the same file and collection. Standard, aspect and
 * rate have to be set before EncodeFrames, which reads them when it opens the encoder.
 */
#include "conversion/U_Encoder_50.h"

#include "Common/U_Exceptions.h"
#include "Common/U_Format.h"
#include "Common/Various_utils.h"
#include "IFO/mux/U_DVDMux_50.h"
#include "IFO/menus/U_Menu_50.h"
#include "IFO/subtitles/U_SubPicture.h"
#include "conversion/U_AVCODEC_50.h"
#include "conversion/U_EncoderSettings.h"

extern "C" {
#include <libavutil/opt.h>
}

#include <QPainter>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace {

// Time stamps count in 90 kHz ticks: a PAL frame lasts 3600 of them, an NTSC frame 3003.
constexpr AVRational kTicks{1, 90000};
constexpr uint8_t kVideoStreamId = 0xE0;

using TClock = std::chrono::steady_clock;

// Rounds to the nearest integer first and then up to a multiple of four, so 404.3 stays 404 while
// 405 becomes 408.
int Align4(double value) { return int(AlignUp64(int64_t(std::lround(value)), 4)); }

}  // namespace

// The state of one EncodeFrames run.
struct TFFMpeg_encoder::TRun {
  std::unique_ptr<IDvdMuxOutput> mux;
  std::unique_ptr<IDvdByteSink> sink;
  std::vector<TDvdMuxStream> streams;
  TDvdMuxOutputParameters parameters;
  TAvCodecContext video;
  TAvScaler scaler;
  TAvFrame input;
  TAvPacket packet;
  QImage bitmap;
  // Pictures sent to the encoder so far. It runs ahead of packetsWritten, because the encoder
  // holds pictures back to reorder B pictures.
  int64_t framesHanded = 0;
  int64_t packetsWritten = 0;
  // The number, in coding order, of the latest key packet; temporal references and group times are
  // counted from it.
  int64_t lastKeyNumber = 0;
  int64_t frameTicks = 3600;
  // The drawing callback writes the pending pair, and a key packet copies it to the current one,
  // so a new file id or chapter takes effect only at the start of a group.
  int16_t fileId = 0, pendingFileId = 0;
  uint8_t chapter = 1, pendingChapter = 1;
  bool stop = false;
  TClock::time_point start = TClock::now();
  TClock::duration drawing{};
};

TFFMpeg_encoder::TFFMpeg_encoder(TDVDPalette* palette, TVobuCollection* collection)
    : m_palette(palette), m_collection(collection) {
  // Without a collection from the caller the encoder owns one; m_collection is the pointer used
  // from here on in either case.
  if (!m_collection) {
    m_ownCollection = std::make_unique<TVobuCollection>(palette);
    m_collection = m_ownCollection.get();
  }
  SetDefaults();
}

// Defined here because the header only forward-declares TVobuCollection, and the unique_ptr needs
// the complete type to delete it.
TFFMpeg_encoder::~TFFMpeg_encoder() = default;

// Also empties the output and the sub-picture list, but leaves the callbacks alone. SetMaxBitrate
// comes last because it reads the audio rate and stream count set above it.
void TFFMpeg_encoder::SetDefaults() {
  m_output.Clear();
  PadTop = PadLeft = PadBottom = PadRight = 0;
  Aspect = 4.0 / 3.0;
  IntraOnly = false;
  ClosedGop = false;
  PictureSizeMode = false;
  PictureScale = PixelAspect = 1.0;
  AudioBitRate = 384000;
  PacketSize = 2048;
  MuxRate = 10080000;
  FramesToEncode = 0;
  DurationDays = 0;
  m_subPictures.clear();
  SetPal(true);
  SetAudioStreamCount(1);
  SetMaxBitrate(6000000);
}

// The group lengths come to about half a second: 12 / 25 = 0.48 s for PAL and 15 * 1001 / 30000 =
// 0.5005 s for NTSC. DurationDays is not recomputed, so the standard has to be set before
// SetFrameCount.
void TFFMpeg_encoder::SetPal(bool pal) {
  Pal = pal;
  Standard = pal ? "pal" : "ntsc";
  Width = 720;
  Height = pal ? 576 : 480;
  TimeBaseNum = pal ? 1 : 1001;
  TimeBaseDen = pal ? 25 : 30000;
  GopSize = pal ? 12 : 15;
}

void TFFMpeg_encoder::SetVideoStandard(const std::string& standard) {
  const QString lower = QString::fromStdString(standard).toLower();
  if (lower != "pal" && lower != "ntsc") throw EOrvError("Incorrect video standard set");
  SetPal(lower == "pal");
}

// The collection's flag changes along with the setting; 1.5 lies between 4:3 (1.33) and 16:9
// (1.78).
void TFFMpeg_encoder::SetAspect(double aspect) {
  Aspect = aspect;
  m_collection->wideScreen = aspect > 1.5;
}

// A DVD has at most 32 sub-picture streams, whose ids run from 0x20 to 0x3F.
void TFFMpeg_encoder::SetSubPictureStreamCount(int n) { m_subPictures.resize(size_t(std::clamp(n, 0, 32))); }

// An index without a stream is ignored, so the stream count has to be set first. "English" is
// stored as "en"; a text shorter than two characters clears the language.
void TFFMpeg_encoder::SetSubPictureLanguage(int index, const std::string& text) {
  if (index < 0 || size_t(index) >= m_subPictures.size()) return;
  m_subPictures[size_t(index)].language = text.size() < 2 ? std::string() : QString::fromStdString(text.substr(0, 2)).toLower().toStdString();
}

// The duration uses the current time base: 250 PAL frames are 10 s, stored as a fraction of a day.
void TFFMpeg_encoder::SetFrameCount(int32_t n) {
  FramesToEncode = n;
  DurationDays = double(n) * TimeBaseNum / TimeBaseDen / 86400.0;
}

// With one audio stream at 384000 the budget is 8716000, so a request of 9000000 is cut to that.
// The stream count is read only here; a later SetAudioStreamCount does not change the budget.
void TFFMpeg_encoder::SetMaxBitrate(int64_t requested) {
  BitRateBudget = 9100000 - int64_t(m_audioStreams) * AudioBitRate;
  MinRate = 0;
  VideoBitRate = std::min(requested, BitRateBudget);
}

// The size callbacks draw at, before scaling to the encoded frame. In PictureSizeMode the width is
// kept and the height follows from the aspect; otherwise the height is kept and the width follows.
// PAL at 16:9 gives 720 x 408 in the first case and 1024 x 576 in the second.
int TFFMpeg_encoder::PictureWidth() const {
  const double w = Width + PadLeft + PadRight, h = Height + PadTop + PadBottom;
  if (PictureSizeMode) return Align4(w * PictureScale);
  return Align4(Align4(h * PixelAspect * Aspect) * PictureScale);
}

int TFFMpeg_encoder::PictureHeight() const {
  const double w = Width + PadLeft + PadRight, h = Height + PadTop + PadBottom;
  if (PictureSizeMode) return Align4(Align4(w * PixelAspect / Aspect) * PictureScale);
  return Align4(h * PictureScale);
}

// m_collection still points at the object handed over, so the encoder may be used afterwards only
// while the caller keeps it alive. A second call returns null.
std::unique_ptr<TVobuCollection> TFFMpeg_encoder::TakeVobuCollection() { return std::move(m_ownCollection); }

bool TFFMpeg_encoder::SetupStreams(TRun& run) {
  if (m_output.Count() == 0) {
    Log(TSeverity::EVT_ERROR, "Output file is not set");
    return false;
  }
  TDvdMuxStream video;
  video.index = 0;
  video.dvdId = kVideoStreamId;
  video.mediaType = TDvdMediaType::Video;
  video.codec = TDvdCodec::Mpeg2Video;
  video.bitRate = int32_t(VideoBitRate);
  run.streams.push_back(video);
  // Video holds index 0, so sub-picture stream k gets index 1 + k; SubPictureStep addresses its
  // packets by the same sum.
  for (size_t k = 0; k < m_subPictures.size(); ++k) {
    TDvdMuxStream sp;
    sp.index = int32_t(run.streams.size());
    sp.dvdId = uint8_t(0x20 + k);
    sp.mediaType = TDvdMediaType::Subtitle;
    sp.codec = TDvdCodec::SubPicture;
    sp.language = m_subPictures[k].language;
    run.streams.push_back(sp);
  }
  const std::string fileName = m_output.GetAtom(0).FileName();
  run.parameters.standard = Standard;
  run.parameters.collection = m_collection;
  run.parameters.firstVobPath = fileName;
  // Multiplying in 64 bits before dividing keeps the precision: 300 NTSC frames give 10,010,000
  // µs.
  run.parameters.videoDurationUs = 1000000LL * FramesToEncode * TimeBaseNum / TimeBaseDen;
  run.parameters.pageHighlight = PageHighlight;
  run.mux = MuxFactory ? MuxFactory() : CreateDvdMuxOutput();
  if (!run.mux) {
    LogF(TSeverity::EVT_ERROR, "%s: Invalid encoding parameters", fileName);
    return false;
  }
  run.mux->OnLog = OnLog;
  try {
    run.sink = std::make_unique<TClusterByteSink>(m_output);
  } catch (const EOrvError& e) {
    Log(TSeverity::EVT_ERROR, e.what());
    return false;
  }
  // The encoder is opened before the header is written, so a failure here ends the run with no
  // header call made.
  if (!OpenVideoEncoder(run)) return false;
  if (run.mux->WriteHeader(run.parameters, run.streams, *run.sink) < 0) {
    LogF(TSeverity::EVT_ERROR, "%s: Invalid encoding parameters", fileName);
    return false;
  }
  return true;
}

bool TFFMpeg_encoder::OpenVideoEncoder(TRun& run) {
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MPEG2VIDEO);
  if (!codec) {
    Log(TSeverity::EVT_ERROR, "Could not alloc video stream");
    return false;
  }
  // The title sets' encoder options, with the menu's rates, group length and closed groups.
  TAvEncoderSettings s;
  s.width = Width + PadLeft + PadRight;
  s.height = Height + PadTop + PadBottom;
  s.displayAspect = float(Aspect);
  // The frame rate is the time base turned over: 1001/30000 s per frame becomes 30000/1001 frames
  // per second.
  s.frameRateNum = TimeBaseDen;
  s.frameRateDen = TimeBaseNum;
  s.videoBitRate = VideoBitRate;
  s.bitRateTolerance = BitRateBudget;
  s.maxRate = BitRateBudget;
  s.minRate = MinRate;
  // A group size of 0 makes every picture intra-coded, which also rules out B pictures.
  s.gopSize = IntraOnly ? 0 : GopSize;
  s.bFrames = IntraOnly ? 0 : 2;
  // Allocating for this codec creates the private options that ConfigureMpeg2Encoder sets by name.
  run.video = TAvCodecContext(codec);
  AVCodecContext* c = run.video.get();
  ConfigureMpeg2Encoder(c, s);
  // Replaces the ratio just configured, which counted the padding, with one from the unpadded
  // size: 16/15 for PAL at 4:3, 64/45 at 16:9.
  c->sample_aspect_ratio = av_d2q(double(Height) * Aspect / Width, 255);
  // In a closed group no picture refers to one outside it, so decoding can start at any key
  // picture.
  if (ClosedGop) {
    c->flags |= AV_CODEC_FLAG_CLOSED_GOP;
    av_opt_set_int(c->priv_data, "sc_threshold", 1000000000, 0);
  }
  if (avcodec_open2(c, codec, nullptr) < 0) {
    Log(TSeverity::EVT_ERROR, "Could not alloc video stream");
    return false;
  }
  // The scaler reads BGRA because that is how QImage's ARGB32 pixels lie in memory on a
  // little-endian machine.
  if (!run.input.AllocPicture(c->width, c->height, c->pix_fmt) ||
      !run.scaler.Setup(PictureWidth(), PictureHeight(), AV_PIX_FMT_BGRA, c->width, c->height, c->pix_fmt)) {
    Log(TSeverity::EVT_ERROR, "Could not alloc video stream");
    return false;
  }
  run.frameTicks = av_rescale_q(1, c->time_base, kTicks);
  return true;
}

bool TFFMpeg_encoder::EncodeFrames(int16_t fileId) {
  m_collection->SetFps(Standard == "pal" ? 25 : 30);
  TRun run;
  if (!SetupStreams(run)) return false;
  // Both ids start equal, so a callback that never touches its fileId argument keeps the caller's
  // id for the whole run.
  run.fileId = run.pendingFileId = fileId;
  // One bitmap serves the whole run: whatever a callback does not redraw stays from the previous
  // frame, starting from opaque black.
  run.bitmap = QImage(PictureWidth(), PictureHeight(), QImage::Format_ARGB32);
  run.bitmap.fill(0xFF000000);
  if (OnEncodeInit) {
    const bool wide = Aspect > 1.5;
    OnEncodeInit(run.video->width, run.video->height, wide ? 16 : 4, wide ? 9 : 3, int(m_collection->frameRate));
  }
  try {
    // A callback's stop is noticed only here, after its picture has been encoded. The run is still
    // flushed and given its trailer, but returns false.
    while (!run.stop && run.framesHanded < FramesToEncode) {
      ReportProgress(run);
      // Sub-picture units go to the multiplexer before the picture of the same frame number.
      for (int k = 0; k < int(m_subPictures.size()); ++k) SubPictureStep(run, k);
      VideoFrame(run);
    }
    FlushVideo(run);
    run.mux->WriteTrailer();
  } catch (const std::exception& e) {
    // A lost packet would leave the VOB without a picture the IFO points to: the run fails.
    LogF(TSeverity::EVT_ERROR, "%s: encoding stopped at frame %d: %s", m_output.GetAtom(0).FileName(),
         int(run.framesHanded), std::string(e.what()));
    return false;
  }
  return !run.stop;
}

void TFFMpeg_encoder::VideoFrame(TRun& run) {
  const int64_t n = run.framesHanded;
  AVFrame* frame = run.input.get();
  if (n < FramesToEncode) {
    if (OnGetFrame) {
      const TClock::time_point before = TClock::now();
      OnGetFrame(n, run.bitmap.width(), run.bitmap.height(), run.bitmap, run.pendingFileId, run.pendingChapter,
                 run.stop);
      run.drawing += TClock::now() - before;
    }
    // The encoder may still hold a reference to the last picture while it reorders; this gives the
    // frame a buffer of its own, so drawing cannot alter a picture waiting to be coded.
    if (av_frame_make_writable(frame) < 0) throw EOrvError("the encoder's picture cannot be written");
    const uint8_t* planes[4] = {run.bitmap.constBits(), nullptr, nullptr, nullptr};
    const int lines[4] = {int(run.bitmap.bytesPerLine()), 0, 0, 0};
    run.scaler.Scale(planes, lines, frame->data, frame->linesize);
    if (OnPreviewFrame) OnPreviewFrame(frame, n);
  }
  // Time stamps are plain frame numbers, since the encoder's time base is one frame.
  frame->pts = n;
  frame->pict_type = AV_PICTURE_TYPE_NONE;
  const int sent = avcodec_send_frame(run.video.get(), frame);
  if (sent < 0) throw EOrvError(Format("the video encoder refused picture %d (error %d)", int(n), sent));
  // Taking every ready packet after each picture keeps the encoder able to accept the next one.
  // The first pictures may yield none, and a later one several.
  while (avcodec_receive_packet(run.video.get(), run.packet.get()) >= 0) {
    WriteVideoPacket(run);
    run.packet.Unref();
  }
  ++run.framesHanded;
}

// Packets arrive in coding order while pts holds the display number. With two B pictures, PAL
// picture 3 is coded second: coded is 1, temporalReference 3, dts 3600 + 3600 = 7200 and pts 4 *
// 3600 + 3600 = 18000.
void TFFMpeg_encoder::WriteVideoPacket(TRun& run) {
  const AVPacket* pkt = run.packet.get();
  const AVRational tb = run.video->time_base;
  const bool key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
  const int64_t coded = run.packetsWritten;
  const int64_t display = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : coded;
  // Must be computed before lastKeyNumber moves: for a key packet it is then the length of the
  // group just ended, 12 * 3600 = 43200 ticks for a full PAL group, and 0 for the first.
  const int64_t gopTime = av_rescale_q(coded - run.lastKeyNumber, tb, kTicks);
  if (key) {
    run.lastKeyNumber = coded;
    run.fileId = run.pendingFileId;
    run.chapter = run.pendingChapter;
  }
  const int64_t temporalReference = display - run.lastKeyNumber;
  size_t statsSize = 0;
  const uint8_t* stats = av_packet_get_side_data(pkt, AV_PKT_DATA_QUALITY_STATS, &statsSize);
  TDvdPacketSideInfo side;
  side.kind = TDvdPacketKind::Video;
  side.streamId = kVideoStreamId;
  side.chapter = run.chapter;
  side.fileId = run.fileId;
  // Byte 4 of FFmpeg's quality statistics is the picture type. Without them a key packet counts as
  // type 1 (intra) and others as 0.
  side.pictureType = stats && statsSize >= 5 ? stats[4] : (key ? 1 : 0);
  side.temporalReference = uint8_t(temporalReference & 0xFF);
  side.gopTime = gopTime;
  TDvdMuxPacket p;
  // Every stream starts one frame late; a picture shows after the pictures before it in its group,
  // counted from the group's first decoding (the title sets' convention, which the multiplexer
  // stamps).
  p.dts = av_rescale_q(coded, tb, kTicks) + run.frameTicks;
  p.pts = av_rescale_q(run.lastKeyNumber + temporalReference + 1, tb, kTicks) + run.frameTicks;
  p.duration = int32_t(av_rescale_q(1, tb, kTicks));
  p.streamIndex = 0;
  p.key = key;
  p.data = std::span<const uint8_t>(pkt->data, size_t(pkt->size));
  // The packet points at a local and at encoder data released right after this function returns,
  // so both are valid only during the WritePacket call.
  p.sideInfo = &side;
  run.mux->WritePacket(p);
  ++run.packetsWritten;
}

void TFFMpeg_encoder::SubPictureStep(TRun& run, int stream) {
  if (!OnGetSubPicture) return;
  const std::unique_ptr<TSPUH> unit = OnGetSubPicture(run.framesHanded);
  // No unit for this frame is the normal case and writes nothing.
  if (!unit || unit->Size() == 0) return;
  TDvdPacketSideInfo side;
  side.kind = TDvdPacketKind::SubPicture;
  side.streamId = uint8_t(0x20 + stream);
  side.chapter = run.chapter;
  side.fileId = run.fileId;
  side.menuPage = unit->MenuPage;
  TDvdMuxPacket p;
  // Shown with the picture of this frame number: the first picture shows at two frames.
  p.pts = p.dts = av_rescale_q(run.framesHanded + 1, run.video->time_base, kTicks) + run.frameTicks;
  // The unit lasts to the end of the run: handed over at frame 3 of 250 in PAL, it gets 247 * 3600
  // = 889200 ticks.
  p.duration = int32_t((FramesToEncode - run.framesHanded) * run.frameTicks);
  p.streamIndex = 1 + stream;
  p.key = true;
  p.data = std::span<const uint8_t>(unit->Data(), unit->Size());
  p.sideInfo = &side;
  run.mux->WritePacket(p);
}

void TFFMpeg_encoder::FlushVideo(TRun& run) {
  // A null frame tells the encoder that no more pictures follow, and it releases those held back.
  // It takes no new pictures after that, which is why each run opens its own encoder.
  if (avcodec_send_frame(run.video.get(), nullptr) >= 0) {
    while (avcodec_receive_packet(run.video.get(), run.packet.get()) >= 0) {
      WriteVideoPacket(run);
      run.packet.Unref();
    }
  }
  static const uint8_t endCode[4] = {0x00, 0x00, 0x01, 0xB7};
  TDvdPacketSideInfo side;
  side.kind = TDvdPacketKind::Video;
  side.streamId = kVideoStreamId;
  side.chapter = run.chapter;
  side.fileId = run.fileId;
  TDvdMuxPacket p;
  // The end code travels as a packet of its own, timed one frame after the last decoding time: 250
  // * 3600 + 3600 = 903600 after 250 PAL pictures.
  p.pts = p.dts = av_rescale_q(run.packetsWritten, run.video->time_base, kTicks) + run.frameTicks;
  p.streamIndex = 0;
  p.data = std::span<const uint8_t>(endCode, sizeof endCode);
  p.sideInfo = &side;
  run.mux->WritePacket(p);
  ++run.packetsWritten;
}

void TFFMpeg_encoder::ReportProgress(const TRun& run) {
  if (!OnProgress || FramesToEncode <= 0) return;
  // Progress in 65536ths: 125 of 250 frames give 32768. It is reported before each frame, so the
  // full value is not reached.
  const int fraction = int(run.framesHanded * 65536 / FramesToEncode);
  if (run.framesHanded <= 10) {
    OnProgress(fraction, Format("encoding frame %d / %d", int(run.framesHanded + 1), FramesToEncode));
    return;
  }
  using std::chrono::duration;
  const double ms = duration<double, std::milli>(TClock::now() - run.start).count();
  const double fps = ms > 0 ? double(run.framesHanded) * 1000.0 / ms : 0;
  // The share of the elapsed time spent inside OnGetFrame, in percent.
  const double video = ms > 0 ? duration<double, std::milli>(run.drawing).count() * 100.0 / ms : 0;
  OnProgress(fraction, Format("encoding frame %d / %d - Fps %.2f - build time video %2.2f%%, audio %2.2f%%",
                              int(run.framesHanded + 1), FramesToEncode, fps, video, 0.0));
}

// ---- the still ----------------------------------------------------------------------------------

bool TStill_Encoder::Encode(const std::string& fileName, TVobuCollection& collection, TDVDPalette* palette,
                            bool wideScreen, bool pal) {
  TFFMpeg_encoder encoder(palette, &collection);
  encoder.OnLog = OnLog;
  encoder.MuxFactory = MuxFactory;
  encoder.PictureScale = 1.0;
  encoder.PictureSizeMode = true;
  encoder.SetMaxBitrate(9000000);
  encoder.SetPal(pal);
  encoder.SetAspect(wideScreen ? 16.0 / 9.0 : 4.0 / 3.0);
  // The bitmap is painted black before the picture is stretched over it, so a missing picture
  // gives a black still.
  encoder.OnGetFrame = [this](int64_t, int width, int height, QImage& picture, int16_t&, uint8_t&, bool&) {
    picture.fill(0xFF000000);
    if (!Picture || Picture->isNull()) return;
    QPainter painter(&picture);
    painter.drawImage(QRect(0, 0, width, height), *Picture);
  };
  encoder.SetSubPictureStreamCount(0);
  encoder.SetAudioStreamCount(1);
  encoder.IntraOnly = true;
  encoder.ClosedGop = true;
  encoder.Output().AddFile(fileName, kMenuVobCapacity);
  encoder.SetFrameCount(1);
  // The still's id is one past the number of cells the collection holds when it is encoded.
  return encoder.EncodeFrames(int16_t(collection.cells.size() + 1));
}

// ---- the menu -----------------------------------------------------------------------------------

std::unique_ptr<TVobuCollection> EncodeMenu(TDVD_Menu_collection& menu, const std::string& fileName, bool wideScreen,
                                            const TMenuEncodeEvents& events) {
  TFFMpeg_encoder encoder(&menu.Palette(), nullptr);
  encoder.OnLog = menu.OnLog;
  encoder.SetDefaults();
  encoder.PictureScale = 1.0;
  encoder.PictureSizeMode = true;
  encoder.SetMaxBitrate(9000000);
  encoder.OnEncodeInit = events.OnEncodeInit;
  encoder.OnPreviewFrame = events.OnPreviewFrame;
  encoder.MuxFactory = events.MuxFactory;
  encoder.PageHighlight = FillNavHighlight;
  encoder.SetVideoStandard(menu.Pal() ? "pal" : "ntsc");
  encoder.SetAspect(wideScreen ? 16.0 / 9.0 : 4.0 / 3.0);
  encoder.Output().AddFile(fileName, kMenuVobCapacity);
  // Comes before the page loop because every page, and then the still, is written to this one
  // file.
  encoder.Output().DeleteFiles();
  encoder.OnGetFrame = [&menu](int64_t n, int width, int height, QImage& picture, int16_t& fileId, uint8_t& chapter,
                               bool& stop) { menu.DrawEncoderFrame(n, width, height, picture, fileId, chapter, stop); };
  encoder.OnGetSubPicture = [&menu](int64_t n) { return menu.MakeHighlightUnit(n); };
  encoder.SetSubPictureStreamCount(1);
  encoder.SetAudioStreamCount(1);
  for (int32_t i = 0; i < menu.PageCount(); ++i) {
    TMenuPage& page = *menu.GetPage(i);
    // The callbacks pass on only a frame number, so the menu has to know the current page before
    // the run starts.
    menu.SetCurrentPage(&page);
    encoder.IntraOnly = false;
    encoder.ClosedGop = true;
    // 250 frames at 25 a second last 10 s; 300 NTSC frames last 10.01 s.
    encoder.SetFrameCount(menu.Pal() ? 250 : 300);
    // Rendered at the size EncodeFrames gives its bitmap, so the aspect and size mode must be set
    // before this.
    page.Render(encoder.PictureWidth(), encoder.PictureHeight());
    menu.Palette().LoadEntries(page.PlatformColours());
    if (!encoder.EncodeFrames(int16_t(i + 1))) {
      menu.LogF(TSeverity::EVT_ERROR, "Menu page %d could not be encoded", i + 1);
      return nullptr;
    }
  }
  menu.SetCurrentPage(nullptr);
  // Ownership moves here, and the still then adds its VOB to the same collection through a
  // reference. If the still fails, the collection is destroyed on return.
  std::unique_ptr<TVobuCollection> collection = encoder.TakeVobuCollection();
  TStill_Encoder still;
  still.OnLog = menu.OnLog;
  still.MuxFactory = events.MuxFactory;
  if (!still.Encode(fileName, *collection, &menu.Palette(), wideScreen, menu.Pal())) {
    menu.Log(TSeverity::EVT_ERROR, "The closing still of the menu could not be encoded");
    return nullptr;
  }
  return collection;
}
