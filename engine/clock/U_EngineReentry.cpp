/*
 * Counts the open frames per thread, so threads don't affect each other.
 */
#include "engine/clock/U_EngineReentry.h"

int& TEngineReentry::Depth() {
  static thread_local int depth = 0;
  return depth;
}
