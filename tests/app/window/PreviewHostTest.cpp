// The preview panel as the user sees it: the host builds the preview graph around the registered
// filter (the built libpelvue.so, created by class id) and the panel's renderer shows what it pushes.

#include "AppTestSupport.h"
#include "app/window/F_MovranaMain.h"
#include "app/window/F_MovranaMain_Preview.h"
#include "app/window/F_ProjectActions.h"
#include "app/widgets/U_PreviewRenderer.h"
#include "platform/TComClasses.h"

#include <QDockWidget>
#include <QLabel>
#include <QSlider>
#include <QTest>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

extern "C" {
#include <libavutil/frame.h>
}

namespace fs = std::filesystem;
using testsupport::GenerateWithFfmpeg;
using testsupport::ReadWholeFile;

namespace {

// A converter that records whether it is asked for preview pictures.
class TPreviewConverter : public apptest::TFakeConverter {
public:
  void SetPreview(bool on) override { PreviewOn = on; }
  bool PreviewOn = false;
};

// A planar picture of one colour per plane, with a line size wider than the picture.
struct TPlanarFrame {
  TPlanarFrame(int width, int height, uint8_t y, uint8_t u, uint8_t v) : Frame(av_frame_alloc()) {
    Frame->width = width;
    Frame->height = height;
    Frame->format = AV_PIX_FMT_YUV420P;
    av_frame_get_buffer(Frame, 32);
    for (int row = 0; row < height; ++row) std::memset(Frame->data[0] + row * Frame->linesize[0], y, width);
    for (int row = 0; row < (height + 1) / 2; ++row) {
      std::memset(Frame->data[1] + row * Frame->linesize[1], u, (width + 1) / 2);
      std::memset(Frame->data[2] + row * Frame->linesize[2], v, (width + 1) / 2);
    }
  }
  ~TPlanarFrame() { av_frame_free(&Frame); }
  AVFrame* Frame;
};

QImage Rgb32(const QImage& picture) { return picture.convertToFormat(QImage::Format_RGB32); }

class PreviewHost : public ::testing::Test {
protected:
  PreviewHost() { apptest::Application(); }
  ~PreviewHost() override { window.reset(); }

  void Open(bool flip = false, bool showPanel = true) {
    if (flip) {
      TRegistryKey key(TRegistryScope::Machine);
      ASSERT_TRUE(key.OpenKey("Software\\ORV\\Movrana\\settings", true));
      key.WriteBool("Gen_FlipPreview", true);
    }
    TShellServices services;
    services.Prompts = std::make_unique<apptest::TFakePrompts>(prompts);
    services.CreateConversionDriver = [this] {
      auto fake = std::make_unique<TPreviewConverter>();
      converter = fake.get();
      return std::unique_ptr<IConversionDriver>(std::move(fake));
    };
    auto ownedActions = std::make_unique<TProjectActions>();
    actions = ownedActions.get();
    services.ProjectFiles = std::move(ownedActions);
    auto ownedHost = std::make_unique<TPreviewHost>();
    host = ownedHost.get();
    services.Preview = std::move(ownedHost);
    TFrm_MovranaMain::TStartup startup;
    startup.ProgramFolder = environment.Root().string();
    startup.LogFolder = environment.LogFolder();
    window = std::make_unique<TFrm_MovranaMain>(startup, std::move(services));
    window->resize(900, 700);
    window->show();
    ASSERT_TRUE(apptest::SpinUntil([this] { return window->Activated(); }));
    // A fresh store keeps the panels hidden; the user shows the preview.
    if (showPanel) window->Dkp_Preview->show();
    renderer = qobject_cast<TPreviewRenderer*>(window->DsVideoWindow);
    ASSERT_NE(renderer, nullptr);
  }

  // The next picture the renderer shows after this call.
  QImage NextPicture() {
    const int64_t seen = renderer->FramesReceived();
    EXPECT_TRUE(apptest::SpinUntil([&] { return renderer->FramesReceived() > seen + 1; }));
    return renderer->LatestPicture();
  }

  std::vector<std::string> LogLines() {
    std::vector<std::string> lines;
    QAbstractItemModel* model = window->LvLog->model();
    for (int row = 0; row < model->rowCount(); ++row)
      lines.push_back(model->index(row, 1).data().toString().toStdString());
    return lines;
  }

  TVideoSegmentstorage& AddTitle(const std::string& name, const fs::path& source = {}, int64_t seconds = 0) {
    TProjectFiles& files = *actions->Files();
    TVideoSegmentstorage& title = files.Project().Add();
    title.friendly_name = name;
    TAvFileCluster& group = title.FileSet.Add();
    if (!source.empty()) group.Cluster.AddFile(source.string(), -1);
    group.duration_from_user = seconds * 1000000;
    files.SyncRootCount();
    return title;
  }

