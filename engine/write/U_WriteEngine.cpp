/*
 * Prepares a drive for a burn according to the disc profile, and handles erasing before it and
 * finalising after it. InitWrite reads the profile and passes control to one set-up method, which
 * checks the disc, sets speed and write parameters and ends in Succeeded. That records the write
 * mode and address range, on which StartFinalization and WaitAfterFirstWrite later base their
 * choices, so InitWrite must come first. The helpers share the device, the sense buffer and the
 * session fields, and the order of their commands matters because later steps use what earlier
 * ones read.
 */
#include "engine/write/U_WriteEngine.h"

#include "Common/U_AspiDefs.h"
#include "Common/U_Exceptions.h"
#include "Common/Various_utils.h"
#include "engine/drive/U_Devices.h"
#include "engine/drive/U_MediaIdentifier.h"
#include "engine/drive/U_MmcPages.h"
#include "engine/drive/U_ScsiCommands.h"

#include <algorithm>

namespace {

// A selected speed of 0 counts as not reported, and the current speed is used instead.
uint16_t SelectedOrCurrent(const TModePage2A& page) {
  return page.CurrentWriteSpeedSelected() ? page.CurrentWriteSpeedSelected() : page.CurrentWriteSpeed();
}

}  // namespace

struct TWriteEngine::TDvdRTexts {
  const char* prefix;   // "Init DVD-R Packet: "
  const char* success;  // "Init success: DVD-R packet writing"
};

TWriteEngine::TWriteEngine(TEngineClock& clock, TAbstractDevice* device)
    : m_clock(clock), m_device(device), m_sync(device, clock), m_close(device, clock), m_finalizer(device, clock),
      m_format(device, clock) {}

TWriteEngine::~TWriteEngine() = default;

// The helper operations keep their own device pointers, so the change is passed to them too. The
// finalizer ignores it while running; StartFinalization sets the device again.
void TWriteEngine::SetDevice(TAbstractDevice* device) {
  m_device = device;
  m_sync.SetDevice(device);
  m_close.SetDevice(device);
  m_finalizer.SetDevice(device);
  m_format.SetDevice(device);
}

std::string TWriteEngine::WriteModeName(uint8_t mode) {
  static const char* const kNames[] = {"DVD-R SAO", "DVD-R PACKET", "DVD-RW", "DVD-RW SEQ", "DVD+R", "DVD+RW",
                                       "DL DVD+RW", "DL DVD+R", "DVD-RAM", "CD TAO", "CD SAO COOKED", "CD SAO RAW",
                                       "CD SAO AUDIO", "CDDAO PQ", "CDDAO PW", "DL DVD-R"};
  // Modes count from 1, so mode 1 is the first name and mode 16 the last. The order of the table
  // has to match the WM_ constants.
  if (mode >= 1 && mode <= 16) return kNames[mode - 1];
  return "UNKNOWN";
}

// The sense text is fetched when this runs, so call it straight after the failing command, before
// another one changes the sense.
void TWriteEngine::Fail(TSeverity severity, const std::string& format) {
  if (format.find("%s") != std::string::npos) LogF(severity, format, m_device->SenseText());
  else Log(severity, format);
}

bool TWriteEngine::Ready(int seconds) {
  // A wait of 0 or less still makes one probe, because the deadline is tested after it. An
  // exception from the device counts as not ready, and the loop goes on until the deadline.
  const int64_t deadline = m_clock.NowMs() + int64_t(std::max(seconds, 0)) * 1000;
  while (true) {
    bool ready = false;
    try {
      ready = m_device->WaitReady(0, m_sense.data());
    } catch (const EOrvError&) {
    }
    if (ready || m_clock.NowMs() >= deadline) return ready;
    m_clock.Pause(100);
  }
}

bool TWriteEngine::DiscCheck(const char* failure, TSeverity severity) {
  TDiscInformation info(m_device);
  info.readyWaitSeconds = 0;
  // A disc whose information can't be read is let through; the session fields then keep their
  // earlier values.
  if (!info.Read(m_sense.data())) return true;
  const uint8_t closed = info.Byte8Bits2To3();
  if (closed == 1 || closed == 2) {
    Log(severity, failure);
    return false;
  }
  // Kept for the later steps: the session count selects the multisession field, and the track
  // number tells where the last session starts.
  m_sessions = info.NumberOfSessions();
  m_firstTrackLastSession = info.FirstTrackOfLastSession();
  return true;
}

// Returns 0 both for a failed read and for a track that starts at 0; pass ok when the difference
// matters.
uint32_t TWriteEngine::TrackStart(uint32_t track, bool* ok) {
  TTrackInformation info(m_device);
  info.readyWaitSeconds = 0;
  info.address = track;
  const bool read = info.Read(m_sense.data());
  if (ok) *ok = read;
  return read ? info.TrackStartAddress() : 0;
}

