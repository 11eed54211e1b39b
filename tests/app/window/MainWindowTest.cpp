/*
 * Drives the real main window against faked services that record what reaches them: a converter, a
 * power control, project files and prompts. The fixture's Make builds a window in a private
 * environment, ShowAndActivate turns the event loop until activation has run, and StartConversion
 * plays the converter's start signal. The tests then compare the window, its log, the stored
 * registry values and the fakes' records. Stored values have to be seeded before Make, and the
 * fixture's converter pointer refers to the driver created last. The final test draws the convert
 * button on its own, without the main window.
 */
#include "AppTestSupport.h"
#include "app/window/F_MovranaMain.h"
#include "app/widgets/U_ConvertButton.h"
#include "platform/TRegistryStore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAction>
#include <QDockWidget>
#include <QPainter>
#include <QScreen>
#include <QStatusBar>
#include <QThread>
#include <QTimer>
#include <QToolBar>
#include <QTreeView>

using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

using apptest::TFakeConverter;

// The window takes ownership of this object, so the count is kept in the fixture by reference and
// can still be read once the window has gone.
class TFakePower : public IPowerControl {
public:
  explicit TFakePower(int& count) : m_count(count) {}
  // Reports success and leaves the error text untouched, so the caller sees a power-off that
  // worked.
  bool PowerOff(std::string&) override {
    ++m_count;
    return true;
  }

private:
  int& m_count;
};

// Writes the calls as lines of text into one list owned by the fixture, so a test can compare
// their order and their arguments together.
class TFakeProjectFiles : public IProjectFiles {
public:
  explicit TFakeProjectFiles(std::vector<std::string>& calls) : m_calls(calls) {}
  void SetupFileFilters() override { m_calls.push_back("filters"); }
  void ClearTree() override { m_calls.push_back("clear"); }
  // Adds one line per pending file, with " auto" appended while autoStart is set, such as "add
  // /nowhere/b.avi auto"; an empty list leaves no line. The list is emptied as part of the call,
  // so the same files are not recorded twice, and autoStart is left as it came.
  void AddPendingFiles(std::vector<std::string>& pending, bool& autoStart) override {
    for (const auto& file : pending) m_calls.push_back("add " + file + (autoStart ? " auto" : ""));
    pending.clear();
  }
  void AddVideoFile() override { m_calls.push_back("add dialog"); }

private:
  std::vector<std::string>& m_calls;
};

// Fails with two distinct texts, so that a test can tell them apart: the loader text is expected
// in the log and the system error in the message shown to the user.
class TFailingCodecs : public ICodecLibraries {
public:
  bool Load(std::string& loaderText, std::string& systemError) override {
    loaderText = "libavcodec missing";
    systemError = "No such file";
    return false;
  }
  void RegisterAll() override {}
  void Unload() override {}
};

const char* kUserKey = "Software\\ORV\\Movrana";

// Creates the key if it is absent, then writes the values the next window will find. It returns
// void because gtest's ASSERT macros need that; a failed ASSERT leaves this helper, not the test
// that called it.
void Seed(const std::vector<std::pair<std::string, int>>& integers,
          const std::vector<std::pair<std::string, std::string>>& texts = {}) {
  TRegistryKey key(TRegistryScope::User);
  ASSERT_TRUE(key.OpenKey(kUserKey, true));
  for (const auto& [name, value] : integers) key.WriteInteger(name, value);
  for (const auto& [name, value] : texts) key.WriteString(name, value);
}

// An absent key gives an empty optional, which is unequal to any number, so a value that was not
// written fails a comparison with 0 instead of passing as 0.
std::optional<int32_t> UserInt(const std::string& name) {
  TRegistryKey key(TRegistryScope::User);
  if (!key.OpenKeyReadOnly(kUserKey)) return std::nullopt;
  return key.ReadInteger(name);
}

std::optional<std::string> UserText(const std::string& name) {
  TRegistryKey key(TRegistryScope::User);
  if (!key.OpenKeyReadOnly(kUserKey)) return std::nullopt;
  return key.ReadString(name);
}

// The job state lies in the machine scope, unlike the placement values, which are per user. It is
// read anew at each call; the tests expect "idle", "converting", "ok" and "failed".
std::optional<std::string> CompletionStatus() {
  TRegistryKey key(TRegistryScope::Machine);
  if (!key.OpenKeyReadOnly("Software\\ORV\\Movrana")) return std::nullopt;
  return key.ReadString("Completion_Status");
}

