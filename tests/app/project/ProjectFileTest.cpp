/*
 * Saves and loads project files and compares the models, the log and the message boxes on both
 * sides. BuildProject makes a project in memory and PrepareGolden puts a stored sample with its
 * source files into a temporary folder; most tests start from one of them. Loading compares source
 * files with what was saved about them, so the helpers write files of fixed sizes, and a test
 * changes a file or a piece of the XML to provoke one particular refusal. The last tests check the
 * text forms of single values and the state after a new project.
 */
#include "ProjectTestSupport.h"
#include "app/lang/C_TextStorage.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace {

using projecttest::TRecorder;
using projecttest::WriteSizedFile;
using testsupport::TTempDir;
namespace fs = std::filesystem;

// Adds a title over existing files, with the given streams, chapters and subtitle files.
TVideoSegmentstorage& AddTitle(TVideo_segments_collection& project, const std::string& name,
                               const std::vector<fs::path>& parts) {
  TVideoSegmentstorage& title = project.Add();
  title.friendly_name = name;
  TAvFileCluster& group = title.FileSet.Add();
  for (const fs::path& part : parts) group.Cluster.AddFile(part.string(), -1);
  // The two durations and the two start times all differ, so a loader that mixes up fields cannot
  // pass the comparison.
  group.duration_from_file = 61000000;
  group.duration_from_user = 62000000;
  group.start_Pts = 80000;
  group.start_Dts = -40000;
  group.Sync_Ok = true;
  Tsegment_stream& video = title.Streams.Add();
  video.stream_type = EStreamType::ST_VIDEO;
  video.description = "Video: mpeg4, yuv420p, 160x120";
  video.language = "en";
  return title;
}

Tsegment_stream& AddAudio(TVideoSegmentstorage& title, const std::string& language, int64_t delay, bool discard) {
  Tsegment_stream& audio = title.Streams.Add();
  // Taken after Add, so it equals the position of the new stream: the first sound stream after the
  // video gets 1. Loading removes a title whose stream indexes do not fit its streams.
  audio.stream_index = title.Streams.Count() - 1;
  audio.stream_type = EStreamType::ST_AUDIO;
  audio.description = "Audio: mp3, 44100 Hz, stereo";
  audio.language = language;
  audio.delay = delay;
  audio.discard = discard;
  audio.Pts_Offset = 26122;
  audio.Dts_Offset = 13;
  return audio;
}

// Three titles in a folder with a non-ASCII name: streams, chapters, one subtitle file, menu set.
void BuildProject(TProjectFiles& files, const fs::path& folder) {
  fs::create_directories(folder);
  // The size is 1000 plus the length of the name in UTF-8 bytes. "première.avi" has 12 characters
  // but 13 bytes, so the file gets 1013 bytes. The sizes end up in the project and are compared
  // when it is loaded.
  for (const char* name : {"première.avi", "première.avi.001", "zweite Größe.avi", "третий.mkv"})
    WriteSizedFile(folder / name, 1000 + std::string(name).size());
  projecttest::WriteSrt(folder / "première.fr.srt");
  TVideo_segments_collection& project = files.Project();
  // The characters <, >, & and the quotes have to be escaped in the XML and come back unchanged.
  TVideoSegmentstorage& first = AddTitle(project, "Première <&> \"partie\"", {folder / "première.avi", folder / "première.avi.001"});
  AddAudio(first, "fr", -200000, false);
  AddAudio(first, "de", 300000, true);
  // Added out of order on purpose, so that the stored order and the order by start time differ.
  first.Chapters.AddChapterAt(600000);
  first.Chapters.AddChapterAt(120000);
  TExternal_Subt& subtitle = first.External_Subts.Add();
  subtitle.set_filename((folder / "première.fr.srt").string());
  subtitle.set_language("fr");
  TProjectFont font;
  font.Name = "DejaVu Sans";
  font.Size = 22;
  font.Style = TProjectFont::fsItalic;
  font.Color = 0x00FFFF;
  subtitle.set_Font(font);
  subtitle.set_Relative_position(80);
  subtitle.set_outline_color(0x123456);
  subtitle.set_code_page(1252);
  subtitle.set_line_break(33);
  // Marks the first stream of the subtitle file as discarded; the round trip reads it back with
  // GetDiscardStream(0).
  subtitle.set_Discard_Streams("1");
  AddAudio(AddTitle(project, "Zweite", {folder / "zweite Größe.avi"}), "de", 0, false);
  TVideoSegmentstorage& third = AddTitle(project, "третий", {folder / "третий.mkv"});
  third.Chapters.AddChaptersEvery(3, 300000);
  TMenuStorage& menu = files.Menu();
  // The menu gets values unlike those of a fresh one, such as 7 entries where a new menu has 4. A
  // value lost on the way would otherwise be hidden by the default.
  menu.set_present(false);
  menu.auto_play = false;
  menu.title = "Ménu ✓";
  menu.background = (folder / "fond.jpg").string();
  menu.set_entries_per_pages(7);
  menu.Items_Font.Charset = 204;
  menu.Items_Font.Pitch = TProjectFont::fpFixed;
  menu.Title_Font.Orientation = 900;
  menu.buttons_action_color = 0x00ABCDEF;
  // The titles were added directly to the collection, so the root count has to be brought up to
  // date by hand.
  files.SyncRootCount();
}

