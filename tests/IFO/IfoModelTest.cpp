/*
 * Checks the in-memory IFO model: time codes, the tables on their own, whole VTS and VMG images,
 * file handling, and the DVD language lookups. Most layout tests build tables with counts,
 * assemble them through BuildVts or BuildVmg, and compare offsets with values worked out by hand.
 * Counts passed to Build reserve space, while the pre and post counts set afterwards say how much
 * of the command space is in use. The end-address test goes the other way, damaging a built image
 * and loading it again. Each test builds its own objects; the locale test alone changes
 * process-wide state, and it restores it.
 */
#include "Common/U_Exceptions.h"
#include "IFO/files/IfoLayout_Pgc.h"
#include "IFO/files/IfoLayout_Vmgi.h"
#include "IFO/files/IfoLayout_Vtsi.h"
#include "IFO/files/U_DvdLanguages.h"
#include "IFO/files/U_IFO.h"

#include "support/TestSupport.h"

#include <QBuffer>
#include <QFile>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

std::vector<uint8_t> Image(TIfo& ifo) { return {ifo.Data(), ifo.Data() + ifo.Size()}; }

// Loads an image and returns the assertion's message, or "" when it loads.
std::string LoadMessage(const std::vector<uint8_t>& image) {
  // Only EOrvAssertion is turned into text; other exceptions reach the test framework. The message
  // is returned in full because callers compare it exactly.
  TIfo ifo;
  try {
    ifo.LoadFromImage(image);
  } catch (const EOrvAssertion& e) {
    return e.message();
  }
  return "";
}

void PutDWord(std::vector<uint8_t>& image, uint32_t at, uint32_t v) {
  image[at] = v >> 24;
  image[at + 1] = v >> 16;
  image[at + 2] = v >> 8;
  image[at + 3] = v;
}

uint32_t GetDWord(const std::vector<uint8_t>& image, uint32_t at) {
  return uint32_t{image[at]} << 24 | uint32_t{image[at + 1]} << 16 | uint32_t{image[at + 2]} << 8 | image[at + 3];
}

}  // namespace

// The code holds hours, minutes, seconds and frames in BCD, with the rate in the top two bits of
// the last byte: 0x40 for 25 and 0xC0 for 30. So 1500 frames at 25 make one minute, and 29 frames
// at 30 give 0x29 | 0xC0 = 0xE9.
TEST(IfoTimeCode, BcdOfFrameCounts) {
  const struct {
    uint32_t frames;
    int rate;
    std::array<uint8_t, 4> code;
  } cases[] = {
      {1500, 25, {0x00, 0x01, 0x00, 0x40}},
      {29, 30, {0x00, 0x00, 0x00, 0xE9}},
      {0, 25, {0x00, 0x00, 0x00, 0x40}},
      {0, 30, {0x00, 0x00, 0x00, 0xC0}},
      {25 * 3600 + 25 * 59 + 24, 25, {0x01, 0x00, 0x59, 0x64}},
      {30 * (2 * 3600 + 3 * 60 + 4) + 5, 30, {0x02, 0x03, 0x04, 0xC5}},
  };
  for (const auto& c : cases) {
    std::array<uint8_t, 4> out{};
    DvdTimeCode(out.data(), c.frames, c.rate);
    EXPECT_EQ(out, c.code) << c.frames << " frames at " << c.rate;
  }
  EXPECT_EQ(DvdBcd(59), 0x59);
  EXPECT_EQ(DvdBcd(100), 0xA0);  // only the low 8 bits
}

