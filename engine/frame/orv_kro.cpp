// The Kro_ exports: argument and result conventions around TKroEngine, and the list of live engines.

#include "engine/orv_kro.h"

#include "engine/clock/U_EngineScheduler.h"
#include "engine/frame/U_EngineWrapper.h"

#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

void Destroy(TKroEngine* engine) {
  try {
    delete engine;
  } catch (...) {
  }
}

// Engines made by Kro_Init and not yet freed, and engines freed from inside one of their own handlers
// that still wait to be deleted. Made before any export can run. At exit or unload, engines not yet
// deleted are reported and deleted, away from their hosts, who are gone or going.
class TInstanceList {
public:
  ~TInstanceList() { DestroyAll(); }
  void DestroyAll() {
    std::vector<TKroEngine*> remaining;
    {
      std::lock_guard guard(m_lock);
      remaining.swap(m_engines);
      remaining.insert(remaining.end(), m_freed.begin(), m_freed.end());
      m_freed.clear();
    }
    if (remaining.empty()) return;
    std::fprintf(stderr, "Not all the burning engine instances have been free. %d remaining\n", int(remaining.size()));
    for (TKroEngine* engine : remaining) {
      engine->DetachHost();
      Destroy(engine);
    }
  }
  void Defer(TKroEngine* engine) {
    std::lock_guard guard(m_lock);
    m_freed.push_back(engine);
  }
  bool TakeFreed(TKroEngine* engine) {
    std::lock_guard guard(m_lock);
    auto it = std::find(m_freed.begin(), m_freed.end(), engine);
    if (it == m_freed.end()) return false;
    m_freed.erase(it);
    return true;
  }
  void Add(TKroEngine* engine) {
    std::lock_guard guard(m_lock);
    m_engines.push_back(engine);
  }
  bool Remove(void* engine) {
    std::lock_guard guard(m_lock);
    auto it = std::find(m_engines.begin(), m_engines.end(), engine);
    if (it == m_engines.end()) return false;
    m_engines.erase(it);
    return true;
  }

private:
  std::mutex m_lock;
  std::vector<TKroEngine*> m_engines;
  std::vector<TKroEngine*> m_freed;
};

TInstanceList gInstances;

// The remaining engines still talk to the fallback drive library, whose own clean-up runs at exit too.
// Exit handlers run in the reverse order of their registration, so one registered after each engine
// has loaded that library runs before the library's. A handler registered from this library is also
// run when the library is unloaded.
void DestroyRemainingEngines() { gInstances.DestroyAll(); }

// Deletes a freed engine from this thread's event loop once no engine frame is on the stack.
void DestroyWhenOutside(TKroEngine* engine, int delayMs) {
  QTimer::singleShot(delayMs, [engine] {
    if (TEngineReentry::Active()) DestroyWhenOutside(engine, 10);
    else if (gInstances.TakeFreed(engine)) Destroy(engine);
  });
}

TKroEngine* E(KroHandle handle) { return static_cast<TKroEngine*>(handle); }
int32_t B(bool value) { return value ? -1 : 0; }
std::string Text(const char* text) { return text ? std::string(text) : std::string(); }

// Lookup form: -1 and the text cut to size - 1 when it exists.
int32_t CopyLookup(bool exists, const std::string& text, char* buffer, int32_t size) {
  if (!exists) return 0;
  if (buffer && size > 0) {
    const size_t n = std::min(text.size(), size_t(size - 1));
    std::memcpy(buffer, text.data(), n);
    buffer[n] = 0;
  }
  return -1;
}

// Length form: the full length; a nil buffer only asks for it.
int32_t CopyLength(const std::string& text, char* buffer, int32_t size) {
  if (buffer && size > 0) {
    const size_t n = std::min(text.size(), size_t(size - 1));
    std::memcpy(buffer, text.data(), n);
    buffer[n] = 0;
  }
  return int32_t(text.size());
}

}  // namespace

