#include "platform/TComClasses.h"
#include "platform/TRegistryStore.h"
#include "preview/U_OrvPushPreview.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

using namespace testsupport;

namespace {

// A sample of a given size, as the allocator of a downstream filter may hand out.
class TFakeSample final : public IMediaSample {
public:
  explicit TFakeSample(size_t size, uint8_t fill = 0xAB) : Data(size, fill) {}
  HRESULT GetPointer(uint8_t** buffer) override {
    *buffer = Data.empty() ? nullptr : Data.data();
    return S_OK;
  }
  int32_t GetSize() override { return static_cast<int32_t>(Data.size()); }
  HRESULT SetTime(const TReferenceTime* start, const TReferenceTime* stop) override {
    Start = *start;
    Stop = *stop;
    return S_OK;
  }
  HRESULT GetTime(TReferenceTime* start, TReferenceTime* stop) override {
    *start = Start;
    *stop = Stop;
    return S_OK;
  }
  HRESULT SetSyncPoint(bool sync) override {
    Sync = sync;
    return S_OK;
  }
  bool IsSyncPoint() override { return Sync; }
  std::vector<uint8_t> Data;
  TReferenceTime Start = -1, Stop = -1;
  bool Sync = false;
};

// A downstream input that keeps what it receives; it holds the streaming thread after `limit`
// samples until it is flushed.
class TRecordingInput final : public IMemInputPin {
public:
  struct TReceived {
    std::vector<uint8_t> Data;
    TReferenceTime Start, Stop;
    bool Sync;
  };
  explicit TRecordingInput(size_t limit = 4) : m_limit(limit) {}
  HRESULT ReceiveConnection(const TDmoMediaType& type) override {
    Type = type;
    return S_OK;
  }
  HRESULT Receive(IMediaSample& sample) override {
    std::unique_lock lock(m_mutex);
    if (m_flushing) return S_FALSE;
    TReceived received;
    uint8_t* data = nullptr;
    sample.GetPointer(&data);
    received.Data.assign(data, data + sample.GetSize());
    sample.GetTime(&received.Start, &received.Stop);
    received.Sync = sample.IsSyncPoint();
    m_samples.push_back(std::move(received));
    m_changed.notify_all();
    m_changed.wait(lock, [this] { return m_flushing || m_samples.size() < m_limit; });
    return S_OK;
  }
  void BeginFlush() override {
    std::lock_guard lock(m_mutex);
    m_flushing = true;
    m_changed.notify_all();
  }
  void EndFlush() override {
    std::lock_guard lock(m_mutex);
    m_flushing = false;
  }
  std::vector<TReceived> WaitFor(size_t count) {
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_samples.size() >= count; });
    return m_samples;
  }
  void Clear() {
    std::lock_guard lock(m_mutex);
    m_samples.clear();
    m_changed.notify_all();
  }
  TDmoMediaType Type;

private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<TReceived> m_samples;
  size_t m_limit;
  bool m_flushing = false;
};

class TTightAllocator final : public IMemAllocator {
public:
  HRESULT SetProperties(const TAllocatorProperties& request, TAllocatorProperties& actual) override {
    actual = request;
    actual.cbBuffer = request.cbBuffer - 1;
    return S_OK;
  }
};

TVideoInfoHeader VideoInfo(const TDmoMediaType& type) {
  TVideoInfoHeader header;
  EXPECT_TRUE(ReadVideoInfo(type, header));
  return header;
}

std::vector<uint8_t> SolidRgb(int width, int height, uint32_t pixel) {
  std::vector<uint8_t> bits(size_t(width) * height * 4);
  for (size_t i = 0; i < bits.size(); i += 4) std::memcpy(&bits[i], &pixel, 4);
  return bits;
}

