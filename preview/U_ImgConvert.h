#pragma once
// Planar YUV 4:2:0 pictures to 32-bit RGB for the preview (BT.601 studio range, fixed point with 10
// fractional bits), and the planar buffers that hold such pictures.
//
// Every variant gives the same pixels as the plain one; the one the processor runs best is chosen
// once, at start-up, and reached through YV12ToRGB32.

#include <cstdint>
#include <vector>

// Four plane pointers, then four line sizes in bytes (the codec library's picture layout). Planar
// pictures: 0 = Y, 1 = U (Cb), 2 = V (Cr); the fourth entry is not used. RGB pictures: plane 0 = the
// top row, line size 0 = bytes per row; pixels are the bytes B, G, R, 255.
struct TImagePlanes {
  uint8_t* Data[4] = {};
  int32_t LineSize[4] = {};
};

using TYV12ToRGB32 = void (*)(const TImagePlanes& destination, const TImagePlanes& source, int width, int height);

// The variant chosen at start-up.
extern TYV12ToRGB32 YV12ToRGB32;

// The variants themselves; the vector ones exist only where the processor has them.
void YV12ToRGB32Plain(const TImagePlanes& destination, const TImagePlanes& source, int width, int height);
#if defined(__x86_64__)
void YV12ToRGB32SSE2(const TImagePlanes& destination, const TImagePlanes& source, int width, int height);
void YV12ToRGB32AVX2(const TImagePlanes& destination, const TImagePlanes& source, int width, int height);
#endif
// The variant's name ("plain", "sse2", "avx2").
const char* YV12ToRGB32Name();

// 1024 zeros, the identity 0..255, 1024 times 255: indexed with an offset of 1024 it saturates.
void BuildClampTable();

// A planar 4:2:0 picture that owns its block.
class TPlanesBlock {
public:
  TPlanesBlock() = default;
  TPlanesBlock(const TPlanesBlock&) = delete;
  TPlanesBlock& operator=(const TPlanesBlock&) = delete;

  TImagePlanes Planes;
  bool Empty() const { return m_block.empty(); }

private:
  friend int64_t AllocPlanes(TPlanesBlock& block, int width, int height);
  friend void FreePlanes(TPlanesBlock& block);
  std::vector<uint8_t> m_block;
};

// Sizes the block for width x height (luma rows rounded up to 32 bytes, chroma half of that, chroma
// rows (height + 1) / 2) and points the three planes into it; returns the block size in bytes, 0
// for a negative or empty size. The fourth entry stays as it is.
int64_t AllocPlanes(TPlanesBlock& block, int width, int height);
// Frees the block and zeroes the descriptor.
void FreePlanes(TPlanesBlock& block);
// Copies `height` luma rows and (height + 1) / 2 rows of each chroma plane, each row the shorter of
// the two line sizes; returns the bytes copied, 0 when the destination has no block.
int64_t CopyPlanes(const TImagePlanes& source, TImagePlanes& destination, int height);
