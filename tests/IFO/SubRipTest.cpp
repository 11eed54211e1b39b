// SubRip files: the reader's rules on faulty files, timing clean-up, stream settings and the
// rendered sub-picture packets (decoded back by libavcodec's dvdsub decoder).

#include "IFO/subtitles/U_Subtitles.h"

#include "SpuDecoder.h"
#include "SubtitleFonts.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using testsupport::TTempDir;
using testsupport::WriteTextFile;

// One message as a test sees it: the severity it was logged with and the finished text, so
// expectations compare what a user would read rather than a format string and its arguments.
struct TLogLine {
  TSeverity severity;
  std::string text;
};

// The callback keeps a reference to lines, not a copy: the vector must outlive every object that
// may still log through it, and must not be moved elsewhere meanwhile.
TLogEvent Recorder(std::vector<TLogLine>& lines) {
  return [&lines](const void*, TSeverity severity, std::string_view fmt, std::span<const TFormatArg> args) {
    // Format and arguments arrive as views, so the text is built here, during the call, and stored
    // as a string of its own.
    lines.push_back({severity, FormatOrRaw(fmt, args)});
  };
}

// Start and duration are milliseconds, and the second value is a length, not an end time:
// 00:00:01,000 --> 00:00:02,500 is written {1000, 1500, ...}.
struct TExpectedFrame {
  int64_t start;
  int64_t duration;
  QStringList lines;
};

// Runs a SubRip text through the whole reading path: the bytes go unchanged into film.srt in a
// temporary directory, a list takes that file in and prepares it, and the result stays in public
// members for the test to inspect or change. The log callback refers to this object's own log, so
// an instance must not be copied or moved.
class TLoadedSrt {
public:
  TLoadedSrt(const std::string& content, uint16_t codePage = 0) : list(&palette) {
    palette.AddColor(0x000000);
    palette.AddColor(0xFFFFFF);
    WriteTextFile(dir / "film.srt", content);
    // Set before the file is added and named, because naming it already reads it; messages from
    // that first reading would be lost otherwise.
    list.OnLog = Recorder(log);
    file = list.AddFile(nullptr);
    // The code page has to be known before SetFileName, which decodes the text at once.
    file->CodePage = codePage;
    file->SetFileName(QString::fromStdString((dir / "film.srt").string()));
    // Reads the file for the list's frames and tidies their timing. The result is kept instead of
    // asserted, since a constructor cannot hand a failed assertion back to the test.
    prepared = list.PrepareAll();
  }

  // Copies the list's frames into plain values that ExpectFrames can compare and that stay valid
  // whatever the list does afterwards.
  std::vector<TExpectedFrame> Frames() {
    std::vector<TExpectedFrame> frames;
    for (int i = 0; i < list.Frames().Count(); ++i) {
      const TSttFrame* f = list.Frames().At(i);
      frames.push_back({f->Start, f->Duration, f->Lines});
    }
    return frames;
  }

  TTempDir dir;
  // Declared before list, which is built with its address: members are created in this order and
  // destroyed in reverse, so the palette is there for the list's whole life.
  TDVDPalette palette;
  TSttList list;
  // The pointer that AddFile returned; this class never deletes it. Tests use it to change
  // settings between loading and drawing.
  TSttFile* file = nullptr;
  std::vector<TLogLine> log;
  bool prepared = false;
};

void ExpectFrames(const std::vector<TExpectedFrame>& got, const std::vector<TExpectedFrame>& want) {
  // A different count ends this helper before the loop can index past the shorter vector. It ends
  // only the helper, though: the calling test goes on, so a caller that indexes frames itself
  // needs its own check.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].start, want[i].start) << "frame " << i;
    EXPECT_EQ(got[i].duration, want[i].duration) << "frame " << i;
    EXPECT_EQ(got[i].lines, want[i].lines) << "frame " << i;
  }
}

// Keeps the order of logging and drops the other severities, so a test can compare the complete
// list of warnings without caring about informational lines.
std::vector<std::string> Warnings(const std::vector<TLogLine>& log) {
  std::vector<std::string> warnings;
  for (const TLogLine& line : log)
    if (line.severity == TSeverity::EVT_WARNING) warnings.push_back(line.text);
  return warnings;
}

