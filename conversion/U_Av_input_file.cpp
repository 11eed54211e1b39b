/*
 * Turns a source of one or more segment files into packets and upright planar pictures of its main
 * video. Open picks a demuxer, feeds it through callbacks over one read stream and describes every
 * stream, building the decoder list that is indexed by library stream number. The usual order is
 * AssignFiles, Open, OpenDecoders, then ReadPacket with DecodeVideo for packets of the main video.
 * ReadPacket, Seek and both scans move the same demuxer position, so they cannot be interleaved;
 * the scans finish by rewinding. DtsFrameSize works through a private second reader instead.
 */
#include "conversion/U_Av_input_file.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

extern "C" {
#include <libavutil/display.h>
}

namespace {

// Audio streams past this count still get a decoder and a log line, but AudioStream cannot reach
// them.
constexpr int32_t kMaxAudioStreams = 8;
constexpr size_t kProbeSize = 262144;
// Number of timed packets after which a stream's lowest time is taken as known. One packet is not
// enough: with reordered pictures the first packet need not carry the smallest pts.
constexpr int kScanSatisfied = 12;
// How far the start-time scan reads at most: this much of the earliest stream's time, or bytes.
constexpr int64_t kScanSpan = 30000000;  // µs
// 64 × 1048576 = 67108864 bytes, counted from where the reader stood when the scan began.
constexpr int64_t kScanBytes = 64LL << 20;
// Target time base for av_rescale_q: 3003 ticks of 1/90000 s become 33367 µs, rounded to nearest.
constexpr AVRational kMicroseconds{1, 1000000};

std::string BaseName(const std::string& name) { return std::filesystem::path(name).filename().string(); }

std::string LowerCase(std::string text) {
  // Taking each byte as unsigned char keeps values above 127 non-negative, which std::tolower
  // requires.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Gives the first `count` bytes, fewer when the file is shorter, and an empty vector when it
// cannot be opened.
std::vector<uint8_t> ReadHead(const std::string& name, size_t count) {
  std::vector<uint8_t> bytes(count);
  std::ifstream in(std::filesystem::path(name), std::ios::binary);
  if (!in) return {};
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(count));
  // A short file sets the stream's fail bit, yet gcount still tells how many bytes arrived, so the
  // buffer is cut to that.
  bytes.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return bytes;
}

// Shows a negative library result as its 32-bit pattern for the hex log lines: -5 prints as
// fffffffb.
uint32_t Code(int result) { return static_cast<uint32_t>(result); }

}  // namespace

// Both objects exist from here on and are never reset, so the other methods dereference them
// without a null check.
TAv_input_file::TAv_input_file()
    : m_cluster(std::make_unique<TFileCluster>()), m_chapters(std::make_unique<TUserChapterList>()) {}

TAv_input_file::~TAv_input_file() { Close(); }

// The old read stream was opened from the cluster that is overwritten here, so it has to go first.
void TAv_input_file::AssignFiles(const TFileCluster& files) {
  Close();
  *m_cluster = files;
}

std::string TAv_input_file::FileName() const {
  if (m_cluster->Count() == 0) return {};
  return m_cluster->GetAtom(0).FileName();
}

int64_t TAv_input_file::BytesRead() const { return m_readStream ? m_readStream->Position() : 0; }

// The demuxer closes before the stream is released, because its callbacks hold a raw pointer to
// that stream.
void TAv_input_file::FreeInput() {
  m_input.Close();
  m_readStream.reset();
}

