#pragma once
// The main window: what it makes when it is constructed, the start-up sequence of its first
// activation, the job's phases and the close protocol that cancels a running phase, and where window
// placement and the dock panels are remembered (user scope, "Software\ORV\Movrana"). Its parts:
// F_MovranaMain_Conversion.cpp (the conversion phase), F_MovranaMain_Burn.cpp (the originals' copy and
// the burn), F_MovranaMain_Placement.cpp (placement and docks), F_MovranaMain_Update.cpp and
// F_MovranaMain_Preview.h.

#include "app/job/C_Etr.h"
#include "app/log/C_Logger.h"
#include "app/job/C_ParamHolder.h"
#include "app/services/D_ShellServices.h"
#include "app/job/U_ConversionJob.h"
#include "app/startup/U_CommandLine.h"
#include "app/settings/U_MovranaSettings.h"

#include <QMainWindow>

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QAction;
class TLangList;
class TFrm_Options;
class TTextStorageComponent;
class TBurningEngine;
class TFileEntry;
class QDockWidget;
class QLabel;
class QMenu;
class TG32_ProgressBar;
class QPushButton;
class QSlider;
class TConvertButton;
class QToolBar;
class QTreeView;

class TFrm_MovranaMain : public QMainWindow, public IShellWindow {
  Q_OBJECT
public:
  struct TStartup {
    // This process's instance slot (0 to 3), taken before the window and its log exist.
    int InstanceNumber = 0;
    std::vector<std::string> Arguments;
    // The folder of the program's data (backgrounds, language packs).
    std::string ProgramFolder;
    // Where the log files go; empty = the user's data folder.
    std::filesystem::path LogFolder;
  };

  static constexpr const char* kUserKey = "Software\\ORV\\Movrana";
  static constexpr const char* kMachineKey = "Software\\ORV\\Movrana";

  TFrm_MovranaMain(const TStartup& startup, TShellServices services);
  ~TFrm_MovranaMain() override;

  // The start-up sequence; runs once, at the first activation.
  void AppEvtActivate();
  bool Activated() const { return m_activated; }
  // Closes as the user would, answering Yes to the question about a running phase (a request to
  // terminate the program).
  void CloseConfirmed();
  // The window closed by itself after a failed job: the exit status tells a calling script so.
  bool ClosedOnFailedJob() const { return m_closedOnFailedJob; }

  bool ConfirmCancel();

  // Job state.
  bool Converting() const override { return m_converting; }
  bool Burning() const { return m_burning; }
  bool Copying() const { return m_copying; }
  // Build DVD is preparing the job (it may be asking a question); files arriving now are queued.
  bool Preparing() const override { return m_preparing; }
  void SetConverting(bool on);
  void SetBurning(bool on);
  void SetCopying(bool on);
  void UpdatePhaseUI();
  // Conversion driver events (main thread).
  void ConverterStarted();
  void ConversionCompleted();
  // A title set begins (on the converter's worker): its log lines and the tree's current title.
  void ConverterTitleStarted(int index, const std::string& firstFile, int64_t minRate, int64_t rate, int64_t maxRate);
  // The title being converted (0 = the menu).
  int CurrentTitle() const override { return m_currentTitle; }
  // A progress report of the converter (0 to 65536): progress bar, window title, broadcast code 3.
  void ProgressMessage(int32_t value);
  // Pauses or resumes the running conversion; nothing unless converting.
  void SetPaused(bool paused);
  // A command of another program (0 to 9).
  void AppEvtMessage(int command);
  // The command line of a start that found no free instance slot.
  void AppInstancesCmdLineReceived(const std::vector<std::string>& arguments);
  // Job state to the programs that follow it (codes 2 to 10).
  void BroadcastJobState(int32_t code, int32_t value);
  void FinishJob();
  // After a successful conversion: the original files, the burn, the end of the job.
  void ContinueAfterConversion();
  void CopyStarted();
  void CopyProgress(int position, const TFileEntry& current);
  void CopyDone();
  void StartBurn(bool existing, const std::string& volumeName);
  // The engine client's event handler while a burn runs.
  void EngineEvent(int32_t code, int32_t value);
  void BurnCompleted(int32_t result);
  std::string VolumeNameFor(bool useMenuTitle);
  // "Burn existing DVD": the folder picker, then the burn of the chosen folder.
  void ActBurnDvdExecute();
  // Burns a DVD folder made earlier: the folder that holds "VIDEO_TS", or that folder itself.
  void BurnExistingFolder(const std::string& folder);
  const std::string& DvdFolder() const { return m_dvdFolder; }
  void SetDvdFolder(const std::string& folder) { m_dvdFolder = folder; }

