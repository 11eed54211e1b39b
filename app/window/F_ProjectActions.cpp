/*
 * Joins the project files, the project tree and their dialogs to a shell window. The constructor
 * fills a set of replaceable functions for everything that asks the user or plays something, and
 * Attach then binds the object to a window, making the tree model, the actions and the menus, so
 * it has to run before the handlers are used. Clicks, drops and menu commands reach the handlers
 * through the viewport's event filter, the tree delegate or an action; a handler finds its node
 * through the model, changes the project storage, then syncs the model and requests a preview. Two
 * persistent indexes carry state between events: the title last clicked and the node last
 * right-clicked.
 */
#include "app/window/F_ProjectActions.h"

#include "Common/U_UnicodeUtils.h"
#include "Common/Various_utils.h"
#include "IFO/subtitles/U_SubtitleMap.h"
#include "app/window/F_AddChapter.h"
#include "app/window/F_Font.h"
#include "app/window/F_Movieduration.h"
#include "app/window/F_SelectLang.h"
#include "app/log/C_Logger.h"
#include "app/project/U_DragDrop.h"
#include "app/project/U_ProjectSummary.h"
#include "app/window/U_VTEditors.h"
#include "app/window/f_vtSetSttFont.h"
#include "conversion/U_AVAudioStreamPlayer.h"

#include <QAbstractItemModel>
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDockWidget>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QGuiApplication>
#include <QHeaderView>
#include <QImageReader>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QSpinBox>
#include <QStatusBar>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QToolBar>
#include <QTreeView>
#include <QVBoxLayout>

#include <algorithm>
#include <limits>

// Style is copied bit for bit, so the style flags of TFontSpec have to agree with those of
// TProjectFont, which the line length callback set in Attach tests for bold and italic.
TProjectFont ProjectFontFrom(const TFontSpec& font) {
  TProjectFont result;
  result.Name = font.Family;
  result.Size = font.Size;
  result.Style = font.Style;
  result.Color = font.Color;
  return result;
}

// Attach hands this to the project files as a callback that reads the settings anew at each call,
// so a changed option takes effect at the next call without attaching again.
TNewTitleDefaults NewTitleDefaultsFrom(const TMovranaSettings& settings) {
  TNewTitleDefaults d;
  d.Chapters.AutoInsert = settings.Chap_AutoInsertChapter;
  // Both chapter lengths are handed over in milliseconds: the interval comes from a method of the
  // settings, the minimum straight from a field.
  d.Chapters.IntervalMs = settings.Chap_Duration_Ms();
  d.Chapters.SkipSmall = settings.Chap_dont_insert_in_small_segments;
  d.Chapters.MinimumMs = settings.Chap_Minimum_Segment_Duration_Ms;
  d.Aud_default_language = settings.Aud_default_language;
  d.Stt_default_language = settings.Stt_default_language;
  d.Stt_relative_position = settings.Stt_relative_position;
  d.Stt_Default_Font = ProjectFontFrom(settings.Stt_Default_Font);
  d.Auth_Integrate_Menu = settings.Auth_Integrate_Menu;
  d.Auth_Auto_Start = settings.Auth_Auto_Start;
  d.Auth_Loop_Playback = settings.Auth_Loop_Playback;
  d.Auth_Sequential_Playback = settings.Auth_Sequential_Playback;
  d.Menu_Default_Background = settings.Menu_Default_Background;
  d.Menu_Default_title = settings.Menu_Default_title;
  d.Menu_Entries_Per_Pages = settings.Menu_Entries_Per_Pages();
  d.Menu_Title_Font = ProjectFontFrom(settings.Menu_Title_Font);
  d.Menu_Font = ProjectFontFrom(settings.Menu_Font);
  d.Gen_Workingfolder = settings.Gen_Workingfolder;
  return d;
}

// Turns "caption|patterns|caption|patterns" into the form Qt's file dialog reads. For example
// "Video (*.avi; *.mkv)|*.avi; *.mkv|Any file|*" becomes "Video (*.avi *.mkv);;Any file (*)".
QString QtDialogFilter(const std::string& filter) {
  const QStringList parts = QString::fromStdString(filter).split(QLatin1Char('|'));
  QStringList entries;
  // Parts are taken in pairs. The test on i + 1 drops a last caption that has no patterns after
  // it, and a text without any bar gives no entry.
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
    QString caption = parts[i];
    const QString patterns = parts[i + 1];
    // A caption that already shows its patterns drops them; Qt reads the patterns in brackets.
    const QString shown = QStringLiteral(" (") + patterns + QLatin1Char(')');
    if (caption.endsWith(shown)) caption.chop(shown.size());
    QString qtPatterns = patterns;
    // Inside the brackets Qt separates patterns by blanks. This comes after the caption check
    // above, which needs the patterns in their original spelling to find them.
    qtPatterns.replace(QLatin1String("; "), QLatin1String(" "));
    entries << caption + QStringLiteral(" (") + qtPatterns + QLatin1Char(')');
  }
  return entries.join(QStringLiteral(";;"));
}

namespace {

// Room kept for the "..." button in front of a caption, in pixels. ButtonRect draws the button two
// pixels narrower, which leaves a small gap before the text.
constexpr int kButtonWidth = 18;
// The position in this list is the page number handed to OpenOptions, and BuildMenus picks pages
// 2, 6 and 7 by number for the chapter, subtitle and audio menus. A page put in or moved here has
// to be followed there, in the action names below and in the loop that makes the actions.
const char* const kOptionPages[] = {"General", "Language", "Chapters", "Menu", "TV Format",
                                    "Burning", "Subtitles", "Audio", "Encoding"};
// Object names of the page actions, in the same order as the captions above; BuildActions reads
// both lists with one counter.
const char* const kPageActionNames[] = {"ActSetGeneral", "ActSetLanguage", "ActSetChapters", "ActSetMenu", "ActSetTvFormat",
                                        "ActSetBurning", "ActSetSubtitles", "ActSetAudio", "ActSetEncoding"};

// Tree order of two indexes: compares the row paths from the root.
std::vector<int> RowPath(QModelIndex index) {
  // The third child of the second root gives {1, 2}. Vectors compare element by element and a
  // shorter one that matches so far comes first, so a parent sorts before its children, as it
  // stands in the tree.
  std::vector<int> path;
  for (; index.isValid(); index = index.parent()) path.insert(path.begin(), index.row());
  return path;
}

// Places the button at the left edge, 16 pixels high and centred in the row: in a row 20 high that
// starts at 100 it starts at 102. Painting and hit testing both use this rectangle, so the area
// that reacts is the area that is drawn.
QRect ButtonRect(const QRect& item) {
  return QRect(item.left(), item.top() + (item.height() - 16) / 2, kButtonWidth - 2, 16);
}

// Paints the buttons of the menu entries and hands in-place editing to the project actions.
class TTreeDelegate : public QStyledItemDelegate {
public:
  // The project actions are held by reference and not owned. The delegate is a child of the tree,
  // so they have to stay alive for as long as the tree may call it.
  explicit TTreeDelegate(TProjectActions& actions, QObject* parent) : QStyledItemDelegate(parent), m_actions(actions) {}

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    if (!index.data(TProjectTreeModel::ButtonRole).toBool()) {
      QStyledItemDelegate::paint(painter, option, index);
      return;
    }
    QStyleOptionViewItem item = option;
    // Just the copy handed to the base class is shifted to the right. The button below is placed
    // from the unshifted rectangle, the same one editorEvent tests.
    item.rect.adjust(kButtonWidth, 0, 0, 0);
    QStyledItemDelegate::paint(painter, item, index);
    QStyleOptionButton button;
    button.rect = ButtonRect(option.rect);
    button.text = QStringLiteral("...");
    button.state = option.state & QStyle::State_Enabled ? QStyle::State_Enabled : QStyle::State_None;
    // A style option may come without a widget; the application's style then draws the button.
    const QWidget* widget = option.widget;
    (widget ? widget->style() : QApplication::style())->drawControl(QStyle::CE_PushButton, &button, painter, widget);
  }

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    // The tree's column is sized to its contents, so without this extra width the shifted caption
    // would lose its end by the width of the button.
    if (index.data(TProjectTreeModel::ButtonRole).toBool()) size.rwidth() += kButtonWidth;
    return size;
  }

  bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override {
    // The button is painted and not a real widget, so its click is recognised here, from a mouse
    // release inside its rectangle. Returning true ends the handling of that release; other events
    // go on to the base class.
    if (event->type() == QEvent::MouseButtonRelease && index.data(TProjectTreeModel::ButtonRole).toBool() &&
        ButtonRect(option.rect).contains(static_cast<QMouseEvent*>(event)->position().toPoint())) {
      // A plain index may be stale by the time the timer fires. The persistent one follows its row
      // and turns invalid when the row is removed, which the check in the timer call catches.
      const QPersistentModelIndex target(index);
      // Dialogs open after the click has been handled.
      QTimer::singleShot(0, &m_actions, [this, target] {
        if (target.isValid()) m_actions.TVSegmentsButtonClick(target);
      });
      return true;
    }
    return QStyledItemDelegate::editorEvent(event, model, option, index);
  }

  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex& index) const override {
    // A null result tells the view that the entry is not edited. That is how the rules of
    // TVSegmentsEditing take effect in the default CreateEditor.
    if (!m_actions.CreateEditor) return nullptr;
    QWidget* editor = m_actions.CreateEditor(parent, index);
    if (!editor) return nullptr;
    if (auto* link = dynamic_cast<TVTEditLink*>(editor)) {
      // Qt declares createEditor const while emitting the delegate's signals needs a non-const
      // object, hence the cast.
      auto* self = const_cast<TTreeDelegate*>(this);
      // An editor of this kind says itself when it is finished. A commit goes first, because
      // commitData makes the view call setModelData while the editor still exists; closeEditor
      // then lets the view dispose of it. A cancelled edit goes straight to closing.
      link->OnEndEdit = [self, link](bool commit) {
        if (commit) emit self->commitData(link);
        emit self->closeEditor(link, QAbstractItemDelegate::NoHint);
      };
    }
    // Reached once an editor really exists, since it takes the Delete shortcut away and
    // destroyEditor is what brings it back.
    m_actions.EditorOpened();
    return editor;
  }

  void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    // Editors of the project's own kind lay themselves out from the cell's rectangle; the base
    // class places any other.
    if (auto* link = dynamic_cast<TVTEditLink*>(editor))
      link->SetBounds(option.rect);
    else
      QStyledItemDelegate::updateEditorGeometry(editor, option, index);
  }

  void setEditorData(QWidget* editor, const QModelIndex& index) const override {
    // The editors take their value from the project when they are made.
    if (!dynamic_cast<TVTEditLink*>(editor)) QStyledItemDelegate::setEditorData(editor, index);
  }

  void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override {
    // The project's own editors store their value through EndEdit and bypass the model's setData.
    // Afterwards the edited index is passed on, so that the preview can follow the change.
    if (auto* link = dynamic_cast<TVTEditLink*>(editor))
      link->EndEdit();
    else
      QStyledItemDelegate::setModelData(editor, model, index);
    m_actions.TVSegmentsEdited(index);
  }

  void destroyEditor(QWidget* editor, const QModelIndex& index) const override {
    QStyledItemDelegate::destroyEditor(editor, index);
    // Runs after a cancelled edit too, where setModelData was not called. The invalid index names
    // no entry to preview; the call is made for the Delete shortcut it restores.
    m_actions.TVSegmentsEdited(QModelIndex());
  }