uint8_t TWriteEngine::MultiSessionField() const {
  // A multisession burn gets 3, or 1 once the disc has more than 98 sessions. Otherwise the value
  // is 0 with fewer than two sessions and 1 from the second on.
  if (multisession) return m_sessions > 98 ? 1 : 3;
  return m_sessions < 2 ? 0 : 1;
}

uint8_t TWriteEngine::CdMultiSessionField() const {
  // Differs from MultiSessionField in having no upper session limit: a multisession burn gets 3
  // whatever the count.
  if (m_sessions < 2) return multisession ? 3 : 0;
  return multisession ? 3 : 1;
}

// A refused flush is logged and goes no further, so set-up continues after it.
void TWriteEngine::Cache() {
  if (!m_device->RunCdb(scsi::SynchronizeCache(10), TDataDirection::None, nullptr, 0))
    LogF(TSeverity::EVT_WARNING, "synchronizing cache failed. %s", m_device->SenseText());
}

bool TWriteEngine::Reserve() {
  // Rounds the reservation up to a multiple of 16 sectors: an image of 1000 sectors reserves 1008.
  const uint32_t size = uint32_t(AlignUp(uint64_t(imageSectors), 16));
  return m_device->RunCdb(scsi::TCdb(10).Set(0, scsi::RESERVE_TRACK).Set32(5, size), TDataDirection::None, nullptr, 0);
}

bool TWriteEngine::TimeStamp(TDateTime time) { return TDvdSetTimeStamp(m_device, time).Send(); }

// Reads the page, lets change edit it and writes it back, so fields that change doesn't touch keep
// the drive's values. If the write is refused, retry may adjust the page for one more attempt; an
// empty retry means none. A %s in the failure texts is replaced by the sense text.
bool TWriteEngine::WritePage5(const std::function<void(TModePage5&)>& change, const std::function<bool(TModePage5&)>& retry,
                              const std::string& readFailure, const std::string& writeFailure, TSeverity severity) {
  TModePage5 page(m_device);
  page.readyWaitSeconds = 0;
  if (!page.Read(m_sense.data())) {
    Fail(severity, readFailure);
    return false;
  }
  change(page);
  bool written = page.Write(m_sense.data());
  if (!written && retry && retry(page)) written = page.Write(m_sense.data());
  if (!written) {
    Fail(severity, writeFailure);
    return false;
  }
  m_bufferUnderrunFree = page.BufferUnderrunFree();
  return true;
}

bool TWriteEngine::SetCdSpeedVariants(uint16_t readSpeed, uint16_t writeSpeed) {
  // Tried in order until the drive accepts one: first the given read speed with byte 1 as 0 and 1,
  // then read speed 0xFFFF with the same two values. The write speed is the same in all four.
  const std::pair<uint8_t, uint16_t> variants[] = {{0, readSpeed}, {1, readSpeed}, {0, 0xFFFF}, {1, 0xFFFF}};
  for (const auto& [byte1, read] : variants) {
    const scsi::TCdb cdb = scsi::TCdb(12).Set(0, scsi::SET_CD_SPEED).Set(1, byte1).Set16(2, read).Set16(4, writeSpeed);
    if (m_device->RunCdb(cdb, TDataDirection::None, nullptr, 0)) return true;
  }
  return false;
}