TEST(IfoPart, RateAndSizeRules) {
  TIfoPart part;
  part.SetFps(25);
  try {
    part.SetFps(24);
    FAIL() << "24 accepted";
  } catch (const EOrvError& e) {
    EXPECT_STREQ(e.what(), "Invalid Frame Per Second value 24 - Only 25 or 30 allowed");
  }
  // The refused call must leave the earlier rate in place.
  EXPECT_EQ(part.Fps(), 25);

  ASSERT_TRUE(part.SetSize(8));
  part.SetDWord(0, 0x01020304);
  // Codes are stored in lower case, and the one-letter code on the next line must leave its two
  // bytes zero rather than half filled.
  part.SetLanguage(4, "EN");
  part.SetLanguage(6, "x");
  ASSERT_TRUE(part.SetSize(12));  // an owned block keeps its bytes and zeroes the tail
  EXPECT_EQ(part.DWord(0), 0x01020304u);
  EXPECT_EQ(part.Word(4), ('e' << 8) | 'n');
  EXPECT_EQ(part.Word(6), 0);
  EXPECT_EQ(part.DWord(8), 0u);
  // A four-byte read at 10 would need bytes up to 13 in a 12-byte block, so the check has to cover
  // the whole value and not just its first byte.
  EXPECT_THROW(part.DWord(10), EOrvAssertion);  // past the block
}

TEST(IfoPgc, ColoursToYCrCb) {
  TTitle_Program_Chain_Table pgcit;
  const uint32_t one[] = {1};
  pgcit.Build(1, one, one, one);
  TPGC_Table& pgc = pgcit.GetPgc(0);
  pgc.SetColour(0, 0xFFFFFF);
  pgc.SetColour(1, 0x0000FF);  // red in the low byte
  pgc.SetColour(2, 0x000000);
  // A palette entry is a zero byte, then Y, Cr and Cb. White and black land on 235 and 16 instead
  // of 255 and 0 because video levels use a reduced range, and greys have both colour components
  // at 128.
  const struct {
    uint32_t k;
    uint8_t y, cr, cb;
  } cases[] = {{0, 235, 128, 128}, {1, 81, 239, 90}, {2, 16, 128, 128}};
  for (const auto& c : cases) {
    const uint32_t at = Pgc::PALETTE + 4 * c.k;
    EXPECT_EQ(pgc.Byte(at), 0);
    EXPECT_EQ(pgc.Byte(at + 1), c.y) << c.k;
    EXPECT_EQ(pgc.Byte(at + 2), c.cr) << c.k;
    EXPECT_EQ(pgc.Byte(at + 3), c.cb) << c.k;
  }
}

TEST(IfoPgc, LayoutOfTitleAndMenuPgcs) {
  TTitle_Program_Chain_Table pgcit;
  // The first PGC has 5 programs, 5 cells and 4 commands; the second has one command and nothing
  // else. Two PGCs need 8 + 2 * 8 = 24 bytes before the first one starts.
  const uint32_t programs[] = {5, 0}, cells[] = {5, 0}, commands[] = {4, 1};
  pgcit.Build(2, programs, cells, commands);
  EXPECT_EQ(pgcit.Size(), 8u + 16 + 422 + 252);
  EXPECT_EQ(pgcit.Category(0), 0x81000000u);
  EXPECT_EQ(pgcit.Category(1), 0x02000000u);
  EXPECT_EQ(pgcit.PgcOffset(0), 24u);
  EXPECT_EQ(pgcit.PgcOffset(1), 24u + 422);
  TPGC_Table& title = pgcit.GetPgc(0);
  // The parts add up as 236 for the header, 8 + 4 * 8 for commands (to 276), 5 program bytes
  // padded to 6 (to 282), 5 * 24 for cell playback (to 402) and 5 * 4 for cell positions (to 422).
  EXPECT_EQ(title.Size(), 422u);
  EXPECT_EQ(title.CommandTableOffset(), 236);
  EXPECT_EQ(title.ProgramMapOffset(), 276);
  EXPECT_EQ(title.CellPlaybackOffset(), 282);
  EXPECT_EQ(title.CellPositionOffset(), 402);
  TPGC_Table& menu = pgcit.GetPgc(1);
  EXPECT_EQ(menu.Size(), 252u);
  EXPECT_EQ(menu.CommandTableOffset(), 236);
  // A part that is absent has offset 0 rather than an offset to the end of the PGC.
  EXPECT_EQ(menu.ProgramMapOffset(), 0);
  EXPECT_EQ(menu.CellPlaybackOffset(), 0);
  EXPECT_EQ(menu.CellPositionOffset(), 0);

  title.SetPreCommandCount(2);
  title.SetPostCommandCount(2);
  EXPECT_EQ(title.Word(236 + 6), 4 * 8 + 7);  // the command table's end address follows the counts
  title.SetPostCommand(1, CmdExit(cmpNone));
  // Post-commands are stored after the pre-commands, so post-command 1 is the fourth slot: past
  // the 8-byte table header and three commands. The second byte of Exit is 0x01.
  EXPECT_EQ(title.Byte(236 + 8 + 3 * 8 + 1), 0x01);
  // The limit is the pre-command count of 2, not the four slots reserved; index 2 would overwrite
  // the first post-command.
  EXPECT_THROW(title.SetPreCommand(2, CmdExit(cmpNone)), EOrvAssertion);
  EXPECT_THROW(pgcit.GetPgc(2), EOrvAssertion);
}

