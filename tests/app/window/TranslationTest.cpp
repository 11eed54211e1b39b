// The main window as a user switches its language: a pack made from the program's own English pack
// with every record and every text store translated reaches every text a person sees, and a switch
// changes no value the user set.

#include "AppTestSupport.h"
#include "ProjectTestSupport.h"
#include "Common/C_VersionInfo.h"
#include "Common/U_LogConsts.h"
#include "app/lang/C_LangPack.h"
#include "app/window/F_MovranaMain.h"
#include "app/window/F_MovranaMain_Preview.h"
#include "app/window/F_Options.h"
#include "app/window/F_ProjectActions.h"
#include "app/lang/Lang_Storageobj.h"
#include "app/lang/Lang_langChoice.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QAction>
#include <QComboBox>
#include <QDockWidget>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QStatusBar>
#include <QTabWidget>

namespace {

namespace fs = std::filesystem;

// The test language marks every translated text: «text» (code page 1252).
std::string Marked(const std::string& text) { return text.empty() ? text : "\xAB" + text + "\xBB"; }
// The same sign that Marked writes as the single byte AB, here in UTF-8. Finding it in a widget
// shows that the pack's code page was converted as well.
const QString kMark = QString::fromUtf8("\xC2\xAB");

// Marks each line separately and keeps the line breaks, so the number of lines stays the same.
// Empty lines stay empty: "a", "", "b" become "«a»", "", "«b»".
std::string MarkedLines(const std::string& lines) {
  std::string out;
  size_t start = 0;
  while (true) {
    const size_t end = lines.find("\r\n", start);
    out += Marked(lines.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    out += "\r\n";
    start = end + 2;
  }
  return out;
}

// A pack of language 040Ch made from the English pack: every caption, hint and line list of every
// component and text store marked as translated.
void MakeMarkedPack(const fs::path& english, const fs::path& marked) {
  TStorefile in(TLangList::kSignature, english.string());
  in.SetReadOnly(true);
  ASSERT_TRUE(in.Open());
  std::vector<std::pair<int32_t, std::string>> records;
  while (!in.Eof()) {
    std::string payload;
    const int32_t key = in.ReadString(payload, true);
    records.emplace_back(key, payload);
  }
  // The first 14 records are the header; the component records follow, so a pack without more than
  // that would leave nothing to mark.
  ASSERT_GT(records.size(), 14u);
  // The length is given because the text ends in a zero byte, which a plain C string would lose.
  records[0].second = std::string("\x0C\x04\x04\x00", 4);
  // This is the name that SwitchToMarked later expects from CurrentLanguageName.
  records[1].second = records[2].second = "Marked";
  records[3].second = "French (Standard)";
  // From record 14 on, the records come in groups of five, with caption, hint and line list at
  // offsets 2, 3 and 4. The bound i + 4 skips an incomplete last group. Empty captions and hints
  // keep their key. Caption and line list get a fixed new key, while the hint keeps its other
  // bits: 0x02 would become 0x22.
  for (size_t i = 14; i + 4 < records.size(); i += 5) {
    auto& [captionKey, caption] = records[i + 2];
    if (!caption.empty()) captionKey = 0x21, caption = Marked(caption);
    auto& [hintKey, hint] = records[i + 3];
    if (!hint.empty()) hintKey |= 0x20, hint = Marked(hint);
    auto& [linesKey, lines] = records[i + 4];
    if (linesKey != 0) linesKey = 0x23, lines = MarkedLines(lines);
  }
  TStorefile out(TLangList::kSignature, marked.string());
  ASSERT_TRUE(out.Open());
  // Written in the order read, since the records of a group are found by position and not by key.
  for (const auto& [key, payload] : records) out.AppendString(key, payload);
}

// A title over a small file, as a project holds it.
void AddTitle(TProjectFiles& files, const fs::path& folder, const std::string& name) {
  const fs::path source = folder / (name + ".avi");
  // The content is never meant to be decoded; everything the window shows about the title is
  // filled in by hand below.
  projecttest::WriteSizedFile(source, 100);
  TVideoSegmentstorage& title = files.Project().Add();
  title.friendly_name = name;
  TAvFileCluster& group = title.FileSet.Add();
  group.Cluster.AddFile(source.string(), -1);
  // 50 seconds. Three such titles add up to the 00:02:30 that the summary test expects.
  group.duration_from_user = 50'000'000;
  group.FrameRate = 25.0f;
  group.AspectRatio = 16.0f / 9.0f;
  group.FormatName = "avi";
  Tsegment_stream& video = title.Streams.Add();
  video.description = "Video: mpeg4, yuv420p, 720x400";
  video.stream_type = EStreamType::ST_VIDEO;
  files.SyncRootCount();
}

class Translation : public ::testing::Test {
protected:
  // The order is fixed: the folder must exist before the window writes its English pack there, and
  // the marked pack is made from that one. The language list is set last, because the pack
  // appeared only after the window was built.
  void SetUp() override {
    apptest::Application();
    fs::create_directories(environment.Root() / "lang");
    window = Make();
    // The translators' starting point: the program's own English pack.
    ASSERT_TRUE(window->Lng_LangId->WriteOriginalPack(ParseVersionString(ProgramFileVersion()), window->font().family().toStdString()));
    MakeMarkedPack(environment.Root() / "lang/Movrana_ORIGINAL.SPK", environment.Root() / "lang/Movrana_0000040C.SPK");
    window->Frm_Options->Language_Choice->SetLanguageList(window->Lng_LangId);
  }
  // Puts back the log texts, which are shared state beyond this window, so that a switched
  // language does not reach later tests.
  ~Translation() override { ResetLogTexts(); }

  std::unique_ptr<TFrm_MovranaMain> Make() {
    TShellServices services;
    services.Prompts = std::make_unique<apptest::TFakePrompts>(prompts);
    services.CodecLibraries = CreateLinkedCodecLibraries();
    services.CreateConversionDriver = [] { return std::unique_ptr<IConversionDriver>(new apptest::TFakeConverter); };
    auto ownedActions = std::make_unique<TProjectActions>();
    // Kept before ownership goes to the window; the pointer is usable only as long as the window
    // lives.
    actions = ownedActions.get();
    services.ProjectFiles = std::move(ownedActions);
    services.Preview = std::make_unique<TPreviewHost>();
    TFrm_MovranaMain::TStartup startup;
    startup.ProgramFolder = environment.Root().string();
    startup.LogFolder = environment.LogFolder();
    // LC_ALL overrides the other locale variables, so the window starts the same way whatever the
    // machine's language. It is removed only after activation.
    setenv("LC_ALL", "C", 1);
    auto made = std::make_unique<TFrm_MovranaMain>(startup, std::move(services));
    made->show();
    EXPECT_TRUE(apptest::SpinUntil([&] { return made->Activated(); }));
    unsetenv("LC_ALL");
    return made;
  }

  // The options dialog opened on a page; `user` acts on it and closes it.
  void OpenOptions(int page, const std::function<void(TFrm_Options&)>& user) {
    // Replaces the modal loop: the user's steps run directly on the dialog and their result is
    // returned. The function is held by reference, so this handler must not be called after
    // OpenOptions returns.
    window->Frm_Options->ShowModal = [&user](TFrm_Options& dialog) {
      // Clears the result of an earlier use; only an accept() by the user's steps makes it
      // Accepted.
      dialog.setResult(QDialog::Rejected);
      user(dialog);
      return dialog.result();
    };
    window->OpenOptions(page);
  }
  void SwitchToMarked() {
    // Nothing accepts the dialog here, so it ends as rejected, yet the language must have changed:
    // choosing the entry is enough.
    OpenOptions(1, [](TFrm_Options& dialog) {
      // Only the marked pack is offered; the ORIGINAL pack in the same folder is not listed.
      ASSERT_EQ(dialog.Language_Choice->Items->count(), 1);
      dialog.Language_Choice->ClickEntry(0);
    });
    ASSERT_EQ(window->Lng_LangId->CurrentLanguageName(), "Marked");
  }
  QString LabelText(const char* name) const { return window->findChild<QLabel*>(name)->text(); }

  apptest::TPrivateEnvironment environment;
  testsupport::TTempDir sources;
  apptest::TPromptLog prompts;
  TProjectActions* actions = nullptr;
  std::unique_ptr<TFrm_MovranaMain> window;
};

// What a person reads on a form and in its menus: captions, titles, items and hints, with where each
// was found. Values the user typed or chose and lists of names (languages, fonts, writers, themes,
// packs) are data, not texts of the program.
void CollectTexts(QWidget* form, std::vector<std::pair<std::string, QString>>& texts) {
  // Drops what needs no translation: blanks, plain numbers, dots and the program's name. The & of
  // a shortcut is removed only for this comparison; the text is stored as shown.
  auto add = [&texts](const QObject* where, const QString& text) {
    QString bare = text.trimmed();
    bare.remove('&');
    bool number = false;
    bare.toDouble(&number);
    if (bare.isEmpty() || number || bare == "..." || bare == "Movrana") return;
    texts.emplace_back(where->objectName().toStdString(), text);
  };
  static const QStringList kData = {"cb_aud_language", "cb_stt_language", "dvd_writers_list", "Gen_Theme", "Language_Choice",
                                    "stt_font_name",   "LbpreviewDetails"};
  // Looks at the parents too, so the inner widgets of a data list are left out along with the list
  // itself.
  auto isData = [](const QObject* object) {
    for (const QObject* o = object; o != nullptr; o = o->parent())
      if (kData.contains(o->objectName())) return true;
    return false;
  };
  QList<QWidget*> widgets = form->findChildren<QWidget*>();
  // findChildren does not return the form itself, whose title and hint count as well.
  widgets.prepend(form);
  for (QWidget* widget : widgets) {
    if (isData(widget) || qobject_cast<QLineEdit*>(widget) || qobject_cast<QAbstractSpinBox*>(widget)) continue;
    if (widget->isWindow()) add(widget, widget->windowTitle());
    add(widget, widget->toolTip());
    if (auto* label = qobject_cast<QLabel*>(widget)) add(label, label->text());
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) add(button, button->text());
    if (auto* group = qobject_cast<QGroupBox*>(widget)) add(group, group->title());
    if (auto* dock = qobject_cast<QDockWidget*>(widget)) add(dock, dock->windowTitle());
    if (auto* menu = qobject_cast<QMenu*>(widget)) add(menu, menu->title());
    if (auto* tabs = qobject_cast<QTabWidget*>(widget))
      for (int i = 0; i < tabs->count(); ++i) add(tabs->widget(i), tabs->tabText(i));
    if (auto* combo = qobject_cast<QComboBox*>(widget))
      for (int i = 0; i < combo->count(); ++i) add(combo, combo->itemText(i));
    if (auto* list = qobject_cast<QListWidget*>(widget))
      for (int i = 0; i < list->count(); ++i) add(list, list->item(i)->text());
  }
  // Actions are not widgets, so the loop above misses them. QAction derives a tool tip from its
  // text when none is set, so that check holds for actions without a hint too.
  for (QAction* action : form->findChildren<QAction*>()) {
    if (action->isSeparator() || isData(action)) continue;
    add(action, action->text());
    add(action, action->toolTip());
  }
}

}  // namespace