// Works in stages, and each failure after the format search stores a code in m_lastResult and
// frees what was opened. m_opened is set only once the stream info has been read, so a failed call
// leaves the object closed.
bool TAv_input_file::Open() {
  Close();
  m_hasVideo = false;
  const std::string name = FileName();

  // The name is tried first, which spares reading the file; lower case makes "CLIP.TS" and
  // "clip.ts" choose alike.
  m_inputFormat = FindInputFormat(LowerCase(BaseName(name)));
  if (!m_inputFormat) {
    // Only the first segment is probed, since FileName gives that one.
    const std::vector<uint8_t> head = ReadHead(name, kProbeSize);
    m_inputFormat = ProbeInputFormat(name, head.data(), head.size());
  }
  if (!m_inputFormat) {
    LogF(TSeverity::EVT_ERROR, "Cannot determine format of input file \"%s\"", name);
    return false;
  }

  try {
    m_readStream = m_cluster->OpenReadStream();
  } catch (const std::exception& e) {
    m_readStream.reset();
    // An exception carries no library code, so a general I/O error is recorded for LastResult.
    m_lastResult = AVERROR(EIO);
    LogF(TSeverity::EVT_ERROR, "[Code 0x%.8xh] - Cannot open input file \"%s\"", Code(m_lastResult), name);
    Log(TSeverity::EVT_WARNING, e.what());
    return false;
  }
  // The callbacks below capture this bare pointer; m_readStream keeps ownership and must outlive
  // m_input.
  TFileClusterReadOnlyStream* view = m_readStream.get();
  TAvByteSource source{
      [view](uint8_t* buffer, int64_t count) -> int64_t {
        const int64_t got = view->Read(buffer, count);
        // Short of the size the files had when opened: one shrank or failed, which is no end.
        if (got == 0 && count > 0 && view->Seek(0, TSeekOrigin::Current) < view->Size()) return -1;
        return got;
      },
      [view](int64_t offset, int origin) -> int64_t { return view->Seek(offset, static_cast<TSeekOrigin>(origin)); },
      [view]() -> int64_t { return view->Size(); }};
  m_lastResult = m_input.Open(name, m_inputFormat, std::move(source));
  if (m_lastResult < 0) {
    FreeInput();
    LogF(TSeverity::EVT_ERROR, "[Code 0x%.8xh] - Cannot open input file \"%s\"", Code(m_lastResult), name);
    return false;
  }

  if (m_cluster->Count() > 1) {
    Log(TSeverity::EVT_INFO, "Cluster of files opened:");
    for (int32_t i = 0; i < m_cluster->Count(); ++i)
      LogF(TSeverity::EVT_INFO, "#%d - \"%s\"", i + 1, BaseName(m_cluster->GetAtom(i).FileName()));
  }

  int result;
  try {
    result = avformat_find_stream_info(m_input.get(), nullptr);
  } catch (...) {
    // Any negative value leads into the failure branch below, which also stores it in
    // m_lastResult.
    result = -1;
  }
  if (result < 0) {
    m_lastResult = result;
    FreeInput();
    LogF(TSeverity::EVT_ERROR, "[Code 0x%.8xh] - \"%s\": Cannot find stream info", Code(result), name);
    return false;
  }

  m_opened = true;
  m_audioStreams.clear();
  // The container's duration is already in microseconds, the library's global time unit, and may
  // be "none".
  m_fileDuration = m_input->duration;
  LogF(TSeverity::EVT_INFO, "Opening file \"%s\"", name);
  LogF(TSeverity::EVT_INFO, "%d Stream(s) found - est. duration %s", StreamCount(), MicrosecondsToTimeText(m_fileDuration));
  m_startTime = m_input->start_time != AV_NOPTS_VALUE ? m_input->start_time : 0;
  ClassifyStreams();
  return true;
}

