// Images drained by the orv_image tool, read back by independent tools: isoinfo, isovfy, udfinfo, 7z,
// xorriso, lsdvd, libdvdread, and compared with genisoimage.

#include "support/TestSupport.h"

#include <dvdread/dvd_reader.h>
#include <dvdread/dvd_udf.h>
#include <dvdread/ifo_read.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <regex>
#include <sstream>

using testsupport::RunCommand;
using testsupport::TTempDir;
namespace fs = std::filesystem;

namespace {

// One missing tool is enough to skip the calling test, so each test lists just the tools it runs.
bool HaveTools(std::initializer_list<const char*> tools) {
  for (const char* t : tools)
    if (!testsupport::ToolAvailable(t)) return false;
  return true;
}

// A two-title DVD-Video folder authored by dvdauthor from a short PAL clip.
void MakeDvdFolder(const fs::path& work, const fs::path& dvd) {
  const fs::path clip = work / "clip.mpg";
  // Two seconds of test picture and tone in PAL DVD format, so that dvdauthor can use the clip
  // without converting it.
  testsupport::GenerateWithFfmpeg({"-f", "lavfi", "-i", "testsrc=size=720x576:rate=25:duration=2", "-f", "lavfi",
                                   "-i", "sine=frequency=440:duration=2", "-target", "pal-dvd", "-aspect", "4:3", "-b:v", "1500k",
                                   clip.string()});
  // Both title sets are made from the same clip. They therefore have the same structure, and only
  // their places on the disc differ.
  const std::string title = "<titles><video format=\"pal\"/><pgc><vob file=\"" + clip.string() + "\"/></pgc></titles>";
  testsupport::WriteTextFile(work / "dvd.xml", "<dvdauthor><vmgm><menus><video format=\"pal\"/></menus></vmgm><titleset>" + title + "</titleset><titleset>" +
                                                   title + "</titleset></dvdauthor>");
  const auto r = RunCommand({"dvdauthor", "-o", dvd.string(), "-x", (work / "dvd.xml").string()});
  ASSERT_EQ(r.exitCode, 0) << r.output;
}

void MakeImage(const fs::path& folder, const fs::path& image, const std::vector<std::string>& options) {
  // The options have to come before the two paths: source folder first, image file last.
  std::vector<std::string> argv = {(testsupport::BinaryDir() / "orv_image").string()};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(folder.string());
  argv.push_back(image.string());
  const auto r = RunCommand(argv);
  ASSERT_EQ(r.exitCode, 0) << r.output;
}

struct TListedFile {
  uint32_t extent = 0;
  uint64_t size = 0;
};

// The files of one directory as "isoinfo -l" lists them, by name (version suffix removed).
std::map<std::string, TListedFile> IsoListing(const fs::path& image, const std::string& directory) {
  const auto r = RunCommand({"isoinfo", "-l", "-i", image.string()});
  std::map<std::string, TListedFile> files;
  std::istringstream lines(r.output);
  std::string line;
  bool inside = false;
  // The leading hyphen lets regular files through and leaves directories out. Group 1 is the size,
  // group 2 the first sector from the brackets and group 3 the name. The name is matched lazily so
  // that a trailing ";1" falls outside it. Names with spaces don't match.
  const std::regex entry(R"(^-\S+\s+\d+\s+\d+\s+\d+\s+(\d+) .*\[\s*(\d+) \d+\]\s+(\S+?)(;1)?\s*$)");
  while (std::getline(lines, line)) {
    // Each heading switches the state on or off, so entries count only between the wanted
    // directory's heading and the next one. The comparison is exact, which keeps subdirectories
    // out.
    if (line.rfind("Directory listing of ", 0) == 0) inside = line == "Directory listing of " + directory;
    std::smatch m;
    if (inside && std::regex_match(line, m, entry))
      files[m[3]] = {static_cast<uint32_t>(std::stoul(m[2])), std::stoull(m[1])};
  }
  return files;
}

// Returns the names in the order of their data on the disc. The map itself is sorted by name,
// which would put each BUP before its IFO. Files with the same extent are ordered by name.
std::vector<std::string> ByExtent(const std::map<std::string, TListedFile>& files) {
  std::vector<std::pair<uint32_t, std::string>> order;
  for (const auto& [name, f] : files) order.emplace_back(f.extent, name);
  std::sort(order.begin(), order.end());
  std::vector<std::string> names;
  for (const auto& [extent, name] : order) names.push_back(name);
  return names;
}

// Finds the file through the UDF structures alone, so comparing it with IsoListing checks the two
// file systems against each other. A file that isn't found gives 0.
uint32_t UdfSector(dvd_reader_t* dvd, const std::string& path) {
  uint32_t size = 0;
  return UDFFindFile(dvd, path.c_str(), &size);
}

}  // namespace