  // HKCU values of the main window.
  bool ReadRegBool(const std::string& name, bool defaultValue) const;
  int32_t ReadRegInt(const std::string& name, int32_t defaultValue) const;
  std::string ReadRegString(const std::string& name, const std::string& defaultValue) const;
  void WriteRegBool(const std::string& name, bool value);
  void WriteRegInt(const std::string& name, int32_t value);
  void WriteRegString(const std::string& name, const std::string& value);

  void RestoreDockPanels();
  void RestoreDockPanel(QDockWidget* panel, const std::string& defaultDock);
  void SaveDockPanel(QDockWidget* panel);
  // The name of the dock the panel sits in; empty when it floats.
  std::string DockName(QDockWidget* panel) const;
  void SetDock(QDockWidget* panel, const std::string& dock);

  // The estimated-time component of the running phase.
  TEtr& ETR() { return m_etr; }
  // The phase line under the progress bar: the phase word and, once estimated, the time left.
  void ETRDisplay();
  // The session was locked or unlocked: the state is kept and handed to the preview, which defers
  // its drawing while the session is locked. The one entry point of lock notifications.
  void SessionLockChanged(bool locked);
  bool SessionLocked() const { return m_sessionLocked; }

  // Saves the settings; a failure is logged and shown to the user. True when saved.
  bool SaveSettingsReporting();

  std::string Translate(std::string_view text) const override;

  QMainWindow& Window() override { return *this; }
  TShellWidgets Widgets() const override;
  TLog& Log() override { return *m_log; }
  TMovranaSettings& Settings() override { return *m_settings; }
  const TCmdLine& CmdLine() const { return *m_cmdLine; }
  TParamHolder& PH() { return m_ph; }
  TShellServices& Services() override { return m_services; }
  IConversionDriver* Converter() { return m_converter.get(); }
  TBurningEngine* Engine() { return m_engine.get(); }
  std::vector<std::string>& PendingFiles() override { return m_pending; }
  bool AutoStart() const { return m_autoStart; }
  // Started with -auto TRUE, -close or -shutdown: nobody answers a box.
  bool Unattended() const override { return m_unattended; }
  // The auto flag itself, for the add paths that clear it.
  bool& AutoFlag() override { return m_autoStart; }

  QDockWidget* Dkp_Preview = nullptr;
  QDockWidget* Dkp_Info = nullptr;
  QDockWidget* Dkp_Log = nullptr;
  QWidget* Tw_Segments = nullptr;
  QTreeView* TVSegments = nullptr;
  QToolBar* TbSegments = nullptr;
  QTreeView* LvLog = nullptr;
  TConvertButton* BtConvert = nullptr;
  TG32_ProgressBar* Pgb_progress = nullptr;
  QLabel* LbStatus = nullptr;
  QWidget* DsVideoWindow = nullptr;
  QSlider* SlPreview = nullptr;
  QLabel* LbpreviewDetails = nullptr;
  QAction* ActConvert = nullptr;
  QAction* ActPause = nullptr;
  QAction* ActBurnDvd = nullptr;
  QAction* ActShutDown = nullptr;
  QAction* ActCloseOnTerminate = nullptr;
  QAction* ActAddSegment = nullptr;
  QAction* ActRemoveSegment = nullptr;
  QAction* ActUp = nullptr;
  QAction* ActDown = nullptr;
  QAction* ActSettings = nullptr;
  QAction* MnuExit = nullptr;
  // The "Conversion priority" submenu: Idle (0) to Time critical (6), enabled while converting.
  QMenu* MnuPriority = nullptr;
  std::array<QAction*, 7> PriorityActions{};
  QAction* MnushowLog = nullptr;
  // The text stores of the window and of the conversion driver, and the language pack list.
  TTextStorageComponent* Ts = nullptr;
  TTextStorageComponent* TsEngine = nullptr;
  TLangList* Lng_LangId = nullptr;
  TFrm_Options* Frm_Options = nullptr;
  // The options dialog on a page (-1: the page it showed last).
  void OpenOptions(int page);
  // After every applied language switch: the texts that are not component properties.
  void Lng_LangIdAfterLanguageSwitch();
  // Applies a theme by name ("Default" or a Qt style); the theme names the options offer.
  void ApplyTheme(const std::string& theme);
  static std::vector<std::string> ThemeNames();
  QAction* MnucheckUpdate = nullptr;
  QAction* MnuAbout = nullptr;
  QAction* MnuOnlineHelp = nullptr;
  // Its hint is the address "Online Help" opens.
  QMenu* MnuHelp = nullptr;
  static constexpr const char* kOnlineHelpPage = "http://www.movrana.invalid/forum/";
  // The DVD folder picker's OK rule: the folder holds "VIDEO_TS.IFO" or "VIDEO_TS/VIDEO_TS.IFO".
  static bool BFFEnableOk(const std::string& folder);

