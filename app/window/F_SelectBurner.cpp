/*
 * Runs the burn dialog by keeping what it shows in one TCheckMediaState and changing that state on
 * engine events, timer ticks and user choices. The presenter asks the engine about writers, media
 * and speeds, then calls OnChanged, and the window copies the state into its widgets.
 * TFrm_CheckMedia::Execute ties them together: Begin takes the engine's event handler, exec waits
 * for a result, and End gives the handler back before the presenter is destroyed. Outside Execute
 * the window has no presenter, so its slots do nothing.
 */
#include "app/window/F_SelectBurner.h"

#include "app/lang/C_LangPack.h"
#include "Common/U_Format.h"
#include "Common/Various_utils.h"
#include "app/job/U_EngineBase.h"
#include "engine/orv_kro.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QStatusBar>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

namespace {

constexpr double kKBytesPerSpeedUnit = 1395.0;
// Countdown counts ticks while its texts speak of seconds, so this interval has to stay at one
// second.
constexpr int kCountdownTickMs = 1000;

// These texts are listed in the presenter's constructor and passed again to Translate or Fmt for
// lookup, so a new one belongs in both places. The order of the placeholders is the order of the
// arguments given to Fmt.
constexpr const char* kInsertMedia = "Please insert a writable media in the selected device.";
constexpr const char* kStartsAutomatically = "The burning process will start automatically.";
constexpr const char* kMinMediaSize = "Min. Media size %s";
constexpr const char* kIncorrectMedia = "Incorrect media. Use one of these :";
constexpr const char* kMediaInserted = "%s media inserted";
constexpr const char* kBytesFree = "%s - %s bytes free";
constexpr const char* kNoMedia = "No media in device";
constexpr const char* kBurnStartsIn = "%s media inserted, burning will start in %d seconds";
constexpr const char* kBurningStartsIn = "Burning will start in %d seconds";
constexpr const char* kClosedDisc = "the medium in %s cannot be written (a closed disc)";

// Forwards to the engine client through a reference it does not own, so the client must outlive
// it.
class TClientEngine : public ICheckMediaEngine {
public:
  explicit TClientEngine(TBurningEngine& engine) : m_engine(engine) {}
  TAbstractKroEngine& Contract() override { return m_engine; }
  bool MediaReady() override { return m_engine.MediaReady(); }
  void ListWriteSpeeds(TKroList& list) override { m_engine.ListWriteSpeeds(list); }
  void SetWriteSpeed(const TKroList& list, int index) override { m_engine.SetWriteSpeed(list, index); }

private:
  TBurningEngine& m_engine;
};

// 4700372992 as "4,700,372,992".
std::string GroupedNumber(uint64_t value) {
  std::string digits = std::to_string(value);
  // Works from the right end, so a comma already inserted never shifts the next position: ten
  // digits get commas at 7, 4 and 1. Three digits or fewer skip the loop.
  for (int at = int(digits.size()) - 3; at > 0; at -= 3) digits.insert(size_t(at), ",");
  return digits;
}

}  // namespace

std::unique_ptr<ICheckMediaEngine> CheckMediaEngineOf(TBurningEngine& engine) {
  return std::make_unique<TClientEngine>(engine);
}

// Other characters are dropped before parsing, so "2,4x" becomes "2.4" and gives 2.4 * 1395 =
// 3348. EngineEvent treats both 0 and -1 as no preference.
int PreferredSpeedOf(const std::string& speedText) {
  std::string number;
  for (char c : speedText) {
    if (std::isdigit(static_cast<unsigned char>(c))) number += c;
    else if (c == ',' || c == '.') number += '.';
  }
  if (number.empty()) return -1;
  // from_chars reads "." as the decimal mark in every locale.
  double factor = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), factor);
  // The whole text must be consumed: "1.2.3" stops at its second point and gives 0, as does a lone
  // ".".
  if (error != std::errc() || end != number.data() + number.size()) return 0;
  const double speed = std::round(factor * kKBytesPerSpeedUnit);
  // The limit is applied before the cast, because converting a double outside the range of int is
  // undefined.
  return speed > 2147483647.0 ? 2147483647 : static_cast<int>(speed);
}