TEST(ProjectFile, RoundTripKeepsTheModelAndIsWellFormed) {
  TTempDir dir;
  const fs::path folder = dir / "Projets été 日本";
  TProjectFiles saved;
  TRecorder savedLog;
  savedLog.Attach(saved);
  BuildProject(saved, folder);
  testsupport::WriteTextFile(folder / "été.txt", "notes");
  // The name ends in .txt, but the project goes to été.Movrana. The existing été.txt must keep its
  // content, which is checked below.
  ASSERT_TRUE(saved.SaveProject((folder / "été.txt").string())) << savedLog.All();
  const fs::path file = folder / "été.Movrana";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(testsupport::ReadWholeFile(folder / "été.txt"), "notes");
  EXPECT_EQ(saved.Project().GetProject_Name(), "été");
  EXPECT_TRUE(savedLog.Has(TSeverity::EVT_INFO, "Project \"" + file.string() + "\" saved."));

  // A second parser that shares no code with the loader, so an error made alike in writing and
  // reading cannot hide.
  const auto lint = testsupport::RunCommand({"xmllint", "--noout", file.string()});
  EXPECT_EQ(lint.exitCode, 0) << lint.output;
  const std::string text = testsupport::ReadWholeFile(file);
  EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u) << text.substr(0, 80);
  EXPECT_NE(text.find("<background>" + (folder / "fond.jpg").string() + "</background>"), std::string::npos);
  EXPECT_NE(text.find("<Discard_Streams>1</Discard_Streams>"), std::string::npos);

  TProjectFiles loaded;
  TRecorder loadedLog;
  loadedLog.Attach(loaded);
  int rootCount = -1;
  loaded.OnRootCountChanged = [&](int count) { rootCount = count; };
  ASSERT_TRUE(loaded.LoadProject(file.string())) << loadedLog.All();
  // Three titles plus one.
  EXPECT_EQ(rootCount, 4);
  EXPECT_TRUE(loadedLog.Boxes.empty()) << loadedLog.All();
  EXPECT_EQ(loadedLog.Count(TSeverity::EVT_WARNING), 0) << loadedLog.All();
  projecttest::ExpectSameProject(saved.Project(), loaded.Project());
  projecttest::ExpectSameMenu(saved.Menu(), loaded.Menu());
  // Chapters stored in the order they were added and viewed in start order after loading.
  EXPECT_EQ(loaded.Project().Items(0)->Chapters.Items(0)->start, 600000);
  EXPECT_EQ(loaded.Project().Items(0)->Chapters.GetChapter(0)->start, 120000);
  EXPECT_TRUE(loaded.Project().Items(0)->External_Subts.Items(0)->IsValid());
  EXPECT_TRUE(loaded.Project().Items(0)->External_Subts.Items(0)->File().GetDiscardStream(0));

  // Saving the loaded project gives the same keys and values.
  ASSERT_TRUE(loaded.SaveProject((folder / "copy").string()));
  // Flattened to keys and values, so layout does not matter. The project name follows the file
  // name and is therefore the one value that has to be adjusted before comparing.
  auto first = projecttest::FlattenFile(file);
  first["segments\\Project_Name"] = "copy";
  EXPECT_EQ(projecttest::FlattenFile(folder / "copy.Movrana"), first);
}

