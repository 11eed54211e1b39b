#pragma once
// The movie duration dialog: asks for, or measures by reading the whole source, the duration of a
// source whose length is unknown. Also the minutes-and-seconds spin item the chapter dialog and the
// chapter editor share.

#include <QDialog>
#include <QSpinBox>

#include <cstdint>

class QLabel;
class TG32_ProgressBar;
class QPushButton;
class TAv_input_file;

// Seconds as "MM:SS" (minutes not wrapped at a day; a negative value starts with "-").
QString MinSecText(int64_t seconds);
// "M:S" gives M x 60 + S seconds, a text without ":" counts minutes; a part that is not a number
// counts 0; a leading "-" negates the whole.
int64_t MinSecSeconds(const QString& text);

// A spin item of seconds shown and typed as minutes and seconds. A typed value outside the range is
// refused: the item keeps its value.
class TMinSecSpinBox : public QSpinBox {
public:
  explicit TMinSecSpinBox(QWidget* parent = nullptr);

protected:
  QString textFromValue(int value) const override;
  int valueFromText(const QString& text) const override;
  QValidator::State validate(QString& text, int& position) const override;
};

class TFrm_MovieDuration : public QDialog {
public:
  explicit TFrm_MovieDuration(QWidget* parent = nullptr);

  // Asks for the input's duration; on OK the input carries it as its user duration and the answer
  // is true.
  bool Execute(TAv_input_file& input);
  bool Scanning() const { return m_scanning; }

  void reject() override;

  QLabel* LbFileName = nullptr;
  TMinSecSpinBox* SpDuration = nullptr;
  TG32_ProgressBar* Progress = nullptr;
  QPushButton* BtOk = nullptr;
  QPushButton* BtAutomatic = nullptr;
  QPushButton* BtCancel = nullptr;

protected:
  void closeEvent(QCloseEvent* event) override;

private:
  void BtAutomaticClick();
  void ScanProgress(int64_t position, int64_t size, int64_t duration);
  void SetScanning(bool on);
  // OK only for a duration above zero.
  void UpdateOk();

  TAv_input_file* m_input = nullptr;
  bool m_scanning = false;
  int64_t m_calls = 0;
};
