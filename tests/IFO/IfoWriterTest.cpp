// The IFO writer end to end: clips made by ffmpeg are authored by the peer tool; its VOB files, with
// a VOBU collection read from their navigation packs, get our IFO files; then independent readers
// (libdvdread, libdvdnav, lsdvd, dvdunauthor) check our folder against the peer's.

#include "Common/U_Exceptions.h"
#include "IFO/packs/D_NavPack.h"
#include "IFO/files/IfoLayout_Vmgi.h"
#include "IFO/files/IfoLayout_Vtsi.h"
#include "IFO/mux/U_DVDMux_50.h"
#include "IFO/files/U_IFO.h"
#include "IFO/files/U_IfoJumpTargets.h"

#include "DiscCheck.h"
#include "PsDemux.h"
#include "support/TestSupport.h"

#include <QBuffer>
#include <QFile>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cmath>
#include <fstream>
#include <map>
#include <regex>

namespace fs = std::filesystem;
using testsupport::TTempDir;

namespace {

// One shape steers a whole test: the clips ffmpeg makes, the XML for the peer tool, the attributes
// put into the collections and the values expected afterwards. With filesPerTitle = {1, 2} the
// disc has two title sets and three clips, numbered 0 to 2 straight through. audioStreams has to
// be 1 or 2, because the language table and the peer's audio tags cover just two streams.
struct TDiscShape {
  std::string name;
  bool ntsc = false;
  bool wide = false;
  int audioStreams = 1;
  std::vector<int> filesPerTitle = {1};  // one title set per title
  bool chapters = true;                  // a chapter at 1 s in every file
  double seconds = 2;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const TDiscShape& shape, std::ostream* out) { *out << shape.name; }

// The first three bytes are widened to uint32_t before the shift, so a high bit shifted into the
// top place cannot overflow a signed int. Bytes 00 00 01 BA give 0x000001BA.
uint32_t BigEndian32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

// MakeClips writes to this path and AuthorPeer reads from it, so both must count k the same way:
// from 0 across the whole disc, not afresh in each title.
std::string ClipPath(const TTempDir& dir, const TDiscShape& shape, int k) {
  return (dir / (shape.name + "_" + std::to_string(k) + ".mpg")).string();
}

// Clips differ on purpose in length and tone. With the default 2 s, clip 0 lasts 2.00 s and clip 1
// lasts 2.50 s, so titles in the wrong order show up in the length comparison.
void MakeClips(const TTempDir& dir, const TDiscShape& shape, int count) {
  for (int k = 0; k < count; ++k) {
    const std::string size = shape.ntsc ? "720x480" : "720x576";
    const std::string rate = shape.ntsc ? "30000/1001" : "25";
    // The test picture is input 0 and the sine tones follow as inputs 1 and up. The -map options
    // below rely on this order: audio stream a comes from input a + 1.
    std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=" + rate};
    for (int a = 0; a < shape.audioStreams; ++a) {
      args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=" + std::to_string(440 + 110 * a + 20 * k) +
                                                        ":sample_rate=48000"});
    }
    args.insert(args.end(), {"-map", "0:v"});
    for (int a = 0; a < shape.audioStreams; ++a) args.insert(args.end(), {"-map", std::to_string(a + 1) + ":a"});
    args.insert(args.end(), {"-t", Format("%.2f", shape.seconds + 0.5 * k), "-target",
                             shape.ntsc ? "ntsc-dvd" : "pal-dvd", "-g", "12", "-ac", "2"});
    if (shape.wide) args.insert(args.end(), {"-aspect", "16:9"});
    args.push_back(ClipPath(dir, shape, k));
    testsupport::GenerateWithFfmpeg(args);
  }
}

// Authors the peer folder <dir>/peer: one title set per title, its files in one PGC.
void AuthorPeer(const TTempDir& dir, const TDiscShape& shape) {
  std::string xml = "<dvdauthor dest=\"" + (dir / "peer").string() + "\">\n  <vmgm/>\n";
  // The clip counter runs on across title sets, in step with the numbering in MakeClips. For {1,
  // 2} the first title takes clip 0 and the second takes clips 1 and 2.
  int clip = 0;
  for (int files : shape.filesPerTitle) {
    xml += "  <titleset><titles>";
    if (shape.audioStreams == 2) xml += "<audio lang=\"en\"/><audio lang=\"de\"/>";
    else xml += "<audio lang=\"en\"/>";
    xml += "<pgc>";
    for (int f = 0; f < files; ++f, ++clip)
      xml += "<vob file=\"" + ClipPath(dir, shape, clip) + "\"" + (shape.chapters ? " chapters=\"0,1\"" : "") + "/>";
    xml += "</pgc></titles></titleset>\n";
  }
  xml += "</dvdauthor>\n";
  testsupport::WriteTextFile(dir / "peer.xml", xml);
  // The XML names no video standard, so it is passed to dvdauthor through the environment of this
  // one command.
  const auto r = testsupport::RunCommand({"env", std::string("VIDEO_FORMAT=") + (shape.ntsc ? "NTSC" : "PAL"),
                                          "dvdauthor", "-x", (dir / "peer.xml").string()});
  ASSERT_EQ(r.exitCode, 0) << r.output;
}