TEST(ProjectFile, SavingReplacesTheOldFileOnlyWhenTheNewOneIsComplete) {
  TTempDir dir;
  TProjectFiles files;
  BuildProject(files, dir.path());
  const fs::path target = dir / "p.Movrana";
  testsupport::WriteTextFile(target, "old content");
  // Opened before the save, so that it goes on referring to the file that existed then.
  std::ifstream oldHandle(target);
  ASSERT_TRUE(files.SaveProject(target.string()));
  // A rename leaves the old file whole for whoever still holds it; truncating it in place would not.
  std::string old;
  std::getline(oldHandle, old);
  EXPECT_EQ(old, "old content");
  EXPECT_NE(testsupport::ReadWholeFile(target).find("<Movrana>"), std::string::npos);
  // Looks for temporary files left beside the target. The pattern ends in a dot, so p.Movrana
  // itself does not match.
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("p.Movrana.")) << "left over: " << entry.path();

  // A folder in the way: nothing is written and the failure is logged.
  TRecorder log;
  log.Attach(files);
  fs::create_directory(dir / "busy.Movrana");
  // The ending is replaced first, so the target is busy.Movrana, which is the folder just made. A
  // file cannot be renamed over a folder.
  EXPECT_FALSE(files.SaveProject((dir / "busy.avi").string()));
  EXPECT_EQ(log.Count(TSeverity::EVT_ERROR), 1) << log.All();

  // A project without titles is not saved, and no file may appear for it.
  TProjectFiles empty;
  EXPECT_FALSE(empty.SaveProject((dir / "empty").string()));
  EXPECT_FALSE(fs::exists(dir / "empty.Movrana"));
}

// The golden file with its placeholder replaced, and the files it names.
fs::path PrepareGolden(const TTempDir& dir) {
  std::string text = testsupport::ReadWholeFile(testsupport::DataDir() / "golden.Movrana");
  // Searches from the start again after each replacement, so it ends only because the folder's
  // path does not contain the placeholder. The 5 is the length of @DIR@.
  for (size_t at; (at = text.find("@DIR@")) != std::string::npos;) text.replace(at, 5, dir.path().string());
  const fs::path file = dir / "golden.Movrana";
  testsupport::WriteTextFile(file, text);
  // The sizes have to equal those in the stored sample, or loading drops the title as changed. The
  // second part starts at offset 1000 and the two together make 1500.
  WriteSizedFile(dir / "beach.avi", 1000);
  WriteSizedFile(dir / "beach.avi.001", 500);
  WriteSizedFile(dir / "mountains.vob", 2048);
  projecttest::WriteSrt(dir / "beach.srt");
  projecttest::WriteVobSub(dir / "beach.sub");
  return file;
}

