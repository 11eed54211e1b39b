/*
 * Supplies the in-place editors that open over a tree node, with TVSegmentsCreateEditor choosing
 * one by node kind. Each editor fills its control from the project in its constructor and writes
 * back in Commit, which EndEdit calls. The base class places the editor, gives it the focus and
 * closes it. Enter and Escape do not write anything themselves: CommitAndMove and Cancel report to
 * the OnEndEdit hook and return the focus to the tree. Event filters on the controls decide which
 * keys stay in the editor and which go to the tree.
 */
#include "app/window/U_VTEditors.h"

#include "app/window/F_Movieduration.h"
#include "app/window/F_SelectLang.h"
#include "app/window/f_vtSetSttFont.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QFontDatabase>
#include <QFontInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QSpinBox>
#include <QToolBar>
#include <QTimer>
#include <QToolTip>
#include <QTreeView>

#include <algorithm>
#include <climits>

namespace {

// Qt has separate codes for the main Return key and the keypad's Enter.
bool IsEnter(int key) { return key == Qt::Key_Return || key == Qt::Key_Enter; }

bool Shifted(const QKeyEvent& key) { return key.modifiers() & Qt::ShiftModifier; }

}  // namespace

// ---- common part -----------------------------------------------------------------------------------

TVTEditLink::TVTEditLink(TProjectTreeModel& model, QTreeView& tree, const QModelIndex& index)
    : QWidget(tree.viewport()), m_model(model), m_tree(tree), m_index(index), m_column(index.column()) {
  // Stays hidden until BeginEdit, so that it can be filled and placed first.
  hide();
}

// Derived constructors call this once with their finished control. SetBounds and Began rely on it.
void TVTEditLink::SetControl(QWidget* control, Qt::Alignment alignment) {
  m_control = control;
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(control, 0, alignment);
  // Focus given to the editor as a whole ends up in the control.
  setFocusProxy(control);
}

void TVTEditLink::BeginEdit() { show(); }

void TVTEditLink::Began() {
  if (m_control) m_control->setFocus();
}

// Focus, and in derived classes selection, hang on the show event, so BeginEdit has only to show
// the widget.
void TVTEditLink::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  Began();
}

void TVTEditLink::EndEdit() {
  Commit();
  // The language, delay and subtitle editors write to their objects without going through setData,
  // so the row is signalled here.
  m_model.dataChanged(m_index, m_index);
}

void TVTEditLink::CancelEdit() { hide(); }

void TVTEditLink::SetBounds(QRect rect) {
  const QHeaderView* header = m_tree.header();
  // QRect counts its right edge as inside: a column at 0 with a width of 300 ends at 299.
  const int right = header->sectionViewportPosition(m_column) + header->sectionSize(m_column) - 1;
  rect.setRight(std::max(rect.right(), right));
  // A control taller than the row reaches over the rows below rather than being cut.
  if (m_control) rect.setHeight(std::max(rect.height(), m_control->sizeHint().height()));
  rect.translate(0, -1);
  setGeometry(rect);
}

bool TVTEditLink::HasNextSibling() const { return m_index.isValid() && m_index.sibling(m_index.row() + 1, m_column).isValid(); }

// Passes a key to the tree without closing the editor here. The event queue takes over the event
// and deletes it.
void TVTEditLink::PostToTree(int key) const {
  QCoreApplication::postEvent(&m_tree, new QKeyEvent(QEvent::KeyPress, key, Qt::NoModifier));
}

void TVTEditLink::CommitAndMove(int key, bool move) {
  // Taken before the hook runs. What follows uses only locals, so it does not depend on this
  // editor still existing; Cancel does the same.
  QTreeView& tree = m_tree;
  if (OnEndEdit) OnEndEdit(true);
  tree.setFocus();
  // Committing without a move serves the last sibling and the subtitle editor's close button.
  if (!move) return;
  // The tree moves to the neighbour and opens its editor, as if the keys had been typed.
  QCoreApplication::postEvent(&tree, new QKeyEvent(QEvent::KeyPress, key, Qt::NoModifier));
  QCoreApplication::postEvent(&tree, new QKeyEvent(QEvent::KeyPress, Qt::Key_F2, Qt::NoModifier));
}

void TVTEditLink::Cancel() {
  QTreeView& tree = m_tree;
  if (OnEndEdit) OnEndEdit(false);
  tree.setFocus();
}

// ---- text of the menu and the titles ---------------------------------------------------------------

