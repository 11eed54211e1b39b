// The project tree (nodes, captions, check boxes, moves), the actions on its selection, the
// project summary and the information panel.

#include "AppTestSupport.h"
#include "ProjectTestSupport.h"
#include "app/window/F_MovranaMain.h"
#include "app/window/F_ProjectActions.h"
#include "app/project/U_ProjectSummary.h"
#include "app/window/U_ProjectTree.h"
#include "app/widgets/U_ConvertButton.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QAction>
#include <QApplication>
#include <QDockWidget>
#include <QDropEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QScrollArea>
#include <QScrollBar>
#include <QStatusBar>
#include <QTest>
#include <QToolButton>
#include <QTreeView>

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Title durations count in microseconds, whereas chapter starts count in milliseconds: a chapter
// at 600000 is shown as 10:00.
constexpr int64_t kSecond = 1'000'000;

// Warnings of the model tester fail the test that caused them.
std::vector<std::string> g_modelWarnings;
// Qt takes a plain function pointer as its message handler, so the texts go to a global rather
// than to a capture. Debug and info messages are dropped, and everything more severe is kept.
void CollectWarnings(QtMsgType type, const QMessageLogContext&, const QString& text) {
  if (type != QtDebugMsg && type != QtInfoMsg) g_modelWarnings.push_back(text.toStdString());
}

// The member order matters, because tests fill this by position: {"film", 60 * kSecond, 3} gives
// three audio streams at the default 25 frames per second.
struct TTitleSetup {
  std::string Name;
  int64_t Duration = 60 * kSecond;
  int AudioStreams = 1;
  float FrameRate = 25.0f;
};

// A title over a small real file (the project file keeps its size), with one video stream and
// `AudioStreams` audio streams.
TVideoSegmentstorage& AddTitle(TProjectFiles& files, const fs::path& folder, const TTitleSetup& setup) {
  const fs::path source = folder / (setup.Name + ".avi");
  projecttest::WriteSizedFile(source, 100);
  TVideoSegmentstorage& title = files.Project().Add();
  title.friendly_name = setup.Name;
  TAvFileCluster& group = title.FileSet.Add();
  group.Cluster.AddFile(source.string(), -1);
  // The source is just 100 bytes of filler, so duration, rate and format are set by hand instead
  // of being read from it.
  group.duration_from_user = setup.Duration;
  group.FrameRate = setup.FrameRate;
  group.AspectRatio = 16.0f / 9.0f;
  group.FormatName = "avi";
  Tsegment_stream& video = title.Streams.Add();
  video.description = "Video: mpeg4, yuv420p, 720x400";
  video.stream_type = EStreamType::ST_VIDEO;
  for (int a = 0; a < setup.AudioStreams; ++a) {
    Tsegment_stream& audio = title.Streams.Add();
    // The first audio stream gets index 1 and "en", and further ones get "fr". The offset of 40000
    // is what captions show as 40 ms, while the delay of 500 does not appear in them.
    audio.stream_index = a + 1;
    audio.language = a == 0 ? "en" : "fr";
    audio.description = "Audio: mp3, 48000 Hz, stereo";
    audio.stream_type = EStreamType::ST_AUDIO;
    audio.Pts_Offset = 40000;
    audio.delay = 500;
  }
  // Comes after the streams are filled in, because the count change can make a listening model
  // build its nodes from the title at once.
  files.SyncRootCount();
  return title;
}

std::vector<std::string> TitleNames(const TVideo_segments_collection& project) {
  std::vector<std::string> names;
  for (int t = 0; t < project.Count(); ++t) names.push_back(project.Items(t)->friendly_name);
  return names;
}

std::string Text(const QAbstractItemModel& model, const QModelIndex& index) { return model.data(index).toString().toStdString(); }

// Every node points into the project as it is now; the collections point at their category nodes.
void ExpectNoStalePointer(TProjectTreeModel& model, TProjectFiles& files, const QModelIndex& parent = {}) {
  // Walks the tree depth first. The function returns void because ASSERT macros need that, and a
  // failed one leaves just the current level of the recursion.
  for (int row = 0; row < model.rowCount(parent); ++row) {
    const QModelIndex index = model.index(row, 0, parent);
    const TTreeNode* node = model.Node(index);
    ASSERT_NE(node, nullptr);
    if (node->Title) {
      // Looks the pointer up in the project instead of following it first, so a node left over
      // from a removed title is reported before its members are read.
      ASSERT_GE(files.Project().IndexOf(node->Title), 0) << Text(model, index);
      if (node->Kind == TTreeNodeKind::SubtitleCategory) {
        EXPECT_EQ(node->Title->External_Subts.Node, node);
      }
      if (node->Kind == TTreeNodeKind::ChapterCategory) {
        EXPECT_EQ(node->Title->Chapters.Node, node);
      }
    }
    if (node->Subtitle) {
      // Relies on a subtitle node also carrying the title that owns the subtitle.
      EXPECT_GE(node->Title->External_Subts.IndexOf(node->Subtitle), 0);
    }
    ExpectNoStalePointer(model, files, index);
  }
}

// A model over a project of its own, wired as the main window wires it.
class TreeModel : public ::testing::Test {
protected:
  TreeModel() {
    apptest::Application();
    files.SetupFileFilters();
    // The callbacks are set in the constructor body, when the model already exists. They let a
    // test change the project and find the tree updated without calling the model itself.
    files.OnRootCountChanged = [this](int) { model.Sync(); };
    files.OnSubtitlesChanged = [this](TVideoSegmentstorage& title) { model.SyncTitle(title); };
  }
  // Follows one row number per level. The menu is root row 0, so the titles start at 1: {2, 1, 0,
  // 1} is the second title, its subtitle category, the first file there and that file's second
  // stream.
  QModelIndex At(std::initializer_list<int> path) const {
    QModelIndex index;
    for (int row : path) index = model.index(row, 0, index);
    return index;
  }
  std::string Caption(std::initializer_list<int> path) const { return Text(model, At(path)); }

