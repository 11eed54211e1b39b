/*
 * Builds the main window and steers a job through copying, converting and burning. The constructor
 * makes the widgets, log, language and settings; the first show queues AppEvtActivate, which loads
 * the codecs, creates the engine and the converter and applies the command line. The flags
 * m_copying, m_converting and m_burning hold the current phase, and UpdatePhaseUI sets the
 * controls from them. The Convert action, closing and remote commands act according to these
 * flags, and closing first asks, then cancels the phase and saves the placement. Outside work goes
 * through m_services, parts of which may be absent.
 */
#include "app/window/F_MovranaMain.h"
#include "app/widgets/G32_ProgressBar.h"

#include "app/lang/C_LangPack.h"
#include "app/update/C_NetUpdater.h"
#include "app/window/F_About.h"
#include "app/window/F_AddChapter.h"
#include "app/window/F_AskForUpdatecheck.h"
#include "app/window/F_Font.h"
#include "app/window/F_Movieduration.h"
#include "app/window/F_MovranaMain_Preview.h"
#include "app/window/F_Options.h"
#include "app/window/F_SelectBurner.h"
#include "app/window/F_SelectLang.h"
#include "app/window/F_ProjectActions.h"
#include "app/lang/U_TextStores.h"

#include "Common/C_VersionInfo.h"

#include "Common/U_Exceptions.h"
#include "Common/U_UnicodeUtils.h"
#include "Common/Various_utils.h"
#include "app/job/U_BurnJob.h"
#include "app/job/U_ConversionDriver.h"
#include "app/job/U_ConversionJob.h"
#include "app/widgets/U_ConvertButton.h"
#include "app/job/U_EngineBase.h"
#include "app/job/U_FileBrowser.h"
#include "app/widgets/U_PreviewRenderer.h"
#include "app/project/U_ProjectFiles.h"
#include "app/job/U_RemoteControl.h"
#include "platform/TRegistryStore.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QDockWidget>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenuBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QStatusBar>
#include <QStyleFactory>
#include <QThread>
#include <QTimer>
#include <QToolBar>
#include <QTreeView>
#include <QVBoxLayout>

#include <algorithm>
#include <charconv>
#include <strings.h>

// ---------------------------------------------------------------------------------------------

TShellServices DefaultShellServices() {
  // The converter and the engine are given as factories rather than objects, because
  // AppEvtActivate creates them after the codec libraries have been loaded.
  TShellServices services;
  services.CodecLibraries = CreateLinkedCodecLibraries();
  services.Prompts = CreateMessageBoxPrompts();
  services.ProjectFiles = std::make_unique<TProjectActions>();
  services.CreateConversionDriver = [] { return std::make_unique<TAvConversionDriver>(); };
  // No folder: the engine takes its own from the machine's settings or its library's folder.
  services.CreateEngineClient = [] { return std::make_unique<TBurningEngine>(std::string(), 0); };
  services.Copier = std::make_unique<TBrowseTree>();
  services.BurnDialog = CreateBurnDialog();
  services.Power = CreateLogindPowerControl();
  services.UpdateCheck = CreateProgramNetUpdate();
  services.Preview = std::make_unique<TPreviewHost>();
  return services;
}

// The order of the steps matters. The log comes first because later steps write to it, the widgets
// come before ConfigureLog because it attaches LvLog, and the language and settings come before
// the options dialog that works on them. Codecs, engine and converter wait for AppEvtActivate.
TFrm_MovranaMain::TFrm_MovranaMain(const TStartup& startup, TShellServices services)
    : m_services(std::move(services)) {
  setObjectName("Frm_MovranaMain");
  setWindowTitle("Movrana");
  resize(500, 300);

  // The log's instance number comes first, so that its first entry already writes this
  // instance's crash log.
  TLog::TSetup logSetup;
  logSetup.InstanceNumber = startup.InstanceNumber;
  logSetup.CrashLog = true;
  logSetup.Folder = startup.LogFolder;
  m_log = std::make_unique<TLog>(logSetup);
  m_log->setObjectName("Log");

  BuildWindow();
  ConfigureLog();
  BuildLanguage(startup);
  // Before anything that may bring a panel up, such as a warning showing the log.
  RestoreWindowPlacement();

  m_programVersion = ProgramFileVersion();

  m_settings = std::make_unique<TMovranaSettings>(startup.ProgramFolder);
  m_settings->OnLog = m_log->AsLogEvent();
  // Unreadable settings do not stop the program: it warns and goes on with the defaults. The log
  // event is set before Load, so that messages from loading are kept.
  try {
    m_settings->Load();
  } catch (const std::exception&) {
    m_log->AddWarning("Load settings error. Reset to defaults.");
    m_settings->LoadDefaults();
  }

  // Attached only now, when the widgets, the log and the settings they could ask the window for
  // exist.
  if (m_services.ProjectFiles) m_services.ProjectFiles->Attach(*this);
  if (m_services.Preview) m_services.Preview->Attach(*this);
  ChainSideButtonsInTabOrder();
  ConnectCopier();
  BuildOptionsDialog();
  ConfigureUpdateCheck(startup.ProgramFolder);

  // The same range as the progress bar's, because OnPoll hands over the bar's position unscaled.
  m_etr.SetMin(0);
  m_etr.SetMax(65535);
  m_etr.OnPoll = [this](int& position) { position = Pgb_progress->Position(); };
  m_etr.OnDisplay = [this] { ETRDisplay(); };

  // Only parsed here. ApplyCommandLine acts on it at the end of activation, when the project
  // service, the engine and the converter are ready for files.
  m_cmdLine = std::make_unique<TCmdLine>(startup.Arguments);
  m_ph.SetBaseKey(kMachineKey);
  m_ph.SetRegRoot(TRootKey::RK_LOCAL_MACHINE);
}

// Takes the parts down so that whatever may still call back goes before the things its handlers
// use. The log goes last, since the settings, the engine and the converter were given its log
// event.
TFrm_MovranaMain::~TFrm_MovranaMain() {
  // The base class hides the panels after this body; their signals must not reach a window half gone.
  for (const auto& [panel, state] : m_panels) panel->disconnect(this);
  // A running update check ends first, while the handlers it may still call have what they use.
  m_services.UpdateCheck.reset();
  // A conversion still running ends here without its finish event: nobody is left to answer a box.
  DetachConverter();
  if (m_services.Preview) m_services.Preview->SetPreviewModeNone();
  if (m_services.ProjectFiles) m_services.ProjectFiles->ClearTree();
  m_pending.clear();
  m_settings.reset();
  m_cmdLine.reset();
  m_services.Copier.reset();
  m_engine.reset();
  m_converter.reset();
  // Unloaded only after a successful load, and only when the engine and the converter created
  // after that load are gone.
  if (m_codecsLoaded && m_services.CodecLibraries) m_services.CodecLibraries->Unload();
  // The tree view is a child that the base class deletes later, so it outlives the log and must
  // let go of it first.
  if (LvLog) m_log->SetVTV(nullptr);
  m_log.reset();
}

