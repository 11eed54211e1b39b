#include "conversion/U_UserChapters.h"

#include <gtest/gtest.h>

namespace {

constexpr int64_t kSecond = 90000;

std::vector<int64_t> Times(const TUserChapterList& list) {
  std::vector<int64_t> times;
  for (int32_t i = 0; i < list.Count(); ++i) times.push_back(list.Item(i)->Time);
  return times;
}

TEST(UserChapterList, AddChapterMergesMarksWithinFiveSecondsAndKeepsOrder) {
  struct TCase {
    const char* name;
    std::vector<int64_t> added;
    std::vector<int64_t> expected;
  };
  const TCase cases[] = {
      {"3 s falls on the mark at 0", {3 * kSecond}, {0}},
      {"just under 5 s still merges", {5 * kSecond - 1}, {0}},
      {"5 s is a new mark", {5 * kSecond}, {0, 5 * kSecond}},
      {"reverse order ends sorted", {20 * kSecond, 10 * kSecond}, {0, 10 * kSecond, 20 * kSecond}},
      {"a mark before an existing one is not merged into it", {30 * kSecond, 27 * kSecond},
       {0, 27 * kSecond, 30 * kSecond}},
  };
  for (const TCase& c : cases) {
    TUserChapterList list;
    for (int64_t t : c.added) list.AddChapter(t);
    EXPECT_EQ(Times(list), c.expected) << c.name;
  }
}

TEST(UserChapterList, AddChapterReturnsTheMergedMarkAndMillisecondsAreTruncated) {
  TUserChapterList list;
  TUserChapter* ten = list.AddChapter(10 * kSecond);
  EXPECT_EQ(list.AddChapter(12 * kSecond), ten);
  // 61.0009 s as a day fraction: whole milliseconds, then 90 ticks each.
  TUserChapter* mark = list.AddChapterMs(61.0009 / 86400.0);
  EXPECT_EQ(mark->Time, 61000 * 90);
}

TEST(UserChapterList, AdvanceStepsOncePerCallNearTheNextMark) {
  TUserChapterList list;
  list.AddChapter(120 * kSecond);
  list.AddChapter(60 * kSecond);
  list.Prepare();
  EXPECT_EQ(list.CurrentNumber(), 1);
  EXPECT_EQ(list.Current()->ActualStart, 0);
  EXPECT_EQ(list.Item(1)->ActualStart, TUserChapterList::kNoTime);
  EXPECT_FALSE(list.Advance(5364000));
  EXPECT_EQ(list.CurrentNumber(), 1);
  EXPECT_TRUE(list.Advance(5364001));
  EXPECT_EQ(list.CurrentNumber(), 2);

  list.Prepare();
  EXPECT_TRUE(list.Advance(130 * kSecond));
  EXPECT_EQ(list.CurrentNumber(), 2);
  EXPECT_TRUE(list.Advance(130 * kSecond));
  EXPECT_EQ(list.CurrentNumber(), 3);
  EXPECT_FALSE(list.Advance(1000 * kSecond));
  EXPECT_EQ(list.CurrentNumber(), 3);
}

}  // namespace