  // The picture ffmpeg decodes at `seconds`, as raw planar YUV, converted by the plain converter.
  static QImage FfmpegPicture(const fs::path& source, int seconds, int width, int height) {
    const fs::path raw = source.string() + ".yuv";
    GenerateWithFfmpeg({"-ss", std::to_string(seconds), "-i", source.string(), "-frames:v", "1", "-f", "rawvideo",
                        "-pix_fmt", "yuv420p", raw.string()});
    std::string planes = ReadWholeFile(raw);
    EXPECT_EQ(planes.size(), size_t(width * height * 3 / 2));
    TImagePlanes source420;
    source420.Data[0] = reinterpret_cast<uint8_t*>(planes.data());
    source420.Data[1] = source420.Data[0] + width * height;
    source420.Data[2] = source420.Data[1] + width * height / 4;
    source420.LineSize[0] = width;
    source420.LineSize[1] = source420.LineSize[2] = width / 2;
    QImage picture(width, height, QImage::Format_RGB32);
    TImagePlanes rgb;
    rgb.Data[0] = picture.bits();
    rgb.LineSize[0] = static_cast<int32_t>(picture.bytesPerLine());
    YV12ToRGB32Plain(rgb, source420, width, height);
    return picture;
  }

  apptest::TPrivateEnvironment environment;
  testsupport::TTempDir dir;
  apptest::TPromptLog prompts;
  std::unique_ptr<TFrm_MovranaMain> window;
  TProjectActions* actions = nullptr;
  TPreviewHost* host = nullptr;
  TPreviewConverter* converter = nullptr;
  TPreviewRenderer* renderer = nullptr;
};

TEST_F(PreviewHost, LogoAtStartUpAndUpsideDownWhenFlipped) {
  const QImage logo = Rgb32(QImage(":/BM_LOGO"));
  ASSERT_FALSE(logo.isNull());
  Open();
  EXPECT_EQ(host->PreviewMode(), TPreviewHost::pmLogo);
  EXPECT_TRUE(host->GraphRunning());
  EXPECT_EQ(NextPicture(), logo);
  EXPECT_FALSE(window->SlPreview->isVisible());
  // The renderer paints it: the middle of the window is the middle of the logo.
  window->DsVideoWindow->resize(logo.size());
  const QImage grabbed = window->DsVideoWindow->grab().toImage().convertToFormat(QImage::Format_RGB32);
  EXPECT_EQ(grabbed.pixel(logo.width() / 2, logo.height() / 2), logo.pixel(logo.width() / 2, logo.height() / 2));
  window.reset();

  Open(true);
  EXPECT_EQ(NextPicture(), logo.mirrored(false, true));
}

TEST_F(PreviewHost, MenuPagesFollowTheSlider) {
  Open();
  for (const char* name : {"one", "two", "three", "four"}) AddTitle(name);
  host->Show({TPreviewRequest::pmMenu, 0});
  EXPECT_EQ(host->PreviewMode(), TPreviewHost::pmMenu);
  // Four titles at four a page: the slider has positions 0 and 1, and both show the only page.
  EXPECT_TRUE(window->SlPreview->isEnabled());
  EXPECT_EQ(window->SlPreview->maximum(), 1);
  const QImage first = NextPicture();
  EXPECT_EQ(first.size(), QSize(720, 540));
  EXPECT_EQ(window->LbpreviewDetails->text(), "Menu page #1");
  window->SlPreview->setValue(1);
  EXPECT_EQ(NextPicture(), first);
  EXPECT_EQ(window->LbpreviewDetails->text(), "Menu page #1");
  // The menu's gradient is not black.
  EXPECT_NE(first.pixel(360, 530), qRgb(0, 0, 0));
}

TEST_F(PreviewHost, SourceFileShowsItsMiddlePictureAsFfmpegDecodesIt) {
  const fs::path clip = dir / "clip.avi";
  GenerateWithFfmpeg({"-f", "lavfi", "-i", "testsrc=size=96x64:rate=25:duration=4", "-c:v", "mpeg4", "-g", "1",
                      "-q:v", "2", clip.string()});
  Open();
  const TVideoSegmentstorage& title = AddTitle("clip", clip, 4);
  host->Show({TPreviewRequest::pmSource, -1, &title, 4});
  EXPECT_EQ(host->PreviewMode(), TPreviewHost::pmSource);
  EXPECT_TRUE(window->SlPreview->isEnabled());
  EXPECT_EQ(window->SlPreview->maximum(), 4);
  EXPECT_EQ(window->SlPreview->value(), 2);
  EXPECT_EQ(NextPicture(), FfmpegPicture(clip, 2, 96, 64));
  EXPECT_EQ(window->LbpreviewDetails->text(), "Preview time: 00:00:02.000");

  window->SlPreview->setValue(3);
  EXPECT_EQ(NextPicture(), FfmpegPicture(clip, 3, 96, 64));
  EXPECT_EQ(window->LbpreviewDetails->text(), "Preview time: 00:00:03.000");
}

TEST_F(PreviewHost, OneSecondSourceKeepsTheSliderDisabledAndShowsItsFirstPicture) {
  const fs::path clip = dir / "short.avi", longer = dir / "long.avi";
  GenerateWithFfmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=1", "-c:v", "mpeg4", "-q:v", "2",
                      clip.string()});
  GenerateWithFfmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=6", "-c:v", "mpeg4", "-q:v", "2",
                      longer.string()});
  Open();
  // A longer file first: its slider stands at 3 s, which the short file must not take over.
  const TVideoSegmentstorage& before = AddTitle("long", longer, 6);
  host->Show({TPreviewRequest::pmSource, -1, &before, 6});
  EXPECT_EQ(window->SlPreview->value(), 3);
  const TVideoSegmentstorage& title = AddTitle("short", clip, 1);
  host->Show({TPreviewRequest::pmSource, -1, &title, 1});
  EXPECT_FALSE(window->SlPreview->isEnabled());
  EXPECT_EQ(NextPicture(), FfmpegPicture(clip, 0, 64, 48));
  EXPECT_EQ(window->LbpreviewDetails->text(), "Preview time: 00:00:00.000");
}