// BuildPanels must run before BuildMenus, whose View menu takes the panels' toggle actions.
// UpdatePhaseUI comes last because it touches actions that BuildMenus creates, such as ActPause
// and ActBurnDvd.
void TFrm_MovranaMain::BuildWindow() {
  // Title list tool window: the project tree with its button bar, the progress bar, the status
  // label and the convert button.
  Tw_Segments = new QWidget(this);
  Tw_Segments->setObjectName("Tw_Segments");
  TVSegments = new QTreeView(Tw_Segments);
  TVSegments->setObjectName("TVSegments");
  TVSegments->setHeaderHidden(true);
  TVSegments->setSelectionMode(QAbstractItemView::ExtendedSelection);
  TVSegments->setMinimumSize(140, 140);

  ActAddSegment = new QAction("Add", this);
  ActAddSegment->setObjectName("ActAddSegment");
  ActRemoveSegment = new QAction("Remove video file", this);
  ActRemoveSegment->setObjectName("ActRemoveSegment");
  ActRemoveSegment->setShortcut(QKeySequence(Qt::Key_Delete));
  ActUp = new QAction("Move video up", this);
  ActUp->setObjectName("ActUp");
  ActUp->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Up));
  ActDown = new QAction("Move video down", this);
  ActDown->setObjectName("ActDown");
  ActDown->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Down));
  ActSettings = new QAction("Settings", this);
  ActSettings->setObjectName("ActSettings");
  TbSegments = new QToolBar(Tw_Segments);
  TbSegments->setObjectName("TbSegments");
  TbSegments->setOrientation(Qt::Vertical);
  for (QAction* action : {ActAddSegment, ActRemoveSegment, ActUp, ActDown, ActSettings}) TbSegments->addAction(action);
  // These act on a video file in the tree, and a new window has none. The project service gets the
  // actions through Widgets.
  for (QAction* action : {ActRemoveSegment, ActUp, ActDown}) action->setEnabled(false);

  ActConvert = new QAction("Convert", this);
  ActConvert->setObjectName("ActConvert");
  connect(ActConvert, &QAction::triggered, this, [this] { ActConvertExecute(); });
  connect(ActAddSegment, &QAction::triggered, this, [this] {
    if (!m_converting && m_services.ProjectFiles) m_services.ProjectFiles->AddVideoFile();
  });
  BtConvert = new TConvertButton(ActConvert->text(), Tw_Segments);
  BtConvert->setObjectName("BtConvert");
  BtConvert->setMinimumSize(120, 40);
  // The button holds no logic: a click triggers the action, and the action's changes copy its
  // caption back. The menu entry and the button thus show the same word, and a click does nothing
  // while the action is disabled.
  connect(BtConvert, &QPushButton::clicked, ActConvert, &QAction::trigger);
  connect(ActConvert, &QAction::changed, BtConvert, [this] { BtConvert->setText(ActConvert->text()); });

  Pgb_progress = new TG32_ProgressBar(Tw_Segments);
  Pgb_progress->setObjectName("Pgb_progress");
  Pgb_progress->SetMin(0);
  Pgb_progress->SetMax(65535);
  Pgb_progress->SetFramed(false);
  Pgb_progress->SetBackColor(palette().color(QPalette::AlternateBase));
  Pgb_progress->SetColor(palette().color(QPalette::Highlight));
  Pgb_progress->setFixedHeight(16);
  LbStatus = new QLabel(Tw_Segments);
  LbStatus->setObjectName("LbStatus");

  auto* grid = new QGridLayout(Tw_Segments);
  grid->addWidget(TVSegments, 0, 0, 1, 2);
  grid->addWidget(TbSegments, 0, 2);
  auto* progressColumn = new QVBoxLayout;
  progressColumn->addWidget(Pgb_progress);
  progressColumn->addWidget(LbStatus);
  grid->addLayout(progressColumn, 1, 0);
  grid->addWidget(BtConvert, 1, 1, 1, 2, Qt::AlignRight);
  grid->setRowStretch(0, 1);
  grid->setColumnStretch(0, 1);
  // An explicit minimum replaces the layout's own, so it must hold the tree, its buttons and the
  // convert button side by side, or a docked panel squeezes them over each other.
  Tw_Segments->setMinimumSize(grid->minimumSize().expandedTo(QSize(kMinListWidth, kMinListHeight)));
  setCentralWidget(Tw_Segments);

  auto* bar = new QStatusBar(this);
  bar->setObjectName("StatusBar");
  setStatusBar(bar);

  BuildPanels();
  BuildMenus();
  UpdatePhaseUI();
}

void TFrm_MovranaMain::ChainSideButtonsInTabOrder() {
  // Tool bar buttons take no focus of their own; here each one is a step of the Tab order between the
  // tree and the convert button, so that the keyboard reaches every button of the window.
  QWidget* previous = TVSegments;
  for (QAction* action : TbSegments->actions()) {
    QWidget* button = TbSegments->widgetForAction(action);
    if (button == nullptr) continue;
    // TabFocus lets the Tab key reach the button, while a mouse click on it leaves the focus where
    // it was, for instance on the tree's selection.
    button->setFocusPolicy(Qt::TabFocus);
    // setTabOrder puts the second widget right after the first, so the chain has to be laid link
    // by link from the tree onwards.
    setTabOrder(previous, button);
    previous = button;
  }
  setTabOrder(previous, BtConvert);
}

void TFrm_MovranaMain::BuildPanels() {
  auto makePanel = [this](const char* name, const char* title, QWidget* content, const char* dock) {
    auto* panel = new QDockWidget(title, this);
    // The object name also begins the stored visibility value, as in "Dkp_Log_Visible". Renaming a
    // panel would lose the user's choice.
    panel->setObjectName(name);
    panel->setWidget(content);
    DockPanel(panel, dock);
    // Hidden before the signal is connected, so that building the panel does not report a change
    // of visibility.
    panel->hide();
    connect(panel, &QDockWidget::visibilityChanged, this, [this, panel](bool) { PanelVisibilityChanged(panel); });
    return panel;
  };

  // The preview: the video window, the slider through a source file or the menu pages, the label.
  auto* preview = new QWidget;
  preview->setObjectName("Pnl_Preview");
  DsVideoWindow = new TPreviewRenderer(preview);
  SlPreview = new QSlider(Qt::Horizontal, preview);
  SlPreview->setObjectName("SlPreview");
  // The slider stays off and hidden at first; the preview service gets it through Widgets.
  SlPreview->setEnabled(false);
  SlPreview->hide();
  LbpreviewDetails = new QLabel(preview);
  LbpreviewDetails->setObjectName("LbpreviewDetails");
  auto* previewLayout = new QVBoxLayout(preview);
  previewLayout->setContentsMargins(0, 0, 0, 0);
  previewLayout->addWidget(DsVideoWindow, 1);
  previewLayout->addWidget(SlPreview);
  previewLayout->addWidget(LbpreviewDetails);
  Dkp_Preview = makePanel("Dkp_Preview", "Video Preview", preview, "Mdright");
  Dkp_Preview->toggleViewAction()->setObjectName("Toggle_VideoPreview");

  auto* info = new QWidget;
  info->setObjectName("Pnl_Info");
  auto* form = new QVBoxLayout(info);
  // These labels have no members and are reached by object name. The same names stand in
  // ExcludedFromTranslation because their texts come from the program, so a name must change in
  // both places.
  for (const char* name : {"LBNumberOfSegments", "LbTotalDuration", "lbInputFiletype", "LbDuration", "LbStreamCount",
                           "LbAspectRatio", "LbAutoAspectRatio", "lbStreams"}) {
    auto* label = new QLabel(info);
    label->setObjectName(name);
    label->setWordWrap(true);
    form->addWidget(label);
  }
  form->addStretch(1);
  // Sharing its dock with the preview, the panel may be lower than its lines: they wrap to its width
  // and scroll up and down.
  auto* infoScroll = new QScrollArea;
  infoScroll->setObjectName("Scb_Info");
  infoScroll->setFrameShape(QFrame::NoFrame);
  infoScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  infoScroll->setWidgetResizable(true);
  infoScroll->setWidget(info);
  Dkp_Info = makePanel("Dkp_Info", "Information", infoScroll, "Mdright");

  LvLog = new QTreeView;
  LvLog->setObjectName("LvLog");
  LvLog->setRootIsDecorated(false);
  // With equal row heights the view need not measure each row, which matters for a long log.
  LvLog->setUniformRowHeights(true);
  LvLog->setAlternatingRowColors(false);
  Dkp_Log = makePanel("Dkp_Log", "Log", LvLog, "MdBottom");
}

