#pragma once
// The "dvd_mux" multiplexer: VOBU and cell assembly over the program-stream pack writers, and the
// VOBU collection that hands the result to the IFO writer.

#include "Common/U_FileFog.h"
#include "IFO/packs/D_DvdMux.h"
#include "IFO/files/U_IFO.h"
#include "IFO/packs/U_PacketInterleaver.h"
#include "IFO/packs/U_VOB.h"

#include <array>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <vector>

class TDVDPalette;
class TGopBuffer;
class TGopStorage;
class TDvdMux;

// One cell: consecutive VOBUs of one (VOB number, cell number) pair.
class TCell {
public:
  uint8_t cellNumber = 0;
  uint16_t vobNumber = 0;
  uint32_t lastSector = 0;
  uint32_t firstSector = 0;
  uint32_t lastVobuSector = 0;  // first sector of the cell's last VOBU
  int64_t startTime = 0;        // 90 kHz
  int64_t duration = 0;
  int64_t vobStartTime = 0;
  TMenuPage* highlightPage = nullptr;  // the first page met in the cell
  uint32_t vobuCount = 0;
};

using TCellList = std::vector<std::unique_ptr<TCell>>;

// One written VOBU.
struct TVobuData {
  uint8_t cellNumber = 0;
  uint32_t firstSector = 0;  // absolute in the VOB set
  uint16_t vobNumber = 0;
  int64_t startTime = 0;     // 90 kHz
  int64_t endTime = 0;
  int64_t Duration() const { return endTime > startTime ? endTime - startTime : 0; }
};

// IFO audio coding modes.
enum : uint8_t { IFO_AUDIO_AC3 = 0, IFO_AUDIO_MPEG = 2, IFO_AUDIO_LPCM = 4, IFO_AUDIO_DTS = 6 };

// The hand-over from multiplexing to IFO writing, for one title set or for the menu VOB.
class TVobuCollection {
public:
  static constexpr int MaxAudio = 8;
  static constexpr int MaxSubPictures = 32;

  struct TAudioInfo {
    std::array<char, 2> language{};  // two lower-case letters or zero bytes
    uint8_t codingMode = 0;
    uint8_t channels = 0;
    uint8_t codeExtension = 0;
  };
  struct TSubPictureInfo {
    bool present = false;
    std::array<char, 2> language{};
    uint8_t codeExtension = 0;
    // The displays the stream serves: 4:3, wide, letterbox, pan-scan.
    std::array<bool, 4> displays{true, true, true, true};
  };
  struct TStatistics {
    uint32_t underflowCount = 0;
    uint32_t largestUnderflow = 0;
    uint32_t overflowCount = 0;
    uint32_t largestOverflow = 0;
    uint32_t subPicturePackCount = 0;
    uint32_t audioPackCount = 0;
  };

  explicit TVobuCollection(TDVDPalette* palette = nullptr);

  // Frees VOBUs and cells and resets what one multiplexing run fills; sub-picture settings stay.
  void Clear();
  void SetFps(uint32_t rate);
  TVobuData& AddVobu(const TGopStorage& storage);
  void AddVobu(const TVobuData& vobu);

  // True when the audio number (stream id and 7) had no stream yet.
  bool SetAudioStream(const TDvdMuxStream& stream, uint8_t streamId);
  void SetSubPictureStream(const TDvdMuxStream& stream, const TDvdMuxPacket& packet);

  std::array<uint8_t, 8> AudioAttributes(uint32_t index) const;
  std::array<uint8_t, 6> SubPictureAttributes(uint32_t number) const;
  uint16_t AudioStreamControl(uint32_t index) const;
  uint32_t SubPictureStreamControl(uint32_t number) const;
  uint32_t SubPictureCount() const;
  // The palette's colour (0 without a palette).
  uint32_t PaletteColour(int index) const;

  int64_t FrameCount() const;
  int64_t GetAudioBytes() const { return int64_t(statistics.audioPackCount) * 2048; }
  double DurationMs() const;

  const std::vector<TVobuData>& Vobus() const { return m_vobus; }
  size_t Count() const { return m_vobus.size(); }
  const TVobuData& operator[](size_t i) const { return m_vobus[i]; }