// One pass over the streams fills in missing audio parameters, creates the decoders and picks the
// main video. m_hasVideo and the audio list are not reset here: Open and Close do that beforehand.
void TAv_input_file::ClassifyStreams() {
  m_mainVideoStream = -1;
  m_mainVideoWidth = m_mainVideoHeight = 0;
  m_frameRateNum = m_frameRateDen = 0;
  m_displayAspect = 0;
  m_sampleAspect = AVRational{0, 1};
  m_turn = 0;
  m_frameDuration = 0;
  m_decoders.clear();

  for (int32_t i = 0; i < StreamCount(); ++i) {
    AVStream* stream = m_input->streams[i];
    AVCodecParameters* parameters = stream->codecpar;
    // Remembered before the layout is filled in, because the warning further down must still know
    // that the count was missing.
    const bool noChannels = parameters->codec_type == AVMEDIA_TYPE_AUDIO && parameters->ch_layout.nb_channels <= 0;
    if (noChannels) {
      // Uninit releases what the old layout may own before it is overwritten with the stereo
      // default.
      av_channel_layout_uninit(&parameters->ch_layout);
      av_channel_layout_default(&parameters->ch_layout, 2);
    }
    // These defaults must be in place before the decoder is created from the same parameters.
    if (parameters->codec_type == AVMEDIA_TYPE_AUDIO && parameters->sample_rate <= 0) parameters->sample_rate = 48000;

    // An entry is added even when no decoder exists, so that a position in m_decoders equals the
    // library stream index.
    m_decoders.push_back(CreateAvDecoder(*parameters, stream->time_base));
    TAvDecoder* decoder = m_decoders.back().get();
    // The library reads the thread count when a codec is opened, so a later SetCodecThreads has no
    // effect on decoders created here.
    if (decoder && decoder->Context()) decoder->Context()->thread_count = m_codecThreads;

    std::string description;
    // Called after the push above, so the text comes from the new decoder's context when there is
    // one.
    StreamDescription(i, description);
    LogF(TSeverity::EVT_INFO, "Stream #%d - %s", i, description);

    switch (parameters->codec_type) {
      case AVMEDIA_TYPE_VIDEO: {
        m_hasVideo = true;
        const int64_t width = parameters->width, height = parameters->height;
        // The largest area wins and a tie keeps the earlier stream. A stream without a size stops
        // here too, which keeps the divisions by height and width below from meeting zero. A
        // quarter turn swaps the stored sides but leaves their product unchanged, so later
        // comparisons hold.
        if (width * height <= static_cast<int64_t>(m_mainVideoWidth) * m_mainVideoHeight) break;
        m_mainVideoStream = i;
        m_mainVideoWidth = parameters->width;
        m_mainVideoHeight = parameters->height;
        m_sampleAspect = parameters->sample_aspect_ratio;
        if (m_sampleAspect.den == 0) m_sampleAspect = AVRational{1, 1};
        // Display aspect is pixel shape times picture shape: 16:15 pixels at 720x576 give 1.0667 ×
        // 1.25 = 1.333.
        m_displayAspect = av_q2d(m_sampleAspect) * static_cast<double>(width) / static_cast<double>(height);
        // Zero means the sample aspect has a numerator of 0, the library's "unknown".
        if (m_displayAspect == 0) {
          if (parameters->codec_id == AV_CODEC_ID_MPEG2VIDEO && width == 480) {
            // Picks the pixel shape that makes the picture 4:3. For 480x576 that is 2304 / 1440 =
            // 8/5, and 1.6 × 480 / 576 = 1.333. m_sampleAspect itself stays unknown.
            const AVRational fourThirds = av_d2q(4.0 * height / (3.0 * width), 1000);
            m_displayAspect = av_q2d(fourThirds) * width / height;
          } else {
            m_displayAspect = static_cast<double>(width) / height;
          }
        }
        // Has to follow the size and aspect assignments, as it swaps or inverts those values in
        // place.
        ApplyDisplayTurn(stream);
        m_frameRateNum = stream->r_frame_rate.num;
        m_frameRateDen = stream->r_frame_rate.den;
        if (decoder && decoder->Context()) decoder->Context()->workaround_bugs = m_bugWorkaround;
        if (m_frameRateDen != 0 && m_frameRateNum != 0) {
          // Integer division cuts the fraction: 30000/1001 frames per second give 33366 µs.
          m_frameDuration = 1000000LL * m_frameRateDen / m_frameRateNum;
        } else {
          // Without a usable rate, one tick of the time base counts as one frame: 1/25 gives 40000
          // µs and a rate of 25/1.
          m_frameDuration = av_rescale_q(1, stream->time_base, kMicroseconds);
          m_frameRateNum = stream->time_base.den;
          m_frameRateDen = stream->time_base.num;
        }
        break;
      }
      case AVMEDIA_TYPE_AUDIO:
        if (AudioStreamCount() < kMaxAudioStreams) m_audioStreams.push_back(i);
        if (noChannels) LogF(TSeverity::EVT_WARNING, "Stream #%d (audio): Cannot get # of channels, assuming 2", i);
        break;
      case AVMEDIA_TYPE_DATA:
        LogF(TSeverity::EVT_WARNING, "Stream #%d (data): skipped (codec type %d)", i, static_cast<int>(parameters->codec_type));
        break;
      case AVMEDIA_TYPE_SUBTITLE:
        break;
      default:
        LogF(TSeverity::EVT_WARNING, "Stream #%d (unknown): skipped (codec type %d)", i,
             static_cast<int>(parameters->codec_type));
        break;
    }
  }
}

// Decoders are closed while the list still holds them, then dropped, then the input goes. The DTS
// sizes are keyed by stream index and mean nothing for another file. Time offsets and the user's
// duration survive, which ScanStartTimes relies on when its rewind has to reopen the file.
bool TAv_input_file::Close() {
  CloseDecoders();
  m_pendingPictures.clear();
  m_decoders.clear();
  FreeInput();
  m_audioStreams.clear();
  m_dtsFrameSizes.clear();
  const bool wasOpen = m_opened;
  m_opened = false;
  return wasOpen;
}

// Zero without an input, so the range checks built on it also cover a closed file.
int32_t TAv_input_file::StreamCount() const { return m_input ? static_cast<int32_t>(m_input->nb_streams) : 0; }

AVStream* TAv_input_file::Stream(int32_t index) const {
  return index >= 0 && index < StreamCount() ? m_input->streams[index] : nullptr;
}

