#include "conversion/U_Av_titleset.h"

#include <algorithm>

namespace {

constexpr AVRational kMicroseconds{1, 1000000};
constexpr int64_t kAc3PassLimit = 448000;
constexpr int32_t kDtsDvdFrameSizes[] = {1006, 2013};
constexpr int32_t kAc3MultiChannelRate = 448000;
constexpr int32_t kAc3StereoRate = 192000;

int64_t ToMicroseconds(int64_t value, AVRational timeBase) { return StreamTimeToMicroseconds(value, timeBase); }

}  // namespace

bool AudioPassesThrough(const AVCodecParameters& parameters, int32_t dtsFrameSize) {
  if (parameters.codec_type != AVMEDIA_TYPE_AUDIO || parameters.sample_rate != 48000) return false;
  if (parameters.codec_id == AV_CODEC_ID_AC3) return parameters.bit_rate > 0 && parameters.bit_rate <= kAc3PassLimit;
  if (parameters.codec_id == AV_CODEC_ID_DTS)
    return std::find(std::begin(kDtsDvdFrameSizes), std::end(kDtsDvdFrameSizes), dtsFrameSize) !=
           std::end(kDtsDvdFrameSizes);
  return false;
}

int32_t AudioDiscBitRate(const AVCodecParameters& parameters, int32_t dtsFrameSize) {
  if (AudioPassesThrough(parameters, dtsFrameSize)) {
    if (parameters.bit_rate > 0) return static_cast<int32_t>(parameters.bit_rate);
    // 512 samples per DTS core frame at 48 kHz.
    return static_cast<int32_t>(static_cast<int64_t>(dtsFrameSize) * 8 * 48000 / 512);
  }
  return parameters.ch_layout.nb_channels > 2 ? kAc3MultiChannelRate : kAc3StereoRate;
}

void TAV_Input_Stream::AddDecodedSamples(int64_t samples, int rate) {
  if (rate <= 0 || samples <= 0) return;
  const int64_t scaled = samples * 1000000 + DecodedTimeRemainder;
  DecodedTime += scaled / rate;
  DecodedTimeRemainder = scaled % rate;
}

Tav_titleset::Tav_titleset()
    : m_palette(std::make_unique<TDVDPalette>()),
      m_vobuCollection(std::make_unique<TVobuCollection>(m_palette.get())),
      m_subtitles(std::make_unique<TSttList>(m_palette.get())) {
  m_palette->AddColor(0);
  m_palette->AddColor(16777215);
}

Tav_titleset::~Tav_titleset() {
  // The subtitle files point at streams and files, the streams at the files' library streams.
  m_subtitles.reset();
  m_streams.clear();
  m_files.clear();
}

int32_t Tav_titleset::FileIndexOf(const TAv_input_file* file) const {
  for (size_t i = 0; i < m_files.size(); ++i)
    if (m_files[i].get() == file) return static_cast<int32_t>(i);
  return -1;
}

TAv_input_file* Tav_titleset::AddFile(const TFileCluster& files, int64_t duration) {
  auto owned = std::make_unique<TAv_input_file>();
  TAv_input_file* file = owned.get();
  file->SetCodecThreads(m_codecThreads);
  file->OnLog = OnLog;
  file->AssignFiles(files);
  m_files.push_back(std::move(owned));
  m_fileEnded.push_back(false);
  m_lastFile = file;

  if (!file->Open()) {
    LogF(TSeverity::EVT_ERROR, "Input file \"%s\" can't be opened", file->FileName());
    m_files.pop_back();
    m_fileEnded.pop_back();
    m_lastFile = m_files.empty() ? nullptr : m_files.back().get();
    return nullptr;
  }

  file->SetDuration(duration == AV_TIME_NONE ? file->FileDuration() : duration);
  if (file->HasVideo()) ++m_fileIdCounter;
  // A file without video shares the id of the video file before it.
  file->SetFileId(static_cast<int16_t>(m_fileIdCounter));
  if (file->HasVideo() && m_frameRate == 0) {
    m_displayAspect = file->DisplayAspect();
    m_frameRate = file->FrameRate();
    m_frameRateNum = file->FrameRateNum();
    m_frameRateDen = file->FrameRateDen();
  }
  for (int32_t i = 0; i < file->StreamCount(); ++i) AddStream(file, file->Stream(i));
  return file;
}