  testsupport::TTempDir dir;
  TProjectFiles files;
  // Declared after the files it refers to, so it is destroyed before them.
  TProjectTreeModel model{files};
};

TEST_F(TreeModel, StaysConsistentThroughAddsRemovesMovesChecksAndALoad) {
  g_modelWarnings.clear();
  // The previous handler is kept so that it can be put back at the end, since the handler is
  // shared by the whole process.
  const QtMessageHandler previous = qInstallMessageHandler(CollectWarnings);
  {
    // Warning mode reports a broken model rule as a message instead of ending the process. The
    // enclosing block destroys the tester while the collecting handler is still installed.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Warning);
    for (const char* name : {"alpha", "beta", "gamma"}) AddTitle(files, dir.path(), {name});
    projecttest::WriteSrt(dir / "alpha.srt");
    projecttest::WriteVobSub(dir / "beta.sub");
    ASSERT_TRUE(files.AttachSubtitleFile(*files.Project().Items(0), (dir / "alpha.srt").string()));
    ASSERT_TRUE(files.AttachSubtitleFile(*files.Project().Items(1), (dir / "beta.sub").string()));
    files.Project().Items(1)->Chapters.AddChapterAt(600000);
    // The earlier chapter is added second, so the captions below also prove that the tree sorts
    // chapters by start time.
    files.Project().Items(1)->Chapters.AddChapterAt(300000);
    // Adding chapters directly to the collection does not go through the two callbacks, so the
    // tree has to be told.
    model.SyncTitle(*files.Project().Items(1));

    // Checks: an audio stream and a VobSub stream.
    EXPECT_TRUE(model.setData(At({1, 0, 0}), Qt::Unchecked, Qt::CheckStateRole));
    EXPECT_TRUE(files.Project().Items(0)->AudioStream(0)->discard);
    EXPECT_TRUE(model.setData(At({2, 1, 0, 1}), Qt::Unchecked, Qt::CheckStateRole));
    EXPECT_TRUE(files.Project().Items(1)->External_Subts.Items(0)->File().GetDiscardStream(1));

    // beta to the end, then gamma before alpha.
    ASSERT_TRUE(model.MoveRoot(2, 3, true));
    // The roots start as menu, alpha, beta, gamma. The first move gives alpha, gamma, beta, and
    // this one takes gamma from row 2 to before row 1. RebuildProjectInTreeOrder then puts the
    // project's titles into the order of the tree.
    ASSERT_TRUE(model.MoveRoot(2, 1, false));
    model.RebuildProjectInTreeOrder();
    EXPECT_THAT(TitleNames(files.Project()), ElementsAre("gamma", "alpha", "beta"));
    ExpectNoStalePointer(model, files);
    // What the titles carried came with them.
    EXPECT_EQ(Caption({3, 1, 0}), "[en, fr] beta");
    // beta is now root row 3, and its 300000 ms chapter comes first.
    EXPECT_EQ(Caption({3, 2, 0}), "#01 - 5:00");
    EXPECT_EQ(model.data(At({2, 0, 0}), Qt::CheckStateRole), Qt::Unchecked);
    EXPECT_EQ(model.data(At({3, 1, 0, 1}), Qt::CheckStateRole), Qt::Unchecked);
    EXPECT_EQ(files.Project().GetProject_Name(), "alpha");  // the name as read before the move became the stored one

    // The shown row decides which chapter goes. Removing the 5:00 entry leaves 10:00, which moves
    // up and is renumbered #01.
    model.DeleteChapter(At({3, 2, 0}));
    EXPECT_EQ(Caption({3, 2, 0}), "#01 - 10:00");
    model.DeleteSubtitle(At({3, 1, 0}));
    EXPECT_EQ(files.Project().Items(2)->External_Subts.Count(), 0);
    // The argument counts root rows, with the menu at 0, so 1 removes gamma, the first title.
    model.DeleteTitle(1);
    files.SyncRootCount();
    EXPECT_THAT(TitleNames(files.Project()), ElementsAre("alpha", "beta"));
    ExpectNoStalePointer(model, files);

    ASSERT_TRUE(files.SaveProject((dir / "saved").string()));
    EXPECT_TRUE(files.LoadProject((dir / "saved.Movrana").string()));
    // One menu node plus the two saved titles. NewProject below takes the menu node away as well,
    // leaving no rows.
    EXPECT_EQ(model.rowCount(), 3);
    ExpectNoStalePointer(model, files);
    files.NewProject();
    EXPECT_EQ(model.rowCount(), 0);
  }
  // Restored before the check, so the normal handler is back even when the expectation fails.
  qInstallMessageHandler(previous);
  EXPECT_TRUE(g_modelWarnings.empty()) << g_modelWarnings.front();
}