TEST(IfoPgc, MenuTableOfUnits) {
  TMenu_Program_Chain_Table ut;
  // The last three lists run on across units: entries 0 and 1 belong to unit 0, entry 2 to unit 1.
  // Their length must be the sum of perUnit.
  const uint32_t perUnit[] = {2, 1}, programs[] = {1, 0, 0}, cells[] = {1, 0, 0}, commands[] = {0, 2, 1};
  ut.Build(2, perUnit, programs, cells, commands);
  EXPECT_EQ(ut.UnitCount(), 2);
  EXPECT_EQ(ut.Word(8), ('e' << 8) | 'n');
  EXPECT_EQ(ut.Byte(11), 0x80);
  // The first PGC of each unit gets category 0x83, the others 0.
  EXPECT_EQ(ut.PgcCategory(0, 0), 0x83);
  EXPECT_EQ(ut.PgcCategory(0, 1), 0);
  EXPECT_EQ(ut.PgcCategory(1, 0), 0x83);
  EXPECT_EQ(&ut.GetPgc(1, 0), &ut.GetPgc(0, 2));  // the index counts across the units before it
  // One program byte is padded to 2, and one cell takes 24 + 4 bytes. With no commands there is no
  // command table, not even its 8-byte header.
  EXPECT_EQ(ut.GetPgc(0, 0).Size(), 236u + 2 + 28);
  try {
    // Unit 1 holds one PGC, so index 1 there becomes 2 + 1 = 3 overall, one past the three that
    // exist. The message gives both the combined index and the pair.
    ut.GetPgc(1, 1);
    FAIL();
  } catch (const EOrvAssertion& e) {
    EXPECT_EQ(e.message(), "GetVMG_PGC: Index (3) is out of bound (3) - LuIndex 1, PgcIndex 1");
  }
}

TEST(IfoFile, ValidityOfImages) {
  std::vector<uint8_t> image(2048, 0);
  // A single sector with the right identifier and zeros elsewhere is enough to be valid. Each
  // later step spoils one thing: byte 32, the length by one byte, then the letter case of the
  // identifier.
  std::memcpy(image.data(), "DVDVIDEO-VMG", 12);
  TIfo ifo;
  ifo.LoadFromImage(image);
  EXPECT_TRUE(ifo.IsValid());
  EXPECT_FALSE(ifo.IsVts());
  image[32] = 1;
  ifo.LoadFromImage(image);
  EXPECT_FALSE(ifo.IsValid());
  image[32] = 0;
  image.resize(2047);
  ifo.LoadFromImage(image);
  EXPECT_FALSE(ifo.IsValid());
  image.resize(2048);
  std::memcpy(image.data(), "DVDVIDEO-vts", 12);
  ifo.LoadFromImage(image);
  EXPECT_FALSE(ifo.IsValid());
  // An invalid image is read whole and places no table, even when its pointers are nonsense.
  PutDWord(image, Vtsi::VTS_PGCIT, 0xFFFFFFFF);
  // The same TIfo is reused throughout, so a load must also replace the verdict and the tables
  // left from the load before.
  EXPECT_EQ(ifo.LoadFromImage(image), 2048u);
  EXPECT_EQ(ifo.VtsPgcit().Size(), 0u);
}

