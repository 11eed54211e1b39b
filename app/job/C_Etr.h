#pragma once
// Estimated time remaining of a running phase: polls the owner for its position every PollPeriod and
// extrapolates from the time the positions so far took. No estimate during the first NoEtrDelay.
// The clock can be replaced (tests drive it by hand); the two timers call PollTimerTick and
// DisplayTimerTick, which a test may also call itself.

#include <QTimer>

#include <chrono>
#include <functional>
#include <string>

// The unit words of FormatRemaining; the language switch replaces them with their translations.
struct TEtrUnitWords {
  std::string Hours = "hours";
  std::string Hour = "hour";
  std::string Minutes = "minutes";
  std::string Minute = "minute";
  std::string Seconds = "seconds";
  std::string Second = "second";
};
TEtrUnitWords& EtrUnitWords();

class TEtr {
public:
  using TDuration = std::chrono::milliseconds;
  // Time since an arbitrary fixed point; only differences count.
  using TClock = std::function<TDuration()>;
  static constexpr TDuration kNone{-1};

  explicit TEtr(TClock clock = {});
  ~TEtr();
  TEtr(const TEtr&) = delete;
  TEtr& operator=(const TEtr&) = delete;

  // Position at the start and at the end; changes are ignored while started.
  int Min() const { return m_min; }
  void SetMin(int value);
  int Max() const { return m_max; }
  void SetMax(int value);
  // (position - Min) x 100 / (Max - Min); 0 when Max = Min.
  float Percentage() const;
  bool Started() const { return m_started; }

  int DisplayPeriod() const { return m_displayPeriodMs; }
  void SetDisplayPeriod(int ms);
  int PollPeriod() const { return m_pollPeriodMs; }
  void SetPollPeriod(int ms);
  int NoEtrDelay() const { return m_noEtrDelayMs; }
  void SetNoEtrDelay(int ms) { m_noEtrDelayMs = ms; }
  // Upper limit of the estimate; 0 = none.
  TDuration MaximumTimeEstimation{0};

  // While started: since the start; else CompletionTime.
  TDuration ElapsedTime() const;
  // kNone when there is no estimate yet.
  TDuration EstimatedTimeRemaining() const;
  // kNone while started; else from the start to the stop.
  TDuration CompletionTime() const;

  // Asks the owner for the current position.
  std::function<void(int& position)> OnPoll;
  // Asks the owner to refresh its display.
  std::function<void()> OnDisplay;

  // Nothing when already started or without OnPoll.
  void Start();
  void Stop();
  // The estimate as words ("1 hour", "60 minutes", "5 seconds"); empty without an estimate.
  std::string FormatRemaining() const;

  void PollTimerTick();
  void DisplayTimerTick();
  bool TimersActive() const { return m_pollTimer.isActive() || m_displayTimer.isActive(); }
  void SetClock(TClock clock);

private:
  TDuration Now() const { return m_clock(); }

  TClock m_clock;
  QTimer m_pollTimer;
  QTimer m_displayTimer;
  int m_min = 0;
  int m_max = 100;
  int m_position = 0;
  bool m_started = false;
  int m_displayPeriodMs = 1000;
  int m_pollPeriodMs = 15000;
  int m_noEtrDelayMs = 20000;
  TDuration m_startTime{0};
  TDuration m_endTime{0};
  TDuration m_lastPollTime{0};
};

// "hh:nn:ss" of a duration (hours wrap at 24, as a time of day would).
std::string EtrTimeText(TEtr::TDuration duration);
