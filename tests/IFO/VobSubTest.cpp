// VobSub pairs made here from our own sub-picture units: two interleaved streams, a unit spread over
// packs with another stream's pack between them, read back in time order byte for byte and listed
// by ffprobe; damaged ".sub" and ".idx" files.

#include "IFO/subtitles/U_Subtitles.h"

#include "Common/U_Exceptions.h"
#include "SpuDecoder.h"
#include "VobSubPair.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using testsupport::RunCommand;
using testsupport::TTempDir;
using testsupport::WriteTextFile;
using namespace vobsubfixture;

struct TLogLine {
  TSeverity severity;
  std::string text;
};

// The callback keeps a reference to the vector, so the vector must still exist whenever a message
// is logged. The text is formatted at once because the arguments arrive as a span that does not
// own them.
TLogEvent Recorder(std::vector<TLogLine>& lines) {
  return [&lines](const void*, TSeverity severity, std::string_view fmt, std::span<const TFormatArg> args) {
    lines.push_back({severity, FormatOrRaw(fmt, args)});
  };
}

// Stands in for an output stream where a test needs only a known index to look for in the packets.
class TStreamLink : public ISttOutputStream {
public:
  explicit TStreamLink(int32_t index) : m_index(index) {}
  int32_t Index() const override { return m_index; }
  int64_t StartTime() const override { return 0; }

private:
  int32_t m_index;
};

// Takes one pair through the whole path: name the file, prepare the list, take over the palette,
// link the streams, then read until nothing is left. The events of the pair are already in time
// order, so they serve as the expected sequence.
TEST(VobSub, InterleavedStreamsReadInTimeOrderByteForByte) {
  TVobSubPair pair;
  MakeInterleavedPair(pair);
  // A first pack holds at most 2019 bytes of a unit. If this unit fitted in one pack, the test
  // would no longer cover a unit split around another stream's pack.
  ASSERT_EQ(pair.events[2].unit.size() > 2100, true);

  TDVDPalette titlePalette;
  titlePalette.AddColor(0x000000);
  titlePalette.AddColor(0xFFFFFF);
  TSttList list(&titlePalette);
  std::vector<TLogLine> log;
  list.OnLog = Recorder(log);
  TSttFile* file = list.AddFile(nullptr);
  file->SetFileName(QString::fromStdString(pair.IdxPath()));
  EXPECT_EQ(file->Kind(), TSttKind::VobSub);
  // The .idx was named, yet the file reports the .sub half as its name.
  EXPECT_EQ(file->FileName(), QString::fromStdString(pair.SubPath()));
  ASSERT_TRUE(list.PrepareAll());
  EXPECT_EQ(file->EntryCount(), 5);
  EXPECT_EQ(file->StreamCount(), 2);
  EXPECT_EQ(file->GetStreamLanguage(0), QStringLiteral("en"));
  EXPECT_EQ(file->GetStreamLanguage(1), QStringLiteral("fr"));
  EXPECT_EQ(file->VobSubWidth(), 720);
  EXPECT_EQ(file->VobSubHeight(), 576);
  // Starts at the opposite of the expected answer, so a call that leaves it untouched is noticed.
  bool pal = false;
  EXPECT_TRUE(list.FirstVobSubIsPal(pal));
  EXPECT_TRUE(pal);

  // The title palette held two colours and has 16 after this call. The comparison below stops at
  // four because the fixture added only four of its own.
  file->LoadPaletteInto(titlePalette);
  EXPECT_EQ(titlePalette.Count(), 16);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(titlePalette.GetColor(i), pair.palette.GetColor(i)) << i;

  // The output indices 1 and 2 differ from the subtitle stream numbers 0 and 1, so a packet
  // carrying the wrong kind of number fails the check.
  TStreamLink en(1), fr(2);
  file->SetStreamAvStream(0, &en);
  file->SetStreamAvStream(1, &fr);
  for (const TEvent& expected : pair.events) {
    SCOPED_TRACE(expected.ms);
    // Asked before the read, this gives the time of the event about to be delivered, in 90 kHz
    // ticks: 3000 ms is 270000.
    EXPECT_EQ(list.NextFramePts(), expected.ms * 90);
    TSttPacket packet;
    // The return value is the size of the whole unit. For the event at 3 s, that means the
    // payloads of two packs joined, with the French pack between them left out.
    ASSERT_EQ(list.ReadFramePacket(packet, true), int(expected.unit.size()));
    EXPECT_EQ(packet.pts, expected.ms * 90);
    // Shown until the unit's own stop command, as the dvdsub decoder reads it.
    const auto decoded = spucheck::DecodeUnit(expected.unit, 720, 576, pair.palette);
    ASSERT_TRUE(decoded.decoded) << decoded.error;
    EXPECT_EQ(packet.duration / 90, int64_t(decoded.endMs));
    // Without this check, a duration of zero on both sides would pass the comparison above.
    EXPECT_GT(packet.duration, 0);
    EXPECT_EQ(packet.streamIndex, expected.stream ? 2 : 1);
    EXPECT_EQ(packet.data, expected.unit);
  }
  TSttPacket none;
  // A negative size marks the end of the list; the reading loops in other tests stop on it.
  EXPECT_EQ(list.ReadFramePacket(none, true), -1);
  EXPECT_EQ(file->PacketsProvided, 5);
  for (const auto& line : log) ADD_FAILURE() << "unexpected log line: " << line.text;
  list.CloseSubFiles();
}