  TCellList cells;
  uint32_t lastSector = 0;
  uint32_t frameRate = 25;
  uint32_t audioStreamCount = 0;
  std::array<TAudioInfo, MaxAudio> audio{};
  bool wideScreen = false;  // 16:9 in the IFO video attributes
  int64_t writtenBytes = 0;
  std::array<TSubPictureInfo, MaxSubPictures> subPictures{};
  TDVDPalette* palette = nullptr;  // not owned
  TStatistics statistics;
  bool pulldown = false;  // film mode in the title video attributes

private:
  std::vector<TVobuData> m_vobus;
};

// The IFO coding mode of a codec: AC-3 0, MPEG audio 2, LPCM 4, DTS 6.
uint8_t IfoAudioCodingMode(TDvdCodec codec);

// Per output stream state of the pack writer.
struct TDvdMuxStreamState {
  static constexpr int BufferSize = 4096;
  std::array<uint8_t, BufferSize> buffer;
  uint32_t buffered = 0;
  uint32_t frameCount = 0;      // audio frames that begin in the buffer
  int64_t bufferTime = 0;       // audio: PTS of the buffered data; video: DTS of the last packet
  uint32_t firstAccessUnit = 0; // bytes of an earlier frame's tail in front of the first frame start
  uint32_t pesId = 0;           // PES stream id, or the private-stream-1 sub-id
  bool pstdSent = false;
  TDvdPacketKind kind = TDvdPacketKind::Video;
  TDvdCodec codec = TDvdCodec::None;
  bool checked = false;         // the stream's first packet was seen
};

// One picture in the video buffer model.
struct TPict_Lookup {
  int64_t leaveTime;  // 90 kHz
  uint32_t size;
};

// A picture recorded in a VOBU: its type and the pack in which it begins.
struct TVobuPicture {
  uint8_t type = 0;
  int32_t packIndex = -1;
};

// One VOBU being built, or finished and waiting for its navigation pack.
class TGopStorage {
public:
  static constexpr uint32_t Unknown = 0x3FFFFFFF;
  static constexpr int SearchSteps = 19;

  TGopStorage(TGopBuffer& owner, uint32_t firstSector, uint32_t frameRate);

  // The pack writers; each returns the payload room of the new pack.
  uint32_t BeginVideoPack(bool stamps, const TAvPacketContainer& packet);
  uint32_t BeginContinuationPack(uint32_t length, int64_t time);
  uint32_t BeginStreamPack(TDvdMuxStreamState& stream, bool stamp = true);
  uint32_t BeginSubPicturePack(bool first, uint8_t streamId, int64_t time);
  // Writes at most the room left; returns the bytes written.
  uint32_t WriteBounded(const uint8_t* data, uint32_t count);
  // Fixes the PES length and pads the rest of the pack.
  void ClosePack();

  void WritePacket(TDvdMux& mux, TAvPacketContainer& packet);
  // Writes what the streams still buffer; audio only when `final`.
  void FlushStreams(TDvdMux& mux, bool final, bool flushAudio);

  // Navigation pack with what the multiplexer knows (the rest waits for the navigation step).
  void FillNavPack(const TDvdMux& mux);

  // The VOBU's bytes: pack count x 2048; only its navigation pack once they were written.
  const uint8_t* Data() const { return m_data.data(); }
  // The packs went to the output with the navigation pack as it stands; it is written again once
  // the VOBUs after it are known. Frees the rest.
  void ReleaseWrittenPacks();
  bool PacksWritten() const { return m_packsWritten; }
  uint32_t PackCount() const { return m_packCount; }
  uint32_t FirstSector() const { return m_firstSector; }

  TCell* cell = nullptr;
  uint32_t indexInCell = 0;
  int64_t startTime = 0;
  int64_t duration = 0;
  uint32_t userOperations = 0;
  uint32_t previousVobu = Unknown;
  uint32_t nextVobu = Unknown;
  std::vector<TVobuPicture> pictures;
  std::array<uint32_t, 8> audioFirstPack;
  std::array<bool, 8> audioPresent{};
  std::array<uint32_t, 32> subPictureSync{};
  std::array<uint32_t, SearchSteps> backward;
  std::array<uint32_t, SearchSteps> forward;
  TMenuPage* highlightPage = nullptr;
  int64_t highlightStart = 0;
  double navPackScr = 0;

  TMPEG2_Nav_Pack navPack;

  // A time of the packets as written into PES headers (start offset added, VOB start taken off).
  int64_t MuxTime(int64_t time) const;
  uint32_t VideoRoom(bool stamps, const TAvPacketContainer& packet) const;
  uint32_t StreamRoom(const TDvdMuxStreamState& stream) const;

private:
  uint8_t* BeginPack(int64_t scrTime, const TMPEG2_video_pack& pes, uint32_t extraHeader);
  void WriteAll(const uint8_t* data, uint32_t count);