// ---------------------------------------------------------------------------------------------

TCheckMediaPresenter::TCheckMediaPresenter(ICheckMediaEngine* engine)
    : m_engine(engine),
      m_tsBurn({kInsertMedia, kStartsAutomatically, kMinMediaSize, kIncorrectMedia, kMediaInserted, kBytesFree, kNoMedia,
                kBurnStartsIn, kBurningStartsIn, kClosedDisc}) {}

std::string TCheckMediaPresenter::InsertMediaText() const {
  return m_tsBurn.Translate(kInsertMedia) + "\n" + m_tsBurn.Translate(kStartsAutomatically);
}

std::string TCheckMediaPresenter::WaitingText() {
  const int index = m_state.WriterIndex;
  // The order matters: the null and range checks protect the engine calls here and the Writers
  // access below. Status 3 is the closed disc, as in WhatIsMissing.
  if (m_engine == nullptr || index < 0 || index >= static_cast<int>(m_state.Writers.size()) || m_engine->MediaReady() ||
      m_engine->Contract().GetMediaStatus() != 3)
    return InsertMediaText();
  return m_tsBurn.Fmt(kClosedDisc, m_state.Writers[size_t(index)].Text) + "\n" + InsertMediaText();
}

void TCheckMediaPresenter::ShowWaitingTitle() {
  m_state.Title = WaitingText();
  // Marks the title as one that WatchWaitingMedium may replace; refusal and inserted-media titles
  // clear this flag.
  m_titleWaits = true;
}

void TCheckMediaPresenter::WatchWaitingMedium() {
  // A refusal's text stays until the medium changes.
  if (!m_titleWaits || m_state.CountdownRunning) return;
  const std::string title = WaitingText();
  // The window is notified only when the text differs, so the check made every second causes no
  // needless refresh.
  if (title == m_state.Title) return;
  m_state.Title = title;
  Changed();
}

std::string TCheckMediaPresenter::ProfileName() { return MediaProfileName(m_engine->Contract().GetMediaType()); }

void TCheckMediaPresenter::Changed() {
  if (OnChanged) OnChanged();
}

// Puts the count back to its full length as well, so the next countdown never resumes a partly
// used one. It does not notify; callers do that once their other changes are made.
void TCheckMediaPresenter::StopCountdown() {
  m_state.CountdownRunning = false;
  m_state.Countdown = kCountdownSeconds;
}

bool TCheckMediaPresenter::Begin(char writerLetter, int64_t requiredSectors, const std::string& speedText) {
  m_requiredSectors = requiredSectors;
  // Returning before the handler is touched leaves m_handlerTaken false, so a later End has
  // nothing to restore.
  if (m_engine == nullptr) return false;
  TAbstractKroEngine& engine = m_engine->Contract();
  // The old handler must be read before it is replaced below. The new one captures this presenter,
  // so End has to run while the presenter still exists.
  m_savedHandler = engine.GetOnEvent();
  m_handlerTaken = true;
  engine.SetOnEvent([this](TAbstractKroEngine*, uint8_t code, uintptr_t) { EngineEvent(code); });
  engine.SetEnablePolling(true);

  engine.ListWriters(m_state.Writers);
  m_preferredSpeed = PreferredSpeedOf(speedText);
  m_state.WriterIndex = -1;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  const char wanted = static_cast<char>(std::toupper(static_cast<unsigned char>(writerLetter)));
  for (size_t i = 0; i < m_state.Writers.size(); ++i) {
    if (std::toupper(m_state.Writers[i].Object) == wanted) {
      m_state.WriterIndex = static_cast<int>(i);
      break;
    }
  }
  // With no writers the index stays -1 and Begin still succeeds: the dialog opens with an empty
  // list.
  if (!m_state.Writers.empty() && m_state.WriterIndex < 0) m_state.WriterIndex = 0;
  if (m_state.WriterIndex >= 0) WriterChosen(m_state.WriterIndex);

  ShowWaitingTitle();
  // Set after WriterChosen, which clears the status. A sector counts 2048 bytes, so 2295104
  // sectors ask for 4700372992 bytes; zero or less means no minimum and no text.
  m_state.Status = requiredSectors > 0 ? m_tsBurn.Fmt(kMinMediaSize, ByteSizeToText(requiredSectors * 2048)) : "";
  StopCountdown();
  Changed();
  return true;
}

