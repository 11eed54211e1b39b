#pragma once
// The burn dialog ("Burn DVD"): between a finished DVD folder and the engine's write. The user picks
// the writer and, once a medium that fits is in the drive, the speed and the volume name; a 15-second
// countdown then starts the burn by itself. While open it takes over the engine client's event
// handler to follow media insertion and removal. The logic is TCheckMediaPresenter, which runs over
// the engine contract; TFrm_CheckMedia is its window.

#include "app/lang/C_TextStorage.h"
#include "app/services/D_ShellServices.h"
#include "engine/D_AbstractKroEngine.h"

#include <QDialog>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QStatusBar;

// The engine client as the dialog uses it: the contract, and the client's own media-ready flag and
// speed list of the inserted medium.
class ICheckMediaEngine {
public:
  virtual ~ICheckMediaEngine() = default;
  virtual TAbstractKroEngine& Contract() = 0;
  virtual bool MediaReady() = 0;
  virtual void ListWriteSpeeds(TKroList& list) = 0;
  virtual void SetWriteSpeed(const TKroList& list, int index) = 0;
};

// The client of liborv_kro.so as the dialog's engine.
std::unique_ptr<ICheckMediaEngine> CheckMediaEngineOf(TBurningEngine& engine);

// The speed setting as a drive speed in KB/s: its digits, "," and "." (either one is the decimal
// mark, whatever the locale) times 1395, rounded; 0 when that is no number, -1 when nothing is left.
int PreferredSpeedOf(const std::string& speedText);

// What the dialog shows.
struct TCheckMediaState {
  std::string Title;   // LbTitle, two lines
  std::string Status;  // the status bar
  TKroList Writers;    // names with drive letters
  int WriterIndex = -1;
  TKroList Speeds;     // choices with drive speeds in KB/s
  int SpeedIndex = -1;
  bool SpeedsVisible = false;
  bool BurnEnabled = false;
  bool CountdownRunning = false;
  int Countdown = 15;
};

class TCheckMediaPresenter {
public:
  static constexpr int kCountdownSeconds = 15;

  explicit TCheckMediaPresenter(ICheckMediaEngine* engine);

  // Takes over the engine's events, switches media polling on, lists the writers, selects the one of
  // `writerLetter` (else the first) and waits for a medium. False without an engine.
  bool Begin(char writerLetter, int64_t requiredSectors, const std::string& speedText);
  // After the dialog closed: with OK the chosen speed is set; the engine's event handler is given back.
  void End(bool ok);

  // The engine's events while the dialog is open: 2 medium inserted, 3 removed.
  void EngineEvent(int code);
  // Every second while the countdown runs.
  void CountdownTimer();
  // Every second while the dialog waits: the engine reports no medium it cannot write, so a closed
  // disc is found by asking, and named in the title.
  void WatchWaitingMedium();
  void WriterChosen(int index);
  void SpeedChosen(int index) { m_state.SpeedIndex = index; }
  void VolumeNameChanged(const std::string& text);
  // Why no burn can start now: no writer, no medium, a medium that cannot be written or is too small.
  std::string WhatIsMissing();

  const TCheckMediaState& State() const { return m_state; }
  int PreferredSpeed() const { return m_preferredSpeed; }
  int64_t RequiredSectors() const { return m_requiredSectors; }
  // The dialog's texts as designed; a language pack replaces their lines.
  TTextStorage& TsBurn() { return m_tsBurn; }

  // The state changed: the window shows it again.
  std::function<void()> OnChanged;
  // The countdown ended: the dialog closes with OK.
  std::function<void()> OnCountdownEnded;

private:
  std::string InsertMediaText() const;
  // The insert-media text, after a line naming a closed disc when one is in the writer.
  std::string WaitingText();
  void ShowWaitingTitle();
  std::string ProfileName();
  void WaitForMedium();
  void StopCountdown();
  void Changed();

  ICheckMediaEngine* m_engine;
  TTextStorage m_tsBurn;
  TCheckMediaState m_state;
  TKroEngineEvent m_savedHandler;
  bool m_handlerTaken = false;
  int64_t m_requiredSectors = 0;
  int m_preferredSpeed = -1;
  std::string m_volumeName;
  bool m_titleWaits = false;
  // The suitable media named when the last medium was refused as too small; empty otherwise.
  std::string m_suitableForRefused;
};

class TFrm_CheckMedia : public QDialog {
  Q_OBJECT
public:
  explicit TFrm_CheckMedia(QWidget* parent = nullptr);
  ~TFrm_CheckMedia() override;

  // True when the dialog closed with OK (Burn pressed or the countdown ended); `choices` come in as
  // the presets of the check boxes and the volume name and go out as the user left them.
  bool Execute(ICheckMediaEngine* engine, char writerLetter, int64_t requiredSectors, const std::string& speedText,
               TBurnChoices& choices);
  // While Execute runs: its presenter (for a test that plays the engine's part).
  TCheckMediaPresenter* Presenter() { return m_presenter.get(); }
  // Called once the dialog is shown, before it waits.
  std::function<void(TFrm_CheckMedia&)> OnShown;
  // Closes the dialog as cancelled.
  void Cancel() { reject(); }

  QLabel* LbTitle = nullptr;
  QStatusBar* StatusBar = nullptr;
  QComboBox* dvd_writers_list = nullptr;
  QComboBox* CbSpeeds = nullptr;
  QCheckBox* ck_DeleteFolder = nullptr;
  QCheckBox* Ck_DontEject = nullptr;
  QLabel* lb_volumename = nullptr;
  QLineEdit* Ed_Volume_Name = nullptr;
  QPushButton* BtBurn = nullptr;
  QPushButton* BtCancel = nullptr;
  QTimer countdown;

protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

private:
  void ShowState();
  // The title takes the lines its text needs at the dialog's width, and the dialog grows to hold it.
  void FitTitle();
  // Once the wait limit has passed, a dialog without a medium it accepts gives up.
  void GiveUpWhenLimitReached();

  std::unique_ptr<TCheckMediaPresenter> m_presenter;
  QTimer m_waitLimit;
  QTimer m_mediumWatch;
  bool m_limitReached = false;
  std::string m_notStarted;
  TKroList m_shownWriters;
  TKroList m_shownSpeeds;
  bool m_showing = false;
};

// The burn dialog of the program: a TFrm_CheckMedia over the engine client, made for each burn.
std::unique_ptr<IBurnDialog> CreateBurnDialog();