// Sets the speed and then reads back what the drive chose. The set-up methods ignore the return
// value, so a refused speed leads to a warning and not to a failed burn. A negative endLba makes
// the method find the end address itself.
bool TWriteEngine::SetDvdSpeed(int64_t endLba) {
  TModePage2A page(m_device);
  page.readyWaitSeconds = 0;
  page.Read(m_sense.data());
  const uint16_t maxRead = page.MaximumReadSpeed();
  TWriteSpeedPerformance speeds(m_device);
  speeds.readyWaitSeconds = 0;
  uint32_t largest = 0;
  uint32_t first = 0;
  if (speeds.Read(m_sense.data())) {
    for (size_t i = 0; i < speeds.Count(); ++i) largest = std::max(largest, speeds.WriteSpeed(i));
    first = speeds.WriteSpeed(0);
  }
  // The mode page figure stands in when the drive gave no list of write speeds.
  if (largest == 0) largest = page.MaximumWriteSpeed();
  uint32_t end = uint32_t(endLba);
  if (endLba < 0) {
    TGetPerformance performance(m_device);
    performance.readyWaitSeconds = 0;
    performance.dataType = 0x10;
    performance.startingLba = 0;
    end = performance.Read(m_sense.data()) ? performance.Value(0) : 0;
    // This fallback uses m_firstLba, so a caller has to set that before asking for the speed.
    if (end == 0) end = m_firstLba + imageSectors;
  }
  // 65535 stands for maximum speed: such a request takes the largest listed speed, and if that is
  // 0 as well, 65535 itself is sent.
  uint32_t speed = requestedDvdSpeed < 65535 ? requestedDvdSpeed : largest;
  if (speed == 0) speed = 65535;
  TSetStreaming streaming(m_device);
  streaming.SetStartLba(0);
  streaming.SetEndLba(end);
  streaming.SetReadSize(maxRead);
  streaming.SetReadTime(1000);
  // The size goes with a time of 1000 ms, so it is a rate per second. 256 is added to the wanted
  // speed: 11080 is sent as 11336.
  streaming.SetWriteSize(speed + 256);
  streaming.SetWriteTime(1000);
  bool set = streaming.Write(m_sense.data());
  // The older speed command is tried when the streaming one is refused. Its field has 16 bits, so
  // the speed is capped at 0xFFFF.
  if (!set) set = SetCdSpeedVariants(maxRead, uint16_t(std::min<uint32_t>(speed, 0xFFFF)));
  if (!set) {
    Log(TSeverity::EVT_WARNING, "Writing speed has not been set.");
    return false;
  }
  TModePage2A after(m_device);
  after.readyWaitSeconds = 0;
  after.Read(m_sense.data());
  uint32_t raw = SelectedOrCurrent(after);
  // raw keeps the drive's own answer for the log texts, while effective is corrected below. With a
  // first listed speed of 11080 and a largest of 22160, an answer of 65535 becomes 11080 and 24000
  // becomes 22160.
  if (raw == 0) raw = 65535;
  uint32_t effective = raw;
  if (effective == 65535 && first) effective = first;
  if (largest && effective > largest && effective != 65535) effective = largest;
  m_effectiveSpeed = uint16_t(effective);
  // The Blu-ray profiles use another base rate for their x factor, so the same speed is logged
  // with a different number.
  const bool bd = m_profile >= 0x41 && m_profile <= 0x43;
  auto factor = [bd](uint32_t s) { return bd ? BdSpeedRatio(s) : DvdSpeedRatio(s); };
  if (requestedDvdSpeed < 65535) {
    if (raw == 65535) LogF(TSeverity::EVT_INFO, "Writing speed requested x%.1f, Max effective", factor(requestedDvdSpeed));
    else LogF(TSeverity::EVT_INFO, "Writing speed requested x%.1f, effective x%.1f", factor(requestedDvdSpeed), factor(effective));
  } else {
    if (raw == 65535) Log(TSeverity::EVT_INFO, "Max Writing speed requested and effective");
    else LogF(TSeverity::EVT_INFO, "Max Writing speed requested, effective %.1f", factor(effective));
  }
  return true;
}

bool TWriteEngine::SetCdSpeed() {
  TModePage2A page(m_device);
  page.readyWaitSeconds = 0;
  page.Read(m_sense.data());
  TWriteSpeedPerformance speeds(m_device);
  speeds.readyWaitSeconds = 0;
  // Starts from the mode page and takes any higher listed speed, leaving out entries of 65535 and
  // above. An explicit request then replaces the result, even if it is larger.
  uint32_t ask = page.MaximumWriteSpeed();
  if (speeds.Read(m_sense.data()))
    for (size_t i = 0; i < speeds.Count(); ++i)
      if (speeds.WriteSpeed(i) < 65535) ask = std::max(ask, speeds.WriteSpeed(i));
  if (requestedCdSpeed < 65535) ask = requestedCdSpeed;
  if (ask == 0) ask = 65535;
  if (!SetCdSpeedVariants(page.MaximumReadSpeed(), uint16_t(std::min<uint32_t>(ask, 0xFFFF)))) {
    Log(TSeverity::EVT_WARNING, "Writing speed has not been set.");
    return false;
  }
  TModePage2A after(m_device);
  after.readyWaitSeconds = 0;
  after.Read(m_sense.data());
  uint32_t effective = SelectedOrCurrent(after);
  // A drive that reports no speed is taken to run at its maximum.
  if (effective == 0) effective = 65535;
  m_effectiveSpeed = uint16_t(effective);
  if (effective == 65535) {
    if (requestedCdSpeed < 65535) LogF(TSeverity::EVT_INFO, "Writing speed requested x%d, Max effective", CdSpeedFactor(requestedCdSpeed));
    else Log(TSeverity::EVT_INFO, "Max Writing speed requested and effective");
  } else if (requestedCdSpeed < 65535) {
    LogF(TSeverity::EVT_INFO, "Writing speed requested x%d, effective x%d", CdSpeedFactor(requestedCdSpeed), CdSpeedFactor(effective));
  } else {
    LogF(TSeverity::EVT_INFO, "Max Writing speed requested, effective %d", CdSpeedFactor(effective));
  }
  return true;
}