// The VOBU collection the multiplexer would have kept for a VOB set, read back from its navigation
// packs: VOBUs, cells and the stream attributes.
void CollectionFromVobs(const std::vector<fs::path>& vobs, const TDiscShape& shape, TVobuCollection& c) {
  c.Clear();
  // The nominal whole rate is stored, 30 for NTSC, although the clips themselves run at
  // 30000/1001.
  c.SetFps(shape.ntsc ? 30 : 25);
  c.wideScreen = shape.wide;
  c.audioStreamCount = static_cast<uint32_t>(shape.audioStreams);
  const char* languages[] = {"en", "de"};
  for (int a = 0; a < shape.audioStreams; ++a) {
    c.audio[a].codingMode = IFO_AUDIO_AC3;
    c.audio[a].channels = 2;
    c.audio[a].language = {languages[a][0], languages[a][1]};
  }
  std::string bytes;
  // The parts of a title set share one run of sector numbers, so they are joined before counting.
  // If part 1 has 1000 sectors, the first sector of part 2 is number 1000.
  for (const fs::path& vob : vobs) bytes += testsupport::ReadWholeFile(vob);
  const uint32_t sectors = static_cast<uint32_t>(bytes.size() / 2048);
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  for (uint32_t s = 0; s < sectors; ++s) {
    const uint8_t* pack = data + size_t{s} * 2048;
    // A navigation pack is known by two start codes: the pack header at its beginning and the
    // header of the PCI packet at its fixed offset. Video and audio packs pass the first test but
    // fail the second and are skipped.
    if (BigEndian32(pack) != 0x000001BA || BigEndian32(pack + NV_PCK::PciPacketHeader) != 0x000001BF) continue;
    const uint8_t* pci = pack + NV_PCK::Pci;
    const uint8_t* dsi = pack + NV_PCK::Dsi;
    TVobuData v;
    v.firstSector = s;
    // The VOB number is two bytes, high byte first: 01 02 reads as 258. The cell number is a
    // single byte.
    v.vobNumber = static_cast<uint16_t>(dsi[DSI::vobu_vob_idn] << 8 | dsi[DSI::vobu_vob_idn + 1]);
    v.cellNumber = dsi[DSI::vobu_c_idn];
    v.startTime = BigEndian32(pci + PCI::vobu_s_ptm);
    v.endTime = BigEndian32(pci + PCI::vobu_e_ptm);
    // Both numbers are compared because cell numbers start again in a new VOB: going from VOB 1
    // cell 1 to VOB 2 cell 1 must still open a new cell. The old cell is closed at the sector just
    // before this pack.
    if (c.cells.empty() || c.cells.back()->vobNumber != v.vobNumber || c.cells.back()->cellNumber != v.cellNumber) {
      if (!c.cells.empty()) c.cells.back()->lastSector = s - 1;
      auto cell = std::make_unique<TCell>();
      cell->vobNumber = v.vobNumber;
      cell->cellNumber = v.cellNumber;
      cell->firstSector = s;
      cell->startTime = v.startTime;
      c.cells.push_back(std::move(cell));
    }
    TCell& cell = *c.cells.back();
    // Overwritten for each VOBU of the cell, so in the end it holds the start of the last one. It
    // is not the cell's last sector, which is known only when the next cell begins or the data
    // ends.
    cell.lastVobuSector = s;
    cell.duration += v.Duration();
    ++cell.vobuCount;
    c.AddVobu(v);
  }
  // Stops here when no navigation pack was found, since back() on an empty list is undefined.
  ASSERT_FALSE(c.cells.empty());
  // No later pack closes the final cell, so it is closed here at the end of the joined files.
  // Sectors count from 0, hence the minus one.
  c.cells.back()->lastSector = sectors - 1;
  c.lastSector = sectors - 1;
}

// Owns the collections for as long as the test needs them. The writer gets plain pointers to them,
// and tests use them again later to compare cells or to write the IFO files a second time.
struct TAuthored {
  fs::path peer;  // folders that hold VIDEO_TS
  fs::path ours;
  std::vector<std::unique_ptr<TVobuCollection>> collections;
};

// Authors the peer, then our IFO files over copies of the peer's VOB files.
void Author(const TTempDir& dir, const TDiscShape& shape, const TIfoParametersContext& parameters, TAuthored& out) {
  int clips = 0;
  for (int f : shape.filesPerTitle) clips += f;
  MakeClips(dir, shape, clips);
  AuthorPeer(dir, shape);
  out.peer = dir / "peer";
  out.ours = dir / "ours";
  const fs::path ours = out.ours / "VIDEO_TS";
  fs::create_directories(ours);
  std::vector<TVobuCollection*> sets;
  // Title sets are numbered from 1, as in their file names. The parts are copied in order up to
  // the first missing number, and part 0 is not looked for.
  for (size_t k = 1; k <= shape.filesPerTitle.size(); ++k) {
    std::vector<fs::path> vobs;
    for (int part = 1; part <= 9; ++part) {
      const std::string name = Format("VTS_%.2d_%d.VOB", k, part);
      if (!fs::exists(out.peer / "VIDEO_TS" / name)) break;
      fs::copy_file(out.peer / "VIDEO_TS" / name, ours / name);
      vobs.push_back(ours / name);
    }
    // The collection lives on the heap, so the plain pointer kept in sets stays valid while the
    // vector of owners grows.
    out.collections.push_back(std::make_unique<TVobuCollection>());
    CollectionFromVobs(vobs, shape, *out.collections.back());
    sets.push_back(out.collections.back().get());
  }
  // The caller's parameters are const, so a local copy supplies the pointer. The writer returns 1
  // here for success, while an empty list of title sets gives 0.
  TIfoParametersContext p = parameters;
  ASSERT_EQ(WriteDvdIfoFiles(ours, sets, {}, &p), 1);
}

std::vector<uint8_t> FileBytes(const fs::path& path) {
  const std::string s = testsupport::ReadWholeFile(path);
  return {s.begin(), s.end()};
}