extern "C" {

int32_t Kro_Init(const char* accessFolder, uintptr_t ownerWindow, KroHandle* engine) {
  if (!engine) return -1;
  *engine = nullptr;
  try {
    auto* created = new TKroEngine(Text(accessFolder), ownerWindow);
    created->SetWriteSequence(MakeKroWriteSequence(*created));
    gInstances.Add(created);
    std::atexit(DestroyRemainingEngines);
    *engine = created;
    return created->GetLayerStatus();
  } catch (...) {
    return -1;
  }
}

void Kro_Free(KroHandle engine) {
  if (!engine || !gInstances.Remove(engine)) return;
  // Freed from inside a callback (or a wait of the engine): the engine code that called the host
  // still runs on, so the engine goes later, from the event loop (without one, at unload).
  if (TEngineReentry::Active()) {
    E(engine)->DetachHost();
    gInstances.Defer(E(engine));
    if (QCoreApplication::instance()) DestroyWhenOutside(E(engine), 0);
    return;
  }
  Destroy(E(engine));
}

void Kro_RegisterCallback(KroHandle engine, TKroEngineCallback callback, void* user) { E(engine)->RegisterCallback(callback, user); }
void Kro_SetLogFile(KroHandle engine, const char* path) {
  try {
    E(engine)->SetLogFile(Text(path));
  } catch (...) {
    // No failure crosses the library's boundary; without a log the engine works on.
  }
}

int32_t Kro_GetDvdWritersCount(KroHandle engine) { return E(engine)->GetDvdWritersCount(); }
int32_t Kro_GetDvdReadersCount(KroHandle engine) { return E(engine)->GetDvdReadersCount(); }

int32_t Kro_GetDvdWriterName(KroHandle engine, int32_t index, char* buffer, int32_t size) {
  std::string name;
  const bool exists = E(engine)->GetDvdWriterName(index, name);
  return CopyLookup(exists, name, buffer, size);
}

int32_t Kro_GetDeviceName(KroHandle engine, uint8_t letter, char* buffer, int32_t size) {
  std::string name;
  const bool exists = E(engine)->GetDeviceName(char(letter), name);
  if (!exists && buffer && size > 0) buffer[0] = 0;
  return CopyLookup(exists, name, buffer, size);
}

int32_t Kro_SetWriter(KroHandle engine, int32_t index) {
  TKroEngine* e = E(engine);
  if (index < 0 || index >= e->GetDvdWritersCount()) return 0;
  // A busy engine ignores the call; say so instead of reporting success.
  if (!e->Idle()) return 0;
  e->SetWriter(index);
  return -1;
}

int32_t Kro_SetWriterBydosDevice(KroHandle engine, uint8_t letter) { return B(E(engine)->SetWriterBydosDevice(char(letter))); }
uint32_t Kro_GetWriterDosDevice(KroHandle engine, int32_t index) { return uint8_t(E(engine)->GetWriterDosDevice(index)); }
int32_t Kro_IsDvdWriter(KroHandle engine) { return B(E(engine)->IsDvdWriter()); }

int32_t Kro_GetWriterSupportedMediaList(KroHandle engine, char* buffer, int32_t size) {
  return CopyLength(E(engine)->GetWriterSupportedMediaList(), buffer, size);
}

int32_t Kro_GetDualLayerWriteCapability(KroHandle engine, int32_t index) { return B(E(engine)->GetDualLayerWriteCapability(index)); }
uint32_t Kro_DmaEnabled(KroHandle engine, uint8_t letter) { return E(engine)->DmaEnabled(char(letter)); }
uint32_t Kro_GetDriveStatus(KroHandle engine, uint8_t letter) { return E(engine)->GetDriveStatus(char(letter)) & 0x7F; }

int32_t Kro_GetLayerStatus(KroHandle engine) { return E(engine)->GetLayerStatus(); }
int32_t Kro_GetMediaStatus(KroHandle engine) { return E(engine)->GetMediaStatus(); }
int32_t Kro_GetMediaType(KroHandle engine) { return E(engine)->GetMediaType(); }
int32_t Kro_GetWriteStatus(KroHandle engine) { return E(engine)->GetWriteStatus(); }
uint32_t Kro_EmptyMediaSize(KroHandle engine) { return E(engine)->EmptyMediaSize(); }

int32_t Kro_GetMediaVolumeName(KroHandle engine, char* buffer, int32_t size) {
  return CopyLength(E(engine)->GetMediaVolumeName(), buffer, size);
}

int32_t Kro_GetSuitableMediaList(KroHandle engine, uint32_t bytesLow, uint32_t bytesHigh, char* buffer, int32_t size) {
  const uint64_t bytes = (uint64_t(bytesHigh) << 32) | bytesLow;
  return CopyLength(E(engine)->GetSuitableMediaList(int64_t(bytes / 2048) + 512), buffer, size);
}

int32_t Kro_GetWriteSpeeds(KroHandle engine, int32_t* speeds, int32_t count) { return B(E(engine)->GetWriteSpeeds(speeds, count)); }
int32_t Kro_GetMediaWriteSpeeds(KroHandle engine, float* factors, int32_t count) {
  return B(E(engine)->GetMediaWriteSpeeds(factors, count));
}
int32_t Kro_SetWriteSpeed(KroHandle engine, int32_t kilobytesPerSecond) { return B(E(engine)->SetWriteSpeed(kilobytesPerSecond)); }

int32_t Kro_GetEnablePolling(KroHandle engine) { return B(E(engine)->GetEnablePolling()); }
void Kro_SetEnablePolling(KroHandle engine, int32_t on) { E(engine)->SetEnablePolling(on != 0); }
int32_t Kro_GetSendWebStats(KroHandle engine) { return B(E(engine)->GetSendWebStats()); }
void Kro_SetSendWebStats(KroHandle engine, int32_t on) { E(engine)->SetSendWebStats(on != 0); }
int32_t Kro_GetDontAutoEject(KroHandle engine) { return B(E(engine)->GetDontAutoEject()); }
void Kro_SetDontAutoEject(KroHandle engine, int32_t on) { E(engine)->SetDontAutoEject(on != 0); }
int32_t Kro_GetPreferDVDRSao(KroHandle engine) { return B(E(engine)->GetPreferDVDRSao()); }
void Kro_SetPreferDVDRSao(KroHandle engine, int32_t on) { E(engine)->SetPreferDVDRSao(on != 0); }
int32_t Kro_GetCheckAndFixIfo(KroHandle engine) { return B(E(engine)->GetCheckAndFixIfo()); }
void Kro_SetCheckAndFixIfo(KroHandle engine, int32_t on) { E(engine)->SetCheckAndFixIfo(on != 0); }

void Kro_StartWriting(KroHandle engine, const char* sourceFolder, const char* volumeLabel) {
  E(engine)->StartWriting(Text(sourceFolder), Text(volumeLabel));
}
void Kro_StartDataWriting(KroHandle engine, const char* sourceFolder, const char* volumeLabel) {
  E(engine)->StartDataWriting(Text(sourceFolder), Text(volumeLabel));
}
void Kro_StartIsoWriting(KroHandle engine, const char* imagePath) { E(engine)->StartIsoWriting(Text(imagePath)); }
void Kro_StartStreamWriting(KroHandle engine, TKroStreamSource* source) { E(engine)->StartStreamWriting(source); }
void Kro_Blank(KroHandle engine, int32_t ejectAfterErase, int32_t ejectWhenNothing) {
  E(engine)->Blank(ejectAfterErase != 0, ejectWhenNothing != 0);
}
void Kro_AbortWrite(KroHandle engine) { E(engine)->AbortWrite(); }

int32_t Kro_OpenTray(KroHandle engine) { return B(E(engine)->OpenTray()); }
int32_t Kro_CloseTray(KroHandle engine) { return B(E(engine)->CloseTray()); }
int32_t Kro_LockTray(KroHandle engine) { return B(E(engine)->LockTray()); }
int32_t Kro_UnlockTray(KroHandle engine) { return B(E(engine)->UnlockTray()); }
uint32_t Kro_GetWriterMode(KroHandle engine, int32_t flag) { return E(engine)->GetWriterMode(flag != 0); }
int32_t Kro_SetWriterMode(KroHandle engine, int32_t forPlusR, int32_t setRom) {
  return B(E(engine)->SetWriterMode(forPlusR != 0, setRom != 0));
}
int32_t Kro_SetMediaToRom(KroHandle engine, int32_t flag) { return B(E(engine)->SetMediaToRom(flag != 0)); }

}  // extern "C"