TEST(SubRipReader, FaultyFilesLoadAsTheRulesSay) {
  struct TCase {
    const char* name;
    std::string content;
    std::vector<TExpectedFrame> frames;
  };
  // Fractions count as decimals, not as a number of milliseconds: "0:1:10,5" is 70.5 s, so 70500,
  // and "0:01:11,25" is 71250, which leaves a duration of 750. Where a byte-order mark is followed
  // by a digit the literal is split in two, because a hexadecimal escape takes every hex digit
  // after it and "\xBF1" would be a single escape.
  const TCase cases[] = {
      {"entries without blank lines between them; a number without a time line after it stays text",
       "8\n00:00:01,000 --> 00:00:02,000\nEight\n9\n00:00:02,500 --> 00:00:03,500\nNine with blanks\n1984\n"
       "10\n00:00:04,000 --> 00:00:05,000\nTen\n11\n00:00:06,000 --> 00:00:07,000\nEleven\n",
       {{1000, 1000, {"Eight"}}, {2500, 1000, {"Nine with blanks", "1984"}}, {4000, 1000, {"Ten"}}, {6000, 1000, {"Eleven"}}}},
      {"entries without numbers",
       "00:00:01,000 --> 00:00:02,000\nOne\n\n00:00:03,000 --> 00:00:04,000\nTwo\nlines\n\n\n00:00:05,000 --> 00:00:06,000\nThree\n",
       {{1000, 1000, {"One"}}, {3000, 1000, {"Two", "lines"}}, {5000, 1000, {"Three"}}}},
      {"byte-order mark before the first entry",
       "\xEF\xBB\xBF" "1\r\n00:00:01,000 --> 00:00:02,500\r\nFirst\r\n\r\n2\r\n00:00:04,000 --> 00:00:05,000\r\nSecond\r\n",
       {{1000, 1500, {"First"}}, {4000, 1000, {"Second"}}}},
      {"a text line of digits stays text; after a blank line it numbers an entry",
       "1\n00:00:01,000 --> 00:00:03,000\nThe year\n1984\n\n2\n00:00:05,000 --> 00:00:06,000\nNext\n",
       {{1000, 2000, {"The year", "1984"}}, {5000, 1000, {"Next"}}}},
      {"odd spacing, full stops and short fractions in time lines",
       "1\n  00:01:02.500 --> 00:01:04.000  \nA\n\n2\n0:1:10,5-->0:01:11,25 X1:10 X2:20\nB\n\n"
       "3\n00 : 01 : 20 , 000   -->   00:01:21:000\nC\n",
       {{62500, 1500, {"A"}}, {70500, 750, {"B"}}, {80000, 1000, {"C"}}}},
      {"\"/n\" splits a line; an empty piece ends it; a blank last line is dropped",
       "1\n00:00:01,000 --> 00:00:02,000\nOne/nTwo/n/nLost\n   \n",
       {{1000, 1000, {"One", "Two"}}}},
      {"lines before the first number, an entry without text, CR line ends",
       "garbage\r00:00:00,500 --> 00:00:01,000\r1\r00:00:01,000 --> 00:00:02,000\r\r2\r00:00:03,000 --> 00:00:04,000\rText\r",
       {{3000, 1000, {"Text"}}}},
      {"an invalid time line is read as 0 and the next line is taken as the time line",
       "1\n25:00:00,000 --> 26:00:00,000\n00:00:07,000 --> 00:00:08,000\nLate\n",
       {{7000, 1000, {"Late"}}}},
      {"two files joined into one: the byte-order mark of the second is no character",
       "1\n00:00:01,000 --> 00:00:02,000\nFirst\n\n\xef\xbb\xbf" "2\n00:00:02,000 --> 00:00:03,000\nSecond\n\n",
       {{1000, 1000, {"First"}}, {2000, 1000, {"Second"}}}},
      {"a time line straight after text begins an entry, with or without its number",
       "1\n00:00:01,000 --> 00:00:02,000\nFirst\n00:00:03,000 --> 00:00:04,000\nSecond\n3\n"
       "00:00:05,000 --> 00:00:06,000\nThird\n",
       {{1000, 1000, {"First"}}, {3000, 1000, {"Second"}}, {5000, 1000, {"Third"}}}},
      {"every piece of a line is cut to 1024 characters, also those before \"/n\"",
       "1\n00:00:01,000 --> 00:00:02,000\n" + std::string(3000, '{') + "/n" + std::string(2000, 'x') + "\n",
       {{1000, 1000, {QString(1024, QLatin1Char('{')), QString(1024, QLatin1Char('x'))}}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TLoadedSrt srt(c.content);
    EXPECT_TRUE(srt.prepared);
    ExpectFrames(srt.Frames(), c.frames);
    // Entries and frames agree in number here only because no two entries of a case start
    // together; those would be joined into one frame while still counting separately. Entries
    // without text or without a usable time are in neither count.
    EXPECT_EQ(srt.file->EntryCount(), int(c.frames.size()));
    EXPECT_EQ(srt.file->StreamCount(), 1);
  }
}

// Works on the gap between neighbours: an event has to end 50 ms before the next one starts, and
// one that does not is shortened.
TEST(SubRipReader, OverlapsAreShortenedAndLogged) {
  TLoadedSrt srt(
      "1\n00:00:01,000 --> 00:00:02,000\nA\n\n"
      "2\n00:00:02,020 --> 00:00:03,000\nB\n\n"  // starts 20 ms after A ends
      "3\n00:00:03,500 --> 00:00:03,520\nC\n\n"  // 20 ms long
      "4\n00:00:04,000 --> 00:00:09,000\nD\n\n"
      "5\n00:00:04,010 --> 00:00:05,000\nE\n\n"  // 10 ms after D starts
      "6\n00:00:06,000 --> 00:00:06,010\nF\n");  // last: never examined
  // A may last 2020 - 1000 - 50 = 970 ms. B ends at 3000, well before 3500, and keeps its 980. D
  // has only 10 ms until E starts, so the same sum gives -40 and the lower limit of 40 ms applies
  // instead. E ends at 5000, a second before F, and is left alone.
  ExpectFrames(srt.Frames(), {{1000, 970, {"A"}},
                              {2020, 980, {"B"}},
                              {3500, 20, {"C"}},
                              {4000, 40, {"D"}},  // never shorter than one frame
                              {4010, 990, {"E"}},
                              {6000, 10, {"F"}}});
  std::vector<std::string> warnings;
  for (const auto& line : srt.log) {
    if (line.severity == TSeverity::EVT_WARNING) warnings.push_back(line.text);
  }
  // The complete list in its order is compared, so an additional warning, for B or E say, fails as
  // surely as a missing one.
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "Subtitle frame #0 (stream 32) duration adjusted to 970 ms to avoir overlap with next subtitle",
                          "Subtitle frame #2 (stream 32) deleted as its duration is inferior to 30 ms",
                          "Subtitle frame #2 (stream 32) duration adjusted to 40 ms to avoir overlap with next subtitle",
                      }));
}

