#pragma once
// A title's video encoded in chunks: the pictures cut at chunk starts, each chunk coded by an encoder
// of its own (warmed up on the pictures before it, several at once when pipelined), the join between
// two chunks checked against the multiplexer's model of the decoder's buffer, and a chunk encoded
// again when the level there is short. The converter plugs it into its stages (IChunkHost); the
// chunks see the converter only through that interface.

#include "Common/U_Format.h"
#include "Common/U_LogConsts.h"
#include "conversion/U_AVCODEC_50.h"
#include "conversion/U_AvOutputStream.h"
#include "conversion/U_ChunkSource.h"
#include "conversion/U_ConversionPipeline.h"
#include "conversion/U_EncoderSettings.h"
#include "conversion/U_VideoChunks.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

// The converter as its chunked video encoding sees it: its settings and output streams, its stages
// (the multiplexer's queue, the decoding stage's packet loop, stage threads, pause and abort), the
// encode and emit steps shared with a title coded by one encoder, its counts and its log.
class IChunkHost {
public:
  // --- settings and streams ---
  virtual const TAvEncoderSettings& Settings() const = 0;
  virtual int64_t PicturesPerChunk() const = 0;
  // Bits of buffer a chunk after a title's first assumes at its start; 0 for the usual choice.
  virtual int64_t LaterChunkStartLevel() const = 0;
  // Pictures before a chunk its encoder codes first and drops (kWarmUpGroups' worth as a rule).
  virtual int64_t WarmUpPictures() const = 0;
  virtual TAVOutputStreamArray& OutputStreams() = 0;

  // --- the stages ---
  // The multiplexer stage's queue while the stages run; null in a one-thread run.
  virtual TBoundedQueue<TStageItem>* MuxQueue() const = 0;
  virtual void SetMuxQueue(TBoundedQueue<TStageItem>* queue) = 0;
  virtual bool StagesFailed() const = 0;
  virtual void SetStagesFailed(bool failed) = 0;
  virtual bool AbortRequested() const = 0;
  virtual bool OnWorker() const = 0;
  virtual void StageStarted(bool onWorker) = 0;
  virtual void StageEnded() = 0;
  virtual void HoldWhilePaused() = 0;
  // Reading and decoding: the packet loop, which hands the pictures on (SubmitChunked).
  virtual void RunPacketLoop(bool pausable) = 0;

  // --- steps shared with one encoder's video ---
  virtual bool PreparePicture(TAVOutputStream& output, AVFrame* picture, AVFrame*& encoded) = 0;
  virtual void Emit(TStageItem& item) = 0;
  virtual void EmitVideo(TVideoWork& work) = 0;

  // --- counts and log ---
  virtual void CountVideoChunk() = 0;
  virtual void CountReencodedChunk() = 0;
  // A chunk encoder coded `work`'s pictures the first time (from its own thread).
  virtual void ChunkPictureEncoded(const TVideoWork& work) = 0;
  // From any stage's thread.
  virtual void LogRecord(TSeverity severity, std::string_view fmt, std::span<const TFormatArg> args) const = 0;
  template <typename... A>
  void LogF(TSeverity severity, std::string_view fmt, A&&... args) const {
    const TFormatArg packed[] = {TFormatArg(std::forward<A>(args))..., TFormatArg(0)};
    LogRecord(severity, fmt, std::span<const TFormatArg>(packed, sizeof...(A)));
  }

protected:
  ~IChunkHost() = default;
};

// The chunked encoding of the current title set and the multiplexer's model over its pictures.
class TChunkedVideo {
public:
  explicit TChunkedVideo(IChunkHost& host) : m_host(host) {}
  TChunkedVideo(const TChunkedVideo&) = delete;
  TChunkedVideo& operator=(const TChunkedVideo&) = delete;

  // A title set's start and end.
  void StartTitleset();
  void EndTitleset();
  // The timelines of the source files whose chunks can decode their own pictures; false when one
  // of them cannot.
  bool AssignTimelines();
  // The stages on their own threads, the chunks encoded by several encoders; the calling thread
  // multiplexes.
  void RunChunkedStages();
  // Cuts a picture's copies at chunk starts and hands each piece to its chunk.
  void SubmitChunked(std::shared_ptr<TVideoWork> work);
  bool ChunkOpen() const { return m_chunk != nullptr; }
  // Ends the open chunk with `flush` (a file's end, or a chunk-end flush when null).
  void EndChunk(std::shared_ptr<TVideoWork> flush);
  // One-thread run: a warmed-up chunk is open, and what the decoding stage makes waits for its
  // start level to be checked (Hold).
  bool Warming() const { return m_chunk && m_chunk->previous; }
  void Hold(TStageItem item) { m_heldItems.push_back(std::move(item)); }