TEST(ImageTools, DvdVideoImageReadByIndependentTools) {
  if (!HaveTools({"ffmpeg", "dvdauthor", "isoinfo", "isovfy", "udfinfo", "7z", "xorriso", "lsdvd"}))
    GTEST_SKIP() << "checking tools missing";
  TTempDir work;
  const fs::path dvd = work / "dvd";
  MakeDvdFolder(work.path(), dvd);
  fs::remove_all(dvd / "AUDIO_TS");  // the image adds it
  const fs::path image = work / "dvd.iso";
  MakeImage(dvd, image, {"--label", "My Disc 2"});
  const uint64_t imageSectors = fs::file_size(image) / 2048;
  // The image must end on a boundary of 16 sectors, that is a multiple of 32768 bytes.
  EXPECT_EQ(fs::file_size(image) % (16 * 2048), 0u);

  auto r = RunCommand({"isoinfo", "-d", "-i", image.string()});
  // The ISO label has no lower-case letters, so it is raised here, while the UDF label checked
  // further down keeps the spelling given.
  EXPECT_NE(r.output.find("Volume id: MY DISC 2\n"), std::string::npos) << r.output;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.output, m, std::regex(R"(Volume size is: (\d+))"))) << r.output;
  EXPECT_GE(imageSectors - std::stoull(m[1]), 256u);  // the anchors of the closing area follow the volume

  const auto files = IsoListing(image, "/VIDEO_TS/");
  const std::vector<std::string> order = ByExtent(files);
  EXPECT_EQ(order, (std::vector<std::string>{"VIDEO_TS.IFO", "VIDEO_TS.BUP", "VTS_01_0.IFO", "VTS_01_1.VOB",
                                             "VTS_01_0.BUP", "VTS_02_0.IFO", "VTS_02_1.VOB", "VTS_02_0.BUP"}));
  for (size_t i = 1; i < order.size(); ++i) {
    // No gaps are allowed: each file starts in the sector after the last one of the file before
    // it, with sizes rounded up. A file of 2049 bytes at sector 300 takes two sectors, so the next
    // one starts at 302.
    const TListedFile& prev = files.at(order[i - 1]);
    EXPECT_EQ(files.at(order[i]).extent, prev.extent + (prev.size + 2047) / 2048) << order[i];
  }
  for (const auto& [name, f] : files) EXPECT_EQ(f.size, fs::file_size(dvd / "VIDEO_TS" / name)) << name;
  EXPECT_NE(RunCommand({"isoinfo", "-l", "-i", image.string()}).output.find("AUDIO_TS"), std::string::npos);

  // isovfy reads the six-byte system-use fields as empty SUSP areas; anything else is a fault.
  r = RunCommand({"isovfy", image.string()});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  std::istringstream lines(r.output);
  std::string line;
  // The exit code alone isn't enough, so the report is also read: each line marked with ** must be
  // the expected remark about an empty SUSP area.
  while (std::getline(lines, line))
    if (line.find("**") != std::string::npos) {
      EXPECT_NE(line.find("**BAD SUSP 0 0"), std::string::npos) << line;
    }

  r = RunCommand({"udfinfo", image.string()});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  // Three directories are the root, VIDEO_TS and the AUDIO_TS that was removed from the source
  // above. The 8 files are the ones in the ISO listing.
  for (const char* expected : {"udfrev=1.02\n", "numfiles=8\n", "numdirs=3\n", "integrity=closed\n", "label=My Disc 2\n",
                               "impid=*ORV Software\n"})
    EXPECT_NE(r.output.find(expected), std::string::npos) << expected << r.output;

  r = RunCommand({"7z", "t", image.string()});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("Everything is Ok"), std::string::npos) << r.output;
  // Forces the UDF reader, because the image carries both file systems and 7z would otherwise
  // choose one itself.
  r = RunCommand({"7z", "l", "-tudf", image.string()});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(std::regex_search(r.output, std::regex(" " + std::to_string(files.at("VTS_01_1.VOB").size) +
                                                     " +\\d+ +VIDEO_TS/VTS_01_1.VOB")))
      << r.output;
  // This listing leaves out the root, so the three directories of udfinfo are two here.
  EXPECT_NE(r.output.find("8 files, 2 folders"), std::string::npos) << r.output;

  r = RunCommand({"xorriso", "-indev", image.string(), "-find", "/", "-type", "f"});
  // A lower bound, since the tool's own messages are in the output next to the eight file lines.
  EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n') >= 8, true) << r.output;
  EXPECT_NE(r.output.find("'/VIDEO_TS/VTS_02_1.VOB'"), std::string::npos) << r.output;

  r = RunCommand({"lsdvd", image.string()});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("Title: 02"), std::string::npos) << r.output;

  // libdvdread: the UDF side agrees with the ISO side and with the title sets' own sector pointers.
  dvd_reader_t* reader = DVDOpen(image.c_str());
  ASSERT_TRUE(reader);
  ifo_handle_t* vmg = ifoOpen(reader, 0);
  ASSERT_TRUE(vmg);
  EXPECT_EQ(vmg->vmgi_mat->vmg_nr_of_title_sets, 2);
  ifoClose(vmg);
  for (int set = 1; set <= 2; ++set) {
    SCOPED_TRACE(set);
    const std::string base = "VTS_0" + std::to_string(set);
    ifo_handle_t* vts = ifoOpen(reader, set);
    ASSERT_TRUE(vts);
    const uint32_t ifo = UdfSector(reader, "/VIDEO_TS/" + base + "_0.IFO");
    const uint32_t vob = UdfSector(reader, "/VIDEO_TS/" + base + "_1.VOB");
    const uint32_t bup = UdfSector(reader, "/VIDEO_TS/" + base + "_0.BUP");
    EXPECT_EQ(ifo, files.at(base + "_0.IFO").extent);
    EXPECT_EQ(vob, files.at(base + "_1.VOB").extent);
    EXPECT_EQ(bup, files.at(base + "_0.BUP").extent);
    // The title set stores the start of its VOB counted from its IFO, so this holds only if the
    // layout put the files where dvdauthor expected them.
    EXPECT_EQ(vob - ifo, vts->vtsi_mat->vtstt_vobs);
    // There is no menu VOB, so the title VOB has to begin in the sector right after the IFO.
    EXPECT_EQ(vts->vtsi_mat->vtsi_last_sector + 1, vob - ifo);
    // The set's last sector is the end of its BUP, which is as long as the IFO. Taking away the
    // IFO's last sector index leaves the BUP's start: with an IFO of 6 sectors and a BUP at 500,
    // 505 - 5 = 500.
    EXPECT_EQ(bup - ifo, vts->vtsi_mat->vts_last_sector - vts->vtsi_mat->vtsi_last_sector);
    ifoClose(vts);
    // The VOB's first pack read through libdvdread equals the file's.
    dvd_file_t* title = DVDOpenFile(reader, set, DVD_READ_TITLE_VOBS);
    ASSERT_TRUE(title);
    std::vector<unsigned char> block(2048);
    // Block 0 counts from the start of the set's title VOBs, so it has to match the first 2048
    // bytes of the _1.VOB file.
    ASSERT_EQ(DVDReadBlocks(title, 0, 1, block.data()), 1);
    DVDCloseFile(title);
    std::ifstream in(dvd / "VIDEO_TS" / (base + "_1.VOB"), std::ios::binary);
    std::vector<unsigned char> expected(2048);
    in.read(reinterpret_cast<char*>(expected.data()), 2048);
    EXPECT_EQ(block, expected);
  }
  EXPECT_EQ(UdfSector(reader, "/VIDEO_TS/VIDEO_TS.IFO"), files.at("VIDEO_TS.IFO").extent);
  DVDClose(reader);
}

