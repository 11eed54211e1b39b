#pragma once
// One DVD title set while it is built: its source files, their input streams with settings and
// timing state, DVD stream ids, start delays, the next packet in decoding order, audio budget.
//
// How the conversion uses it (on the worker thread):
//   TAv_input_file* file = set.AddFile(cluster, duration);    // shell: one source file per title set
//   set.InputStream(i)->Discard = false; ->Delay = ...;       // shell: kept streams and user delays
//   set.PrepareSubtitleStreams();                              // external subtitles become streams
//   file->StreamDecoder(set.InputStream(i)->Stream->index)->Open();
//   set.AlignStreamDelays(); set.AssignStreamIds();
//   while (TAV_Input_Stream* s = set.ReadPacket(packet, fileEnded)) { ... }  // packet's stream_index
//                                                                             // is s->Index()

#include "Common/U_LogConsts.h"
#include "IFO/mux/U_DVDMux_50.h"
#include "IFO/subtitles/U_SubPicture.h"
#include "IFO/subtitles/U_Subtitles.h"
#include "conversion/U_Av_input_file.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class TAv_input_file;

// One input stream of a title set. A sub-picture stream of an external subtitle file is also the
// link its subtitle track is bound to (output index, start time in 90 kHz ticks). Such a track has
// no library stream: the demuxer's own streams are never added to.
class TAV_Input_Stream : public ISttOutputStream {
public:
  TAV_Input_Stream(TAv_input_file* file, AVStream* stream) : File(file), Stream(stream) {}
  // A track of an external subtitle file, tagged with its language.
  TAV_Input_Stream(TAv_input_file* file, std::string language)
      : File(file), Stream(nullptr), ExternalLanguage(std::move(language)), m_externalSubtitle(true) {}

  // Position in the title set's stream list; also the output stream index.
  int32_t Index() const override { return m_index; }
  // 90 kHz ticks; the conversion sets it from a sub-picture stream's sync offset.
  int64_t StartTime() const override { return SubPictureStart; }

  TAv_input_file* File;
  int32_t FileIndex = -1;  // position of its file in the title set's file list
  uint8_t DvdStreamId = 0; // video 0xE0, audio 0x80 + n, sub-picture 0x20 + n; 0 when discarded
  AVStream* Stream;        // the library's stream
  int32_t Packets = 0;
  bool Discard = true;     // cleared by the shell for every stream the user keeps
  bool DecoderOpen = false;
  bool DecodingNeeded = true;
  int64_t Delay = 0;       // microseconds; replaced by the aligned delay when the conversion starts
  std::string ExternalLanguage;  // an external subtitle track's language
  int64_t SubPictureStart = 0;   // 90 kHz ticks

  // Timing state of the conversion, microseconds.
  int64_t Position = 0;
  int64_t DecodedTime = 0;
  int64_t PictureOrigin = AV_NOPTS_VALUE;  // stream ticks of the first picture's time
  bool AudioStarted = false;          // the first samples were decoded (and placed)
  int64_t DecodedTimeRemainder = 0;   // of samples x 1,000,000 / rate not yet in DecodedTime
  int32_t DiscontinuityCount = 0;
  int64_t Gap = 0;
  int64_t FirstDts = INT64_MAX;
  int64_t LastPts = AV_TIME_NONE;
  int64_t LastDts = AV_TIME_NONE;
  int64_t LastDuration = 0;
  int64_t ExpectedNextDts = AV_TIME_NONE;

  // Adds decoded samples to DecodedTime without losing the fractions of a microsecond.
  void AddDecodedSamples(int64_t samples, int rate);

  AVMediaType CodecType() const {
    if (m_externalSubtitle) return AVMEDIA_TYPE_SUBTITLE;
    return Stream ? Stream->codecpar->codec_type : AVMEDIA_TYPE_UNKNOWN;
  }
  bool IsSubPicture() const { return CodecType() == AVMEDIA_TYPE_SUBTITLE; }
  // A track of an external subtitle file (no library stream).
  bool IsExternalSubtitle() const { return m_externalSubtitle; }

private:
  friend class Tav_titleset;
  int32_t m_index = -1;  // position in the title set's stream list; also the output stream index
  bool m_externalSubtitle = false;
};

// Whether an audio stream goes onto the disc as it is (AC-3 at 48 kHz up to 448 kbit/s; DTS at
// 48 kHz with DVD frame sizes of 1006 or 2013 bytes); everything else is re-encoded to AC-3.
bool AudioPassesThrough(const AVCodecParameters& parameters, int32_t dtsFrameSize);
// The bit rate an audio stream takes on the disc: its own when passed through, else the AC-3
// encoder's 448,000 (more than 2 channels) or 192,000.
int32_t AudioDiscBitRate(const AVCodecParameters& parameters, int32_t dtsFrameSize);

