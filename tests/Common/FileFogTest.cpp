/*
 * Exercises TFileCluster and TFileAtom, which present a row of files as one continuous stream, on
 * files in temporary folders. The input tests write parts, open one by name and compare the
 * collected names, offsets and bytes. The output tests write through a view and then look at the
 * part files directly, so that the reading code does not vouch for the writing code. Scopes and
 * resets matter: they end a view before the test goes on to what must hold without it.
 */
#include "Common/U_FileFog.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <numeric>

using testsupport::ReadWholeFile;
using testsupport::RunCommand;
using testsupport::TTempDir;
using testsupport::WriteTextFile;

namespace {

// Repeatable bytes that differ by position and seed. The i / 251 term breaks the 256-byte period:
// with seed 1, byte 0 is 7 and byte 256 is 8, so data read from a wrong offset does not match by
// chance.
std::string Pattern(size_t size, unsigned seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) & 0xFF);
  return s;
}

// Names relative to the folder, in cluster order, so that the tables can list plain file names.
std::vector<std::string> SegmentNames(const TFileCluster& c, const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (int i = 0; i < c.Count(); ++i)
    names.push_back(std::filesystem::path(c.GetAtom(i).FileName()).lexically_relative(dir).string());
  return names;
}

}  // namespace

// Each row creates files, opens one and lists the parts that must be found. In the first row part
// 004 is left out because 003 is missing; in the third, parts before the chosen one are not
// collected. The show row checks that show.2.mpg does not stand in for the three-digit numbering.
TEST(FileFog, NumberedParts) {
  struct TCase {
    std::vector<std::string> files;
    std::string chosen;
    std::vector<std::string> segments;
  } cases[] = {
      {{"movie.avi", "movie.avi.001", "movie.avi.002", "movie.avi.004"}, "movie.avi",
       {"movie.avi", "movie.avi.001", "movie.avi.002"}},
      {{"film.1.avi", "film.2.avi", "film.3.avi"}, "film.1.avi", {"film.1.avi", "film.2.avi", "film.3.avi"}},
      {{"film.1.avi", "film.2.avi", "film.3.avi"}, "film.2.avi", {"film.2.avi", "film.3.avi"}},
      {{"x.09.avi", "x.10.avi"}, "x.09.avi", {"x.09.avi", "x.10.avi"}},  // the width is a minimum
      {{"show.001.mpg", "show.002.mpg", "show.2.mpg"}, "show.001.mpg", {"show.001.mpg", "show.002.mpg"}},
      {{"a.1.avi", "a.1.avi.001", "a.2.avi"}, "a.1.avi", {"a.1.avi", "a.1.avi.001"}},  // first rule wins
      {{"film1.avi", "film2.avi"}, "film1.avi", {"film1.avi"}},  // no dot before the number
      {{"clip.mpg"}, "clip.mpg", {"clip.mpg"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chosen);
    TTempDir dir;
    int64_t size = 100;
    // Each file is one byte longer than the one before, so a size taken from the wrong file is
    // noticed. In the first row the parts have 100, 101 and 102 bytes and start at 0, 100 and 201.
    for (const auto& f : c.files) WriteTextFile(dir / f, Pattern(size++, 1));
    TFileCluster cluster;
    cluster.OpenInput((dir / c.chosen).string());
    EXPECT_EQ(SegmentNames(cluster, dir.path()), c.segments);
    int64_t offset = 0;
    for (int i = 0; i < cluster.Count(); ++i) {
      const TFileAtom& atom = cluster.GetAtom(i);
      EXPECT_EQ(atom.Cluster_offset(), offset);
      // An input part counts as full: its capacity is its size on disk.
      EXPECT_EQ(atom.Capacity(), atom.FileSize());
      EXPECT_EQ(atom.FileSize(), static_cast<int64_t>(ReadWholeFile(atom.FileName()).size()));
      offset += atom.FileSize();
    }
    EXPECT_EQ(cluster.TotalSize(), offset);
  }
}

TEST(FileFog, VobSets) {
  TTempDir dir;
  // Each file holds its own name, so none is empty. Part 0 must stay alone although parts 1 to 3
  // follow it, and a.vob shows a name without numbering.
  for (const char* f : {"VTS_02_0.VOB", "VTS_02_1.VOB", "VTS_02_2.VOB", "VTS_02_3.VOB", "VTS_02_5.VOB", "a.vob"})
    WriteTextFile(dir / f, f);
  struct TCase {
    std::string chosen;
    std::vector<std::string> segments;
  } cases[] = {
      {"VTS_02_1.VOB", {"VTS_02_1.VOB", "VTS_02_2.VOB", "VTS_02_3.VOB"}},  // stops at the missing part 4
      {"VTS_02_2.VOB", {"VTS_02_2.VOB", "VTS_02_3.VOB"}},                  // earlier parts are not collected
      {"VTS_02_0.VOB", {"VTS_02_0.VOB"}},
      {"a.vob", {"a.vob"}},
  };
  for (const auto& c : cases) {
    TFileCluster cluster;
    cluster.OpenInput((dir / c.chosen).string());
    EXPECT_EQ(SegmentNames(cluster, dir.path()), c.segments) << c.chosen;
  }
}

// Three parts of 300, 200 and 150 bytes must read as one stream of 650. Boundaries lie at 300 and
// 500, and the reads are placed to cross them.
TEST(FileFog, ReadViewJoinsSegments) {
  TTempDir dir;
  const std::string parts[] = {Pattern(300, 1), Pattern(200, 2), Pattern(150, 3)};
  WriteTextFile(dir / "m.avi", parts[0]);
  WriteTextFile(dir / "m.avi.001", parts[1]);
  WriteTextFile(dir / "m.avi.002", parts[2]);
  const std::string all = parts[0] + parts[1] + parts[2];

  TFileCluster cluster;
  cluster.OpenInput((dir / "m.avi").string());
  ASSERT_EQ(cluster.Count(), 3);
  auto view = cluster.OpenReadStream();
  EXPECT_EQ(cluster.ActiveStream(), view.get());
  EXPECT_EQ(view->Size(), 650);

  // 100 bytes from 10 before the end of segment 1: its last 10, then the first 90 of segment 2.
  char buffer[700];
  EXPECT_EQ(view->Seek(490, TSeekOrigin::Begin), 490);
  ASSERT_EQ(view->Read(buffer, 100), 100);
  EXPECT_EQ(std::string(buffer, 100), parts[1].substr(190) + parts[2].substr(0, 90));
  EXPECT_EQ(view->Position(), 590);

  // The rows run in order on one view, and the fifth depends on the fourth: reading 2 bytes at 299
  // crosses the first boundary and ends at 301, and 100 back from there is 201.
  struct TCase {
    int64_t offset;
    TSeekOrigin origin;
    int64_t count;
    int64_t position;
    int64_t got;
  } cases[] = {
      {0, TSeekOrigin::End, 10, 650, 0},  // at the end: nothing
      {-5, TSeekOrigin::End, 10, 645, 5},
      {0, TSeekOrigin::Begin, 700, 0, 650},
      {299, TSeekOrigin::Begin, 2, 299, 2},
      {-100, TSeekOrigin::Current, 1, 201, 1},
      {800, TSeekOrigin::Begin, 10, 800, 0},  // past the end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(view->Seek(c.offset, c.origin), c.position);
    ASSERT_EQ(view->Read(buffer, c.count), c.got);
    // substr throws when it starts past the end, as offset 800 would in 650 bytes, so empty reads
    // skip the comparison.
    if (c.got > 0) {
      EXPECT_EQ(std::string(buffer, c.got), all.substr(c.position, c.got));
    }
  }
  EXPECT_THROW(view->Seek(-1, TSeekOrigin::Begin), EOrvStreamError);
  // On a read view, writing takes no bytes and resizing changes nothing.
  EXPECT_EQ(view->Write("x", 1), 0);
  view->SetSize(3);
  EXPECT_EQ(view->Size(), 650);
  view.reset();
  EXPECT_EQ(cluster.ActiveStream(), nullptr);
  // Ending the view must also close the files of its parts.
  for (int i = 0; i < cluster.Count(); ++i) EXPECT_EQ(cluster.GetAtom(i).Stream(), nullptr);
}

TEST(FileFog, ChangedSegmentIsReported) {
  TTempDir dir;
  WriteTextFile(dir / "m.avi", Pattern(30, 1));
  WriteTextFile(dir / "m.avi.001", Pattern(20, 2));
  WriteTextFile(dir / "m.avi.002", Pattern(10, 3));
  TFileCluster cluster;
  cluster.OpenInput((dir / "m.avi").string());
  // Starts non-empty to show that the check clears it when nothing has changed.
  std::string changed = "x";
  EXPECT_TRUE(cluster.CheckUnchanged(changed));
  EXPECT_EQ(changed, "");

  // One byte longer than when the cluster was opened.
  WriteTextFile(dir / "m.avi.001", Pattern(21, 2));
  EXPECT_FALSE(cluster.CheckUnchanged(changed));
  EXPECT_EQ(changed, (dir / "m.avi.001").string());
  try {
    auto view = cluster.OpenReadStream();
    FAIL() << "opened a changed cluster";
  } catch (const EOrvStreamError& e) {
    EXPECT_EQ(std::string(e.what()), "File \"" + (dir / "m.avi.001").string() + "\" missing or modified");
  }
  // The failed open must leave no part open, not even the unchanged first one.
  for (int i = 0; i < cluster.Count(); ++i) EXPECT_EQ(cluster.GetAtom(i).Stream(), nullptr);
  EXPECT_EQ(cluster.ActiveStream(), nullptr);

  TFileCluster copy;
  copy = cluster;
  EXPECT_EQ(copy.Count(), 3);
  // The copy takes over the recorded layout: 30 + 20 = 50, although the second file now has 21
  // bytes.
  EXPECT_EQ(copy.GetAtom(2).Cluster_offset(), 50);

  std::filesystem::remove(dir / "m.avi.002");
  // The result is false because of the missing file, but the other two must still be deleted.
  EXPECT_FALSE(cluster.DeleteFiles());  // one was already gone
  EXPECT_EQ(cluster.TotalSize(), 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "m.avi"));
  EXPECT_FALSE(std::filesystem::exists(dir / "m.avi.001"));
  // The copy still lists the files, and by now none of them exists.
  EXPECT_FALSE(copy.DeleteFiles());
}