void TFrm_MovranaMain::BuildMenus() {
  QMenu* file = menuBar()->addMenu("&File");
  file->setObjectName("MnuFile");
  file->addAction(ActAddSegment);
  file->addSeparator();
  MnuExit = file->addAction("Exit");
  MnuExit->setObjectName("MnuExit");
  connect(MnuExit, &QAction::triggered, this, &QWidget::close);

  QMenu* job = menuBar()->addMenu("&Job");
  job->setObjectName("MnuJob");
  job->addAction(ActConvert);
  ActPause = job->addAction("Pause");
  ActPause->setObjectName("ActPause");
  ActPause->setCheckable(true);
  ActPause->setEnabled(false);
  // Connected to triggered rather than toggled, so that the setChecked(false) calls made when a
  // job is cancelled do not call SetPaused.
  connect(ActPause, &QAction::triggered, this, [this](bool checked) { SetPaused(checked); });
  MnuPriority = job->addMenu("Conversion priority");
  MnuPriority->setObjectName("MnuPriority");
  auto* priorities = new QActionGroup(this);
  // The position in this table is the number given to SetPriority: 0 is Idle, 3 is Normal and 6 is
  // Time critical. Reordering the rows would change what the menu entries do.
  static constexpr std::pair<const char*, const char*> kPriorities[] = {
      {"ActIdle", "Idle"},     {"ActLowest", "Lowest"},   {"ActBelowNormal", "Below normal"}, {"ActNormal", "Normal"},
      {"ActHigher", "Higher"}, {"ActHighest", "Highest"}, {"ActTimeCritical", "Time critical"}};
  for (int index = 0; index < 7; ++index) {
    QAction* action = MnuPriority->addAction(kPriorities[index].second);
    action->setObjectName(kPriorities[index].first);
    action->setCheckable(true);
    priorities->addAction(action);
    PriorityActions[index] = action;
    connect(action, &QAction::triggered, this, [this, index] {
      // Before activation there is no converter, and a choice then moves the check mark without
      // being passed on.
      if (m_converter) m_converter->SetPriority(index);
    });
  }
  ActBurnDvd = job->addAction("Burn existing DVD");
  ActBurnDvd->setObjectName("ActBurnDvd");
  connect(ActBurnDvd, &QAction::triggered, this, [this] { ActBurnDvdExecute(); });
  job->addSeparator();
  ActShutDown = job->addAction("Shutdown when finished");
  ActShutDown->setObjectName("ActShutDown");
  ActShutDown->setCheckable(true);
  ActCloseOnTerminate = job->addAction("Close on terminate");
  ActCloseOnTerminate->setObjectName("ActCloseOnTerminate");
  ActCloseOnTerminate->setCheckable(true);

  QMenu* view = menuBar()->addMenu("&View");
  view->setObjectName("MnuView");
  // The dock widgets supply these actions themselves, so the check marks follow the panels however
  // they are shown or hidden.
  for (QDockWidget* panel : {Dkp_Preview, Dkp_Info, Dkp_Log}) view->addAction(panel->toggleViewAction());

  MnuHelp = menuBar()->addMenu("&Help");
  MnuHelp->setObjectName("MnuHelp");
  MnuHelp->setToolTip(kOnlineHelpPage);
  MnushowLog = MnuHelp->addAction("Open Log file");
  MnushowLog->setObjectName("MnushowLog");
  connect(MnushowLog, &QAction::triggered, this, [this] { MnushowLogClick(); });
  MnuOnlineHelp = MnuHelp->addAction("Online Help");
  MnuOnlineHelp->setObjectName("MnuOnlineHelp");
  connect(MnuOnlineHelp, &QAction::triggered, this, [this] { MnuOnlineHelpClick(); });
  MnucheckUpdate = MnuHelp->addAction("Check update");
  MnucheckUpdate->setObjectName("MnucheckUpdate");
  connect(MnucheckUpdate, &QAction::triggered, this, [this] { MnucheckUpdateClick(); });
  MnuHelp->addSeparator();
  MnuAbout = MnuHelp->addAction("About...");
  MnuAbout->setObjectName("MnuAbout");
  connect(MnuAbout, &QAction::triggered, this, [this] { MnuAboutClick(); });
}

void TFrm_MovranaMain::ConfigureLog() {
  m_log->SetVTV(LvLog);
  m_log->SetDateFormat("hh:nn:ss");
  m_log->LogSize = 1000;
  m_log->LogFileMode = TLogFileMode::LFM_INCREMENTAL;
  m_log->LogFileSize = 5000;
  m_log->Model()->SetHeaders({"When", "Description"}, {"Time when the log entry has been added - most recent first",
                                                       "Short description of the logged event"});
  // An invalid QVariant leaves the view's normal colour, so only warnings and errors stand out.
  m_log->Model()->OnCellColour = [](TSeverity severity) -> QVariant {
    if (severity == TSeverity::EVT_WARNING) return QColor(255, 204, 0);
    if (severity == TSeverity::EVT_ERROR) return QColor(227, 92, 47);
    return {};
  };
  LvLog->header()->resizeSection(0, 100);
  LvLog->header()->setStretchLastSection(true);
  m_log->OnLogEntryAdded = [this](const void*, TSeverity severity, const std::string&) { LogLogEntryAdded(severity); };
}

// Brings the log up when something went wrong. Plain information leaves the panel as it is, which
// is why lesser troubles, such as remote control being off, are logged as information.
void TFrm_MovranaMain::LogLogEntryAdded(TSeverity severity) {
  if (severity == TSeverity::EVT_WARNING || severity == TSeverity::EVT_ERROR || severity == TSeverity::EVT_CRITICAL)
    Dkp_Log->setVisible(true);
}