  // The panels' sizes and minimum room of the title list (the resize guard).
  static constexpr int kMinListWidth = 180;
  static constexpr int kMinListHeight = 228;
  static constexpr QSize kFirstStartSize{960, 640};

protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void moveEvent(QMoveEvent* event) override;

private:
  void BuildWindow();
  void BuildPanels();
  void BuildMenus();
  void ConfigureLog();
  void LogLogEntryAdded(TSeverity severity);
  void PanelVisibilityChanged(QDockWidget* panel);
  // The window's place, its panels and its maximised state from the user scope. Given before the
  // window is first shown: an X window manager takes a place asked for after the window is mapped,
  // and before it has framed it, as the client area's, so the frame would land one title bar higher.
  void RestoreWindowPlacement();
  void RestorePlacement();
  // The window's place and its panels' docks, sizes and order, to the user scope.
  void SavePlacement();
  // Puts a new panel in the named dock and follows its moves from dock to dock.
  void DockPanel(QDockWidget* panel, const std::string& dock);
  void BuildLanguage(const TStartup& startup);
  void BuildOptionsDialog();
  void ApplyCommandLine();
  void TranslateExcludedActions();
  void CancelRunningPhase();
  void ChainSideButtonsInTabOrder();
  // Times a new phase from its start: position 0 of 65535.
  void RestartEtr();
  void UncheckFinishActions();
  void FormClose();
  void MnushowLogClick();
  // The update check: the three events of the automatic check, and the manual check with its own.
  void ConfigureUpdateCheck(const std::string& programFolder);
  void NetUpdateUpdateCheckRequest(bool& allow);
  void NetUpdateUpdateCheckReport(bool newerAvailable);
  void NetUpdateUpdateCheckFailure(const std::string& reason);
  void MnucheckUpdateClick();
  void AllowManualUpdateCheck(bool& allow) { allow = true; }
  void ManualUpdateCheckFailure(const std::string& reason);
  void UpdateReportResult(bool newerAvailable);
  // Logs the newer version and offers to open the update site.
  void OfferNewerVersion();
  void MnuAboutClick();
  void MnuOnlineHelpClick();
  void ActConvertExecute();
  // Checks the working folder, prepares the DVD folder and hands the project to the converter.
  void StartNewJob();
  // The preparation itself; true when the converter took the job.
  bool PrepareNewJob();
  // Asks before an existing disc in the DVD folder is overwritten and makes the folder; false when
  // the job does not go on.
  bool PrepareDvdFolder(const std::string& dvdFolder, const std::string& working,
                        const std::vector<std::string>& sources, bool unattended);
  // A job that cannot start: a box for a person; for an unattended run the job fails and the
  // window closes as asked.
  void RefuseJob(const std::string& text, const std::string& boxText, IUserPrompts::TIcon icon);
  void AddJobLog(const std::vector<conversionjob::TJobLogEntry>& entries);
  // "Completion_Status" and "Dvd_Folder"; a store that cannot be written is reported once.
  void WriteJobState(const std::string& name, const std::string& value);
  void WarnJobStateNotRecorded();
  void CloseAfterRefusedJob();
  // Ends a running conversion without its events reaching the window (the program exits).
  void DetachConverter();
  void CheckPriorityAction(int priority);
  bool UnattendedJob() const;
  bool ProjectIsEmpty();
  void ConnectCopier();
  bool StartOriginalsCopy();
  void ContinueWithBurn();
  void AbandonBurn();
  // The burn phase ends without a disc: the burn never started, or the program is closing.
  void BurnNotDone(const std::string& why);
  // Command 9: the running phase is recorded as failed before the program ends.
  void RecordPhaseAbandoned();
  void ShowStatus(std::string_view text);
  void ShowJobProgress(int32_t value);
  std::vector<std::string> ProjectSources();

