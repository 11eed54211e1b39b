/*
 * Wraps the C interface of a disc burning engine in a class that owns one engine handle and offers
 * strings, bools and lists in place of buffers and integer flags. The constructor obtains the
 * handle and registers a static callback with `this`; the destructor frees it. Without a handle,
 * calls do nothing or return a neutral value. Events travel the other way: EngineCallback passes
 * them to DispatchEngineEvent, which updates the media and progress flags before it calls a
 * handler. Two free functions turn profile numbers and speed factors into text.
 */
#include "app/job/U_EngineBase.h"

#include "engine/orv_kro.h"

#include <array>
#include <charconv>
#include <cstring>
#include <string_view>
#include <utility>

namespace {

// Flags go to the engine as -1 for true, but answers are compared with 0, so any other value read
// back counts as true.
constexpr int32_t kTrue = -1;
constexpr int32_t kFalse = 0;
constexpr int kSpeedSlots = 50;

int32_t AsFlag(bool on) { return on ? kTrue : kFalse; }

// The pointer borrows the string's storage and is good only while that string lives unchanged.
// Empty text goes to the engine as null.
const char* TextOrNil(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

// The text an export left in a buffer of `Size` bytes: up to its zero or size - 1 characters.
template <size_t Size>
class TTextBuffer {
public:
  // Zero-filled, so an engine call that writes nothing leaves an empty text.
  TTextBuffer() { m_bytes.fill(0); }
  char* Data() { return m_bytes.data(); }
  int32_t Capacity() const { return int32_t(Size); }
  std::string Text() const { return std::string(m_bytes.data(), strnlen(m_bytes.data(), Size - 1)); }

private:
  std::array<char, Size> m_bytes;
};

// `Removed` may be smaller than the prefix: "Error: disc full" loses 6 characters and becomes "
// disc full".
struct TLogPrefix {
  std::string_view Prefix;
  TSeverity Severity;
  size_t Removed;
};

// The first prefix a log line starts with gives its severity; the count of characters removed keeps
// the blank after the colon, and of "Critical error: " the word "error: ".
constexpr TLogPrefix kLogPrefixes[] = {
    {"Error: ", TSeverity::EVT_ERROR, 6},
    {"Warning: ", TSeverity::EVT_WARNING, 8},
    {"Info: ", TSeverity::EVT_INFO, 5},
    {"Critical error: ", TSeverity::EVT_CRITICAL, 9},
};

}  // namespace

TBurningEngine::TBurningEngine(const std::string& enginePath, uintptr_t ownerWindow) {
  KroHandle handle = nullptr;
  const int32_t result = Kro_Init(TextOrNil(enginePath), ownerWindow, &handle);
  // Only a result of 0 means ready. A positive result with a handle keeps the engine usable for
  // calls while m_ready stays false.
  m_ready = result == 0;
  // -1 leaves no engine: nothing but Kro_Init and Kro_Free may be called then.
  if (result < 0 || handle == nullptr) {
    // A handle that came with a failure still has to be freed here, as it is never stored for the
    // destructor.
    if (handle != nullptr) Kro_Free(handle);
    return;
  }
  m_handle = handle;
  // Comes after m_handle is set, because handling an event may query the engine through it. The
  // engine keeps a plain `this`, so the object must stay at its address until it is destroyed.
  Kro_RegisterCallback(m_handle, &TBurningEngine::EngineCallback, this);
}

TBurningEngine::~TBurningEngine() {
  if (m_handle == nullptr) return;
  // An exception leaving a destructor would end the program, so it is dropped here.
  try {
    Kro_Free(m_handle);
  } catch (...) {
  }
  m_handle = nullptr;
}

// Without an engine the answer is -1 and not 0, since DispatchEngineEvent takes a status of 0 for
// media that is ready.
int TBurningEngine::GetMediaStatus() { return m_handle ? Kro_GetMediaStatus(m_handle) : -1; }
int TBurningEngine::GetDvdWritersCount() { return m_handle ? Kro_GetDvdWritersCount(m_handle) : 0; }
int TBurningEngine::GetDvdReadersCount() { return m_handle ? Kro_GetDvdReadersCount(m_handle) : 0; }
int TBurningEngine::GetWriteStatus() { return m_handle ? Kro_GetWriteStatus(m_handle) : 0; }
int TBurningEngine::GetLayerStatus() { return m_handle ? Kro_GetLayerStatus(m_handle) : -1; }
int TBurningEngine::GetMediaType() { return m_handle ? Kro_GetMediaType(m_handle) : 0; }

// The name is cleared first, so a failure leaves it empty and not with an earlier value.
bool TBurningEngine::GetDvdWriterName(int index, std::string& name) {
  name.clear();
  if (!m_handle) return false;
  TTextBuffer<256> buffer;
  const bool found = Kro_GetDvdWriterName(m_handle, index, buffer.Data(), buffer.Capacity()) != 0;
  if (found) name = buffer.Text();
  return found;
}

bool TBurningEngine::GetEnablePolling() { return m_handle && Kro_GetEnablePolling(m_handle) != 0; }
void TBurningEngine::SetEnablePolling(bool on) {
  if (m_handle) Kro_SetEnablePolling(m_handle, AsFlag(on));
}
bool TBurningEngine::GetSendWebStats() { return m_handle && Kro_GetSendWebStats(m_handle) != 0; }
void TBurningEngine::SetSendWebStats(bool on) {
  if (m_handle) Kro_SetSendWebStats(m_handle, AsFlag(on));
}
bool TBurningEngine::GetDontAutoEject() { return m_handle && Kro_GetDontAutoEject(m_handle) != 0; }
void TBurningEngine::SetDontAutoEject(bool on) {
  if (m_handle) Kro_SetDontAutoEject(m_handle, AsFlag(on));
}
bool TBurningEngine::GetPreferDVDRSao() { return m_handle && Kro_GetPreferDVDRSao(m_handle) != 0; }
void TBurningEngine::SetPreferDVDRSao(bool on) {
  if (m_handle) Kro_SetPreferDVDRSao(m_handle, AsFlag(on));
}

void TBurningEngine::ListWriters(TKroList& list) {
  list.clear();
  const int count = GetDvdWritersCount();
  for (int i = 0; i < count; ++i) {
    std::string name;
    // The result is ignored on purpose of position: a writer without a readable name still gets an
    // entry, so the place in the list equals the engine's index.
    GetDvdWriterName(i, name);
    // Going through uint8_t keeps a letter code above 127 from turning negative.
    list.push_back({name, int32_t(uint8_t(GetWriterDosDevice(i)))});
  }
}

// Probes the 23 letters from D to Z and skips those without a name. The place in this list is
// therefore no writer index; the letter kept in the entry identifies the drive.
void TBurningEngine::ListWriterLetters(TKroList& list) {
  list.clear();
  for (char letter = 'D'; letter <= 'Z'; ++letter) {
    std::string name;
    if (GetDeviceName(letter, name) && !name.empty()) list.push_back({name, int32_t(letter)});
  }
}

void TBurningEngine::StartWriting(const std::string& source, const std::string& label) {
  if (m_handle) Kro_StartWriting(m_handle, TextOrNil(source), TextOrNil(label));
}
void TBurningEngine::StartDataWriting(const std::string& source, const std::string& label) {
  if (m_handle) Kro_StartDataWriting(m_handle, TextOrNil(source), TextOrNil(label));
}
void TBurningEngine::StartIsoWriting(const std::string& path) {
  if (m_handle) Kro_StartIsoWriting(m_handle, TextOrNil(path));
}
void TBurningEngine::Blank(bool ejectAfterErase, bool ejectWhenNothing) {
  if (m_handle) Kro_Blank(m_handle, AsFlag(ejectAfterErase), AsFlag(ejectWhenNothing));
}
void TBurningEngine::SetWriter(int index) {
  if (m_handle) Kro_SetWriter(m_handle, index);
}
void TBurningEngine::AbortWrite() {
  if (m_handle) Kro_AbortWrite(m_handle);
}

bool TBurningEngine::OpenTray() { return m_handle && Kro_OpenTray(m_handle) != 0; }
bool TBurningEngine::CloseTray() { return m_handle && Kro_CloseTray(m_handle) != 0; }
bool TBurningEngine::LockTray() { return m_handle && Kro_LockTray(m_handle) != 0; }
bool TBurningEngine::UnlockTray() { return m_handle && Kro_UnlockTray(m_handle) != 0; }

std::string TBurningEngine::GetMediaVolumeName() {
  if (!m_handle) return {};
  TTextBuffer<256> buffer;
  Kro_GetMediaVolumeName(m_handle, buffer.Data(), buffer.Capacity());
  return buffer.Text();
}

uint32_t TBurningEngine::EmptyMediaSize() { return m_handle ? Kro_EmptyMediaSize(m_handle) : 0; }

std::string TBurningEngine::GetSuitableMediaList(int64_t sectors) {
  if (!m_handle) return {};
  // A sector counts 2048 bytes, and the engine takes the size as two 32-bit halves, the low one
  // first. 2,295,104 sectors are 4,700,372,992 bytes, passed as 405,405,696 and 1.
  const uint64_t bytes = uint64_t(sectors) * 2048;
  TTextBuffer<1024> buffer;
  Kro_GetSuitableMediaList(m_handle, uint32_t(bytes & 0xFFFFFFFFu), uint32_t(bytes >> 32), buffer.Data(),
                           buffer.Capacity());
  return buffer.Text();
}

uint8_t TBurningEngine::GetWriterMode(bool flag) { return m_handle ? uint8_t(Kro_GetWriterMode(m_handle, AsFlag(flag))) : 0; }
bool TBurningEngine::SetWriterMode(bool forPlusR, bool setRom) {
  return m_handle && Kro_SetWriterMode(m_handle, AsFlag(forPlusR), AsFlag(setRom)) != 0;
}
bool TBurningEngine::SetMediaToRom(bool flag) { return m_handle && Kro_SetMediaToRom(m_handle, AsFlag(flag)) != 0; }
uint8_t TBurningEngine::GetDriveStatus(char letter) {
  return m_handle ? uint8_t(Kro_GetDriveStatus(m_handle, uint8_t(letter))) : 0;
}

// May return true with an empty name, which is why ListWriterLetters tests both.
bool TBurningEngine::GetDeviceName(char letter, std::string& name) {
  name.clear();
  if (!m_handle) return false;
  TTextBuffer<1024> buffer;
  if (Kro_GetDeviceName(m_handle, uint8_t(letter), buffer.Data(), buffer.Capacity()) == 0) return false;
  name = buffer.Text();
  return true;
}

bool TBurningEngine::SetWriterBydosDevice(char letter) {
  return m_handle && Kro_SetWriterBydosDevice(m_handle, uint8_t(letter)) != 0;
}
char TBurningEngine::GetWriterDosDevice(int index) { return m_handle ? char(Kro_GetWriterDosDevice(m_handle, index)) : 0; }
uint8_t TBurningEngine::DmaEnabled(char letter) { return m_handle ? uint8_t(Kro_DmaEnabled(m_handle, uint8_t(letter))) : 0; }

std::string TBurningEngine::GetWriterSupportedMediaList() {
  if (!m_handle) return {};
  TTextBuffer<1024> buffer;
  Kro_GetWriterSupportedMediaList(m_handle, buffer.Data(), buffer.Capacity());
  return buffer.Text();
}

bool TBurningEngine::IsDvdWriter() { return m_handle && Kro_IsDvdWriter(m_handle) != 0; }

// Two arrays filled by separate calls are matched by index: the factor gives the text shown, the
// speed the value kept for SetWriteSpeed. Both start as zeros, so the first unused factor ends the
// list, at 50 entries at the latest.
void TBurningEngine::ListWriteSpeeds(TKroList& list) {
  list.clear();
  if (!m_handle) return;
  std::array<float, kSpeedSlots> factors{};
  std::array<int32_t, kSpeedSlots> speeds{};
  Kro_GetMediaWriteSpeeds(m_handle, factors.data(), kSpeedSlots);
  Kro_GetWriteSpeeds(m_handle, speeds.data(), kSpeedSlots);
  for (int i = 0; i < kSpeedSlots && factors[size_t(i)] > 0; ++i)
    list.push_back({SpeedFactorText(factors[size_t(i)]), speeds[size_t(i)]});
}

// `list` must be one filled by ListWriteSpeeds, as its Object is sent as the speed. An index
// outside it, such as -1 for no selection, changes nothing.
void TBurningEngine::SetWriteSpeed(const TKroList& list, int index) {
  if (m_handle && index >= 0 && index < int(list.size())) Kro_SetWriteSpeed(m_handle, list[size_t(index)].Object);
}

// Flags are updated before a handler runs, so the handler sees the new state. m_writeProgressSeen
// is reset by every event and is true only when the latest one was write progress.
void TBurningEngine::DispatchEngineEvent(uint32_t code, uintptr_t param) {
  m_writeProgressSeen = false;
  switch (code) {
    case KRO_EVENT_MEDIA_INSERTED: {
      // The event alone does not prove the disc usable, so the status is asked: 0 and 1 mean
      // ready, 2 to 4 not ready. Another answer, such as -1, leaves m_mediaReady as it was.
      const int status = GetMediaStatus();
      if (status == 0 || status == 1) m_mediaReady = true;
      else if (status >= 2 && status <= 4) m_mediaReady = false;
      break;
    }
    case KRO_EVENT_MEDIA_REMOVED: m_mediaReady = false; break;
    case KRO_EVENT_WRITE_PROGRESS: m_writeProgressSeen = true; break;
    default: break;
  }
  // A null `param` becomes an empty line. Without a log handler the event goes on to m_onEvent,
  // with `param` still the engine's own pointer.
  if (code == KRO_EVENT_LOG && m_log) {
    // The engine owns the text and frees it after the call: copy it first.
    const std::string line = param != 0 ? std::string(reinterpret_cast<const char*>(param)) : std::string();
    TSeverity severity = TSeverity::EVT_INFO;
    size_t removed = 0;
    // Matches only at the start of the line and with exact case. A line without a known prefix
    // goes out whole as information.
    for (const auto& prefix : kLogPrefixes) {
      if (line.starts_with(prefix.Prefix)) {
        severity = prefix.Severity;
        removed = prefix.Removed;
        break;
      }
    }
    // The view points into the local `line`, so a handler that keeps the text must copy it.
    m_log(this, severity, std::string_view(line).substr(removed), {});
    return;
  }
  if (m_onEvent) m_onEvent(this, uint8_t(code), param);
}

// Static because the engine calls a plain function; `user` is the `this` given at registration.
void TBurningEngine::EngineCallback(void* /*engine*/, uint32_t code, uintptr_t param, void* user) {
  try {
    static_cast<TBurningEngine*>(user)->DispatchEngineEvent(code, param);
  } catch (...) {
    // Nothing may return into the engine.
  }
}

// The numbers are the disc profile codes of the MMC standard in decimal: 27 is 0x1B, DVD+R. An
// unlisted number gives an empty text.
std::string MediaProfileName(int profile) {
  switch (profile) {
    case 1: return "HDD";
    case 2: return "Removable HDD";
    case 3: return "MO Erasable";
    case 4: return "Optical WORM";
    case 5: return "AS-MO";
    case 8: return "CD-ROM";
    case 9: return "CD-R";
    case 10: return "CD-RW";
    case 16: return "DVD-ROM";
    case 17: return "DVD-R";
    case 18: return "DVD-RAM";
    case 19: return "DVD-RW";
    case 20: return "DVD-RW Sequential";
    case 21: return "Dual Layer DVD-R Sequential";
    case 22: return "Dual Layer DVD-R Jump recording";
    case 26: return "DVD+RW";
    case 27: return "DVD+R";
    case 32: return "DD CD-ROM";
    case 33: return "DD CD-R";
    case 34: return "DD CD-RW";
    case 42: return "Dual Layer DVD+RW";
    case 43: return "Dual Layer DVD+R";
    case 64: return "BD-ROM";
    case 65: return "BD-R";
    case 66: return "BD-RE";
    case 128: return "HD-BURN CD-ROM";
    case 129: return "HD-BURN CD-R";
    case 130: return "HD-BURN CD-RW";
    default: return {};
  }
}

std::string SpeedFactorText(float factor) {
  // Two decimals with "." whatever the locale, then trailing zeros and one trailing separator go.
  char digits[64];
  // 64 bytes are enough for the largest float, 39 digits with point and two decimals. 16 becomes
  // "16.00" and then "x16"; 2.4 becomes "2.40" and then "x2.4". The removal of zeros stops at the
  // point, so 10 keeps its own zero.
  const auto end = std::to_chars(digits, digits + sizeof digits, double(factor), std::chars_format::fixed, 2);
  std::string text(digits, end.ec == std::errc() ? end.ptr : digits);
  while (!text.empty() && text.back() == '0') text.pop_back();
  if (!text.empty() && (text.back() == '.' || text.back() == ',')) text.pop_back();
  return "x" + text;
}