// Parses the file from a byte image in memory, so the object does not learn the title set number
// from the file name. A caller that needs the number sets it itself.
std::unique_ptr<TIfo> LoadIfo(const fs::path& path) {
  auto ifo = std::make_unique<TIfo>();
  ifo->LoadFromImage(FileBytes(path));
  return ifo;
}

// lsdvd's report as "Title n: field: value" lines, lengths kept apart for a tolerance check.
struct TLsdvdReport {
  std::map<std::string, std::string> fields;
  std::map<std::string, double> lengths;  // seconds
  std::string raw;
};

// Turns the report into flat keys so that two folders can be compared entry by entry. A line
// starting with "Title: 01" sets the scope, and the tabbed lines after it add their own prefix,
// giving keys such as "Title 01 Audio 1 Quantization".
TLsdvdReport RunLsdvd(const fs::path& folder) {
  TLsdvdReport report;
  const auto r = testsupport::RunCommand({"lsdvd", "-x", folder.string()});
  report.raw = r.output;
  std::istringstream lines(r.output);
  std::string line, scope;
  // A key is letters and blanks up to a colon, and its value runs to the next comma. A single line
  // can therefore yield several fields, which the loop below collects one by one.
  const std::regex field(R"(([A-Za-z][A-Za-z ]*): ([^,]+))");
  while (std::getline(lines, line)) {
    std::string prefix;
    // The number is the two characters after the seven of "Title: ". Tabbed lines of an unknown
    // kind keep an empty prefix and so count as fields of the title itself; other lines without a
    // tab are skipped.
    if (line.rfind("Title: ", 0) == 0) scope = "Title " + line.substr(7, 2);
    else if (line.find("\tAudio: ") == 0) prefix = " Audio " + line.substr(8, line.find(',') - 8);
    else if (line.find("\tChapter: ") == 0) prefix = " Chapter " + line.substr(10, 2);
    else if (line.find("\tCell: ") == 0) prefix = " Cell " + line.substr(7, 2);
    else if (line.find("\tSubtitle: ") == 0) prefix = " Subtitle " + line.substr(11, 2);
    else if (line[0] != '\t') continue;
    for (std::sregex_iterator m(line.begin(), line.end(), field), end; m != end; ++m) {
      std::string key = (*m)[1], value = (*m)[2];
      while (!value.empty() && value.back() == ' ') value.pop_back();
      // Times go to their own map as seconds: 00:01:02.500 becomes 62.5. Scanning stops after the
      // seconds, so text behind them in the value does no harm. A plain Length is left out of the
      // text fields, where a difference of one millisecond would already fail.
      if (key.find("Length") != std::string::npos) {
        int h = 0, mi = 0;
        double s = 0;
        if (sscanf(value.c_str(), "%d:%d:%lf", &h, &mi, &s) == 3) report.lengths[scope + prefix] = h * 3600 + mi * 60 + s;
        if (key != "Length") report.fields[scope + prefix + " " + key] = value;
        continue;
      }
      report.fields[scope + prefix + " " + key] = value;
    }
  }
  return report;
}

// Where our files and the peer's differ on purpose (the system's bytes, not faults): the field and
// the value lsdvd shows for ours.
const std::pair<const char*, const char*> kLsdvdDifferences[] = {
    {" Quantization", "16bit"},      // audio attributes leave quantization 0 (the peer writes DRC)
    {" DF", "P&S + Letter"},         // permitted display format 0 also on 4:3 material (the peer writes 3)
};

// Matches by the end of the key, so one table entry covers each title and each stream. The blank
// at the start of an entry makes it match a whole word. Returns null when both tools must agree.
const char* DocumentedDifference(const std::string& key) {
  for (const auto& d : kLsdvdDifferences)
    if (key.size() >= strlen(d.first) && key.compare(key.size() - strlen(d.first), strlen(d.first), d.first) == 0)
      return d.second;
  return nullptr;
}

// The peer's report is the reference: each of its title fields must be in ours with the same value
// or the documented one. Comparing the number of fields as well catches entries that only ours
// has.
void ExpectSameLsdvd(const fs::path& ours, const fs::path& peer, double frame) {
  const TLsdvdReport a = RunLsdvd(ours), b = RunLsdvd(peer);
  // Without this check two empty reports, say after lsdvd failed on both folders, would compare as
  // equal.
  ASSERT_GT(b.fields.size(), 10u) << b.raw;
  EXPECT_EQ(a.fields.size(), b.fields.size()) << "ours:\n" << a.raw << "\npeer:\n" << b.raw;
  for (const auto& [key, value] : b.fields) {
    if (key.rfind("Title", 0) != 0) continue;
    const auto it = a.fields.find(key);
    ASSERT_NE(it, a.fields.end()) << key << "\nours:\n" << a.raw;
    const char* documented = DocumentedDifference(key);
    // For a documented difference ours must show exactly the value in the table. The peer's value
    // is not accepted there, so a change in our bytes is noticed too.
    EXPECT_EQ(it->second, documented ? documented : value) << key << "\nours:\n" << a.raw << "\npeer:\n" << b.raw;
  }
  EXPECT_EQ(a.lengths.size(), b.lengths.size());
  for (const auto& [key, seconds] : b.lengths) {
    const auto it = a.lengths.find(key);
    ASSERT_NE(it, a.lengths.end()) << key;
    // Lengths may differ by one frame plus a millisecond for the rounding in the printed times:
    // 0.041 s for PAL, about 0.034 s for NTSC.
    EXPECT_NEAR(it->second, seconds, frame + 0.001) << key << "\nours:\n" << a.raw << "\npeer:\n" << b.raw;
  }
}