  TGopBuffer& m_owner;
  std::vector<uint8_t> m_data;
  uint32_t m_position = 2048;
  uint32_t m_firstSector;
  uint32_t m_packCount = 1;
  uint32_t m_room = 0;
  uint32_t m_packStart = 0;
  bool m_packsWritten = false;
  TMPEG2_program_pack m_packHeader;
  TMPEG2_video_pack m_videoPes;
  TMPEG2_video_pack m_audioPes;
  TMPEG2_video_pack m_subPicturePes;
};

// One VOBU as the search pointers see it.
struct TSearchEntry {
  const TCell* cell;
  int64_t startTime;
  uint32_t firstSector;
  uint32_t indexInCell;
};
using TSearchPointers = std::array<uint32_t, TGopStorage::SearchSteps>;

// The 19 search pointers of VOBU `index` (0.5 s up to 120 s) to VOBUs of its own cell in `vobus`
// (consecutive VOBUs in writing order): 0x80000000 or the sector distance, bit 30 when a VOBU was
// skipped; 0x3FFFFFFF where the cell or the list ends.
TSearchPointers BackwardPointers(std::span<const TSearchEntry> vobus, size_t index);
TSearchPointers ForwardPointers(std::span<const TSearchEntry> vobus, size_t index);

// The time map of a title set: one entry per `unit` seconds, each the first sector of the last VOBU
// that starts at or before the entry's time, bit 31 where the cell changes. The unit grows to the
// smallest whole second that keeps at most 2048 entries. Null when the title is not longer than
// one unit.
std::unique_ptr<TTime_Map> BuildTimeMap(const TVobuCollection& collection, uint32_t unit);

// The VOBUs of one output, held until they can be completed, and the SCR / video buffer model.
class TGopBuffer {
public:
  static constexpr int64_t NoValue = std::numeric_limits<int64_t>::min();
  static constexpr double PackPeriod = 2048.0 * 8 * 27000000.0 / 10080000.0;  // 27 MHz ticks
  static constexpr uint32_t OverflowLevel = 0x3A000;
  static constexpr uint32_t HoldBackLevel = 0x38000;
  static constexpr uint32_t OpenHoldBackLevel = 213811;
  static constexpr int64_t HoldWindow = 10800000;  // 120 s

  explicit TGopBuffer(TVobuCollection& collection);
  ~TGopBuffer();

  TGopStorage& OpenVobu(TDvdMux& mux, TPacketGroup& group);
  void Finish(TDvdMux& mux);

  // The SCR for a pack whose data is due at `time` (90 kHz); advances the SCR by one pack period.
  double NextScr(int64_t time);
  void FeedVideoBuffer(uint32_t bytes);
  void HoldBack(uint32_t level);
  void AddPicture(int64_t leaveTime, uint32_t size);

  TVobuCollection& collection;
  TGopStorage* current = nullptr;
  std::vector<std::unique_ptr<TGopStorage>> held;  // oldest first
  uint32_t sectorTotal = 0;
  uint32_t frameRate = 25;
  uint32_t videoPstdMarker = 0;
  uint32_t frameDuration = 3600;
  struct TSubPictureState {
    uint32_t lastUnitSector = 0;
    bool seen = false;
    int64_t lastUnitEnd = 0;
  };
  std::array<TSubPictureState, 32> subPictures{};
  std::deque<TPict_Lookup> pictures;
  double scr = 0;
  int64_t bufferFill = 0;
  int64_t scr90 = 0;
  int64_t lastEntryTime = 0;
  int64_t startOffset = NoValue;
  int64_t vobStartTime = 0;
  int32_t currentVob = -1;
  int32_t currentCell = -1;
  int64_t firstVideoPtm = 0;
  int64_t vobVideoEndTime = 0;
  bool chapterCapWarned = false;
  TTimeStampIssues* timeStampIssues = nullptr;

  // Search pointers of the held VOBU at `index`.
  void ComputeBackward(size_t index);
  void ComputeForward(size_t index);
  std::vector<TSearchEntry> SearchIndex() const;

  // The delay between the first pack and the first decoding, from the first group's packets.
  static int64_t ComputeStartOffset(const TPacketGroup& group, uint32_t frameDuration);

private:
  void Leave(int64_t upTo);
  void NewVob(TDvdMux& mux, const TPacketGroup& group, int64_t headDts);
  bool CanCompleteOldest() const;
  void WriteOut(TDvdMux& mux, TGopStorage& storage);
};