// The duration of a packet whose own is 0 or negative (microseconds): the distance from the stream's
// last decoding time, at most the last duration; failing that the distance alone; failing that 0
// for audio and sub-pictures and one frame for video.
int64_t DeriveDuration(const TAV_Input_Stream& stream, int64_t dts, int64_t duration, int64_t frameDuration);

class Tav_titleset : public TLoggingObject {
public:
  Tav_titleset();
  ~Tav_titleset();
  Tav_titleset(const Tav_titleset&) = delete;
  Tav_titleset& operator=(const Tav_titleset&) = delete;

  // Opens the file and appends its streams; null (after logging) when it cannot be opened.
  // `duration` in microseconds, AV_TIME_NONE for the file's own.
  TAv_input_file* AddFile(const TFileCluster& files, int64_t duration);
  // Appends an input stream of one of the title set's files (file index = that file's position).
  TAV_Input_Stream* AddStream(TAv_input_file* file, AVStream* stream);
  // Appends the stream of an external subtitle track bound to one of the title set's files.
  TAV_Input_Stream* AddExternalSubtitleStream(TAv_input_file* file, std::string language);

  // A new subtitle file of the list, bound to the file added last; the caller copies its settings.
  TSttFile* NewSubtitleFile();
  // Loads the subtitle files and adds one sub-picture input stream per present track; false when
  // the files cannot be used together (VobSub pictures of different heights).
  bool PrepareSubtitleStreams();
  // Closes the subtitle files' open ".sub" files.
  void ClearSubtitles();
  TSttList& Subtitles() { return *m_subtitles; }

  int64_t VideoDuration() const;
  int32_t AudioBitRate() const;
  int64_t EstimatedAudioSize() const;
  int64_t SourceSize() const;
  int64_t BytesRead() const;

  bool AlignStreamDelays();
  // Returns the number of kept streams.
  int32_t AssignStreamIds();
  // The next packet in decoding order and its stream; null when every file has ended. A stream with
  // `fileEnded` set comes back with the packet unread: its file has just ended.
  TAV_Input_Stream* ReadPacket(AVPacket* packet, bool& fileEnded);

  int32_t StreamCount() const { return static_cast<int32_t>(m_streams.size()); }
  TAV_Input_Stream* InputStream(int32_t index) const { return m_streams.at(index).get(); }
  int32_t FileCount() const { return static_cast<int32_t>(m_files.size()); }
  TAv_input_file* File(int32_t index) const { return m_files.at(index).get(); }
  TAv_input_file* LastFile() const { return m_lastFile; }
  int32_t FileIndexOf(const TAv_input_file* file) const;
  bool FileEnded(int32_t fileIndex) const { return m_fileEnded.at(fileIndex); }

  TDVDPalette& Palette() { return *m_palette; }
  // Filled by the multiplexer; handed to the IFO writer. Bound to the palette.
  TVobuCollection& VobuCollection() { return *m_vobuCollection; }
  int32_t CodecThreads() const { return m_codecThreads; }
  void SetCodecThreads(int32_t threads) { m_codecThreads = threads; }
  double DisplayAspect() const { return m_displayAspect; }
  float FrameRate() const { return m_frameRate; }
  int32_t FrameRateNum() const { return m_frameRateNum; }
  int32_t FrameRateDen() const { return m_frameRateDen; }

  static constexpr int32_t kMaxAudioIds = 8;
  static constexpr int32_t kMaxSubPictureIds = 32;
  static constexpr uint8_t kVideoId = 0xE0;

private:
  TAV_Input_Stream* FindStream(const TAv_input_file* file, int32_t libraryIndex) const;
  TAV_Input_Stream* Append(std::unique_ptr<TAV_Input_Stream> stream);

  std::vector<std::unique_ptr<TAV_Input_Stream>> m_streams;
  std::vector<std::unique_ptr<TAv_input_file>> m_files;
  std::vector<bool> m_fileEnded;
  int32_t m_codecThreads = 1;
  double m_displayAspect = 0;
  float m_frameRate = 0;
  int32_t m_frameRateNum = 0, m_frameRateDen = 0;
  std::unique_ptr<TDVDPalette> m_palette;
  std::unique_ptr<TVobuCollection> m_vobuCollection;
  std::unique_ptr<TSttList> m_subtitles;
  TAv_input_file* m_lastFile = nullptr;
  int32_t m_fileIdCounter = 0;
};

// A source that ended well before the duration it declares: where its packets ended and what it
// declares, from its start (µs).
struct TCutSource {
  const TAv_input_file* file = nullptr;
  int64_t end = 0;
  int64_t declared = 0;
};

// The first source of the title set, as read so far, that ended well before the duration it
// declares (damaged or cut short); none when every one ended whole.
std::optional<TCutSource> FindCutSource(const Tav_titleset& ts);