int64_t TAv_input_file::Duration() const { return m_userDuration != AV_TIME_NONE ? m_userDuration : m_fileDuration; }

void TAv_input_file::SetDuration(int64_t microseconds) { m_userDuration = microseconds < 0 ? AV_TIME_NONE : microseconds; }

// Uses the file's own duration even when the user has set one; "none" becomes zero.
TDateTime TAv_input_file::DurationAsTime() const {
  return MicrosecondsToDateTime(m_fileDuration == AV_TIME_NONE ? 0 : m_fileDuration);
}

std::string TAv_input_file::FormatName() const {
  return m_inputFormat && m_inputFormat->name ? m_inputFormat->name : "unknown";
}

float TAv_input_file::FrameRate() const {
  return m_frameRateDen != 0 ? static_cast<float>(m_frameRateNum) / static_cast<float>(m_frameRateDen) : 0.0f;
}

// Maps the position among the kept audio streams to the library index and gives null outside that
// range.
AVStream* TAv_input_file::AudioStream(int32_t k) const {
  return k >= 0 && k < AudioStreamCount() ? Stream(m_audioStreams[k]) : nullptr;
}

void TAv_input_file::StreamDescription(int32_t index, std::string& text) const {
  const AVStream* stream = Stream(index);
  if (!stream) {
    text = "Not a valid stream";
    return;
  }
  const TAvDecoder* decoder = StreamDecoder(index);
  if (decoder && decoder->Context()) {
    text = CodecContextDescription(decoder->Context(), false);
    return;
  }
  // A stream without a decoder is still described, through a temporary context built from its
  // parameters.
  const TAvCodecContext context = CodecContextFromParameters(*stream->codecpar);
  text = CodecContextDescription(context.get(), false);
}

// A negative index is ignored; others are stored without checking them against the stream count.
void TAv_input_file::SetPtsOffset(int32_t stream, int64_t value) {
  if (stream >= 0) m_ptsOffsets[stream] = value;
}
int64_t TAv_input_file::GetPtsOffset(int32_t stream) const {
  const auto it = m_ptsOffsets.find(stream);
  return it == m_ptsOffsets.end() ? 0 : it->second;
}
void TAv_input_file::SetDtsOffset(int32_t stream, int64_t value) {
  if (stream >= 0) m_dtsOffsets[stream] = value;
}
int64_t TAv_input_file::GetDtsOffset(int32_t stream) const {
  const auto it = m_dtsOffsets.find(stream);
  return it == m_dtsOffsets.end() ? 0 : it->second;
}

// The caller must unref each packet it receives. At the end of the file m_lastResult holds the
// library's end code, which tells the end from a read error.
bool TAv_input_file::ReadPacket(AVPacket* packet) {
  if (!m_input) return false;
  try {
    m_lastResult = av_read_frame(m_input.get(), packet);
    return m_lastResult >= 0;
  } catch (...) {
    return false;
  }
}

bool TAv_input_file::Seek(int64_t microseconds, bool keyBefore) {
  // Stream -1 makes the library take the time in microseconds rather than in a stream's own time
  // base.
  int result = m_input ? av_seek_frame(m_input.get(), -1, microseconds, keyBefore ? AVSEEK_FLAG_BACKWARD : 0)
                       : AVERROR(EINVAL);
  if (result < 0) {
    LogF(TSeverity::EVT_WARNING, "%s: could not seek to position %0.3f", BaseName(FileName()),
         static_cast<double>(microseconds) / 1000000.0);
    return false;
  }
  // Reference pictures and queued output belong to the old position, so they are dropped. A failed
  // seek returns earlier and leaves them untouched.
  for (const auto& decoder : m_decoders)
    if (decoder && decoder->IsOpen()) decoder->Flush();
  m_pendingPictures.clear();
  m_draining = false;
  return true;
}

