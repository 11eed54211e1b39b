/*
 * Mirrors the project as a tree of nodes for Qt's item views. ChildShapes works out from the
 * project which children a node should have, MakeNode builds them recursively, and SyncChildren
 * compares wanted and existing children and changes only the part that differs. Nodes hold
 * pointers, not copies: captions, images and check states are read from the project when a view
 * asks, so the tree has to be synced after the project's collections change. Edits arrive through
 * setData, which writes to the project object and then signals the rows that show it. Root row 0
 * is the menu and title n sits in root row n + 1, an offset that syncing, deleting and painting
 * share.
 */
#include "app/window/U_ProjectTree.h"

#include "Common/U_UnicodeUtils.h"
#include "IFO/files/U_DvdLanguages.h"
#include "app/project/U_ProjectSummary.h"

#include <QCoreApplication>
#include <QMimeData>

#include <algorithm>

namespace {

constexpr int kTitleChildren = 5;
// Rows 0 to 6 of the source details are facts about the file, so row 7 shows stream 0.
constexpr int kFixedDetailLines = 7;

// What a child node should be: kind and object.
struct TNodeShape {
  TTreeNodeKind Kind;
  TVideoSegmentstorage* Title;
  TExternal_Subt* Subtitle;
  // Compares pointers, not content. Two chapter nodes of one title match whatever chapter they
  // show, because their row alone tells them apart.
  bool Matches(const TTreeNode& node) const {
    return node.Kind == Kind && node.Title == Title && node.Subtitle == Subtitle;
  }
};

// Derives the wanted children from the project's present counts. Items known only by their row
// come out as equal shapes, so three chapters give three identical entries, while each subtitle
// file brings its own pointer. For kinds below a title, node.Title must not be null.
std::vector<TNodeShape> ChildShapes(const TTreeNode& node) {
  std::vector<TNodeShape> shapes;
  TVideoSegmentstorage* title = node.Title;
  auto repeat = [&](TTreeNodeKind kind, int count) {
    // The parent's Subtitle is passed on, which is how a subtitle stream node knows its file.
    for (int i = 0; i < count; ++i) shapes.push_back({kind, title, node.Subtitle});
  };
  switch (node.Kind) {
    case TTreeNodeKind::Menu: repeat(TTreeNodeKind::MenuEntry, meCount); break;
    case TTreeNodeKind::Title:
      // The categories are listed even when they are empty, so each keeps its row below the title.
      for (TTreeNodeKind kind : {TTreeNodeKind::AudioCategory, TTreeNodeKind::SubtitleCategory, TTreeNodeKind::ChapterCategory,
                                 TTreeNodeKind::MenuText, TTreeNodeKind::SourceDetails})
        shapes.push_back({kind, title, nullptr});
      break;
    case TTreeNodeKind::AudioCategory: repeat(TTreeNodeKind::AudioStream, title->AudioStreamCount()); break;
    case TTreeNodeKind::SubtitleCategory:
      for (int k = 0; k < title->External_Subts.Count(); ++k)
        shapes.push_back({TTreeNodeKind::SubtitleFile, title, title->External_Subts.Items(k)});
      break;
    case TTreeNodeKind::ChapterCategory: repeat(TTreeNodeKind::Chapter, title->Chapters.Count()); break;
    // A source with two streams gets 2 + 7 = 9 lines.
    case TTreeNodeKind::SourceDetails: repeat(TTreeNodeKind::DetailLine, title->Streams.Count() + kFixedDetailLines); break;
    case TTreeNodeKind::SubtitleFile: {
      const int streams = node.Subtitle->File().StreamCount();
      // A file with one stream gets no children; its language already stands in the file's own
      // caption.
      if (streams >= 2) repeat(TTreeNodeKind::SubtitleStream, streams);
      break;
    }
    default: break;
  }
  return shapes;
}

const TAvFileCluster* Group0(const TVideoSegmentstorage& title) { return title.FileSet.Items(0); }

// Without a file group the duration is 0, which TitleMinutes turns into 1 minute.
int64_t EffectiveDuration(const TVideoSegmentstorage& title) {
  const TAvFileCluster* group = Group0(title);
  return group ? group->duration_from_user : 0;
}

}  // namespace

