#include "preview/U_ImgConvert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// A planar picture with its own rows (line sizes with some slack, as decoders give them).
struct TPlanarPicture {
  TPlanarPicture(int width, int height, int slack = 7)
      : Width(width), Height(height), ChromaWidth((width + 1) / 2), ChromaHeight((height + 1) / 2) {
    Planes.LineSize[0] = width + slack;
    Planes.LineSize[1] = Planes.LineSize[2] = ChromaWidth + slack;
    Y.assign(size_t(Planes.LineSize[0]) * height, 0);
    U.assign(size_t(Planes.LineSize[1]) * ChromaHeight, 0);
    V.assign(size_t(Planes.LineSize[2]) * ChromaHeight, 0);
    Planes.Data[0] = Y.data();
    Planes.Data[1] = U.data();
    Planes.Data[2] = V.data();
  }
  void Fill(uint8_t y, uint8_t u, uint8_t v) {
    std::memset(Y.data(), y, Y.size());
    std::memset(U.data(), u, U.size());
    std::memset(V.data(), v, V.size());
  }
  void Randomise(std::mt19937& random) {
    for (auto* plane : {&Y, &U, &V})
      for (auto& sample : *plane) sample = uint8_t(random());
  }
  int Width, Height, ChromaWidth, ChromaHeight;
  std::vector<uint8_t> Y, U, V;
  TImagePlanes Planes;
};

struct TRgbPicture {
  TRgbPicture(int width, int height) : Width(width), Pixels(size_t(width) * height, 0x12345678) {
    Planes.Data[0] = reinterpret_cast<uint8_t*>(Pixels.data());
    Planes.LineSize[0] = width * 4;
  }
  uint32_t At(int x, int y) const { return Pixels[size_t(y) * Width + x]; }
  int Width;
  std::vector<uint32_t> Pixels;
  TImagePlanes Planes;
};

struct TVariant {
  const char* Name;
  TYV12ToRGB32 Convert;
  bool Available;
};

std::vector<TVariant> Variants() {
  std::vector<TVariant> variants{{"plain", YV12ToRGB32Plain, true}, {"selected", YV12ToRGB32, true}};
#if defined(__x86_64__)
  variants.push_back({"sse2", YV12ToRGB32SSE2, bool(__builtin_cpu_supports("sse2"))});
  variants.push_back({"avx2", YV12ToRGB32AVX2, bool(__builtin_cpu_supports("avx2"))});
#endif
  return variants;
}

uint32_t Rgb(int r, int g, int b) { return 0xFF000000u | uint32_t(r) << 16 | uint32_t(g) << 8 | uint32_t(b); }

TEST(ImgConvert, KnownColoursInEveryVariant) {
  struct TCase {
    uint8_t Y, U, V;
    uint32_t Expected;
  };
  const TCase cases[] = {
      {16, 128, 128, Rgb(0, 0, 0)},          // black
      {235, 128, 128, Rgb(255, 255, 255)},   // white
      {255, 128, 255, Rgb(255, 175, 255)},   // red saturates (and blue from luma alone)
      {0, 0, 128, Rgb(0, 32, 0)},            // blue would be negative: 0
      {81, 90, 240, Rgb(255, 0, 0)},         // BT.601 red
  };
  for (const TVariant& variant : Variants()) {
    if (!variant.Available) continue;
    for (const TCase& c : cases) {
      TPlanarPicture source(37, 5);
      source.Fill(c.Y, c.U, c.V);
      TRgbPicture rgb(37, 5);
      variant.Convert(rgb.Planes, source.Planes, 37, 5);
      for (uint32_t pixel : rgb.Pixels)
        ASSERT_EQ(pixel, c.Expected) << variant.Name << " Y=" << int(c.Y) << " U=" << int(c.U) << " V=" << int(c.V);
    }
  }
}

TEST(ImgConvert, MatchesTheFloatingPointFormulaWithinOne) {
  std::mt19937 random(7);
  TPlanarPicture source(64, 64);
  source.Randomise(random);
  TRgbPicture rgb(64, 64);
  YV12ToRGB32Plain(rgb.Planes, source.Planes, 64, 64);
  auto clamp = [](double value) { return std::clamp(value, 0.0, 255.0); };
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      const double luma = 1.164 * (source.Y[y * source.Planes.LineSize[0] + x] - 16);
      const double u = source.U[(y / 2) * source.Planes.LineSize[1] + x / 2] - 128.0;
      const double v = source.V[(y / 2) * source.Planes.LineSize[2] + x / 2] - 128.0;
      const uint32_t pixel = rgb.At(x, y);
      EXPECT_NEAR(int(pixel >> 16 & 255), clamp(luma + 1.596 * v), 1.5);
      EXPECT_NEAR(int(pixel >> 8 & 255), clamp(luma - 0.392 * u - 0.813 * v), 1.5);
      EXPECT_NEAR(int(pixel & 255), clamp(luma + 2.017 * u), 1.5);
      EXPECT_EQ(pixel >> 24, 255u);
    }
  }
}