// The speed is set only for an accepted dialog with a valid selection, but the handler is restored
// either way. Clearing m_handlerTaken keeps a second call from restoring it again.
void TCheckMediaPresenter::End(bool ok) {
  StopCountdown();
  if (m_engine == nullptr || !m_handlerTaken) return;
  if (ok && m_state.SpeedIndex >= 0 && m_state.SpeedIndex < static_cast<int>(m_state.Speeds.size()))
    m_engine->SetWriteSpeed(m_state.Speeds, m_state.SpeedIndex);
  m_engine->Contract().SetOnEvent(m_savedHandler);
  m_handlerTaken = false;
}

void TCheckMediaPresenter::WaitForMedium() {
  // A countdown must never outlive an enabled Burn button: a refused or removed medium stops it, so
  // no tick can reach 0 and burn onto a medium the dialog refused. A stopped countdown no longer
  // announces a burn; a refusal's text stays.
  if (m_state.CountdownRunning) ShowWaitingTitle();
  // Must come after the test above, which reads the flag this call clears.
  StopCountdown();
  m_state.BurnEnabled = false;
  m_state.SpeedsVisible = false;
}

// Each branch completes its state changes before calling Changed, so the window does not show a
// half-updated state. Codes other than inserted and removed are ignored.
void TCheckMediaPresenter::EngineEvent(int code) {
  if (code == KRO_EVENT_MEDIA_INSERTED) {
    // An insertion alone does not enable burning: a medium the client does not report as ready
    // leaves the dialog waiting.
    if (!m_engine->MediaReady()) {
      WaitForMedium();
      Changed();
      return;
    }
    TAbstractKroEngine& engine = m_engine->Contract();
    const int64_t freeSectors = engine.EmptyMediaSize();
    if (m_requiredSectors > 0 && freeSectors < m_requiredSectors) {
      // Comes before the refusal title is set, because it may write the waiting title when it
      // stops a countdown.
      WaitForMedium();
      // Kept beyond this event because the tray is opened next; WhatIsMissing can then still tell
      // why the medium was refused.
      m_suitableForRefused = engine.GetSuitableMediaList(m_requiredSectors);
      m_state.Title = m_tsBurn.Translate(kIncorrectMedia) + "\n" + m_suitableForRefused;
      // Keeps WatchWaitingMedium from overwriting the refusal. A removal event that follows leaves
      // the title too, since WaitForMedium rewrites it only while a countdown runs.
      m_titleWaits = false;
      engine.OpenTray();
      Changed();
      return;
    }
    m_suitableForRefused.clear();
    m_state.BurnEnabled = true;
    m_state.SpeedsVisible = true;
    m_engine->ListWriteSpeeds(m_state.Speeds);
    m_state.SpeedIndex = -1;
    if (!m_state.Speeds.empty()) {
      m_state.SpeedIndex = 0;
      // Takes the first entry not above the preference, or the last entry when all are above it.
      // With 22320, 11160 and 5580 listed, a preference of 12000 selects index 1. The result is
      // the fastest permitted speed only if the list runs from fast to slow. Without a preference
      // the first entry stays selected.
      if (m_preferredSpeed > 0) {
        m_state.SpeedIndex = static_cast<int>(m_state.Speeds.size()) - 1;
        for (size_t i = 0; i < m_state.Speeds.size(); ++i) {
          if (m_state.Speeds[i].Object <= m_preferredSpeed) {
            m_state.SpeedIndex = static_cast<int>(i);
            break;
          }
        }
      }
    }
    // Another accepted insertion event restarts a running countdown from the full count.
    m_state.Countdown = kCountdownSeconds;
    m_state.CountdownRunning = true;
    const std::string profile = ProfileName();
    m_state.Title = m_tsBurn.Fmt(kMediaInserted, profile);
    m_titleWaits = false;
    // The store's text names the unit itself: the count of bytes, grouped by thousands.
    m_state.Status = m_tsBurn.Fmt(kBytesFree, profile, GroupedNumber(uint64_t(freeSectors) * 2048));
    Changed();
  } else if (code == KRO_EVENT_MEDIA_REMOVED) {
    m_state.Status = m_tsBurn.Translate(kNoMedia);
    WaitForMedium();
    // The speeds were read for the medium that is now gone, so neither the list nor its selection
    // may remain.
    m_state.Speeds.clear();
    m_state.SpeedIndex = -1;
    Changed();
  }
}