// Compares whole entries, so a longer line that merely contains the text does not count.
bool LogHas(TLog& log, const std::string& text) {
  for (int i = 0; i < log.Count(); ++i)
    if (log.Entry(i).Text() == text) return true;
  return false;
}

// For entries such as "Conversion cancelled after ", whose remainder the tests leave open.
bool LogHasLineStarting(TLog& log, const std::string& start) {
  for (int i = 0; i < log.Count(); ++i)
    if (log.Entry(i).Text().starts_with(start)) return true;
  return false;
}

// gtest builds a new fixture for each test. Windows are locals of the test bodies and go before
// these members do, so the references the fakes hold into the counters and lists stay valid for a
// window's whole life.
class MainWindow : public ::testing::Test {
protected:
  // The members are built before this body runs, so the private environment already exists when
  // the application object is asked for.
  MainWindow() { apptest::Application(); }

  // Builds the window without showing it; activation work waits for ShowAndActivate. The codec
  // libraries are the linked ones unless a test passes its own. A test that wants prompts that
  // wait sets waitingPrompts before calling this.
  std::unique_ptr<TFrm_MovranaMain> Make(std::vector<std::string> arguments = {},
                                         std::unique_ptr<ICodecLibraries> codecs = CreateLinkedCodecLibraries()) {
    TShellServices services;
    services.CodecLibraries = std::move(codecs);
    services.Prompts = apptest::MakePrompts(prompts, waitingPrompts, waiting);
    services.Power = std::make_unique<TFakePower>(powerOffs);
    services.ProjectFiles = std::make_unique<TFakeProjectFiles>(projectCalls);
    // The window gets the ownership and the fixture keeps a plain pointer, through which tests
    // play the driver's events. The pointer is not cleared when the window goes, so it must not be
    // used after that until another window has asked for a driver.
    services.CreateConversionDriver = [this] {
      auto converter = std::make_unique<TFakeConverter>();
      this->converter = converter.get();
      return std::unique_ptr<IConversionDriver>(std::move(converter));
    };
    TFrm_MovranaMain::TStartup startup;
    startup.Arguments = std::move(arguments);
    startup.ProgramFolder = environment.Root().string();
    startup.LogFolder = environment.LogFolder();
    return std::make_unique<TFrm_MovranaMain>(startup, std::move(services));
  }

  // Activation arrives through the event loop, hence the turns until Activated() holds; the extra
  // one lets events posted by the activation itself run. The limit of 50 turns makes a window that
  // does not activate show up in the test's expectations instead of hanging the run.
  static void ShowAndActivate(TFrm_MovranaMain& window) {
    window.show();
    for (int i = 0; i < 50 && !window.Activated(); ++i) QCoreApplication::processEvents();
    QCoreApplication::processEvents();
  }

  // Plays the signal a driver gives when it starts; nothing is encoded. It needs a window whose
  // driver has been created, which is not so when the codec libraries fail to load.
  void StartConversion(TFrm_MovranaMain& window) {
    ASSERT_NE(converter, nullptr);
    converter->OnStart();
    ASSERT_TRUE(window.Converting());
  }

  apptest::TPrivateEnvironment environment;
  apptest::TPromptLog prompts;
  bool waitingPrompts = false;
  // Passed to MakePrompts beside the flag; the test that sets the flag asks through it whether the
  // question is still open.
  apptest::TWaitingPrompts* waiting = nullptr;
  int powerOffs = 0;
  std::vector<std::string> projectCalls;
  TFakeConverter* converter = nullptr;
};

}  // namespace

