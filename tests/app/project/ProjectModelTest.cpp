/*
 * Checks the data behind a project: titles with their chapters, streams and files, the menu
 * settings, external subtitles, translated texts and the extension filters of file dialogs. Each
 * test builds its own objects and works on them directly, so no test depends on another. Several
 * tests run as a sequence on one object, where a later expectation counts on what the earlier
 * calls left behind, as with the chapter list and the menu's change counter. Where real files are
 * needed, they are created in a temporary directory.
 */
#include "app/lang/C_TextStorage.h"
#include "app/project/U_ExtensionFilter.h"
#include "app/project/U_VTHelper.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace {

// Title durations are counted in microseconds but chapter starts and rule intervals in
// milliseconds, so 15 * kMinute is 900000000 here and 900000 as a chapter start.
constexpr int64_t kMinute = 60LL * 1000 * 1000;  // microseconds

// The count is the whole number of intervals that fit, with a ceiling of 255. With the 300000 ms
// default, 100 minutes give 6000000 / 300000 = 20, and 30 hours would give 360 but stop at 255. A
// title shorter than the 900000 ms minimum gets none while SkipSmall is set; at 14:59 without that
// rule, 899000 / 300000 leaves 2.
TEST(AutoChapters, CountFollowsDurationIntervalAndSmallTitleRule) {
  const TAutoChapterRule defaults;
  TAutoChapterRule noSmallRule;
  noSmallRule.SkipSmall = false;
  TAutoChapterRule noInterval;
  // A zero interval must give no chapters instead of a division by zero. SkipSmall is off as well,
  // so that the small-title rule cannot be the reason for the 0.
  noInterval.IntervalMs = 0;
  noInterval.SkipSmall = false;
  TAutoChapterRule off;
  off.AutoInsert = false;
  struct TCase {
    const char* name;
    int64_t duration;
    TAutoChapterRule rule;
    int chapters;
  } cases[] = {
      {"15 min", 15 * kMinute, defaults, 3},
      {"14:59", 15 * kMinute - 1000000, defaults, 0},
      {"14:59 without the small-title rule", 15 * kMinute - 1000000, noSmallRule, 2},
      {"exactly the minimum", 900000LL * 1000, defaults, 3},
      {"100 min", 100 * kMinute, defaults, 20},
      {"30 h capped", 30 * 60 * kMinute, defaults, 255},
      {"interval 0", 100 * kMinute, noInterval, 0},
      {"switched off", 100 * kMinute, off, 0},
      {"unknown duration", -1, noSmallRule, 0},
  };
  for (const TCase& c : cases) EXPECT_EQ(AutoChapterCount(c.duration, c.rule), c.chapters) << c.name;

  // The title has no real file; its length comes from duration_from_user alone. Starts fall at
  // 300000, 600000 and 900000.
  TVideoSegmentstorage title;
  title.FileSet.Add().duration_from_user = 15 * kMinute;
  InsertAutoChapters(title, defaults);
  ASSERT_EQ(title.Chapters.Count(), 3);
  EXPECT_EQ(title.Chapters.GetChapter(0)->start, 300000);
  EXPECT_EQ(title.Chapters.GetChapter(2)->start, 900000);  // a chapter exactly at the end
}