TEST_F(TreeModel, Captions) {
  // 89 and 90 seconds sit on either side of the rounding limit: 89 s is shown as 1 minute and 90 s
  // as 2.
  AddTitle(files, dir.path(), {"one", 89 * kSecond, 1, 23.976f});
  TVideoSegmentstorage& two = AddTitle(files, dir.path(), {"two", 90 * kSecond, 2, 25.0f});
  projecttest::WriteSrt(dir / "two.srt");
  projecttest::WriteVobSub(dir / "two.sub");
  ASSERT_TRUE(files.AttachSubtitleFile(two, (dir / "two.srt").string()));
  // The last start is 4505000 ms and is shown as 75:05, because chapter captions let the minutes
  // run past 59 instead of adding hours.
  for (int64_t start : {60000, 120000, (75 * 60 + 5) * 1000}) two.Chapters.AddChapterAt(start);
  model.SyncTitle(two);

  // Each case pairs a row path with the full caption expected there. Under a title the rows are
  // audio, subtitles, chapters, menu text and the information node, in that order.
  const struct {
    std::initializer_list<int> Path;
    const char* Caption;
  } cases[] = {
      {{0}, "Menu - \"Menu\""},
      {{0, 1}, "Background : \"orv.jpg\""},
      {{0, 5}, "Title Font : Tahoma, size 24"},
      {{1}, "one - (~ 1 min.)"},
      {{2}, "two - (~ 2 min.)"},
      {{1, 0}, "Audio (1 stream)"},
      {{2, 0}, "Audio (2 streams)"},
      {{1, 1}, "Subtitle (0 stream)"},
      {{2, 1}, "Subtitle (1 stream)"},
      {{1, 2}, "Chapter (0 entry)"},
      {{2, 2}, "Chapter (3 entries)"},
      {{2, 2, 2}, "#03 - 75:05"},
      {{2, 3}, "Menu text: \"two\""},
      {{2, 0, 1}, "[fr] -  mp3, 48000 Hz, stereo"},
      {{2, 1, 0}, "[en] two"},
      {{2, 4, 2}, "Auto target: Pal 25 Fps, no pulldown required"},
      {{2, 4, 3}, "Duration: 00:01:30.000"},
      {{2, 4, 4}, "Aspect ratio: 1.7778 (16:9)"},
      {{2, 4, 5}, "Automatic size: WideScreen (16:9)"},
      {{2, 4, 6}, "Stream count: 3 (click once on a selected stream to change its Offset)"},
      {{2, 4, 8}, "#2 - Audio: mp3, 48000 Hz, stereo, Offset 40 ms"},
      {{1, 4, 1}, "Estimated Frame rate: 23.98"},
  };
  for (const auto& c : cases) EXPECT_EQ(Caption(c.Path), c.Caption);
  // The information node has seven fixed rows followed by one for each stream. Here these are one
  // video and two audio streams, which is why row 8 is stream #2.
  EXPECT_EQ(model.rowCount(At({2, 4})), 3 + 7);

  // Minutes are rounded to the nearest, but not below 1: an empty duration still gives 1. The
  // seconds are doubles so that 59.5 can be scaled to 59500000 before the cast.
  for (const auto& [seconds, minutes] : std::vector<std::pair<double, int>>{{59.5, 1}, {89, 1}, {90, 2}, {0, 1}})
    EXPECT_EQ(TitleMinutes(static_cast<int64_t>(seconds * kSecond)), minutes) << seconds;

  // Rates near a target need no pulldown, while 15 and an unknown rate of 0 both end in frame
  // duplication.
  const std::pair<double, const char*> targets[] = {
      {23.976, "Auto target: Ntsc 29.97 Fps, pulldown required"}, {25.0, "Auto target: Pal 25 Fps, no pulldown required"},
      {29.97, "Auto target: Ntsc 29.97 Fps, no pulldown required"}, {15.0, "Auto target: Ntsc 29.97 Fps, by Frame duplication"},
      {27.0, "Auto target: Pal 25 Fps, pulldown required"},          {0.0, "Auto target: Ntsc 29.97 Fps, by Frame duplication"},
  };
  for (const auto& [rate, line] : targets) EXPECT_EQ(AutoTargetLine(static_cast<float>(rate), files), line) << rate;

  // A VobSub pair shows a check box per stream; a SubRip file has no children.
  ASSERT_TRUE(files.AttachSubtitleFile(two, (dir / "two.sub").string()));
  // The number counts attached files, not the streams inside them: the SubRip file and the VobSub
  // pair give 2 although the pair alone holds two streams. OnSubtitlesChanged has already updated
  // the tree.
  EXPECT_EQ(Caption({2, 1}), "Subtitle (2 streams)");
  EXPECT_EQ(model.rowCount(At({2, 1, 0})), 0);
  ASSERT_EQ(model.rowCount(At({2, 1, 1})), 2);
  EXPECT_EQ(Caption({2, 1, 1}), "[en, fr] two");
  EXPECT_EQ(Caption({2, 1, 1, 1}), "[fr] Français subtitle track");
  for (int j = 0; j < 2; ++j) {
    EXPECT_EQ(model.data(At({2, 1, 1, j}), Qt::CheckStateRole), Qt::Checked);
    EXPECT_TRUE(model.flags(At({2, 1, 1, j})) & Qt::ItemIsUserCheckable);
  }
  // An invalid value, rather than Unchecked, is what makes a view draw no check box at all.
  EXPECT_FALSE(model.data(At({2, 1, 0}), Qt::CheckStateRole).isValid());

  // Images of the node kinds.
  const std::pair<std::vector<int>, int> images[] = {{{0}, 15}, {{1}, 1},     {{1, 0}, 6},  {{1, 1}, 5},
                                                               {{1, 2}, 8}, {{1, 3}, 17}, {{1, 4}, 9},  {{0, 1}, 16},
                                                               {{0, 6}, 18}, {{0, 2}, -1}, {{1, 0, 0}, -1}};
  // An image of -1 means that the node has none. The path is walked by hand because At takes an
  // initializer list, which cannot be made from a vector.
  for (const auto& [path, image] : images) {
    QModelIndex index;
    for (int row : path) index = model.index(row, 0, index);
    EXPECT_EQ(model.data(index, TProjectTreeModel::ImageIndexRole), image);
  }
}

