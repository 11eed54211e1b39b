// The image tree's names, order and layout, and the image stream over it.

#include "Common/U_Exceptions.h"
#include "engine/image/U_ImageStream.h"
#include "engine/image/U_ImageTree.h"
#include "engine/image/U_IsoStructures.h"
#include "engine/image/U_UdfStructures.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <unistd.h>

using testsupport::TTempDir;
namespace fs = std::filesystem;

namespace {

void MakeFile(const fs::path& path, uint64_t size, char fill = 'x') {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << std::string(size, fill);
}

struct TImage {
  std::unique_ptr<TImageTree> tree = std::make_unique<TImageTree>();
  std::unique_ptr<TImageStream> stream;
  std::vector<std::string> log;

  std::vector<uint8_t> Sector(uint64_t sector) {
    std::vector<uint8_t> out(2048);
    EXPECT_EQ(stream->ReadSectors(sector, 1, out.data()), 1u);
    return out;
  }
};

// Scans and lays out a folder the way a folder write does.
std::unique_ptr<TImage> Build(const fs::path& folder, bool dvdVideo, uint32_t firstSector = 0) {
  auto image = std::make_unique<TImage>();
  TImage* raw = image.get();
  image->tree->OnLog = [raw](const void*, TSeverity, std::string_view fmt, std::span<const TFormatArg> args) {
    raw->log.push_back(FormatOrRaw(fmt, args));
  };
  SetupFolderImage(*image->tree, folder.string(), dvdVideo);
  image->tree->Scan();
  if (dvdVideo) AddMissingAudioTs(*image->tree);
  image->tree->firstSector = firstSector;
  image->tree->SetVolumeLabel(QStringLiteral("TEST"));
  TMemoryStream area;
  EXPECT_TRUE(image->tree->Layout(area));
  image->stream = std::make_unique<TImageStream>(*image->tree, std::move(area));
  return image;
}

std::vector<std::string> DataOrderNames(const TImageTree& tree) {
  std::vector<std::string> names;
  for (const TFileEntry* f : tree.FilesInDataOrder()) names.push_back(f->longName.toStdString());
  return names;
}

uint16_t LE16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }
uint32_t LE32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

}  // namespace

TEST(ImageNames, IsoNamesFromLongNames) {
  struct Case {
    const char* longName;
    const char* iso;
  };
  const Case cases[] = {
      {"readme.txt", "README.TXT"},
      {"Makefile", "MAKEFILE"},
      {"archive.tar.gz", "ARCHIVE.TAR.GZ"},
      // 40 characters: no short names here, so the name-and-extension rule applies.
      {"a_forty_character_long_name_for_tests.txt", "A_FORTY_CHARACTER_LONG_NAME_FO"},
      {"thirty_one_characters_name.txt", "THIRTY_ONE_CHARACTERS_NAME.TXT"},
      {"abcdefghijklmnopqrstuvwxyz.extension", "ABCDEFGHIJKLMNOPQRSTUVWXYZ.EXTE"},
      {"été;1.txt", "éTé_1.TXT"},
  };
  for (const Case& c : cases) EXPECT_EQ(IsoFileName(QString::fromUtf8(c.longName)), c.iso) << c.longName;
  EXPECT_EQ(IsoDirectoryName(QStringLiteral("a.folder.with.a.very.long.name.indeed")), "A.FOLDER.WITH.A.VERY.LONG.NAME.");
  EXPECT_EQ(DecodeFileName(std::string_view("a\xff" "b\xc3\xa9" "\xf0\x9f\x98\x80", 9)), QString::fromUtf8("a_bé_"));
}

