#include "AppTestSupport.h"
#include "../../IFO/DiscCheck.h"
#include "app/project/U_ProjectFiles.h"
#include "platform/TRegistryStore.h"
#include "support/JobSettings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Settings of an unattended job; no default audio language, so a new title keeps the languages its
// source is tagged with.
void WriteJobSettings(const fs::path& working) {
  testsupport::WriteUnattendedJobSettings(working);
  TRegistryKey settings(TRegistryScope::Machine);
  ASSERT_TRUE(settings.OpenKey("Software\\orv\\Movrana\\settings", true));
  ASSERT_TRUE(settings.WriteString("Aud_default_language", ""));
}

// `movrana -file FILE -auto TRUE -close` (or -fl LIST), on a session bus of its own when one can be
// started so that its broadcasts reach no other test. The time-out ends a run that waits on a box.
testsupport::TCommandResult RunUnattended(const fs::path& file, const std::string& option = "-file",
                                          const std::string& program = "movrana") {
  std::vector<std::string> argv = {"timeout", "120", (testsupport::BinaryDir() / program).string(), option,
                                   file.string(), "-auto", "TRUE", "-close"};
  if (testsupport::ToolAvailable("dbus-run-session")) argv.insert(argv.begin(), {"dbus-run-session", "--"});
  return testsupport::RunCommand(argv);
}

std::string JobState(const char* name) {
  TRegistryKey state(TRegistryScope::Machine);
  if (!state.OpenKeyReadOnly("Software\\orv\\Movrana")) return {};
  return state.ReadString(name).value_or("");
}

// What lsdvd -x says of one title.
struct TListedTitle {
  double length = 0;  // seconds
  std::string format, aspect;
  std::vector<std::string> languages;  // two-letter codes of the audio streams, in order
  int chapters = 0;
};

double ListedSeconds(const std::string& line, const std::string& key) {
  const size_t at = line.find(key);
  int h = 0, m = 0;
  double s = 0;
  if (at == std::string::npos || std::sscanf(line.c_str() + at + key.size(), "%d:%d:%lf", &h, &m, &s) != 3) return -1;
  return h * 3600 + m * 60 + s;
}

std::string ListedField(const std::string& line, const std::string& key) {
  const size_t at = line.find(key);
  if (at == std::string::npos) return {};
  const size_t start = at + key.size();
  return line.substr(start, line.find_first_of(", ", start) - start);
}

std::vector<TListedTitle> ListTitles(const std::string& report) {
  std::vector<TListedTitle> titles;
  std::istringstream lines(report);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("Title: ", 0) == 0) {
      titles.emplace_back();
      titles.back().length = ListedSeconds(line, "Length: ");
    } else if (titles.empty()) {
      continue;
    } else if (line.find("\tVTS: ") == 0) {
      titles.back().format = ListedField(line, "Format: ");
      titles.back().aspect = ListedField(line, "Aspect ratio: ");
    } else if (line.find("\tAudio: ") == 0) {
      titles.back().languages.push_back(ListedField(line, "Language: "));
    } else if (line.find("\tChapter: ") == 0) {
      ++titles.back().chapters;
    }
  }
  return titles;
}

std::string Describe(const std::vector<TListedTitle>& titles) {
  std::string text;
  for (const TListedTitle& t : titles) {
    text += t.format + " " + t.aspect + " " + std::to_string(t.length) + " s, " + std::to_string(t.chapters) +
            " chapters, audio";
    for (const std::string& language : t.languages) text += " " + language;
    text += "\n";
  }
  return text;
}

// ---- clips ----------------------------------------------------------------------------------------