TEST_F(PreviewHost, NoKeyPictureAfterTheTargetShowsTheOneBeforeItAndSeekingGoesOn) {
  // One key picture, at the start: the seek to the slider's position finds none at or after it.
  const fs::path clip = dir / "clip.mp4";
  GenerateWithFfmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=5", "-c:v", "libx264", "-g", "1000",
                      "-pix_fmt", "yuv420p", clip.string()});
  Open();
  const TVideoSegmentstorage& title = AddTitle("clip", clip, 5);
  host->Show({TPreviewRequest::pmSource, -1, &title, 5});
  EXPECT_EQ(window->SlPreview->value(), 2);
  EXPECT_EQ(NextPicture(), FfmpegPicture(clip, 0, 64, 48));
  EXPECT_EQ(window->LbpreviewDetails->text(), "Preview time: 00:00:00.000");
  const auto lines = LogLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "clip.mp4: could not seek to position 2.000"), 1);
  // The failure was for that picture only: the slider and seeking stay on.
  EXPECT_FALSE(host->SeekingDisabled());
  EXPECT_TRUE(window->SlPreview->isEnabled());
  window->SlPreview->setValue(0);
  EXPECT_EQ(NextPicture(), FfmpegPicture(clip, 0, 64, 48));
  window->SlPreview->setValue(4);
  EXPECT_EQ(window->LbpreviewDetails->text(), "Preview time: 00:00:00.000");
  EXPECT_FALSE(host->SeekingDisabled());
}

TEST_F(PreviewHost, PalSourcesShowAtTheirDisplayAspectAndAStillIsPaintedOnce) {
  Open();
  window->DsVideoWindow->setFixedSize(640, 480);
  const std::pair<const char*, QSize> shapes[] = {{"16:9", QSize(640, 360)}, {"4:3", QSize(640, 480)}};
  for (const auto& [aspect, shown] : shapes) {
    const fs::path clip = dir / (std::string(aspect).replace(1, 1, "x") + ".mpg");
    GenerateWithFfmpeg({"-f", "lavfi", "-i", "testsrc=size=352x288:rate=25:duration=3", "-c:v", "mpeg2video",
                        "-aspect", aspect, clip.string()});
    const TVideoSegmentstorage& title = AddTitle(aspect, clip, 3);
    host->Show({TPreviewRequest::pmSource, -1, &title, 3});
    EXPECT_EQ(NextPicture().size(), QSize(352, 288)) << aspect;
    QCoreApplication::processEvents();
    EXPECT_EQ(renderer->PictureRect().size(), shown) << aspect;
    EXPECT_EQ(renderer->PictureRect().center(), QRect(0, 0, 640, 480).center());
  }
  // The source keeps delivering the still, the window is not painted again for it.
  QTest::qWait(200);
  const int64_t paints = renderer->Paints(), deliveries = renderer->FramesReceived();
  QTest::qWait(1000);
  EXPECT_GT(renderer->FramesReceived(), deliveries + 20);
  EXPECT_EQ(renderer->Paints(), paints);
  // A new picture is painted.
  window->SlPreview->setValue(2);
  EXPECT_TRUE(apptest::SpinUntil([&] { return renderer->Paints() > paints; }));
}

