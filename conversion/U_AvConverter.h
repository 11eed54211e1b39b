#pragma once
// The conversion driver's title-set conversion: one "dvd_mux" output per title set with one output
// stream per input stream, MPEG-2 video and AC-3 audio encoding (AC-3 and DTS that a DVD can carry
// are passed through), letterbox/pillarbox bands, frame duplication, dropping and soft pulldown, and
// the side information every packet carries to the multiplexer.
//
//   AvConverter conv;                       // settings at their defaults
//   conv.SetDvdProfile();                    // after choosing conv.Pal
//   Tav_titleset* ts = conv.AddTitleset("Film");   // filled by the caller
//   conv.Settings().frameRateNum = ...;      // the driver's per-title-set choices
//   conv.Output().SetPath(folder); conv.Output().SetupDvdOutput(1, false);
//   if (conv.OpenOutput()) result = conv.ConvertTitleset(0);   // 0 or -3 .. -13

#include "Common/U_FileFog.h"
#include "Common/U_LogConsts.h"
#include "IFO/packs/D_DvdMux.h"
#include "conversion/U_AVAudioStreamPlayer.h"
#include "conversion/U_AVCODEC_50.h"
#include "conversion/U_AvOutputStream.h"
#include "conversion/U_ChunkSource.h"
#include "conversion/U_ChunkedVideo.h"
#include "conversion/U_Av_titleset.h"
#include "conversion/U_EncoderSettings.h"
#include "conversion/U_JobThread.h"
#include "conversion/U_ConversionPipeline.h"
#include "conversion/U_Pulldown.h"
#include "conversion/U_VideoChunks.h"

extern "C" {
#include <libavutil/audio_fifo.h>
}

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <thread>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class AvConverter;
class QObject;
class TIfoParametersContext;
class TDVD_Menu_collection;

// The encoder rate for a source rate: the one of 24000/1001, 24, 25 and 30000/1001 nearest to it,
// never above the standard's own rate.
AVRational ChooseEncoderFrameRate(AVRational source, bool pal);

// Picture planes handed to OnPreviewFrame (planar YUV 4:2:0).
using TPreviewFrameEvent = std::function<void(const AvConverter* sender, const AVFrame* picture)>;
using TStatusEvent = std::function<void(const AvConverter* sender, const std::string& text)>;
using TTranslateEvent = std::function<void(const AvConverter* sender, std::string& text)>;
using TProgressEvent =
    std::function<void(const AvConverter* sender, int64_t done, int64_t titleSetBytes, int64_t totalBytes)>;
using TNotifyEvent = std::function<void(const AvConverter* sender)>;
using TTitlesetEvent = std::function<void(const AvConverter* sender, int index)>;
using TEncodeInitEvent =
    std::function<void(const AvConverter* sender, int width, int height, int a, int b, int rate)>;
// Writes the IFO files of the converted title sets (the IFO writer; tests plug a recording one in).
using TIfoWriter = std::function<int(const std::filesystem::path& folder, std::span<TVobuCollection* const> titlesets,
                                     std::span<TVobuCollection* const> menus, TIfoParametersContext* parameters)>;

class AvConverter : private IChunkHost {
public:
  AvConverter();
  ~AvConverter();
  AvConverter(const AvConverter&) = delete;
  AvConverter& operator=(const AvConverter&) = delete;

  // ---- settings ----
  void SetDefaults();
  void SetDvdProfile();
  void SetQMin(int32_t q);
  void SetVideoBitRate(int64_t rate);
  void SetMaxRate(int64_t rate);
  void SetMinRate(int64_t rate);
  TAvEncoderSettings& Settings() { return m_settings; }
  const TAvEncoderSettings& Settings() const override { return m_settings; }

  Tav_titleset* AddTitleset(const std::string& name);
  int32_t TitlesetCount() const { return static_cast<int32_t>(m_titlesets.size()); }
  Tav_titleset* Titleset(int32_t i) const { return m_titlesets.at(static_cast<size_t>(i)).get(); }
  Tav_titleset* CurrentTitleset() const { return m_currentTitleset; }
  const std::vector<std::string>& TitleNames() const { return m_titleNames; }
  TFileCluster& Output() { return *m_output; }