void TFrm_MovranaMain::PanelVisibilityChanged(QDockWidget* panel) {
  // Only the user's (or a command's) showing and hiding counts, not the window's own closing.
  if (m_closing || !isVisible() || !m_activated) return;
  // visibilityChanged also fires when a tabbed panel goes behind another, as the preview and the
  // information panel can. isHidden stays false then, so that is not stored as hiding.
  WriteRegBool(panel->objectName().toStdString() + "_Visible", !panel->isHidden());
}

// Until BuildLanguage has provided a translator the text comes back unchanged. BuildWindow depends
// on this when it calls UpdatePhaseUI.
std::string TFrm_MovranaMain::Translate(std::string_view text) const {
  if (m_services.Translator) return m_services.Translator->Translate(text);
  return std::string(text);
}

TShellWidgets TFrm_MovranaMain::Widgets() const {
  // The pointers are borrowed: the window keeps the ownership, and they are good for as long as it
  // lives.
  TShellWidgets widgets;
  widgets.TVSegments = TVSegments;
  widgets.TbSegments = TbSegments;
  widgets.LbStatus = LbStatus;
  widgets.Dkp_Preview = Dkp_Preview;
  widgets.DsVideoWindow = DsVideoWindow;
  widgets.SlPreview = SlPreview;
  widgets.LbpreviewDetails = LbpreviewDetails;
  widgets.ActConvert = ActConvert;
  widgets.ActRemoveSegment = ActRemoveSegment;
  widgets.ActUp = ActUp;
  widgets.ActDown = ActDown;
  widgets.ActSettings = ActSettings;
  widgets.MnuPriority = MnuPriority;
  return widgets;
}

// ---------------------------------------------------------------------------------------------
// First activation

void TFrm_MovranaMain::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  if (m_converting) QApplication::beep();
  // Queued so that it runs from the event loop after the show has been handled. m_activationQueued
  // stops a second show before the timer fires, m_activated stops later ones.
  if (!m_activated && !m_activationQueued) {
    m_activationQueued = true;
    QTimer::singleShot(0, this, [this] { AppEvtActivate(); });
  }
}

// The second half of the start, run once. The language comes first so that later messages can be
// translated, the codecs come before the engine and the converter, and the file filters come
// before the files of the command line. If the codecs fail the rest is skipped and the window
// closes.
void TFrm_MovranaMain::AppEvtActivate() {
  if (m_activated) return;
  m_activated = true;
  Lng_LangId->Startup(m_arguments);

  if (m_services.RemoteControl) {
    std::string why;
    // A failed registration is only noted as information, since the program works without remote
    // control. The command handlers are set on success alone; session lock tracking is tried
    // either way.
    if (m_services.RemoteControl->Register(why)) {
      m_services.RemoteControl->OnCommand = [this](int command) { AppEvtMessage(command); };
      m_services.RemoteControl->OnCommandLine = [this](const std::vector<std::string>& arguments) {
        AppInstancesCmdLineReceived(arguments);
      };
    } else {
      m_log->AddInfo(Format("Remote control is off: %s", why));
    }
    m_services.RemoteControl->OnSessionLock = [this](bool locked) { SessionLockChanged(locked); };
    if (!m_services.RemoteControl->RegisterSessionNotifications(why))
      m_log->AddInfo(Format("Session lock tracking is off: %s", why));
  }
  m_ph.SetActive(true);
  // Without an error text there is nothing to tell, so the failure stays silent.
  if (!m_ph.Active() && !m_ph.LastError().empty()) WarnJobStateNotRecorded();
  WriteJobState("Completion_Status", "idle");

  m_log->LogSystemInfo();
  QString hint = QString::fromStdString(Format(Translate("Log file is located in \"%s\""), m_log->LogFileName));
  MnushowLog->setToolTip(hint);
  MnushowLog->setStatusTip(hint);

  ApplyTheme(m_settings->Gen_Theme);
  if (m_services.Preview) m_services.Preview->ShowLogo();

  if (m_services.CodecLibraries) {
    // The two texts serve different readers: loaderText goes into the log, systemError into the
    // message box.
    std::string loaderText;
    std::string systemError;
    bool loaded = false;
    // An exception leaves loaded at false, so that a throw and a refusal both end in the message
    // and the close below.
    try {
      loaded = m_services.CodecLibraries->Load(loaderText, systemError);
      if (!loaded) m_log->AddErrorFmt("CODEC DLL failed to load - %s", loaderText);
    } catch (const std::exception& error) {
      m_log->AddError("Exception when loading Engine");
      m_log->LogException(error);
    }
    if (!loaded) {
      if (m_services.Prompts)
        m_services.Prompts->Show(this, "Movrana",
                                 Format(Translate("Critical: Engine failed to load (%s)- cannot continue"), systemError),
                                 IUserPrompts::TIcon::Error);
      // Queued so that activation has returned before the window closes, and confirmed so that no
      // question is asked.
      QTimer::singleShot(0, this, [this] { CloseConfirmed(); });
      return;
    }
    // The destructor unloads the libraries only when this is set.
    m_codecsLoaded = true;
    m_services.CodecLibraries->RegisterAll();
  }

  if (m_services.CreateEngineClient) {
    m_engine = m_services.CreateEngineClient();
    if (m_engine) m_engine->SetLog(m_log->AsLogEvent());
  }
  if (m_services.CreateConversionDriver) {
    m_converter = m_services.CreateConversionDriver();
    if (m_converter) {
      m_converter->OnLog = m_log->AsLogEvent();
      // The converter's messages are looked up in the engine's own text store, not in the main
      // window's, and are replaced in place.
      m_converter->OnTranslate = [this](std::string& text) { text = TsEngine->Store.Translate(text); };
      m_converter->OnStart = [this] { ConverterStarted(); };
      m_converter->OnFinish = [this] { ConversionCompleted(); };
      // Progress and status come from the converter's worker: shown on this thread.
      m_converter->OnProgress = [this](int64_t done, int64_t total) {
        int32_t value = conversionjob::ProgressValue(done, total);
        // Queued, so the worker does not wait for the window. Only the finished number crosses the
        // threads, and with the window as context a call still waiting is dropped when the window
        // is destroyed.
        QMetaObject::invokeMethod(this, [this, value] { ProgressMessage(value); }, Qt::QueuedConnection);
      };
      m_converter->OnStatus = [this](const std::string& text) {
        QString shown = QString::fromStdString(text);
        // A frame counter queued before the end does not overwrite how the conversion ended.
        QMetaObject::invokeMethod(
            this, [this, shown] { if (m_converting) statusBar()->showMessage(shown); }, Qt::QueuedConnection);
      };
      m_converter->OnTitleStarted = [this](int index, const std::string& firstFile, int64_t minRate, int64_t rate,
                                           int64_t maxRate) { ConverterTitleStarted(index, firstFile, minRate, rate, maxRate); };
      // Comes after the window's own handlers are set, so that the preview receives a converter
      // that is already wired.
      if (m_services.Preview) m_services.Preview->AttachConverter(*m_converter);
    }
  }
  if (m_services.ProjectFiles) {
    m_services.ProjectFiles->SetupFileFilters();
    m_services.ProjectFiles->ClearTree();
  }

  // Close to the end, because it may add files and start a job at once, which needs the converter,
  // the engine and the file filters.
  ApplyCommandLine();

  if (m_settings->Gen_CheckForUpdate && m_services.UpdateCheck) m_services.UpdateCheck->StartUnattended();
}

