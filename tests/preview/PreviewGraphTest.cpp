#include "preview/U_OrvPushPreview.h"
#include "preview/U_PreviewGraph.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// A renderer input that checks every sample against the type it was connected with.
class TCheckingInput final : public IMemInputPin {
public:
  HRESULT ReceiveConnection(const TDmoMediaType& type) override {
    std::lock_guard guard(m_lock);
    TVideoInfoHeader header;
    if (!ReadVideoInfo(type, header)) return E_INVALIDARG;
    m_imageSize = header.bmiHeader.biSizeImage;
    return S_OK;
  }
  HRESULT Receive(IMediaSample& sample) override {
    std::lock_guard guard(m_lock);
    if (uint32_t(sample.GetSize()) != m_imageSize) ++Mismatches;
    ++Samples;
    return S_OK;
  }
  void BeginFlush() override {}
  void EndFlush() override {}
  std::atomic<int> Samples{0};
  std::atomic<int> Mismatches{0};

private:
  std::mutex m_lock;
  uint32_t m_imageSize = 0;
};

HRESULT CreateFilter(IBaseFilter** filter) {
  *filter = new TOrvPushPreview;
  return S_OK;
}

TEST(PreviewGraph, PushesFromAWorkerWhileTheMainThreadRebuilds) {
  TCheckingInput input;
  TPreviewGraph graph(input);
  constexpr int kSizes[2][2] = {{64, 48}, {33, 17}};
  TPlanesBlock pictures[2];
  for (int i = 0; i < 2; ++i) {
    AllocPlanes(pictures[i], kSizes[i][0], kSizes[i][1]);
    std::fill_n(pictures[i].Planes.Data[0], kSizes[i][1] * pictures[i].Planes.LineSize[0], uint8_t(100 + i));
  }
  std::atomic<bool> stop{false};
  std::atomic<int> accepted{0}, dropped{0};
  std::thread worker([&] {
    for (int n = 0; !stop; ++n) {
      const int i = n % 2;
      if (graph.PushPlanar(pictures[i].Planes, kSizes[i][0], kSizes[i][1]))
        ++accepted;
      else
        ++dropped;
    }
  });
  for (int round = 0; round < 60; ++round) {
    const int i = round % 2;
    HRESULT created = S_OK;
    ASSERT_TRUE(graph.Build(CreateFilter, {kSizes[i][0], kSizes[i][1], 100, round % 3 == 0}, created));
    graph.Run();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (round % 4 == 3) graph.Remove();
  }
  stop = true;
  worker.join();
  graph.Remove();
  EXPECT_GT(accepted, 0);
  EXPECT_GT(dropped, 0);  // the other size, or no graph at that moment
  EXPECT_GT(input.Samples, 0);
  EXPECT_EQ(input.Mismatches, 0);
}

TEST(PreviewGraph, APushWithoutGraphOrOfAnotherSizeIsDropped) {
  TCheckingInput input;
  TPreviewGraph graph(input);
  TPlanesBlock picture;
  AllocPlanes(picture, 16, 16);
  EXPECT_FALSE(graph.PushPlanar(picture.Planes, 16, 16));
  HRESULT created = S_OK;
  ASSERT_TRUE(graph.Build(CreateFilter, {16, 16, 25, true}, created));
  EXPECT_TRUE(graph.PushPlanar(picture.Planes, 16, 16));
  EXPECT_FALSE(graph.PushPlanar(picture.Planes, 16, 8));
  std::vector<uint8_t> bits(16 * 16 * 4);
  EXPECT_TRUE(graph.PushBitmap(bits.data(), 16, 16));
  EXPECT_FALSE(graph.PushBitmap(bits.data(), 8, 16));
  // A refused rate fails the build with the system's text and leaves no graph.
  EXPECT_THROW(graph.Build(CreateFilter, {16, 16, 0, false}, created), TPreviewGraphError);
  EXPECT_FALSE(graph.Exists());
  auto missing = [](IBaseFilter**) { return REGDB_E_CLASSNOTREG; };
  EXPECT_FALSE(graph.Build(missing, {16, 16, 25, false}, created));
  EXPECT_EQ(created, REGDB_E_CLASSNOTREG);
}

}  // namespace