// Two speakers written as two entries with one start (here three, so that the timing clean-up runs)
// are one event; entries out of order are sorted, equal starts staying in file order.
TEST(SubRipReader, EntriesThatStartTogetherAreOneEvent) {
  // The entry numbers play no part in the order: the file lists 4, 1, 2, 3, 5, and sorting goes by
  // start time alone.
  TLoadedSrt srt(
      "4\n00:00:05,000 --> 00:00:06,000\nLast\n\n"
      "1\n00:00:01,000 --> 00:00:02,000\nFirst speaker\n\n"
      "2\n00:00:01,000 --> 00:00:03,000\nSecond speaker\ntwo lines\n\n"
      "3\n00:00:01,000 --> 00:00:01,500\nThird speaker\n\n"
      "5\n00:00:04,000 --> 00:00:04,500\nBetween\n");
  // The joined event lasts until the latest end of its entries: they end at 2000, 3000 and 1500,
  // so it runs from 1000 to 3000. Their lines are strung together in file order, the two lines of
  // the second speaker staying side by side.
  ExpectFrames(srt.Frames(), {{1000, 2000, {"First speaker", "Second speaker", "two lines", "Third speaker"}},
                              {4000, 500, {"Between"}},
                              {5000, 1000, {"Last"}}});
  EXPECT_EQ(srt.file->EntryCount(), 5);
  // Equal starts must be joined before neighbours are checked for overlaps; otherwise the first
  // two speakers would be shortened and a warning logged for each.
  EXPECT_EQ(Warnings(srt.log), std::vector<std::string>{});
  // Reading the frames needs no Qt application, but drawing text does, so it has to exist before
  // the first packet is asked for.
  subtitlefonts::EnsureGuiApplication();
  TSttPacket packet;
  // Draws each event until the list reports its end with -1. A result of 0, for a discarded event,
  // would stop the loop as well; nothing is discarded here.
  while (srt.list.ReadFramePacket(packet, true) > 0) {}
  // Counts entries rather than packets: three events were drawn, and the joined one stands for
  // three entries, so 3 + 1 + 1 = 5.
  EXPECT_EQ(srt.file->PacketsProvided, 5);  // every entry reached the disc
}

// The program reads a file when it is added and again when the job converts it: what reading finds
// is logged once.
TEST(SubRipReader, ReadingWarningsAreLoggedOncePerFileAndRun) {
  // Gives two warnings in one reading: the lone byte E9 is not valid UTF-8, and the second entry
  // runs from 3 s back to 2 s.
  const std::string western = "1\n00:00:01,000 --> 00:00:02,000\nCaf\xe9\n\n2\n00:00:03,000 --> 00:00:02,000\nBack\n";
  TLoadedSrt srt(western);
  ASSERT_EQ(Warnings(srt.log).size(), 2u);  // not UTF-8; an entry that ends before it starts

  // Reads the same path through a new file object with an empty log of its own. Whatever keeps a
  // warning from being repeated must therefore be remembered outside the file object. The entry
  // count shows that the text really is read again and only the messages are held back.
  auto loadAgain = [&](uint16_t codePage) {
    std::vector<TLogLine> log;
    TSttFile alone;
    alone.OnLog = Recorder(log);
    alone.CodePage = codePage;
    alone.SetFileName(QString::fromStdString((srt.dir / "film.srt").string()));
    EXPECT_EQ(alone.EntryCount(), 1);
    return Warnings(log);
  };
  EXPECT_EQ(loadAgain(0), std::vector<std::string>{});
  // With 1252 chosen there is no fallback to report, which leaves one warning out of the two.
  EXPECT_EQ(loadAgain(1252).size(), 1u);  // read another way: the left-out entry is news
  // One more line end changes the content but not the entries, so both warnings are due again
  // under the old path and code page.
  WriteTextFile(srt.dir / "film.srt", western + "\n");
  EXPECT_EQ(loadAgain(0).size(), 2u);  // the file changed
}

TEST(SubRipReader, CodePagesAndUnreadableFiles) {
  // Single bytes that mean Cyrillic letters only in code page 1251; the chosen page must decide,
  // not the Western fallback.
  TLoadedSrt cyrillic("1\n00:00:01,000 --> 00:00:02,000\n\xcf\xf0\xe8\xe2\xe5\xf2\n", 1251);
  ASSERT_EQ(cyrillic.Frames().size(), 1u);
  EXPECT_EQ(cyrillic.Frames()[0].lines, QStringList{QString::fromUtf8("Привет")});

  TLoadedSrt utf8("1\n00:00:01,000 --> 00:00:02,000\n\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d\n");
  EXPECT_EQ(utf8.Frames()[0].lines, QStringList{QString::fromUtf8("שלום")});

  // UTF-16 with its byte-order mark, whatever code page was chosen.
  const std::u16string utf16 = u"\uFEFF1\r\n00:00:01,000 --> 00:00:02,000\r\n\u00DCber/nzwei\r\n\r\n2\r\n00:00:03,000 --> 00:00:04,000\r\nDrei\r\n";
  // The 16-bit units are handed over as raw bytes, two for each unit, in the byte order of the
  // machine running the test; the byte-order mark at the front tells the reader which order that
  // is. "/n" splits a line here as it does in single-byte text.
  TLoadedSrt wide(std::string(reinterpret_cast<const char*>(utf16.data()), utf16.size() * 2), 1252);
  ExpectFrames(wide.Frames(), {{1000, 1000, {QString::fromUtf8("Über"), "zwei"}}, {3000, 1000, {"Drei"}}});

  // A code page that cannot be used does not cost the user the subtitles: the text still loads,
  // and its plain ASCII letters come out right.
  TLoadedSrt unknown("1\n00:00:01,000 --> 00:00:02,000\nOne\nTwo\n", 4711);
  EXPECT_EQ(unknown.Frames()[0].lines, (QStringList{"One", "Two"}));
  ASSERT_EQ(unknown.log.size(), 1u);  // once per file
  // rfind with position 0 can match only at the very start, so this tests for a prefix; the rest
  // of the message holds a path that changes with every run.
  EXPECT_EQ(unknown.log[0].text.rfind("Code page 4711 of ", 0), 0u) << unknown.log[0].text;

  std::vector<TLogLine> log;
  TSttFile missing;
  missing.OnLog = Recorder(log);
  // A file that cannot be opened must not throw out of SetFileName: it leaves the kind at None and
  // logs one warning. Only the start of the message is checked, as what follows in the brackets is
  // not fixed here.
  missing.SetFileName(QStringLiteral("/nonexistent/film.srt"));
  EXPECT_EQ(missing.Kind(), TSttKind::None);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].severity, TSeverity::EVT_WARNING);
  EXPECT_EQ(log[0].text.rfind("subtitle file loading error: [", 0), 0u) << log[0].text;
}

