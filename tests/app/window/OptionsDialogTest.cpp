// The options dialog: its own conversions (target size, chapter spins), and openings closed with OK,
// Cancel and Reset as a user would close them.

#include "AppTestSupport.h"
#include "app/widgets/C_BrowseFolder.h"
#include "app/window/F_Options.h"
#include "app/project/U_VTHelper.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QTimer>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>
#include <QTabBar>
#include <QTabWidget>

#include <gtest/gtest.h>

namespace {

// Holds what one dialog needs. The order of the members matters: FakePrompts is built from
// Prompts, and Dialog, which keeps a pointer to FakePrompts, comes after both and so is destroyed
// before them.
struct TOptionsFixture {
  apptest::TPrivateEnvironment Environment;
  testsupport::TTempDir Work;
  apptest::TPromptLog Prompts;
  apptest::TFakePrompts FakePrompts{Prompts};
  std::vector<std::string> AppliedThemes;
  std::unique_ptr<TFrm_Options> Dialog;
  TMovranaSettings Settings{"/opt/movrana"};

  TOptionsFixture() {
    apptest::Application();
    TFrm_Options::THost host;
    host.Prompts = &FakePrompts;
    host.ThemeNames = [] { return std::vector<std::string>{"Default", "Fusion", "Windows"}; };
    host.CurrentTheme = [] { return std::string("Default"); };
    // Themes are recorded instead of applied, so a test can see which ones the dialog asked for
    // and in what order.
    host.ApplyTheme = [this](const std::string& theme) { AppliedThemes.push_back(theme); };
    Dialog = std::make_unique<TFrm_Options>(nullptr, std::move(host));
    // The working folder exists, so OK does not raise the question about a missing folder unless a
    // test changes the path. Saving gives Stored() a known starting point.
    Settings.Gen_Workingfolder = Work.path().string();
    Settings.Save();
  }
  // Opens the dialog; `user` acts on it as a person would, then the dialog's result is returned.
  bool Open(int page, TMenuStorage* menu, const std::function<void(TFrm_Options&)>& user) {
    // Takes the place of the modal loop: the callback runs at once and its clicks set the result.
    // Rejected is set first, so an Accepted left from an earlier opening cannot pass for this
    // one's. The captured reference to the callback is good for this call, and the next Open
    // replaces the hook.
    Dialog->ShowModal = [&user](TFrm_Options& dialog) {
      dialog.setResult(QDialog::Rejected);
      user(dialog);
      return dialog.result();
    };
    return Dialog->Execute(Settings, nullptr, page, menu);
  }
  // Loads a separate object from the store, so tests can tell what was saved from what merely
  // changed in memory.
  TMovranaSettings Stored() const {
    TMovranaSettings stored("/opt/movrana");
    stored.Load();
    return stored;
  }
};

}  // namespace

// The first number in the text counts, with spaces inside it ignored, and is held between 330 and
// 8500; no digits give 4400. The DVD-9 entry is a special case: its caption says 8200, but it
// stands for 8100.
TEST(OptionsDialog, TargetSizeTextsAndStoredSizes) {
  TOptionsFixture f;
  const std::pair<const char*, int> typed[] = {{"4.7 GB", 330},         {"5000", 5000},
                                               {"9999", 8500},          {"", 4400},
                                               {"abc", 4400},           {"DVD-9 (8200 MB)", 8100},
                                               {"DVD-5 (4400 MB)", 4400}, {"Custom (enter value in MB)", 4400},
                                               {" 6 0 0 0 MB", 6000},   {"x700y12", 700}};
  for (const auto& [text, size] : typed) EXPECT_EQ(f.Dialog->TargetSizeOfText(text), size) << text;

  // The way back from size to text. 8100 finds the DVD-9 entry again, while a stored 8200 is shown
  // as a plain number; sizes out of range are shown at the nearest limit.
  const std::pair<int, const char*> stored[] = {{8200, "8200 MB"}, {8100, "DVD-9 (8200 MB)"}, {4400, "DVD-5 (4400 MB)"},
                                                {100, "330 MB"},   {99999, "8500 MB"}};
  for (const auto& [size, shown] : stored) {
    f.Dialog->WriteProperty("Enc_target_size", int64_t(size));
    EXPECT_EQ(f.Dialog->CbTargetSize->currentText().toStdString(), shown) << size;
  }
  // Choosing "Custom" puts 4400 into the edit.
  emit f.Dialog->CbTargetSize->activated(2);
  // The signal was sent by hand because QComboBox emits activated for a user's choice, not for an
  // index set from code.
  EXPECT_EQ(f.Dialog->CbTargetSize->currentText(), "4400");
}