// Searches the reader's log, since libdvdread can report a bad field and still open the folder.
// The first match is handed back in which; without a match, which is left as it was.
bool HasBadReaderMessage(const disccheck::TReadResult& r, std::string& which) {
  for (const std::string& m : r.messages)
    for (const char* bad : {"CHECK_VALUE failed", "Zero check failed", "Invalid IFO", "Invalid"}) {
      if (m.find(bad) != std::string::npos) {
        which = m;
        return true;
      }
    }
  return false;
}

uint32_t FileSectors(const fs::path& path) { return static_cast<uint32_t>(fs::file_size(path) / 2048); }

}  // namespace

// A skip in SetUp also keeps the test body from running, so a machine without the tools reports
// skipped tests rather than failures. Tests built on synthetic collections do not use this
// fixture.
class IfoWriter : public ::testing::Test {
protected:
  void SetUp() override {
    for (const char* tool : {"ffmpeg", "dvdauthor", "lsdvd", "dvdunauthor"})
      if (!testsupport::ToolAvailable(tool)) GTEST_SKIP() << tool << " missing";
  }
};

class IfoWriterShape : public IfoWriter, public ::testing::WithParamInterface<TDiscShape> {};

// Compares our folder with the peer's through outside readers first, then checks our files from
// the inside: copies, round trip, jump targets, sector numbers and cell flags.
TEST_P(IfoWriterShape, ReadsLikeThePeersFolder) {
  const TDiscShape& shape = GetParam();
  {
    TTempDir dir;
    TAuthored disc;
    // A fatal assertion inside a helper leaves only that helper. This macro makes the test stop as
    // well, instead of going on with half a disc.
    ASSERT_NO_FATAL_FAILURE(Author(dir, shape, TIfoParametersContext{}, disc));

    // The peer's folder passes through the same checks as a control: a failure in both points to
    // the clips or the reader, not to our writer.
    for (const fs::path& folder : {disc.peer, disc.ours}) {
      const disccheck::TReadResult read = disccheck::ReadWithLibdvdread(folder.string());
      std::string bad;
      EXPECT_TRUE(read.opened) << folder;
      EXPECT_EQ(read.titleSets, static_cast<int>(shape.filesPerTitle.size())) << folder;
      EXPECT_FALSE(HasBadReaderMessage(read, bad)) << folder << ": " << bad;
    }
    ExpectSameLsdvd(disc.ours, disc.peer, shape.ntsc ? 1001.0 / 30000 : 0.04);

    // Our files load, point only at what exists, and save back byte for byte.
    const fs::path videoTs = disc.ours / "VIDEO_TS";
    std::vector<std::unique_ptr<TIfo>> sets;
    for (size_t k = 1; k <= shape.filesPerTitle.size(); ++k) {
      const fs::path ifo = videoTs / Format("VTS_%.2d_0.IFO", k);
      EXPECT_EQ(FileBytes(ifo), FileBytes(videoTs / Format("VTS_%.2d_0.BUP", k)));
      sets.push_back(LoadIfo(ifo));
      QBuffer saved;
      saved.open(QIODevice::WriteOnly);
      // Loading and saving must give back the file unchanged. A field that is parsed but not
      // written, or written elsewhere, shows up as a difference.
      sets.back()->SaveToStream(saved);
      const std::vector<uint8_t> bytes = FileBytes(ifo);
      EXPECT_EQ(saved.data(), QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size())));
    }
    const std::unique_ptr<TIfo> vmgFile = LoadIfo(videoTs / "VIDEO_TS.IFO");
    TIfo& vmg = *vmgFile;
    EXPECT_EQ(FileBytes(videoTs / "VIDEO_TS.IFO"), FileBytes(videoTs / "VIDEO_TS.BUP"));
    std::vector<TIfo*> pointers;
    for (auto& s : sets) pointers.push_back(s.get());
    // The check returns a list of complaints, so an empty list means that the jumps it looked at
    // have a target.
    EXPECT_EQ(CheckJumpTargets(vmg, pointers), std::vector<std::string>{});

    // Header sector arithmetic: IFO, VOBs and BUP of each set back to back after the VMG's pair.
    const uint32_t vmgIfo = FileSectors(videoTs / "VIDEO_TS.IFO");
    // The VMG has no menu VOB, so it is just the IFO and its BUP of equal size. With an IFO of 2
    // sectors the last sector is 3 and the first title set starts at 4.
    EXPECT_EQ(vmg.DWord(Vmgi::VMG_LAST_SECTOR), 2 * vmgIfo - 1);
    EXPECT_EQ(vmg.DWord(Vmgi::VMGM_VOBS), 0u);
    // The running start of each set on the disc. If the VMG ends at sector 3 and the first set has
    // a 3-sector IFO and 100 VOB sectors, that set starts at 4, its own last sector is 105, and
    // the next set starts at 4 + 106 = 110.
    uint32_t start = 2 * vmgIfo;
    for (size_t k = 0; k < sets.size(); ++k) {
      const uint32_t ifoSectors = FileSectors(videoTs / Format("VTS_%.2d_0.IFO", k + 1));
      uint32_t vobSectors = 0;
      for (int part = 1; fs::exists(videoTs / Format("VTS_%.2d_%d.VOB", k + 1, part)); ++part)
        vobSectors += FileSectors(videoTs / Format("VTS_%.2d_%d.VOB", k + 1, part));
      EXPECT_EQ(vmg.TtSrpt().StartSector(static_cast<uint32_t>(k)), start) << k;
      EXPECT_EQ(sets[k]->DWord(Vtsi::VTSM_VOBS), 0u);
      // Without menu VOBs the title VOBs follow directly after the IFO, so their offset within the
      // set equals the size of the IFO.
      EXPECT_EQ(sets[k]->DWord(Vtsi::VTSTT_VOBS), ifoSectors);
      EXPECT_EQ(sets[k]->DWord(Vtsi::VTS_LAST_SECTOR), 2 * ifoSectors + vobSectors - 1);
      // The set was loaded from bytes and has to be told its number before TitlesetSectorCount is
      // asked about its files in the folder.
      sets[k]->SetTitleSetNumber(static_cast<uint8_t>(k + 1));
      EXPECT_EQ(TitlesetSectorCount(*sets[k], QString::fromStdString(videoTs.string())), vobSectors + 2 * ifoSectors);
      start += vobSectors + 2 * ifoSectors;
      // The first cell of every VOB id restarts the system clock.
      TPGC_Table& pgc = sets[k]->VtsPgcit().GetPgc(0);
      for (uint32_t c = 0; c < pgc.CellCount(); ++c) {
        // The VOB numbers come from the collection, as the cells of the PGC stand in the same
        // order. Cells of VOBs 1, 1, 2, 2 give 02, 08, 02, 08.
        const bool newVob = c == 0 || disc.collections[k]->cells[c - 1]->vobNumber != disc.collections[k]->cells[c]->vobNumber;
        EXPECT_EQ(pgc.CellCategory(c), newVob ? 0x02 : 0x08) << c;
      }
    }
  }
}