namespace {

// Components whose texts come from the program, never from a language pack.
std::vector<std::string> ExcludedFromTranslation() {
  std::vector<std::string> excluded = {
      "Frm_AddChapter.sp_chap_position", "Frm_AddChapter.TW_AddChapter", "Frm_AudioDelay.TW_AddChapter",
      "Frm_CheckMedia.dvd_writers_list", "Frm_CheckMedia.LbTitle", "Frm_CheckMedia.Tb_dvd_writers",
      "Frm_CheckMedia.Tb_Volume_Name", "Frm_CheckMedia.Tw_CheckMedia", "Frm_MovieDuration.Lb_Movie_Name",
      "Frm_MovieDuration.sp_duration", "Frm_Options.cb_aud_language", "Frm_Options.cb_stt_language",
      "Frm_Options.dvd_writers_list", "Frm_Options.Menu_Entries_Per_Pages", "Frm_Options.sp_chap_duration",
      "Frm_Options.sp_min_chap_duration", "Frm_Options.stt_font_name", "Frm_Options.stt_font_size",
      "Frm_Options.tb_aud_format", "Frm_Options.tb_aud_language", "Frm_Options.tb_max_bitrate",
      "Frm_Options.tb_menu_def_title", "Frm_Options.tb_min_bitrate", "Frm_Options.tb_stt_font",
      "Frm_Options.CbTargetSize", "Frm_SearchUpdate.lb_searchupdatetitle", "Frm_SearchUpdate.Tw_SearchUpdate",
      "Frm_TimeEdit.Lb_TimeEditLabel", "Frm_TimeEdit.sp_chap_position",
      // The installed fonts, a list of this machine's names.
      "frmFont.CbFontName"};
  // These names are listed without their form, which the loop puts in front: "ActUp" becomes
  // "Frm_MovranaMain.ActUp", the spelling TranslateExcludedActions asks IsExcluded about.
  for (const char* name :
       {"ActAbout", "ActAddChapter", "ActAddSegment", "ActAddStt", "ActBurnDvd", "ActConvert", "ActDown",
        "ActEditStt", "ActLoadProject", "ActPause", "ActRemoveChapter", "ActRemoveSegment", "ActRemoveStt",
        "ActSaveProject", "ActSetAudio", "ActSetAuthoring", "ActSetBurning", "ActSetChapters", "ActSetEncoding",
        "ActSetGeneral", "ActSetLanguage", "ActSetSubtitles", "ActSettings", "ActSetTvFormat", "ActToggleExpand",
        "ActUp", "LbAspectRatio", "LbAutoAspectRatio", "LbDuration", "lbInputFiletype", "LBNumberOfSegments",
        "LbpreviewDetails", "LbStatus", "LbStreamCount", "lbStreams", "LbTotalDuration", "tbConvert", "TBXToolbar1",
        "LbSummary"})
    excluded.push_back(std::string("Frm_MovranaMain.") + name);
  return excluded;
}

// Gives the dialog classes one common function type for the list below. It fits a form whose
// constructor takes just the parent; TFrm_SearchUpdate has another argument in front and gets its
// own lambda.
template <typename TForm>
std::unique_ptr<QWidget> MakeForm(QWidget* parent) {
  return std::make_unique<TForm>(parent);
}

// The dialogs made only when they are used, so that the English pack holds their texts too.
std::vector<std::function<std::unique_ptr<QWidget>(QWidget*)>> OnDemandForms() {
  return {MakeForm<TFrm_About>, MakeForm<TFrm_AddChapter>, MakeForm<TFrm_CheckMedia>, MakeForm<TfrmFont>,
          MakeForm<TFrm_MovieDuration>, MakeForm<TFrm_SelectLang>, [](QWidget* parent) -> std::unique_ptr<QWidget> {
            return std::make_unique<TFrm_SearchUpdate>(nullptr, parent);
          }};
}

}  // namespace

// "Default" stands first and is no style key: ApplyTheme takes it as the style the program started
// with. The other names are the keys of the styles Qt can create here.
std::vector<std::string> TFrm_MovranaMain::ThemeNames() {
  std::vector<std::string> names = {"Default"};
  for (const QString& key : QStyleFactory::keys()) names.push_back(key.toStdString());
  return names;
}

void TFrm_MovranaMain::BuildLanguage(const TStartup& startup) {
  m_arguments = startup.Arguments;
  Ts = new TTextStorageComponent(this, "Ts", MainWindowTexts());
  TsEngine = new TTextStorageComponent(this, "TsEngine", EngineTexts());
  // A translator handed in by the caller is kept. The one made here reads Ts, which as a child of
  // the window is deleted after m_services, so the store outlives its reader.
  if (!m_services.Translator) m_services.Translator = std::make_unique<TTextStoreTranslator>(Ts->Store);
  Lng_LangId = new TLangList(this, startup.ProgramFolder);
  Lng_LangId->ExcludedComps = ExcludedFromTranslation();
  Lng_LangId->OnDemandForms = OnDemandForms();
  Lng_LangId->SetMainWindow(this);
  // The handlers are set here, but the language itself starts in AppEvtActivate, which passes the
  // saved arguments to Startup.
  Lng_LangId->AfterLanguageSwitch = [this] { Lng_LangIdAfterLanguageSwitch(); };
  Lng_LangId->OnSwitchWarning = [this](const std::string& message) { m_log->AddWarning(message); };
  Lng_LangId->OnSwitchError = [this](const std::string& message) {
    m_log->AddError(message);
    if (m_services.Prompts) m_services.Prompts->Show(this, "Movrana", message, IUserPrompts::TIcon::Error);
  };
}

void TFrm_MovranaMain::BuildOptionsDialog() {
  // Taken before a theme is applied, since ApplyTheme needs this name to get back to the default
  // style.
  m_defaultStyle = QApplication::style()->name();
  TFrm_Options::THost host;
  // Borrowed, and nullptr when the shell has no prompts.
  host.Prompts = m_services.Prompts.get();
  host.Languages = Lng_LangId;
  host.ThemeNames = [] { return ThemeNames(); };
  host.CurrentTheme = [this] { return m_theme.empty() ? std::string("Default") : m_theme; };
  host.ApplyTheme = [this](const std::string& theme) { ApplyTheme(theme); };
  Frm_Options = new TFrm_Options(this, std::move(host));
  Frm_Options->SaveSettings = [this] { return SaveSettingsReporting(); };
  // Another implementation of the project files makes the cast give nullptr and is left alone, and
  // a handler that is already set is not replaced.
  if (auto* actions = dynamic_cast<TProjectActions*>(m_services.ProjectFiles.get()); actions && !actions->OpenOptions)
    actions->OpenOptions = [this](int page) { OpenOptions(page); };
}

