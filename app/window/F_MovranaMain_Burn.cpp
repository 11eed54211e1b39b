// The main window's burn phase: the copy of the original files that comes before it, the burn of the
// job's DVD folder or of one made earlier, and the phase's end.

#include "app/window/F_MovranaMain.h"

#include "Common/U_Format.h"
#include "Common/Various_utils.h"
#include "app/widgets/C_BrowseFolder.h"
#include "app/job/U_BurnJob.h"
#include "app/job/U_EngineBase.h"
#include "app/job/U_FileBrowser.h"
#include "app/project/U_ProjectFiles.h"
#include "app/job/U_RemoteControl.h"
#include "engine/orv_kro.h"

#include <QLabel>
#include "app/widgets/G32_ProgressBar.h"
#include <QStatusBar>

#include <filesystem>

using namespace remotecontrol;

// Carries a job from the end of conversion to its own end, each step starting the next: an
// optional copy of the source files into the DVD folder, then the burn of that folder. The copier
// and the disc engine report back through callbacks, and their end events (CopyDone,
// BurnCompleted) decide whether the job goes on, finishes or fails. m_dvdFolder is the shared
// input and must be set before a burn starts. A folder made earlier skips the copy and enters at
// StartBurn. Phase changes are generally recorded twice, as a broadcast for followers and as the
// stored Completion_Status.
void TFrm_MovranaMain::ConnectCopier() {
  IOriginalsCopier* copier = m_services.Copier.get();
  if (copier == nullptr) return;
  copier->OnStart = [this] { CopyStarted(); };
  copier->OnProgress = [this](int position, const TFileEntry& current) { CopyProgress(position, current); };
  copier->OnDone = [this] { CopyDone(); };
}

void TFrm_MovranaMain::ShowStatus(std::string_view text) {
  statusBar()->showMessage(QString::fromStdString(Translate(text)));
}

// The value runs from 0 to 65535, the range given to the bar: 32768 * 100.0 / 65535.0 shows as
// 50.0% in the title. Copying and writing both use this scale.
void TFrm_MovranaMain::ShowJobProgress(int32_t value) {
  Pgb_progress->SetPosition(value);
  setWindowTitle(QString::fromStdString(Format("%s - %2.1f%%", "Movrana", value * 100.0 / 65535.0)));
}

// Without a loaded project the list is empty, not an error. It names the files to copy and is also
// handed to RemoveBurntFolder when a burnt folder is to be deleted.
std::vector<std::string> TFrm_MovranaMain::ProjectSources() {
  TProjectFiles* files = m_services.ProjectFiles ? m_services.ProjectFiles->Files() : nullptr;
  return files != nullptr ? burnjob::SourceFilesOf(files->Project()) : std::vector<std::string>();
}

// True from StartOriginalsCopy means CopyDone will carry the job on, so the burn must not be
// started here as well. Any false, such as no copier or originals that are too big, goes straight
// to the burn without the originals.
void TFrm_MovranaMain::ContinueAfterConversion() {
  if (m_settings->Burn_AddOriginalFilesToDvd && StartOriginalsCopy()) return;
  ContinueWithBurn();
}

bool TFrm_MovranaMain::StartOriginalsCopy() {
  IOriginalsCopier* copier = m_services.Copier.get();
  if (copier == nullptr || !m_converter) return false;
  const std::string videoFolder = (std::filesystem::path(m_dvdFolder) / "VIDEO_TS").string();
  // The copier first serves as a measuring tool: with VIDEO_TS added, TotalBytes gives the size of
  // the converted disc.
  copier->Clear();
  copier->AddFolder(videoFolder, false);
  // Equality counts as too big: sources of 1,700,000,000 and a VIDEO_TS of 3,000,000,000 against a
  // capacity of 4,700,000,000 are refused.
  if (m_converter->SourceSize() + copier->TotalBytes() >= m_converter->Capacity()) {
    m_log->AddWarning(Format(Translate("Original files are too big (%s) to fit on the media."),
                             ByteSizeToText(m_converter->SourceSize())));
    return false;
  }
  // Drops the VIDEO_TS entries that were only measured; left in, they would be copied into
  // ORIGINAL too.
  copier->Clear();
  copier->SetLog(m_log->AsLogEvent());
  if (!copier->AddFiles(ProjectSources())) return false;
  // ORIGINAL lies inside the DVD folder, next to VIDEO_TS, so burning that folder takes the copies
  // along.
  return copier->StartCopy((std::filesystem::path(m_dvdFolder) / "ORIGINAL").string() + "/");
}

