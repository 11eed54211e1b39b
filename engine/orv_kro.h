#ifndef ORV_KRO_H
#define ORV_KRO_H
/* The contract between the disc-writing engine liborv_kro.so and its hosts.

   - Every export but Kro_Init takes the engine handle first. Call them all on the thread that called
     Kro_Init; that thread must run a Qt event loop (the engine's 2 s timer and the log lines of its
     worker threads are delivered there).
   - Booleans going out are -1 (true) or 0 (false); any non-zero input counts as true.
   - Texts going in are zero-terminated, owned by the caller and copied before the call returns; a nil
     text counts as empty.
   - Texts going out are copied into caller buffers (size in bytes, at least 1 when a buffer is given):
     lookup form (Kro_GetDvdWriterName, Kro_GetDeviceName): -1 when the text exists, else 0.
     length form (Kro_GetMediaVolumeName, Kro_GetWriterSupportedMediaList, Kro_GetSuitableMediaList):
     the full length of the text; a nil buffer only asks for it; at most size - 1 characters are copied
     and a zero follows.
   - Byte results (letters, drive status, DMA state, book type) are zero-extended.
   - Option setters and Kro_AbortWrite return nothing. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KRO_EXPORT __attribute__((visibility("default")))

typedef void* KroHandle;

/* Event codes (second argument of the callback). */
enum {
  KRO_EVENT_TREE_SCAN = 0,
  KRO_EVENT_TREE_PROGRESS = 1,
  KRO_EVENT_MEDIA_INSERTED = 2,
  KRO_EVENT_MEDIA_REMOVED = 3,
  KRO_EVENT_BLANK_PROGRESS = 4,
  KRO_EVENT_FORMAT_PROGRESS = 5,
  KRO_EVENT_WRITE_PROGRESS = 7,
  KRO_EVENT_FINALIZE_PROGRESS = 8,
  KRO_EVENT_FINISHED = 9,
  KRO_EVENT_LOG = 10,
  KRO_EVENT_DEVICES_CHANGED = 11
};

/* Result codes: the parameter of KRO_EVENT_FINISHED and the value of Kro_GetWriteStatus. */
enum {
  KRO_RESULT_OK = 0,
  KRO_RESULT_NO_FILES = 1,
  KRO_RESULT_TOO_BIG = 5,
  KRO_RESULT_NO_MEDIA = 6,
  KRO_RESULT_ERASE_FAILED = 7,
  KRO_RESULT_BOGUS_IFO = 9,
  KRO_RESULT_NOTHING_TO_ERASE = 10,
  KRO_RESULT_DEVICE_BUSY = 11,
  KRO_RESULT_SETUP_FAILED = 12,
  KRO_RESULT_BUFFER_FAILED = 13,
  KRO_RESULT_ERASE_NOT_READY = 14,
  KRO_RESULT_WRITTEN = 15,
  KRO_RESULT_WRITE_FAILED = 16,
  KRO_RESULT_DONE = 17,
  KRO_RESULT_ERASE_STARTED = 19
};

/* Called on the thread that created the engine. `param`: a 16-bit value for codes 0 to 9, the address
   of a zero-terminated text for KRO_EVENT_LOG (valid during the call only), the number of devices for
   KRO_EVENT_DEVICES_CHANGED. The callback must not let an exception escape. */
typedef void (*TKroEngineCallback)(KroHandle engine, uint32_t code, uintptr_t param, void* user);

/* Fills `count` sectors of 2048 bytes at `buffer`, starting at sector `start`. `*lastBlock` holds 1
   when this is the stream's last block; setting it to 1 earlier ends the stream. Runs on a worker
   thread of the engine. */
typedef void (*TKroStreamReadProc)(void* user, void* buffer, uint32_t count, uint32_t start, uint8_t* lastBlock);

/* Caller-owned source of a stream write; must stay valid and unmoved until KRO_EVENT_FINISHED ends
   that write. The caller fills user, totalSectors, read, timing and timingPoints, initialises `lock`
   (pthread_mutex_init) and reserves timingPoints + 1 stamps after the record. Stamps are monotonic
   clock readings in units of `frequency` per second, written under `lock`. */
typedef struct TKroStreamSource {
  void* user;
  int32_t totalSectors;
  int32_t timing;
  TKroStreamReadProc read;
  uint8_t lock[64]; /* a pthread_mutex_t; room for any libc layout */
  int64_t frequency;
  int32_t sectorsPerPoint;
  int32_t timingPoints;
  int32_t lastStamped;
  int32_t reserved;
  int64_t stamps[1]; /* timingPoints + 1 entries */
} TKroStreamSource;

/* Life cycle */
KRO_EXPORT int32_t Kro_Init(const char* accessFolder, uintptr_t ownerWindow, KroHandle* engine);
/* Frees an engine made by Kro_Init; a handle the library does not know is ignored. */
KRO_EXPORT void Kro_Free(KroHandle engine);
KRO_EXPORT void Kro_RegisterCallback(KroHandle engine, TKroEngineCallback callback, void* user);
KRO_EXPORT void Kro_SetLogFile(KroHandle engine, const char* path);