// Keeps the lowest pts and dts of each stream and turns them into distances from the file's
// lowest. With a lowest video pts of 1400000 and audio of 1366667, the offsets are 33333 and 0. An
// abort requested before the call is forgotten, and one during the scan still sets offsets from
// what was read.
bool TAv_input_file::ScanStartTimes() {
  m_scanAbort = false;
  m_ptsOffsets.clear();
  m_dtsOffsets.clear();
  const int32_t count = StreamCount();
  std::vector<int64_t> pts(count, AV_TIME_NONE), dts(count, AV_TIME_NONE);
  std::vector<int> counters(count, 0);
  for (int32_t i = 0; i < count; ++i) {
    const AVMediaType type = m_input->streams[i]->codecpar->codec_type;
    // Streams of other kinds may never send a packet, so they count as satisfied from the start.
    if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO) counters[i] = kScanSatisfied;
  }
  const auto allSatisfied = [&] {
    return std::all_of(counters.begin(), counters.end(), [](int c) { return c >= kScanSatisfied; });
  };
  // "None" is the smallest 64-bit value and would win a plain comparison, so it is tested for
  // explicitly.
  const auto lower = [](int64_t& slot, int64_t value) {
    if (value != AV_TIME_NONE && (slot == AV_TIME_NONE || value < slot)) slot = value;
  };

  // A stream may start long after the others (TV recordings, audio added later): the scan goes on
  // until every video and audio stream has given its times, within a bound of the file.
  const int64_t startPosition = BytesRead();
  int64_t earliest = AV_TIME_NONE;
  bool bounded = false;
  TAvPacket packet;
  while (!m_scanAbort && ReadPacket(packet.get())) {
    const int32_t index = packet->stream_index;
    // Packets an edit list leaves out are decoded but never shown: a stream starts with its first
    // shown packet.
    if (index >= 0 && index < count && !(packet->flags & AV_PKT_FLAG_DISCARD)) {
      const AVRational timeBase = m_input->streams[index]->time_base;
      const int64_t packetPts = StreamTimeToMicroseconds(packet->pts, timeBase);
      const int64_t packetDts = StreamTimeToMicroseconds(packet->dts, timeBase);
      // Only packets with a time count, so a stream whose packets are all untimed ends at 0 and
      // makes the scan return false.
      if (packet->pts != AV_NOPTS_VALUE || packet->dts != AV_NOPTS_VALUE) ++counters[index];
      lower(pts[index], packetPts);
      lower(dts[index], packetDts);
      lower(earliest, packetDts != AV_TIME_NONE ? packetDts : packetPts);
      // The dts is preferred because it follows decoding order, whereas the pts jumps back and
      // forth with reordered pictures.
      const int64_t now = packetDts != AV_TIME_NONE ? packetDts : packetPts;
      // With an earliest time of 1 s, a packet at 31.5 s is 30.5 s away and ends the scan.
      bounded = (now != AV_TIME_NONE && earliest != AV_TIME_NONE && now - earliest > kScanSpan) ||
                BytesRead() - startPosition > kScanBytes;
    }
    packet.Unref();
    if (bounded || allSatisfied()) break;
  }

  for (int32_t i = 0; i < count; ++i) {
    // Other stream kinds were preset above zero, so only video and audio reach the warning.
    if (counters[i] > 0) continue;
    LogF(TSeverity::EVT_WARNING, "Stream #%d (%s) has no packet in the first %d s or %d MiB of \"%s\": it is taken to start with the file",
         i, m_input->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO ? "video" : "audio",
         static_cast<int>(kScanSpan / 1000000), static_cast<int>(kScanBytes >> 20), BaseName(FileName()));
  }
  m_minPts = AV_TIME_NONE;
  m_minDts = AV_TIME_NONE;
  for (int32_t i = 0; i < count; ++i) {
    lower(m_minPts, pts[i]);
    lower(m_minDts, dts[i]);
  }
  // Needs the minima over all streams, hence the separate loop. If a stream has a time, the
  // minimum has one too, so "none" never enters the subtraction.
  for (int32_t i = 0; i < count; ++i) {
    m_ptsOffsets[i] = pts[i] == AV_TIME_NONE ? 0 : pts[i] - m_minPts;
    m_dtsOffsets[i] = dts[i] == AV_TIME_NONE ? 0 : dts[i] - m_minDts;
  }
  Rewind();
  return std::all_of(counters.begin(), counters.end(), [](int c) { return c > 0; });
}

void TAv_input_file::Rewind() {
  if (!m_input || av_seek_frame(m_input.get(), -1, 0, AVSEEK_FLAG_BACKWARD) < 0) {
    // A file that cannot be rewound is read again from its start.
    Close();
    // Reopening builds new decoders: pointers taken from StreamDecoder before are void, and
    // OpenDecoders has to be called again.
    Open();
  } else {
    for (const auto& decoder : m_decoders)
      if (decoder && decoder->IsOpen()) decoder->Flush();
  }
}

