// A clip with a SubRip file and a VobSub pair beside it, made into a DVD folder by the real program
// run unattended; lsdvd, libdvdread, ffprobe and spuunmux read the sub-picture streams back. Styled
// SubRip text (a clip of its own, and a saved project adding a Hebrew file) is checked on the
// pictures spuunmux extracts.

#include "SpuDecoder.h"
#include "SubtitleFonts.h"
#include "VobSubPair.h"

#include "IFO/subtitles/U_SubtitleMap.h"
#include "app/project/U_ProjectFiles.h"

#include "platform/TRegistryStore.h"
#include "support/JobSettings.h"
#include "support/TestSupport.h"

#include <dvdread/dvd_reader.h>
#include <dvdread/ifo_read.h>
#include <dvdread/nav_read.h>
#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QImage>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace vobsubfixture;
using testsupport::RunCommand;

using TTimesByStream = std::map<int, std::vector<int64_t>>;  // sub-stream id -> milliseconds

// The events of the attached files. "film.idx" comes first in the folder, so its streams "en" and
// "fr" become 0x20 and 0x21; the SubRip file, in the default subtitle language "de", becomes 0x22.
const TTimesByStream kExpectedStarts = {{0x20, {1000, 2500}}, {0x21, {1500, 2700}}, {0x22, {500, 2000}}};
const TTimesByStream kExpectedDurations = {{0x20, {1200, 1000}}, {0x21, {800, 600}}, {0x22, {900, 1200}}};
const std::map<int, std::vector<int>> kVobSubRows = {{0x20, {6, 20}}, {0x21, {4, 8}}};
const char* const kSubRip =
    "1\n00:00:00,500 --> 00:00:01,400\nFirst line\n\n"
    "2\n00:00:02,000 --> 00:00:03,200\nSecond line\nand more\n";

// Registry store, runtime and data folders of the program under test, all in `home`.
void UsePrivateEnvironment(const testsupport::TTempDir& home) {
  for (const char* folder : {"registry", "runtime", "data"}) std::filesystem::create_directories(home / folder);
  std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all);
  setenv("MOVRANA_REGISTRY_DIR", (home / "registry").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (home / "runtime").c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
}

// Each pack of the VOB that starts a sub-picture unit: its sector, sub-stream id, system clock and PTS.
struct TSubPack {
  int64_t sector;
  int subId;
  int64_t scr;
  int64_t pts;
};

// Each VOBU as libdvdread reads its navigation pack.
struct TVobu {
  int64_t sector;
  int64_t start;  // presentation time, 90 kHz
  uint32_t spSync[32];
};

void ScanVob(const std::filesystem::path& vob, std::vector<TSubPack>& packs, std::vector<TVobu>& vobus) {
  std::string bytes = testsupport::ReadWholeFile(vob);
  auto at = [&](size_t i) { return uint64_t(uint8_t(bytes[i])); };
  for (size_t pack = 0; pack + PackSize <= bytes.size(); pack += PackSize) {
    if (at(pack + 3) != 0xBA) continue;
    if (at(pack + 17) == 0xBB && at(pack + 41) == 0xBF) {  // system header, then PCI and DSI packets
      pci_t pci;
      dsi_t dsi;
      navRead_PCI(&pci, reinterpret_cast<unsigned char*>(&bytes[pack + 45]));
      navRead_DSI(&dsi, reinterpret_cast<unsigned char*>(&bytes[pack + 1031]));
      TVobu vobu{int64_t(dsi.dsi_gi.nv_pck_lbn), int64_t(pci.pci_gi.vobu_s_ptm), {}};
      for (int i = 0; i < 32; ++i) vobu.spSync[i] = dsi.synci.sp_synca[i];
      vobus.push_back(vobu);
      continue;
    }
    const int64_t scr = int64_t(((at(pack + 4) & 0x38) << 27) | ((at(pack + 4) & 0x03) << 28) | (at(pack + 5) << 20) |
                                ((at(pack + 6) & 0xF8) << 12) | ((at(pack + 6) & 0x03) << 13) | (at(pack + 7) << 5) |
                                (at(pack + 8) >> 3));
    const size_t pes = pack + 14 + (at(pack + 13) & 7);
    if (at(pes + 3) != 0xBD || (at(pes + 7) & 0x80) == 0) continue;
    const int subId = int(at(pes + 9 + at(pes + 8)));
    if (subId < 0x20 || subId > 0x3F) continue;
    const int64_t pts = int64_t(((at(pes + 9) & 0x0E) << 29) | (at(pes + 10) << 22) | ((at(pes + 11) & 0xFE) << 14) |
                                (at(pes + 12) << 7) | (at(pes + 13) >> 1));
    packs.push_back({int64_t(pack / PackSize), subId, scr, pts});
  }
}

// The first and last rows of a picture with a pixel that is not fully transparent (-1 when none).
std::pair<int, int> VisibleRows(const QImage& picture) {
  int top = -1, bottom = -1;
  for (int y = 0; y < picture.height(); ++y) {
    for (int x = 0; x < picture.width(); ++x) {
      if (qAlpha(picture.pixel(x, y)) == 0) continue;
      if (top < 0) top = y;
      bottom = y;
      break;
    }
  }
  return {top, bottom};
}

int64_t ClockTextToMs(const std::string& text) {  // "hh:mm:ss.cc"
  int h = 0, m = 0, s = 0, cs = 0;
  if (std::sscanf(text.c_str(), "%d:%d:%d.%d", &h, &m, &s, &cs) != 4) return -1;
  return ((int64_t(h) * 60 + m) * 60 + s) * 1000 + cs * 10;
}