// Tries four times with 200 ms between the tries, then infers a profile from the disc information:
// erasable gives 0x0A, blank 0x09, anything else 0x08. If that read fails too, a ready drive gives
// 0x08 and any other 0. InitWrite has no set-up for 0x08 or 0 and returns false for them.
uint16_t TWriteEngine::GetCurrentProfile() {
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (attempt) m_clock.Pause(200);
    TProfileList profiles(m_device);
    profiles.readyWaitSeconds = 0;
    if (profiles.Read(m_sense.data())) return m_profile = profiles.CurrentProfile();
  }
  Log(TSeverity::EVT_WARNING, "Reading media profile have failed after 4 attemps");
  TDiscInformation info(m_device);
  info.readyWaitSeconds = 0;
  if (info.Read(m_sense.data())) return m_profile = info.Erasable() ? 0x0A : info.DiscStatus() == 0 ? 0x09 : 0x08;
  Log(TSeverity::EVT_WARNING, "Reading Disc Information have failed");
  return m_profile = Ready(0) ? 0x08 : 0;
}

// Called at the end of a set-up, since the end address is computed from m_firstLba, which must be
// final by then.
void TWriteEngine::Succeeded(uint8_t mode) {
  m_writeMode = mode;
  m_endLba = m_firstLba + imageSectors;
  m_sectorSize = 2048;
}

bool TWriteEngine::InitWrite() {
  if (!m_device) return false;
  // Cleared first so that a failed set-up leaves the mode at WM_NONE and no address or session
  // count from an earlier disc.
  m_writeMode = WM_NONE;
  m_firstLba = 0;
  m_endLba = 0;
  m_sessions = 0;
  m_layerZeroSize = 0;
  GetCurrentProfile();
  switch (m_profile) {
    case 0x09: case 0x0A: return InitCd();
    case 0x11: return InitDvdR();
    case 0x12: return InitDvdRam();
    case 0x13: return InitDvdRwRestricted();
    case 0x14: return InitDvdRwSequential();
    case 0x15: {
      static const TDvdRTexts kDl{"Init DL DVD-R SAO: ", "Init success: DL DVD-R SAO"};
      return InitDvdRSao(kDl, WM_DL_DVDR);
    }
    case 0x1A: return InitDvdPlusRw();
    case 0x1B: return InitDvdPlusR(false);
    case 0x2B: return InitDvdPlusRDl();
    case 0x41: case 0x42: return InitDvdPlusR(true);
    case 0x43: return InitBdRe();
    case 0x81: case 0x82: return InitCdRaw();
    default: return false;
  }
}

bool TWriteEngine::InitCd() {
  SetCdSpeed();
  if (!WritePage5(
          [this](TModePage5& p) {
            p.SetSessionFormat(0);
            // No disc check runs in this set-up, so the session count is still 0 and the field
            // becomes 3 for multisession and 0 otherwise.
            p.SetWriteType(1);
            p.SetMultiSession(CdMultiSessionField());
            p.SetTrackMode(4);
            p.SetDataBlockType(8);
            p.SetBufferUnderrunFree(true);
          },
          nullptr, "Can't read write parameters mode page. %s", "Can't set write parameters mode page. %s", TSeverity::EVT_ERROR))
    return false;
  Succeeded(WM_CD_TAO);
  return true;
}

bool TWriteEngine::InitDvdR() {
  static const TDvdRTexts kPacket{"Init DVD-R Packet: ", "Init success: DVD-R packet writing"};
  static const TDvdRTexts kSao{"Init DVD-R SAO: ", "Init success: DVD-R SAO"};
  // Both orders fall back to the other method when the first fails. Session-at-once goes first
  // just for a single-session burn; as the fallback it turns multisession off.
  if (preferDvdRSao && !multisession) return InitDvdRSao(kSao, WM_DVDR_SAO) || InitDvdRPacket(kPacket);
  return InitDvdRPacket(kPacket) || InitDvdRSao(kSao, WM_DVDR_SAO);
}

// Ready wait, disc check, track information and page 05h read shared by the DVD-R set-ups; false
// (after its warning) when a step fails. `trackRead` tells whether the track information came.
bool TWriteEngine::ReadDvdRWriteParameters(const std::string& prefix, TModePage5& page, bool& trackRead) {
  // Fail adds the sense text for a %s. In the returns below, the comma operator first runs the
  // warning and then yields false.
  auto warn = [&](const char* text) { Fail(TSeverity::EVT_WARNING, prefix + text); };
  if (!Ready(5)) return warn("Device is not ready to write - %s"), false;
  // DiscCheck logs its own message, so the prefix is added here and no second warning follows.
  if (!DiscCheck((prefix + "Can't write on that media - The Last session is closed.").c_str(), TSeverity::EVT_WARNING))
    return false;
  TrackStart(255);
  TTrackInformation track(m_device);
  track.readyWaitSeconds = 0;
  track.address = m_firstTrackLastSession ? m_firstTrackLastSession : 1;
  // A failed read is no error at this point. The caller learns of it through trackRead, and the
  // address fields keep their values.
  trackRead = track.Read(m_sense.data());
  if (trackRead) {
    m_firstLba = track.TrackStartAddress();
    m_freeBlocks = track.FreeBlocks();
    m_nextWritable = track.NextWritableAddress();
  }
  if (!Ready(5)) return warn("Device is not ready to write after getting disc/track information - %s"), false;
  m_clock.Pause(100);
  page.readyWaitSeconds = 0;
  if (!page.Read(m_sense.data())) return warn("Can't read write parameters mode page. %s"), false;
  m_clock.Pause(100);
  // The page is edited and written by the caller straight after this, so the drive has to be ready
  // again.
  if (!Ready(5)) return warn("Drive is not ready to write after mp 5. %s"), false;
  return true;
}