TEST(Chapters, OrderedViewIsSeparateFromFileOrder) {
  // AddChapterAt returns the position in the view ordered by start, or -1 when the start is zero
  // or negative and nothing is added. 120000 goes in front of 600000 and so returns 0; its
  // duplicate lands behind the equal entry and returns 1. Items keeps the order of adding,
  // GetChapter the order of time.
  TChapter_collection chapters;
  EXPECT_EQ(chapters.AddChapterAt(0), -1);
  EXPECT_EQ(chapters.AddChapterAt(-5), -1);
  EXPECT_EQ(chapters.AddChapterAt(600000), 0);
  EXPECT_EQ(chapters.AddChapterAt(120000), 0);
  EXPECT_EQ(chapters.AddChapterAt(120000), 1);  // duplicates are allowed
  EXPECT_EQ(chapters.Items(0)->start, 600000);  // file order
  EXPECT_EQ(chapters.GetChapter(0)->start, 120000);
  EXPECT_EQ(chapters.GetChapter(2)->start, 600000);

  // FindChapter looks for an equal start in the ordered view, now 120000, 120000, 600000. The
  // absent 300000 would sort at 2, in front of 600000, so the index is 2 after the miss too.
  Tchapter probe;
  int index = -1;
  probe.start = 600000;
  EXPECT_TRUE(chapters.FindChapter(probe, index));
  EXPECT_EQ(index, 2);
  probe.start = 300000;
  EXPECT_FALSE(chapters.FindChapter(probe, index));
  EXPECT_EQ(index, 2);

  // Both calls take positions of the ordered view. The move turns it into 60000, 120000, 120000
  // and returns the new position 0, so deleting 1 afterwards removes one of the duplicates, not
  // the moved chapter.
  EXPECT_EQ(chapters.MoveChapter(2, 60000), 0);
  chapters.DeleteChapter(1);
  ASSERT_EQ(chapters.Count(), 2);
  EXPECT_EQ(chapters.GetChapter(0)->start, 60000);
  EXPECT_EQ(chapters.GetChapter(1)->start, 120000);

  // New chapters continue from the last one: 120000 is followed by 121000 and 122000. A negative
  // count adds nothing, and a position past the end gives a null pointer.
  chapters.AddChaptersEvery(2, 1000);
  EXPECT_EQ(chapters.GetChapter(3)->start, 122000);
  chapters.AddChaptersEvery(-1, 1000);
  EXPECT_EQ(chapters.Count(), 4);
  EXPECT_EQ(chapters.GetChapter(4), nullptr);

  Tchapter late;
  // Minutes do not wrap into hours: 4505000 ms read as 75 minutes and 5 seconds.
  late.start = 75 * 60000 + 5000;
  EXPECT_EQ(late.Minutes(), 75);
  EXPECT_EQ(late.Seconds(), 5);
}

// The name is looked up in three steps: a name that was set, then one derived from the first file,
// then "New Project".
TEST(Project, NameIsStoredOrDerivedAndForgottenWhenTheLastTitleGoes) {
  TVideo_segments_collection project;
  EXPECT_EQ(project.GetProject_Name(), "New Project");
  testsupport::TTempDir dir;
  // The blanks and the tab around the stem are deliberate: the derived name drops the extension
  // and then trims what surrounds "holiday".
  testsupport::WriteTextFile(dir / " holiday \t.avi", "x");
  project.Add().FileSet.Add().Cluster.AddFile((dir / " holiday \t.avi").string(), -1);
  EXPECT_EQ(project.GetProject_Name(), "holiday");
  project.SetProject_Name("Trip");
  EXPECT_EQ(project.GetProject_Name(), "Trip");
  // Deleting one of two titles keeps the name that was set. Deleting the last one drops it,
  // otherwise the next project would start out as "Trip".
  project.Add();
  project.Delete(1);
  EXPECT_EQ(project.GetProject_Name(), "Trip");
  project.Delete(0);
  EXPECT_EQ(project.GetProject_Name(), "New Project");
}

TEST(Project, TitleAssignCopiesEveryCollection) {
  TVideoSegmentstorage source;
  source.friendly_name = "A";
  source.Streams.Add().stream_type = EStreamType::ST_VIDEO;
  source.Streams.Add().stream_type = EStreamType::ST_AUDIO;
  source.Streams.Add().stream_type = EStreamType::ST_AUDIO;
  // Stream 2 is the second audio stream, since video stream 0 is not counted. It is therefore
  // AudioStream(1) in the copy, and AudioStream(2) is null.
  source.Streams.Items(2)->language = "fr";
  // The later chapter is added first, so the copy passes only if its time-ordered view works too,
  // not just the list in file order.
  source.Chapters.AddChapterAt(5000);
  source.Chapters.AddChapterAt(1000);
  TAvFileCluster& group = source.FileSet.Add();
  group.FormatName = "avi";
  group.duration_from_user = 42;
  TVideoSegmentstorage copy;
  copy.Assign(source);
  EXPECT_EQ(copy.friendly_name, "A");
  EXPECT_EQ(copy.AudioStreamCount(), 2);
  EXPECT_EQ(copy.AudioStream(1)->language, "fr");
  EXPECT_EQ(copy.AudioStream(2), nullptr);
  EXPECT_EQ(copy.Chapters.GetChapter(0)->start, 1000);
  EXPECT_EQ(copy.FileSet.Items(0)->FormatName, "avi");
  EXPECT_EQ(copy.FileSet.Items(0)->duration_from_user, 42);
}

