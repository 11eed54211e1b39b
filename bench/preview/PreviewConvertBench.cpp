// One 720 x 576 planar picture to 32-bit RGB: each variant of our converter, and libswscale's
// yuv420p -> bgra (the same byte layout) on the same picture, in one run.

#include "preview/U_ImgConvert.h"

#include <benchmark/benchmark.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <memory>
#include <random>
#include <vector>

namespace {

// The chroma halving in TPictures relies on both sizes being even.
constexpr int kWidth = 720;
constexpr int kHeight = 576;

struct TPictures {
  // The RGB buffer holds 720 x 576 x 4 = 1,658,880 bytes, with no padding between rows.
  TPictures() : Rgb(size_t(kWidth) * kHeight * 4) {
    AllocPlanes(Planar, kWidth, kHeight);
    // A fixed seed gives every benchmark the same noise, so their times compare on equal input.
    std::mt19937 random(5);
    for (int plane = 0; plane < 3; ++plane) {
      // Chroma planes have half the rows, 288 instead of 576; filling by LineSize also covers any
      // padding at the row ends.
      const int rows = plane == 0 ? kHeight : kHeight / 2;
      for (int i = 0; i < rows * Planar.Planes.LineSize[plane]; ++i) Planar.Planes.Data[plane][i] = uint8_t(random());
    }
    // Destination only borrows the storage of Rgb, so resizing Rgb later would leave this pointer
    // dangling.
    Destination.Data[0] = Rgb.data();
    Destination.LineSize[0] = kWidth * 4;
  }
  TPlanesBlock Planar;
  std::vector<uint8_t> Rgb;
  TImagePlanes Destination;
};

void Convert(benchmark::State& state, TYV12ToRGB32 convert) {
  TPictures pictures;
  for (auto _ : state) {
    convert(pictures.Destination, pictures.Planar.Planes, kWidth, kHeight);
    // Makes the compiler treat the output as used, so the conversion can't be dropped as dead
    // work.
    benchmark::DoNotOptimize(pictures.Rgb.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void Swscale(benchmark::State& state) {
  TPictures pictures;
  // Created before the timed loop, so setting up the context does not count against libswscale.
  std::unique_ptr<SwsContext, decltype(&sws_freeContext)> context(
      sws_getContext(kWidth, kHeight, AV_PIX_FMT_YUV420P, kWidth, kHeight, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr,
                     nullptr, nullptr),
      sws_freeContext);
  if (!context) {
    state.SkipWithError("libswscale has no context for yuv420p -> bgra");
    return;
  }
  // libswscale takes four-entry plane arrays; yuv420p fills three and the last stays null.
  uint8_t* source[4] = {pictures.Planar.Planes.Data[0], pictures.Planar.Planes.Data[1], pictures.Planar.Planes.Data[2]};
  int sourceLines[4] = {pictures.Planar.Planes.LineSize[0], pictures.Planar.Planes.LineSize[1],
                        pictures.Planar.Planes.LineSize[2]};
  uint8_t* destination[4] = {pictures.Rgb.data()};
  int destinationLines[4] = {kWidth * 4};
  for (auto _ : state) {
    sws_scale(context.get(), source, sourceLines, 0, kHeight, destination, destinationLines);
    benchmark::DoNotOptimize(pictures.Rgb.data());
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK_CAPTURE(Convert, plain, YV12ToRGB32Plain);
#if defined(__x86_64__)
// These variants use x86 instruction sets, so other platforms register only the plain one.
BENCHMARK_CAPTURE(Convert, sse2, YV12ToRGB32SSE2);
BENCHMARK_CAPTURE(Convert, avx2, YV12ToRGB32AVX2);
#endif
BENCHMARK(Swscale);
BENCHMARK_MAIN();
