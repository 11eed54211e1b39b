/*
 * Builds the about box and collects the versions of the program and of the libraries it has
 * loaded. VersionList needs no dialog and can be called alone; the constructor turns its pairs
 * into rows of the list. The controls belong to the dialog through their parent, so the public
 * pointers are valid as long as it lives.
 */
#include "app/window/F_About.h"

#include "app/lang/C_LangPack.h"
#include "Common/C_VersionInfo.h"
#include "Common/Various_utils.h"
#include "engine/orv_kro.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <dlfcn.h>

#include <filesystem>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

namespace {

// The file a symbol of the running program was loaded from.
std::string LoadedFileOf(const void* symbol) {
  // dladdr returns 0 for an address that lies in no loaded file; the caller then gets an empty
  // string.
  Dl_info info{};
  if (!dladdr(symbol, &info) || !info.dli_fname) return {};
  return info.dli_fname;
}

// FFmpeg packs its version into one number, major, minor and micro: 0x3C1F66 is 60.31.102, which
// gives "libavcodec.so.60" and "60.31.102". The major number is part of the library's file name.
std::pair<std::string, std::string> CodecLibrary(const char* name, unsigned version) {
  return {std::string(name) + ".so." + std::to_string(AV_VERSION_MAJOR(version)),
          std::to_string(AV_VERSION_MAJOR(version)) + "." + std::to_string(AV_VERSION_MINOR(version)) + "." +
              std::to_string(AV_VERSION_MICRO(version))};
}

}  // namespace

std::vector<std::pair<std::string, std::string>> TFrm_About::VersionList() {
  TVersionInfo program;
  // The address of an engine function leads to the file the loader really took, wherever it was
  // found. If that fails, the engine keeps its row with an empty version.
  const std::string engine = LoadedFileOf(reinterpret_cast<const void*>(&Kro_Init));
  return {
      {std::filesystem::path(program.FileName()).filename().string(), program.FileVersion()},
      {"liborv_kro.so", engine.empty() ? std::string() : TVersionInfo(engine).FileVersion()},
      CodecLibrary("libavcodec", avcodec_version()),
      CodecLibrary("libavformat", avformat_version()),
      CodecLibrary("libavutil", avutil_version()),
  };
}

TFrm_About::TFrm_About(QWidget* parent) : QDialog(parent) {
  setObjectName("Frm_About");
  setWindowTitle("About");
  auto* layout = new QVBoxLayout(this);
  auto* head = new QHBoxLayout;
  LbIcon = new QLabel(this);
  LbIcon->setObjectName("LbIcon");
  QIcon icon = QApplication::windowIcon();
  // Without an application icon the style's DVD drive icon stands in.
  if (icon.isNull()) icon = style()->standardIcon(QStyle::SP_DriveDVDIcon);
  LbIcon->setPixmap(icon.pixmap(48, 48));
  head->addWidget(LbIcon);
  auto* names = new QVBoxLayout;
  LbProduct = new QLabel("Movrana", this);
  LbProduct->setObjectName("LbProduct");
  QFont big = LbProduct->font();
  big.setPointSize(big.pointSize() + 6);
  big.setBold(true);
  LbProduct->setFont(big);
  names->addWidget(LbProduct);
  LbLink = new QLabel(QString("<a href=\"%1\">%1</a>").arg(kMakerPage), this);
  LbLink->setObjectName("LbLink");
  LbLink->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  // The label does not open links itself unless told to; it reports the click or key press here,
  // and ShellOpen gets the address.
  connect(LbLink, &QLabel::linkActivated, this, [](const QString& link) { ShellOpen(link.toStdString()); });
  names->addWidget(LbLink);
  head->addLayout(names);
  head->addStretch();
  layout->addLayout(head);

  lv_VersionInfo = new QTreeWidget(this);
  lv_VersionInfo->setObjectName("lv_VersionInfo");
  lv_VersionInfo->setRootIsDecorated(false);
  lv_VersionInfo->setHeaderLabels({"File", "Version"});
  lv_VersionInfo->setColumnWidth(0, 150);
  lv_VersionInfo->setColumnWidth(1, 80);
  for (const auto& [file, version] : VersionList())
    lv_VersionInfo->addTopLevelItem(new QTreeWidgetItem({QString::fromStdString(file), QString::fromStdString(version)}));
  layout->addWidget(lv_VersionInfo);

  auto* close = new QPushButton("Close", this);
  close->setObjectName("BtClose");
  connect(close, &QPushButton::clicked, this, &QDialog::accept);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(close);
  layout->addLayout(buttons);
  resize(320, 260);
  // Called last, when all the controls and their texts exist.
  TranslateNewForm(this);
}
