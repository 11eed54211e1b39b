// The disc menu: its VOB as ffprobe, the navigation packs and a frame grab see it, and whole discs
// made by the driver with a menu, read by libdvdread, lsdvd and dvdunauthor and played with
// libdvdnav from first play through the menu's buttons into the titles.

#include "ConversionFixtures.h"
#include "IFO/mux/U_DVDMux_50.h"
#include "IFO/files/U_IFO.h"
#include "IFO/menus/U_Menu_50.h"
#include "conversion/U_AvConverter.h"
#include "conversion/U_DiscJob.h"
#include "conversion/U_Encoder_50.h"

#include "../IFO/DiscCheck.h"
#include "../IFO/NavPackCheck.h"
#include "Common/U_Format.h"
#include "Common/U_Exceptions.h"

#include <dvdread/nav_read.h>
#include <dvdread/nav_types.h>

#include <QFontInfo>
#include <QGuiApplication>

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>

namespace fs = std::filesystem;
using convtest::TLogCapture;
using testsupport::TTempDir;

namespace {

// Text can be measured and drawn only while a QGuiApplication exists. It is created once and kept
// static. Qt holds on to argc and argv by reference, so these are static too and outlive the call.
void EnsureGuiApplication() {
  if (QCoreApplication::instance()) return;
  static int argc = 1;
  static char name[] = "test_conversion";
  static char* argv[] = {name, nullptr};
  static QGuiApplication app(argc, argv);
}

// Text measured with DejaVu Sans (fonts-dejavu-core), so that layouts do not depend on what else is
// installed.
void PinFonts(TDVD_Menu_collection& menu) {
  // Must come before the fonts are set, since the tests may run in any order and this can be the
  // first use of Qt.
  EnsureGuiApplication();
  menu.SetItemsFont(TFont{"DejaVu Sans", 18, true, false, false, false, 0xFFFFFF});
  menu.SetTitleFont(TFont{"DejaVu Sans", 22, true, false, true, false, 0xFFFFFF});
}

QStringList Titles(int n) {
  QStringList names;
  for (int i = 1; i <= n; ++i) names << QString("Title %1").arg(i);
  return names;
}

std::vector<uint8_t> Bytes(const fs::path& file) {
  const std::string s = testsupport::ReadWholeFile(file);
  return {s.begin(), s.end()};
}

// ffprobe's picture types of the first video stream, in display order.
std::string PictureTypes(const fs::path& file) {
  // The output has one letter per picture with separators between; keeping just I, P and B leaves
  // a string whose index is the picture number.
  const auto r = testsupport::RunCommand(
      {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "frame=pict_type", "-of", "csv=p=0", file.string()});
  std::string types;
  for (char c : r.output)
    if (c == 'I' || c == 'P' || c == 'B') types += c;
  return types;
}

// The fields hold the codes as stored, not their meaning: aspect code 2 is 4:3 and 3 is 16:9, rate
// code 3 is 25 and 4 is 30000/1001 pictures per second.
struct TSequenceHeader {
  int width = 0, height = 0, aspectCode = 0, rateCode = 0;
  int64_t bitRate = 0;  // bit/s, from the 18 low bits (the extension's bits are 0 at these rates)
};

// Every sequence header, closed-GOP flag and sequence end code of an MPEG stream's raw bytes.
struct TVideoScan {
  std::vector<TSequenceHeader> sequences;
  int groups = 0, closedGroups = 0, endCodes = 0;
};

// Looks for the start code prefix 00 00 01 at each byte position, without unpacking the VOB. The
// bound is written as i + 12 < size because size - 12 would wrap around for a short buffer; it
// also keeps the reads up to p[6] inside.
TVideoScan ScanVideo(const std::vector<uint8_t>& b) {
  TVideoScan scan;
  for (size_t i = 0; i + 12 < b.size(); ++i) {
    if (b[i] != 0 || b[i + 1] != 0 || b[i + 2] != 1) continue;
    const uint8_t* p = &b[i + 4];
    if (b[i + 3] == 0xB3) {
      TSequenceHeader h;
      // Width and height take 12 bits each and share the middle byte. 720x576 is stored as 2D 02
      // 40: 0x2D0 is 720 and 0x240 is 576.
      h.width = p[0] << 4 | p[1] >> 4;
      h.height = (p[1] & 15) << 8 | p[2];
      h.aspectCode = p[3] >> 4;
      h.rateCode = p[3] & 15;
      // The rate counts units of 400 bit/s. For 8716000 the field is 21790, split as 21 << 10, 71
      // << 2 and 2.
      h.bitRate = int64_t(p[4] << 10 | p[5] << 2 | p[6] >> 6) * 400;
      scan.sequences.push_back(h);
    } else if (b[i + 3] == 0xB8) {
      ++scan.groups;
      // The closed flag follows the 25 bits of the time code, which puts it at 0x40 in the fourth
      // byte.
      scan.closedGroups += (p[3] & 0x40) != 0;
    } else if (b[i + 3] == 0xB7) {
      ++scan.endCodes;
    }
  }
  return scan;
}

// Joins the 33 bits of a time stamp, stored as 3, 8, 7, 8 and 7 bits with marker bits between
// them. For 10800 the last two parts are 84 and 48: 84 * 128 + 48. Callers must check the PTS flag
// first, otherwise these bytes mean something else.
int64_t PesPts(const uint8_t* pes) {
  const uint8_t* t = pes + 9;
  return int64_t(t[0] >> 1 & 7) << 30 | int64_t(t[1]) << 22 | int64_t(t[2] >> 1) << 15 | int64_t(t[3]) << 7 | t[4] >> 1;
}

// By VOB id: the first picture's PTS, the highlight units' PTS and the navigation packs' PCI.
struct TPackScan {
  std::map<int, int64_t> firstVideoPts;
  std::map<int, std::vector<int64_t>> highlightPts;  // sub-picture stream 0x20, units' first packs
  std::map<int, std::vector<pci_t>> navByVob;
};

// Walks the file sector by sector. A pack does not say which VOB it belongs to, so the id from the
// last navigation pack applies until the next one. The buffer is not const because the libdvdread
// readers take a plain pointer.
TPackScan ScanPacks(std::vector<uint8_t>& b) {
  TPackScan scan;
  int vob = 0;
  for (size_t s = 0; s + 2048 <= b.size(); s += 2048) {
    uint8_t* pack = &b[s];
    // A pack header without stuffing is 14 bytes long, and the first packet follows it.
    const uint8_t* pes = pack + 14;
    if (pes[3] == 0xBB) {  // navigation pack: system header, PCI, DSI
      pci_t pci;
      dsi_t dsi;
      // The PCI data begins after the 14-byte pack header, a 24-byte system header, a 6-byte
      // packet header and one substream byte: 45 or 0x2D. The DSI packet starts at 0x400 and its
      // data 7 bytes later.
      navRead_PCI(&pci, pack + 0x2D);
      navRead_DSI(&dsi, pack + 0x407);
      vob = dsi.dsi_gi.vobu_vob_idn;
      scan.navByVob[vob].push_back(pci);
      continue;
    }
    const bool hasPts = (pes[7] & 0x80) != 0;
    if (pes[3] == 0xE0 && hasPts) {
      const int64_t pts = PesPts(pes);
      // The lowest time stamp is kept, not the first in the file, because pictures may be stored
      // in another order than they are shown.
      if (!scan.firstVideoPts.count(vob) || pts < scan.firstVideoPts[vob]) scan.firstVideoPts[vob] = pts;
    }
    // Private stream 1 carries several kinds of data; the first payload byte tells them apart. The
    // payload starts at 9 plus the header length in pes[8], so at 14 when the header holds just a
    // 5-byte PTS.
    if (pes[3] == 0xBD && hasPts && pes[9 + pes[8]] == 0x20) scan.highlightPts[vob].push_back(PesPts(pes));
  }
  return scan;
}

// Both buffers must have the same length, which the caller asserts. Identical pictures would
// divide by zero, so they get 99.
double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  const double mse = sum / double(a.size());
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Makes a menu's VOB alone, with the real multiplexer.
struct TMenuVob {
  // The folder is declared first so that it is removed last, after the members that may still
  // refer to files in it.
  TTempDir dir;
  TLogCapture log;
  TDVD_Menu_collection menu;
  std::unique_ptr<TVobuCollection> collection;
  std::vector<std::string> inits;
  fs::path file;