// ---- nodes ---------------------------------------------------------------------------------------------

int TTreeNode::Row() const {
  if (!Parent) return -1;
  // The row is searched for rather than stored, so adding or removing siblings needs no
  // renumbering.
  for (size_t i = 0; i < Parent->Children.size(); ++i)
    if (Parent->Children[i].get() == this) return static_cast<int>(i);
  return -1;
}

const TTreeNode* TTreeNode::Root() const {
  const TTreeNode* node = this;
  while (node->Parent) node = node->Parent;
  return node;
}

// ---- caption helpers -----------------------------------------------------------------------------------

int TitleMinutes(int64_t durationUs) {
  // The duration is in microseconds. 89 s gives 1 and 90 s gives 2; shorter durations down to 0
  // also show 1.
  return std::max<int>(1, static_cast<int>((durationUs + 30'000'000) / 60'000'000));
}

// Rates strictly between 24.9 and 29.9 go to Pal, the rest to Ntsc. For example, 25.0 needs no
// pulldown, 24.95 becomes Pal with pulldown, 23.976 becomes Ntsc with pulldown, and 29.97 is Ntsc
// without it.
std::string AutoTargetLine(double f, const TProjectFiles& texts) {
  if (f > 24.9 && f < 29.9)
    return texts.Tr("Auto target: Pal 25 Fps, ") +
           texts.Tr(f <= 24.97 || f >= 25.03 ? "pulldown required" : "no pulldown required");
  // Below 19.5 frames are duplicated. That includes the rate 0 that DetailLine passes for a title
  // without a file group.
  const char* how = f < 19.5 ? "by Frame duplication" : (f <= 29.94 || f >= 30.03 ? "pulldown required" : "no pulldown required");
  return texts.Tr("Auto target: Ntsc 29.97 Fps, ") + texts.Tr(how);
}

// ---- model ---------------------------------------------------------------------------------------------

TProjectTreeModel::TProjectTreeModel(TProjectFiles& files, QObject* parent) : QAbstractItemModel(parent), m_files(files) {}

TProjectTreeModel::~TProjectTreeModel() = default;

// Stores the node's address in the index, so Node gets back to it without a search. Such an index
// is good only as long as its node lives, which is why nodes are freed between Qt's begin and end
// calls.
QModelIndex TProjectTreeModel::index(int row, int column, const QModelIndex& parent) const {
  if (column != 0 || row < 0) return {};
  if (!parent.isValid())
    return row < RootCount() ? createIndex(row, 0, m_roots[static_cast<size_t>(row)].get()) : QModelIndex();
  const TTreeNode* node = Node(parent);
  if (!node || row >= static_cast<int>(node->Children.size())) return {};
  return createIndex(row, 0, node->Children[static_cast<size_t>(row)].get());
}

QModelIndex TProjectTreeModel::parent(const QModelIndex& child) const {
  const TTreeNode* node = Node(child);
  // A root has the invalid index as its parent, which is how Qt names the top level.
  return node && node->Parent ? IndexOf(node->Parent) : QModelIndex();
}

int TProjectTreeModel::rowCount(const QModelIndex& parent) const {
  if (!parent.isValid()) return RootCount();
  // By Qt's convention only column 0 has children.
  if (parent.column() != 0) return 0;
  const TTreeNode* node = Node(parent);
  return node ? static_cast<int>(node->Children.size()) : 0;
}

int TProjectTreeModel::columnCount(const QModelIndex&) const { return 1; }

const TTreeNode* TProjectTreeModel::Node(const QModelIndex& index) const {
  // The model check keeps an index of another model, such as a proxy, from having its internal
  // pointer read as a TTreeNode.
  return index.isValid() && index.model() == this ? static_cast<const TTreeNode*>(index.internalPointer()) : nullptr;
}

// Roots are looked up in m_roots because Row gives -1 for them. A parentless node that is not in
// m_roots gives an invalid index.
QModelIndex TProjectTreeModel::IndexOf(const TTreeNode* node) const {
  if (!node) return {};
  if (!node->Parent) {
    for (int row = 0; row < RootCount(); ++row)
      if (m_roots[static_cast<size_t>(row)].get() == node) return createIndex(row, 0, const_cast<TTreeNode*>(node));
    return {};
  }
  return createIndex(node->Row(), 0, const_cast<TTreeNode*>(node));
}

