// The in-place editors of the project tree, their key protocol, and the subtitle settings frame.

#include "AppTestSupport.h"
#include "ProjectTestSupport.h"
#include "Common/U_UnicodeUtils.h"
#include "IFO/files/U_DvdLanguages.h"
#include "IFO/subtitles/U_SubtitleMap.h"
#include "app/window/F_MovranaMain.h"
#include "app/window/F_ProjectActions.h"
#include "app/window/U_VTEditors.h"
#include "app/window/f_vtSetSttFont.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QFontInfo>
#include <QLineEdit>
#include <QListWidget>
#include <QSpinBox>
#include <QTest>
#include <QToolTip>
#include <QToolButton>
#include <QTreeView>

namespace {

namespace fs = std::filesystem;
constexpr int64_t kSecond = 1'000'000;

class TreeEditors : public ::testing::Test {
protected:
  TreeEditors() {
    apptest::Application();
    TShellServices services;
    services.Prompts = std::make_unique<apptest::TFakePrompts>(prompts);
    auto owned = std::make_unique<TProjectActions>();
    actions = owned.get();
    services.ProjectFiles = std::move(owned);
    TFrm_MovranaMain::TStartup startup;
    startup.ProgramFolder = environment.Root().string();
    startup.LogFolder = environment.LogFolder();
    window = std::make_unique<TFrm_MovranaMain>(startup, std::move(services));
    window->resize(900, 700);
    window->show();
    EXPECT_TRUE(apptest::SpinUntil([this] { return window->Activated(); }));
    actions->ShowPreview = [](const TPreviewRequest&) {};
    tree = window->TVSegments;
  }

  TProjectFiles& Files() { return *actions->Files(); }
  TProjectTreeModel& Model() { return actions->Model(); }