void TCheckMediaPresenter::CountdownTimer() {
  if (!m_state.CountdownRunning) return;
  if (m_engine == nullptr) {
    m_state.CountdownRunning = false;
    Changed();
    return;
  }
  // A drive that is not ready holds the count at its full length without stopping the countdown.
  // Ticks go on, and counting starts afresh once the medium is ready again.
  if (!m_engine->MediaReady()) {
    m_state.Countdown = kCountdownSeconds;
    ShowWaitingTitle();
    Changed();
    return;
  }
  // From 15, the titles count 14 down to 1 and the fifteenth tick ends the countdown.
  --m_state.Countdown;
  if (m_state.Countdown > 0) {
    m_state.Title = m_tsBurn.Fmt(kBurnStartsIn, ProfileName(), m_state.Countdown);
    Changed();
    return;
  }
  // Cleared before Changed so that the window stops its timer; a tick that still arrives returns
  // at the top.
  m_state.CountdownRunning = false;
  Changed();
  if (OnCountdownEnded) OnCountdownEnded();
}

void TCheckMediaPresenter::WriterChosen(int index) {
  // An index outside the list is ignored and the current writer is kept.
  if (m_engine == nullptr || index < 0 || index >= static_cast<int>(m_state.Writers.size())) return;
  m_state.WriterIndex = index;
  // The engine gets the position in the list that ListWriters filled, so Writers must not be
  // sorted or filtered. The call precedes ShowWaitingTitle, which asks the engine about the
  // medium.
  m_engine->Contract().SetWriter(index);
  m_suitableForRefused.clear();
  ShowWaitingTitle();
  m_state.Status.clear();
  WaitForMedium();
  m_state.Speeds.clear();
  m_state.SpeedIndex = -1;
  Changed();
}

// Tests the causes in order: no writer, a medium refused earlier, a ready medium, then the drive's
// status. The earlier refusal goes first because the drive may be empty by now, and "no medium"
// would hide the real cause.
std::string TCheckMediaPresenter::WhatIsMissing() {
  if (m_engine == nullptr || m_state.Writers.empty()) return "no writer was found";
  // A writer list without a selection is reported under its first entry.
  const int index = m_state.WriterIndex < 0 ? 0 : m_state.WriterIndex;
  const std::string writer = m_state.Writers[size_t(index)].Text;
  TAbstractKroEngine& engine = m_engine->Contract();
  const auto tooSmall = [&](const std::string& suitable) {
    return Format("the medium in %s is too small (use one of these: %s)", writer, suitable);
  };
  // The refused medium was ejected: what it lacked is still the reason.
  if (!m_suitableForRefused.empty()) return tooSmall(m_suitableForRefused);
  if (m_engine->MediaReady()) {
    if (m_requiredSectors > 0 && engine.EmptyMediaSize() < m_requiredSectors)
      return tooSmall(engine.GetSuitableMediaList(m_requiredSectors));
    // Reached when the medium is ready and large enough, or no size was required, yet no burn has
    // started.
    return Format("the medium in %s was not taken", writer);
  }
  switch (engine.GetMediaStatus()) {
    case 3: return Format("the medium in %s cannot be written (a closed disc)", writer);
    case 4: return Format("the medium in %s is not one a DVD-Video can be burnt on", writer);
    case -1: return "the drives cannot be reached";
    default: return Format("no medium is in %s", writer);
  }
}