// The multiplexer's private context (the "dvd_mux" output).
class TDvdMux : public IDvdMuxOutput {
public:
  explicit TDvdMux(int64_t spillLimit);
  ~TDvdMux() override;

  int WriteHeader(const TDvdMuxOutputParameters& parameters, std::span<const TDvdMuxStream> streams,
                  IDvdByteSink& sink) override;
  int WritePacket(const TDvdMuxPacket& packet) override;
  int WriteTrailer() override;
  uint32_t TimeStampErrorCount() const override { return m_timeStamps.errorCount; }

  // Writes bytes to the sink, failing the output on a short write.
  void Output(const uint8_t* data, int64_t count);
  void Rewrite(int64_t offset, const uint8_t* data, int64_t count);
  void FlushOutput();

  TDvdMuxStreamState& StreamState(const TAvPacketContainer& packet);
  // The per-stream states in stream order (null for streams without packets yet).
  std::vector<TDvdMuxStreamState*> StreamStates() const;
  const TDvdMuxStream* Stream(int32_t index) const;

  uint32_t frameRate = 25;
  uint32_t rateNumerator = 25;
  uint32_t rateDenominator = 1;
  uint32_t audioStreamCount = 0;
  TVobuCollection* collection = nullptr;
  std::function<void(const TMenuPage&, TNavHighlight&)> pageHighlight;

private:
  void OpenStreamState(const TDvdMuxPacket& packet);
  void WriteGroup(TPacketGroup& group);

  int64_t m_spillLimit;
  std::unique_ptr<TGopBuffer> m_gopBuffer;
  std::unique_ptr<TAvPacketInterleaver> m_interleaver;
  std::vector<std::unique_ptr<TDvdMuxStreamState>> m_streamStates;
  std::span<const TDvdMuxStream> m_streams;
  IDvdByteSink* m_sink = nullptr;
  bool m_headerWritten = false;
  TTimeStampIssues m_timeStamps;
};

// The VOB output over the segmented VOB parts of a title set (TFileCluster.SetupDvdOutput) or the
// menu's "VIDEO_TS.VOB". Writing past the last part's capacity gives a short count.
class TClusterByteSink : public IDvdByteSink {
public:
  // Opens the cluster's read-write view, which continues after what the parts already hold.
  explicit TClusterByteSink(TFileCluster& cluster);
  ~TClusterByteSink() override;
  int64_t Write(const void* data, int64_t count) override;
  int64_t Size() override;
  bool Truncate(int64_t size) override;
  bool Rewrite(int64_t offset, const void* data, int64_t count) override;
  bool Flush() override;

private:
  std::unique_ptr<TFileClusterRWStream> m_stream;
};

// ---- IFO writing -------------------------------------------------------------------------------

class TTime_Map;
class TDVD_Menu_collection;

// Playback options used when the IFO files are written.
class TIfoParametersContext {
public:
  bool loopPlayback = true;
  bool sequentialPlayback = true;
  bool autoPlay = true;     // start the first title at disc start instead of showing the menu
  bool menuPresent = true;  // read by the conversion driver: whether a menu is encoded
  TDVD_Menu_collection* menuCollection = nullptr;  // not owned; nil without a menu
};

// The instance used when the IFO writer is given none; lives for the program's run.
TIfoParametersContext& DefaultIfoParameters();

// The title set's time map with the given unit in seconds; nil when the title is too short for one
// entry.
std::unique_ptr<TTime_Map> BuildTimeMap(const TVobuCollection& collection, uint32_t unitSeconds);

// Why a disc of this many titles cannot be navigated with these options ("" when it can): the
// first-play program has room for 97 commands, a menu's entry program for 128.
std::string CheckIfoTitleLimits(size_t titles, const TIfoParametersContext& parameters);

// Writes VTS_nn_0.IFO/.BUP for every title set, then VIDEO_TS.IFO/.BUP, into the VIDEO_TS folder.
// Returns 1 when written, 0 when there is no title set (nothing written). File errors raise
// EOrvFileError (files written before stay); a disc beyond the title limits raises EOrvError before
// anything is written.
int WriteDvdIfoFiles(const std::filesystem::path& folder, std::span<TVobuCollection* const> titlesets,
                     std::span<TVobuCollection* const> menus, TIfoParametersContext* parameters);