TEST(FileFog, OutputPartsAndPath) {
  TFileCluster cluster;
  cluster.SetPath("/dvd/VIDEO_TS");
  EXPECT_EQ(cluster.GetPath(), "/dvd/VIDEO_TS/");
  cluster.SetupDvdOutput(3, false);
  ASSERT_EQ(cluster.Count(), 9);
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(cluster.GetAtom(i).FileName(), "/dvd/VIDEO_TS/VTS_03_" + std::to_string(i + 1) + ".VOB");
    EXPECT_EQ(cluster.GetAtom(i).Capacity(), 0x3FFF8000);
    // The product has to be 64-bit: from the fourth part on, 3 x 0x3FFF8000 = 3221127168 no longer
    // fits a signed 32-bit int.
    EXPECT_EQ(cluster.GetAtom(i).Cluster_offset(), int64_t{i} * 0x3FFF8000);
  }
  // The second form gives a single part with a fixed name, and it replaces the nine parts set up
  // before.
  cluster.SetupDvdOutput(0, true);
  ASSERT_EQ(cluster.Count(), 1);
  EXPECT_EQ(cluster.GetAtom(0).FileName(), "/dvd/VIDEO_TS/VIDEO_TS.VOB");
  EXPECT_EQ(cluster.GetAtom(0).Capacity(), 0x3FFF8000);

  cluster.Clear();
  // A path ends up with exactly one closing slash, except that an empty one stays empty.
  const std::pair<const char*, const char*> paths[] = {{"/a/b", "/a/b/"}, {"/a/b//", "/a/b/"}, {"", ""}, {"/", "/"}};
  for (auto [in, out] : paths) {
    cluster.SetPath(in);
    EXPECT_EQ(cluster.GetPath(), out) << in;
  }
  cluster.SetPath("");
  cluster.AddFile("/x/y/VTS_01_1.VOB", 10);
  EXPECT_EQ(cluster.GetPath(), "/x/y/");  // from the first segment when no path is set
}