class PushPreviewFilter : public ::testing::Test {
protected:
  PushPreviewFilter() : Filter(new TOrvPushPreview) {
    IPin* pin = nullptr;
    EXPECT_EQ(Filter->FindPin("Out", &pin), S_OK);
    Pin.reset(static_cast<TOrvPushPinPreview*>(pin));
  }
  ~PushPreviewFilter() override {
    Filter->Stop();
    Pin->Disconnect();
  }
  void Connect() { ASSERT_EQ(Pin->Connect(&Input), S_OK); }
  TComPtr<TOrvPushPreview> Filter;
  struct TPinRelease {
    void operator()(TOrvPushPinPreview* pin) const { pin->Release(); }
  };
  std::unique_ptr<TOrvPushPinPreview, TPinRelease> Pin;
  TRecordingInput Input;
};

TEST_F(PushPreviewFilter, BlackFramesAtTheSetRateUntilAPictureIsPushed) {
  ASSERT_EQ(Filter->SetSize(8, 6), S_OK);
  ASSERT_EQ(Filter->SetFrameRate(25), S_OK);
  int eventFd = eventfd(0, EFD_NONBLOCK);
  ASSERT_EQ(Filter->SetFrameEvent(eventFd), S_OK);
  Connect();
  ASSERT_EQ(Filter->Run(), S_OK);
  auto samples = Input.WaitFor(3);
  ASSERT_GE(samples.size(), 3u);
  for (size_t n = 0; n < 3; ++n) {
    EXPECT_EQ(samples[n].Data, std::vector<uint8_t>(8 * 6 * 4, 0));
    EXPECT_EQ(samples[n].Start, TReferenceTime(n) * 400000);
    EXPECT_EQ(samples[n].Stop, TReferenceTime(n + 1) * 400000);
    EXPECT_TRUE(samples[n].Sync);
  }
  uint64_t filled = 0;
  ASSERT_EQ(read(eventFd, &filled, sizeof filled), ssize_t(sizeof filled));
  EXPECT_GE(filled, 3u);
  close(eventFd);

  // A pushed picture is delivered from the next sample on; a new run counts from 0 again.
  Filter->Stop();
  Input.Clear();
  const auto red = SolidRgb(8, 6, 0xFFFF0000);
  ASSERT_EQ(Filter->PushRGB32FrameTimed(red.data(), 1000000), S_OK);
  ASSERT_EQ(Filter->Run(), S_OK);
  samples = Input.WaitFor(2);
  EXPECT_EQ(samples[0].Data, red);
  EXPECT_EQ(samples[0].Start, 0);
  EXPECT_EQ(samples[1].Start, 1000000);
  int32_t rate = 0;
  EXPECT_EQ(Filter->GetFrameRate(&rate), S_OK);
  EXPECT_EQ(rate, 10);
}

TEST_F(PushPreviewFilter, MediaTypeCarriesSizeFlipRateAndAspect) {
  ASSERT_EQ(Filter->SetSize(640, -480), S_OK);
  ASSERT_EQ(Filter->SetFrameRate(3), S_OK);
  ASSERT_EQ(Filter->SetAspectRatio(16, 9), S_OK);
  int32_t width = 0, height = 0, rate = 0, x = 0, y = 0;
  EXPECT_EQ(Filter->GetSize(&width, &height), S_OK);
  EXPECT_EQ(width, 640);
  EXPECT_EQ(height, -480);
  EXPECT_EQ(Filter->GetFrameRate(&rate), S_OK);
  EXPECT_EQ(rate, 3);
  EXPECT_EQ(Filter->GetAspectRatio(&x, &y), S_OK);
  EXPECT_EQ(x, 16);
  EXPECT_EQ(y, 9);

  Connect();
  const TDmoMediaType& type = Input.Type;
  EXPECT_EQ(type.majortype, MediaGuids::MEDIATYPE_Video);
  EXPECT_EQ(type.subtype, MEDIASUBTYPE_RGB32);
  EXPECT_EQ(type.formattype, MediaGuids::FORMAT_VideoInfo);
  EXPECT_TRUE(type.bFixedSizeSamples);
  EXPECT_FALSE(type.bTemporalCompression);
  EXPECT_EQ(type.format.size(), 88u);
  const TVideoInfoHeader header = VideoInfo(type);
  EXPECT_EQ(header.AvgTimePerFrame, 3333333);
  EXPECT_EQ(header.bmiHeader.biWidth, 640);
  EXPECT_EQ(header.bmiHeader.biHeight, 480);  // bottom-up
  EXPECT_EQ(header.bmiHeader.biBitCount, 32);
  EXPECT_EQ(header.bmiHeader.biSizeImage, 640u * 480 * 4);
  EXPECT_EQ(type.lSampleSize, 640u * 480 * 4);
  EXPECT_EQ(header.bmiHeader.biXPelsPerMeter, 16);
  EXPECT_EQ(header.bmiHeader.biYPelsPerMeter, 9);
}