TEST(ProjectSummary, CountDurationStatusAndDetails) {
  testsupport::TTempDir dir;
  TProjectFiles files;
  TProjectSummary empty = MakeProjectSummary(files.Project(), 0, files);
  EXPECT_EQ(empty.CountText, "Number of video segments: 0");
  // The summary text carries a doubled ampersand, whereas the window tests below read a single one
  // from the status label.
  EXPECT_EQ(empty.StatusText, "Drag && drop video files to the list or click the add button");

  AddTitle(files, dir.path(), {"hour", 3600 * kSecond});
  AddTitle(files, dir.path(), {"half", 1800 * kSecond});
  const TProjectSummary summary = MakeProjectSummary(files.Project(), files.RootCount(), files);
  EXPECT_EQ(summary.CountText, "Number of video segments: 2");
  EXPECT_EQ(summary.DurationText, "Duration: 01:30:00");
  // 2073600000 bytes divided by 1024 three times is 1.931, shown with two decimals.
  EXPECT_EQ(summary.StatusText, "2 video(s), ~ 01:30:00 - 1.93 Gb. on media");  // 384000 x 5400 bytes

  // With no title the type line turns into a prompt and the other lines are empty. Joining the
  // five strings checks them all in one comparison.
  const TFileDetails none = MakeFileDetails(nullptr, files);
  EXPECT_EQ(none.FileType, "Select a file to obtains details");
  EXPECT_EQ(none.Duration + none.StreamCount + none.AspectRatio + none.AutoAspectRatio + none.Streams, "");
  const TFileDetails details = MakeFileDetails(files.Project().Items(1), files);
  EXPECT_EQ(details.FileType, "Input file type: avi");
  EXPECT_EQ(details.Duration, "Duration: 00:30:00.000");
  EXPECT_EQ(details.StreamCount, "Stream count: 2");
  EXPECT_EQ(details.AspectRatio, "Aspect ratio: 1.7778 (16:9)");
  EXPECT_EQ(details.AutoAspectRatio, "Automatic size: WideScreen (16:9)");
  EXPECT_EQ(details.Streams, "Video: mpeg4, yuv420p, 720x400\nAudio: mp3, 48000 Hz, stereo");
}

// The main window with the project actions and the fake converter.
class ProjectTree : public ::testing::Test {
protected:
  ProjectTree() {
    apptest::Application();
    TShellServices services;
    services.Prompts = std::make_unique<apptest::TFakePrompts>(prompts);
    services.CodecLibraries = CreateLinkedCodecLibraries();
    // The driver is owned by whoever calls this, and the fixture keeps a raw pointer through which
    // tests send converter events. It remains null until a driver is first requested.
    services.CreateConversionDriver = [this] {
      auto fake = std::make_unique<apptest::TFakeConverter>();
      converter = fake.get();
      return std::unique_ptr<IConversionDriver>(std::move(fake));
    };
    auto owned = std::make_unique<TProjectActions>();
    actions = owned.get();
    services.ProjectFiles = std::move(owned);
    TFrm_MovranaMain::TStartup startup;
    startup.ProgramFolder = environment.Root().string();
    startup.LogFolder = environment.LogFolder();
    window = std::make_unique<TFrm_MovranaMain>(startup, std::move(services));
    window->resize(700, 600);
    window->show();
    // Waits for activation before the hooks below are set, so the recorded previews and menus
    // start with what the test itself causes.
    EXPECT_TRUE(apptest::SpinUntil([this] { return window->Activated(); }));
    actions->ShowPreview = [this](const TPreviewRequest& request) { previews.push_back(request.Mode); };
    // Records the menu instead of opening it, so no popup waits for a user.
    actions->ShowMenu = [this](QMenu* menu, const QPoint&) { menus.push_back(menu); };
    tree = window->TVSegments;
  }

