/*
 * Exercises the ways a project's files enter and leave the application through its window: shell
 * drops, the add dialog, and the save, new and load actions. The first two tests call the helper
 * functions directly, while the fixture builds a real main window and keeps a raw pointer to the
 * TProjectActions it hands over. Its Drop sends enter and drop events to the tree's viewport, so
 * the files travel the same event path as a user's drop. Lambdas stand in for the file choosers,
 * and each step of the last test builds on the project state left by the step before it.
 */
#include "AppTestSupport.h"
#include "ProjectTestSupport.h"
#include "IFO/subtitles/U_SubtitleMap.h"
#include "app/window/F_MovranaMain.h"
#include "app/window/F_ProjectActions.h"
#include "app/project/U_DragDrop.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QDropEvent>
#include <QFileDialog>
#include <QHeaderView>
#include <QLineEdit>
#include <QScreen>
#include <QMimeData>
#include <QTreeView>
#include <QUrl>

namespace {

namespace fs = std::filesystem;

TEST(ProjectActions, DropNamesAndDialogFilters) {
  QMimeData data;
  // The remote address in the middle is skipped and the accented, spaced path comes back decoded.
  // Results are appended, so the entry already in the vector survives.
  data.setUrls({QUrl::fromLocalFile("/videos/été 1.avi"), QUrl("https://example.org/x.avi"), QUrl::fromLocalFile("/b.srt")});
  std::vector<std::string> names = {"kept"};
  EXPECT_EQ(ReadShellDropNames(&data, names), 0);
  EXPECT_EQ(names, (std::vector<std::string>{"kept", "/videos/été 1.avi", "/b.srt"}));
  // Plain text is no file drop even when it looks like a path. The result is then -1 and the
  // vector is left as it was, which the final size of 3 confirms.
  QMimeData text;
  text.setText("/videos/a.avi");
  EXPECT_EQ(ReadShellDropNames(&text, names), -1);
  QMimeData remote;
  remote.setUrls({QUrl("https://example.org/x.avi")});
  EXPECT_EQ(ReadShellDropNames(&remote, names), -1);
  EXPECT_EQ(ReadShellDropNames(nullptr, names), -1);
  EXPECT_EQ(names.size(), 3u);

  TProjectFiles files;
  files.SetupFileFilters();
  const QStringList video = QtDialogFilter(files.VideoFilterString()).split(";;");
  // The combined filter comes first and "Any file" last, at index 10. The size is asserted because
  // the lines below index into the list.
  ASSERT_EQ(video.size(), 11);
  EXPECT_TRUE(video[0].startsWith("All supported files (*.3gp *.avi *.Divx ")) << video[0].toStdString();
  EXPECT_EQ(video[1], "Audio Video Interleave files (*.avi)");
  EXPECT_EQ(video[2], "Digital Video Recorder (*.dvr-ms *.tivo)");
  EXPECT_EQ(video[10], "Any file (*.*)");
  EXPECT_EQ(QtDialogFilter(files.SubtitleFilterString()),
            "All supported files (*.idx *.srt *.sub);;DVD Subtitle (*.sub);;DVD Subtitle (*.idx);;SubRip (*.srt);;Any file (*.*)");
}

// The add dialog opens in the nearest existing folder with an empty name box (a missing folder would
// be typed into it), wide enough for the size and type columns.
TEST(ProjectActions, AddDialogOpensInAnExistingFolderWithAnEmptyName) {
  apptest::Application();
  apptest::TPrivateEnvironment environment;
  testsupport::TTempDir dir;
  // "Documents" is not created in the temporary folder, so the dialog has to fall back to its
  // parent.
  auto dialog = MakeOpenFilesDialog(nullptr, "Select a multimedia file", (dir / "Documents").string(), "Video|*.avi");
  EXPECT_EQ(fs::path(dialog->directory().absolutePath().toStdString()), fs::canonical(dir.path()));
  // This object name, like "treeView" below, belongs to Qt's own dialog widget, so the lookups
  // depend on a non-native dialog.
  auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
  ASSERT_NE(name, nullptr);
  EXPECT_TRUE(name->text().isEmpty()) << name->text().toStdString();
  EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFiles);
  // The lower bound is 900 pixels or nine tenths of the screen, whichever is less: an 800 pixel
  // screen asks for 720.
  EXPECT_GE(dialog->width(), std::min(900, dialog->screen()->availableSize().width() * 9 / 10));
  auto* details = dialog->findChild<QTreeView*>("treeView");
  ASSERT_NE(details, nullptr);
  for (int column = 1; column < details->header()->count(); ++column)
    EXPECT_EQ(details->header()->sectionResizeMode(column), QHeaderView::ResizeToContents) << column;
}