TEST(ProjectFile, GoldenFileLoadsToTheExpectedModelAndSavesTheSameValues) {
  TTempDir dir;
  const fs::path golden = PrepareGolden(dir);
  TProjectFiles files;
  TRecorder log;
  log.Attach(files);
  ASSERT_TRUE(files.LoadProject(golden.string())) << log.All();
  EXPECT_TRUE(log.Boxes.empty()) << log.All();

  const TMenuStorage& menu = files.Menu();
  EXPECT_TRUE(menu.present());
  EXPECT_FALSE(menu.auto_play);
  EXPECT_FALSE(menu.loop_playback);
  EXPECT_TRUE(menu.sequential_play);
  EXPECT_EQ(menu.title, "Our summer");
  EXPECT_EQ(menu.entries_per_pages(), 6);
  // Colours keep red in the lowest byte and blue in the highest of the three: yellow is 0x00FFFF,
  // clBlue 0xFF0000 and clRed 0x0000FF.
  EXPECT_EQ(menu.Items_Font.Color, 0x00FFFFu);
  EXPECT_EQ(menu.Items_Font.Style, TProjectFont::fsBold);
  EXPECT_EQ(menu.Title_Font.Charset, 204);
  EXPECT_EQ(menu.Title_Font.Pitch, TProjectFont::fpVariable);
  EXPECT_EQ(menu.Title_Font.Name, "DejaVu Sans");
  EXPECT_EQ(menu.Title_Font.Style, TProjectFont::fsBold | TProjectFont::fsItalic | TProjectFont::fsUnderline);
  EXPECT_EQ(menu.buttons_normal_color, 0xFF0000u);
  EXPECT_EQ(menu.buttons_selected_color, 0x0000FFu);
  // The number is decimal in this check: 1193046 is 0x123456, a colour without a name.
  EXPECT_EQ(menu.buttons_action_color, 1193046u);

  const TVideo_segments_collection& project = files.Project();
  EXPECT_EQ(project.GetProject_Name(), "Vacation");
  ASSERT_EQ(project.Count(), 2);
  const TVideoSegmentstorage& beach = *project.Items(0);
  EXPECT_EQ(beach.friendly_name, "Beach & sea");
  const TAvFileCluster& group = *beach.FileSet.Items(0);
  ASSERT_EQ(group.Cluster.Count(), 2);
  EXPECT_EQ(group.Cluster.GetAtom(1).FileName(), (dir / "beach.avi.001").string());
  // Equal to the size of the first part: offsets run on through the cluster.
  EXPECT_EQ(group.Cluster.GetAtom(1).Cluster_offset(), 1000);
  EXPECT_EQ(group.Cluster.TotalSize(), 1500);
  EXPECT_EQ(group.start_Pts, 40000);
  EXPECT_TRUE(group.Sync_Ok);
  // The smallest 64-bit number has to come through as it is; a reader that parses the digits first
  // and negates afterwards would overflow on it.
  EXPECT_EQ(group.duration_from_file, INT64_MIN);
  EXPECT_EQ(group.duration_from_user, 1260000000);
  ASSERT_EQ(beach.Streams.Count(), 3);
  EXPECT_EQ(beach.AudioStreamCount(), 2);
  EXPECT_EQ(beach.AudioStream(0)->language, "fr");
  EXPECT_EQ(beach.AudioStream(0)->delay, -200000);
  EXPECT_FALSE(beach.AudioStream(0)->discard);
  EXPECT_TRUE(beach.AudioStream(1)->discard);
  EXPECT_EQ(beach.Streams.Items(1)->Dts_Offset, -26122);
  EXPECT_EQ(beach.Streams.Items(1)->Relative_end_time, 6);
  EXPECT_EQ(beach.Streams.Items(0)->stream_type, EStreamType::ST_VIDEO);
  ASSERT_EQ(beach.Chapters.Count(), 3);
  EXPECT_EQ(beach.Chapters.GetChapter(0)->start, 120000);
  // Minutes are not reduced to hours: a chapter at 1 h 15 min 5 s gives 75 and 5.
  EXPECT_EQ(beach.Chapters.GetChapter(2)->Minutes(), 75);
  EXPECT_EQ(beach.Chapters.GetChapter(2)->Seconds(), 5);

  ASSERT_EQ(beach.External_Subts.Count(), 2);
  const TExternal_Subt& srt = *beach.External_Subts.Items(0);
  EXPECT_EQ(srt.File().Kind(), TSttKind::SubRip);
  EXPECT_EQ(srt.language(), "es");
  EXPECT_EQ(srt.Font().Name, "Arial");
  EXPECT_EQ(srt.Font().Size, 24);
  EXPECT_EQ(srt.Font().Style, TProjectFont::fsBold);
  EXPECT_EQ(srt.Relative_position(), 85);
  EXPECT_EQ(srt.code_page(), 1252u);
  EXPECT_EQ(srt.line_break(), 40);
  const TExternal_Subt& vobsub = *beach.External_Subts.Items(1);
  EXPECT_EQ(vobsub.File().Kind(), TSttKind::VobSub);
  EXPECT_EQ(vobsub.outline_color(), 0x800000u);
  ASSERT_EQ(vobsub.File().StreamCount(), 2);
  // "01": the last character is the first stream.
  EXPECT_TRUE(vobsub.File().GetDiscardStream(0));
  // The text is read from its end: in "01" the last character, 1, discards stream 0, and the
  // first, 0, keeps stream 1.
  EXPECT_FALSE(vobsub.File().GetDiscardStream(1));
  EXPECT_EQ(vobsub.File().GetStreamLanguage(1).toStdString(), "fr");
  EXPECT_EQ(project.Items(1)->friendly_name, "Mountains");

  const fs::path again = dir / "again.Movrana";
  ASSERT_TRUE(files.SaveProject(again.string()));
  auto expected = projecttest::FlattenFile(golden);
  auto written = projecttest::FlattenFile(again);
  // The project takes the name it is saved under; Booleans are written TRUE/FALSE whatever was read.
  expected["segments\\Project_Name"] = "again";
  for (auto& [key, value] : expected) {
    // Numbers stay untouched, because ParseBool takes neither "1" nor "0" for a Boolean and
    // returns nothing for them.
    const auto flag = ProjectFile::ParseBool(value);
    if (flag) value = ProjectFile::BoolText(*flag);
  }
  // Compared key by key instead of as whole maps, so a failure names the value concerned. This
  // loop finds lost or changed keys, the one after it finds added keys.
  for (const auto& [key, value] : expected) {
    const auto at = written.find(key);
    EXPECT_TRUE(at != written.end() && at->second == value)
        << key << ": " << value << " / " << (at == written.end() ? "missing" : at->second);
  }
  for (const auto& [key, value] : written) EXPECT_TRUE(expected.contains(key)) << "written only: " << key;
}