  TProjectFiles& Files() { return *actions->Files(); }
  TProjectTreeModel& Model() { return actions->Model(); }
  void AddTitles(std::initializer_list<const char*> names) {
    for (const char* name : names) AddTitle(Files(), dir.path(), {name});
    // The titles are added behind the actions' back, so the labels need an explicit refresh.
    actions->UpdateProjectSummary();
  }
  void Select(std::initializer_list<QModelIndex> indexes) {
    // This drops the current index as well as the selection, so an empty list leaves neither.
    // Otherwise the first index given becomes current, and NoUpdate keeps that from altering the
    // selection just made.
    tree->selectionModel()->clear();
    for (const QModelIndex& index : indexes) tree->selectionModel()->select(index, QItemSelectionModel::Select);
    if (indexes.size() > 0) tree->selectionModel()->setCurrentIndex(*indexes.begin(), QItemSelectionModel::NoUpdate);
  }
  // The fraction chooses the height within the row: 0.5 is its middle, and 0.9 falls in the lower
  // part where a drop counts as below the row. The rectangle is empty for a row inside a collapsed
  // parent, so tests expand the parents first.
  QPoint Inside(const QModelIndex& index, double fraction = 0.5) {
    const QRect rect = tree->visualRect(index);
    return QPoint(rect.left() + 20, rect.top() + static_cast<int>(rect.height() * fraction));
  }
  std::string Status() { return window->statusBar()->findChild<QLabel*>("LbSummary")->text().toStdString(); }
  std::string Label(const char* name) { return window->findChild<QLabel*>(name)->text().toStdString(); }
  void StartConversion() {
    ASSERT_NE(converter, nullptr);
    // Raises the converter's start event by hand, and then requires the window to have entered its
    // converting state.
    converter->OnStart();
    ASSERT_TRUE(window->Converting());
  }
  // A drag of the title rows over, then dropped at, a position; whether the drag was accepted.
  bool DragTitles(std::vector<int> rows, const QPoint& position) {
    QModelIndexList indexes;
    for (int row : rows) indexes << Model().RootIndex(row);
    // The caller owns the data that mimeData returns, and both events merely point to it, so it
    // has to outlive them.
    std::unique_ptr<QMimeData> data(Model().mimeData(indexes));
    // An accepted enter makes the viewport the target of the drop.
    QDragEnterEvent move(position, Qt::MoveAction, data.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(tree->viewport(), &move);
    QDropEvent drop(QPointF(position), Qt::MoveAction, data.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(tree->viewport(), &drop);
    // Tells whether the enter event was accepted. The result of the drop itself has to be read
    // from the order of the titles.
    return move.isAccepted();
  }

  apptest::TPrivateEnvironment environment;
  apptest::TPromptLog prompts;
  // This pointer and the two raw ones below own nothing. They point into objects held by the
  // window or its services.
  apptest::TFakeConverter* converter = nullptr;
  TProjectActions* actions = nullptr;
  std::unique_ptr<TFrm_MovranaMain> window;
  QTreeView* tree = nullptr;
  testsupport::TTempDir dir;
  std::vector<int> previews;
  std::vector<QMenu*> menus;
};

TEST_F(ProjectTree, ActionTableAndPanel) {
  EXPECT_EQ(window->ActRemoveSegment->text(), "Remove video file");
  EXPECT_EQ(window->ActRemoveSegment->shortcut(), QKeySequence(Qt::Key_Delete));
  EXPECT_EQ(window->ActUp->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Up));
  EXPECT_EQ(window->ActDown->text(), "Move video down");
  EXPECT_EQ(actions->ActSetPages[4]->text(), "TV Format");
  EXPECT_EQ(Status(), "Drag & drop video files to the list or click the add button");

  AddTitles({"hour", "half"});
  Files().Project().Items(0)->FileSet.Items(0)->duration_from_user = 3600 * kSecond;
  Files().Project().Items(1)->FileSet.Items(0)->duration_from_user = 1800 * kSecond;
  // Writing the durations straight into the file groups announces nothing, so the summary is
  // recomputed here: 3600 + 1800 seconds make 01:30:00.
  actions->UpdateProjectSummary();
  EXPECT_EQ(Label("LbTotalDuration"), "Duration: 01:30:00");
  EXPECT_EQ(Status(), "2 video(s), ~ 01:30:00 - 1.93 Gb. on media");

  // Update rules: remove needs a root node first in the selection; up and down a title.
  Select({Model().index(0, 0, Model().RootIndex(1))});
  // The selected node is the audio category of the first title. It is not a root, so removal is
  // off, but it lies within a title, so moving that title is allowed.
  EXPECT_FALSE(window->ActRemoveSegment->isEnabled());
  EXPECT_TRUE(window->ActUp->isEnabled());
  Select({Model().RootIndex(0)});
  EXPECT_TRUE(window->ActRemoveSegment->isEnabled());
  // The menu node can be removed but has no place in the order of titles, so it cannot be moved.
  EXPECT_FALSE(window->ActDown->isEnabled());

  // A click on a title shows its source and its details.
  Select({Model().RootIndex(2)});
  actions->TVSegmentsClick();
  EXPECT_THAT(previews, ElementsAre(TPreviewRequest::pmSource));
  EXPECT_EQ(Label("lbInputFiletype"), "Input file type: avi");
  EXPECT_EQ(Label("LbDuration"), "Duration: 00:30:00.000");
  // A click with nothing selected must clear the details of the title shown before.
  Select({});
  actions->TVSegmentsClick();
  EXPECT_EQ(Label("lbInputFiletype"), "Select a file to obtains details");
  EXPECT_EQ(Label("LbStreamCount"), "");
}

// At the first-start size with the three panels shown, the details panel is low: its lines keep
// their whole height and a scroll bar reaches every one of them.
TEST_F(ProjectTree, DetailsStayWholeAtTheFirstStartSizeWithAllPanelsShown) {
  window->resize(TFrm_MovranaMain::kFirstStartSize);
  for (QDockWidget* panel : {window->Dkp_Preview, window->Dkp_Info, window->Dkp_Log}) panel->show();
  AddTitle(Files(), dir.path(), {"film", 60 * kSecond, 3});
  actions->UpdateProjectSummary();
  Select({Model().RootIndex(1)});
  actions->TVSegmentsClick();
  ASSERT_EQ(Label("lbInputFiletype"), "Input file type: avi");
  // The condition is never met, so this just runs the event loop up to its limit, giving the
  // layout time to settle before heights are measured.
  apptest::SpinUntil([] { return false; }, 100);
  const QList<QLabel*> labels = window->Dkp_Info->findChildren<QLabel*>();
  // Guards the loop below, which would pass without checking anything if no label were found.
  ASSERT_EQ(labels.size(), 8);
  for (QLabel* label : labels) {
    // A label that wraps its text needs a height that depends on its current width, so its plain
    // size hint would be the wrong measure.
    const int whole = label->hasHeightForWidth() ? label->heightForWidth(label->width()) : label->sizeHint().height();
    EXPECT_GE(label->height(), whole) << label->objectName().toStdString();
  }
  auto* scroll = window->Dkp_Info->findChild<QScrollArea*>();
  ASSERT_NE(scroll, nullptr);
  // The test proves something only when the content is really taller than the panel.
  EXPECT_LT(scroll->viewport()->height(), scroll->widget()->height()) << "the panel is lower than its lines here";
  // The scroll range must cover exactly the hidden part: a 100 pixel viewport over 160 pixels of
  // lines needs a maximum of 60.
  EXPECT_EQ(scroll->viewport()->height() + scroll->verticalScrollBar()->maximum(), scroll->widget()->height());
  EXPECT_TRUE(scroll->verticalScrollBar()->isVisible());
}

// The keyboard reaches every button beside the tree: Tab goes from the tree through them to Convert.
TEST_F(ProjectTree, TabReachesEverySideButton) {
  window->activateWindow();
  // Keyboard focus needs an active window, so there is no point in going on without one.
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  tree->setFocus();
  std::vector<std::string> reached;
  // The limit of 12 steps ends the loop when Tab never arrives at Convert, and the expectation
  // after it then fails.
  for (int step = 0; step < 12 && QApplication::focusWidget() != window->BtConvert; ++step) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    // Focus may also rest on widgets that are not tool buttons, and those are passed over without
    // being recorded.
    if (auto* button = qobject_cast<QToolButton*>(QApplication::focusWidget()))
      reached.push_back(button->defaultAction()->objectName().toStdString());
  }
  EXPECT_EQ(QApplication::focusWidget(), window->BtConvert);
  // Remove, up and down are disabled without a selection, and Tab passes them by.
  EXPECT_THAT(reached, ElementsAre("ActAddSegment", "ActToggleExpand", "ActSettings", "Toggle_VideoPreview"));
}