TEST_F(PushPreviewFilter, RefusedRatesAndSizesKeepTheOldValues) {
  ASSERT_EQ(Filter->SetFrameRate(25), S_OK);
  ASSERT_EQ(Filter->SetSize(32, 16), S_OK);
  for (int32_t rate : {0, -1, INT_MIN}) EXPECT_EQ(Filter->SetFrameRate(rate), E_INVALIDARG) << rate;
  const std::pair<int32_t, int32_t> sizes[] = {{INT_MIN, 4}, {4, INT_MIN}, {16385, 4}, {4, -16385}};
  for (auto [w, h] : sizes) EXPECT_EQ(Filter->SetSize(w, h), E_INVALIDARG) << w << "x" << h;
  int32_t rate = 0, width = 0, height = 0;
  Filter->GetFrameRate(&rate);
  Filter->GetSize(&width, &height);
  EXPECT_EQ(rate, 25);
  EXPECT_EQ(width, 32);
  EXPECT_EQ(height, 16);
  // The largest side still allowed: -16384 is flipped.
  EXPECT_EQ(Filter->SetSize(16, -16384), S_OK);
}

TEST_F(PushPreviewFilter, EmptySizeRefusesPushesAndConnections) {
  EXPECT_EQ(Filter->SetSize(0, 0), E_OUTOFMEMORY);
  const auto bits = SolidRgb(4, 4, 0xFFFFFFFF);
  EXPECT_EQ(Filter->PushRGB32Frame(bits.data()), E_FAIL);
  TImagePlanes planes;
  planes.Data[0] = planes.Data[1] = planes.Data[2] = const_cast<uint8_t*>(bits.data());
  planes.LineSize[0] = planes.LineSize[1] = planes.LineSize[2] = 4;
  EXPECT_EQ(Filter->PushYV12Frame(&planes), E_FAIL);
  EXPECT_EQ(Pin->Connect(&Input), E_FAIL);
  TFakeSample sample(64);
  EXPECT_EQ(Pin->FillBuffer(&sample), E_FAIL);
  EXPECT_EQ(Pin->FillBuffer(nullptr), E_POINTER);
  EXPECT_EQ(Pin->DecideBufferSize(nullptr, nullptr), E_POINTER);
}

