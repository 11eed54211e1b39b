// The burn phase of a job on the main window: the real engine client over liborv_kro.so and the
// emulated writer, a converter that reports its end, and the broadcasts other programs follow.

#include "AppTestSupport.h"
#include "app/window/F_MovranaMain.h"
#include "app/window/F_SelectBurner.h"
#include "app/widgets/G32_ProgressBar.h"
#include "app/job/U_BurnJob.h"
#include "app/job/U_EngineBase.h"
#include "app/job/U_FileBrowser.h"
#include "app/job/U_RemoteControl.h"
#include "engine/orv_kro.h"
#include "platform/TRegistryStore.h"
#include "support/BurntDisc.h"
#include "support/DvdFolders.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QStatusBar>

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace remotecontrol;
namespace fs = std::filesystem;

namespace {

// Converter that does no work. Success() is true from the start, so a test ends a conversion by
// calling the inherited OnStart and OnFinish itself; the two sizes are plain fields it may change
// before that.
class TFakeConverter : public IConversionDriver {
public:
  int64_t Sources = 1000;
  // 4300 MiB, that is 4508876800 bytes. The LL suffix is needed because shifting a 32-bit int this
  // far would overflow.
  int64_t Target = 4300LL << 20;
  void Abort() override {}
  void SetPaused(bool) override {}
  bool Paused() const override { return false; }
  bool Success() const override { return true; }
  int64_t SourceSize() const override { return Sources; }
  int64_t Capacity() const override { return Target; }
  void Reset() override {}
};

using TBroadcast = std::pair<int, int>;

// Appends every broadcast to the fixture's list in the order sent. It holds a reference, so the
// list must outlive the window that owns this object; the tests keep the window in a local
// variable, which is destroyed before the fixture.
class TFakeRemote : public IRemoteControl {
public:
  explicit TFakeRemote(std::vector<TBroadcast>& seen) : m_seen(seen) {}
  bool Register(std::string&) override { return true; }
  bool RegisterSessionNotifications(std::string&) override { return false; }
  void UnregisterSessionNotifications() override {}
  void Broadcast(int32_t code, int32_t value) override { m_seen.emplace_back(code, value); }
  bool ForwardCommandLine(const std::vector<std::string>&) override { return false; }

private:
  std::vector<TBroadcast>& m_seen;
};

// The burn dialog's stand-in: remembers what it was given and starts the burn or cancels.
struct TDialogCall {
  char Letter;
  int64_t Sectors;
  TBurnChoices Preset;
};

// The two flags are references to fixture members, so a test can change them after the window has
// been built and the next Execute sees the new values.
class TRecordingDialog : public IBurnDialog {
public:
  TRecordingDialog(std::vector<TDialogCall>& calls, bool& start, bool& checkDelete)
      : m_calls(calls), m_start(start), m_checkDelete(checkDelete) {}
  bool Execute(QWidget* parent, TBurningEngine* engine, char letter, int64_t sectors, const std::string& speed,
               TBurnChoices& choices) override {
    // Recorded before the delete box is simulated below, so Preset shows what the window proposed
    // and not what the user then chose.
    m_calls.push_back({letter, sectors, choices});
    if (m_checkDelete) choices.DeleteFolder = true;
    // With m_start false the && stops here: the immediate start is not called, no burn begins, and
    // the window gets false, as after a cancel. With it true, the result is that of the immediate
    // start.
    return m_start && m_immediate->Execute(parent, engine, letter, sectors, speed, choices);
  }

private:
  std::vector<TDialogCall>& m_calls;
  bool& m_start;
  bool& m_checkDelete;
  std::unique_ptr<IBurnDialog> m_immediate = CreateImmediateBurnStart();
};

// Reads the job status that the window leaves in the machine-wide registry store. A missing key
// and a missing value both give an empty string, so a comparison with "ok" or "failed" fails
// cleanly instead of throwing.
std::string CompletionStatus() {
  TRegistryKey key(TRegistryScope::Machine);
  if (!key.OpenKeyReadOnly("Software\\ORV\\Movrana")) return {};
  return key.ReadString("Completion_Status").value_or("");
}

// Substring search over all entries, so a test can give just the part of a line it cares about.
// The negative checks need text long enough not to match a longer path: "Holiday/ has been
// removed" is not found in "Holiday/VIDEO_TS has been removed".
bool LogHas(TLog& log, const std::string& text) {
  for (int i = 0; i < log.Count(); ++i)
    if (log.Entry(i).Text().find(text) != std::string::npos) return true;
  return false;
}

class BurnPhase : public ::testing::Test {
protected:
  // The DVD folders are built once per suite, and each test then works on its own copy, because
  // some tests delete them. BurnPhaseQuestion is a suite of its own, so this runs again for it
  // after TearDownTestSuite has emptied s_work.
  static void SetUpTestSuite() {
    s_work = std::make_unique<testsupport::TTempDir>();
    const std::string failure = testsupport::MakeTwoTitleSetFolders(s_work->path());
    if (!failure.empty()) ADD_FAILURE() << failure;
  }
  static void TearDownTestSuite() { s_work.reset(); }