TEST_F(ProjectTree, RemoveMoveChaptersAndDelay) {
  AddTitles({"a", "b", "c"});
  // First up and last down do nothing.
  Select({Model().RootIndex(1)});
  window->ActUp->trigger();
  Select({Model().RootIndex(3)});
  window->ActDown->trigger();
  EXPECT_THAT(TitleNames(Files().Project()), ElementsAre("a", "b", "c"));
  // b is at root row 2 and trades places with c below it.
  Select({Model().RootIndex(2)});
  window->ActDown->trigger();
  EXPECT_THAT(TitleNames(Files().Project()), ElementsAre("a", "c", "b"));
  ExpectNoStalePointer(Model(), Files());

  // "Add Chapter" proposes the latest chapter plus the interval.
  window->Settings().SetChap_Duration_Ms(300000);
  TVideoSegmentstorage& a = *Files().Project().Items(0);
  // Added latest first, so that the last chapter added differs from the latest one in time.
  for (int64_t start : {600000, 300000}) a.Chapters.AddChapterAt(start);
  Model().SyncTitle(a);
  std::vector<int64_t> proposed;
  // The question is asked and answered in seconds although chapters are stored in milliseconds.
  // The explicit return type lets the plain number become an optional.
  actions->AskChapterSeconds = [&](int64_t seconds) -> std::optional<int64_t> {
    proposed.push_back(seconds);
    return 1200;
  };
  const QModelIndex chapters = Model().index(2, 0, Model().RootIndex(1));
  // The popup comes before the trigger because it settles which title the chapter action applies
  // to, here the one at root row 1.
  actions->TVSegmentsContextPopup(Inside(Model().RootIndex(1)));
  actions->ActAddChapter->trigger();
  // The latest chapter at 600000 ms plus the 300000 ms interval gives 900 seconds. Counting from
  // the last one added would have given 600.
  EXPECT_THAT(proposed, ElementsAre(900));
  EXPECT_EQ(Text(Model(), chapters), "Chapter (3 entries)");
  // Removing the first shown chapter removes the earliest (5:00), though it was added second.
  Select({Model().index(0, 0, chapters)});
  actions->ActRemoveChapter->trigger();
  ASSERT_EQ(a.Chapters.Count(), 2);
  // The chapters at 10:00 and 20:00 remain, the second being the 1200 seconds answered above.
  EXPECT_EQ(a.Chapters.GetChapter(0)->start, 600000);
  EXPECT_EQ(Text(Model(), Model().index(0, 0, chapters)), "#01 - 10:00");

  // "Set Delay" (hidden in the menu) asks and keeps nothing.
  int asked = 0;
  actions->AskAudioDelay = [&](int& delay) {
    ++asked;
    delay = 200;
    return true;
  };
  // Both levels must be open for the audio stream to have a visible rectangle to click in.
  tree->expand(Model().RootIndex(1));
  tree->expand(Model().index(0, 0, Model().RootIndex(1)));
  actions->TVSegmentsContextPopup(Inside(Model().index(0, 0, Model().index(0, 0, Model().RootIndex(1)))));
  EXPECT_EQ(menus.back(), actions->PmAudio);
  EXPECT_FALSE(actions->MnuSetDelay->isVisible());
  actions->MnuSetDelayClick();
  EXPECT_EQ(asked, 1);
  // The answer of 200 was accepted, yet the stream keeps the 500 it was created with.
  EXPECT_EQ(a.AudioStream(0)->delay, 500);
  EXPECT_EQ(Text(Model(), Model().index(8, 0, Model().index(4, 0, Model().RootIndex(1)))),
            "#2 - Audio: mp3, 48000 Hz, stereo, Offset 40 ms");

  // Removing the menu node hides it; removing every title empties the tree.
  Select({Model().RootIndex(0)});
  window->ActRemoveSegment->trigger();
  // The row is hidden, not taken out of the model. The count stays at 4, and the titles keep the
  // root rows 1 to 3.
  EXPECT_TRUE(tree->isRowHidden(0, {}));
  EXPECT_TRUE(Files().Menu().present());
  EXPECT_EQ(Model().rowCount(), 4);
  EXPECT_FALSE(actions->TVSegmentsEditing(*Model().Node(Model().RootIndex(1))));  // menu hidden: no title caption edit
  EXPECT_TRUE(actions->TVSegmentsEditing(*Model().Node(Model().index(0, 0, Model().RootIndex(0)))));
  // Two titles go in one step, a at row 1 and c at row 2, so removing one must not make the
  // other's row point at b.
  Select({Model().RootIndex(1), Model().RootIndex(2)});
  window->ActRemoveSegment->trigger();
  EXPECT_THAT(TitleNames(Files().Project()), ElementsAre("b"));
  Select({Model().RootIndex(1)});
  window->ActRemoveSegment->trigger();
  // The hidden menu node disappears together with the last title, so the tree is really empty and
  // not just blank.
  EXPECT_EQ(Model().rowCount(), 0);
  EXPECT_EQ(Files().RootCount(), 0);
  EXPECT_EQ(Status(), "Drag & drop video files to the list or click the add button");
  EXPECT_EQ(previews.back(), TPreviewRequest::pmLogo);
}

