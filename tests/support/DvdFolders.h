#pragma once

// A small DVD-Video folder for burn and repair tests: two title sets of one second of PAL video
// each, authored by dvdauthor, and a copy whose IFO sector pointers are those our own layout gives.

#include "IFO/files/U_IFO.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QString>

#include <filesystem>
#include <memory>
#include <string>

namespace testsupport {

// Makes work/"dvd" (dvdauthor's folder) and work/"fixed" (the same with repaired pointers).
// Returns dvdauthor's output when it fails, else an empty text.
inline std::string MakeTwoTitleSetFolders(const std::filesystem::path& work) {
  namespace fs = std::filesystem;
  const fs::path clip = work / "clip.mpg";
  GenerateWithFfmpeg({"-f", "lavfi", "-i", "testsrc=size=720x576:rate=25:duration=1", "-f", "lavfi", "-i",
                      "sine=frequency=440:duration=1", "-target", "pal-dvd", "-aspect", "4:3", "-b:v", "1500k",
                      clip.string()});
  const std::string title = "<titles><video format=\"pal\"/><pgc><vob file=\"" + clip.string() + "\"/></pgc></titles>";
  WriteTextFile(work / "dvd.xml", "<dvdauthor><vmgm><menus><video format=\"pal\"/></menus></vmgm><titleset>" + title +
                                      "</titleset><titleset>" + title + "</titleset></dvdauthor>");
  const auto r = RunCommand({"dvdauthor", "-o", (work / "dvd").string(), "-x", (work / "dvd.xml").string()});
  if (r.exitCode != 0) return r.output.empty() ? std::string("dvdauthor failed") : r.output;
  fs::copy(work / "dvd", work / "fixed", fs::copy_options::recursive);
  const fs::path v = work / "fixed" / "VIDEO_TS";
  for (const char* name : {"VIDEO_TS.IFO", "VTS_01_0.IFO", "VTS_02_0.IFO"}) {
    TIfo ifo;
    ifo.LoadFromFile(QString::fromStdString((v / name).string()));
    ifo.CheckAndFix();
    ifo.SaveToFile(QString::fromStdString((v / name).string()));
    fs::copy_file(v / name, v / (std::string(name).substr(0, 9) + "BUP"), fs::copy_options::overwrite_existing);
  }
  return {};
}

// A test suite over those folders, authored once for the suite in s_work when HaveTools() holds.
template <bool (*HaveTools)()>
class TTwoTitleSetSuite : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    if (!HaveTools()) return;
    s_work = std::make_unique<TTempDir>();
    const std::string failure = MakeTwoTitleSetFolders(s_work->path());
    if (!failure.empty()) ADD_FAILURE() << failure;
  }
  static void TearDownTestSuite() { s_work.reset(); }

  static inline std::unique_ptr<TTempDir> s_work;
};

}  // namespace testsupport
