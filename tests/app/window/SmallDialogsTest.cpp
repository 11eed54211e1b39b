// The movie duration, chapter and language dialogs.

#include "AppTestSupport.h"
#include "ProjectTestSupport.h"
#include "app/window/F_AddChapter.h"
#include "app/window/F_Movieduration.h"
#include "app/widgets/G32_ProgressBar.h"
#include "app/window/F_SelectLang.h"
#include "IFO/files/U_DvdLanguages.h"
#include "conversion/U_Av_input_file.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <cstdlib>

namespace {

namespace fs = std::filesystem;
// Durations are held in microseconds, so one second is a million units.
constexpr int64_t kSecond = 1'000'000;

// Works the dialog once it shows; a dialog still open afterwards is cancelled.
template <typename TDialog, typename TAction>
void WhenShown(TDialog& dialog, TAction action) {
  // The timer fires only once an event loop runs, so WhenShown has to be called before the Execute
  // that blocks. The reject afterwards ends that loop even when the action left the dialog open,
  // which keeps a failed check from hanging the test.
  QTimer::singleShot(0, &dialog, [&dialog, action] {
    action();
    if (dialog.isVisible()) dialog.reject();
  });
}

// Ctrl+A selects the old text so that typing replaces it, and Return commits the value.
void Type(QWidget& spin, const QString& text) {
  QTest::keyClick(&spin, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClicks(&spin, text);
  QTest::keyClick(&spin, Qt::Key_Return);
}

TEST(SmallDialogs, MinutesAndSecondsText) {
  // A text without a colon is minutes, so "2" is 120 seconds. A part that is no number counts as
  // 0: "x:10" is 10 and "1:y" is 60. The last pair reaches the largest signed 32-bit value:
  // 35791394 * 60 + 7 = 2147483647.
  const std::pair<const char*, int64_t> cases[] = {{"1:30", 90},  {"2", 120},     {"90", 5400}, {"0:10", 10},
                                                   {"-1:00", -60}, {"x:10", 10},  {"1:y", 60},  {"", 0},
                                                   {"0", 0},       {"35791394:07", 2147483647}};
  for (const auto& [text, seconds] : cases) EXPECT_EQ(MinSecSeconds(text), seconds) << text;
  EXPECT_EQ(MinSecText(90), "01:30");
  EXPECT_EQ(MinSecText(5), "00:05");
  // Past a day the minutes go on, so the text reads back to the same value.
  EXPECT_EQ(MinSecText(2147483647), "35791394:07");
  EXPECT_EQ(MinSecSeconds(MinSecText(-90)), -90);
}

TEST(SmallDialogs, ChapterDialogRefusesLessThanFifteenSeconds) {
  apptest::Application();
  TFrm_AddChapter dialog;
  // 0:14 is refused and the result is 60, the value given to Execute; 0:15 is the smallest that is
  // taken.
  const std::pair<const char*, std::optional<int64_t>> cases[] = {{"0:14", 60}, {"0:15", 15}, {"2", 120}, {"1:30", 90}};
  for (const auto& [typed, expected] : cases) {
    WhenShown(dialog, [&dialog, typed] {
      Type(*dialog.SpTime, typed);
      // Return in Type may already have closed the dialog, so it is accepted only if it still
      // shows.
      if (dialog.isVisible()) dialog.accept();
    });
    EXPECT_EQ(dialog.Execute(60), expected) << typed;
  }
  // The empty action leaves the dialog to be rejected by WhenShown. Cancelling gives no value at
  // all, which differs from getting the initial 60 back.
  WhenShown(dialog, [] {});
  EXPECT_EQ(dialog.Execute(60), std::nullopt);
  EXPECT_EQ(dialog.windowTitle(), "Chapter edition");
}

TEST(SmallDialogs, LanguageDialog) {
  apptest::Application();
  TFrm_SelectLang dialog;
  // The code is both input and output: it selects the entry shown first and is overwritten only
  // when the dialog is accepted. The unknown "zz" is shown as Unspecified and survives the cancel
  // unchanged.
  std::string code = "fr";
  WhenShown(dialog, [&dialog] {
    EXPECT_EQ(dialog.CbLanguage->currentText().toStdString(), FindDvdLanguageByCode("fr").name);
    dialog.CbLanguage->setCurrentText(QString::fromUtf8(FindDvdLanguageByCode("de").name));
    dialog.accept();
  });
  EXPECT_TRUE(dialog.Execute(code));
  EXPECT_EQ(code, "de");
  code = "zz";
  WhenShown(dialog, [&dialog] { EXPECT_EQ(dialog.CbLanguage->currentText(), "Unspecified"); });
  EXPECT_FALSE(dialog.Execute(code));
  EXPECT_EQ(code, "zz");
}

// A raw H.264 stream of 3 s at 25 frames per second; the container knows no duration.
fs::path MakeRawH264(const fs::path& folder, int seconds) {
  // The name is fixed, so a second call for the same folder writes to the same path. The length
  // follows the argument: 8 seconds make 200 frames.
  const fs::path clip = folder / "clip.h264";
  testsupport::GenerateWithFfmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=" + std::to_string(seconds),
                                   "-c:v", "libx264", clip.string()});
  return clip;
}