void TCheckMediaPresenter::VolumeNameChanged(const std::string& text) {
  m_volumeName = text;
  if (!m_state.CountdownRunning) return;
  // Each edit restarts the countdown, so the burn cannot begin until the full time has passed
  // since the last keystroke.
  m_state.Countdown = kCountdownSeconds;
  m_state.Title = m_tsBurn.Fmt(kBurningStartsIn, kCountdownSeconds);
  Changed();
}

// ---------------------------------------------------------------------------------------------

TFrm_CheckMedia::TFrm_CheckMedia(QWidget* parent) : QDialog(parent) {
  setObjectName("Frm_CheckMedia");
  setWindowTitle("Burn DVD");
  LbTitle = new QLabel(this);
  LbTitle->setObjectName("LbTitle");
  // Reserves the two lines of the usual waiting text; FitTitle uses the same formula as its lower
  // bound.
  LbTitle->setMinimumHeight(2 * LbTitle->fontMetrics().lineSpacing() + 4);
  LbTitle->setWordWrap(true);

  auto* writerBar = new QWidget(this);
  writerBar->setObjectName("TbWriters");
  dvd_writers_list = new QComboBox(writerBar);
  dvd_writers_list->setObjectName("dvd_writers_list");
  dvd_writers_list->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  CbSpeeds = new QComboBox(writerBar);
  CbSpeeds->setObjectName("CbSpeeds");
  CbSpeeds->setToolTip("Burning Speed");
  CbSpeeds->setMinimumWidth(80);
  CbSpeeds->hide();
  auto* writerRow = new QHBoxLayout(writerBar);
  writerRow->setContentsMargins(0, 0, 0, 0);
  writerRow->addWidget(dvd_writers_list);
  writerRow->addWidget(CbSpeeds);

  ck_DeleteFolder = new QCheckBox("Delete folder after successful burn", this);
  ck_DeleteFolder->setObjectName("ck_DeleteFolder");
  Ck_DontEject = new QCheckBox("Don't eject media at completion", this);
  Ck_DontEject->setObjectName("Ck_DontEject");
  lb_volumename = new QLabel("Volume Name", this);
  lb_volumename->setObjectName("lb_volumename");
  Ed_Volume_Name = new QLineEdit(this);
  Ed_Volume_Name->setObjectName("Ed_Volume_Name");
  lb_volumename->setBuddy(Ed_Volume_Name);
  auto* volumeRow = new QHBoxLayout;
  volumeRow->addWidget(lb_volumename);
  volumeRow->addWidget(Ed_Volume_Name, 1);

  BtBurn = new QPushButton("&Burn", this);
  BtBurn->setObjectName("BtBurn");
  // Stays disabled until ShowState finds BurnEnabled set by an accepted medium.
  BtBurn->setEnabled(false);
  BtBurn->setDefault(true);
  BtCancel = new QPushButton("&Cancel", this);
  BtCancel->setObjectName("BtCancel");
  auto* buttonRow = new QHBoxLayout;
  buttonRow->addStretch(1);
  buttonRow->addWidget(BtBurn);
  buttonRow->addWidget(BtCancel);

  StatusBar = new QStatusBar(this);
  StatusBar->setObjectName("StatusBar");
  StatusBar->setSizeGripEnabled(false);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(LbTitle);
  layout->addWidget(writerBar);
  layout->addWidget(ck_DeleteFolder);
  layout->addWidget(Ck_DontEject);
  layout->addLayout(volumeRow);
  layout->addLayout(buttonRow);
  layout->addWidget(StatusBar);
  setMinimumWidth(460);

  m_waitLimit.setSingleShot(true);
  // The flag outlasts this single timeout, so a dialog whose countdown is running now can still
  // give up later.
  connect(&m_waitLimit, &QTimer::timeout, this, [this] {
    m_limitReached = true;
    GiveUpWhenLimitReached();
  });

  countdown.setObjectName("countdown");
  countdown.setInterval(kCountdownTickMs);
  connect(&countdown, &QTimer::timeout, this, [this] {
    if (m_presenter) m_presenter->CountdownTimer();
  });
  m_mediumWatch.setInterval(kCountdownTickMs);
  connect(&m_mediumWatch, &QTimer::timeout, this, [this] {
    if (m_presenter) m_presenter->WatchWaitingMedium();
  });
  connect(BtBurn, &QPushButton::clicked, this, &QDialog::accept);
  connect(BtCancel, &QPushButton::clicked, this, &QDialog::reject);
  // The activated signal comes from user choices, not from setCurrentIndex, so ShowState can
  // select entries without calling back into the presenter.
  connect(dvd_writers_list, QOverload<int>::of(&QComboBox::activated), this, [this](int index) {
    if (m_presenter) m_presenter->WriterChosen(index);
  });
  connect(CbSpeeds, QOverload<int>::of(&QComboBox::activated), this, [this](int index) {
    if (m_presenter) m_presenter->SpeedChosen(index);
  });
  // Unlike textChanged, textEdited is not emitted by setText, so the preset name from Execute does
  // not count as typing.
  connect(Ed_Volume_Name, &QLineEdit::textEdited, this, [this](const QString& text) {
    if (m_presenter) m_presenter->VolumeNameChanged(text.toStdString());
  });
  TranslateNewForm(this);
}

