/* Loads liborv_kro.so the way a C host does and looks up every export by name.
   kro_exports LIBRARY                 -> lists missing exports; exit 0 when all 49 are there
   kro_exports LIBRARY unload FOLDER   -> creates an engine, then unloads the library with it alive */
#include "engine/orv_kro.h"

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

/* Loads the library at run time and resolves each name in this table with dlsym, so an absent
   export becomes a printed line instead of a link error. main either walks the table or, when
   given the unload arguments, creates one engine and closes the library without freeing it. Both
   paths report through printed lines and the exit code. */
static const char* const kNames[] = {
    "Kro_Init", "Kro_Free", "Kro_RegisterCallback", "Kro_SetLogFile",
    "Kro_GetDvdWritersCount", "Kro_GetDvdReadersCount", "Kro_GetDvdWriterName", "Kro_GetDeviceName",
    "Kro_SetWriter", "Kro_SetWriterBydosDevice", "Kro_GetWriterDosDevice", "Kro_IsDvdWriter",
    "Kro_GetWriterSupportedMediaList", "Kro_GetDualLayerWriteCapability", "Kro_DmaEnabled", "Kro_GetDriveStatus",
    "Kro_GetLayerStatus", "Kro_GetMediaStatus", "Kro_GetMediaType", "Kro_GetWriteStatus",
    "Kro_EmptyMediaSize", "Kro_GetMediaVolumeName", "Kro_GetSuitableMediaList", "Kro_GetWriteSpeeds",
    "Kro_GetMediaWriteSpeeds", "Kro_SetWriteSpeed", "Kro_GetEnablePolling", "Kro_SetEnablePolling",
    "Kro_GetSendWebStats", "Kro_SetSendWebStats", "Kro_GetDontAutoEject", "Kro_SetDontAutoEject",
    "Kro_GetPreferDVDRSao", "Kro_SetPreferDVDRSao", "Kro_GetCheckAndFixIfo", "Kro_SetCheckAndFixIfo",
    "Kro_StartWriting", "Kro_StartDataWriting", "Kro_StartIsoWriting", "Kro_StartStreamWriting",
    "Kro_Blank", "Kro_AbortWrite", "Kro_OpenTray", "Kro_CloseTray",
    "Kro_LockTray", "Kro_UnlockTray", "Kro_GetWriterMode", "Kro_SetWriterMode",
    "Kro_SetMediaToRom",
};

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: kro_exports LIBRARY [unload FOLDER]\n");
    return 2;
  }
  /* RTLD_NOW binds undefined functions here, so a library with an unresolved dependency fails at
     once and not at a later call. */
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    fprintf(stderr, "cannot load: %s\n", dlerror());
    return 1;
  }
  if (argc >= 4 && strcmp(argv[2], "unload") == 0) {
    int32_t (*init)(const char*, uintptr_t, KroHandle*) = (int32_t (*)(const char*, uintptr_t, KroHandle*))dlsym(library, "Kro_Init");
    KroHandle engine = 0;
    /* -1 stands for an absent Kro_Init; engine then stays 0 and the exit code is 1. */
    const int32_t status = init ? init(argv[3], 0, &engine) : -1;
    printf("layer status %d\n", (int)status);
    /* Flushed before the unload, so the status line is out even if dlclose crashes the process. */
    fflush(stdout);
    dlclose(library);
    return engine ? 0 : 1;
  }
  const size_t count = sizeof kNames / sizeof kNames[0];
  int missing = 0;
  for (size_t i = 0; i < count; ++i)
    if (!dlsym(library, kNames[i])) {
      printf("missing %s\n", kNames[i]);
      ++missing;
    }
  printf("%d of %d exports found\n", (int)(count - (size_t)missing), (int)count);
  dlclose(library);
  /* The fixed 49 catches a name dropped from the table: 48 names, all found, would still exit with
     1. */
  return missing == 0 && count == 49 ? 0 : 1;
}