private:
  TProjectActions& m_actions;
};

}  // namespace

// Makes the dialog without running it. The caller owns it, executes it and reads the selected
// files from it.
std::unique_ptr<QFileDialog> MakeOpenFilesDialog(QWidget* parent, const std::string& title, const std::string& folder,
                                                 const std::string& filter) {
  // A folder that is not there would be typed into the name box: the dialog opens in its nearest parent.
  auto dialog = std::make_unique<QFileDialog>(parent, QString::fromStdString(title),
                                              QString::fromStdString(NearestExistingFolder(folder)), QtDialogFilter(filter));
  dialog->setFileMode(QFileDialog::ExistingFiles);
  // Wide enough for a file's name; its size, type and date columns as wide as what they show.
  const QSize room = QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->availableSize() * 9 / 10 : QSize(900, 560);
  // The order of the two limits matters: 900 by 560 is first cut to nine tenths of the screen,
  // then raised to the dialog's own size hint if that is larger. With 800 by 600 available the cut
  // gives 720 by 540.
  dialog->resize(QSize(900, 560).boundedTo(room).expandedTo(dialog->sizeHint()));
  // The view is looked up by the object name it has inside Qt's own dialog. When there is no such
  // child, the column widths are left as they are.
  if (auto* details = dialog->findChild<QTreeView*>(QStringLiteral("treeView"))) {
    // Counting starts at 1 because column 0 holds the file name, whose width is not tied to its
    // contents.
    for (int column = 1; column < details->header()->count(); ++column)
      details->header()->setSectionResizeMode(column, QHeaderView::ResizeToContents);
  }
  return dialog;
}

// Gives each replaceable function its default. The window is looked up when a function runs and
// not here, so they can be set before Attach and exchanged one by one afterwards.
TProjectActions::TProjectActions() {
  ChooseVideoFiles = [this](const std::string& folder, const std::string& filter) {
    std::vector<std::string> names;
    auto dialog = MakeOpenFilesDialog(DialogParent(), m_files.Tr("Select a multimedia file"), folder, filter);
    // Cancelling gives an empty list, which AddVideoFile takes as the sign to clear the window's
    // automatic flag.
    if (dialog->exec() != QDialog::Accepted) return names;
    for (const QString& name : dialog->selectedFiles()) names.push_back(name.toStdString());
    return names;
  };
  // One dialog serves for saving and loading. An empty answer means that the user cancelled, and
  // both callers test for that.
  ChooseProjectFile = [this](bool save, const std::string& proposed) {
    const QString filter = QtDialogFilter(m_files.Tr("Movrana projects") + "|*.Movrana|" + m_files.Tr("Any file") + "|*");
    QFileDialog dialog(DialogParent(), QString::fromStdString(m_files.Tr(save ? "Save Movrana Project" : "Open Movrana project")),
                       QString(), filter);
    dialog.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    dialog.setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    // Qt appends this suffix to a typed name that has no extension.
    dialog.setDefaultSuffix(QStringLiteral("Movrana"));
    // A proposed folder that is not made yet: the dialog opens in its nearest existing parent.
    const std::filesystem::path proposedPath(proposed);
    dialog.setDirectory(QString::fromStdString(NearestExistingFolder(proposedPath.parent_path().string())));
    // The name is set apart from the folder, so the proposed file name survives even when the
    // dialog had to open in a parent folder.
    dialog.selectFile(QString::fromStdString(proposedPath.filename().string()));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::string();
    return dialog.selectedFiles().first().toStdString();
  };
  ChooseSubtitleFiles = [this](const std::string& folder, const std::string& filter) {
    std::vector<std::string> names;
    auto dialog = MakeOpenFilesDialog(DialogParent(), m_files.Tr("Select a subtitle file"), folder, filter);
    if (dialog->exec() != QDialog::Accepted) return names;
    for (const QString& name : dialog->selectedFiles()) names.push_back(name.toStdString());
    return names;
  };
  InputText = [this](const std::string& caption, const std::string& prompt, const std::string& text) {
    bool ok = false;
    const QString answer = QInputDialog::getText(DialogParent(), QString::fromStdString(caption), QString::fromStdString(prompt),
                                                 QLineEdit::Normal, QString::fromStdString(text), &ok);
    // Cancelling returns the text that was passed in, so callers can assign the answer without
    // checking whether the user agreed.
    return ok ? answer.toStdString() : text;
  };
  ChoosePicture = [this](const std::string& current) {
    QStringList patterns;
    // The patterns come from the image formats this Qt installation can read, so added image
    // plugins widen the choice without a change here.
    for (const QByteArray& format : QImageReader::supportedImageFormats()) patterns << "*." + QString::fromLatin1(format);
    return QFileDialog::getOpenFileName(DialogParent(), QString(), QString::fromStdString(current),
                                        QStringLiteral("Pictures (%1)").arg(patterns.join(QLatin1Char(' '))))
        .toStdString();
  };
  ChooseFont = [this](TProjectFont& font) { return FontDialog().Execute(font); };
  ChooseLanguage = [this](const std::string& code) -> std::optional<std::string> {
    // The dialog works on a copy. On cancel the caller gets nothing and its own code is untouched;
    // otherwise the chosen code comes back as a value.
    std::string chosen = code;
    if (!LanguageDialog().Execute(chosen)) return std::nullopt;
    return chosen;
  };
  AskChapterSeconds = [this](int64_t seconds) { return ChapterDialog().Execute(seconds); };
  AskAudioDelay = [this](int& delayMs) {
    // The form lives on the stack and runs modally. The widgets made with new below are its
    // children and are deleted with it.
    QDialog form(DialogParent());
    form.setWindowTitle(QString::fromStdString(m_files.Tr("Set audio delay")));
    auto* layout = new QVBoxLayout(&form);
    layout->addWidget(new QLabel(QString::fromStdString(m_files.Tr("Enter Audio Delay")), &form));
    auto* spin = new QSpinBox(&form);
    spin->setRange(-500, 500);
    spin->setSingleStep(10);
    // The spin box holds the value to its range, so a delay of 800 would be shown as 500.
    spin->setValue(delayMs);
    spin->setToolTip(QString::fromStdString(m_files.Tr("From -500 mS to +500 ms (Negative = audio is in advance)")));
    layout->addWidget(spin);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &form);
    connect(buttons, &QDialogButtonBox::accepted, &form, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &form, &QDialog::reject);
    layout->addWidget(buttons);
    if (form.exec() != QDialog::Accepted) return false;
    // The caller's value is written after OK alone; a cancelled dialog leaves it as it was.
    delayMs = spin->value();
    return true;
  };
  ShowPreview = [this](const TPreviewRequest& request) {
    // Without a window or a preview service the request is simply dropped, so handlers may ask for
    // a preview without checking first.
    if (m_window && m_window->Services().Preview) m_window->Services().Preview->Show(request);
  };
  PreviewDisabled = [this] { return m_window && m_window->Services().Preview && m_window->Services().Preview->PreviewDisabled(); };
  CreateEditor = [this](QWidget*, const QModelIndex& index) -> QWidget* {
    const TTreeNode* node = m_model->Node(index);
    // The rule is asked again here because editing can also be started from code, as the menu
    // commands do with edit().
    if (!node || !m_tree || !TVSegmentsEditing(*node)) return nullptr;
    TVTEditLink* editor = TVSegmentsCreateEditor(*m_model, *m_tree, index);
    // The subtitle editor needs translation and a font picker from outside. Its picker goes
    // through the ChooseFont member at the moment of use, so a replacement set later counts as
    // well.
    if (auto* subtitle = dynamic_cast<TSubtParamsEdit*>(editor)) {
      subtitle->Frame->Translate = [this](std::string_view text) { return m_files.Tr(text); };
      subtitle->Frame->ChooseFont = [this](TProjectFont& font) { return ChooseFont && ChooseFont(font); };
    }
    return editor;
  };
  // popup returns at once and does not wait for a choice. What the chosen action needs must
  // therefore be stored beforehand, which TVSegmentsContextPopup does.
  ShowMenu = [](QMenu* menu, const QPoint& position) { menu->popup(position); };
  OpenWithEditor = [](const std::string& file) { return ShellOpen(file); };
  PlayAudio = [this](const TVideoSegmentstorage& title, int audioStream) {
    // The former player goes before anything else happens, so two streams never play from here
    // together, and a title without files still ends the old playback.
    m_player.reset();
    const TAvFileCluster* group = title.FileSet.Items(0);
    if (!group) return;
    m_player = std::make_unique<TAVAudioStreamPlayer>(group->Cluster, audioStream);
    if (m_window) m_player->SetLog(m_window->Log().AsLogEvent());
    // A stream that runs out by itself passes through no handler, so the action's caption has to
    // be switched back from here.
    m_player->OnPlayFinish = [this](TAVAudioStreamPlayer*) { UpdatePlayCaption(); };
    m_player->Play();
  };
  StopAudio = [this] {
    if (m_player) m_player->Stop();
  };
  AudioPlaying = [this] { return m_player && m_player->Playing(); };
}

