/*
 * Defines the exported Kro_Free, which takes a handle and leaves it untouched.
 */
#include "engine/orv_kro.h"

extern "C" void Kro_Free(KroHandle) {}