class ProjectWindow : public ::testing::Test {
protected:
  ProjectWindow() {
    apptest::Application();
    TShellServices services;
    services.Prompts = std::make_unique<apptest::TFakePrompts>(prompts);
    auto actions = std::make_unique<TProjectActions>();
    // The raw pointer is taken before ownership moves into the services, and is valid only as long
    // as its new owner keeps the object.
    this->actions = actions.get();
    services.ProjectFiles = std::move(actions);
    TFrm_MovranaMain::TStartup startup;
    startup.ProgramFolder = environment.Root().string();
    startup.LogFolder = environment.LogFolder();
    window = std::make_unique<TFrm_MovranaMain>(startup, std::move(services));
  }

  void Drop(const std::vector<fs::path>& files) {
    QMimeData data;
    QList<QUrl> urls;
    for (const fs::path& file : files) urls << QUrl::fromLocalFile(QString::fromStdString(file.string()));
    data.setUrls(urls);
    QWidget* viewport = window->TVSegments->viewport();
    // The enter event goes first, as in a real drag, and its acceptance must mirror the converting
    // state. The drop is sent even after a refusal, so a test can check that it adds nothing.
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(viewport, &enter);
    EXPECT_EQ(enter.isAccepted(), !window->Converting());
    QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(viewport, &drop);
  }

  apptest::TPrivateEnvironment environment;
  apptest::TPromptLog prompts;
  TProjectActions* actions = nullptr;
  std::unique_ptr<TFrm_MovranaMain> window;
  testsupport::TTempDir dir;
};

TEST_F(ProjectWindow, DropSaveNewAndLoad) {
  testsupport::GenerateWithFfmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=1", "-c:v", "mpeg4",
                                   (dir / "clip.avi").string()});
  projecttest::WriteSrt(dir / "clip.srt");
  TProjectFiles& files = *actions->Files();
  ASSERT_NE(actions->ActSaveProject, nullptr);
  EXPECT_FALSE(actions->ActSaveProject->isEnabled());

  // Nothing is added while a conversion runs.
  window->SetConverting(true);
  Drop({dir / "clip.avi"});
  EXPECT_EQ(files.Project().Count(), 0);
  window->SetConverting(false);

  Drop({dir / "clip.avi", dir / "clip.srt"});
  ASSERT_EQ(files.Project().Count(), 1);
  EXPECT_EQ(files.Project().Items(0)->External_Subts.Count(), 1);  // attached as the film's own, not as a title
  EXPECT_TRUE(actions->ActSaveProject->isEnabled());
  // The settings' defaults reached the new title.
  EXPECT_EQ(files.Project().Items(0)->Streams.Items(0)->language, window->Settings().Aud_default_language);
  EXPECT_EQ(files.Menu().title, window->Settings().Menu_Default_title);
  // The subtitle's line length is the one its font gives.
  const TFontSpec& font = window->Settings().Stt_Default_Font;
  EXPECT_EQ(files.Project().Items(0)->External_Subts.Items(0)->line_break(),
            SubtitleLineCharCountFor(QString::fromStdString(font.Family), font.Size, false, false));

  std::string proposed;
  actions->ChooseProjectFile = [&](bool save, const std::string& name) {
    // Records the name offered to the user. The save answer has no extension, so finding
    // saved.Movrana on disk shows that saving appends it.
    proposed = name;
    return save ? (dir / "saved").string() : (dir / "saved.Movrana").string();
  };
  actions->ActSaveProject->trigger();
  EXPECT_TRUE(fs::exists(dir / "saved.Movrana"));
  EXPECT_EQ(fs::path(proposed).filename(), "clip.Movrana");

  actions->ActNewProject->trigger();
  EXPECT_EQ(files.Project().Count(), 0);
  EXPECT_FALSE(actions->ActSaveProject->isEnabled());
  actions->ActLoadProject->trigger();
  EXPECT_EQ(fs::path(proposed).filename(), "New Project.Movrana");
  ASSERT_EQ(files.Project().Count(), 1);
  EXPECT_EQ(files.Project().GetProject_Name(), "saved");
  EXPECT_TRUE(actions->ActSaveProject->isEnabled());
  // The streamed part is evaluated only on failure, so front() is not called on an empty list.
  EXPECT_TRUE(prompts.Messages.empty()) << prompts.Messages.front();

  // Cancelling the add dialog clears the auto flag.
  window->AutoFlag() = true;
  // An empty list is what a cancelled dialog returns.
  actions->ChooseVideoFiles = [](const std::string&, const std::string&) { return std::vector<std::string>{}; };
  window->ActAddSegment->trigger();
  EXPECT_FALSE(window->AutoStart());
}

}  // namespace