// Defined in this file, where the dialog and player types held by the unique pointers are
// complete, as deleting them requires.
TProjectActions::~TProjectActions() = default;

QWidget* TProjectActions::DialogParent() const { return m_window ? &m_window->Window() : nullptr; }

namespace {
// A dialog made at its first use and kept with the window.
template <typename T>
T& MadeOnce(std::unique_ptr<T>& dialog, QWidget* parent) {
  // The parent counts at the first call alone; later calls return the same dialog whatever parent
  // they name. A dialog first used before Attach would therefore stay without one.
  if (!dialog) dialog = std::make_unique<T>(parent);
  return *dialog;
}
}  // namespace

TfrmFont& TProjectActions::FontDialog() { return MadeOnce(m_fontDialog, DialogParent()); }
TFrm_MovieDuration& TProjectActions::DurationDialog() { return MadeOnce(m_durationDialog, DialogParent()); }
TFrm_AddChapter& TProjectActions::ChapterDialog() { return MadeOnce(m_chapterDialog, DialogParent()); }
TFrm_SelectLang& TProjectActions::LanguageDialog() { return MadeOnce(m_languageDialog, DialogParent()); }

// Connects everything to the window in a fixed order: the callbacks of the project files, the
// model built on those files, the actions, the menus that contain them, the tree, and last a first
// update of states and labels. The callbacks keep a reference to the window, so it has to outlive
// their use.
void TProjectActions::Attach(IShellWindow& window) {
  m_window = &window;
  m_files.OnLog = window.Log().AsLogEvent();
  m_files.Translate = [&window](std::string_view text) { return window.Translate(text); };
  m_files.Defaults = [&window] { return NewTitleDefaultsFrom(window.Settings()); };
  m_files.ShowWarningBox = [&window](const std::string& text) {
    // An unattended run goes on to its job (which fails without titles) instead of waiting here.
    if (window.Unattended()) {
      window.Log().AddWarning(text);
      return;
    }
    if (window.Services().Prompts) window.Services().Prompts->Show(&window.Window(), "Movrana", text, IUserPrompts::TIcon::Warning);
  };
  m_files.ShowLastLogEntry = [&window] {
    if (QLabel* status = window.Widgets().LbStatus) status->setText(QString::fromStdString(window.Log().LastLogEntry()));
  };
  // Starting the build triggers the Convert action, so an automatic start takes the same path as
  // the user's own click.
  m_files.StartBuild = [&window] {
    if (QAction* convert = window.Widgets().ActConvert) convert->trigger();
  };
  // Qt keeps override cursors on a stack. Every call with true needs one with false, or the wait
  // cursor stays.
  m_files.SetBusyCursor = [](bool busy) {
    if (busy)
      QApplication::setOverrideCursor(Qt::WaitCursor);
    else
      QApplication::restoreOverrideCursor();
  };
  // A source of unknown duration: the user gives it or has it measured (not in an unattended run,
  // where nobody answers).
  m_files.AskDuration = [this, &window](TAv_input_file& input) { return !window.Unattended() && DurationDialog().Execute(input); };
  m_files.LineCharCount = [](const TProjectFont& f) {
    return SubtitleLineCharCountFor(QString::fromStdString(f.Name), f.Size, f.Style & TProjectFont::fsBold, f.Style & TProjectFont::fsItalic);
  };
  m_model = std::make_unique<TProjectTreeModel>(m_files);
  m_model->Converting = [&window] { return window.Converting(); };
  // The converter numbers the titles from 1 and the menu, which comes after them, 0.
  m_model->ConvertingTitle = [&window] {
    // Title 3 becomes index 2. The menu's 0 becomes the largest int, so that compared with a
    // title's index it counts as later than the titles.
    const int title = window.CurrentTitle();
    return title == 0 ? std::numeric_limits<int>::max() : title - 1;
  };
  // The model and the default CreateEditor share one rule, so an entry shown as editable also gets
  // an editor.
  m_model->Editable = [this](const TTreeNode& node) { return TVSegmentsEditing(node); };
  m_files.OnRootCountChanged = [this](int) {
    // The model is synced first because UpdateProjectSummary also updates the actions, and those
    // are decided from the model's nodes.
    m_model->Sync();
    UpdateProjectSummary();
  };
  m_files.OnSubtitlesChanged = [this](TVideoSegmentstorage& title) { m_model->SyncTitle(title); };
  m_files.UpdateProjectSummary = [this] { UpdateProjectSummary(); };
  m_files.Menu().OnChange = [this] {
    // The change may have switched the menu on or off, so the visibility of its node is settled
    // before the captions are refreshed.
    ShowMenuNode();
    m_model->RefreshAll();
  };
  // Set up again at the first activation and after a language switch, with translated captions.
  m_files.SetupFileFilters();

  ActNewProject = new QAction(QStringLiteral("New Project"), &window.Window());
  ActNewProject->setObjectName(QStringLiteral("ActNewProject"));
  ActSaveProject = new QAction(QStringLiteral("Save Project"), &window.Window());
  ActSaveProject->setObjectName(QStringLiteral("ActSaveProject"));
  ActLoadProject = new QAction(QStringLiteral("Load Project"), &window.Window());
  ActLoadProject->setObjectName(QStringLiteral("ActLoadProject"));
  connect(ActNewProject, &QAction::triggered, this, [this] { ActNewProjectExecute(); });
  connect(ActSaveProject, &QAction::triggered, this, [this] { ActSaveProjectExecute(); });
  connect(ActLoadProject, &QAction::triggered, this, [this] { ActLoadProjectExecute(); });
  if (QMenu* file = window.Window().menuBar()->findChild<QMenu*>(QStringLiteral("MnuFile"))) {
    // The three entries go before the menu's present first entry, followed by a separator. For an
    // empty menu the position is null, which Qt takes as "append".
    QAction* first = file->actions().isEmpty() ? nullptr : file->actions().first();
    file->insertActions(first, {ActNewProject, ActLoadProject, ActSaveProject});
    file->insertSeparator(first);
  }
  // Actions come before menus: BuildMenus puts the pointers made here into its menus and reads
  // ActSetPages by number.
  BuildActions(window.Widgets());
  BuildMenus();
  if (QTreeView* tree = window.Widgets().TVSegments) SetupTree(*tree);
  UpdateActions();
  UpdateProjectSummary();
  ShowFileDetails();
}