  // All the work is done here. A failed encoding leaves the collection null, so tests assert on it
  // before they look further.
  TMenuVob(bool pal, int titles, bool wide) : menu(pal) {
    // The fonts are set before BuildPages so that the layout is measured with the pinned ones.
    PinFonts(menu);
    menu.OnLog = log.Handler();
    menu.Title = "Holidays";
    menu.BuildPages(Titles(titles));
    file = dir / "VIDEO_TS.VOB";
    // Old content in the place of the VOB shows whether the encoder empties the file or appends to
    // it.
    testsupport::WriteTextFile(file, "left over from an earlier disc");
    TMenuEncodeEvents events;
    // Keeps one line per encoder start, so a test can check how often it was started and with
    // which size, aspect and rate.
    events.OnEncodeInit = [this](int w, int h, int a, int b, int rate) {
      inits.push_back(Format("%dx%d %d:%d %d", w, h, a, b, rate));
    };
    collection = EncodeMenu(menu, file.string(), wide, events);
  }
};

TEST(MenuEncoder, SettingsOfTheEncoder) {
  TDVDPalette palette;
  TFFMpeg_encoder e(&palette, nullptr);
  e.SetMaxBitrate(9000000);  // one audio stream is always counted
  // 284000 of the 9000000 bit/s are set aside although no audio stream was added.
  EXPECT_EQ(e.VideoBitRate, 8716000);
  EXPECT_EQ(e.BitRateBudget, 8716000);
  e.PictureSizeMode = true;
  // The frame height follows from the standard and the picture height from the aspect,
  // independently of each other. Upper and lower case names are mixed to show that both are
  // accepted.
  struct {
    std::string standard;
    double aspect;
    int width, height, pictureHeight, gop, timeBaseNum, timeBaseDen;
  } cases[] = {{"pal", 4.0 / 3, 720, 576, 540, 12, 1, 25},
               {"PAL", 16.0 / 9, 720, 576, 408, 12, 1, 25},
               {"ntsc", 4.0 / 3, 720, 480, 540, 15, 1001, 30000},
               {"NTSC", 16.0 / 9, 720, 480, 408, 15, 1001, 30000}};
  for (const auto& c : cases) {
    e.SetVideoStandard(c.standard);
    // Set after the standard, in the order a caller would use, and repeated on the same encoder:
    // nothing may be left over from the previous case.
    e.SetAspect(c.aspect);
    EXPECT_EQ(std::vector<int>({e.Width, e.Height, e.PictureWidth(), e.PictureHeight(), e.GopSize, e.TimeBaseNum,
                                e.TimeBaseDen}),
              std::vector<int>({c.width, c.height, 720, c.pictureHeight, c.gop, c.timeBaseNum, c.timeBaseDen}))
        << c.standard << " " << c.aspect;
    EXPECT_EQ(e.Collection().wideScreen, c.aspect > 1.5);
  }
  try {
    e.SetVideoStandard("secam");
    // Reached only when no exception was thrown, which is the failure being tested for.
    ADD_FAILURE() << "secam accepted";
  } catch (const EOrvError& error) {
    EXPECT_STREQ(error.what(), "Incorrect video standard set");
  }
  e.SetFrameCount(300);
  e.SetVideoStandard("ntsc");
  // The count is given again after the change of standard, so the duration uses the new time base:
  // 300 * 1001 / 30000 = 10.01 s, kept as a fraction of a day.
  e.SetFrameCount(300);
  EXPECT_NEAR(e.DurationDays * 86400, 10.01, 1e-9);
}

TEST(MenuEncoder, TwoPalPagesThenTheStill) {
  if (!testsupport::ToolAvailable("ffprobe") || !testsupport::ToolAvailable("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  TMenuVob m(true, 5, false);
  ASSERT_TRUE(m.collection) << m.log.All();
  // Five titles fill one page of four and leave one for the second page.
  EXPECT_EQ(m.menu.PageCount(), 2);
  // The encoder reports a start for each of the two pages, but none for the still.
  EXPECT_EQ(m.inits, (std::vector<std::string>{"720x576 4:3 25", "720x576 4:3 25"}));

  // Pages are VOBs 1 and 2, the still VOB 3, one cell each, in the file that was emptied first.
  ASSERT_EQ(m.collection->cells.size(), 3u);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(m.collection->cells[k]->vobNumber, k + 1);
  EXPECT_EQ(m.collection->frameRate, 25u);
  EXPECT_FALSE(m.collection->wideScreen);
  std::vector<uint8_t> vob = Bytes(m.file);
  EXPECT_EQ(vob.size() % 2048, 0u);
  // A pack begins with the bytes 00 00 01, whereas the old text began with a letter.
  EXPECT_EQ(vob[0], 0);  // no text left over from before

  // 250 + 250 + 1 pictures: an I picture every 12 in each page, the still intra-coded.
  const std::string types = PictureTypes(m.file);
  // The loop below relies on this length for the page boundaries at pictures 250 and 500.
  ASSERT_EQ(types.size(), 501u);
  for (size_t n = 0; n < types.size(); ++n) {
    const size_t inPage = n % 250;
    // The count of 12 starts afresh at picture 250, as each page is encoded on its own. Picture
    // 500 is the still.
    EXPECT_EQ(types[n] == 'I', n == 500 || inPage % 12 == 0) << "picture " << n << " " << types[n];
  }
  const TVideoScan video = ScanVideo(vob);
  // 250 pictures in groups of 12 make 20 full groups and one of 10, so 21 per page, plus one for
  // the still.
  EXPECT_EQ(video.groups, 21 + 21 + 1);
  EXPECT_EQ(video.closedGroups, video.groups);
  EXPECT_EQ(video.endCodes, 3);  // each run's video ends with 00 00 01 B7
  ASSERT_FALSE(video.sequences.empty());
  for (const TSequenceHeader& h : video.sequences) {
    EXPECT_EQ(std::vector<int>({h.width, h.height, h.aspectCode, h.rateCode}), std::vector<int>({720, 576, 2, 3}));
    EXPECT_EQ(h.bitRate, 8716000);
  }

  // The highlight of each page starts 10800 ticks (3 pictures) after the page's first picture, and
  // the navigation packs carry the page's buttons.
  const TPackScan packs = ScanPacks(vob);
  // One picture at 25 per second lasts 3600 ticks of the 90 kHz clock. Comparing with a
  // one-element vector also demands that a page has a single highlight unit.
  for (int vobId : {1, 2})
    EXPECT_EQ(packs.highlightPts.at(vobId), std::vector<int64_t>{packs.firstVideoPts.at(vobId) + 10800}) << vobId;
  EXPECT_EQ(packs.highlightPts.count(3), 0u);
  // Four title buttons on the first page and one on the second, with two further buttons on both;
  // the still has none.
  const std::map<int, int> buttonsOfVob = {{1, 4 + 2}, {2, 1 + 2}, {3, 0}};
  for (const auto& [vobId, buttons] : buttonsOfVob) {
    ASSERT_TRUE(packs.navByVob.count(vobId)) << vobId;
    // The last navigation pack of a page is read because the highlight begins some pictures after
    // the page does.
    const pci_t& last = packs.navByVob.at(vobId).back();
    EXPECT_EQ(last.hli.hl_gi.btn_ns, buttons) << "VOB " << vobId;
  }
  // Title buttons come first, so index 0 on the second page is title 5. Its command jumps to PGC
  // 8, the 0x08 in the fourth byte.
  const btni_t& title5 = packs.navByVob.at(2).back().hli.btnit[0];
  const uint8_t jumpToLauncher5[8] = {0x30, 0x06, 0x00, 0x08, 0x00, 0xC0, 0x00, 0x00};  // PGC 2 + 2 + 4
  EXPECT_EQ(0, std::memcmp(title5.cmd.bytes, jumpToLauncher5, 8));
  EXPECT_EQ(testsupport::CheckNavigation(std::string(vob.begin(), vob.end()), *m.collection, 3600).problems, "");

  // A picture of page 1 after the fade-in looks like the page drawn directly.
  const fs::path grab = m.dir / "grab.rgb";
  // Picture 200 lies within the 250 pictures of page 1. The 576 lines are scaled to 540, the
  // height at which the page is drawn for the comparison.
  const auto r = testsupport::RunCommand({"ffmpeg", "-v", "error", "-y", "-i", m.file.string(), "-vf",
                                          "select=eq(n\\,200),scale=720:540", "-frames:v", "1", "-f", "rawvideo",
                                          "-pix_fmt", "rgb24", grab.string()});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  QImage drawn;
  m.menu.GetPage(0)->Render(720, 540);
  m.menu.GetPage(0)->DrawTo(drawn, 255, 720, 540, true);
  const QImage rgb = drawn.convertToFormat(QImage::Format_RGB888);
  std::vector<uint8_t> expected;
  // Rows are copied one at a time because QImage may pad its lines, while ffmpeg's raw output has
  // no padding.
  for (int y = 0; y < rgb.height(); ++y) expected.insert(expected.end(), rgb.constScanLine(y), rgb.constScanLine(y) + 720 * 3);
  const std::vector<uint8_t> grabbed = Bytes(grab);
  ASSERT_EQ(grabbed.size(), expected.size());
  // 30 dB corresponds to a mean squared error of about 65, or some 8 levels per sample, which
  // leaves room for compression but not for a shifted or missing element.
  EXPECT_GT(Psnr(grabbed, expected), 30.0);
}

TEST(MenuEncoder, WideNtscPage) {
  if (!testsupport::ToolAvailable("ffprobe")) GTEST_SKIP() << "ffprobe missing";
  TMenuVob m(false, 3, true);
  ASSERT_TRUE(m.collection) << m.log.All();
  EXPECT_EQ(m.inits, (std::vector<std::string>{"720x480 16:9 30"}));
  // The collection stores the rounded rate 30, while the stream itself carries the code for
  // 30000/1001.
  EXPECT_EQ(m.collection->frameRate, 30u);
  EXPECT_TRUE(m.collection->wideScreen);
  EXPECT_EQ(m.menu.GetPage(0)->Overlay().size(), QSize(720, 408));  // drawn at the 16:9 picture size
  const std::string types = PictureTypes(m.file);
  // 300 pictures of the page and one still. The loop stops before the still, which does not belong
  // to the page's groups of 15.
  ASSERT_EQ(types.size(), 301u);
  for (size_t n = 0; n < 300; ++n) EXPECT_EQ(types[n] == 'I', n % 15 == 0) << n;
  const TVideoScan video = ScanVideo(Bytes(m.file));
  ASSERT_FALSE(video.sequences.empty());
  EXPECT_EQ(std::vector<int>({video.sequences[0].height, video.sequences[0].aspectCode, video.sequences[0].rateCode}),
            std::vector<int>({480, 3, 4}));
  std::vector<uint8_t> vob = Bytes(m.file);
  const TPackScan packs = ScanPacks(vob);
  // A picture lasts 90000 * 1001 / 30000 = 3003 ticks, so the highlight again starts three
  // pictures in, here 9009 ticks.
  EXPECT_EQ(packs.highlightPts.at(1), std::vector<int64_t>{packs.firstVideoPts.at(1) + 3 * 3003});
}

// ---- whole discs made by the driver -----------------------------------------------------------

// A multiplexer that fails on its n-th use (counted over title sets and menu pages).
class TFailingMux : public IDvdMuxOutput {
public:
  // Wraps a real multiplexer so that the header still goes through and the failure comes in the
  // middle of writing. The counting of uses is left to the factory in the test.
  explicit TFailingMux(std::unique_ptr<IDvdMuxOutput> real) : m_real(std::move(real)) {}
  int WriteHeader(const TDvdMuxOutputParameters& p, std::span<const TDvdMuxStream> s, IDvdByteSink& sink) override {
    return m_real->WriteHeader(p, s, sink);
  }
  // Throws on the first packet, as a full disk would, so the caller has to clean up after an
  // exception rather than a return code.
  int WritePacket(const TDvdMuxPacket&) override { throw EOrvFileError("Write error on VIDEO_TS.VOB (disk full)"); }
  int WriteTrailer() override { return 0; }
  uint32_t TimeStampErrorCount() const override { return 0; }

private:
  std::unique_ptr<IDvdMuxOutput> m_real;
};

// A converter set up with the given number of title sets, each made from the same one-second clip.
// The log and the event list are declared before the converter because its handlers write to them;
// they are destroyed after it.
struct TDiscJob {
  TTempDir dir;
  TLogCapture log;
  std::vector<int> titleEvents;
  AvConverter conv;
  fs::path disc;

  explicit TDiscJob(int titles) {
    EnsureGuiApplication();
    testsupport::GenerateWithFfmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=1", "-f", "lavfi", "-i",
                                     "sine=frequency=440:sample_rate=48000:duration=1", "-c:v", "mpeg4", "-c:a", "mp2",
                                     (dir / "clip.avi").string()});
    conv.OnLog = log.Handler();
    conv.Priority = 3;
    // Records the index passed for each step; the tests below expect the title sets from 1 upwards
    // and then 0 for the menu.
    conv.OnTitleset = [this](const AvConverter*, int index) { titleEvents.push_back(index); };
    // Has to follow EnsureGuiApplication and come before the conversion, which lays out the menu.
    PinFonts(conv.MenuCollection());
    disc = dir / "disc";
    fs::create_directories(disc / "VIDEO_TS");
    conv.Output().SetPath((disc / "VIDEO_TS").string() + "/");
    for (int t = 0; t < titles; ++t) {
      Tav_titleset* ts = conv.AddTitleset("Clip " + std::to_string(t + 1));
      TFileCluster input;
      input.OpenInput((dir / "clip.avi").string());
      EXPECT_NE(ts->AddFile(input, AV_TIME_NONE), nullptr);
      // Clears the discard mark on both the video and the audio stream, so that they take part in
      // the conversion.
      for (int i = 0; i < ts->StreamCount(); ++i) ts->InputStream(i)->Discard = false;
    }
  }
};

// Gathers the commands in a vector so that one comparison covers their number, order and content.
std::vector<TIfoCommand> PreCommands(const TPGC_Table& pgc) {
  std::vector<TIfoCommand> commands;
  for (uint32_t i = 0; i < pgc.PreCommandCount(); ++i) commands.push_back(pgc.PreCommand(i));
  return commands;
}

// The program chains of a written disc that depend on the playback options: first play, the
// menu's entry, the after-title PGC and how a title ends.
void ExpectMenuProgram(const fs::path& folder, bool autoPlay, bool sequential, bool loop) {
  // Reads the written files back instead of looking at the tables in memory, so the writing is
  // tested along with the program.
  TIfo vmg, vts;
  vmg.LoadFromFile(QString::fromStdString((folder / "VIDEO_TS" / "VIDEO_TS.IFO").string()));
  vts.LoadFromFile(QString::fromStdString((folder / "VIDEO_TS" / "VTS_01_0.IFO").string()));
  // Menu PGC 1 is the entry, 2 and 3 show the pages, 4 to 6 start titles 1 to 3, and 8 runs after
  // a title. GetPgc counts from 0, so PGC n is asked for as n - 1.
  const uint16_t pages = 2, titles = 3, afterTitle = pages + titles + 3;  // PGC 8
  // Register 0 holds the last title started, register 1 the sequential option and register 2 the
  // loop option. The final jump goes to PGC 4, which starts title 1, or to the menu's entry.
  EXPECT_EQ(PreCommands(vmg.FirstPlayPgc()),
            (std::vector<TIfoCommand>{CmdSetGprmMd(0, 0, false), CmdSetGprmMd(1, sequential, false),
                                      CmdSetGprmMd(2, loop, false),
                                      CmdJumpSsVmgmPgc(autoPlay ? pages + 2 : 1, 0, cmpNone)}));
  TMenu_Program_Chain_Table& menu = vmg.VmgmPgciUt();
  ASSERT_EQ(menu.UnitPgcCount(0), afterTitle);
  EXPECT_EQ(menu.PgcCategory(0, 0), 0x82);
  // After title 1 button 2 of page 1, after title 2 button 1 of page 2, else button 1 of page 1.
  EXPECT_EQ(PreCommands(menu.GetPgc(0, 0)),
            (std::vector<TIfoCommand>{CmdIfGprmGoto(3, 0, cmpNotEqual, 1), CmdSetHlBtnnLinkPgcn(2, ButtonField(2)),
                                      CmdIfGprmGoto(5, 0, cmpNotEqual, 2), CmdSetHlBtnnLinkPgcn(3, ButtonField(1)),
                                      CmdSetHlBtnnLinkPgcn(2, ButtonField(1))}));
  EXPECT_EQ(PreCommands(menu.GetPgc(0, pages + 1)),
            (std::vector<TIfoCommand>{CmdSetGprmImm(1, 0, setAssign), CmdJumpTT(1, cmpNone)}));
  // After title 1 or 2 this links to PGC 5 or 6, the start of the next title. After title 3 it
  // returns to PGC 4 when looping and otherwise to the first button of page 1.
  EXPECT_EQ(PreCommands(menu.GetPgc(0, afterTitle - 1)),
            (std::vector<TIfoCommand>{CmdIfGprmLinkPgcn(pages + 3, 1, cmpEqual, 0), CmdIfGprmLinkPgcn(pages + 4, 2, cmpEqual, 0),
                                      CmdIfGprmLinkPgcn(pages + 2, 1, cmpGreaterOrEqual, 2),
                                      CmdSetHlBtnnLinkPgcn(2, ButtonField(1))}));
  // The choice is fixed when the IFO is written: sequential playback goes through PGC 8, otherwise
  // a title returns straight to the menu's entry.
  EXPECT_EQ(vts.VtsPgcit().GetPgc(0).PostCommand(1), CmdCallSsVmgmPgc(sequential ? afterTitle : 1, 1, cmpNone));
  EXPECT_EQ(PreCommands(vts.VtsmPgciUt().GetPgc(0, 0)), std::vector<TIfoCommand>{CmdJumpSsVmgmPgc(1, 0, cmpNone)});
}

// One set of playback options with the walk expected from it. The name is also the folder of the
// variant.
struct TPlayback {
  std::string name;
  bool autoPlay, sequential, loop;
  std::vector<int> presses;  // the buttons pressed at the menu's stills, in order
  std::vector<std::string> trace;
};

// The same VOBs with the IFO files of other playback options, in a folder of their own.
fs::path WriteVariant(const fs::path& work, const TPlayback& play, std::span<TVobuCollection* const> titlesets,
                      std::span<TVobuCollection* const> menus, TIfoParametersContext parameters, const fs::path& from) {
  // Hard links save copying the VOBs, and work because both folders lie in the same temporary
  // directory. The parameters are taken by value, so changing the options here leaves the caller's
  // context alone.
  const fs::path folder = work / play.name;
  fs::create_directories(folder / "VIDEO_TS");
  for (const auto& entry : fs::directory_iterator(from))
    if (entry.path().extension() == ".VOB") fs::create_hard_link(entry.path(), folder / "VIDEO_TS" / entry.path().filename());
  parameters.autoPlay = play.autoPlay;
  parameters.sequentialPlayback = play.sequential;
  parameters.loopPlayback = play.loop;
  WriteDvdIfoFiles(folder / "VIDEO_TS", titlesets, menus, &parameters);
  return folder;
}

TEST(MenuDisc, ThreeTitlesTwoPagesPlayAsChosen) {
  for (const char* tool : {"ffmpeg", "lsdvd", "dvdunauthor"})
    if (!testsupport::ToolAvailable(tool)) GTEST_SKIP() << tool << " missing";
  TDiscJob job(3);
  TDVD_Menu_collection& menu = job.conv.MenuCollection();
  // Two entries per page put three titles on two pages, the layout that ExpectMenuProgram takes
  // for granted.
  menu.SetEntriesPerPage(2);
  menu.Title = "Clips";
  // A background that is not a picture must lead to one warning and a menu without it, not to a
  // failed job.
  testsupport::WriteTextFile(job.dir / "background.jpg", "not a picture");
  menu.Background = QString::fromStdString((job.dir / "background.jpg").string());
  // These options must equal the first entry of the list below, since that one is played from the
  // job's own disc.
  TIfoParametersContext& ifo = job.conv.IfoParameters();
  ifo.menuPresent = true;
  ifo.autoPlay = false;
  ifo.sequentialPlayback = false;
  ifo.loopPlayback = true;

  // Page 1 holds titles 1 and 2 (VOB 1), page 2 title 3 (VOB 2).
  std::vector<TPlayback> plays = {
      // Returning after title n highlights title n + 1, on the next page when needed, then title 1.
      {"menu", false, false, true, {2, 1, 0}, {"page 1 button 1", "title 2", "page 2 button 1", "title 3", "page 1 button 1"}},
      {"first_title", true, false, true, {0}, {"title 1", "page 1 button 2"}},
      {"sequential", false, true, false, {2, 0}, {"page 1 button 1", "title 2", "title 3", "page 1 button 1"}},
      {"loop", true, true, true, {}, {"title 1", "title 2", "title 3", "title 1"}},
  };
  // The variants are written from inside the job because the collections of titles and menus are
  // at hand there. The loop starts at 1, as entry 0 is the disc just written.
  job.conv.IfoWriter = [&](const fs::path& folder, std::span<TVobuCollection* const> titlesets,
                           std::span<TVobuCollection* const> menus, TIfoParametersContext* parameters) {
    const int written = WriteDvdIfoFiles(folder, titlesets, menus, parameters);
    for (size_t k = 1; k < plays.size(); ++k) WriteVariant(job.dir.path(), plays[k], titlesets, menus, *parameters, folder);
    return written;
  };
  ASSERT_TRUE(ConvertAllTitlesets(job.conv)) << job.log.All();
  // The menu comes last, after all the title sets it refers to.
  EXPECT_EQ(job.titleEvents, (std::vector<int>{1, 2, 3, 0}));
  EXPECT_EQ(job.log.Count(TSeverity::EVT_WARNING), 1) << job.log.All();  // the background
  EXPECT_NE(job.log.All().find("cannot be loaded"), std::string::npos) << job.log.All();
  EXPECT_TRUE(fs::exists(job.disc / "VIDEO_TS" / "VIDEO_TS.VOB"));

  const disccheck::TReadResult read = disccheck::ReadWithLibdvdread(job.disc.string());
  EXPECT_TRUE(read.opened);
  EXPECT_EQ(read.titleSets, 3);
  for (const std::string& message : read.messages)
    for (const char* bad : {"CHECK_VALUE failed", "Zero check failed", "Invalid"})
      EXPECT_EQ(message.find(bad), std::string::npos) << message;
  const auto lsdvd = testsupport::RunCommand({"lsdvd", "-x", job.disc.string()});
  EXPECT_EQ(lsdvd.exitCode, 0) << lsdvd.output;
  size_t titles = 0;
  // Moving on by one after a match keeps the search from finding the same place again.
  for (size_t at = 0; (at = lsdvd.output.find("\nTitle: ", at)) != std::string::npos; ++at) ++titles;
  EXPECT_EQ(titles, 3u) << lsdvd.output;
  // dvdunauthor writes into the current directory, so it is run through a shell that first makes
  // and enters a folder for it.
  const auto unauthor = testsupport::RunCommand({"sh", "-c", "cd '" + (job.dir / "out").string() + "' 2>/dev/null || mkdir '" +
                                                                 (job.dir / "out").string() + "' && cd '" +
                                                                 (job.dir / "out").string() + "' && dvdunauthor '" +
                                                                 (job.disc / "VIDEO_TS").string() + "'"});
  EXPECT_EQ(unauthor.exitCode, 0) << unauthor.output;

  for (const TPlayback& play : plays) {
    const fs::path folder = play.name == "menu" ? job.disc : job.dir / play.name;
    ExpectMenuProgram(folder, play.autoPlay, play.sequential, play.loop);
    // Once the list is used up, 0 is returned and nothing is pressed. For "menu": 2 on page 1
    // plays title 2, the return highlights title 3 on page 2, 1 plays it, and the 0 at page 1 ends
    // the walk.
    size_t press = 0;
    const disccheck::TMenuWalk walk = disccheck::WalkMenusWithLibdvdnav(
        folder.string(), [&](int, int) { return press < play.presses.size() ? play.presses[press++] : 0; }, 4, 200000);
    EXPECT_TRUE(walk.opened) << play.name;
    EXPECT_EQ(walk.error, "") << play.name;
    EXPECT_EQ(walk.trace, play.trace) << play.name;
  }
}

TEST(MenuDisc, FailingPageFailsTheJobWithoutIfo) {
  TDiscJob job(2);
  job.conv.MenuCollection().SetEntriesPerPage(1);  // two pages
  job.conv.IfoParameters().menuPresent = true;
  int made = 0;
  // A multiplexer is made for each title set and each menu page, so the fourth one belongs to page
  // 2.
  job.conv.MuxFactory = [&made]() -> std::unique_ptr<IDvdMuxOutput> {
    // Title sets 1 and 2, page 1, then page 2 fails.
    if (++made == 4) return std::make_unique<TFailingMux>(CreateDvdMuxOutput());
    return CreateDvdMuxOutput();
  };
  EXPECT_FALSE(ConvertAllTitlesets(job.conv));
  EXPECT_FALSE(job.conv.Success);
  // No further multiplexer is asked for after the failure, so the still is not attempted.
  EXPECT_EQ(made, 4);
  // The title sets were converted without trouble, yet no IFO file may exist, because it would
  // refer to an incomplete menu.
  EXPECT_FALSE(fs::exists(job.disc / "VIDEO_TS" / "VIDEO_TS.IFO"));
  EXPECT_FALSE(fs::exists(job.disc / "VIDEO_TS" / "VTS_01_0.IFO"));
  EXPECT_TRUE(job.log.Has(TSeverity::EVT_ERROR, "Menu page 2 could not be encoded")) << job.log.All();
  EXPECT_TRUE(job.log.Has(TSeverity::EVT_ERROR, "The menu could not be encoded: no IFO file is written")) << job.log.All();
}

TEST(MenuDisc, SixtyFiveTitlesAreRefusedBeforeConverting) {
  TDiscJob job(65);
  job.conv.IfoParameters().menuPresent = true;
  EXPECT_FALSE(ConvertAllTitlesets(job.conv));
  // An empty event list proves that the refusal comes before the first title set, not after a long
  // conversion.
  EXPECT_EQ(job.titleEvents, std::vector<int>{});
  EXPECT_TRUE(job.log.Has(TSeverity::EVT_ERROR, "A DVD with a menu holds at most 64 titles here; this one has 65."))
      << job.log.All();
}

TEST(MenuDisc, FullDiscGetsButtonsOnlyForConvertedTitles) {
  TDiscJob job(2);
  job.conv.IfoParameters().menuPresent = true;
  job.conv.IfoParameters().autoPlay = false;
  job.conv.IfoParameters().sequentialPlayback = false;  // back to the menu after the title
  // The audio estimate covers both titles, so about 20000 bytes remain for video. The first title
  // uses them up and the second is never started, as the events 1 and 0 show.
  job.conv.Capacity = job.conv.EstimatedAudioSize() + 20000;  // room for less than the first title
  EXPECT_FALSE(ConvertAllTitlesets(job.conv));  // not every title made it
  EXPECT_EQ(job.titleEvents, (std::vector<int>{1, 0}));
  // The menu is built from what was converted, not from what was asked for. A button for title 2
  // would lead to a title the disc does not have.
  EXPECT_EQ(job.conv.MenuCollection().EntryCount(), 1);
  EXPECT_EQ(job.conv.MenuCollection().GetPage(0)->ButtonCount(), 1);
  // Unlike a failed menu page, a full disc still yields a playable result, although the conversion
  // returns false.
  EXPECT_TRUE(fs::exists(job.disc / "VIDEO_TS" / "VIDEO_TS.IFO"));
  const auto& lines = job.log.lines;
  // The sizes in the message depend on the encoder, so the fixed parts around them are matched.
  const bool warned = std::any_of(lines.begin(), lines.end(), [](const auto& line) {
    return line.first == TSeverity::EVT_WARNING && line.second.starts_with("The DVD folder (") &&
           line.second.find(") is larger than the room on the disc (") != std::string::npos;
  });
  EXPECT_TRUE(warned) << job.log.All();
  // The first still gets button 1 and later ones 0, through the flag the lambda keeps between
  // calls. With no title 2 to move on to, the return after title 1 highlights button 1 again.
  const disccheck::TMenuWalk walk = disccheck::WalkMenusWithLibdvdnav(
      job.disc.string(), [pressed = false](int, int) mutable { return std::exchange(pressed, true) ? 0 : 1; }, 2, 100000);
  EXPECT_EQ(walk.trace, (std::vector<std::string>{"page 1 button 1", "title 1", "page 1 button 1"})) << walk.error;
}

}  // namespace