std::string ReplaceFirst(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  // An EXPECT, since the ASSERT macros cannot be used in a function that returns a value. If the
  // sample no longer contains the text, the test fails here instead of running a case on unchanged
  // input.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(ProjectFile, NameAndVersionChecks) {
  TTempDir dir;
  const fs::path golden = PrepareGolden(dir);
  const std::string text = testsupport::ReadWholeFile(golden);
  struct TCase {
    const char* name;
    std::string content;
    bool loads;
    // Null for a file that loads; otherwise the text of the single box that is expected.
    const char* box;
  } cases[] = {
      {"trailing blank", ReplaceFirst(text, "<AppName>Movrana<", "<AppName>Movrana <"), false,
       "This file doesn't seem to be a valid Movrana project file."},
      {"no name", ReplaceFirst(text, "<AppName>Movrana</AppName>", ""), false,
       "This file doesn't seem to be a valid Movrana project file."},
      {"2.0.0.94", ReplaceFirst(text, "<AppVersion>2.0.0.95<", "<AppVersion>2.0.0.94<"), false,
       "This project file is too old to be loaded. A more recent project file is needed."},
      {"no version", ReplaceFirst(text, "<AppVersion>2.0.0.95</AppVersion>", ""), false,
       "This project file is too old to be loaded. A more recent project file is needed."},
      {"2.0.0.95", text, true, nullptr},
      {"2.0.0.100", ReplaceFirst(text, "<AppVersion>2.0.0.95<", "<AppVersion>2.0.0.100<"), true, nullptr},
      {"not XML", "Movrana", false, "This file doesn't seem to be a valid Movrana project file."},
      {"cut short", text.substr(0, text.size() / 2), false, "This file doesn't seem to be a valid Movrana project file."},
      {"other root", ReplaceFirst(ReplaceFirst(text, "<Movrana>", "<Other>"), "</Movrana>", "</Other>"), false,
       "This file doesn't seem to be a valid Movrana project file."},
      {"entity expansion",
       ReplaceFirst(ReplaceFirst(text, "<Movrana>", "<!DOCTYPE Movrana [<!ENTITY n \"Movrana\">]>\n<Movrana>"),
                    "<AppName>Movrana<", "<AppName>&n;<"),
       false, "This file doesn't seem to be a valid Movrana project file."},
      {"external entity",
       ReplaceFirst(text, "<Movrana>", "<!DOCTYPE Movrana [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>\n<Movrana>"), false,
       "This file doesn't seem to be a valid Movrana project file."},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / "case.Movrana";
    testsupport::WriteTextFile(file, c.content);
    TProjectFiles files;
    TRecorder log;
    log.Attach(files);
    // This title shows whether a refused file leaves the open project alone. After a successful
    // load it is gone and the two titles of the sample are there.
    files.Project().Add().friendly_name = "kept";
    EXPECT_EQ(files.LoadProject(file.string()), c.loads) << log.All();
    if (c.box) {
      ASSERT_EQ(log.Boxes.size(), 1u) << log.All();
      EXPECT_EQ(log.Boxes[0], c.box);
      // Stops here if the project was emptied, because the next line reads title 0.
      ASSERT_EQ(files.Project().Count(), 1);  // left unchanged
      EXPECT_EQ(files.Project().Items(0)->friendly_name, "kept");
      EXPECT_EQ(log.Count(TSeverity::EVT_ERROR), 1) << log.All();
    } else {
      EXPECT_TRUE(log.Boxes.empty()) << log.All();
      EXPECT_EQ(files.Project().Count(), 2);
    }
  }

  // A file of an earlier version than the program's loads with a warning.
  TProjectFiles files;
  TRecorder log;
  log.Attach(files);
  files.AppVersion = "2.0.1.3";
  EXPECT_TRUE(files.LoadProject(golden.string()));
  EXPECT_TRUE(log.Has(TSeverity::EVT_WARNING, "File \"" + golden.string() +
                                                  "\" was created with an earlier version, you should save to update to this version."))
      << log.All();
}

TEST(ProjectFile, SeventyTitlesLoadAsSixtyFour) {
  TTempDir dir;
  WriteSizedFile(dir / "clip.avi", 100);
  TProjectFiles files;
  // The collection itself accepts more than 64 titles, which is what makes it possible to write
  // such a file. The limit is applied on loading.
  for (int n = 0; n < 70; ++n) AddTitle(files.Project(), "T" + std::to_string(n), {dir / "clip.avi"});
  ASSERT_TRUE(files.SaveProject((dir / "many").string()));
  TProjectFiles loaded;
  TRecorder log;
  log.Attach(loaded);
  ASSERT_TRUE(loaded.LoadProject((dir / "many.Movrana").string()));
  EXPECT_EQ(loaded.Project().Count(), 64);
  // The titles T0 to T63 are kept in their order, and T64 to T69 are the ones removed.
  EXPECT_EQ(loaded.Project().Items(63)->friendly_name, "T63");
  EXPECT_EQ(loaded.RootCount(), 65);
  EXPECT_TRUE(log.Has(TSeverity::EVT_WARNING, "This save contains more segments (70) than the limit (64). Last segments will be removed."))
      << log.All();
  // One warning covers the six removed titles.
  EXPECT_EQ(log.Count(TSeverity::EVT_WARNING), 1);
}