TEST_F(MainWindow, FirstStartOnAnEmptyStore) {
  auto window = Make();
  EXPECT_EQ(window->objectName(), "Frm_MovranaMain");
  // Taken before the window is shown: with no stored coordinates, activation must leave the window
  // at this place.
  QPoint designed = window->pos();
  ShowAndActivate(*window);
  EXPECT_EQ(CompletionStatus(), "idle");
  EXPECT_EQ(window->pos(), designed);
  // Not the design's 500 x 300, in which a docked preview cuts the tree's captions: a size with room
  // for both, within the screen.
  const QSize available = window->screen()->availableGeometry().size();
  // boundedTo takes the smaller value for width and height separately. With 1000 x 800 available
  // the limit is 900 x 720, so a wider first size is cut to 900 while a height below 720 stays as
  // it is.
  EXPECT_EQ(window->size(), TFrm_MovranaMain::kFirstStartSize.boundedTo(available * 9 / 10));
  EXPECT_GT(window->width(), 500);
  // isHidden tells the panel's own state; isVisible would also be false merely because the parent
  // is not shown.
  for (QDockWidget* panel : {window->Dkp_Preview, window->Dkp_Info, window->Dkp_Log}) {
    EXPECT_TRUE(panel->isHidden()) << panel->objectName().toStdString();
    EXPECT_FALSE(panel->isFloating());
  }
  EXPECT_EQ(window->dockWidgetArea(window->Dkp_Log), Qt::BottomDockWidgetArea);
  EXPECT_EQ(window->dockWidgetArea(window->Dkp_Info), Qt::RightDockWidgetArea);
  EXPECT_EQ(window->dockWidgetArea(window->Dkp_Preview), Qt::RightDockWidgetArea);
  EXPECT_EQ(window->DockName(window->Dkp_Log), "MdBottom");
  EXPECT_TRUE(LogHas(window->Log(), "OS : " + TLog::DescribeOS()));
  EXPECT_THAT(window->MnushowLog->toolTip().toStdString(), HasSubstr(window->Log().LogFileName));
  // The order counts: activation sets up the filters, then clears the tree. The command line test
  // relies on exactly these two entries coming first.
  EXPECT_THAT(projectCalls, ElementsAre("filters", "clear"));

  // A second activation does nothing.
  int entries = window->Log().Count();
  window->AppEvtActivate();
  EXPECT_EQ(window->Log().Count(), entries);
  EXPECT_TRUE(prompts.Questions.empty());
}

// Seeds a placement, opens and closes a window, and reads the values back. The window lives in its
// own block, so it is destroyed before the store is examined.
TEST_F(MainWindow, PlacementAndPanelsRoundTrip) {
  Seed({{"Main_Left", 40}, {"Main_Top", 30}, {"Main_Width", 640}, {"Main_Height", 480},
        {"Dkp_Log_Visible", 1}, {"Dkp_Info_Visible", 1}, {"Dkp_Preview_Visible", 1}, {"Dkp_Info_DockPos", 1}},
       {{"Dkp_Info_CurrentDock", "DockLeft"}, {"Dkp_Preview_CurrentDock", "NoSuchDock"}});
  {
    auto window = Make();
    ShowAndActivate(*window);
    EXPECT_EQ(window->pos(), QPoint(40, 30));
    EXPECT_EQ(window->size(), QSize(640, 480));
    EXPECT_FALSE(window->Dkp_Log->isHidden());
    EXPECT_FALSE(window->Dkp_Info->isHidden());
    EXPECT_EQ(window->dockWidgetArea(window->Dkp_Info), Qt::LeftDockWidgetArea);
    // A dock name that names nothing leaves the panel where it was.
    EXPECT_EQ(window->dockWidgetArea(window->Dkp_Preview), Qt::RightDockWidgetArea);
    window->close();
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(prompts.Questions.empty());
  }
  EXPECT_EQ(UserInt("Main_Left"), 40);
  EXPECT_EQ(UserInt("Main_Top"), 30);
  EXPECT_EQ(UserInt("Main_Width"), 640);
  EXPECT_EQ(UserInt("Main_Height"), 480);
  EXPECT_EQ(UserInt("Main_Maximized"), 0);
  EXPECT_EQ(UserText("Dkp_Info_CurrentDock"), "DockLeft");
  // Closing writes the name of the dock the panel is really in, so the unknown name seeded above
  // is replaced.
  EXPECT_EQ(UserText("Dkp_Preview_CurrentDock"), "Mdright");
  EXPECT_EQ(UserInt("Dkp_Log_Visible"), 1);  // closing the window is not hiding a panel
  EXPECT_EQ(UserInt("Dkp_Log_Floating"), 0);
  // These numbers depend on the platform's layout, so the test asks that they were written, not
  // what they are.
  for (const char* name : {"Dkp_Log_Height", "Dkp_Log_Width", "Dkp_Log_SplitHeight", "Dkp_Log_SplitWidth",
                           "Dkp_Log_FloatingX", "Dkp_Log_FloatingY", "Dkp_Log_FloatingHeight", "Dkp_Log_FloatingWidth",
                           "Dkp_Log_DockPos"})
    EXPECT_TRUE(UserInt(name).has_value()) << name;

  // Hiding a panel by hand is remembered; the next start keeps it hidden.
  {
    auto window = Make();
    ShowAndActivate(*window);
    window->Dkp_Log->hide();
    QCoreApplication::processEvents();
    // Read before the window is closed, so it must be the hiding itself that stores the value.
    EXPECT_EQ(UserInt("Dkp_Log_Visible"), 0);
    window->close();
  }
}