TEST(IfoFile, VtsLayoutFollowsTheGivenTables) {
  TTitle_Program_Chain_Table pgcit;
  const uint32_t counts[] = {3};
  pgcit.Build(1, counts, counts, counts);
  TVOBU_Address_Map admap;
  admap.Build(600);  // 2404 bytes: two sectors
  TCell_Address_Table cadt;
  cadt.Build(3);
  TIfo vts;
  // Tables that are given take whole sectors in order after the header sector: PGCIT at 1, C_ADT
  // at 2 and the VOBU map at 3 and 4, five sectors in all. Those passed as null get pointer 0 and
  // use no space.
  vts.BuildVts(nullptr, &pgcit, nullptr, nullptr, nullptr, nullptr, &cadt, &admap);
  EXPECT_EQ(vts.Identifier(), "DVDVIDEO-VTS");
  EXPECT_EQ(vts.DWord(Vtsi::VTS_PTT_SRPT), 0u);
  EXPECT_EQ(vts.DWord(Vtsi::VTS_PGCIT), 1u);
  EXPECT_EQ(vts.DWord(Vtsi::VTS_TMAPTI), 0u);
  EXPECT_EQ(vts.DWord(Vtsi::VTS_C_ADT), 2u);
  EXPECT_EQ(vts.DWord(Vtsi::VTS_VOBU_ADMAP), 3u);
  EXPECT_EQ(vts.Size(), 5u * 2048);
  EXPECT_EQ(vts.DWord(Vtsi::VTSI_LAST_SECTOR), 4u);
  EXPECT_EQ(vts.Byte(33), 0x11);
  EXPECT_EQ(vts.DWord(Vtsi::VTSI_LAST_BYTE), 2047u);
  EXPECT_EQ(0, std::memcmp(vts.Data() + 2048, pgcit.Data(), pgcit.Size()));
  // A VOBU map begins with its end address, the offset of its last byte: 2404 - 1 = 2403.
  EXPECT_EQ(vts.DWord(3 * 2048), admap.Size() - 1);
  // The aspect ratio sits two bits up in its byte, so 3 is stored as 3 << 2 = 0x0C.
  vts.TitleAttributes().SetAspectRatio(3);
  EXPECT_EQ(vts.Byte(Vtsi::VTS_ATTRIBUTES), 0x0C);  // the attribute blocks are views of the image
}

