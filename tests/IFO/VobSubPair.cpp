/*
 * Builds a matching VobSub pair on disk from generated sub-picture units, so that tests can
 * compare what they read with what was put in. BuildUnit turns a pixel pattern into one unit,
 * PackUnit cuts it into program-stream packs, and Write lays the packs out in the caller's order.
 * Writing the .sub records where each event begins, and the .idx prints those positions, so the
 * .sub has to come first. MakeInterleavedPair fills the palette before it builds units, since the
 * units and the index both use it.
 */
#include "VobSubPair.h"

#include "SpuDecoder.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace vobsubfixture {

using testsupport::WriteTextFile;

// The 33 clock bits are split around marker bits fixed at 1, and the clock extension stays zero.
// For scr 90 the six bytes after the start code are 44 00 04 02 D4 01. The result is 14 bytes
// long.
std::vector<uint8_t> PackHeader(uint64_t scr) {
  const uint32_t muxRate = 10080;
  return {0x00,
          0x00,
          0x01,
          0xBA,
          uint8_t(0x44 | ((scr >> 27) & 0x38) | ((scr >> 28) & 0x03)),
          uint8_t(scr >> 20),
          uint8_t(0x04 | ((scr >> 12) & 0xF8) | ((scr >> 13) & 0x03)),
          uint8_t(scr >> 5),
          uint8_t(0x04 | ((scr << 3) & 0xF8)),
          0x01,
          uint8_t(muxRate >> 14),
          uint8_t(muxRate >> 6),
          uint8_t(((muxRate << 2) & 0xFC) | 0x03),
          0xF8};
}

std::vector<std::vector<uint8_t>> PackUnit(const std::vector<uint8_t>& unit, uint8_t subId, uint64_t pts) {
  std::vector<std::vector<uint8_t>> packs;
  size_t done = 0;
  while (done < unit.size()) {
    const bool first = done == 0;
    // The zero clock only holds the place: Write overwrites these 14 bytes once the pack's
    // position in the file is known.
    std::vector<uint8_t> pack = PackHeader(0);
    const int headerData = first ? 5 : 0;
    // The first pack has 2048 - 14 - 9 - 5 - 1 = 2019 bytes for the unit; a later one has 2024, as
    // it carries no PTS.
    const size_t room = PackSize - pack.size() - 9 - headerData - 1;
    size_t take = std::min(room, unit.size() - done);
    // The padding packet's own header takes 6 bytes, so a gap of 1 to 5 could not be filled. A
    // unit of 2016 bytes would leave 3: instead 2013 go in, the padding packet is empty, and 3
    // bytes move to a second pack.
    if (room - take > 0 && room - take < 6) take = room - 6;  // leave room for a padding packet
    const size_t pesLength = 3 + headerData + 1 + take;
    pack.insert(pack.end(), {0x00, 0x00, 0x01, 0xBD, uint8_t(pesLength >> 8), uint8_t(pesLength), 0x81,
                             uint8_t(first ? 0x80 : 0x00), uint8_t(headerData)});
    if (first) {
      pack.insert(pack.end(), {uint8_t(0x21 | ((pts >> 29) & 0x0E)), uint8_t(pts >> 22), uint8_t(0x01 | ((pts >> 14) & 0xFE)),
                               uint8_t(pts >> 7), uint8_t(0x01 | ((pts << 1) & 0xFE))});
    }
    pack.push_back(subId);
    pack.insert(pack.end(), unit.begin() + ptrdiff_t(done), unit.begin() + ptrdiff_t(done + take));
    done += take;
    if (pack.size() < PackSize) {
      const size_t padding = PackSize - pack.size() - 6;
      pack.insert(pack.end(), {0x00, 0x00, 0x01, 0xBE, uint8_t(padding >> 8), uint8_t(padding)});
      pack.insert(pack.end(), padding, 0xFF);
    }
    packs.push_back(std::move(pack));
  }
  return packs;
}

