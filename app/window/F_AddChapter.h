#pragma once
// The chapter dialog: one chapter time in minutes and seconds, at least 15 seconds.

#include "app/window/F_Movieduration.h"

#include <QDialog>

#include <cstdint>
#include <optional>

class TFrm_AddChapter : public QDialog {
public:
  static constexpr int kMinimumSeconds = 15;

  explicit TFrm_AddChapter(QWidget* parent = nullptr);

  // Shows the time; the time chosen on OK.
  std::optional<int64_t> Execute(int64_t seconds);

  TMinSecSpinBox* SpTime = nullptr;
};