bool TWriteEngine::InitDvdRPacket(const TDvdRTexts& t) {
  const std::string prefix = t.prefix;
  auto warn = [&](const char* text) { Fail(TSeverity::EVT_WARNING, prefix + text); };
  TModePage5 page(m_device);
  bool trackRead = false;
  if (!ReadDvdRWriteParameters(prefix, page, trackRead)) return false;
  if (!trackRead) {
    m_freeBlocks = imageSectors;
    m_nextWritable = 0;
  }
  page.SetWriteType(0);
  page.SetFixedPacket(true);
  page.SetCopy(false);
  page.SetPacketSize(0);
  page.SetTrackMode(5);
  page.SetDataBlockType(8);
  page.SetAudioPauseLength(150);
  page.SetMultiSession(MultiSessionField());
  page.SetBufferUnderrunFree(true);
  if (!page.Write(m_sense.data())) {
    // The first write asks for packet size 0; if the drive refuses that, the same page is sent
    // once more with 16.
    page.SetPacketSize(16);
    if (!page.Write(m_sense.data())) return warn("Can't set write parameters mode page. %s"), false;
  }
  m_bufferUnderrunFree = page.BufferUnderrunFree();
  SetDvdSpeed(-1);
  TDvdStructure00h(m_device).Read(m_sense.data());
  TimeStamp(m_clock.WallNow());
  Ready(1);
  // A refused reservation is not always the end. If enough blocks are free and the next writable
  // address is still the track start, the track is used as it is. With a start of 0 and a next
  // address of 16000, the track already holds 16000 sectors and is rejected.
  if (Reserve()) {
    Log(TSeverity::EVT_INFO, t.success);
  } else if (m_freeBlocks < imageSectors) {
    return warn("Can't reserve track for writing. %s"), false;
  } else if (m_firstLba == m_nextWritable) {
    LogF(TSeverity::EVT_INFO, prefix + "Track reserved, %d sectors available. Write start at %d", int64_t(m_freeBlocks),
         int64_t(m_nextWritable));
  } else {
    LogF(TSeverity::EVT_WARNING, prefix + "Track reserved and partially written (%d sectors). This media can't be used.",
         int64_t(m_nextWritable) - int64_t(m_firstLba));
    return false;
  }
  Succeeded(WM_DVDR_PACKET);
  return true;
}

bool TWriteEngine::InitDvdRSao(const TDvdRTexts& t, uint8_t mode) {
  const std::string prefix = t.prefix;
  auto warn = [&](const char* text) { Fail(TSeverity::EVT_WARNING, prefix + text); };
  // Changes the public setting, not a local copy, so the later finalisation also treats the burn
  // as single-session.
  multisession = false;
  TModePage5 page(m_device);
  bool trackRead = false;
  if (!ReadDvdRWriteParameters(prefix, page, trackRead)) return false;
  page.SetWriteType(2);
  page.SetTrackMode(5);
  page.SetDataBlockType(8);
  page.SetAudioPauseLength(150);
  page.SetMultiSession(0);
  page.SetBufferUnderrunFree(true);
  if (!page.Write(m_sense.data())) return warn("Can't set write parameters mode page. %s"), false;
  m_bufferUnderrunFree = page.BufferUnderrunFree();
  SetDvdSpeed(-1);
  TDvdStructure00h(m_device).Read(m_sense.data());
  TimeStamp(m_clock.WallNow());
  // The reservation is required here; the packet set-up can go on without it.
  if (!Reserve()) return warn("Can't reserve track for writing. %s"), false;
  Log(TSeverity::EVT_INFO, t.success);
  Succeeded(mode);
  return true;
}