QAction* TProjectActions::MakeAction(const char* name, const char* caption, void (TProjectActions::*handler)()) {
  auto* action = new QAction(QString::fromLatin1(caption), DialogParent());
  action->setObjectName(QString::fromLatin1(name));
  // The lambda takes no parameter and so drops the checked state that triggered carries. With a
  // null handler nothing is connected, and the caller does it, as for the option pages.
  if (handler) connect(action, &QAction::triggered, this, [this, handler] { (this->*handler)(); });
  return action;
}

void TProjectActions::BuildActions(const TShellWidgets& widgets) {
  connect(widgets.ActRemoveSegment, &QAction::triggered, this, [this] { ActRemoveSegmentExecute(); });
  connect(widgets.ActUp, &QAction::triggered, this, [this] { ActUpExecute(); });
  connect(widgets.ActDown, &QAction::triggered, this, [this] { ActDownExecute(); });
  connect(widgets.ActSettings, &QAction::triggered, this, [this] {
    // Page -1 asks the options dialog for the page shown last; the page actions below name theirs.
    if (OpenOptions) OpenOptions(-1);
  });
  ActToggleExpand = MakeAction("ActToggleExpand", "Expand/Collapse tree", &TProjectActions::ActToggleExpandExecute);
  for (int page = 0; page < 9; ++page) {
    QAction* action = MakeAction(kPageActionNames[page], kOptionPages[page], nullptr);
    // The page number is captured by value, since the loop counter has moved on by the time the
    // action is used.
    connect(action, &QAction::triggered, this, [this, page] {
      if (OpenOptions) OpenOptions(page);
    });
    ActSetPages.push_back(action);
  }
  ActAddStt = MakeAction("ActAddStt", "Add Subtitle channel", &TProjectActions::ActAddSttExecute);
  ActRemoveStt = MakeAction("ActRemoveStt", "Remove Subtitle channel", &TProjectActions::ActRemoveSttExecute);
  ActEditStt = MakeAction("ActEditStt", "Edit subtitles", &TProjectActions::ActEditSttExecute);
  ActChangeSttSettings =
      MakeAction("ActChangeSttSettings", "Change settings for this subtitle", &TProjectActions::ActChangeSttSettingsExecute);
  ActAddChapter = MakeAction("ActAddChapter", "Add Chapter", &TProjectActions::ActAddChapterExecute);
  ActRemoveChapter = MakeAction("ActRemoveChapter", "Remove Chapter", &TProjectActions::ActRemoveChapterExecute);
  ActPlayAudio = MakeAction("ActPlayAudio", "Play audio", &TProjectActions::ActPlayAudioExecute);
  MnuSetLanguage = MakeAction("MnuSetLanguage", "Set Language", &TProjectActions::MnuSetLanguageClick);
  MnuSetDelay = MakeAction("MnuSetDelay", "Set Delay", &TProjectActions::MnuSetDelayClick);
  MnuSetDelay->setVisible(false);
  MnuSetDelay->setEnabled(false);
  // This action belongs to the dock and follows its visibility. It stays null without a dock,
  // which the toolbar code below and makeMenu both allow for.
  ActTogglePreview = widgets.Dkp_Preview ? widgets.Dkp_Preview->toggleViewAction() : nullptr;
  if (widgets.TbSegments) {
    widgets.TbSegments->insertAction(widgets.ActUp, ActToggleExpand);
    if (ActTogglePreview) widgets.TbSegments->addAction(ActTogglePreview);
  }
}

void TProjectActions::BuildMenus() {
  // One action may sit in several menus and the toolbar at once, so UpdateActions sets its state a
  // single time for all those places. Null entries are skipped, as the preview action can be
  // missing.
  auto makeMenu = [this](const char* name, std::initializer_list<QAction*> actions) {
    auto* menu = new QMenu(DialogParent());
    menu->setObjectName(QString::fromLatin1(name));
    for (QAction* action : actions)
      if (action) menu->addAction(action);
    return menu;
  };
  // The numbers are positions in kOptionPages: 6 is Subtitles, 2 is Chapters, and 7 below is
  // Audio.
  QAction* subtitleOptions = ActSetPages[6];
  QAction* chapterOptions = ActSetPages[2];
  PmTitle = makeMenu("PmTitle", {ActTogglePreview, m_window->Widgets().ActRemoveSegment, m_window->Widgets().ActUp, m_window->Widgets().ActDown, ActAddStt});
  PmSubtitle = makeMenu("PmSubtitle", {ActAddStt, subtitleOptions});
  PmChapter = makeMenu("PmChapter", {ActAddChapter, chapterOptions});
  PmAudio = makeMenu("PmAudio", {MnuSetLanguage, ActPlayAudio, MnuSetDelay, ActSetPages[7]});
  PmSubtitleEntry = makeMenu("PmSubtitleEntry", {ActEditStt, ActChangeSttSettings, ActRemoveStt});
  PmChapterEntry = makeMenu("PmChapterEntry", {ActRemoveChapter, ActAddChapter, chapterOptions});
  // While converting the tree offers the conversion priority.
  PmPriority = m_window->Widgets().MnuPriority;
}

void TProjectActions::SetupTree(QTreeView& tree) {
  m_tree = &tree;
  // The tree's image list: the style's standard pictures.
  m_model->Image = [&tree](int image) -> QVariant {
    // Pairs the model's image numbers with pictures of the current style. A number missing from
    // the table yields an empty value, and the entry then has no icon.
    static const std::pair<int, QStyle::StandardPixmap> kImages[] = {
        {imgConverting, QStyle::SP_MediaPlay},       {imgTitle, QStyle::SP_FileIcon},
        {imgSubtitles, QStyle::SP_FileDialogDetailedView}, {imgAudio, QStyle::SP_MediaVolume},
        {imgChapters, QStyle::SP_FileDialogListView}, {imgDetails, QStyle::SP_FileDialogInfoView},
        {imgConverted, QStyle::SP_DialogApplyButton}, {imgMenu, QStyle::SP_DriveDVDIcon},
        {imgBackground, QStyle::SP_DesktopIcon},      {imgMenuText, QStyle::SP_FileDialogContentsView},
        {imgFont, QStyle::SP_FileDialogToParent}};
    for (const auto& [index, pixmap] : kImages)
      if (index == image) return tree.style()->standardIcon(pixmap);
    return {};
  };
  tree.setModel(m_model.get());
  // A view does not take over its delegate, so the tree is made its parent and deletes it.
  tree.setItemDelegate(new TTreeDelegate(*this, &tree));
  tree.setAcceptDrops(true);
  tree.viewport()->setAcceptDrops(true);
  tree.setDragEnabled(true);
  tree.setDragDropMode(QAbstractItemView::DragDrop);
  // A click on an entry already selected, or the edit key, starts in-place editing. Double clicks
  // are left out because TVSegmentsDblClick handles them.
  tree.setEditTriggers(QAbstractItemView::SelectedClicked | QAbstractItemView::EditKeyPressed);
  tree.setExpandsOnDoubleClick(true);
  // Long captions scroll sideways instead of being cut.
  tree.header()->setSectionResizeMode(QHeaderView::ResizeToContents);
  tree.header()->setStretchLastSection(false);
  tree.setContextMenuPolicy(Qt::CustomContextMenu);
  // Mouse and drag events of a scrolling view arrive at its viewport, so the filter has to sit
  // there and not on the tree itself.
  tree.viewport()->installEventFilter(this);
  connect(&tree, &QWidget::customContextMenuRequested, this, [this](const QPoint& position) { TVSegmentsContextPopup(position); });
  connect(&tree, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex& index) { TVSegmentsDblClick(index); });
  // Both signals are needed: removing and moving depend on the selected nodes, while adding
  // subtitles looks at the current index, which can change without the selection.
  connect(tree.selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { UpdateActions(); });
  connect(tree.selectionModel(), &QItemSelectionModel::currentChanged, this, [this] { UpdateActions(); });
  // Whether a row is hidden is state of the view and not of the model. When root 0 is inserted
  // anew, its visibility has to be set again from the menu's state.
  connect(m_model.get(), &QAbstractItemModel::rowsInserted, this, [this](const QModelIndex& parent, int first) {
    if (!parent.isValid() && first == 0) ShowMenuNode();
  });
}