std::string TProjectTreeModel::MenuEntryCaption(int entry) const {
  const TMenuStorage& menu = m_files.Menu();
  switch (entry) {
    case meTitle: return m_files.TrF("Title : \"%s\"", menu.title);
    case meBackground: return m_files.TrF("Background : \"%s\"", WideExtractFileName(menu.background));
    case meAutoStart: return Tr("Auto start playback");
    case meLoop: return Tr("Loop Playback");
    case meSequential: return Tr("Sequential playback");
    case meTitleFont: return m_files.TrF("Title Font : %s, size %d", menu.Title_Font.Name, menu.Title_Font.Size);
    case meItemsFont: return m_files.TrF("Items Font : %s, size %d", menu.Items_Font.Name, menu.Items_Font.Size);
    default: break;
  }
  // Menu entry rows run from 0 to meCount - 1 and each has a caption above, so this catches an
  // entry added to the enum without one.
  throw std::logic_error(Format("Menu entry %d does not exist", entry));
}

// Serves both halves of the source details: the fixed lines through the switch, the streams after
// it. Row 9 shows stream 2 under the label #3.
std::string TProjectTreeModel::DetailLine(const TVideoSegmentstorage& title, int line) const {
  const TFileDetails details = MakeFileDetails(&title, m_files);
  const TAvFileCluster* group = Group0(title);
  const float frameRate = group ? group->FrameRate : 0.0f;
  switch (line) {
    case 0: return details.FileType;
    case 1: return m_files.TrF("Estimated Frame rate: %.2f", static_cast<double>(frameRate));
    case 2: return AutoTargetLine(frameRate, m_files);
    case 3: return details.Duration;
    case 4: return details.AspectRatio;
    case 5: return details.AutoAspectRatio;
    case 6: return details.StreamCount + " " + Tr("(click once on a selected stream to change its Offset)");
    default: break;
  }
  const Tsegment_stream* stream = title.Streams.Items(line - kFixedDetailLines);
  // A null stream gives an empty caption.
  if (!stream) return {};
  // Both parts are in microseconds: a Pts_Offset of 40000 and a delay of 60000 show as 100 ms.
  // TStreamDelayEditLink::Commit reverses this sum, so the two must change together.
  return Format("#%d - %s, Offset %d ms", line - kFixedDetailLines + 1, stream->description,
                (stream->Pts_Offset + stream->delay) / 1000);
}