bool TWriteEngine::InitDvdRam() {
  TDiscInformation info(m_device);
  info.readyWaitSeconds = 0;
  if (!info.Read(m_sense.data())) return Fail(TSeverity::EVT_ERROR, "Init DVD-RAM: Can't read Disc information. %s"), false;
  // The test is reversed: a successful read of track 255 means that a track is still open, and the
  // set-up stops. The comma expression fills in the request before reading it.
  if (TTrackInformation probe(m_device); (probe.readyWaitSeconds = 0, probe.address = 255, probe.Read(m_sense.data()))) {
    Log(TSeverity::EVT_ERROR, "Init DVD-RAM: Last DVD Track need to be closed before write.");
    return false;
  }
  bool ok = false;
  TrackStart(info.LastTrackOfLastSession(), &ok);
  if (!ok) return Fail(TSeverity::EVT_ERROR, "Init DVD-RAM: Can't read Track information. %s"), false;
  if (!Ready(5)) return Fail(TSeverity::EVT_ERROR, "Init DVD-RAM: Unit not ready. %s"), false;
  SetDvdSpeed(-1);
  TModePage5 page(m_device);
  page.readyWaitSeconds = 0;
  if (!page.Read(m_sense.data())) return Fail(TSeverity::EVT_ERROR, "Init DVD-RAM: Can't read write parameters mode page. %s"), false;
  page.SetWriteType(0);
  page.SetMultiSession(MultiSessionField());
  page.SetDataBlockType(8);
  page.SetAudioPauseLength(150);
  page.SetBufferUnderrunFree(true);
  if (!page.Write(m_sense.data())) {
    // Switches to the other packet size for the second try: 0 becomes 16, and any other value
    // becomes 0.
    page.SetPacketSize(page.PacketSize() ? 0 : 16);
    if (!page.Write(m_sense.data()))
      return Fail(TSeverity::EVT_WARNING, "Init DVD-RAM: Can't set write parameters mode page. %s"), false;
  }
  m_bufferUnderrunFree = page.BufferUnderrunFree();
  m_firstLba = 0;
  Succeeded(WM_DVDRAM);
  return true;
}

bool TWriteEngine::InitDvdRwRestricted() {
  // Comes first because it supplies the session count for MultiSessionField and the track number
  // for the next line.
  if (!DiscCheck("Can't write on that media - The Last session is closed.", TSeverity::EVT_ERROR)) return false;
  TrackStart(m_firstTrackLastSession ? m_firstTrackLastSession : 1);
  if (!Ready(5)) return Fail(TSeverity::EVT_ERROR, "Device is not ready to write - %s"), false;
  m_firstLba = 0;
  SetDvdSpeed(-1);
  if (!WritePage5(
          [this](TModePage5& p) {
            p.SetWriteType(0);
            p.SetMultiSession(MultiSessionField());
            p.SetTrackMode(5);
            p.SetDataBlockType(8);
            p.SetAudioPauseLength(150);
            p.SetBufferUnderrunFree(true);
          },
          [](TModePage5& p) {
            // Runs when the drive refuses write type 0; WritePage5 then sends the page once more
            // with type 2.
            p.SetWriteType(2);
            return true;
          },
          "Can't read write parameters mode page. %s", "Can't set write parameters mode page. %s", TSeverity::EVT_ERROR))
    return false;
  TimeStamp(burnStartTime);
  Succeeded(WM_DVDRW);
  m_endLba = imageSectors;
  return true;
}

bool TWriteEngine::InitDvdRwSequential() {
  if (!Ready(2)) return Fail(TSeverity::EVT_ERROR, "Device is not ready to write - %s"), false;
  TDiscInformation info(m_device);
  info.readyWaitSeconds = 0;
  // Reads the session count directly and not through DiscCheck, so a closed last session doesn't
  // stop this set-up. If the read fails the count stays 0.
  if (info.Read(m_sense.data())) m_sessions = info.NumberOfSessions();
  TrackStart(255);
  TrackStart(1);
  if (!Ready(5)) return Fail(TSeverity::EVT_ERROR, "Device is not ready to write - %s"), false;
  if (!WritePage5(
          [this](TModePage5& p) {
            p.SetWriteType(0);
            p.SetMultiSession(MultiSessionField());
            // Incremental recording writes fixed packets of one ECC block.
            p.SetFixedPacket(true);
            p.SetPacketSize(16);
            p.SetSessionFormat(0);
            p.SetTrackMode(5);
            p.SetDataBlockType(8);
            p.SetAudioPauseLength(150);
            p.SetBufferUnderrunFree(true);
          },
          nullptr, "Can't read write parameters mode page. %s", "Can't set write parameters mode page. %s", TSeverity::EVT_ERROR))
    return false;
  SetDvdSpeed(-1);
  TimeStamp(m_clock.WallNow());
  TrackStart(1);
  m_firstLba = 0;
  Succeeded(WM_DVDRW_SEQ);
  return true;
}

bool TWriteEngine::InitDvdPlusRw() {
  if (!Ready(8)) return Fail(TSeverity::EVT_ERROR, "Unit not ready. %s"), false;
  m_firstLba = 0;
  SetDvdSpeed(-1);
  TModePage5 page(m_device);
  page.readyWaitSeconds = 0;
  if (!page.Read(m_sense.data())) return Fail(TSeverity::EVT_ERROR, "Can't read write parameters mode page. %s"), false;
  // The wait falls between reading and writing the page, a place WritePage5 has no hook for, so
  // the steps are written out here.
  if (!Ready(5)) return Fail(TSeverity::EVT_ERROR, "Unit not ready. %s"), false;
  page.SetMultiSession(0);
  page.SetWriteType(2);
  page.SetTrackMode(4);
  page.SetDataBlockType(8);
  page.SetAudioPauseLength(150);
  page.SetBufferUnderrunFree(true);
  if (!page.Write(m_sense.data())) return Fail(TSeverity::EVT_ERROR, "Can't set write parameters mode page. %s"), false;
  m_bufferUnderrunFree = page.BufferUnderrunFree();
  Succeeded(WM_DVDPLUSRW);
  return true;
}

