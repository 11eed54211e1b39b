#include "preview/U_ImgConvert.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// Indexed from -1024 to 1279.
uint8_t g_clampTable[2304];
bool g_clampTableBuilt = false;

struct TChromaTerms {
  int R, G, B;
};

// The chroma pair's share of each colour, with the subtraction of 128 and the rounding addend.
inline TChromaTerms Terms(int u, int v) { return {1635 * v - 208768, 158592 - 402 * u - 833 * v, 2066 * u - 263936}; }

inline void StorePixel(uint8_t* destination, int luma, const TChromaTerms& terms) {
  const uint8_t* clamp = g_clampTable + 1024;
  const int yc = 1193 * luma - 19088;
  const uint32_t pixel = 0xFF000000u | uint32_t(clamp[(terms.R + yc) >> 10]) << 16 |
                         uint32_t(clamp[(terms.G + yc) >> 10]) << 8 | clamp[(terms.B + yc) >> 10];
  std::memcpy(destination, &pixel, sizeof pixel);
}

// One row, or a pair of rows sharing their chroma row (second == nullptr for a lone last row).
struct TRowPair {
  uint8_t* First;
  uint8_t* Second;
  const uint8_t* LumaFirst;
  const uint8_t* LumaSecond;
  const uint8_t* U;
  const uint8_t* V;
};

// Columns from `from` (even) to the end, two at a time, an odd last one alone.
void ScalarColumns(const TRowPair& rows, int from, int width) {
  for (int x = from; x < width; x += 2) {
    const TChromaTerms terms = Terms(rows.U[x / 2], rows.V[x / 2]);
    const int columns = std::min(2, width - x);
    for (int c = x; c < x + columns; ++c) {
      StorePixel(rows.First + 4 * c, rows.LumaFirst[c], terms);
      if (rows.Second) StorePixel(rows.Second + 4 * c, rows.LumaSecond[c], terms);
    }
  }
}

// Walks the picture in row pairs; `vectorColumns` converts a leading even number of columns and
// returns how many, the scalar code does the rest.
template <typename TVectorColumns>
void ConvertRows(const TImagePlanes& destination, const TImagePlanes& source, int width, int height,
                 TVectorColumns vectorColumns) {
  if (width <= 0 || height <= 0) return;
  for (int row = 0; row < height; row += 2) {
    const bool pair = row + 1 < height;
    TRowPair rows;
    rows.First = destination.Data[0] + ptrdiff_t(row) * destination.LineSize[0];
    rows.Second = pair ? rows.First + destination.LineSize[0] : nullptr;
    rows.LumaFirst = source.Data[0] + ptrdiff_t(row) * source.LineSize[0];
    rows.LumaSecond = pair ? rows.LumaFirst + source.LineSize[0] : nullptr;
    rows.U = source.Data[1] + ptrdiff_t(row / 2) * source.LineSize[1];
    rows.V = source.Data[2] + ptrdiff_t(row / 2) * source.LineSize[2];
    ScalarColumns(rows, vectorColumns(rows, width), width);
  }
}

TYV12ToRGB32 SelectVariant() {
  BuildClampTable();
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return YV12ToRGB32AVX2;
  if (__builtin_cpu_supports("sse2")) return YV12ToRGB32SSE2;
#endif
  return YV12ToRGB32Plain;
}

}  // namespace

void BuildClampTable() {
  if (g_clampTableBuilt) return;
  std::memset(g_clampTable, 0, 1024);
  for (int i = 0; i < 256; ++i) g_clampTable[1024 + i] = static_cast<uint8_t>(i);
  std::memset(g_clampTable + 1280, 255, 1024);
  g_clampTableBuilt = true;
}

void YV12ToRGB32Plain(const TImagePlanes& destination, const TImagePlanes& source, int width, int height) {
  ConvertRows(destination, source, width, height, [](const TRowPair&, int) { return 0; });
}

#if defined(__x86_64__)