std::vector<uint8_t> BuildUnit(TDVDPalette& palette, uint32_t durationMs, int rows, uint8_t seed) {
  static const uint32_t colours[4] = {0xFF000000, 0x000000FF, 0x00FFFFFF, 0x00000000};
  const int width = 720;
  std::vector<uint8_t> pixels(size_t(width) * rows);
  for (int y = 0; y < rows; ++y) {
    // Neighbouring pixels differ, so run-length coding finds no runs to shorten and the unit grows
    // with its rows. The seed picks the second pixel value, from 1 to 3.
    for (int x = 0; x < width; ++x) pixels[size_t(y) * width + x] = uint8_t((x + y + seed) % 2 ? 1 + (seed % 3) : 0);
  }
  TSubPictureArea area;
  area.x = 0;
  area.y = 400;
  area.width = uint16_t(width);
  area.height = uint16_t(rows);
  area.lineStride = width;
  area.colourTable = colours;
  area.pixels = pixels.data();
  TSubPictureDescription d{0, durationMs, 1, &area, 0, 1};
  TSPUH unit;
  unit.Palette = &palette;
  unit.BuildSubPictureUnit(&d);
  return unit.Bytes();
}

void TVobSubPair::Write(const std::vector<std::pair<int, int>>& order, const std::string& extraIdxLines) {
  std::vector<std::vector<std::vector<uint8_t>>> packs;
  for (const TEvent& e : events) packs.push_back(PackUnit(e.unit, uint8_t(0x20 + e.stream), uint64_t(e.ms) * 90));
  std::ofstream sub(SubPath(), std::ios::binary);
  int64_t offset = 0;
  for (auto [event, pack] : order) {
    // The index names the pack where a unit begins, so later packs of that unit leave the position
    // alone.
    if (pack == 0) events[size_t(event)].position = offset;
    std::vector<uint8_t> bytes = packs[size_t(event)][size_t(pack)];
    // Each pack moves the clock on by 90 ticks, which is 1 ms.
    const std::vector<uint8_t> header = PackHeader(uint64_t(offset / PackSize) * 90);  // SCR rising in file order
    std::copy(header.begin(), header.end(), bytes.begin());
    sub.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    offset += PackSize;
  }
  sub.close();

  std::ostringstream idx;
  idx << "# VobSub index file, v7 (do not modify this line!)\n"
      << "size: 720x" << height << "\norg: 0, 0\nscale: 100%, 100%\nalpha: 100%\nsmooth: OFF\nfadein/out: 0, 0\n"
      << "align: OFF at LEFT TOP\ntime offset: 0\nforced subs: OFF\n"
      << spucheck::DvdSubExtradata(720, height, palette).substr(14)  // the "palette:" line
      << "custom colors: OFF, tridx: 0000, colors: 000000, 000000, 000000, 000000\nlangidx: 0\n"
      << extraIdxLines;
  for (int stream = 0; stream < 2; ++stream) {
    idx << "\n# " << (stream ? "French" : "English") << "\nid: " << (stream ? "fr" : "en") << ", index: " << stream << "\n";
    for (const TEvent& e : events) {
      if (e.stream != stream) continue;
      char line[96];
      std::snprintf(line, sizeof line, "timestamp: %02d:%02d:%02d:%03d, filepos: %09llx\n", int(e.ms / 3600000),
                    int(e.ms / 60000 % 60), int(e.ms / 1000 % 60), int(e.ms % 1000), (unsigned long long)e.position);
      idx << line;
    }
  }
  WriteTextFile(IdxPath(), idx.str());
}

void MakeInterleavedPair(TVobSubPair& pair) {
  pair.palette.AddColor(0x000000);
  pair.palette.AddColor(0xFFFFFF);
  pair.palette.AddColor(0x0000FF);
  pair.palette.AddColor(0x00FF00);
  pair.events = {
      {0, 1000, BuildUnit(pair.palette, 1500, 6, 0)},
      {1, 1500, BuildUnit(pair.palette, 1000, 4, 1)},
      {0, 3000, BuildUnit(pair.palette, 2000, 20, 2)},  // 3,600 bytes of rows: two packs
      {1, 3200, BuildUnit(pair.palette, 700, 8, 3)},
      {0, 6000, BuildUnit(pair.palette, 900, 2, 4)},
  };
  // The packs land at 0, 0x800, 0x1000, 0x1800, 0x2000 and 0x2800, so event 2 begins at 0x1000 and
  // ends at 0x2000, behind event 3.
  pair.Write({{0, 0}, {1, 0}, {2, 0}, {3, 0}, {2, 1}, {4, 0}});
}

}  // namespace vobsubfixture
