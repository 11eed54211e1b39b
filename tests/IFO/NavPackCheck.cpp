/*
 * Decodes the navigation packs of a VOB set with libdvdread and compares them with the
 * multiplexer's VOBU list. A first pass over the sectors gathers the packs, with stderr captured
 * so that parser messages count as findings. A second pass pairs pack i with VOBU i; it needs the
 * complete list because forward pointers refer to later packs. The time map is checked last. A
 * mismatch adds a line of text and checking goes on.
 */
#include "NavPackCheck.h"

#include "support/TestSupport.h"

#include <dvdread/nav_read.h>
#include <dvdread/nav_types.h>

#include <cstdio>
#include <fcntl.h>
#include <map>
#include <sstream>
#include <unistd.h>
#include <vector>

namespace testsupport {

namespace {

// 90 kHz ticks, shortest first: 45000 is 0.5 s and 10800000 is 120 s.
constexpr int64_t Intervals[19] = {45000,  90000,  135000, 180000, 225000, 270000, 315000,  360000,  405000, 450000,
                                   495000, 540000, 585000, 630000, 675000, 900000, 2700000, 5400000, 10800000};

struct TNav {
  uint32_t sector;
  pci_t pci;
  dsi_t dsi;
};

// One decimal digit per nibble: 0x59 gives 5 * 10 + 9 = 59.
int Bcd(uint8_t v) { return (v >> 4) * 10 + (v & 15); }

// The top two bits of frame_u carry the rate code and are masked off. At rate 25, 00:01:02 with
// frame_u 0x52 gives 62 * 25 + 12 = 1562.
int64_t TimeCodeFrames(const dvd_time_t& t, int rate) {
  return ((int64_t(Bcd(t.hour)) * 3600 + Bcd(t.minute) * 60 + Bcd(t.second)) * rate) + Bcd(t.frame_u & 0x3F);
}

}  // namespace

TNavReport CheckNavigation(const std::string& bytes, const TVobuCollection& collection, int64_t frameDuration) {
  TNavReport report;
  std::ostringstream problems;
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  const uint32_t sectors = uint32_t(bytes.size() / 2048);
  std::vector<TNav> navs;
  std::map<uint32_t, size_t> bySector;

  TTempDir dir;
  const std::string errPath = (dir / "stderr.txt").string();
  std::fflush(stderr);
  const int saved = dup(2);
  const int fd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Descriptor 2 belongs to the whole process, so output from other threads is captured too until
  // it is restored.
  dup2(fd, 2);
  close(fd);
  for (uint32_t s = 0; s < sectors; ++s) {
    const uint8_t* p = data + size_t(s) * 2048;
    // A 14-byte pack header and a 24-byte system header put the private stream 2 start code at
    // offset 38.
    if (!(p[38] == 0 && p[39] == 0 && p[40] == 1 && p[41] == 0xBF)) continue;
    TNav n;
    n.sector = s;
    navRead_PCI(&n.pci, const_cast<uint8_t*>(p) + NV_PCK::Pci);
    navRead_DSI(&n.dsi, const_cast<uint8_t*>(p) + NV_PCK::Dsi);
    bySector[s] = navs.size();
    navs.push_back(n);
  }
  // Flush while descriptor 2 still leads to the file, or buffered messages would miss the capture.
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  const std::string printed = ReadWholeFile(errPath);
  if (!printed.empty()) problems << "libdvdread: " << printed << "\n";
  report.navPacks = navs.size();

  const auto& vobus = collection.Vobus();
  if (navs.size() != vobus.size()) problems << "nav packs " << navs.size() << " vs VOBUs " << vobus.size() << "\n";
  const int rate = collection.frameRate == 30 ? 30 : 25;
  // The first VOBU of each cell, for elapsed times.
  std::map<std::pair<int, int>, size_t> cellFirst;

  for (size_t i = 0; i < navs.size() && i < vobus.size(); ++i) {
    const TNav& n = navs[i];
    const TVobuData& v = vobus[i];
    const pci_gi_t& pci = n.pci.pci_gi;
    const dsi_gi_t& gi = n.dsi.dsi_gi;
    const vobu_sri_t& sri = n.dsi.vobu_sri;
    auto bad = [&](const std::string& what) { problems << "VOBU " << i << " (sector " << n.sector << "): " << what << "\n"; };

    if (pci.nv_pck_lbn != n.sector || gi.nv_pck_lbn != n.sector) bad("nv_pck_lbn");
    if (v.firstSector != n.sector) bad("collection sector");
    const uint32_t nextSector = i + 1 < navs.size() ? navs[i + 1].sector : sectors;
    // vobu_ea is the VOBU's last sector relative to its pack: packs at 100 and 150 need 49.
    if (gi.vobu_ea + 1 != nextSector - n.sector) bad("vobu_ea");
    if (gi.vobu_vob_idn != v.vobNumber || gi.vobu_c_idn != v.cellNumber) bad("vob/cell id");

    // Both numbers are compared, since neighbouring VOBs can use the same cell number.
    const bool firstOfCell = i == 0 || vobus[i - 1].cellNumber != v.cellNumber || vobus[i - 1].vobNumber != v.vobNumber;
    const bool lastOfCell = i + 1 == vobus.size() || vobus[i + 1].cellNumber != v.cellNumber ||
                            vobus[i + 1].vobNumber != v.vobNumber;
    if (firstOfCell) cellFirst[{v.vobNumber, v.cellNumber}] = i;
    // Bit 31 marks a valid distance: 50 sectors ahead is 0x80000032. At a cell edge 0x3FFFFFFF
    // stands for no target.
    const uint32_t expectNext = lastOfCell ? 0x3FFFFFFF : (0x80000000 | (nextSector - n.sector));
    const uint32_t expectPrev = firstOfCell ? 0x3FFFFFFF : (0x80000000 | (n.sector - navs[i - 1].sector));
    if (sri.next_vobu != expectNext) bad("next_vobu");
    if (sri.prev_vobu != expectPrev) bad("prev_vobu");
    if (sri.next_video != (lastOfCell ? 0xBFFFFFFF : expectNext)) bad("next_video");
    if (sri.prev_video != (firstOfCell ? 0xBFFFFFFF : expectPrev)) bad("prev_video");

    // Times: contiguous within the cell; elapsed time from the cell's first VOBU.
    if (!lastOfCell && navs[i + 1].pci.pci_gi.vobu_s_ptm != pci.vobu_e_ptm) bad("vobu_e_ptm != next vobu_s_ptm");
    if (pci.vobu_e_ptm <= pci.vobu_s_ptm) bad("empty VOBU time");
    const TNav& first = navs[cellFirst[{v.vobNumber, v.cellNumber}]];
    // Whole frames, to match TimeCodeFrames: 180000 ticks / 3600 = 50.
    const int64_t elapsed = (int64_t(pci.vobu_s_ptm) - first.pci.pci_gi.vobu_s_ptm) / frameDuration;
    if (TimeCodeFrames(pci.e_eltm, rate) != elapsed || TimeCodeFrames(n.dsi.dsi_gi.c_eltm, rate) != elapsed)
      bad("elapsed time");

    // Search pointers: a nav pack of the same cell at least the interval away, in increasing order.
    for (int s = 0; s < 19; ++s) {
      for (int direction = 0; direction < 2; ++direction) {
        // fwda runs from the longest interval to the shortest and bwda the other way, so s = 0
        // picks the 0.5 s entry in both.
        const uint32_t p = direction == 0 ? sri.fwda[18 - s] : sri.bwda[s];
        // The mask drops bit 30, so 0x3FFFFFFF and 0x7FFFFFFF both count as no target.
        if ((p & 0xBFFFFFFF) == 0x3FFFFFFF) continue;
        if (!(p & 0x80000000)) {
          bad("search pointer without its valid bit");
          continue;
        }
        const uint32_t distance = p & 0x3FFFFFFF;
        const uint32_t target = direction == 0 ? n.sector + distance : n.sector - distance;
        const auto it = bySector.find(target);
        if (it == bySector.end()) {
          bad("search pointer off a nav pack");
          continue;
        }
        const TNav& t = navs[it->second];
        if (t.dsi.dsi_gi.vobu_c_idn != gi.vobu_c_idn || t.dsi.dsi_gi.vobu_vob_idn != gi.vobu_vob_idn)
          bad("search pointer leaves the cell");
        const int64_t dt = int64_t(t.pci.pci_gi.vobu_s_ptm) - pci.vobu_s_ptm;
        // Landing beyond the interval is accepted, because VOBU starts need not fall exactly on
        // it.
        if (direction == 0 ? dt < Intervals[s] : -dt < Intervals[s]) bad("search pointer short of its interval");
      }
    }
  }

  // Time map: every entry at the last VOBU starting at or before its time.
  if (auto map = BuildTimeMap(collection, 4)) {
    const uint32_t unit = map->TimeUnit(0);
    const uint32_t count = map->EntryCount(0);
    const int64_t duration = vobus.back().endTime;
    // Entries lie at multiples of the unit strictly before the end, hence the - 1: 8 s with unit 4
    // gives 719999 / 360000 = 1.
    if (int64_t(count) != (duration - 1) / (int64_t(unit) * 90000)) problems << "time map entry count\n";
    for (uint32_t j = 0; j < count; ++j) {
      const int64_t target = int64_t(j + 1) * unit * 90000;
      size_t k = 0;
      while (k + 1 < vobus.size() && vobus[k + 1].startTime <= target) ++k;
      // Bit 31 flags a cell change and is not part of the sector.
      if ((map->Entry(0, j) & 0x7FFFFFFF) != vobus[k].firstSector) problems << "time map entry " << j << "\n";
    }
  } else if (!vobus.empty() && vobus.back().endTime > 4 * 90000) {
    problems << "no time map\n";
  }
  report.problems = problems.str();
  return report;
}

}  // namespace testsupport
