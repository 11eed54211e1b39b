#pragma once
// The texts of the project summary (title count, total duration, the status bar line) and of the
// information panel's details of one title.

#include "app/project/U_ProjectFiles.h"

#include <string>

struct TProjectSummary {
  int Titles = 0;
  std::string CountText;     // "Number of video segments: %d"
  std::string DurationText;  // "Duration: hh:nn:ss"
  std::string StatusText;    // the status bar line
};

// `rootCount` is the tree's: the menu node plus one per title, or 0.
TProjectSummary MakeProjectSummary(const TVideo_segments_collection& project, int rootCount, const TProjectFiles& texts);

struct TFileDetails {
  std::string FileType;
  std::string Duration;
  std::string StreamCount;
  std::string AspectRatio;
  std::string AutoAspectRatio;
  std::string Streams;  // one stream description a line
};

// The details of the title; without one, the prompt to select a file and empty lines.
TFileDetails MakeFileDetails(const TVideoSegmentstorage* title, const TProjectFiles& texts);

// A time of day as "hh:nn:ss" from microseconds (hours wrap after 24).
std::string ClockText(int64_t microseconds);