bool TProjectActions::Converting() const { return m_window && m_window->Converting(); }

// Derives the enabled states from the job, the selection and the right-clicked node. It is called
// after changes to any of these and stops early as long as there is no window or tree.
void TProjectActions::UpdateActions() {
  const bool converting = Converting();
  // Root 0 is the menu, so a count of 1 means that there is no title to save.
  if (ActSaveProject) ActSaveProject->setEnabled(m_files.RootCount() > 1);
  if (ActLoadProject) ActLoadProject->setEnabled(!converting);
  if (!m_window || !m_tree) return;
  // The remembered state limits the full refresh to the moment a job starts or ends; otherwise
  // every change of selection would redraw the tree.
  if (converting != m_wasConverting) {
    // Title images and check boxes follow the job state.
    m_wasConverting = converting;
    m_model->RefreshAll();
  }
  // First means topmost in the tree, not first selected.
  const QModelIndex first = FirstSelected();
  const TTreeNode* firstNode = m_model->Node(first);
  // Removing needs a root node, and the menu counts as one. Moving up or down is also offered for
  // an entry inside a title, but not for the menu and its entries.
  m_window->Widgets().ActRemoveSegment->setEnabled(!converting && firstNode && firstNode->IsRoot());
  const bool inTitle = firstNode && firstNode->Root()->IsTitle();
  m_window->Widgets().ActUp->setEnabled(!converting && inTitle);
  m_window->Widgets().ActDown->setEnabled(!converting && inTitle);
  m_window->Widgets().ActSettings->setEnabled(true);
  for (QAction* action : ActSetPages) action->setEnabled(!converting);
  ActAddStt->setEnabled(!converting && m_tree->currentIndex().isValid() && CurrentTitle());
  for (QAction* action : {ActRemoveStt, ActAddChapter, ActRemoveChapter}) action->setEnabled(!converting);
  // These two commands act on the node last right-clicked, not on the selection. The kind is
  // tested first because the subtitle pointer is meant for subtitle nodes; the entry must then be
  // of the SubRip kind.
  const TTreeNode* context = m_model->Node(m_contextNode);
  const bool subRip = context && context->Kind == TTreeNodeKind::SubtitleFile &&
                      context->Subtitle->File().Kind() == TSttKind::SubRip;
  ActEditStt->setEnabled(!converting && subRip);
  ActChangeSttSettings->setEnabled(!converting && subRip);
  UpdatePlayCaption();
}

// Labels hold finished text, so the summary and details are composed again, and the tree's
// captions follow through the refresh.
void TProjectActions::LanguageSwitched() {
  UpdateProjectSummary();
  ShowFileDetails();
  m_model->RefreshAll();
}

void TProjectActions::SetupFileFilters() { m_files.SetupFileFilters(); }

void TProjectActions::ClearTree() { m_files.SetRootCount(0); }

void TProjectActions::AddPendingFiles(std::vector<std::string>& pending, bool& autoStart) {
  m_files.AddPendingFiles(pending, autoStart);
}

void TProjectActions::AddVideoFile() {
  if (!m_window || m_window->Converting()) return;
  std::vector<std::string> names = ChooseVideoFiles(MyDocumentsFolder(), m_files.VideoFilterString());
  if (names.empty()) {
    // Cancelling also ends a pending automatic start, since there is nothing new to start with.
    m_window->AutoFlag() = false;
    return;
  }
  // The flag is passed by reference, so the project files can change the window's own flag while
  // adding.
  m_files.AddPendingFiles(names, m_window->AutoFlag());
}

void TProjectActions::ActNewProjectExecute() {
  m_files.NewProject();
  // The summary and details were last computed while the old titles still existed.
  m_currentTitle = QPersistentModelIndex();
  Preview({TPreviewRequest::pmLogo});
  UpdateProjectSummary();
  ShowFileDetails();
}

void TProjectActions::ActSaveProjectExecute() {
  // A project without titles is not saved, and no dialog appears.
  if (m_files.Project().Count() == 0) return;
  const std::string name = ChooseProjectFile(true, m_files.ProposedProjectFileName());
  if (name.empty()) return;
  // The box shows the newest log entry, so SaveProject has to log its reason last for the message
  // to fit.
  if (!m_files.SaveProject(name) && m_window && m_window->Services().Prompts)
    m_window->Services().Prompts->Show(DialogParent(), "Movrana", m_window->Log().LastLogEntry(), IUserPrompts::TIcon::Error);
}

void TProjectActions::ActLoadProjectExecute() {
  if (m_window && m_window->Converting()) return;
  const std::string name = ChooseProjectFile(false, m_files.ProposedProjectFileName());
  if (!name.empty()) m_files.LoadProject(name);
  UpdateActions();
}

// Finds the title under the pointer for dropped files: a drop anywhere inside root node 3 gives
// title 2. Empty space, the menu and its entries give -1.
int TProjectActions::DropTargetTitle(const QPoint& position) const {
  if (!m_window || !m_window->Widgets().TVSegments) return -1;
  QModelIndex index = m_window->Widgets().TVSegments->indexAt(position);
  if (!index.isValid()) return -1;
  while (index.parent().isValid()) index = index.parent();
  // Root node 0 is the menu; node n is title n - 1.
  return index.row() >= 1 ? index.row() - 1 : -1;
}

// Files may land on empty space or on a title and its entries, but not on the menu or anything
// below it.
bool TProjectActions::DropAllowed(const QPoint& position) const {
  if (!m_window || m_window->Converting()) return false;
  const QModelIndex index = m_window->Widgets().TVSegments->indexAt(position);
  if (!index.isValid()) return true;
  QModelIndex root = index;
  while (root.parent().isValid()) root = root.parent();
  return root.row() != 0;
}

namespace {
const QString kTitlesMime = QString::fromLatin1(TProjectTreeModel::TitlesMimeType);

// The dragged title rows; none for titles dragged from another process's tree.
std::vector<int> DraggedRows(const QMimeData* data) {
  std::vector<int> rows;
  // The data reads "process id;row,row". From the process with id 4711, "4711;1,3" gives rows 1
  // and 3.
  const QList<QByteArray> parts = data->data(kTitlesMime).split(';');
  // Row numbers mean something in the tree they came from alone, so data with another process id,
  // or without exactly two parts, gives no rows.
  if (parts.size() != 2 || parts[0].toLongLong() != QCoreApplication::applicationPid()) return rows;
  for (const QByteArray& part : parts[1].split(','))
    if (bool ok = false; !part.isEmpty()) {
      const int row = part.toInt(&ok);
      if (ok) rows.push_back(row);
    }
  return rows;
}
}  // namespace

// Watches the tree's viewport. Mouse releases are passed on by returning false, so the view still
// handles them; drags and drops return true, which keeps the view's own drop handling from moving
// rows in the model.
bool TProjectActions::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::MouseButtonRelease:
      // After the view has updated its selection.
      if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton)
        QTimer::singleShot(0, this, [this] { TVSegmentsClick(); });
      return false;
    case QEvent::DragEnter:
    case QEvent::DragMove: {
      // Enter and move events both derive from QDropEvent in Qt, so one cast serves for the two.
      auto* drag = static_cast<QDropEvent*>(event);
      const QPoint position = drag->position().toPoint();
      // Titles of this tree and files from outside follow different rules. Titles dragged from
      // another process give no rows here and are judged as files, which needs URLs.
      const bool titles = !DraggedRows(drag->mimeData()).empty();
      if (titles ? TitleDropAllowed(position) : drag->mimeData()->hasUrls() && DropAllowed(position)) {
        drag->setDropAction(titles ? Qt::MoveAction : drag->proposedAction());
        drag->accept();
      } else {
        drag->ignore();
      }
      return true;
    }
    case QEvent::Drop: {
      auto* drop = static_cast<QDropEvent*>(event);
      // The event is consumed even during a conversion, so the view does not act on the drop
      // either.
      if (!m_window || m_window->Converting()) return true;
      if (drop->mimeData()->hasFormat(kTitlesMime)) {
        // The view must not remove the dragged rows itself.
        drop->setDropAction(Qt::CopyAction);
        drop->accept();
        DropTitles(DraggedRows(drop->mimeData()), drop->position().toPoint());
        return true;
      }
      std::vector<std::string> names;
      // A result other than 0 means that there are no names to use; the event then ends here
      // without an accepted action.
      if (ReadShellDropNames(drop->mimeData(), names) != 0) return true;
      drop->acceptProposedAction();
      if (m_window->Preparing()) {
        // Build DVD waits on a question: the names are added (or dropped) when it is done.
        std::vector<std::string>& pending = m_window->PendingFiles();
        pending.insert(pending.end(), names.begin(), names.end());
        return true;
      }
      // The names go to the title under the pointer, or with -1 to none in particular. The flag is
      // handed over by reference, as in AddVideoFile.
      m_files.DropFiles(std::move(names), DropTargetTitle(drop->position().toPoint()), m_window->AutoFlag());
      return true;
    }
    default:
      return QObject::eventFilter(watched, event);
  }
}

