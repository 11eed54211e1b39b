// The burn dialog over a fake engine: waiting for a medium, refusing one that is too small, the speed
// choice, the countdown, and the engine's event handler taken over and given back.

#include "AppTestSupport.h"
#include "app/window/F_SelectBurner.h"
#include "Common/Various_utils.h"
#include "engine/orv_kro.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QStatusBar>

#include <clocale>

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

// The contract with the dialog's needs recorded; the medium is what the test puts in.
class TFakeEngine : public TAbstractKroEngine, public ICheckMediaEngine {
public:
  // The drive letter travels in Object and the position is the index given to SetWriter: 'D' is
  // writer 0, 'E' writer 1.
  TKroList Writers = {{"EMULATED DVDRW A", 'D'}, {"EMULATED DVDRW B", 'E'}};
  // Fastest first, with the rate in Object at 1385 per x (8 x 1385 = 11080). The speed search
  // relies on this order, so reordering the list changes the index the tests expect.
  TKroList Speeds = {{"x16", 22160}, {"x8", 11080}, {"x4", 5540}, {"x2.4", 3324}};
  bool Ready = true;
  int Profile = 0x11;
  // In sectors of 2048 bytes: 2,297,888 x 2048 = 4,706,074,624 bytes, the figure the window test
  // expects in the status bar.
  uint32_t FreeSectors = 2297888;
  // Filled by just a few of the overrides, in call order. An ElementsAre or IsEmpty on it
  // therefore also proves that no other recorded call was made.
  std::vector<std::string> Calls;
  // A single slot: whoever set it last gets the events, so a dialog has to read the old handler
  // first and put it back when it ends.
  TKroEngineEvent Handler;

  TAbstractKroEngine& Contract() override { return *this; }
  bool MediaReady() override { return Ready; }
  void ListWriteSpeeds(TKroList& list) override { list = Speeds; }
  // Logs the rate and not the index, which shows that the index was applied to the right list:
  // index 1 of Speeds gives "SetWriteSpeed 11080".
  void SetWriteSpeed(const TKroList& list, int index) override {
    Calls.push_back("SetWriteSpeed " + std::to_string(list.at(index).Object));
  }

  // The engine reports a medium change.
  void Insert() { Raise(KRO_EVENT_MEDIA_INSERTED); }
  // Leaves the drive not ready, and Insert() does not undo that. A test that wants a usable medium
  // after a removal has to set Ready itself.
  void Remove() {
    Ready = false;
    Raise(KRO_EVENT_MEDIA_REMOVED);
  }
  // Runs the handler on the spot, so the dialog's state has already changed when the call returns
  // and can be checked on the next line.
  void Raise(uint8_t code) {
    if (Handler) Handler(this, code, 0);
  }

  int NotReadyStatus = 2;  // no medium; 3 a closed disc
  int GetMediaStatus() override { return Ready ? 0 : NotReadyStatus; }
  int GetDvdWritersCount() override { return static_cast<int>(Writers.size()); }
  int GetDvdReadersCount() override { return 0; }
  int GetWriteStatus() override { return 0; }
  int GetLayerStatus() override { return 0; }
  int GetMediaType() override { return Profile; }
  bool GetDvdWriterName(int, std::string&) override { return false; }
  TKroEngineEvent GetOnEvent() override { return Handler; }
  void SetOnEvent(TKroEngineEvent event) override { Handler = std::move(event); }
  bool GetEnablePolling() override { return false; }
  void SetEnablePolling(bool on) override { Calls.push_back(on ? "polling on" : "polling off"); }
  bool GetSendWebStats() override { return false; }
  void SetSendWebStats(bool) override {}
  bool GetDontAutoEject() override { return false; }
  void SetDontAutoEject(bool) override {}
  bool GetPreferDVDRSao() override { return false; }
  void SetPreferDVDRSao(bool) override {}
  void ListWriters(TKroList& list) override { list = Writers; }
  void ListWriterLetters(TKroList&) override {}
  void StartWriting(const std::string&, const std::string&) override { Calls.push_back("StartWriting"); }
  void StartDataWriting(const std::string&, const std::string&) override {}
  void StartIsoWriting(const std::string&) override {}
  void Blank(bool, bool) override {}
  void SetWriter(int index) override { Calls.push_back("SetWriter " + std::to_string(index)); }
  void AbortWrite() override {}
  // Logs the request but leaves Ready alone: the medium stays in until the test calls Remove(), so
  // a refusal can be looked at before the removal arrives.
  bool OpenTray() override {
    Calls.push_back("OpenTray");
    return true;
  }
  bool CloseTray() override { return true; }
  bool LockTray() override { return true; }
  bool UnlockTray() override { return true; }
  std::string GetMediaVolumeName() override { return {}; }
  uint32_t EmptyMediaSize() override { return FreeSectors; }
  std::string Suitable;  // when set, the list for any size
  // The bound equals the size of the default medium: 2,300,000 sectors get the dual-layer names,
  // 2000 the single-layer ones.
  std::string GetSuitableMediaList(int64_t sectors) override {
    if (!Suitable.empty()) return Suitable;
    return sectors > 2297888 ? "DVD+R DL, DVD-R DL" : "DVD-R, DVD+R, DVD-RW, DVD+RW";
  }
  uint8_t GetWriterMode(bool) override { return 0; }
  bool SetWriterMode(bool, bool) override { return false; }
  bool SetMediaToRom(bool) override { return false; }
  uint8_t GetDriveStatus(char) override { return 0; }
  bool GetDeviceName(char, std::string&) override { return false; }
  bool SetWriterBydosDevice(char) override { return false; }
  char GetWriterDosDevice(int) override { return 0; }
  uint8_t DmaEnabled(char) override { return 0; }
  std::string GetWriterSupportedMediaList() override { return {}; }
  bool IsDvdWriter() override { return true; }
};