void TFrm_MovranaMain::ContinueWithBurn() {
  if (m_settings->Burn_On_Dvd) {
    StartBurn(false, VolumeNameFor(true));
    return;
  }
  // No status is written here, because ConversionCompleted has already stored "ok" and no copy has
  // replaced it.
  setWindowTitle("Movrana");
  FinishJob();
}

void TFrm_MovranaMain::CopyStarted() {
  SetCopying(true);
  Pgb_progress->SetMin(0);
  Pgb_progress->SetMax(65535);
  Pgb_progress->SetPosition(0);
  LbStatus->show();
  RestartEtr();
  BroadcastJobState(JS_COPY_STARTED, 0);
  // Replaces the "ok" left by the conversion, so CopyDone has to store a final status again when
  // no burn follows.
  WriteJobState("Completion_Status", "filecopy");
}

void TFrm_MovranaMain::CopyProgress(int position, const TFileEntry& current) {
  const std::string name = std::filesystem::path(current.SourcePath()).filename().string();
  statusBar()->showMessage(QString::fromStdString(Format(Translate("Please wait, copying \"%s\"..."), name)));
  ShowJobProgress(position);
  BroadcastJobState(JS_COPY_PROGRESS, position);
}

void TFrm_MovranaMain::CopyDone() {
  setWindowTitle("Movrana");
  m_etr.Stop();
  ShowStatus("File copying completed");
  Pgb_progress->SetPosition(Pgb_progress->Max());
  SetCopying(false);
  // Read before the closing test so that followers learn the copy's result even when the window is
  // going away.
  const bool writeFailed = m_services.Copier && m_services.Copier->WriteFailed();
  BroadcastJobState(JS_COPY_FINISHED, writeFailed ? 0 : 1);
  // Tested ahead of the copy's result: while closing, even a complete copy ends as "failed", with
  // no burn and no FinishJob.
  if (m_closing) {
    // The window closes: the job ends here, unfinished.
    WriteJobState("Completion_Status", "failed");
    return;
  }
  if (writeFailed) {
    // A write-once disc without the originals asked for is lost: nothing is burnt, the folder stays.
    m_log->AddError(Format(Translate("The original files could not be copied: the DVD folder %s is not burnt"), m_dvdFolder));
    WriteJobState("Completion_Status", "failed");
    FinishJob();
    return;
  }
  if (m_settings->Burn_On_Dvd) {
    StartBurn(false, VolumeNameFor(true));
    return;
  }
  WriteJobState("Completion_Status", "ok");
  FinishJob();
}

std::string TFrm_MovranaMain::VolumeNameFor(bool useMenuTitle) {
  TProjectFiles* files = m_services.ProjectFiles ? m_services.ProjectFiles->Files() : nullptr;
  const std::string menuTitle = files != nullptr ? files->Menu().title : std::string();
  return burnjob::VolumeNameFor(m_dvdFolder, menuTitle, useMenuTitle);
}

void TFrm_MovranaMain::ActBurnDvdExecute() {
  TBrowseFolder BFF(this);
  BFF.setObjectName("BFF");
  BFF.Title = Translate("Select a folder containing a video DVD:");
  BFF.SetPath(m_settings->Gen_Workingfolder);
  BFF.OnEnableOk = [](TBrowseFolder& sender, bool& enable) {
    enable = BFFEnableOk(sender.Path());
  };
  if (!BFF.Execute()) return;
  BurnExistingFolder(BFF.Path());
}

void TFrm_MovranaMain::BurnExistingFolder(const std::string& folder) {
  // Must come before VolumeNameFor and StartBurn, which both read m_dvdFolder. The menu title is
  // not used for the name, since the loaded project need not be the one this folder was made from.
  m_dvdFolder = folder;
  WriteJobState("Dvd_Folder", folder);
  StartBurn(true, VolumeNameFor(false));
}