// Writes two and a half parts, 10240 bytes with a capacity of 4096, and expects files of 4096,
// 4096 and 2048 bytes.
TEST(FileFog, WriteViewFillsPartsInTurn) {
  TTempDir dir;
  constexpr int64_t kCap = 4096;
  const std::string videoTs = (dir / "DVD" / "VIDEO_TS").string();  // does not exist yet
  const std::string data = Pattern(kCap * 5 / 2, 9);
  {
    TFileCluster cluster;
    cluster.SetPath(videoTs);
    cluster.SetupDvdOutput(1, false, kCap);
    auto view = cluster.OpenWriteStream();
    EXPECT_EQ(cluster.ActiveStream(), view.get());
    EXPECT_TRUE(std::filesystem::exists(videoTs + "/VTS_01_1.VOB"));  // part 1 exists from the start
    for (size_t done = 0; done < data.size();) {
      // Steps of 1000 do not divide 4096, so writes cross the boundaries: the fifth covers 4000 to
      // 4999 and puts 96 bytes into part 1 and 904 into part 2. The last step has 240 bytes.
      size_t n = std::min<size_t>(1000, data.size() - done);
      view->WriteBuffer(data.data() + done, static_cast<int64_t>(n));
      done += n;
    }
    EXPECT_EQ(view->Size(), kCap * 5 / 2);
    EXPECT_EQ(cluster.TotalSize(), kCap * 5 / 2);
    EXPECT_EQ(cluster.GetAtom(0).FileSize(), kCap);
    EXPECT_EQ(cluster.GetAtom(1).FileSize(), kCap);
    EXPECT_EQ(cluster.GetAtom(2).FileSize(), kCap / 2);

    // Patch 4 bytes across the first boundary and carry on at the end, as navigation packs are filled.
    view->Seek(kCap - 2, TSeekOrigin::Begin);
    // AB lands in the last two bytes of part 1 and CD in the first two of part 2; the size must
    // not change.
    view->WriteBuffer("ABCD", 4);
    EXPECT_EQ(view->Seek(0, TSeekOrigin::End), kCap * 5 / 2);
  }
  std::string expected = data;
  expected.replace(kCap - 2, 4, "ABCD");
  EXPECT_EQ(ReadWholeFile(videoTs + "/VTS_01_1.VOB").size(), static_cast<size_t>(kCap));
  EXPECT_FALSE(std::filesystem::exists(videoTs + "/VTS_01_4.VOB"));  // never reached, never created

  // An outside program joins the parts, so the check does not rely on the cluster's own reader.
  auto cat = RunCommand({"cat", videoTs + "/VTS_01_1.VOB", videoTs + "/VTS_01_2.VOB", videoTs + "/VTS_01_3.VOB"});
  ASSERT_EQ(cat.exitCode, 0);
  EXPECT_TRUE(cat.output == expected);

  TFileCluster input;
  input.OpenInput(videoTs + "/VTS_01_1.VOB");
  ASSERT_EQ(input.Count(), 3);
  auto reader = input.OpenReadStream();
  // Ten bytes more than expected are asked for, so that a reader returning too much would show.
  std::string back(expected.size() + 10, '\0');
  EXPECT_EQ(reader->Read(back.data(), static_cast<int64_t>(back.size())), static_cast<int64_t>(expected.size()));
  back.resize(expected.size());
  EXPECT_TRUE(back == expected);
}

