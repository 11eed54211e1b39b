#pragma once
// What the main window calls on parts of the program that live in their own modules: the codec
// libraries, the engine client, the conversion driver, the original-files copier, the preview, the
// update check, remote control, translation, power-off and the user's answers to message boxes.
// Each is a small interface; a missing one (nullptr) is simply not called. The window's parts that
// need the window in turn (the project actions, the preview host) reach it through IShellWindow.

#include "Common/U_LogConsts.h"
#include "app/project/U_VTHelper.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class QWidget;
struct AVFrame;

// The codec libraries: loaded at the first activation, unloaded when the main window goes.
class ICodecLibraries {
public:
  virtual ~ICodecLibraries() = default;
  // False when they cannot be used; `loaderText` then says why and `systemError` holds the system's
  // error text for the first library that failed (empty when there is none).
  virtual bool Load(std::string& loaderText, std::string& systemError) = 0;
  // Initialises the libraries and registers their formats and the extra decoders.
  virtual void RegisterAll() = 0;
  virtual void Unload() = 0;
};

// Links the codec libraries were built against; fails when the run-time major versions differ.
std::unique_ptr<ICodecLibraries> CreateLinkedCodecLibraries();

class TBurningEngine;

// What the burn dialog presets and gives back.
struct TBurnChoices {
  bool DeleteFolder = false;
  bool DontEject = false;
  std::string VolumeName;
  // In: seconds to wait for a writable medium before giving up; 0 waits until the user decides.
  int WaitLimitSeconds = 0;
  // Out: what was missing when the wait was given up (no writer, no medium, ...); empty otherwise.
  std::string NotStarted;
};

// The burn dialog: the writer, the speed and the volume name, once a medium that fits is in the drive.
// True when the burn is to start; `choices` come in preset and go out as chosen.
class IBurnDialog {
public:
  virtual ~IBurnDialog() = default;
  virtual bool Execute(QWidget* parent, TBurningEngine* engine, char writerLetter, int64_t sectors,
                       const std::string& speed, TBurnChoices& choices) = 0;
  // Ends an open dialog as if it were cancelled (the program is closing).
  virtual void Cancel() {}
};

// Starts the burn at once on the writer of the given letter (or the engine's current one), asking
// nobody: for tests of the job around the burn.
std::unique_ptr<IBurnDialog> CreateImmediateBurnStart();

class TVideo_segments_collection;

// What a new job takes from the settings besides the titles.
struct TConversionJobSettings {
  std::string VideoFolder;      // the DVD folder's "VIDEO_TS" folder
  int64_t CapacityBytes = 0;    // the target size
  uint8_t VideoStandard = 0;    // 0 automatic, 1 PAL, 2 NTSC
  uint8_t TvScreen = 0;         // 0 automatic, 1 4:3, 2 16:9
  int Priority = 3;             // 0..6
  int32_t VideoQMin = 2;
  bool EngineLog = false;
  TMenuStorage Menu;             // the project's menu: whether there is one, its look and playback
  bool AddOriginals = false;    // room is kept for the original files
  // Called while the titles are handed over: before each title's first source file is opened, and
  // once the sizes of the job are known (returns whether the originals are still added).
  std::function<void(const std::string& sourceFile)> OnPreparing;
  std::function<bool(int64_t capacity, int64_t audio, int64_t availableVideo, int64_t sources)> OnSizesKnown;
};