// ---- selection and state ---------------------------------------------------------------------------

std::vector<QPersistentModelIndex> TProjectActions::SelectedInSelectionOrder() const {
  // Persistent indexes keep pointing at their nodes while the callers move or delete rows, where
  // plain ones would go stale after the first change.
  std::vector<QPersistentModelIndex> nodes;
  if (!m_tree || !m_tree->selectionModel()) return nodes;
  for (const QModelIndex& index : m_tree->selectionModel()->selectedIndexes()) nodes.emplace_back(index);
  return nodes;
}

std::vector<QPersistentModelIndex> TProjectActions::SelectedInTreeOrder() const {
  std::vector<QPersistentModelIndex> nodes = SelectedInSelectionOrder();
  // Row paths give the order seen on screen, however the user clicked the entries together.
  std::sort(nodes.begin(), nodes.end(),
            [](const QPersistentModelIndex& a, const QPersistentModelIndex& b) { return RowPath(a) < RowPath(b); });
  return nodes;
}

QModelIndex TProjectActions::FirstSelected() const {
  const std::vector<QPersistentModelIndex> nodes = SelectedInTreeOrder();
  // Without a selection the result is an invalid index, which callers have to test for.
  return nodes.empty() ? QModelIndex() : QModelIndex(nodes.front());
}

QModelIndex TProjectActions::LastSelected() const {
  const std::vector<QPersistentModelIndex> nodes = SelectedInTreeOrder();
  return nodes.empty() ? QModelIndex() : QModelIndex(nodes.back());
}

QModelIndex TProjectActions::RootOf(const QModelIndex& index) const {
  // An invalid index has no valid parent and comes back as it is.
  QModelIndex root = index;
  while (root.parent().isValid()) root = root.parent();
  return root;
}

TVideoSegmentstorage* TProjectActions::CurrentTitle() const {
  // The remembered index may have turned invalid with its title, or may be the menu's root. Both
  // give null, so callers need a single check.
  const TTreeNode* node = m_model ? m_model->Node(m_currentTitle) : nullptr;
  return node && node->IsTitle() ? node->Title : nullptr;
}

bool TProjectActions::MenuNodeVisible() const {
  // Asks the view and not the project: the node can be hidden because the menu is switched off or
  // because the user removed it from the tree.
  return m_tree && m_model->RootCount() > 0 && !m_tree->isRowHidden(0, QModelIndex());
}

void TProjectActions::ShowMenuNode() {
  // The row is hidden and never taken out, so root 0 stays the menu and root n stays title n - 1.
  // The row arithmetic in this class depends on that.
  if (m_tree && m_model->RootCount() > 0) m_tree->setRowHidden(0, QModelIndex(), !m_files.Menu().present());
}

void TProjectActions::Preview(TPreviewRequest request) {
  if (ShowPreview) ShowPreview(request);
}

// ---- summary and information panel -----------------------------------------------------------------

void TProjectActions::UpdateProjectSummary() {
  if (!m_window) return;
  // The actions are updated along with the summary, so handlers that change the titles need one
  // call for both.
  UpdateActions();
  const TProjectSummary summary = MakeProjectSummary(m_files.Project(), m_files.RootCount(), m_files);
  if (auto* label = m_window->Window().findChild<QLabel*>(QStringLiteral("LBNumberOfSegments")))
    label->setText(QString::fromStdString(summary.CountText));
  if (auto* label = m_window->Window().findChild<QLabel*>(QStringLiteral("LbTotalDuration")))
    label->setText(QString::fromStdString(summary.DurationText));
  // The status label is made at the first call and found by its object name from then on, so
  // repeated updates do not add more labels.
  auto* status = m_window->Window().statusBar()->findChild<QLabel*>(QStringLiteral("LbSummary"));
  if (!status) {
    status = new QLabel(m_window->Window().statusBar());
    status->setObjectName(QStringLiteral("LbSummary"));
    m_window->Window().statusBar()->addWidget(status, 1);
  }
  // "&&" is the designed way of writing one "&" on a control that underlines mnemonics.
  status->setText(QString::fromStdString(summary.StatusText).replace(QLatin1String("&&"), QLatin1String("&")));
}

void TProjectActions::ShowFileDetails() {
  if (!m_window) return;
  const TFileDetails details = MakeFileDetails(CurrentTitle(), m_files);
  // Ties label names to texts by pointer. The pointers lead into details, which lives until the
  // end of the function. A label the window does not have is passed over.
  const std::pair<const char*, const std::string*> labels[] = {
      {"lbInputFiletype", &details.FileType},   {"LbDuration", &details.Duration},
      {"LbStreamCount", &details.StreamCount},  {"LbAspectRatio", &details.AspectRatio},
      {"LbAutoAspectRatio", &details.AutoAspectRatio}, {"lbStreams", &details.Streams}};
  for (const auto& [name, text] : labels) {
    if (auto* label = m_window->Window().findChild<QLabel*>(QString::fromLatin1(name))) {
      // Long stream descriptions wrap instead of widening the panel over the tree.
      label->setWordWrap(true);
      label->setText(QString::fromStdString(*text));
    }
  }
}

// ---- tree events -----------------------------------------------------------------------------------

void TProjectActions::TVSegmentsClick() {
  if (!m_tree || Converting()) return;
  const std::vector<QPersistentModelIndex> selected = SelectedInSelectionOrder();
  // An empty selection also clears the current title. A selection of several entries shows the
  // logo too, but keeps the title chosen before.
  if (selected.empty()) {
    Preview({TPreviewRequest::pmLogo});
    m_currentTitle = QPersistentModelIndex();
  } else if (selected.size() == 1) {
    // The current title is taken from the root, so a click on a chapter or an audio stream also
    // selects the title it belongs to.
    m_currentTitle = RootOf(selected.front());
    const TTreeNode* node = m_model->Node(selected.front());
    if (node && node->IsTitle()) {
      // The first file group supplies the duration, divided by a million: 90,000,000 gives 90. A
      // title without a group passes 0.
      const TAvFileCluster* group = node->Title->FileSet.Items(0);
      Preview({TPreviewRequest::pmSource, -1, node->Title, group ? group->duration_from_user / 1000000 : 0});
    } else if (node && node->Kind == TTreeNodeKind::Menu) {
      Preview({TPreviewRequest::pmMenu, 0});
    }
  } else {
    Preview({TPreviewRequest::pmLogo});
  }
  ShowFileDetails();
  UpdateActions();
}

