#pragma once
// What the preview filter and its host share: the filter's class id and name, and the control
// interface through which the host pushes pictures (slots in this order after the three
// reference-counting ones).

#include "platform/TMediaGraph.h"
#include "preview/U_ImgConvert.h"

constexpr TGuid CLSID_PushPreview{0x4A4A67A9, 0x922B, 0x474C, {0x90, 0x67, 0xCE, 0x6A, 0x5C, 0xD6, 0x55, 0x8E}};
constexpr TGuid IID_IOrvPushPreviewControl{
    0x16BF956A, 0x94AC, 0x4C96, {0xB3, 0x3F, 0xB8, 0x13, 0x1E, 0x58, 0xC5, 0xB7}};

constexpr const char* kPushPreviewFilterName = "_ ORV Preview Filter";
// The filter's library as the program ships it, beside itself.
constexpr const char* kPushPreviewLibrary = "libpelvue.so";

class IOrvPushPreviewControl : public IUnknownLike {
public:
  // Frame-size bytes of one 32-bit picture, rows top to bottom, bytes B, G, R, A.
  virtual HRESULT PushRGB32Frame(const uint8_t* bits) = 0;
  // A negative height gives bottom-up output. Each side at most 16384.
  virtual HRESULT SetSize(int32_t width, int32_t height) = 0;
  virtual HRESULT GetSize(int32_t* width, int32_t* height) = 0;
  // At least 1 frame per second.
  virtual HRESULT SetFrameRate(int32_t framesPerSecond) = 0;
  virtual HRESULT GetFrameRate(int32_t* framesPerSecond) = 0;
  virtual HRESULT SetAspectRatio(int32_t x, int32_t y) = 0;
  virtual HRESULT GetAspectRatio(int32_t* x, int32_t* y) = 0;
  virtual HRESULT PushRGB32FrameTimed(const uint8_t* bits, TReferenceTime frameDuration) = 0;
  // An eventfd signalled after every sample filled; 0 = none.
  virtual HRESULT SetFrameEvent(intptr_t event) = 0;
  // A planar 4:2:0 picture of the set size; converted at the next sample.
  virtual HRESULT PushYV12Frame(const TImagePlanes* picture) = 0;
};
