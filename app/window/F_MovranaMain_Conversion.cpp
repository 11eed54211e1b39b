// The main window's conversion phase: Build DVD's checks and the DVD folder's preparation, the job
// handed to the converter, and the converter's events up to the conversion's end.

#include "app/window/F_MovranaMain.h"

#include "Common/U_Format.h"
#include "Common/U_UnicodeUtils.h"
#include "Common/Various_utils.h"
#include "app/job/U_BurnJob.h"
#include "app/job/U_EngineBase.h"
#include "app/job/U_RemoteControl.h"
#include "app/project/U_ProjectFiles.h"
#include "app/widgets/G32_ProgressBar.h"

#include <QAction>
#include <QCoreApplication>
#include <QLabel>
#include <QStatusBar>
#include <QTimer>
#include <QTreeView>

#include <algorithm>

void TFrm_MovranaMain::ConverterStarted() {
  m_burnFailed = false;
  if (m_engine) m_engine->SetEnablePolling(false);
  Pgb_progress->SetMin(0);
  Pgb_progress->SetMax(65535);
  Pgb_progress->SetPosition(0);
  RestartEtr();
  m_lastProgress = 0;
  m_userCancelled = false;
  // The first title comes first; the converter reports each one as it starts it.
  m_currentTitle = 1;
  SetConverting(true);
  BroadcastJobState(remotecontrol::JS_CONVERSION_STARTED, 0);
  WriteJobState("Completion_Status", "converting");
}

void TFrm_MovranaMain::ConverterTitleStarted(int index, const std::string& firstFile, int64_t minRate, int64_t rate,
                                             int64_t maxRate) {
  // On the worker: the log hands its entries to the main thread in order; the tree is repainted there.
  QMetaObject::invokeMethod(
      this,
      [this, index] {
        m_currentTitle = index;
        TVSegments->viewport()->update();
      },
      Qt::QueuedConnection);
  if (index == 0) {
    m_log->AddInfo(Translate("------------Converting Menu--------------"));
    return;
  }
  m_log->AddInfo(Format(Translate("----------------Title #%d----------------"), index));
  m_log->AddInfo(Format(Translate("Converting \"%s\""), firstFile));
  m_log->AddInfo(Format(Translate("Video bitrate %d/%d/%d Kbps (min/avg/max)"), minRate / 1000, rate / 1000, maxRate / 1000));
}

void TFrm_MovranaMain::ProgressMessage(int32_t value) {
  // A report queued before the job ended must not show or broadcast after it.
  if (!m_converting) return;
  m_lastProgress = value;
  Pgb_progress->SetPosition(std::min(value, 65535));
  setWindowTitle(QString::fromStdString(Format("%s - %2.1f%%", "Movrana", value * 100.0 / 65536.0)));
  BroadcastJobState(remotecontrol::JS_CONVERSION_PROGRESS, value);
}

void TFrm_MovranaMain::ConversionCompleted() {
  if (m_askingCancel) {
    // The question about cancelling is moot now: it closes, and the end follows once it has gone.
    m_conversionEndAfterQuestion = true;
    if (m_services.Prompts) m_services.Prompts->CloseQuestion();
    return;
  }
  if (m_engine) m_engine->SetEnablePolling(true);
  m_etr.Stop();
  bool success = m_converter && m_converter->Success();
  // Progress comes at key pictures only; followers see a finished conversion reach the whole.
  if (success && m_lastProgress < 65536) ProgressMessage(65536);
  SetConverting(false);
  setWindowTitle("Movrana");
  BroadcastJobState(remotecontrol::JS_CONVERSION_FINISHED, success ? 1 : 0);
  if (success) {
    WriteJobState("Completion_Status", "ok");
    m_log->AddInfo(Format(Translate("Conversion completed in %s"), EtrTimeText(m_etr.ElapsedTime())));
    statusBar()->showMessage(QString::fromStdString(m_log->LastLogEntry()));
    ContinueAfterConversion();
  } else {
    WriteJobState("Completion_Status", "failed");
    if (m_userCancelled) {
      statusBar()->showMessage(QString::fromStdString(Translate("Conversion cancelled")));
      m_log->AddInfo(Format(Translate("Conversion cancelled after %s"), EtrTimeText(m_etr.ElapsedTime())));
    } else {
      statusBar()->showMessage(QString::fromStdString(Translate("Conversion failed - See log for details")));
      m_log->AddInfo(Format(Translate("Conversion failed after %s"), EtrTimeText(m_etr.ElapsedTime())));
    }
    FinishJob();
  }
  m_log->AddInfo("--------------Encoding end--------------");
  if (m_converter) m_converter->Reset();
  TVSegments->viewport()->update();
}

void TFrm_MovranaMain::DetachConverter() {
  if (!m_converter) return;
  // Start and finish arrive on this thread, so they can be cut here; progress and status only queue
  // calls to the window.
  m_converter->OnStart = nullptr;
  m_converter->OnFinish = nullptr;
  if (m_converting) m_converter->Abort();
}

void TFrm_MovranaMain::CheckPriorityAction(int priority) {
  if (priority >= 0 && priority < 7) PriorityActions[priority]->setChecked(true);
}

