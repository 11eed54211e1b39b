#pragma once
// The Windows Media decoders "wmv3" (video) and "wma3" (audio), wrapped over the platform's
// media-object decoder modules and plugged into the decoder factory.

#include "conversion/U_AVCODEC_50.h"
#include "platform/TMediaObject.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

// A media buffer over a block of the caller's memory; it never frees the block.
class TSaveMemMediaBuffer final : public IMediaBuffer {
public:
  // A new buffer with one reference; the last Release frees it.
  static TComPtr<IMediaBuffer> Create(uint8_t* block, uint32_t length, uint32_t capacity);

  HRESULT QueryInterface(const TGuid& iid, void** object) override;
  uint32_t AddRef() override;
  uint32_t Release() override;
  HRESULT SetLength(uint32_t length) override;
  HRESULT GetMaxLength(uint32_t* maxLength) override;
  HRESULT GetBufferAndLength(uint8_t** buffer, uint32_t* length) override;

private:
  TSaveMemMediaBuffer(uint8_t* block, uint32_t length, uint32_t capacity)
      : m_length(length), m_capacity(capacity), m_block(block) {}
  ~TSaveMemMediaBuffer() override = default;

  std::atomic<uint32_t> m_references{1};
  uint32_t m_length;
  uint32_t m_capacity;
  uint8_t* m_block;
};

// The state of one open Windows Media decoder.
struct TWmvDmoPrivate {
  bool IsAudio = false;
  std::unique_ptr<TMediaObjectModule> Module;
  std::unique_ptr<IMediaObjectInstance> Unknown;
  std::unique_ptr<IMediaObject> MediaObject;
  std::unique_ptr<IOutputOptimizations> Optimizations;
  TDmoMediaType InputType;
  TDmoMediaType OutputType;
  uint32_t OutputBufferSize = 0;
  std::vector<uint8_t> OutputBuffer;  // video only
  bool OutputPending = false;
  int64_t FrameCounter = 0;
};

// 0, or -1 with the reason logged. The context needs the stream's extra data.
int WmvDmoInit(AVCodecContext* context, TWmvDmoPrivate& state);
// Decodes `inputSize` bytes; returns the bytes consumed (all or 0: 0 while output is pending, and the
// caller offers the same input again). Video: `picture` is set up over the decoder's output buffer.
// Audio: `samples` takes at most `outputSize` bytes (the caller's capacity on entry).
// On return `outputSize` is the decoded byte count, 0 for none.
int WmvDmoDecode(AVCodecContext* context, TWmvDmoPrivate& state, AVFrame* picture, uint8_t* samples,
                 int& outputSize, const uint8_t* input, int inputSize);
void WmvDmoFlush(TWmvDmoPrivate& state);
// End of the stream: what the decoder still holds becomes pending output.
void WmvDmoDiscontinuity(TWmvDmoPrivate& state);
int WmvDmoClose(TWmvDmoPrivate& state);

// Registers the wrapper with the decoder factory as `name` for `codecId` (the program registers
// "wmv3" and "wma3"; any Windows Media id the modules decode can be registered).
void RegisterWmvDmoDecoder(const std::string& name, AVCodecID codecId);
void RegisterWmvDmoDecoders();
