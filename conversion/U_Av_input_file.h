#pragma once
// One source file: one logical byte stream of one or more segment files, opened through the
// library's demuxers over our own byte reader; its streams, main video stream, aspect, frame rate,
// per-stream time offsets, start-time and duration scans, seeking and picture decoding.

#include "Common/U_FileFog.h"
#include "Common/U_LogConsts.h"
#include "conversion/U_AVCODEC_50.h"
#include "conversion/U_AVFORMAT_50.h"
#include "conversion/U_AvUtils_50.h"
#include "conversion/U_UserChapters.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

// (Sender, byte position of the read view, cluster size, duration summed so far in microseconds).
using TScanProgressEvent = std::function<void(const void* sender, int64_t position, int64_t size, int64_t duration)>;

class TAv_input_file : public TLoggingObject {
public:
  TAv_input_file();
  ~TAv_input_file();
  TAv_input_file(const TAv_input_file&) = delete;
  TAv_input_file& operator=(const TAv_input_file&) = delete;

  // Closes the file, then takes a copy of the segment list.
  void AssignFiles(const TFileCluster& files);
  bool Open();
  // False when it was not open.
  bool Close();
  bool Opened() const { return m_opened; }

  int32_t StreamCount() const;
  AVStream* Stream(int32_t index) const;
  AVFormatContext* Context() const { return m_input.get(); }
  // Microseconds: the user's duration when set, else the file's.
  int64_t Duration() const;
  // A negative value means "none".
  void SetDuration(int64_t microseconds);
  int64_t UserDuration() const { return m_userDuration; }
  int64_t FileDuration() const { return m_fileDuration; }
  TDateTime DurationAsTime() const;
  std::string FormatName() const;
  float FrameRate() const;
  int32_t FrameRateNum() const { return m_frameRateNum; }
  int32_t FrameRateDen() const { return m_frameRateDen; }
  // Aspect, sample aspect and size of the main video as it is shown: after its display turn.
  double DisplayAspect() const { return m_displayAspect; }
  AVRational SampleAspect() const { return m_sampleAspect; }
  // Clockwise turn in degrees (0, 90, 180 or 270) that shows the main video upright.
  int32_t Turn() const { return m_turn; }
  bool HasVideo() const { return m_hasVideo; }
  // Library index of the largest video stream, -1 without video.
  int32_t MainVideoStream() const { return m_mainVideoStream; }
  int32_t MainVideoWidth() const { return m_mainVideoWidth; }
  int32_t MainVideoHeight() const { return m_mainVideoHeight; }
  int64_t FrameDuration() const { return m_frameDuration; }
  int64_t StartTime() const { return m_startTime; }
  int32_t LastResult() const { return m_lastResult; }

  // The audio streams in file order (at most 8 kept).
  int32_t AudioStreamCount() const { return static_cast<int32_t>(m_audioStreams.size()); }
  AVStream* AudioStream(int32_t k) const;
  // Bytes per frame of a DTS stream as its first frame header gives them (read through a second,
  // private reader, once per stream); 0 when unknown or not a DTS core stream.
  int32_t DtsFrameSize(int32_t index) const;
  // The library's one-line decoder description, "Not a valid stream" beyond the count.
  void StreamDescription(int32_t index, std::string& text) const;

  // Per-stream offsets in microseconds, one slot per library stream index (0 until set).
  void SetPtsOffset(int32_t stream, int64_t value);
  int64_t GetPtsOffset(int32_t stream) const;
  void SetDtsOffset(int32_t stream, int64_t value);
  int64_t GetDtsOffset(int32_t stream) const;
  int64_t MinPts() const { return m_minPts; }
  int64_t MinDts() const { return m_minDts; }
  void SetMinPts(int64_t value) { m_minPts = value; }
  void SetMinDts(int64_t value) { m_minDts = value; }

  // Each video and audio stream's first time against the file's earliest (its offset); reads until
  // every such stream has shown its times or 30 s / 64 MiB of the file have passed, then rewinds.
  // False when a stream gave no time within that.
  bool ScanStartTimes();
  int64_t ScanDuration();
  // May be called from another thread while a scan runs.
  void AbortScan() { m_scanAbort = true; }

  // The next packet in file order; false at the end, on an error or on an exception.
  bool ReadPacket(AVPacket* packet);
  // To the key picture at or after the time; with `keyBefore`, to the one at or before it.
  bool Seek(int64_t microseconds, bool keyBefore = false);