TEST(ProjectFile, ChangedSourcesAndMissingSubtitlesAreDropped) {
  TTempDir dir;
  TProjectFiles files;
  BuildProject(files, dir.path());
  // The second title also has a subtitle file; it must not be reported when its title goes.
  projecttest::WriteSrt(dir / "zweite.srt");
  files.Project().Items(1)->External_Subts.Add().set_filename((dir / "zweite.srt").string());
  ASSERT_TRUE(files.SaveProject((dir / "p").string()));
  const fs::path file = dir / "p.Movrana";

  // The file was saved with 1018 bytes and now has 5, so it counts as changed although it still
  // exists.
  WriteSizedFile(dir / "zweite Größe.avi", 5);
  TProjectFiles loaded;
  TRecorder log;
  log.Attach(loaded);
  // A language whose box lines are translated and whose log format does not fit its argument: the
  // design text is used for that one.
  TTextStorage ts({"File not found or changed: \"%s\"", "See the log for more details."});
  // The argument is a path, so %d does not fit it and the original English text is used in the
  // log.
  ts.SetItem(0, "Fichier introuvable : %d");
  ts.SetItem(1, "Voir le journal.");
  // Holds ts by reference, so ts has to outlive the loads made with this object.
  loaded.Translate = [&](std::string_view text) { return ts.Translate(text); };
  ASSERT_TRUE(loaded.LoadProject(file.string()));
  ASSERT_EQ(loaded.Project().Count(), 2);
  EXPECT_EQ(loaded.Project().Items(1)->friendly_name, "третий");
  EXPECT_TRUE(log.Has(TSeverity::EVT_WARNING, "File not found or changed: \"" + (dir / "zweite Größe.avi").string() + "\""))
      << log.All();
  // One warning for the source file. A second would mean that the subtitle file of the removed
  // title had been reported as well.
  EXPECT_EQ(log.Count(TSeverity::EVT_WARNING), 1) << log.All();
  ASSERT_EQ(log.Boxes.size(), 1u);
  // The lines of the box are translated one by one. The first is not in the table and stays
  // English, the second comes from it.
  EXPECT_EQ(log.Boxes[0], "At least one file can't be loaded.\nVoir le journal.");

  // A subtitle file that is gone (or that is no regular file) is dropped alone, without the box.
  fs::remove(dir / "première.fr.srt");
  // A folder of the same name makes a plain test for existence succeed, so loading has to ask for
  // a regular file.
  fs::create_directory(dir / "première.fr.srt");
  TProjectFiles third;
  TRecorder thirdLog;
  thirdLog.Attach(third);
  ASSERT_TRUE(third.LoadProject(file.string()));
  EXPECT_EQ(third.Project().Items(0)->External_Subts.Count(), 0);
  EXPECT_TRUE(thirdLog.Has(TSeverity::EVT_WARNING,
                           "Subtitle file not found or changed: \"" + (dir / "première.fr.srt").string() + "\""))
      << thirdLog.All();
  EXPECT_EQ(thirdLog.Boxes.size(), 1u);  // for the changed source only
}

TEST(ProjectFile, SubtitlePathToAPipeIsNotOpened) {
  TTempDir dir;
  TProjectFiles files;
  BuildProject(files, dir.path());
  ASSERT_TRUE(files.SaveProject((dir / "p").string()));
  fs::remove(dir / "première.fr.srt");
  // mkfifo fails if the name is taken, hence the removal before it. Opening a pipe for reading
  // waits until somebody opens it for writing, so a loader that tried would hang the test instead
  // of failing it.
  ASSERT_EQ(mkfifo((dir / "première.fr.srt").c_str(), 0600), 0);
  TProjectFiles loaded;
  TRecorder log;
  log.Attach(loaded);
  ASSERT_TRUE(loaded.LoadProject((dir / "p.Movrana").string()));  // reading the pipe would block here
  EXPECT_EQ(loaded.Project().Items(0)->External_Subts.Count(), 0);
  EXPECT_EQ(log.Count(TSeverity::EVT_WARNING), 1) << log.All();
}

