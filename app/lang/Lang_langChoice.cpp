/*
 * Shows the languages of a TLangList as rows with flags and passes clicks on to it. Rows are
 * filled in the order of the list's entries, so a row number doubles as the language index. A
 * click goes through ClickEntry to the list, and the list's switch handler leads back to
 * AfterSwitch, which also brings the row and caption up to date when the switch came from
 * elsewhere.
 */
#include "app/lang/Lang_langChoice.h"

#include "app/lang/C_LangPack.h"

#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QVBoxLayout>

namespace {

constexpr int kItemHeight = 32;
constexpr int kFlagHeight = 28;

// The flag with its one-pixel light frame; an empty frame when the pack has no flag.
QIcon FlagIcon(const QImage& flag) {
  // The flag is fitted into 64 by 26 and gets two pixels for the frame: 48 by 32 becomes 39 by 26,
  // and the icon 41 by 28. Without a flag the icon is 37 by 28.
  const QSize size = flag.isNull() ? QSize(kFlagHeight * 4 / 3, kFlagHeight) : flag.size().scaled(64, kFlagHeight - 2, Qt::KeepAspectRatio) + QSize(2, 2);
  QPixmap pixmap(size);
  pixmap.fill(QColor(255, 251, 240));
  if (!flag.isNull()) {
    // The painter lives in its own block so that it has finished before the icon is made from the
    // pixmap.
    QPainter painter(&pixmap);
    painter.drawImage(QRect(1, 1, size.width() - 2, size.height() - 2), flag);
  }
  return QIcon(pixmap);
}

}  // namespace

TLanguageChoice::TLanguageChoice(QWidget* parent) : QFrame(parent) {
  setFrameShape(QFrame::Box);
  setFrameShadow(QFrame::Plain);
  setMinimumSize(121, 100);
  setFocusPolicy(Qt::NoFocus);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(1, 1, 1, 1);
  layout->setSpacing(0);
  Caption = new QLabel(this);
  Caption->setFixedHeight(16);
  layout->addWidget(Caption);
  auto* bevel = new QFrame(this);
  bevel->setFrameShape(QFrame::HLine);
  bevel->setFrameShadow(QFrame::Raised);
  bevel->setFixedHeight(2);
  layout->addWidget(bevel);
  Items = new QListWidget(this);
  Items->setFrameShape(QFrame::NoFrame);
  Items->setIconSize(QSize(64, kFlagHeight));
  Items->setFocusPolicy(Qt::StrongFocus);
  Items->setSpacing(0);
  layout->addWidget(Items, 1);
  // Reacts to clicks on items, not to changes of the current row, so the setCurrentRow calls in
  // Fill and AfterSwitch do not start another switch.
  connect(Items, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) { ClickEntry(Items->row(item)); });
}

void TLanguageChoice::SetLanguageList(TLangList* list) {
  // Setting the same list again rescans and refills but does not wrap its handler a second time.
  const bool first = m_list == nullptr;
  m_list = list;
  if (m_list == nullptr) return;
  m_list->Scan();
  Fill();
  if (!first) return;
  std::function<void()> previous = m_list->AfterLanguageSwitch;
  m_list->AfterLanguageSwitch = [this, previous] {
    AfterSwitch();
    if (previous) previous();
  };
}

void TLanguageChoice::Fill() {
  Items->clear();
  for (const auto& entry : m_list->Languages()) {
    auto* item = new QListWidgetItem(FlagIcon(m_list->LoadFlag(static_cast<uint16_t>(entry.Value & 0xFFFF))),
                                     QString::fromStdString(entry.Display), Items);
    item->setSizeHint(QSize(0, kItemHeight));
  }
  if (!m_list->Languages().empty()) Items->setCurrentRow(m_list->LanguageIndex());
  Caption->setText(QString::fromStdString("  " + m_list->CurrentLanguageName()));
}

void TLanguageChoice::AfterSwitch() {
  // The list may have changed since the last Fill; an index without a row leaves the selection
  // alone.
  if (m_list->LanguageIndex() < Items->count()) Items->setCurrentRow(m_list->LanguageIndex());
  Caption->setText(QString::fromStdString("  " + m_list->CurrentLanguageName()));
}

void TLanguageChoice::ClickEntry(int row) {
  if (m_list == nullptr) return;
  QApplication::setOverrideCursor(Qt::WaitCursor);
  // Lets the wait cursor appear before the switch keeps the thread busy.
  QApplication::processEvents();
  m_list->SetLanguageIndex(row);
  Caption->setText(QString::fromStdString("  " + m_list->CurrentLanguageName()));
  QApplication::restoreOverrideCursor();
  if (OnClick) OnClick();
}