std::vector<std::string> Tone(double seconds, int rate = 48000) {
  return {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=" + std::to_string(rate) + ":duration=" + std::to_string(seconds)};
}

// A lavfi `video` source with a tone, `seconds` long, then the output options and file in `rest`.
void MakeClip(const std::string& video, double seconds, const std::vector<std::string>& rest) {
  std::vector<std::string> args = {"-f", "lavfi", "-i", video + ":duration=" + std::to_string(seconds)};
  for (const std::string& a : Tone(seconds)) args.push_back(a);
  args.insert(args.end(), rest.begin(), rest.end());
  testsupport::GenerateWithFfmpeg(args);
}

// Windows Media 8 video and audio, which the test build of the program decodes through the Windows
// Media stand-in.
fs::path PalWindowsMedia(const fs::path& dir) {
  const fs::path clip = dir / "clip.wmv";
  MakeClip("testsrc=size=720x576:rate=25", 3, {"-aspect", "4:3", "-c:v", "wmv2", "-c:a", "wmav2", clip.string()});
  return clip;
}

fs::path PalAviWithMp3(const fs::path& dir) {
  const fs::path clip = dir / "clip.avi";
  MakeClip("testsrc=size=720x576:rate=25", 3, {"-aspect", "4:3", "-c:v", "mpeg4", "-c:a", "libmp3lame", clip.string()});
  return clip;
}

// Film rate for NTSC (soft pulldown), 16:9, two AAC tracks at different sample rates, tagged with
// three-letter codes that the disc gives as "de" and "es".
fs::path NtscFilmMp4(const fs::path& dir, const std::string& name = "film.mp4", int seconds = 3) {
  const fs::path clip = dir / name;
  std::vector<std::string> args = {"-f", "lavfi", "-i",
                                   "testsrc=size=720x480:rate=24000/1001:duration=" + std::to_string(seconds)};
  for (const std::string& a : Tone(seconds)) args.push_back(a);
  for (const std::string& a : Tone(seconds, 44100)) args.push_back(a);
  for (const char* a : {"-map", "0", "-map", "1", "-map", "2", "-aspect", "16:9", "-pix_fmt", "yuv420p", "-c:v",
                        "libx264", "-preset", "ultrafast", "-c:a", "aac", "-metadata:s:a:0", "language=ger",
                        "-metadata:s:a:1", "language=spa"})
    args.push_back(a);
  args.push_back(clip.string());
  testsupport::GenerateWithFfmpeg(args);
  return clip;
}

// A DVD program stream cut in two parts at a pack boundary, named as on a disc.
fs::path VobSet(const fs::path& dir) {
  const fs::path whole = dir / "whole.mpg";
  MakeClip("testsrc=size=720x576:rate=25", 3, {"-aspect", "16:9", "-target", "pal-dvd", "-b:v", "2000k", whole.string()});
  std::ifstream in(whole, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t half = bytes.size() / 2 / 2048 * 2048;
  std::ofstream(dir / "VTS_01_1.VOB", std::ios::binary) << bytes.substr(0, half);
  std::ofstream(dir / "VTS_01_2.VOB", std::ios::binary) << bytes.substr(half);
  return dir / "VTS_01_1.VOB";
}

// A saved project of two titles: a 6 s film with a chapter mark at 5 s (marks closer than 5 s to
// another are one chapter) and its audio tracks relabelled, then a 4:3 NTSC clip (its audio gets
// the controller's default language, "en").
fs::path ProjectOfTwoTitles(const fs::path& dir) {
  const fs::path film = NtscFilmMp4(dir, "a film.mp4", 6);
  const fs::path second = dir / "b clip.avi";
  MakeClip("testsrc=size=720x480:rate=30000/1001", 2,
           {"-aspect", "4:3", "-c:v", "mpeg4", "-c:a", "libmp3lame", second.string()});
  TProjectFiles files;
  files.SetupFileFilters();
  std::vector<std::string> names = {second.string(), film.string()};
  bool autoFlag = false;
  files.AddPendingFiles(names, autoFlag);
  EXPECT_EQ(files.Project().Count(), 2);
  if (files.Project().Count() != 2) return {};
  TVideoSegmentstorage& first = *files.Project().Items(0);
  first.Chapters.AddChapterAt(5000);
  const char* languages[] = {"it", "nl"};
  int audio = 0;
  for (int k = 0; k < first.Streams.Count(); ++k)
    if (first.Streams.Items(k)->stream_type == EStreamType::ST_AUDIO && audio < 2)
      first.Streams.Items(k)->language = languages[audio++];
  EXPECT_TRUE(files.SaveProject((dir / "job").string()));
  return dir / "job.Movrana";
}

// A source whose tone starts 0.5 s after its first picture (its audio stream starts later).
fs::path LateAudioMp4(const fs::path& dir) {
  const fs::path clip = dir / "late.mp4";
  testsupport::GenerateWithFfmpeg({"-f", "lavfi", "-i", "testsrc=size=720x576:rate=25:duration=3", "-itsoffset", "0.5",
                                   "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=2.5", "-pix_fmt",
                                   "yuv420p", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", clip.string()});
  return clip;
}

// Where the first audio stream of a VOB stops being silent, in seconds; -1 when it starts sounding.
double ToneStart(const fs::path& vob) {
  const testsupport::TCommandResult run = testsupport::RunCommand(
      {"ffmpeg", "-nostdin", "-hide_banner", "-i", vob.string(), "-map", "0:a:0", "-af",
       "silencedetect=noise=-40dB:d=0.2", "-f", "null", "-"});
  const size_t at = run.output.find("silence_end: ");
  return at == std::string::npos ? -1 : std::atof(run.output.c_str() + at + 13);
}

// A list file naming the VOB set and the PAL AVI: two titles, in name order.
fs::path ListOfTwoSources(const fs::path& dir) {
  const std::string list = VobSet(dir).string() + "\n" + PalAviWithMp3(dir).string() + "\n";
  testsupport::WriteTextFile(dir / "list.txt", list);
  return dir / "list.txt";
}

struct TClipCase {
  const char* name;
  std::function<fs::path(const fs::path&)> make;  // makes the sources, returns what -file names
  const char* dvdName;
  std::vector<TListedTitle> titles;  // length is a lower bound
  double toneStart = -1;  // where the first title's tone starts (s), checked when not negative
  const char* option = "-file";
  const char* program = "movrana";
};

void PrintTo(const TClipCase& c, std::ostream* os) { *os << c.name; }

class BuildDvdClip : public ::testing::TestWithParam<TClipCase> {};

// "Build DVD" from the command line, unattended: the program converts, writes the job state and
// closes by itself; lsdvd and libdvdread read the result.
TEST_P(BuildDvdClip, UnattendedRunMakesAReadableDvdFolder) {
  if (!testsupport::ToolAvailable("lsdvd") || !testsupport::ToolAvailable("timeout"))
    GTEST_SKIP() << "lsdvd or timeout missing";
  const TClipCase& clip = GetParam();
  apptest::TPrivateEnvironment environment;
  const fs::path sources = environment.Root() / "sources";
  const fs::path working = environment.Root() / "work";
  fs::create_directories(sources);
  const fs::path file = clip.make(sources);
  ASSERT_FALSE(file.empty());
  WriteJobSettings(working);

  testsupport::TCommandResult run = RunUnattended(file, clip.option, clip.program);
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(JobState("Completion_Status"), "ok");
  const fs::path dvd = working / clip.dvdName;
  EXPECT_EQ(JobState("Dvd_Folder"), dvd.string() + "/");
  EXPECT_TRUE(fs::is_directory(dvd / "AUDIO_TS"));

  const disccheck::TReadResult read = disccheck::ReadWithLibdvdread(dvd.string());
  EXPECT_TRUE(read.opened);
  EXPECT_EQ(read.titleSets, static_cast<int>(clip.titles.size()));
  for (const std::string& message : read.messages)
    for (const char* bad : {"CHECK_VALUE failed", "Zero check failed", "Invalid"})
      EXPECT_EQ(message.find(bad), std::string::npos) << message;

  const std::vector<TListedTitle> listed = ListTitles(testsupport::RunCommand({"lsdvd", "-x", dvd.string()}).output);
  ASSERT_EQ(listed.size(), clip.titles.size()) << Describe(listed);
  for (size_t t = 0; t < listed.size(); ++t) {
    const TListedTitle& want = clip.titles[t];
    EXPECT_EQ(listed[t].format, want.format) << "title " << t + 1;
    EXPECT_EQ(listed[t].aspect, want.aspect) << "title " << t + 1;
    EXPECT_EQ(listed[t].languages, want.languages) << "title " << t + 1;
    EXPECT_EQ(listed[t].chapters, want.chapters) << "title " << t + 1;
    EXPECT_GE(listed[t].length, want.length) << "title " << t + 1;
    // A lone picture that ends a title is shown for about half a second.
    EXPECT_LE(listed[t].length, want.length + 0.6) << "title " << t + 1;
  }
  if (clip.toneStart >= 0) {
    EXPECT_NEAR(ToneStart(dvd / "VIDEO_TS" / "VTS_01_1.VOB"), clip.toneStart, 0.1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Clips, BuildDvdClip,
    ::testing::Values(
        TClipCase{"PalAviWithMp3", PalAviWithMp3, "clip", {{2.9, "PAL", "4/3", {"xx"}, 1}}},
        TClipCase{"NtscFilmMp4WithTwoAudioTracks", [](const fs::path& d) { return NtscFilmMp4(d); }, "film",
                  {{2.9, "NTSC", "16/9", {"de", "es"}, 1}}},
        // Both parts are read: the title is as long as the whole program stream.
        TClipCase{"VobSetOfTwoParts", VobSet, "VTS_01_1", {{2.9, "PAL", "16/9", {"xx"}, 1}}},
        TClipCase{"ProjectWithChaptersAndLanguages", ProjectOfTwoTitles, "a film",
                  {{5.9, "NTSC", "16/9", {"it", "nl"}, 2}, {1.9, "NTSC", "4/3", {"en"}, 1}}},
        // The audio keeps its place: silence fills the half second before it.
        TClipCase{"LateAudioKeepsItsDelay", LateAudioMp4, "late", {{2.9, "PAL", "4/3", {"xx"}, 1}}, 0.5},
        TClipCase{"ListFileOfTwoSources", ListOfTwoSources, "clip",
                  {{2.9, "PAL", "4/3", {"xx"}, 1}, {2.9, "PAL", "16/9", {"xx"}, 1}}, -1, "-fl"},
        TClipCase{"WindowsMediaThroughTheStandIn", PalWindowsMedia, "clip", {{2.9, "PAL", "4/3", {"xx"}, 1}}, -1,
                  "-file", "movrana_wmtest"}),
    [](const ::testing::TestParamInfo<TClipCase>& info) { return std::string(info.param.name); });

// An AVI that opens and probes fine but whose pictures cannot be decoded: every video chunk keeps
// its header and index entry, its payload becomes 0xFF bytes.
fs::path UndecodableAvi(const fs::path& dir) {
  const fs::path clip = dir / "broken.avi";
  MakeClip("testsrc=size=352x288:rate=25", 2, {"-c:v", "mpeg4", "-c:a", "libmp3lame", clip.string()});
  std::string bytes;
  {
    std::ifstream in(clip, std::ios::binary);
    bytes.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  const size_t movi = bytes.find("movi"), index = bytes.find("idx1");
  if (movi == std::string::npos || index == std::string::npos) return {};
  int chunks = 0;
  for (size_t at = movi + 4; at + 8 <= index;) {
    const uint32_t size = static_cast<uint8_t>(bytes[at + 4]) | static_cast<uint8_t>(bytes[at + 5]) << 8 |
                          static_cast<uint8_t>(bytes[at + 6]) << 16 |
                          static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 7])) << 24;
    if (at + 8 + size > index) return {};
    if (bytes.compare(at, 4, "00dc") == 0) {
      std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(at + 8), size, '\xff');
      ++chunks;
    }
    at += 8 + size + (size & 1);
  }
  if (chunks < 40) return {};
  std::ofstream(clip, std::ios::binary | std::ios::trunc) << bytes;
  return clip;
}

// A 12 s MP4 whose index stands at its front, cut at half: it declares 12 s and ends near 6 s.
fs::path TruncatedMp4(const fs::path& dir) {
  const fs::path whole = dir / "whole.mp4", clip = dir / "broken.mp4";
  testsupport::GenerateWithFfmpeg({"-f", "lavfi", "-i", "testsrc=size=352x288:rate=25:duration=12", "-f", "lavfi", "-i",
                                   "sine=duration=12", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast",
                                   "-c:a", "aac", "-movflags", "+faststart", whole.string()});
  const std::string bytes = testsupport::ReadWholeFile(whole);
  std::ofstream(clip, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  return clip;
}

// A 12 s AVI cut at half, its index lost with the second half: the library's duration is the 6 s it
// finds by reading, while the video stream's header still counts 301 pictures.
fs::path TruncatedAvi(const fs::path& dir) {
  const fs::path whole = dir / "whole.avi", clip = dir / "broken.avi";
  MakeClip("testsrc=size=352x288:rate=25", 12, {"-c:v", "mpeg4", "-c:a", "libmp3lame", whole.string()});
  const std::string bytes = testsupport::ReadWholeFile(whole);
  std::ofstream(clip, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  return clip;
}

fs::path SevenOneAudioMkv(const fs::path& dir) {
  const fs::path clip = dir / "broken.mkv";
  testsupport::GenerateWithFfmpeg({"-f", "lavfi", "-i", "testsrc=size=352x288:rate=25:duration=1", "-f", "lavfi", "-i",
                                   "sine=duration=1", "-filter_complex", "[1]pan=7.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0|c6=c0|c7=c0[a]",
                                   "-map", "0:v", "-map", "[a]", "-c:v", "mpeg4", "-c:a", "pcm_s16le", clip.string()});
  return clip;
}

fs::path AudioOnlyMp3(const fs::path& dir) {
  const fs::path clip = dir / "broken.mp3";
  std::vector<std::string> args = Tone(1);
  args.push_back(clip.string());
  testsupport::GenerateWithFfmpeg(args);
  return clip;
}

struct TFailingCase {
  const char* name;
  std::function<fs::path(const fs::path&)> make;
  const char* logLine;  // the error that says why
};

void PrintTo(const TFailingCase& c, std::ostream* os) { *os << c.name; }

class BuildDvdFailing : public ::testing::TestWithParam<TFailingCase> {};

// A source that fails, during the conversion or already when it is added: the job ends "failed"
// with a clear message, and the unattended program closes by itself (no box waits for a click).
TEST_P(BuildDvdFailing, UnattendedRunFailsAndCloses) {
  if (!testsupport::ToolAvailable("timeout")) GTEST_SKIP() << "timeout missing";
  const TFailingCase& failing = GetParam();
  apptest::TPrivateEnvironment environment;
  const fs::path working = environment.Root() / "work";
  const fs::path clip = failing.make(environment.Root());
  ASSERT_FALSE(clip.empty());
  WriteJobSettings(working);

  testsupport::TCommandResult run = RunUnattended(clip);
  // A calling script learns from the exit status that the job failed.
  ASSERT_EQ(run.exitCode, 1) << run.output;
  EXPECT_EQ(JobState("Completion_Status"), "failed");
  EXPECT_FALSE(fs::exists(working / "broken" / "VIDEO_TS" / "VIDEO_TS.IFO"));
  const std::string log = testsupport::ReadWholeFile(environment.LogFolder() / "movrana.log");
  EXPECT_NE(log.find(failing.logLine), std::string::npos) << log;
  EXPECT_EQ(log.find("Exception raised"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Sources, BuildDvdFailing,
    ::testing::Values(TFailingCase{"UndecodableVideo", UndecodableAvi, "Title 1: no picture of its video could be decoded"},
                      TFailingCase{"NoVideoStream", AudioOnlyMp3, "Nothing to convert: the project holds no title"},
                      TFailingCase{"MissingFile", [](const fs::path& d) { return d / "broken.avi"; },
                                   "Nothing to convert: the project holds no title"},
                      TFailingCase{"TruncatedMp4", TruncatedMp4,
                                   "declares a duration of 00:00:12.000 (the file is damaged or incomplete)"},
                      TFailingCase{"TruncatedAvi", TruncatedAvi,
                                   "declares a duration of 00:00:12.040 (the file is damaged or incomplete)"},
                      TFailingCase{"SevenOneAudio", SevenOneAudioMkv, "has 8 channels, and AC-3 carries at most 6"}),
    [](const ::testing::TestParamInfo<TFailingCase>& info) { return std::string(info.param.name); });

// An unattended run asks nothing and deletes nothing of the user's in the DVD folder: a folder that
// holds only the user's files (the source among them), or an empty VIDEO_TS beside them, is written
// into; a second run replaces only the former disc's VIDEO_TS and AUDIO_TS.
TEST(BuildDvd, UnattendedRunsKeepTheUsersFilesInTheDvdFolder) {
  if (!testsupport::ToolAvailable("timeout")) GTEST_SKIP() << "timeout missing";
  for (bool emptyVideoTs : {false, true}) {
    SCOPED_TRACE(emptyVideoTs ? "empty VIDEO_TS beside notes.txt" : "holiday.txt and the source");
    apptest::TPrivateEnvironment environment;
    const fs::path working = environment.Root() / "work";
    const fs::path dvd = working / "clip";
    const fs::path clip = dvd / "clip.avi";
    const fs::path mine = dvd / (emptyVideoTs ? "notes.txt" : "holiday.txt");
    fs::create_directories(dvd);
    if (emptyVideoTs) fs::create_directories(dvd / "VIDEO_TS");
    testsupport::WriteTextFile(mine, "mine");
    testsupport::GenerateWithFfmpeg({"-f", "lavfi", "-i", "testsrc=size=352x288:rate=25:duration=1", "-c:v", "mpeg4",
                                     clip.string()});
    WriteJobSettings(working);
    for (int run = 1; run <= 2; ++run) {
      fs::create_directories(dvd / "AUDIO_TS");
      testsupport::WriteTextFile(dvd / "AUDIO_TS" / "stale", "from an earlier disc");
      testsupport::TCommandResult result = RunUnattended(clip);
      ASSERT_EQ(result.exitCode, 0) << result.output;
      EXPECT_EQ(JobState("Completion_Status"), "ok") << "run " << run;
      EXPECT_EQ(testsupport::ReadWholeFile(mine), "mine") << "run " << run;
      EXPECT_TRUE(fs::is_regular_file(clip)) << "run " << run;
      EXPECT_TRUE(fs::is_regular_file(dvd / "VIDEO_TS" / "VIDEO_TS.IFO")) << "run " << run;
      EXPECT_EQ(fs::exists(dvd / "AUDIO_TS" / "stale"), run == 1) << "run " << run;
    }
  }
}

// ---- timing as players expect it -----------------------------------------------------------------

void ForcePal() {
  TRegistryKey settings(TRegistryScope::Machine);
  ASSERT_TRUE(settings.OpenKey("Software\\orv\\Movrana\\settings", true));
  ASSERT_TRUE(settings.WriteString("TvFmt_Video_Standard", "vs_forcepal"));
}

// A lavfi video source with a tone, x264, `seconds` long, into `dir`/`name`; `rest` goes before the file.
fs::path H264Clip(const fs::path& dir, const std::string& name, const std::string& video, double seconds,
                  std::vector<std::string> rest = {}) {
  const fs::path clip = dir / name;
  rest.insert(rest.begin(), {"-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast"});
  rest.push_back(clip.string());
  MakeClip(video, seconds, rest);
  return clip;
}

// NTSC film with an AAC stereo track and an AC-3 5.1 track.
fs::path FilmWithAacAndAc3(const fs::path& dir) {
  const fs::path clip = dir / "film51.mp4";
  testsupport::GenerateWithFfmpeg(
      {"-f", "lavfi", "-i", "testsrc=size=720x480:rate=24000/1001:duration=3", "-f", "lavfi", "-i", "sine=duration=3",
       "-f", "lavfi", "-i", "sine=frequency=300:duration=3,pan=5.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0", "-map", "0",
       "-map", "1", "-map", "2", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast", "-c:a:0", "aac",
       "-c:a:1", "ac3", clip.string()});
  return clip;
}

struct TTimingCase {
  const char* name;
  std::function<fs::path(const fs::path&)> make;
  bool pal;  // the disc's standard
  bool forcePal = false;
};

void PrintTo(const TTimingCase& c, std::ostream* os) { *os << c.name; }

class DvdTiming : public ::testing::TestWithParam<TTimingCase> {};

// Whatever the source's rate, the disc keeps DVD-Video's limits: groups of at most 15 (PAL) or 18
// (NTSC) pictures, VOBUs of at most 1 s (the last of a cell excepted), and decoding times that only
// go forward, as ffprobe derives them from the stamps and libdvdread reads them from the
// navigation packs.
TEST_P(DvdTiming, GroupsVobusAndDecodingTimesKeepTheLimits) {
  if (!testsupport::ToolAvailable("timeout")) GTEST_SKIP() << "timeout missing";
  const TTimingCase& c = GetParam();
  apptest::TPrivateEnvironment environment;
  const fs::path sources = environment.Root() / "sources";
  const fs::path working = environment.Root() / "work";
  fs::create_directories(sources);
  const fs::path file = c.make(sources);
  WriteJobSettings(working);
  if (c.forcePal) ForcePal();

  const testsupport::TCommandResult run = RunUnattended(file);
  ASSERT_EQ(run.exitCode, 0) << run.output;
  ASSERT_EQ(JobState("Completion_Status"), "ok");
  const fs::path dvd = working / file.stem();

  const auto video = testsupport::ProbePackets(dvd / "VIDEO_TS" / "VTS_01_1.VOB")["video"];
  ASSERT_GT(video.size(), 50u);
  int group = 0, largest = 0, backwards = 0;
  int64_t lastDts = -1;
  for (const testsupport::TProbedPacket& p : video) {
    if (p.key) group = 0;
    largest = std::max(largest, ++group);
    if (p.dts < 0) continue;
    if (lastDts >= 0 && p.dts <= lastDts) ++backwards;
    lastDts = p.dts;
  }
  EXPECT_LE(largest, c.pal ? 15 : 18);
  EXPECT_EQ(backwards, 0);

  const std::vector<disccheck::TVobuTimes> vobus = disccheck::ReadVobuTimes(dvd.string(), 1);
  ASSERT_GT(vobus.size(), 4u);
  for (size_t i = 0; i + 1 < vobus.size(); ++i) {
    const bool lastOfCell = vobus[i + 1].vob != vobus[i].vob || vobus[i + 1].cell != vobus[i].cell;
    if (!lastOfCell) {
      EXPECT_LE(vobus[i].end - vobus[i].start, 90000u) << "VOBU " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sources, DvdTiming,
    ::testing::Values(
        TTimingCase{"PalXvidWithMp3", PalAviWithMp3, true},
        TTimingCase{"NtscFilmWithAacAndAc3", FilmWithAacAndAc3, false},
        TTimingCase{"NtscFilmForcedToPal", FilmWithAacAndAc3, true, true},
        TTimingCase{"Progressive1080p50",
                    [](const fs::path& d) { return H264Clip(d, "p50.mp4", "testsrc2=size=1920x1080:rate=50", 3); }, true},
        TTimingCase{"Progressive5994",
                    [](const fs::path& d) { return H264Clip(d, "p5994.mp4", "testsrc2=size=1280x720:rate=60000/1001", 3); },
                    false},
        // Pictures missing at irregular places: the container's times step by one, two or three.
        TTimingCase{"VariableRate",
                    [](const fs::path& d) {
                      return H264Clip(d, "vfr.mkv", "testsrc=size=640x480:rate=30", 3,
                                      {"-vf", "select='not(eq(mod(n\\,7)\\,3))*not(eq(mod(n\\,11)\\,5))'",
                                       "-fps_mode", "vfr"});
                    },
                    false},
        // A white picture amid black ones each second, inside a group.
        TTimingCase{"OneFrameFlashes",
                    [](const fs::path& d) {
                      const fs::path clip = d / "flashes.avi";
                      MakeClip("color=c=black:size=720x576:rate=25", 4,
                               {"-vf", "drawbox=c=white:t=fill:enable='eq(mod(n\\,25)\\,7)'", "-aspect", "4:3",
                                "-c:v", "mpeg4", "-c:a", "libmp3lame", clip.string()});
                      return clip;
                    },
                    true}),
    [](const ::testing::TestParamInfo<TTimingCase>& info) { return std::string(info.param.name); });

// ---- lip sync -----------------------------------------------------------------------------------

// A black picture with a white one, and a 40 ms beep, at 1 s and then every 75 or 72 pictures
// (3 s, or 3.003 s at film rate): 15 s, five marks.
fs::path FlashAndBeep(const fs::path& dir, bool film) {
  const std::string rate = film ? "24000/1001" : "25";
  const int period = film ? 72 : 75, first = film ? 24 : 25;
  const std::string start = film ? "1.001" : "1", seconds = film ? "3.003" : "3";
  const std::string video = "color=c=black:size=" + std::string(film ? "720x480" : "720x576") + ":rate=" + rate +
                            ":duration=15,drawbox=c=white:t=fill:enable='eq(mod(n\\," + std::to_string(period) +
                            ")\\," + std::to_string(first) + ")'";
  const std::string beep = "aevalsrc='if(gte(t\\," + start + ")*lt(mod(t-" + start + "\\," + seconds +
                           ")\\,0.04)\\,0.8*sin(2*PI*1000*t)\\,0)':s=48000:d=15";
  // Film: H.264 and AAC in MP4 (AAC is encoded again); PAL: MPEG-4 and AC-3 in AVI (AC-3 passes).
  const fs::path clip = dir / (film ? "sync.mp4" : "sync.avi");
  std::vector<std::string> args = {"-f", "lavfi", "-i", video, "-f", "lavfi", "-i", beep};
  const std::vector<std::string> codecs =
      film ? std::vector<std::string>{"-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac"}
           : std::vector<std::string>{"-aspect", "4:3", "-c:v", "mpeg4", "-q:v", "4", "-c:a", "ac3"};
  args.insert(args.end(), codecs.begin(), codecs.end());
  args.push_back(clip.string());
  testsupport::GenerateWithFfmpeg(args);
  return clip;
}

// When the white pictures are shown, as a player shows them: from the first picture's time, each
// picture lasts its fields (two, three with a repeated field) of `fieldSeconds`.
std::vector<double> FlashTimes(const fs::path& vob, double fieldSeconds) {
  const std::string frames = testsupport::RunCommand({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                                      "frame=pts_time,repeat_pict", "-of", "default=nw=1", vob.string()})
                                 .output;
  const std::string stats = testsupport::RunCommand({"ffmpeg", "-nostdin", "-hide_banner", "-i", vob.string(), "-map",
                                                     "0:v:0", "-vf", "signalstats,metadata=print:key=lavfi.signalstats.YAVG",
                                                     "-f", "null", "-"})
                                .output;
  std::vector<double> first;  // the first picture's time
  std::vector<int> fields;
  std::istringstream frameLines(frames);
  for (std::string line; std::getline(frameLines, line);) {
    if (line.rfind("pts_time=", 0) == 0 && first.empty()) first.push_back(std::atof(line.c_str() + 9));
    if (line.rfind("repeat_pict=", 0) == 0) fields.push_back(2 + std::atoi(line.c_str() + 12));
  }
  std::vector<double> flashes;
  if (first.empty()) return flashes;
  double t = first[0];
  size_t picture = 0;
  for (size_t at = stats.find("YAVG="); at != std::string::npos && picture < fields.size();
       at = stats.find("YAVG=", at + 5), ++picture) {
    if (std::atof(stats.c_str() + at + 5) > 100) flashes.push_back(t);
    t += fields[picture] * fieldSeconds;
  }
  return flashes;
}

// Where the beeps of the first audio stream begin.
std::vector<double> BeepTimes(const fs::path& vob) {
  const std::string run = testsupport::RunCommand({"ffmpeg", "-nostdin", "-hide_banner", "-copyts", "-i", vob.string(),
                                                   "-map", "0:a:0", "-af", "silencedetect=noise=-30dB:d=0.5", "-f",
                                                   "null", "-"})
                              .output;
  std::vector<double> beeps;
  for (size_t at = run.find("silence_end: "); at != std::string::npos; at = run.find("silence_end: ", at + 13))
    beeps.push_back(std::atof(run.c_str() + at + 13));
  return beeps;
}

struct TSyncCase {
  const char* name;
  bool film, forcePal;
  double fieldSeconds;  // of the disc
};

void PrintTo(const TSyncCase& c, std::ostream* os) { *os << c.name; }

class DvdLipSync : public ::testing::TestWithParam<TSyncCase> {};

// Sound and picture meet: at every mark the beep starts within 20 ms of the white picture.
TEST_P(DvdLipSync, BeepMeetsFlashAtEveryMark) {
  if (!testsupport::ToolAvailable("timeout")) GTEST_SKIP() << "timeout missing";
  const TSyncCase& c = GetParam();
  apptest::TPrivateEnvironment environment;
  const fs::path sources = environment.Root() / "sources";
  const fs::path working = environment.Root() / "work";
  fs::create_directories(sources);
  const fs::path file = FlashAndBeep(sources, c.film);
  WriteJobSettings(working);
  if (c.forcePal) ForcePal();
  const testsupport::TCommandResult run = RunUnattended(file);
  ASSERT_EQ(run.exitCode, 0) << run.output;

  const fs::path vob = working / "sync" / "VIDEO_TS" / "VTS_01_1.VOB";
  const std::vector<double> flashes = FlashTimes(vob, c.fieldSeconds);
  const std::vector<double> beeps = BeepTimes(vob);
  ASSERT_EQ(flashes.size(), 5u);
  for (double flash : flashes) {
    double nearest = 1e9;
    for (double beep : beeps)
      if (std::fabs(beep - flash) < std::fabs(nearest)) nearest = beep - flash;
    EXPECT_NEAR(nearest, 0, 0.020) << "mark at " << flash << " s";
  }
}

INSTANTIATE_TEST_SUITE_P(Sources, DvdLipSync,
                         ::testing::Values(TSyncCase{"PalWithAc3PassedThrough", false, false, 0.02},
                                           TSyncCase{"NtscFilmWithAac", true, false, 1001.0 / 60000},
                                           TSyncCase{"FilmForcedToPal", true, true, 0.02}),
                         [](const ::testing::TestParamInfo<TSyncCase>& info) { return std::string(info.param.name); });

}  // namespace