// Apart from the plain PAL disc, each shape changes one thing, so the test name tells which
// feature broke. The last two differ in structure: two title sets with a file each, against one
// title set with two files.
INSTANTIATE_TEST_SUITE_P(Discs, IfoWriterShape,
                         ::testing::Values(TDiscShape{.name = "pal"}, TDiscShape{.name = "ntsc", .ntsc = true},
                                           TDiscShape{.name = "wide", .wide = true},
                                           TDiscShape{.name = "twoaudio", .audioStreams = 2},
                                           TDiscShape{.name = "twotitles", .filesPerTitle = {1, 1}},
                                           TDiscShape{.name = "twofiles", .filesPerTitle = {2}}),
                         [](const auto& info) { return info.param.name; });

// Plays the disc with libdvdnav's virtual machine and so tests the navigation commands by their
// effect. Title counts of 1, 2 and 3 are run, and the disc with two titles has no chapters, so
// that case is played as well.
TEST_F(IfoWriter, PlayerWalksEveryTitleOnceAndStopsOrLoops) {
  for (int titles : {1, 2, 3}) {
    TTempDir dir;
    TDiscShape shape{.name = "walk", .filesPerTitle = std::vector<int>(titles, 1), .chapters = titles != 2,
                     .seconds = 1};
    TAuthored disc;
    TIfoParametersContext off;
    off.loopPlayback = false;
    ASSERT_NO_FATAL_FAILURE(Author(dir, shape, off, disc));
    const fs::path videoTs = disc.ours / "VIDEO_TS";
    std::vector<uint64_t> vobSectors;
    uint64_t total = 0;
    for (int k = 1; k <= titles; ++k) {
      // Reads part 1 alone, which is enough as these clips of at most 2 s fit into one VOB file.
      vobSectors.push_back(fs::file_size(videoTs / Format("VTS_%.2d_1.VOB", k)) / 2048);
      total += vobSectors.back();
    }
    SCOPED_TRACE(titles);
    // The cap is four times the disc's size, so a disc that fails to stop ends the walk through
    // the cap instead of running on.
    const disccheck::TWalkResult once = disccheck::WalkWithLibdvdnav(disc.ours.string(), 4 * total);
    ASSERT_TRUE(once.opened) << once.error;
    EXPECT_TRUE(once.stopped) << "loop off must end";
    ASSERT_EQ(once.plays.size(), static_cast<size_t>(titles));
    for (int k = 0; k < titles; ++k) {
      EXPECT_EQ(once.plays[k].title, k + 1);
      EXPECT_EQ(once.plays[k].sectors, vobSectors[k]) << "title " << k + 1;
    }

    // The same files with loop on: back to title 1 after the last, until the cap.
    TVobuCollection* sets[3] = {};
    for (int k = 0; k < titles; ++k) sets[k] = disc.collections[k].get();
    TIfoParametersContext on;
    on.loopPlayback = true;
    // Writes the IFO files again over the same VOB files, so only the loop setting changes. The
    // span covers just the first entries of sets, as the rest are null.
    ASSERT_EQ(WriteDvdIfoFiles(videoTs, std::span(sets, titles), {}, &on), 1);
    // Three times the total leaves room for a full pass and the start of the next, which the check
    // for at least titles + 1 plays needs.
    const disccheck::TWalkResult looped = disccheck::WalkWithLibdvdnav(disc.ours.string(), 3 * total);
    EXPECT_FALSE(looped.stopped);
    EXPECT_TRUE(looped.capped);
    ASSERT_GE(looped.plays.size(), static_cast<size_t>(titles + 1));
    for (size_t i = 0; i < looped.plays.size(); ++i) EXPECT_EQ(looped.plays[i].title, static_cast<int>(i % titles) + 1);
    // Only the first pass is measured, because the cap may cut the last play short.
    for (int k = 0; k < titles; ++k) EXPECT_EQ(looped.plays[k].sectors, vobSectors[k]);
  }
}