  std::unique_ptr<TLog> m_log;
  TShellServices m_services;
  std::unique_ptr<TMovranaSettings> m_settings;
  std::unique_ptr<TCmdLine> m_cmdLine;
  TParamHolder m_ph;
  std::unique_ptr<TBurningEngine> m_engine;
  std::unique_ptr<IConversionDriver> m_converter;
  std::vector<std::string> m_pending;
  std::string m_programVersion;
  std::vector<std::string> m_arguments;
  std::string m_theme;
  QString m_defaultStyle;
  // "Check update" was chosen: the manual handlers answer for the rest of the run.
  bool m_manualUpdateCheck = false;

  bool m_activated = false;
  // Where the frame stands in the normal state: stored for a window closed maximised, whose frame
  // margins then are not those of its normal state.
  std::optional<QPoint> m_normalPosition;
  bool m_activationQueued = false;
  bool m_closing = false;
  bool m_closeConfirmed = false;
  bool m_exiting = false;
  bool m_jobStateWarned = false;
  // The running or last job's DVD folder (ends with "/") and name.
  std::string m_dvdFolder;
  std::string m_dvdName;
  // Held from the job's start to its end, so that no other job writes the same DVD folder.
  conversionjob::TDvdFolderLock m_dvdFolderLock;
  std::string m_phaseWord;
  std::atomic<int> m_currentTitle{0};  // command 9: the program ends without closing the window
  bool m_codecsLoaded = false;
  bool m_converting = false;
  bool m_burning = false;
  bool m_copying = false;
  bool m_autoStart = false;
  bool m_unattended = false;  // started with -auto TRUE, -close or -shutdown
  // A job is being prepared (Build DVD runs); files arriving meanwhile are queued.
  bool m_preparing = false;
  bool m_closedOnFailedJob = false;
  // The user cancelled the running job: its end says so and asks for no acknowledgement.
  bool m_userCancelled = false;
  // The burn dialog's delete choice; the job's burn ended without a disc.
  bool m_deleteAfterBurn = false;
  bool m_burnFailed = false;
  // The job's last "Completion_Status", kept also when the registry cannot record it.
  std::string m_completionStatus;
  // The burn dialog is open; the burn was asked for and the engine has not begun it yet (code 0).
  bool m_burnDialogOpen = false;
  bool m_burnStarting = false;
  // Seconds the burn dialog waits for a writable medium ("-burnwait"); 0 = until someone decides.
  int m_burnWaitLimit = 0;
  // A question about the running phase is open; the job ended meanwhile and finishes once it closed.
  bool m_askingCancel = false;
  bool m_finishAfterQuestion = false;
  bool m_conversionEndAfterQuestion = false;
  // Times the running phase and estimates what is left of it.
  TEtr m_etr;
  bool m_sessionLocked = false;
  int32_t m_lastProgress = 0;  // the last progress shown, 0 to 65536

  struct TPanelState {
    std::string CurrentDock;
    int DockPos = 0;
    QRect FloatingGeometry;
  };
  std::map<QDockWidget*, TPanelState> m_panels;
};

// What the program runs with: linked codec libraries, real message boxes, the project actions, the
// conversion driver, the engine client over liborv_kro.so, the copier, the burn dialog, power-off
// through the login manager, the update check and the preview host.
TShellServices DefaultShellServices();
