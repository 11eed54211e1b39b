#pragma once
// Chunked video encoding: a title's video cut into runs of whole groups of pictures ("chunks") that
// separate encoders code at once, and the buffer model that keeps every join between two chunks
// playable.
//
// A chunk's encoder assumes a buffer level at the chunk's first picture. The chunk cannot underflow
// when the real level there is at least that, so the multiplexer runs the model over the title's
// pictures as written and hands the level at the end of each chunk to the next chunk, which is
// encoded again from that level when it is lower than the one assumed.

#include "conversion/U_ConversionPipeline.h"

extern "C" {
#include <libavutil/rational.h>
}

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

struct TVideoWork;
class TAVOutputStream;
class TChunkSource;
class TSourceTimeline;

// Groups of pictures per chunk. About four seconds: a join costs a little quality on the pictures
// right after it, and the pictures of every chunk in flight are kept until the chunk is written.
inline constexpr int32_t kGroupsPerChunk = 8;
// Slices a chunk's encoder codes at once. The coded bytes depend on it, so it is fixed; the
// chunks themselves keep the processors busy.
inline constexpr int32_t kChunkSliceThreads = 1;
// Groups of pictures a chunk's encoder codes before the chunk and drops, so that its rate control
// reaches the chunk's first picture with the quantisers and predictions the title's content asks
// for rather than the library's fixed initial ones. One group does that as well as two did, at
// joins too, and a chunk that decodes its own pictures decodes that group once more.
inline constexpr int32_t kWarmUpGroups = 1;
// Memory the pictures of the chunks in flight may take at most.
inline constexpr int64_t kChunkPictureMemory = 640LL << 20;

// The DVD's variable-rate buffer model (vbv_delay 0xFFFF): the buffer fills at the maximum rate up
// to its size and a picture's bits leave it when the picture decodes. Pictures come in decoding order.
class TVbvModel {
public:
  TVbvModel(int64_t bufferBits, int64_t maxRate) : m_size(bufferBits), m_maxRate(maxRate) {}

  void Start(int64_t level);
  // A picture of `bits`, and the 90 kHz ticks until the next picture decodes; false when its bits
  // were not all in the buffer.
  bool AddPicture(int64_t bits, int64_t ticksToNext);

  int64_t Level() const { return m_level; }
  int64_t Pictures() const { return m_pictures; }
  int64_t Underflows() const { return m_underflows; }

private:
  int64_t m_size, m_maxRate;
  int64_t m_level = 0;
  int64_t m_pictures = 0, m_underflows = 0;
};

// The level a chunk's encoder is told at its first picture (the warm-up's first when it has one):
// the title's first chunk starts from the usual three quarters of the buffer (the multiplexer starts
// the disc with the buffer filled that far); the others from half of it, unless `override` (bits,
// > 0) is given. After a warm-up the encoder's own model decides the level it assumes at the
// chunk's first picture.
int64_t AssumedChunkStart(int64_t bufferBits, bool firstOfTitle, int64_t override = 0);
// The level the library's own rate control believes its buffer at after pictures of `bits` (in
// decoding order) from `start`: it fills by the maximum rate's share of one picture period, at most
// to a bit below the buffer's size. Rounded up, so that a real level at least this high is safe.
int64_t EncoderLevelAfter(int64_t start, const std::vector<int64_t>& bits, int64_t bufferBits, int64_t minRate,
                          int64_t maxRate, AVRational pictureDuration);
// The level handed to an encoder: at least one bit, since the library reads 0 as its own default.
int64_t EncoderStartLevel(int64_t level);
// The bits a chunk's encoder lets its size drift from its bit rate before it steers back: an
// eighth of the chunk's bits, at least the five pictures' worth the library demands. The
// title's one encoder allows a second or so, little over a title and most of a short chunk.
int64_t ChunkBitRateTolerance(int64_t bitRate, int64_t picturesPerChunk, AVRational pictureDuration);
// Chunks encoded at once: one per processor, fewer when their pictures would take more than
// `memoryBudget` bytes; at least one.
int ChunksAtOnce(int processors, int64_t pictureBytes, int64_t picturesPerChunk, int64_t memoryBudget);
// The memory the chunks' pictures may take on this machine: kChunkPictureMemory, at most a quarter
// of the physical memory.
int64_t ChunkMemoryBudget();

// One chunk: its pictures in order (the encoder's flush last) and what the multiplexer learns of it.
struct TVideoChunk {
  int64_t index = 0;          // within the title set
  int64_t firstPicture = 0;   // output picture number
  int64_t least = 0;          // pictures it has at least, but at its file's end
  int64_t segmentStart = 0;   // first picture of the source file it belongs to
  int64_t assumedStart = 0;   // bits: what its encoder believes at the chunk's first picture
  int64_t actualStart = 0;    // bits: what its encoder was finally told at its own first picture
  TAVOutputStream* output = nullptr;
  std::shared_ptr<TVideoChunk> previous;  // until its end level is known
  TBoundedQueue<std::shared_ptr<TVideoWork>> input{SIZE_MAX};  // bounded by the chunks in flight
  std::vector<std::shared_ptr<TVideoWork>> works;             // kept for an encoding again
  // The pictures of the group before the chunk that its encoder codes first and drops (none for a
  // source file's first chunk), and of the encoder at work: the picture it counts from, the
  // pictures it drops and the bits of those it coded.
  std::vector<std::shared_ptr<TVideoWork>> warmUp;
  int64_t encoderFirst = 0;
  int64_t warmUpPictures = 0;
  std::vector<int64_t> warmUpBits;
  int64_t timeGap = 0;  // pictures the encoder's clock skips at the chunk's first picture
  // Its own decoding, when its pictures come from the file's timeline rather than the decoding
  // stage: the timeline, and the encoding stage's decoder and picture scaler for it.
  std::shared_ptr<const TSourceTimeline> timeline;
  TChunkSource* source = nullptr;
  TAVOutputStream* scratch = nullptr;
  bool WarmUpCoded() const { return int64_t(warmUpBits.size()) >= warmUpPictures; }
  // Guarded by the board.
  std::optional<int64_t> endLevel;
  bool final = false;
};

// Where the stages meet over chunks: how many are in flight (from their first picture decoded to
// their last written), the end levels the multiplexer measured, and which chunks are final.
class TChunkBoard {
public:
  explicit TChunkBoard(int chunksAtOnce) : m_limit(chunksAtOnce) {}

  // Waits until fewer than the limit are in flight and takes `chunk` in; false once cancelled.
  bool Admit(std::shared_ptr<TVideoChunk> chunk);
  // The oldest chunk in flight was written.
  void Retire();
  void SetEndLevel(TVideoChunk& chunk, int64_t level);
  // Waits for the end level of `chunk`; false once cancelled.
  bool WaitEndLevel(TVideoChunk& chunk, int64_t& level);
  void SetFinal(TVideoChunk& chunk);
  // Waits until `chunk`'s packets are final; false once cancelled.
  bool WaitFinal(TVideoChunk& chunk);
  // Wakes every waiter with false and drops the pictures of the chunks in flight.
  void Cancel();

private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::deque<std::shared_ptr<TVideoChunk>> m_inFlight;
  size_t m_limit;
  bool m_cancelled = false;
};