TEST(VobSub, FfprobeListsTheSameEvents) {
  if (!testsupport::ToolAvailable("ffprobe")) GTEST_SKIP() << "ffprobe not installed";
  TVobSubPair pair;
  MakeInterleavedPair(pair);
  const auto result = RunCommand({"ffprobe", "-v", "error", "-show_entries", "packet=stream_index,pts", "-of", "csv=p=0",
                                  pair.IdxPath()});
  ASSERT_EQ(result.exitCode, 0) << result.output;
  // Sorting by stream makes the order between the two streams irrelevant, while the order of times
  // within one stream still counts, since equal keys keep their insertion order.
  std::multimap<int, int64_t> listed;
  std::istringstream lines(result.output);
  std::string line;
  while (std::getline(lines, line)) {
    int stream = -1;
    long long pts = -1;
    // Lines that do not hold two numbers are passed over; a missing event still shows up in the
    // comparison.
    if (std::sscanf(line.c_str(), "%d,%lld", &stream, &pts) == 2) listed.emplace(stream, pts);
  }
  // Times only: the demuxer stops gathering a unit at a pack of another stream, so its size for
  // the unit at 3 s is short.
  std::multimap<int, int64_t> expected;
  for (const TEvent& e : pair.events) expected.emplace(e.stream, e.ms);  // the vobsub demuxer counts milliseconds
  EXPECT_EQ(listed, expected) << result.output;
}

TEST(VobSub, SpuunmuxExtractsEveryUnitOfEachStream) {
  if (!testsupport::ToolAvailable("spuunmux")) GTEST_SKIP() << "spuunmux not installed";
  TVobSubPair pair;
  MakeInterleavedPair(pair);
  for (int stream = 0; stream < 2; ++stream) {
    // Each stream gets its own base name, because the picture numbers start again at 00000 and the
    // second run would otherwise overwrite the first.
    const std::string base = (pair.dir / (stream ? "fr" : "en")).string();
    const auto result = RunCommand({"spuunmux", "-F", "PAL", "-s", std::to_string(stream), "-o", base, pair.SubPath()});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    const std::string xml = testsupport::ReadWholeFile(base + ".xml");
    std::vector<std::string> starts;
    for (size_t at = xml.find("start=\""); at != std::string::npos; at = xml.find("start=\"", at + 1)) {
      // The seven characters of start=" are skipped and the next eleven taken, the length of a
      // time such as 00:00:03.20.
      starts.push_back(xml.substr(at + 7, 11));
    }
    std::vector<std::string> expected;
    for (const TEvent& e : pair.events) {
      if (e.stream != stream) continue;
      char text[16];
      // The tool's times end in hundredths of a second, so 3200 ms becomes 00:00:03.20.
      std::snprintf(text, sizeof text, "00:00:%02d.%02d", int(e.ms / 1000), int(e.ms % 1000 / 10));
      expected.push_back(text);
    }
    EXPECT_EQ(starts, expected) << xml;
    for (size_t i = 0; i < expected.size(); ++i) {
      char png[32];
      std::snprintf(png, sizeof png, "%05zu.png", i);
      EXPECT_TRUE(std::filesystem::exists(base + png)) << base + png;
    }
  }
}