// Adds up the packet durations of the main video, so the result is 0 without one. Progress is
// reported on the calling thread after each of its packets, and the handler may call AbortScan to
// stop early.
int64_t TAv_input_file::ScanDuration() {
  m_scanAbort = false;
  int64_t total = 0;
  const int64_t size = m_cluster->TotalSize();
  TAvPacket packet;
  while (!m_scanAbort && ReadPacket(packet.get())) {
    if (packet->stream_index == m_mainVideoStream && m_mainVideoStream >= 0) {
      const AVRational timeBase = m_input->streams[m_mainVideoStream]->time_base;
      if (packet->duration > 0) total += av_rescale_q(packet->duration, timeBase, kMicroseconds);
      if (OnScanProgress) OnScanProgress(this, BytesRead(), size, total);
    }
    packet.Unref();
  }
  if (m_scanAbort) {
    // An aborted scan is scaled up by bytes: 60 s found in 100 of 400 MiB gives 240 s. The
    // position must be taken before the rewind moves it.
    const int64_t position = BytesRead();
    if (position > 0) total = av_rescale(total, size, position);
  }
  Rewind();
  return total;
}

TAvDecoder* TAv_input_file::StreamDecoder(int32_t index) const {
  return index >= 0 && index < static_cast<int32_t>(m_decoders.size()) ? m_decoders[index].get() : nullptr;
}

// Succeeds when at least one decoder opens. The others are logged, and m_lastResult keeps the code
// of the last failure. If none opens, the next call tries them all again.
bool TAv_input_file::OpenDecoders() {
  if (m_decodersOpen) return true;
  bool result = false;
  for (int32_t i = 0; i < static_cast<int32_t>(m_decoders.size()); ++i) {
    TAvDecoder* decoder = m_decoders[i].get();
    if (!decoder) {
      LogF(TSeverity::EVT_WARNING, "Unsupported decoder (id=%d) for input stream #%d",
           static_cast<int>(m_input->streams[i]->codecpar->codec_id), i);
      continue;
    }
    const int opened = decoder->Open();
    if (opened < 0) {
      m_lastResult = opened;
      LogF(TSeverity::EVT_ERROR, "[Code 0x%.8xh] - Decoder %s won't open", Code(opened), decoder->Name());
    } else {
      result = true;
    }
  }
  // Prepares the conversion buffer at the coded size, not at m_mainVideoWidth and
  // m_mainVideoHeight, which a quarter turn has swapped. ToPlanarPicture replaces it if frames
  // arrive in another size.
  if (const AVStream* video = Stream(m_mainVideoStream); video && video->codecpar->format != AV_PIX_FMT_NONE &&
                                                          video->codecpar->format != AV_PIX_FMT_YUV420P)
    m_pictureBuffer.AllocPicture(video->codecpar->width, video->codecpar->height, AV_PIX_FMT_YUV420P);
  m_decodersOpen = result;
  m_draining = false;
  return result;
}

// The decoder objects stay in the list; only Close drops them. Pictures already handed out hold
// their own references, so releasing the buffers here does not take away their data.
void TAv_input_file::CloseDecoders() {
  for (const auto& decoder : m_decoders)
    if (decoder) decoder->Close();
  m_pendingPictures.clear();
  m_pictureBuffer.Unref();
  m_uprightBuffer.Unref();
  m_pictureScaler.Reset();
  m_decodersOpen = false;
  m_draining = false;
}

bool TAv_input_file::ConvertPicture(AVFrame* decoded, TAvFrame& picture) {
  // av_frame_ref needs an empty destination, otherwise what the frame held before would leak.
  picture.Unref();
  // The turn is done on the planar form, so the conversion always comes first.
  if (m_turn != 0) {
    TAvFrame planar;
    if (!ToPlanarPicture(decoded, planar) || !TurnPicture(planar.get(), m_turn, m_uprightBuffer)) return false;
    return av_frame_ref(picture.get(), m_uprightBuffer.get()) >= 0;
  }
  return ToPlanarPicture(decoded, picture);
}

bool TAv_input_file::ToPlanarPicture(AVFrame* decoded, TAvFrame& picture) {
  // A frame already in the target format is passed on by reference, without copying pixels.
  if (decoded->format == AV_PIX_FMT_YUV420P) return av_frame_ref(picture.get(), decoded) >= 0;
  // Size and format are checked on every picture: a source may change them mid-stream.
  const auto format = static_cast<AVPixelFormat>(decoded->format);
  // Source and target sizes are equal: only the pixel format changes here.
  if (!m_pictureScaler.Setup(decoded->width, decoded->height, format, decoded->width, decoded->height,
                             AV_PIX_FMT_YUV420P, SWS_BICUBIC)) {
    Log(TSeverity::EVT_WARNING, "pixel format conversion not handled");
    return false;
  }
  const bool fits = m_pictureBuffer->data[0] && m_pictureBuffer->width == decoded->width &&
                    m_pictureBuffer->height == decoded->height;
  // The caller may still hold the previous picture, which shares this buffer. Making it writable
  // moves to fresh memory in that case, so the scaler does not overwrite a picture in use.
  if (fits ? av_frame_make_writable(m_pictureBuffer.get()) < 0
           : !m_pictureBuffer.AllocPicture(decoded->width, decoded->height, AV_PIX_FMT_YUV420P))
    return false;
  if (!m_pictureScaler.Scale(decoded, m_pictureBuffer.get())) {
    Log(TSeverity::EVT_WARNING, "pixel format conversion not handled");
    return false;
  }
  // Scaling writes pixels only; the timestamps and other frame properties have to be copied over.
  av_frame_copy_props(m_pictureBuffer.get(), decoded);
  return av_frame_ref(picture.get(), m_pictureBuffer.get()) >= 0;
}

