/*
 * Formats and parses times as minutes and seconds, and runs the modal question for a movie's
 * length. Execute holds the input while the dialog is open; the user types a duration or starts a
 * scan, which runs inside the button's click handler. The scan reports through ScanProgress, which
 * turns the event loop, so m_scanning guards what the user can do meanwhile: Cancel becomes an
 * abort request, closing is ignored and OK is off. Either way the answer ends up in the spin box,
 * and Execute passes it on.
 */
#include "app/window/F_Movieduration.h"
#include "app/services/D_ShellServices.h"

#include "app/lang/C_LangPack.h"
#include "Common/Various_utils.h"
#include "app/widgets/G32_ProgressBar.h"
#include "conversion/U_Av_input_file.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include <climits>
#include <filesystem>

QString MinSecText(int64_t seconds) {
  // Negated as unsigned, because negating the smallest int64_t would overflow. -75 gives 75 and so
  // "-01:15"; 6000 gives "100:00", as the width of 2 is only a minimum.
  const uint64_t magnitude = seconds < 0 ? 0 - static_cast<uint64_t>(seconds) : static_cast<uint64_t>(seconds);
  return QStringLiteral("%1%2:%3")
      .arg(seconds < 0 ? QStringLiteral("-") : QString())
      .arg(magnitude / 60, 2, 10, QLatin1Char('0'))
      .arg(magnitude % 60, 2, 10, QLatin1Char('0'));
}

int64_t MinSecSeconds(const QString& text) {
  QString body = text.trimmed();
  const bool negative = body.startsWith(QLatin1Char('-'));
  if (negative) body.remove(0, 1);
  auto number = [](const QString& part) {
    bool ok = false;
    const qlonglong value = part.trimmed().toLongLong(&ok);
    // Beyond what a spin item holds the part is as wrong as a word.
    return ok && value >= 0 && value <= INT_MAX ? static_cast<int64_t>(value) : int64_t{0};
  };
  const qsizetype colon = body.indexOf(QLatin1Char(':'));
  // "1:30" gives 90 and "2" gives 120; ":30" gives 30, since the empty minutes part counts 0.
  // Seconds above 59 are accepted: "1:90" is 150.
  const int64_t seconds =
      colon < 0 ? number(body) * 60 : number(body.left(colon)) * 60 + number(body.mid(colon + 1));
  return negative ? -seconds : seconds;
}

TMinSecSpinBox::TMinSecSpinBox(QWidget* parent) : QSpinBox(parent) {
  setRange(-INT_MAX, INT_MAX);
  setSingleStep(15);
}

QString TMinSecSpinBox::textFromValue(int value) const { return MinSecText(value); }

int TMinSecSpinBox::valueFromText(const QString& text) const {
  // Clamped in 64 bits before narrowing: "99999999" is 5999999940 seconds, more than an int holds.
  return static_cast<int>(std::clamp<int64_t>(MinSecSeconds(text), minimum(), maximum()));
}

QValidator::State TMinSecSpinBox::validate(QString& text, int&) const {
  const int64_t seconds = MinSecSeconds(text);
  // Intermediate rather than Invalid, so that the user can go on typing through a value that is
  // out of range for the moment.
  return seconds >= minimum() && seconds <= maximum() ? QValidator::Acceptable : QValidator::Intermediate;
}