TEST(VobSub, DiscardStreamsTextDiscardsTheSecondStream) {
  TVobSubPair pair;
  MakeInterleavedPair(pair);
  TDVDPalette titlePalette;
  TSttList list(&titlePalette);
  TSttFile* file = list.AddFile(nullptr);
  file->SetFileName(QString::fromStdString(pair.IdxPath()));
  // The digits are read from the right: in "10" the 0 belongs to stream 0, which is kept, and the
  // 1 to stream 1, which is discarded.
  file->SetDiscardStreamsText(QStringLiteral("10"));
  ASSERT_TRUE(list.PrepareAll());
  EXPECT_FALSE(file->GetDiscardStream(0));
  EXPECT_TRUE(file->GetDiscardStream(1));
  EXPECT_EQ(file->DiscardStreamsText(), QStringLiteral("10"));
  std::vector<int64_t> kept;
  TSttPacket packet;
  int size;
  // Only a negative size ends the loop. A size of zero is a step that delivered no unit, so it
  // must not stop the reading or be counted as kept.
  while ((size = list.ReadFramePacket(packet, true)) >= 0) {
    if (size > 0) kept.push_back(packet.pts / 90);
  }
  EXPECT_EQ(kept, (std::vector<int64_t>{1000, 3000, 6000}));
}

// Each case damages a fresh pair and expects reading to carry on past the loss, with the reason in
// the first log line.
TEST(VobSub, DamagedSubFilesSkipTheUnitWithAWarning) {
  struct TCase {
    const char* name;
    std::function<void(std::vector<uint8_t>& sub)> damage;
    std::string expected;  // part of the warning
  };
  // Offsets are those of the first pack: 18 and 19 hold the PES length, 29 the high byte of the
  // unit size. A length of 0x0F00 or more exceeds the 2048-byte pack, a length of 4 is less than
  // the 9 bytes before the unit data, and a size from 0xF000 is at least 61440. Cutting after four
  // packs removes the second half of event 2 and all of event 4.
  const TCase cases[] = {
      {"bad pack start code", [](auto& sub) { sub[0] = 0x47; }, "no MPEG-2 pack header"},
      {"PES length beyond the pack", [](auto& sub) { sub[18] = 0x0F; }, "packet length overruns the pack"},
      {"PES header longer than the packet", [](auto& sub) { sub[18] = 0, sub[19] = 4; }, "header longer than the packet"},
      // The English unit at 3 s loses its second pack (after the French pack between them).
      {"unit cut by the end of the file", [](auto& sub) { sub.resize(PackSize * 4); }, "cut by the end of the file"},
      {"unit size too large for a player", [](auto& sub) { sub[29] = 0xF0; }, "larger than the 53220 bytes"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TVobSubPair pair;
  MakeInterleavedPair(pair);
    std::string bytes = testsupport::ReadWholeFile(pair.SubPath());
    std::vector<uint8_t> sub(bytes.begin(), bytes.end());
    c.damage(sub);
    // The temporary stream closes at the end of this statement, so the damaged bytes are on disk
    // before the list opens the file.
    std::ofstream(pair.SubPath(), std::ios::binary).write(reinterpret_cast<const char*>(sub.data()), std::streamsize(sub.size()));

    TDVDPalette titlePalette;
    TSttList list(&titlePalette);
    std::vector<TLogLine> log;
    list.OnLog = Recorder(log);
    TSttFile* file = list.AddFile(nullptr);
    file->SetFileName(QString::fromStdString(pair.IdxPath()));
    ASSERT_TRUE(list.PrepareAll());
    int skipped = 0, read = 0;
    TSttPacket packet;
    int size;
    while ((size = list.ReadFramePacket(packet, true)) >= 0) (size > 0 ? read : skipped)++;
    // At least one, not exactly one: the shortened file loses two events. The sum below makes sure
    // that each of the five is either read or skipped.
    EXPECT_GE(skipped, 1);
    EXPECT_EQ(read + skipped, 5);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0].severity, TSeverity::EVT_WARNING);
    EXPECT_NE(log[0].text.find(c.expected), std::string::npos) << log[0].text;
  }
}