TAV_Input_Stream* Tav_titleset::AddStream(TAv_input_file* file, AVStream* stream) {
  return Append(std::make_unique<TAV_Input_Stream>(file, stream));
}

TAV_Input_Stream* Tav_titleset::AddExternalSubtitleStream(TAv_input_file* file, std::string language) {
  return Append(std::make_unique<TAV_Input_Stream>(file, std::move(language)));
}

TAV_Input_Stream* Tav_titleset::Append(std::unique_ptr<TAV_Input_Stream> added) {
  added->FileIndex = FileIndexOf(added->File);
  added->m_index = StreamCount();
  m_streams.push_back(std::move(added));
  return m_streams.back().get();
}

TSttFile* Tav_titleset::NewSubtitleFile() {
  m_subtitles->OnLog = OnLog;
  return m_subtitles->AddFile(m_lastFile);
}

bool Tav_titleset::PrepareSubtitleStreams() {
  const bool result = m_subtitles->PrepareAll();
  for (int32_t i = 0; i < m_subtitles->Count(); ++i) {
    TSttFile* subtitle = m_subtitles->GetFile(i);
    if (subtitle->HasVobSubPalette()) subtitle->LoadPaletteInto(*m_palette);
    TAv_input_file* file = subtitle->InputFile;
    if (!file || !file->Context() || FileIndexOf(file) < 0) continue;
    for (int32_t n = 0; n < subtitle->StreamCount(); ++n) {
      TAV_Input_Stream* added = AddExternalSubtitleStream(file, subtitle->GetStreamLanguage(n).left(3).toStdString());
      added->Discard = subtitle->GetDiscardStream(n);
      subtitle->SetStreamAvStream(n, added);
    }
  }
  return result;
}

void Tav_titleset::ClearSubtitles() { m_subtitles->CloseSubFiles(); }

int64_t Tav_titleset::VideoDuration() const {
  int64_t total = 0;
  for (const auto& file : m_files)
    if (file->HasVideo() && file->Duration() != AV_TIME_NONE) total += file->Duration();
  return total;
}

int32_t Tav_titleset::AudioBitRate() const {
  int32_t total = 0;
  for (const auto& file : m_files)
    for (int32_t k = 0; k < file->AudioStreamCount(); ++k) {
      const AVStream* stream = file->AudioStream(k);
      total += AudioDiscBitRate(*stream->codecpar, file->DtsFrameSize(stream->index));
    }
  return total;
}

int64_t Tav_titleset::EstimatedAudioSize() const {
  int64_t bits = 0;
  for (const auto& file : m_files) {
    const int64_t duration = file->Duration();
    const int64_t milliseconds = duration == AV_TIME_NONE ? 0 : duration / 1000;
    for (int32_t k = 0; k < file->AudioStreamCount(); ++k) {
      const AVStream* stream = file->AudioStream(k);
      const int32_t dtsFrameSize = file->DtsFrameSize(stream->index);
      if (AudioPassesThrough(*stream->codecpar, dtsFrameSize))
        bits += milliseconds * AudioDiscBitRate(*stream->codecpar, dtsFrameSize) / 1000;
      else
        bits += milliseconds * (stream->codecpar->ch_layout.nb_channels > 2 ? 448 : 192);
    }
  }
  return bits / 8;
}

int64_t Tav_titleset::SourceSize() const {
  int64_t total = 0;
  for (const auto& file : m_files) total += file->Cluster().TotalSize();
  return total;
}

int64_t Tav_titleset::BytesRead() const {
  int64_t total = 0;
  for (const auto& file : m_files) total += file->BytesRead();
  return total;
}

bool Tav_titleset::AlignStreamDelays() {
  std::vector<int64_t> delays(m_streams.size());
  int64_t smallest = INT64_MAX;
  for (size_t i = 0; i < m_streams.size(); ++i) {
    const TAV_Input_Stream& stream = *m_streams[i];
    delays[i] = stream.Delay + (stream.Stream ? stream.File->GetPtsOffset(stream.Stream->index) : 0);
    smallest = std::min(smallest, delays[i]);
  }
  // External subtitle tracks, which have no library stream, move with the others.
  for (size_t i = 0; i < m_streams.size(); ++i)
    if (m_streams[i]->Stream || m_streams[i]->IsExternalSubtitle()) m_streams[i]->Delay = delays[i] - smallest;
  return true;
}

