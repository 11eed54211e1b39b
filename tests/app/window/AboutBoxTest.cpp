/*
 * Opens the About box and checks its captions, link and version table against values the test
 * works out itself. The expected rows come from the program's version, the engine library's file
 * and the version functions of the FFmpeg libraries, so no version number is written into the
 * test. An optional last step saves a picture of the box.
 */
#include "AppTestSupport.h"
#include "app/window/F_About.h"

#include "Common/C_VersionInfo.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

namespace {

// FFmpeg packs a version into one integer, with minor and micro in the low two bytes: 0x3C1F66
// gives "60.31.102".
std::string Dotted(unsigned version) {
  return std::to_string(AV_VERSION_MAJOR(version)) + "." + std::to_string(AV_VERSION_MINOR(version)) + "." +
         std::to_string(AV_VERSION_MICRO(version));
}

}  // namespace

// Set MOVRANA_SCREENSHOT to a .png name to keep a picture of the box (name with "-about" added).
TEST(AboutBox, ListsTheProgramTheEngineAndTheCodecLibrariesWithTheirVersions) {
  apptest::Application();
  TFrm_About about;
  EXPECT_EQ(about.windowTitle(), "About");
  EXPECT_EQ(about.LbProduct->text(), "Movrana");
  EXPECT_NE(about.LbLink->text().indexOf(TFrm_About::kMakerPage), -1);
  EXPECT_NE(about.findChild<QPushButton*>("BtClose"), nullptr);
  QTreeWidget& list = *about.lv_VersionInfo;
  EXPECT_EQ(list.headerItem()->text(0), "File");
  EXPECT_EQ(list.headerItem()->text(1), "Version");
  EXPECT_EQ(list.columnWidth(0), 150);
  EXPECT_EQ(list.columnWidth(1), 80);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"test_app", ProgramFileVersion()},
      {"liborv_kro.so", TVersionInfo((testsupport::BinaryDir() / "liborv_kro.so").string()).FileVersion()},
      {"libavcodec.so." + std::to_string(AV_VERSION_MAJOR(avcodec_version())), Dotted(avcodec_version())},
      {"libavformat.so." + std::to_string(AV_VERSION_MAJOR(avformat_version())), Dotted(avformat_version())},
      {"libavutil.so." + std::to_string(AV_VERSION_MAJOR(avutil_version())), Dotted(avutil_version())},
  };
  // Fatal on a mismatch, because the loop below indexes `expected` by the list's row number.
  ASSERT_EQ(list.topLevelItemCount(), static_cast<int>(expected.size()));
  for (int row = 0; row < list.topLevelItemCount(); ++row) {
    EXPECT_EQ(list.topLevelItem(row)->text(0).toStdString(), expected[size_t(row)].first);
    EXPECT_EQ(list.topLevelItem(row)->text(1).toStdString(), expected[size_t(row)].second);
  }
  // The comparison above would also pass if both sides were blank, so the first two versions must
  // hold text.
  EXPECT_FALSE(expected[0].second.empty());
  EXPECT_FALSE(expected[1].second.empty());
  if (const char* target = std::getenv("MOVRANA_SCREENSHOT")) {
    std::string name = target;
    // Inserts before the extension: "box.png" becomes "box-about.png".
    name.insert(name.size() - std::filesystem::path(name).extension().string().size(), "-about");
    about.show();
    QCoreApplication::processEvents();
    EXPECT_TRUE(about.grab().save(QString::fromStdString(name)));
  }
}
