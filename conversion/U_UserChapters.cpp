/*
 * Keeps chapter marks sorted by time and steps through them as encoding proceeds; Prepare must
 * come before the walk, as it numbers the marks and goes back to the first.
 */
#include "conversion/U_UserChapters.h"

#include <cmath>

namespace {
constexpr int64_t kMergeWindow = 5 * TUserChapterList::kTicksPerSecond;  // a mark this close is reused
constexpr int64_t kAdvanceLead = 36000;                                  // 0.4 s early is close enough
}  // namespace

TUserChapterList::TUserChapterList() { m_marks.push_back(std::make_unique<TUserChapter>(0)); }

TUserChapter* TUserChapterList::AddChapterMs(TDateTime time) {
  const auto ms = static_cast<int64_t>(std::trunc(time * 86400000.0));
  return AddChapter(ms * 90);
}

TUserChapter* TUserChapterList::AddChapter(int64_t ticks) {
  // The window only looks back: with a mark at 20 s, 23 s returns it but 18 s gets a new one.
  for (const auto& mark : m_marks)
    if (mark->Time <= ticks && ticks < mark->Time + kMergeWindow) return mark.get();
  auto at = m_marks.begin();
  while (at != m_marks.end() && (*at)->Time < ticks) ++at;
  const size_t position = static_cast<size_t>(at - m_marks.begin());
  // An insertion at or before the current index shifts it, so the same chapter stays current.
  if (position <= m_current && !m_marks.empty() && at != m_marks.end()) ++m_current;
  return m_marks.insert(at, std::make_unique<TUserChapter>(ticks))->get();
}

void TUserChapterList::Prepare() {
  int32_t number = 1;
  for (const auto& mark : m_marks) {
    mark->Number = number++;
    mark->ActualStart = kNoTime;
  }
  m_current = 0;
  m_marks.front()->ActualStart = 0;
}

bool TUserChapterList::Advance(int64_t ticks) {
  if (m_current + 1 >= m_marks.size()) return false;
  // A mark at 900000 is entered once `ticks` exceeds 864000.
  if (ticks > m_marks[m_current + 1]->Time - kAdvanceLead) {
    ++m_current;
    return true;
  }
  return false;
}
