/*
 * Converts a two-letter DVD language code to a selected name in a list box and back, with a dialog
 * that hands the new code over only after OK.
 */
#include "app/window/F_SelectLang.h"
#include "app/services/D_ShellServices.h"

#include "app/lang/C_LangPack.h"
#include "IFO/files/U_DvdLanguages.h"
#include "app/window/F_Font.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

void FillLanguageBox(QComboBox& box, const std::string& code) {
  std::vector<TDvdLanguageName> names;
  FillDvdLanguageNames(names, true);
  // Emptied first so that running the dialog again does not list the names twice.
  box.clear();
  for (const TDvdLanguageName& entry : names) box.addItem(entry.name);
  // MatchFixedString compares the whole text without regard to case; a name not found gives -1,
  // which leaves nothing selected.
  box.setCurrentIndex(box.findText(QString::fromUtf8(FindDvdLanguageByCode(code).name), Qt::MatchFixedString));
}

std::optional<std::string> SelectedLanguageCode(const QComboBox& box) {
  if (box.currentIndex() < 0) return std::nullopt;
  const TDvdLanguage* language = FindDvdLanguageByName(box.currentText());
  // A text that matches no known language counts as no selection.
  if (!language) return std::nullopt;
  return std::string(language->code);
}

TFrm_SelectLang::TFrm_SelectLang(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("Frm_SelectLang"));
  setWindowTitle(QStringLiteral("Language selection"));
  auto* layout = new QVBoxLayout(this);
  auto* caption = new QLabel(QStringLiteral("Select a Language"), this);
  caption->setObjectName(QStringLiteral("LbSelectLanguage"));
  layout->addWidget(caption);
  CbLanguage = new QComboBox(this);
  CbLanguage->setObjectName(QStringLiteral("CbLanguage"));
  layout->addWidget(CbLanguage);
  QDialogButtonBox* buttons = AddOkCancelButtons(*this);
  layout->addWidget(buttons);
  TranslateNewForm(this);
}

bool TFrm_SelectLang::Execute(std::string& code) {
  FillLanguageBox(*CbLanguage, code);
  FitWindowToTitle(*this);
  if (exec() != QDialog::Accepted) return false;
  const std::optional<std::string> chosen = SelectedLanguageCode(*CbLanguage);
  // On this path, as after Cancel, the caller's code keeps its old value.
  if (!chosen) return false;
  code = *chosen;
  return true;
}
