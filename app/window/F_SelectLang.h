#pragma once
// The language dialog: one DVD language chosen by its English name.

#include <QDialog>

#include <optional>
#include <string>

class QComboBox;

class TFrm_SelectLang : public QDialog {
public:
  explicit TFrm_SelectLang(QWidget* parent = nullptr);

  // Shows the language of the two-letter code; true when OK was pressed with a language selected,
  // the code then being the selected language's.
  bool Execute(std::string& code);

  QComboBox* CbLanguage = nullptr;
};

// Fills a list box with the sorted language names and selects the code's language ("Unspecified"
// for an unknown or empty code).
void FillLanguageBox(QComboBox& box, const std::string& code);
// The two-letter code of the box's selected name; nothing when no name is selected.
std::optional<std::string> SelectedLanguageCode(const QComboBox& box);