// Takes our folder apart with dvdunauthor and builds a new one from the result, so the commands
// and tables must make sense to a second tool and not only to a player.
TEST_F(IfoWriter, UnauthoringAndReauthoringOurFolder) {
  TTempDir dir;
  TDiscShape shape{.name = "un", .audioStreams = 2, .filesPerTitle = {1, 2}};
  TAuthored disc;
  ASSERT_NO_FATAL_FAILURE(Author(dir, shape, TIfoParametersContext{}, disc));
  const fs::path work = dir / "unauthor";
  fs::create_directories(work);
  const auto r = testsupport::RunCommand({"env", "-C", work.string(), "dvdunauthor", (disc.ours / "VIDEO_TS").string()});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  // Warnings dvdunauthor gives on purpose-made bytes of ours.
  const char* documented[] = {"permitted_df != 3 on 4:3 material", "Subpicture defined for mode"};
  std::istringstream lines(r.output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find("WARN") == std::string::npos) continue;
    // A warning passes only if it contains one of the documented texts, so a new kind of warning
    // fails the test.
    const bool known = std::any_of(std::begin(documented), std::end(documented),
                                   [&](const char* d) { return line.find(d) != std::string::npos; });
    EXPECT_TRUE(known) << line;
  }
  // The tool's reader cannot take back everything its own unauthoring writes (the same happens with
  // its own folders): <titlemap> and per-PGC <audio id> lines are dropped, and "call fpc" must be
  // spelled "call vmgm fpc".
  std::istringstream xml(testsupport::ReadWholeFile(work / "dvdauthor.xml"));
  std::string kept;
  while (std::getline(xml, line))
    if (line.find("<titlemap") == std::string::npos && line.find("<audio id=") == std::string::npos) {
      // Replaces the 8 characters of the short form. A line that already has the long form does
      // not contain "call fpc" and stays as it is.
      if (const size_t at = line.find("call fpc"); at != std::string::npos) line.replace(at, 8, "call vmgm fpc");
      kept += line + "\n";
    }
  testsupport::WriteTextFile(work / "dvdauthor.xml", kept);
  const auto again = testsupport::RunCommand({"env", "-C", work.string(), "VIDEO_FORMAT=PAL", "dvdauthor", "-o",
                                              (dir / "again").string(), "-x", "dvdauthor.xml"});
  EXPECT_EQ(again.exitCode, 0) << again.output;
  // The disc has two title sets, so the IFO of the second shows that the whole XML was worked
  // through.
  EXPECT_TRUE(fs::exists(dir / "again" / "VIDEO_TS" / "VTS_02_0.IFO"));
}

TEST(IfoWriterRules, TimeMapOnlyForTitlesOfAWholeUnit) {
  // 0.5 s VOBUs: 4 s exactly has no entry (none lies inside the title), 10 s has two.
  TTempDir dir;
  for (const auto& [vobus, entries] : {std::pair{8u, 0u}, std::pair{20u, 2u}}) {
    TVobuCollection c;
    // Each VOBU takes 10 sectors and 45000 ticks of the 90 kHz clock. VOBU 8 thus starts at sector
    // 80 and 4.0 s, VOBU 16 at sector 160 and 8.0 s, which are the two entries expected below.
    for (uint32_t i = 0; i < vobus; ++i) c.AddVobu(TVobuData{1, 10 * i, 1, 45000 * i, 45000 * (i + 1)});
    // The cell has to agree with the VOBUs: for 20 of them it ends at sector 199, its last VOBU
    // starts at 190 and it lasts 900000 ticks, or 10 s. No VOB file is written, as the writer
    // works from the collection.
    auto cell = std::make_unique<TCell>();
    cell->cellNumber = 1;
    cell->vobNumber = 1;
    cell->lastSector = 10 * vobus - 1;
    cell->lastVobuSector = 10 * (vobus - 1);
    cell->duration = 45000 * vobus;
    c.cells.push_back(std::move(cell));
    c.lastSector = 10 * vobus - 1;
    TVobuCollection* sets[] = {&c};
    const fs::path folder = dir / std::to_string(vobus);
    fs::create_directories(folder);
    ASSERT_EQ(WriteDvdIfoFiles(folder, sets, {}, nullptr), 1);
    const std::unique_ptr<TIfo> vts = LoadIfo(folder / "VTS_01_0.IFO");
    // A zero offset in the header means there is no time map table, so the short title ends its
    // case here without asking for one.
    if (entries == 0) {
      EXPECT_EQ(vts->DWord(Vtsi::VTS_TMAPTI), 0u);
      continue;
    }
    ASSERT_NE(vts->DWord(Vtsi::VTS_TMAPTI), 0u);
    TTime_Map& map = vts->VtsTmapti();
    ASSERT_EQ(map.MapCount(), 1);
    EXPECT_EQ(map.TimeUnit(0), 4);
    ASSERT_EQ(map.EntryCount(0), entries);
    EXPECT_EQ(map.Entry(0, 0), 80u);   // the VOBU that starts at 4.0 s
    EXPECT_EQ(map.Entry(0, 1), 160u);  // at 8.0 s
  }
}

