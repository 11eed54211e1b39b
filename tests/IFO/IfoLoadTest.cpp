// Loading IFO files: the peer authoring tool's files, our own files round trip, and malformed files.

#include "Common/U_Exceptions.h"
#include "IFO/files/IfoLayout_Vmgi.h"
#include "IFO/files/IfoLayout_Vtsi.h"
#include "IFO/files/U_IFO.h"
#include "IFO/files/U_IfoJumpTargets.h"

#include "support/TestSupport.h"

#include <QBuffer>
#include <QFile>

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Returns a copy, so the bytes stay valid after the TIfo that produced them is gone.
std::vector<uint8_t> Image(const TIfo& ifo) { return {ifo.Data(), ifo.Data() + ifo.Size()}; }

// IFO fields are big-endian, so the high byte is stored first. There is no bounds check: at + 1
// must lie inside the image.
void PutWord(std::vector<uint8_t>& image, uint32_t at, uint16_t v) {
  image[at] = v >> 8;
  image[at + 1] = v & 0xFF;
}

void PutDWord(std::vector<uint8_t>& image, uint32_t at, uint32_t v) {
  image[at] = v >> 24;
  image[at + 1] = v >> 16;
  image[at + 2] = v >> 8;
  image[at + 3] = v;
}

// Each byte is widened to uint32_t before shifting; as a plain int, a top byte of 0x80 or more
// would be shifted into the sign bit.
uint32_t GetDWord(const std::vector<uint8_t>& image, uint32_t at) {
  return uint32_t{image[at]} << 24 | uint32_t{image[at + 1]} << 16 | uint32_t{image[at + 2]} << 8 | image[at + 3];
}

// A title set with every table a writer fills: 3 chapters, a time map, a menu stub.
std::vector<uint8_t> SampleVts() {
  TVTS_PTT_SRPT_Table ptt;
  ptt.Build(1, 3);
  TTitle_Program_Chain_Table pgcit;
  // One PGC with 3 programs, 3 cells and room for 4 commands. The pre and post counts set below
  // divide that room 2 and 2, and must be set before the commands, since an index at or above its
  // count is refused.
  const uint32_t three[] = {3}, four[] = {4};
  pgcit.Build(1, three, three, four);
  TPGC_Table& pgc = pgcit.GetPgc(0);
  pgc.SetPreCommandCount(2);
  pgc.SetPostCommandCount(2);
  pgc.SetPreCommand(0, CmdSetGprmImm(1, 3, setAssign));
  pgc.SetPreCommand(1, CmdSetGprmReg(SPRM_TITLE_NUMBER, 0, setAssign));
  pgc.SetPostCommand(0, CmdSetGprmImm(0, 3, setAssign));
  pgc.SetPostCommand(1, CmdCallSsFirstPlay(1, cmpNone));
  for (uint32_t c = 0; c < 3; ++c) {
    pgc.SetProgramEntry(c, static_cast<uint8_t>(c + 1));
    pgc.SetCellCategory(c, c == 0 ? 0x02 : 0x08);
    // The arguments are first sector, start of the last VOBU and last sector, so cell 2 covers 200
    // to 299 with its last VOBU at 250. The cell address table below repeats the same ranges.
    pgc.SetCellSectors(c, 100 * c, 100 * c + 50, 100 * c + 99);
    pgc.SetCellPosition(c, 1, static_cast<uint8_t>(c + 1));
  }
  TMenu_Program_Chain_Table ut;
  const uint32_t one[] = {1}, zero[] = {0};
  // One language unit holding one PGC with no programs, no cells and a single command: a stub that
  // just jumps to the VMG menu.
  ut.Build(1, one, zero, zero, one);
  ut.GetPgc(0, 0).SetPreCommandCount(1);
  ut.GetPgc(0, 0).SetPreCommand(0, CmdJumpSsVmgmPgc(1, 0, cmpNone));
  TTime_Map tmap;
  const uint32_t entries[] = {5};
  tmap.Build(entries);
  tmap.SetTimeUnit(0, 4);
  TCell_Address_Table cadt;
  cadt.Build(3);
  cadt.SetVobCount(1);
  for (uint32_t c = 0; c < 3; ++c) cadt.SetEntry(c, 1, static_cast<uint8_t>(c + 1), 100 * c, 100 * c + 99);
  TVOBU_Address_Map admap;
  admap.Build(6);
  // Six VOBUs 50 sectors apart start at 0 to 250, two for each cell, which matches the last-VOBU
  // starts given to the cells.
  for (uint32_t i = 0; i < 6; ++i) admap.SetEntry(i, 50 * i);
  TIfo vts;
  vts.SetFps(25);
  // A null argument leaves that table out of the image.
  vts.BuildVts(&ptt, &pgcit, &ut, &tmap, nullptr, nullptr, &cadt, &admap);
  return Image(vts);
}