  // A title over a small file with two audio streams (en, fr), the second offset by 45 s.
  TVideoSegmentstorage& AddTitle(const std::string& name) {
    const fs::path source = dir / (name + ".avi");
    projecttest::WriteSizedFile(source, 100);
    TVideoSegmentstorage& title = Files().Project().Add();
    title.friendly_name = name;
    TAvFileCluster& group = title.FileSet.Add();
    group.Cluster.AddFile(source.string(), -1);
    group.duration_from_user = 600 * kSecond;
    group.FrameRate = 25.0f;
    Tsegment_stream& video = title.Streams.Add();
    video.stream_type = EStreamType::ST_VIDEO;
    video.description = "Video: mpeg4";
    for (const char* language : {"en", "fr"}) {
      Tsegment_stream& audio = title.Streams.Add();
      audio.stream_type = EStreamType::ST_AUDIO;
      audio.stream_index = title.Streams.Count() - 1;
      audio.language = language;
      audio.description = "Audio: ac3";
    }
    title.Streams.Items(2)->Pts_Offset = 45 * kSecond;
    Files().SyncRootCount();
    actions->UpdateProjectSummary();
    return title;
  }
  QModelIndex At(std::initializer_list<int> path) const {
    QModelIndex index;
    for (int row : path) index = const_cast<TreeEditors*>(this)->Model().index(row, 0, index);
    return index;
  }
  void ExpandAll() { tree->expandAll(); }
  // The editor open now, nullptr when none.
  template <typename T = TVTEditLink>
  T* OpenEditor() {
    for (TVTEditLink* editor : tree->viewport()->findChildren<TVTEditLink*>())
      if (editor->isVisible()) return dynamic_cast<T*>(editor);
    return nullptr;
  }
  template <typename T>
  T* Edit(const QModelIndex& index) {
    tree->scrollTo(index);
    tree->setCurrentIndex(index);
    tree->edit(index);
    return OpenEditor<T>();
  }
  // Lets posted keys reach the tree and closed editors go.
  void Settle() {
    for (int i = 0; i < 5; ++i) {
      QCoreApplication::processEvents();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
  }
  void Type(QWidget* spin, const QString& text, Qt::Key end = Qt::Key_Return) {
    QTest::keyClick(spin, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(spin, text);
    QTest::keyClick(spin, end);
    Settle();
  }
  std::vector<int64_t> ChapterStarts(const TVideoSegmentstorage& title) const {
    std::vector<int64_t> starts;
    for (int n = 0; n < title.Chapters.Count(); ++n) starts.push_back(title.Chapters.GetChapter(n)->start);
    return starts;
  }
  bool DeleteShortcut() const { return window->ActRemoveSegment->shortcut() == QKeySequence(Qt::Key_Delete); }

  apptest::TPrivateEnvironment environment;
  apptest::TPromptLog prompts;
  TProjectActions* actions = nullptr;
  std::unique_ptr<TFrm_MovranaMain> window;
  QTreeView* tree = nullptr;
  testsupport::TTempDir dir;
};

TEST_F(TreeEditors, ChapterEditorTextsAndKeys) {
  TVideoSegmentstorage& title = AddTitle("a");
  for (int64_t start : {60000, 120000, 180000}) title.Chapters.AddChapterAt(start);
  Model().SyncTitle(title);
  ExpandAll();
  const QModelIndex chapters = At({1, 2});

  auto* editor = Edit<TChapterEntryEditLink>(Model().index(0, 0, chapters));
  ASSERT_NE(editor, nullptr);
  EXPECT_FALSE(DeleteShortcut());
  EXPECT_EQ(editor->Spin->text(), "01:00");
  // Enter commits and, with a next chapter, opens the next chapter's editor.
  Type(editor->Spin, "1:30");
  EXPECT_EQ(ChapterStarts(title), (std::vector<int64_t>{90000, 120000, 180000}));
  editor = OpenEditor<TChapterEntryEditLink>();
  ASSERT_NE(editor, nullptr);
  EXPECT_EQ(tree->currentIndex(), Model().index(1, 0, chapters));
  Type(editor->Spin, "2");
  EXPECT_EQ(ChapterStarts(title), (std::vector<int64_t>{90000, 120000, 180000}));
  editor = OpenEditor<TChapterEntryEditLink>();
  ASSERT_NE(editor, nullptr);
  EXPECT_EQ(editor->Spin->value(), 180);
  // Below 15 s is refused; Enter on the last chapter commits and stays.
  Type(editor->Spin, "0:10");
  EXPECT_EQ(ChapterStarts(title), (std::vector<int64_t>{90000, 120000, 180000}));
  EXPECT_EQ(OpenEditor(), nullptr);
  EXPECT_EQ(tree->currentIndex(), Model().index(2, 0, chapters));
  EXPECT_TRUE(DeleteShortcut());
  // The largest value the item takes, in milliseconds beyond 32 bits.
  editor = Edit<TChapterEntryEditLink>(Model().index(2, 0, chapters));
  Type(editor->Spin, "35791394:07");
  EXPECT_EQ(title.Chapters.GetChapter(2)->start, int64_t{2147483647} * 1000);
  EXPECT_EQ(Model().data(Model().index(2, 0, chapters)).toString().toStdString().substr(0, 5), "#03 -");

  // Escape cancels.
  editor = Edit<TChapterEntryEditLink>(Model().index(0, 0, chapters));
  Type(editor->Spin, "5", Qt::Key_Escape);
  EXPECT_EQ(title.Chapters.GetChapter(0)->start, 90000);
  EXPECT_EQ(OpenEditor(), nullptr);
  // Up steps the spin item, and its release commits and moves to the chapter above.
  editor = Edit<TChapterEntryEditLink>(Model().index(1, 0, chapters));
  QTest::keyClick(editor->Spin, Qt::Key_Up);
  Settle();
  EXPECT_EQ(title.Chapters.GetChapter(1)->start, 135000);
  editor = OpenEditor<TChapterEntryEditLink>();
  ASSERT_NE(editor, nullptr);
  EXPECT_EQ(editor->Spin->value(), 90);
  QTest::keyClick(editor->Spin, Qt::Key_Escape);
  Settle();
  EXPECT_TRUE(DeleteShortcut());
}

TEST_F(TreeEditors, LanguageAndTextEditors) {
  TVideoSegmentstorage& title = AddTitle("a");
  ExpandAll();
  const QModelIndex audio = At({1, 0});
  auto* language = Edit<TDVDLangageEdit>(Model().index(0, 0, audio));
  ASSERT_NE(language, nullptr);
  EXPECT_EQ(language->Combo->currentText().toStdString(), FindDvdLanguageByCode("en").name);
  language->Combo->setCurrentText(QString::fromUtf8(FindDvdLanguageByCode("de").name));
  QTest::keyClick(language->Combo, Qt::Key_Return);
  Settle();
  EXPECT_EQ(title.AudioStream(0)->language, "de");
  // The language editor moves on after every Enter.
  language = OpenEditor<TDVDLangageEdit>();
  ASSERT_NE(language, nullptr);
  EXPECT_EQ(language->Combo->currentText().toStdString(), FindDvdLanguageByCode("fr").name);
  QTest::keyClick(language->Combo, Qt::Key_Return);
  Settle();
  EXPECT_EQ(title.AudioStream(1)->language, "fr");
  EXPECT_EQ(tree->currentIndex(), At({1, 1}));

  // The title's name: Delete stays in the edit box; Down leaves the node with the text kept.
  auto* text = Edit<TMenuEntryEditLink>(Model().RootIndex(1));
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->Edit->text(), "a");
  text->Edit->setText("Holidays!");
  text->Edit->setCursorPosition(8);
  QTest::keyClick(text->Edit, Qt::Key_Delete);
  EXPECT_EQ(Files().Project().Count(), 1);
  QTest::keyClick(text->Edit, Qt::Key_Down);
  Settle();
  EXPECT_EQ(title.friendly_name, "Holidays");
  EXPECT_EQ(OpenEditor(), nullptr);
  EXPECT_EQ(tree->currentIndex(), At({1, 0}));
  EXPECT_TRUE(DeleteShortcut());
  // The menu text node edits its title's name; Escape keeps the name.
  text = Edit<TMenuEntryEditLink>(At({1, 3}));
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->Edit->text(), "Holidays");
  text->Edit->setText("Other");
  QTest::keyClick(text->Edit, Qt::Key_Escape);
  Settle();
  EXPECT_EQ(title.friendly_name, "Holidays");
  EXPECT_EQ(tree->currentIndex(), At({1, 3}));
}

TEST_F(TreeEditors, StreamDelayEditorLimitsTheOffset) {
  TVideoSegmentstorage& title = AddTitle("a");
  ExpandAll();
  // Stream 2 (offset 45 s) is shown on line 7 + 2 of the source details.
  auto* editor = Edit<TStreamDelayEditLink>(At({1, 4, 9}));
  ASSERT_NE(editor, nullptr);
  EXPECT_EQ(editor->Spin->value(), 30000);
  EXPECT_EQ(editor->Spin->text(), "30000ms");
  QTest::keyClick(editor->Spin, Qt::Key_Return);
  Settle();
  const Tsegment_stream& stream = *title.Streams.Items(2);
  EXPECT_EQ(stream.Pts_Offset + stream.delay, 30000 * int64_t{1000});
  EXPECT_EQ(Model().data(At({1, 4, 9})).toString().toStdString(), "#3 - Audio: ac3, Offset 30000 ms");
  editor = Edit<TStreamDelayEditLink>(At({1, 4, 8}));
  Type(editor->Spin, "-250");
  EXPECT_EQ(title.Streams.Items(1)->delay, -250000);
  // The fixed lines of the details have no editor.
  EXPECT_EQ(Edit<TVTEditLink>(At({1, 4, 6})), nullptr);
}

// A SubRip file of `events` events written in code page 1251.
void WriteCyrillicSrt(const fs::path& path, int events) {
  std::string text;
  for (int i = 1; i <= events; ++i)
    text += std::to_string(i) + "\r\n00:00:" + (i < 10 ? "0" : "") + std::to_string(i) + ",000 --> 00:00:" +
            (i < 10 ? "0" : "") + std::to_string(i) + ",900\r\n\xCF\xF0\xE8\xE2\xE5\xF2 " + std::to_string(i) + "\r\n\r\n";
  testsupport::WriteTextFile(path, text);
}

TEST_F(TreeEditors, SubtitleSettingsFrameCommitsIntoTheProject) {
  TVideoSegmentstorage& title = AddTitle("a");
  const fs::path srt = dir / "a.srt";
  WriteCyrillicSrt(srt, 20);
  Files().AttachSubtitleFile(title, srt.string());
  ASSERT_EQ(title.External_Subts.Count(), 1);
  TExternal_Subt& subtitle = *title.External_Subts.Items(0);
  TProjectFont font = subtitle.Font();
  font.Name = "No Such Font";
  font.Size = 20;
  font.Style = TProjectFont::fsUnderline;
  subtitle.set_Font(font);
  subtitle.set_code_page(1251);
  subtitle.set_language("en");
  ExpandAll();
  tree->collapse(Model().RootIndex(0));

  auto* editor = Edit<TSubtParamsEdit>(Model().index(0, 0, At({1, 1})));
  ASSERT_NE(editor, nullptr);
  TFrame_SetSttFont& frame = *editor->Frame;
  // The code page's sample shows as the editor opens, once the tree has given it the focus.
  ASSERT_TRUE(apptest::SpinUntil([&] { return !frame.Excerpt().empty(); }));
  EXPECT_TRUE(QToolTip::isVisible());
  EXPECT_TRUE(QToolTip::text().startsWith("Excerpt from the subtitle file with the selected codepage:"))
      << QToolTip::text().toStdString();
  const QString windowFont = QFontInfo(window->font()).family();
  EXPECT_EQ(frame.stt_font_name->currentText(), windowFont);
  EXPECT_EQ(frame.GetFontSize(), 20);
  EXPECT_EQ(frame.Stt_lang->currentText().toStdString(), FindDvdLanguageByCode("en").name);
  EXPECT_EQ(frame.SelectedCodePage(), 1251);
  EXPECT_TRUE(frame.SubMnu_CodePage->text().startsWith("Code Page ")) << frame.SubMnu_CodePage->text().toStdString();
  // The excerpt: the first 15 lines in the chosen code page, then "...".
  ASSERT_EQ(frame.Excerpt().size(), 16u);
  EXPECT_EQ(frame.Excerpt()[2], "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 1");  // "Привет 1"
  EXPECT_EQ(frame.Excerpt()[12], "4");
  EXPECT_EQ(frame.Excerpt()[15], "...");
  EXPECT_FALSE(DeleteShortcut());

  // The size box: below 8 shows 8; a text that is no number reads 24, and 16 when committed.
  frame.stt_font_size->setEditText("5");
  emit frame.stt_font_size->lineEdit()->editingFinished();
  EXPECT_EQ(frame.stt_font_size->currentText(), "8");
  frame.stt_font_size->setEditText("big");
  EXPECT_EQ(frame.GetFontSize(), 24);
  EXPECT_TRUE(frame.Stt_line_break->toolTip().endsWith(
      QString("we recommend a value of %1").arg(SubtitleLineCharCountFor(windowFont, 8, false, false))))
      << frame.Stt_line_break->toolTip().toStdString();

  frame.Stt_lang->setCurrentText(QString::fromUtf8(FindDvdLanguageByCode("ru").name));
  frame.bt_bold->setChecked(true);
  frame.Stt_line_break->setValue(30);
  std::vector<uint32_t> offered;
  frame.ChooseColor = [&offered](uint32_t& color) {
    offered.push_back(color);
    color = offered.size() == 1 ? 0x0080FF : 0x00FF00;
    return true;
  };
  frame.SttFontColor->trigger();
  frame.SttOutlineColor->trigger();
  EXPECT_EQ(offered, (std::vector<uint32_t>{font.Color, subtitle.outline_color()}));
  frame.SelectCodePage(1252);
  frame.bt_close->trigger();
  Settle();
  EXPECT_EQ(OpenEditor(), nullptr);
  EXPECT_TRUE(DeleteShortcut());

  const TProjectFont stored = subtitle.Font();
  EXPECT_EQ(stored.Name, windowFont.toStdString());
  EXPECT_EQ(stored.Size, 16);
  EXPECT_EQ(stored.Style, TProjectFont::fsBold);
  EXPECT_EQ(stored.Color, 0x0080FFu);
  EXPECT_EQ(subtitle.outline_color(), 0x00FF00u);
  EXPECT_EQ(subtitle.language(), "ru");
  EXPECT_EQ(subtitle.code_page(), 1252u);
  EXPECT_EQ(subtitle.line_break(), 30);

  ASSERT_TRUE(Files().SaveProject((dir / "saved").string()));
  TProjectFiles loaded;
  projecttest::TRecorder log;
  log.Attach(loaded);
  loaded.SetupFileFilters();
  ASSERT_TRUE(loaded.LoadProject((dir / "saved.Movrana").string())) << log.All();
  projecttest::ExpectSameProject(Files().Project(), loaded.Project());
  EXPECT_EQ(loaded.Project().Items(0)->External_Subts.Items(0)->Font().Color, 0x0080FFu);
}

TEST_F(TreeEditors, SubtitleFrameFontButtonAndColourImage) {
  apptest::Application();
  TFrame_SetSttFont frame;
  frame.stt_font_name->setCurrentIndex(0);
  frame.SetFontSize(12);
  frame.SetColors(0x0000FF, 0xFF0000);
  QImage image = frame.ColorImage().pixmap(16, 16).toImage();
  EXPECT_EQ(image.pixelColor(8, 13), QColor(255, 0, 0));  // inner colour inside the bar
  EXPECT_EQ(image.pixelColor(0, 12), QColor(0, 0, 255));  // outline colour around it

  std::vector<TProjectFont> offered;
  frame.ChooseFont = [&offered](TProjectFont& font) {
    offered.push_back(font);
    font.Size = 30;
    font.Style = TProjectFont::fsItalic;
    font.Color = 0x00FF00;
    return true;
  };
  frame.bt_bold->setChecked(true);
  frame.bt_browsefont->trigger();
  ASSERT_EQ(offered.size(), 1u);
  EXPECT_EQ(offered[0].Size, 12);
  EXPECT_EQ(offered[0].Style, TProjectFont::fsBold);
  EXPECT_EQ(offered[0].Color, 0x0000FFu);
  EXPECT_EQ(frame.GetFontSize(), 30);
  EXPECT_FALSE(frame.bt_bold->isChecked());
  EXPECT_TRUE(frame.Bt_Italic->isChecked());
  EXPECT_EQ(frame.InnerColor(), 0x00FF00u);
}

}  // namespace