void TFrm_MovranaMain::CloseAfterRefusedJob() {
  // A start from the command line gets its finish actions only once the add run has ended.
  QTimer::singleShot(20, this, [this] {
    TProjectFiles* files = m_services.ProjectFiles ? m_services.ProjectFiles->Files() : nullptr;
    if (files != nullptr && files->Busy()) {
      CloseAfterRefusedJob();
      return;
    }
    if (ActCloseOnTerminate->isChecked() || ActShutDown->isChecked()) {
      m_closedOnFailedJob = true;
      close();
    }
  });
}

void TFrm_MovranaMain::StartNewJob() {
  // The overwrite question turns the event loop: Build DVD, a drop or another start's command line
  // can arrive meanwhile. A second Build DVD is ignored; the files wait until the job has started.
  if (m_preparing) {
    m_log->AddInfo("Build DVD ignored: a job is being prepared");
    return;
  }
  if (ProjectIsEmpty() && !UnattendedJob()) {
    // An empty project: the add dialog, and the job starts once files are added.
    m_autoStart = true;
    if (m_services.ProjectFiles) m_services.ProjectFiles->AddVideoFile();
    return;
  }
  bool started = false;
  {
    struct TPreparing {
      bool& Flag;
      explicit TPreparing(bool& flag) : Flag(flag) { Flag = true; }
      ~TPreparing() { Flag = false; }
    } preparing(m_preparing);
    started = PrepareNewJob();
  }
  if (m_pending.empty()) return;
  if (started || m_converting) {
    m_pending.clear();
    m_log->AddInfo("Files that arrived while the job was prepared were dropped: a conversion is running");
    return;
  }
  if (m_services.ProjectFiles) m_services.ProjectFiles->AddPendingFiles(m_pending, m_autoStart);
}

void TFrm_MovranaMain::AddJobLog(const std::vector<conversionjob::TJobLogEntry>& entries) {
  for (const auto& entry : entries) {
    if (entry.CheckItem)
      m_log->AddCheckItem(entry.Text, entry.Checked);
    else
      m_log->AddEvent(m_log.get(), entry.Severity, entry.Text);
  }
}

void TFrm_MovranaMain::RefuseJob(const std::string& text, const std::string& boxText, IUserPrompts::TIcon icon) {
  m_dvdFolderLock.Release();
  // Interactive: the box, and the window stays idle. Unattended: the job has failed and nobody
  // waits at the window.
  if (!UnattendedJob()) {
    if (m_services.Prompts) m_services.Prompts->Show(this, "Movrana", boxText, icon);
    return;
  }
  m_log->AddError(text);
  WriteJobState("Completion_Status", "failed");
  BroadcastJobState(remotecontrol::JS_CONVERSION_FINISHED, 0);
  CloseAfterRefusedJob();
}

bool TFrm_MovranaMain::ProjectIsEmpty() {
  TProjectFiles* files = m_services.ProjectFiles ? m_services.ProjectFiles->Files() : nullptr;
  return files == nullptr || files->Project().Count() == 0 || files->Project().Items(0)->FileSet.Count() == 0;
}

bool TFrm_MovranaMain::UnattendedJob() const {
  return m_unattended || m_autoStart || ActCloseOnTerminate->isChecked();
}