// Stored places and sizes beyond any screen are refused with a warning, so the geometry's arithmetic
// cannot overflow.
TEST_F(MainWindow, StoredGeometryBeyondAnyScreenIsRefusedWithAWarning) {
  // The two extremes are the values on which a subtraction or an addition would overflow an int.
  // The other floating values are in range, so the panel can still float and its width is the
  // value to be refused.
  Seed({{"Main_Height", std::numeric_limits<int32_t>::min()}, {"Dkp_Preview_Floating", 1},
        {"Dkp_Preview_Visible", 1}, {"Dkp_Preview_FloatingX", 20}, {"Dkp_Preview_FloatingY", 20},
        {"Dkp_Preview_FloatingWidth", std::numeric_limits<int32_t>::max()}, {"Dkp_Preview_FloatingHeight", 200}});
  auto window = Make();
  ShowAndActivate(*window);
  bool widthRefused = false;
  // The prefix stops at the semicolon, leaving the replacement width open; for Main_Height below,
  // the whole line is compared, with 300 as the replacement.
  for (int i = 0; i < window->Log().Count(); ++i)
    widthRefused |= window->Log().Entry(i).Text().starts_with(
        "The stored value \"Dkp_Preview_FloatingWidth\" = 2147483647 is out of range (-1048576 to 1048576); ");
  EXPECT_TRUE(widthRefused);
  EXPECT_TRUE(LogHas(window->Log(), "The stored value \"Main_Height\" = -2147483648 is out of range "
                                    "(-1048576 to 1048576); 300 is used"));
  EXPECT_LT(window->height(), 2000);
  EXPECT_TRUE(window->Dkp_Preview->isFloating());
  // 1 << 20 is 1048576, the upper end of the range named in the warning.
  EXPECT_LE(window->Dkp_Preview->width(), 1 << 20);
}

TEST_F(MainWindow, AMaximisedWindowStartsMaximised) {
  Seed({{"Main_Left", 40}, {"Main_Top", 30}, {"Main_Width", 640}, {"Main_Height", 480}, {"Main_Maximized", 1}});
  {
    auto window = Make();
    ShowAndActivate(*window);
    // The window system may apply the maximised state some time after the window is shown, so the
    // test waits up to a second. The turn after that catches a window that is maximised and then
    // put back by later events.
    EXPECT_TRUE(apptest::SpinUntil([&] { return window->isMaximized(); }, 1000));
    QCoreApplication::processEvents();
    EXPECT_TRUE(window->isMaximized());
    window->close();
  }
  // Its normal placement is kept for the day it is restored.
  EXPECT_EQ(UserInt("Main_Maximized"), 1);
  // 640 is the seeded normal width. Storing the geometry of the maximised window would overwrite
  // it with roughly the screen's width.
  EXPECT_EQ(UserInt("Main_Width"), 640);
  EXPECT_EQ(UserInt("Main_Left"), 40);
}

// The stored Top of -1 does not count as a coordinate, and the Left of 0 is then ignored with it.
// Were Left applied alone, the window would stand at x = 0 instead of the 77 it was moved to.
TEST_F(MainWindow, PositionNeedsBothCoordinates) {
  Seed({{"Main_Left", 0}, {"Main_Top", -1}});
  auto window = Make();
  window->move(77, 66);
  ShowAndActivate(*window);
  EXPECT_EQ(window->pos(), QPoint(77, 66));
}