void TFrm_MovranaMain::OpenOptions(int page) {
  // The menu storage belongs to the open project files. Without them the dialog gets nullptr.
  TMenuStorage* menu = m_services.ProjectFiles && m_services.ProjectFiles->Files()
                           ? &m_services.ProjectFiles->Files()->Menu()
                           : nullptr;
  Frm_Options->Execute(*m_settings, m_engine.get(), page, menu);
}

void TFrm_MovranaMain::Lng_LangIdAfterLanguageSwitch() {
  // This handler is installed before the settings and the options dialog exist, so both are tested
  // here.
  if (m_settings) m_settings->Menu_Default_title = Translate(m_settings->Menu_Default_title);
  if (m_services.ProjectFiles) {
    m_services.ProjectFiles->SetupFileFilters();
    m_services.ProjectFiles->UpdateActions();
    m_services.ProjectFiles->LanguageSwitched();
  }
  TranslateExcludedActions();
  if (Frm_Options) Frm_Options->LanguageSwitched();
  auto tr = [this](const char* text) { return QString::fromStdString(Translate(text)); };
  m_log->Model()->SetHeaders({tr("When"), tr("Description")},
                             {tr("Time when the log entry has been added - most recent first"),
                              tr("Short description of the logged event")});
  const std::pair<TLogText, const char*> logTexts[] = {
      {TLogText::Misc, "misc"},
      {TLogText::Info, "info"},
      {TLogText::Warning, "warning"},
      {TLogText::Error, "error"},
      {TLogText::Critical, "critical"},
      {TLogText::SessionStarted, "********** Report session started **********"},
      {TLogText::SessionClosed, "********** Report session closed ***********"}};
  // The log's fixed words are replaced as well, so entries written from now on use the new
  // language.
  for (const auto& [which, text] : logTexts) SetLogText(which, Translate(text));
  // Needed after the switch because the Convert caption and the phase word depend on the running
  // phase, and TranslateExcludedActions leaves ActConvert out.
  UpdatePhaseUI();
  BtConvert->update();
}

void TFrm_MovranaMain::TranslateExcludedActions() {
  // The packs leave these actions alone; their captions and hints come from the text store, looked
  // up by the texts they were made with.
  for (QAction* action : findChildren<QAction*>()) {
    if (action == ActConvert || action->objectName().isEmpty()) continue;
    if (!Lng_LangId->Active().IsExcluded("Frm_MovranaMain." + action->objectName().toStdString())) continue;
    // The first pass keeps the texts the action was made with. Later switches look up those and
    // not the last translation: "Add" stays the key whatever the button shows.
    if (!action->property("DesignText").isValid()) {
      action->setProperty("DesignText", action->text());
      // Qt answers toolTip with the caption when no hint was set. Such a hint is stored as empty,
      // so that the tool tip goes on following the translated caption.
      action->setProperty("DesignHint", action->toolTip() != QString(action->text()).remove('&') ? action->toolTip() : QString());
    }
    action->setText(QString::fromStdString(Translate(action->property("DesignText").toString().toStdString())));
    const QString hint = action->property("DesignHint").toString();
    if (!hint.isEmpty()) action->setToolTip(QString::fromStdString(Translate(hint.toStdString())));
  }
}

void TFrm_MovranaMain::ApplyTheme(const std::string& theme) {
  if (theme.empty()) return;
  if (strcasecmp(theme.c_str(), "Default") == 0) {
    // The start style is set again only when another theme had replaced it. Choosing "Default"
    // first thing leaves the style untouched.
    if (!m_theme.empty() && strcasecmp(m_theme.c_str(), "Default") != 0) {
      QApplication::setStyle(QStyleFactory::create(m_defaultStyle));
    }
    m_theme = "Default";
    return;
  }
  // The name is matched without regard to case, and the style's own spelling is stored: "fusion"
  // becomes "Fusion". A name that matches no style changes nothing, and m_theme keeps its value.
  for (const QString& key : QStyleFactory::keys()) {
    if (key.compare(QString::fromStdString(theme), Qt::CaseInsensitive) == 0) {
      QApplication::setStyle(QStyleFactory::create(key));
      m_theme = key.toStdString();
      return;
    }
  }
}

void TFrm_MovranaMain::ApplyCommandLine() {
  // The sources of file names exclude one another: -file wins over -fl, and plain names count only
  // when neither is given.
  const TCmdLine& cmd = *m_cmdLine;
  if (cmd.HasOption("co") && m_services.UpdateCheck) m_services.UpdateCheck->WriteControlFile();
  // Names are made whole here: the project keeps them, and may be loaded from another folder.
  auto whole = [](const std::string& name) {
    std::error_code error;
    // Run in /data, "clips/../a.avi" becomes "/data/a.avi". An empty name stays empty rather than
    // turning into the current folder.
    return name.empty() ? name : std::filesystem::absolute(name, error).lexically_normal().string();
  };
  if (cmd.HasOption("file")) {
    m_pending.push_back(whole(cmd.OptionValue("file")));
  } else if (cmd.HasOption("fl")) {
    std::vector<std::string> names;
    std::string error;
    if (remotecontrol::ReadFileList(cmd.OptionValue("fl"), names, error))
      for (const auto& name : names) m_pending.push_back(whole(name));
    else
      m_log->AddError(error);
  } else {
    // Plain entries count when they name a regular file; other words are passed over without a
    // message.
    for (const auto& entry : cmd.Entries()) {
      std::error_code error;
      if (std::filesystem::is_regular_file(entry, error)) m_pending.push_back(whole(entry));
    }
  }
  std::string autoValue = cmd.OptionValue("auto");
  // Case does not matter for the value. The unsigned char keeps toupper defined for bytes above
  // 127.
  std::transform(autoValue.begin(), autoValue.end(), autoValue.begin(), [](unsigned char c) { return std::toupper(c); });
  m_autoStart = cmd.HasOption("auto") && autoValue == "TRUE";
  // The add run clears the auto flag before it starts the job: remember that nobody is watching.
  m_unattended = m_autoStart || cmd.HasOption("close") || cmd.HasOption("shutdown");
  if (cmd.HasOption("burnwait")) {
    const std::string value = cmd.OptionValue("burnwait");
    int seconds = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    // At most a week: the dialog's timer counts milliseconds in an int.
    constexpr int kLongestBurnWait = 7 * 24 * 3600;
    // The whole value has to be a number: "90" is taken, while "90s", "" and "0" are refused. The
    // limit of 604800 seconds is 604800000 milliseconds, which fits an int.
    if (error == std::errc() && end == value.data() + value.size() && seconds > 0 && seconds <= kLongestBurnWait)
      m_burnWaitLimit = seconds;
    else
      m_log->AddError(Format("-burnwait needs a number of seconds above 0, not \"%s\"; the burn waits for a medium", value));
  }
  if (m_pending.empty()) {
    // With -auto and no names, the program takes the same path as the Add action.
    if (m_autoStart && m_services.ProjectFiles) m_services.ProjectFiles->AddVideoFile();
  } else if (m_services.ProjectFiles) {
    m_services.ProjectFiles->AddPendingFiles(m_pending, m_autoStart);
  }
  // These are just check marks. FinishJob reads them when the job ends, so the user can still
  // change the choice while it runs.
  ActShutDown->setChecked(cmd.HasOption("shutdown"));
  ActCloseOnTerminate->setChecked(cmd.HasOption("close"));
}

