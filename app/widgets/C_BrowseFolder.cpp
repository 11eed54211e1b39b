/*
 * Lets the user pick a folder in Qt's own file dialog, extended with a title and a status line.
 * Execute shows the dialog modally, and m_dialog points to it for that time only; the setters
 * store their value at any time and pass it on while the dialog is open. Changes of selection go
 * through SelectionChangedLater to SelectionChanged, which updates m_path and the OK button, and
 * accept() checks the folder once more before it closes.
 */
#include "app/widgets/C_BrowseFolder.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

namespace {

QString WithTrailingSeparator(const std::string& path) {
  QString text = QString::fromStdString(path);
  if (!text.isEmpty() && !text.endsWith('/')) text += '/';
  return text;
}

QPushButton* OkButton(QFileDialog& dialog) {
  auto* box = dialog.findChild<QDialogButtonBox*>();
  if (!box) return nullptr;
  if (QPushButton* open = box->button(QDialogButtonBox::Open)) return open;
  return box->button(QDialogButtonBox::Save);
}

}  // namespace

TBrowseFolderDialog::TBrowseFolderDialog(TBrowseFolder& picker, QWidget* parent)
    : QFileDialog(parent), m_picker(picker) {
  setObjectName("BrowseFolder");
  // The layout and child widgets used below exist only in Qt's own dialog, so the native one is
  // ruled out first.
  setOption(QFileDialog::DontUseNativeDialog);
  setFileMode(QFileDialog::Directory);
  setOption(QFileDialog::ShowDirsOnly, (picker.Flags & TBrowseFolder::BF_BROWSEINCLUDEFILES) == 0);
  setOption(QFileDialog::ReadOnly, (picker.Flags & TBrowseFolder::BF_NONEWFOLDERBUTTON) != 0);
  auto* grid = qobject_cast<QGridLayout*>(layout());
  if (!grid) return;
  // The title above the folder tree, the status line below everything.
  auto* title = new QLabel(QString::fromStdString(picker.Title), this);
  title->setObjectName("LbTitle");
  title->setWordWrap(true);
  grid->addWidget(title, grid->rowCount(), 0, 1, grid->columnCount());
  auto* status = new QLabel(this);
  status->setObjectName("LbStatus");
  status->setVisible((picker.Flags & TBrowseFolder::BF_STATUSTEXT) != 0);
  grid->addWidget(status, grid->rowCount(), 0, 1, grid->columnCount());
  m_picker.m_statusLine = status;
  if (auto* name = findChild<QLineEdit*>("fileNameEdit"))
    name->setReadOnly((picker.Flags & TBrowseFolder::BF_EDITBOX) == 0);
}

void TBrowseFolderDialog::accept() {
  const std::string folder = m_picker.SelectedFolder();
  if (!QFileInfo(QString::fromStdString(folder)).isDir()) {
    // Starts true, so a path that is no folder closes the dialog only when the handler clears it.
    bool keepOpen = true;
    if ((m_picker.Flags & TBrowseFolder::BF_VALIDATE) && m_picker.OnValidateFailed) {
      try {
        m_picker.OnValidateFailed(m_picker, folder, keepOpen);
      } catch (...) {
      }
    }
    if (!keepOpen) reject();
    return;
  }
  // Asked again because the button follows the selection with a delay and may still show the
  // verdict for an earlier folder.
  if (!m_picker.OkEnabledFor(folder)) return;
  m_picker.m_path = folder;
  QDialog::accept();
}

void TBrowseFolder::SetPath(const std::string& path) {
  m_path = path;
  if (!m_dialog) return;
  m_dialog->setDirectory(WithTrailingSeparator(path));
  SelectionChangedLater();
}

void TBrowseFolder::SelectionChangedLater() {
  // The dialog updates its own OK button on every change; the owner's verdict comes after it.
  QTimer::singleShot(0, this, [this] { SelectionChanged(); });
}

void TBrowseFolder::SetStatus(const std::string& status) {
  m_status = status;
  ShowStatus();
}

void TBrowseFolder::SetCaption(const std::string& caption) {
  m_caption = caption;
  if (m_dialog && !caption.empty()) m_dialog->setWindowTitle(QString::fromStdString(caption));
}

void TBrowseFolder::ShowStatus() {
  if (m_dialog && m_statusLine) m_statusLine->setText(QString::fromStdString(m_status));
}

bool TBrowseFolder::OkEnabledFor(const std::string& folder) {
  bool enable = true;
  if (!OnEnableOk) return enable;
  // The handler gets the picker and not the folder, so m_path holds the candidate during the call
  // and is put back afterwards, even when the handler throws.
  const std::string kept = m_path;
  m_path = folder;
  try {
    OnEnableOk(*this, enable);
  } catch (...) {
    enable = true;
  }
  m_path = kept;
  return enable;
}

std::string TBrowseFolder::SelectedFolder() const {
  if (!m_dialog) return m_path;
  const QStringList selected = m_dialog->selectedFiles();
  // With nothing selected, the folder being viewed counts. Trailing slashes are then removed, but
  // a lone "/" stays: "/a/b/" gives "/a/b".
  QString folder = selected.isEmpty() ? m_dialog->directory().absolutePath() : selected.front();
  while (folder.size() > 1 && folder.endsWith('/')) folder.chop(1);
  return folder.toStdString();
}

void TBrowseFolder::SelectionChanged() {
  // The queued call can arrive after the dialog has closed.
  if (!m_dialog) return;
  m_path = SelectedFolder();
  bool enable = true;
  if (OnEnableOk) {
    try {
      OnEnableOk(*this, enable);
    } catch (...) {
      enable = true;
    }
  }
  if (QPushButton* ok = OkButton(*m_dialog)) ok->setEnabled(enable);
  if (OnSelChange) {
    OnSelChange(*this, m_status);
    ShowStatus();
  }
}

bool TBrowseFolder::Execute() {
  TBrowseFolderDialog dialog(*this, QApplication::activeWindow());
  m_dialog = &dialog;
  if (!m_caption.empty()) dialog.setWindowTitle(QString::fromStdString(m_caption));
  std::string status = m_status;
  if (OnSelInit) OnSelInit(*this, status);
  m_status = status;
  ShowStatus();
  // Read after OnSelInit, so that the dialog opens at a path set by that handler.
  if (!m_path.empty()) dialog.setDirectory(WithTrailingSeparator(m_path));
  auto later = [this] { SelectionChangedLater(); };
  connect(&dialog, &QFileDialog::currentChanged, this, later);
  connect(&dialog, &QFileDialog::directoryEntered, this, later);
  if (auto* name = dialog.findChild<QLineEdit*>("fileNameEdit")) connect(name, &QLineEdit::textChanged, this, later);
  // Queued now and run once exec() turns the event loop, which gives the starting folder its first
  // verdict.
  later();
  const bool chosen = dialog.exec() == QDialog::Accepted;
  // Cleared before `dialog` is destroyed, as the picker outlives it and its setters test these
  // pointers.
  m_statusLine = nullptr;
  m_dialog = nullptr;
  return chosen;
}