TEST(ImageNames, CollidingNamesBecomeUniquePerDirectory) {
  TTempDir dir;
  MakeFile(dir / "a.txt", 1);
  MakeFile(dir / "A.TXT", 1);
  MakeFile(dir / "x;y", 1);
  MakeFile(dir / "x_y", 1);
  const std::string longA = std::string(110, 'j') + "-a";
  const std::string longB = std::string(110, 'j') + "-b";
  MakeFile(dir / longA, 1);
  MakeFile(dir / longB, 1);
  const std::string udfA = std::string(254, 'u') + "a";
  const std::string udfB = std::string(254, 'u') + "b";
  MakeFile(dir / "ORIGINAL" / udfA, 1);
  MakeFile(dir / "ORIGINAL" / udfB, 1);
  auto image = Build(dir.path(), false);
  std::set<std::string> iso;
  std::set<QString> joliet;
  for (const auto& f : image->tree->Root().files) {
    EXPECT_TRUE(iso.insert(f->isoName).second) << f->isoName;
    EXPECT_TRUE(joliet.insert(f->jolietName).second) << f->jolietName.toStdString();
    EXPECT_LE(f->jolietName.size(), 110);
    EXPECT_LE(f->isoName.size(), 31u);
  }
  EXPECT_TRUE(iso.count("A.TXT") && iso.count("A~1.TXT"));
  EXPECT_TRUE(joliet.count(QStringLiteral("a.txt")) && joliet.count(QStringLiteral("A.TXT")));
  EXPECT_TRUE(joliet.count(QStringLiteral("x_y")) && joliet.count(QStringLiteral("x_y~1")));
  const TDirEntry& original = *image->tree->Root().subdirectories.at(0);
  ASSERT_EQ(original.files.size(), 2u);
  EXPECT_NE(original.files[0]->udfName, original.files[1]->udfName);
  for (const auto& f : original.files) EXPECT_EQ(EncodeCs0(f->udfName).size(), 255u);
}

TEST(ImageTree, DvdVideoFileOrderAndKeys) {
  TTempDir dir;
  for (const char* name : {"VIDEO_TS.BUP", "VTS_01_0.BUP", "VTS_01_2.VOB", "readme.txt", "VTS_01_1.VOB",
                           "VIDEO_TS.IFO", "VTS_02_0.IFO", "VTS_01_0.IFO", "VIDEO_TS.VOB", "VTS_01_0.VOB"})
    MakeFile(dir / "VIDEO_TS" / name, 3000);
  MakeFile(dir / "VIDEO_TS" / "empty.bin", 0);
  auto image = Build(dir.path(), true);
  EXPECT_EQ(DataOrderNames(*image->tree),
            (std::vector<std::string>{"VIDEO_TS.IFO", "VIDEO_TS.VOB", "VIDEO_TS.BUP", "VTS_01_0.IFO", "VTS_01_0.VOB",
                                      "VTS_01_1.VOB", "VTS_01_2.VOB", "VTS_01_0.BUP", "VTS_02_0.IFO", "empty.bin",
                                      "readme.txt"}));
  std::map<std::string, int32_t> keys;
  for (const TFileEntry* f : image->tree->FilesInDataOrder()) keys[f->longName.toStdString()] = f->dvdVideoOrder;
  EXPECT_EQ(keys["VIDEO_TS.IFO"], 11199);
  EXPECT_EQ(keys["VTS_01_0.IFO"], 11187);
  EXPECT_EQ(keys["VTS_01_2.VOB"], 11184);
  EXPECT_EQ(keys["VTS_01_0.BUP"], 11176);
  EXPECT_EQ(keys["readme.txt"], 0);
  // Contiguous data; the empty file takes no sector.
  uint32_t next = image->tree->LayoutResult().firstFileSector;
  for (const TFileEntry* f : image->tree->FilesInDataOrder()) {
    EXPECT_EQ(f->firstSector, next) << f->longName.toStdString();
    next += static_cast<uint32_t>(f->Sectors());
  }
  EXPECT_EQ(next, image->tree->LayoutResult().fileEnd);
  // Giving the VIDEO_TS folder itself yields the same disc.
  auto same = Build(dir / "VIDEO_TS", true);
  EXPECT_EQ(DataOrderNames(*same->tree), DataOrderNames(*image->tree));
  EXPECT_EQ(same->tree->ImageSectors(), image->tree->ImageSectors());
  EXPECT_EQ(same->tree->FolderCount(), 2u);
}