std::vector<uint8_t> SampleVmg() {
  TIfo vtsIfo;
  vtsIfo.LoadFromImage(SampleVts());
  // The same title set is listed twice, which gives the VMG two sets to describe without building
  // a second one.
  TIfo* sets[] = {&vtsIfo, &vtsIfo};
  TVMG_VTS_ATRT_Table atrt;
  atrt.Build(sets);
  TVMG_PTT_SRPT_Table tt;
  tt.Build(2);
  TMenu_Program_Chain_Table ut;
  // One unit of three PGCs, read column by column: the first has 3 commands, the second one
  // program and one cell, the third 2 commands. The pre-command counts below claim the full
  // command room of the first and third.
  const uint32_t perUnit[] = {3}, programs[] = {0, 1, 0}, cells[] = {0, 1, 0}, commands[] = {3, 0, 2};
  ut.Build(1, perUnit, programs, cells, commands);
  ut.GetPgc(0, 0).SetPreCommandCount(3);
  ut.GetPgc(0, 2).SetPreCommandCount(2);
  TCell_Address_Table cadt;
  cadt.Build(1);
  TVOBU_Address_Map admap;
  admap.Build(2);
  TIfo vmg;
  vmg.BuildVmg(&tt, &ut, &atrt, &cadt, &admap);
  return Image(vmg);
}

// Loading must either succeed or fail with our error; anything else (a crash, another exception)
// is a fault. Returns true when it loaded.
bool LoadsOrRefuses(const std::vector<uint8_t>& image, std::string* message = nullptr) {
  TIfo ifo;
  // Only EOrvError counts as a refusal. Another exception type passes through and fails the
  // calling test. The message is written on refusal and left untouched on success.
  try {
    ifo.LoadFromImage(image);
    return true;
  } catch (const EOrvError& e) {
    if (message) *message = e.what();
    return false;
  }
}

}  // namespace

TEST(IfoLoad, OwnFilesRoundTripByteForByte) {
  // Two trips are checked: memory to TIfo through a stream, then TIfo to disk and back. The final
  // comparison covers padding as well as tables, so a byte lost in either direction shows.
  for (const std::vector<uint8_t>& image : {SampleVts(), SampleVmg()}) {
    testsupport::TTempDir dir;
    QBuffer in;
    in.setData(reinterpret_cast<const char*>(image.data()), static_cast<int>(image.size()));
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    TIfo ifo;
    EXPECT_EQ(ifo.LoadFromStream(in), image.size());
    ASSERT_TRUE(ifo.IsValid());
    const QString name = QString::fromStdString((dir / "A.IFO").string());
    ifo.SaveToFile(name);
    QFile file(name);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    TIfo again;
    again.LoadFromStream(file);
    EXPECT_EQ(Image(again), image);
  }
  // Identical bytes would not reveal a table placed at the wrong address, so values are also read
  // through the accessors. For example, CellLastVobuStart(2) is 100 * 2 + 50 and Entry(5) is 50 *
  // 5, both 250.
  TIfo vts;
  vts.LoadFromImage(SampleVts());
  EXPECT_EQ(vts.VtsPgcit().GetPgc(0).PostCommand(1), CmdCallSsFirstPlay(1, cmpNone));
  EXPECT_EQ(vts.VtsPgcit().GetPgc(0).CellLastVobuStart(2), 250u);
  EXPECT_EQ(vts.VtsPttSrpt().ChapterProgram(0, 2), 3);
  EXPECT_EQ(vts.VtsTmapti().TimeUnit(0), 4);
  EXPECT_EQ(vts.VtsCadt().EntryCount(), 3u);
  EXPECT_EQ(vts.VtsVobuAdmap().Entry(5), 250u);
  EXPECT_EQ(vts.VtsmPgciUt().GetPgc(0, 0).PreCommand(0), CmdJumpSsVmgmPgc(1, 0, cmpNone));
  TIfo vmg;
  vmg.LoadFromImage(SampleVmg());
  EXPECT_EQ(vmg.TtSrpt().TitleCount(), 2);
  EXPECT_EQ(vmg.VmgmPgciUt().GetPgc(0, 1).CellCount(), 1);
  EXPECT_EQ(vmg.VtsAtrt().TitleSetCount(), 2);
  // SampleVmg never sets a first-play PGC; this jump to title 1 comes from BuildVmg itself.
  EXPECT_EQ(vmg.FirstPlayPgc().PreCommand(0), CmdJumpTT(1, cmpNone));
  // The title-set attribute table carries each set's category and attribute blocks.
  EXPECT_EQ(0, std::memcmp(vmg.VtsAtrt().Data() + 16 + 8, vts.Data() + 256, 768));
}