TEST(IfoWriterRules, FirstPlayProgramsAndLimits) {
  // Built from synthetic collections: the first-play commands for 1 to 3 titles, loop on and off.
  TTempDir dir;
  std::vector<std::unique_ptr<TVobuCollection>> owned;
  std::vector<TVobuCollection*> sets;
  for (int k = 0; k < 3; ++k) {
    auto c = std::make_unique<TVobuCollection>();
    for (uint32_t i = 0; i < 4; ++i) c->AddVobu(TVobuData{1, 10 * i, 1, 45000 * i, 45000 * (i + 1)});
    auto cell = std::make_unique<TCell>();
    cell->cellNumber = 1;
    cell->vobNumber = 1;
    cell->lastSector = 39;
    cell->lastVobuSector = 30;
    cell->duration = 180000;
    c->cells.push_back(std::move(cell));
    c->lastSector = 39;
    // The plain pointer is taken before ownership moves into owned. The object itself stays where
    // it is, so the pointer remains good.
    sets.push_back(c.get());
    owned.push_back(std::move(c));
  }
  auto hex = [](const TIfoCommand& c) {
    std::string s;
    for (uint8_t b : c) s += Format("%.2X", b);
    return s;
  };
  // The number of commands depends on titles and loop: without looping it is 2n + 1, so 3 for one
  // title and 7 for three; with looping it is 2n - 1, so 1 and 3.
  const struct {
    size_t titles;
    bool loop;
    std::vector<std::string> commands;
  } cases[] = {
      {1, true, {"3002000000010000"}},
      {1, false, {"00A1000000010003", "3002000000010000", "3001000000000001"}},
      {2, true, {"00A1000000010003", "3002000000010000", "3002000000020000"}},
      {3, false,
       {"00A1000000010005", "00A1000000020006", "00A1000000030007", "3002000000010000", "3002000000020000",
        "3002000000030000", "3001000000000001"}},
  };
  for (const auto& c : cases) {
    TIfoParametersContext p;
    p.loopPlayback = c.loop;
    const fs::path folder = dir / Format("d%u%d", c.titles, c.loop);
    fs::create_directories(folder);
    ASSERT_EQ(WriteDvdIfoFiles(folder, std::span(sets.data(), c.titles), {}, &p), 1);
    const std::unique_ptr<TIfo> vmgFile = LoadIfo(folder / "VIDEO_TS.IFO");
    TIfo& vmg = *vmgFile;
    TPGC_Table& fp = vmg.FirstPlayPgc();
    std::vector<std::string> got;
    for (uint32_t i = 0; i < fp.PreCommandCount(); ++i) got.push_back(hex(fp.PreCommand(i)));
    EXPECT_EQ(got, c.commands) << c.titles << " titles, loop " << c.loop;
    // The field holds the position of the last byte, one less than the size. With three commands
    // of 8 bytes each that is 1024 + 236 + 24 + 7 = 1291.
    EXPECT_EQ(vmg.DWord(Vmgi::VMGI_LAST_BYTE), 1024u + 236 + 8 * c.commands.size() + 7);
    EXPECT_EQ(vmg.TtSrpt().TitleType(0), 0x14);
    const std::unique_ptr<TIfo> vtsFile = LoadIfo(folder / "VTS_01_0.IFO");
    TIfo& vts = *vtsFile;
    EXPECT_EQ(vts.DWord(Vtsi::VTSM_PGCI_UT), 0u) << "no menu stub without a menu";
    TPGC_Table& pgc = vts.VtsPgcit().GetPgc(0);
    // These four commands are expected to be the same in all cases. The number of titles and the
    // loop setting change the first-play program, not the title's own commands.
    EXPECT_EQ(hex(pgc.PreCommand(0)), "7100000300010000");
    EXPECT_EQ(hex(pgc.PreCommand(1)), "6100000000840000");
    EXPECT_EQ(hex(pgc.PostCommand(0)), "7100000300000000");
    EXPECT_EQ(hex(pgc.PostCommand(1)), "3008000001000000");
  }

  EXPECT_EQ(WriteDvdIfoFiles(dir.path(), {}, {}, nullptr), 0);
  // The object on keeps its default, and the limits checked below rely on that default being to
  // loop.
  TIfoParametersContext on, off;
  off.loopPlayback = false;
  // An empty text means the count is accepted. Each mode is tested at its limit and one above, so
  // a shift by one in either direction is caught.
  EXPECT_EQ(CheckIfoTitleLimits(49, on), "");
  EXPECT_EQ(CheckIfoTitleLimits(50, on), "A DVD without menu holds at most 49 titles when looping; this one has 50.");
  EXPECT_EQ(CheckIfoTitleLimits(48, off), "");
  EXPECT_EQ(CheckIfoTitleLimits(49, off), "A DVD without menu holds at most 48 titles when not looping; this one has 49.");
  // The same valid collection 49 times over: nothing but the number of titles can be the reason
  // for refusing.
  std::vector<TVobuCollection*> many(49, sets[0]);
  const fs::path refused = dir / "refused";
  fs::create_directories(refused);
  EXPECT_THROW(WriteDvdIfoFiles(refused, many, {}, &off), EOrvError);
  EXPECT_TRUE(fs::is_empty(refused)) << "refused before anything is written";
}

namespace {

// Lets the multiplexer write straight into a VOB file. Data is appended in order, and Rewrite
// patches places already written. The size is counted by Write alone, as a patch inside the file
// does not make it longer.
class TVobFileSink : public IDvdByteSink {
public:
  explicit TVobFileSink(const fs::path& path) : m_out(path, std::ios::binary) {}
  int64_t Write(const void* data, int64_t count) override {
    m_out.write(static_cast<const char*>(data), count);
    m_size += count;
    // Success is reported as the full count and a failed stream as 0.
    return m_out ? count : 0;
  }
  int64_t Size() override { return m_size; }
  bool Truncate(int64_t) override { return false; }
  bool Rewrite(int64_t offset, const void* data, int64_t count) override {
    m_out.seekp(offset);
    m_out.write(static_cast<const char*>(data), count);
    // Goes back to the end after the patch; otherwise the next Write would overwrite the data
    // behind it.
    m_out.seekp(0, std::ios::end);
    return static_cast<bool>(m_out);
  }
  bool Flush() override { return static_cast<bool>(m_out.flush()); }

private:
  std::ofstream m_out;
  int64_t m_size = 0;
};

}  // namespace