TEST(ImageTools, DvdVideoLayoutMatchesGenisoimage) {
  if (!HaveTools({"ffmpeg", "dvdauthor", "isoinfo", "genisoimage"})) GTEST_SKIP() << "checking tools missing";
  TTempDir work;
  const fs::path dvd = work / "dvd";
  MakeDvdFolder(work.path(), dvd);
  // Without options the tool builds a DVD-Video image; --data selects the other kind.
  MakeImage(dvd, work / "ours.iso", {});
  const auto r = RunCommand({"genisoimage", "-quiet", "-dvd-video", "-o", (work / "peer.iso").string(), dvd.string()});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  const auto ours = IsoListing(work / "ours.iso", "/VIDEO_TS/");
  const auto peer = IsoListing(work / "peer.iso", "/VIDEO_TS/");
  // Must hold before the loops below, because at() throws for a name that the other listing lacks.
  ASSERT_EQ(ByExtent(ours), ByExtent(peer));
  for (const auto& [name, f] : ours) EXPECT_EQ(f.size, peer.at(name).size) << name;
  // Inside each title set the files lie at the same distances from its IFO. (The peer pads the VMG to
  // the size its IFO claims; our layout packs it and leaves the pointers to the IFO check.)
  for (const std::string set : {"VTS_01", "VTS_02"}) {
    for (const std::string part : {"_1.VOB", "_0.BUP"}) {
      EXPECT_EQ(ours.at(set + part).extent - ours.at(set + "_0.IFO").extent,
                peer.at(set + part).extent - peer.at(set + "_0.IFO").extent)
          << set << part;
    }
  }
}