// The conversion driver as the main window uses it. OnStart and OnFinish arrive on the main thread;
// OnProgress and OnStatus may arrive on the driver's worker.
class IConversionDriver {
public:
  virtual ~IConversionDriver() = default;
  // Fills the converter from the project's titles and starts it; false with `error` set when the
  // job cannot start.
  virtual bool StartJob(const TVideo_segments_collection& /*titles*/, const TConversionJobSettings& /*settings*/,
                        std::string& error) {
    error = "No converter is available";
    return false;
  }
  virtual void Abort() = 0;
  virtual void SetPaused(bool paused) = 0;
  virtual bool Paused() const = 0;
  // Whether the job that just finished succeeded.
  virtual bool Success() const = 0;
  // Bytes of the job's source files and the job's target size (until Reset).
  virtual int64_t SourceSize() const { return 0; }
  virtual int64_t Capacity() const { return 0; }
  virtual void Reset() = 0;
  // The worker's priority, 0 (idle) to 6 (time critical); may be changed while converting.
  virtual void SetPriority(int /*priority*/) {}
  virtual int Priority() const { return 3; }
  // Set by StartJob when a title's source file could not be opened (the error names the file).
  bool PreparationFailed = false;
  std::function<void()> OnStart;
  std::function<void()> OnFinish;
  std::function<void(int64_t done, int64_t total)> OnProgress;
  std::function<void(const std::string& text)> OnStatus;
  // A title set begins (worker): its number (0 = the menu), its first source file and the video
  // rates chosen for it, in bit/s.
  std::function<void(int index, const std::string& firstFile, int64_t minRate, int64_t rate, int64_t maxRate)>
      OnTitleStarted;
  // Whether the worker hands out the pictures it encodes (the preview panel is shown); may be
  // changed while converting.
  virtual void SetPreview(bool /*on*/) {}
  // On the worker: the size, display aspect and rate of a title set's pictures, then each picture
  // (planar YUV 4:2:0 of that size) as it is encoded, while the preview is on.
  std::function<void(int width, int height, int aspectX, int aspectY, int rate)> OnVideoSize;
  std::function<void(const AVFrame* picture)> OnPreviewFrame;
  TLogEvent OnLog;
  // Translates the driver's own texts (worker thread; only reads a text store).
  std::function<void(std::string& text)> OnTranslate;
};

class TFileEntry;

// Copies the original files next to the DVD folder on a thread of its own and measures folders. The
// events arrive on the main thread: OnStart inside StartCopy, OnProgress (0..65535 and the file being
// copied) ten times a second, OnDone once the copy thread has ended, also after Stop.
class IOriginalsCopier {
public:
  virtual ~IOriginalsCopier() = default;
  virtual void Clear() = 0;
  virtual bool AddFolder(const std::string& folder, bool recursive) = 0;
  virtual bool AddFiles(const std::vector<std::string>& files) = 0;
  virtual bool StartCopy(const std::string& destination) = 0;
  // Stops a running copy and, unless `noWait`, waits for its thread.
  virtual bool Stop(bool noWait = false) = 0;
  virtual void SetLog(TLogEvent log) = 0;
  // Bytes of every file added since the last Clear.
  virtual int64_t TotalBytes() const = 0;
  // The last copy could not create or write a destination (a full disk): the copy is incomplete. A
  // source that could not be opened or read is skipped and does not count.
  virtual bool WriteFailed() const { return false; }
  std::function<void()> OnStart;
  std::function<void(int position, const TFileEntry& current)> OnProgress;
  std::function<void()> OnDone;
};

class IShellWindow;
class TVideoSegmentstorage;

// What the preview is asked to show.
struct TPreviewRequest {
  enum TMode { pmLogo = 1, pmMenu = 2, pmSource = 3 };
  int Mode = pmLogo;
  // Menu page; -1 = the page at the slider now.
  int Page = -1;
  const TVideoSegmentstorage* Title = nullptr;
  int64_t Seconds = 0;  // the source's duration in whole seconds
};

