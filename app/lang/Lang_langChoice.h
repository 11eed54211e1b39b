#pragma once
// The language list of the options dialog: a caption with the active language's name on top of a
// list of the packs found, each with its flag; a click switches the program's language at once.

#include <QFrame>

#include <functional>

class QLabel;
class QListWidget;
class TLangList;

class TLanguageChoice : public QFrame {
  Q_OBJECT
public:
  explicit TLanguageChoice(QWidget* parent = nullptr);

  // Scans the list, shows its entries and follows its switches (keeping the handler it had).
  void SetLanguageList(TLangList* list);
  TLangList* LanguageList() const { return m_list; }
  // Switches to the entry, as a click on it does.
  void ClickEntry(int row);

  QLabel* Caption = nullptr;
  QListWidget* Items = nullptr;
  std::function<void()> OnClick;

private:
  void Fill();
  void AfterSwitch();

  TLangList* m_list = nullptr;
};
