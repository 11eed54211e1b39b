#ifndef ORV_KRO_H
#define ORV_KRO_H
/* The contract between the disc-writing engine liborv_kro.so and its hosts.
   Texts going in are zero-terminated, owned by the caller and copied before a call returns; texts going
   out are copied into caller buffers. Booleans going out are -1 (true) or 0 (false); any non-zero input
   counts as true. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KRO_EXPORT __attribute__((visibility("default")))

typedef void* KroHandle;

/* Frees an engine made by Kro_Init; a handle the library does not know is ignored. */
KRO_EXPORT void Kro_Free(KroHandle engine);

#ifdef __cplusplus
}
#endif

#endif