TEST(ProjectFile, OutOfRangeValuesAreClampedOrRefused) {
  TTempDir dir;
  const fs::path golden = PrepareGolden(dir);
  const std::string text = testsupport::ReadWholeFile(golden);
  // The result of LoadProject is not checked here, as the cases judge the project and the log. The
  // object lives on the heap so that its address, which the recorder was attached to, does not
  // change when it is returned. Callers declare the log first, so it is destroyed after the
  // project.
  const auto load = [&](const std::string& content, TRecorder& log) {
    const fs::path file = dir / "case.Movrana";
    testsupport::WriteTextFile(file, content);
    auto files = std::make_unique<TProjectFiles>();
    log.Attach(*files);
    files->LoadProject(file.string());
    return files;
  };
  // A value that is no 32-bit number keeps the menu's current value (4, a fresh menu's).
  for (auto [given, kept] : {std::pair{"0", 1}, {"255", 24}, {"-4", 1}, {"99999999999", 4}, {"abc", 4}}) {
    TRecorder log;
    // The pattern includes the closing "<", so the whole number is replaced. The results show the
    // range 1 to 24: 0 and -4 become 1, and 255 becomes 24.
    auto files = load(ReplaceFirst(text, "<entries_per_pages>6<", std::string("<entries_per_pages>") + given + "<"), log);
    EXPECT_EQ(files->Menu().entries_per_pages(), kept) << given;
  }
  // A stream index outside the title's streams, or a stream of a file group that does not exist,
  // removes the title.
  for (const auto& [from, to] : {std::pair{"<stream_index>2<", "<stream_index>7<"}, {"<stream_index>2<", "<stream_index>-1<"},
                                 {"<stream_index>2<", "<stream_index>1<"}, {"<file_index>0<", "<file_index>3<"}}) {
    TRecorder log;
    auto files = load(ReplaceFirst(text, from, to), log);
    // The index 1 is within the range of three streams and is refused all the same: once 2 has
    // been changed to 1, the indexes can no longer be 0, 1 and 2.
    ASSERT_EQ(files->Project().Count(), 1) << to;
    EXPECT_EQ(files->Project().Items(0)->friendly_name, "Mountains");
    EXPECT_EQ(log.Boxes.size(), 1u);
  }
  // A count far beyond the items present reads the items that are there.
  {
    TRecorder log;
    // The title has three chapters too, so "<Count>3" alone would not be clear. The following item
    // with its discard entry makes the replacement hit the count of the streams; the pattern
    // therefore depends on the indentation of the sample.
    auto files = load(ReplaceFirst(text, "<Count>3</Count>\n        <Item0>\n          <discard>",
                                   "<Count>2000000000</Count>\n        <Item0>\n          <discard>"),
                      log);
    ASSERT_EQ(files->Project().Count(), 2) << log.All();
    EXPECT_EQ(files->Project().Items(0)->Streams.Count(), 3);
  }
  // A segment offset that does not follow the previous segment (the largest 64-bit one among them),
  // or a size that would end beyond the largest position, refuses the title with a warning.
  struct TSegmentCase {
    const char* from;
    const char* to;
    // The end of the warning, as it follows "is refused: ".
    const char* why;
  };
  // The two segments have 1000 and 500 bytes, so the valid offsets are 0 and 1000. 999 would
  // overlap by one byte. The largest size at offset 1000 has an end that does not fit into 64
  // bits, so the limit cannot be tested by simply adding the two.
  const TSegmentCase segments[] = {
      {"<Cluster_offset>1000<", "<Cluster_offset>9223372036854775807<",
       "its offset 9223372036854775807 is not 1000, where the previous segment ends"},
      {"<Cluster_offset>1000<", "<Cluster_offset>999<", "its offset 999 is not 1000, where the previous segment ends"},
      {"<Cluster_offset>0<", "<Cluster_offset>1<", "its offset 1 is not 0, where the previous segment ends"},
      {"<FileSize>500<", "<FileSize>9223372036854775807<",
       "its size 9223372036854775807 at offset 1000 ends beyond the largest file position"},
  };
  for (const TSegmentCase& c : segments) {
    SCOPED_TRACE(c.to);
    TRecorder log;
    auto files = load(ReplaceFirst(text, c.from, c.to), log);
    ASSERT_EQ(files->Project().Count(), 1) << log.All();
    EXPECT_EQ(files->Project().Items(0)->friendly_name, "Mountains");
    // Changing the offset 0 affects the first segment; the other cases affect the second, so the
    // warning has to name beach.avi.001.
    const std::string part = (dir / (std::string(c.from) == "<Cluster_offset>0<" ? "beach.avi" : "beach.avi.001")).string();
    EXPECT_TRUE(log.Has(TSeverity::EVT_WARNING, "Title \"Beach & sea\": the segment \"" + part + "\" is refused: " + c.why))
        << log.All();
  }
  // Unknown identifiers and malformed numbers leave the value as a new object has it.
  {
    TRecorder log;
    auto files = load(ReplaceFirst(ReplaceFirst(text, "<stream_type>ST_VIDEO<", "<stream_type>ST_HOLOGRAM<"),
                                   "<buttons_normal_color>clBlue<", "<buttons_normal_color>clPlaid<"),
                      log);
    // The title is kept: an unknown identifier costs the single value, unlike the wrong indexes
    // and offsets above. The button colour falls back to the yellow of a new menu.
    EXPECT_EQ(files->Project().Items(0)->Streams.Items(0)->stream_type, EStreamType::ST_UNKNOWN);
    EXPECT_EQ(files->Menu().buttons_normal_color, 0x0000FFFFu);
  }
}

