#pragma once
// The main window's project commands (new, save, load, add video file), the project tree (its
// clicks, menus, in-place editing, drops of files and moves of titles), the actions on the tree's
// selection, the project summary and the information panel: the dialogs and events around
// TProjectFiles and the tree model.

#include "app/services/D_ShellServices.h"
#include "app/settings/U_MovranaSettings.h"
#include "app/project/U_ProjectFiles.h"
#include "app/window/U_ProjectTree.h"

#include <QObject>
#include <QPersistentModelIndex>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class TAVAudioStreamPlayer;
class TfrmFont;
class TFrm_AddChapter;
class TFrm_MovieDuration;
class TFrm_SelectLang;

class QAction;
class QDropEvent;
class QFileDialog;
class QMenu;
class QTreeView;

// The dialog that chooses files to add: opened in `folder` (or its nearest existing parent) with an
// empty name box, at a size that shows each file's name, size and type.
std::unique_ptr<QFileDialog> MakeOpenFilesDialog(QWidget* parent, const std::string& title, const std::string& folder,
                                                 const std::string& filter);

class TProjectActions : public QObject, public IProjectFiles {
public:
  TProjectActions();
  ~TProjectActions() override;

  void Attach(IShellWindow& window) override;
  TProjectFiles* Files() override { return &m_files; }
  void SetupFileFilters() override;
  void ClearTree() override;
  void AddPendingFiles(std::vector<std::string>& pending, bool& autoStart) override;
  void AddVideoFile() override;

  void ActNewProjectExecute();
  void ActSaveProjectExecute();
  void ActLoadProjectExecute();
  // Every action's enabled state and caption by its update rule.
  void UpdateActions() override;
  void LanguageSwitched() override;

  TProjectTreeModel& Model() { return *m_model; }
  // The project summary in the information panel and the status bar.
  void UpdateProjectSummary();
  // The current title's details in the information panel.
  void ShowFileDetails();

  // ---- tree events ----
  void TVSegmentsClick();
  void TVSegmentsDblClick(const QModelIndex& index);
  // The button of a menu entry.
  void TVSegmentsButtonClick(const QModelIndex& index);
  void TVSegmentsContextPopup(const QPoint& position);
  // In-place editing allowed for the node.
  bool TVSegmentsEditing(const TTreeNode& node) const;
  // After an in-place edit of the node.
  void TVSegmentsEdited(const QModelIndex& index);
  void EditorOpened();
  // A drop of title nodes (`rows`, root rows in selection order) at a position of the tree.
  void DropTitles(const std::vector<int>& rows, const QPoint& position);
  bool TitleDropAllowed(const QPoint& position) const;

  // ---- action handlers ----
  void ActRemoveSegmentExecute();
  void ActUpExecute();
  void ActDownExecute();
  void ActToggleExpandExecute();
  void ActAddSttExecute();
  void ActRemoveSttExecute();
  void ActAddChapterExecute();
  void ActRemoveChapterExecute();
  void ActEditSttExecute();
  void ActChangeSttSettingsExecute();
  void ActPlayAudioExecute();
  void MnuSetLanguageClick();
  void MnuSetDelayClick();

  // The dialogs, each made once and kept with the window.
  TfrmFont& FontDialog();
  TFrm_MovieDuration& DurationDialog();
  TFrm_AddChapter& ChapterDialog();
  TFrm_SelectLang& LanguageDialog();

  bool MenuNodeVisible() const;
  const QPersistentModelIndex& CurrentTitleNode() const { return m_currentTitle; }
  const QPersistentModelIndex& ContextNode() const { return m_contextNode; }

  QAction* ActNewProject = nullptr;
  QAction* ActSaveProject = nullptr;
  QAction* ActLoadProject = nullptr;
  QAction* ActToggleExpand = nullptr;
  // "General" to "Encoding": the options dialog on pages 0 to 8.
  std::vector<QAction*> ActSetPages;
  QAction* ActAddStt = nullptr;
  QAction* ActRemoveStt = nullptr;
  QAction* ActEditStt = nullptr;
  QAction* ActChangeSttSettings = nullptr;
  QAction* ActAddChapter = nullptr;
  QAction* ActRemoveChapter = nullptr;
  QAction* ActPlayAudio = nullptr;
  QAction* ActTogglePreview = nullptr;
  QAction* MnuSetLanguage = nullptr;
  QAction* MnuSetDelay = nullptr;
  QMenu* PmTitle = nullptr;
  QMenu* PmSubtitle = nullptr;
  QMenu* PmChapter = nullptr;
  QMenu* PmAudio = nullptr;
  QMenu* PmSubtitleEntry = nullptr;
  QMenu* PmChapterEntry = nullptr;
  QMenu* PmPriority = nullptr;