bool TWriteEngine::InitDvdPlusR(bool bd) {
  if (!Ready(0)) return Fail(TSeverity::EVT_ERROR, "Unit not ready. %s"), false;
  m_firstLba = 0;
  if (!DiscCheck("Can't write on that media - The Last session is closed.", TSeverity::EVT_ERROR)) return false;
  // With more than one session the image starts at the first track of the last session; otherwise
  // it starts at 0.
  if (m_sessions > 1) m_firstLba = TrackStart(m_firstTrackLastSession);
  Cache();
  if (!WritePage5(
          [this, bd](TModePage5& p) {
            // For Blu-ray just the multisession and underrun fields are changed; the rest of the
            // page goes back as the drive reported it.
            if (!bd) {
              p.SetWriteType(2);
              p.SetTrackMode(4);
              p.SetDataBlockType(8);
              p.SetAudioPauseLength(150);
            }
            p.SetMultiSession(MultiSessionField());
            p.SetBufferUnderrunFree(true);
          },
          nullptr, "Can't read write parameters mode page. %s", "Can't set write parameters mode page. %s", TSeverity::EVT_ERROR))
    return false;
  SetDvdSpeed(-1);
  Succeeded(bd ? WM_BD_R : WM_DVDPLUSR);
  return true;
}

bool TWriteEngine::SetLayerChange() {
  TDvdSetL0Size l0(m_device);
  // Adding 32 before halving makes up for the rounding down in SetSize, so layer 0 never gets less
  // than half the image. For 4,000,000 sectors it gets 2,000,016, which leaves 1,999,984 for layer
  // 1. Small images get the minimum of 512,000.
  l0.SetSize((imageSectors + 32) / 2);
  // Reads back the rounded value, since that is the one sent to the drive and logged.
  m_layerZeroSize = l0.Size();
  const std::string sizeText = ByteSizeToText(int64_t(l0.Size()) * 2048);
  if (l0.Send()) {
    LogF(TSeverity::EVT_INFO, "Layer change set to LBA %d (%s)", int64_t(l0.Size()), sizeText);
    return true;
  }
  LogF(TSeverity::EVT_ERROR, "Failed to set layer change to LBA %d (%s) - %s", int64_t(l0.Size()), sizeText, m_device->SenseText());
  Log(TSeverity::EVT_ERROR, "Write cancelled, Your media is still usable.");
  return false;
}

bool TWriteEngine::InitDvdPlusRDl() {
  if (!Ready(0)) return Fail(TSeverity::EVT_ERROR, "Unit not ready. %s"), false;
  m_firstLba = 0;
  if (!DiscCheck("Can't write on that media - The Last session is closed.", TSeverity::EVT_ERROR)) return false;
  m_firstLba = TrackStart(m_firstTrackLastSession ? m_firstTrackLastSession : 1);
  Cache();
  SetDvdSpeed(-1);
  // This set-up doesn't write page 05h, so the flag is set directly instead of being taken from
  // the page.
  m_bufferUnderrunFree = true;
  // The layer change is set for a single-session burn; with multisession m_layerZeroSize stays 0.
  // A refusal ends the set-up before any image data is written.
  if (!multisession && !SetLayerChange()) return false;
  Succeeded(WM_DL_DVDPLUSR);
  return true;
}

bool TWriteEngine::InitBdRe() {
  if (!Ready(0)) return Fail(TSeverity::EVT_ERROR, "Unit not ready. %s"), false;
  m_firstLba = 0;
  Cache();
  if (!WritePage5(
          [this](TModePage5& p) {
            // There is no disc check in this set-up, so the session count is 0 and the field is 3
            // or 0, depending on multisession alone.
            p.SetMultiSession(MultiSessionField());
            p.SetBufferUnderrunFree(true);
          },
          nullptr, "Can't read write parameters mode page. %s", "Can't set write parameters mode page. %s", TSeverity::EVT_ERROR))
    return false;
  SetDvdSpeed(-1);
  Succeeded(WM_BD_RE);
  return true;
}

