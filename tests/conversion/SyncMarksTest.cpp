// Sound against picture on the disc: flash-and-beep sources converted by a whole job, the VOB
// decoded by libavformat and every flash matched to its beep, both against the title's start.

#include "ConversionFixtures.h"
#include "conversion/U_AvConverter.h"
#include "support/FlashBeep.h"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using testsupport::TFlashBeepSource;
using testsupport::TTempDir;

constexpr double kToleranceMs = 20.0;
// Against the title's start: up to a picture of 40 ms early (a stream's first time is rounded to a
// whole picture), and still far from the shortest gap between marks.
constexpr double kStartToleranceMs = 60.0;

struct TSyncCase {
  const char* name;
  TFlashBeepSource source;
  const char* container;
};

TFlashBeepSource Source(const std::string& rate, double duration, double videoStart = 0, double audioStart = 0) {
  TFlashBeepSource s;
  s.videoRate = rate;
  s.duration = duration;
  s.videoStart = videoStart;
  s.audioStart = audioStart;
  return s;
}

TFlashBeepSource VariableRate() {
  TFlashBeepSource s = Source("30", 22);
  s.variableRate = true;
  return s;
}

void PrintTo(const TSyncCase& c, std::ostream* os) { *os << c.name; }

class SyncMarks : public ::testing::TestWithParam<TSyncCase> {};

TEST_P(SyncMarks, EveryFlashMeetsItsBeep) {
  const TSyncCase& c = GetParam();
  TTempDir dir;
  convtest::TLogCapture log;
  const fs::path source = dir / (std::string("clip.") + c.container);
  testsupport::MakeFlashBeepSource(source, c.source);
  ASSERT_TRUE(convtest::ConvertAsOneTitle(source, dir.path(), log)) << log.All();
  const testsupport::TFlashBeepReport report = testsupport::MeasureFlashBeep({dir / "VIDEO_TS" / "VTS_01_1.VOB"});
  const std::vector<double> marks = c.source.Marks();
  RecordProperty("marks", report.Describe(marks));
  EXPECT_EQ(report.Check(marks, kToleranceMs, kStartToleranceMs), "") << report.Describe(marks);
  for (size_t i = 0; i < report.flashPictures.size(); ++i) EXPECT_GE(report.flashPictures[i], 1) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Rates, SyncMarks,
    ::testing::Values(TSyncCase{"Phone5994p", Source("60000/1001", 22), "mp4"},
                      TSyncCase{"Phone50p", Source("50", 22), "mp4"},
                      TSyncCase{"Phone60p", Source("60", 22), "mp4"},
                      TSyncCase{"VariableRate30And15", VariableRate(), "mp4"}),
    [](const ::testing::TestParamInfo<TSyncCase>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    LateStreams, SyncMarks,
    ::testing::Values(TSyncCase{"AudioHalfSecondLate", Source("25", 12, 0, 0.5), "mkv"},
                      TSyncCase{"AudioTwoSecondsLate", Source("25", 14, 0, 2), "mkv"},
                      TSyncCase{"AudioThreeSecondsLate", Source("25", 15, 0, 3), "mkv"},
                      TSyncCase{"AudioTenSecondsLate", Source("25", 21, 0, 10), "mkv"},
                      TSyncCase{"VideoTwoSecondsLate", Source("25", 14, 2, 0), "mkv"}),
    [](const ::testing::TestParamInfo<TSyncCase>& info) { return std::string(info.param.name); });

// A cut made without coding again (`ffmpeg -ss 2.4 -c copy`): the MP4's edit list leaves out the
// pictures from the key picture before the cut and about a second of sound, which the file still
// holds for the decoders. The title starts at the cut, with its marks in place and its own length.
TEST(SyncMarksCut, ACutWithoutCodingAgainKeepsItsMarksAndLength) {
  constexpr double kCut = 2.4;  // on a picture's start
  TTempDir dir;
  const TFlashBeepSource source = Source("25", 16);
  const fs::path whole = dir / "whole.mp4", cut = dir / "cut.mp4";
  testsupport::MakeFlashBeepSource(whole, source);
  testsupport::GenerateWithFfmpeg({"-ss", std::to_string(kCut), "-i", whole.string(), "-c", "copy", cut.string()});
  convtest::TLogCapture log;
  ASSERT_TRUE(convtest::ConvertAsOneTitle(cut, dir.path(), log)) << log.All();
  const testsupport::TFlashBeepReport report = testsupport::MeasureFlashBeep({dir / "VIDEO_TS" / "VTS_01_1.VOB"});
  std::vector<double> marks;
  for (const double mark : source.Marks())
    if (mark > kCut) marks.push_back(mark - kCut);
  ASSERT_GE(marks.size(), 3u);
  EXPECT_EQ(report.Check(marks, kToleranceMs, kStartToleranceMs), "") << report.Describe(marks);
  EXPECT_NEAR(report.pictures, (16 - kCut) * 25, 2) << log.All();
}

}  // namespace