  bool OpenDecoders();
  void CloseDecoders();
  bool DecodersOpen() const { return m_decodersOpen; }
  // The decoder of a stream (created at Open, opened by OpenDecoders or by its user); null when the
  // stream has none.
  TAvDecoder* StreamDecoder(int32_t index) const;
  // Decodes a packet of the main video stream (null or empty: drain) and delivers planar YUV 4:2:0 at
  // the source size. The picture references its data; it stays valid until the caller unrefs it.
  bool DecodeVideo(const AVPacket* packet, TAvFrame& picture, bool& gotPicture);

  int32_t CodecThreads() const { return m_codecThreads; }
  void SetCodecThreads(int32_t threads) { m_codecThreads = threads; }
  int32_t BugWorkaround() const { return m_bugWorkaround; }
  void SetBugWorkaround(int32_t flags) { m_bugWorkaround = flags; }
  int16_t FileId() const { return m_fileId; }
  void SetFileId(int16_t id) { m_fileId = id; }
  TUserChapterList& Chapters() { return *m_chapters; }
  const TUserChapterList& Chapters() const { return *m_chapters; }
  TFileCluster& Cluster() { return *m_cluster; }
  const TFileCluster& Cluster() const { return *m_cluster; }
  // Full name of the first segment (UTF-8); empty without segments.
  std::string FileName() const;
  // Position of the cluster's active read view, 0 when there is none.
  int64_t BytesRead() const;

  TScanProgressEvent OnScanProgress;

private:
  void FreeInput();
  // Back to the file's start; a file that cannot seek is opened again.
  void Rewind();
  void ClassifyStreams();
  // The decoded picture as planar YUV 4:2:0, turned upright.
  bool ConvertPicture(AVFrame* decoded, TAvFrame& picture);
  bool ToPlanarPicture(AVFrame* decoded, TAvFrame& picture);
  void ApplyDisplayTurn(const AVStream* stream);

  std::unique_ptr<TFileCluster> m_cluster;
  std::unique_ptr<TFileClusterReadOnlyStream> m_readStream;
  TAvInputContext m_input;
  const AVInputFormat* m_inputFormat = nullptr;
  int32_t m_lastResult = 0;
  bool m_opened = false;
  int64_t m_userDuration = AV_TIME_NONE;
  int64_t m_fileDuration = AV_TIME_NONE;
  std::vector<int32_t> m_audioStreams;
  int32_t m_codecThreads = 1;
  int32_t m_mainVideoStream = -1;
  int32_t m_bugWorkaround = 1;
  int32_t m_mainVideoHeight = 0, m_mainVideoWidth = 0;
  int32_t m_frameRateNum = 0, m_frameRateDen = 0;
  double m_displayAspect = 0;
  bool m_decodersOpen = false;
  int64_t m_startTime = 0;
  AVRational m_sampleAspect{0, 1};
  int64_t m_minPts = AV_TIME_NONE, m_minDts = AV_TIME_NONE;
  std::map<int32_t, int64_t> m_ptsOffsets, m_dtsOffsets;
  bool m_hasVideo = false;
  int64_t m_frameDuration = 0;
  int16_t m_fileId = 0;
  std::unique_ptr<TUserChapterList> m_chapters;
  std::vector<std::unique_ptr<TAvDecoder>> m_decoders;
  // Pictures of another format are converted here, at the size of the frame that came in.
  TAvFrame m_pictureBuffer;
  TAvScaler m_pictureScaler;
  int32_t m_turn = 0;
  TAvFrame m_uprightBuffer;
  std::deque<TAvFrame> m_pendingPictures;
  bool m_draining = false;
  std::atomic<bool> m_scanAbort = false;
  mutable std::map<int32_t, int32_t> m_dtsFrameSizes;
};

// The clockwise turn (0, 90, 180 or 270 degrees) that shows a stream upright, from its display matrix.
// A matrix that mirrors (or is degenerate) sets `mirrored`; one that turns by another angle sets `ignored`
// with `angle`, its clockwise angle in degrees. Both give 0.
int32_t UprightTurn(const AVStream* stream, bool& ignored, bool& mirrored, double& angle);

// The frame size of the DTS core frame whose sync word is found first in `data` (big-endian
// 16-bit form, 7F FE 80 01); 0 when there is none or the header is cut off.
int32_t DtsCoreFrameSize(const uint8_t* data, size_t size);