void TProjectActions::TVSegmentsDblClick(const QModelIndex& index) {
  if (Converting() || (PreviewDisabled && PreviewDisabled())) return;
  const TTreeNode* node = m_model->Node(index);
  if (!node) return;
  // On a root node the double click shows or hides the preview dock; the entries below are edited
  // instead.
  if (node->IsRoot()) {
    if (m_window->Widgets().Dkp_Preview) m_window->Widgets().Dkp_Preview->setVisible(m_window->Widgets().Dkp_Preview->isHidden());
    return;
  }
  TMenuStorage& menu = m_files.Menu();
  switch (node->Kind) {
    case TTreeNodeKind::MenuEntry:
      // The menu's title is typed in a dialog here. The other menu entries behave as if their
      // button had been clicked.
      if (index.row() == meTitle) {
        menu.title = InputText(m_files.Tr("Edit menu title"), m_files.Tr("Type the text that will appear as menu title"), menu.title);
        m_model->RefreshAll();
        Preview({TPreviewRequest::pmMenu, 0});
      } else {
        TVSegmentsButtonClick(index);
      }
      break;
    case TTreeNodeKind::MenuText: {
      TVideoSegmentstorage& title = *node->Title;
      title.friendly_name =
          InputText(m_files.Tr("Edit menu entry"), m_files.Tr("Type the text that will appear in menu"), title.friendly_name);
      m_model->SyncTitle(title);
      // Shows the menu page the title is on: with 4 entries per page, the title at index 7 is on
      // page 1, counted from 0. The lower limit of 1 keeps the division from dividing by zero.
      Preview({TPreviewRequest::pmMenu, m_files.Project().IndexOf(&title) / std::max<int>(1, menu.entries_per_pages())});
      break;
    }
    case TTreeNodeKind::AudioStream:
      // The row below the audio category serves as the stream's number, so the tree has to list
      // the streams in the title's order.
      if (Tsegment_stream* stream = node->Title->AudioStream(index.row()); stream && ChooseLanguage) {
        if (auto code = ChooseLanguage(stream->language)) {
          stream->language = *code;
          m_model->SyncTitle(*node->Title);
        }
      }
      break;
    case TTreeNodeKind::Chapter:
      if (const Tchapter* chapter = node->Title->Chapters.GetChapter(index.row()); chapter && AskChapterSeconds) {
        // Chapters are stored in milliseconds and asked in whole seconds: a start of 61,500 is
        // offered as 61, and accepting it stores 61,000.
        if (auto seconds = AskChapterSeconds(chapter->start / 1000)) {
          node->Title->Chapters.MoveChapter(index.row(), *seconds * 1000);
          m_model->SyncTitle(*node->Title);
        }
      }
      break;
    default: break;
  }
}

void TProjectActions::TVSegmentsButtonClick(const QModelIndex& index) {
  const TTreeNode* node = m_model->Node(index);
  // The delegate calls this from a timer, after the click, so a conversion may have begun
  // meanwhile and is checked here again.
  if (Converting() || !node || node->Kind != TTreeNodeKind::MenuEntry) return;
  TMenuStorage& menu = m_files.Menu();
  switch (index.row()) {
    case meTitle:
      if (m_tree) m_tree->edit(index);
      break;
    case meBackground: {
      const std::string chosen = ChoosePicture ? ChoosePicture(menu.background) : std::string();
      // An empty answer means cancelled, and the background stays as it was.
      if (chosen.empty()) break;
      menu.background = chosen;
      m_model->RefreshAll();
      Preview({TPreviewRequest::pmMenu});
      break;
    }
    case meTitleFont:
    case meItemsFont: {
      // The reference lets one branch serve both fonts, with the picker changing the menu's font
      // in place.
      TProjectFont& font = index.row() == meTitleFont ? menu.Title_Font : menu.Items_Font;
      if (!ChooseFont || !ChooseFont(font)) break;
      Preview({TPreviewRequest::pmMenu});
      m_model->RefreshAll();
      break;
    }
    default: break;
  }
}

void TProjectActions::TVSegmentsContextPopup(const QPoint& position) {
  if (!m_tree) return;
  const QPoint global = m_tree->viewport()->mapToGlobal(position);
  // During a conversion the conversion priority is offered wherever the click landed, even on
  // empty space.
  if (Converting()) {
    if (ShowMenu) ShowMenu(PmPriority, global);
    return;
  }
  const QModelIndex index = m_tree->indexAt(position);
  const TTreeNode* node = m_model->Node(index);
  if (!node) return;
  // The node and its title are stored before the update, because UpdateActions decides the
  // subtitle commands from them, and the handlers read them after the menu has closed.
  m_contextNode = index;
  m_currentTitle = RootOf(index);
  UpdateActions();
  QMenu* menu = nullptr;
  switch (node->Kind) {
    case TTreeNodeKind::Title: menu = PmTitle; break;
    case TTreeNodeKind::SubtitleCategory: menu = PmSubtitle; break;
    case TTreeNodeKind::ChapterCategory: menu = PmChapter; break;
    case TTreeNodeKind::AudioStream: menu = PmAudio; break;
    case TTreeNodeKind::SubtitleFile: menu = PmSubtitleEntry; break;
    case TTreeNodeKind::Chapter: menu = PmChapterEntry; break;
    default: break;
  }
  if (menu && ShowMenu) ShowMenu(menu, global);
}

// Decides which entries can be edited in place; during a conversion none can.
bool TProjectActions::TVSegmentsEditing(const TTreeNode& node) const {
  if (Converting()) return false;
  switch (node.Kind) {
    case TTreeNodeKind::Menu:
    case TTreeNodeKind::Title:
    // These texts belong to the DVD menu, so they can be edited while the menu's node is visible.
    case TTreeNodeKind::MenuText: return MenuNodeVisible();
    case TTreeNodeKind::MenuEntry: return node.Row() == meTitle;
    case TTreeNodeKind::AudioStream:
    case TTreeNodeKind::Chapter: return true;
    case TTreeNodeKind::SubtitleFile: return node.Subtitle->File().Kind() == TSttKind::SubRip;
    // The first seven detail lines, rows 0 to 6, are for reading only; editing starts with row 7.
    case TTreeNodeKind::DetailLine: return node.Row() > 6;
    default: return false;
  }
}

void TProjectActions::EditorOpened() {
  // Delete belongs to the editor while it is open.
  if (m_window) m_window->Widgets().ActRemoveSegment->setShortcut(QKeySequence());
}

void TProjectActions::TVSegmentsEdited(const QModelIndex& index) {
  if (!m_window) return;
  // Gives Delete back to the remove action, undoing EditorOpened. It stands before the node check,
  // since an invalid index arrives here after an edit has closed.
  m_window->Widgets().ActRemoveSegment->setShortcut(QKeySequence(Qt::Key_Delete));
  const TTreeNode* node = m_model->Node(index);
  if (!node) return;
  const int perPage = std::max<int>(1, m_files.Menu().entries_per_pages());
  if (node->Kind == TTreeNodeKind::Menu) {
    Preview({TPreviewRequest::pmMenu, 0});
  } else if (node->Kind == TTreeNodeKind::Title || node->Kind == TTreeNodeKind::MenuText) {
    // Root 0 is the menu, so one is taken off before dividing: the title in row 8 with 4 entries
    // per page gives (8 - 1) / 4, page 1.
    Preview({TPreviewRequest::pmMenu, (RootOf(index).row() - 1) / perPage});
  } else if (node->Kind == TTreeNodeKind::MenuEntry && index.row() == meTitle) {
    Preview({TPreviewRequest::pmMenu});
  }
}

bool TProjectActions::TitleDropAllowed(const QPoint& position) const {
  if (Converting() || !m_tree) return false;
  const QModelIndex index = m_tree->indexAt(position);
  const TTreeNode* node = m_model->Node(index);
  // The menu node and its entries stay first: no title lands among them.
  return node && node->Root()->IsTitle();
}

void TProjectActions::DropTitles(const std::vector<int>& rows, const QPoint& position) {
  if (!TitleDropAllowed(position)) return;
  QModelIndex target = m_tree->indexAt(position);
  const QRect rect = m_tree->visualRect(target);
  // The lowest quarter of a row means "behind this title". For a row from 100 to 119 that begins
  // at 114, because bottom() is the last pixel inside.
  bool after = position.y() >= rect.bottom() - rect.height() / 4;
  // A drop on an entry inside a title counts for the title itself and puts the dragged ones behind
  // it.
  if (target.parent().isValid()) {
    target = RootOf(target);
    after = true;
  }
  // Rows are turned into nodes before the first move, since each move shifts the row numbers that
  // the drag brought along.
  std::vector<const TTreeNode*> moved;
  for (int row : rows)
    if (const TTreeNode* node = m_model->Node(m_model->RootIndex(row)); node && node->IsTitle()) moved.push_back(node);
  if (moved.empty()) return;
  // When the first dragged title stands above the target, it goes behind it whatever part of the
  // row was hit, so that dragging downwards passes the target.
  if (rows.front() < target.row()) after = true;
  const TTreeNode* targetNode = m_model->Node(target);
  bool any = false;
  for (const TTreeNode* node : moved)
    any |= m_model->MoveRoot(m_model->IndexOf(node).row(), m_model->IndexOf(targetNode).row(), after);
  // The project's list is rebuilt once, after the moves, and not at all if nothing moved.
  if (any) m_model->RebuildProjectInTreeOrder();
  m_tree->viewport()->update();
  UpdateProjectSummary();
}

// ---- action handlers -------------------------------------------------------------------------------