TMenuEntryEditLink::TMenuEntryEditLink(TProjectTreeModel& model, QTreeView& tree, const QModelIndex& index)
    : TVTEditLink(model, tree, index) {
  Edit = new QLineEdit(this);
  const TTreeNode* node = model.Node(index);
  // A second-level node edits its parent's object.
  const TTreeNode* object = node && !node->IsRoot() && node->Kind == TTreeNodeKind::MenuText ? node->Parent : node;
  // The title is tested first because MakeNode sets Menu on title nodes as well; the other order
  // would show the menu's title for them.
  if (object && object->Kind == TTreeNodeKind::Title && object->Title)
    Edit->setText(QString::fromStdString(object->Title->friendly_name));
  else if (object && object->Menu)
    Edit->setText(QString::fromStdString(object->Menu->title));
  Edit->installEventFilter(this);
  SetControl(Edit);
}

// setData picks the object to change from the node kind. It refuses while a conversion runs, and
// the text is then dropped.
void TMenuEntryEditLink::Commit() { m_model.setData(m_index, Edit->text(), Qt::EditRole); }

// Returning true swallows a key; returning false lets the line edit handle it.
bool TMenuEntryEditLink::eventFilter(QObject* watched, QEvent* event) {
  if (watched != Edit || event->type() != QEvent::KeyPress) return TVTEditLink::eventFilter(watched, event);
  const auto& key = static_cast<const QKeyEvent&>(*event);
  if (IsEnter(key.key())) {
    CommitAndMove(Qt::Key_Down, HasNextSibling());
    return true;
  }
  if (key.key() == Qt::Key_Escape) {
    Cancel();
    return true;
  }
  // A line of text has no use for plain Up and Down, so they go to the tree. With Shift they stay
  // in the editor.
  if ((key.key() == Qt::Key_Up || key.key() == Qt::Key_Down) && !Shifted(key)) {
    PostToTree(key.key());
    return true;
  }
  return false;
}

// ---- language of an audio stream -------------------------------------------------------------------

TDVDLangageEdit::TDVDLangageEdit(TProjectTreeModel& model, QTreeView& tree, const QModelIndex& index)
    : TVTEditLink(model, tree, index) {
  const TTreeNode* node = model.Node(index);
  // An audio stream's row is its number within the title. If there is none, Commit does nothing.
  m_stream = node && node->Title ? node->Title->AudioStream(index.row()) : nullptr;
  Combo = new QComboBox(this);
  FillLanguageBox(*Combo, m_stream ? m_stream->language : std::string());
  Combo->setMaximumWidth(150);
  Combo->installEventFilter(this);
  SetControl(Combo, Qt::AlignLeft);
}

void TDVDLangageEdit::Commit() {
  if (!m_stream) return;
  // Without a selected code the stream keeps its language.
  if (const std::optional<std::string> code = SelectedLanguageCode(*Combo)) m_stream->language = *code;
}

bool TDVDLangageEdit::eventFilter(QObject* watched, QEvent* event) {
  if (watched != Combo || event->type() != QEvent::KeyPress) return TVTEditLink::eventFilter(watched, event);
  const auto& key = static_cast<const QKeyEvent&>(*event);
  if (IsEnter(key.key())) {
    // Moves on even from the last stream, leaving it to the tree where Down leads.
    CommitAndMove(Qt::Key_Down, true);
    return true;
  }
  if (key.key() == Qt::Key_Escape) {
    Cancel();
    return true;
  }
  // While the list is open, Up and Down choose a language in it instead of going to the tree.
  const bool dropped = Combo->view() && Combo->view()->isVisible();
  if ((key.key() == Qt::Key_Up || key.key() == Qt::Key_Down) && !Shifted(key) && !dropped) {
    PostToTree(key.key());
    return true;
  }
  return false;
}

// ---- spin editors ----------------------------------------------------------------------------------

TSpinEditLink::TSpinEditLink(TProjectTreeModel& model, QTreeView& tree, const QModelIndex& index, QSpinBox* spin)
    : TVTEditLink(model, tree, index), Spin(spin) {
  Toolbar = new QToolBar(QStringLiteral("Chapter duration"), this);
  Toolbar->setMinimumSize(120, 22);
  // The toolbar becomes the parent of the spin box made by the derived class and deletes it with
  // itself.
  spin->setParent(Toolbar);
  spin->setAlignment(Qt::AlignLeft);
  spin->setFixedWidth(100);
  Toolbar->addWidget(spin);
  // Continues the focus chain from the editor through the toolbar to the spin box.
  Toolbar->setFocusProxy(spin);
  spin->installEventFilter(this);
  SetControl(Toolbar, Qt::AlignLeft);
}

void TSpinEditLink::Began() {
  TVTEditLink::Began();
  // The value is selected so that typing replaces it.
  Spin->selectAll();
}