int32_t Tav_titleset::AssignStreamIds() {
  int32_t audio = 0, subPictures = 0, kept = 0;
  for (const auto& stream : m_streams) {
    if (stream->Discard) continue;
    switch (stream->CodecType()) {
      case AVMEDIA_TYPE_VIDEO:
        stream->DvdStreamId = kVideoId;
        break;
      case AVMEDIA_TYPE_AUDIO:
        // A DVD has ids for 8 audio streams; a ninth would take another stream's id.
        if (audio >= kMaxAudioIds) {
          stream->Discard = true;
          LogF(TSeverity::EVT_WARNING, "Stream #%d discarded: a DVD title holds at most %d audio streams", stream->Index(),
               kMaxAudioIds);
          continue;
        }
        stream->DvdStreamId = static_cast<uint8_t>(0x80 + audio++);
        break;
      case AVMEDIA_TYPE_SUBTITLE:
        if (subPictures >= kMaxSubPictureIds) {
          stream->Discard = true;
          LogF(TSeverity::EVT_WARNING, "Stream #%d discarded: a DVD title holds at most %d subtitle streams",
               stream->Index(), kMaxSubPictureIds);
          continue;
        }
        stream->DvdStreamId = static_cast<uint8_t>(0x20 + subPictures++);
        break;
      default:
        break;
    }
    ++kept;
  }
  return kept;
}

int64_t DeriveDuration(const TAV_Input_Stream& stream, int64_t dts, int64_t duration, int64_t frameDuration) {
  if (duration > 0) return duration;
  const bool known = dts != AV_TIME_NONE && stream.LastDts != AV_TIME_NONE && stream.LastDts <= dts;
  const int64_t distance = known ? dts - stream.LastDts : 0;
  duration = std::min(distance, stream.LastDuration);
  if (duration <= 0) duration = distance;
  if (duration <= 0) duration = stream.CodecType() == AVMEDIA_TYPE_VIDEO ? frameDuration : 0;
  return duration;
}

TAV_Input_Stream* Tav_titleset::FindStream(const TAv_input_file* file, int32_t libraryIndex) const {
  for (const auto& stream : m_streams)
    if (stream->File == file && stream->Stream && stream->Stream->index == libraryIndex) return stream.get();
  return nullptr;
}

TAV_Input_Stream* Tav_titleset::ReadPacket(AVPacket* packet, bool& fileEnded) {
  fileEnded = false;
  for (;;) {
    // The file to read from is the one whose stream is furthest behind. The shell gives a title set
    // one source file, so this is normally that file; with several, each is read to its own end.
    TAV_Input_Stream* chosen = nullptr;
    for (const auto& stream : m_streams) {
      if (stream->IsSubPicture() || stream->FileIndex < 0 || m_fileEnded[stream->FileIndex]) continue;
      if (!chosen) {
        chosen = stream.get();
      } else if (chosen->ExpectedNextDts != AV_TIME_NONE &&
                 (stream->ExpectedNextDts == AV_TIME_NONE || stream->ExpectedNextDts < chosen->ExpectedNextDts)) {
        chosen = stream.get();
      }
    }
    if (!chosen) return nullptr;

    TAv_input_file* file = chosen->File;
    if (!file->ReadPacket(packet)) {
      m_fileEnded[chosen->FileIndex] = true;
      fileEnded = true;
      return chosen;
    }

    TAV_Input_Stream* stream = FindStream(file, packet->stream_index);
    if (!stream) {
      av_packet_unref(packet);
      continue;
    }

    const AVRational timeBase = stream->Stream->time_base;
    const int64_t pts = ToMicroseconds(packet->pts, timeBase);
    const int64_t dts = packet->dts != AV_NOPTS_VALUE ? ToMicroseconds(packet->dts, timeBase) : pts;
    const int64_t duration = DeriveDuration(*stream, dts,
                                            packet->duration > 0 ? av_rescale_q(packet->duration, timeBase, kMicroseconds) : 0,
                                            file->FrameDuration());
    // Packets an edit list leaves out (a cut made without coding again keeps them for the decoder)
    // are decoded but never shown: the stream's times start with its first shown packet.
    if (!(packet->flags & AV_PKT_FLAG_DISCARD)) {
      stream->LastPts = pts;
      stream->LastDts = dts;
      stream->LastDuration = duration;
      if (dts != AV_TIME_NONE) stream->FirstDts = std::min(stream->FirstDts, dts);
    }
    packet->stream_index = stream->Index();
    ++stream->Packets;

    if (stream->Discard) {
      av_packet_unref(packet);
      continue;
    }
    return stream;
  }
}