void TProjectActions::MoveSelectedRoots(int target, bool after) {
  // The target is kept as a node because its row changes as titles are moved past it; the loop
  // asks for its present row each time.
  const TTreeNode* targetNode = m_model->Node(m_model->RootIndex(target));
  bool any = false;
  for (const QPersistentModelIndex& index : SelectedInSelectionOrder()) {
    const TTreeNode* node = m_model->Node(index);
    // The menu and the entries inside titles may be selected too, but titles alone are moved.
    if (!node || !node->IsTitle()) continue;
    any |= m_model->MoveRoot(index.row(), m_model->IndexOf(targetNode).row(), after);
  }
  if (!any) return;
  m_model->RebuildProjectInTreeOrder();
  const QModelIndex shown = m_model->IndexOf(targetNode);
  m_tree->scrollTo(shown, QAbstractItemView::PositionAtCenter);
  UpdateProjectSummary();
}

void TProjectActions::ActRemoveSegmentExecute() {
  if (!m_tree || Converting()) return;
  // The roots are collected before anything is deleted. Selected entries inside a title are left
  // out, so they do not cause its removal.
  std::vector<QPersistentModelIndex> roots;
  for (const QPersistentModelIndex& index : SelectedInSelectionOrder())
    if (!index.parent().isValid()) roots.push_back(index);
  if (roots.empty()) return;
  // The request that shows a title carries a pointer to it, so the preview goes back to the logo
  // before the title is deleted.
  Preview({TPreviewRequest::pmLogo});
  for (const QPersistentModelIndex& root : roots) {
    if (!root.isValid()) continue;
    if (root.row() == 0)
      m_tree->setRowHidden(0, QModelIndex(), true);  // the DVD still gets a menu while it is present
    else
      m_model->DeleteTitle(root.row());
  }
  // The model has already dropped the titles; this brings the root count kept by the project files
  // into line with it.
  m_files.SyncRootCount();
  UpdateProjectSummary();
  ShowFileDetails();
}

void TProjectActions::ActUpExecute() {
  if (!m_tree || Converting()) return;
  const QModelIndex first = FirstSelected();
  if (!first.isValid()) return;
  // The node before the first selected one in tree order; its root node is the target.
  const QModelIndex root = RootOf(first);
  // With title row 3 selected the target is row 2. With an entry inside title 3 selected first and
  // title 5 as well, the target is row 3, so title 5 moves before title 3.
  int target = first.parent().isValid() ? root.row() : root.row() - 1;
  if (target < 1) return;  // no title moves above the menu
  MoveSelectedRoots(target, false);
}

void TProjectActions::ActDownExecute() {
  if (!m_tree || Converting()) return;
  const QModelIndex last = LastSelected();
  if (!last.isValid()) return;
  const int target = RootOf(last).row() + 1;
  // The last selected entry already belongs to the lowest title, so there is nothing to move past.
  if (target >= m_model->RootCount()) return;
  MoveSelectedRoots(target, true);
}

void TProjectActions::ActToggleExpandExecute() {
  if (!m_tree) return;
  // The direction comes from this flag and not from the tree, so nodes opened or closed by hand do
  // not change what the next use does.
  m_expanded = !m_expanded;
  for (int row = 0; row < m_model->RootCount(); ++row) m_tree->setExpanded(m_model->RootIndex(row), m_expanded);
}

void TProjectActions::AddSubtitleFiles(TVideoSegmentstorage& title) {
  const TAvFileCluster* group = title.FileSet.Items(0);
  // The dialog starts in the folder of the title's first file, where its subtitles are likely to
  // be; without files the folder is empty.
  const std::string folder =
      group && group->Cluster.Count() > 0 ? WideExtractFilePath(group->Cluster.GetAtom(0).FileName(), false) : std::string();
  if (!ChooseSubtitleFiles) return;
  // The dialog does not restrict what can be picked, so each name is tested against the subtitle
  // filter and unsupported ones are passed over.
  for (const std::string& name : ChooseSubtitleFiles(folder, m_files.SubtitleFilterString()))
    if (m_files.SubtitleFilter().IsSupported(name)) m_files.AttachSubtitleFile(title, name);
}

void TProjectActions::ActAddSttExecute() {
  if (Converting() || !m_tree) return;
  // When no title was clicked or right-clicked before, the tree's current index decides which one
  // gets the subtitles.
  if (!m_currentTitle.isValid()) m_currentTitle = RootOf(m_tree->currentIndex());
  if (TVideoSegmentstorage* title = CurrentTitle()) AddSubtitleFiles(*title);
}

void TProjectActions::DeleteSelected(TTreeNodeKind kind) {
  // A current title is needed to begin, but what is deleted comes from the selection, so chosen
  // entries of other titles go as well.
  if (Converting() || !CurrentTitle()) return;
  // From the last to the first, so that the nodes still to go keep their places.
  const std::vector<QPersistentModelIndex> selected = SelectedInTreeOrder();
  for (auto it = selected.rbegin(); it != selected.rend(); ++it) {
    const TTreeNode* node = m_model->Node(*it);
    // A mixed selection is allowed: entries of another kind stay where they are.
    if (!node || node->Kind != kind) continue;
    if (kind == TTreeNodeKind::Chapter)
      m_model->DeleteChapter(*it);
    else
      m_model->DeleteSubtitle(*it);
  }
}

void TProjectActions::ActRemoveSttExecute() { DeleteSelected(TTreeNodeKind::SubtitleFile); }

void TProjectActions::ActAddChapterExecute() {
  TVideoSegmentstorage* title = CurrentTitle();
  if (Converting() || !title || !AskChapterSeconds) return;
  const int64_t interval = m_window->Settings().Chap_Duration_Ms();
  const int count = title->Chapters.Count();
  // Proposes one interval after the last chapter, in seconds: a last start of 600,000 ms and an
  // interval of 300,000 ms give 900. For a title without chapters the interval itself is proposed,
  // here 300.
  const int64_t proposed = (count > 0 ? title->Chapters.GetChapter(count - 1)->start + interval : interval) / 1000;
  if (auto seconds = AskChapterSeconds(proposed)) {
    title->Chapters.AddChapterAt(*seconds * 1000);
    m_model->SyncTitle(*title);
  }
}

void TProjectActions::ActRemoveChapterExecute() { DeleteSelected(TTreeNodeKind::Chapter); }

void TProjectActions::ActEditSttExecute() {
  const TTreeNode* node = m_model->Node(m_contextNode);
  // Checked again although the action is disabled in these cases, because the node or the job can
  // change between opening the menu and choosing from it.
  if (Converting() || !node || node->Kind != TTreeNodeKind::SubtitleFile || node->Subtitle->File().Kind() != TSttKind::SubRip)
    return;
  m_currentTitle = RootOf(m_contextNode);
  if (OpenWithEditor) OpenWithEditor(node->Subtitle->filename());
}

void TProjectActions::ActChangeSttSettingsExecute() {
  const TTreeNode* node = m_model->Node(m_contextNode);
  if (Converting() || !node || node->Kind != TTreeNodeKind::SubtitleFile || !m_tree) return;
  m_currentTitle = RootOf(m_contextNode);
  // Editing goes through the delegate, where TVSegmentsEditing refuses files that are not SubRip,
  // so that test is not repeated here.
  m_tree->edit(m_contextNode);
}

void TProjectActions::UpdatePlayCaption() {
  // One action both starts and stops the audio, and its caption tells which of the two the next
  // click does.
  const bool playing = AudioPlaying && AudioPlaying();
  ActPlayAudio->setText(QString::fromStdString(m_files.Tr(playing ? "Stop Audio" : "Play Audio")));
}

void TProjectActions::ActPlayAudioExecute() {
  if (AudioPlaying && AudioPlaying()) {
    if (StopAudio) StopAudio();
  } else if (TVideoSegmentstorage* title = CurrentTitle(); title && PlayAudio) {
    // The right-clicked row is used as the stream number; without such a node the first stream is
    // played.
    PlayAudio(*title, m_contextNode.isValid() ? m_contextNode.row() : 0);
  }
  UpdatePlayCaption();
}

void TProjectActions::MnuSetLanguageClick() {
  const TTreeNode* node = m_model->Node(m_contextNode);
  // Opens the in-place editor of the stream, so the result is stored by the same path as an edit
  // begun in the tree.
  if (m_tree && node && node->Kind == TTreeNodeKind::AudioStream) m_tree->edit(m_contextNode);
}

void TProjectActions::MnuSetDelayClick() {
  // The delay asked here is not kept anywhere.
  if (!CurrentTitle() || !AskAudioDelay) return;
  int delay = 0;
  if (AskAudioDelay(delay) && m_contextNode.isValid()) m_tree->update(m_contextNode);
}