bool TFrm_MovranaMain::PrepareNewJob() {
  const bool unattended = UnattendedJob();
  TProjectFiles* files = m_services.ProjectFiles ? m_services.ProjectFiles->Files() : nullptr;
  if (ProjectIsEmpty()) {
    // No source could be added to an unattended run: its job has failed.
    RefuseJob(Translate("Nothing to convert: the project holds no title"), "", IUserPrompts::TIcon::Error);
    return false;
  }
  if (!m_converter) {
    const std::string text = Translate("No converter is available");
    RefuseJob(text, text, IUserPrompts::TIcon::Error);
    return false;
  }
  const TVideo_segments_collection& project = files->Project();
  const TMovranaSettings& settings = *m_settings;
  m_converter->Reset();

  const std::string working = settings.Gen_Workingfolder;
  const int64_t targetBytes = conversionjob::TargetBytes(settings);
  uint64_t freeBytes = conversionjob::WorkingFolderFreeSpace(working);
  if (!conversionjob::EnoughFreeSpace(freeBytes, targetBytes)) {
    const std::string box = Format(Translate("There is not enough free space left on your drive %s") + "\n" +
                                       Translate("Make sure this drive has at least %s Free."),
                                   conversionjob::MountPointOf(working), ByteSizeToText(targetBytes));
    RefuseJob(Format("Not enough free space in the working folder %s: %s free, %s needed", working,
                     ByteSizeToText(static_cast<int64_t>(freeBytes)), ByteSizeToText(targetBytes)),
              box, IUserPrompts::TIcon::Error);
    return false;
  }

  AddJobLog(conversionjob::BurnSettingsBlock(settings));
  auto translate = [this](std::string_view text) { return Translate(text); };
  AddJobLog(conversionjob::MenuSettingsBlock(files->Menu(), translate));
  AddJobLog(conversionjob::EncodingBlock(settings, translate));

  const std::vector<std::string> sources = burnjob::SourceFilesOf(project);
  const TFileCluster& firstCluster = project.Items(0)->FileSet.Items(0)->Cluster;
  const std::string firstSource = firstCluster.Count() > 0 ? firstCluster.GetAtom(0).FileName() : std::string();
  m_dvdName = conversionjob::DvdNameFromSource(firstSource);
  const std::string dvdFolder = conversionjob::DvdFolderFor(working, m_dvdName);
  std::string lockError;
  if (!m_dvdFolderLock.Acquire(dvdFolder, lockError)) {
    RefuseJob(lockError, lockError, IUserPrompts::TIcon::Error);
    return false;
  }
  if (!PrepareDvdFolder(dvdFolder, working, sources, unattended)) {
    m_dvdFolderLock.Release();
    return false;
  }
  m_dvdFolder = dvdFolder;
  WriteJobState("Dvd_Folder", dvdFolder);

  TConversionJobSettings job = conversionjob::JobSettingsFor(settings, dvdFolder, files->Menu());
  job.OnPreparing = [this](const std::string& sourceFile) {
    LbStatus->setText(QString::fromStdString(
        Format(Translate("Preparing \"%s\" for conversion ... "), WideExtractFileName(sourceFile))));
    QCoreApplication::processEvents();
  };
  job.OnSizesKnown = [this, translate](int64_t capacity, int64_t audio, int64_t video, int64_t sources) {
    bool addOriginals = m_settings->Burn_AddOriginalFilesToDvd;
    AddJobLog(conversionjob::ProjectSizeEntries({capacity, audio, video, sources}, addOriginals, translate));
    return addOriginals;
  };
  std::string error;
  if (m_converter->StartJob(project, job, error)) {
    CheckPriorityAction(m_converter->Priority());
    return true;
  }
  if (m_converter->PreparationFailed) {
    m_log->AddError(error);
    if (!unattended && m_services.Prompts)
      m_services.Prompts->Show(this, "Movrana",
                               Translate("At least one file can't be converted.") + "\n" +
                                   Translate("See the log for more details."),
                               IUserPrompts::TIcon::Warning);
    m_converter->Reset();
    SetConverting(false);
    m_dvdFolderLock.Release();
    if (unattended) RefuseJob(error, "", IUserPrompts::TIcon::Warning);
    return false;
  }
  RefuseJob(error, error, IUserPrompts::TIcon::Error);
  return false;
}

bool TFrm_MovranaMain::PrepareDvdFolder(const std::string& dvdFolder, const std::string& working,
                                        const std::vector<std::string>& sources, bool unattended) {
  using conversionjob::TDvdFolderClearing;
  TDvdFolderClearing clearing = TDvdFolderClearing::Nothing;
  auto refusedFor = [&](const std::string& folder) {
    std::string why = conversionjob::WhyDvdFolderIsNotDeletable(folder, working, sources);
    if (!why.empty()) RefuseJob(why, why, IUserPrompts::TIcon::Error);
    return !why.empty();
  };
  if (conversionjob::VideoTsHoldsFiles(dvdFolder)) {
    if (unattended || !m_services.Prompts) {
      // Nobody was asked: only a former disc's folders go, the user's other files stay.
      if (refusedFor(dvdFolder + "VIDEO_TS") || refusedFor(dvdFolder + "AUDIO_TS")) return false;
      clearing = TDvdFolderClearing::DiscFolders;
    } else {
      if (refusedFor(dvdFolder)) return false;
      const std::string question = Format(Translate("The folder \"%s\" does already exist."), dvdFolder) + "\n" +
                                   Translate("All the content will be erased.") + "\n" +
                                   Translate("Are you sure you want to continue?");
      if (!m_services.Prompts->AskYesNo(this, Translate("Overwriting folder"), question, IUserPrompts::TIcon::Question)) {
        m_converter->Reset();
        return false;
      }
      clearing = dvdFolder.size() > 3 ? TDvdFolderClearing::Everything : TDvdFolderClearing::DiscFolders;
    }
  }
  std::string error;
  std::string movedTo;
  // What the user did not agree to erase and this job did not write stays off its disc.
  if (clearing != TDvdFolderClearing::Everything && !conversionjob::MoveEarlierOriginalAside(dvdFolder, movedTo, error)) {
    RefuseJob(error, error, IUserPrompts::TIcon::Error);
    return false;
  }
  if (!movedTo.empty())
    m_log->AddWarning(Format(Translate("The folder \"%s\" of an earlier job was moved to \"%s\""), dvdFolder + "ORIGINAL", movedTo));
  if (conversionjob::PrepareDvdFolder(dvdFolder, clearing, error)) return true;
  RefuseJob(error, error, IUserPrompts::TIcon::Error);
  return false;
}

void TFrm_MovranaMain::SetPaused(bool paused) {
  if (!m_converting || !m_converter || m_converter->Paused() == paused) return;
  m_converter->SetPaused(paused);
  ActPause->setChecked(paused);
}
