#pragma once
// The main window's project commands (new, save, load, add video file) and file drops on the
// project tree: the dialogs and events around TProjectFiles.

#include "app/D_ShellServices.h"
#include "app/U_MovranaSettings.h"
#include "app/U_ProjectFiles.h"

#include <QObject>

#include <functional>
#include <string>
#include <vector>

class QAction;
class QDropEvent;

class TProjectActions : public QObject, public IProjectFiles {
public:
  TProjectActions();
  ~TProjectActions() override;

  void Attach(TFrm_MovranaMain& window) override;
  TProjectFiles* Files() override { return &m_files; }
  void SetupFileFilters() override;
  void ClearTree() override;
  void AddPendingFiles(std::vector<std::string>& pending, bool& autoStart) override;
  void AddVideoFile() override;

  void ActNewProjectExecute();
  void ActSaveProjectExecute();
  void ActLoadProjectExecute();
  // The actions' enabled states: save with at least one title, load while no conversion runs.
  void UpdateActions();

  QAction* ActNewProject = nullptr;
  QAction* ActSaveProject = nullptr;
  QAction* ActLoadProject = nullptr;

  // The dialogs; tests replace them. Empty results mean "cancelled".
  std::function<std::vector<std::string>(const std::string& folder, const std::string& filter)> ChooseVideoFiles;
  std::function<std::string(bool save, const std::string& proposed)> ChooseProjectFile;

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  // The title under a tree position (its root node), -1 for empty space or the menu.
  int DropTargetTitle(const QPoint& position) const;
  bool DropAllowed(const QPoint& position) const;

  TProjectFiles m_files;
  TFrm_MovranaMain* m_window = nullptr;
};

// The settings a new title takes.
TNewTitleDefaults NewTitleDefaultsFrom(const TMovranaSettings& settings);
TProjectFont ProjectFontFrom(const TFontSpec& font);
// "caption|patterns|caption|patterns" as a Qt file dialog filter ("caption (*.a *.b);;...").
QString QtDialogFilter(const std::string& filter);