TEST(IfoLoad, ReadsThePeerToolsFiles) {
  // The test needs both external programs, and is skipped rather than failed on a machine that
  // lacks either.
  if (!testsupport::ToolAvailable("dvdauthor") || !testsupport::ToolAvailable("ffmpeg")) GTEST_SKIP() << "no dvdauthor";
  testsupport::TTempDir dir;
  const std::string mpg = (dir / "a.mpg").string();
  testsupport::GenerateWithFfmpeg({"-f", "lavfi", "-i", "testsrc=size=720x576:rate=25", "-f", "lavfi", "-i",
                                   "sine=frequency=440:sample_rate=48000", "-t", "2", "-target", "pal-dvd", "-g", "12",
                                   mpg});
  const std::string out = (dir / "out").string();
  // The same clip serves as the menu and as each title. The first title set has one title with two
  // chapters and the second has two titles, hence the 3 titles expected in VIDEO_TS.IFO below.
  testsupport::WriteTextFile(dir / "dvd.xml",
                             "<dvdauthor dest=\"" + out + "\">\n"
                             "  <vmgm><menus><pgc><vob file=\"" + mpg + "\"/><post>jump title 1;</post></pgc></menus></vmgm>\n"
                             "  <titleset><titles><pgc><vob file=\"" + mpg + "\" chapters=\"0,1\"/></pgc></titles></titleset>\n"
                             "  <titleset><titles><pgc><vob file=\"" + mpg + "\"/></pgc><pgc><vob file=\"" + mpg +
                                 "\"/></pgc></titles></titleset>\n"
                             "</dvdauthor>\n");
  // The variable is passed through env, so it affects the child process and not this one.
  const auto r = testsupport::RunCommand({"env", "VIDEO_FORMAT=PAL", "dvdauthor", "-x", (dir / "dvd.xml").string()});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  const struct {
    const char* name;
    bool vts;
    int titlesOrPgcs;
  } files[] = {{"VIDEO_TS.IFO", false, 3}, {"VTS_01_0.IFO", true, 1}, {"VTS_02_0.IFO", true, 2}};
  for (const auto& f : files) {
    // The BUP is the backup copy of the IFO and must load the same way; only the last three
    // letters of the name change.
    for (const char* ext : {"IFO", "BUP"}) {
      std::string name = f.name;
      name.replace(name.size() - 3, 3, ext);
      QFile file(QString::fromStdString((dir / "out" / "VIDEO_TS" / name).string()));
      ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << name;
      const QByteArray bytes = file.readAll();
      // readAll leaves the position at the end, so the stream must be rewound before TIfo reads
      // it.
      file.seek(0);
      TIfo ifo;
      ASSERT_NO_THROW(ifo.LoadFromStream(file)) << name;
      ASSERT_TRUE(ifo.IsValid()) << name;
      EXPECT_EQ(ifo.IsVts(), f.vts) << name;
      if (f.vts) {
        EXPECT_EQ(ifo.VtsPgcit().PgcCount(), f.titlesOrPgcs) << name;
        EXPECT_GT(ifo.VtsVobuAdmap().EntryCount(), 0u) << name;
        EXPECT_GT(ifo.VtsCadt().EntryCount(), 0u) << name;
        EXPECT_EQ(ifo.TitleAttributes().VideoStandard(), 1) << name;
        EXPECT_EQ(ifo.TitleAttributes().AudioStreamCount(), 1) << name;
      } else {
        EXPECT_EQ(ifo.TtSrpt().TitleCount(), f.titlesOrPgcs) << name;
        EXPECT_EQ(ifo.VtsAtrt().TitleSetCount(), 2) << name;
        EXPECT_GE(ifo.VmgmPgciUt().PgcObjectCount(), 1u) << name;
      }
      // Nothing needed trimming, so the image saves back unchanged.
      QBuffer saved;
      saved.open(QIODevice::WriteOnly);
      ifo.SaveToStream(saved);
      EXPECT_EQ(saved.data(), bytes) << name;
    }
  }
}