// Nine parts of 1000 bytes hold 9000, and the data has 9100, so the last 100 find no room.
TEST(FileFog, WriteViewContinuesCutsAndStopsAtTheLastPart) {
  TTempDir dir;
  constexpr int64_t kCap = 1000;
  TFileCluster cluster;
  cluster.SetPath(dir.path().string());
  cluster.SetupDvdOutput(2, false, kCap);
  const std::string data = Pattern(9 * kCap + 100, 4);
  {
    auto view = cluster.OpenWriteStream();
    // Fills part 1 and puts 500 bytes into part 2.
    view->WriteBuffer(data.data(), 1500);
  }
  {
    // A new cluster over the same folder sees the written sizes and continues after them.
    TFileCluster again;
    again.SetPath(dir.path().string());
    again.SetupDvdOutput(2, false, kCap);
    EXPECT_EQ(again.TotalSize(), 1500);
    auto view = again.OpenWriteStream();
    EXPECT_EQ(view->Position(), 1500);
    // 7600 bytes are offered and 7500 taken. Once the last part is full, Write reports 0 while
    // WriteBuffer, which has to write everything, throws.
    EXPECT_EQ(view->Write(data.data() + 1500, static_cast<int64_t>(data.size()) - 1500), 9 * kCap - 1500);
    EXPECT_EQ(view->Write("x", 1), 0);
    EXPECT_THROW(view->WriteBuffer("x", 1), EOrvStreamError);
    EXPECT_EQ(again.TotalSize(), 9 * kCap);

    // Cutting gives the parts exactly the bytes below the new size.
    view->SetSize(kCap + 5);
    EXPECT_EQ(view->Size(), kCap + 5);
    EXPECT_EQ(view->Position(), kCap + 5);
    EXPECT_EQ(again.TotalSize(), kCap + 5);
    EXPECT_EQ(std::filesystem::file_size(dir / "VTS_02_2.VOB"), 5u);
    EXPECT_EQ(std::filesystem::file_size(dir / "VTS_02_3.VOB"), 0u);
    view->WriteBuffer("END", 3);
    std::string changed;
    // The cluster's own writes and cuts must not look like outside changes.
    EXPECT_TRUE(again.CheckUnchanged(changed)) << changed;
  }
  EXPECT_EQ(ReadWholeFile(dir / "VTS_02_2.VOB"), data.substr(kCap, 5) + "END");
}