  // The dialogs and the parts built elsewhere; tests replace them. Empty results mean "cancelled".
  std::function<std::vector<std::string>(const std::string& folder, const std::string& filter)> ChooseVideoFiles;
  std::function<std::string(bool save, const std::string& proposed)> ChooseProjectFile;
  std::function<std::vector<std::string>(const std::string& folder, const std::string& filter)> ChooseSubtitleFiles;
  // An input box; the default text when cancelled.
  std::function<std::string(const std::string& caption, const std::string& prompt, const std::string& text)> InputText;
  std::function<std::string(const std::string& current)> ChoosePicture;
  std::function<bool(TProjectFont& font)> ChooseFont;
  // The language dialog: the chosen two-letter code.
  std::function<std::optional<std::string>(const std::string& code)> ChooseLanguage;
  // The chapter dialog: the chosen start in whole seconds.
  std::function<std::optional<int64_t>(int64_t seconds)> AskChapterSeconds;
  // The audio delay form (milliseconds); true on OK.
  std::function<bool(int& delayMs)> AskAudioDelay;
  // The options dialog on a page (-1: its current page).
  std::function<void(int page)> OpenOptions;
  std::function<void(const TPreviewRequest& request)> ShowPreview;
  std::function<bool()> PreviewDisabled;
  // The audio preview of one audio stream of a title.
  std::function<void(const TVideoSegmentstorage& title, int audioStream)> PlayAudio;
  std::function<void()> StopAudio;
  std::function<bool()> AudioPlaying;
  // The in-place editor of a node; nullptr when there is none.
  std::function<QWidget*(QWidget* parent, const QModelIndex& index)> CreateEditor;
  std::function<void(QMenu* menu, const QPoint& globalPosition)> ShowMenu;
  std::function<bool(const std::string& file)> OpenWithEditor;

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  void BuildActions(const TShellWidgets& widgets);
  // The main window, once attached: the parent of the dialogs, menus and actions made here.
  QWidget* DialogParent() const;
  void BuildMenus();
  void SetupTree(QTreeView& tree);
  QAction* MakeAction(const char* name, const char* caption, void (TProjectActions::*handler)());
  // The title under a tree position (its root node), -1 for empty space or the menu.
  int DropTargetTitle(const QPoint& position) const;
  bool DropAllowed(const QPoint& position) const;
  bool Converting() const;
  std::vector<QPersistentModelIndex> SelectedInSelectionOrder() const;
  std::vector<QPersistentModelIndex> SelectedInTreeOrder() const;
  // The first and last selected node in tree order.
  QModelIndex FirstSelected() const;
  QModelIndex LastSelected() const;
  QModelIndex RootOf(const QModelIndex& index) const;
  // The current title node's title, nullptr for none or the menu.
  TVideoSegmentstorage* CurrentTitle() const;
  void MoveSelectedRoots(int target, bool after);
  void Preview(TPreviewRequest request);
  void ShowMenuNode();
  void UpdatePlayCaption();
  void AddSubtitleFiles(TVideoSegmentstorage& title);
  // The selected subtitle file or chapter nodes and what they show.
  void DeleteSelected(TTreeNodeKind kind);

  TProjectFiles m_files;
  std::unique_ptr<TProjectTreeModel> m_model;
  // The audio preview; the old player is freed before a new one plays.
  std::unique_ptr<TAVAudioStreamPlayer> m_player;
  std::unique_ptr<TfrmFont> m_fontDialog;
  std::unique_ptr<TFrm_MovieDuration> m_durationDialog;
  std::unique_ptr<TFrm_AddChapter> m_chapterDialog;
  std::unique_ptr<TFrm_SelectLang> m_languageDialog;
  IShellWindow* m_window = nullptr;
  QTreeView* m_tree = nullptr;
  QPersistentModelIndex m_currentTitle;
  QPersistentModelIndex m_contextNode;
  bool m_expanded = false;
  bool m_wasConverting = false;
};

// The settings a new title takes.
TNewTitleDefaults NewTitleDefaultsFrom(const TMovranaSettings& settings);
TProjectFont ProjectFontFrom(const TFontSpec& font);
// "caption|patterns|caption|patterns" as a Qt file dialog filter ("caption (*.a *.b);;...").
QString QtDialogFilter(const std::string& filter);