bool TSpinEditLink::eventFilter(QObject* watched, QEvent* event) {
  if (watched != Spin) return TVTEditLink::eventFilter(watched, event);
  if (event->type() == QEvent::KeyPress) {
    const auto& key = static_cast<const QKeyEvent&>(*event);
    if (IsEnter(key.key())) {
      // The typed text counts first.
      Spin->interpretText();
      CommitAndMove(Qt::Key_Down, HasNextSibling());
      return true;
    }
    if (key.key() == Qt::Key_Escape) {
      Cancel();
      return true;
    }
    return false;
  }
  if (event->type() == QEvent::KeyRelease) {
    // The spin item has stepped on the key press; its release leaves the node.
    const auto& key = static_cast<const QKeyEvent&>(*event);
    // A held key sends repeated releases. Ignoring them lets the value go on stepping until the
    // key is really let go.
    if (key.isAutoRepeat()) return false;
    if (key.key() == Qt::Key_Up) {
      // Row 0 has no neighbour above, so there the value is committed without a move.
      CommitAndMove(Qt::Key_Up, m_index.row() != 0);
      return true;
    }
    if (key.key() == Qt::Key_Down) {
      CommitAndMove(Qt::Key_Down, HasNextSibling());
      return true;
    }
  }
  return false;
}

TChapterEntryEditLink::TChapterEntryEditLink(TProjectTreeModel& model, QTreeView& tree, const QModelIndex& index)
    : TSpinEditLink(model, tree, index, new TMinSecSpinBox) {
  Spin->setRange(15, INT_MAX);
  Spin->setSingleStep(15);
  const TTreeNode* node = model.Node(index);
  const Tchapter* chapter = node && node->Title ? node->Title->Chapters.GetChapter(index.row()) : nullptr;
  // The start is in milliseconds: 95000 becomes 95 s, and Commit multiplies it back.
  const int64_t seconds = chapter ? chapter->start / 1000 : 0;
  // A start below 15 s, or a missing chapter, shows as 15, the spin box's lower limit.
  Spin->setValue(static_cast<int>(std::clamp<int64_t>(seconds, 15, INT_MAX)));
}

void TChapterEntryEditLink::Commit() {
  const TTreeNode* node = m_model.Node(m_index);
  if (!node || !node->Title) return;
  TVideoSegmentstorage& title = *node->Title;
  title.Chapters.MoveChapter(m_index.row(), int64_t{Spin->value()} * 1000);
  // EndEdit signals only the edited row; this brings the title's other rows up to date too.
  m_model.SyncTitle(title);
}

TStreamDelayEditLink::TStreamDelayEditLink(TProjectTreeModel& model, QTreeView& tree, const QModelIndex& index)
    : TSpinEditLink(model, tree, index, new QSpinBox) {
  const TTreeNode* node = model.Node(index);
  // Detail rows 0 to 6 are not streams, so row 9 is stream 2. The 7 has to equal kFixedDetailLines
  // in the tree model.
  m_stream = node && node->Title ? node->Title->Streams.Items(index.row() - 7) : nullptr;
  Spin->setSuffix(QStringLiteral("ms"));
  Spin->setRange(-kLimitMs, kLimitMs);
  Spin->setSingleStep(100);
  const int64_t shown = m_stream ? (m_stream->Pts_Offset + m_stream->delay) / 1000 : 0;
  Spin->setValue(static_cast<int>(std::clamp<int64_t>(shown, -kLimitMs, kLimitMs)));
}

void TStreamDelayEditLink::Commit() {
  if (!m_stream) return;
  const int64_t value = std::clamp(Spin->value(), -kLimitMs, kLimitMs);
  // Only the delay is stored, so that the sum gives the value entered: 250 ms with a Pts_Offset of
  // 40000 gives 250000 - 40000 = 210000 microseconds.
  m_stream->delay = value * 1000 - m_stream->Pts_Offset;
}

// ---- subtitle file parameters ----------------------------------------------------------------------

