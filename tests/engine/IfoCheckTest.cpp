// IFO check-and-fix: the field rules on a folder made by dvdauthor, and a folder with wrong sector
// pointers burnt through the ring buffer to an image file that lsdvd and libdvdread read.

#include "Common/U_Exceptions.h"
#include "IFO/files/U_IFO.h"
#include "engine/image/U_ImageStream.h"
#include "engine/image/U_ImageTree.h"
#include "engine/write/U_Buffer.h"
#include "engine/write/U_WriteChecks.h"
#include "support/DvdFolders.h"
#include "support/TestSupport.h"

#include <dvdread/dvd_reader.h>
#include <dvdread/dvd_udf.h>
#include <dvdread/ifo_read.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QEventLoop>
#include <QFile>
#include <QTimer>

#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <fstream>
#include <map>
#include <unistd.h>

using testsupport::RunCommand;
using testsupport::TTempDir;
namespace fs = std::filesystem;

namespace {

// Creates the application once per process and leaves it alive to the end, because Qt allows a
// single instance and BurnToFile needs it for its event loop. The arguments are static since Qt
// refers to them for as long as the application lives.
void EnsureApplication() {
  static int argc = 1;
  static char name[] = "test_engine";
  static char* argv[] = {name, nullptr};
  if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
}

bool HaveTools() {
  for (const char* t : {"ffmpeg", "dvdauthor", "lsdvd"})
    if (!testsupport::ToolAvailable(t)) return false;
  return true;
}

uint32_t BE32(const std::vector<uint8_t>& b, size_t at) {
  // IFO fields are big-endian. The bytes are widened before the shift, so a first byte of 0x80 or
  // more doesn't land in the sign bit of an int. The caller must keep at + 3 inside the buffer.
  return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
}
void PutBE32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = uint8_t(v >> 24);
  b[at + 1] = uint8_t(v >> 16);
  b[at + 2] = uint8_t(v >> 8);
  b[at + 3] = uint8_t(v);
}
std::vector<uint8_t> ReadBytes(const fs::path& p) {
  const std::string s = testsupport::ReadWholeFile(p);
  return {s.begin(), s.end()};
}
void WriteBytes(const fs::path& p, const std::vector<uint8_t>& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
// Loads the whole file, lets the callback edit it and writes it back truncated, so the callback
// may also grow or shrink the vector.
void Patch(const fs::path& p, const std::function<void(std::vector<uint8_t>&)>& change) {
  auto b = ReadBytes(p);
  change(b);
  WriteBytes(p, b);
}

// Maps each regular file's path relative to the folder to the MD5 of its contents. Comparing two
// such maps finds added, removed, renamed and changed files, but not a change in empty folders.
std::map<std::string, QByteArray> Digests(const fs::path& folder) {
  std::map<std::string, QByteArray> out;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) {
      QFile f(QString::fromStdString(e.path().string()));
      f.open(QIODevice::ReadOnly);
      out[e.path().lexically_relative(folder).string()] = QCryptographicHash::hash(f.readAll(), QCryptographicHash::Md5);
    }
  return out;
}

// A two-title-set folder authored once per test program (a second of PAL video each).
class IfoCheckAndFix : public testsupport::TTwoTitleSetSuite<HaveTools> {
protected:
  void SetUp() override {
    if (!HaveTools()) GTEST_SKIP() << "ffmpeg, dvdauthor or lsdvd missing";
    // The suite builds its folders once and shares them through s_work. If that failed, each test
    // stops here instead of failing later on a missing copy.
    ASSERT_TRUE(s_work && fs::exists(*s_work / "fixed"));
    EnsureApplication();
  }
  // A fresh copy of the consistent folder; returns its VIDEO_TS.
  fs::path Copy(const TTempDir& dir) {
    fs::copy(*s_work / "fixed", dir / "src", fs::copy_options::recursive);
    return dir / "src" / "VIDEO_TS";
  }
};

// Collects formatted log lines for the tests to search. The handler captures this, so the object
// has to stay at the address where it was constructed.
struct TLogged : TLoggingObject {
  std::vector<std::string> lines;
  TLogged() {
    OnLog = [this](const void*, TSeverity, std::string_view fmt, std::span<const TFormatArg> args) {
      lines.push_back(FormatOrRaw(fmt, args));
    };
  }
  std::string All() const {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
  }
};

