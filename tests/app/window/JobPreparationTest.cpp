#include "AppTestSupport.h"
#include "app/window/F_MovranaMain.h"
#include "app/window/F_ProjectActions.h"
#include "app/job/U_ConversionJob.h"
#include "app/project/U_ProjectFiles.h"
#include "Common/Various_utils.h"
#include "platform/TRegistryStore.h"
#include "support/JobSettings.h"

#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QAction>
#include <QMenu>
#include <QDropEvent>
#include <QMimeData>
#include <QTreeView>
#include <QUrl>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>

namespace {

namespace fs = std::filesystem;

// Answers the overwrite question after running `During`, as a modal box lets other events in.
class TQuestionPrompts : public IUserPrompts {
public:
  std::function<void()> During;
  bool Answer = true;
  int Questions = 0;
  bool AskYesNo(QWidget*, const std::string&, const std::string&, TIcon) override {
    ++Questions;
    if (During) During();
    return Answer;
  }
  void Show(QWidget*, const std::string&, const std::string&, TIcon) override {}
};

class TCountingConverter : public IConversionDriver {
public:
  int Starts = 0;
  bool FinishedWell = false;
  int PriorityNow = 5;
  std::vector<int> PrioritiesSet;
  bool StartJob(const TVideo_segments_collection&, const TConversionJobSettings& settings, std::string&) override {
    ++Starts;
    if (settings.OnSizesKnown) settings.OnSizesKnown(settings.CapacityBytes, 0, settings.CapacityBytes, 0);
    return true;
  }
  void Abort() override {}
  void SetPaused(bool) override {}
  bool Paused() const override { return false; }
  bool Success() const override { return FinishedWell; }
  void Reset() override {}
  void SetPriority(int priority) override { PrioritiesSet.push_back(PriorityNow = priority); }
  int Priority() const override { return PriorityNow; }
};

// The window makes its converter when it starts; `made` points at it from then on.
std::function<std::unique_ptr<IConversionDriver>()> CountingConverters(TCountingConverter*& made) {
  return [&made] {
    auto converter = std::make_unique<TCountingConverter>();
    made = converter.get();
    return std::unique_ptr<IConversionDriver>(std::move(converter));
  };
}

// Every box as caption and text; questions get `Answer`.
class TRecordingPrompts : public IUserPrompts {
public:
  std::vector<std::pair<std::string, std::string>> Asked, Shown;
  bool Answer = false;
  bool AskYesNo(QWidget*, const std::string& caption, const std::string& text, TIcon) override {
    Asked.emplace_back(caption, text);
    return Answer;
  }
  void Show(QWidget*, const std::string& caption, const std::string& text, TIcon) override {
    Shown.emplace_back(caption, text);
  }
};

std::optional<std::string> JobState(const char* name) {
  TRegistryKey key(TRegistryScope::Machine);
  if (!key.OpenKeyReadOnly("Software\\ORV\\Movrana")) return std::nullopt;
  return key.ReadString(name);
}

// The log's texts from the last `first` on, oldest first.
std::vector<std::string> LogFrom(TLog& log, const std::string& first) {
  std::vector<std::string> texts;
  for (int i = log.Count() - 1; i >= 0; --i) texts.push_back(log.Entry(i).Text());
  if (log.Count() > 1 && log.Entry(0).Index() < log.Entry(1).Index()) std::reverse(texts.begin(), texts.end());
  auto at = std::find(texts.rbegin(), texts.rend(), first);
  return std::vector<std::string>(at == texts.rend() ? texts.end() : std::prev(at.base()), texts.end());
}

bool LogHas(TLog& log, const std::string& text) {
  for (int i = 0; i < log.Count(); ++i)
    if (log.Entry(i).Text() == text) return true;
  return false;
}

// A drop on the tree's empty space, below its rows.
void Drop(TFrm_MovranaMain& window, const fs::path& file) {
  QMimeData data;
  data.setUrls({QUrl::fromLocalFile(QString::fromStdString(file.string()))});
  QAbstractItemModel* model = window.TVSegments->model();
  const QPoint below(5, window.TVSegments->visualRect(model->index(model->rowCount() - 1, 0)).bottom() + 5);
  QDragEnterEvent enter(below, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(window.TVSegments->viewport(), &enter);
  QDropEvent drop(QPointF(below), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(window.TVSegments->viewport(), &drop);
}

// While Build DVD asks whether to overwrite the DVD folder, another start forwards its command line,
// a file is dropped and Build DVD is pressed again: the project stays as it is, the job starts once,
// and the files that arrived are added only when the job did not start.
TEST(JobPreparation, FilesArrivingDuringTheOverwriteQuestionWait) {
  apptest::Application();
  apptest::TPrivateEnvironment environment;
  testsupport::TTempDir dir;
  fs::create_directories(dir / "src");
  for (const char* name : {"a.avi", "b.avi", "c.avi"})
    testsupport::GenerateWithFfmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=1", "-c:v", "mpeg4",
                                     (dir / "src" / name).string()});
  const fs::path dvdFolder = dir / "work" / conversionjob::DvdNameFromSource((dir / "src" / "a.avi").string());

  struct TCase {
    bool answer;
    int starts, titlesAfter;
    bool droppedLogged;
  } cases[] = {{true, 1, 1, true}, {false, 0, 3, false}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.answer ? "overwrite" : "keep the folder");
    TShellServices services;
    auto prompts = std::make_unique<TQuestionPrompts>();
    TQuestionPrompts& question = *prompts;
    services.Prompts = std::move(prompts);
    auto actions = std::make_unique<TProjectActions>();
    TProjectFiles& files = *actions->Files();
    services.ProjectFiles = std::move(actions);
    TCountingConverter* converter = nullptr;
    services.CreateConversionDriver = CountingConverters(converter);
    TFrm_MovranaMain::TStartup startup;
    startup.ProgramFolder = environment.Root().string();
    startup.LogFolder = environment.LogFolder();
    TFrm_MovranaMain window(startup, std::move(services));
    window.AppEvtActivate();
    ASSERT_NE(converter, nullptr);
    window.Settings().Gen_Workingfolder = (dir / "work").string();
    window.Settings().Enc_target_size = 330;

    std::vector<std::string> first = {(dir / "src" / "a.avi").string()};
    bool autoFlag = false;
    files.AddPendingFiles(first, autoFlag);
    ASSERT_EQ(files.Project().Count(), 1);
    fs::create_directories(dvdFolder / "VIDEO_TS");
    std::ofstream(dvdFolder / "VIDEO_TS" / "old.txt") << "x";

    question.Answer = c.answer;
    question.During = [&] {
      window.AppInstancesCmdLineReceived({"-file", (dir / "src" / "b.avi").string()});
      Drop(window, dir / "src" / "c.avi");
      window.ActConvert->trigger();
      EXPECT_EQ(files.Project().Count(), 1);
      EXPECT_TRUE(window.Preparing());
    };
    window.ActConvert->trigger();

    EXPECT_EQ(question.Questions, 1);
    EXPECT_FALSE(window.Preparing());
    EXPECT_TRUE(LogHas(window.Log(), "Build DVD ignored: a job is being prepared"));
    EXPECT_EQ(converter->Starts, c.starts);
    EXPECT_EQ(files.Project().Count(), c.titlesAfter);
    EXPECT_EQ(LogHas(window.Log(), "Files that arrived while the job was prepared were dropped: a conversion is running"),
              c.droppedLogged);
    EXPECT_TRUE(window.PendingFiles().empty());
    EXPECT_EQ(fs::exists(dvdFolder / "VIDEO_TS" / "old.txt"), !c.answer);
  }
}