// Builds the text from the project's present state. Kinds without a pointer of their own, such as
// chapters and audio streams, use the node's row as the item number, so rows must be in step with
// the project.
std::string TProjectTreeModel::Caption(const TTreeNode& node) const {
  const TVideoSegmentstorage* title = node.Title;
  const int row = node.Row();
  // 0 takes the singular as well: "0 stream", "1 stream", "2 streams".
  auto countWord = [this](int count, const char* one, const char* many) { return Tr(count < 2 ? one : many); };
  switch (node.Kind) {
    case TTreeNodeKind::Menu: return m_files.TrF("Menu - \"%s\"", m_files.Menu().title);
    case TTreeNodeKind::MenuEntry: return MenuEntryCaption(row);
    case TTreeNodeKind::Title:
      return Format("%s - (~ %d min.)", title->friendly_name, TitleMinutes(EffectiveDuration(*title)));
    case TTreeNodeKind::AudioCategory: {
      const int count = title->AudioStreamCount();
      return m_files.TrF("Audio (%d %s)", count, countWord(count, "stream", "streams"));
    }
    case TTreeNodeKind::SubtitleCategory: {
      const int count = title->External_Subts.Count();
      return m_files.TrF("Subtitle (%d %s)", count, countWord(count, "stream", "streams"));
    }
    case TTreeNodeKind::ChapterCategory: {
      const int count = title->Chapters.Count();
      return m_files.TrF("Chapter (%d %s)", count, countWord(count, "entry", "entries"));
    }
    case TTreeNodeKind::MenuText: return m_files.TrF("Menu text: \"%s\"", title->friendly_name);
    case TTreeNodeKind::SourceDetails: return Tr("Source Details");
    case TTreeNodeKind::AudioStream: {
      const Tsegment_stream* stream = title->AudioStream(row);
      if (!stream) return {};
      // Drops the first six characters of the description. The size test is needed because substr
      // throws when its start lies beyond the end.
      return Format("[%s] - %s", stream->language, stream->description.size() > 6 ? stream->description.substr(6) : "");
    }
    case TTreeNodeKind::SubtitleFile: {
      const TSttFile& file = node.Subtitle->File();
      std::string codes;
      // Streams "en" and "fr" are joined to "en, fr", which is put in brackets before the file's
      // base name.
      for (int n = 0; n < file.StreamCount(); ++n) codes += (n ? ", " : "") + file.GetStreamLanguage(n).toStdString();
      return Format("%s %s", "[" + codes + "]", WideExtractFileBaseName(node.Subtitle->filename()));
    }
    case TTreeNodeKind::Chapter: {
      const Tchapter* chapter = title->Chapters.GetChapter(row);
      if (!chapter) return "Index error...";
      // Row 4 with a start of 7 min 5 s reads "#05 - 7:05".
      return Format("#%.2d - %d:%.2d", row + 1, chapter->Minutes(), chapter->Seconds());
    }
    case TTreeNodeKind::DetailLine: return DetailLine(*title, row);
    case TTreeNodeKind::SubtitleStream: {
      const std::string code = node.Subtitle->File().GetStreamLanguage(row).toStdString();
      return Format("[%s] %s subtitle track", code, FindDvdLanguageByCode(code).name);
    }
  }
  // The switch names each kind and has no default, so a compiler with switch warnings on points
  // out a kind added later.
  return {};
}

// Gives the image list index, or -1 for a node without a picture.
int TProjectTreeModel::ImageIndex(const TTreeNode& node) const {
  switch (node.Kind) {
    case TTreeNodeKind::Menu: return imgMenu;
    case TTreeNodeKind::Title: {
      // An unset Converting hook counts as not converting.
      if (!Converting || !Converting()) return imgTitle;
      const int converting = ConvertingTitle ? ConvertingTitle() : 0;
      // IndexOf is used because Row is -1 for a root, and 1 is taken off for the menu. While title
      // 1 converts, root row 1 shows as converted, root row 2 as converting and later ones as
      // plain titles.
      const int title = IndexOf(&node).row() - 1;
      return title < converting ? imgConverted : (title == converting ? imgConverting : imgTitle);
    }
    case TTreeNodeKind::AudioCategory: return imgAudio;
    case TTreeNodeKind::SubtitleCategory: return imgSubtitles;
    case TTreeNodeKind::ChapterCategory: return imgChapters;
    case TTreeNodeKind::MenuText: return imgMenuText;
    case TTreeNodeKind::SourceDetails: return imgDetails;
    case TTreeNodeKind::MenuEntry: {
      const int row = node.Row();
      if (row == meBackground) return imgBackground;
      if (row == meTitleFont || row == meItemsFont) return imgFont;
      return -1;
    }
    default: return -1;
  }
}

// The result -1 means that the node has no check box; data, setData and flags all go by it.
int TProjectTreeModel::CheckState(const TTreeNode& node) const {
  const int row = node.Row();
  switch (node.Kind) {
    case TTreeNodeKind::MenuEntry: {
      const TMenuStorage& menu = m_files.Menu();
      if (row == meAutoStart) return menu.auto_play;
      if (row == meLoop) return menu.loop_playback;
      if (row == meSequential) return menu.sequential_play;
      return -1;
    }
    case TTreeNodeKind::AudioStream: {
      const Tsegment_stream* stream = node.Title->AudioStream(row);
      // The box says that the stream is kept, the opposite of the stored discard flag.
      return stream ? !stream->discard : -1;
    }
    case TTreeNodeKind::SubtitleStream: return !node.Subtitle->File().GetDiscardStream(row);
    default: return -1;
  }
}

