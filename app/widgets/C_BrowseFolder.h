#pragma once
// The folder picker: a folder dialog of our own (Qt's, not the desktop's) with a title line above the
// tree, a status line, and an OK button that the owner's OnEnableOk decides for each selection; an
// accept of a folder the owner refuses, or of a typed name that is no folder, keeps the dialog open.

#include <QFileDialog>
#include <QObject>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <string>

class QLabel;
class TBrowseFolder;

// The dialog the picker shows; its accept asks the picker first.
class TBrowseFolderDialog : public QFileDialog {
  Q_OBJECT
public:
  TBrowseFolderDialog(TBrowseFolder& picker, QWidget* parent);
  void accept() override;

private:
  TBrowseFolder& m_picker;
};

class TBrowseFolder : public QObject {
  Q_OBJECT
public:
  // The options of the desktop folder browsers this picker was modelled on; those without a
  // meaning here are kept and ignored.
  enum TBrowseFlag : uint32_t {
    BF_RETURNONLYFSDIRS = 0x1,
    BF_DONTGOBELOWDOMAIN = 0x2,
    BF_STATUSTEXT = 0x4,  // the status line is shown
    BF_RETURNFSANCESTORS = 0x8,
    BF_EDITBOX = 0x10,  // a folder name may be typed
    BF_VALIDATE = 0x20,  // a typed name that is no folder goes to OnValidateFailed
    BF_NEWDIALOGSTYLE = 0x40,
    BF_USENEWUI = 0x50,
    BF_BROWSEINCLUDEURLS = 0x80,
    BF_UAHINT = 0x100,
    BF_NONEWFOLDERBUTTON = 0x200,  // no folder can be made from the dialog
    BF_BROWSEFORCOMPUTER = 0x1000,
    BF_BROWSEFORPRINTER = 0x2000,
    BF_BROWSEINCLUDEFILES = 0x4000,  // files are listed too
    BF_SHAREABLE = 0x8000,
  };

  explicit TBrowseFolder(QObject* owner = nullptr) : QObject(owner) {}

  std::string Title;
  uint32_t Flags = BF_RETURNONLYFSDIRS | BF_STATUSTEXT;
  const std::string& Path() const { return m_path; }
  // While the dialog is open the selection follows at once.
  void SetPath(const std::string& path);
  const std::string& Status() const { return m_status; }
  void SetStatus(const std::string& status);
  const std::string& Caption() const { return m_caption; }
  // Empty keeps the dialog's own title.
  void SetCaption(const std::string& caption);

  std::function<void(TBrowseFolder& sender, bool& enable)> OnEnableOk;
  std::function<void(TBrowseFolder& sender, std::string& status)> OnSelInit;
  std::function<void(TBrowseFolder& sender, std::string& status)> OnSelChange;
  std::function<void(TBrowseFolder& sender, const std::string& typed, bool& keepOpen)> OnValidateFailed;

  // Shows the dialog over the active window; true with `Path` the chosen folder. After a cancel
  // `Path` holds the folder last selected.
  bool Execute();
  // The open dialog, null when none is shown.
  TBrowseFolderDialog* Dialog() const { return m_dialog; }
  // Whether OnEnableOk lets OK take `folder` (errors it raises count as yes).
  bool OkEnabledFor(const std::string& folder);

private:
  friend class TBrowseFolderDialog;
  void SelectionChanged();
  void SelectionChangedLater();
  std::string SelectedFolder() const;
  void ShowStatus();

  std::string m_path;
  std::string m_status;
  std::string m_caption;
  QPointer<TBrowseFolderDialog> m_dialog;
  QLabel* m_statusLine = nullptr;
};