TEST(ImageLayout, EmptyTreeWithUdf) {
  TImageTree tree;
  tree.iso9660 = true;
  tree.udf = true;
  tree.joliet = false;
  TMemoryStream area;
  ASSERT_TRUE(tree.Layout(area));
  const TImageLayout& L = tree.LayoutResult();
  EXPECT_EQ(L.primaryDescriptor, 16u);
  EXPECT_EQ(L.terminator, 17u);
  EXPECT_EQ(L.recognitionSequence, 18u);
  EXPECT_EQ(L.isoPathTableL, 257u);
  EXPECT_EQ(L.isoPathTableM, 258u);
  EXPECT_EQ(tree.ImageSectors() % 16, 0u);
  TImageStream stream(tree, std::move(area));
  std::vector<uint8_t> all(stream.Size());
  ASSERT_EQ(stream.Read(all.data(), static_cast<int64_t>(all.size())), static_cast<int64_t>(all.size()));
  for (size_t i = 0; i < 16 * 2048; ++i) ASSERT_EQ(all[i], 0) << i;
  EXPECT_EQ(all[16 * 2048], 1);
  EXPECT_EQ(all[17 * 2048], 255);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&all[18 * 2048 + 1]), 5), "BEA01");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&all[19 * 2048 + 1]), 5), "NSR02");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&all[20 * 2048 + 1]), 5), "TEA01");
  EXPECT_EQ(all[256 * 2048], UdfTag::AnchorPointer);
}

TEST(ImageLayout, ClosingAreaAndImageSize) {
  // Grow one file sector by sector: the image stays a multiple of 16, the closing area holds
  // 256 + g anchors with UDF and 166 + g zero sectors without.
  TTempDir dir;
  bool sawExact256 = false, sawExact166 = false;
  for (bool udf : {true, false}) {
    for (uint64_t sectors = 0; sectors < 16; ++sectors) {
      MakeFile(dir / "f.bin", sectors * 2048, 'f');
      auto image = Build(dir.path(), udf);
      const TImageLayout& L = image->tree->LayoutResult();
      SCOPED_TRACE(testing::Message() << "udf " << udf << " sectors " << sectors);
      ASSERT_EQ(image->tree->ImageSectors() % 16, 0u);
      ASSERT_EQ(image->tree->ImageSectors(), L.fileEnd + L.closingSectors);
      const uint64_t before = L.fileEnd;
      if (udf) {
        EXPECT_EQ(L.closingSectors, 256 + (16 - before % 16) % 16);
        EXPECT_EQ(L.volumeSpaceSize, L.partitionEnd);
        sawExact256 |= L.closingSectors == 256;
        for (uint64_t s = L.fileEnd; s < image->tree->ImageSectors(); ++s) {
          const auto sector = image->Sector(s);
          ASSERT_EQ(LE16(sector, 0), UdfTag::AnchorPointer);
          ASSERT_EQ(LE32(sector, UdfTag::Location), s);
        }
        EXPECT_EQ(image->Sector(256)[0], UdfTag::AnchorPointer);
        EXPECT_EQ(L.isoPathTableL, 257u);
      } else {
        EXPECT_EQ(L.isoPathTableL, 20u);
        EXPECT_GE(L.closingSectors, 166u);
        EXPECT_LE(L.closingSectors, 181u);
        EXPECT_EQ(L.closingSectors == 166, before % 16 == 10);
        sawExact166 |= L.closingSectors == 166;
        EXPECT_EQ(image->Sector(image->tree->ImageSectors() - 1), std::vector<uint8_t>(2048, 0));
      }
    }
  }
  EXPECT_TRUE(sawExact256);
  EXPECT_TRUE(sawExact166);
}

