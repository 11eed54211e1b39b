// The main window's update check, about box and online help.

#include "app/window/F_MovranaMain.h"

#include "Common/U_Format.h"
#include "Common/Various_utils.h"
#include "app/window/F_About.h"
#include "app/window/F_AskForUpdatecheck.h"
#include "app/settings/U_MovranaSettings.h"

#include <QCheckBox>
#include <QMenu>

namespace {
constexpr const char* kTitle = "Movrana";
}

void TFrm_MovranaMain::ConfigureUpdateCheck(const std::string& programFolder) {
  // The service is optional, and without it no handler is wired and the menu command does nothing.
  // An empty folder leaves the one the service already has. The handlers look at
  // m_manualUpdateCheck when the event arrives, not here, so one wiring serves both the automatic
  // and the manual check.
  IUpdateCheck* check = m_services.UpdateCheck.get();
  if (!check) return;
  if (!programFolder.empty()) check->SetProgramFolder(programFolder);
  check->OnUpdateCheckRequest = [this](bool& allow) {
    if (m_manualUpdateCheck) AllowManualUpdateCheck(allow);
    else NetUpdateUpdateCheckRequest(allow);
  };
  check->OnUpdateCheckReport = [this](bool newer) {
    if (m_manualUpdateCheck) UpdateReportResult(newer);
    else NetUpdateUpdateCheckReport(newer);
  };
  check->OnUpdateCheckFailure = [this](const std::string& reason, int32_t) {
    if (m_manualUpdateCheck) ManualUpdateCheckFailure(reason);
    else NetUpdateUpdateCheckFailure(reason);
  };
  check->OnMessage = [this](const std::string& text) {
    m_log->AddInfo(text);
    if (m_services.Prompts) m_services.Prompts->Show(this, kTitle, text, IUserPrompts::TIcon::Information);
  };
}

void TFrm_MovranaMain::NetUpdateUpdateCheckRequest(bool& allow) {
  // Nobody would answer the question in an unattended run, and its box would keep the run open.
  if (!m_settings->Gen_CheckForUpdate || Unattended()) {
    // The switched-off setting is tested before the bypass setting, so a bypass left ticked can't
    // let a check through.
    allow = false;
    return;
  }
  if (m_settings->Gen_BypassPromptForUpdateDialog) {
    allow = true;
    return;
  }
  TFrm_SearchUpdate dialog([this](std::string_view text) { return Translate(text); }, this);
  allow = dialog.exec() == QDialog::Accepted;
  // The tick is read after exec has returned, whichever button closed the box, and is saved at
  // once.
  m_settings->Gen_BypassPromptForUpdateDialog = dialog.CkDontAsk->isChecked();
  SaveSettingsReporting();
}

void TFrm_MovranaMain::NetUpdateUpdateCheckFailure(const std::string& reason) {
  m_log->AddWarning(Format(Translate("Unable to reach the Internet update site (%s)"), reason));
}

void TFrm_MovranaMain::OfferNewerVersion() {
  // Reached from the service's own report, so UpdateCheck is set here. Without Prompts the log
  // line is the whole offer, and the page opens only after a yes.
  m_log->AddInfo(Format(Translate("Newer version (%s) is available on internet"), m_services.UpdateCheck->LatestVersion()));
  if (m_services.Prompts &&
      m_services.Prompts->AskYesNo(this, kTitle,
                                   Translate("Update is available.") + "\n" + Translate("Do you want to open the update site."),
                                   IUserPrompts::TIcon::Question))
    ShellOpen(m_services.UpdateCheck->DownloadPageAddress());
}

void TFrm_MovranaMain::NetUpdateUpdateCheckReport(bool newerAvailable) {
  // In the automatic check an up-to-date result goes to the log and raises no box.
  if (newerAvailable) OfferNewerVersion();
  else m_log->AddInfo(Translate("Version is up to date"));
}

void TFrm_MovranaMain::MnucheckUpdateClick() {
  if (!m_services.UpdateCheck) return;
  // Set before the call, so that events raised while CheckManually runs already take the manual
  // branch.
  m_manualUpdateCheck = true;
  m_services.UpdateCheck->CheckManually();
}

void TFrm_MovranaMain::ManualUpdateCheckFailure(const std::string& reason) {
  // The reason is logged first, because the box below sends the user to the log for it.
  NetUpdateUpdateCheckFailure(reason);
  if (m_services.Prompts)
    m_services.Prompts->Show(this, kTitle,
                             Translate("Check for update failed, Internet access might be unavailable.") + "\n" +
                                 Translate("See the log for more details."),
                             IUserPrompts::TIcon::Warning);
}

void TFrm_MovranaMain::UpdateReportResult(bool newerAvailable) {
  // The user asked, so the up-to-date answer is shown in a box here instead of being logged.
  if (newerAvailable) OfferNewerVersion();
  else if (m_services.Prompts)
    m_services.Prompts->Show(this, kTitle, Translate("Your version is up to date."), IUserPrompts::TIcon::Information);
}

void TFrm_MovranaMain::MnuAboutClick() {
  TFrm_About about(this);
  about.exec();
}

// The address opened is the menu item's tooltip, so changing that tooltip also changes where the
// command leads.
void TFrm_MovranaMain::MnuOnlineHelpClick() { ShellOpen(MnuHelp->toolTip().toStdString()); }
