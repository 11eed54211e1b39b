#include "AppTestSupport.h"
#include "app/F_MovranaMain.h"
#include "app/F_ProjectActions.h"
#include "app/U_ConversionJob.h"
#include "app/U_ProjectFiles.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QDropEvent>
#include <QMimeData>
#include <QTreeView>
#include <QUrl>

#include <fstream>
#include <functional>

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
  bool StartJob(const TVideo_segments_collection&, const TConversionJobSettings&, std::string&) override {
    ++Starts;
    return true;
  }
  void Abort() override {}
  void SetPaused(bool) override {}
  bool Paused() const override { return false; }
  bool Success() const override { return false; }
  void Reset() override {}
};

bool LogHas(TLog& log, const std::string& text) {
  for (int i = 0; i < log.Count(); ++i)
    if (log.Entry(i).Text() == text) return true;
  return false;
}

void Drop(TFrm_MovranaMain& window, const fs::path& file) {
  QMimeData data;
  data.setUrls({QUrl::fromLocalFile(QString::fromStdString(file.string()))});
  QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(window.TVSegments->viewport(), &enter);
  QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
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
    services.CreateConversionDriver = [&converter] {
      auto made = std::make_unique<TCountingConverter>();
      converter = made.get();
      return std::unique_ptr<IConversionDriver>(std::move(made));
    };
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

}  // namespace