const std::string kWaiting =
    "Please insert a writable media in the selected device.\nThe burning process will start automatically.";

class BurnDialog : public ::testing::Test {
protected:
  BurnDialog() {
    presenter.OnCountdownEnded = [this] { ++closedWithOk; };
    // Installed before a dialog begins, so that Begin has a handler to take over; the codes
    // collected here show who holds the engine.
    engine.SetOnEvent([this](TAbstractKroEngine*, uint8_t code, uintptr_t) { ownerEvents.push_back(code); });
  }
  // Drops the calls Begin itself makes, so a test's call list starts with what happens after it.
  void Begin(int64_t sectors = 1000, const std::string& speed = "", char letter = 'D') {
    ASSERT_TRUE(presenter.Begin(letter, sectors, speed));
    engine.Calls.clear();
  }
  // Plays the countdown timer without waiting. The check in each round makes it behave like a
  // stopped timer, so Tick(20) after a removal fires nothing.
  void Tick(int times) {
    for (int i = 0; i < times; ++i)
      if (presenter.State().CountdownRunning) presenter.CountdownTimer();
  }
  const TCheckMediaState& State() const { return presenter.State(); }

  // Declared before the presenter, which is given its address: built first and destroyed after it.
  TFakeEngine engine;
  TCheckMediaPresenter presenter{&engine};
  std::vector<int> ownerEvents;
  int closedWithOk = 0;
};

}  // namespace

