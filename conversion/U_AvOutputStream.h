#pragma once
// What the converter's stages hand each other: the output streams of a title set, the pictures for
// the video encoder with the packets it gave for them, the audio packets waiting for the
// multiplexer, and the items the multiplexer stage takes in order.

#include "IFO/packs/D_DvdMux.h"
#include "conversion/U_AVAudioStreamPlayer.h"
#include "conversion/U_AVCODEC_50.h"
#include "conversion/U_Av_titleset.h"
#include "conversion/U_ChunkSource.h"
#include "conversion/U_Pulldown.h"
#include "conversion/U_VideoChunks.h"

extern "C" {
#include <libavutil/audio_fifo.h>
}

#include <cstdint>
#include <memory>
#include <vector>

class TAVOutputStreamArray;

// Where a source picture starts on the title's time line: ticks of its stream's time base plus the
// stream's delay in microseconds, kept apart so that comparing it with output pictures stays exact.
struct TPictureStart {
  int64_t ticks = 0;
  AVRational timeBase{1, 1000000};
  int64_t offset = 0;  // µs
};

// The number of output pictures (each `period` seconds long, counted from 0) whose middle lies
// before `start`: the pictures shown before a source picture starting there. The middle is taken
// half a tick of the start's time base early, so that where a source picture starts right at a
// middle (2:1) the one before it is shown, also when time stamps are rounded to their time base.
int64_t PicturesBefore(const TPictureStart& start, AVRational period);
// `start` moved onto its stream's nominal picture grid (`rate` pictures a second from the stream's
// first picture) when it lies within one tick of it. Containers with a coarse time base (Matroska
// and WebM count milliseconds) round every picture's time; where the source rate is close to the
// output's (30 against 29.97) that rounding would make the picture under an output middle flip back
// and forth, dropping and repeating pictures in turn instead of dropping one. Starts off the grid
// (a variable rate) keep their own time.
TPictureStart OnPictureGrid(const TPictureStart& start, AVRational rate);
// `start` moved on by `duration` ticks of `timeBase`.
TPictureStart PictureStartAfter(TPictureStart start, int64_t duration, AVRational timeBase);

// One output stream of the current title set, at the index of its input stream.
class TAVOutputStream {
public:
  TAVOutputStream(TAVOutputStreamArray* owner, int32_t index, TAV_Input_Stream* input)
      : Owner(owner), Index(index), InputStream(input) {}
  ~TAVOutputStream();
  TAVOutputStream(const TAVOutputStream&) = delete;
  TAVOutputStream& operator=(const TAVOutputStream&) = delete;

