#pragma once
// VobSub pairs (".idx" with ".sub") made from our own sub-picture units: each unit packed into
// 2048-byte program-stream packs, the packs written in a chosen order, and a hand-written ".idx".

#include "IFO/subtitles/U_SubPicture.h"
#include "support/TestSupport.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vobsubfixture {

constexpr int PackSize = 2048;

// A pack header of a program stream at system clock `scr` (90 kHz).
std::vector<uint8_t> PackHeader(uint64_t scr);

// Packs one sub-picture unit of stream `subId` into 2048-byte program-stream packs: the first
// carries the PTS, every pack is filled up with a padding packet.
std::vector<std::vector<uint8_t>> PackUnit(const std::vector<uint8_t>& unit, uint8_t subId, uint64_t pts);

// A sub-picture unit of our own builder; `rows` of alternating pixels make it large.
std::vector<uint8_t> BuildUnit(TDVDPalette& palette, uint32_t durationMs, int rows, uint8_t seed);

struct TEvent {
  int stream;   // 0 en, 1 fr
  int64_t ms;
  std::vector<uint8_t> unit;
  int64_t position = 0;
};

// The ".sub" with its packs in the given order (event index, pack index of that event) and the
// hand-written ".idx" (a 720 x `height` picture, streams "en" index 0 and "fr" index 1).
struct TVobSubPair {
  testsupport::TTempDir dir;
  std::string name = "movie";
  int height = 576;
  std::vector<TEvent> events;
  TDVDPalette palette;

  std::string IdxPath() const { return (dir / (name + ".idx")).string(); }
  std::string SubPath() const { return (dir / (name + ".sub")).string(); }

  void Write(const std::vector<std::pair<int, int>>& order, const std::string& extraIdxLines = "");
};

// Five events of two streams; the French pack at 3.2 s lies between the two packs of the English
// unit at 3 s.
void MakeInterleavedPair(TVobSubPair& pair);

}  // namespace vobsubfixture