TEST_F(BurnDialog, TakesTheEngineOverAndGivesItBackOnOkAndOnCancel) {
  for (bool ok : {true, false}) {
    SCOPED_TRACE(ok ? "OK" : "Cancel");
    ownerEvents.clear();
    // A fresh dialog in each round takes the handler from the fixture, so the second round also
    // depends on the first having returned it.
    TCheckMediaPresenter dialog(&engine);
    ASSERT_TRUE(dialog.Begin('e', 1000, "x8"));
    // Polling on, the writers listed, the writer of the letter (either case) chosen and waited on.
    EXPECT_THAT(engine.Calls, ElementsAre("polling on", "SetWriter 1"));
    EXPECT_EQ(dialog.State().WriterIndex, 1);
    EXPECT_EQ(dialog.State().Writers, engine.Writers);
    EXPECT_EQ(dialog.State().Title, kWaiting);
    EXPECT_EQ(dialog.State().Status, "Min. Media size " + ByteSizeToText(2048000));
    EXPECT_FALSE(dialog.State().BurnEnabled);
    // The owner must hear nothing while the dialog holds the handler. The insertion also brings in
    // the speeds, without which End(true) would have none to set.
    engine.Raise(KRO_EVENT_MEDIA_INSERTED);
    EXPECT_THAT(ownerEvents, IsEmpty());
    engine.Calls.clear();
    dialog.End(ok);
    // OK sets the chosen speed (x8 preferred: 11080 is the first not above 11160); Cancel sets none.
    if (ok) EXPECT_THAT(engine.Calls, ElementsAre("SetWriteSpeed 11080"));
    else EXPECT_THAT(engine.Calls, IsEmpty());
    engine.Raise(KRO_EVENT_MEDIA_REMOVED);
    EXPECT_THAT(ownerEvents, ElementsAre(KRO_EVENT_MEDIA_REMOVED));
    engine.Calls.clear();
  }
  // No engine: false, nothing else.
  TCheckMediaPresenter none(nullptr);
  EXPECT_FALSE(none.Begin('D', 1000, "x8"));
  // No writer with the letter: the first; no writers at all: none chosen, nothing set.
  TCheckMediaPresenter other(&engine);
  // A size of 0 asks for no minimum, so the status line stays empty where the dialog above showed
  // "Min. Media size".
  ASSERT_TRUE(other.Begin('Z', 0, ""));
  EXPECT_EQ(other.State().WriterIndex, 0);
  EXPECT_EQ(other.State().Status, "");
  other.End(false);
  engine.Writers.clear();
  engine.Calls.clear();
  TCheckMediaPresenter empty(&engine);
  ASSERT_TRUE(empty.Begin('D', 0, ""));
  EXPECT_EQ(empty.State().WriterIndex, -1);
  EXPECT_THAT(engine.Calls, ElementsAre("polling on"));
  empty.End(false);
}

TEST_F(BurnDialog, PreferredSpeedInEveryLocale) {
  struct TCase {
    const char* Text;
    int Speed;
  };
  // One x counts as 1395: 8 x 1395 = 11160 and 2.4 x 1395 = 3348, with comma and point both taken
  // as the decimal mark and the x on either side. Text without digit or mark gives -1; digits and
  // marks that form no number, such as "1.2.3", give 0.
  const TCase cases[] = {{"x8", 11160}, {"2,4", 3348}, {"2.4", 3348}, {"8x", 11160}, {"fast", -1},
                         {"", -1},      {".", 0},      {"1.2.3", 0},  {"x 16", 22320}};
  // Copied at once, since a later setlocale call may overwrite the string the pointer leads to.
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  for (const char* locale : {"de_DE.UTF-8", "C"}) {
    std::setlocale(LC_ALL, locale);
    // The C library and Qt keep separate locales and a number parser could follow either, so both
    // are switched. German writes 2.4 as "2,4", and the result must not depend on that.
    QLocale::setDefault(QLocale(std::string(locale) == "C" ? QLocale::C : QLocale::German));
    for (const auto& c : cases) EXPECT_EQ(PreferredSpeedOf(c.Text), c.Speed) << locale << " " << c.Text;
  }
  std::setlocale(LC_ALL, saved.c_str());
  QLocale::setDefault(QLocale::c());
}

TEST_F(BurnDialog, TheSpeedChosenForAMedium) {
  struct TCase {
    const char* Setting;
    int Index;
  };
  // "fast" leaves nothing (-1) and "." is no number (0): both take the first (fastest) speed; a
  // preference below every speed takes the last (slowest).
  const TCase cases[] = {{"x8", 1}, {"x16", 0}, {"x2", 3}, {"x1", 3}, {"fast", 0}, {".", 0}, {"x100", 0}};
  // The first speed not above the preferred rate is taken. "x16" gives 22320, so 22160 at index 0
  // fits; "x2" gives 2790, below the slowest 3324, so the search falls through to index 3.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Setting);
    TCheckMediaPresenter dialog(&engine);
    ASSERT_TRUE(dialog.Begin('D', 1000, c.Setting));
    engine.Insert();
    EXPECT_EQ(dialog.State().SpeedIndex, c.Index);
    EXPECT_EQ(dialog.State().Speeds, engine.Speeds);
    // Gives the handler back before this dialog goes out of scope, so the next round takes it from
    // the fixture again.
    dialog.End(false);
  }
}