// Scan, lay out, check and fix, as a DVD-Video folder write prepares its image.
struct TPrepared {
  // The tree owns the link to the repaired temporary files: they disappear when it is destroyed,
  // so it must live until the image has been burnt.
  TImageTree tree;
  TMemoryStream area;
  TLogged log;
  TIfoCheckResult result;
  TPrepared(const fs::path& folder, const fs::path& tempFolder) {
    SetupFolderImage(tree, folder.string(), true);
    tree.Scan();
    // AUDIO_TS has to be added after the scan, which fills the tree, and before the layout, which
    // gives the entries their sectors.
    AddMissingAudioTs(tree);
    tree.SetVolumeLabel(QStringLiteral("FIXED"));
    // A constructor can't use ASSERT, which returns from the function, so a failed layout is
    // recorded and the check still runs.
    EXPECT_TRUE(tree.Layout(area));
    // Gets both the tree and the area because a repair can change file sizes, after which the
    // image is laid out anew and the area has to match it.
    result = CheckAndFixTreeIfos(tree, area, tempFolder.string(), log);
  }
};

// Drains the image through the ring buffer into a sparse image file, as the writer would.
bool BurnToFile(TImageTree& tree, TMemoryStream area, const fs::path& image) {
  // The stream takes over the area, while the tree is only referred to and must outlive this call.
  TImageStream stream(tree, std::move(area));
  const int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  TBuffer buffer;
  buffer.SetFirstSector(0);
  buffer.SetEndSector(static_cast<int32_t>(stream.EndSector()));
  bool failed = false, ended = false, aborted = true;
  buffer.OnRead = [&](TBufferThread, uint8_t* p, int32_t& count, int32_t start, bool& last) {
    try {
      stream.ReadSectors(static_cast<uint64_t>(start), static_cast<uint32_t>(count), p);
    } catch (const EOrvError&) {
      // The exception is turned into flags here and doesn't leave the callback: last ends the
      // reading, and failed makes the function return false even if the buffer ends normally.
      failed = true;
      last = true;
    }
  };
  buffer.OnWrite = [&](TBufferThread, uint8_t* p, int32_t& count, int32_t start, bool& last) {
    const ssize_t bytes = ssize_t(count) * 2048;
    // Writes at the position given by the start sector, not at the file's current offset, so
    // sector 16 always lands at byte 32768.
    if (pwrite(fd, p, bytes, off_t(start) * 2048) != bytes) last = true;
  };
  buffer.OnEnd = [&](bool a) {
    aborted = a;
    ended = true;
  };
  if (!buffer.Start(true)) return false;
  QEventLoop loop;
  QTimer poll;
  // OnEnd just sets flags. This timer looks at them every millisecond and leaves the event loop
  // once the end has been reported, so the file isn't closed while blocks are still being written.
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (ended) loop.quit();
  });
  poll.start(1);
  loop.exec();
  close(fd);
  return !aborted && !failed;
}

}  // namespace

