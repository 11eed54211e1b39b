#pragma once
// The project as a tree: a model whose nodes each point at one project object (the menu, a title,
// a subtitle file) and whose captions, images, check boxes and child counts are asked from the
// project when the view needs them.

#include "app/project/U_ProjectFiles.h"

#include <QAbstractItemModel>

#include <functional>
#include <memory>
#include <string>
#include <vector>

enum class TTreeNodeKind {
  Menu,              // root 0
  MenuEntry,         // 7 entries below the menu
  Title,             // root n >= 1: title n - 1
  AudioCategory,     // title child 0
  SubtitleCategory,  // title child 1
  ChapterCategory,   // title child 2
  MenuText,          // title child 3
  SourceDetails,     // title child 4
  AudioStream,
  SubtitleFile,
  Chapter,
  DetailLine,
  SubtitleStream,    // stream j of a subtitle file with two or more streams
};

// One node: its kind and the object it shows; its index is its row among its siblings.
struct TTreeNode {
  TTreeNodeKind Kind = TTreeNodeKind::Menu;
  TMenuStorage* Menu = nullptr;
  TVideoSegmentstorage* Title = nullptr;
  TExternal_Subt* Subtitle = nullptr;  // subtitle files and their streams
  TTreeNode* Parent = nullptr;
  std::vector<std::unique_ptr<TTreeNode>> Children;

  // The row among its siblings; -1 for a root node (the model knows those).
  int Row() const;
  bool IsRoot() const { return Parent == nullptr; }
  bool IsTitle() const { return Kind == TTreeNodeKind::Title; }
  // The root node this node belongs to (the node itself for a root).
  const TTreeNode* Root() const;
};

// Menu entries by index.
enum TMenuEntry { meTitle = 0, meBackground, meAutoStart, meLoop, meSequential, meTitleFont, meItemsFont, meCount };
// Image list indexes.
enum TTreeImage {
  imgConverting = 0,
  imgTitle = 1,
  imgSubtitles = 5,
  imgAudio = 6,
  imgChapters = 8,
  imgDetails = 9,
  imgConverted = 13,
  imgMenu = 15,
  imgBackground = 16,
  imgMenuText = 17,
  imgFont = 18,
};

// Whole minutes shown beside a title: (duration + 30 s) truncated to minutes, at least 1.
int TitleMinutes(int64_t durationUs);
// The conversion target the source's frame rate leads to.
std::string AutoTargetLine(double frameRate, const TProjectFiles& texts);

class TProjectTreeModel : public QAbstractItemModel {
public:
  static constexpr int ImageIndexRole = Qt::UserRole + 1;
  // Menu entries 0, 1, 5, 6 carry a button instead of a check box.
  static constexpr int ButtonRole = Qt::UserRole + 2;
  static constexpr const char* TitlesMimeType = "application/x-movrana-titles";

  explicit TProjectTreeModel(TProjectFiles& files, QObject* parent = nullptr);
  ~TProjectTreeModel() override;

  // ---- hooks ----
  std::function<bool()> Converting;
  // The title the converter works on (from 0).
  std::function<int()> ConvertingTitle;
  // In-place editing allowed for the node.
  std::function<bool(const TTreeNode& node)> Editable;
  // The picture of an image list index (the decoration of a node).
  std::function<QVariant(int image)> Image;

  // ---- QAbstractItemModel ----
  QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
  QModelIndex parent(const QModelIndex& child) const override;
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  QStringList mimeTypes() const override;
  QMimeData* mimeData(const QModelIndexList& indexes) const override;
  Qt::DropActions supportedDragActions() const override { return Qt::MoveAction; }

  // ---- nodes ----
  const TTreeNode* Node(const QModelIndex& index) const;
  QModelIndex IndexOf(const TTreeNode* node) const;
  QModelIndex RootIndex(int row) const { return index(row, 0); }
  int RootCount() const { return static_cast<int>(m_roots.size()); }
  std::string Caption(const TTreeNode& node) const;
  int ImageIndex(const TTreeNode& node) const;
  // -1 for a node without a check box.
  int CheckState(const TTreeNode& node) const;

  // ---- keeping the nodes in step with the project ----
  // Brings the root nodes (none, or the menu and one per title) and every title's children in
  // line with the project.
  void Sync();
  // The title's category children (subtitle files, chapters, streams) after a change.
  void SyncTitle(const TVideoSegmentstorage& title);
  // Deletes the title node and then its title.
  void DeleteTitle(int rootRow);
  void DeleteSubtitle(const QModelIndex& subtitleFile);
  // Deletes the chapter the node shows; callers deleting several go from the last to the first.
  void DeleteChapter(const QModelIndex& chapter);
  // Moves root row `from` before (`after` false) or after the root row `target`; the menu row is
  // neither moved nor a target. False when nothing moved.
  bool MoveRoot(int from, int target, bool after);
  // After moves: a new project collection in tree order takes the old one's place, and every node
  // below a title is built again on the new titles.
  void RebuildProjectInTreeOrder();
  // Every node shows its text and images again.
  void RefreshAll();

private:
  std::unique_ptr<TTreeNode> MakeRoot(TTreeNodeKind kind, TVideoSegmentstorage* title);
  std::unique_ptr<TTreeNode> MakeNode(TTreeNodeKind kind, TVideoSegmentstorage* title, TExternal_Subt* subtitle,
                                      TTreeNode* parent);
  void SyncChildren(TTreeNode& node);
  void RemoveChildren(TTreeNode& node);
  TTreeNode* TitleNode(const TVideoSegmentstorage& title) const;
  void NotifyChanged(const TTreeNode& node);
  void NotifySubtree(const TTreeNode& node);
  std::string Tr(std::string_view text) const { return m_files.Tr(text); }
  std::string DetailLine(const TVideoSegmentstorage& title, int line) const;
  std::string MenuEntryCaption(int entry) const;
  bool ApplyCheck(const TTreeNode& node, bool checked);

  TProjectFiles& m_files;
  std::vector<std::unique_ptr<TTreeNode>> m_roots;
};