TEST_F(PushPreviewFilter, PlanarPictureIsConvertedAtTheNextSampleUnlessRgbFollows) {
  constexpr int kWidth = 21, kHeight = 7;
  ASSERT_EQ(Filter->SetSize(kWidth, kHeight), S_OK);
  Connect();
  TPlanesBlock picture;
  AllocPlanes(picture, kWidth, kHeight);
  for (int plane = 0; plane < 3; ++plane)
    for (int i = 0; i < picture.Planes.LineSize[plane] * (plane ? 4 : kHeight); ++i)
      picture.Planes.Data[plane][i] = uint8_t(i * 7 + plane * 50);
  std::vector<uint8_t> expected(kWidth * kHeight * 4);
  TImagePlanes rgb;
  rgb.Data[0] = expected.data();
  rgb.LineSize[0] = kWidth * 4;
  YV12ToRGB32Plain(rgb, picture.Planes, kWidth, kHeight);

  ASSERT_EQ(Filter->PushYV12Frame(&picture.Planes), S_OK);
  TFakeSample first(expected.size());
  ASSERT_EQ(Pin->FillBuffer(&first), S_OK);
  EXPECT_EQ(first.Data, expected);
  // The push copied the picture: changing the caller's planes shows nothing.
  std::memset(picture.Planes.Data[0], 0, size_t(picture.Planes.LineSize[0]) * kHeight);
  TFakeSample again(expected.size());
  ASSERT_EQ(Pin->FillBuffer(&again), S_OK);
  EXPECT_EQ(again.Data, expected);
  EXPECT_EQ(again.Start, first.Stop);

  // A planar picture followed by an RGB one before the next sample: the RGB one is shown.
  const auto blue = SolidRgb(kWidth, kHeight, 0xFF0000FF);
  ASSERT_EQ(Filter->PushYV12Frame(&picture.Planes), S_OK);
  ASSERT_EQ(Filter->PushRGB32Frame(blue.data()), S_OK);
  TFakeSample shown(blue.size());
  ASSERT_EQ(Pin->FillBuffer(&shown), S_OK);
  EXPECT_EQ(shown.Data, blue);

  // A sample shorter than the frame gets only its own size; one without room is refused.
  TFakeSample shorter(40, 0x11);
  ASSERT_EQ(Pin->FillBuffer(&shorter), S_OK);
  EXPECT_EQ(shorter.Data, std::vector<uint8_t>(blue.begin(), blue.begin() + 40));
  TFakeSample empty(0);
  EXPECT_EQ(Pin->FillBuffer(&empty), E_POINTER);
}

TEST_F(PushPreviewFilter, BufferSizeComesFromTheConnectedType) {
  ASSERT_EQ(Filter->SetSize(10, 10), S_OK);
  Connect();
  TAllocatorProperties request;
  TMemAllocator allocator;
  EXPECT_EQ(Pin->DecideBufferSize(&allocator, &request), S_OK);
  EXPECT_EQ(request.cBuffers, 2);
  EXPECT_EQ(request.cbBuffer, 400);
  TTightAllocator tight;
  TAllocatorProperties again;
  EXPECT_EQ(Pin->DecideBufferSize(&tight, &again), E_FAIL);
  EXPECT_EQ(Pin->DecideBufferSize(&allocator, nullptr), E_POINTER);
  IPin* none = nullptr;
  EXPECT_EQ(Filter->FindPin("In", &none), VFW_E_NOT_FOUND);
}

// ---- the library, created by class id -------------------------------------------------------