// A wrong index position is treated more strictly than a damaged pack: the read throws instead of
// skipping the unit.
TEST(VobSub, PackOfAnotherStreamAtTheIndexedPositionStopsWithAPlainError) {
  TVobSubPair pair;
  MakeInterleavedPair(pair);
  std::string idx = testsupport::ReadWholeFile(pair.IdxPath());
  // The French event at 1.5 s points at the English pack at offset 0.
  const auto at = idx.find("timestamp: 00:00:01:500, filepos: 000000800");
  ASSERT_NE(at, std::string::npos);
  idx.replace(at, 43, "timestamp: 00:00:01:500, filepos: 000000000");
  WriteTextFile(pair.IdxPath(), idx);
  TDVDPalette titlePalette;
  TSttList list(&titlePalette);
  TSttFile* file = list.AddFile(nullptr);
  file->SetFileName(QString::fromStdString(pair.IdxPath()));
  ASSERT_TRUE(list.PrepareAll());
  TSttPacket packet;
  // The first event is untouched and must still be read; the second call meets the changed
  // position.
  EXPECT_GT(list.ReadFramePacket(packet, true), 0);
  // The assertion type is caught first, so that it fails the test even if it is also an EOrvError.
  try {
    list.ReadFramePacket(packet, true);
    ADD_FAILURE() << "no error";
  } catch (const EOrvAssertion& e) {
    ADD_FAILURE() << "an assertion: " << e.what();
  } catch (const EOrvError& e) {
    EXPECT_EQ(std::string(e.what()), "The subtitle file " + pair.SubPath() +
                                         " does not match its index: the unit at offset 0 (0x0) has stream id 0x20 "
                                         "where the index names 0x21");
  }
}

