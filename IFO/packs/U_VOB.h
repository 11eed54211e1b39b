#pragma once
// Byte-level writers of the DVD program stream: pack header and system header, PES headers, the
// pack close, and the navigation pack with one setter per PCI and DSI field. Big-endian throughout.

#include "Common/U_LogConsts.h"
#include "IFO/packs/D_NavPack.h"

#include <array>
#include <cstdint>
#include <span>

constexpr uint32_t VOB_PACK_SIZE = 2048;
constexpr uint32_t PACK_HEADER_SIZE = 14;
constexpr uint32_t SYSTEM_HEADER_SIZE = 24;
constexpr uint32_t PROGRAM_MUX_RATE = 25200;  // units of 50 bytes/s
constexpr uint16_t PES_LENGTH_FULL = 2028;    // a PES packet filling a pack after its 14-byte header

constexpr uint8_t STREAM_ID_PRIVATE_1 = 0xBD;
constexpr uint8_t STREAM_ID_PADDING = 0xBE;
constexpr uint8_t STREAM_ID_PRIVATE_2 = 0xBF;
constexpr uint8_t STREAM_ID_MPEG_AUDIO = 0xC0;
constexpr uint8_t STREAM_ID_VIDEO = 0xE0;

constexpr uint16_t PSTD_VIDEO = 0x60E8;       // 232 KiB
constexpr uint16_t PSTD_MPEG_AUDIO = 0x4020;  // 4 KiB
constexpr uint16_t PSTD_PRIVATE_1 = 0x603A;   // 58 KiB

// Counts and reports PES time stamps that do not fit 33 bits.
struct TTimeStampIssues {
  uint32_t errorCount = 0;
  const TLoggingObject* log = nullptr;
  void Report(int64_t value);
};

// The 6-byte SCR field of a pack header, from a 27 MHz time.
void EncodeScr(uint8_t* out, double scr27);
// A 5-byte PTS or DTS field with its 4-bit prefix (2 PTS alone, 3 PTS before DTS, 1 that DTS).
// A negative value is an internal error; one at or above 2^33 is reported and written truncated.
void EncodeTimeStamp(uint8_t* out, int64_t value, uint8_t prefix, TTimeStampIssues* issues);

// Pack header and system header image.
class TMPEG2_program_pack {
public:
  TMPEG2_program_pack() { Reset(); }
  void Reset();
  void SetScr(double scr27);
  void SetAudioBound(uint8_t count);
  // 14 bytes, or 38 with the system header.
  uint32_t Write(uint8_t* out, bool withSystemHeader) const;
  const std::array<uint8_t, PACK_HEADER_SIZE + SYSTEM_HEADER_SIZE>& Image() const { return m_image; }

private:
  std::array<uint8_t, PACK_HEADER_SIZE + SYSTEM_HEADER_SIZE> m_image;
};

// One PES header image (video, audio and sub-picture packets).
class TMPEG2_video_pack {
public:
  explicit TMPEG2_video_pack(uint8_t streamId = STREAM_ID_VIDEO) : streamId(streamId) { Reset(); }
  void Reset();

  // Bytes the header takes for these choices.
  static uint32_t HeaderSize(uint8_t ptsDtsFlags, bool pstd, bool stuffing);
  // The header as set; returns the bytes written (0 for the forbidden flags value 1).
  uint32_t Write(uint8_t* out, TTimeStampIssues* issues) const;

  uint8_t streamId;
  uint16_t pesLength = PES_LENGTH_FULL;
  uint8_t flags1 = 0x80;
  uint8_t ptsDtsFlags = 0;   // 0, 2 (PTS) or 3 (PTS and DTS)
  bool extension = false;    // PES_extension_flag
  int64_t pts = 0;
  int64_t dts = 0;
  uint8_t extensionFlags = 0x0E;
  uint16_t pstd = 0;
  bool stuffing = false;     // three stuffing bytes after the time stamps

  void SetPstd(uint16_t value) {
    extension = true;
    extensionFlags = 0x1E;
    pstd = value;
  }
};

// Ends a pack whose last `unused` bytes are still empty: the PES length is fixed and the room is
// filled with a padding packet (6 bytes or more) or with stuffing bytes in the PES header.
void ClosePack(uint8_t* pack, uint32_t unused);

// One button of the highlight information.
struct TNavButton {
  uint8_t colourNumber = 0;
  uint16_t xStart = 0, xEnd = 0, yStart = 0, yEnd = 0;
  bool autoAction = false;
  uint8_t up = 0, down = 0, left = 0, right = 0;
  std::array<uint8_t, 8> command{};
};

// The navigation pack's PCI and DSI images.
class TMPEG2_Nav_Pack {
public:
  explicit TMPEG2_Nav_Pack(double frameRate = 25) { SetFrameRate(frameRate); }
  void SetFrameRate(double frameRate) { m_timeCodeRate = frameRate < 26 ? 25 : 30; }
  uint32_t TimeCodeRate() const { return m_timeCodeRate; }
  void Clear();

  void SetBlockNumber(uint32_t lbn);
  void SetUserOperations(uint32_t mask);
  void SetVobuStart(uint32_t ptm);
  void SetVobuEnd(uint32_t ptm);
  void SetVobuSequenceEnd(uint32_t ptm);
  void SetElapsedTime(int64_t frames);
  void SetHighlightStatus(uint8_t status);
  void SetHighlightTimes(uint32_t start, uint32_t end, uint32_t buttonSelectEnd);
  void SetButtonGroups(uint8_t count, uint8_t type1, uint8_t type2, uint8_t type3);
  void SetButtonCounts(uint8_t offset, uint8_t count, uint8_t numericCount, uint8_t forcedSelect,
                       uint8_t forcedAction);
  void SetColourTable(std::span<const uint8_t, PCI::btn_colit_size> table);
  void SetButton(uint32_t k, const TNavButton& button);
  void SetPackScr(uint32_t scr90);
  void SetVobuEndAddress(uint32_t ea);
  void SetReferenceEnds(uint32_t first, uint32_t second, uint32_t third);
  void SetVobAndCell(uint16_t vob, uint8_t cell);
  void SetVobVideoTimes(uint32_t start, uint32_t end);
  void SetSearchInformation(std::span<const uint32_t, DSI::vobu_sri_count> pointers);
  void SetAudioSync(uint32_t i, uint16_t value);
  void SetSubPictureSync(uint32_t i, uint32_t value);

  // The PCI and DSI packets: 2010 bytes, written after the pack and system headers.
  void Write(uint8_t* out) const;

  const std::array<uint8_t, PCI::Size>& Pci() const { return m_pci; }
  const std::array<uint8_t, DSI::Size>& Dsi() const { return m_dsi; }

private:
  std::array<uint8_t, PCI::Size> m_pci{};
  std::array<uint8_t, DSI::Size> m_dsi{};
  uint32_t m_timeCodeRate = 25;
};
