#pragma once
// Media fixtures for the conversion tests, made with the ffmpeg CLI, and ffprobe's view of them.

#include "support/TestSupport.h"

#include <QJsonObject>

#include <cstdint>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

namespace convtest {

// ffprobe's JSON (-show_format -show_streams) of a file; an empty object when ffprobe fails.
QJsonObject Probe(const std::filesystem::path& file);
// The value of a "num/den" text ("30000/1001").
double Ratio(const QString& text);

// A small AVI: mpeg4 video 160x120 at 25 fps with MP3 stereo audio, `seconds` long.
void MakeAvi(const std::filesystem::path& file, double seconds = 2.0);
// Cuts an AVI off before its index (as a download that stopped there): every picture stays.
void CutOffAviIndex(const std::filesystem::path& file);
// An MPEG-2 program stream (VOB layout) with AC-3 audio, 352x288 at 25 fps, 4:3 display aspect.
void MakeVob(const std::filesystem::path& file, double seconds = 2.0, const std::vector<std::string>& extra = {});

// A gray clip (MPEG-4 in MP4, `width`x`height`, 25 fps, 1 s) with a white mark in its top left quarter.
void MakeMarkedMp4(const std::filesystem::path& file, int width, int height);
// Copies a file's packets into an MP4 whose video carries a display matrix: turned counter-clockwise
// by `degrees` (the library's convention), mirrored left to right when `mirror` is set.
void WriteWithDisplayMatrix(const std::filesystem::path& source, const std::filesystem::path& target, double degrees,
                            bool mirror = false);
// Which quarter of a luma plane holds the bright mark: 0 top left, 1 top right, 2 bottom left, 3 bottom right.
int BrightQuarter(const std::vector<uint8_t>& luma, int width, int height, int x0 = 0, int x1 = -1);
// The first picture as ffmpeg shows it (display matrix applied), as gray pixels with its size.
std::vector<uint8_t> ShownPicture(const std::filesystem::path& file, const std::filesystem::path& folder, int& width,
                                  int& height);

// A QCoreApplication for the tests that need an event loop or Qt's text codecs, made once.
void EnsureApplication();

// Copies a file into pieces of `pieceSize` bytes named by `nameOf(index)` (index from 0).
std::vector<std::filesystem::path> SplitFile(const std::filesystem::path& file, int64_t pieceSize,
                                             const std::function<std::filesystem::path(int)>& nameOf);

}  // namespace convtest

#include "Common/U_LogConsts.h"

namespace convtest {

// Collects the formatted log lines of a TLoggingObject.
struct TLogCapture {
  std::vector<std::pair<TSeverity, std::string>> lines;
  TLogEvent Handler();
  bool Has(TSeverity severity, const std::string& text) const;
  int Count(TSeverity severity) const;
  std::string All() const;
};

// Converts one source into `folder`/VIDEO_TS as a job of one title does (no menu), after the
// start-time scan the project runs when a file is added; true when the job succeeded.
bool ConvertAsOneTitle(const std::filesystem::path& source, const std::filesystem::path& folder, TLogCapture& log);

// Replaces the 4-bit aspect ratio code of every MPEG-2 sequence header in the file.
void PatchSequenceAspect(const std::filesystem::path& file, uint8_t code);

}  // namespace convtest