bool TWriteEngine::InitCdRaw() {
  TATIPReader atip(m_device);
  atip.readyWaitSeconds = 0;
  // This read and the next one act as tests of the drive: if either fails the set-up ends without
  // a log entry.
  if (!atip.Read(m_sense.data())) return false;
  TGetPerformance performance(m_device);
  performance.readyWaitSeconds = 0;
  performance.type = 0x83;
  if (!performance.Read(m_sense.data())) return false;
  if (!WritePage5(
          [this](TModePage5& p) {
            p.SetSessionFormat(0);
            p.SetWriteType(1);
            p.SetMultiSession(CdMultiSessionField());
            p.SetByte4Bit7(true);
            p.SetTrackMode(4);
            p.SetDataBlockType(8);
            p.SetBufferUnderrunFree(true);
          },
          nullptr, "Can't read write parameters mode page. %s", "Can't set write parameters mode page. %s", TSeverity::EVT_ERROR))
    return false;
  SetCdSpeed();
  TimeStamp(burnStartTime);
  // The results of the time stamp and the reservation are ignored, so a refusal of either doesn't
  // stop the burn.
  Reserve();
  // Recorded as track-at-once like InitCd, which makes StartFinalization ask for the track to be
  // closed.
  Succeeded(WM_CD_TAO);
  return true;
}

bool TWriteEngine::EraseForOverwrite() {
  // Erasing reports through the finalisation events, so a listener sees both operations in the
  // same way.
  m_format.OnProgress = OnFinalizeProgress;
  m_format.OnStart = OnFinalizeStart;
  m_format.OnEnd = OnFinalizeEnd;
  if (m_profile == 0) GetCurrentProfile();
  switch (m_profile) {
    case 0x13:
    case 0x14:
      m_format.quick = true;
      m_format.waitForEnd = true;
      // Succeeded is read directly after Start, which is why waitForEnd is set first.
      return m_format.Start(0x14) && m_format.Succeeded();
    case 0x1A: {
      m_format.quick = false;
      m_format.waitForEnd = true;
      const bool ok = m_format.Start(0x1A) && m_format.Succeeded();
      // The drive gets time to settle after the format. The outcome was stored before this, so the
      // wait can't change the returned value.
      m_clock.Pause(500);
      Ready(5);
      return ok;
    }
    case 0x43:
      m_format.waitForEnd = true;
      return m_format.Start(0x43) && m_format.Succeeded();
    default:
      // Other profiles need no erasing here and count as done.
      return true;
  }
}

bool TWriteEngine::PrepareForOverwrite() {
  if (m_profile == 0) GetCurrentProfile();
  if (m_profile == 0x1A) {
    TDiscInformation info(m_device);
    info.readyWaitSeconds = 0;
    // A status other than 0 means that a format has been started or finished, so the disc can be
    // overwritten as it is. If the read fails, the disc is formatted.
    if (info.Read(m_sense.data()) && info.BackgroundFormatStatus() != 0) return true;
  }
  return EraseForOverwrite();
}

bool TWriteEngine::StartFinalization() {
  // These two modes leave a track open after writing, so the chain needs a step to close it. The
  // mode comes from the last InitWrite.
  m_finalizer.SetCloseTrack(m_writeMode == WM_DVDR_PACKET || m_writeMode == WM_CD_TAO);
  m_finalizer.SetProfile(m_profile);
  m_finalizer.SetMultisession(multisession);
  m_finalizer.SetDevice(m_device);
  m_finalizer.OnProgress = OnFinalizeProgress;
  m_finalizer.OnStart = OnFinalizeStart;
  // Wraps the caller's end event so that a refused flush or close is logged before the caller
  // hears of the end. OnFinalizeEnd is looked up when the chain ends, whereas the progress and
  // start handlers were copied above.
  m_finalizer.OnEnd = [this](const void* sender) {
    if (m_finalizer.FlushFailed())
      LogF(TSeverity::EVT_ERROR, "The drive refused to flush its cache (SYNCHRONIZE CACHE): %s", m_finalizer.FlushFailure());
    if (!m_finalizer.Closed())
      LogF(TSeverity::EVT_ERROR, "The medium could not be closed: %s", m_finalizer.ClosingFailure());
    if (OnFinalizeEnd) OnFinalizeEnd(sender);
  };
  return m_finalizer.Start();
}

// Gives the drive time to become ready after the first write. It returns nothing: when the time
// runs out the caller goes on as if the drive were ready.
void TWriteEngine::WaitAfterFirstWrite() {
  auto ready = [this] {
    bool r = false;
    try {
      r = m_device->WaitReady(0, m_sense.data());
    } catch (const EOrvError&) {
    }
    return r;
  };
  if (m_writeMode == WM_DVDR_SAO) {
    const bool skip = m_device->Vendor().find("SONY") != std::string::npos &&
                      m_device->Product().find("DRU-5") != std::string::npos &&
                      m_device->Product().find("DW-U54A") != std::string::npos;
    if (skip) return;
    // Pauses before each probe, so the wait is at least 5 seconds and at most about 125.
    for (int round = 0; round < 25; ++round) {
      m_clock.Pause(5000);
      if (ready()) return;
    }
  } else if (m_writeMode != WM_DVDR_PACKET) {
    m_clock.Pause(10);
    for (int i = 0; i < 31; ++i) {
      if (ready()) return;
      m_clock.Pause(1000);
    }
  }
}