// Longer page captions (a language with longer words) widen the dialog with its tab row, also while
// it is open, so that every tab keeps its whole caption; a row wider than the screen scrolls instead.
TEST(OptionsDialog, GrowsWithItsTabRow) {
  struct TCase {
    const char* Longer;
    int Tabs;  // how many captions are lengthened
    bool WiderThanTheScreen;
  };
  for (const TCase& c : {TCase{"xx", 3, false}, TCase{" - Einstellungen der Seite", 9, true}}) {
    SCOPED_TRACE(c.Longer);
    TOptionsFixture f;
    f.Open(0, nullptr, [&c](TFrm_Options& dialog) {
      dialog.show();
      QCoreApplication::processEvents();
      // Measured after the first layout and before the captions change, as the reference for the
      // growth.
      const int before = dialog.width();
      const int screen = dialog.screen()->availableGeometry().width();
      QTabWidget* pages = dialog.PgCtrl_settings;
      for (int i = 0; i < c.Tabs; ++i) pages->setTabText(i, pages->tabText(i) + c.Longer);
      QTabBar* bar = pages->tabBar();
      // The dialog follows its tab row through later events, so the test waits up to two seconds
      // for the width to change.
      EXPECT_TRUE(apptest::SpinUntil([&] { return dialog.width() > before; }, 2000));
      QCoreApplication::processEvents();
      const int last = pages->count() - 1;
      for (int i = 0; i < pages->count(); ++i)
        EXPECT_GT(bar->tabRect(i).width(), bar->fontMetrics().horizontalAdvance(bar->tabText(i))) << i;
      EXPECT_EQ(pages->usesScrollButtons(), c.WiderThanTheScreen);
      if (c.WiderThanTheScreen) {
        EXPECT_EQ(dialog.width(), screen);
      } else {
        EXPECT_LT(dialog.width(), screen);
        // The last tab's right edge, in the dialog's coordinates, must lie inside the dialog, or
        // the row would be cut off although no scroll buttons are in use.
        EXPECT_LE(bar->mapTo(&dialog, bar->tabRect(last).topRight()).x(), dialog.width());
      }
      dialog.hide();
    });
  }
}

// A lone number means minutes, so "7" is 420 seconds, and "7:30" is 7 * 60 + 30 = 450. Unreadable
// minutes count as 0, which makes "x:5" 5 seconds. A result below the minimum is refused with an
// empty optional: "0:10" fails against 15 but passes against 0.
TEST(OptionsDialog, ChapterSpinsTakeMinutesAndSeconds) {
  const std::tuple<const char*, int, std::optional<int>> cases[] = {
      {"7", 15, 420}, {"7:30", 15, 450}, {"0:10", 15, std::nullopt}, {"0:10", 0, 10}, {"x:5", 0, 5}, {"", 15, std::nullopt}};
  for (const auto& [text, minimum, seconds] : cases)
    EXPECT_EQ(TChapterSpin::TextToSeconds(text, minimum), seconds) << text << " with minimum " << minimum;
  EXPECT_EQ(TChapterSpin::SecondsToText(450), "07:30");
  // Minutes do not roll over into hours: 4500 / 60 = 75.
  EXPECT_EQ(TChapterSpin::SecondsToText(4500), "75:00");

  // Typed into the dialog's spin: a refused text leaves the value as it was.
  TOptionsFixture f;
  TChapterSpin* spin = f.Dialog->sp_chap_duration;
  spin->setValue(300);
  // The text goes into the spin's inner line edit, and interpretText then makes the spin parse it
  // as it would when a person finishes typing.
  spin->findChild<QLineEdit*>()->setText("7:30");
  spin->interpretText();
  EXPECT_EQ(spin->value(), 450);
  spin->findChild<QLineEdit*>()->setText("0:10");
  spin->interpretText();
  EXPECT_EQ(spin->value(), 450);
}

