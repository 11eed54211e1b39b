/*
 * Supplies the main window with ready-made services: the codec libraries linked into the program,
 * message boxes, and power-off through the login manager. The classes stay private here; callers
 * get them through the Create functions as owning pointers to the interfaces. The one piece of
 * state shared between calls is the open question box, which AskYesNo records and CloseQuestion
 * ends. A free helper also widens a window to suit its title.
 */
#include "app/services/D_ShellServices.h"

#include "Common/U_Format.h"
#include "conversion/U_AVCODEC_50.h"
#include "conversion/U_WmvDmo.h"
#include "platform/TLogindPower.h"

#include <QApplication>
#include <QFontMetrics>
#include <QMessageBox>
#include <QPointer>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace {

class TLinkedCodecLibraries : public ICodecLibraries {
public:
  bool Load(std::string& loaderText, std::string& systemError) override;
  // A windowed program has no console: the libraries' own messages go to the log when the engine
  // log is on (the converter's hook), else nowhere.
  void RegisterAll() override {
    SetAvLogQuiet(true);
    RegisterWmvDmoDecoders();
  }
  // The libraries are linked into the program, so there is no handle to release here.
  void Unload() override {}
};

class TMessageBoxPrompts : public IUserPrompts {
public:
  bool AskYesNo(QWidget* parent, const std::string& caption, const std::string& text, TIcon icon) override;
  void Show(QWidget* parent, const std::string& caption, const std::string& text, TIcon icon) override;
  void CloseQuestion() override {
    // Ending the box with No makes the exec() in AskYesNo return, so its caller gets false. With
    // no question open the pointer is null and nothing happens. Boxes opened by Show are not
    // recorded and stay open.
    if (m_question) m_question->done(QMessageBox::No);
  }

private:
  // The box lives on AskYesNo's stack; QPointer turns null by itself when it is destroyed, so no
  // reset is needed after the answer.
  QPointer<QMessageBox> m_question;
};

// Stops at the first library whose running major version differs from the one built against, since
// a new major version may change structures and functions. A different minor or micro number
// passes.
bool TLinkedCodecLibraries::Load(std::string& loaderText, std::string& systemError) {
  struct TLibrary {
    const char* Name;
    unsigned Running;
    unsigned Built;
  };
  const TLibrary libraries[] = {
      {"libavutil", avutil_version(), LIBAVUTIL_VERSION_INT},
      {"libavcodec", avcodec_version(), LIBAVCODEC_VERSION_INT},
      {"libavformat", avformat_version(), LIBAVFORMAT_VERSION_INT},
      {"libswscale", swscale_version(), LIBSWSCALE_VERSION_INT},
      {"libswresample", swresample_version(), LIBSWRESAMPLE_VERSION_INT},
  };
  for (const auto& library : libraries) {
    if (AV_VERSION_MAJOR(library.Running) != AV_VERSION_MAJOR(library.Built)) {
      loaderText = Format("%s %d.%d.%d does not match %d.%d.%d", library.Name, AV_VERSION_MAJOR(library.Running),
                          AV_VERSION_MINOR(library.Running), AV_VERSION_MICRO(library.Running),
                          AV_VERSION_MAJOR(library.Built), AV_VERSION_MINOR(library.Built),
                          AV_VERSION_MICRO(library.Built));
      // No system call failed here, so there is no system error text to hand back.
      systemError.clear();
      return false;
    }
  }
  return true;
}

QMessageBox::Icon BoxIcon(IUserPrompts::TIcon icon) {
  switch (icon) {
    case IUserPrompts::TIcon::Information: return QMessageBox::Information;
    case IUserPrompts::TIcon::Warning: return QMessageBox::Warning;
    case IUserPrompts::TIcon::Error: return QMessageBox::Critical;
    case IUserPrompts::TIcon::Question: return QMessageBox::Question;
  }
  return QMessageBox::NoIcon;
}

bool TMessageBoxPrompts::AskYesNo(QWidget* parent, const std::string& caption, const std::string& text, TIcon icon) {
  QMessageBox box(BoxIcon(icon), QString::fromStdString(caption), QString::fromStdString(text),
                  QMessageBox::Yes | QMessageBox::No, parent);
  // Recorded before exec(), whose own event loop is where a CloseQuestion call can arrive.
  m_question = &box;
  return box.exec() == QMessageBox::Yes;
}

void TMessageBoxPrompts::Show(QWidget* parent, const std::string& caption, const std::string& text, TIcon icon) {
  QMessageBox box(BoxIcon(icon), QString::fromStdString(caption), QString::fromStdString(text), QMessageBox::Ok,
                  parent);
  box.exec();
}

class TLogindPowerControl : public IPowerControl {
public:
  bool PowerOff(std::string& why) override { return LogindPowerOff(why); }
};

}  // namespace

std::unique_ptr<IPowerControl> CreateLogindPowerControl() { return std::make_unique<TLogindPowerControl>(); }

std::unique_ptr<ICodecLibraries> CreateLinkedCodecLibraries() { return std::make_unique<TLinkedCodecLibraries>(); }

std::unique_ptr<IUserPrompts> CreateMessageBoxPrompts() { return std::make_unique<TMessageBoxPrompts>(); }

void FitWindowToTitle(QWidget& window) {
  // Title bars commonly draw a bold title and keep room for an icon and three buttons.
  QFont font = QApplication::font();
  font.setBold(true);
  constexpr int kDecoration = 140;
  // The bold text width gets a tenth on top, then the fixed room: a title 300 pixels wide needs
  // 300 * 11 / 10 + 140 = 470.
  const int needed = QFontMetrics(font).horizontalAdvance(window.windowTitle()) * 11 / 10 + kDecoration;
  // The width only grows: a window already wide enough is left alone, and the height is kept.
  if (window.minimumWidth() < needed) window.setMinimumWidth(needed);
  if (window.width() < needed) window.resize(needed, window.height());
}