TEST(Menu, DefaultsAndPageSizeClampedWithChangeNotice) {
  TMenuStorage menu;
  EXPECT_TRUE(menu.present());
  EXPECT_EQ(menu.title, "Menu");
  EXPECT_EQ(menu.background, "orv.jpg");
  EXPECT_EQ(menu.entries_per_pages(), 4);
  EXPECT_EQ(menu.Items_Font.Size, 18);
  EXPECT_EQ(menu.Title_Font.Style, TProjectFont::fsBold | TProjectFont::fsUnderline);
  EXPECT_EQ(menu.buttons_normal_color, 0x0000FFFFu);
  int changes = 0;
  menu.OnChange = [&] { ++changes; };
  // Setting a value the menu already holds must not raise OnChange.
  menu.set_entries_per_pages(4);
  menu.set_present(true);
  EXPECT_EQ(changes, 0);
  // The order of the pairs matters, because a notice depends on the value kept before. From 4, the
  // 0 is raised to 1 and notifies, while -3 ends at 1 again and stays silent. Likewise 25 and 255
  // end at the 24 already held.
  for (auto [given, kept] : {std::pair{0, 1}, {-3, 1}, {24, 24}, {25, 24}, {255, 24}, {6, 6}}) {
    menu.set_entries_per_pages(given);
    EXPECT_EQ(menu.entries_per_pages(), kept) << given;
  }
  EXPECT_EQ(changes, 3);  // to 1, to 24, to 6
  menu.set_present(false);
  EXPECT_EQ(changes, 4);
}

TEST(Subtitles, ItemLoadsRegularFilesOnlyAndMatchesNames) {
  testsupport::TTempDir dir;
  const std::string srt = (dir / "film.en.srt").string();
  testsupport::WriteTextFile(srt, "1\n00:00:01,000 --> 00:00:02,000\nHello\n\n");
  TExternal_Subt item;
  item.set_filename(srt);
  EXPECT_TRUE(item.IsValid());
  // Only the file name is compared, without its directory and without regard to case. The ".en"
  // part counts, so film.srt is another file.
  EXPECT_TRUE(item.IsSameFile("/elsewhere/FILM.EN.SRT"));
  EXPECT_FALSE(item.IsSameFile("/elsewhere/film.srt"));

  // The name looks like a subtitle but belongs to a directory. The item stays invalid and does not
  // match even its own name.
  std::filesystem::create_directory(dir / "folder.srt");
  TExternal_Subt folder;
  folder.set_filename((dir / "folder.srt").string());
  EXPECT_FALSE(folder.IsValid());
  EXPECT_EQ(folder.filename(), (dir / "folder.srt").string());  // kept for the report
  EXPECT_FALSE(folder.IsSameFile("folder.srt"));
}

TEST(TextStore, LookupIgnoresCaseFirstKeyWinsUnknownUnchanged) {
  // Keys 0 and 2 are equal apart from case, so the text set for index 2 is not reached by a
  // lookup.
  TTextStorage store({"Open file", "Saved %d files", "open FILE", "Name: %s"});
  store.SetItem(0, "Datei öffnen");
  store.SetItem(1, "%d Dateien gespeichert");
  store.SetItem(2, "never used");
  store.SetItem(3, "Name: %d");  // a pack whose format does not fit the arguments
  store.SetItem(9, "beyond the keys");
  EXPECT_EQ(store.Translate("OPEN FILE"), "Datei öffnen");
  EXPECT_EQ(store.Translate("Open file"), "Datei öffnen");
  EXPECT_EQ(store.Translate("Unknown text"), "Unknown text");
  EXPECT_EQ(store.Translate(""), "");
  EXPECT_EQ(store.Fmt("Saved %d files", 3), "3 Dateien gespeichert");
  // The pack's "%d" cannot take a string, so Fmt falls back to the key's own format and gives
  // "Name: clip".
  EXPECT_EQ(store.Fmt("Name: %s", "clip"), "Name: clip");
  // Index 9 was ignored and did not enlarge the list.
  EXPECT_EQ(store.Items().size(), 4u);
  // The keys stay the design texts after a switch.
  EXPECT_EQ(store.Keys()[0], "Open file");
}

// A star needs at least one character, so "t" does not match "t*", and a question mark stands for
// exactly one, so "a?" leaves the "i" of "avi" over.
TEST(ExtensionFilter, PatternsAndNames) {
  struct TCase {
    const char* text;
    const char* pattern;
    bool match;
  } patterns[] = {
      {"TS", "ts", true},     {"tsx", "ts", false},  {"ts", "t*", true},  {"tivo", "t*", true},
      {"t", "t*", false},     {"divx", "Divx", true}, {"avi", "a?i", true}, {"avi", "a?", false},
  };
  for (const TCase& c : patterns)
    EXPECT_EQ(TExtensionFilter::MatchPattern(c.text, c.pattern), c.match) << c.text << " ~ " << c.pattern;

  TExtensionFilter video;
  FillFilter(video, VideoExtensionRows(), kVideoMask, [](const std::string& t) { return t; });
  struct TName {
    const char* name;
    bool video;
  } names[] = {
      {"/a/file.tar.avi", true}, {"/a/archive.avi.zip", false}, {"/a/CLIP.DIVX", true}, {"/a/noext", false},
      {"/a.b/noext", false},     {"", false},                   {"/a/rec.dvr-ms", true}, {"/a/x.MKV", true},
  };
  // Only the part after the last dot of the file name decides: file.tar.avi counts as avi and
  // archive.avi.zip as zip. The dot in the directory /a.b gives noext no extension.
  for (const TName& n : names) EXPECT_EQ(video.IsSupported(n.name), n.video) << n.name;
}