class PelvueLibrary : public ::testing::Test {
protected:
  void SetUp() override { setenv("MOVRANA_REGISTRY_DIR", m_dir.path().c_str(), 1); }
  void TearDown() override { unsetenv("MOVRANA_REGISTRY_DIR"); }
  static std::string Library() { return (BinaryDir() / "libpelvue.so").string(); }
  static TCommandResult RegisterTool(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{(BinaryDir() / "orv_regsvr").string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return RunCommand(argv);
  }

private:
  TTempDir m_dir;
};

TEST_F(PelvueLibrary, RegistersCreatesAndUnregistersByClassId) {
  void* object = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_PushPreview, IID_IBaseFilter, &object), REGDB_E_CLASSNOTREG);

  const TCommandResult registered = RegisterTool({Library()});
  ASSERT_EQ(registered.exitCode, 0) << registered.output;
  TRegistryKey key(TRegistryScope::Machine);
  ASSERT_TRUE(key.OpenKeyReadOnly("Software\\Classes\\CLSID\\{4A4A67A9-922B-474C-9067-CE6A5CD6558E}"));
  EXPECT_EQ(key.ReadString(""), kPushPreviewFilterName);
  ASSERT_TRUE(key.OpenKeyReadOnly("Software\\Classes\\CLSID\\{4A4A67A9-922B-474C-9067-CE6A5CD6558E}\\InprocServer32"));
  EXPECT_EQ(key.ReadString(""), std::filesystem::canonical(Library()).string());
  EXPECT_EQ(key.ReadString("ThreadingModel"), "Both");

  ASSERT_EQ(CoCreateInstance(CLSID_PushPreview, IID_IBaseFilter, &object), S_OK);
  TComPtr<IBaseFilter> filter(static_cast<IBaseFilter*>(object));
  IOrvPushPreviewControl* control = nullptr;
  ASSERT_EQ(filter->QueryInterface(IID_IOrvPushPreviewControl, reinterpret_cast<void**>(&control)), S_OK);
  TComPtr<IOrvPushPreviewControl> held(control);
  int32_t width = 0, height = 0;
  EXPECT_EQ(control->GetSize(&width, &height), S_OK);
  EXPECT_EQ(width, 720);
  EXPECT_EQ(height, 576);
  void* other = nullptr;
  EXPECT_EQ(filter->QueryInterface(IID_IClassFactory, &other), E_NOINTERFACE);

  // The library's own answers: an unknown class, and whether objects are still alive.
  void* handle = dlopen(Library().c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr);
  auto getClassObject = reinterpret_cast<TDllGetClassObject>(dlsym(handle, "DllGetClassObject"));
  auto canUnloadNow = reinterpret_cast<TDllRegisterServer>(dlsym(handle, "DllCanUnloadNow"));
  void* factory = nullptr;
  EXPECT_EQ(getClassObject(&IID_IBaseFilter, &IID_IClassFactory, &factory), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(factory, nullptr);
  EXPECT_EQ(canUnloadNow(), S_FALSE);
  held.Reset();
  filter.Reset();
  EXPECT_EQ(canUnloadNow(), S_OK);
  dlclose(handle);

  const TCommandResult unregistered = RegisterTool({"-u", Library()});
  ASSERT_EQ(unregistered.exitCode, 0) << unregistered.output;
  EXPECT_FALSE(key.KeyExists("Software\\Classes\\CLSID\\{4A4A67A9-922B-474C-9067-CE6A5CD6558E}"));
  EXPECT_EQ(CoCreateInstance(CLSID_PushPreview, IID_IBaseFilter, &object), REGDB_E_CLASSNOTREG);
}

// Without a registration the class's library is the one the program ships beside itself; a
// registration (even of another file) wins.
TEST_F(PelvueLibrary, UnregisteredClassFindsTheLibraryBesideTheProgram) {
  const std::filesystem::path withLibrary = BinaryDir(), without = BinaryDir() / "tests";
  EXPECT_EQ(InprocServerPath(CLSID_PushPreview, kPushPreviewLibrary, withLibrary), (withLibrary / "libpelvue.so").string());
  EXPECT_EQ(InprocServerPath(CLSID_PushPreview, kPushPreviewLibrary, without), "");
  EXPECT_EQ(InprocServerPath(CLSID_PushPreview, "", withLibrary), "");
  EXPECT_EQ(InprocServerPath(CLSID_PushPreview, kPushPreviewLibrary, ""), "");
  ASSERT_EQ(RegisterInprocServer(CLSID_PushPreview, "x", "/elsewhere/libpelvue.so", "Both"), S_OK);
  EXPECT_EQ(InprocServerPath(CLSID_PushPreview, kPushPreviewLibrary, withLibrary), "/elsewhere/libpelvue.so");
  // This test program has no such library beside it.
  ASSERT_EQ(UnregisterInprocServer(CLSID_PushPreview), S_OK);
  void* object = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_PushPreview, IID_IBaseFilter, &object, nullptr, kPushPreviewLibrary), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(RunningProgramFolder(), std::filesystem::canonical("/proc/self/exe").parent_path());
}

TEST_F(PelvueLibrary, MissingLibraryAndBadArguments) {
  ASSERT_EQ(RegisterInprocServer(CLSID_PushPreview, "x", (BinaryDir() / "no-such-library.so").string(), "Both"), S_OK);
  void* object = nullptr;
  std::string why;
  EXPECT_EQ(CoCreateInstance(CLSID_PushPreview, IID_IBaseFilter, &object, &why), CO_E_DLLNOTFOUND);
  EXPECT_NE(why.find("no-such-library.so"), std::string::npos) << why;
  EXPECT_EQ(RegisterTool({}).exitCode, 2);
  EXPECT_EQ(RegisterTool({(BinaryDir() / "no-such-library.so").string()}).exitCode, 1);
}

}  // namespace