void TFrm_MovranaMain::StartBurn(bool existing, const std::string& volumeName) {
  const TMovranaSettings& settings = *m_settings;
  if (!m_engine || !m_engine->HasEngine()) {
    // Nothing can burn: the job ends as a failed burn instead of waiting for ever.
    m_log->AddError(Format(Translate("No disc-writing engine: the DVD folder %s is not burnt"), m_dvdFolder));
    BurnCompleted(KRO_RESULT_WRITE_FAILED);
    return;
  }
  TBurnChoices choices;
  // The delete setting applies only to the folder of the job just made; a folder the user picked
  // goes to the dialog with deletion off.
  choices.DeleteFolder = existing ? false : settings.Burn_delete_files;
  choices.DontEject = settings.Burn_Dont_Eject_At_Completion;
  choices.VolumeName = volumeName;
  choices.WaitLimitSeconds = m_burnWaitLimit;
  LbStatus->clear();
  const uint32_t sectors = burnjob::FolderSectors(m_dvdFolder);
  IBurnDialog* dialog = m_services.BurnDialog.get();
  if (dialog == nullptr) return;
  m_burnDialogOpen = true;
  const bool ok = dialog->Execute(this, m_engine.get(), settings.Burn_Writer, sectors, settings.Burn_Speed, choices);
  m_burnDialogOpen = false;
  // A refusal ends the job as failed only if the dialog gave a reason in NotStarted or the window
  // is closing. Otherwise the job state stays as it was.
  if (!ok) {
    if (!choices.NotStarted.empty())
      BurnNotDone(Format(Translate("The burn did not start within %d seconds: %s"), m_burnWaitLimit, choices.NotStarted));
    else if (m_closing)
      BurnNotDone(Translate("The burn did not start: the program is closing"));
    return;
  }
  // Taken after the dialog has had the choices, and kept in a member because BurnCompleted needs
  // it long after this method has returned.
  m_deleteAfterBurn = choices.DeleteFolder;
  // From here the window shows the burn; it is followed (8, "burning") once the engine begins it.
  m_burnStarting = true;
  SetBurning(true);
  Pgb_progress->SetPosition(0);
  LbStatus->setText(QString::fromStdString(Translate("Burn sequence started...")));
  ShowStatus("Burn sequence started...");
  // Set before StartWriting so that the first events already find their handler.
  m_engine->SetOnEvent([this](TAbstractKroEngine*, uint8_t code, uintptr_t value) { EngineEvent(code, int32_t(value)); });
  m_engine->SetSendWebStats(settings.Burn_Send_Stats);
  m_engine->SetDontAutoEject(choices.DontEject);
  m_engine->SetPreferDVDRSao(settings.Burn_Prefer_SAO_Mode);
  m_log->AddInfo(Format("Burned folder: \"%s\"", m_dvdFolder));
  m_log->AddInfo(Format("Media name: \"%s\"", choices.VolumeName));
  m_engine->StartWriting(m_dvdFolder, choices.VolumeName);
}

void TFrm_MovranaMain::EngineEvent(int32_t code, int32_t value) {
  switch (code) {
    // The tree scan is the point where followers are told that the burn has begun. It also sets
    // the bar to the 0 to 65535 range that the later progress values use.
    case KRO_EVENT_TREE_SCAN:
      m_burnStarting = false;
      SetBurning(true);
      m_etr.Stop();
      m_etr.SetMin(0);
      m_etr.SetMax(65535);
      Pgb_progress->SetMin(0);
  Pgb_progress->SetMax(65535);
      ShowStatus("Browsing files...");
      BroadcastJobState(JS_BURN_STARTED, 0);
      WriteJobState("Completion_Status", "burning");
      break;
    case KRO_EVENT_TREE_PROGRESS: ShowStatus("Caching files..."); break;
    case KRO_EVENT_BLANK_PROGRESS: ShowStatus("Erasing..."); break;
    // Formatting moves only the bar; the percentage in the title and the progress broadcast belong
    // to writing.
    case KRO_EVENT_FORMAT_PROGRESS:
      ShowStatus("Formatting...");
      Pgb_progress->SetPosition(value);
      break;
    case KRO_EVENT_WRITE_PROGRESS:
      m_etr.Start();
      ShowStatus("Writing...");
      ShowJobProgress(value);
      BroadcastJobState(JS_BURN_PROGRESS, value);
      break;
    case KRO_EVENT_FINALIZE_PROGRESS:
      setWindowTitle("Movrana");
      ShowStatus("Finalizing...");
      Pgb_progress->SetPosition(value);
      // The writing's time estimate has no meaning while the drive closes the disc.
      m_phaseWord = Translate("Finalizing...");
      m_etr.Stop();
      ETRDisplay();
      break;
    case KRO_EVENT_FINISHED:
      m_etr.Stop();
      ShowStatus("Burn completed...");
      BurnCompleted(value);
      break;
    case KRO_EVENT_DEVICES_CHANGED:
      m_log->AddInfo(Format(Translate("Number of CD/DVD devices changed. Now %d"), value));
      break;
    default: break;
  }
}