TEST_F(BurnDialog, AMediumThatFitsStartsTheCountdownWhichEndsWithOk) {
  Begin(2294922);
  engine.FreeSectors = 2294922;  // an exact fit is accepted
  engine.Insert();
  EXPECT_TRUE(State().BurnEnabled);
  EXPECT_TRUE(State().SpeedsVisible);
  EXPECT_TRUE(State().CountdownRunning);
  EXPECT_EQ(State().Title, "DVD-R media inserted");
  // 2,294,922 x 2048 bytes is above 4 GiB: the whole size, not a wrapped one, counted in bytes as
  // the text says.
  EXPECT_EQ(State().Status, "DVD-R - 4,700,000,256 bytes free");
  Tick(1);
  EXPECT_EQ(State().Title, "DVD-R media inserted, burning will start in 14 seconds");
  // 15 - 1 - 13 leaves 1, so nothing may have closed yet; the fifteenth tick reaches 0 and runs
  // OnCountdownEnded.
  Tick(13);
  EXPECT_EQ(State().Countdown, 1);
  EXPECT_EQ(closedWithOk, 0);
  Tick(1);
  EXPECT_EQ(closedWithOk, 1);
  EXPECT_FALSE(State().CountdownRunning);
  // The end of the countdown just runs the callback. The speed is set by End(true), which this
  // test does not call.
  EXPECT_THAT(engine.Calls, IsEmpty());
}

TEST_F(BurnDialog, ATooSmallMediumIsRefusedAndNothingBurns) {
  Begin(2300000);
  engine.Insert();
  EXPECT_EQ(State().Title, "Incorrect media. Use one of these :\nDVD+R DL, DVD-R DL");
  EXPECT_THAT(engine.Calls, ElementsAre("OpenTray"));
  EXPECT_FALSE(State().BurnEnabled);
  EXPECT_FALSE(State().SpeedsVisible);
  EXPECT_FALSE(State().CountdownRunning);

  // A medium that fits, then one too small that stays in the drive: the countdown of the first
  // must not burn onto the second.
  engine.FreeSectors = 2400000;
  engine.Insert();
  ASSERT_TRUE(State().CountdownRunning);
  // Leaves 10 on the clock, so a countdown left running would end within the 20 ticks at the
  // bottom.
  Tick(5);
  engine.FreeSectors = 1000;
  // No removal comes between the two media, so the insertion itself has to stop the old countdown.
  engine.Insert();
  EXPECT_FALSE(State().BurnEnabled);
  EXPECT_FALSE(State().CountdownRunning);
  EXPECT_EQ(State().Title, "Incorrect media. Use one of these :\nDVD+R DL, DVD-R DL");
  // The tray opened: the removal leaves the names of the suitable media in view.
  engine.Remove();
  EXPECT_EQ(State().Title, "Incorrect media. Use one of these :\nDVD+R DL, DVD-R DL");
  EXPECT_EQ(State().Status, "No media in device");
  Tick(20);
  EXPECT_EQ(closedWithOk, 0);
}

TEST_F(BurnDialog, AClosedDiscIsNamedWhileTheDialogWaits) {
  const std::string closed = "the medium in EMULATED DVDRW A cannot be written (a closed disc)\n" + kWaiting;
  // In the writer when the dialog opens.
  engine.Ready = false;
  engine.NotReadyStatus = 3;
  Begin();
  EXPECT_EQ(State().Title, closed);
  // Looking at the same disc again must give the same text, not put the reason in front a second
  // time.
  presenter.WatchWaitingMedium();
  EXPECT_EQ(State().Title, closed);
  // Taken out: the plain wait; put in again: named again, without an event from the engine.
  engine.NotReadyStatus = 2;
  presenter.WatchWaitingMedium();
  EXPECT_EQ(State().Title, kWaiting);
  engine.NotReadyStatus = 3;
  presenter.WatchWaitingMedium();
  EXPECT_EQ(State().Title, closed);
  EXPECT_FALSE(State().BurnEnabled);
  // A writable medium replaces it.
  engine.Ready = true;
  engine.Insert();
  EXPECT_TRUE(State().CountdownRunning);
  EXPECT_EQ(State().Title, "DVD-R media inserted");
  // A refusal's text is not replaced by the watch.
  engine.FreeSectors = 10;
  engine.Insert();
  // With the drive not ready and the status still 3, the watch has a closed disc to name; the
  // refusal's title has to win over it.
  engine.Ready = false;
  presenter.WatchWaitingMedium();
  EXPECT_THAT(State().Title, HasSubstr("Incorrect media."));
}