TEST(ImageLayout, PathTableAndDirectoryExtents) {
  TTempDir dir;
  // 42 records of 46 bytes and one of 48 fill the root's first sector exactly after "." and "..".
  for (int i = 0; i < 42; ++i) MakeFile(dir / Format("F%.7d.TXT", i), 1);
  MakeFile(dir / "G123456789.TXT", 1);
  auto image = Build(dir.path(), false);
  EXPECT_EQ(image->tree->Root().isoExtentLength, 2048u);
  MakeFile(dir / "H.TXT", 1);
  image = Build(dir.path(), false);
  EXPECT_EQ(image->tree->Root().isoExtentLength, 4096u);

  TTempDir dvd;
  MakeFile(dvd / "VIDEO_TS" / "VIDEO_TS.IFO", 2048);
  image = Build(dvd.path(), true);
  const TImageLayout& L = image->tree->LayoutResult();
  const auto table = image->Sector(L.isoPathTableL);
  // Root, then AUDIO_TS (added), then VIDEO_TS, all with the root as parent.
  EXPECT_EQ(table[0], 1);
  EXPECT_EQ(LE32(table, 2), image->tree->Root().isoExtentSector);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&table[18]), 8), "AUDIO_TS");
  EXPECT_EQ(LE16(table, 16), 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&table[34]), 8), "VIDEO_TS");
  EXPECT_EQ(L.isoPathTableBytes, 10u + 16u + 16u);
  // The root record in the primary descriptor is 34 bytes even with the system-use field.
  EXPECT_EQ(image->Sector(16)[156], 34);
}

TEST(ImageLayout, UdfFileEntriesLinkCountsAndUniqueIds) {
  TTempDir dir;
  MakeFile(dir / "VIDEO_TS" / "VIDEO_TS.IFO", 2048);
  MakeFile(dir / "VIDEO_TS" / "VTS_01_0.IFO", 2048);
  MakeFile(dir / "VIDEO_TS" / "sub" / "x", 5);
  auto image = Build(dir.path(), true);
  const TDirEntry& root = image->tree->Root();
  const auto rootEntry = image->Sector(root.udfFileEntrySector);
  EXPECT_EQ(LE16(rootEntry, UdfFileEntry::LinkCount), 3);  // itself + AUDIO_TS + VIDEO_TS
  EXPECT_EQ(LE32(rootEntry, UdfFileEntry::UniqueId), 0u);
  const TDirEntry* videoTs = root.FindSubdirectory(QStringLiteral("VIDEO_TS"));
  ASSERT_TRUE(videoTs);
  EXPECT_EQ(LE16(image->Sector(videoTs->udfFileEntrySector), UdfFileEntry::LinkCount), 2);  // + sub
  EXPECT_EQ(LE16(image->Sector(videoTs->files[0]->udfFileEntrySector), UdfFileEntry::LinkCount), 1);
  // Writing order: root, AUDIO_TS (28), VIDEO_TS (29), its files (30, 31), sub (32), x (33).
  const TDirEntry* audioTs = root.FindSubdirectory(QStringLiteral("AUDIO_TS"));
  EXPECT_EQ(LE32(image->Sector(audioTs->udfFileEntrySector), UdfFileEntry::UniqueId), 28u);
  EXPECT_EQ(LE32(image->Sector(videoTs->files[1]->udfFileEntrySector), UdfFileEntry::UniqueId), 31u);
  // An empty folder has 40 bytes of identifier data.
  EXPECT_EQ(audioTs->udfIdentifierBytes, 40u);
}

