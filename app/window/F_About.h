#pragma once
// The about box: the program's icon and name, the maker's web page as a link, and the versions of
// the program, the engine library and the codec libraries it runs with.

#include <QDialog>

#include <string>
#include <utility>
#include <vector>

class QLabel;
class QTreeWidget;

class TFrm_About : public QDialog {
  Q_OBJECT
public:
  static constexpr const char* kMakerPage = "http://www.movrana.invalid/";

  explicit TFrm_About(QWidget* parent = nullptr);

  // File name and version, in the list's order.
  static std::vector<std::pair<std::string, std::string>> VersionList();

  QLabel* LbIcon = nullptr;
  QLabel* LbProduct = nullptr;
  QLabel* LbLink = nullptr;
  QTreeWidget* lv_VersionInfo = nullptr;
};