TEST(IfoFile, VmgLayoutAndFirstPlay) {
  TVMG_PTT_SRPT_Table tt;
  tt.Build(2);
  TIfo vmg;
  // The rate has to be set before building, because BuildVmg writes it into the playback time of
  // the first-play PGC checked below.
  vmg.SetFps(25);
  vmg.BuildVmg(&tt, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(vmg.Identifier(), "DVDVIDEO-VMG");
  EXPECT_EQ(vmg.DWord(Vmgi::TT_SRPT), 1u);
  EXPECT_EQ(vmg.DWord(Vmgi::VMGI_LAST_SECTOR), 1u);
  EXPECT_EQ(vmg.Byte(Vmgi::VMG_REGION_MASK), 0x40);
  EXPECT_EQ(vmg.Word(Vmgi::VMG_NR_OF_VOLUMES), 1);
  EXPECT_EQ(vmg.Word(Vmgi::VMG_THIS_VOLUME_NR), 1);
  EXPECT_EQ(vmg.Byte(Vmgi::DISC_SIDE), 1);
  EXPECT_EQ(vmg.Word(Vmgi::VMG_NR_OF_TITLE_SETS), 1);
  // The explicit length of 13 brings the terminating zero into the comparison; without it the
  // string would stop before that byte.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(vmg.Data()) + 64, 13), std::string("ORV SOFTWARE\0", 13));
  EXPECT_EQ(vmg.DWord(Vmgi::FIRST_PLAY_PGC), 1024u);
  // The first-play PGC sits inside the header sector: a 236-byte header, an 8-byte command table
  // header and one 8-byte command from 1024 on, so the last byte is 1275.
  EXPECT_EQ(vmg.DWord(Vmgi::VMGI_LAST_BYTE), 1024u + 236 + 8 + 8 - 1);
  TPGC_Table& fp = vmg.FirstPlayPgc();
  EXPECT_EQ(fp.PreCommandCount(), 1);
  EXPECT_EQ(fp.PreCommand(0), CmdJumpTT(1, cmpNone));
  EXPECT_EQ(vmg.Byte(1024 + 4 + 3), 0x40);  // playback time 0 at 25 frames/s
  TVMG_PTT_SRPT_Table& loaded = tt;
  // By default each title goes into a title set of its own with one chapter, so title index 1
  // belongs to set 2.
  EXPECT_EQ(loaded.TitleSetNumber(1), 2);
  EXPECT_EQ(loaded.Chapters(1), 1);
}

TEST(IfoFile, EndAddressRules) {
  // A VTS with a PGCIT and a time map, and a VMG with a TT_SRPT and a menu table.
  TTitle_Program_Chain_Table pgcit;
  const uint32_t one[] = {1}, four[] = {4};
  pgcit.Build(1, one, one, four);
  // Using all four reserved commands makes the size computed from the contents equal the size
  // built, so the untouched image passes the end-address check.
  pgcit.GetPgc(0).SetPreCommandCount(2);
  pgcit.GetPgc(0).SetPostCommandCount(2);
  TTime_Map tmap;
  const uint32_t entries[] = {3};
  tmap.Build(entries);
  TIfo vts;
  vts.BuildVts(nullptr, &pgcit, nullptr, &tmap, nullptr, nullptr, nullptr, nullptr);
  const std::vector<uint8_t> vtsImage = Image(vts);
  // The first table given lies in sector 1 and the second in sector 2, and each keeps its end
  // address 4 bytes in. The VMG image below follows the same pattern.
  const uint32_t pgcitEnd = 2048 + 4, tmapEnd = 2 * 2048 + 4;
  const uint32_t pgcitSize = pgcit.Size(), tmapSize = tmap.Size();

  TVMG_PTT_SRPT_Table tt;
  tt.Build(3);
  TMenu_Program_Chain_Table ut;
  const uint32_t perUnit[] = {1}, zero[] = {0};
  ut.Build(1, perUnit, zero, zero, one);
  ut.GetPgc(0, 0).SetPreCommandCount(1);
  TIfo vmg;
  vmg.BuildVmg(&tt, &ut, nullptr, nullptr, nullptr);
  const std::vector<uint8_t> vmgImage = Image(vmg);
  const uint32_t ttEnd = 2048 + 4, utEnd = 2 * 2048 + 4;

  EXPECT_EQ(LoadMessage(vtsImage), "");
  EXPECT_EQ(LoadMessage(vmgImage), "");
  // A correct end address is the table size minus one, so size - 3 is two bytes short. For three
  // titles it would be 8 + 3 * 12 - 1 = 43, which makes 10 too small; 7 covers nothing beyond the
  // menu table's header.
  const struct {
    const char* what;
    const std::vector<uint8_t>& image;
    uint32_t at;
    uint32_t endAddress;
    std::string message;
  } cases[] = {
      {"PGCIT two bytes short", vtsImage, pgcitEnd, pgcitSize - 3,
       Format("Title Program chain Table: End address %d doesn't match table size %d", pgcitSize - 3, pgcitSize)},
      {"time map short", vtsImage, tmapEnd, tmapSize - 2,
       Format("Time Map: End address %d doesn't match table size %d", tmapSize - 2, tmapSize)},
      {"TT_SRPT short", vmgImage, ttEnd, 10, "VMG_PTT_SRPT: Inconsistent end address 0000000a for the number of titles 3"},
      {"PGCI_UT short", vmgImage, utEnd, 7,
       Format("Program Chain Table: End address 7 doesn't match table size %d", ut.Size())},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> image = c.image;
    PutDWord(image, c.at, c.endAddress);
    EXPECT_EQ(LoadMessage(image), c.message) << c.what;
    TIfo lenient;  // the burning engine's reading accepts a short end address unchanged
    // Must be set before loading, since the check happens during the load.
    lenient.SetAcceptShortEndAddresses(true);
    EXPECT_NO_THROW(lenient.LoadFromImage(image)) << c.what;
    EXPECT_EQ(lenient.DWord(c.at), c.endAddress) << c.what;
  }
  // Too large: accepted and rewritten to the contents' last byte.
  for (uint32_t at : {pgcitEnd, tmapEnd}) {
    std::vector<uint8_t> image = vtsImage;
    // 2000 is past the contents of either table but still inside its sector, so nothing outside
    // the image is claimed. The first PGCIT, at 322 bytes, goes back to 321.
    PutDWord(image, at, 2000);
    TIfo ifo;
    ifo.LoadFromImage(image);
    EXPECT_EQ(ifo.DWord(at), GetDWord(vtsImage, at));
  }
  for (uint32_t at : {ttEnd, utEnd}) {
    std::vector<uint8_t> image = vmgImage;
    PutDWord(image, at, 2047);
    TIfo ifo;
    ifo.LoadFromImage(image);
    EXPECT_EQ(ifo.DWord(at), GetDWord(vmgImage, at));
  }
}

TEST(IfoFile, TitleSetSectorCount) {
  testsupport::TTempDir dir;
  auto file = [&](const std::string& name, size_t bytes) {
    testsupport::WriteTextFile(dir / name, std::string(bytes, 'x'));
  };
  // The menu file counts as 2 sectors, then the numbered files as 10 and 5, the 100 odd bytes of
  // the second being dropped. Counting stops at the missing VTS_02_3.VOB.
  file("VTS_02_0.VOB", 4096);
  file("VTS_02_1.VOB", 2048 * 10);
  file("VTS_02_2.VOB", 2048 * 5 + 100);
  file("VTS_02_4.VOB", 2048 * 50);  // after a gap: not counted
  file("VIDEO_TS.VOB", 2048 * 7);
  TIfo ifo;
  ifo.SetSize(3 * 2048);
  ifo.SetTitleSetNumber(2);
  const QString folder = QString::fromStdString(dir.path().string());
  // The final 6 is the 3-sector IFO counted twice, once for its backup copy, giving 23 in total.
  EXPECT_EQ(TitlesetSectorCount(ifo, folder), 2u + 10 + 5 + 6);
  // Number 0 stands for the VMG, so VIDEO_TS.VOB is measured instead of the VTS files.
  ifo.SetTitleSetNumber(0);
  EXPECT_EQ(TitlesetSectorCount(ifo, folder), 7u + 6);
}

TEST(IfoFile, SaveReplacesTheFileWhole) {
  testsupport::TTempDir dir;
  TVMG_PTT_SRPT_Table tt;
  tt.Build(1);
  TIfo vmg;
  vmg.BuildVmg(&tt, nullptr, nullptr, nullptr, nullptr);
  const QString name = QString::fromStdString((dir / "VIDEO_TS.IFO").string());
  // The old file is much longer than the new one, so a save that wrote over it in place without
  // truncating would leave a tail and fail the size check.
  testsupport::WriteTextFile(dir / "VIDEO_TS.IFO", std::string(100000, 'z'));
  vmg.SaveToFile(name);
  EXPECT_EQ(vmg.FileName(), name);
  const std::string saved = testsupport::ReadWholeFile(dir / "VIDEO_TS.IFO");
  // Fatal on mismatch, because the memcmp below reads vmg.Size() bytes from the saved text.
  ASSERT_EQ(saved.size(), vmg.Size());
  EXPECT_EQ(0, std::memcmp(saved.data(), vmg.Data(), vmg.Size()));
  // A single directory entry shows that no temporary file stays behind after the save.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
  EXPECT_THROW(vmg.SaveToFile(QString::fromStdString((dir / "missing" / "X.IFO").string())), EOrvFileError);
}

TEST(DvdLanguages, Lookups) {
  // Fatal on mismatch, since entries are indexed directly further down.
  ASSERT_EQ(DvdLanguages().size(), 143u);
  EXPECT_STREQ(DvdLanguages()[0].name, "Unspecified");
  EXPECT_STREQ(FindDvdLanguageByCode("EN").name, "English");
  // Lookups by code or by LCID fall back to the Unspecified entry and can be dereferenced
  // directly. Lookup by name returns null when nothing matches, so callers must test it.
  EXPECT_STREQ(FindDvdLanguageByCode("qq").name, "Unspecified");
  EXPECT_STREQ(FindDvdLanguageByCode("").name, "Unspecified");
  EXPECT_STREQ(FindDvdLanguageByCode("he").name, "Hebrew (he)");
  ASSERT_NE(FindDvdLanguageByName("deutsch"), nullptr);
  EXPECT_STREQ(FindDvdLanguageByName("deutsch")->code, "de");
  // The capital letter with a cedilla makes this a test of Unicode case folding, which an
  // ASCII-only comparison would fail.
  ASSERT_NE(FindDvdLanguageByName("FRANÇAIS"), nullptr);
  EXPECT_EQ(FindDvdLanguageByName("Klingon"), nullptr);
  EXPECT_STREQ(FindDvdLanguageByLcid(0x40D).code, "he");  // the first of two entries
  EXPECT_STREQ(FindDvdLanguageByLcid(0x12345).name, "Unspecified");
  EXPECT_STREQ(FindDvdLanguageByLcid(1).code, "aa");

  std::vector<TDvdLanguageName> names;
  FillDvdLanguageNames(names, false);
  ASSERT_EQ(names.size(), 143u);
  // The unsorted list keeps table order, and its entries point into the shared table instead of
  // holding copies.
  EXPECT_EQ(names[5].language, &DvdLanguages()[5]);
  FillDvdLanguageNames(names, true);
  // Still 143 after the second call: filling replaces the earlier contents instead of adding to
  // them.
  ASSERT_EQ(names.size(), 143u);
  EXPECT_EQ(names.front().name, "(Afan) Oromo");
  for (size_t i = 1; i < names.size(); ++i)
    EXPECT_LE(QString::compare(names[i - 1].name, names[i].name, Qt::CaseInsensitive), 0);
}

TEST(DvdLanguages, UserLanguageFromTheLocale) {
  // The language is the part before an underscore, dot or at sign, in any letter case. Both nb and
  // nn map to no, while C, POSIX, a three-letter language such as fil and an unknown xx give the
  // empty code.
  const struct {
    const char* locale;
    const char* code;
  } cases[] = {{"de_DE.UTF-8", "de"}, {"nb_NO.UTF-8", "no"}, {"nn_NO", "no"},   {"C", ""},
               {"POSIX", ""},         {"C.UTF-8", ""},       {"fr", "fr"},      {"pt_BR@euro", "pt"},
               {"fil_PH", ""},        {"", ""},              {"EN_us", "en"},   {"xx_XX", ""}};
  for (const auto& c : cases) EXPECT_STREQ(DvdLanguageOfLocale(c.locale).code, c.code) << c.locale;

  const char* saved[3];
  const char* names[3] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  std::string copies[3];
  for (int i = 0; i < 3; ++i) {
    saved[i] = std::getenv(names[i]);
    // The text is copied because a pointer from getenv may stop being valid once the variable is
    // changed. Later, saved[i] only tells whether the variable existed.
    if (saved[i]) copies[i] = saved[i];
  }
  // LC_ALL ranks above LC_MESSAGES, which ranks above LANG, so it must be out of the way first.
  // Removing the variables one by one then exposes the next in line, down to no language at all.
  unsetenv("LC_ALL");
  setenv("LC_MESSAGES", "sv_SE.UTF-8", 1);
  setenv("LANG", "de_DE.UTF-8", 1);
  EXPECT_STREQ(GetUserDvdLanguage().code, "sv");
  unsetenv("LC_MESSAGES");
  EXPECT_STREQ(GetUserDvdLanguage().code, "de");
  unsetenv("LANG");
  EXPECT_STREQ(GetUserDvdLanguage().code, "");
  // Puts the environment back for later tests in the same process. The checks above are EXPECT
  // rather than ASSERT, so a failed one still reaches this loop.
  for (int i = 0; i < 3; ++i) {
    if (saved[i]) setenv(names[i], copies[i].c_str(), 1);
    else unsetenv(names[i]);
  }
}