TEST_F(BurnDialog, RemovalWaitsAgainAndTheCountdownNeverEnds) {
  Begin();
  engine.Insert();
  Tick(10);
  engine.Remove();
  EXPECT_EQ(State().Status, "No media in device");
  EXPECT_FALSE(State().BurnEnabled);
  EXPECT_FALSE(State().SpeedsVisible);
  // The speeds belong to the medium that left; an index into the old list would mean something
  // else for the next one.
  EXPECT_THAT(State().Speeds, IsEmpty());
  EXPECT_EQ(State().Title, kWaiting);
  // The countdown stopped and starts over at 15 with the next medium.
  EXPECT_FALSE(State().CountdownRunning);
  Tick(20);
  EXPECT_EQ(State().Countdown, 15);
  EXPECT_EQ(closedWithOk, 0);

  // Inserted but not ready (a medium that cannot be written): still waiting.
  engine.Insert();
  // Ready is still false from Remove(), so the insertion event alone must not enable the burn.
  EXPECT_FALSE(State().BurnEnabled);
  EXPECT_FALSE(State().CountdownRunning);
}

TEST_F(BurnDialog, EditingTheNameRestartsTheCountdownAndAnotherWriterWaitsAgain) {
  Begin();
  presenter.VolumeNameChanged("Before");
  EXPECT_EQ(State().Title, kWaiting);  // no countdown yet: nothing changes
  engine.Insert();
  Tick(6);
  EXPECT_EQ(State().Countdown, 9);
  presenter.VolumeNameChanged("Holiday");
  EXPECT_EQ(State().Countdown, 15);
  EXPECT_EQ(State().Title, "Burning will start in 15 seconds");
  Tick(1);
  EXPECT_EQ(State().Countdown, 14);

  presenter.WriterChosen(1);
  // Exactly one call: changing the writer sets no speed and opens no tray.
  EXPECT_THAT(engine.Calls, ElementsAre("SetWriter 1"));
  EXPECT_EQ(State().WriterIndex, 1);
  EXPECT_EQ(State().Title, kWaiting);
  EXPECT_EQ(State().Status, "");
  EXPECT_FALSE(State().BurnEnabled);
  EXPECT_FALSE(State().CountdownRunning);
  EXPECT_THAT(State().Speeds, IsEmpty());
}

TEST_F(BurnDialog, TheWindowShowsTheStateAndBurnClosesWithOk) {
  apptest::Application();
  TBurnChoices choices;
  choices.DeleteFolder = true;
  choices.VolumeName = "Holiday";
  std::vector<std::string> seen;
  TFrm_CheckMedia dialog;
  // Execute returns once the dialog is closed, so the test plays the user from this callback and
  // keeps what it saw for the checks after the return.
  dialog.OnShown = [&](TFrm_CheckMedia& shown) {
    seen.push_back(shown.LbTitle->text().toStdString());
    seen.push_back(shown.BtBurn->isEnabled() ? "burn enabled" : "burn disabled");
    engine.Insert();
    seen.push_back(shown.LbTitle->text().toStdString());
    seen.push_back(shown.StatusBar->currentMessage().toStdString());
    seen.push_back(shown.CbSpeeds->isVisible() ? shown.CbSpeeds->currentText().toStdString() : "no speeds");
    seen.push_back(shown.countdown.isActive() ? "counting" : "not counting");
    shown.Ck_DontEject->setChecked(true);
    shown.Ed_Volume_Name->setText("Summer");
    shown.CbSpeeds->setCurrentIndex(2);
    // Qt emits activated for a choice by the user and not for setCurrentIndex, so the signal is
    // sent by hand.
    emit shown.CbSpeeds->activated(2);
    shown.BtBurn->click();
  };
  EXPECT_TRUE(dialog.Execute(&engine, 'D', 1000, "x8", choices));
  EXPECT_EQ(dialog.windowTitle().toStdString(), "Burn DVD");
  EXPECT_THAT(seen, ElementsAre(kWaiting, "burn disabled", "DVD-R media inserted",
                                "DVD-R - 4,706,074,624 bytes free", "x8", "counting"));
  EXPECT_TRUE(choices.DeleteFolder);
  EXPECT_TRUE(choices.DontEject);
  EXPECT_EQ(choices.VolumeName, "Summer");
  // Nothing cleared the list, so it covers the dialog's whole life. Index 2 is x4, hence 5540 in
  // place of the preferred 11080.
  EXPECT_THAT(engine.Calls, ElementsAre("polling on", "SetWriter 0", "SetWriteSpeed 5540"));
  EXPECT_FALSE(dialog.countdown.isActive());
  // The owner's handler is back.
  engine.Raise(KRO_EVENT_MEDIA_REMOVED);
  EXPECT_THAT(ownerEvents, ElementsAre(KRO_EVENT_MEDIA_REMOVED));
}