TEST_F(IfoCheckAndFix, WrongPointersAreRepairedOnTheDiscWhileTheSourceStaysUntouched) {
  TTempDir dir, temp;
  fs::copy(*s_work / "dvd", dir / "src", fs::copy_options::recursive);  // dvdauthor's own folder
  const fs::path v = dir / "src" / "VIDEO_TS";
  // A title VOB whose size is no whole number of sectors: the layout rounds it up, so must the check.
  Patch(v / "VTS_01_1.VOB", [](auto& b) { b.resize(b.size() + 100, 0); });
  // Wrong title VOB start and set end in title set 2, a wrong title start in the VMG.
  Patch(v / "VTS_02_0.IFO", [](auto& b) {
    // In a title-set IFO, offset 196 holds the start of the title VOBs and offset 12 the last
    // sector of the set, both counted from the first sector of that IFO.
    PutBE32(b, 196, BE32(b, 196) + 3);
    PutBE32(b, 12, BE32(b, 12) + 7);
  });
  Patch(v / "VIDEO_TS.IFO", [](auto& b) {
    // In the VMG, offset 196 holds the sector of the title table instead. The table has an 8-byte
    // header and 12-byte entries with the start sector at byte 8 of each, so 8 + 12 + 8 reaches
    // that field of the second title.
    const uint32_t srpt = BE32(b, 196) * 2048;
    PutBE32(b, srpt + 8 + 12 + 8, 12345);
  });
  // A BUP larger than its IFO: served from the repaired IFO, which moves every file behind it.
  Patch(v / "VIDEO_TS.BUP", [](auto& b) { b.resize(b.size() + 2048, 0); });
  // Taken after the deliberate damage, since the damaged folder is what must come through
  // unchanged.
  const auto before = Digests(dir / "src");

  fs::path image = dir / "disc.iso";
  std::vector<std::string> temps;
  {
    TPrepared prepared(dir / "src", temp.path());
    ASSERT_TRUE(prepared.result.ok) << prepared.log.All();
    EXPECT_TRUE(prepared.result.relaidOut);
    const std::string log = prepared.log.All();
    EXPECT_NE(log.find("VIDEO_TS.IFO/BUP reallocated to keep DVD VIDEO structure compatibility"), std::string::npos) << log;
    EXPECT_NE(log.find("VTS_02_0.IFO/BUP reallocated"), std::string::npos) << log;
    // Copied out because the names are needed after prepared is gone, when the files are expected
    // to have been deleted.
    temps = prepared.result.tempFiles;
    ASSERT_FALSE(temps.empty());
    for (const auto& t : temps) EXPECT_EQ(fs::path(t).parent_path(), temp.path());
    ASSERT_TRUE(BurnToFile(prepared.tree, std::move(prepared.area), image));
  }
  // The repaired files go with the tree; the source folder is as it was.
  for (const auto& t : temps) EXPECT_FALSE(fs::exists(t)) << t;
  EXPECT_EQ(Digests(dir / "src"), before);

  const auto listing = RunCommand({"lsdvd", image.string()});
  EXPECT_EQ(listing.exitCode, 0) << listing.output;
  EXPECT_NE(listing.output.find("Title: 02"), std::string::npos) << listing.output;

  dvd_reader_t* reader = DVDOpen(image.c_str());
  ASSERT_TRUE(reader);
  // Looks a file up in the image's UDF file system and returns its first sector, or 0 if it isn't
  // found. This gives the pointer checks below a position that doesn't come from the IFO fields
  // themselves.
  auto sector = [&](const std::string& name, uint32_t* size = nullptr) {
    uint32_t s = 0;
    const uint32_t at = UDFFindFile(reader, ("/VIDEO_TS/" + name).c_str(), &s);
    if (size) *size = s;
    return at;
  };
  const uint32_t vmgIfo = sector("VIDEO_TS.IFO");
  ifo_handle_t* vmg = ifoOpen(reader, 0);
  ASSERT_TRUE(vmg);
  ASSERT_EQ(vmg->tt_srpt->nr_of_srpts, 2);
  for (int t = 0; t < 2; ++t) {
    const int set = vmg->tt_srpt->title[t].title_set_nr;
    // The VMG counts the start of a title set from its own first sector, not from the start of the
    // disc, hence the subtraction of vmgIfo.
    EXPECT_EQ(vmg->tt_srpt->title[t].title_set_sector, sector(Format("VTS_%.2d_0.IFO", set)) - vmgIfo) << t;
  }
  uint32_t vmgBytes = 0;
  sector("VIDEO_TS.IFO", &vmgBytes);
  // A last sector is an index counted from 0: an IFO of 12288 bytes fills 6 sectors and stores 5.
  EXPECT_EQ(vmg->vmgi_mat->vmgi_last_sector, vmgBytes / 2048 - 1);
  // The VMG ends with the last sector of its BUP. The BUP's length is taken from the IFO, because
  // the extra sector added to the BUP above must not reach the disc.
  EXPECT_EQ(vmg->vmgi_mat->vmg_last_sector, sector("VIDEO_TS.BUP") + vmgBytes / 2048 - 1 - vmgIfo);
  ifoClose(vmg);
  for (int set = 1; set <= 2; ++set) {
    SCOPED_TRACE(set);
    uint32_t ifoBytes = 0;
    const uint32_t ifo = sector(Format("VTS_%.2d_0.IFO", set), &ifoBytes);
    ifo_handle_t* vts = ifoOpen(reader, set);
    ASSERT_TRUE(vts);
    EXPECT_EQ(vts->vtsi_mat->vtsi_last_sector, ifoBytes / 2048 - 1);
    EXPECT_EQ(vts->vtsi_mat->vtstt_vobs, sector(Format("VTS_%.2d_1.VOB", set)) - ifo);
    // The same rule for a title set: the end of its BUP, counted from the set's IFO, with the BUP
    // as long as the IFO.
    EXPECT_EQ(vts->vtsi_mat->vts_last_sector, sector(Format("VTS_%.2d_0.BUP", set)) + ifoBytes / 2048 - 1 - ifo);
    ifoClose(vts);
  }
  // Each BUP on the disc carries its IFO's bytes.
  const auto disc = ReadBytes(image);
  for (const char* name : {"VIDEO_TS", "VTS_01_0", "VTS_02_0"}) {
    uint32_t bytes = 0;
    const uint32_t a = sector(std::string(name) + ".IFO", &bytes), b = sector(std::string(name) + ".BUP");
    // The ll suffix makes the byte offsets 64-bit, since a sector number times 2048 can exceed 32
    // bits.
    EXPECT_TRUE(std::equal(disc.begin() + a * 2048ll, disc.begin() + a * 2048ll + bytes, disc.begin() + b * 2048ll)) << name;
  }
  DVDClose(reader);
}