TEST(IfoLoad, MalformedFilesAreRefusedWithAMessage) {
  const std::vector<uint8_t> vts = SampleVts(), vmg = SampleVmg();
  // The header stores table positions as sector numbers, so they are multiplied by 2048 to give
  // byte positions in the image.
  const uint32_t pgcit = GetDWord(vts, Vtsi::VTS_PGCIT) * 2048;
  const uint32_t tmapti = GetDWord(vts, Vtsi::VTS_TMAPTI) * 2048;
  const uint32_t ut = GetDWord(vts, Vtsi::VTSM_PGCI_UT) * 2048;
  const uint32_t cadt = GetDWord(vts, Vtsi::VTS_C_ADT) * 2048;
  // The PGCIT has an 8-byte header, then 8 bytes per PGC: a category and an offset. The first
  // offset is thus at 12, and it counts from the start of the table, not of the file.
  const uint32_t pgc = pgcit + GetDWord(vts, pgcit + 12);
  struct TCase {
    const char* what;
    std::vector<uint8_t> image;
    const char* expected;  // part of the message
  };
  std::vector<TCase> cases;
  // Starts from a fresh copy of the good image, so each case carries one kind of damage and its
  // message can be tied to it.
  auto vtsWith = [&](const char* what, auto change, const char* expected) {
    std::vector<uint8_t> image = vts;
    change(image);
    cases.push_back({what, std::move(image), expected});
  };
  vtsWith("truncated inside the PGCIT", [&](auto& i) { i.resize(pgcit + 100); }, "PGC header");
  // Cuts right after the single sector of the cell address table, so the VOBU map's pointer lands
  // exactly on the end of the file.
  vtsWith("truncated before the VOBU map", [&](auto& i) { i.resize(cadt + 2048); }, "VTS_VOBU_ADMAP");
  // This sector number times 2048 does not fit in 32 bits, so the check has to hold for positions
  // that would wrap.
  vtsWith("table sector past the end", [&](auto& i) { PutDWord(i, Vtsi::VTS_C_ADT, 0xFFFFFFFF); }, "beyond the end");
  vtsWith("huge PGC count", [&](auto& i) { PutWord(i, pgcit, 0xFFFF); }, "PGC pointers");
  vtsWith("PGC offset past the end", [&](auto& i) { PutDWord(i, pgcit + 12, 0x7FFFFFF0); }, "PGC");
  // The command table starts right after the 236-byte PGC header, and its first word is the
  // pre-command count.
  vtsWith("huge command counts", [&](auto& i) { PutWord(i, pgc + 236, 0xFFFF); }, "command table");
  vtsWith("cell table past the end", [&](auto& i) { PutWord(i, pgc + 232, 0xFFF0); }, "cell playback");
  vtsWith("huge time map entries", [&](auto& i) { PutWord(i, tmapti + 12 + 2, 0xFFFF); }, "map entries");
  // Added to the table's position in 32 bits, this offset would wrap to 256 bytes before the
  // table, which is inside the file. It must still be refused.
  vtsWith("time map offset past the end", [&](auto& i) { PutDWord(i, tmapti + 8, 0xFFFFFF00); }, "map");
  vtsWith("huge language unit count", [&](auto& i) { PutWord(i, ut, 0xFFFF); }, "language unit pointers");
  vtsWith("language unit past the end", [&](auto& i) { PutDWord(i, ut + 12, 0x10000000); }, "language unit");
  // The size is the end address plus one, which becomes 0 in 32 bits.
  vtsWith("huge cell table end address", [&](auto& i) { PutDWord(i, cadt + 4, 0xFFFFFFFF); }, "C_ADT");
  vtsWith("PTT table past the end", [&](auto& i) { PutDWord(i, 2048 + 4, 0x00FFFFFF); }, "VTS_PTT_SRPT");
  std::vector<uint8_t> fp = vmg;
  // The first-play pointer is a byte offset, not a sector. 100 bytes from the end, the start is
  // inside the file but the 236-byte header is not.
  PutDWord(fp, Vmgi::FIRST_PLAY_PGC, static_cast<uint32_t>(vmg.size()) - 100);
  cases.push_back({"first-play PGC across the end", fp, "PGC header"});
  std::vector<uint8_t> titles = vmg;
  PutWord(titles, 2048, 0xFFFF);
  cases.push_back({"huge title count", titles, "titles"});

  // Checking the text as well as the refusal shows that the intended check fired and not a later
  // one that tripped over the same damage.
  for (const TCase& c : cases) {
    std::string message;
    EXPECT_FALSE(LoadsOrRefuses(c.image, &message)) << c.what;
    EXPECT_NE(message.find(c.expected), std::string::npos) << c.what << ": " << message;
  }
}