  // Sets up the default writer and a private copy of the DVD folders. The last part of the path,
  // "Holiday", matters: the tests expect it as the disc's volume name. The parent directory has to
  // exist before the recursive copy.
  BurnPhase() {
    apptest::Application();
    setenv("MOVRANA_DRIVE_LAYER", "aspi", 1);
    UseWriter("profile=11");
    dvdFolder = environment.Root() / "work" / "Holiday";
    fs::create_directories(dvdFolder.parent_path());
    fs::copy(*s_work / "fixed", dvdFolder, fs::copy_options::recursive);
  }
  // Replaces the whole setting, not just a part: a later call drops what the constructor put
  // there, so each caller repeats profile=11. The tests call it before Make, so that the variable
  // is in place before an engine client can be created.
  void UseWriter(const std::string& settings) {
    setenv("MOVRANA_EMUWRITER", ("image=" + Disc().string() + ";" + settings).c_str(), 1);
  }
  fs::path Disc() const { return environment.Root() / "disc.img"; }

  // Builds a window whose outside services are fakes wired to this fixture's members. realDialog
  // is read here, and waitingPrompts is handed over here, so both must be set before the call;
  // startBurn and checkDelete may change later.
  std::unique_ptr<TFrm_MovranaMain> Make(std::vector<std::string> arguments = {}) {
    TShellServices services;
    services.CodecLibraries = CreateLinkedCodecLibraries();
    services.Prompts = apptest::MakePrompts(prompts, waitingPrompts, waiting);
    services.RemoteControl = std::make_unique<TFakeRemote>(broadcasts);
    services.Copier = std::make_unique<TBrowseTree>();
    services.BurnDialog = realDialog ? CreateBurnDialog() : std::make_unique<TRecordingDialog>(dialogCalls, startBurn, checkDelete);
    services.CreateEngineClient = [] {
      return std::make_unique<TBurningEngine>((testsupport::BinaryDir() / "emuwriter").string(), 0);
    };
    // The window owns the driver; the fixture keeps a bare pointer in order to fire its callbacks.
    // That pointer is good only while the driver lives, and a further Make replaces it when its
    // window creates a new driver.
    services.CreateConversionDriver = [this] {
      auto made = std::make_unique<TFakeConverter>();
      converter = made.get();
      return std::unique_ptr<IConversionDriver>(std::move(made));
    };
    TFrm_MovranaMain::TStartup startup;
    startup.Arguments = std::move(arguments);
    startup.ProgramFolder = environment.Root().string();
    startup.LogFolder = environment.LogFolder();
    auto window = std::make_unique<TFrm_MovranaMain>(startup, std::move(services));
    // Set before the window is shown, so the working folder is already inside the private
    // environment when activation runs.
    window->Settings().Gen_Workingfolder = (environment.Root() / "work").string();
    window->show();
    apptest::SpinUntil([&] { return window->Activated(); });
    return window;
  }
  // A conversion into the DVD folder has just ended well.
  void ConversionEnds(TFrm_MovranaMain& window) {
    window.SetDvdFolder(dvdFolder.string() + "/");
    converter->OnStart();
    // Drops what the start of the conversion sent, so that JS_CONVERSION_FINISHED is at index 0
    // for the tests that check order.
    broadcasts.clear();
    converter->OnFinish();
    // The conversion's last progress report is not the burn phase's business.
    std::erase_if(broadcasts, [](const TBroadcast& b) { return b.first == JS_CONVERSION_PROGRESS; });
  }
  // True for a finished burn of either outcome. Waits built on it therefore end on a failure too,
  // instead of running into their time limit; the value is checked separately.
  bool Burnt() const {
    for (const auto& [code, value] : broadcasts)
      if (code == JS_BURN_FINISHED) return true;
    return false;
  }