// These cases look at what naming a file does by itself, before any unit is read.
TEST(VobSub, IndexFileProblems) {
  // A malformed palette loses this subtitle file only, with a warning.
  {
    TVobSubPair pair;
  MakeInterleavedPair(pair);
    std::string idx = testsupport::ReadWholeFile(pair.IdxPath());
    // Nine characters of "palette: " and three entries of eight, each six digits with a comma and
    // a space, lead to the fourth colour. The warning counts from one and calls it #4.
    const auto at = idx.find("palette: ") + 9 + 8 * 3;
    idx.replace(at, 6, "zz00zz");
    WriteTextFile(pair.IdxPath(), idx);
    std::vector<TLogLine> log;
    TSttFile shell;
    shell.OnLog = Recorder(log);
    shell.SetFileName(QString::fromStdString(pair.IdxPath()));
    // After the failed load the object is empty but usable: no kind, no streams and no palette.
    EXPECT_EQ(shell.Kind(), TSttKind::None);
    EXPECT_EQ(shell.StreamCount(), 0);
    EXPECT_FALSE(shell.HasVobSubPalette());
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].severity, TSeverity::EVT_WARNING);
    EXPECT_NE(log[0].text.find("subtitle file loading error: [Malformed palette colour #4"), std::string::npos)
        << log[0].text;
  }
  // A missing ".sub" half.
  {
    TVobSubPair pair;
  MakeInterleavedPair(pair);
    std::filesystem::remove(pair.SubPath());
    std::vector<TLogLine> log;
    TSttFile shell;
    shell.OnLog = Recorder(log);
    shell.SetFileName(QString::fromStdString(pair.IdxPath()));
    EXPECT_EQ(shell.Kind(), TSttKind::None);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].severity, TSeverity::EVT_ERROR);
    // The whole text is compared, so it depends on the fixture's default name "movie".
    EXPECT_EQ(log[0].text, "subtitle file (movie.sub or .idx) is missing");
  }
  // The other half found by its upper-case extension.
  {
    TTempDir dir;
    WriteTextFile(dir / "UP.IDX", "size: 720x576\nid: en, index: 0\ntimestamp: 00:00:01:000, filepos: 000000000\n");
    // One pack of zero bytes is enough here, since the checks concern only the names and the entry
    // parsed from the index.
    WriteTextFile(dir / "UP.SUB", std::string(PackSize, '\0'));
    TSttFile shell;
    shell.SetFileName(QString::fromStdString((dir / "UP.IDX").string()));
    EXPECT_EQ(shell.Kind(), TSttKind::VobSub);
    EXPECT_EQ(shell.FileName(), QString::fromStdString((dir / "UP.SUB").string()));
    EXPECT_EQ(shell.EntryCount(), 1);
  }
  // NTSC size, an event before any "id" line, a position that is not hexadecimal.
  {
    // Here the .sub is named and the .idx has to be found from it, the reverse of the cases above.
    TTempDir dir;
    WriteTextFile(dir / "n.sub", std::string(PackSize, '\0'));
    WriteTextFile(dir / "n.idx",
                  "size: 720x480\n"
                  "timestamp: 00:00:02:000, filepos: 000000000\n"
                  "id: de, index: 3\n"
                  "timestamp: 00:00:01:000, filepos: xyz\n"
                  "timestamp: 00:00:03:000, filepos: 000000800\n");
    TDVDPalette palette;
    TSttList list(&palette);
    TSttFile* file = list.AddFile(nullptr);
    file->SetFileName(QString::fromStdString((dir / "n.sub").string()));
    // Starts as true because a height of 480 must turn it to false.
    bool pal = true;
    EXPECT_TRUE(list.FirstVobSubIsPal(pal));
    EXPECT_FALSE(pal);
    // Of the three timestamps, the one with position xyz is dropped; the other two remain.
    EXPECT_EQ(file->EntryCount(), 2);
    EXPECT_EQ(file->StreamCount(), 2);
    // Streams are numbered by appearance, so "index: 3" is the second stream here.
    EXPECT_EQ(file->GetStreamLanguage(1), QStringLiteral("de"));
    ASSERT_EQ(list.Frames().Count(), 2);
    // The event before the first "id" line falls to stream 0, giving 0x20. The later one keeps the
    // index from its "id" line: 0x20 + 3 = 0x23.
    EXPECT_EQ(list.Frames().At(0)->StreamId, 0x20);
    EXPECT_EQ(list.Frames().At(1)->StreamId, 0x23);
  }
}

// Two files in one list may differ in palette, which costs a warning, but not in picture height,
// which makes PrepareAll fail.
TEST(VobSub, MixedHeightsAndDifferentPalettes) {
  TVobSubPair first;
  MakeInterleavedPair(first);
  TVobSubPair second;
  MakeInterleavedPair(second);
  std::string idx = testsupport::ReadWholeFile(second.IdxPath());
  // Only the first colour changes, and the 15 characters are replaced by as many.
  idx.replace(idx.find("palette: 000000"), 15, "palette: 101010");
  WriteTextFile(second.IdxPath(), idx);

  TDVDPalette palette;
  TSttList list(&palette);
  std::vector<TLogLine> log;
  list.OnLog = Recorder(log);
  list.AddFile(nullptr)->SetFileName(QString::fromStdString(first.IdxPath()));
  list.AddFile(nullptr)->SetFileName(QString::fromStdString(second.IdxPath()));
  EXPECT_TRUE(list.PrepareAll());
  // One warning for the pair of files, and all ten events stay in the list.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].text.find("differs from"), std::string::npos) << log[0].text;
  EXPECT_EQ(list.Frames().Count(), 10);

  idx.replace(idx.find("size: 720x576"), 13, "size: 720x480");
  WriteTextFile(second.IdxPath(), idx);
  // A new list loads both files again from disk, so that the changed size line is read. The
  // altered palette is still in the second index.
  TSttList mixed(&palette);
  mixed.AddFile(nullptr)->SetFileName(QString::fromStdString(first.IdxPath()));
  mixed.AddFile(nullptr)->SetFileName(QString::fromStdString(second.IdxPath()));
  EXPECT_FALSE(mixed.PrepareAll());
}

}  // namespace