class IPreviewHost {
public:
  virtual ~IPreviewHost() = default;
  // Called once by the main window's constructor, after its panels, log and settings exist.
  virtual void Attach(IShellWindow& /*window*/) {}
  // The converter whose encoded pictures are shown while a job runs.
  virtual void AttachConverter(IConversionDriver& /*converter*/) {}
  virtual void ShowLogo() = 0;
  // Takes the preview graph down.
  virtual void SetPreviewModeNone() = 0;
  // The logo, a menu page or a source file's picture, as the project tree asks.
  virtual void Show(const TPreviewRequest& /*request*/) {}
  // The preview filter is missing: the preview stays off for the rest of the run.
  virtual bool PreviewDisabled() const { return false; }
  // While the session is locked nothing is drawn; unlocking rebuilds what was shown.
  virtual void SetSessionLocked(bool /*locked*/) {}
};

// The update check. Its events arrive on the main thread; an event not set is answered by a message
// box of the check's own.
class IUpdateCheck {
public:
  virtual ~IUpdateCheck() = default;
  // Publisher mode: puts the program's version on top of the control file below the program folder.
  virtual void WriteControlFile() = 0;
  // Starts a check the user did not ask for.
  virtual void StartUnattended() = 0;
  // Starts a check the user asked for; ignored while a check runs.
  virtual void CheckManually() {}
  // The latest version the last control file named.
  virtual std::string LatestVersion() const { return {}; }
  virtual std::string DownloadPageAddress() const { return {}; }
  virtual void SetProgramFolder(const std::string& /*folder*/) {}
  std::function<void(bool& allow)> OnUpdateCheckRequest;
  std::function<void(bool newerAvailable)> OnUpdateCheckReport;
  std::function<void(const std::string& reason, int32_t code)> OnUpdateCheckFailure;
  // Publisher mode's message.
  std::function<void(const std::string& text)> OnMessage;
};

// Commands from and to other programs, job-state broadcasts and the session notifications.
class IRemoteControl {
public:
  virtual ~IRemoteControl() = default;
  // False, with the reason in `why`, when remote control is not available (no session bus).
  virtual bool Register(std::string& why) = 0;
  // Follows the locking and unlocking of this login session (OnSessionLock); false, with the reason
  // in `why`, when the system cannot tell.
  virtual bool RegisterSessionNotifications(std::string& why) = 0;
  virtual void UnregisterSessionNotifications() = 0;
  // Job state to every program that follows it; never waits for a receiver.
  virtual void Broadcast(int32_t code, int32_t value) = 0;
  // Hands a command line to the running instances (used by a start that finds no free slot).
  virtual bool ForwardCommandLine(const std::vector<std::string>& entries) = 0;
  // A command 0 to 9 from another program, and a command line from another start; both arrive on
  // the main thread after the sender has been answered.
  std::function<void(int command)> OnCommand;
  std::function<void(const std::vector<std::string>& arguments)> OnCommandLine;
  // The session was locked (true) or unlocked (false); on the main thread.
  std::function<void(bool locked)> OnSessionLock;
};

// The translation of a text of the main window ("Ts"); a text without one comes back unchanged.
class ITranslator {
public:
  virtual ~ITranslator() = default;
  virtual std::string Translate(std::string_view text) = 0;
};

// Message boxes, so that tests and unattended runs can answer them.
class IUserPrompts {
public:
  enum class TIcon { Information, Warning, Error, Question };
  virtual ~IUserPrompts() = default;
  virtual bool AskYesNo(QWidget* parent, const std::string& caption, const std::string& text, TIcon icon) = 0;
  virtual void Show(QWidget* parent, const std::string& caption, const std::string& text, TIcon icon) = 0;
  // Ends an open AskYesNo, which then answers No: what it asked about has ended.
  virtual void CloseQuestion() {}
};

std::unique_ptr<IUserPrompts> CreateMessageBoxPrompts();

// Widens a dialog so that the window manager's title bar shows its whole title (the title follows
// the language); called before the dialog is shown.
void FitWindowToTitle(QWidget& window);

class IPowerControl {
public:
  virtual ~IPowerControl() = default;
  // Asks the system to power the computer off; false with the reason when it refuses.
  virtual bool PowerOff(std::string& why) = 0;
};

// Power-off through the login manager on the system bus.
std::unique_ptr<IPowerControl> CreateLogindPowerControl();