// Reached from the engine's finish event, and directly from StartBurn when there is no engine.
void TFrm_MovranaMain::BurnCompleted(int32_t result) {
  m_burnStarting = false;
  SetBurning(false);
  // A question about cancelling the burn is moot now: it goes before anything else is shown.
  if (m_askingCancel && m_services.Prompts) m_services.Prompts->CloseQuestion();
  // Some results do not end the job: their text is shown, but no end is broadcast, no status
  // stored and FinishJob is not called.
  if (!burnjob::ResultEndsJob(result)) {
    ShowStatus(burnjob::BurnResultText(result));
    return;
  }
  const bool written = result == KRO_RESULT_DONE;
  m_burnFailed = !written;
  BroadcastJobState(JS_BURN_FINISHED, written ? 1 : 0);
  WriteJobState("Completion_Status", written ? "ok" : "failed");
  ShowStatus(burnjob::BurnResultText(result));
  // Deletion needs a successful write and a path longer than three characters, so a bare root such
  // as "D:/" is left alone.
  if (written && m_deleteAfterBurn && m_dvdFolder.size() > 3) {
    std::vector<std::string> removed;
    const std::string why =
        burnjob::RemoveBurntFolder(m_dvdFolder, m_settings->Gen_Workingfolder, ProjectSources(), removed);
    // Removed folders and the reason for a refusal are reported separately, so both can appear in
    // the log for one burn.
    for (const auto& folder : removed) m_log->AddInfo(Format(Translate("Folder %s has been removed"), folder));
    if (!why.empty()) m_log->AddWarning(Format(Translate("Folder %s was not removed: %s"), m_dvdFolder, why));
  }
  // The question was told to close above, but its flag is still set; the job's end is put off
  // until it has gone.
  if (m_askingCancel) {
    m_finishAfterQuestion = true;
    return;
  }
  FinishJob();
}

void TFrm_MovranaMain::BurnNotDone(const std::string& why) {
  m_log->AddError(why);
  m_burnFailed = true;
  BroadcastJobState(JS_BURN_FINISHED, 0);
  WriteJobState("Completion_Status", "failed");
  // A closing window ends the job by closing; the finish actions are for a job that ran its course.
  if (!m_closing) FinishJob();
}

// Gives followers a failed end for whichever phase is running. When none is, it returns early and
// the status of a job already over stays untouched.
void TFrm_MovranaMain::RecordPhaseAbandoned() {
  int32_t finished = 0;
  if (m_converting) finished = JS_CONVERSION_FINISHED;
  else if (m_copying) finished = JS_COPY_FINISHED;
  else if (m_burning) finished = JS_BURN_FINISHED;
  if (finished == 0) return;
  BroadcastJobState(finished, 0);
  WriteJobState("Completion_Status", "failed");
}

void TFrm_MovranaMain::AbandonBurn() {
  // The window closes without waiting for the engine: followers learn the end now, and the engine's
  // late events find no handler.
  m_engine->SetOnEvent(nullptr);
  BroadcastJobState(JS_BURN_FINISHED, 0);
  WriteJobState("Completion_Status", "failed");
  statusBar()->showMessage(QString::fromStdString(Translate("Aborting burn sequence...")));
  // Called only after the handler is cut: an end event raised by the abort would otherwise reach
  // BurnCompleted and report the end a second time. The engine must exist here.
  m_engine->AbortWrite();
  m_burnStarting = false;
  SetBurning(false);
}

// Accepts the VIDEO_TS folder itself or its parent: "/discs/film" passes if
// "/discs/film/VIDEO_TS/VIDEO_TS.IFO" is a file. With the error code passed in, a missing or
// unreadable path gives false instead of an exception.
bool TFrm_MovranaMain::BFFEnableOk(const std::string& folder) {
  std::error_code error;
  const std::filesystem::path root(folder);
  return std::filesystem::is_regular_file(root / "VIDEO_TS.IFO", error) ||
         std::filesystem::is_regular_file(root / "VIDEO_TS" / "VIDEO_TS.IFO", error);
}