TFrm_CheckMedia::~TFrm_CheckMedia() = default;

void TFrm_CheckMedia::ShowState() {
  if (!m_presenter || m_showing) return;
  // Guards against a nested call while the widgets are being filled.
  m_showing = true;
  const TCheckMediaState& state = m_presenter->State();
  LbTitle->setText(QString::fromStdString(state.Title));
  FitTitle();
  if (state.Status.empty()) StatusBar->clearMessage();
  else StatusBar->showMessage(QString::fromStdString(state.Status));

  // The lists are refilled only when they change, so that a countdown tick leaves an open list alone.
  if (m_shownWriters != state.Writers) {
    m_shownWriters = state.Writers;
    const QIcon writerIcon = style()->standardIcon(QStyle::SP_DriveDVDIcon);
    dvd_writers_list->clear();
    for (const auto& writer : state.Writers) dvd_writers_list->addItem(writerIcon, QString::fromStdString(writer.Text));
  }
  // An index of -1 leaves the box without a selection. It is set after the refill, which would
  // otherwise change it.
  dvd_writers_list->setCurrentIndex(state.WriterIndex);
  if (m_shownSpeeds != state.Speeds) {
    m_shownSpeeds = state.Speeds;
    CbSpeeds->clear();
    for (const auto& speed : state.Speeds) CbSpeeds->addItem(QString::fromStdString(speed.Text), speed.Object);
  }
  CbSpeeds->setCurrentIndex(state.SpeedIndex);
  CbSpeeds->setVisible(state.SpeedsVisible);
  BtBurn->setEnabled(state.BurnEnabled);
  // The isActive test matters: starting a running timer again would restart its interval, and
  // frequent state changes would delay the next tick.
  if (state.CountdownRunning && !countdown.isActive()) countdown.start();
  else if (!state.CountdownRunning && countdown.isActive()) countdown.stop();
  m_showing = false;
  // Tested after every refresh, so a dialog past its limit closes once a removed or refused medium
  // stops the countdown that kept it open.
  GiveUpWhenLimitReached();
}

void TFrm_CheckMedia::FitTitle() {
  // Before it is shown the label has no width of its own yet.
  if (!isVisible()) return;
  const int twoLines = 2 * LbTitle->fontMetrics().lineSpacing() + 4;
  const int needed = std::max(twoLines, LbTitle->heightForWidth(LbTitle->width()));
  // Ends the recursion as well: the resize below reaches resizeEvent, which calls this method
  // again, and the height then matches.
  if (LbTitle->minimumHeight() == needed) return;
  LbTitle->setMinimumHeight(needed);
  // The title may take more than its two lines (the list of suitable media): the dialog grows to it.
  layout()->activate();
  const int least = layout()->totalMinimumSize().height();
  // The layout was activated first so that this minimum already includes the label's new height.
  // The dialog takes exactly that height, so it can also shrink after a long title.
  setMinimumHeight(least);
  resize(width(), least);
}