TEST(ImageStream, ServesEveryRangeLikeASequentialRead) {
  TTempDir dir;
  MakeFile(dir / "a.bin", 3000, 'a');  // ends inside its second sector
  MakeFile(dir / "b.bin", 5000, 'b');
  MakeFile(dir / "c.bin", 0);
  auto image = Build(dir.path(), true, 48);
  TImageStream& stream = *image->stream;
  EXPECT_EQ(stream.Position(), 48u);
  const uint64_t sectors = image->tree->ImageSectors();
  std::vector<uint8_t> sequential;
  std::vector<uint8_t> one(2048);
  while (stream.Read(one.data(), 2048) == 2048) sequential.insert(sequential.end(), one.begin(), one.end());
  EXPECT_EQ(sequential.size(), sectors * 2048);
  EXPECT_EQ(stream.Read(one.data(), 2048 * 4), 0);
  EXPECT_EQ(stream.Read(one.data(), 100), 0);

  const TFileEntry* a = image->tree->FindEntry(QStringLiteral("A.BIN"));
  ASSERT_TRUE(a);
  // One read across the end of a.bin and the start of b.bin.
  std::vector<uint8_t> span(4 * 2048);
  ASSERT_EQ(stream.ReadSectors(a->firstSector, 4, span.data()), 4u);
  EXPECT_EQ(span[2999], 'a');
  EXPECT_EQ(span[3000], 0);
  EXPECT_EQ(span[4095], 0);
  EXPECT_EQ(span[4096], 'b');
  EXPECT_TRUE(std::equal(span.begin(), span.end(), sequential.begin() + (a->firstSector - 48) * 2048));
  // Random ranges, in any order, match the sequential read.
  for (uint64_t start : {sectors + 47, uint64_t(48), uint64_t(48 + 270), uint64_t(a->firstSector + 1)}) {
    std::vector<uint8_t> part(8 * 2048);
    const uint32_t got = stream.ReadSectors(start, 8, part.data());
    const uint64_t expected = std::min<uint64_t>(8, 48 + sectors - start);
    ASSERT_EQ(got, expected) << start;
    EXPECT_TRUE(std::equal(part.begin(), part.begin() + got * 2048, sequential.begin() + (start - 48) * 2048)) << start;
  }
  // Before the first sector there is nothing to serve.
  EXPECT_EQ(stream.ReadSectors(0, 1, one.data()), 0u);
}

TEST(ImageStream, SourceFilesChangedSinceTheScan) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    bool fails;
    const char* message;
  };
  const Case cases[] = {
      {"deleted", [](const fs::path& p) { fs::remove(p); }, true, "Can't open file"},
      {"unreadable", [](const fs::path& p) { fs::remove(p); fs::create_directory(p); }, true, "Can't open file"},
      {"shrunk", [](const fs::path& p) { fs::resize_file(p, 4000); }, true, "SMALLER (4000) than expected (10000)"},
      {"grown", [](const fs::path& p) { fs::resize_file(p, 10000 + 1048576); }, false, "grew"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TTempDir dir;
    MakeFile(dir / "data.bin", 10000, 'd');
    MakeFile(dir / "next.bin", 10, 'n');
    auto image = Build(dir.path(), false);
    c.change(dir / "data.bin");
    std::vector<uint8_t> all(image->stream->Size());
    if (c.fails) {
      try {
        image->stream->Read(all.data(), static_cast<int64_t>(all.size()));
        ADD_FAILURE() << "no error";
      } catch (const EOrvFileError& e) {
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      }
      continue;
    }
    ASSERT_EQ(image->stream->Read(all.data(), static_cast<int64_t>(all.size())), static_cast<int64_t>(all.size()));
    const TFileEntry* f = image->tree->FindEntry(QStringLiteral("data.bin"));
    const size_t at = (f->firstSector) * 2048;
    EXPECT_EQ(all[at + 9999], 'd');
    EXPECT_EQ(all[at + 10000], 0);  // the scanned length only
    EXPECT_EQ(all[at + 5 * 2048], 'n');
    ASSERT_EQ(image->log.size(), 1u);
    EXPECT_NE(image->log[0].find(c.message), std::string::npos);
  }
}