// Hands out at most one picture per call and queues the rest. If the decoder releases three at
// once, this call gives the first and later calls the others, in order. Repeated calls with a null
// packet empty the queue after the end. Look at gotPicture separately: a successful call often has
// no picture yet.
bool TAv_input_file::DecodeVideo(const AVPacket* packet, TAvFrame& picture, bool& gotPicture) {
  gotPicture = false;
  TAvDecoder* decoder = StreamDecoder(m_mainVideoStream);
  if (!decoder || !decoder->IsOpen()) return false;
  try {
    const AVPacket* input = packet && packet->size > 0 ? packet : nullptr;
    const auto receiveAll = [&] {
      for (;;) {
        TAvFrame frame;
        // Any negative code ends the loop, whether the decoder wants more input, is finished or
        // failed.
        if (decoder->ReceiveFrame(frame.get()) < 0) return;
        m_pendingPictures.push_back(std::move(frame));
      }
    };
    int result = 0;
    // A decoder that was told to drain refuses new packets until it is flushed.
    if (input && m_draining) {
      decoder->Flush();
      m_draining = false;
    }
    // The drain request is sent once; further null calls only collect what is left.
    if (input || !m_draining) {
      result = decoder->SendPacket(input);
      // The decoder accepts no input until its output is taken, so the output is emptied and the
      // same packet sent again. Without the second send that packet would be lost.
      if (result == AVERROR(EAGAIN)) {
        receiveAll();
        result = decoder->SendPacket(input);
      }
      if (!input) m_draining = true;
      // These two codes describe the decoder's state, not a failure, so they do not make the call
      // return false.
      if (result == AVERROR_EOF || result == AVERROR(EAGAIN)) result = 0;
    }
    receiveAll();
    if (!m_pendingPictures.empty()) {
      TAvFrame frame = std::move(m_pendingPictures.front());
      // Removed before the conversion, so a picture that cannot be converted is not tried again.
      m_pendingPictures.pop_front();
      gotPicture = ConvertPicture(frame.get(), picture);
    }
    return result >= 0;
  } catch (...) {
    gotPicture = false;
    return false;
  }
}

int32_t UprightTurn(const AVStream* stream, bool& ignored, bool& mirrored, double& angle) {
  ignored = mirrored = false;
  angle = 0;
  size_t size = 0;
  const uint8_t* data = stream ? av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size) : nullptr;
  // A missing matrix, or one shorter than nine 32-bit values (36 bytes), counts as no turn.
  if (!data || size < 9 * sizeof(int32_t)) return 0;
  int32_t matrix[9];
  std::memcpy(matrix, data, sizeof(matrix));
  // The library's angle turns counter-clockwise; a negative determinant means a mirror.
  const double determinant = double(matrix[0]) * matrix[4] - double(matrix[1]) * matrix[3];
  const double counterClockwise = av_display_rotation_get(matrix);
  // The library gives NaN when the matrix has a zero scale, and no angle can be taken from that.
  if (std::isnan(counterClockwise) || determinant <= 0) {
    ignored = mirrored = true;
    return 0;
  }
  // Turns the sign around and brings the result into 0 to below 360: -90 from the library becomes
  // 450, then 90 clockwise.
  angle = std::fmod(360.0 - counterClockwise, 360.0);
  const double quarters = std::round(angle / 90.0);
  // Half a degree of tolerance: 89.7 passes as 90, while 45 is rounded to one quarter, differs by
  // 45 and is ignored.
  if (std::fabs(angle - quarters * 90.0) > 0.5) {
    ignored = true;
    return 0;
  }
  // The remainder folds a full circle back: 359.8 rounds to four quarters and gives 0.
  return static_cast<int32_t>(quarters) % 4 * 90;
}