TEST(ImageTools, DataFolderRoundTripsThroughXorriso) {
  if (!HaveTools({"xorriso", "isoinfo", "diff"})) GTEST_SKIP() << "checking tools missing";
  TTempDir work;
  const fs::path src = work / "src";
  fs::create_directories(src / "sub" / "deeper" / "deepest");
  fs::create_directories(src / "Ünïcödé папка");
  // These two names differ only in case, and so do their contents. Mixing them up would show in
  // the comparison of the extracted files.
  testsupport::WriteTextFile(src / "a.txt", "lower\n");
  testsupport::WriteTextFile(src / "A.TXT", "UPPER\n");
  testsupport::WriteTextFile(src / "Ünïcödé папка" / "файл 日本.txt", "bmp\n");
  // 104 characters in all, more than the 64 of the Joliet specification. The listing below must
  // still show the name uncut.
  testsupport::WriteTextFile(src / (std::string(100, 'L') + ".txt"), "long\n");
  // 5000 bytes take three sectors with the last one partly filled, so the exact length has to come
  // from the directory and not from the sectors.
  testsupport::WriteTextFile(src / "sub" / "deeper" / "deepest" / "f.bin", std::string(5000, 'q'));
  testsupport::WriteTextFile(src / "empty", "");
  testsupport::WriteTextFile(src / ".hidden", "dot\n");
  // The link leads back to src, so a scan that followed it would go round in circles. The image
  // must leave it out.
  fs::create_directory_symlink("../..", src / "sub" / "deeper" / "loop");
  // 4 GiB + 1 byte, sparse, with data only in its last bytes.
  {
    std::ofstream big(src / "big.sparse", std::ios::binary);
    // Starts 3 bytes before 4 GiB and writes 4, which makes the size 4294967297. That is too much
    // for the 32-bit length of one ISO extent, so the file needs two.
    big.seekp(4294967296ll - 3);
    big << "end!";
  }
  ASSERT_EQ(fs::file_size(src / "big.sparse"), 4294967297ull);
  const fs::path image = work / "data.iso";
  MakeImage(src, image, {"--data", "--label", "Data"});

  auto r = RunCommand({"xorriso", "-indev", image.string(), "-find", "/"});
  for (const std::string& name : std::vector<std::string>{"'/a.txt'", "'/A.TXT'", "'/empty'", "'/big.sparse'", "'/sub/deeper/deepest/f.bin'",
                                 "'/Ünïcödé папка/файл 日本.txt'", "'/" + std::string(100, 'L') + ".txt'"})
    EXPECT_NE(r.output.find(name), std::string::npos) << name << r.output;
  EXPECT_EQ(r.output.find("loop"), std::string::npos) << r.output;

  r = RunCommand({"isoinfo", "-J", "-l", "-i", image.string()});
  // The spaces around the name keep it from matching as part of a longer one. The -J option reads
  // the Joliet tree, where the case is kept.
  EXPECT_NE(r.output.find(" a.txt \n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find(" A.TXT \n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find(std::string(100, 'L') + ".txt"), std::string::npos) << r.output;

  r = RunCommand({"xorriso", "-indev", image.string(), "-find", "/big.sparse", "-exec", "lsdl"});
  EXPECT_NE(r.output.find(" 4294967297 "), std::string::npos) << r.output;

  // Everything is extracted but the big file, of which only the bytes around the boundary of its two
  // extents are (reading 4 GiB of zeros would only slow the test down).
  const fs::path out = work / "out";
  const fs::path tail = work / "tail.bin";
  // The cut starts 4096 bytes before 4 GiB, so 4097 bytes reach exactly to the end of the file.
  // The big file is then removed from the loaded tree before the rest is extracted, and
  // -rollback_end drops that change instead of writing it to the image.
  r = RunCommand({"xorriso", "-osirrox", "on:sparse=1m", "-indev", image.string(), "-extract_cut", "/big.sparse",
                  "4294963200", "4097", tail.string(), "-rm", "/big.sparse", "--", "-extract", "/", out.string(),
                  "-rollback_end"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  std::ifstream in(src / "big.sparse", std::ios::binary);
  in.seekg(4294963200ll);
  // Filled with question marks and not zeros: the file is mostly zeros, so a short read would
  // otherwise be hard to notice.
  std::string expectedTail(4097, '?');
  in.read(expectedTail.data(), 4097);
  EXPECT_EQ(testsupport::ReadWholeFile(tail), expectedTail);
  // Neither of these exists in the extracted folder, so they have to go from the source before
  // diff compares the two trees. By now the tail of the big file has been read.
  fs::remove(src / "big.sparse");
  fs::remove(src / "sub" / "deeper" / "loop");
  r = RunCommand({"diff", "-r", src.string(), out.string()});
  EXPECT_EQ(r.exitCode, 0) << r.output;
}

TEST(ImageTools, DvdVideoOriginalsWithLargeFileAndLongNames) {
  if (!HaveTools({"7z", "xorriso"})) GTEST_SKIP() << "checking tools missing";
  TTempDir work;
  const fs::path src = work / "src";
  fs::create_directories(src / "VIDEO_TS");
  fs::create_directories(src / "ORIGINAL");
  // One full sector of filler and no real IFO; the tool is still expected to build the image from
  // it.
  testsupport::WriteTextFile(src / "VIDEO_TS" / "VIDEO_TS.IFO", std::string(2048, 'i'));
  {
    std::ofstream big(src / "ORIGINAL" / "movie.avi", std::ios::binary);
    // Seeks to 4 GiB and writes one byte, which gives 4294967297 bytes with hardly any space used
    // on disk.
    big.seekp(4294967296ll);
    big << "!";
  }
  // Two 255-character names that share all but their last character: a UDF identifier holds 254.
  const std::string stem(250, 'n');
  testsupport::WriteTextFile(src / "ORIGINAL" / (stem + "a.txt"), "a");
  testsupport::WriteTextFile(src / "ORIGINAL" / (stem + "b.txt"), "b");
  const fs::path image = work / "dvd.iso";
  MakeImage(src, image, {});

  auto r = RunCommand({"7z", "l", "-tudf", image.string()});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(std::regex_search(r.output, std::regex(R"( 4294967297 +\d+ +ORIGINAL/movie.avi)"))) << r.output;
  // Picks out names that begin with n, so movie.avi in the same folder isn't counted. The set
  // would merge the two long names if the tool had cut them to the same text.
  const std::regex longName("ORIGINAL/(n+\\S*)");
  std::set<std::string> longNames;
  for (auto it = std::sregex_iterator(r.output.begin(), r.output.end(), longName); it != std::sregex_iterator(); ++it)
    longNames.insert((*it)[1]);
  // Cut to 254 characters with the extension kept; the second made unique.
  EXPECT_EQ(longNames, (std::set<std::string>{std::string(250, 'n') + ".txt", std::string(248, 'n') + "~1.txt"}))
      << r.output;

  r = RunCommand({"xorriso", "-indev", image.string(), "-find", "/ORIGINAL", "-exec", "lsdl"});
  // xorriso reads the ISO side, where this kind of image has upper-case names. The size must
  // appear as one sum, although the file needs more than one extent.
  EXPECT_TRUE(std::regex_search(r.output, std::regex(R"( 4294967297 .*'/ORIGINAL/MOVIE.AVI')"))) << r.output;
}
