#pragma once
// The "dvd_mux" output: the program-stream multiplexer that the conversion worker and the menu
// encoder write their encoded packets into. One output per title set (or per menu VOB):
//
//   auto mux = CreateDvdMuxOutput();          // U_DVDMux_50
//   mux->OnLog = ...;                          // errors and warnings of the multiplexer
//   TClusterByteSink sink(cluster);            // U_DVDMux_50: the VOB parts of SetupDvdOutput
//   mux->WriteHeader(parameters, streams, sink);
//   mux->WritePacket(packet) ...               // in the order the encoders deliver them
//   mux->WriteTrailer();                       // writes the last VOBUs and flushes the sink
//
// Destroying the output without a trailer (cancel, error) writes nothing more and removes the spill
// file. Failures:
//   - WriteHeader returns a negative value (after logging) when the output cannot start.
//   - WritePacket and WriteTrailer throw EOrvFileError when the sink or the spill file fails
//     (short write: disk full) and EOrvAssertion on an internal consistency failure (e.g. a packet
//     without side information). Either ends the title set; the output is unusable afterwards.

#include "Common/U_LogConsts.h"
#include "IFO/packs/U_VOB.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

class TVobuCollection;
class TMenuPage;

// The output format's descriptor.
struct TDvdMuxFormat {
  static constexpr const char* Name = "dvd_mux";
  static constexpr const char* LongName = "DVD player compliant PS format (VOB)";
  static constexpr const char* MimeType = "video/vob";
  static constexpr const char* Extensions = "vob";
};

enum class TDvdPacketKind : uint8_t { Video = 0, SubPicture = 1, Audio = 2 };

// Side information every packet carries; the multiplexer copies it when the packet arrives.
struct TDvdPacketSideInfo {
  TDvdPacketKind kind = TDvdPacketKind::Video;
  uint8_t streamId = 0;  // DVD stream id: video 192 (0xC0), audio 0x80 + n, sub-picture 0x20 + n
  uint8_t chapter = 0;   // cell number; a new cell begins when (fileId, chapter) changes
  int16_t fileId = 0;    // the source file's id in the title set; becomes the VOB id
  // Video only.
  uint8_t pictureType = 0;         // 1 I, 2 P, 3 B; 1 marks a key picture
  uint8_t temporalReference = 0;   // display number - coded number of the last key picture, mod 256
  int64_t gopTime = 0;             // 90 kHz ticks since the previous key picture in coded order;
                                   // at a key picture, the length of the group that just ended
  uint32_t userOperations = 0;     // copied into the VOBU's navigation pack
  // Sub-picture only: the menu page whose buttons the unit highlights (null for subtitles).
  TMenuPage* menuPage = nullptr;
};

// One encoded packet. Times are 90 kHz ticks; `data` only has to live during the call.
struct TDvdMuxPacket {
  int64_t pts = 0;
  int64_t dts = 0;
  int32_t duration = 0;
  int32_t streamIndex = 0;  // index into the stream descriptors given to WriteHeader
  bool key = false;
  std::span<const uint8_t> data;
  const TDvdPacketSideInfo* sideInfo = nullptr;  // required
};

enum class TDvdMediaType : uint8_t { Video, Audio, Subtitle, Other };

// What the multiplexer needs to know of a codec: the pack layout and the IFO coding mode follow it.
enum class TDvdCodec : uint8_t {
  None,        // e.g. external subtitle streams (units made by the sub-picture builder)
  Mpeg2Video,
  MpegAudio,   // any audio codec not listed below is written as MPEG audio
  Ac3,
  Dts,
  PcmS16Be,    // LPCM: refused by the multiplexer
  SubPicture,  // DVD sub-picture units
};

// One output stream, at the index its packets carry.
struct TDvdMuxStream {
  int32_t index = 0;
  uint8_t dvdId = 0;       // the DVD stream id (as in the side information)
  bool discarded = false;  // no packets will come; a discarded audio stream is not waited for
  TDvdMediaType mediaType = TDvdMediaType::Other;
  TDvdCodec codec = TDvdCodec::None;
  int32_t channels = 0;
  int32_t sampleRate = 0;
  int32_t bitRate = 0;
  std::string language;    // ISO 639 text; its first two letters go into the IFO
};

// A menu page's highlight as the navigation pack carries it.
struct TNavHighlight {
  std::array<uint8_t, 24> colours{};  // button colour table: 3 entries of select and action colours
  std::vector<TNavButton> buttons;    // at most 36, in button number order
};

// The output parameters record.
struct TDvdMuxOutputParameters {
  // "ntsc" (exactly) selects 30 frames/s and 2997/100; any other text 25 and 25/1.
  std::string standard = "pal";
  // Receives every finished VOBU, its cells and the stream attributes. Required; not owned.
  TVobuCollection* collection = nullptr;
  // Path of the first VOB part; its folder holds the spill file "Muxer.Tmp".
  std::filesystem::path firstVobPath;
  // The title set's video duration in microseconds (the VOB video end time of the nav packs).
  int64_t videoDurationUs = 0;
  // Menus: the buttons of a page named by sub-picture packets (TDvdPacketSideInfo::menuPage); the
  // VOBUs that show the page carry them in their navigation packs. Unset for title sets.
  std::function<void(const TMenuPage& page, TNavHighlight& highlight)> pageHighlight;
};

// Where the VOB bytes go: the segmented VOB parts, or memory/a plain file in tests. Failures are
// reported by the results; the multiplexer turns them into EOrvFileError.
class IDvdByteSink {
public:
  virtual ~IDvdByteSink() = default;
  // Appends at the current end; returns the bytes written (fewer than count is a failure).
  virtual int64_t Write(const void* data, int64_t count) = 0;
  // Current size in bytes (output that already holds data is continued after it); -1 on failure.
  virtual int64_t Size() = 0;
  // Cuts or extends the output to `size` bytes; false on failure.
  virtual bool Truncate(int64_t size) = 0;
  // Overwrites `count` bytes written before at `offset` (a navigation pack completed once the
  // VOBUs after it are known); the next Write still appends. False on failure.
  virtual bool Rewrite(int64_t offset, const void* data, int64_t count) = 0;
  // Pushes buffered bytes to the files; false on failure.
  virtual bool Flush() = 0;
};

class IDvdMuxOutput : public TLoggingObject {
public:
  virtual ~IDvdMuxOutput() = default;
  // Starts the output: 0, or negative after logging the reason (e.g. no collection, spill file
  // cannot be created). `streams` and `sink` must outlive the output.
  virtual int WriteHeader(const TDvdMuxOutputParameters& parameters, std::span<const TDvdMuxStream> streams,
                          IDvdByteSink& sink) = 0;
  // 0 when the packet was only queued, positive when a VOBU was written.
  virtual int WritePacket(const TDvdMuxPacket& packet) = 0;
  // Writes everything still queued; 0. Does nothing when the header was never written.
  virtual int WriteTrailer() = 0;
  // PES time stamps that did not fit 33 bits (each logged as an error and written truncated).
  virtual uint32_t TimeStampErrorCount() const = 0;
};

// The multiplexer. `spillLimit` is the payload bytes the interleaver keeps in memory before it
// writes further payloads to the spill file (209,715,200 by default; 0 spills every payload).
std::unique_ptr<IDvdMuxOutput> CreateDvdMuxOutput(int64_t spillLimit = 0xC800000);

// Makes the multiplexer of one output; tests plug a recording one in.
using TDvdMuxFactory = std::function<std::unique_ptr<IDvdMuxOutput>()>;
