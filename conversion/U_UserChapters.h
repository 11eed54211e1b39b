#pragma once
// Chapter marks of one source file in 90 kHz ticks, and the walk through them while the video is
// encoded.

#include "Common/U_LogConsts.h"

#include <cstdint>
#include <memory>
#include <vector>

class TUserChapter {
public:
  explicit TUserChapter(int64_t time) : Time(time) {}
  int64_t Time;                    // 90 kHz ticks
  int64_t ActualStart = INT64_MIN; // ticks; the decoding time of the key picture where it began
  int32_t Number = 0;              // from 1, set by Prepare
};

class TUserChapterList {
public:
  // Holds the mark at 0 from the start: the list is never empty.
  TUserChapterList();

  // A date-time value (fraction of a day), truncated to whole milliseconds.
  TUserChapter* AddChapterMs(TDateTime time);
  // The existing mark when one starts at most 5 s before `ticks`; otherwise a new mark in time order.
  TUserChapter* AddChapter(int64_t ticks);

  // Numbers the marks from 1 and makes the first one current, started at 0.
  void Prepare();
  // Moves to the next mark once `ticks` is within 0.4 s of it; at most one step per call.
  bool Advance(int64_t ticks);

  TUserChapter* Current() const { return m_marks[m_current].get(); }
  int32_t CurrentNumber() const { return Current()->Number; }
  int32_t Count() const { return static_cast<int32_t>(m_marks.size()); }
  TUserChapter* Item(int32_t index) const { return m_marks.at(index).get(); }

  static constexpr int64_t kTicksPerSecond = 90000;
  static constexpr int64_t kNoTime = INT64_MIN;

private:
  std::vector<std::unique_ptr<TUserChapter>> m_marks;
  size_t m_current = 0;
};