// Closes a window in three situations: idle, converting with the question answered No, and
// converting with Yes. A question is expected in the last two, and an abort in the last.
TEST_F(MainWindow, CloseProtocol) {
  struct TCase {
    const char* name;
    bool converting;
    bool answer;
    bool closes;
    bool aborted;
  };
  for (const TCase& c : {TCase{"idle", false, false, true, false}, TCase{"converting, No", true, false, false, false},
                         TCase{"converting, Yes", true, true, true, true}}) {
    // The three rounds share one fixture, so the records of the round before have to be wiped for
    // the counts to hold.
    prompts = {};
    prompts.Answer = c.answer;
    powerOffs = 0;
    auto window = Make({"-shutdown", "-close"});
    ShowAndActivate(*window);
    EXPECT_TRUE(window->ActShutDown->isChecked()) << c.name;
    EXPECT_TRUE(window->ActCloseOnTerminate->isChecked()) << c.name;
    if (c.converting) StartConversion(*window);
    EXPECT_EQ(CompletionStatus(), c.converting ? "converting" : "idle");
    window->close();
    EXPECT_EQ(prompts.Questions.size(), c.converting ? 1u : 0u) << c.name;
    EXPECT_EQ(window->isVisible(), !c.closes) << c.name;
    // Closing hides the window but does not destroy it here, as the test owns it; its converter,
    // log and actions can still be read.
    EXPECT_EQ(converter->Aborts, c.aborted ? 1 : 0) << c.name;
    if (c.aborted) {
      // The finish handler ran before the window closed, and nothing powers the computer off.
      EXPECT_FALSE(window->Converting());
      EXPECT_EQ(CompletionStatus(), "failed");
      // "-shutdown" was in force when the job started. A job ended by closing the window must not
      // carry it out, and the action is expected to be unchecked too.
      EXPECT_EQ(powerOffs, 0);
      EXPECT_FALSE(window->ActShutDown->isChecked());
      EXPECT_FALSE(window->ActCloseOnTerminate->isChecked());
      EXPECT_TRUE(prompts.Messages.empty());
      // The person's close is a cancel, and the log says so.
      EXPECT_TRUE(LogHasLineStarting(window->Log(), "Conversion cancelled after "));
      EXPECT_FALSE(LogHasLineStarting(window->Log(), "Conversion failed after "));
    }
    if (!c.closes) {
      EXPECT_TRUE(window->Converting());
      EXPECT_TRUE(window->ActShutDown->isChecked());
      window->CloseConfirmed();
    }
  }
}

// The convert action cancels when it is triggered during a conversion, after a question that is
// answered Yes here. The finish actions must be unchecked by then, or the end of the aborted job
// would power the computer off.
TEST_F(MainWindow, CancelByTheConvertActionUnchecksTheFinishActions) {
  prompts.Answer = true;
  auto window = Make({"shutdown"});
  ShowAndActivate(*window);
  StartConversion(*window);
  window->ActConvert->trigger();
  EXPECT_EQ(converter->Aborts, 1);
  // Checked right after the trigger, before the loop below waits for the job's end, so the
  // unchecking is tied to the cancel and not to the finish.
  EXPECT_FALSE(window->ActShutDown->isChecked());
  // The end of the job may come through later events; 200 turns of 5 ms give it about a second.
  for (int i = 0; i < 200 && window->Converting(); ++i) {
    QThread::msleep(5);
    QCoreApplication::processEvents();
  }
  EXPECT_FALSE(window->Converting());
  EXPECT_EQ(powerOffs, 0);
  EXPECT_TRUE(LogHas(window->Log(), "User cancellation requested"));
  // The job says it was cancelled, not that it failed, and asks for no acknowledgement.
  EXPECT_TRUE(prompts.Messages.empty()) << prompts.Messages.front();
  EXPECT_EQ(window->statusBar()->currentMessage(), "Conversion cancelled");
  EXPECT_TRUE(LogHasLineStarting(window->Log(), "Conversion cancelled after "));
  EXPECT_FALSE(LogHas(window->Log(), "Conversion failed - See log for details"));
  EXPECT_EQ(CompletionStatus(), "failed");
  // A job that fails on its own afterwards is acknowledged, as a failure.
  StartConversion(*window);
  // FinishedWell was not set, and the window takes such an end as a failure. The cancel of the job
  // before must not carry over to this one.
  converter->OnFinish();
  EXPECT_THAT(prompts.Messages, ElementsAre("The job did not complete: see the log."));
  EXPECT_EQ(window->statusBar()->currentMessage(), "Conversion failed - See log for details");
  window->close();
}