TEST(ProjectFile, ValueForms) {
  using namespace ProjectFile;
  // Case and blanks around the word are ignored. One letter is enough for yes and no, but not for
  // true, as "T" below shows.
  for (const char* yes : {"TRUE", "true", "Yes", "y", " Y "}) EXPECT_EQ(ParseBool(yes), true) << yes;
  for (const char* no : {"FALSE", "no", "N", "n"}) EXPECT_EQ(ParseBool(no), false) << no;
  for (const char* neither : {"", "1", "0", "yess", "T"}) EXPECT_EQ(ParseBool(neither), std::nullopt) << neither;
  EXPECT_EQ(ColorText(0xFFFFFF), "clWhite");
  EXPECT_EQ(ColorText(0x00FFFF), "clYellow");
  EXPECT_EQ(ColorText(0x123456), "1193046");
  // Colours without a name are written as signed 32-bit numbers: 0xFF000000 is 4278190080, and
  // less 4294967296 that gives -16777216. ParseColor has to turn it back.
  EXPECT_EQ(ColorText(0xFF000000u), "-16777216");
  EXPECT_EQ(ParseColor("-16777216"), 0xFF000000u);
  EXPECT_EQ(ParseColor("clred"), 0x0000FFu);
  EXPECT_EQ(ParseColor("$00FF00"), 0x00FF00u);
  // One more than the largest 32-bit number, so it is refused and not cut down to 0.
  EXPECT_EQ(ParseColor("4294967296"), std::nullopt);
  EXPECT_EQ(CharsetText(1), "DEFAULT_CHARSET");
  EXPECT_EQ(CharsetText(99), "99");
  // A charset is one byte, so 255 is the largest possible and 256 is refused. A number without a
  // name, such as 99, is written as digits.
  EXPECT_EQ(ParseCharset("256"), std::nullopt);
  EXPECT_EQ(StreamTypeText(EStreamType::ST_SUBTITLE), "ST_SUBTITLE");
  // Both ends of the 64-bit range: the smallest number is accepted, and one above the largest is
  // refused instead of wrapping round.
  EXPECT_EQ(ParseInteger("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(ParseInteger("9223372036854775808"), std::nullopt);
  // The whole text has to be a number; digits followed by something else do not count as 12.
  EXPECT_EQ(ParseInteger("12x"), std::nullopt);
}

TEST(ProjectFiles, NewProjectAndProposedName) {
  TTempDir dir;
  TProjectFiles files;
  TNewTitleDefaults defaults;
  // The setting ends in a slash, and the proposed path must still have a single separator. The
  // folder is not created, so a name can be proposed without it.
  defaults.Gen_Workingfolder = (dir / "work").string() + "/";
  files.Defaults = [&] { return defaults; };
  BuildProject(files, dir.path());
  files.Project().SetProject_Name("Holiday");
  EXPECT_EQ(files.ProposedProjectFileName(), (dir / "work" / "Holiday.Movrana").string());
  int rootCount = -1;
  files.OnRootCountChanged = [&](int count) { rootCount = count; };
  files.Menu().title = "kept";
  files.NewProject();
  // Without titles the count is 0, not 1, so the rule of titles plus one does not hold for an
  // empty project.
  EXPECT_EQ(rootCount, 0);
  EXPECT_EQ(files.Project().Count(), 0);
  // NewProject removes the titles and resets the project name but keeps the menu as the user left
  // it.
  EXPECT_EQ(files.Menu().title, "kept");
  EXPECT_EQ(files.ProposedProjectFileName(), (dir / "work" / "New Project.Movrana").string());
}

}  // namespace