// ---------------------------------------------------------------------------------------------
// Job state and the close protocol

void TFrm_MovranaMain::SetConverting(bool on) {
  m_converting = on;
  UpdatePhaseUI();
}

void TFrm_MovranaMain::SetBurning(bool on) {
  m_burning = on;
  // Burning follows converting in a single step, so that the controls do not pass through an idle
  // state between the two.
  if (on) m_converting = false;
  UpdatePhaseUI();
}

void TFrm_MovranaMain::SetCopying(bool on) {
  m_copying = on;
  UpdatePhaseUI();
}

// Works from the phase flags rather than from the controls' last state, so it can be repeated
// whenever something else changed, as after a language switch.
void TFrm_MovranaMain::UpdatePhaseUI() {
  bool busy = m_copying || m_converting || m_burning;
  ActConvert->setText(QString::fromStdString(Translate(busy ? "Cancel" : "Convert")));
  ActConvert->setIcon(QIcon(QPixmap::fromImage(TConvertButton::Image(busy ? 1 : 0))));
  BtConvert->SetBusyImage(busy ? 1 : 0);
  Pgb_progress->setVisible(busy);
  LbStatus->setVisible(busy);
  // Copying and converting can overlap; copying then names the phase, and the priority menu stays
  // off as well.
  const char* phase = m_copying ? "Copying original files" : m_converting ? "Converting" : m_burning ? "Burning" : "";
  m_phaseWord = *phase != '\0' ? Translate(phase) : std::string();
  ETRDisplay();
  MnuPriority->setEnabled(m_converting && !m_copying);
  ActPause->setEnabled(m_converting);
  ActAddSegment->setEnabled(!m_converting);
  ActBurnDvd->setEnabled(!m_burning && !m_converting);
  // Between the burn dialog's OK and the engine's start nothing can be cancelled or started.
  ActConvert->setEnabled(!m_burnStarting);
  if (m_services.ProjectFiles) m_services.ProjectFiles->UpdateActions();
  if (!busy) setWindowTitle("Movrana");
}

void TFrm_MovranaMain::ETRDisplay() {
  // With no estimate yet the line is the phase word alone, and with no phase running it is empty.
  const std::string remaining = m_etr.FormatRemaining();
  const std::string line =
      remaining.empty() || m_phaseWord.empty() ? m_phaseWord : Format(Translate("%s, %s remaining"), m_phaseWord, remaining);
  LbStatus->setText(QString::fromStdString(line));
}

void TFrm_MovranaMain::RestartEtr() {
  // Stopped and started afresh, so that the new estimate does not build on the previous phase's
  // progress.
  m_etr.Stop();
  m_etr.SetMin(0);
  m_etr.SetMax(65535);
  m_etr.Start();
}

void TFrm_MovranaMain::SessionLockChanged(bool locked) {
  // A repeated notice of the same state goes no further, so the preview hears about changes only.
  if (locked == m_sessionLocked) return;
  m_sessionLocked = locked;
  if (m_services.Preview) m_services.Preview->SetSessionLocked(locked);
}

// A finished job powers the computer off, closes the window or shows a message, tried in that
// order. With both marks set, the shutdown decides.
void TFrm_MovranaMain::FinishJob() {
  // Released first, so that the folder is not held while a message box waits for the user.
  m_dvdFolderLock.Release();
  if (ActShutDown->isChecked()) {
    // This text is reported when there is no power service at all; otherwise PowerOff can put its
    // own reason here.
    std::string why = "no power control";
    if (!m_services.Power || !m_services.Power->PowerOff(why))
      m_log->AddWarning(Format("Power-off refused (%s); the window closes instead", why));
    close();
  } else if (ActCloseOnTerminate->isChecked()) {
    // Worked out before the close: a missing converter counts as a failure, and so do a failed
    // burn and a "failed" state after a successful conversion.
    m_closedOnFailedJob = !(m_converter && m_converter->Success()) || m_burnFailed || m_completionStatus == "failed";
    close();
  } else if (!m_closing && !m_exiting && !m_userCancelled && m_services.Prompts) {
    // While the window closes, or after the user's own cancel, the job's end needs no acknowledgement.
    if (m_completionStatus == "failed")
      m_services.Prompts->Show(this, "Movrana", Translate("The job did not complete: see the log."),
                               IUserPrompts::TIcon::Warning);
    else
      m_services.Prompts->Show(this, "Movrana", Translate("Operation complete."), IUserPrompts::TIcon::Information);
  }
  // The flag belongs to this one job. Left set, it would keep the next job's end message from
  // appearing.
  m_userCancelled = false;
}

bool TFrm_MovranaMain::ConfirmCancel() {
  const char* question = nullptr;
  if (m_converting) question = "Conversion in progress, do you want to cancel it?";
  else if (m_burning) question = "Burning in progress, do you want to cancel it?";
  else if (m_copying) question = "Copying in progress, do you want to cancel it?";
  // True without asking when nothing runs, when the close is already confirmed, or when there is
  // nobody to ask.
  if (question == nullptr || m_closeConfirmed || !m_services.Prompts) return true;
  // Events go on while the question is open, so the job can end meanwhile. The flag also tells
  // CloseConfirmed that there is a question to close.
  m_askingCancel = true;
  const bool yes = m_services.Prompts->AskYesNo(this, "Movrana", Translate(question), IUserPrompts::TIcon::Warning);
  m_askingCancel = false;
  if (m_conversionEndAfterQuestion) {
    // The conversion ended while the question was open: nothing was cancelled; its end follows now.
    m_conversionEndAfterQuestion = false;
    // Queued so that the caller deals with the answer first. It is false even after a yes, so that
    // the caller does not abort a converter that has already ended.
    QTimer::singleShot(0, this, [this] { ConversionCompleted(); });
    return false;
  }
  if (m_finishAfterQuestion) {
    // The job ended while the question was open: nothing is left to cancel, and its end follows now.
    m_finishAfterQuestion = false;
    QTimer::singleShot(0, this, [this] { FinishJob(); });
    // True lets a waiting close go on. ActConvertExecute looks at the phase flags again, so it
    // does not cancel anything here.
    return true;
  }
  // A question that CloseConfirmed closed counts as a yes, whatever the prompt returned.
  return yes || m_closeConfirmed;
}

void TFrm_MovranaMain::UncheckFinishActions() {
  // A cancelled job must neither power the computer off nor close the window when it ends.
  ActShutDown->setChecked(false);
  ActCloseOnTerminate->setChecked(false);
}