TEST_F(IfoCheckAndFix, FieldRules) {
  struct Case {
    const char* name;
    const char* file;  // the IFO checked
    // Null leaves the copied folder as it is; changed is the result expected from CheckAndFix, and
    // a null check skips the field test.
    std::function<void(const fs::path&)> change;
    bool changed;
    std::function<void(TIfo&)> check;
  };
  const Case cases[] = {
      {"a title set that already matches its folder", "VTS_01_0.IFO", nullptr, false, nullptr},
      {"the VMG that already matches", "VIDEO_TS.IFO", nullptr, false, nullptr},
      {"no menu VOB, IFO size unchanged: the menu start stays 0", "VTS_01_0.IFO",
       [](const fs::path& v) { Patch(v / "VTS_01_0.IFO", [](auto& b) { PutBE32(b, 12, 1); }); }, true,
       [](TIfo& ifo) { EXPECT_EQ(ifo.DWord(192), 0u); }},
      {"no menu VOB, IFO one sector longer: menu and title starts both move", "VTS_01_0.IFO",
       [](const fs::path& v) { Patch(v / "VTS_01_0.IFO", [](auto& b) { b.resize(b.size() + 2048, 0); }); }, true,
       [](TIfo& ifo) {
         // The last sector of the longer IFO. With no menu VOB, the title VOB follows the IFO
         // directly, so both starts hold the next sector: for an IFO of 7 sectors, a is 6 and both
         // become 7.
         const uint32_t a = ifo.Size() / 2048 - 1;
         EXPECT_EQ(ifo.DWord(28), a);
         EXPECT_EQ(ifo.DWord(192), a + 1);
         EXPECT_EQ(ifo.DWord(196), a + 1);
       }},
      {"a VMG title of a set beyond the folder's gets start sector 0", "VIDEO_TS.IFO",
       [](const fs::path& v) {
         // Byte 6 of the second 12-byte entry is the number of the title's set. StartSector counts
         // titles from 0, so the check reads the same entry with index 1.
         Patch(v / "VIDEO_TS.IFO", [](auto& b) { b[BE32(b, 196) * 2048 + 8 + 12 + 6] = 9; });
       },
       true, [](TIfo& ifo) { EXPECT_EQ(ifo.TtSrpt().StartSector(1), 0u); }},
      {"a VOB part that is no whole number of sectors counts rounded up", "VTS_02_0.IFO",
       [](const fs::path& v) { Patch(v / "VTS_01_1.VOB", [](auto& b) { b.resize(b.size() + 1, 0); }); }, false,
       [](TIfo&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TTempDir dir;
    const fs::path v = Copy(dir);
    if (c.change) c.change(v);
    // Read after the change, so it can serve both as the expected image when nothing needs fixing
    // and as proof that the file on disk isn't written.
    const auto bytes = ReadBytes(v / c.file);
    TIfo ifo;
    ifo.LoadFromFile(QString::fromStdString((v / c.file).string()));
    EXPECT_EQ(ifo.CheckAndFix(), c.changed);
    if (!c.changed) {
      // Giving both ends of both ranges makes a difference in length fail as well.
      EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), ifo.Data(), ifo.Data() + ifo.Size()));
    }
    if (c.check) c.check(ifo);
    // The check changes the image in memory only.
    EXPECT_EQ(ReadBytes(v / c.file), bytes);
  }
  // Set 2 starts one sector later when a VOB of set 1 spills 1 byte into a new sector.
  TTempDir dir;
  const fs::path v = Copy(dir);
  // Must be built before the VOB grows, as the sectors of the old folder are the reference. The
  // path may name the VMG's IFO, as here, or the folder itself, as below.
  const TTitleSetReAllocator exact(QString::fromStdString((v / "VIDEO_TS.IFO").string()));
  Patch(v / "VTS_01_1.VOB", [](auto& b) { b.resize(b.size() + 1, 0); });
  const TTitleSetReAllocator spilled(QString::fromStdString(v.string()));
  // The VOB was a whole number of sectors, so a single extra byte costs one full sector and pushes
  // set 2 back by exactly one.
  EXPECT_EQ(spilled.StartSector(2), exact.StartSector(2) + 1);
  EXPECT_EQ(spilled.Count(), 3);  // the scan ends at the first set with nothing
  // Index 0 is the VMG and the title sets count from 1, which is why two sets give a count of 3.
  // Set 1 starts right behind the VMG's last sector.
  EXPECT_EQ(spilled.StartSector(1), exact.LastSector(0) + 1);
  try {
    spilled.StartSector(4);
    ADD_FAILURE() << "no range error";
  } catch (const EOrvError& e) {
    EXPECT_STREQ(e.what(), "Index of of bounds");
  }
  EXPECT_THROW(spilled.MenuVobSectors(-1), EOrvError);
}