TEST(ExtensionFilter, DialogFilterStrings) {
  TExtensionFilter video, subtitles;
  // Returning each text unchanged keeps the descriptions independent of a language, so they can be
  // compared literally.
  const auto same = [](const std::string& t) { return t; };
  FillFilter(video, VideoExtensionRows(), kVideoMask, same);
  FillFilter(subtitles, SubtitleExtensionRows(), kSubtitleMask, same);
  EXPECT_EQ(video.GroupCount(), 9);
  EXPECT_EQ(video.EntryCount(), 16);
  const std::string videoFilter = video.BuildFilter(0, 1, 15, 0);
  // The text is cut at the second bar, which leaves the first description with its patterns. The
  // extensions are sorted without regard to case, which puts Divx between avi and dvr-ms.
  EXPECT_EQ(videoFilter.substr(0, videoFilter.find('|', videoFilter.find('|') + 1)),
            "All supported files|*.3gp; *.avi; *.Divx; *.dvr-ms; *.m4a; *.mkv; *.mov; *.mp4; *.mpeg; *.mpg; *.ps; "
            "*.tivo; *.ts; *.vob; *.wmv; *.xvid");
  EXPECT_NE(videoFilter.find("|Audio Video Interleave files (*.avi)|*.avi|Digital Video Recorder (*.dvr-ms; *.tivo)|"
                             "*.dvr-ms; *.tivo|DVB (Sat) packetized MPEG (*.ps; *.ts)|"),
            std::string::npos)
      << videoFilter;
  EXPECT_TRUE(videoFilter.ends_with("|Xvid (*.Divx; *.xvid)|*.Divx; *.xvid|Any file (*.*)|*.*")) << videoFilter;
  // 11 is 15 without flag 4, so each extension has its own line although the second argument is 1.
  // The two image-based entries still come before SubRip, unlike in the call with 0 below.
  EXPECT_EQ(subtitles.BuildFilter(0, 1, 11, 0),
            "All supported files|*.idx; *.srt; *.sub|DVD Subtitle (*.sub)|*.sub|DVD Subtitle (*.idx)|*.idx|"
            "SubRip (*.srt)|*.srt|Any file (*.*)|*.*");
  // One line per group with flag 4.
  EXPECT_EQ(subtitles.BuildFilter(0, 1, 15, 0),
            "All supported files|*.idx; *.srt; *.sub|Image-based subtitles (*.idx; *.sub)|*.idx; *.sub|"
            "Text-based subtitles (*.srt)|*.srt|Any file (*.*)|*.*");
  // Without groups: one line per extension; a mask that no entry shares gives nothing.
  EXPECT_EQ(subtitles.BuildFilter(0, 0, 0, 0), "SubRip|*.srt|DVD Subtitle|*.sub|DVD Subtitle|*.idx");
  EXPECT_EQ(subtitles.BuildFilter(2, 1, 1, 0), "");

  // Adding keeps the first entry unless asked to replace; groups are found by key, else by name.
  TExtensionFilter filter;
  TExtensiongroup* group = filter.AddGroup("Films", 7);
  // Key 7 finds the existing group and takes over the new name. Key 0 then falls back to the name,
  // compared without regard to case.
  EXPECT_EQ(filter.AddGroup("Renamed", 7), group);
  EXPECT_EQ(group->Name, "Renamed");
  EXPECT_EQ(filter.AddGroup("RENAMED", 0), group);
  // "avi" and "AVI" are one entry; the last argument decides whether the new description replaces
  // the old. An empty extension is dropped even with replacing on, so the count ends at 1.
  filter.AddExtension("avi", "first", 0, group, false);
  filter.AddExtension("AVI", "second", 0, group, false);
  EXPECT_EQ(filter.FindExtension("avi")->Description, "first");
  filter.AddExtension("AVI", "second", 0, group, true);
  EXPECT_EQ(filter.FindExtension("avi")->Description, "second");
  filter.AddExtension("", "ignored", 0, nullptr, true);
  EXPECT_EQ(filter.EntryCount(), 1);
}

}  // namespace