// Used when the window closes. Unlike a cancel by the Convert action, it returns from a running
// conversion only after that has ended, because the window is about to go.
void TFrm_MovranaMain::CancelRunningPhase() {
  if (!m_copying && !m_converting && !m_burning) return;
  UncheckFinishActions();
  if (m_copying) {
    if (m_services.Copier) m_services.Copier->Stop();
  } else if (m_converting) {
    // A person's close is a cancel, and the job's end says so.
    m_userCancelled = true;
    ActPause->setChecked(false);
    // Without a converter no finish event will come, and the loop below would never end.
    if (!m_converter) {
      m_converting = false;
      return;
    }
    m_converter->Abort();
    // The finish event is delivered on this thread, so keep the event loop turning.
    while (m_converting) {
      QThread::msleep(5);
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
  } else if (m_burning) {
    // A close abandons the burn, whereas the Convert action asks the engine to abort and keeps the
    // window open to follow it.
    if (m_engine) AbandonBurn();
  }
}

void TFrm_MovranaMain::WriteJobState(const std::string& name, const std::string& value) {
  // Kept in memory even when the state cannot be recorded, since FinishJob chooses its message by
  // it.
  if (name == "Completion_Status") m_completionStatus = value;
  if (m_ph.WriteString(name, value) || m_ph.LastError().empty()) return;
  WarnJobStateNotRecorded();
}

void TFrm_MovranaMain::WarnJobStateNotRecorded() {
  // One warning is enough: the state is written repeatedly, and a store that refuses once would
  // fill the log.
  if (m_jobStateWarned) return;
  m_jobStateWarned = true;
  m_log->AddWarning(Format("The job state cannot be recorded: %s", m_ph.LastError()));
}

// One action both starts and cancels: with no phase running it begins a job, otherwise it asks and
// stops the current phase.
void TFrm_MovranaMain::ActConvertExecute() {
  if (!m_copying && !m_converting && !m_burning) {
    StartNewJob();
    return;
  }
  {
    if (!ConfirmCancel()) return;
    // The job may have ended while the question was open: then nothing was cancelled.
    if (!m_copying && !m_converting && !m_burning) return;
    // Keeps FinishJob from showing a message for an end the user asked for.
    m_userCancelled = true;
    if (m_converting && m_converter) {
      ActPause->setChecked(false);
      // Does not wait as CancelRunningPhase does: the window stays open, and the finish event
      // arrives later through the event loop.
      m_converter->Abort();
      statusBar()->clearMessage();
      m_log->AddInfo("User cancellation requested");
      UncheckFinishActions();
    } else if (m_copying) {
      // Unchecked before Stop, so that a job end reached from within it finds neither mark set.
      UncheckFinishActions();
      if (m_services.Copier) m_services.Copier->Stop();
    } else if (m_burning) {
      UncheckFinishActions();
      statusBar()->showMessage(QString::fromStdString(Translate("Aborting burn sequence...")));
      if (m_engine) m_engine->AbortWrite();
    }
  }
}

// Showing and hiding panels, pausing and closing take the same paths as the user's own actions.
// RC_CLOSE may therefore ask about a running job, while RC_EXIT does not.
void TFrm_MovranaMain::AppEvtMessage(int command) {
  using namespace remotecontrol;
  switch (command) {
    case RC_SHOW_PREVIEW: Dkp_Preview->show(); break;
    case RC_HIDE_PREVIEW: Dkp_Preview->hide(); break;
    case RC_SHOW_INFO: Dkp_Info->show(); break;
    case RC_HIDE_INFO: Dkp_Info->hide(); break;
    case RC_SHOW_LOG: Dkp_Log->show(); break;
    case RC_HIDE_LOG: Dkp_Log->hide(); break;
    case RC_PAUSE: SetPaused(true); break;
    case RC_RESUME: SetPaused(false); break;
    case RC_CLOSE: close(); break;
    case RC_EXIT:
      // Ends without the close query and without saving placement; the running phase is not
      // cancelled, but those who follow it learn that it will not end.
      m_log->AddInfo("Exit requested by another program");
      // Set before the rest, so that a job end arriving from now on does not open a message box.
      m_exiting = true;
      RecordPhaseAbandoned();
      DetachConverter();
      QCoreApplication::exit(0);
      break;
    default: break;
  }
}

void TFrm_MovranaMain::AppInstancesCmdLineReceived(const std::vector<std::string>& arguments) {
  if (m_converting) {
    m_log->AddInfo("A command line from another start was dropped: a conversion is running");
    return;
  }
  std::string error;
  std::vector<std::string> files = remotecontrol::FilesOfForwardedCommandLine(TCmdLine(arguments).Entries(), error);
  if (!error.empty()) m_log->AddError(error);
  if (files.empty()) return;
  // Added behind files that may still be waiting from an earlier command line, so that none of
  // those are lost.
  m_pending.insert(m_pending.end(), files.begin(), files.end());
  // While a job is being prepared the files wait for it to end.
  if (m_preparing) return;
  if (m_services.ProjectFiles) m_services.ProjectFiles->AddPendingFiles(m_pending, m_autoStart);
}

void TFrm_MovranaMain::BroadcastJobState(int32_t code, int32_t value) {
  // Without remote control there is nobody to tell, and the state is dropped.
  if (m_services.RemoteControl) m_services.RemoteControl->Broadcast(code, value);
}

// Closes without asking, for callers where the decision has already been made. ConfirmCancel sees
// the flag and answers true.
void TFrm_MovranaMain::CloseConfirmed() {
  m_closeConfirmed = true;
  if (m_askingCancel && m_services.Prompts) {
    // The open question answers itself; a close that waits on it then goes on.
    m_services.Prompts->CloseQuestion();
    // Queued because ConfirmCancel has to return from its question first. If the question came
    // from a close, that close goes on and this one is ignored; if it came from the Convert
    // action, this one closes the window.
    QTimer::singleShot(0, this, [this] { close(); });
    return;
  }
  close();
}

void TFrm_MovranaMain::closeEvent(QCloseEvent* event) {
  if (m_closing) {
    // A second close while the first one waits for the running phase to end.
    event->ignore();
    return;
  }
  // Set before the question, because a second close can arrive while it is open. It also stops
  // PanelVisibilityChanged from storing the panels' hiding as the user's choice.
  m_closing = true;
  if (!ConfirmCancel()) {
    // The window stays, so both flags go back; otherwise later closes would be ignored or would
    // skip the question.
    m_closing = false;
    m_closeConfirmed = false;
    event->ignore();
    return;
  }
  // Comes before the placement is saved and the close accepted, so that a running conversion has
  // ended while the window is still whole.
  CancelRunningPhase();
  // A burn dialog waiting for a medium ends with the window.
  if (m_burnDialogOpen && m_services.BurnDialog) m_services.BurnDialog->Cancel();
  FormClose();
  event->accept();
}

void TFrm_MovranaMain::FormClose() {
  // Ends the lock notices first, since a closed window has no preview to adapt to them.
  if (m_services.RemoteControl) m_services.RemoteControl->UnregisterSessionNotifications();
  SavePlacement();
}

void TFrm_MovranaMain::MnushowLogClick() { ShellOpen(m_log->LogFileName); }

// Turns a failed save into a log entry, a message and the answer false. The options dialog calls
// this as its SaveSettings handler, so the exception must not travel on through Qt's event
// handling.
bool TFrm_MovranaMain::SaveSettingsReporting() {
  try {
    m_settings->Save();
    return true;
  } catch (const std::exception& error) {
    m_log->AddError(error.what());
    if (m_services.Prompts) m_services.Prompts->Show(this, "Movrana", error.what(), IUserPrompts::TIcon::Error);
    return false;
  }
}