void TAv_input_file::ApplyDisplayTurn(const AVStream* stream) {
  bool ignored = false, mirrored = false;
  double angle = 0;
  m_turn = UprightTurn(stream, ignored, mirrored, angle);
  // Tested before `ignored`, since a mirroring matrix sets both flags and would otherwise be
  // reported as an odd angle.
  if (mirrored) {
    LogF(TSeverity::EVT_WARNING, "The display matrix of stream #%d mirrors the picture: it is ignored", stream->index);
    return;
  }
  if (ignored) {
    LogF(TSeverity::EVT_WARNING, "The display turn of stream #%d (%.1f degrees) is not a quarter turn: it is ignored",
         stream->index, angle);
    return;
  }
  if (m_turn == 0) return;
  LogF(TSeverity::EVT_INFO, "Stream #%d is shown turned by %d degrees", stream->index, m_turn);
  if (m_turn == 180) return;
  // A quarter turn exchanges the sides: 1920x1080 becomes 1080x1920, and an aspect of 1.778
  // becomes 0.5625.
  std::swap(m_mainVideoWidth, m_mainVideoHeight);
  // An unknown 0/1 is left alone, as swapping it would put zero in the denominator.
  if (m_sampleAspect.num != 0) std::swap(m_sampleAspect.num, m_sampleAspect.den);
  if (m_displayAspect > 0) m_displayAspect = 1.0 / m_displayAspect;
}

// Searches byte by byte and takes the first sync word that has a full eight-byte header behind it.
// Results run from 1 to 16384, so 0 is free to mean "not found".
int32_t DtsCoreFrameSize(const uint8_t* data, size_t size) {
  if (!data) return 0;
  // Sync (32 bits), frame type (1), deficit samples (5), CRC flag (1), blocks (7), then the frame
  // size minus one in 14 bits.
  for (size_t i = 0; i + 8 <= size; ++i) {
    if (data[i] != 0x7F || data[i + 1] != 0xFE || data[i + 2] != 0x80 || data[i + 3] != 0x01) continue;
    // The 14 bits are spread as 2, 8 and 4 over three bytes. With low bits 00, then 7D, then a
    // high half of B, the value is 0x7DB = 2011, so the frame has 2012 bytes.
    const uint32_t bits = (static_cast<uint32_t>(data[i + 5] & 0x03) << 12) | (static_cast<uint32_t>(data[i + 6]) << 4) |
                          (data[i + 7] >> 4);
    return static_cast<int32_t>(bits) + 1;
  }
  return 0;
}

int32_t TAv_input_file::DtsFrameSize(int32_t index) const {
  const AVStream* wanted = Stream(index);
  if (!wanted || wanted->codecpar->codec_id != AV_CODEC_ID_DTS) return 0;
  // A stored 0 counts as an answer too, so a stream without a usable header is not read again
  // until Close clears the map.
  if (const auto it = m_dtsFrameSizes.find(index); it != m_dtsFrameSizes.end()) return it->second;

  // A copy of the segment list has its own open files, so this reader leaves ours where it is.
  int32_t frameSize = 0;
  try {
    TFileCluster copy(*m_cluster);
    std::unique_ptr<TFileClusterReadOnlyStream> view = copy.OpenReadStream();
    TFileClusterReadOnlyStream* raw = view.get();
    // Declared after the cluster copy and its view, so it is destroyed before them, while its
    // callbacks can still reach the view.
    TAvInputContext probe;
    const int opened = probe.Open(
        FileName(), m_inputFormat,
        TAvByteSource{[raw](uint8_t* buffer, int64_t count) -> int64_t { return raw->Read(buffer, count); },
                      [raw](int64_t offset, int origin) -> int64_t { return raw->Seek(offset, static_cast<TSeekOrigin>(origin)); },
                      [raw]() -> int64_t { return raw->Size(); }});
    TAvPacket packet;
    // Bounds the search when the wanted stream sends nothing near the start.
    constexpr int kPacketLimit = 2000;
    for (int n = 0; opened >= 0 && n < kPacketLimit && av_read_frame(probe.get(), packet.get()) >= 0; ++n) {
      const AVStream* stream = probe->streams[packet->stream_index];
      // The second demuxer may number its streams differently, so the container's stream id
      // decides; the index is compared only when that id is 0.
      const bool same = stream->codecpar->codec_id == AV_CODEC_ID_DTS &&
                        (stream->id == wanted->id && (stream->id != 0 || stream->index == wanted->index));
      if (same) frameSize = DtsCoreFrameSize(packet->data, static_cast<size_t>(packet->size));
      packet.Unref();
      // The first packet of the wanted stream settles the answer, even when it holds no sync word.
      if (same) break;
    }
  } catch (const std::exception&) {
    frameSize = 0;
  }
  m_dtsFrameSizes[index] = frameSize;
  return frameSize;
}