class TProjectFiles;

// Adding files and titles to the project.
class IProjectFiles {
public:
  virtual ~IProjectFiles() = default;
  // Called once by the main window's constructor, after its log and settings exist.
  virtual void Attach(IShellWindow& /*window*/) {}
  // The project model and its file operations; nullptr when there is none.
  virtual TProjectFiles* Files() { return nullptr; }
  virtual void SetupFileFilters() = 0;
  virtual void ClearTree() = 0;
  // Adds the pending files as titles; starts the job when `autoStart` is set.
  virtual void AddPendingFiles(std::vector<std::string>& pending, bool& autoStart) = 0;
  // The "Add video file" action (its dialog).
  virtual void AddVideoFile() = 0;
  // The project actions' enabled states (after a change of the job state).
  virtual void UpdateActions() {}
  // After a language switch: the summary, the status bar and the information panel are written
  // again in the new language.
  virtual void LanguageSwitched() {}
};

struct TShellServices {
  std::unique_ptr<ICodecLibraries> CodecLibraries;
  std::function<std::unique_ptr<TBurningEngine>()> CreateEngineClient;
  std::function<std::unique_ptr<IConversionDriver>()> CreateConversionDriver;
  std::unique_ptr<IOriginalsCopier> Copier;
  std::unique_ptr<IPreviewHost> Preview;
  std::unique_ptr<IUpdateCheck> UpdateCheck;
  std::unique_ptr<IRemoteControl> RemoteControl;
  std::unique_ptr<ITranslator> Translator;
  std::unique_ptr<IUserPrompts> Prompts;
  std::unique_ptr<IPowerControl> Power;
  std::unique_ptr<IProjectFiles> ProjectFiles;
  std::unique_ptr<IBurnDialog> BurnDialog;
};

class TLog;
class TMovranaSettings;
class QAction;
class QDockWidget;
class QLabel;
class QMainWindow;
class QMenu;
class QSlider;
class QToolBar;
class QTreeView;

// The main window's widgets that its parts build on: the title list and its toolbar, the preview
// panel, the status line, and the actions and the menu they hook into.
struct TShellWidgets {
  QTreeView* TVSegments = nullptr;
  QToolBar* TbSegments = nullptr;
  QLabel* LbStatus = nullptr;
  QDockWidget* Dkp_Preview = nullptr;
  QWidget* DsVideoWindow = nullptr;
  QSlider* SlPreview = nullptr;
  QLabel* LbpreviewDetails = nullptr;
  QAction* ActConvert = nullptr;
  QAction* ActRemoveSegment = nullptr;
  QAction* ActUp = nullptr;
  QAction* ActDown = nullptr;
  QAction* ActSettings = nullptr;
  QMenu* MnuPriority = nullptr;
};

// What the main window's parts (the project actions, the preview host) take from the window: its
// log, settings, services and job state, and its widgets. The main window implements it.
class IShellWindow {
public:
  virtual ~IShellWindow() = default;
  // The parent of the parts' dialogs and the owner of their actions, with its menu and status bar.
  virtual QMainWindow& Window() = 0;
  virtual TShellWidgets Widgets() const = 0;
  virtual TLog& Log() = 0;
  virtual TMovranaSettings& Settings() = 0;
  virtual TShellServices& Services() = 0;
  virtual std::string Translate(std::string_view text) const = 0;
  // Started with -auto TRUE, -close or -shutdown: nobody answers a box.
  virtual bool Unattended() const = 0;
  virtual bool Converting() const = 0;
  // Build DVD is preparing the job; files arriving now go to the pending files.
  virtual bool Preparing() const = 0;
  // The title being converted (0 = the menu).
  virtual int CurrentTitle() const = 0;
  virtual std::vector<std::string>& PendingFiles() = 0;
  // The auto-start flag, which the add paths clear.
  virtual bool& AutoFlag() = 0;
};