  static std::unique_ptr<testsupport::TTempDir> s_work;
  apptest::TPrivateEnvironment environment;
  fs::path dvdFolder;
  apptest::TPromptLog prompts;
  std::vector<TBroadcast> broadcasts;
  std::vector<TDialogCall> dialogCalls;
  bool startBurn = true;
  bool checkDelete = false;
  bool realDialog = false;
  bool waitingPrompts = false;
  apptest::TWaitingPrompts* waiting = nullptr;
  // Null until the window asks for a conversion driver.
  TFakeConverter* converter = nullptr;
};
std::unique_ptr<testsupport::TTempDir> BurnPhase::s_work;

}  // namespace

TEST_F(BurnPhase, ABurntDiscEndsTheJobAndOnlyTheBurntFoldersAreRemoved) {
  testsupport::WriteTextFile(dvdFolder / "notes.txt", "mine");
  // Slow WRITEs, so that the engine's progress ticks come while it writes.
  UseWriter("profile=11;fault=2A delay=150");
  auto window = Make();
  window->Settings().Burn_delete_files = true;
  window->Settings().Burn_Writer = 'D';
  ConversionEnds(*window);
  ASSERT_THAT(dialogCalls, testing::SizeIs(1));
  EXPECT_EQ(dialogCalls[0].Letter, 'D');
  EXPECT_TRUE(dialogCalls[0].Preset.DeleteFolder);
  EXPECT_EQ(dialogCalls[0].Preset.VolumeName, "Holiday");
  EXPECT_GT(dialogCalls[0].Sectors, 100);
  // The burn goes on in the engine while SpinUntil turns the event loop; without that, none of its
  // events would reach the window.
  ASSERT_TRUE(apptest::SpinUntil([&] { return Burnt(); }, 60000));

  // 4/1, then 8, rising 9s, 10/1.
  ASSERT_GE(broadcasts.size(), 4u) << testing::PrintToString(broadcasts);
  EXPECT_EQ(broadcasts[0], TBroadcast(JS_CONVERSION_FINISHED, 1));
  EXPECT_EQ(broadcasts[1], TBroadcast(JS_BURN_STARTED, 0));
  EXPECT_EQ(broadcasts.back(), TBroadcast(JS_BURN_FINISHED, 1));
  int previous = 0;
  // Index 0 and 1 are the conversion's end and the burn's start, and the last entry is the burn's
  // end, so just the entries between are progress. Equal neighbours are accepted: a tick may
  // repeat the value before it.
  for (size_t i = 2; i + 1 < broadcasts.size(); ++i) {
    EXPECT_EQ(broadcasts[i].first, JS_BURN_PROGRESS) << i;
    EXPECT_GE(broadcasts[i].second, previous) << i;
    previous = broadcasts[i].second;
  }
  EXPECT_EQ(CompletionStatus(), "ok");
  EXPECT_FALSE(window->Burning());
  EXPECT_THAT(prompts.Messages, ElementsAre("Operation complete."));
  EXPECT_TRUE(LogHas(window->Log(), "Burned folder: \"" + dvdFolder.string() + "/\""));
  // The log names what went; the DVD folder stays for the user's file.
  EXPECT_TRUE(LogHas(window->Log(), "Folder " + dvdFolder.string() + "/VIDEO_TS has been removed"));
  EXPECT_TRUE(LogHas(window->Log(), "Folder " + dvdFolder.string() + "/AUDIO_TS has been removed"));
  // With notes.txt still inside, the DVD folder itself must not be reported as removed, although
  // both DVD folders in it are.
  EXPECT_FALSE(LogHas(window->Log(), "Folder " + dvdFolder.string() + "/ has been removed"));
  EXPECT_FALSE(fs::exists(dvdFolder / "VIDEO_TS"));
  EXPECT_EQ(testsupport::ReadWholeFile(dvdFolder / "notes.txt"), "mine");

  // The source folder is gone by now, so the check rests on the disc image alone. The volume name
  // must match the one proposed to the dialog.
  const fs::path image = testsupport::CutBurntPart(Disc(), 4096, environment.Root() / "burnt.iso");
  testsupport::CheckBurntDvdVideo(image, "Holiday");
}