  TAVOutputStreamArray* Owner;
  int32_t Index;
  TAV_Input_Stream* InputStream;
  TAvCodecContext Encoder;  // configured by OpenOutput, opened by ConvertTitleset
  // The video encoder's rate as set up; the encoder itself belongs to the encoding stage.
  AVRational EncoderTimeBase{1, 25};
  bool HasEncoder = false;
  AVMediaType Type = AVMEDIA_TYPE_UNKNOWN;
  bool Copy = false;        // passed through unchanged
  bool Discarded = false;
  bool EncoderOpen = false;
  bool EncoderDrained = false;  // drained at a file end; reopened for a following file
  bool EncodingNeeded = false;
  int64_t KeyPictureNumber = 0;
  int64_t CodedPictures = 0;
  int64_t FrameCount = 0;
  int64_t NextFrame = 0;     // video: output pictures; audio: running time in µs; DTS: 90 kHz ticks
  int64_t SamplesSent = 0;   // audio: samples given to the encoder (its time stamps)
  int64_t FrameDuration = 0; // 90 kHz ticks
  bool ResamplePicture = false, PadPicture = false;
  std::unique_ptr<TPulldown> Pulldown;
  int64_t PulldownDecodeFields = -2;  // fields shown before the picture one place before the next coded one
  TAvFrame TemporaryPicture;
  TAvScaler PictureResampler;
  int32_t ScalerThreads = 0;  // 0: as many as the job's processors
  // Clockwise turn that shows the source upright; its planar copy and the turned picture.
  int32_t Turn = 0;
  TAvFrame PlanarSource, UprightPicture;
  TAvScaler PlanarConverter;
  int32_t PadTop = 0, PadBottom = 0, PadLeft = 0, PadRight = 0;
  bool ResampleAudio = false;
  TAvResampler AudioResampler;
  AVChannelLayout ResamplerInLayout{};
  AVSampleFormat ResamplerInFormat = AV_SAMPLE_FMT_NONE;
  int ResamplerInRate = 0;
  AVAudioFifo* AudioFifo = nullptr;
  int64_t SyncOffset = 0;    // µs still to delay (audio: filled with silence)
  std::unique_ptr<THeaderSyncedFifo> DtsFifo;
  TDvdMuxStream Descriptor;  // what the multiplexer is told about the stream
  int64_t BytesWritten = 0;
  TAvFrame LastPicture;      // the last picture given to the encoder (preview)
  // Video: the last decoded picture, shown until the next one starts, and where it starts.
  TAvFrame HeldPicture;
  TPictureStart HeldStart;
  int64_t HeldDuration = 0;  // ticks of its time base; 0 when unknown
  // Video decoded by the chunks themselves: the source's pictures as its packets tell them, which
  // were read, the next to take, and the one held instead of HeldPicture.
  std::shared_ptr<const TSourceTimeline> Timeline;  // also where chunks are cut
  bool ChunksDecode = false;
  std::vector<bool> TimelineRead;
  int64_t NextTimelinePicture = 0;
  int64_t HeldSourcePicture = -1;
};

// An audio packet the decoding stage made; its chapter is read when it reaches the multiplexer,
// after the video packets before it have moved the chapter on.
struct TPendingPacket {
  TDvdMuxPacket packet;
  TDvdPacketSideInfo side;
  std::vector<uint8_t> payload;
  TUserChapterList* chapters = nullptr;
};

// One picture for the video encoder (`copies` times, duplicated), or its flush at a file end, and
// the packets the encoder gave for it.
struct TVideoWork {
  TAVOutputStream* output = nullptr;
  TAV_Input_Stream* input = nullptr;
  bool flush = false;
  TAvFrame picture;
  int64_t sourcePicture = -1;  // else the picture of the file's timeline the chunk's decoder gives
  int copies = 0;
  int64_t firstPicture = 0;
  int interlaced = 0, topFieldFirst = 0;
  int64_t bytesRead = 0;   // source bytes read when the picture was decoded (progress)
  int64_t bytesShare = 0;  // of those, read since the picture before (progress over chunks)
  int64_t nextFrame = 0;   // output pictures counted after this one (status line)
  bool preview = false;    // the picture is kept for the preview
  std::vector<TAvPacket> packets;
  int sent = 0;            // copies given to the encoder
  bool stopped = false;    // the encoder could not be reopened
  bool skipped = false;    // flush: the encoder was not open or drained already
  bool endsFile = true;    // flush: at a source file's end (an end code follows), else at a chunk's end
  std::shared_ptr<TVideoChunk> chunk;  // chunked encoding: the chunk the picture belongs to
};

// What the multiplexer stage takes, in the order a one-thread run writes it.
struct TStageItem {
  std::unique_ptr<TPendingPacket> packet;
  std::shared_ptr<TVideoWork> video;
};

class TAVOutputStreamArray {
public:
  int32_t Count() const { return static_cast<int32_t>(m_items.size()); }
  TAVOutputStream* operator[](int32_t i) const { return m_items.at(static_cast<size_t>(i)).get(); }
  TAVOutputStream* Add(std::unique_ptr<TAVOutputStream> item) {
    m_items.push_back(std::move(item));
    return m_items.back().get();
  }
  void Clear() { m_items.clear(); }

private:
  std::vector<std::unique_ptr<TAVOutputStream>> m_items;
};