// Cancel clicked near the end and the question left open: the conversion ends meanwhile, the question
// closes, nothing is aborted, and the job's end is shown once the question has gone.
TEST_F(MainWindow, ACancelQuestionLeftOpenClosesWhenTheConversionEnds) {
  // Must precede Make, which hands the flag on. The question then stays open in an event loop of
  // its own instead of being answered at once.
  waitingPrompts = true;
  auto window = Make();
  window->Settings().Burn_On_Dvd = false;
  ShowAndActivate(*window);
  StartConversion(*window);
  converter->FinishedWell = true;
  // trigger() does not return while the question is open. Called directly, it would keep the timer
  // below from being set up, and nothing would end the conversion.
  QTimer::singleShot(0, window.get(), [&] { window->ActConvert->trigger(); });
  // The end arrives while the question's own loop turns; a frame counter posted just before it.
  bool endedUnderTheQuestion = false;
  QTimer::singleShot(50, window.get(), [&] {
    // Noted now and checked at the end of the test, as proof that the finish came while the
    // question was open and not before it.
    endedUnderTheQuestion = waiting->QuestionOpen();
    converter->OnStatus("Encoding frame 249 - 25 fps");
    converter->OnFinish();
  });
  // Both conditions are needed: the conversion ends first, and the message follows once the
  // question has gone.
  ASSERT_TRUE(apptest::SpinUntil([&] { return !window->Converting() && !prompts.Messages.empty(); }, 20000));
  QCoreApplication::processEvents();
  EXPECT_TRUE(endedUnderTheQuestion);
  EXPECT_FALSE(waiting->QuestionOpen());
  EXPECT_THAT(prompts.Questions, ElementsAre("Conversion in progress, do you want to cancel it?"));
  EXPECT_THAT(prompts.Messages, ElementsAre("Operation complete."));
  EXPECT_EQ(converter->Aborts, 0);
  EXPECT_EQ(CompletionStatus(), "ok");
  EXPECT_EQ(window->ActConvert->text(), "Convert");
  EXPECT_THAT(window->statusBar()->currentMessage().toStdString(), ::testing::StartsWith("Conversion completed in "));
  window->close();
}

// The counterpart of the cancel tests: with "-shutdown" and a good end, the computer is powered
// off exactly once and the window closes, although "-close" was not given.
TEST_F(MainWindow, AJobThatEndsOnItsOwnStillPowersOff) {
  auto window = Make({"-shutdown"});
  window->Settings().Burn_On_Dvd = false;
  ShowAndActivate(*window);
  StartConversion(*window);
  converter->FinishedWell = true;
  converter->OnFinish();
  EXPECT_EQ(CompletionStatus(), "ok");
  EXPECT_EQ(powerOffs, 1);
  EXPECT_FALSE(window->isVisible());
}

// Pairs arguments with the project calls they should cause. The dash is optional, the value
// follows "=" or comes as the next word, and its case does not matter. A bare name has to exist to
// be added, while names given by "-file" or inside a list are passed on unchecked. With "-file",
// the further bare name is left out.
TEST_F(MainWindow, CommandLine) {
  testsupport::TTempDir dir;
  testsupport::WriteTextFile(dir / "a.avi", "x");
  testsupport::WriteTextFile(dir / "list.txt", (dir / "a.avi").string() + "\n/nowhere/b.avi\n");
  const std::string a = (dir / "a.avi").string();
  struct TCase {
    std::vector<std::string> arguments;
    std::vector<std::string> calls;
  };
  const std::vector<TCase> cases = {
      {{"-auto=TRUE"}, {"add dialog"}},
      {{"/auto", "true"}, {}},  // "/" starts a path here, not an option
      {{"-auto", "true"}, {"add dialog"}},
      {{"auto=TRUE"}, {"add dialog"}},
      {{"-auto", "FALSE"}, {}},
      {{a, "/nowhere/c.avi"}, {"add " + a}},
      {{"-file", "/nowhere/c.avi", a}, {"add /nowhere/c.avi"}},
      {{"-fl", (dir / "list.txt").string(), "-auto", "TRUE"}, {"add " + a + " auto", "add /nowhere/b.avi auto"}},
      {{"-fl", "/nowhere/list.txt"}, {}},
      // Relative names are made whole against the folder the program was started in.
      {{"a.avi"}, {"add " + a}},
      {{"-file", "sub/../c.avi"}, {"add " + (dir / "c.avi").string()}},
  };
  // The current folder belongs to the whole process, so it is put back at the end for the tests
  // that follow. In between, "sub/../c.avi" becomes c.avi in the temporary folder, although no
  // folder named sub exists.
  const std::filesystem::path startFolder = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  for (const auto& c : cases) {
    projectCalls.clear();
    auto window = Make(c.arguments);
    ShowAndActivate(*window);
    // Skips "filters" and "clear", which activation records first, leaving the calls the arguments
    // caused.
    std::vector<std::string> calls(projectCalls.begin() + 2, projectCalls.end());
    EXPECT_EQ(calls, c.calls) << c.arguments[0];
  }
  std::filesystem::current_path(startFolder);
}