class DurationDialog : public ::testing::Test {
protected:
  DurationDialog() {
    clip = MakeRawH264(dir.path(), 3);
    log.Attach(files);
    files.SetupFileFilters();
    // Adding a file of unknown duration ends up in this dialog. Its result decides whether the
    // file is added.
    files.AskDuration = [this](TAv_input_file& input) { return dialog.Execute(input); };
  }
  // Blocks while the dialog is open, so the user's action has to be queued with WhenShown first.
  void Add() {
    std::vector<std::string> names = {clip.string()};
    bool autoFlag = false;
    files.AddPendingFiles(names, autoFlag);
  }

  // Declared first because the QApplication must exist before the dialog member, a widget, is
  // built.
  QApplication& application = apptest::Application();
  testsupport::TTempDir dir;
  fs::path clip;
  projecttest::TRecorder log;
  TProjectFiles files;
  TFrm_MovieDuration dialog;
};

TEST_F(DurationDialog, TypedDurationsAndOkOnlyAboveZero) {
  TAv_input_file input;
  TFileCluster cluster;
  cluster.AddFile(clip.string(), -1);
  input.AssignFiles(cluster);
  ASSERT_TRUE(input.Open());
  // The test rests on this: the container must not supply a duration of its own.
  ASSERT_LE(input.Duration(), 0);
  const std::pair<const char*, int64_t> accepted[] = {{"90", 5400}, {"1:30", 90}};
  for (const auto& [typed, seconds] : accepted) {
    WhenShown(dialog, [this, typed] {
      EXPECT_EQ(dialog.LbFileName->text(), "clip.h264");
      // Checked on every pass: the second time, the duration accepted before must not leave OK
      // enabled.
      EXPECT_FALSE(dialog.BtOk->isEnabled());
      Type(*dialog.SpDuration, typed);
      EXPECT_TRUE(dialog.BtOk->isEnabled());
      dialog.BtOk->click();
    });
    EXPECT_TRUE(dialog.Execute(input)) << typed;
    EXPECT_EQ(input.UserDuration(), seconds * kSecond) << typed;
  }
  for (const char* typed : {"-1:00", "0"}) {
    WhenShown(dialog, [this, typed] {
      Type(*dialog.SpDuration, typed);
      EXPECT_FALSE(dialog.BtOk->isEnabled()) << typed;
      // Clicking a disabled button does nothing, so the dialog stays open until WhenShown rejects
      // it.
      dialog.BtOk->click();
      EXPECT_TRUE(dialog.isVisible()) << typed;
    });
    EXPECT_FALSE(dialog.Execute(input)) << typed;
    // Still the 90 seconds of the last accepted pass: a cancelled dialog must not touch the
    // earlier value.
    EXPECT_EQ(input.UserDuration(), 90 * kSecond) << typed;
  }
}