TFrm_MovieDuration::TFrm_MovieDuration(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("Frm_MovieDuration"));
  setWindowTitle(QStringLiteral("Determine movie duration"));
  auto* grid = new QGridLayout(this);
  auto* question = new QLabel(QStringLiteral("The duration of this movie is required but can't be determined"), this);
  question->setObjectName(QStringLiteral("LbQuestion"));
  grid->addWidget(question, 0, 0, 1, 3);
  LbFileName = new QLabel(this);
  LbFileName->setObjectName(QStringLiteral("LbFileName"));
  grid->addWidget(LbFileName, 1, 0, 1, 3);
  SpDuration = new TMinSecSpinBox(this);
  SpDuration->setObjectName(QStringLiteral("SpDuration"));
  grid->addWidget(SpDuration, 2, 0);
  auto* unit = new QLabel(QStringLiteral("M:S"), this);
  unit->setObjectName(QStringLiteral("LbMinSec"));
  grid->addWidget(unit, 2, 1);
  auto* hint = new QLabel(
      QStringLiteral("Enter the correct duration or click the \"Automatic\" button (automatic may requires several minutes)"), this);
  hint->setObjectName(QStringLiteral("LbHint"));
  hint->setWordWrap(true);
  grid->addWidget(hint, 3, 0, 1, 3);
  Progress = new TG32_ProgressBar(this);
  Progress->SetFramed(false);
  Progress->setObjectName(QStringLiteral("PbScan"));
  Progress->SetMin(0);
  Progress->SetMax(1000);
  Progress->hide();
  grid->addWidget(Progress, 4, 0, 1, 3);
  auto* buttons = new QHBoxLayout;
  BtOk = new QPushButton(QStringLiteral("OK"), this);
  BtOk->setObjectName(QStringLiteral("BtOk"));
  BtOk->setDefault(true);
  BtAutomatic = new QPushButton(QStringLiteral("Automatic"), this);
  BtAutomatic->setObjectName(QStringLiteral("BtAutomatic"));
  BtCancel = new QPushButton(QStringLiteral("Cancel"), this);
  BtCancel->setObjectName(QStringLiteral("BtCancel"));
  buttons->addStretch();
  for (QPushButton* button : {BtOk, BtAutomatic, BtCancel}) buttons->addWidget(button);
  // Enter means OK only: it never starts a scan.
  BtAutomatic->setAutoDefault(false);
  BtCancel->setAutoDefault(false);
  grid->addLayout(buttons, 5, 0, 1, 3);

  connect(BtOk, &QPushButton::clicked, this, [this] {
    if (SpDuration->value() > 0) accept();
  });
  connect(BtAutomatic, &QPushButton::clicked, this, [this] { BtAutomaticClick(); });
  connect(BtCancel, &QPushButton::clicked, this, [this] { reject(); });
  connect(SpDuration, &QSpinBox::valueChanged, this, [this] { UpdateOk(); });
  TranslateNewForm(this);
}

bool TFrm_MovieDuration::Execute(TAv_input_file& input) {
  m_input = &input;
  // The same dialog can be executed again, so the last answer is cleared.
  SpDuration->setValue(0);
  UpdateOk();
  LbFileName->setText(QString::fromStdString(std::filesystem::path(input.FileName()).filename().string()));
  SetScanning(false);
  FitWindowToTitle(*this);
  const bool accepted = exec() == QDialog::Accepted && SpDuration->value() > 0;
  // The input takes microseconds: 90 seconds become 90000000. The product is made in 64 bits, as
  // an int would overflow from 2148 seconds on.
  if (accepted) input.SetDuration(int64_t{SpDuration->value()} * 1000000);
  m_input = nullptr;
  return accepted;
}

void TFrm_MovieDuration::UpdateOk() { BtOk->setEnabled(!m_scanning && SpDuration->value() > 0); }

void TFrm_MovieDuration::SetScanning(bool on) {
  m_scanning = on;
  BtAutomatic->setEnabled(!on);
  Progress->setVisible(on);
  UpdateOk();
}

void TFrm_MovieDuration::BtAutomaticClick() {
  if (m_scanning || !m_input) return;
  SetScanning(true);
  m_calls = 0;
  Progress->SetPosition(0);
  // The input's own handler is set aside and put back after the scan, so that no handler holding
  // this dialog stays in the input.
  TScanProgressEvent previous = std::move(m_input->OnScanProgress);
  m_input->OnScanProgress = [this](const void*, int64_t position, int64_t size, int64_t duration) {
    ScanProgress(position, size, duration);
  };
  const int64_t measured = m_input->ScanDuration();
  m_input->OnScanProgress = std::move(previous);
  // Fractions are cut off: 89.9 seconds give 89, and less than one second gives 0.
  SpDuration->setValue(static_cast<int>(std::clamp<int64_t>(measured / 1000000, 0, INT_MAX)));
  SetScanning(false);
  // A scan that found no time leaves the question open.
  if (SpDuration->value() > 0) accept();
}

void TFrm_MovieDuration::ScanProgress(int64_t position, int64_t size, int64_t duration) {
  // Calls 0, 100, 200 and so on get through. A press of Cancel is therefore noticed at the next
  // hundredth call.
  if (m_calls++ % 100 != 0) return;
  // Thousandths of the source, to match the bar's maximum of 1000. An unknown size shows 0.
  Progress->SetPosition(size > 0 ? static_cast<int>(std::clamp<int64_t>(position * 1000 / size, 0, 1000)) : 0);
  SpDuration->setValue(static_cast<int>(std::clamp<int64_t>(duration / 1000000, 0, INT_MAX)));
  // The only way back to the user while the scan runs: Cancel can be pressed now.
  QApplication::processEvents();
}

// Cancel and Escape both come here. During a scan the dialog must stay, because BtAutomaticClick
// is still on the call stack and uses it once ScanDuration returns.
void TFrm_MovieDuration::reject() {
  if (m_scanning) {
    if (m_input) m_input->AbortScan();
    return;
  }
  QDialog::reject();
}

void TFrm_MovieDuration::closeEvent(QCloseEvent* event) {
  if (m_scanning) {
    event->ignore();
    return;
  }
  QDialog::closeEvent(event);
}