// A failing WRITE must reach every place where the outcome is told: the broadcast value, the
// registry, the status bar and the exit state. With -close the window closes by itself, and no
// message box may hold it open.
TEST_F(BurnPhase, AWriteErrorEndsTheJobAsFailedAndKeepsTheFolder) {
  UseWriter("profile=11;fault=2A skip=5 sense=03/0C/00");
  auto window = Make({"-close"});
  ConversionEnds(*window);
  ASSERT_TRUE(apptest::SpinUntil([&] { return Burnt(); }, 60000));
  EXPECT_EQ(broadcasts.back(), TBroadcast(JS_BURN_FINISHED, 0));
  EXPECT_EQ(CompletionStatus(), "failed");
  EXPECT_EQ(window->statusBar()->currentMessage().toStdString(), "Write Failed - write error or aborted by user");
  EXPECT_FALSE(window->isVisible());
  EXPECT_TRUE(window->ClosedOnFailedJob());  // the program's exit status says the job failed
  EXPECT_THAT(prompts.Messages, IsEmpty());
  EXPECT_TRUE(fs::exists(dvdFolder / "VIDEO_TS" / "VIDEO_TS.IFO"));
}

// Feeds engine results straight into the window, with no engine running. The dialog is cancelled
// first, so the conversion's "ok" is the status in place when the table starts.
TEST_F(BurnPhase, EveryResultButZeroEndsTheJob) {
  startBurn = false;
  auto window = Make();
  window->Settings().Burn_delete_files = true;
  ConversionEnds(*window);
  // The dialog was cancelled: the job stands where it was.
  ASSERT_EQ(dialogCalls.size(), 1u);
  EXPECT_EQ(CompletionStatus(), "ok");
  EXPECT_THAT(broadcasts, ElementsAre(TBroadcast(JS_CONVERSION_FINISHED, 1)));
  EXPECT_THAT(prompts.Messages, IsEmpty());

  struct TCase {
    int32_t Result;
    int Broadcast;  // the value of 10, -1 for none
    const char* Status;
  };
  // The order counts. Result 0 leaves the status untouched, so it comes first, while the
  // conversion's "ok" still stands. Result 17 comes last: the status is "failed" by then, so
  // finding "ok" proves that it was written anew. Result 6, for example, must give 10/0, "failed"
  // and the box that points to the log.
  const TCase cases[] = {{0, -1, "ok"}, {1, 0, "failed"}, {6, 0, "failed"}, {15, 0, "failed"},
                         {16, 0, "failed"}, {19, 0, "failed"}, {17, 1, "ok"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Result);
    broadcasts.clear();
    prompts.Messages.clear();
    window->EngineEvent(KRO_EVENT_FINISHED, c.Result);
    EXPECT_EQ(CompletionStatus(), c.Status);
    if (c.Broadcast < 0) {
      EXPECT_THAT(broadcasts, IsEmpty());
      EXPECT_THAT(prompts.Messages, IsEmpty());
      EXPECT_EQ(window->statusBar()->currentMessage().toStdString(), "Write init ok - write process has started");
    } else {
      EXPECT_THAT(broadcasts, ElementsAre(TBroadcast(JS_BURN_FINISHED, c.Broadcast)));
      // The end box says whether the job did what was asked.
      EXPECT_THAT(prompts.Messages, ElementsAre(c.Broadcast == 1 ? "Operation complete."
                                                                 : "The job did not complete: see the log."));
    }
  }
  // The dialog's delete choice was never made: nothing was removed.
  EXPECT_TRUE(fs::exists(dvdFolder / "VIDEO_TS" / "VIDEO_TS.IFO"));
}