TEST_F(PreviewHost, EncodedFramesReachTheRendererWhileThePanelIsShown) {
  Open();
  ASSERT_NE(converter, nullptr);
  EXPECT_TRUE(converter->PreviewOn);
  converter->OnVideoSize(64, 48, 4, 3, 25);
  ASSERT_TRUE(apptest::SpinUntil([this] { return host->GraphParams().Width == 64; }));
  const TPlanarFrame frame(64, 48, 81, 90, 240);  // red
  std::thread worker([&] { converter->OnPreviewFrame(frame.Frame); });
  worker.join();
  QImage red(64, 48, QImage::Format_RGB32);
  red.fill(qRgb(255, 0, 0));
  EXPECT_EQ(NextPicture(), red);
  // A picture of another size (the worker is already at the next title set) is dropped.
  const TPlanarFrame other(32, 32, 235, 128, 128);
  converter->OnPreviewFrame(other.Frame);
  EXPECT_EQ(NextPicture().pixel(0, 0), qRgb(255, 0, 0));

  // Hiding the panel stops the graph and the converter's pictures.
  window->Dkp_Preview->hide();
  ASSERT_TRUE(apptest::SpinUntil([this] { return !converter->PreviewOn; }));
  EXPECT_FALSE(host->GraphRunning());
  window->Dkp_Preview->show();
  ASSERT_TRUE(apptest::SpinUntil([this] { return converter->PreviewOn; }));
  EXPECT_TRUE(host->GraphRunning());
}

// A job's pictures replace what the preview showed: what is asked for after the job is drawn anew.
TEST_F(PreviewHost, AfterAJobNewProjectShowsTheLogoAndTheMenuIsDrawnAgain) {
  const QImage logo = Rgb32(QImage(":/BM_LOGO"));
  Open();
  EXPECT_EQ(NextPicture(), logo);
  const TPlanarFrame frame(64, 48, 81, 90, 240);
  auto runJob = [&] {
    converter->OnStart();
    converter->OnVideoSize(64, 48, 4, 3, 25);
    ASSERT_TRUE(apptest::SpinUntil([this] { return host->GraphParams().Width == 64; }));
    converter->OnPreviewFrame(frame.Frame);
    EXPECT_EQ(NextPicture().size(), QSize(64, 48));
    converter->OnFinish();
    ASSERT_FALSE(window->Converting());
  };
  runJob();
  actions->ActNewProject->trigger();
  EXPECT_EQ(host->PreviewMode(), TPreviewHost::pmLogo);
  EXPECT_EQ(NextPicture(), logo);

  for (const char* name : {"one", "two"}) AddTitle(name);
  host->Show({TPreviewRequest::pmMenu, 0});
  const QImage page = NextPicture();
  EXPECT_EQ(page.size(), QSize(720, 540));
  runJob();
  host->Show({TPreviewRequest::pmMenu, 0});
  EXPECT_EQ(NextPicture(), page);
}

TEST_F(PreviewHost, WithoutARegisteredFilterThePreviewTurnsOff) {
  ASSERT_EQ(UnregisterInprocServer(CLSID_PushPreview), S_OK);
  TRegistryKey user(TRegistryScope::User);
  ASSERT_TRUE(user.OpenKey("Software\\ORV\\Movrana", true));
  user.WriteBool("Dkp_Preview_Visible", true);
  Open(false, false);
  EXPECT_TRUE(host->PreviewDisabled());
  EXPECT_FALSE(host->GraphExists());
  EXPECT_TRUE(window->Dkp_Preview->isHidden());
  EXPECT_FALSE(window->Dkp_Preview->toggleViewAction()->isEnabled());
  const auto lines = LogLines();
  const auto warning = std::find(lines.begin(), lines.end(), "DirectX preview is not available (filter not installed).");
  ASSERT_NE(warning, lines.end());
  EXPECT_EQ(std::count(warning, lines.end(), *warning), 1);
  // The entry after it (shown above it, newest first) says what to run: the test program has no
  // filter library beside it.
  ASSERT_NE(warning, lines.begin());
  EXPECT_THAT(*(warning - 1), ::testing::HasSubstr("To turn the preview on, register its filter: \""));
  EXPECT_THAT(*(warning - 1), ::testing::HasSubstr("orv_regsvr\" \""));
  // Nothing is built again: not for a menu page, not for a job's pictures; the job goes on.
  host->Show({TPreviewRequest::pmMenu, 0});
  converter->OnVideoSize(64, 48, 4, 3, 25);
  const TPlanarFrame frame(64, 48, 16, 128, 128);
  converter->OnPreviewFrame(frame.Frame);
  QCoreApplication::processEvents();
  EXPECT_FALSE(host->GraphExists());
  converter->OnStart();
  EXPECT_TRUE(window->Converting());
  EXPECT_EQ(renderer->FramesReceived(), 0);
}

}  // namespace