/* Devices and writers */
KRO_EXPORT int32_t Kro_GetDvdWritersCount(KroHandle engine);
KRO_EXPORT int32_t Kro_GetDvdReadersCount(KroHandle engine);
KRO_EXPORT int32_t Kro_GetDvdWriterName(KroHandle engine, int32_t index, char* buffer, int32_t size);
KRO_EXPORT int32_t Kro_GetDeviceName(KroHandle engine, uint8_t letter, char* buffer, int32_t size);
KRO_EXPORT int32_t Kro_SetWriter(KroHandle engine, int32_t index);
KRO_EXPORT int32_t Kro_SetWriterBydosDevice(KroHandle engine, uint8_t letter);
KRO_EXPORT uint32_t Kro_GetWriterDosDevice(KroHandle engine, int32_t index);
KRO_EXPORT int32_t Kro_IsDvdWriter(KroHandle engine);
KRO_EXPORT int32_t Kro_GetWriterSupportedMediaList(KroHandle engine, char* buffer, int32_t size);
KRO_EXPORT int32_t Kro_GetDualLayerWriteCapability(KroHandle engine, int32_t index);
KRO_EXPORT uint32_t Kro_DmaEnabled(KroHandle engine, uint8_t letter);
KRO_EXPORT uint32_t Kro_GetDriveStatus(KroHandle engine, uint8_t letter);

/* Media and state */
KRO_EXPORT int32_t Kro_GetLayerStatus(KroHandle engine);
KRO_EXPORT int32_t Kro_GetMediaStatus(KroHandle engine);
KRO_EXPORT int32_t Kro_GetMediaType(KroHandle engine);
KRO_EXPORT int32_t Kro_GetWriteStatus(KroHandle engine);
KRO_EXPORT uint32_t Kro_EmptyMediaSize(KroHandle engine);
KRO_EXPORT int32_t Kro_GetMediaVolumeName(KroHandle engine, char* buffer, int32_t size);
KRO_EXPORT int32_t Kro_GetSuitableMediaList(KroHandle engine, uint32_t bytesLow, uint32_t bytesHigh, char* buffer, int32_t size);
KRO_EXPORT int32_t Kro_GetWriteSpeeds(KroHandle engine, int32_t* speeds, int32_t count);
KRO_EXPORT int32_t Kro_GetMediaWriteSpeeds(KroHandle engine, float* factors, int32_t count);
KRO_EXPORT int32_t Kro_SetWriteSpeed(KroHandle engine, int32_t kilobytesPerSecond);

/* Options */
KRO_EXPORT int32_t Kro_GetEnablePolling(KroHandle engine);
KRO_EXPORT void Kro_SetEnablePolling(KroHandle engine, int32_t on);
KRO_EXPORT int32_t Kro_GetSendWebStats(KroHandle engine);
KRO_EXPORT void Kro_SetSendWebStats(KroHandle engine, int32_t on);
KRO_EXPORT int32_t Kro_GetDontAutoEject(KroHandle engine);
KRO_EXPORT void Kro_SetDontAutoEject(KroHandle engine, int32_t on);
KRO_EXPORT int32_t Kro_GetPreferDVDRSao(KroHandle engine);
KRO_EXPORT void Kro_SetPreferDVDRSao(KroHandle engine, int32_t on);
KRO_EXPORT int32_t Kro_GetCheckAndFixIfo(KroHandle engine);
KRO_EXPORT void Kro_SetCheckAndFixIfo(KroHandle engine, int32_t on);

/* Requests: each only queues; the engine's timer starts it. Ignored while another is pending or
   running. */
KRO_EXPORT void Kro_StartWriting(KroHandle engine, const char* sourceFolder, const char* volumeLabel);
KRO_EXPORT void Kro_StartDataWriting(KroHandle engine, const char* sourceFolder, const char* volumeLabel);
KRO_EXPORT void Kro_StartIsoWriting(KroHandle engine, const char* imagePath);
KRO_EXPORT void Kro_StartStreamWriting(KroHandle engine, TKroStreamSource* source);
KRO_EXPORT void Kro_Blank(KroHandle engine, int32_t ejectAfterErase, int32_t ejectWhenNothing);
KRO_EXPORT void Kro_AbortWrite(KroHandle engine);

/* Tray and book type */
KRO_EXPORT int32_t Kro_OpenTray(KroHandle engine);
KRO_EXPORT int32_t Kro_CloseTray(KroHandle engine);
KRO_EXPORT int32_t Kro_LockTray(KroHandle engine);
KRO_EXPORT int32_t Kro_UnlockTray(KroHandle engine);
KRO_EXPORT uint32_t Kro_GetWriterMode(KroHandle engine, int32_t flag);
KRO_EXPORT int32_t Kro_SetWriterMode(KroHandle engine, int32_t forPlusR, int32_t setRom);
KRO_EXPORT int32_t Kro_SetMediaToRom(KroHandle engine, int32_t flag);

#ifdef __cplusplus
}
#endif

#endif
