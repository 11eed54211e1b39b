#pragma once
// The question before an automatic update check: may the program connect to the internet? With a
// "Do not ask again" box.

#include <QDialog>

#include <functional>
#include <string>
#include <string_view>

class QCheckBox;
class QLabel;

class TFrm_SearchUpdate : public QDialog {
  Q_OBJECT
public:
  // `translate` gives the question in the active language.
  explicit TFrm_SearchUpdate(std::function<std::string(std::string_view)> translate, QWidget* parent = nullptr);

  QLabel* LbQuestion = nullptr;
  QCheckBox* CkDontAsk = nullptr;

protected:
  void showEvent(QShowEvent* event) override;

private:
  std::function<std::string(std::string_view)> m_translate;
};