TEST_F(DurationDialog, CancelAddsNothingAndKeepsTheWarning) {
  WhenShown(dialog, [this] { dialog.BtCancel->click(); });
  Add();
  EXPECT_EQ(files.Project().Count(), 0);
  EXPECT_TRUE(log.Has(TSeverity::EVT_WARNING, "File \"clip.h264\" not added (Unknown duration)")) << log.All();
}

TEST_F(DurationDialog, AutomaticMeasuresTheWholeStream) {
  const testsupport::TCommandResult probe = testsupport::RunCommand(
      {"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v", "-show_entries", "stream=nb_read_frames",
       "-of", "default=nw=1:nk=1", clip.string()});
  ASSERT_EQ(probe.exitCode, 0) << probe.output;
  const int64_t frames = std::stoll(probe.output);
  ASSERT_EQ(frames, 75);
  WhenShown(dialog, [this] { dialog.BtAutomatic->click(); });
  Add();
  ASSERT_EQ(files.Project().Count(), 1) << log.All();
  // 75 frames at 25 per second make 3,000,000; the check below allows a difference of 40,000.
  const int64_t duration = files.Project().Items(0)->FileSet.Items(0)->duration_from_user;
  // Whole seconds, within one frame of what ffprobe counts.
  EXPECT_LE(std::llabs(duration - frames * kSecond / 25), kSecond / 25);
  EXPECT_FALSE(dialog.Progress->isVisible());
  EXPECT_TRUE(dialog.BtAutomatic->isEnabled());
}

TEST_F(DurationDialog, AScanMeasuringNothingLeavesTheQuestionOpen) {
  // One picture: 40 ms, no whole second.
  testsupport::GenerateWithFfmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-frames:v", "1", "-c:v", "libx264",
                                   clip.string()});
  WhenShown(dialog, [this] {
    // The scan is over when click() returns, so the state can be checked right after it. The
    // dialog must still be waiting for an answer, with nothing measured.
    dialog.BtAutomatic->click();
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_FALSE(dialog.BtOk->isEnabled());
    EXPECT_EQ(dialog.SpDuration->value(), 0);
  });
  Add();
  EXPECT_EQ(files.Project().Count(), 0);
  EXPECT_TRUE(log.Has(TSeverity::EVT_WARNING, "File \"clip.h264\" not added (Unknown duration)")) << log.All();
}

TEST_F(DurationDialog, CancelDuringTheScanEndsWithTheEstimate) {
  clip = MakeRawH264(dir.path(), 8);
  // Cancel is pressed while the scan shows 4 s (its 101st packet).
  bool cancelled = false;
  // Acts on the value the scan displays. The guards let it act once and ignore changes made
  // outside a scan.
  QObject::connect(dialog.SpDuration, &QSpinBox::valueChanged, &dialog, [this, &cancelled](int value) {
    if (value < 4 || cancelled || !dialog.Scanning()) return;
    cancelled = true;
    EXPECT_FALSE(dialog.BtOk->isEnabled());
    EXPECT_FALSE(dialog.BtAutomatic->isEnabled());
    EXPECT_TRUE(dialog.Progress->isVisible());
    // Queued instead of called here, so that closing and cancelling happen from the event loop and
    // not inside the spin box's signal.
    QTimer::singleShot(0, &dialog, [this] {
      dialog.close();  // refused while scanning
      EXPECT_TRUE(dialog.isVisible());
      dialog.BtCancel->click();
    });
  });
  WhenShown(dialog, [this] { dialog.BtAutomatic->click(); });
  Add();
  ASSERT_TRUE(cancelled);
  ASSERT_EQ(files.Project().Count(), 1) << log.All();
  const int64_t duration = files.Project().Items(0)->FileSet.Items(0)->duration_from_user;
  // The result cannot be less than the 4 seconds already scanned; the upper bound is wide because
  // the rest is an estimate.
  EXPECT_GE(duration, 4 * kSecond);
  EXPECT_LE(duration, 60 * kSecond);
}

}  // namespace
