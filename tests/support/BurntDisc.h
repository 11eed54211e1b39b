#pragma once

// Checks of a burnt disc by the independent tools: the burnt part of an emulated writer's image cut
// into a file of its own, then isoinfo, udfinfo, xorriso, lsdvd and libdvdread on it.

#include "Common/U_Format.h"
#include "support/TestSupport.h"

#include <dvdread/dvd_reader.h>
#include <dvdread/dvd_udf.h>
#include <dvdread/ifo_read.h>
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace testsupport {

// The first `sectors` sectors of the emulated disc `disc` as the image file `image`.
inline std::filesystem::path CutBurntPart(const std::filesystem::path& disc, uint64_t sectors,
                                          const std::filesystem::path& image) {
  std::ifstream in(disc, std::ios::binary);
  std::vector<char> bytes(sectors * 2048);
  in.read(bytes.data(), std::streamsize(bytes.size()));
  bytes.resize(size_t(in.gcount()));
  std::ofstream out(image, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  return image;
}

// A burnt DVD-Video disc: volume label in the ISO 9660 and UDF descriptors, the files where xorriso and
// lsdvd look, and IFO sector pointers that name the sectors the UDF file system gives each file.
inline void CheckBurntDvdVideo(const std::filesystem::path& image, const std::string& label, int titleSets = 2) {
  const std::string last = Format("VTS_%.2d", titleSets);
  const auto iso = RunCommand({"isoinfo", "-d", "-i", image.string()});
  EXPECT_EQ(iso.exitCode, 0) << iso.output;
  // ISO 9660 names are upper case; the UDF label keeps the name as given.
  std::string isoLabel = label;
  for (char& c : isoLabel) c = char(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_NE(iso.output.find("Volume id: " + isoLabel), std::string::npos) << iso.output;
  const auto files = RunCommand({"isoinfo", "-l", "-i", image.string()});
  EXPECT_EQ(files.exitCode, 0) << files.output;
  EXPECT_NE(files.output.find("VTS_01_1.VOB;1"), std::string::npos) << files.output;
  EXPECT_NE(files.output.find("AUDIO_TS"), std::string::npos) << files.output;
  const auto udf = RunCommand({"udfinfo", image.string()});
  EXPECT_EQ(udf.exitCode, 0) << udf.output;
  EXPECT_NE(udf.output.find("label=" + label), std::string::npos) << udf.output;
  const auto found = RunCommand({"xorriso", "-indev", image.string(), "-find", "/", "-type", "f"});
  EXPECT_EQ(found.exitCode, 0) << found.output;
  for (const std::string& f : {std::string("/VIDEO_TS/VIDEO_TS.IFO"), "/VIDEO_TS/" + last + "_1.VOB", "/VIDEO_TS/" + last + "_0.BUP"})
    EXPECT_NE(found.output.find(f), std::string::npos) << f << "\n" << found.output;
  const auto listing = RunCommand({"lsdvd", image.string()});
  EXPECT_EQ(listing.exitCode, 0) << listing.output;
  EXPECT_NE(listing.output.find(Format("Title: %.2d", titleSets)), std::string::npos) << listing.output;

  // The IFO pointers name the sectors where the UDF file system puts each file.
  dvd_reader_t* reader = DVDOpen(image.c_str());
  ASSERT_TRUE(reader);
  auto sector = [&](const std::string& name, uint32_t* size = nullptr) {
    uint32_t s = 0;
    const uint32_t at = UDFFindFile(reader, ("/VIDEO_TS/" + name).c_str(), &s);
    if (size) *size = s;
    return at;
  };
  uint32_t vmgBytes = 0;
  const uint32_t vmgIfo = sector("VIDEO_TS.IFO", &vmgBytes);
  EXPECT_GT(vmgIfo, 0u);
  ifo_handle_t* vmg = ifoOpen(reader, 0);
  ASSERT_TRUE(vmg);
  ASSERT_EQ(vmg->tt_srpt->nr_of_srpts, titleSets);
  for (int t = 0; t < titleSets; ++t) {
    const int set = vmg->tt_srpt->title[t].title_set_nr;
    EXPECT_EQ(vmg->tt_srpt->title[t].title_set_sector, sector(Format("VTS_%.2d_0.IFO", set)) - vmgIfo) << t;
  }
  EXPECT_EQ(vmg->vmgi_mat->vmgi_last_sector, vmgBytes / 2048 - 1);
  EXPECT_EQ(vmg->vmgi_mat->vmg_last_sector, sector("VIDEO_TS.BUP") + vmgBytes / 2048 - 1 - vmgIfo);
  ifoClose(vmg);
  for (int set = 1; set <= titleSets; ++set) {
    SCOPED_TRACE(set);
    uint32_t ifoBytes = 0;
    const uint32_t ifo = sector(Format("VTS_%.2d_0.IFO", set), &ifoBytes);
    ifo_handle_t* vts = ifoOpen(reader, set);
    ASSERT_TRUE(vts);
    EXPECT_EQ(vts->vtsi_mat->vtsi_last_sector, ifoBytes / 2048 - 1);
    EXPECT_EQ(vts->vtsi_mat->vtstt_vobs, sector(Format("VTS_%.2d_1.VOB", set)) - ifo);
    EXPECT_EQ(vts->vtsi_mat->vts_last_sector, sector(Format("VTS_%.2d_0.BUP", set)) + ifoBytes / 2048 - 1 - ifo);
    ifoClose(vts);
  }
  DVDClose(reader);
}

}  // namespace testsupport
