// The lengths a converted title states (program chain and cells, read by libdvdread) and its
// navigation packs' VOBU times against the pictures the VOB really shows (decoded by ffprobe).

#include "ConversionFixtures.h"

#include <gtest/gtest.h>

#include <dvdread/dvd_reader.h>
#include <dvdread/ifo_read.h>
#include <dvdread/nav_read.h>

#include <QJsonArray>
#include <QJsonDocument>

#include <cmath>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using testsupport::TTempDir;

// A BCD playback time in seconds (the frame count at 25 or 30 per second).
double Seconds(const dvd_time_t& t) {
  const auto bcd = [](uint8_t v) { return (v >> 4) * 10 + (v & 0x0F); };
  const double rate = (t.frame_u >> 6) == 1 ? 25.0 : 30.0;
  return bcd(t.hour) * 3600.0 + bcd(t.minute) * 60.0 + bcd(t.second) + bcd(t.frame_u & 0x3F) / rate;
}

// What the VOB shows: its pictures with their repeated fields, at the standard's picture rate.
double DisplayedSeconds(const fs::path& vob, double pictureSeconds, int& pictures) {
  const auto r = testsupport::RunCommand({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                          "frame=repeat_pict", "-of", "json", vob.string()});
  int64_t fields = 0;
  pictures = 0;
  for (const auto& f : QJsonDocument::fromJson(QByteArray::fromStdString(r.output)).object()["frames"].toArray()) {
    fields += 2 + f.toObject()["repeat_pict"].toInt();
    ++pictures;
  }
  return double(fields) / 2 * pictureSeconds;
}

struct TVobuTimes {
  uint32_t start, end;
  uint8_t cell;
};

// The PCI start and end times of every navigation pack, in file order.
std::vector<TVobuTimes> NavTimes(const fs::path& vob) {
  std::vector<TVobuTimes> times;
  std::ifstream in(vob, std::ios::binary);
  std::vector<unsigned char> sector(2048);
  while (in.read(reinterpret_cast<char*>(sector.data()), 2048)) {
    // A navigation pack: pack header, system header, then the PCI packet (stream 0xBF, substream 0).
    if (sector[0x26] != 0 || sector[0x27] != 0 || sector[0x28] != 1 || sector[0x29] != 0xBF || sector[0x2C] != 0)
      continue;
    pci_t pci;
    dsi_t dsi;
    navRead_PCI(&pci, &sector[0x2D]);
    navRead_DSI(&dsi, &sector[0x407]);
    times.push_back({pci.pci_gi.vobu_s_ptm, pci.pci_gi.vobu_e_ptm, dsi.dsi_gi.vobu_c_idn});
  }
  return times;
}

struct TTimesCase {
  const char* name;
  std::string rate;
  double seconds;
  bool pal;
};

void PrintTo(const TTimesCase& c, std::ostream* os) { *os << c.name; }

class TitleTimes : public ::testing::TestWithParam<TTimesCase> {};

TEST_P(TitleTimes, ProgramChainAndCellsLastAsLongAsTheirPictures) {
  const TTimesCase& c = GetParam();
  TTempDir dir;
  const fs::path source = dir / "clip.avi";
  testsupport::GenerateWithFfmpeg({"-f", "lavfi", "-i",
                                   "testsrc=size=160x120:rate=" + c.rate + ":duration=" + std::to_string(c.seconds),
                                   "-f", "lavfi", "-i", "sine=sample_rate=48000:duration=" + std::to_string(c.seconds),
                                   "-c:v", "mpeg4", "-q:v", "4", "-c:a", "libmp3lame", source.string()});
  convtest::TLogCapture log;
  ASSERT_TRUE(convtest::ConvertAsOneTitle(source, dir.path(), log)) << log.All();
  const fs::path vob = dir / "VIDEO_TS" / "VTS_01_1.VOB";
  const double picture = c.pal ? 1.0 / 25 : 1001.0 / 30000;
  int pictures = 0;
  const double shown = DisplayedSeconds(vob, picture, pictures);
  ASSERT_GT(pictures, 0);

  dvd_reader_t* reader = DVDOpen(dir.path().c_str());
  ASSERT_NE(reader, nullptr);
  ifo_handle_t* ifo = ifoOpen(reader, 1);
  ASSERT_NE(ifo, nullptr);
  ASSERT_TRUE(ifo->vts_pgcit && ifo->vts_pgcit->nr_of_pgci_srp > 0);
  const pgc_t* pgc = ifo->vts_pgcit->pgci_srp[0].pgc;
  double cells = 0;
  for (int i = 0; i < pgc->nr_of_cells; ++i) cells += Seconds(pgc->cell_playback[i].playback_time);
  const double title = Seconds(pgc->playback_time);
  ifoClose(ifo);
  DVDClose(reader);
  EXPECT_NEAR(title, shown, picture) << pictures << " pictures";
  EXPECT_NEAR(cells, shown, picture) << pictures << " pictures";

  // Each VOBU ends where the next one of its cell starts; the last ends with the pictures.
  const std::vector<TVobuTimes> nav = NavTimes(vob);
  ASSERT_FALSE(nav.empty());
  for (size_t i = 1; i < nav.size(); ++i) {
    if (nav[i].cell != nav[i - 1].cell) continue;
    EXPECT_EQ(nav[i - 1].end, nav[i].start) << "VOBU " << i - 1;
  }
  EXPECT_NEAR((nav.back().end - nav.front().start) / 90000.0, shown, picture);
}

INSTANTIATE_TEST_SUITE_P(Standards, TitleTimes,
                         ::testing::Values(TTimesCase{"Pal", "25", 8.0, true},
                                           TTimesCase{"Ntsc", "30", 8.0, false},
                                           TTimesCase{"NtscHalfSecond", "30", 0.52, false},
                                           TTimesCase{"Film", "24000/1001", 8.0, false}),
                         [](const ::testing::TestParamInfo<TTimesCase>& info) { return std::string(info.param.name); });

}  // namespace
