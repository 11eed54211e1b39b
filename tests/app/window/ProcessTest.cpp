// Tests of the movrana program itself: started as a process with a private registry store, runtime
// folder and data folder.

#include "AppTestSupport.h"
#include "app/window/F_AddChapter.h"
#include "app/window/F_MovranaMain.h"
#include "app/window/F_Options.h"
#include "app/window/F_SelectBurner.h"
#include "app/lang/C_LangPack.h"
#include "app/lang/Lang_Storageobj.h"
#include "app/lang/Lang_langChoice.h"
#include "app/lang/Lang_Properties.h"
#include "Common/C_VersionInfo.h"
#include "platform/TComClasses.h"
#include "platform/TRegistryStore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QGuiApplication>
#include <QLabel>
#include <QPixmap>
#include <QScreen>
#include <QTabWidget>
#include <QCheckBox>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QTreeView>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::ReadWholeFile;

namespace {

class TMovranaProcess {
public:
  explicit TMovranaProcess(std::vector<std::string> arguments = {}, std::filesystem::path programFolder = {}) {
    std::string program = ((programFolder.empty() ? testsupport::BinaryDir() : programFolder) / "movrana").string();
    arguments.insert(arguments.begin(), program);
    std::vector<char*> argv;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    m_pid = fork();
    if (m_pid == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~TMovranaProcess() {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      Wait();
    }
  }
  void Signal(int signal) { kill(m_pid, signal); }
  // The exit code, or -signal when a signal ended the process.
  int Wait() {
    int status = 0;
    waitpid(m_pid, &status, 0);
    m_pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }

private:
  pid_t m_pid = -1;
};

// Waits until the file exists and holds the text (the start-up sequence has run).
bool WaitForText(const std::filesystem::path& file, const std::string& text, int seconds = 20) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    std::error_code error;
    if (std::filesystem::exists(file, error) && ReadWholeFile(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::optional<int32_t> UserInt(const std::string& name) {
  TRegistryKey key(TRegistryScope::User);
  if (!key.OpenKeyReadOnly("Software\\ORV\\Movrana")) return std::nullopt;
  return key.ReadInteger(name);
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(MovranaProcess, StartsAndClosesNormallyOnSigterm) {
  apptest::TPrivateEnvironment environment;
  const auto crashLog = environment.LogFolder() / "movrana_crash.log";
  TMovranaProcess movrana;
  ASSERT_TRUE(WaitForText(crashLog, "OS : "));
  EXPECT_THAT(ReadWholeFile(crashLog), HasSubstr(LogText(TLogText::SessionStarted)));
  TRegistryKey machine(TRegistryScope::Machine);
  ASSERT_TRUE(machine.OpenKeyReadOnly("Software\\ORV\\Movrana"));
  EXPECT_EQ(machine.ReadString("Completion_Status"), "idle");

  movrana.Signal(SIGTERM);
  EXPECT_EQ(movrana.Wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(crashLog));
  std::string log = ReadWholeFile(environment.LogFolder() / "movrana.log");
  // The English entry beside the program was chosen at start: the banner is its translation.
  EXPECT_THAT(log, HasSubstr("********** Report session closed ***********"));
  EXPECT_THAT(log, HasSubstr("\tinfo\tOS : "));
  // Placement saved; on an empty store the panels stayed hidden and nothing marked them visible.
  apptest::Application();
  const QSize first = TFrm_MovranaMain::kFirstStartSize.boundedTo(
      QGuiApplication::primaryScreen()->availableGeometry().size() * 9 / 10);
  EXPECT_EQ(UserInt("Main_Width"), first.width());
  EXPECT_EQ(UserInt("Main_Height"), first.height());
  EXPECT_EQ(UserInt("Dkp_Log_Visible"), std::nullopt);
  TRegistryKey user(TRegistryScope::User);
  ASSERT_TRUE(user.OpenKeyReadOnly("Software\\ORV\\Movrana"));
  EXPECT_EQ(user.ReadString("Dkp_Log_CurrentDock"), "MdBottom");
  EXPECT_EQ(user.ReadString("Dkp_Info_CurrentDock"), "Mdright");
}

// On an empty store the preview filter is the library beside the program; a program without that
// library says so, and what to run, and leaves the store as it was.
TEST(MovranaProcess, PreviewFilterBesideTheProgramWithAnEmptyStore) {
  namespace fs = std::filesystem;
  apptest::TPrivateEnvironment environment;
  ASSERT_EQ(UnregisterInprocServer(CLSID_PushPreview), S_OK);
  const fs::path alone = environment.Root() / "alone";
  fs::create_directories(alone);
  for (const char* file : {"movrana", "liborv_kro.so"}) fs::copy_file(testsupport::BinaryDir() / file, alone / file);
  struct TCase {
    fs::path Folder;
    bool LibraryBeside;
  };
  for (const TCase& c : {TCase{testsupport::BinaryDir(), true}, TCase{alone, false}}) {
    SCOPED_TRACE(c.Folder.string());
    fs::remove(environment.LogFolder() / "movrana.log");
    TMovranaProcess movrana({}, c.Folder);
    ASSERT_TRUE(WaitForText(environment.LogFolder() / "movrana_crash.log", "OS : "));
    movrana.Signal(SIGTERM);
    EXPECT_EQ(movrana.Wait(), 0);
    const std::string log = ReadWholeFile(environment.LogFolder() / "movrana.log");
    const int expected = c.LibraryBeside ? 0 : 1;
    EXPECT_EQ(Count(log, "\twarning\tDirectX preview is not available (filter not installed)."), expected) << log;
    const std::string command =
        "\"" + (c.Folder / "orv_regsvr").string() + "\" \"" + (c.Folder / kPushPreviewLibrary).string() + "\"";
    EXPECT_EQ(Count(log, "\tinfo\tTo turn the preview on, register its filter: " + command), expected) << log;
  }
  EXPECT_FALSE(TRegistryKey(TRegistryScope::Machine).KeyExists(ClassKey(CLSID_PushPreview)));
}

// Without a display the program says so in one line and ends with 1; without HOME it takes the
// user's home from the password database, like every path it makes.
TEST(MovranaProcess, StartsWithoutDisplayOrHome) {
  apptest::TPrivateEnvironment environment;
  const std::string program = (testsupport::BinaryDir() / "movrana").string();
  testsupport::TCommandResult noDisplay =
      testsupport::RunCommand({"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM", program});
  EXPECT_EQ(noDisplay.exitCode, 1);
  EXPECT_EQ(Count(noDisplay.output, "\n"), 1) << noDisplay.output;
  EXPECT_THAT(noDisplay.output, HasSubstr("QT_QPA_PLATFORM=offscreen"));

  // The working folder's default follows the home folder: with HOME unset, nothing at "/Documents".
  testsupport::TCommandResult noHome = testsupport::RunCommand(
      {"env", "-u", "HOME", "-u", "XDG_DOCUMENTS_DIR", "timeout", "20", program, "-file", "/nowhere/clip.avi", "-auto",
       "TRUE", "-close"});
  EXPECT_EQ(noHome.exitCode, 1) << noHome.output;  // a closing run whose job failed says so
  const std::string log = ReadWholeFile(environment.LogFolder() / "movrana.log");
  EXPECT_THAT(log, HasSubstr("Nothing to convert"));
  EXPECT_FALSE(std::filesystem::exists("/Documents/Movrana"));
}

TEST(MovranaProcess, AnUnusableRuntimeFolderEndsTheStartWithAnError) {
  apptest::TPrivateEnvironment environment;
  const auto run = testsupport::RunCommand({"env", "XDG_RUNTIME_DIR=/proc/self", "timeout", "20",
                                            (testsupport::BinaryDir() / "movrana").string(), "-file", "/nowhere/clip.avi",
                                            "-auto", "TRUE", "-close"});
  EXPECT_EQ(run.exitCode, 1) << run.output;
  EXPECT_THAT(run.output, HasSubstr("movrana: the instance slots cannot be made in /proc/self/movrana ("));
  EXPECT_THAT(run.output, Not(HasSubstr("instances of Movrana are running")));
}

TEST(MovranaProcess, InstancesTakeSlotsAndAFifthStartEnds) {
  apptest::TPrivateEnvironment environment;
  const auto folder = environment.LogFolder();
  std::vector<std::unique_ptr<TMovranaProcess>> running;
  const char* names[] = {"movrana_crash.log", "movrana_crash_1.log", "movrana_crash_2.log", "movrana_crash_3.log"};
  for (const char* name : names) {
    running.push_back(std::make_unique<TMovranaProcess>());
    ASSERT_TRUE(WaitForText(folder / name, "OS : ")) << name;
  }
  auto fifth = testsupport::RunCommand({(testsupport::BinaryDir() / "movrana").string()});
  EXPECT_EQ(fifth.exitCode, 0);
  EXPECT_THAT(fifth.output, HasSubstr("4 instances of Movrana are running"));

  // A killed instance leaves its crash log; the next start takes the free slot and keeps that log.
  running[1]->Signal(SIGKILL);
  running[1]->Wait();
  std::string crashed = ReadWholeFile(folder / "movrana_crash_1.log");
  running[1] = std::make_unique<TMovranaProcess>();
  ASSERT_TRUE(WaitForText(folder / "movrana_crash_1.prev.log", "OS : "));
  ASSERT_TRUE(WaitForText(folder / "movrana_crash_1.log", "OS : "));
  EXPECT_EQ(ReadWholeFile(folder / "movrana_crash_1.prev.log"), crashed);

  for (auto& process : running) process->Signal(SIGTERM);
  for (auto& process : running) EXPECT_EQ(process->Wait(), 0);
  for (const char* name : names) EXPECT_FALSE(std::filesystem::exists(folder / name)) << name;
  std::string log = ReadWholeFile(folder / "movrana.log");
  // Four instances and the fifth start (the instances write the banner of the language chosen at start).
  EXPECT_EQ(Count(log, "Report session closed"), 5);
  EXPECT_THAT(log, HasSubstr("4 instances of Movrana are running"));
}

namespace {

// Sets an environment variable for the scope and gives it back its value afterwards.
class TEnvironmentValue {
public:
  TEnvironmentValue(const char* name, const std::string& value) : m_name(name) {
    if (const char* old = std::getenv(name)) m_old = old;
    setenv(name, value.c_str(), 1);
  }
  ~TEnvironmentValue() {
    if (m_old) setenv(m_name, m_old->c_str(), 1);
    else unsetenv(m_name);
  }

private:
  const char* m_name;
  std::optional<std::string> m_old;
};

pid_t Spawn(const std::vector<std::string>& arguments, const std::string& display) {
  std::vector<std::string> copy = arguments;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (!display.empty()) setenv("DISPLAY", display.c_str(), 1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// A desktop of the test's own: Xvfb on a display number it picks itself, with openbox managing its
// windows, so that every window gets a frame with a title bar.
class TManagedDesktop {
public:
  explicit TManagedDesktop(const std::filesystem::path& folder) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return;
    m_server = Spawn({"Xvfb", "-displayfd", std::to_string(pipeFds[1]), "-screen", "0", "1280x1024x24", "-nolisten",
                      "tcp"}, {});
    close(pipeFds[1]);
    std::string number = ReadLine(pipeFds[0]);
    close(pipeFds[0]);
    if (number.empty()) return;
    m_display = ":" + number;
    // openbox runs its start command once it manages the screen.
    const std::filesystem::path started = folder / "window-manager-started";
    m_manager = Spawn({"openbox", "--startup", "touch " + started.string()}, m_display);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(started) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    m_ready = std::filesystem::exists(started);
  }
  ~TManagedDesktop() {
    for (pid_t pid : {m_manager, m_server}) {
      if (pid <= 0) continue;
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
  bool Ready() const { return m_ready; }
  const std::string& Display() const { return m_display; }

private:
  // The display number Xvfb writes once it accepts connections.
  static std::string ReadLine(int fd) {
    std::string line;
    char c;
    while (line.size() < 16) {
      pollfd waiting{fd, POLLIN, 0};
      if (poll(&waiting, 1, 20000) <= 0 || read(fd, &c, 1) != 1 || c == '\n') break;
      line += c;
    }
    return line;
  }

  pid_t m_server = -1;
  pid_t m_manager = -1;
  std::string m_display;
  bool m_ready = false;
};

}  // namespace

// A window manager frames the window and may place it by its client area: the window closed at a place
// opens there again, normal or maximised, start after start.
TEST(MovranaProcess, TheWindowOpensWhereItWasClosedUnderAWindowManager) {
  if (!testsupport::ToolAvailable("Xvfb") || !testsupport::ToolAvailable("openbox"))
    GTEST_SKIP() << "needs Xvfb and openbox";
  apptest::TPrivateEnvironment environment;
  TManagedDesktop desktop(environment.Root());
  ASSERT_TRUE(desktop.Ready()) << "Xvfb with openbox did not start";
  TEnvironmentValue display("DISPLAY", desktop.Display());
  TEnvironmentValue platform("QT_QPA_PLATFORM", "xcb");
  const auto crashLog = environment.LogFolder() / "movrana_crash.log";
  for (int maximized : {0, 1}) {
    SCOPED_TRACE(maximized ? "maximised" : "normal");
    {
      TRegistryKey user(TRegistryScope::User);
      ASSERT_TRUE(user.OpenKey("Software\\ORV\\Movrana", true));
      for (const auto& [name, value] : {std::pair<const char*, int32_t>{"Main_Left", 316}, {"Main_Top", 309},
                                        {"Main_Width", 640}, {"Main_Height", 480}, {"Main_Maximized", maximized}})
        user.WriteInteger(name, value);
    }
    for (int start = 1; start <= 2; ++start) {
      SCOPED_TRACE(start);
      std::filesystem::remove(crashLog);
      TMovranaProcess movrana;
      ASSERT_TRUE(WaitForText(crashLog, "OS : "));
      // Time for the window manager to frame the window, so that the frame's margins are known at close.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      movrana.Signal(SIGTERM);
      movrana.Wait();
      EXPECT_EQ(UserInt("Main_Left"), 316);
      EXPECT_EQ(UserInt("Main_Top"), 309);
      EXPECT_EQ(UserInt("Main_Width"), 640);
      EXPECT_EQ(UserInt("Main_Height"), 480);
      EXPECT_EQ(UserInt("Main_Maximized"), maximized);
    }
  }
}

namespace {

void MarkPanelsVisible() {
  TRegistryKey key(TRegistryScope::User);
  ASSERT_TRUE(key.OpenKey("Software\\ORV\\Movrana", true));
  for (const char* name : {"Dkp_Preview_Visible", "Dkp_Info_Visible", "Dkp_Log_Visible"}) key.WriteBool(name, true);
  key.WriteInteger("Main_Left", 20);
  key.WriteInteger("Main_Top", 20);
  key.WriteInteger("Main_Width", 900);
  key.WriteInteger("Main_Height", 620);
  key.WriteInteger("Dkp_Log_Height", 170);
  key.WriteInteger("Dkp_Info_Width", 260);
}

// Three short clips a user would add, and a file that is no video.
std::vector<std::string> MakeClips(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const char* name : {"a.avi", "b.avi", "c.avi"}) {
    names.push_back((folder / name).string());
    testsupport::GenerateWithFfmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=2", "-f", "lavfi", "-i",
                                     "sine=frequency=440:duration=2", "-c:v", "mpeg4", "-c:a", "mp3", names.back()});
  }
  std::ofstream(folder / "notes.avi") << "not a video";
  names.push_back((folder / "notes.avi").string());
  return names;
}

}  // namespace

// Run under Xvfb with MOVRANA_SCREENSHOT=<file.png> and QT_QPA_PLATFORM=xcb: starts the program with
// three clips and a file that is no video, its three panels marked visible, and grabs the screen.
TEST(MovranaProcess, Screenshot) {
  const char* target = std::getenv("MOVRANA_SCREENSHOT");
  if (target == nullptr) GTEST_SKIP() << "set MOVRANA_SCREENSHOT to take a screenshot under Xvfb";
  apptest::Application();
  apptest::TPrivateEnvironment environment;
  MarkPanelsVisible();
  TMovranaProcess movrana(MakeClips(environment.Root()));
  ASSERT_TRUE(WaitForText(environment.LogFolder() / "movrana_crash.log", "notes.avi"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  QPixmap screen = QGuiApplication::primaryScreen()->grabWindow(0);
  EXPECT_TRUE(screen.save(target));
  movrana.Signal(SIGTERM);
  EXPECT_EQ(movrana.Wait(), 0);
}

// The same start in this process, so that a click can select the first title and a key expand it:
// grabbed into <file>-expanded.png.
TEST(MovranaProcess, ScreenshotTitleExpanded) {
  const char* target = std::getenv("MOVRANA_SCREENSHOT");
  if (target == nullptr) GTEST_SKIP() << "set MOVRANA_SCREENSHOT to take a screenshot under Xvfb";
  apptest::Application();
  apptest::TPrivateEnvironment environment;
  MarkPanelsVisible();
  TShellServices services = DefaultShellServices();
  apptest::TPromptLog prompts;
  services.Prompts = std::make_unique<apptest::TFakePrompts>(prompts);
  TFrm_MovranaMain::TStartup startup;
  startup.Arguments = MakeClips(environment.Root());
  startup.ProgramFolder = environment.Root().string();
  startup.LogFolder = environment.LogFolder();
  TFrm_MovranaMain window(startup, std::move(services));
  window.show();
  QAbstractItemModel* model = window.TVSegments->model();
  ASSERT_TRUE(apptest::SpinUntil([&] { return model->rowCount() == 4 && !prompts.Messages.empty(); }, 20000));
  EXPECT_THAT(prompts.Messages.front(), HasSubstr("At least one file can't be converted."));
  const QModelIndex first = model->index(1, 0);
  const QRect row = window.TVSegments->visualRect(first);
  QTest::mouseClick(window.TVSegments->viewport(), Qt::LeftButton, Qt::NoModifier, row.center());
  QTest::keyClick(window.TVSegments, Qt::Key_Plus);
  window.TVSegments->expand(model->index(4, 0, first));
  ASSERT_TRUE(apptest::SpinUntil([&] {
    auto* type = window.findChild<QLabel*>("lbInputFiletype");
    return window.TVSegments->isExpanded(first) && type->text().startsWith("Input file type");
  }));
  QCoreApplication::processEvents();
  std::string name = target;
  name.insert(name.size() - std::filesystem::path(name).extension().string().size(), "-expanded");
  EXPECT_TRUE(window.grab().save(QString::fromStdString(name)));
  window.CloseConfirmed();
}

namespace {

// The French pack a translator makes from the English one: the same records, a French identity and
// header, and a few texts translated (key 21h for a caption, 22h/32h for a hint).
void MakeFrenchPack(const std::filesystem::path& english, const std::filesystem::path& french) {
  const std::map<std::string, std::pair<int32_t, std::string>> captions = {
      {"Frm_Options", {0x21, "Options (fr)"}},
      {"Frm_Options.Pg_General", {0x21, "G\xE9n\xE9ral"}},
      {"Frm_Options.Gen_FlipPreview", {0x21, "Retourner l'aper\xE7u"}},
      {"Frm_Options.Gen_CheckForUpdate", {0x21, "Rechercher les mises \xE0 jour"}},
      {"Frm_Options.LbTheme", {0x21, "Th\xE8me"}},
      {"Frm_Options.BtCancel", {0x21, "Annuler"}},
      {"Frm_Options.BtReset", {0x21, "Valeurs par d\xE9" "faut"}},
      {"Frm_AddChapter", {0x21, "Chapitre"}},
      {"Frm_CheckMedia.ck_DeleteFolder", {0x21, "Supprimer le dossier"}}};
  const std::map<std::string, std::pair<int32_t, std::string>> hints = {
      {"Frm_Options.Gen_FlipPreview", {0x22, "L'image est retourn\xE9" "e"}},
      {"Frm_Options.Burn_Prefer_SAO_Mode", {0x32, "Cochez si les gravures DVD-R \xE9" "chouent"}}};
  TStorefile in(TLangList::kSignature, english.string());
  in.SetReadOnly(true);
  ASSERT_TRUE(in.Open());
  TStorefile out(TLangList::kSignature, french.string());
  ASSERT_TRUE(out.Open());
  std::vector<std::pair<int32_t, std::string>> records;
  while (!in.Eof()) {
    std::string payload;
    const int32_t key = in.ReadString(payload, true);
    records.emplace_back(key, payload);
  }
  records[0].second = std::string("\x0C\x04\x04\x00", 4);  // 040Ch, revision 4
  records[1].second = records[2].second = "Fran\xE7" "ais";
  records[3].second = "French (Standard)";
  for (size_t i = 14; i + 4 < records.size(); i += 5) {
    const std::string& path = records[i].second;
    if (auto c = captions.find(path); c != captions.end()) records[i + 2] = c->second;
    if (auto h = hints.find(path); h != hints.end()) records[i + 3] = h->second;
    if (path == "Frm_MovranaMain.Ts") {
      // The main window's run-time texts: two of its lines translated, the others as they are.
      QStringList lines = QString::fromLatin1(records[i + 4].second).split("\r\n");
      lines.replace(lines.indexOf("My DVD"), "Mon DVD");
      lines.replace(lines.indexOf("warning"), "avertissement");
      records[i + 4] = {0x23, lines.join("\r\n").toLatin1().toStdString()};
    }
  }
  for (const auto& [key, payload] : records) out.AppendString(key, payload);
}

}  // namespace

// A new user: the program, in a folder of its own as the build leaves it (with its engine library and
// its "lang" folder holding the English entry), started with -co from an empty folder writes
// lang/Movrana_ORIGINAL.SPK beside itself; a French pack made from it and chosen on the Language page
// translates the options at once and after a restart, and the English entry brings English back.
TEST(MovranaProcess, EnglishPackFromAnEmptyFolderAndAFrenchPackMadeFromIt) {
  apptest::Application();
  apptest::TPrivateEnvironment environment;
  namespace fs = std::filesystem;
  const fs::path folder = environment.Root() / "empty", program = environment.Root() / "program";
  fs::create_directories(folder);
  fs::create_directories(program / "lang");
  for (const char* file : {"movrana", "liborv_kro.so", "lang/Movrana_00000409.SPK"})
    fs::copy_file(testsupport::BinaryDir() / file, program / file);
  const auto previous = fs::current_path();
  fs::current_path(folder);
  {
    TMovranaProcess movrana({"-co"}, program);
    fs::current_path(previous);
    ASSERT_TRUE(WaitForText(environment.LogFolder() / "movrana_crash.log", "OS : "));
    movrana.Signal(SIGTERM);
    EXPECT_EQ(movrana.Wait(), 0);
  }
  EXPECT_FALSE(fs::exists(folder / "lang")) << "packs belong beside the program, not in the current folder";
  const auto english = program / "lang/Movrana_ORIGINAL.SPK";
  ASSERT_TRUE(std::filesystem::exists(english));
  EXPECT_EQ(ReadWholeFile(english).substr(0, 17), "ORV LANGUAGE FILE");
  // The independent reader walks the program's own pack to the same number of records.
  const auto python = testsupport::RunCommand(
      {"python3", (testsupport::SourceDir() / "tests/app/tools/spk_dump.py").string(), english.string()});
  EXPECT_EQ(python.exitCode, 0) << python.output;
  {
    TStorefile pack(TLangList::kSignature, english.string());
    pack.SetReadOnly(true);
    ASSERT_TRUE(pack.Open());
    EXPECT_THAT(python.output, ::testing::StartsWith("count " + std::to_string(pack.Count()) + "\n"));
    EXPECT_GT(pack.Count(), 100);
  }
  MakeFrenchPack(english, program / "lang/Movrana_0000040C.SPK");

  setenv("LC_ALL", "C", 1);
  auto start = [&] {
    TShellServices services;
    TFrm_MovranaMain::TStartup startup;
    startup.ProgramFolder = program.string();
    startup.LogFolder = environment.LogFolder();
    auto window = std::make_unique<TFrm_MovranaMain>(startup, std::move(services));
    window->AppEvtActivate();
    return window;
  };
  auto expectFrench = [](TFrm_Options& options) {
    EXPECT_EQ(options.windowTitle(), "Options (fr)");
    EXPECT_EQ(options.PgCtrl_settings->tabText(0), "Général");
    EXPECT_EQ(options.findChild<QCheckBox*>("Gen_FlipPreview")->text(), "Retourner l'aperçu");
    EXPECT_FALSE(ShowHint(options.findChild<QCheckBox*>("Gen_FlipPreview")));
    EXPECT_EQ(options.findChild<QCheckBox*>("Burn_Prefer_SAO_Mode")->toolTip(), "Cochez si les gravures DVD-R échouent");
    EXPECT_EQ(options.BtOk->text(), "OK") << "untranslated in the pack";
    // The main window's own steps after the switch.
    auto& window = *static_cast<TFrm_MovranaMain*>(options.parentWidget());
    EXPECT_EQ(window.Settings().Menu_Default_title, "Mon DVD");
    EXPECT_EQ(window.Translate("warning"), "avertissement");
    EXPECT_EQ(LogText(TLogText::Warning), "avertissement");
    // Dialogs made only when used take the language when they are made.
    TFrm_AddChapter chapter(&window);
    EXPECT_EQ(chapter.windowTitle(), "Chapitre");
    TFrm_CheckMedia burn(&window);
    EXPECT_EQ(burn.ck_DeleteFolder->text(), "Supprimer le dossier");
    EXPECT_EQ(burn.Ck_DontEject->text(), "Don't eject media at completion") << "untranslated in the pack";
  };
  {
    auto window = start();
    TFrm_Options& options = *window->Frm_Options;
    EXPECT_EQ(options.windowTitle(), "Options") << "the user's language is English";
    const std::string version = PackedVersionToText(ParseVersionString(ProgramFileVersion()));
    ASSERT_EQ(options.Language_Choice->Items->count(), 2);
    EXPECT_EQ(options.Language_Choice->Items->item(0)->text().toStdString(),
              "English [" + version + "] - English (United States)");
    EXPECT_EQ(options.Language_Choice->Items->item(1)->text().toStdString(), "Français [" + version + "] - French (Standard)");
    EXPECT_EQ(options.Language_Choice->Caption->text(), "  English");
    TFrm_AddChapter openDuringSwitch(window.get());
    options.Language_Choice->ClickEntry(1);
    expectFrench(options);
    EXPECT_EQ(openDuringSwitch.windowTitle(), "Chapitre");
    EXPECT_EQ(options.Language_Choice->Caption->text(), "  Français");
    EXPECT_EQ(UserInt("Lng_LangId"), 0x040C);
    if (const char* target = std::getenv("MOVRANA_SCREENSHOT")) {
      // Opened as the General options action opens it, grabbed, and closed.
      options.ShowModal = [target](TFrm_Options& dialog) {
        dialog.show();
        QTest::qWait(300);
        EXPECT_TRUE(dialog.grab().save(QString::fromUtf8(target) + "-options-fr.png"));
        dialog.PgCtrl_settings->setCurrentIndex(1);
        QTest::qWait(100);
        EXPECT_TRUE(dialog.grab().save(QString::fromUtf8(target) + "-language-fr.png"));
        dialog.hide();
        return int(QDialog::Rejected);
      };
      window->OpenOptions(0);
    }
  }
  auto restarted = start();
  expectFrench(*restarted->Frm_Options);
  // And back: the English entry gives every translated text its English again.
  TFrm_Options& options = *restarted->Frm_Options;
  options.Language_Choice->ClickEntry(0);
  EXPECT_EQ(options.windowTitle(), "Options");
  EXPECT_EQ(options.PgCtrl_settings->tabText(0), "General");
  EXPECT_EQ(options.findChild<QCheckBox*>("Gen_FlipPreview")->text(), "Flip preview");
  EXPECT_EQ(options.findChild<QCheckBox*>("Burn_Prefer_SAO_Mode")->toolTip(), "Check this if DVD-R burn fails very often");
  EXPECT_EQ(restarted->Translate("warning"), "warning");
  EXPECT_EQ(LogText(TLogText::Warning), "warning");
  EXPECT_EQ(UserInt("Lng_LangId"), 0x0409);
  restarted.reset();
  ResetLogTexts();
  unsetenv("LC_ALL");
}