// Build DVD as a person meets it: an empty project opens the add dialog and the chosen file starts
// the job; a disk that is too small, an existing disc answered No and Yes; the log block and the
// priority of a job that starts.
TEST(JobPreparation, BuildDvdAsAPersonMeetsIt) {
  apptest::Application();
  apptest::TPrivateEnvironment environment;
  testsupport::TTempDir dir;
  fs::create_directories(dir / "src");
  const fs::path clip = dir / "src" / "clip.avi";
  testsupport::GenerateWithFfmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=1", "-c:v", "mpeg4",
                                   clip.string()});
  const fs::path work = dir / "work";
  const fs::path dvd = work / "clip";

  TShellServices services;
  auto prompts = std::make_unique<TRecordingPrompts>();
  TRecordingPrompts& boxes = *prompts;
  services.Prompts = std::move(prompts);
  auto actions = std::make_unique<TProjectActions>();
  TProjectActions& project = *actions;
  int dialogs = 0;
  std::vector<std::string> chosen;
  project.ChooseVideoFiles = [&](const std::string&, const std::string&) {
    ++dialogs;
    return chosen;
  };
  services.ProjectFiles = std::move(actions);
  TCountingConverter* converter = nullptr;
  services.CreateConversionDriver = CountingConverters(converter);
  TFrm_MovranaMain::TStartup startup;
  startup.ProgramFolder = environment.Root().string();
  startup.LogFolder = environment.LogFolder();
  TFrm_MovranaMain window(startup, std::move(services));
  window.AppEvtActivate();
  window.Settings().Gen_Workingfolder = work.string();

  // An empty project: the add dialog; cancelled, the auto flag goes; a file chosen starts the job.
  window.ActConvert->trigger();
  EXPECT_EQ(dialogs, 1);
  EXPECT_FALSE(window.AutoStart());
  EXPECT_EQ(converter->Starts, 0);

  // Not enough free space: the box, and the window and the job state stay idle.
  chosen = {clip.string()};
  window.Settings().Enc_target_size = 2000000000;
  window.ActConvert->trigger();
  EXPECT_EQ(dialogs, 2);
  EXPECT_EQ(converter->Starts, 0);
  ASSERT_EQ(boxes.Shown.size(), 1u);
  EXPECT_EQ(boxes.Shown[0].first, "Movrana");
  EXPECT_EQ(boxes.Shown[0].second, "There is not enough free space left on your drive " + conversionjob::MountPointOf(work.string()) +
                                       "\nMake sure this drive has at least " +
                                       ByteSizeToText(int64_t{2000000000} << 20) + " Free.");
  EXPECT_EQ(JobState("Completion_Status"), "idle");
  EXPECT_FALSE(fs::exists(dvd));

  // A former disc: the question; No leaves everything, Yes clears the folder.
  window.Settings().Enc_target_size = 330;
  fs::create_directories(dvd / "VIDEO_TS");
  std::ofstream(dvd / "VIDEO_TS" / "VIDEO_TS.IFO") << "old";
  std::ofstream(dvd / "notes.txt") << "mine";
  for (bool answer : {false, true}) {
    boxes.Answer = answer;
    boxes.Asked.clear();
    window.ActConvert->trigger();
    ASSERT_EQ(boxes.Asked.size(), 1u);
    EXPECT_EQ(boxes.Asked[0].first, "Overwriting folder");
    EXPECT_EQ(boxes.Asked[0].second, "The folder \"" + dvd.string() +
                                         "/\" does already exist.\nAll the content will be erased.\n"
                                         "Are you sure you want to continue?");
    EXPECT_EQ(fs::exists(dvd / "notes.txt"), !answer);
    EXPECT_EQ(fs::exists(dvd / "VIDEO_TS" / "VIDEO_TS.IFO"), !answer);
    EXPECT_EQ(converter->Starts, answer ? 1 : 0);
  }
  EXPECT_TRUE(fs::is_directory(dvd / "AUDIO_TS"));
  EXPECT_EQ(JobState("Dvd_Folder"), dvd.string() + "/");

  // The log block of the job that started, and the priority it runs at.
  const std::vector<std::string> expected = {
      "--------------Default burn settings begin--------------", "[X] Burn result to DVD", "[ ] Include originals",
      "[ ] Prefer SAO for DVD-R", "[ ] Don't eject after burn complete", "[X] Delete files after burn complete",
      "No default writer set", "--------------Default burn settings end--------------",
      "--------------Menu settings begin--------------", "[X] Menu", "[X] Auto start playback", "[X] Loop playback",
      "[X] Sequential playback", "--------------Menu settings end--------------",
      "--------------Encoding begin--------------", "Encoder quality: 50%", "[ ] Engine Log",
      "Project size " + ByteSizeToText(int64_t{330} << 20) + " (" + ByteSizeToText(0) + " audio - " + ByteSizeToText(int64_t{330} << 20) + " video)"};
  std::vector<std::string> logged = LogFrom(window.Log(), expected[0]);
  logged.resize(std::min(logged.size(), expected.size()));
  EXPECT_EQ(logged, expected);
  EXPECT_TRUE(window.PriorityActions[5]->isChecked());
  EXPECT_FALSE(window.MnuPriority->isEnabled());
  converter->OnStart();
  EXPECT_TRUE(window.MnuPriority->isEnabled());
  window.PriorityActions[1]->trigger();
  EXPECT_EQ(converter->PrioritiesSet, std::vector<int>{1});

  // The job's end names the folder it made, whatever the store holds.
  TRegistryKey state(TRegistryScope::Machine);
  ASSERT_TRUE(state.OpenKey("Software\\ORV\\Movrana", false));
  ASSERT_TRUE(state.WriteString("Dvd_Folder", "/somewhere/else/"));
  converter->FinishedWell = true;
  converter->OnFinish();
  EXPECT_TRUE(LogHas(window.Log(), "No disc-writing engine: the DVD folder " + dvd.string() + "/ is not burnt"));
  EXPECT_FALSE(window.MnuPriority->isEnabled());
}