  // ---- the multiplexer's side: the model over the title's pictures as written ----
  // A picture of `chunk` reaches the multiplexer.
  void WritingChunk(const TVideoChunk& chunk);
  void PictureWritten(int64_t bits, int64_t duration);
  void ChunkWritten(TVideoChunk& chunk);

private:
  std::shared_ptr<TVideoWork> PieceOf(const TVideoWork& work, int64_t firstPicture, int copies);
  bool BeginChunk(TAVOutputStream& output, int64_t firstPicture, int64_t least);
  // The pictures a chunk starting with `work` has at least.
  int64_t LeastChunkLength(const TVideoWork& work) const;
  // Whether the open chunk, `length` pictures long, ends before output picture `picture` (a group's
  // first) that `work` shows.
  bool ChunkMayEndAt(int64_t picture, int64_t length, const TVideoWork& work) const;
  void HandToChunk(std::shared_ptr<TVideoWork> work);
  // Opens a chunk's encoder told `startLevel` at its first picture, and codes the pictures before
  // the chunk first when `warmUp` and the chunk has them.
  TAvCodecContext StartChunkEncoder(TVideoChunk& chunk, int64_t startLevel, bool warmUp);
  void EncodeWithChunkEncoder(AVCodecContext* encoder, TVideoChunk& chunk, TVideoWork& work);
  // Whether a warmed-up chunk's packets as coded play from `level` without underflow.
  bool PlaysFrom(const TVideoChunk& chunk, int64_t level, const std::vector<std::shared_ptr<TVideoWork>>& works) const;
  // Encodes `works` of `chunk` again from `end` when the level before the chunk is below what its
  // encoder assumed and its packets underflow from it; true when it did.
  bool EncodeAgainIfShort(TVideoChunk& chunk, int64_t end, TAvCodecContext& encoder,
                          const std::vector<std::shared_ptr<TVideoWork>>& works, bool pausable);
  // Keeps the last pictures of the current source file for the next chunk's warm-up.
  void RememberPictures(const TVideoWork& piece);
  std::vector<std::shared_ptr<TVideoWork>> WarmUpBefore(int64_t firstPicture);
  // One-thread run: encodes a warmed-up chunk whole, checks its join, then writes it.
  void HandToWarmingChunk(std::shared_ptr<TVideoWork> work);
  // A pipelined chunk: encoded, checked against the end level of the chunk before it, encoded
  // again from that level when it fails, then final.
  void EncodeChunk(TVideoChunk& chunk, bool pausable);
  // A stage's decoder and picture scaler for the chunks that decode their own pictures.
  struct TChunkDecoding {
    std::unique_ptr<TChunkSource> source;
    std::unique_ptr<TAVOutputStream> scratch;
    // Gives `chunk` this decoding when it decodes its own pictures; the restarts counted so far.
    int32_t Attach(TVideoChunk& chunk, int bugWorkaround);
  };
  // The multiplexer's check of the join before a chunk that decodes its own pictures, its chunk
  // before written; encodes it again when the level there is short.
  void CheckJoinWhenWritten(TVideoChunk& chunk, TChunkDecoding& decoding, bool pausable);
  // Bytes of the largest source picture, at least the output's, in 4:2:0.
  int64_t SourcePictureBytes() const;
  void DecodeChunkPicture(TVideoChunk& chunk, TVideoWork& work);

  IChunkHost& m_host;
  std::shared_ptr<TVideoChunk> m_chunk;      // the decoding stage's open chunk
  std::shared_ptr<TVideoChunk> m_lastChunk;  // the chunk before it
  TAvCodecContext m_chunkEncoder;            // one-thread run: the open chunk's encoder
  int64_t m_chunkCount = 0;
  int64_t m_segmentStart = -1;               // first picture of the current source file's chunks
  int64_t m_lastChunkEnd = 0;                // one-thread run: the measured end level of the last chunk
  std::deque<std::shared_ptr<TVideoWork>> m_recentPictures;  // the current file's last pictures
  int64_t m_recentCount = 0;                                  // pictures in them, copies counted
  std::vector<TStageItem> m_heldItems;  // one-thread run: what waits for a warming chunk's start level
  std::unique_ptr<TVbvModel> m_vbv;          // the multiplexer's model of the chunk being written
  int64_t m_vbvChunk = -1;
  int64_t m_vbvUnderflowsBefore = 0;         // the model's underflows before the chunk being written
  TChunkBoard* m_board = nullptr;                                   // set while the stages run
  TBoundedQueue<std::shared_ptr<TVideoChunk>>* m_toChunkEncoders = nullptr;
};
