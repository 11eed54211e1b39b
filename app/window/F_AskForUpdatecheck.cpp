/*
 * Asks a yes or no question whose text is set when the dialog is shown, not when it is built. The
 * answer is the dialog's result, and the caller reads CkDontAsk for the box.
 */
#include "app/window/F_AskForUpdatecheck.h"

#include "app/lang/C_LangPack.h"
#include "Common/U_Format.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

TFrm_SearchUpdate::TFrm_SearchUpdate(std::function<std::string(std::string_view)> translate, QWidget* parent)
    : QDialog(parent, Qt::Tool), m_translate(std::move(translate)) {
  setObjectName("Frm_SearchUpdate");
  setWindowTitle("Search for update");
  auto* layout = new QVBoxLayout(this);
  LbQuestion = new QLabel(this);
  LbQuestion->setObjectName("LbQuestion");
  LbQuestion->setWordWrap(true);
  layout->addWidget(LbQuestion);
  CkDontAsk = new QCheckBox("Do not ask again", this);
  CkDontAsk->setObjectName("CkDontAsk");
  layout->addWidget(CkDontAsk);
  auto* buttons = new QHBoxLayout;
  auto* yes = new QPushButton("Yes", this);
  yes->setObjectName("BtYes");
  auto* no = new QPushButton("No", this);
  no->setObjectName("BtNo");
  buttons->addStretch();
  buttons->addWidget(yes);
  buttons->addWidget(no);
  layout->addLayout(buttons);
  // Yes accepts and No rejects; Escape or closing the window rejects too, so both count as No.
  connect(yes, &QPushButton::clicked, this, &QDialog::accept);
  connect(no, &QPushButton::clicked, this, &QDialog::reject);
  TranslateNewForm(this);
}

void TFrm_SearchUpdate::showEvent(QShowEvent* event) {
  const std::string question = "Do you allow %s to connect to the internet to search for an update?";
  // The pattern is translated with its %s still in place and the name is filled in afterwards, so
  // the text looked up stays the same. Without a translate function the English question is used.
  const std::string translated = m_translate ? m_translate(question) : question;
  LbQuestion->setText(QString::fromStdString(Format(translated, "Movrana")));
  // The size was fixed before this text was known: the dialog fits it now, before it is mapped.
  LbQuestion->setMinimumWidth(LbQuestion->fontMetrics().averageCharWidth() * 48);
  // The height of a wrapped label depends on its width, so the text and the minimum width must be
  // set before this.
  adjustSize();
  QDialog::showEvent(event);
}