TEST(OptionsDialog, OkSavesWhatWasChangedAndLastPageReopens) {
  TOptionsFixture f;
  EXPECT_TRUE(f.Open(5, nullptr, [](TFrm_Options& d) {
    EXPECT_EQ(d.PgCtrl_settings->currentIndex(), 5);
    d.findChild<QCheckBox*>("Gen_FlipPreview")->setChecked(true);
    d.CbTargetSize->setEditText("5000");
    d.findChild<QComboBox*>("aud_format")->setCurrentIndex(2);
    d.sp_chap_duration->setValue(450);
    d.cb_stt_language->setCurrentIndex(d.cb_stt_language->findText("Deutsch"));
    // The dialog was opened on page 5 and is left on page 7, so the second opening can show which
    // of the two was remembered.
    d.PgCtrl_settings->setCurrentIndex(7);
    d.BtOk->click();
  }));
  const TMovranaSettings stored = f.Stored();
  EXPECT_TRUE(stored.Gen_FlipPreview);
  EXPECT_EQ(stored.Enc_target_size, 5000);
  EXPECT_EQ(stored.Aud_format, e_audio_format::af_mpeg1);
  // The spin holds seconds and the setting gives milliseconds: 450 * 1000.
  EXPECT_EQ(stored.Chap_Duration_Ms(), 450000);
  EXPECT_EQ(stored.Stt_default_language, "de");
  EXPECT_EQ(stored.Burn_Writer, 0) << "no engine: no writer";
  EXPECT_EQ(stored.Burn_Speed, "Max");

  // Page -1 shows the page of the last closing; the values come back as saved.
  f.Open(-1, nullptr, [](TFrm_Options& d) {
    EXPECT_EQ(d.PgCtrl_settings->currentIndex(), 7);
    EXPECT_EQ(d.CbTargetSize->currentText(), "5000 MB");
    EXPECT_EQ(d.sp_chap_duration->text(), "07:30");
    EXPECT_FALSE(d.dvd_writers_list->isEnabled());
    d.BtCancel->click();
  });
}

// Separates two kinds of change. The theme and the menu storage are altered as soon as the
// controls are used, and Cancel does not undo them; the settings wait for OK.
TEST(OptionsDialog, CancelKeepsTheStoreButNotTheImmediateChanges) {
  TOptionsFixture f;
  TMenuStorage menu;
  ASSERT_TRUE(menu.present());
  EXPECT_FALSE(f.Open(0, &menu, [](TFrm_Options& d) {
    EXPECT_TRUE(d.Auth_Integrate_Menu->isChecked());
    QListWidgetItem* fusion = d.Gen_Theme->findItems("Fusion", Qt::MatchExactly).front();
    d.Gen_Theme->setCurrentItem(fusion);
    // setCurrentItem does not emit itemClicked, so the click is sent by hand.
    emit d.Gen_Theme->itemClicked(fusion);
    d.Auth_Integrate_Menu->click();
    d.Menu_Entries_Per_Pages->setValue(7);
    d.findChild<QCheckBox*>("Gen_FlipPreview")->setChecked(true);
    d.BtCancel->click();
  }));
  EXPECT_EQ(f.AppliedThemes, std::vector<std::string>{"Fusion"});
  EXPECT_FALSE(menu.present());
  EXPECT_EQ(menu.entries_per_pages(), 7);
  EXPECT_EQ(f.Settings.Gen_Theme, "Default");
  EXPECT_FALSE(f.Settings.Gen_FlipPreview);
  EXPECT_FALSE(f.Stored().Gen_FlipPreview);
}

