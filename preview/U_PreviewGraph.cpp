/*
 * Build works on local pointers and fills the members after the last step that can throw, so a
 * failure releases the half-built filter. Setting m_control under m_pushLock comes last and opens
 * the graph to pushes. Remove goes the other way: it takes the control away first, then stops,
 * disconnects and releases.
 */
#include "preview/U_PreviewGraph.h"

#include <cstdlib>

namespace {

// Turns a failing result into an exception, so that Build can list its steps without testing each.
void Check(HRESULT result) {
  if (!Succeeded(result)) throw TPreviewGraphError(ComErrorText(result));
}

}  // namespace

HRESULT CreateRegisteredPreviewFilter(IBaseFilter** filter) {
  return CoCreateInstance(CLSID_PushPreview, IID_IBaseFilter, reinterpret_cast<void**>(filter), nullptr,
                          kPushPreviewLibrary);
}

bool TPreviewGraph::Build(const TCreateFilter& create, const TPreviewGraphParams& params, HRESULT& result) {
  Remove();
  IBaseFilter* created = nullptr;
  result = create(&created);
  if (!Succeeded(result) || created == nullptr) {
    // Success without a filter becomes E_POINTER, so a false return comes with a failing result.
    if (Succeeded(result)) result = E_POINTER;
    return false;
  }
  TComPtr<IBaseFilter> filter(created);
  IOrvPushPreviewControl* control = nullptr;
  Check(filter->QueryInterface(IID_IOrvPushPreviewControl, reinterpret_cast<void**>(&control)));
  TComPtr<IOrvPushPreviewControl> held(control);
  // The aspect reaches only the format block's pixels-per-metre fields, which nothing here reads.
  Check(control->SetAspectRatio(8, 24));
  // With Flip a height of 576 is passed as -576, which the pin announces as bottom-up.
  Check(control->SetSize(params.Width, params.Flip ? -params.Height : params.Height));
  Check(control->SetFrameRate(params.Rate));
  IPin* out = nullptr;
  Check(filter->FindPin("Out", &out));
  TComPtr<IPin> pin(out);
  Check(pin->Connect(&m_renderer));
  m_filter = std::move(filter);
  m_out = std::move(pin);
  std::lock_guard guard(m_pushLock);
  m_control = std::move(held);
  return true;
}

void TPreviewGraph::Remove() {
  {
    // Waits for a push in progress; later pushes find no control and return false.
    std::lock_guard guard(m_pushLock);
    m_control.Reset();
  }
  if (!m_filter) return;
  Stop();
  m_out->Disconnect();
  m_out.Reset();
  m_filter.Reset();
}

void TPreviewGraph::Run() {
  if (!m_filter || m_running) return;
  if (OnRun) OnRun();
  Check(m_filter->Run());
  m_running = true;
}

void TPreviewGraph::Stop() {
  if (!m_filter || !m_running) return;
  m_filter->Stop();
  m_running = false;
}

// Expects m_pushLock to be held and m_control to be set. A flipped filter reports -576, which has
// to match a picture height of 576.
bool TPreviewGraph::SizeMatches(int width, int height) {
  int32_t filterWidth = 0, filterHeight = 0;
  return Succeeded(m_control->GetSize(&filterWidth, &filterHeight)) && filterWidth == width &&
         std::abs(filterHeight) == height;
}

bool TPreviewGraph::PushBitmap(const uint8_t* bits, int width, int height) {
  std::lock_guard guard(m_pushLock);
  return m_control && SizeMatches(width, height) && Succeeded(m_control->PushRGB32Frame(bits));
}

bool TPreviewGraph::PushPlanar(const TImagePlanes& picture, int width, int height) {
  std::lock_guard guard(m_pushLock);
  return m_control && SizeMatches(width, height) && Succeeded(m_control->PushYV12Frame(&picture));
}