QVariant TProjectTreeModel::data(const QModelIndex& index, int role) const {
  const TTreeNode* node = Node(index);
  if (!node) return {};
  switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole: return QString::fromStdString(Caption(*node));
    case ImageIndexRole: return ImageIndex(*node);
    case Qt::DecorationRole: {
      const int image = ImageIndex(*node);
      // Without an image or an Image hook the view gets an invalid value and draws no decoration.
      return image >= 0 && Image ? Image(image) : QVariant();
    }
    case ButtonRole: {
      const int row = node->Row();
      return node->Kind == TTreeNodeKind::MenuEntry &&
             (row == meTitle || row == meBackground || row == meTitleFont || row == meItemsFont);
    }
    case Qt::CheckStateRole: {
      const int state = CheckState(*node);
      // An invalid value, unlike Qt::Unchecked, makes the view leave out the check box.
      if (state < 0) return {};
      return state ? Qt::Checked : Qt::Unchecked;
    }
    default: return {};
  }
}

// The writing side of CheckState: both must handle the same kinds and rows. The node itself stays
// unchanged, as the value goes to the project object it points at. False means that there was
// nothing to set.
bool TProjectTreeModel::ApplyCheck(const TTreeNode& node, bool checked) {
  const int row = node.Row();
  switch (node.Kind) {
    case TTreeNodeKind::MenuEntry: {
      TMenuStorage& menu = m_files.Menu();
      if (row == meAutoStart) menu.auto_play = checked;
      else if (row == meLoop) menu.loop_playback = checked;
      else if (row == meSequential) menu.sequential_play = checked;
      else return false;
      return true;
    }
    case TTreeNodeKind::AudioStream:
      if (Tsegment_stream* stream = node.Title->AudioStream(row)) {
        stream->discard = !checked;
        return true;
      }
      return false;
    case TTreeNodeKind::SubtitleStream: node.Subtitle->File().SetDiscardStream(row, !checked); return true;
    default: return false;
  }
}

// Writes a check state or a text to the project. The view is told only after the value is stored,
// because it reads the caption or state back from the project.
bool TProjectTreeModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  const TTreeNode* node = Node(index);
  // During a conversion the project is not changed from here, neither by check boxes nor by text.
  if (!node || (Converting && Converting())) return false;
  if (role == Qt::CheckStateRole) {
    if (CheckState(*node) < 0) return false;
    // Only Qt::Checked ticks the box; a partly checked value counts as unticked.
    if (!ApplyCheck(*node, value.toInt() == Qt::Checked)) return false;
    emit dataChanged(index, index, {Qt::CheckStateRole});
    return true;
  }
  if (role != Qt::EditRole) return false;
  const std::string text = value.toString().toStdString();
  const bool menuTitle = node->Kind == TTreeNodeKind::Menu || (node->Kind == TTreeNodeKind::MenuEntry && node->Row() == meTitle);
  if (menuTitle) {
    m_files.Menu().title = text;
    // The menu's title appears in the root caption and in its first entry, so both are signalled
    // whichever was edited.
    NotifySubtree(*m_roots.front());
    return true;
  }
  if (node->Kind == TTreeNodeKind::Title || node->Kind == TTreeNodeKind::MenuText) {
    node->Title->friendly_name = text;
    // The friendly name is shown by the title node and by its menu text child. Going up to the
    // root refreshes both.
    NotifySubtree(*node->Root());
    return true;
  }
  return false;
}

Qt::ItemFlags TProjectTreeModel::flags(const QModelIndex& index) const {
  const TTreeNode* node = Node(index);
  if (!node) return Qt::NoItemFlags;
  Qt::ItemFlags result = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
  const bool converting = Converting && Converting();
  // The box keeps this flag during a conversion; setData is what refuses the change then.
  if (CheckState(*node) >= 0) result |= Qt::ItemIsUserCheckable;
  if (!converting && node->IsTitle()) result |= Qt::ItemIsDragEnabled;
  // Without an Editable hook no node can be edited in place.
  if (!converting && Editable && Editable(*node)) result |= Qt::ItemIsEditable;
  return result;
}

QStringList TProjectTreeModel::mimeTypes() const { return {QString::fromLatin1(TitlesMimeType)}; }

