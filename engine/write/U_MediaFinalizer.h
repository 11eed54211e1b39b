#pragma once
// Finalisation of a written medium: flush, close the track, close the session or finalise the disc,
// as a chain of long operations reporting one combined progress. Also the two SEND DVD STRUCTURE
// settings of the write set-up: the recording time stamp and the layer-0 size of a dual-layer DVD+R.

#include "engine/write/U_LongOps.h"

#include <memory>
#include <string>
#include <vector>

class TAbstractDevice;

class TDvdSetTimeStamp {
public:
  TDvdSetTimeStamp(TAbstractDevice* device, TDateTime time) : m_device(device), m_time(time) {}
  bool Send();

private:
  TAbstractDevice* m_device;
  TDateTime m_time;
};

class TDvdSetL0Size {
public:
  explicit TDvdSetL0Size(TAbstractDevice* device) : m_device(device) {}
  // Rounded down to a multiple of 16, at least 512,000 sectors.
  void SetSize(uint32_t sectors);
  uint32_t Size() const { return m_size; }
  bool Send();

private:
  TAbstractDevice* m_device;
  uint32_t m_size = 2086912;
};

// How the disc should look once the chain has run; checked with READ DISC INFORMATION afterwards.
enum class TCloseExpectation : uint8_t { None, SessionClosed, Finalised };

class TMediaFinalizer {
public:
  TMediaFinalizer(TAbstractDevice* device, TEngineClock& clock);
  ~TMediaFinalizer();

  void SetMultisession(bool on);
  void SetDevice(TAbstractDevice* device);
  void SetProfile(uint16_t profile);
  void SetCloseTrack(bool on);

  bool Start();
  bool Running() const { return m_running; }
  int Steps() const { return m_steps; }
  uint8_t Sessions() const { return m_sessions; }
  // After the end: false when the chain was meant to close the session or the disc and READ DISC
  // INFORMATION still shows it open (a refused close), with the reason in ClosingFailure.
  bool Closed() const { return m_closed; }
  const std::string& ClosingFailure() const { return m_closingFailure; }
  // The drive refused SYNCHRONIZE CACHE: what it holds may never reach the medium, whatever the
  // disc's state says afterwards. The refusal's sense text is in FlushFailure.
  bool FlushFailed() const { return m_flushFailed; }
  const std::string& FlushFailure() const { return m_flushFailure; }

  TLongOp::TProgressEvent OnProgress;
  TLongOp::TNotifyEvent OnStart;
  TLongOp::TNotifyEvent OnEnd;

private:
  void StepProgress(int progress, double elapsed);
  void StepEnded();
  void EndChain();
  void CloseFirstTrackOfLastSession(TCloseTrackSession& op);
  void CloseLastTrack(TCloseTrackSession& op);
  void CheckClosed();

  bool m_running = false;
  bool m_multisession = false;
  bool m_closeTrack = false;
  uint16_t m_profile = 0;
  uint8_t m_sessions = 0;
  TAbstractDevice* m_device;
  TEngineClock& m_clock;
  TSynchronizeCache m_flush;
  TCloseTrackSession m_a, m_b, m_c;
  int m_steps = 0;
  int m_finished = 0;
  int m_done = 0;
  int64_t m_startMs = 0;
  // Each element starts one step; it returns false when its command was refused.
  std::vector<std::function<bool()>> m_chain;
  TCloseExpectation m_expect = TCloseExpectation::None;
  bool m_closed = true;
  std::string m_closingFailure;
  bool m_flushFailed = false;
  std::string m_flushFailure;
};