  // ---- title-set conversion ----
  bool OpenOutput();
  int ConvertTitleset(int index);
  bool DecodePacket(TAV_Input_Stream* input, AVPacket* packet);
  void CloseStreams();
  TAVOutputStreamArray& OutputStreams() override { return m_outputStreams; }

  // ---- output steps ----
  void ComputeBands(float sourceAspect);
  bool InsertSilence(TAVOutputStream& output);
  // Resamples (when needed) and queues decoded samples, then encodes every whole frame.
  int EncodeAudio(TAV_Input_Stream& input, TAVOutputStream& output, const AVFrame* samples);
  // Encodes a decoded picture `copies` times (0: it is dropped).
  void OutputVideoFrame(TAV_Input_Stream& input, TAVOutputStream& output, AVFrame* picture, int64_t copies);
  void FlushVideo(TAVOutputStream& output);
  double StreamTime(const TAVOutputStream& output) const;

  // ---- the job ----
  // Empties the title sets and names and restores the settings; capacity, screen, standard,
  // priority, flags and events stay.
  void Reset();
  void SetTvScreen(uint8_t value) { TvScreen = value; }
  void SetVideoStandard(uint8_t value) { VideoStandard = value; }
  int64_t EstimatedAudioSize() const;
  int64_t AvailableVideoSize() const;
  int64_t SourceSize() const;
  int64_t TotalDuration() const;
  // 0..6: idle, lowest, lower, normal, higher, highest, time critical (best effort).
  void SetPriority(int index);
  // Routes the codec library's messages to the log as "ENGINE: ..." while a worker runs.
  void SetEngineLog(bool on);
  // Runs `job` (see RunJob) on a worker thread; false while a job runs or a worker exists.
  bool Start(std::function<void()> job);
  void Abort();
  void SetPaused(bool paused);
  bool Paused() const { return m_thread.Paused(); }
  bool Running() const { return m_running; }
  // Read by the worker and its stages too: the flag, not the thread object that Start assigns.
  bool HasWorker() const { return m_thread.HasWorker(); }
  // Waits for the worker to end (the shell does not need it; tests and the destructor do).
  void WaitForWorker();
  // Runs `job` between the start and finish events, the streams closed after it, and returns the
  // Success it leaves. One job at a time: false while another runs. On a worker an exception is
  // logged; a direct caller gets it.
  bool RunJob(const std::function<void()>& job);
  // The title set `index` is the one converted (the status and progress events read it).
  void SetCurrentTitleset(size_t index) { m_currentTitleset = m_titlesets.at(index).get(); }
  TIfoParametersContext& IfoParameters() { return *m_ifoParameters; }
  // The disc menu's settings (title, background, fonts, entries per page); its pages are made from
  // the converted titles when the job ends.
  TDVD_Menu_collection& MenuCollection() { return *m_menu; }

  int64_t Capacity = 4300LL << 20;
  uint8_t TvScreen = 0;       // 0 automatic, 1 4:3, 2 16:9
  uint8_t VideoStandard = 0;  // 0 automatic, 1 PAL, 2 NTSC
  bool AddOriginals = false;
  bool Success = false;
  int Priority = 0;
  TNotifyEvent OnStart, OnFinish;
  TTitlesetEvent OnTitleset;
  TEncodeInitEvent OnEncodeInit;
  TIfoWriter IfoWriter;

  // ---- state the driver sets and reads ----
  bool Pal = true;
  bool Duplication = false;
  std::atomic<bool> AbortFlag = false;
  // Set by the shell while the preview panel is shown; read by the worker.
  std::atomic<bool> Preview = false;
  // The title set's stages (reading and decoding, video encoding, multiplexing) overlap on their own
  // threads; false runs them one after another on the calling thread (tests compare the two).
  bool Pipelined = true;
  // Groups of pictures per chunk of a title's video, each chunk coded by an encoder of its own
  // (several at once when pipelined); 0 codes a title's video with one encoder.
  int32_t GroupsPerChunk = kGroupsPerChunk;
  // Bits of buffer a chunk after a title's first assumes at its start; 0 for the usual choice.
  int64_t ChunkStartLevel = 0;
  // Groups of pictures before a chunk its encoder codes first and drops; 0 starts every chunk cold.
  int32_t WarmUpGroups = kWarmUpGroups;
  int64_t FinishedSourceBytes = 0, CurrentReadBytes = 0, CurrentSourceBytes = 0, TotalSourceBytes = 0;