TEST_F(ProjectTree, DropBelowTheLastTitleMovesItAndTheMenuRefusesTitles) {
  AddTitles({"a", "b", "c"});
  tree->expand(Model().RootIndex(0));
  // The menu's child rows refuse a title as well as the menu row itself, and the menu has to be
  // expanded for this first check to have a target.
  EXPECT_FALSE(DragTitles({2}, Inside(Model().index(1, 0, Model().RootIndex(0)))));
  tree->collapse(Model().RootIndex(0));
  EXPECT_FALSE(DragTitles({2}, Inside(Model().RootIndex(0))));
  EXPECT_THAT(TitleNames(Files().Project()), ElementsAre("a", "b", "c"));

  // a leaves row 1 and lands below row 3. With 0.5 instead of 0.9 the position would be the middle
  // of the last row.
  EXPECT_TRUE(DragTitles({1}, Inside(Model().RootIndex(3), 0.9)));
  EXPECT_THAT(TitleNames(Files().Project()), ElementsAre("b", "c", "a"));
  ExpectNoStalePointer(Model(), Files());
  EXPECT_EQ(Text(Model(), Model().RootIndex(3)), "a - (~ 1 min.)");

  ASSERT_TRUE(Files().SaveProject((dir / "order").string()));
  std::string error;
  // Reads the saved file into a separate collection, so the order is checked in the file itself
  // rather than in the live project.
  const auto root = ProjectFile::Parse((dir / "order.Movrana").string(), error);
  ASSERT_NE(root, nullptr) << error;
  TVideo_segments_collection saved;
  ProjectFile::ReadTitles(*root->Child("segments"), saved, nullptr);
  EXPECT_THAT(TitleNames(saved), ElementsAre("b", "c", "a"));
}

TEST_F(ProjectTree, MenuEntriesTakeAnInPlaceTitleAndAButtonClick) {
  AddTitles({"a"});
  const QModelIndex menu = Model().RootIndex(0);
  tree->expand(menu);
  // The menu entry constants double as row numbers under the menu node.
  const QModelIndex titleEntry = Model().index(meTitle, 0, menu);
  tree->edit(titleEntry);
  // An item view creates its in-place editor as a child of the viewport, which is where it is
  // found.
  auto* editor = tree->viewport()->findChild<QLineEdit*>();
  ASSERT_NE(editor, nullptr);
  EXPECT_EQ(editor->text(), "Menu");
  EXPECT_TRUE(window->ActRemoveSegment->shortcut().isEmpty());  // Delete belongs to the editor
  editor->setText("Holidays");
  QTest::keyClick(editor, Qt::Key_Return);
  // The edit may be committed through the event loop after the key press, so the test waits for
  // the value before checking what follows from it.
  ASSERT_TRUE(apptest::SpinUntil([&] { return Files().Menu().title == "Holidays"; }));
  EXPECT_EQ(Text(Model(), menu), "Menu - \"Holidays\"");
  EXPECT_EQ(window->ActRemoveSegment->shortcut(), QKeySequence(Qt::Key_Delete));
  EXPECT_EQ(previews.back(), TPreviewRequest::pmMenu);

  // The background entry's button opens the picture dialog.
  std::vector<std::string> offered;
  actions->ChoosePicture = [&](const std::string& current) {
    offered.push_back(current);
    return std::string("/pictures/beach.png");
  };
  const QModelIndex background = Model().index(meBackground, 0, menu);
  const QRect rect = tree->visualRect(background);
  // Clicks 6 pixels from the left edge of the entry, where its button sits, at the middle of the
  // row.
  QTest::mouseClick(tree->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(rect.left() + 6, rect.center().y()));
  ASSERT_TRUE(apptest::SpinUntil([&] { return !offered.empty(); }));
  EXPECT_EQ(Files().Menu().background, "/pictures/beach.png");
  // The caption shows just the file name, while the project keeps the full path.
  EXPECT_EQ(Text(Model(), background), "Background : \"beach.png\"");
  // A check box entry.
  EXPECT_TRUE(Model().setData(Model().index(meLoop, 0, menu), Qt::Unchecked, Qt::CheckStateRole));
  EXPECT_FALSE(Files().Menu().loop_playback);
}

TEST_F(ProjectTree, NewProjectLeavesAnEmptySummaryAndNoDetails) {
  AddTitles({"a", "b"});
  Select({Model().RootIndex(1)});
  actions->TVSegmentsClick();
  // Makes sure that details are on display first, otherwise the empty labels expected below would
  // prove nothing.
  ASSERT_EQ(Label("LbDuration"), "Duration: 00:01:00.000");
  actions->ActNewProject->trigger();
  EXPECT_EQ(Label("LBNumberOfSegments"), "Number of video segments: 0");
  EXPECT_EQ(Label("LbTotalDuration"), "Duration: 00:00:00");
  EXPECT_EQ(Status(), "Drag & drop video files to the list or click the add button");
  EXPECT_EQ(Label("lbInputFiletype"), "Select a file to obtains details");
  EXPECT_EQ(Label("LbDuration"), "");
  EXPECT_EQ(previews.back(), TPreviewRequest::pmLogo);
}