TSubtParamsEdit::TSubtParamsEdit(TProjectTreeModel& model, QTreeView& tree, const QModelIndex& index)
    : TVTEditLink(model, tree, index) {
  const TTreeNode* node = model.Node(index);
  m_subtitle = node ? node->Subtitle : nullptr;
  Frame = new TFrame_SetSttFont(this);
  SetControl(Frame);
  // The close button keeps the changes and stays on the node.
  connect(Frame->bt_close, &QAction::triggered, this, [this] { CommitAndMove(Qt::Key_Down, false); });
  if (!m_subtitle) return;
  const TExternal_Subt& subtitle = *m_subtitle;
  Frame->FileName = subtitle.filename();
  FillLanguageBox(*Frame->Stt_lang, subtitle.language());
  const TProjectFont font = subtitle.Font();
  // MatchFixedString ignores case, so a name stored in other capitals is still found.
  int row = Frame->stt_font_name->findText(QString::fromStdString(font.Name), Qt::MatchFixedString);
  if (row < 0) {
    // A font this system lacks: the main window's.
    const QString windowFont = QFontInfo(tree.window()->font()).family();
    row = Frame->stt_font_name->findText(windowFont, Qt::MatchFixedString);
    if (row < 0) {
      // The name is added if the list lacks it too, so there is always a row to select. Commit
      // then stores this substitute as the file's font.
      Frame->stt_font_name->insertItem(0, windowFont);
      row = 0;
    }
  }
  Frame->stt_font_name->setCurrentIndex(row);
  Frame->bt_bold->setChecked(font.Style & TProjectFont::fsBold);
  Frame->Bt_Italic->setChecked(font.Style & TProjectFont::fsItalic);
  Frame->SetFontSize(font.Size);
  Frame->Stt_line_break->setValue(subtitle.line_break());
  Frame->SetColors(font.Color, subtitle.outline_color());
  Frame->SelectCodePage(static_cast<int>(subtitle.code_page()));
}

void TSubtParamsEdit::Began() {
  TVTEditLink::Began();
  // After the tree has given the editor the focus: a focus change hides a balloon at once.
  QTimer::singleShot(0, Frame, [frame = Frame] { frame->ShowCodePageSample(); });
}

void TSubtParamsEdit::SetBounds(QRect rect) {
  rect.setHeight(std::max(rect.height(), Frame->sizeHint().height()) + 2);
  // The toolbar reaches at least to the visible right edge; what does not fit goes behind its
  // extension button.
  rect.setRight(std::max(rect.right(), m_tree.viewport()->width() - 1));
  // The base class may widen and heighten the rectangle further, so it comes last.
  TVTEditLink::SetBounds(rect);
}

void TSubtParamsEdit::Commit() {
  // Takes down the balloon with the code page sample, which could otherwise outlast the editor.
  QToolTip::hideText();
  if (!m_subtitle) return;
  TExternal_Subt& subtitle = *m_subtitle;
  if (const std::optional<std::string> code = SelectedLanguageCode(*Frame->Stt_lang)) subtitle.set_language(*code);
  // Starts from the stored font, so fields without a control here keep their values.
  TProjectFont font = subtitle.Font();
  font.Name = Frame->stt_font_name->currentText().toStdString();
  bool ok = false;
  const int size = Frame->stt_font_size->currentText().trimmed().toInt(&ok);
  // A size that is not a whole number, such as "abc", becomes 16.
  font.Size = ok ? size : 16;
  // The style is rebuilt from the two buttons, so other style bits are not carried over.
  font.Style = static_cast<uint8_t>((Frame->bt_bold->isChecked() ? TProjectFont::fsBold : 0) |
                                    (Frame->Bt_Italic->isChecked() ? TProjectFont::fsItalic : 0));
  font.Color = Frame->InnerColor();
  subtitle.set_Font(font);
  // Without a selected code page, meaning 0 or less, the file keeps its present one.
  if (const int codePage = Frame->SelectedCodePage(); codePage > 0) subtitle.set_code_page(static_cast<uint32_t>(codePage));
  subtitle.set_line_break(Frame->Stt_line_break->value());
  subtitle.set_outline_color(Frame->OutlineColor());
}

// ---- the editor of a node kind ---------------------------------------------------------------------

TVTEditLink* TVSegmentsCreateEditor(TProjectTreeModel& model, QTreeView& tree, const QModelIndex& index) {
  // Null means that the node has no text editor, and callers must allow for it. An editor that is
  // created has the tree's viewport as its Qt parent.
  const TTreeNode* node = model.Node(index);
  if (!node) return nullptr;
  switch (node->Kind) {
    case TTreeNodeKind::Menu:
    case TTreeNodeKind::Title:
    case TTreeNodeKind::MenuText: return new TMenuEntryEditLink(model, tree, index);
    case TTreeNodeKind::MenuEntry:
      // The other menu entries carry a check box or a button instead.
      return index.row() == meTitle ? new TMenuEntryEditLink(model, tree, index) : nullptr;
    case TTreeNodeKind::AudioStream: return new TDVDLangageEdit(model, tree, index);
    case TTreeNodeKind::SubtitleFile: return new TSubtParamsEdit(model, tree, index);
    case TTreeNodeKind::Chapter: return new TChapterEntryEditLink(model, tree, index);
    // Only the stream lines have a value to edit; the seven before them are facts about the file.
    case TTreeNodeKind::DetailLine: return index.row() >= 7 ? new TStreamDelayEditLink(model, tree, index) : nullptr;
    default: return nullptr;
  }
}