// Encodes the dragged titles as process id, semicolon and root rows: process 1234 with rows 1 and
// 3 gives "1234;1,3". These are tree rows, so row 1 is the first title. Other kinds of node are
// left out, and the caller owns the returned object.
QMimeData* TProjectTreeModel::mimeData(const QModelIndexList& indexes) const {
  QStringList rows;
  for (const QModelIndex& index : indexes)
    if (const TTreeNode* node = Node(index); node && node->IsTitle()) rows << QString::number(index.row());
  auto* data = new QMimeData;
  // The process id keeps rows of another program's tree out.
  const QString text = QString::number(QCoreApplication::applicationPid()) + QLatin1Char(';') + rows.join(QLatin1Char(','));
  data->setData(QString::fromLatin1(TitlesMimeType), text.toLatin1());
  return data;
}

// ---- keeping the nodes in step -------------------------------------------------------------------------

std::unique_ptr<TTreeNode> TProjectTreeModel::MakeRoot(TTreeNodeKind kind, TVideoSegmentstorage* title) {
  return MakeNode(kind, title, nullptr, nullptr);
}

// Builds a node with its whole subtree; the recursion ends at kinds for which ChildShapes gives
// nothing. It emits no row signals, so inserting the result is the caller's task, between
// beginInsertRows and endInsertRows.
std::unique_ptr<TTreeNode> TProjectTreeModel::MakeNode(TTreeNodeKind kind, TVideoSegmentstorage* title,
                                                       TExternal_Subt* subtitle, TTreeNode* parent) {
  auto node = std::make_unique<TTreeNode>();
  node->Kind = kind;
  node->Menu = &m_files.Menu();
  node->Title = title;
  node->Subtitle = subtitle;
  node->Parent = parent;
  // The collections remember the category nodes that show them.
  if (kind == TTreeNodeKind::SubtitleCategory) title->External_Subts.Node = node.get();
  if (kind == TTreeNodeKind::ChapterCategory) title->Chapters.Node = node.get();
  // ChildShapes reads Kind, Title and Subtitle, so they have to be set before this point.
  for (const TNodeShape& shape : ChildShapes(*node))
    node->Children.push_back(MakeNode(shape.Kind, shape.Title, shape.Subtitle, node.get()));
  return node;
}

void TProjectTreeModel::RemoveChildren(TTreeNode& node) {
  // Qt expects a last row not below the first, and an empty node would announce rows 0 to -1.
  if (node.Children.empty()) return;
  beginRemoveRows(IndexOf(&node), 0, static_cast<int>(node.Children.size()) - 1);
  node.Children.clear();
  endRemoveRows();
}

// Keeps the leading children that still match, drops the rest and builds the missing ones. If B is
// deleted from files A, B, C, then A's node stays, those of B and C go, and C gets a new one.
// Going from five chapters to four drops only the last node. Kept nodes may now show something
// else, and signalling that is left to the caller.
void TProjectTreeModel::SyncChildren(TTreeNode& node) {
  const std::vector<TNodeShape> shapes = ChildShapes(node);
  size_t same = 0;
  while (same < shapes.size() && same < node.Children.size() && shapes[same].Matches(*node.Children[same])) ++same;
  const QModelIndex parent = IndexOf(&node);
  // Removal comes first, so that the insertion below starts at the end of the list, and so that no
  // node is descended into whose object may be gone.
  if (same < node.Children.size()) {
    beginRemoveRows(parent, static_cast<int>(same), static_cast<int>(node.Children.size()) - 1);
    node.Children.erase(node.Children.begin() + static_cast<std::ptrdiff_t>(same), node.Children.end());
    endRemoveRows();
  }
  // A kept child can still have changed below, such as a category with another count. New children
  // need no visit, as MakeNode builds them complete.
  for (size_t i = 0; i < same; ++i) SyncChildren(*node.Children[i]);
  if (same < shapes.size()) {
    beginInsertRows(parent, static_cast<int>(same), static_cast<int>(shapes.size()) - 1);
    for (size_t i = same; i < shapes.size(); ++i)
      node.Children.push_back(MakeNode(shapes[i].Kind, shapes[i].Title, shapes[i].Subtitle, &node));
    endInsertRows();
  }
}