TEST(ImgConvert, OnePixelAndOddEdgesUseTheirOwnChroma) {
  for (const TVariant& variant : Variants()) {
    if (!variant.Available) continue;
    TPlanarPicture single(1, 1);
    single.Fill(235, 128, 128);
    single.U[1] = single.V[1] = 0;  // beyond the picture: must not be read
    TRgbPicture one(1, 1);
    variant.Convert(one.Planes, single.Planes, 1, 1);
    EXPECT_EQ(one.At(0, 0), Rgb(255, 255, 255)) << variant.Name;

    // 721 x 577: the last column and row have chroma samples of their own (column 360, row 288).
    TPlanarPicture odd(721, 577);
    odd.Fill(16, 128, 128);
    for (int row = 0; row < odd.ChromaHeight; ++row) odd.V[row * odd.Planes.LineSize[2] + 360] = 240;
    for (int column = 0; column < odd.ChromaWidth; ++column) odd.U[288 * odd.Planes.LineSize[1] + column] = 240;
    TRgbPicture rgb(721, 577);
    variant.Convert(rgb.Planes, odd.Planes, 721, 577);
    EXPECT_EQ(rgb.At(719, 0), Rgb(0, 0, 0)) << variant.Name;
    EXPECT_EQ(rgb.At(720, 0), Rgb(179, 0, 0)) << variant.Name;
    EXPECT_EQ(rgb.At(0, 575), Rgb(0, 0, 0)) << variant.Name;
    EXPECT_EQ(rgb.At(0, 576), Rgb(0, 0, 226)) << variant.Name;
    EXPECT_EQ(rgb.At(720, 576), Rgb(179, 0, 226)) << variant.Name;
  }
}

TEST(ImgConvert, EveryVariantIsBitExactToThePlainOne) {
  std::mt19937 random(2026);
  // Widths around the 16- and 8-pixel steps: 31 and 47 leave a 15-pixel tail after the 16-pixel steps.
  const int widths[] = {1, 2, 3, 7, 8, 9, 15, 16, 17, 24, 31, 33, 47, 64, 721};
  const int heights[] = {1, 2, 3, 5, 16, 17};
  for (int width : widths) {
    for (int height : heights) {
      TPlanarPicture source(width, height, width % 5);
      source.Randomise(random);
      TRgbPicture expected(width, height);
      YV12ToRGB32Plain(expected.Planes, source.Planes, width, height);
      for (const TVariant& variant : Variants()) {
        if (!variant.Available) continue;
        TRgbPicture rgb(width, height);
        variant.Convert(rgb.Planes, source.Planes, width, height);
        ASSERT_EQ(rgb.Pixels, expected.Pixels) << variant.Name << " " << width << "x" << height;
      }
    }
  }
}

TEST(ImgConvert, SelectedVariantIsTheBestThisProcessorRuns) {
  std::string expected = "plain";
#if defined(__x86_64__)
  expected = __builtin_cpu_supports("avx2") ? "avx2" : "sse2";
#endif
  EXPECT_EQ(YV12ToRGB32Name(), expected);
}

TEST(ImgConvert, AllocCopyAndFreePlanes) {
  TPlanesBlock block;
  EXPECT_EQ(AllocPlanes(block, 720, 576), 635904);
  EXPECT_EQ(block.Planes.LineSize[0], 736);
  EXPECT_EQ(block.Planes.LineSize[1], 368);
  EXPECT_EQ(block.Planes.LineSize[2], 368);
  EXPECT_EQ(block.Planes.Data[1], block.Planes.Data[0] + 576 * 736);
  EXPECT_EQ(block.Planes.Data[2], block.Planes.Data[1] + 368 * 288);
  // An odd height rounds the chroma rows up.
  EXPECT_EQ(AllocPlanes(block, 33, 5), 5 * 64 + 2 * 32 * 3);

  TPlanarPicture source(33, 5, 2);
  std::mt19937 random(1);
  source.Randomise(random);
  // Rows copy the shorter line size: 35 bytes of luma, 19 of chroma.
  EXPECT_EQ(CopyPlanes(source.Planes, block.Planes, 5), 5 * 35 + 2 * 3 * 19);
  for (int row = 0; row < 5; ++row)
    EXPECT_EQ(0, std::memcmp(block.Planes.Data[0] + row * 64, source.Y.data() + row * 35, 33));
  EXPECT_EQ(0, std::memcmp(block.Planes.Data[2] + 2 * 32, source.V.data() + 2 * 19, 17));

  FreePlanes(block);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(block.Planes.Data[i], nullptr);
    EXPECT_EQ(block.Planes.LineSize[i], 0);
  }
  EXPECT_EQ(CopyPlanes(source.Planes, block.Planes, 5), 0);
}

}  // namespace