TEST_F(IfoCheckAndFix, TitleSetNumberFromTheName) {
  TTempDir dir;
  const fs::path v = Copy(dir);
  // The contents still belong to set 1, so the 7 expected below can come only from the file name.
  fs::copy_file(v / "VTS_01_0.IFO", v / "VTS_07_0.IFO");
  TIfo seven, vmg;
  seven.LoadFromFile(QString::fromStdString((v / "VTS_07_0.IFO").string()));
  vmg.LoadFromFile(QString::fromStdString((v / "VIDEO_TS.IFO").string()));
  EXPECT_EQ(seven.TitleSetNumber(), 7);
  EXPECT_EQ(vmg.TitleSetNumber(), 0);
  // Set 7 lies beyond the sets the folder holds.
  EXPECT_THROW(seven.CheckAndFix(), EOrvError);
}

TEST_F(IfoCheckAndFix, BadFilesInTheTree) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    bool ok;
    std::vector<std::string> logged;  // each must appear
  };
  const Case cases[] = {
      {"a BUP that differs from its valid IFO", [](const fs::path& v) {
         // Flips the bits of one byte and keeps the size, so the mismatch can be found only by
         // comparing contents.
         Patch(v / "VTS_01_0.BUP", [](auto& b) { b[100] ^= 0xFF; });
       },
       true, {"VTS_01_0.BUP doesn't match VTS_01_0.IFO. Regenerating BUP from IFO"}},
      {"an empty title-set IFO: warned about, the next one is still checked",
       [](const fs::path& v) {
         fs::resize_file(v / "VTS_01_0.IFO", 0);
         Patch(v / "VTS_02_0.IFO", [](auto& b) { PutBE32(b, 12, 1); });
       },
       true,
       {"VTS_01_0.IFO is empty.", "VTS_02_0.IFO/BUP reallocated"}},
      {"garbage in a title-set IFO", [](const fs::path& v) { Patch(v / "VTS_02_0.IFO", [](auto& b) { b[0] = 'X'; }); },
       false, {"VTS_02_0.IFO contains bogus data and can't be repaired."}},
      {"a table beyond the end of the file", [](const fs::path& v) {
         // Offset 204 holds the sector of the program chain table; sector 9999 lies far behind the
         // end of this small IFO.
         Patch(v / "VTS_01_0.IFO", [](auto& b) { PutBE32(b, 204, 9999); });
       },
       false, {"VTS_01_0.IFO contains bogus data and can't be repaired."}},
      {"an empty VMG IFO", [](const fs::path& v) { fs::resize_file(v / "VIDEO_TS.IFO", 0); }, false,
       {"VIDEO_TS.IFO contains bogus data and can't be repaired."}},
      {"a title table whose end address is short is accepted", [](const fs::path& v) {
         Patch(v / "VTS_01_0.IFO", [](auto& b) {
           const uint32_t pgcit = BE32(b, 204) * 2048;
           // Bytes 4 to 7 of the table hold its end address. It is lowered by 4 while the table
           // itself stays whole.
           PutBE32(b, pgcit + 4, BE32(b, pgcit + 4) - 4);
         });
         // The BUP gets the same edit. Otherwise it would differ from its IFO and be regenerated
         // with a log line, while this case expects an empty log.
         fs::copy_file(v / "VTS_01_0.IFO", v / "VTS_01_0.BUP", fs::copy_options::overwrite_existing);
       },
       true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TTempDir dir, temp;
    const fs::path v = Copy(dir);
    c.change(v);
    // The layout has to succeed even for the folders that are refused; the refusal comes from the
    // IFO check alone.
    TPrepared prepared(dir / "src", temp.path());
    EXPECT_EQ(prepared.result.ok, c.ok) << prepared.log.All();
    for (const auto& line : c.logged)
      EXPECT_NE(prepared.log.All().find(line), std::string::npos) << line << "\n" << prepared.log.All();
    // Cases that name lines tolerate further ones, but an empty list means that nothing at all may
    // be logged.
    if (c.logged.empty()) {
      EXPECT_TRUE(prepared.log.lines.empty()) << prepared.log.All();
    }
  }
}