TEST_F(Translation, EveryTextOfTheWindowTheOptionsAndTheMenusFollowsTheSwitch) {
  for (const char* name : {"alpha", "beta", "gamma"}) AddTitle(*actions->Files(), sources.path(), name);
  actions->UpdateProjectSummary();
  SwitchToMarked();
  std::vector<std::pair<std::string, QString>> texts;
  CollectTexts(window.get(), texts);
  CollectTexts(window->Frm_Options, texts);
  // The context menus are passed in one by one, so they are covered wherever they hang in the
  // object tree.
  for (QMenu* menu : {actions->PmTitle, actions->PmSubtitle, actions->PmChapter, actions->PmAudio,
                      actions->PmSubtitleEntry, actions->PmChapterEntry})
    CollectTexts(menu, texts);
  // Guards against an empty or much shortened collection, with which the loop below would pass
  // without checking anything.
  EXPECT_GT(texts.size(), 150u);
  for (const auto& [where, text] : texts)
    EXPECT_TRUE(text.contains(kMark)) << where << ": \"" << text.toStdString() << "\" is not translated";
}

TEST_F(Translation, TheSummaryStatusAndDetailsAreRebuiltInTheNewLanguage) {
  for (const char* name : {"alpha", "beta", "gamma"}) AddTitle(*actions->Files(), sources.path(), name);
  actions->UpdateProjectSummary();
  window->TVSegments->setCurrentIndex(actions->Model().RootIndex(1));
  // Setting the index is not a click, so the handler that fills the details is called by hand.
  actions->TVSegmentsClick();
  ASSERT_EQ(LabelText("lbInputFiletype"), "Input file type: avi");
  SwitchToMarked();
  const QString status = window->statusBar()->findChild<QLabel*>("LbSummary")->text();
  // Three titles of 50 seconds make 150 seconds, 00:02:30.
  EXPECT_TRUE(status.startsWith(QString::fromUtf8("«3 video(s), ~ 00:02:30 - "))) << status.toStdString();
  EXPECT_EQ(LabelText("LBNumberOfSegments"), QString::fromUtf8("«Number of video segments: 3»"));
  EXPECT_EQ(LabelText("LbTotalDuration"), QString::fromUtf8("«Duration: 00:02:30»"));
  // The closing mark stands after "avi", so the value was put into the translated pattern and not
  // appended to it.
  EXPECT_EQ(LabelText("lbInputFiletype"), QString::fromUtf8("«Input file type: avi»"));
  EXPECT_EQ(LabelText("LbDuration"), QString::fromUtf8("«Duration: 00:00:50.000»"));
}

TEST_F(Translation, ASwitchKeepsTheTargetSizeTheUserTyped) {
  // The number is typed without a unit; the next opening must show it as "5000 MB", both before
  // and after the switch.
  OpenOptions(8, [](TFrm_Options& dialog) {
    dialog.CbTargetSize->setEditText("5000");
    dialog.accept();
  });
  OpenOptions(1, [](TFrm_Options& dialog) {
    ASSERT_EQ(dialog.CbTargetSize->currentText(), "5000 MB");
    dialog.Language_Choice->ClickEntry(0);
    EXPECT_EQ(dialog.CbTargetSize->currentText(), "5000 MB");
    dialog.accept();
  });
  // A second settings object reads the same folder, so the check covers what was saved and not
  // what the window holds in memory.
  TMovranaSettings stored(environment.Root().string());
  stored.Load();
  EXPECT_EQ(stored.Enc_target_size, 5000);
}
