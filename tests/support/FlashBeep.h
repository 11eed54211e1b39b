#pragma once
// Flash-and-beep sync measurement: sources with a white picture and a 1 kHz beep at marks (made with
// ffmpeg's lavfi), and a checker that decodes a VOB with libavformat/libavcodec, finds the flashes
// and the beeps and reports, per mark, sound minus picture and both against the title's start.
//
//   TFlashBeepSource source;  source.videoRate = "60000/1001";  source.audioStart = 2.0;
//   MakeFlashBeepSource(dir / "clip.mkv", source);
//   ... convert ...
//   const TFlashBeepReport report = MeasureFlashBeep({dir / "VIDEO_TS" / "VTS_01_1.VOB"});
//   EXPECT_EQ(report.Check(source.Marks(), 20.0, 60.0), "") << report.Describe(source.Marks());

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

struct TFlashBeepSource {
  // Picture rate of the video ("25", "60000/1001"); with `variableRate` the base rate of the
  // 30 and 15 pictures-per-second stretches.
  std::string videoRate = "25";
  // Stretches of `stretchSeconds` alternate between every picture and every other picture.
  bool variableRate = false;
  double stretchSeconds = 2.0;
  // When each stream's first packet is, in seconds of the file's time line.
  double videoStart = 0, audioStart = 0;
  double duration = 8.0;  // of the file's time line, both streams end here
  // Gaps between the marks, from the later stream's start; unequal, so that an offset of one gap
  // cannot look like none. Marks past the end (less 0.5 s) are left out.
  std::vector<double> gaps = {1, 2, 3, 4, 5, 6};
  int flashPictures = 2;
  double beepSeconds = 0.1;
  std::string videoCodec = "libx264";
  std::string audioCodec = "aac";
  int width = 160, height = 120;

  // The marks in seconds of the file's time line, each on a picture of the video.
  std::vector<double> Marks() const;
};

// Writes the source (the container from the file's extension); fails the current test when ffmpeg
// fails.
void MakeFlashBeepSource(const std::filesystem::path& file, const TFlashBeepSource& source);

struct TFlashBeepReport {
  std::string error;                  // set when the VOB could not be read
  double titleStart = 0;              // seconds: the first picture's presentation time
  double firstAudio = 0;              // seconds: the first audio frame's presentation time
  std::vector<double> flashes;        // seconds after the title's start, first picture of each
  std::vector<int> flashPictures;     // pictures each flash stays on screen
  std::vector<double> beeps;          // seconds after the title's start, first loud sample
  int pictures = 0;

  // Empty when flashes and beeps match the marks in order, flash and beep of each within
  // `toleranceMs` of each other and both within `startToleranceMs` of their mark (counted from the
  // title's start: the title may begin up to a picture before a source's first picture, which an
  // offset of a whole gap still far exceeds); else what is wrong.
  std::string Check(const std::vector<double>& marks, double toleranceMs, double startToleranceMs) const;
  // One line per mark: mark, picture, sound, sound minus picture (ms).
  std::string Describe(const std::vector<double>& marks) const;
  // Sound minus picture in milliseconds, per mark matched in order (as many as both have).
  std::vector<double> SoundMinusPicture() const;
};

// Reads the VOB parts in order as one program stream.
TFlashBeepReport MeasureFlashBeep(const std::vector<std::filesystem::path>& vobParts);

}  // namespace testsupport
