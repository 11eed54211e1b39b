/*
 * Drives the folder picker through its modal dialog and checks when it may close and which path it
 * leaves behind. Each script is queued with WhileOpen before Execute is called, then runs inside
 * the dialog's event loop, changing the selection and accepting or rejecting. Results seen inside
 * the dialog are partly kept in local variables and checked once Execute has returned.
 */
#include "AppTestSupport.h"
#include "app/widgets/C_BrowseFolder.h"
#include "app/window/F_MovranaMain.h"

#include <gtest/gtest.h>

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

void Touch(const fs::path& file) {
  fs::create_directories(file.parent_path());
  testsupport::WriteTextFile(file, "");
}

// Several passes, since handling one event can queue another; the fixed count keeps this from
// waiting endlessly.
void Settle() {
  for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
}

// A dialog without a button box counts as disabled.
bool OkEnabled(QFileDialog& dialog) {
  auto* box = dialog.findChild<QDialogButtonBox*>();
  return box && box->button(QDialogButtonBox::Open)->isEnabled();
}

// Runs `script` inside the picker's modal dialog.
void WhileOpen(TBrowseFolder& picker, std::function<void(TBrowseFolderDialog&)> script) {
  // The timer fires only once an event loop runs, so this must come before Execute. The script is
  // copied because the parameter is gone by then; the picker is held by reference and must outlive
  // the call.
  QTimer::singleShot(0, [&picker, script] {
    // A failure here leaves only this lambda, so the script does not run.
    ASSERT_NE(picker.Dialog(), nullptr);
    Settle();
    script(*picker.Dialog());
  });
}

}  // namespace

TEST(BrowseFolder, OkFollowsTheDvdFolderRuleAndARefusedAcceptStaysOpen) {
  apptest::Application();
  testsupport::TTempDir dir;
  Touch(dir / "direct" / "VIDEO_TS.IFO");
  Touch(dir / "holder" / "VIDEO_TS" / "VIDEO_TS.IFO");
  Touch(dir / "backup only" / "VIDEO_TS.BUP");
  fs::create_directories(dir / "empty" / "VIDEO_TS");
  fs::create_directories(dir / "plain");
  // A folder passes if it holds VIDEO_TS.IFO itself or in a VIDEO_TS subfolder; a lone
  // VIDEO_TS.BUP or an empty VIDEO_TS is not enough.
  const std::pair<std::string, bool> cases[] = {
      {"direct", true}, {"holder", true}, {"holder/VIDEO_TS", true}, {"backup only", false}, {"empty", false},
      {"plain", false},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(TFrm_MovranaMain::BFFEnableOk((dir / name).string()), ok) << name;

  TBrowseFolder picker;
  picker.Title = "Select a folder containing a video DVD:";
  picker.SetCaption("Burn existing DVD");
  picker.SetPath((dir / "plain").string());
  picker.OnEnableOk = [](TBrowseFolder& sender, bool& enable) { enable = TFrm_MovranaMain::BFFEnableOk(sender.Path()); };
  std::string initStatus;
  picker.OnSelInit = [](TBrowseFolder&, std::string& status) { status = "ready"; };
  bool stillOpenAfterRefusal = false;
  std::vector<std::pair<std::string, bool>> seen;
  WhileOpen(picker, [&](TBrowseFolderDialog& dialog) {
    EXPECT_EQ(dialog.windowTitle(), "Burn existing DVD");
    EXPECT_EQ(dialog.findChild<QLabel*>("LbTitle")->text(), "Select a folder containing a video DVD:");
    EXPECT_EQ(dialog.findChild<QLabel*>("LbStatus")->text(), "ready");
    EXPECT_EQ(dialog.directory().absolutePath().toStdString(), (dir / "plain").string());
    for (const auto& [name, ok] : cases) {
      picker.SetPath((dir / name).string());
      Settle();
      seen.emplace_back(name, OkEnabled(dialog));
    }
    picker.SetPath((dir / "plain").string());
    Settle();
    dialog.accept();  // refused: the folder holds no DVD
    stillOpenAfterRefusal = dialog.isVisible();
    picker.SetPath((dir / "holder").string());
    Settle();
    // This accept must close the dialog, or Execute would not return.
    dialog.accept();
  });
  ASSERT_TRUE(picker.Execute());
  EXPECT_TRUE(stillOpenAfterRefusal);
  EXPECT_EQ(picker.Path(), (dir / "holder").string());
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].second, cases[i].second) << seen[i].first;
  EXPECT_EQ(picker.Dialog(), nullptr);
}

TEST(BrowseFolder, CancelKeepsTheLastSelectionAndATypedNonFolderIsValidated) {
  apptest::Application();
  testsupport::TTempDir dir;
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  TBrowseFolder picker;
  picker.SetPath((dir / "a").string());
  WhileOpen(picker, [&](TBrowseFolderDialog& dialog) {
    picker.SetPath((dir / "b").string());
    Settle();
    dialog.reject();
  });
  EXPECT_FALSE(picker.Execute());
  EXPECT_EQ(picker.Path(), (dir / "b").string());

  // Added to the existing flags, so the other options stay as they were.
  picker.Flags |= TBrowseFolder::BF_EDITBOX | TBrowseFolder::BF_VALIDATE;
  std::vector<std::string> typed;
  picker.OnValidateFailed = [&](TBrowseFolder&, const std::string& name, bool& keepOpen) {
    typed.push_back(name);
    keepOpen = typed.size() < 2;  // open after the first, closed after the second
  };
  bool openAfterFirst = false;
  WhileOpen(picker, [&](TBrowseFolderDialog& dialog) {
    dialog.findChild<QLineEdit*>("fileNameEdit")->setText("missing");
    dialog.accept();
    openAfterFirst = dialog.isVisible();
    // The second failure sets keepOpen to false: the dialog closes, yet Execute still returns
    // false because no folder was accepted.
    dialog.accept();
  });
  EXPECT_FALSE(picker.Execute());
  EXPECT_TRUE(openAfterFirst);
  ASSERT_EQ(typed.size(), 2u);
  // The bare name is reported as a full path under "b", the selection kept from the cancelled run.
  EXPECT_EQ(typed[0], (dir / "b" / "missing").string());
}