  // Per-title-set statistics.
  TDateTime StartTime = 0;
  int64_t EncodedVideoBytes = 0;
  int32_t DuplicatedFrames = 0, DroppedFrames = 0;
  int64_t TotalVideoTicks = 0;
  int32_t GopFieldCount = 0;
  int32_t DiscontinuityCount = 0;
  int64_t FirstGap = 0;
  int64_t LatestSubPictureEnd = 0;
  int32_t VideoChunks = 0;
  std::atomic<int32_t> ReencodedChunks = 0;  // joins that failed the buffer check

  // ---- events ----
  TLogEvent OnLog;
  TPreviewFrameEvent OnPreviewFrame;
  TProgressEvent OnProgress;
  TTranslateEvent OnTranslate;
  TStatusEvent OnStatus;
  TDvdMuxFactory MuxFactory;

  // A record for OnLog (the converter's stages and the disc job log through it).
  template <typename... A>
  void LogF(TSeverity severity, std::string_view fmt, A&&... args) const {
    if (!OnLog) return;
    const TFormatArg packed[] = {TFormatArg(std::forward<A>(args))..., TFormatArg(0)};
    std::lock_guard lock(m_logLock);  // the stages log from their own threads
    OnLog(this, severity, fmt, std::span<const TFormatArg>(packed, sizeof...(A)));
  }
  // `bytesRead`: the title set's source bytes read when the reported picture was decoded.
  void DoProgress(int64_t bytesRead);
  // Blocks the packet loop of a worker while paused (returns at once when aborted).
  void WaitWhilePaused();

private:
  void DoStart();
  void DoFinish();
  // Runs `call` on the thread that created the converter when a worker runs it (blocking).
  void OnCreatorThread(const std::function<void()>& call);
  bool ConfigureVideoEncoder(TAVOutputStream& output);
  // Leaves a subtitle track inside a source out of the disc, with an information line.
  void DiscardSourceSubtitleTrack(TAVOutputStream& out);
  int SetUpStreams();
  void AlignDelaysToPictures();
  int OpenCodecs();
  void OutputDecodedFrame(TAV_Input_Stream& input, TAVOutputStream& output, AVFrame* frame);
  bool DecodeFrames(TAV_Input_Stream& input, TAVOutputStream& output, const AVPacket* packet);
  // The first decoded samples start where their time stamp says.
  void PlaceFirstSamples(TAV_Input_Stream& input, TAVOutputStream& output, const AVFrame* frame);
  // Where a decoded picture starts on the title's time line, from its own time stamp.
  TPictureStart PictureStart(TAV_Input_Stream& input, const TAVOutputStream& output, const AVFrame& frame);
  // A decoded picture: the one held before it is shown on every output picture before it starts,
  // and it is held in its place.
  void TakePicture(TAV_Input_Stream& input, TAVOutputStream& output, TAvFrame& frame, int64_t sourcePicture = -1);
  // Chunks decoding their own pictures: the pictures a video packet lets the timeline give, in
  // order (null: the file's end).
  void TakeTimelinePictures(TAV_Input_Stream& input, TAVOutputStream& output, const AVPacket* packet);
  // The held picture is shown until its own end (the end of a source file).
  void ShowLastPicture(TAV_Input_Stream& input, TAVOutputStream& output);
  void WritePassThrough(TAV_Input_Stream& input, TAVOutputStream& output, const uint8_t* data, size_t size,
                        bool dtsFrame);
  void DrainDtsFifo(TAVOutputStream& output);
  bool PreparePicture(TAVOutputStream& output, AVFrame* picture, AVFrame*& encoded) override;
  void WriteVideoPacket(TAV_Input_Stream& input, TAVOutputStream& output, AVPacket* packet, bool drained,
                        bool& key);
  bool ReopenVideoEncoder(TAVOutputStream& output);
  // The sub-picture units due up to `until` (90 kHz), written after the video packet `video`.
  void WriteSubPictures(const TDvdPacketSideInfo& video, int64_t until);
  void ReportStatus(TAVOutputStream& output, int64_t nextFrame, const AVFrame* picture);
  void EndOfFile(int32_t fileIndex);
  void WriteMuxPacket(TDvdMuxPacket& packet);
  void WriteEndCode(TAV_Input_Stream& in, TAVOutputStream& output);
  void HoldWhilePaused() override;

