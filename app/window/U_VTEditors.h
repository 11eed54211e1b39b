#pragma once
// The in-place editors of the project tree: each is laid over one node, takes the keys of the tree's
// edit protocol (Enter commits and moves on, Escape cancels, Up and Down leave the node) and writes
// its value back into the project when the edit is committed.

#include "app/window/U_ProjectTree.h"

#include <QPersistentModelIndex>
#include <QWidget>

#include <functional>

class QComboBox;
class QLineEdit;
class QSpinBox;
class QToolBar;
class QTreeView;
class TFrame_SetSttFont;
class TMinSecSpinBox;

// The part every editor shares: the tree, the node and its column, and the key protocol.
class TVTEditLink : public QWidget {
public:
  TVTEditLink(TProjectTreeModel& model, QTreeView& tree, const QModelIndex& index);

  // Shows the control and gives it the focus.
  void BeginEdit();
  // Writes the value back into the project and repaints the node.
  void EndEdit();
  virtual void CancelEdit();
  QRect GetBounds() const { return geometry(); }
  // The node's rectangle reaching to the right edge of the node's column, one pixel higher.
  virtual void SetBounds(QRect rect);

  // Set by the tree: ends the edit, committed or not (the tree then calls EndEdit or not).
  std::function<void(bool commit)> OnEndEdit;

protected:
  virtual void Commit() = 0;
  // The control lies over the whole editor and takes its focus.
  void SetControl(QWidget* control, Qt::Alignment alignment = {});
  QWidget* Control() const { return m_control; }
  // Commits and, when asked, lets the tree move on to the neighbour node and edit it.
  void CommitAndMove(int key, bool move);
  void Cancel();
  bool HasNextSibling() const;
  void PostToTree(int key) const;
  // After the editor shows: the control takes the focus.
  virtual void Began();
  void showEvent(QShowEvent* event) override;

  TProjectTreeModel& m_model;
  QTreeView& m_tree;
  QPersistentModelIndex m_index;
  int m_column = 0;

private:
  QWidget* m_control = nullptr;
};

// The menu title, a title's name and a title's menu text.
class TMenuEntryEditLink : public TVTEditLink {
public:
  TMenuEntryEditLink(TProjectTreeModel& model, QTreeView& tree, const QModelIndex& index);
  QLineEdit* Edit = nullptr;

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void Commit() override;
};

// An audio stream's language.
class TDVDLangageEdit : public TVTEditLink {
public:
  TDVDLangageEdit(TProjectTreeModel& model, QTreeView& tree, const QModelIndex& index);
  QComboBox* Combo = nullptr;

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void Commit() override;

private:
  Tsegment_stream* m_stream = nullptr;
};

// The spin editors: a small toolbar holding one spin item.
class TSpinEditLink : public TVTEditLink {
public:
  TSpinEditLink(TProjectTreeModel& model, QTreeView& tree, const QModelIndex& index, QSpinBox* spin);
  QToolBar* Toolbar = nullptr;
  QSpinBox* Spin = nullptr;

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void Began() override;
};

// A chapter's start, in minutes and seconds.
class TChapterEntryEditLink : public TSpinEditLink {
public:
  TChapterEntryEditLink(TProjectTreeModel& model, QTreeView& tree, const QModelIndex& index);

protected:
  void Commit() override;
};

// A stream's offset in milliseconds, shown on the stream's line of the source details.
class TStreamDelayEditLink : public TSpinEditLink {
public:
  static constexpr int kLimitMs = 30000;
  TStreamDelayEditLink(TProjectTreeModel& model, QTreeView& tree, const QModelIndex& index);

protected:
  void Commit() override;

private:
  Tsegment_stream* m_stream = nullptr;
};

// A SubRip file's language, font, line break, colours and code page.
class TSubtParamsEdit : public TVTEditLink {
public:
  TSubtParamsEdit(TProjectTreeModel& model, QTreeView& tree, const QModelIndex& index);
  void SetBounds(QRect rect) override;
  TFrame_SetSttFont* Frame = nullptr;

protected:
  void Began() override;
  void Commit() override;

private:
  TExternal_Subt* m_subtitle = nullptr;
};

// The editor of a node kind (nullptr for a node edited in no place), laid over the tree's viewport.
TVTEditLink* TVSegmentsCreateEditor(TProjectTreeModel& model, QTreeView& tree, const QModelIndex& index);
