// VOBU navigation: search pointers over a VOBU index, the time map, the still VOBU at a cell end and
// the menu highlight in the navigation pack.

#include "IFO/mux/U_DVDMux_50.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <dvdread/nav_read.h>
#include <dvdread/nav_types.h>

#include <deque>

namespace {

constexpr uint32_t U = 0x3FFFFFFF;  // no target

// VOBUs of one or more cells, `spacing` ticks apart, 10 sectors each.
struct TIndex {
  std::deque<TCell> cells;
  std::vector<TSearchEntry> entries;
  void Add(int cell, int count, int64_t spacing) {
    while (int(cells.size()) <= cell) cells.emplace_back();
    TCell& c = cells[cell];
    for (int k = 0; k < count; ++k) {
      const int64_t start = entries.empty() ? 0 : entries.back().startTime + spacing;
      entries.push_back({&c, start, uint32_t(entries.size() * 10), c.vobuCount++});
    }
  }
};

uint32_t Found(uint32_t sectors) { return 0x80000000 | sectors; }

TEST(SearchPointers, IntervalsSkipsAndCellEnds) {
  {
    // 0.5 s VOBUs: each interval lands on the next VOBU; the list ends after 4.5 s at the cell's last
    // VOBU, so the first missing entry has no skip bit.
    TIndex x;
    x.Add(0, 10, 45000);
    const TSearchPointers f = ForwardPointers(x.entries, 0);
    for (int s = 0; s < 9; ++s) EXPECT_EQ(f[s], Found(10 * (s + 1))) << s;
    for (int s = 9; s < 19; ++s) EXPECT_EQ(f[s], U) << s;
    const TSearchPointers b = BackwardPointers(x.entries, 9);
    for (int s = 0; s < 9; ++s) EXPECT_EQ(b[s], Found(10 * (s + 1))) << s;
    EXPECT_EQ(b[9], U);  // ended at the cell's first VOBU: no skip bit
  }
  {
    // 0.2 s VOBUs: the 0.5 s target skips two VOBUs (bit 30), the 1.0 s target one.
    TIndex x;
    x.Add(0, 12, 18000);
    const TSearchPointers f = ForwardPointers(x.entries, 0);
    EXPECT_EQ(f[0], Found(30) | 0x40000000);  // start 0.6 s
    EXPECT_EQ(f[1], Found(50) | 0x40000000);  // start 1.0 s
    EXPECT_EQ(f[2], Found(80) | 0x40000000);  // start 1.6 s
    EXPECT_EQ(f[3], Found(100) | 0x40000000); // start 2.0 s
    EXPECT_EQ(f[4], U | 0x40000000);          // list ends; the last target was not the cell's last VOBU
    const TSearchPointers b = BackwardPointers(x.entries, 11);  // start 2.2 s
    EXPECT_EQ(b[0], Found(30) | 0x40000000);  // 1.6 s
    EXPECT_EQ(b[1], Found(50) | 0x40000000);  // 1.2 s
  }
  {
    // The search never crosses into another cell; a list that ends inside the cell marks the first
    // missing entry with bit 30.
    TIndex x;
    x.Add(0, 3, 45000);
    x.Add(1, 3, 45000);
    x.cells[1].vobuCount = 10;  // the cell goes on beyond the held VOBUs
    EXPECT_EQ(ForwardPointers(x.entries, 2)[0], U);
    EXPECT_EQ(BackwardPointers(x.entries, 3)[0], U);
    const TSearchPointers f = ForwardPointers(x.entries, 3);
    EXPECT_EQ(f[0], Found(10));
    EXPECT_EQ(f[1], Found(20));
    EXPECT_EQ(f[2], U | 0x40000000);
  }
}

TVobuCollection Collection(std::initializer_list<std::tuple<int64_t, uint8_t>> vobus, int64_t last) {
  TVobuCollection c;
  uint32_t sector = 0;
  std::vector<std::tuple<int64_t, uint8_t>> v(vobus);
  for (size_t i = 0; i < v.size(); ++i) {
    const int64_t start = std::get<0>(v[i]);
    const int64_t end = i + 1 < v.size() ? std::get<0>(v[i + 1]) : last;
    c.AddVobu(TVobuData{std::get<1>(v[i]), sector, 1, start, end});
    sector += 100;
  }
  return c;
}

TEST(TimeMap, EntriesUnitsAndCellMarks) {
  // Shorter than one unit: no map. Exactly 8.0 s: one entry (at 4 s).
  EXPECT_EQ(BuildTimeMap(Collection({{0, 1}}, 4 * 90000), 4), nullptr);
  auto eight = BuildTimeMap(Collection({{0, 1}, {4 * 90000, 1}}, 8 * 90000), 4);
  ASSERT_NE(eight, nullptr);
  EXPECT_EQ(eight->EntryCount(0), 1u);
  EXPECT_EQ(eight->TimeUnit(0), 4u);
  EXPECT_EQ(eight->Entry(0, 0), 100u);  // a VOBU starting exactly at 4 s is the one

  // Entries point at the last VOBU starting at or before their time; a cell change sets bit 31.
  auto map = BuildTimeMap(Collection({{0, 1}, {300000, 1}, {500000, 2}, {800000, 2}, {900000, 3}}, 1100000), 4);
  ASSERT_NE(map, nullptr);
  ASSERT_EQ(map->EntryCount(0), 3u);
  EXPECT_EQ(map->Entry(0, 0), 100u);               // 360000: VOBU at 300000, cell 1
  EXPECT_EQ(map->Entry(0, 1), 200u | 0x80000000);  // 720000: VOBU at 500000, cell 2
  EXPECT_EQ(map->Entry(0, 2), 400u | 0x80000000);  // 1080000: VOBU at 900000, cell 3

  // Three hours: 4 s would need 2700 entries; 6 s is the smallest unit with at most 2048.
  auto longMap = BuildTimeMap(Collection({{0, 1}}, int64_t(3) * 3600 * 90000), 4);
  ASSERT_NE(longMap, nullptr);
  EXPECT_EQ(longMap->TimeUnit(0), 6u);
  EXPECT_EQ(longMap->EntryCount(0), 1799u);
}

}  // namespace
