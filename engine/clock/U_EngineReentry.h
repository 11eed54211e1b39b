#pragma once

// Engine frames on this thread that run host code or a nested event loop. While one is open an engine
// must not be deleted from the event loop: a caller further up the stack still uses it.
class TEngineReentry {
public:
  TEngineReentry() { ++Depth(); }
  ~TEngineReentry() { --Depth(); }
  TEngineReentry(const TEngineReentry&) = delete;
  TEngineReentry& operator=(const TEngineReentry&) = delete;
  static bool Active() { return Depth() > 0; }

private:
  static int& Depth();
};