namespace {

// The vector kernels: 16-bit lanes of (Y - 16), (U - 128) and (V - 128), multiplied and added in
// pairs into 32-bit sums that match the scalar terms exactly, shifted by 10 and saturated.
constexpr int32_t LanePair(int low, int high) {
  return static_cast<int32_t>(uint32_t(uint16_t(low)) | uint32_t(uint16_t(high)) << 16);
}
constexpr int32_t kLumaV = LanePair(1193, 1635);   // R: with (Y', V')
constexpr int32_t kLumaU = LanePair(1193, 2066);   // B: with (Y', U')
constexpr int32_t kLumaUG = LanePair(1193, -402);  // G: with (Y', U')
constexpr int32_t kVOneG = LanePair(-833, 512);    // G: with (V', 1)

// Four bytes of chroma, each doubled for two columns, as 8 lanes minus 128.
inline __m128i Chroma8(const uint8_t* samples) {
  int32_t raw;
  std::memcpy(&raw, samples, sizeof raw);
  __m128i words = _mm_unpacklo_epi8(_mm_cvtsi32_si128(raw), _mm_setzero_si128());
  return _mm_sub_epi16(_mm_unpacklo_epi16(words, words), _mm_set1_epi16(128));
}

inline __m128i Channel8(__m128i low, __m128i high) {
  __m128i words = _mm_packs_epi32(_mm_srai_epi32(low, 10), _mm_srai_epi32(high, 10));
  return _mm_min_epi16(_mm_max_epi16(words, _mm_setzero_si128()), _mm_set1_epi16(255));
}

// Eight pixels of one row.
inline void Row8(uint8_t* destination, const uint8_t* luma, __m128i u, __m128i v) {
  const __m128i y = _mm_sub_epi16(_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(luma)),
                                                    _mm_setzero_si128()),
                                  _mm_set1_epi16(16));
  const __m128i rounding = _mm_set1_epi32(512);
  const __m128i one = _mm_set1_epi16(1);
  const __m128i yu[2] = {_mm_unpacklo_epi16(y, u), _mm_unpackhi_epi16(y, u)};
  const __m128i yv[2] = {_mm_unpacklo_epi16(y, v), _mm_unpackhi_epi16(y, v)};
  const __m128i vOne[2] = {_mm_unpacklo_epi16(v, one), _mm_unpackhi_epi16(v, one)};
  __m128i r[2], g[2], b[2];
  for (int half = 0; half < 2; ++half) {
    r[half] = _mm_add_epi32(_mm_madd_epi16(yv[half], _mm_set1_epi32(kLumaV)), rounding);
    b[half] = _mm_add_epi32(_mm_madd_epi16(yu[half], _mm_set1_epi32(kLumaU)), rounding);
    g[half] = _mm_add_epi32(_mm_madd_epi16(yu[half], _mm_set1_epi32(kLumaUG)),
                            _mm_madd_epi16(vOne[half], _mm_set1_epi32(kVOneG)));
  }
  const __m128i blueGreen = _mm_or_si128(Channel8(b[0], b[1]), _mm_slli_epi16(Channel8(g[0], g[1]), 8));
  const __m128i redAlpha = _mm_or_si128(Channel8(r[0], r[1]), _mm_set1_epi16(short(0xFF00)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(destination), _mm_unpacklo_epi16(blueGreen, redAlpha));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + 16), _mm_unpackhi_epi16(blueGreen, redAlpha));
}

// Eight columns of a row pair from column x.
inline void Step8(const TRowPair& rows, int x) {
  const __m128i u = Chroma8(rows.U + x / 2);
  const __m128i v = Chroma8(rows.V + x / 2);
  Row8(rows.First + 4 * x, rows.LumaFirst + x, u, v);
  if (rows.Second) Row8(rows.Second + 4 * x, rows.LumaSecond + x, u, v);
}

int Sse2Columns(const TRowPair& rows, int width, int x = 0) {
  for (; x + 8 <= width; x += 8) Step8(rows, x);
  return x;
}

__attribute__((target("avx2"))) inline __m256i Chroma16(const uint8_t* samples) {
  const __m128i words = _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(samples)));
  const __m256i doubled = _mm256_set_m128i(_mm_unpackhi_epi16(words, words), _mm_unpacklo_epi16(words, words));
  return _mm256_sub_epi16(doubled, _mm256_set1_epi16(128));
}

__attribute__((target("avx2"))) inline __m256i Channel16(__m256i low, __m256i high) {
  __m256i words = _mm256_packs_epi32(_mm256_srai_epi32(low, 10), _mm256_srai_epi32(high, 10));
  return _mm256_min_epi16(_mm256_max_epi16(words, _mm256_setzero_si256()), _mm256_set1_epi16(255));
}