struct TCase {
  const char* standard;  // "PAL" or "NTSC", which the height of the VobSub pictures sets
  const char* video;     // lavfi source of the clip
  int height;
};

void PrintTo(const TCase& c, std::ostream* out) { *out << c.standard; }

class SubtitleJob : public testing::TestWithParam<TCase> {};

TEST_P(SubtitleJob, SubRipAndVobSubBesideTheClipReachTheDvd) {
  for (const char* tool : {"lsdvd", "ffprobe", "spuunmux", "timeout"})
    if (!testsupport::ToolAvailable(tool)) GTEST_SKIP() << tool << " missing";
  const TCase& c = GetParam();
  testsupport::TTempDir home;
  UsePrivateEnvironment(home);
  const std::filesystem::path working = home / "work";
  {
    testsupport::WriteUnattendedJobSettings(working);
    TRegistryKey settings(TRegistryScope::Machine);
    ASSERT_TRUE(settings.OpenKey("Software\\orv\\Movrana\\settings", true));
    ASSERT_TRUE(settings.WriteString("Stt_default_language", "de"));
  }

  // The pair's folder holds the clip: "film.idx"/"film.sub" and "film.srt" are attached to "film.avi".
  TVobSubPair pair;
  pair.name = "film";
  pair.height = c.height;
  pair.palette.AddColor(0x000000);
  pair.palette.AddColor(0xFFFFFF);
  pair.palette.AddColor(0x0000FF);
  pair.palette.AddColor(0x00FF00);
  pair.events = {
      {0, 1000, BuildUnit(pair.palette, 1200, 6, 0)},
      {1, 1500, BuildUnit(pair.palette, 800, 4, 1)},
      {0, 2500, BuildUnit(pair.palette, 1000, 20, 2)},  // two packs, the French one between them
      {1, 2700, BuildUnit(pair.palette, 600, 8, 3)},
  };
  pair.Write({{0, 0}, {1, 0}, {2, 0}, {3, 0}, {2, 1}});
  testsupport::WriteTextFile(pair.dir / "film.srt", kSubRip);
  const std::filesystem::path clip = pair.dir / "film.avi";
  testsupport::GenerateWithFfmpeg({"-f", "lavfi", "-i", c.video, "-f", "lavfi", "-i",
                                   "sine=frequency=440:sample_rate=48000:duration=4", "-aspect", "4:3", "-c:v",
                                   "mpeg4", "-c:a", "libmp3lame", clip.string()});

  const testsupport::TCommandResult run = RunCommand(
      {"timeout", "120", (testsupport::BinaryDir() / "movrana").string(), "-file", clip.string(), "-auto", "TRUE",
       "-close"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  {
    TRegistryKey state(TRegistryScope::Machine);
    ASSERT_TRUE(state.OpenKeyReadOnly("Software\\orv\\Movrana"));
    ASSERT_EQ(state.ReadString("Completion_Status").value_or(""), "ok");
  }
  const std::filesystem::path dvd = working / "film";
  const std::filesystem::path vob = dvd / "VIDEO_TS" / "VTS_01_1.VOB";
  ASSERT_TRUE(std::filesystem::is_regular_file(vob));

  // Languages and stream ids as a player lists them.
  const auto listing = RunCommand({"lsdvd", "-v", "-s", dvd.string()});
  std::vector<std::string> subtitles;
  const std::regex line(R"(Subtitle: (\d+), Language: (\w\w) .*Stream id: (0x\w+))");
  for (std::sregex_iterator it(listing.output.begin(), listing.output.end(), line), end; it != end; ++it)
    subtitles.push_back((*it)[1].str() + " " + (*it)[2].str() + " " + (*it)[3].str());
  EXPECT_EQ(subtitles, (std::vector<std::string>{"01 en 0x20", "02 fr 0x21", "03 de 0x22"})) << listing.output;
  EXPECT_NE(listing.output.find(std::string("Format: ") + c.standard), std::string::npos) << listing.output;

  // The program chain offers each stream under its own number.
  if (dvd_reader_t* reader = DVDOpen(dvd.c_str())) {
    if (ifo_handle_t* ifo = ifoOpen(reader, 1)) {
      EXPECT_EQ(ifo->vtsi_mat->nr_of_vts_subp_streams, 3);
      ASSERT_TRUE(ifo->vts_pgcit != nullptr && ifo->vts_pgcit->nr_of_pgci_srp > 0);
      const pgc_t* pgc = ifo->vts_pgcit->pgci_srp[0].pgc;
      for (uint32_t i = 0; i < 32; ++i) {
        const uint32_t control = pgc->subp_control[i];
        if (i < 3) {
          EXPECT_TRUE(control & 0x80000000u) << i;
          EXPECT_EQ((control >> 24) & 0x1F, i) << i;
        } else {
          EXPECT_FALSE(control & 0x80000000u) << i;
        }
      }
      // The VobSub palette (black, white, red, green) in the program chain, as Y, Cr, Cb.
      const uint32_t ycrcb[4] = {0x108080, 0xEB8080, 0x51F05A, 0x912236};
      for (int i = 0; i < 4; ++i) {
        for (int shift : {16, 8, 0})
          EXPECT_NEAR(int(pgc->palette[i] >> shift & 0xFF), int(ycrcb[i] >> shift & 0xFF), 1) << i << " " << shift;
      }
      ifoClose(ifo);
    } else {
      ADD_FAILURE() << "libdvdread cannot open VTS_01_0.IFO";
    }
    DVDClose(reader);
  } else {
    ADD_FAILURE() << "libdvdread cannot open " << dvd;
  }

  // Sub-picture packets at their events' times, counted from the first picture shown.
  const auto probe = RunCommand({"ffprobe", "-v", "error", "-show_entries",
                                 "stream=index,id,codec_name:packet=stream_index,pts_time", "-of", "csv", vob.string()});
  ASSERT_EQ(probe.exitCode, 0) << probe.output;
  std::map<int, int> streamIds;  // ffprobe's index -> sub-stream id
  std::map<int, std::vector<double>> times;
  int videoIndex = -1;
  std::istringstream lines(probe.output);
  for (std::string row; std::getline(lines, row);) {
    int index = -1;
    char codec[32] = {};
    unsigned id = 0;
    double time = 0;
    if (std::sscanf(row.c_str(), "stream,%d,%31[^,],0x%x", &index, codec, &id) == 3) {
      if (std::string(codec) == "dvd_subtitle") streamIds[index] = int(id);
      if (std::string(codec) == "mpeg2video") videoIndex = index;
    } else if (std::sscanf(row.c_str(), "packet,%d,%lf", &index, &time) == 2) {
      times[index].push_back(time);
    }
  }
  ASSERT_GE(videoIndex, 0) << probe.output;
  ASSERT_FALSE(times[videoIndex].empty());
  const double firstPicture = *std::min_element(times[videoIndex].begin(), times[videoIndex].end());
  TTimesByStream starts;
  for (const auto& [index, id] : streamIds)
    for (double time : times[index]) starts[id].push_back(std::llround((time - firstPicture) * 1000));
  EXPECT_EQ(starts, kExpectedStarts);

  // Every unit reaches the player before it is due.
  std::vector<TSubPack> packs;
  std::vector<TVobu> vobus;
  ScanVob(vob, packs, vobus);
  EXPECT_EQ(packs.size(), 6u);
  for (const TSubPack& p : packs) EXPECT_LT(p.scr, p.pts) << std::hex << p.subId << std::dec << " at " << p.pts;

  // spuunmux takes every unit of each stream out as a picture, shown and hidden at its times.
  std::map<int, std::vector<int64_t>> durations;  // sub-stream id -> 90 kHz
  for (int stream = 0; stream < 3; ++stream) {
    SCOPED_TRACE(stream);
    const std::string base = (home / ("sp" + std::to_string(stream))).string();
    const auto result = RunCommand({"spuunmux", "-F", c.standard, "-s", std::to_string(stream), "-o", base, vob.string()});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    const std::string xml = testsupport::ReadWholeFile(base + ".xml");
    const std::regex unit(R"#(image="([^"]+)" start="([^"]+)" end="([^"]+)")#");
    std::vector<int64_t> shown, hidden;
    std::vector<QImage> pictures;
    for (std::sregex_iterator it(xml.begin(), xml.end(), unit), end; it != end; ++it) {
      const QImage picture(QString::fromStdString((*it)[1].str()));
      ASSERT_FALSE(picture.isNull()) << (*it)[1].str();
      pictures.push_back(picture);
      shown.push_back(ClockTextToMs((*it)[2].str()));
      hidden.push_back(ClockTextToMs((*it)[3].str()));
    }
    const int id = 0x20 + stream;
    EXPECT_EQ(shown, kExpectedStarts.at(id)) << xml;
    ASSERT_EQ(hidden.size(), shown.size()) << xml;
    for (size_t i = 0; i < hidden.size(); ++i) {
      // The stop delay counts in 1024/90000 s ticks, whole frames: within two frames of the event's end.
      EXPECT_NEAR(double(hidden[i]), double(shown[i] + kExpectedDurations.at(id)[i]), 80.0) << xml;
      durations[id].push_back((hidden[i] - shown[i]) * 90);
    }
    // VobSub pictures as built; SubRip text drawn near the bottom of the picture.
    for (size_t i = 0; i < pictures.size(); ++i) {
      const auto [top, bottom] = VisibleRows(pictures[i]);
      if (id != 0x22) {
        EXPECT_EQ(pictures[i].width(), 720);
        EXPECT_EQ(pictures[i].height(), kVobSubRows.at(id)[i]);
        EXPECT_EQ(top, 0);
        EXPECT_EQ(bottom, pictures[i].height() - 1);
      } else {
        EXPECT_GE(top, pictures[i].height() * 3 / 4);
        EXPECT_GT(bottom, top);
      }
    }
  }

  // A VOBU that starts while a unit is shown points back at the VOBU holding that unit's start, so a
  // player starting there shows it; otherwise it points nowhere. (Starts and ends within 100 ms of
  // the VOBU's start are left out: which VOBU carries them is a matter of packing.)
  ASSERT_GE(vobus.size(), 6u);
  int shownAcross = 0;
  for (const TVobu& vobu : vobus) {
    for (int stream = 0; stream < 3; ++stream) {
      SCOPED_TRACE(testing::Message() << "VOBU at sector " << vobu.sector << ", stream " << stream);
      const uint32_t sync = vobu.spSync[stream];
      bool near = false;
      const TSubPack* active = nullptr;
      size_t unit = 0;
      for (const TSubPack& p : packs) {
        if (p.subId != 0x20 + stream) continue;
        ASSERT_LT(unit, durations[p.subId].size());
        const int64_t end = p.pts + durations[p.subId][unit++];
        if (std::abs(p.pts - vobu.start) < 9000 || std::abs(end - vobu.start) < 9000) near = true;
        if (p.pts < vobu.start && vobu.start < end) active = &p;
      }
      if (near) continue;
      if (!active) {
        EXPECT_EQ(sync & 0x80000000u, 0u) << std::hex << sync;
        continue;
      }
      ++shownAcross;
      ASSERT_NE(sync & 0x80000000u, 0u) << std::hex << sync;
      const int64_t target = vobu.sector - int64_t(sync & 0x7FFFFFFFu);
      int64_t holder = -1;  // the VOBU whose packs include the unit's first
      for (const TVobu& v : vobus)
        if (v.sector <= active->sector) holder = v.sector;
      EXPECT_EQ(target, holder);
    }
  }
  EXPECT_GE(shownAcross, 4);
}

// ---------------------------------------------------------------------------------------------
// Styled SubRip text

// An italic phrase and a red word; then two lines too long for one line each.
const char* const kStyledSubRip =
    "1\n00:00:00,500 --> 00:00:01,800\n<i>Italic words</i> and a <font color=\"#ff0000\">red</font> word\n\n"
    "2\n00:00:02,000 --> 00:00:03,500\n"
    "This first long line of the second subtitle runs well past the break and wraps\n"
    "The second long line of this subtitle also runs past the line break and wraps\n";
const QString kStyledFirstPlain = QStringLiteral("Italic words and a red word");

// Hebrew words in code page 1255, with tags that must not be drawn.
std::string HebrewSubRip() {
  auto cp1255 = [](std::u16string_view text) {
    std::string bytes;
    for (char16_t c : text) bytes += c >= 0x05D0 && c <= 0x05EA ? char(c - 0x05D0 + 0xE0) : char(c);
    return bytes;
  };
  return "1\n00:00:01,000 --> 00:00:03,000\n<i>" + cp1255(u"\u05E9\u05DC\u05D5\u05DD") + "</i> <font color=\"#ff0000\">" +
         cp1255(u"\u05E2\u05D5\u05DC\u05DD") + "</font>\n";
}
const QString kHebrewPlain = QStringLiteral(u"\u05E9\u05DC\u05D5\u05DD \u05E2\u05D5\u05DC\u05DD");

// One line of text in a picture: the rows and columns its visible pixels span.
struct TBand {
  int top, bottom, left, right;
};

// Runs of rows with visible pixels; a run ends at the first empty row.
std::vector<TBand> TextBands(const QImage& picture) {
  std::vector<TBand> bands;
  bool inside = false;
  for (int y = 0; y < picture.height(); ++y) {
    int left = -1, right = -1;
    for (int x = 0; x < picture.width(); ++x) {
      if (qAlpha(picture.pixel(x, y)) == 0) continue;
      if (left < 0) left = x;
      right = x;
    }
    if (left < 0) {
      inside = false;
      continue;
    }
    if (!inside) bands.push_back({y, y, left, right});
    TBand& band = bands.back();
    band.bottom = y;
    band.left = std::min(band.left, left);
    band.right = std::max(band.right, right);
    inside = true;
  }
  return bands;
}

// spuunmux paints palette entry i in grey 16 x i: the DVD palette entries a picture shows.
std::set<int> PaletteEntriesShown(const QImage& picture) {
  std::set<int> entries;
  for (int y = 0; y < picture.height(); ++y)
    for (int x = 0; x < picture.width(); ++x)
      if (qAlpha(picture.pixel(x, y)) != 0) entries.insert(qRed(picture.pixel(x, y)) / 16);
  return entries;
}

// The pictures of one sub-picture stream of the VOB, painted with the grey index palette.
std::vector<QImage> ExtractPictures(const std::filesystem::path& vob, int stream, const std::filesystem::path& work) {
  const std::filesystem::path palette = work / "index.rgb";
  std::string lines;
  for (int i = 0; i < 16; ++i) {
    char line[8];
    std::snprintf(line, sizeof line, "%02x%02x%02x\n", i * 16, i * 16, i * 16);
    lines += line;
  }
  testsupport::WriteTextFile(palette, lines);
  const std::string base = (work / ("styled" + std::to_string(stream))).string();
  const auto result =
      RunCommand({"spuunmux", "-F", "PAL", "-s", std::to_string(stream), "-p", palette.string(), "-o", base, vob.string()});
  EXPECT_EQ(result.exitCode, 0) << result.output;
  const std::string xml = testsupport::ReadWholeFile(base + ".xml");
  std::vector<QImage> pictures;
  const std::regex unit(R"#(image="([^"]+)")#");
  for (std::sregex_iterator it(xml.begin(), xml.end(), unit), end; it != end; ++it)
    pictures.emplace_back(QString::fromStdString((*it)[1].str()));
  return pictures;
}

// The program chain's palette as Y, Cr, Cb.
std::vector<uint32_t> TitlePalette(const std::filesystem::path& dvd) {
  std::vector<uint32_t> palette;
  if (dvd_reader_t* reader = DVDOpen(dvd.c_str())) {
    if (ifo_handle_t* ifo = ifoOpen(reader, 1)) {
      if (ifo->vts_pgcit && ifo->vts_pgcit->nr_of_pgci_srp > 0) {
        const pgc_t* pgc = ifo->vts_pgcit->pgci_srp[0].pgc;
        for (int i = 0; i < 16; ++i) palette.push_back(pgc->palette[i]);
      }
      ifoClose(ifo);
    }
    DVDClose(reader);
  }
  return palette;
}

// Names of the colours the entries stand for (black, white, red), from their Y, Cr, Cb.
std::set<std::string> ColourNames(const std::set<int>& entries, const std::vector<uint32_t>& palette) {
  std::set<std::string> names;
  for (int entry : entries) {
    const uint32_t ycrcb = palette.at(size_t(entry));
    const int y = int(ycrcb >> 16 & 0xFF), cr = int(ycrcb >> 8 & 0xFF);
    names.insert(cr > 200 ? "red" : y > 200 ? "white" : y < 40 ? "black" : "other");
  }
  return names;
}

// The width the default subtitle font gives the text, as the program measures it.
int DefaultFontWidth(const QString& text) {
  subtitlefonts::EnsureGuiApplication();
  return QFontMetrics(SubtitleQFont(QStringLiteral("Arial"), 18, 0)).horizontalAdvance(text);
}

class StyledSubRipJob : public testing::Test {
protected:
  void SetUp() override {
    for (const char* tool : {"spuunmux", "timeout"})
      if (!testsupport::ToolAvailable(tool)) GTEST_SKIP() << tool << " missing";
    UsePrivateEnvironment(home);
    testsupport::WriteUnattendedJobSettings(home / "work");
    std::filesystem::create_directories(home / "clip");
    testsupport::WriteTextFile(home / "clip" / "clip.srt", kStyledSubRip);
    testsupport::GenerateWithFfmpeg({"-f", "lavfi", "-i", "testsrc=size=720x576:rate=25:duration=4", "-f", "lavfi",
                                     "-i", "sine=frequency=440:sample_rate=48000:duration=4", "-aspect", "4:3", "-c:v",
                                     "mpeg4", "-c:a", "libmp3lame", clip.string()});
  }

  // movrana -file NAME -auto TRUE -close; the title's VOB.
  std::filesystem::path Build(const std::filesystem::path& file, const std::string& dvdName) {
    const auto run = RunCommand({"timeout", "120", (testsupport::BinaryDir() / "movrana").string(), "-file",
                                 file.string(), "-auto", "TRUE", "-close"});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    dvd = home / "work" / dvdName;
    return dvd / "VIDEO_TS" / "VTS_01_1.VOB";
  }

  // The styled file's two pictures: the colours asked for, the long lines wrapped, no tag text.
  void ExpectStyledPictures(const std::filesystem::path& vob, int stream) {
    SCOPED_TRACE("styled stream " + std::to_string(stream));
    const std::vector<QImage> pictures = ExtractPictures(vob, stream, home.path());
    ASSERT_EQ(pictures.size(), 2u);
    const std::vector<uint32_t> palette = TitlePalette(dvd);
    ASSERT_EQ(palette.size(), 16u);

    const std::vector<TBand> first = TextBands(pictures[0]);
    ASSERT_EQ(first.size(), 1u);  // the tags take no room: the line stays one line
    EXPECT_EQ(ColourNames(PaletteEntriesShown(pictures[0]), palette), (std::set<std::string>{"black", "white", "red"}));
    const int width = first[0].right - first[0].left + 1;
    EXPECT_NEAR(width, DefaultFontWidth(kStyledFirstPlain), 12);
    EXPECT_NEAR((first[0].left + first[0].right) / 2, 360, 8);

    const std::vector<TBand> second = TextBands(pictures[1]);
    EXPECT_EQ(second.size(), 4u);  // two long lines, each cut in two
    EXPECT_EQ(ColourNames(PaletteEntriesShown(pictures[1]), palette), (std::set<std::string>{"black", "white"}));
    for (const TBand& band : second) {
      EXPECT_LT(band.right - band.left, 600);
      EXPECT_NEAR((band.left + band.right) / 2, 360, 10);
    }
    // The block ends at 90 % of the 572-line picture.
    ASSERT_FALSE(second.empty());
    EXPECT_LE(second.back().bottom, 515 + 8);
    EXPECT_GT(second.back().bottom, 515 - 24);
  }

  testsupport::TTempDir home;
  std::filesystem::path clip = home / "clip" / "clip.avi";
  std::filesystem::path dvd;
};

TEST_F(StyledSubRipJob, ClipWithAStyledSubRipFileBesideIt) {
  const std::filesystem::path vob = Build(clip, "clip");
  ExpectStyledPictures(vob, 0);
}

TEST_F(StyledSubRipJob, SavedProjectAddsAHebrewSecondStream) {
  const std::filesystem::path hebrew = home / "hebrew" / "words.srt";
  std::filesystem::create_directories(hebrew.parent_path());
  testsupport::WriteTextFile(hebrew, HebrewSubRip());
  {
    subtitlefonts::EnsureGuiApplication();
    TProjectFiles files;
    files.SetupFileFilters();
    files.Defaults = [] {
      TNewTitleDefaults defaults;
      defaults.Stt_Default_Font = {"Arial", 18, 0, 0xFFFFFF};  // the program's default subtitle font
      return defaults;
    };
    std::vector<std::string> names = {clip.string()};
    bool autoFlag = false;
    files.AddPendingFiles(names, autoFlag);
    ASSERT_EQ(files.Project().Count(), 1);
    TVideoSegmentstorage& title = *files.Project().Items(0);
    ASSERT_EQ(title.External_Subts.Count(), 1);  // clip.srt, attached as the clip was added
    ASSERT_TRUE(files.AttachSubtitleFile(title, hebrew.string()));
    TExternal_Subt& item = *title.External_Subts.Items(1);
    item.set_code_page(1255);
    item.set_language("he");
    ASSERT_TRUE(files.SaveProject((home / "job").string()));
  }
  const std::filesystem::path vob = Build(home / "job.Movrana", "clip");
  ExpectStyledPictures(vob, 0);

  // The Hebrew line is drawn whole in the text colour, centred, as wide as its words alone.
  const std::vector<QImage> pictures = ExtractPictures(vob, 1, home.path());
  ASSERT_EQ(pictures.size(), 1u);
  const std::vector<TBand> bands = TextBands(pictures[0]);
  ASSERT_EQ(bands.size(), 1u);
  EXPECT_NEAR(bands[0].right - bands[0].left + 1, DefaultFontWidth(kHebrewPlain), 8);
  EXPECT_NEAR((bands[0].left + bands[0].right) / 2, 360, 6);
  EXPECT_EQ(ColourNames(PaletteEntriesShown(pictures[0]), TitlePalette(dvd)), (std::set<std::string>{"black", "white"}));
  const auto listing = RunCommand({"lsdvd", "-s", dvd.string()});
  EXPECT_NE(listing.output.find("Language: he"), std::string::npos) << listing.output;
}

// The sub-picture units of one sub-stream of a VOB, each with the time of its first packet in
// milliseconds from the first picture, its bytes gathered from the packets of its stream.
struct TVobUnit {
  int64_t ms;
  std::vector<uint8_t> bytes;
};

std::vector<TVobUnit> VobUnits(const std::filesystem::path& vob, int subId) {
  const std::string bytes = testsupport::ReadWholeFile(vob);
  auto at = [&](size_t i) { return i < bytes.size() ? int64_t(uint8_t(bytes[i])) : 0; };
  auto pts = [&](size_t p) {
    return ((at(p) & 0x0E) << 29) | (at(p + 1) << 22) | ((at(p + 2) & 0xFE) << 14) | (at(p + 3) << 7) | (at(p + 4) >> 1);
  };
  std::vector<TVobUnit> units;
  size_t unitSize = 0;
  int64_t firstPicture = std::numeric_limits<int64_t>::max();
  for (size_t pack = 0; pack + PackSize <= bytes.size(); pack += PackSize) {
    const size_t pes = pack + 14 + size_t(at(pack + 13) & 7);
    const int64_t id = at(pes + 3);
    const bool hasPts = (at(pes + 7) & 0x80) != 0;
    if (id == 0xE0 && hasPts) firstPicture = std::min(firstPicture, pts(pes + 9));
    if (id != 0xBD) continue;
    const size_t payload = pes + 9 + size_t(at(pes + 8));
    const size_t end = std::min<size_t>(pes + 6 + size_t(at(pes + 4) << 8 | at(pes + 5)), pack + PackSize);
    if (at(payload) != subId || payload + 1 >= end) continue;
    if (hasPts) {
      units.push_back({pts(pes + 9), {}});
      unitSize = size_t(at(payload + 1) << 8 | at(payload + 2));
    }
    if (units.empty() || units.back().bytes.size() >= unitSize) continue;
    const size_t wanted = std::min(end - payload - 1, unitSize - units.back().bytes.size());
    units.back().bytes.insert(units.back().bytes.end(), bytes.begin() + ptrdiff_t(payload + 1),
                              bytes.begin() + ptrdiff_t(payload + 1 + wanted));
  }
  for (TVobUnit& unit : units) unit.ms = (unit.ms - firstPicture) / 90;
  return units;
}

// Widths of the text lines (value 2) of a decoded picture, top to bottom; lines are told apart by
// the pixel rows without text between them.
std::vector<int> TextLineWidths(const spucheck::TDecodedUnit& unit) {
  std::vector<int> widths;
  int left = unit.width, right = -1;
  for (int y = 0; y < unit.height; ++y) {
    bool rowHasText = false;
    for (int x = 0; x < unit.width; ++x) {
      if (unit.pixels[size_t(y) * size_t(unit.width) + size_t(x)] != 2) continue;
      rowHasText = true;
      left = std::min(left, x);
      right = std::max(right, x);
    }
    if (rowHasText || right < 0) continue;
    widths.push_back(right - left + 1);
    left = unit.width;
    right = -1;
  }
  if (right >= 0) widths.push_back(right - left + 1);
  return widths;
}

// Two speakers written as two entries with one start, and three more: as a player shows the disc
// (the unit last due, until its end), all their lines are seen from their start to their end.
TEST(SubRipJob, EntriesWithOneStartAreAllShownForTheirWholeTime) {
  if (!testsupport::ToolAvailable("timeout")) GTEST_SKIP() << "timeout missing";
  testsupport::TTempDir home;
  UsePrivateEnvironment(home);
  testsupport::WriteUnattendedJobSettings(home / "work");
  std::filesystem::create_directories(home / "clip");
  testsupport::WriteTextFile(home / "clip" / "clip.srt",
                             "1\n00:00:00,500 --> 00:00:01,500\nUpper speaker\n\n"
                             "2\n00:00:00,500 --> 00:00:02,000\nLower speaker says more\n\n"
                             "3\n00:00:02,500 --> 00:00:03,500\nOne\n\n"
                             "4\n00:00:02,500 --> 00:00:03,000\nTwo of them\n\n"
                             "5\n00:00:02,500 --> 00:00:03,500\nThe third of them\n");
  const std::filesystem::path clip = home / "clip" / "clip.avi";
  testsupport::GenerateWithFfmpeg({"-f", "lavfi", "-i", "testsrc=size=720x576:rate=25:duration=4", "-f", "lavfi",
                                   "-i", "sine=frequency=440:sample_rate=48000:duration=4", "-aspect", "4:3", "-c:v",
                                   "mpeg4", "-c:a", "libmp3lame", clip.string()});
  const auto run = RunCommand({"timeout", "120", (testsupport::BinaryDir() / "movrana").string(), "-file",
                               clip.string(), "-auto", "TRUE", "-close"});
  ASSERT_EQ(run.exitCode, 0) << run.output;

  const std::vector<TVobUnit> units = VobUnits(home / "work" / "clip" / "VIDEO_TS" / "VTS_01_1.VOB", 0x20);
  TDVDPalette palette;
  std::vector<spucheck::TDecodedUnit> decoded;
  for (const TVobUnit& unit : units) {
    decoded.push_back(spucheck::DecodeUnit(unit.bytes, 720, 576, palette));
    ASSERT_TRUE(decoded.back().decoded) << decoded.back().error;
  }
  // The lines a player shows at a time: those of the last unit due by then, while it lasts.
  auto shownAt = [&](int64_t ms) {
    for (size_t i = units.size(); i-- > 0;) {
      if (units[i].ms + decoded[i].startMs > ms) continue;
      return ms < units[i].ms + decoded[i].endMs ? TextLineWidths(decoded[i]) : std::vector<int>{};
    }
    return std::vector<int>{};
  };
  const struct {
    std::vector<int64_t> times;
    std::vector<QString> lines;
  } groups[] = {
      {{520, 1250, 1960}, {QStringLiteral("Upper speaker"), QStringLiteral("Lower speaker says more")}},
      {{2520, 2990, 3460},
       {QStringLiteral("One"), QStringLiteral("Two of them"), QStringLiteral("The third of them")}},
  };
  for (const auto& group : groups) {
    for (int64_t ms : group.times) {
      SCOPED_TRACE("at " + std::to_string(ms) + " ms");
      const std::vector<int> widths = shownAt(ms);
      ASSERT_EQ(widths.size(), group.lines.size());
      for (size_t i = 0; i < widths.size(); ++i)
        EXPECT_NEAR(widths[i], DefaultFontWidth(group.lines[i]), 12) << group.lines[i].toStdString();
    }
  }
  EXPECT_TRUE(shownAt(2200).empty());
  EXPECT_TRUE(shownAt(3700).empty());
}

// A SubRip file beside sources of every container: the demuxer's own streams are left alone (MP4
// and MOV), and subtitle tracks inside the source (MKV tracks, a VOB's sub-pictures) are not carried,
// so the file beside it is the one selectable stream 0x20.
struct TSourceCase {
  const char* name;
  const char* file;
  std::vector<std::string> makeArguments;  // ffmpeg arguments after the clip's two lavfi inputs
  int tracksInside;                        // subtitle tracks the source holds
};

void PrintTo(const TSourceCase& c, std::ostream* out) { *out << c.name; }

class SubRipBesideSource : public testing::TestWithParam<TSourceCase> {};

TEST_P(SubRipBesideSource, IsTheOneSelectableSubPictureStream) {
  for (const char* tool : {"lsdvd", "ffprobe", "timeout"})
    if (!testsupport::ToolAvailable(tool)) GTEST_SKIP() << tool << " missing";
  const TSourceCase& c = GetParam();
  testsupport::TTempDir home;
  UsePrivateEnvironment(home);
  const std::filesystem::path working = home / "work";
  {
    testsupport::WriteUnattendedJobSettings(working);
    TRegistryKey settings(TRegistryScope::Machine);
    ASSERT_TRUE(settings.OpenKey("Software\\orv\\Movrana\\settings", true));
    ASSERT_TRUE(settings.WriteString("Stt_default_language", "de"));
  }
  const std::filesystem::path folder = home / "clip";
  std::filesystem::create_directories(folder);
  testsupport::WriteTextFile(folder / "inside1.srt", "1\n00:00:00,200 --> 00:00:01,000\nInside one\n");
  testsupport::WriteTextFile(folder / "inside2.srt", "1\n00:00:01,200 --> 00:00:02,000\nInside two\n");
  std::vector<std::string> make = {"-f", "lavfi", "-i", "testsrc=size=720x576:rate=25:duration=3", "-f", "lavfi",
                                   "-i", "sine=frequency=440:sample_rate=48000:duration=3"};
  // A VobSub pair gives the VOB its sub-pictures (one unit of stream "en").
  TVobSubPair pair;
  pair.palette.AddColor(0x000000);
  pair.palette.AddColor(0xFFFFFF);
  pair.events = {{0, 500, BuildUnit(pair.palette, 800, 4, 0)}};
  pair.Write({{0, 0}});
  for (const std::string& argument : c.makeArguments) {
    if (argument.ends_with(".srt"))
      make.push_back((folder / argument).string());
    else if (argument == "movie.idx")
      make.push_back(pair.IdxPath());
    else
      make.push_back(argument);
  }
  const std::filesystem::path clip = folder / c.file;
  make.insert(make.end(), {"-aspect", "4:3", clip.string()});
  testsupport::GenerateWithFfmpeg(make);
  const auto types = RunCommand({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0",
                                 clip.string()});
  int tracks = 0;
  for (size_t at = types.output.find("subtitle"); at != std::string::npos; at = types.output.find("subtitle", at + 1))
    ++tracks;
  ASSERT_EQ(tracks, c.tracksInside) << types.output;
  testsupport::WriteTextFile(clip.parent_path() / (clip.stem().string() + ".srt"), kSubRip);

  const testsupport::TCommandResult run = RunCommand(
      {"timeout", "120", (testsupport::BinaryDir() / "movrana").string(), "-auto", "TRUE", "-close", clip.string()});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  {
    TRegistryKey state(TRegistryScope::Machine);
    ASSERT_TRUE(state.OpenKeyReadOnly("Software\\orv\\Movrana"));
    ASSERT_EQ(state.ReadString("Completion_Status").value_or(""), "ok");
  }
  const std::filesystem::path dvd = working / clip.stem();
  const std::filesystem::path vob = dvd / "VIDEO_TS" / "VTS_01_1.VOB";
  ASSERT_TRUE(std::filesystem::is_regular_file(vob));

  const auto listing = RunCommand({"lsdvd", "-v", "-s", dvd.string()});
  std::vector<std::string> subtitles;
  const std::regex line(R"(Subtitle: (\d+), Language: (\w\w) .*Stream id: (0x\w+))");
  for (std::sregex_iterator it(listing.output.begin(), listing.output.end(), line), end; it != end; ++it)
    subtitles.push_back((*it)[1].str() + " " + (*it)[2].str() + " " + (*it)[3].str());
  EXPECT_EQ(subtitles, (std::vector<std::string>{"01 de 0x20"})) << listing.output;

  dvd_reader_t* reader = DVDOpen(dvd.c_str());
  ASSERT_NE(reader, nullptr);
  if (ifo_handle_t* ifo = ifoOpen(reader, 1)) {
    EXPECT_EQ(ifo->vtsi_mat->nr_of_vts_subp_streams, 1);
    if (ifo->vts_pgcit != nullptr && ifo->vts_pgcit->nr_of_pgci_srp > 0) {
      const pgc_t* pgc = ifo->vts_pgcit->pgci_srp[0].pgc;
      EXPECT_TRUE(pgc->subp_control[0] & 0x80000000u);
      EXPECT_EQ((pgc->subp_control[0] >> 24) & 0x1F, 0u);
      EXPECT_FALSE(pgc->subp_control[1] & 0x80000000u);
    } else {
      ADD_FAILURE() << "no program chain";
    }
    ifoClose(ifo);
  } else {
    ADD_FAILURE() << "libdvdread cannot open VTS_01_0.IFO";
  }
  DVDClose(reader);

  // The VOB holds the file's two units in stream 0x20 and no other sub-picture stream.
  const auto probe = RunCommand({"ffprobe", "-v", "error", "-show_entries", "stream=index,id,codec_name:packet=stream_index",
                                 "-of", "csv", vob.string()});
  ASSERT_EQ(probe.exitCode, 0) << probe.output;
  std::map<int, unsigned> subIds;
  std::map<int, int> packets;
  std::istringstream rows(probe.output);
  for (std::string row; std::getline(rows, row);) {
    int index = -1;
    char codec[32] = {};
    unsigned id = 0;
    if (std::sscanf(row.c_str(), "stream,%d,%31[^,],0x%x", &index, codec, &id) == 3) {
      if (std::string(codec) == "dvd_subtitle") subIds[index] = id;
    } else if (std::sscanf(row.c_str(), "packet,%d", &index) == 1) {
      ++packets[index];
    }
  }
  ASSERT_EQ(subIds.size(), 1u) << probe.output;
  EXPECT_EQ(subIds.begin()->second, 0x20u);
  EXPECT_EQ(packets[subIds.begin()->first], 2);
}

INSTANTIATE_TEST_SUITE_P(
    Containers, SubRipBesideSource,
    testing::Values(TSourceCase{"Mp4", "film.mp4", {"-c:v", "mpeg4", "-c:a", "aac"}, 0},
                    TSourceCase{"Mov", "film.mov", {"-c:v", "mpeg4", "-c:a", "aac"}, 0},
                    TSourceCase{"MkvWithTwoSubRipTracks",
                                "film.mkv",
                                {"-i", "inside1.srt", "-i", "inside2.srt", "-map", "0:v", "-map", "1:a", "-map", "2:s",
                                 "-map", "3:s", "-c:v", "mpeg4", "-c:a", "libmp3lame", "-c:s", "srt",
                                 "-metadata:s:s:0", "language=eng", "-metadata:s:s:1", "language=fre"},
                                2},
                    TSourceCase{"VobWithSubPictures",
                                "film.vob",
                                {"-i", "movie.idx", "-map", "0:v", "-map", "1:a", "-map", "2:s:0", "-c:v",
                                 "mpeg2video", "-c:a", "ac3", "-c:s", "copy", "-f", "vob"},
                                1}),
    [](const testing::TestParamInfo<TSourceCase>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Standards, SubtitleJob,
                         testing::Values(TCase{"PAL", "testsrc=size=720x576:rate=25:duration=4", 576},
                                         TCase{"NTSC", "testsrc=size=720x480:rate=30000/1001:duration=4", 480}),
                         [](const testing::TestParamInfo<TCase>& info) { return std::string(info.param.standard); });

}  // namespace
