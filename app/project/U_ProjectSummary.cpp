/*
 * Builds the display texts for the project totals, the status bar line and one title's details
 * from the project model, which it only reads. The labels go through Tr or TrF of the
 * TProjectFiles argument, so they follow the active language. Durations are in microseconds and
 * come from a title's first file group only.
 */
#include "app/project/U_ProjectSummary.h"

#include "Common/Various_utils.h"
#include "conversion/U_AvUtils_50.h"

namespace {
// The disc space a second of video takes by the estimate the status bar shows.
constexpr int64_t kEstimatedBytesPerSecond = 384000;

std::string AspectRatioLine(float aspect, const TProjectFiles& texts) {
  AVRational ratio{0, 1};
  DoubleToRational(100, ratio, aspect);
  return texts.TrF("Aspect ratio: %1.4f (%d:%d)", static_cast<double>(aspect), ratio.num, ratio.den);
}

// Only a ratio above 1.5 counts as wide: 1.78 gives 16:9, while 1.33 and exactly 1.5 give 4:3.
std::string AutomaticSizeLine(float aspect, const TProjectFiles& texts) {
  return texts.TrF("Automatic size: %s", texts.Tr(aspect > 1.5f ? "WideScreen (16:9)" : "FullScreen (4:3)"));
}

}  // namespace

std::string ClockText(int64_t microseconds) {
  // A day fraction shown to the millisecond and cut to whole seconds.
  const int64_t ms = (microseconds + 500) / 1000;
  // The rounding to milliseconds comes first, so 1999500 microseconds become 2000 ms and show as
  // 00:00:02, while 1999499 still show as 00:00:01.
  return Format("%.2d:%.2d:%.2d", ms / 3600000 % 24, ms / 60000 % 60, ms / 1000 % 60);
}

TProjectSummary MakeProjectSummary(const TVideo_segments_collection& project, int rootCount, const TProjectFiles& texts) {
  TProjectSummary summary;
  // Three roots mean two titles; the max keeps an empty tree with 0 roots from giving -1.
  summary.Titles = std::max(0, rootCount - 1);
  summary.CountText = texts.TrF("Number of video segments: %d", summary.Titles);
  int64_t total = 0;
  for (int t = 0; t < project.Count(); ++t)
    if (const TAvFileCluster* group = project.Items(t)->FileSet.Items(0)) total += group->duration_from_user;
  const std::string clock = ClockText(total);
  summary.DurationText = texts.TrF("Duration: %s", clock);
  if (summary.Titles == 0) {
    summary.StatusText = texts.Tr("Drag && drop video files to the list or click the add button");
  } else {
    // Rounded like the clock text but not wrapped at 24 hours, so the size keeps growing for long
    // projects; 10 seconds give 3840000 bytes.
    const int64_t seconds = (total + 500) / 1000 / 1000;
    summary.StatusText = texts.TrF("%d video(s), ~ %s - %s on media", summary.Titles, clock,
                                   ByteSizeToText(kEstimatedBytesPerSecond * seconds));
  }
  return summary;
}

TFileDetails MakeFileDetails(const TVideoSegmentstorage* title, const TProjectFiles& texts) {
  TFileDetails details;
  const TAvFileCluster* group = title ? title->FileSet.Items(0) : nullptr;
  // Covers both no title and a title without a file group; the other fields stay empty.
  if (!group) {
    details.FileType = texts.Tr("Select a file to obtains details");
    return details;
  }
  details.FileType = texts.TrF("Input file type: %s", group->FormatName);
  details.Duration = texts.TrF("Duration: %s", MicrosecondsToTimeText(group->duration_from_user));
  details.StreamCount = texts.TrF("Stream count: %d", title->Streams.Count());
  details.AspectRatio = AspectRatioLine(group->AspectRatio, texts);
  details.AutoAspectRatio = AutomaticSizeLine(group->AspectRatio, texts);
  for (int s = 0; s < title->Streams.Count(); ++s)
    details.Streams += (s ? "\n" : "") + title->Streams.Items(s)->description;
  return details;
}