  // ---- the stages of a title set ----
  // Reading and decoding: the packet loop, audio encoding and the pictures for the encoder.
  void RunPacketLoop(bool pausable) override;
  // The stages on their own threads; the calling thread multiplexes.
  void RunStages();
  void StageStarted(bool onWorker) override;
  void StageEnded() override;
  // Hands a packet or a picture on: at once in a one-thread run, else to the next stage's queue.
  void Submit(std::unique_ptr<TPendingPacket> packet);
  void Submit(std::shared_ptr<TVideoWork> work);
  void EncodeVideo(TVideoWork& work);
  // ---- chunked video encoding (m_chunked) ----
  bool Chunked() const { return GroupsPerChunk > 0; }
  int64_t PicturesPerChunk() const override { return int64_t(GroupsPerChunk) * m_settings.gopSize; }
  int64_t LaterChunkStartLevel() const override { return ChunkStartLevel; }
  int64_t WarmUpPictures() const override { return int64_t(WarmUpGroups) * m_settings.gopSize; }
  TBoundedQueue<TStageItem>* MuxQueue() const override { return m_toMux; }
  void SetMuxQueue(TBoundedQueue<TStageItem>* queue) override { m_toMux = queue; }
  bool StagesFailed() const override { return m_stagesFailed; }
  void SetStagesFailed(bool failed) override { m_stagesFailed = failed; }
  bool AbortRequested() const override { return AbortFlag; }
  void CountVideoChunk() override { ++VideoChunks; }
  void CountReencodedChunk() override { ++ReencodedChunks; }
  void ChunkPictureEncoded(const TVideoWork& work) override;
  void LogRecord(TSeverity severity, std::string_view fmt, std::span<const TFormatArg> args) const override;
  void Emit(TStageItem& item) override;
  void EmitVideo(TVideoWork& work) override;
  void SubmitAudioPacket(TAV_Input_Stream& in, TAVOutputStream& out, const uint8_t* data, size_t size, int64_t pts,
                         int64_t duration);
  TLogEvent SerializedLog();
  int64_t FrameOffsetTicks() const { return Pal ? 3600 : 3003; }
  // Pictures are shown one frame after they decode, on top of the offset every packet carries;
  // sound and sub-pictures take the same delay so that they meet their picture.
  int64_t PresentationDelayTicks() const { return 2 * FrameOffsetTicks(); }

  TAvEncoderSettings m_settings;
  std::unique_ptr<TFileCluster> m_output;
  std::vector<std::unique_ptr<Tav_titleset>> m_titlesets;
  std::vector<std::string> m_titleNames;
  Tav_titleset* m_currentTitleset = nullptr;
  TAVOutputStreamArray m_outputStreams;

  // The output of the current title set.
  std::unique_ptr<IDvdMuxOutput> m_mux;
  std::unique_ptr<IDvdByteSink> m_sink;
  std::vector<TDvdMuxStream> m_descriptors;
  TDvdMuxOutputParameters m_parameters;
  std::vector<std::unique_ptr<TAvDecoder>> m_decoders;  // by input stream index; null when none

  std::unique_ptr<TIfoParametersContext> m_ifoParameters;
  std::unique_ptr<TDVD_Menu_collection> m_menu;
  std::unique_ptr<QObject> m_creatorContext;
  TJobThread m_thread;
  bool OnWorker() const override { return m_thread.OnWorker(); }
  std::atomic<bool> m_running = false;
  bool m_engineLog = false;

  mutable std::mutex m_logLock;
  std::mutex m_progressLock;
  std::atomic<int64_t> m_encodedSourceBytes = 0;  // source bytes of the pictures the chunks encoded
  int64_t m_lastWorkBytesRead = 0;                // of the picture last handed to the video encoding
  TBoundedQueue<TStageItem>* m_toMux = nullptr;                        // set while the stages run
  TBoundedQueue<std::shared_ptr<TVideoWork>>* m_toEncoder = nullptr;
  std::atomic<bool> m_stagesFailed = false;

  // Chunked encoding of the current title set.
  TChunkedVideo m_chunked{*this};

  std::vector<uint8_t> m_dtsFrame;
  TAvFrame m_silence;
  TAvFrame m_audioFrame;
  TAvPacket m_encoded;
};