// The failure must reach the user once and end the program's window. No converter is created and
// the project files are not touched, so activation stops before both.
TEST_F(MainWindow, CodecLibrariesThatFailCloseTheWindow) {
  auto window = Make({}, std::make_unique<TFailingCodecs>());
  ShowAndActivate(*window);
  for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
  EXPECT_TRUE(LogHas(window->Log(), "CODEC DLL failed to load - libavcodec missing"));
  EXPECT_THAT(prompts.Messages, ElementsAre("Critical: Engine failed to load (No such file)- cannot continue"));
  EXPECT_EQ(window->Converter(), nullptr);
  EXPECT_FALSE(window->isVisible());
  EXPECT_TRUE(projectCalls.empty());
}

TEST_F(MainWindow, SettingsThatCannotBeReadFallBackToDefaults) {
  TRegistryKey key(TRegistryScope::Machine);
  ASSERT_TRUE(key.OpenKey("Software\\orv\\Movrana\\settings", true));
  key.WriteInteger("Enc_target_size", 5000);
  key.WriteString("Aud_format", "nothing known");
  {
    // A store that cannot be read at all: every setting takes its default.
    const std::filesystem::path store = RegistryFile(TRegistryScope::Machine);
    // A folder standing under the store's file name makes reading fail even for a user whom file
    // permissions would not stop.
    std::filesystem::rename(store, store.string() + ".kept");
    std::filesystem::create_directories(store);
    auto unreadable = Make();
    std::filesystem::remove(store);
    std::filesystem::rename(store.string() + ".kept", store);
    EXPECT_TRUE(LogHas(unreadable->Log(), "Load settings error. Reset to defaults."));
    // 4400 is the default. Getting the 5000 written above would mean the store had been read after
    // all.
    EXPECT_EQ(unreadable->Settings().Enc_target_size, 4400);
  }
  // One value that cannot be read takes its own default; the others stay as stored.
  auto window = Make();
  EXPECT_FALSE(LogHas(window->Log(), "Load settings error. Reset to defaults."));
  EXPECT_TRUE(LogHas(window->Log(), "Setting Aud_format: the stored value \"nothing known\" cannot be read; its default "
                                    "af_automatic is used"));
  EXPECT_EQ(window->Settings().Enc_target_size, 5000);
  // A warning brings the log panel up.
  EXPECT_FALSE(window->Dkp_Log->isHidden());

  // A settings save that fails is reported to the user instead of escaping.
  testsupport::WriteTextFile(environment.Root() / "file", "x");
  // A path that leads through a plain file cannot be created as a folder, so the save must fail
  // whatever the user's rights.
  setenv("MOVRANA_REGISTRY_DIR", (environment.Root() / "file" / "registry").c_str(), 1);
  EXPECT_FALSE(window->SaveSettingsReporting());
  ASSERT_EQ(prompts.Messages.size(), 1u);
  EXPECT_THAT(prompts.Messages[0], HasSubstr("cannot be saved"));
  // With the folder valid again the next save has to succeed, so an earlier failure leaves nothing
  // behind.
  setenv("MOVRANA_REGISTRY_DIR", environment.Registry().c_str(), 1);
  EXPECT_TRUE(window->SaveSettingsReporting());
}

// A job-state store that cannot be written is named once in the log, however often the state changes.
TEST_F(MainWindow, AnUnwritableJobStateIsReportedOnce) {
  // This plain file stands where a folder would be needed, so writes to the store fail from the
  // window's start onwards.
  testsupport::WriteTextFile(environment.Root() / "file", "x");
  const std::string folder = (environment.Root() / "file" / "registry").string();
  setenv("MOVRANA_REGISTRY_DIR", folder.c_str(), 1);
  auto window = Make();
  ShowAndActivate(*window);
  StartConversion(*window);
  // By now the state has changed at least three times: idle on activation, converting on start,
  // failed on finish. One warning is expected for them together.
  converter->OnFinish();
  int warnings = 0;
  for (int i = 0; i < window->Log().Count(); ++i) {
    const std::string text = window->Log().Entry(i).Text();
    if (text.starts_with("The job state cannot be recorded: ")) {
      ++warnings;
      EXPECT_THAT(text, HasSubstr(folder));
    }
  }
  EXPECT_EQ(warnings, 1);
  setenv("MOVRANA_REGISTRY_DIR", environment.Registry().c_str(), 1);
  window->close();
}