// Sixteen pixels of one row. The unpacks work within 128-bit lanes and the packs undo them in the
// same order; only the final interleave needs the lanes put back in picture order.
__attribute__((target("avx2"))) inline void Row16(uint8_t* destination, const uint8_t* luma, __m256i u, __m256i v) {
  const __m256i y = _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(luma))),
                                     _mm256_set1_epi16(16));
  const __m256i rounding = _mm256_set1_epi32(512);
  const __m256i one = _mm256_set1_epi16(1);
  const __m256i yu[2] = {_mm256_unpacklo_epi16(y, u), _mm256_unpackhi_epi16(y, u)};
  const __m256i yv[2] = {_mm256_unpacklo_epi16(y, v), _mm256_unpackhi_epi16(y, v)};
  const __m256i vOne[2] = {_mm256_unpacklo_epi16(v, one), _mm256_unpackhi_epi16(v, one)};
  __m256i r[2], g[2], b[2];
  for (int half = 0; half < 2; ++half) {
    r[half] = _mm256_add_epi32(_mm256_madd_epi16(yv[half], _mm256_set1_epi32(kLumaV)), rounding);
    b[half] = _mm256_add_epi32(_mm256_madd_epi16(yu[half], _mm256_set1_epi32(kLumaU)), rounding);
    g[half] = _mm256_add_epi32(_mm256_madd_epi16(yu[half], _mm256_set1_epi32(kLumaUG)),
                               _mm256_madd_epi16(vOne[half], _mm256_set1_epi32(kVOneG)));
  }
  const __m256i blueGreen = _mm256_or_si256(Channel16(b[0], b[1]), _mm256_slli_epi16(Channel16(g[0], g[1]), 8));
  const __m256i redAlpha = _mm256_or_si256(Channel16(r[0], r[1]), _mm256_set1_epi16(short(0xFF00)));
  const __m256i low = _mm256_unpacklo_epi16(blueGreen, redAlpha);
  const __m256i high = _mm256_unpackhi_epi16(blueGreen, redAlpha);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination), _mm256_permute2x128_si256(low, high, 0x20));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination + 32), _mm256_permute2x128_si256(low, high, 0x31));
}

__attribute__((target("avx2"))) int Avx2Columns(const TRowPair& rows, int width) {
  int x = 0;
  for (; x + 16 <= width; x += 16) {
    const __m256i u = Chroma16(rows.U + x / 2);
    const __m256i v = Chroma16(rows.V + x / 2);
    Row16(rows.First + 4 * x, rows.LumaFirst + x, u, v);
    if (rows.Second) Row16(rows.Second + 4 * x, rows.LumaSecond + x, u, v);
  }
  return Sse2Columns(rows, width, x);
}

}  // namespace

void YV12ToRGB32SSE2(const TImagePlanes& destination, const TImagePlanes& source, int width, int height) {
  ConvertRows(destination, source, width, height, [](const TRowPair& rows, int w) { return Sse2Columns(rows, w); });
}

void YV12ToRGB32AVX2(const TImagePlanes& destination, const TImagePlanes& source, int width, int height) {
  ConvertRows(destination, source, width, height, Avx2Columns);
}

#endif

TYV12ToRGB32 YV12ToRGB32 = SelectVariant();

const char* YV12ToRGB32Name() {
#if defined(__x86_64__)
  if (YV12ToRGB32 == YV12ToRGB32AVX2) return "avx2";
  if (YV12ToRGB32 == YV12ToRGB32SSE2) return "sse2";
#endif
  return "plain";
}

int64_t AllocPlanes(TPlanesBlock& block, int width, int height) {
  if (width <= 0 || height <= 0) {
    FreePlanes(block);
    return 0;
  }
  const int64_t lumaLine = (int64_t(width) + 31) / 32 * 32;
  const int64_t chromaLine = lumaLine / 2;
  const int64_t chromaRows = (int64_t(height) + 1) / 2;
  const int64_t size = height * lumaLine + 2 * chromaLine * chromaRows;
  block.m_block.resize(static_cast<size_t>(size));
  TImagePlanes& planes = block.Planes;
  planes.Data[0] = block.m_block.data();
  planes.Data[1] = planes.Data[0] + height * lumaLine;
  planes.Data[2] = planes.Data[1] + chromaLine * chromaRows;
  planes.LineSize[0] = static_cast<int32_t>(lumaLine);
  planes.LineSize[1] = planes.LineSize[2] = static_cast<int32_t>(chromaLine);
  return size;
}

void FreePlanes(TPlanesBlock& block) {
  std::vector<uint8_t>().swap(block.m_block);
  block.Planes = TImagePlanes{};
}

int64_t CopyPlanes(const TImagePlanes& source, TImagePlanes& destination, int height) {
  if (destination.Data[0] == nullptr || height <= 0) return 0;
  int64_t copied = 0;
  for (int plane = 0; plane < 3; ++plane) {
    if (source.Data[plane] == nullptr || destination.Data[plane] == nullptr) return 0;
    const int rows = plane == 0 ? height : (height + 1) / 2;
    const size_t bytes = static_cast<size_t>(
        std::min(std::abs(int64_t(source.LineSize[plane])), std::abs(int64_t(destination.LineSize[plane]))));
    for (int row = 0; row < rows; ++row)
      std::memcpy(destination.Data[plane] + ptrdiff_t(row) * destination.LineSize[plane],
                  source.Data[plane] + ptrdiff_t(row) * source.LineSize[plane], bytes);
    copied += int64_t(bytes) * rows;
  }
  return copied;
}