// The menu root has a null Title and so never matches.
TTreeNode* TProjectTreeModel::TitleNode(const TVideoSegmentstorage& title) const {
  for (const auto& root : m_roots)
    if (root->Title == &title) return root.get();
  return nullptr;
}

// Walks the project's titles and the roots side by side, keeping nodes that are already in the
// right place so that the view can keep their state.
void TProjectTreeModel::Sync() {
  const TVideo_segments_collection& project = m_files.Project();
  if (project.Count() == 0 || m_files.RootCount() == 0) {
    // The return avoids announcing rows 0 to -1 for a tree that is already empty.
    if (m_roots.empty()) return;
    beginRemoveRows({}, 0, RootCount() - 1);
    m_roots.clear();
    endRemoveRows();
    return;
  }
  // The menu has to be in row 0 before the titles are compared, since the loop below starts at row
  // 1.
  if (m_roots.empty() || m_roots.front()->Kind != TTreeNodeKind::Menu) {
    beginInsertRows({}, 0, 0);
    m_roots.insert(m_roots.begin(), MakeRoot(TTreeNodeKind::Menu, nullptr));
    endInsertRows();
  }
  auto removeRoots = [this](int first, int last) {
    // An empty range does nothing, so the calls below need no test of their own when `row` is
    // already past the last root.
    if (first > last) return;
    beginRemoveRows({}, first, last);
    m_roots.erase(m_roots.begin() + first, m_roots.begin() + last + 1);
    endRemoveRows();
  };
  int row = 1;
  for (int t = 0; t < project.Count(); ++t, ++row) {
    // With roots menu, A, B, C and B gone from the project, A matches in row 1, B's root is
    // removed, and C, now in row 2, matches and keeps its node.
    TVideoSegmentstorage* title = project.Items(t);
    while (row < RootCount() && project.IndexOf(m_roots[static_cast<size_t>(row)]->Title) < 0) removeRoots(row, row);
    if (row < RootCount() && m_roots[static_cast<size_t>(row)]->Title == title) {
      SyncChildren(*m_roots[static_cast<size_t>(row)]);
      continue;
    }
    // The titles were reordered outside the tree: the rest is built again.
    removeRoots(row, RootCount() - 1);
    beginInsertRows({}, row, row);
    // The removal above has cut the list to `row` entries, so appending puts the node in exactly
    // the announced row.
    m_roots.push_back(MakeRoot(TTreeNodeKind::Title, title));
    endInsertRows();
  }
  // Roots beyond the project's last title are left over and go.
  removeRoots(row, RootCount() - 1);
  // Only the menu's rows are signalled here. A title node that was kept but has a new caption
  // needs SyncTitle or RefreshAll.
  NotifySubtree(*m_roots.front());
}

void TProjectTreeModel::SyncTitle(const TVideoSegmentstorage& title) {
  if (TTreeNode* node = TitleNode(title)) {
    SyncChildren(*node);
    // Captions can change while the nodes stay the same, such as a chapter's time, so the whole
    // subtree is signalled after the sync. A title without a root node is passed over.
    NotifySubtree(*node);
  }
}

// The node goes before its title, because a view may ask for captions during the row signals and
// these read the title. Row 0, the menu, is refused. The menu also stays when the last title goes,
// until Sync clears it.
void TProjectTreeModel::DeleteTitle(int rootRow) {
  if (rootRow < 1 || rootRow >= RootCount()) return;
  beginRemoveRows({}, rootRow, rootRow);
  m_roots.erase(m_roots.begin() + rootRow);
  endRemoveRows();
  m_files.Project().Delete(rootRow - 1);
}

void TProjectTreeModel::DeleteSubtitle(const QModelIndex& subtitleFile) {
  const TTreeNode* node = Node(subtitleFile);
  if (!node || node->Kind != TTreeNodeKind::SubtitleFile) return;
  // The title, row and category are taken now because erasing the child frees `node`.
  TVideoSegmentstorage& title = *node->Title;
  const int k = subtitleFile.row();
  TTreeNode* category = node->Parent;
  beginRemoveRows(subtitleFile.parent(), k, k);
  category->Children.erase(category->Children.begin() + k);
  endRemoveRows();
  // The file is deleted only after its node, which points at it, has gone.
  title.External_Subts.Delete(k);
  // The category's caption carries the number of files.
  NotifyChanged(*category);
}