// Reset changes the settings in memory once its question is confirmed, and Cancel does not bring
// the old ones back. The store still holds 6000, since nothing was saved.
TEST(OptionsDialog, ResetThenCancelKeepsDefaultsInMemoryOnly) {
  TOptionsFixture f;
  f.Settings.Enc_target_size = 6000;
  f.Settings.Auth_Loop_Playback = false;
  f.Settings.Save();
  f.Open(2, nullptr, [](TFrm_Options& d) {
    d.BtReset->click();
    EXPECT_EQ(d.CbTargetSize->currentText(), "DVD-5 (4400 MB)");
    d.BtCancel->click();
  });
  ASSERT_EQ(f.Prompts.Questions.size(), 1u);
  EXPECT_EQ(f.Prompts.Questions[0], "This will reset all settings to their default values. Do you want to continue?");
  EXPECT_EQ(f.Settings.Enc_target_size, 4400);
  EXPECT_TRUE(f.Settings.Auth_Loop_Playback);
  EXPECT_EQ(f.Stored().Enc_target_size, 6000);
  // Reset also applies the default theme at once.
  EXPECT_EQ(f.AppliedThemes, std::vector<std::string>{"Default"});
}

// The first OK is answered No and must leave the dialog open; the second is answered Yes and
// closes it. The path is then saved as text, and the folder itself is still absent afterwards.
TEST(OptionsDialog, MissingWorkingFolderIsConfirmedNotCreated) {
  TOptionsFixture f;
  const std::string missing = (f.Work / "not yet").string();
  f.Prompts.Answer = false;
  bool stillOpen = false;
  EXPECT_TRUE(f.Open(0, nullptr, [&](TFrm_Options& d) {
    d.Gen_WorkingFolder->setText(QString::fromStdString(missing + "/"));
    d.BtOk->click();
    // Meaningful because Open sets the result to Rejected before the callback runs.
    stillOpen = d.result() != QDialog::Accepted;
    f.Prompts.Answer = true;
    d.BtOk->click();
  }));
  EXPECT_TRUE(stillOpen) << "No keeps the dialog open";
  ASSERT_EQ(f.Prompts.Questions.size(), 2u);
  EXPECT_EQ(f.Prompts.Questions[0], "The folder \"" + missing +
                                        "\" doesn't exist.\nIf you continue, this folder will be created.\nAre you sure?");
  EXPECT_EQ(f.Stored().Gen_Workingfolder, missing) << "the trailing separator goes";
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST(OptionsDialog, WorkingFolderBrowseUsesTheFolderPicker) {
  TOptionsFixture f;
  std::filesystem::create_directories(f.Work / "chosen");
  std::string caption, title, start;
  EXPECT_TRUE(f.Open(0, nullptr, [&](TFrm_Options& d) {
    // Set up before the click, because the click does not return until the picker closes. The
    // timer fires inside the picker's own event loop, where the picker is the active modal widget.
    QTimer::singleShot(0, [&] {
      auto* picker = qobject_cast<TBrowseFolderDialog*>(QApplication::activeModalWidget());
      ASSERT_NE(picker, nullptr);
      caption = picker->windowTitle().toStdString();
      title = picker->findChild<QLabel*>("LbTitle")->text().toStdString();
      start = picker->directory().absolutePath().toStdString();
      // The chosen folder differs from the starting one, so the stored path shows that the
      // picker's choice was taken over.
      picker->setDirectory(QString::fromStdString((f.Work / "chosen").string()));
      picker->accept();
    });
    d.BtWorkingFolder->click();
    d.BtOk->click();
  }));
  EXPECT_EQ(caption, "Select folder");
  EXPECT_EQ(title, "Please select the working folder:");
  EXPECT_EQ(start, f.Work.path().string());
  EXPECT_EQ(f.Stored().Gen_Workingfolder, (f.Work / "chosen").string());
}