// Builds one entry for each text, with a second of pause between them so that the overlap clean-up
// has nothing to do: text 0 runs from 1 s to 2 s, text 1 from 3 s to 4 s. The seconds are a single
// digit after a fixed 0, so at most four texts fit; a fifth would end at "010".
std::string SrtOf(const std::vector<std::string>& texts) {
  std::string content;
  for (size_t i = 0; i < texts.size(); ++i)
    content += std::to_string(i + 1) + "\n00:00:0" + std::to_string(2 * i + 1) + ",000 --> 00:00:0" +
               std::to_string(2 * i + 2) + ",000\n" + texts[i] + "\n\n";
  return content;
}

// With the system's code page (0) a file that is not UTF-8 is read as Windows-1252, decided once
// for the whole file and said once; a code page the user chose is used as it is.
TEST(SubRipReader, SystemCodePageFallsBackToWesternForTheWholeFile) {
  struct TCase {
    const char* name;
    std::vector<std::string> texts;
    uint16_t codePage;
    std::vector<const char*> lines;  // UTF-8, one per entry
    bool fallback;
  };
  // In the per-file case the bytes C3 A9 would be "é" in UTF-8, but the lone E9 of the second
  // entry makes the whole file Windows-1252, where they are the two letters "Ã©". With UTF-8
  // chosen by the user a lone E9 becomes the replacement character U+FFFD, and no fallback takes
  // place.
  const TCase cases[] = {
      {"Latin-1", {"Caf\xe9 cr\xe8me"}, 0, {"Café crème"}, true},
      {"Windows-1252", {"\x80 5, c\x9cur \x93ouvert\x94"}, 0, {"€ 5, cœur “ouvert”"}, true},
      // The first entry alone would be valid UTF-8; the file as a whole is not.
      {"decided per file", {"\xc3\xa9t\xc3\xa9", "\xe9t\xe9"}, 0, {"Ã©tÃ©", "été"}, true},
      {"UTF-8", {"Caf\xc3\xa9 \xe2\x82\xac"}, 0, {"Café €"}, false},
      {"UTF-8 chosen", {"Caf\xe9"}, 65001, {"Caf\xef\xbf\xbd"}, false},
      {"Windows-1252 chosen", {"Caf\xc3\xa9"}, 1252, {"CafÃ©"}, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TLoadedSrt srt(SrtOf(c.texts), c.codePage);
    const std::vector<TExpectedFrame> frames = srt.Frames();
    ASSERT_EQ(frames.size(), c.lines.size());
    for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].lines, QStringList{QString::fromUtf8(c.lines[i])});
    const std::vector<std::string> warnings = Warnings(srt.log);
    if (c.fallback) {
      // Exactly one, although the fixture has the file read more than once; the assertion also
      // protects the access to warnings[0] below.
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0], "Subtitle file " + (srt.dir / "film.srt").string() +
                                 " is not UTF-8 text: it is read in code page 1252 (Western European); choose its code "
                                 "page if its letters look wrong");
    } else {
      // warnings[0] is evaluated only when the expectation fails, and then the vector has an
      // element; on success the streamed part is never reached.
      EXPECT_TRUE(warnings.empty()) << warnings[0];
    }
  }
}