TEST(IfoLoad, EveryCorruptedByteLoadsOrIsRefused) {
  // Each header and table byte in turn set to 0xFF and to 0x80: no read may leave the file.
  for (const std::vector<uint8_t>& good : {SampleVts(), SampleVmg()}) {
    for (size_t at = 0; at < good.size(); ++at) {
      // Skipping keeps the run short. A zero byte at 2048 + 700 is skipped, one at 2048 + 100 is
      // still tried, and nonzero bytes are tried wherever they are.
      if (good[at] == 0 && at >= 1024 && at % 2048 > 600) continue;  // padding: nothing points there
      for (uint8_t value : {uint8_t{0xFF}, uint8_t{0x80}}) {
        std::vector<uint8_t> image = good;
        image[at] = value;
        // The result is ignored because either outcome is acceptable; an unexpected exception or a
        // crash is what fails the test.
        LoadsOrRefuses(image);
      }
    }
  }
  // Lengths run from 0 to 6111. The step of 97 shares no factor with the sector size, so the cuts
  // fall at varied places within a sector.
  for (size_t size = 0; size < 2048 * 3; size += 97) {
    std::vector<uint8_t> image = SampleVts();
    image.resize(std::min(size, image.size()));
    LoadsOrRefuses(image);
  }
}

TEST(IfoJumpTargets, EveryMissingTargetIsNamed) {
  TIfo vmg, vts;
  vmg.LoadFromImage(SampleVmg());
  vts.LoadFromImage(SampleVts());
  // The sample VMG has two titles, the second in title set 2, so two sets are needed for the clean
  // baseline checked next.
  TIfo* sets[] = {&vts, &vts};
  EXPECT_EQ(CheckJumpTargets(vmg, sets), std::vector<std::string>{});

  vmg.FirstPlayPgc().SetPreCommand(0, CmdJumpTT(3, cmpNone));
  TPGC_Table& title = vts.VtsPgcit().GetPgc(0);
  title.SetPreCommand(0, CmdIfGprmLinkPgcn(2, 0, cmpNone, 0));
  title.SetPostCommand(1, CmdCallSsVmgmPgc(4, 1, cmpNone));
  vts.VtsmPgciUt().GetPgc(0, 0).SetPreCommand(0, CmdIfGprmGoto(2, 0, cmpEqual, 1));
  // Passing a single set now also leaves title 2 without its title set, which accounts for the
  // first message.
  TIfo* one[] = {&vts};
  // The whole list is compared, so order matters: the title table, the first-play PGC, then the
  // title set. Messages count from 1 where the setters count from 0, so SetPostCommand(1, ...) is
  // reported as post-command 2.
  EXPECT_EQ(CheckJumpTargets(vmg, one), (std::vector<std::string>{
                                             "TT_SRPT title 2: title set 2 does not exist",
                                             "First-play PGC pre-command 1: title 3 does not exist",
                                             "Title set 1 PGC 1 pre-command 1: title PGC 2 does not exist",
                                             "Title set 1 PGC 1 post-command 2: VMG menu PGC 4 does not exist",
                                             "Title set 1 menu PGC 1 pre-command 1: line 2 does not exist",
                                         }));
}