// A program stream demuxed into our multiplexer, its collection written by the IFO writer: the title
// reads like the peer tool's authoring of the same source.
class IfoWriterMux : public IfoWriter, public ::testing::WithParamInterface<bool> {};

// Runs the whole chain with our own multiplexer: the source is demuxed, multiplexed into a VOB
// while the collection fills up, and given IFO files. The peer authors the same source, and both
// folders must read alike.
TEST_P(IfoWriterMux, TitleSetFromOurMultiplexer) {
  TTempDir dir;
  const bool ntsc = GetParam();
  const TDiscShape shape{.name = "mux", .ntsc = ntsc, .seconds = 4};
  MakeClips(dir, shape, 1);
  const fs::path source = ClipPath(dir, shape, 0);
  const testsupport::TDemuxedStream input = testsupport::DemuxProgramStream(source, 2 * 90000);
  const fs::path videoTs = dir / "ours" / "VIDEO_TS";
  fs::create_directories(videoTs);
  TVobuCollection collection;
  collection.SetFps(ntsc ? 30 : 25);
  {
    // The inner block closes the file before anything reads it. The multiplexer is declared after
    // the sink and so goes first, while the collection outside the block lives on for the IFO
    // writer.
    TVobFileSink sink(videoTs / "VTS_01_1.VOB");
    auto mux = CreateDvdMuxOutput();
    TDvdMuxOutputParameters parameters;
    parameters.standard = ntsc ? "ntsc" : "pal";
    parameters.collection = &collection;
    parameters.firstVobPath = videoTs / "VTS_01_1.VOB";
    parameters.videoDurationUs = input.videoDurationUs;
    ASSERT_EQ(mux->WriteHeader(parameters, input.streams, sink), 0);
    for (const auto& p : input.packets) mux->WritePacket(p->packet);
    ASSERT_EQ(mux->WriteTrailer(), 0);
  }
  // The peer puts its chapter where our multiplexer began the second cell.
  ASSERT_EQ(collection.cells.size(), 2u);
  // The distance between the two cell starts, turned from 90 kHz ticks into seconds: 180000 ticks
  // become "2.000".
  const std::string chapter =
      Format("%.3f", double(collection.cells[1]->startTime - collection.cells[0]->startTime) / 90000);
  testsupport::WriteTextFile(dir / "peer.xml", "<dvdauthor dest=\"" + (dir / "peer").string() +
                                                   "\"><vmgm/><titleset><titles><audio lang=\"en\"/><pgc><vob file=\"" +
                                                   source.string() + "\" chapters=\"0," + chapter + "\"/></pgc></titles></titleset></dvdauthor>");
  const auto peer = testsupport::RunCommand(
      {"env", ntsc ? "VIDEO_FORMAT=NTSC" : "VIDEO_FORMAT=PAL", "dvdauthor", "-x", (dir / "peer.xml").string()});
  ASSERT_EQ(peer.exitCode, 0) << peer.output;

  TVobuCollection* sets[] = {&collection};
  TIfoParametersContext once;
  once.loopPlayback = false;
  ASSERT_EQ(WriteDvdIfoFiles(videoTs, sets, {}, &once), 1);

  const disccheck::TReadResult read = disccheck::ReadWithLibdvdread((dir / "ours").string());
  std::string bad;
  EXPECT_TRUE(read.opened);
  EXPECT_FALSE(HasBadReaderMessage(read, bad)) << bad;
  ExpectSameLsdvd(dir / "ours", dir / "peer", ntsc ? 1001.0 / 30000 : 0.04);
  // A player plays every sector once and stops.
  const disccheck::TWalkResult walk = disccheck::WalkWithLibdvdnav((dir / "ours").string(), 4 * (collection.lastSector + 1));
  EXPECT_TRUE(walk.stopped) << walk.error;
  ASSERT_EQ(walk.plays.size(), 1u);
  // Sectors count from 0, so a full single play covers lastSector + 1 of them.
  EXPECT_EQ(walk.plays[0].sectors, collection.lastSector + 1u);
}

INSTANTIATE_TEST_SUITE_P(Standards, IfoWriterMux, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ntsc" : "pal"; });

// The reader check above would see a broken file: a reserved field of our title set set non-zero and
// the IFO's last byte pointed past its last sector.
TEST_F(IfoWriter, ReaderCheckCatchesABrokenFile) {
  TTempDir dir;
  TAuthored disc;
  ASSERT_NO_FATAL_FAILURE(Author(dir, TDiscShape{.name = "broken", .seconds = 1}, TIfoParametersContext{}, disc));
  const fs::path videoTs = disc.ours / "VIDEO_TS";
  // Both copies are damaged, because libdvdread falls back to the BUP when the IFO is bad and
  // could then read the folder without complaint.
  for (const char* name : {"VTS_01_0.IFO", "VTS_01_0.BUP"}) {
    std::vector<uint8_t> bytes = FileBytes(videoTs / name);
    bytes[16] = 0xFF;                // reserved
    // This is the high byte of a big-endian number, so the value becomes at least 0x7F000000,
    // whatever the other three bytes hold.
    bytes[Vtsi::VTSI_LAST_BYTE] = 0x7F;  // far past the last sector
    testsupport::WriteTextFile(videoTs / name, std::string(bytes.begin(), bytes.end()));
  }
  const disccheck::TReadResult read = disccheck::ReadWithLibdvdread(disc.ours.string());
  std::string bad;
  EXPECT_TRUE(HasBadReaderMessage(read, bad));
}