namespace {

// A source whose packets end more than this much and this share before its declared duration is
// damaged or cut short; both bounds hold, so short clips are checked too.
constexpr int64_t kShortSourceLimit = 500000;  // µs
constexpr int64_t kShortSourcePercent = 5;
constexpr int64_t kShortVideoLimit = 1000000;  // µs the main video may end before its own length

// The length the main video stream states for itself: its count of pictures at its rate, or its own
// duration when that was not estimated from the bit rate; 0 when it states none.
int64_t DeclaredVideoDuration(const TAv_input_file& file, bool withStreamDuration) {
  const AVFormatContext* context = file.Context();
  const AVStream* video = context && file.HasVideo() ? file.Stream(file.MainVideoStream()) : nullptr;
  if (!video) return 0;
  int64_t declared = 0;
  // A MOV/MP4 track counts the samples its edit list leaves out too: a cut made without coding again
  // keeps the pictures from the key picture before it. Its stated durations are those shown.
  const bool countsCutPictures = context->iformat && std::strncmp(context->iformat->name, "mov,", 4) == 0;
  if (video->nb_frames > 0 && !countsCutPictures) {
    AVRational rate = video->avg_frame_rate;
    if (rate.num <= 0 || rate.den <= 0) rate = video->r_frame_rate;
    if (rate.num > 0 && rate.den > 0)
      declared = av_rescale_q(video->nb_frames, AVRational{rate.den, rate.num}, AV_TIME_BASE_Q);
  }
  if (withStreamDuration && video->duration > 0 && video->duration != AV_NOPTS_VALUE &&
      context->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE && video->time_base.num > 0 &&
      video->time_base.den > 0)
    declared = std::max(declared, av_rescale_q(video->duration, video->time_base, AV_TIME_BASE_Q));
  return declared;
}

int64_t DeclaredDuration(const TAv_input_file& file) {
  const AVFormatContext* context = file.Context();
  if (!context) return 0;
  // Only a duration the container states; one estimated from the bit rate may be far off. Without
  // an index (a cut AVI) the library's duration is the one it found by reading, so the main video
  // stream's own count of pictures at its rate counts as well (not the audio's block count).
  int64_t declared = 0;
  if (context->duration > 0 && context->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE)
    declared = context->duration;
  return std::max(declared, DeclaredVideoDuration(file, false));
}

// Where the file's streams (or only its main video stream) ended, from its start; AV_TIME_NONE when
// none was read.
int64_t StreamsEnd(const Tav_titleset& ts, const TAv_input_file& file, bool mainVideoOnly) {
  int64_t end = AV_TIME_NONE;
  for (int32_t k = 0; k < ts.StreamCount(); ++k) {
    const TAV_Input_Stream& in = *ts.InputStream(k);
    if (in.File != &file || in.IsSubPicture() || in.LastDts == AV_TIME_NONE) continue;
    if (mainVideoOnly && (!in.Stream || in.Stream->index != file.MainVideoStream())) continue;
    end = std::max(end, in.LastDts + in.LastDuration - file.StartTime());
  }
  return end;
}

}  // namespace

std::optional<TCutSource> FindCutSource(const Tav_titleset& ts) {
  for (int32_t f = 0; f < ts.FileCount(); ++f) {
    const TAv_input_file& file = *ts.File(f);
    TCutSource cut{&file, std::max<int64_t>(StreamsEnd(ts, file, false), 0), DeclaredDuration(file)};
    if (cut.declared > 0 && cut.declared - cut.end > kShortSourceLimit &&
        (cut.declared - cut.end) * 100 > cut.declared * kShortSourcePercent)
      return cut;
    // A long film cut by a few per cent stays under that share: its video is held to what it states
    // for itself (sound that runs past the picture is no cut).
    if (!file.HasVideo()) continue;
    cut.declared = DeclaredVideoDuration(file, true);
    cut.end = std::max<int64_t>(StreamsEnd(ts, file, true), 0);
    if (cut.declared > 0 && cut.declared - cut.end > kShortVideoLimit) return cut;
  }
  return std::nullopt;
}
