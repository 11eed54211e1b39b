#include "AppTestSupport.h"
#include "../IFO/DiscCheck.h"
#include "app/U_ProjectFiles.h"
#include "platform/TRegistryStore.h"
#include "support/JobSettings.h"

#include <gtest/gtest.h>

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
                                   "Nothing to convert: the project holds no title"}),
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

}  // namespace