TEST_F(ProjectTree, WhileConvertingTheTreeRefusesChanges) {
  AddTitles({"a", "b", "c"});
  // The index is taken before the conversion and used again after it. That works because no rows
  // are added, moved or removed in between.
  const QModelIndex audio = Model().index(0, 0, Model().index(0, 0, Model().RootIndex(1)));
  StartConversion();
  // The title nodes follow the converter's title: converted, being converted, waiting.
  auto images = [this] {
    std::vector<int> found;
    for (int root = 1; root <= 3; ++root)
      found.push_back(Model().data(Model().RootIndex(root), TProjectTreeModel::ImageIndexRole).toInt());
    return found;
  };
  // 0 marks the title being converted, 1 one that is waiting and 13 one that is finished. At the
  // start the first title counts as being converted.
  EXPECT_THAT(images(), ElementsAre(0, 1, 1));
  converter->OnTitleStarted(2, "b.avi", 1000000, 5000000, 8000000);
  // The title change reaches the window through the event loop, so the images are read only after
  // its current title has changed.
  ASSERT_TRUE(apptest::SpinUntil([&] { return window->CurrentTitle() == 2; }));
  EXPECT_THAT(images(), ElementsAre(13, 0, 1));
  converter->OnTitleStarted(0, "", 0, 0, 0);  // the menu, after the titles
  ASSERT_TRUE(apptest::SpinUntil([&] { return window->CurrentTitle() == 0; }));
  EXPECT_THAT(images(), ElementsAre(13, 13, 13));

  // Both the return value and the stream are checked, because a refusal must leave the discard
  // flag alone.
  EXPECT_FALSE(Model().setData(audio, Qt::Unchecked, Qt::CheckStateRole));
  EXPECT_FALSE(Files().Project().Items(0)->AudioStream(0)->discard);
  EXPECT_FALSE(Model().flags(Model().RootIndex(1)) & (Qt::ItemIsEditable | Qt::ItemIsDragEnabled));
  EXPECT_FALSE(actions->TVSegmentsEditing(*Model().Node(Model().index(0, 0, Model().RootIndex(0)))));
  EXPECT_FALSE(window->ActRemoveSegment->isEnabled());
  EXPECT_FALSE(window->ActUp->isEnabled());
  EXPECT_TRUE(window->ActSettings->isEnabled());

  Select({Model().RootIndex(1)});
  actions->TVSegmentsClick();
  actions->TVSegmentsDblClick(Model().RootIndex(1));
  // Neither the click nor the double click may ask for a preview during a conversion, and the
  // preview panel has to stay hidden.
  EXPECT_TRUE(previews.empty());
  EXPECT_FALSE(actions->CurrentTitleNode().isValid());
  EXPECT_TRUE(window->Dkp_Preview->isHidden());
  EXPECT_FALSE(DragTitles({1}, Inside(Model().RootIndex(3), 0.9)));
  window->ActDown->trigger();
  EXPECT_THAT(TitleNames(Files().Project()), ElementsAre("a", "b", "c"));

  actions->TVSegmentsContextPopup(Inside(Model().RootIndex(1)));
  // The position is over a title, yet the priority menu is chosen and no context node is
  // remembered, so title actions have nothing to work on.
  EXPECT_THAT(menus, ElementsAre(actions->PmPriority));
  EXPECT_FALSE(actions->ContextNode().isValid());

  converter->Abort();
  ASSERT_TRUE(apptest::SpinUntil([this] { return !window->Converting(); }));
  // The same click now brings up the title's own menu, and the check box refused earlier is
  // accepted, so the lock ends with the conversion.
  actions->TVSegmentsContextPopup(Inside(Model().RootIndex(1)));
  EXPECT_THAT(menus, ElementsAre(actions->PmPriority, actions->PmTitle));
  EXPECT_TRUE(Model().setData(audio, Qt::Unchecked, Qt::CheckStateRole));
}

}  // namespace

TEST_F(ProjectTree, PlayAudioOnAnAudioStreamPlaysItAndTheCaptionFollows) {
  AddTitles({"clip"});
  const fs::path clip = dir / "clip.avi", raw = dir / "out.raw";
  // Writes to the path where AddTitles put its 100 byte placeholder. The clip has one second of
  // picture and a stereo tone, so there is something to decode.
  testsupport::GenerateWithFfmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=1", "-f", "lavfi",
                                   "-i", "sine=frequency=440:sample_rate=48000:duration=1", "-ac", "2", "-c:v",
                                   "mpeg4", "-c:a", "libmp3lame", clip.string()});
  // The title's file group now names the real clip.
  TFileCluster& cluster = Files().Project().Items(0)->FileSet.Items(0)->Cluster;
  // The cluster was filled while the path still held the placeholder, so the entry is dropped and
  // added again.
  cluster.Clear();
  cluster.AddFile(clip.string(), -1);
  const QModelIndex title = Model().RootIndex(1);
  tree->expand(title);
  tree->expand(Model().index(0, 0, title));
  const QModelIndex audio = Model().index(0, 0, Model().index(0, 0, title));
  // Lets the tree lay out the newly expanded rows before their rectangles are used for the popup.
  QCoreApplication::processEvents();
  struct TCase {
    std::string device;
    bool plays;
  };
  // The failing device comes first. The check of the last log entry after the loop therefore also
  // shows that the successful run logged nothing later.
  for (const TCase& c : {TCase{"no_such_device", false}, TCase{"file:FILE=" + raw.string() + ",FORMAT=raw", true}}) {
    SCOPED_TRACE(c.device);
    // Set before the action is triggered, so that playback opens this device. The second one
    // writes the samples to out.raw instead of a sound card.
    setenv("MOVRANA_AUDIO_DEVICE", c.device.c_str(), 1);
    actions->TVSegmentsContextPopup(Inside(audio));
    ASSERT_FALSE(menus.empty());
    ASSERT_EQ(menus.back(), actions->PmAudio);
    actions->ActPlayAudio->trigger();
    EXPECT_EQ(actions->ActPlayAudio->text(), "Stop Audio");
    // The caption has to return by itself, both when the device cannot be opened and when the clip
    // reaches its end.
    EXPECT_TRUE(apptest::SpinUntil([this] { return actions->ActPlayAudio->text() == "Play Audio"; }, 10000));
  }
  // The variable belongs to the whole process and would otherwise carry over into later tests.
  unsetenv("MOVRANA_AUDIO_DEVICE");
  EXPECT_NE(window->Log().LastLogEntry().find("no_such_device"), std::string::npos) << window->Log().LastLogEntry();
  const auto decoded = testsupport::RunCommand({"ffmpeg", "-v", "error", "-i", clip.string(), "-f", "s16le", "-"});
  // The played bytes must equal a separate decode to 16-bit samples, roughly 192000 bytes for one
  // second of stereo at 48000 Hz. Comparing inside EXPECT_TRUE keeps that binary data out of a
  // failure message.
  EXPECT_TRUE(testsupport::ReadWholeFile(raw) == decoded.output);
}