// Squeezes the list from two sides: first by a window size of 100 x 100, then by docked panels
// asking for 5000 pixels. The minimum has to win over both.
TEST_F(MainWindow, TheTitleListKeepsItsMinimumRoom) {
  Seed({{"Dkp_Log_Visible", 1}, {"Dkp_Info_Visible", 1}});
  auto window = Make();
  ShowAndActivate(*window);
  window->resize(100, 100);
  QCoreApplication::processEvents();
  EXPECT_GE(window->Tw_Segments->width(), TFrm_MovranaMain::kMinListWidth);
  EXPECT_GE(window->Tw_Segments->height(), TFrm_MovranaMain::kMinListHeight);
  // A docked panel cannot take the room either.
  window->resizeDocks({window->Dkp_Log}, {5000}, Qt::Vertical);
  window->resizeDocks({window->Dkp_Info}, {5000}, Qt::Horizontal);
  QCoreApplication::processEvents();
  EXPECT_GE(window->Tw_Segments->width(), TFrm_MovranaMain::kMinListWidth);
  EXPECT_GE(window->Tw_Segments->height(), TFrm_MovranaMain::kMinListHeight);
  // Nor does a squeezed list lay its tree over its buttons.
  EXPECT_FALSE(window->TVSegments->geometry().intersects(window->TbSegments->geometry()));
  EXPECT_TRUE(window->Tw_Segments->rect().contains(window->BtConvert->geometry()));
  window->close();
}

// The convert button's image stands left of the caption; disabled it is grey and half transparent,
// its own transparent parts still showing the background.
TEST(ConvertButton, DrawsItsImageGreyAtHalfOpacityWhenDisabled) {
  apptest::Application();
  const QImage& busy = TConvertButton::Image(1);
  // Without this check the test could draw the wrong image and not notice.
  ASSERT_NE(busy.pixel(16, 26), TConvertButton::Image(0).pixel(16, 26)) << "the busy image differs";
  for (bool enabled : {true, false}) {
    QImage canvas(160, 40, QImage::Format_ARGB32);
    canvas.fill(Qt::white);
    {
      // The block ends the painter before the canvas is read, so the drawing is finished by then.
      QPainter painter(&canvas);
      DrawConvertButton(painter, busy, 120, 21, enabled);
    }
    // Gives 33, the column where the image is expected to begin, so the image's pixel (16, 4) is
    // looked up at (49, 4) on the canvas.
    const int x = (120 - 21 - 33) / 2;
    EXPECT_EQ(canvas.pixel(x, 0), qRgb(255, 255, 255)) << enabled;  // a transparent corner
    const QColor drawn(canvas.pixel(x + 16, 4));
    const QColor own = QColor::fromRgba(busy.pixel(16, 4));
    // The comparisons below hold for an opaque pixel; a partly transparent one would already be
    // mixed with the white background.
    ASSERT_EQ(own.alpha(), 255);
    if (enabled) {
      EXPECT_EQ(drawn.rgb(), own.rgb());
    } else {
      const int grey = qGray(own.rgb());
      EXPECT_EQ(drawn.red(), drawn.green());
      EXPECT_EQ(drawn.green(), drawn.blue());
      // Grey at alpha 127 over white: a grey of 100 gives (100 * 127 + 255 * 128) / 255 = 177. The
      // tolerance of 2 allows for rounding in the painter.
      EXPECT_NEAR(drawn.red(), (grey * 127 + 255 * 128) / 255, 2);
    }
  }

  auto window = std::make_unique<QWidget>();
  // The parent widget owns the button and deletes it, so the plain pointer needs no delete.
  auto* button = new TConvertButton("Convert", window.get());
  EXPECT_EQ(button->BusyImage(), 0);
  button->SetBusyImage(1);
  EXPECT_EQ(button->BusyImage(), 1);
}
