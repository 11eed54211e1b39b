#include "app/F_ProjectActions.h"

#include "Common/Various_utils.h"
#include "IFO/U_SubtitleMap.h"
#include "app/F_MovranaMain.h"
#include "app/U_DragDrop.h"

#include <QAbstractItemModel>
#include <QAction>
#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QTreeView>

TProjectFont ProjectFontFrom(const TFontSpec& font) {
  TProjectFont result;
  result.Name = font.Family;
  result.Size = font.Size;
  result.Style = font.Style;
  result.Color = font.Color;
  return result;
}

TNewTitleDefaults NewTitleDefaultsFrom(const TMovranaSettings& settings) {
  TNewTitleDefaults d;
  d.Chapters.AutoInsert = settings.Chap_AutoInsertChapter;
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

QString QtDialogFilter(const std::string& filter) {
  const QStringList parts = QString::fromStdString(filter).split(QLatin1Char('|'));
  QStringList entries;
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
    QString caption = parts[i];
    const QString patterns = parts[i + 1];
    // A caption that already shows its patterns drops them; Qt reads the patterns in brackets.
    const QString shown = QStringLiteral(" (") + patterns + QLatin1Char(')');
    if (caption.endsWith(shown)) caption.chop(shown.size());
    QString qtPatterns = patterns;
    qtPatterns.replace(QLatin1String("; "), QLatin1String(" "));
    entries << caption + QStringLiteral(" (") + qtPatterns + QLatin1Char(')');
  }
  return entries.join(QStringLiteral(";;"));
}

TProjectActions::TProjectActions() {
  ChooseVideoFiles = [this](const std::string& folder, const std::string& filter) {
    std::vector<std::string> names;
    const QStringList chosen = QFileDialog::getOpenFileNames(m_window, QString::fromStdString(m_files.Tr("Select a multimedia file")),
                                                             QString::fromStdString(folder), QtDialogFilter(filter));
    for (const QString& name : chosen) names.push_back(name.toStdString());
    return names;
  };
  ChooseProjectFile = [this](bool save, const std::string& proposed) {
    const QString filter = QtDialogFilter(m_files.Tr("Movrana projects") + "|*.Movrana|" + m_files.Tr("Any file") + "|*");
    QFileDialog dialog(m_window, QString::fromStdString(m_files.Tr(save ? "Save Movrana Project" : "Open Movrana project")),
                       QString(), filter);
    dialog.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    dialog.setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    dialog.setDefaultSuffix(QStringLiteral("Movrana"));
    // A proposed folder that is not made yet: the dialog opens in its nearest existing parent.
    const std::filesystem::path proposedPath(proposed);
    dialog.setDirectory(QString::fromStdString(NearestExistingFolder(proposedPath.parent_path().string())));
    dialog.selectFile(QString::fromStdString(proposedPath.filename().string()));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::string();
    return dialog.selectedFiles().first().toStdString();
  };
}

TProjectActions::~TProjectActions() = default;

void TProjectActions::Attach(TFrm_MovranaMain& window) {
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
    if (window.Services().Prompts) window.Services().Prompts->Show(&window, "Movrana", text, IUserPrompts::TIcon::Warning);
  };
  m_files.ShowLastLogEntry = [&window] {
    if (window.LbStatus) window.LbStatus->setText(QString::fromStdString(window.Log().LastLogEntry()));
  };
  m_files.StartBuild = [&window] {
    if (window.ActConvert) window.ActConvert->trigger();
  };
  m_files.SetBusyCursor = [](bool busy) {
    if (busy)
      QApplication::setOverrideCursor(Qt::WaitCursor);
    else
      QApplication::restoreOverrideCursor();
  };
  m_files.OnRootCountChanged = [this](int) { UpdateActions(); };
  m_files.LineCharCount = [](const TProjectFont& f) {
    return SubtitleLineCharCountFor(QString::fromStdString(f.Name), f.Size, f.Style & TProjectFont::fsBold, f.Style & TProjectFont::fsItalic);
  };
  // Set up again at the first activation and after a language switch, with translated captions.
  m_files.SetupFileFilters();

  ActNewProject = new QAction(QStringLiteral("New Project"), &window);
  ActNewProject->setObjectName(QStringLiteral("ActNewProject"));
  ActSaveProject = new QAction(QStringLiteral("Save Project"), &window);
  ActSaveProject->setObjectName(QStringLiteral("ActSaveProject"));
  ActLoadProject = new QAction(QStringLiteral("Load Project"), &window);
  ActLoadProject->setObjectName(QStringLiteral("ActLoadProject"));
  connect(ActNewProject, &QAction::triggered, this, [this] { ActNewProjectExecute(); });
  connect(ActSaveProject, &QAction::triggered, this, [this] { ActSaveProjectExecute(); });
  connect(ActLoadProject, &QAction::triggered, this, [this] { ActLoadProjectExecute(); });
  if (QMenu* file = window.menuBar()->findChild<QMenu*>(QStringLiteral("MnuFile"))) {
    QAction* first = file->actions().isEmpty() ? nullptr : file->actions().first();
    file->insertActions(first, {ActNewProject, ActLoadProject, ActSaveProject});
    file->insertSeparator(first);
  }
  if (window.TVSegments) {
    window.TVSegments->setAcceptDrops(true);
    window.TVSegments->viewport()->setAcceptDrops(true);
    window.TVSegments->viewport()->installEventFilter(this);
  }
  UpdateActions();
}

