#pragma once
// Operations that run inside the drive for seconds to minutes (format, blank, cache flush, closing):
// each is started with the immediate bit and then polled by a timer that turns the drive's progress
// report, or failing that a learnt expected duration, into progress 0..65535 and a remaining time.
//
// Every wait and every timer goes through TEngineClock, so tests move time by hand (TFakeEngineClock)
// instead of sleeping through real pauses.

#include "Common/U_LogConsts.h"
#include "engine/clock/U_EngineClock.h"

#include <cstdint>
#include <functional>
#include <string>

class TAbstractDevice;

// The machine-scope registry folder of the learnt durations: "Software\Orv\" + class key.
inline constexpr const char* kLongOpRegistryRoot = "Software\\Orv\\";

class TLongOp {
public:
  // progress 0..65535; remaining and elapsed in days
  using TProgressEvent = std::function<void(const void* sender, int progress, double remaining, double elapsed)>;
  using TNotifyEvent = std::function<void(const void* sender)>;

  TLongOp(TAbstractDevice* device, TEngineClock& clock, const char* classKey, int timerMs, float fullConstant);
  virtual ~TLongOp();
  TLongOp(const TLongOp&) = delete;
  TLongOp& operator=(const TLongOp&) = delete;

  void SetDevice(TAbstractDevice* device) { m_device = device; }
  TAbstractDevice* Device() const { return m_device; }
  bool Running() const { return m_running; }
  double ExpectedDuration() const { return m_expected; }  // days
  const std::string& DurationKey() const { return m_durationKey; }
  const std::string& ClassKey() const { return m_classKey; }
  uint16_t Speed() const { return m_speed; }

  TProgressEvent OnProgress;
  TNotifyEvent OnEnd;
  TNotifyEvent OnStart;
  bool quick = false;

  // Vendor+product+revision (blanks as "_"), "_" + profile name, "_Q" when quick, "_" + speed.
  std::string KeyName();
  // The learnt duration under the key, else the constant for the variant over the speed (days).
  double ReadExpectedDuration();

protected:
  virtual void Started();
  virtual void Poll() = 0;
  virtual void Ended();

  // Marks the operation running from now with its expected duration, calls the start event and
  // enables the timer.
  void BeginRunning(bool readExpected);
  // Turns a NOT READY answer into progress: sense-key-specific progress when valid, else the
  // expected duration.
  void ReportProgress(const uint8_t* sense18);
  // Disables the timer, reports 65535, learns the duration when asked, calls the end event.
  void Finish(bool learn);
  double ElapsedDays() const;
  int64_t ElapsedMs() const { return m_clock.NowMs() - m_startMs; }

  TAbstractDevice* m_device;
  TEngineClock& m_clock;
  int m_timer = 0;
  bool m_running = false;
  int64_t m_startMs = 0;
  double m_expected = 0;
  uint16_t m_speed = 0;
  std::string m_durationKey;
  std::string m_classKey;
  float m_quickConstant = 31680.0f;
  float m_fullConstant;
};

class TFormatMedia : public TLongOp {
public:
  TFormatMedia(TAbstractDevice* device, TEngineClock& clock);
  // Starts (or adopts a running) format for the profile; with waitForEnd it returns after the end.
  bool Start(uint16_t profile);
  bool waitForEnd = false;
  bool Succeeded() const { return m_succeeded; }

protected:
  void Poll() override;

private:
  bool m_succeeded = false;
};

class TBlankMedia : public TLongOp {
public:
  TBlankMedia(TAbstractDevice* device, TEngineClock& clock);
  bool Start();
  const std::string& FailureText() const { return m_failureText; }
  bool Succeeded() const { return m_succeeded; }

protected:
  void Poll() override;

private:
  std::string m_failureText;
  bool m_succeeded = false;
};

class TSynchronizeCache : public TLongOp {
public:
  TSynchronizeCache(TAbstractDevice* device, TEngineClock& clock);
  bool Start();

protected:
  void Poll() override;

private:
  int m_pollCount = 0;
};

class TCloseTrackSession : public TLongOp {
public:
  TCloseTrackSession(TAbstractDevice* device, TEngineClock& clock);
  bool CloseTrack(uint8_t track);
  bool CloseSession(uint8_t value);
  bool CloseFunction6();
  bool CloseFunction5();
  bool CloseFunction0();

protected:
  void Poll() override;

private:
  bool Issue(uint8_t function, uint8_t byte4, uint8_t byte5, bool immediate, int attempts, uint32_t timeoutMs);
  void StartPolling();
};