TEST(WriteChecks, SizeLimitsAndCapacity) {
  struct Case {
    uint64_t bytes;
    uint16_t profile;
    TFilesSizeCheck expected;
  };
  // Both limits are inclusive and whole sectors: 4700364800 is 2295100 * 2048 and 9399959552 is
  // 4589824 * 2048. One byte above the larger limit gives TooBig for either profile, so that limit
  // wins over the one for the medium.
  const Case cases[] = {
      {4700364800ull, 0x11, TFilesSizeCheck::Fits},
      {4700364801ull, 0x11, TFilesSizeCheck::TooBigForMedia},
      {4700364801ull, 0x2B, TFilesSizeCheck::Fits},
      {9399959552ull, 0x2B, TFilesSizeCheck::Fits},
      {9399959553ull, 0x2B, TFilesSizeCheck::TooBig},
      {9399959553ull, 0x11, TFilesSizeCheck::TooBig},
  };
  for (const Case& c : cases) EXPECT_EQ(CheckScannedFilesSize(c.bytes, c.profile), c.expected) << c.bytes << " " << c.profile;
  EXPECT_STREQ(FilesSizeMessage(TFilesSizeCheck::TooBigForMedia),
               "Can't write: Size of scanned files is too big for that kind of media");
  // A DL image between a real DL disc's free blocks and the table's figure does not fit.
  EXPECT_TRUE(ImageFitsMedium(4173824, 4590208, 4173824));
  // The disc's own free blocks decide when they are known: 4173825 is one too many, although the
  // table's 4590208 would hold it.
  EXPECT_FALSE(ImageFitsMedium(4173825, 4590208, 4173824));
  // With -1 for the free blocks, the table's figure is used instead, and 4500000 fits in 4590208.
  EXPECT_TRUE(ImageFitsMedium(4500000, 4590208, -1));
  EXPECT_TRUE(ProfileNeedsFreeBlockCheck(0x2B));
  EXPECT_FALSE(ProfileNeedsFreeBlockCheck(0x1A));
}

TEST(WriteChecks, TemporaryIfoNamesAreUnique) {
  TTempDir dir;
  std::set<std::string> names;
  // The set drops duplicates, so a repeated name would leave fewer than 20 entries.
  for (int i = 0; i < 20; ++i) names.insert(MakeTempIfoName(dir.path().string(), 3));
  EXPECT_EQ(names.size(), 20u);
  for (const auto& n : names) {
    // The call creates the file and doesn't just make up a name, so a folder that doesn't exist
    // has to raise the file error below.
    EXPECT_TRUE(fs::exists(n));
    EXPECT_NE(n.find("_VTS_3.IFO"), std::string::npos);
  }
  EXPECT_THROW(MakeTempIfoName((dir / "missing").string(), 1), EOrvFileError);
}
