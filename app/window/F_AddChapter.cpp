/*
 * Asks for one chapter time and returns it in seconds, or nothing after a cancel. The constructor
 * builds the form once; Execute loads the time, runs the dialog and reads the box back, so one
 * dialog can serve several calls.
 */
#include "app/window/F_AddChapter.h"
#include "app/services/D_ShellServices.h"

#include "app/lang/C_LangPack.h"
#include "app/window/F_Font.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>

#include <algorithm>
#include <climits>

TFrm_AddChapter::TFrm_AddChapter(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("Frm_AddChapter"));
  setWindowTitle(QStringLiteral("Chapter edition"));
  auto* grid = new QGridLayout(this);
  auto* caption = new QLabel(QStringLiteral("Chapter time"), this);
  caption->setObjectName(QStringLiteral("LbChapterTime"));
  grid->addWidget(caption, 0, 0, 1, 2);
  SpTime = new TMinSecSpinBox(this);
  SpTime->setObjectName(QStringLiteral("SpTime"));
  SpTime->setRange(kMinimumSeconds, INT_MAX);
  grid->addWidget(SpTime, 1, 0);
  auto* unit = new QLabel(QStringLiteral("M:S"), this);
  unit->setObjectName(QStringLiteral("LbMinSec"));
  grid->addWidget(unit, 1, 1);
  QDialogButtonBox* buttons = AddOkCancelButtons(*this);
  grid->addWidget(buttons, 2, 0, 1, 2);
  TranslateNewForm(this);
}

std::optional<int64_t> TFrm_AddChapter::Execute(int64_t seconds) {
  // The limits are applied in 64 bits, before the value is narrowed to int: 5 becomes 15 and
  // 3000000000 becomes 2147483647.
  SpTime->setValue(static_cast<int>(std::clamp<int64_t>(seconds, kMinimumSeconds, INT_MAX)));
  // With the time selected, the first key typed replaces it.
  SpTime->selectAll();
  SpTime->setFocus();
  FitWindowToTitle(*this);
  if (exec() != QDialog::Accepted) return std::nullopt;
  return SpTime->value();
}