TEST_F(BurnDialog, TheWholeListOfSuitableMediaIsShown) {
  apptest::Application();
  TBurnChoices choices;
  int shownHeight = 0, neededHeight = 0;
  std::string title;
  TFrm_CheckMedia dialog;
  dialog.OnShown = [&](TFrm_CheckMedia& shown) {
    engine.Insert();
    // The longer title changes the layout, so the pending events have to run before the label is
    // measured.
    QApplication::processEvents();
    title = shown.LbTitle->text().toStdString();
    shownHeight = shown.LbTitle->height();
    neededHeight = shown.LbTitle->heightForWidth(shown.LbTitle->width());
    shown.BtCancel->click();
  };
  // More than the label's two lines: the title line and a list that wraps.
  engine.FreeSectors = 1000;
  engine.Suitable = "DVD+R DL, DVD-R DL, BD-R, BD-RE, BD-R DL, BD-RE DL, HD DVD-R, HD DVD-RW, double Layer DVD+R, "
                    "blu ray R, blu ray RW, blu ray R DL, blu ray RW DL";
  EXPECT_FALSE(dialog.Execute(&engine, 'D', 2300000, "", choices));
  EXPECT_EQ(title, "Incorrect media. Use one of these :\n" + engine.Suitable);
  // Guards the test itself: if the text needed no more than three lines, the height check below
  // would say little about growth.
  EXPECT_GT(neededHeight, 3 * dialog.LbTitle->fontMetrics().lineSpacing());
  EXPECT_GE(shownHeight, neededHeight);
}

TEST_F(BurnDialog, AWaitLimitGivesUpAndSaysWhatWasMissing) {
  apptest::Application();
  struct TCase {
    const char* Name;
    bool Writers;
    bool Ready;
    int NotReadyStatus;
    uint32_t FreeSectors;
    const char* Missing;
  };
  const TCase cases[] = {
      {"no writer", false, false, 2, 2297888, "no writer was found"},
      {"no medium", true, false, 2, 2297888, "no medium is in EMULATED DVDRW A"},
      {"a closed disc", true, false, 3, 2297888, "the medium in EMULATED DVDRW A cannot be written (a closed disc)"},
      {"too small", true, true, 0, 1000,
       "the medium in EMULATED DVDRW A is too small (use one of these: DVD-R, DVD+R, DVD-RW, DVD+RW)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    engine.Writers = c.Writers ? TKroList{{"EMULATED DVDRW A", 'D'}} : TKroList{};
    engine.Ready = c.Ready;
    engine.NotReadyStatus = c.NotReadyStatus;
    engine.FreeSectors = c.FreeSectors;
    TBurnChoices choices;
    choices.WaitLimitSeconds = 1;
    TFrm_CheckMedia dialog;
    dialog.OnShown = [&](TFrm_CheckMedia&) {
      // An insertion is announced just for the ready medium; in the other rounds the reason has to
      // come from the engine's state.
      if (c.Ready) engine.Insert();
    };
    // The last round has 1000 sectors free for the 2000 needed; a size that small also gets the
    // single-layer names in its message.
    EXPECT_FALSE(dialog.Execute(&engine, 'D', 2000, "", choices));
    EXPECT_EQ(choices.NotStarted, c.Missing);
  }

  // A medium taken before the limit: the countdown runs past it and the burn starts.
  engine.Writers = {{"EMULATED DVDRW A", 'D'}};
  engine.Ready = true;
  engine.FreeSectors = 2297888;
  TBurnChoices choices;
  choices.WaitLimitSeconds = 1;
  TFrm_CheckMedia dialog;
  // 15 ticks of 100 ms take about 1.5 seconds, longer than the limit of 1 second, so a true result
  // shows that the limit does not cut off a running countdown.
  dialog.countdown.setInterval(100);
  dialog.OnShown = [&](TFrm_CheckMedia&) { engine.Insert(); };
  EXPECT_TRUE(dialog.Execute(&engine, 'D', 2000, "", choices));
  EXPECT_EQ(choices.NotStarted, "");
}