void TProjectActions::UpdateActions() {
  if (ActSaveProject) ActSaveProject->setEnabled(m_files.RootCount() > 1);
  if (ActLoadProject) ActLoadProject->setEnabled(!m_window || !m_window->Converting());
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
    m_window->AutoFlag() = false;
    return;
  }
  m_files.AddPendingFiles(names, m_window->AutoFlag());
}

void TProjectActions::ActNewProjectExecute() {
  m_files.NewProject();
  UpdateActions();
}

void TProjectActions::ActSaveProjectExecute() {
  if (m_files.Project().Count() == 0) return;
  const std::string name = ChooseProjectFile(true, m_files.ProposedProjectFileName());
  if (name.empty()) return;
  if (!m_files.SaveProject(name) && m_window && m_window->Services().Prompts)
    m_window->Services().Prompts->Show(m_window, "Movrana", m_window->Log().LastLogEntry(), IUserPrompts::TIcon::Error);
}

void TProjectActions::ActLoadProjectExecute() {
  if (m_window && m_window->Converting()) return;
  const std::string name = ChooseProjectFile(false, m_files.ProposedProjectFileName());
  if (!name.empty()) m_files.LoadProject(name);
  UpdateActions();
}

int TProjectActions::DropTargetTitle(const QPoint& position) const {
  if (!m_window || !m_window->TVSegments) return -1;
  QModelIndex index = m_window->TVSegments->indexAt(position);
  if (!index.isValid()) return -1;
  while (index.parent().isValid()) index = index.parent();
  // Root node 0 is the menu; node n is title n - 1.
  return index.row() >= 1 ? index.row() - 1 : -1;
}

bool TProjectActions::DropAllowed(const QPoint& position) const {
  if (!m_window || m_window->Converting()) return false;
  const QModelIndex index = m_window->TVSegments->indexAt(position);
  if (!index.isValid()) return true;
  QModelIndex root = index;
  while (root.parent().isValid()) root = root.parent();
  return root.row() != 0;
}

bool TProjectActions::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
      auto* drag = static_cast<QDropEvent*>(event);
      if (drag->mimeData()->hasUrls() && DropAllowed(drag->position().toPoint()))
        drag->acceptProposedAction();
      else
        drag->ignore();
      return true;
    }
    case QEvent::Drop: {
      auto* drop = static_cast<QDropEvent*>(event);
      if (!m_window || m_window->Converting()) return true;
      std::vector<std::string> names;
      if (ReadShellDropNames(drop->mimeData(), names) != 0) return true;
      drop->acceptProposedAction();
      if (m_window->Preparing()) {
        // Build DVD waits on a question: the names are added (or dropped) when it is done.
        std::vector<std::string>& pending = m_window->PendingFiles();
        pending.insert(pending.end(), names.begin(), names.end());
        return true;
      }
      m_files.DropFiles(std::move(names), DropTargetTitle(drop->position().toPoint()), m_window->AutoFlag());
      return true;
    }
    default:
      return QObject::eventFilter(watched, event);
  }
}