void TFrm_CheckMedia::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  // A new width can change how the title wraps, and so the height it needs.
  FitTitle();
}

void TFrm_CheckMedia::GiveUpWhenLimitReached() {
  // A running countdown is a burn about to start: it goes on.
  if (!m_limitReached || !m_presenter || m_presenter->State().CountdownRunning || !m_notStarted.empty()) return;
  // Doubles as the mark that the dialog has given up, which stops later refreshes from doing so
  // again.
  m_notStarted = m_presenter->WhatIsMissing();
  reject();
}

void TFrm_CheckMedia::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  FitTitle();
  // The zero timer defers the call until the event loop runs, after this event is handled. OnShown
  // is tested again there because it may have been cleared meanwhile.
  if (OnShown) QTimer::singleShot(0, this, [this] {
      if (OnShown) OnShown(*this);
    });
}

bool TFrm_CheckMedia::Execute(ICheckMediaEngine* engine, char writerLetter, int64_t requiredSectors,
                              const std::string& speedText, TBurnChoices& choices) {
  m_presenter = std::make_unique<TCheckMediaPresenter>(engine);
  m_presenter->OnChanged = [this] { ShowState(); };
  m_presenter->OnCountdownEnded = [this] { accept(); };
  ck_DeleteFolder->setChecked(choices.DeleteFolder);
  Ck_DontEject->setChecked(choices.DontEject);
  Ed_Volume_Name->setText(QString::fromStdString(choices.VolumeName));
  bool ok = false;
  m_limitReached = false;
  m_notStarted.clear();
  if (m_presenter->Begin(writerLetter, requiredSectors, speedText)) {
    countdown.stop();
    // Zero or a negative limit starts no timer, and the dialog then waits until it is closed.
    if (choices.WaitLimitSeconds > 0) m_waitLimit.start(choices.WaitLimitSeconds * 1000);
    m_mediumWatch.start();
    ok = exec() == QDialog::Accepted;
    m_mediumWatch.stop();
    m_waitLimit.stop();
    countdown.stop();
    // Has to precede m_presenter.reset(), because the engine's handler still points into the
    // presenter until End replaces it.
    m_presenter->End(ok);
  }
  // Stays empty after an ordinary cancel, since only GiveUpWhenLimitReached fills m_notStarted.
  // The other choices are copied back after a cancel too.
  choices.NotStarted = ok ? std::string() : m_notStarted;
  choices.DeleteFolder = ck_DeleteFolder->isChecked();
  choices.DontEject = Ck_DontEject->isChecked();
  choices.VolumeName = Ed_Volume_Name->text().toStdString();
  m_presenter.reset();
  return ok;
}

namespace {

class TBurnDialog : public IBurnDialog {
public:
  bool Execute(QWidget* parent, TBurningEngine* engine, char writerLetter, int64_t sectors, const std::string& speed,
               TBurnChoices& choices) override {
    if (engine == nullptr) return false;
    // Declared before the dialog and therefore destroyed after it, so the dialog never outlives
    // the adapter it uses.
    auto client = CheckMediaEngineOf(*engine);
    TFrm_CheckMedia dialog(parent);
    m_open = &dialog;
    const bool ok = dialog.Execute(client.get(), writerLetter, sectors, speed, choices);
    m_open = nullptr;
    return ok;
  }
  void Cancel() override {
    // Does nothing unless Execute is running; m_open is set just for that time, and QPointer also
    // clears itself if the dialog is destroyed.
    if (m_open) m_open->Cancel();
  }

private:
  QPointer<TFrm_CheckMedia> m_open;
};

}  // namespace

std::unique_ptr<IBurnDialog> CreateBurnDialog() { return std::make_unique<TBurnDialog>(); }
