#pragma once
// The host's side of the preview graph: the preview filter created by class id, sized, connected to
// the renderer's input, run and stopped on the main thread; pictures pushed into it from any thread.
// A push holds the control interface for its whole length, so the main thread cannot release the
// filter under it, and a picture whose size is not the filter's is dropped instead of over-read.

#include "preview/D_OrvPushPreview.h"

#include <functional>
#include <mutex>
#include <stdexcept>

struct TPreviewGraphParams {
  int Width = 0;
  int Height = 0;
  int Rate = 5;
  bool Flip = false;  // bottom-up output: the picture appears upside down
};

// A graph step that failed, with the system's text for its result code.
class TPreviewGraphError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

class TPreviewGraph {
public:
  using TCreateFilter = std::function<HRESULT(IBaseFilter** filter)>;

  explicit TPreviewGraph(IMemInputPin& renderer) : m_renderer(renderer) {}
  ~TPreviewGraph() { Remove(); }
  TPreviewGraph(const TPreviewGraph&) = delete;
  TPreviewGraph& operator=(const TPreviewGraph&) = delete;

  // Replaces the graph: false (with the creation's result) when the filter cannot be created;
  // throws TPreviewGraphError when a later step fails, leaving no graph.
  bool Build(const TCreateFilter& create, const TPreviewGraphParams& params, HRESULT& result);
  void Remove();
  bool Exists() const { return static_cast<bool>(m_filter); }
  void Run();
  void Stop();
  bool Running() const { return m_running; }

  // Any thread. False when there is no filter, the size differs from the filter's or it refuses.
  bool PushBitmap(const uint8_t* bits, int width, int height);
  bool PushPlanar(const TImagePlanes& picture, int width, int height);

  // Called just before the filter runs (the renderer's clock starts).
  std::function<void()> OnRun;

private:
  bool SizeMatches(int width, int height);

  IMemInputPin& m_renderer;
  TComPtr<IBaseFilter> m_filter;
  TComPtr<IPin> m_out;
  std::mutex m_pushLock;
  TComPtr<IOrvPushPreviewControl> m_control;  // guarded by m_pushLock
  bool m_running = false;
};

// Creates the preview filter by class id (its registration, else the library beside the program).
HRESULT CreateRegisteredPreviewFilter(IBaseFilter** filter);