TEST(ImageStream, OwnerMayChooseZerosForAMissingFile) {
  TTempDir dir;
  MakeFile(dir / "gone.bin", 5000, 'g');
  auto image = Build(dir.path(), false);
  image->tree->OnFileProblem = [](TFileProblem kind, const std::string&) { return kind == FP_CANNOT_OPEN; };
  fs::remove(dir / "gone.bin");
  std::vector<uint8_t> all(image->stream->Size());
  ASSERT_EQ(image->stream->Read(all.data(), static_cast<int64_t>(all.size())), static_cast<int64_t>(all.size()));
  const size_t at = image->tree->Root().files[0]->firstSector * 2048;
  EXPECT_EQ(std::count(all.begin() + at, all.begin() + at + 3 * 2048, 0), 3 * 2048);
  ASSERT_EQ(image->log.size(), 1u);
  EXPECT_NE(image->log[0].find("file will be zeroed on media"), std::string::npos);
}

TEST(ImageStream, SubstitutedSourceKeepsTheLaidOutSectors) {
  TTempDir dir;
  MakeFile(dir / "VIDEO_TS" / "VIDEO_TS.IFO", 4096, 'i');
  MakeFile(dir / "VIDEO_TS" / "VIDEO_TS.BUP", 4096, 'b');
  MakeFile(dir / "repaired.ifo", 6000, 'r');
  auto image = Build(dir.path() / "VIDEO_TS", true);
  TFileEntry* bup = image->tree->FindEntry(QStringLiteral("video_ts.bup"));
  ASSERT_TRUE(bup);
  const uint64_t before = image->tree->TotalFileBytes();
  EXPECT_TRUE(bup->SetSourceFile((dir / "repaired.ifo").string(), false));
  EXPECT_EQ(image->tree->TotalFileBytes(), before + 6000 - 4096);
  std::vector<uint8_t> data(3 * 2048);
  ASSERT_EQ(image->stream->ReadSectors(bup->firstSector, 3, data.data()), 3u);
  EXPECT_EQ(data[4095], 'r');
  // Past the two laid-out sectors: the closing area's first anchor, not the rest of the substitute.
  EXPECT_EQ(LE16(data, 4096), UdfTag::AnchorPointer);
  EXPECT_FALSE(TFileEntry::SameContent(bup, image->tree->FindEntry(QStringLiteral("VIDEO_TS.IFO"))));

  // Laid out again, the image takes the substitute whole; an unchanged tree lays out byte for byte alike.
  TImageTree& tree = *image->tree;
  tree.Now = [] { return EncodeDateTime({2025, 1, 2, 3, 4, 5}); };
  TMemoryStream first, second;
  ASSERT_TRUE(tree.Layout(first));
  ASSERT_TRUE(tree.Layout(second));
  EXPECT_TRUE(std::equal(first.Bytes().begin(), first.Bytes().end(), second.Bytes().begin(), second.Bytes().end()));
  TImageStream relaid(tree, std::move(second));
  ASSERT_EQ(relaid.ReadSectors(bup->firstSector, 3, data.data()), 3u);
  EXPECT_EQ(data[5999], 'r');
  EXPECT_EQ(data[6000], 0);
}

TEST(ImageTree, ScanSkipsLoopsAndSpecialFiles) {
  TTempDir dir;
  MakeFile(dir / "sub" / "f.txt", 3);
  fs::create_directory_symlink("..", dir / "sub" / "up");
  fs::create_directory_symlink("sub", dir / "alias");
  fs::create_symlink("nowhere", dir / "dangling");
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
  auto image = Build(dir.path(), false);
  // The loop back to the root is cut; a link to a sibling folder is followed once.
  EXPECT_EQ(image->tree->FileCount(), 2u);
  EXPECT_EQ(image->tree->FolderCount(), 2u);
  // Warnings: the dangling link, the pipe, and the loop seen both directly and through the alias.
  EXPECT_EQ(image->log.size(), 4u);
}