// Two unattended jobs whose sources share a base name meet at one DVD folder: the second fails at
// once naming the folder and touches nothing of the first's; once the first ends, a job may start there.
TEST(JobPreparation, ASecondJobOnAFolderInUseFailsAndTouchesNothing) {
  apptest::Application();
  apptest::TPrivateEnvironment environment;
  testsupport::TTempDir dir;
  const fs::path work = dir / "work";
  const fs::path dvd = work / "clip";
  testsupport::WriteUnattendedJobSettings(work);
  struct TJobWindow {
    TCountingConverter* Converter = nullptr;
    std::unique_ptr<TFrm_MovranaMain> Window;
  };
  // `movrana -file SOURCE -auto TRUE -close`.
  auto startJob = [&](const fs::path& source) {
    fs::create_directories(source.parent_path());
    testsupport::GenerateWithFfmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=1", "-c:v", "mpeg4",
                                     source.string()});
    auto job = std::make_unique<TJobWindow>();
    TShellServices services;
    services.Prompts = std::make_unique<TRecordingPrompts>();
    services.ProjectFiles = std::make_unique<TProjectActions>();
    services.CreateConversionDriver = CountingConverters(job->Converter);
    TFrm_MovranaMain::TStartup startup;
    startup.ProgramFolder = environment.Root().string();
    startup.LogFolder = environment.LogFolder();
    startup.Arguments = {"-file", source.string(), "-auto", "TRUE", "-close"};
    job->Window = std::make_unique<TFrm_MovranaMain>(startup, std::move(services));
    job->Window->AppEvtActivate();
    return job;
  };
  const std::string refusal =
      "The DVD folder \"" + dvd.string() + "/\" is being written by another job; this job stops and changes nothing";

  auto first = startJob(dir / "a" / "clip.avi");
  ASSERT_TRUE(apptest::SpinUntil([&] { return first->Converter && first->Converter->Starts == 1; }, 30000));
  first->Converter->OnStart();
  fs::create_directories(dvd / "VIDEO_TS");
  std::ofstream(dvd / "VIDEO_TS" / "VTS_01_1.VOB") << "the first job's title";

  auto second = startJob(dir / "b" / "clip.avi");
  ASSERT_TRUE(apptest::SpinUntil([&] { return LogHas(second->Window->Log(), refusal); }, 30000));
  EXPECT_EQ(second->Converter->Starts, 0);
  EXPECT_EQ(JobState("Completion_Status"), "failed");
  EXPECT_EQ(testsupport::ReadWholeFile(dvd / "VIDEO_TS" / "VTS_01_1.VOB"), "the first job's title");

  // The first job ends: its lock file goes, nothing of the lock is inside the DVD folder, and the
  // next job may write there.
  first->Converter->FinishedWell = true;
  first->Converter->OnFinish();
  EXPECT_FALSE(fs::exists(conversionjob::TDvdFolderLock::LockFileFor(dvd.string())));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dvd)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, std::vector<std::string>({"AUDIO_TS", "VIDEO_TS"}));
  auto third = startJob(dir / "c" / "clip.avi");
  EXPECT_TRUE(apptest::SpinUntil([&] { return third->Converter && third->Converter->Starts == 1; }, 30000));
}

}  // namespace