// Malformed input says which file and which entry; an entry that cannot be timed, or that would end
// before it starts, is left out rather than left on the screen.
TEST(SubRipReader, MalformedEntriesAreLeftOutWithAWarning) {
  struct TCase {
    const char* name;
    std::string content;
    std::vector<TExpectedFrame> frames;
    std::vector<std::string> warnings;  // "%s" stands for the file's name
  };
  // The binary case passes its length of 20 explicitly, because the bytes contain zeros at which a
  // plain string literal would end. Warnings name the number written in the file, such as 7 or 12,
  // not the position of the entry. The general "holds no subtitle" message appears only when no
  // more precise one has explained the empty result.
  const TCase cases[] = {
      {"empty file", "", {}, {"Subtitle file %s holds no subtitle that can be shown"}},
      {"binary file", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x10", 20), {},
       {"Subtitle file %s is not a SubRip text file: it is left out"}},
      {"text without entries", "no subtitles in here\n", {}, {"Subtitle file %s holds no subtitle that can be shown"}},
      {"time line that cannot be read",
       "1\nat one o'clock\nLost text\n\n2\n00:00:03,000 --> 00:00:04,000\nKept\n",
       {{3000, 1000, {"Kept"}}},
       {"SubRip entry 1 of %s has no time line that can be read: the entry is left out"}},
      {"time out of range",
       "7\n99:99:99,999 --> 00:00:05,000\nFrom nowhere\n\n8\n00:00:01,000 --> 99:99:99,999\nTo nowhere\n\n"
       "9\n00:00:06,000 --> 00:00:07,000\nKept\n",
       {{6000, 1000, {"Kept"}}},
       {"SubRip entry 7 of %s has no time line that can be read: the entry is left out",
        "SubRip entry 8 of %s has no time line that can be read: the entry is left out"}},
      {"end at or before the start",
       "1\n00:00:05,000 --> 00:00:04,000\nBackwards\n\n2\n00:00:06,000 --> 00:00:06,000\nNo time\n\n"
       "3\n00:00:07,000 --> 00:00:08,000\nKept\n\n4\n",
       {{7000, 1000, {"Kept"}}},
       {"SubRip entry 1 of %s ends at 00:00:04.000, not after its start at 00:00:05.000: the entry is left out",
        "SubRip entry 2 of %s ends at 00:00:06.000, not after its start at 00:00:06.000: the entry is left out",
        "SubRip entry 4 of %s has no time line that can be read: the entry is left out"}},
      {"only entry malformed: no second warning", "12\n00:00:02,000 --> 00:00:01,000\nBackwards\n", {},
       {"SubRip entry 12 of %s ends at 00:00:01.000, not after its start at 00:00:02.000: the entry is left out"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TLoadedSrt srt(c.content);
    ExpectFrames(srt.Frames(), c.frames);
    // Checked apart from the expected values, so that a new case with a wrong expectation cannot
    // quietly accept an event without a positive duration.
    for (const TExpectedFrame& frame : srt.Frames()) EXPECT_GT(frame.duration, 0);
    std::vector<std::string> want;
    // Puts the full path, different in every run, in place of "%s"; comparing the whole vector
    // then checks number, order and wording together.
    for (const std::string& w : c.warnings) want.push_back(Format(w, (srt.dir / "film.srt").string()));
    EXPECT_EQ(Warnings(srt.log), want);
  }
}

TEST(SubRipReader, RightToLeftCodePages) {
  for (uint32_t cp : {708u, 709u, 710u, 720u, 862u, 864u, 1255u, 1256u, 10004u, 10005u, 20420u, 20424u, 28596u,
                      28598u, 38598u}) {
    EXPECT_TRUE(IsRightToLeftCodePage(cp)) << cp;
  }
  // 28597 lies between 28596 and 28598 without being one of them, so a simple range test would not
  // do. UTF-8, 65001, has no direction of its own.
  for (uint32_t cp : {0u, 437u, 1250u, 1251u, 1252u, 1257u, 28597u, 65001u}) EXPECT_FALSE(IsRightToLeftCodePage(cp)) << cp;
}

using subtitlefonts::EnsureGuiApplication;

// An output stream with a fixed index and start time, so that a test can tell exactly what a
// packet must take over from its stream. The start time is in 90 kHz ticks: 900 means 10 ms.
class TFakeStream : public ISttOutputStream {
public:
  TFakeStream(int32_t index, int64_t start) : m_index(index), m_start(start) {}
  int32_t Index() const override { return m_index; }
  int64_t StartTime() const override { return m_start; }

private:
  int32_t m_index;
  int64_t m_start;
};

TEST(SubRipPackets, RenderedUnitsDecodeWithTheirTimes) {
  EnsureGuiApplication();
  TLoadedSrt srt("1\n00:00:10,000 --> 00:00:12,000\nHello\n\n2\n00:00:20,000 --> 00:00:21,000\nTwo/nlines\n");
  TFakeStream stream(3, 900);
  EXPECT_TRUE(srt.file->SetStreamAvStream(0, &stream));
  // A subtitle stream is tied to an output stream once; the second attempt is refused and must
  // leave the first in force, as the packet's index and times show further down.
  EXPECT_FALSE(srt.file->SetStreamAvStream(0, &stream));

  // 10000 ms times 90 ticks, plus the stream's 900, gives 900900. Asking for the next time does
  // not use up the event: the packet read afterwards carries the same value.
  EXPECT_EQ(srt.list.NextFramePts(), 10000 * 90 + 900);
  TSttPacket packet;
  // The flag selects the picture format: true draws for 576 lines, false for 480. The result is
  // the number of bytes in the packet, which the next lines rely on.
  const int size = srt.list.ReadFramePacket(packet, true);
  ASSERT_GT(size, 0);
  EXPECT_EQ(size_t(size), packet.data.size());
  EXPECT_EQ(packet.pts, 10000 * 90 + 900);
  EXPECT_EQ(packet.dts, packet.pts);
  // A length, so the stream's start time is not added: 2000 ms times 90.
  EXPECT_EQ(packet.duration, 2000 * 90);
  EXPECT_EQ(packet.streamIndex, 3);

  const auto decoded = spucheck::DecodeUnit(packet.data, 720, 576, srt.palette);
  ASSERT_TRUE(decoded.decoded) << decoded.error;
  EXPECT_EQ(decoded.startMs, 0u);
  // Not 2000, because a sub-picture gives its times in steps of 1024 ticks: 180000 / 1024 is
  // 175.8, stored as 176, and 176 * 1024 / 90 comes back as 2002 ms.
  EXPECT_EQ(decoded.endMs, 2002u);
  EXPECT_FALSE(decoded.forced);
  // White text with a black outline, centred, ending above 90 % of the picture height.
  int text = 0, outline = 0;
  // Each pixel holds an index into the unit's four colours; 2 is the text and 3 its outline, as
  // the colour checks below confirm.
  for (uint8_t v : decoded.pixels) {
    text += v == 2;
    outline += v == 3;
  }
  EXPECT_GT(text, 50);
  EXPECT_GT(outline, text / 2);
  EXPECT_EQ(decoded.colours[2], 0xFFFFFFFFu);
  EXPECT_EQ(decoded.colours[3], 0xFF000000u);
  EXPECT_GT(decoded.y, 400);
  // The bottom edge may reach row 521 of 576 at most, which leaves the lower tenth of the picture
  // nearly free.
  EXPECT_LE(decoded.y + decoded.height, 2 + 515 + 4);
  EXPECT_NEAR(decoded.x + decoded.width / 2, 360, 8);

  TSttPacket second;
  ASSERT_GT(srt.list.ReadFramePacket(second, false), 0);  // NTSC: a 476-line picture
  const auto two = spucheck::DecodeUnit(second.data, 720, 480, srt.palette);
  ASSERT_TRUE(two.decoded) << two.error;
  EXPECT_GT(two.height, 40);  // two lines
  EXPECT_EQ(srt.file->PacketsProvided, 2);

  // With nothing left the time is the largest possible one, so a caller that serves the earliest
  // stream first no longer picks this list.
  EXPECT_EQ(srt.list.NextFramePts(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(srt.list.ReadFramePacket(packet, true), -1);
}

// The first event of a file as libavcodec's decoder reads its sub-picture back.
spucheck::TDecodedUnit FirstUnitDrawn(const std::string& content, uint16_t codePage = 0) {
  // Draws with the default settings. The Qt application must exist already, since nothing here
  // creates it.
  TLoadedSrt srt(content, codePage);
  TSttPacket packet;
  // Without a packet there is nothing to decode; callers have to look at the decoded flag before
  // they use the picture.
  if (srt.list.ReadFramePacket(packet, true) <= 0) return {};
  return spucheck::DecodeUnit(packet.data, 720, 576, srt.palette);
}

// Only got is checked for having been decoded, so the caller must have made sure of want. The
// pixels are compared inside EXPECT_TRUE to keep a failure from printing whole pictures.
void ExpectSamePicture(const spucheck::TDecodedUnit& got, const spucheck::TDecodedUnit& want) {
  ASSERT_TRUE(got.decoded) << got.error;
  EXPECT_EQ(got.x, want.x);
  EXPECT_EQ(got.y, want.y);
  EXPECT_EQ(got.width, want.width);
  EXPECT_EQ(got.height, want.height);
  EXPECT_TRUE(got.pixels == want.pixels);
}

// Latin-1, Windows-1252 and UTF-16 files are drawn exactly like the same text in UTF-8; text drawn
// with replacement marks would differ.
TEST(SubRipPackets, EveryEncodingIsDrawnLikeItsText) {
  EnsureGuiApplication();
  const std::string timing = "1\n00:00:01,000 --> 00:00:02,000\n";
  const spucheck::TDecodedUnit cafe = FirstUnitDrawn(timing + "Caf\xc3\xa9 cr\xc3\xa8me\n");
  const spucheck::TDecodedUnit heart = FirstUnitDrawn(timing + "\xe2\x82\xac 5, c\xc5\x93ur\n");
  ASSERT_TRUE(cafe.decoded && heart.decoded) << cafe.error << heart.error;
  // Shows that the comparison can fail at all: text with replacement characters must give another
  // picture than the accented letters. Without this, a font that drew both alike would let every
  // check below pass.
  const spucheck::TDecodedUnit marks = FirstUnitDrawn(timing + "Caf\xef\xbf\xbd cr\xef\xbf\xbdme\n");
  ASSERT_TRUE(marks.decoded) << marks.error;
  EXPECT_FALSE(marks.width == cafe.width && marks.pixels == cafe.pixels);

  ExpectSamePicture(FirstUnitDrawn(timing + "Caf\xe9 cr\xe8me\n"), cafe);
  ExpectSamePicture(FirstUnitDrawn(timing + "\x80 5, c\x9cur\n"), heart);
  ExpectSamePicture(FirstUnitDrawn(timing + "\x80 5, c\x9cur\n", 1252), heart);
  const std::u16string wide = u"\uFEFF1\r\n00:00:01,000 --> 00:00:02,000\r\n\u20AC 5, c\u0153ur\r\n";
  ExpectSamePicture(FirstUnitDrawn(std::string(reinterpret_cast<const char*>(wide.data()), wide.size() * 2)), heart);
}

TEST(SubRipPackets, UnicodeFilesTakeTheirDirectionFromTheText) {
  if (subtitlefonts::PinnedFamily().isEmpty()) GTEST_SKIP() << "DejaVu Sans missing (fonts-dejavu-core)";
  // The full stop at the end is what reveals the direction: it has none of its own, so it lands
  // left of the words in a right-to-left line and right of them in a left-to-right one.
  const QString hebrew = QStringLiteral(u"\u05E9\u05DC\u05D5\u05DD \u05E2\u05D5\u05DC\u05DD.");
  const std::string timing = "1\r\n00:00:01,000 --> 00:00:02,000\r\n";
  const std::string utf8 = timing + hebrew.toStdString() + "\r\n";
  const std::u16string utf16 = u"\uFEFF" + QString::fromStdString(utf8).toStdU16String();
  // A byte-order mark outweighs the chosen Western code page, so that case counts as Unicode too.
  // The last case reaches the same picture another way: its bytes are not Unicode, and the
  // right-to-left direction goes with code page 1255.
  const struct {
    const char* name;
    std::string content;
    uint16_t codePage;
    bool unicode;
  } cases[] = {
      {"UTF-8 without a code page", utf8, 0, true},
      {"UTF-8 with a byte-order mark and a Western code page", "\xEF\xBB\xBF" + utf8, 1252, true},
      {"UTF-16 with a byte-order mark", std::string(reinterpret_cast<const char*>(utf16.data()), utf16.size() * 2), 0, true},
      {"code page 65001", utf8, 65001, true},
      {"the Hebrew single-byte code page", timing + "\xF9\xEC\xE5\xED \xF2\xE5\xEC\xED.\r\n", 1255, false},
  };
  const subtitlefonts::TGlyphMask expected = subtitlefonts::QtRendering(hebrew, Qt::RightToLeft, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TLoadedSrt srt(c.content, c.codePage);
    // Changing the font after loading is early enough, because text is drawn only when its packet
    // is read.
    srt.file->Font.typeface = subtitlefonts::PinnedFamily();
    EXPECT_EQ(srt.file->IsUnicodeText(), c.unicode);
    TSttPacket packet;
    ASSERT_GT(srt.list.ReadFramePacket(packet, true), 0);
    const auto decoded = spucheck::DecodeUnit(packet.data, 720, 576, srt.palette);
    ASSERT_TRUE(decoded.decoded) << decoded.error;
    // Compares the text pixels alone, cut to their bounds, so neither the outline nor the position
    // in the picture matters.
    EXPECT_EQ(subtitlefonts::CropValue(decoded.pixels, decoded.width, decoded.height, decoded.width, 2), expected);
  }
  TLoadedSrt western("1\n00:00:01,000 --> 00:00:02,000\nCaf\xe9.\n");
  EXPECT_FALSE(western.file->IsUnicodeText());
}

// The text (value 2) of a decoded picture, one mask per line: lines are told apart by the pixel
// rows without text between them.
std::vector<subtitlefonts::TGlyphMask> TextLines(const spucheck::TDecodedUnit& unit) {
  auto rowHasText = [&](int y) {
    const auto row = unit.pixels.begin() + ptrdiff_t(y) * unit.width;
    return std::find(row, row + unit.width, uint8_t(2)) != row + unit.width;
  };
  std::vector<subtitlefonts::TGlyphMask> lines;
  // The loop has no step of its own: an empty row moves y on by one, a band of text moves it to
  // the first empty row below. Lines whose pixels touch would count as one, and a line with an
  // empty row running right through it as two.
  for (int y = 0; y < unit.height;) {
    if (!rowHasText(y)) {
      ++y;
      continue;
    }
    const int top = y;
    while (y < unit.height && rowHasText(y)) ++y;
    const std::vector<uint8_t> band(unit.pixels.begin() + ptrdiff_t(top) * unit.width,
                                    unit.pixels.begin() + ptrdiff_t(y) * unit.width);
    lines.push_back(subtitlefonts::CropValue(band, unit.width, y - top, unit.width, 2));
  }
  return lines;
}

// Letters whose code shares its low byte with a blank, "-" or "." (Cyrillic "Р", the ideograph
// "中", the full-width "Ｎ") are letters: lines break between words, at ideographic spaces, and
// text without spaces is cut without a hyphen.
TEST(SubRipPackets, WordsOfEveryScriptStayWhole) {
  const QString latin = subtitlefonts::PinnedFamily(), cjk = subtitlefonts::CjkFamily();
  if (latin.isEmpty() || cjk.isEmpty()) GTEST_SKIP() << "fonts-dejavu-core or fonts-wqy-microhei missing";
  // The shared low bytes: "Р" is U+0420 and a blank 20, "中" is U+4E2D and "-" 2D, "Ｎ" is U+FF2E
  // and "." 2E. The Chinese text of 32 characters is expected as 17 and 15 with no hyphen between,
  // and the space at which a line breaks is not drawn on either line.
  const struct {
    const char* name;
    QString text;
    int lineBreak;
    QString family;
    QStringList lines;
  } cases[] = {
      {"Cyrillic words", QStringLiteral(u"ГОРОД друзьями очень ГОРОД мы ПРОГРАММУ вместе МИР ПЕРЕДАЧУ"), 47, latin,
       {QStringLiteral(u"ГОРОД друзьями очень ГОРОД мы"), QStringLiteral(u"ПРОГРАММУ вместе МИР ПЕРЕДАЧУ")}},
      {"Chinese without spaces", QStringLiteral(u"中文字幕测试中国电视台新闻节目今天天气很好我们一起去公园散步吧中"), 20, cjk,
       {QStringLiteral(u"中文字幕测试中国电视台新闻节目今天"), QStringLiteral(u"天气很好我们一起去公园散步吧中")}},
      {"full-width words and ideographic spaces", QStringLiteral(u"ＮＨＫ　ニュース　ＴＯＤＡＹ　ＮＥＷＳ　ＯＮＬＩＮＥ"), 20,
       cjk, {QStringLiteral(u"ＮＨＫ　ニュース　ＴＯＤＡＹ"), QStringLiteral(u"ＮＥＷＳ　ＯＮＬＩＮＥ")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TLoadedSrt srt("1\n00:00:01,000 --> 00:00:02,000\n" + c.text.toStdString() + "\n");
    srt.file->Font.typeface = c.family;
    srt.file->LineBreak = c.lineBreak;
    TSttPacket packet;
    EXPECT_GT(srt.list.ReadFramePacket(packet, true), 0);
    const auto decoded = spucheck::DecodeUnit(packet.data, 720, 576, srt.palette);
    EXPECT_TRUE(decoded.decoded) << decoded.error;
    const std::vector<subtitlefonts::TGlyphMask> drawn = TextLines(decoded);
    // Also keeps the loop below from indexing past the lines that were found. A fatal assertion
    // would end the whole test here.
    if (drawn.size() != size_t(c.lines.size())) {  // the next case still runs
      ADD_FAILURE() << drawn.size() << " lines drawn";
      continue;
    }
    for (qsizetype i = 0; i < c.lines.size(); ++i)
      EXPECT_TRUE(drawn[size_t(i)] == subtitlefonts::QtRendering(c.lines[i], Qt::LeftToRight, 0, c.family))
          << c.lines[i].toStdString();
    EXPECT_EQ(Warnings(srt.log), std::vector<std::string>{});
  }
}

TEST(SubRipPackets, WhatCannotFitIsCutWithAWarning) {
  if (subtitlefonts::PinnedFamily().isEmpty()) GTEST_SKIP() << "DejaVu Sans missing (fonts-dejavu-core)";
  // A busy line fits once wrapped; a font too large for the picture cannot; 14 lines of bars make
  // a unit beyond a player's buffer and lose lines from their end.
  std::string bars;
  // Narrow strokes side by side change colour all along each row, which run-length coding packs
  // badly; 14 rows of 47 push the unit past the size limit.
  for (int i = 0; i < 14; ++i) bars += std::string(47, '|') + "\n";
  TLoadedSrt srt("1\n00:00:01,000 --> 00:00:02,000\nminimum minimum minimum minimum minimum minimum\n\n"
                 "2\n00:00:03,000 --> 00:00:04,000\n" + bars + "\n");
  srt.file->Font.typeface = subtitlefonts::PinnedFamily();
  TSttPacket packet;
  ASSERT_GT(srt.list.ReadFramePacket(packet, true), 0);
  EXPECT_EQ(Warnings(srt.log), std::vector<std::string>{});

  ASSERT_GT(srt.list.ReadFramePacket(packet, true), 0);
  EXPECT_LE(packet.data.size(), MaxPlayableSubPictureUnit);
  ASSERT_EQ(Warnings(srt.log).size(), 1u);
  // The number of dropped lines is left open, since it depends on how the font is drawn.
  EXPECT_EQ(Warnings(srt.log)[0].rfind("Subtitle at 00:00:03.000 of film.srt: its last ", 0), 0u) << Warnings(srt.log)[0];
  const auto decoded = spucheck::DecodeUnit(packet.data, 720, 576, srt.palette);
  ASSERT_TRUE(decoded.decoded) << decoded.error;
  EXPECT_GT(decoded.height, 300);  // most of the lines are kept

  TLoadedSrt huge("1\n00:00:01,000 --> 00:00:02,000\nWWW WWW\n");
  huge.file->Font.typeface = subtitlefonts::PinnedFamily();
  huge.file->Font.size = 200;
  // A packet still comes out although part of the text is lost: a subtitle that does not fit is
  // cut, not skipped.
  ASSERT_GT(huge.list.ReadFramePacket(packet, true), 0);
  EXPECT_EQ(Warnings(huge.log), std::vector<std::string>{"Subtitle at 00:00:01.000 of film.srt does not fit in the "
                                                          "sub-picture even wrapped shorter: part of its text is cut"});
}

TEST(SubRipPackets, DiscardedStreamIsNotRendered) {
  EnsureGuiApplication();
  TLoadedSrt srt("1\n00:00:01,000 --> 00:00:02,000\nHidden\n");
  srt.file->SetDiscardStreamsText(QStringLiteral("1"));
  const int paletteBefore = srt.palette.Count();
  TSttPacket packet;
  // 0 means that an event was used up without giving a packet, unlike the -1 at the end of the
  // list; a caller has to go on reading after 0.
  EXPECT_EQ(srt.list.ReadFramePacket(packet, true), 0);
  EXPECT_TRUE(packet.data.empty());
  EXPECT_EQ(srt.file->PacketsProvided, 0);
  // Text that is never drawn must not take up palette entries that other subtitles could use.
  EXPECT_EQ(srt.palette.Count(), paletteBefore);
  EXPECT_EQ(srt.list.ReadFramePacket(packet, true), -1);
}

TEST(SttFile, SettingsCopyAndLanguages) {
  TTempDir dir;
  WriteTextFile(dir / "a.srt", "1\n00:00:01,000 --> 00:00:02,000\nText\n");
  // Built without a frame list: it still finds out the kind and counts the entries, but has
  // nowhere to put frames.
  TSttFile shell;
  shell.SetFileName(QString::fromStdString((dir / "a.srt").string()));
  EXPECT_EQ(shell.Kind(), TSttKind::SubRip);
  EXPECT_EQ(shell.EntryCount(), 1);
  // Only the two-letter language survives, in lower case and without the region.
  shell.SetStreamLanguage(0, QStringLiteral("FR-ca"));
  EXPECT_EQ(shell.GetStreamLanguage(0), QStringLiteral("fr"));
  shell.Font.size = 30;
  shell.CodePage = 1252;
  shell.RelativePosition = 80;
  shell.SetDiscardStreamsText(QStringLiteral("0"));

  TSttFrameList frames;
  TSttFile title(&frames);
  // Takes over file name and settings without reading the file; the frames appear in the list only
  // through the explicit Load.
  title.Assign(shell);
  EXPECT_EQ(frames.Count(), 0);  // a title's file is read when the title set is prepared
  EXPECT_EQ(title.Load(), 1);
  EXPECT_EQ(frames.Count(), 1);
  EXPECT_EQ(title.GetStreamLanguage(0), QStringLiteral("fr"));
  EXPECT_EQ(title.Font.size, 30);
  EXPECT_EQ(title.CodePage, 1252);
  EXPECT_EQ(title.RelativePosition, 80);
  EXPECT_EQ(title.DiscardStreamsText(), QStringLiteral("0"));

  // An unusable code clears the language; the "fr" from before must not stay.
  shell.SetStreamLanguage(0, QStringLiteral("x"));
  EXPECT_EQ(shell.GetStreamLanguage(0), QString());
  // This file was never written, so the kind and the stream count of the earlier file must both be
  // gone.
  shell.SetFileName(QString::fromStdString((dir / "a.txt").string()));
  EXPECT_EQ(shell.Kind(), TSttKind::None);
  EXPECT_EQ(shell.StreamCount(), 0);
}

}  // namespace