// Runs the removal without a window. Each case builds the three DVD folders with a file "x" in
// each, adds its extra files, calls RemoveBurntFolder and compares the list of removed paths with
// what is left on disk.
TEST(BurntFolderRemoval, OnlyWhatWasBurntGoesAndNeverFromAFolderANewJobWouldNotClear) {
  testsupport::TTempDir dir;
  const fs::path working = dir / "work";
  struct TCase {
    const char* Name;
    fs::path Folder;   // the DVD folder, holding VIDEO_TS, AUDIO_TS and ORIGINAL
    fs::path Burnt;    // what was burnt: the DVD folder or its VIDEO_TS folder
    std::vector<std::string> Extra;  // files beside the DVD folders
    bool Refused;
    std::vector<fs::path> Removed;
    std::vector<fs::path> Kept;
  };
  const fs::path film = working / "film";
  // A folder with nothing else in it goes whole and is reported as one path. One foreign file
  // turns that into three paths, and the vector comparison below fixes their order. When VIDEO_TS
  // was burnt, its siblings stay. The last two cases are refused: one is the working folder
  // itself, the other contains the source clip.avi.
  const TCase cases[] = {
      {"only DVD folders", film, film, {}, false, {film}, {}},
      {"with a file of the user", film, film, {"notes.txt"}, false,
       {film / "VIDEO_TS", film / "AUDIO_TS", film / "ORIGINAL"}, {film / "notes.txt"}},
      {"the VIDEO_TS folder picked", film, film / "VIDEO_TS", {"notes.txt"}, false, {film / "VIDEO_TS"},
       {film / "AUDIO_TS" / "x", film / "ORIGINAL" / "x", film / "notes.txt"}},
      {"the working folder", working, working, {}, true, {}, {working / "VIDEO_TS" / "x"}},
      {"holding a source", working / "src", working / "src", {"clip.avi"}, true, {}, {working / "src" / "VIDEO_TS" / "x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    for (const char* sub : {"VIDEO_TS", "AUDIO_TS", "ORIGINAL"}) {
      fs::create_directories(c.Folder / sub);
      testsupport::WriteTextFile(c.Folder / sub / "x", "x");
    }
    for (const auto& extra : c.Extra) testsupport::WriteTextFile(c.Folder / extra, "mine");
    std::vector<std::string> removed;
    // The same source path is passed in every case, but just the last case has it inside the burnt
    // folder. A non-empty return value is the reason for a refusal, and the removed list must then
    // stay empty.
    const std::string why = burnjob::RemoveBurntFolder(c.Burnt.string(), working.string(),
                                                       {(working / "src" / "clip.avi").string()}, removed);
    EXPECT_EQ(!why.empty(), c.Refused) << why;
    std::vector<std::string> expected;
    for (const auto& path : c.Removed) expected.push_back(path.string());
    EXPECT_EQ(removed, expected);
    for (const auto& path : c.Removed) EXPECT_FALSE(fs::exists(path)) << path;
    for (const auto& path : c.Kept) EXPECT_TRUE(fs::exists(path)) << path;
    // Clears the tree, so that no case finds folders or files left by the one before.
    fs::remove_all(working);
  }
}

TEST_F(BurnPhase, TheBurnWaitIsAWholeNumberOfSecondsUpToAWeek) {
  startBurn = false;
  // A week is 7 * 24 * 3600 = 604800 seconds, the highest value accepted; one more gives 0. The
  // two large values are the first whose milliseconds exceed a signed and an unsigned 32-bit
  // number: 4294968 * 1000 would wrap to 704 and pass for a short wait. "3s" shows that digits
  // followed by other text are refused, not cut to 3.
  const std::pair<const char*, int> cases[] = {{"3", 3},        {"604800", 604800}, {"604801", 0}, {"2147484", 0},
                                               {"4294968", 0},  {"abc", 0},         {"0", 0},      {"3s", 0}};
  for (const auto& [value, limit] : cases) {
    SCOPED_TRACE(value);
    dialogCalls.clear();
    auto window = Make({"-burnwait", value});
    ConversionEnds(*window);
    ASSERT_EQ(dialogCalls.size(), 1u);
    EXPECT_EQ(dialogCalls[0].Preset.WaitLimitSeconds, limit);
    // Checks both directions: a refused value must be quoted in the log, and an accepted one must
    // not be complained about.
    EXPECT_EQ(LogHas(window->Log(), "-burnwait needs a number of seconds above 0, not \"" + std::string(value) + "\""),
              limit == 0);
  }
}

TEST_F(BurnPhase, OriginalsThatDoNotFitAreLeftOutAndTheBurnFollows) {
  startBurn = false;
  auto window = Make();
  window->Settings().Burn_AddOriginalFilesToDvd = true;
  window->Settings().Burn_delete_files = false;
  // Leaves room for the 1000 bytes of sources plus this one VOB. The folder also holds other
  // files, VIDEO_TS.IFO among them, so folder and sources together exceed the target. It must be
  // set before ConversionEnds, as the size check happens while the conversion finishes.
  converter->Target = converter->Sources + int64_t(fs::file_size(dvdFolder / "VIDEO_TS" / "VTS_01_1.VOB"));
  ConversionEnds(*window);
  EXPECT_FALSE(fs::exists(dvdFolder / "ORIGINAL"));
  EXPECT_TRUE(LogHas(window->Log(), "Original files are too big (1000 b.) to fit on the media."));
  ASSERT_EQ(dialogCalls.size(), 1u);
  EXPECT_FALSE(dialogCalls[0].Preset.DeleteFolder);
  EXPECT_THAT(broadcasts, ElementsAre(TBroadcast(JS_CONVERSION_FINISHED, 1)));
}

TEST_F(BurnPhase, ClosingDuringABurnRecordsTheFailureFirst) {
  // Every WRITE takes 100 ms: the burn is still running when the window closes.
  UseWriter("profile=11;fault=2A delay=100");
  auto window = Make();
  ConversionEnds(*window);
  // back() is valid at the first look, since ConversionEnds has left the conversion's end in the
  // list.
  ASSERT_TRUE(apptest::SpinUntil([&] { return broadcasts.back().first == JS_BURN_STARTED; }, 60000));
  EXPECT_TRUE(window->Burning());
  // Both the broadcast and the status must be there as soon as this returns; the checks below do
  // not turn the event loop first.
  window->CloseConfirmed();
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(broadcasts.back(), TBroadcast(JS_BURN_FINISHED, 0));
  EXPECT_EQ(CompletionStatus(), "failed");
  const size_t seen = broadcasts.size();
  // A condition that stays false makes SpinUntil a plain wait of 500 ms with events running. A
  // late report from the abandoned burn would lengthen the list.
  apptest::SpinUntil([] { return false; }, 500);
  EXPECT_EQ(broadcasts.size(), seen);
  EXPECT_THAT(prompts.Messages, IsEmpty());
}

TEST_F(BurnPhase, CancellingTheBurnDialogEndsTheJobWhereItStands) {
  realDialog = true;
  auto window = Make();
  window->Settings().Burn_Writer = 'D';
  std::vector<std::string> seen;
  // Once the dialog has the emulated writer's blank DVD-R, the user cancels.
  QTimer user;
  QObject::connect(&user, &QTimer::timeout, [&] {
    auto* dialog = qobject_cast<TFrm_CheckMedia*>(QApplication::activeModalWidget());
    // Polls again until the dialog is up and has recognised the disc; before that, the writer list
    // and the burn button would not show their final state.
    if (dialog == nullptr || dialog->LbTitle->text() != "DVD-R media inserted") return;
    // Stopped before the click, so that no further tick handles the dialog a second time.
    user.stop();
    seen.push_back(dialog->dvd_writers_list->currentText().toStdString());
    seen.push_back(dialog->BtBurn->isEnabled() ? "burn enabled" : "burn disabled");
    dialog->BtCancel->click();
  });
  user.start(50);
  ConversionEnds(*window);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_THAT(seen[0], testing::HasSubstr("MOVRANA EMULATED DVDRW"));
  EXPECT_EQ(seen[1], "burn enabled");
  EXPECT_EQ(CompletionStatus(), "ok");
  EXPECT_THAT(broadcasts, ElementsAre(TBroadcast(JS_CONVERSION_FINISHED, 1)));
  EXPECT_THAT(prompts.Messages, IsEmpty());
  EXPECT_FALSE(window->Burning());
  apptest::SpinUntil([] { return false; }, 300);
  EXPECT_FALSE(Burnt());
  // Either no image was created or isoinfo finds no file system in it, so nothing usable was
  // written.
  EXPECT_TRUE(!fs::exists(Disc()) || testsupport::RunCommand({"isoinfo", "-d", "-i", Disc().string()}).exitCode != 0);
}

// Burning a folder picked by the user runs without a conversion. Burn_delete_files is on, yet the
// proposal must have deletion off: the setting applies to folders the job made. The cancelled
// dialog must leave the burn action enabled.
TEST_F(BurnPhase, BurningAnExistingFolder) {
  startBurn = false;
  auto window = Make();
  window->Settings().Burn_delete_files = true;
  window->Settings().Burn_Writer = 'D';
  window->BurnExistingFolder((dvdFolder / "VIDEO_TS").string());
  ASSERT_EQ(dialogCalls.size(), 1u);
  // Named after the folder that holds VIDEO_TS; an existing folder is never deleted unasked.
  EXPECT_EQ(dialogCalls[0].Preset.VolumeName, "Holiday");
  EXPECT_FALSE(dialogCalls[0].Preset.DeleteFolder);
  EXPECT_EQ(dialogCalls[0].Letter, 'D');
  EXPECT_GT(dialogCalls[0].Sectors, 100);
  TRegistryKey key(TRegistryScope::Machine);
  ASSERT_TRUE(key.OpenKeyReadOnly("Software\\ORV\\Movrana"));
  EXPECT_EQ(key.ReadString("Dvd_Folder"), (dvdFolder / "VIDEO_TS").string());
  EXPECT_TRUE(window->ActBurnDvd->isEnabled());
}

// Covers the gap between the dialog's OK and the engine's first report. ConversionEnds has
// returned and no events have been turned since, so the window's state comes from the OK alone:
// Convert already reads "Cancel" but is disabled until the engine starts.
TEST_F(BurnPhase, FromTheDialogsOkTheWindowShowsTheBurn) {
  UseWriter("profile=11;fault=2A delay=20");
  auto window = Make();
  window->Settings().Burn_Writer = 'D';
  ConversionEnds(*window);
  // The engine has not begun yet: no 8, no "burning", but the window no longer looks idle.
  EXPECT_THAT(broadcasts, ElementsAre(TBroadcast(JS_CONVERSION_FINISHED, 1)));
  EXPECT_EQ(CompletionStatus(), "ok");
  EXPECT_TRUE(window->Burning());
  EXPECT_FALSE(window->ActConvert->isEnabled());
  EXPECT_EQ(window->ActConvert->text().toStdString(), "Cancel");
  EXPECT_TRUE(window->Pgb_progress->isVisibleTo(window.get()));
  EXPECT_EQ(window->Pgb_progress->Position(), 0);
  EXPECT_EQ(window->statusBar()->currentMessage().toStdString(), "Burn sequence started...");
  // At the engine's start the burn can be cancelled.
  ASSERT_TRUE(apptest::SpinUntil([&] { return broadcasts.back().first == JS_BURN_STARTED || Burnt(); }, 60000));
  EXPECT_EQ(CompletionStatus(), Burnt() ? "ok" : "burning");
  if (!Burnt()) {
    EXPECT_TRUE(window->ActConvert->isEnabled());
  }
  ASSERT_TRUE(apptest::SpinUntil([&] { return Burnt(); }, 60000));
  EXPECT_TRUE(window->ActConvert->isEnabled());
  EXPECT_EQ(window->ActConvert->text().toStdString(), "Convert");
}

// Sends the events by hand, so no disc is needed. The display timer's tick is called directly as
// well: it must not replace "Finalizing..." with its own text, and neither may a later progress
// value.
TEST_F(BurnPhase, FinalisingShowsItsOwnText) {
  auto window = Make();
  window->EngineEvent(KRO_EVENT_TREE_SCAN, 0);
  window->EngineEvent(KRO_EVENT_WRITE_PROGRESS, 30000);
  window->EngineEvent(KRO_EVENT_FINALIZE_PROGRESS, 0);
  EXPECT_EQ(window->LbStatus->text().toStdString(), "Finalizing...");
  window->ETR().DisplayTimerTick();
  EXPECT_EQ(window->LbStatus->text().toStdString(), "Finalizing...");
  window->EngineEvent(KRO_EVENT_FINALIZE_PROGRESS, 40000);
  EXPECT_EQ(window->LbStatus->text().toStdString(), "Finalizing...");
}

// A question about cancelling the burn, left open by the user, closes when the burn ends; the job's
// end comes after it: the window closes (-close) or "Operation complete." shows on its own.
class BurnPhaseQuestion : public BurnPhase {
protected:
  // Common course for both questions: byClose picks the window's close button or the Cancel action
  // as the trigger, closeOnTerminate picks how the job must end.
  void LeaveAQuestionOpen(bool byClose, bool closeOnTerminate) {
    waitingPrompts = true;
    UseWriter("profile=11;fault=2A delay=40");
    auto window = Make(closeOnTerminate ? std::vector<std::string>{"-close"} : std::vector<std::string>{});
    ConversionEnds(*window);
    ASSERT_TRUE(apptest::SpinUntil([&] { return broadcasts.back().first == JS_BURN_STARTED; }, 60000));
    // Started from a timer because the question does not return until it is closed; this way it
    // opens inside the SpinUntil below, which keeps its time limit around the burn. Using the
    // window as context drops the call if the window is destroyed first.
    QTimer::singleShot(0, window.get(), [&] {
      if (byClose) window->close();
      else window->ActConvert->trigger();
    });
    // The question's own loop turns until the burn has ended.
    ASSERT_TRUE(apptest::SpinUntil([&] { return Burnt() && !prompts.Questions.empty() && !waiting->QuestionOpen(); }, 60000));
    // The job's end is handled after the question has gone, so the closing or the message box gets
    // a moment to happen before it is checked.
    apptest::SpinUntil([] { return false; }, 200);
    EXPECT_EQ(broadcasts.back(), TBroadcast(JS_BURN_FINISHED, 1));
    EXPECT_EQ(CompletionStatus(), "ok");
    EXPECT_THAT(prompts.Questions, ElementsAre("Burning in progress, do you want to cancel it?"));
    if (closeOnTerminate) {
      EXPECT_FALSE(window->isVisible());
      EXPECT_FALSE(window->ClosedOnFailedJob());
      EXPECT_THAT(prompts.Messages, IsEmpty());
    } else {
      EXPECT_TRUE(window->isVisible());
      EXPECT_THAT(prompts.Messages, ElementsAre("Operation complete."));
    }
  }
};

TEST_F(BurnPhaseQuestion, ACloseQuestionClosesWhenTheBurnEndsAndTheWindowCloses) { LeaveAQuestionOpen(true, true); }

TEST_F(BurnPhaseQuestion, ACancelQuestionClosesWhenTheBurnEndsBeforeTheJobsEndIsShown) { LeaveAQuestionOpen(false, false); }

// Two timers build the nesting: the first opens the question, whose own loop then lets the second
// fire 300 ms later and close the window from within it.
TEST_F(BurnPhase, ATerminateRequestEndsAnOpenQuestionAndAbandonsTheBurn) {
  waitingPrompts = true;
  UseWriter("profile=11;fault=2A delay=100");
  auto window = Make();
  ConversionEnds(*window);
  ASSERT_TRUE(apptest::SpinUntil([&] { return window->Burning() && broadcasts.back().first == JS_BURN_STARTED; }, 60000));
  QTimer::singleShot(0, window.get(), [&] { window->close(); });
  // The request to terminate comes while the question is open.
  bool askedFirst = false;
  QTimer::singleShot(300, window.get(), [&] {
    // Noted before CloseConfirmed, to prove that the request really met an open question and not
    // an idle window.
    askedFirst = waiting->QuestionOpen();
    window->CloseConfirmed();
  });
  ASSERT_TRUE(apptest::SpinUntil([&] { return !window->isVisible(); }, 10000));
  EXPECT_TRUE(askedFirst);
  EXPECT_FALSE(waiting->QuestionOpen());
  EXPECT_EQ(broadcasts.back(), TBroadcast(JS_BURN_FINISHED, 0));
  EXPECT_EQ(CompletionStatus(), "failed");
}

// Here the deletion is chosen in the dialog and not preset, as checkDelete sets it after the
// window's proposal. No conversion comes first, so earlier broadcasts are not cleared and just the
// last one is checked.
TEST_F(BurnPhase, DeletingABurntVideoTsFolderRemovesItAloneAndSaysSo) {
  checkDelete = true;
  testsupport::WriteTextFile(dvdFolder / "notes.txt", "mine");
  auto window = Make();
  const fs::path videoTs = dvdFolder / "VIDEO_TS";
  window->BurnExistingFolder(videoTs.string());
  ASSERT_TRUE(apptest::SpinUntil([&] { return Burnt(); }, 60000));
  EXPECT_EQ(broadcasts.back(), TBroadcast(JS_BURN_FINISHED, 1));
  EXPECT_FALSE(fs::exists(videoTs));
  EXPECT_TRUE(fs::exists(dvdFolder / "notes.txt"));
  EXPECT_TRUE(LogHas(window->Log(), "Folder " + videoTs.string() + " has been removed"));
  // Does not match the line for VIDEO_TS, where the folder's name is followed by a slash, so it
  // fails just when the parent folder is reported as removed.
  EXPECT_FALSE(LogHas(window->Log(), "Folder " + dvdFolder.string() + " has been removed"));
}