void TProjectTreeModel::DeleteChapter(const QModelIndex& chapter) {
  const TTreeNode* node = Node(chapter);
  if (!node || node->Kind != TTreeNodeKind::Chapter) return;
  // Chapter nodes differ only by their place: the chapters after it move up a node, and the last
  // node goes.
  node->Title->Chapters.DeleteChapter(chapter.row());
  // Read before the sync, which frees `node` if it is the last chapter.
  TTreeNode& category = *node->Parent;
  SyncChildren(category);
  // The remaining nodes kept their rows but may show other chapters now, and the category shows a
  // new count.
  NotifySubtree(category);
}

// Moves a node in the tree only; the project keeps its order until RebuildProjectInTreeOrder runs.
// DeleteTitle turns a tree row straight into a project index, so it must not be called between the
// two.
bool TProjectTreeModel::MoveRoot(int from, int target, bool after) {
  if (from < 1 || target < 1 || from >= RootCount() || target >= RootCount() || from == target) return false;
  // Qt's destination: the row before which the moved row lands, counted before the move.
  const int destination = after ? target + 1 : target;
  // Landing before itself or before its next sibling would change nothing, and beginMoveRows
  // refuses such a move.
  if (destination == from || destination == from + 1) return false;
  if (!beginMoveRows({}, from, from, {}, destination)) return false;
  auto node = std::move(m_roots[static_cast<size_t>(from)]);
  m_roots.erase(m_roots.begin() + from);
  // Erasing shifts later rows up by one. With A, B, C in rows 1 to 3, moving A after C gives
  // destination 4 and an insert at 3; moving C before A inserts at 1 as it stands.
  m_roots.insert(m_roots.begin() + (destination > from ? destination - 1 : destination), std::move(node));
  endMoveRows();
  return true;
}

// Copies the titles into a new collection in the order of the root nodes and points the nodes at
// the copies. The old project must last until the last title is copied, so it is replaced only
// after the loop.
void TProjectTreeModel::RebuildProjectInTreeOrder() {
  auto project = std::make_unique<TVideo_segments_collection>();
  // The name as read: a name derived from the first title becomes a stored one.
  project->SetProject_Name(m_files.Project().GetProject_Name());
  for (int row = 1; row < RootCount(); ++row) {
    TTreeNode& node = *m_roots[static_cast<size_t>(row)];
    TVideoSegmentstorage& title = project->Add();
    title.Assign(*node.Title);
    // Nothing below the title may keep pointing at the old title or its subtitle files.
    RemoveChildren(node);
    // The node keeps this address across later Add calls and the handover, so the collection must
    // not move its titles in memory.
    node.Title = &title;
  }
  m_files.ReplaceProject(std::move(project));
  // The title nodes are bare at this point. Syncing builds their categories anew, which also sets
  // the new collections' Node pointers.
  for (int row = 1; row < RootCount(); ++row) SyncChildren(*m_roots[static_cast<size_t>(row)]);
  RefreshAll();
}

void TProjectTreeModel::NotifyChanged(const TTreeNode& node) {
  const QModelIndex index = IndexOf(&node);
  // Without a role list Qt takes all roles as changed. A node outside the tree has no valid index
  // and is passed over.
  if (index.isValid()) emit dataChanged(index, index);
}

// Siblings are signalled as one range instead of one by one; the recursion then visits only
// children that have children themselves.
void TProjectTreeModel::NotifySubtree(const TTreeNode& node) {
  NotifyChanged(node);
  if (!node.Children.empty()) {
    const QModelIndex parent = IndexOf(&node);
    emit dataChanged(index(0, 0, parent), index(static_cast<int>(node.Children.size()) - 1, 0, parent));
    for (const auto& child : node.Children)
      if (!child->Children.empty()) NotifySubtree(*child);
  }
}

void TProjectTreeModel::RefreshAll() {
  for (const auto& root : m_roots) NotifySubtree(*root);
}