TEST(FileFog, PartThatCannotBeCreatedIsNotTouched) {
  TTempDir dir;
  constexpr int64_t kCap = 100;
  // A directory with the name of part 2 makes creating that file fail.
  std::filesystem::create_directory(dir / "VTS_01_2.VOB");  // in the way of part 2
  TFileCluster cluster;
  cluster.SetPath(dir.path().string());
  cluster.SetupDvdOutput(1, false, kCap);
  auto view = cluster.OpenWriteStream();
  const std::string data = Pattern(150, 5);
  try {
    // The first 100 bytes fit into part 1; the other 50 need part 2, and there the write throws.
    view->Write(data.data(), 150);
    FAIL() << "wrote into a part that cannot be created";
  } catch (const EOrvFileCreateError& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot create file " + (dir / "VTS_01_2.VOB").string());
  }
  // The bytes written before the failure stay, and they must be in the file while the view is
  // still open.
  EXPECT_EQ(ReadWholeFile(dir / "VTS_01_1.VOB"), data.substr(0, kCap));
  EXPECT_TRUE(std::filesystem::is_empty(dir / "VTS_01_2.VOB"));
  EXPECT_FALSE(std::filesystem::exists(dir / "VTS_01_3.VOB"));
}

TEST(FileFog, FullSizePartsWithSparseFiles) {
  // The real part size without writing gigabytes: seek near the ends and write across them.
  TTempDir dir;
  TFileCluster cluster;
  cluster.SetPath(dir.path().string());
  cluster.SetupDvdOutput(1, false);
  auto view = cluster.OpenWriteStream();
  view->Seek(0x3FFF8000 - 10, TSeekOrigin::Begin);
  // Ten bytes complete part 1 and ten start part 2. The stretch skipped by the seek is not
  // written, so it need not take up disk space.
  view->WriteBuffer(Pattern(20, 6).data(), 20);
  EXPECT_EQ(std::filesystem::file_size(dir / "VTS_01_1.VOB"), 0x3FFF8000u);  // exactly full
  EXPECT_EQ(ReadWholeFile(dir / "VTS_01_2.VOB"), Pattern(20, 6).substr(10));  // continues at byte 0

  // Part 9 ends at 9 x 0x3FFF8000, so 10 of the 20 bytes still fit. The parts jumped over must not
  // be created, as the check on part 5 shows.
  view->Seek(int64_t{9} * 0x3FFF8000 - 10, TSeekOrigin::Begin);
  EXPECT_EQ(view->Write(Pattern(20, 7).data(), 20), 10);  // short at the end of part 9
  EXPECT_EQ(std::filesystem::file_size(dir / "VTS_01_9.VOB"), 0x3FFF8000u);
  EXPECT_FALSE(std::filesystem::exists(dir / "VTS_01_5.VOB"));
  view.reset();
  EXPECT_FALSE(cluster.DeleteFiles());  // parts 3 to 8 were never made
}

TEST(FileFog, AtomSizeAndCopy) {
  TTempDir dir;
  TFileAtom atom;
  atom.SetFileName((dir / "a.bin").string());
  atom.SetCapacity(10);
  atom.SetFileSize(25);
  // A size above the capacity raises the capacity with it, here from 10 to 25.
  EXPECT_EQ(atom.Capacity(), 25);
  EXPECT_FALSE(atom.OpenForRead());  // missing
  ASSERT_TRUE(atom.OpenForWrite());
  atom.SetFileSize(7);  // an open file follows the size
  EXPECT_EQ(std::filesystem::file_size(dir / "a.bin"), 7u);
  // The copy takes the name, size and capacity but not the open file. Its capacity is still 25,
  // because shrinking the size to 7 did not lower it.
  TFileAtom copy(atom);
  EXPECT_EQ(copy.Stream(), nullptr);
  EXPECT_EQ(copy.FileSize(), 7);
  EXPECT_EQ(copy.Capacity(), 25);
  atom.CloseStream();
  EXPECT_TRUE(copy.OpenForRead());
  // Opening for reading sets the capacity to the size found on disk.
  EXPECT_EQ(copy.Capacity(), 7);
}
