// Discs with a menu made by `movrana -fl LIST -auto TRUE -close`, played by libdvdnav as a viewer
// with a remote plays them: one key at a time, the arrow keys, Enter and the title-menu key.

#include "AppTestSupport.h"
#include "../../IFO/DiscCheck.h"
#include "platform/TRegistryStore.h"
#include "support/JobSettings.h"

#include <QImage>

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using disccheck::TRemoteKey;

constexpr TRemoteKey Up = TRemoteKey::Up, Down = TRemoteKey::Down, Left = TRemoteKey::Left,
                     Right = TRemoteKey::Right, Enter = TRemoteKey::Enter, TitleMenu = TRemoteKey::TitleMenu;

// An unattended job with the menu at 4 titles per page, showing the menu at the disc's start and
// coming back to it after each title.
void WriteMenuJobSettings(const fs::path& working) {
  testsupport::WriteUnattendedJobSettings(working);
  TRegistryKey settings(TRegistryScope::Machine);
  ASSERT_TRUE(settings.OpenKey("Software\\orv\\Movrana\\settings", true));
  ASSERT_TRUE(settings.WriteBool("Auth_Integrate_Menu", true));
  ASSERT_TRUE(settings.WriteBool("Auth_Auto_Start", false));
  ASSERT_TRUE(settings.WriteBool("Auth_Sequential_Playback", false));
  ASSERT_TRUE(settings.WriteInteger("Menu_Entries_Per_Pages", 4));
}

// A list of `titles` one-second clips, t01.avi, t02.avi and so on.
fs::path ListOfClips(const fs::path& dir, int titles) {
  const fs::path first = dir / "t01.avi";
  testsupport::GenerateWithFfmpeg({"-f", "lavfi", "-i", "testsrc=size=352x288:rate=25:duration=1", "-f", "lavfi", "-i",
                                   "sine=duration=1", "-c:v", "mpeg4", "-c:a", "libmp3lame", first.string()});
  std::string list = first.string() + "\n";
  for (int n = 2; n <= titles; ++n) {
    const fs::path clip = dir / (std::string(n < 10 ? "t0" : "t") + std::to_string(n) + ".avi");
    fs::copy_file(first, clip);
    list += clip.string() + "\n";
  }
  testsupport::WriteTextFile(dir / "list.txt", list);
  return dir / "list.txt";
}

class RemoteMenu : public ::testing::Test {
protected:
  void SetUp() override {
    if (!testsupport::ToolAvailable("timeout")) GTEST_SKIP() << "timeout missing";
  }

  // Makes the disc of `titles` titles; its folder.
  fs::path MakeDisc(int titles) {
    const fs::path sources = m_environment.Root() / "sources";
    const fs::path working = m_environment.Root() / "work";
    fs::create_directories(sources);
    WriteMenuJobSettings(working);
    std::vector<std::string> argv = {"timeout",  "300",  (testsupport::BinaryDir() / "movrana").string(),
                                     "-fl",      ListOfClips(sources, titles).string(),
                                     "-auto",    "TRUE", "-close"};
    if (testsupport::ToolAvailable("dbus-run-session")) argv.insert(argv.begin(), {"dbus-run-session", "--"});
    const testsupport::TCommandResult run = testsupport::RunCommand(argv);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    m_log = testsupport::ReadWholeFile(m_environment.LogFolder() / "movrana.log");
    return working / "t01";
  }

  apptest::TPrivateEnvironment m_environment;
  std::string m_log;
};

// The mean red, green and blue of a rectangle.
std::array<double, 3> MeanColour(const QImage& picture, const QRect& area) {
  std::array<double, 3> sum{};
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x) {
      const QRgb pixel = picture.pixel(x, y);
      sum[0] += qRed(pixel);
      sum[1] += qGreen(pixel);
      sum[2] += qBlue(pixel);
    }
  for (double& channel : sum) channel /= double(area.width() * area.height());
  return sum;
}

std::string Page(int page, int button) { return "page " + std::to_string(page) + " button " + std::to_string(button); }
std::string Title(int title) { return "title " + std::to_string(title); }

// Where title n is on a menu of 4 titles per page.
std::string PageOfTitle(int n) { return Page((n - 1) / 4 + 1, (n - 1) % 4 + 1); }

// Three titles on one page: moving the highlight starts nothing; Enter starts the highlighted title.
// The job took the default background the build puts beside the program.
TEST_F(RemoteMenu, ThreeTitlesStartOnlyWithEnter) {
  const fs::path disc = MakeDisc(3);
  EXPECT_EQ(m_log.find("Menu background"), std::string::npos) << m_log;
  const fs::path grab = m_environment.Root() / "page1.png";
  const testsupport::TCommandResult frame = testsupport::RunCommand(
      {"ffmpeg", "-v", "error", "-y", "-i", (disc / "VIDEO_TS" / "VIDEO_TS.VOB").string(), "-vf", "select=eq(n\\,240)",
       "-frames:v", "1", grab.string()});  // late on page 1: the background has faded in
  ASSERT_EQ(frame.exitCode, 0) << frame.output;
  const QImage page(QString::fromStdString(grab.string()));
  const QImage background = QImage(QString::fromStdString((testsupport::BinaryDir() / "background" / "orv.jpg").string()))
                                .scaled(720, 576, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  ASSERT_EQ(page.size(), QSize(720, 576));
  ASSERT_EQ(background.size(), QSize(720, 576));
  // Right of the titles, where no text is drawn, the page shows the picture (the gradient would be
  // nearly white there).
  for (const QRect& area : {QRect(560, 180, 120, 100), QRect(420, 380, 120, 60)}) {
    const std::array<double, 3> got = MeanColour(page, area), want = MeanColour(background, area);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[size_t(c)], want[size_t(c)], 10.0) << "channel " << c;
  }

  const disccheck::TMenuWalk walk =
      disccheck::WalkWithRemote(disc.string(), {Down, Down, Enter, Up, Right, Left, Enter}, 100000);
  EXPECT_EQ(walk.error, "");
  EXPECT_EQ(walk.trace, (std::vector<std::string>{
                            Page(1, 1),
                            Page(1, 2),  // Down: highlighted, not started
                            Page(1, 3),
                            Title(3),    // Enter
                            Page(1, 1),  // back after title 3: the next title, wrapping to 1
                            Page(1, 3),  // Up wraps
                            Page(1, 3),  // Left and Right stay on a single page
                            Page(1, 3),
                            Title(3),
                            Page(1, 1),
                        }));
}

// Nine titles at four per page: whichever way a page is reached (the arrows, the title-menu key
// during each title, the end of each title), a button of that page is highlighted and Enter starts
// its title.
TEST_F(RemoteMenu, NineTitlesEveryRouteHighlightsAButtonOfThePage) {
  const fs::path disc = MakeDisc(9);

  // Arrows: a page turn highlights the page's first title, so the same key turns one more page.
  std::vector<TRemoteKey> keys = {Right, Right, Right, Left, Enter, Left, Left, Down, Enter, Right, Enter};
  std::vector<std::string> trace = {
      Page(1, 1), Page(2, 1), Page(3, 1), Page(1, 1), Page(3, 1), Title(9), Page(1, 1),  // after 9: title 1
      Page(3, 1), Page(2, 1), Page(2, 2), Title(6), Page(2, 3),
      Page(3, 1),  // from page 2's title 7 to the one-title page
      Title(9), Page(1, 1),
  };
  // The title-menu key during each title, then each title played to its end: the menu comes back
  // on the next title's page with it highlighted.
  for (int n = 1; n <= 9; ++n) {
    keys.insert(keys.end(), {Enter, TitleMenu});
    trace.insert(trace.end(), {Title(n), PageOfTitle(n % 9 + 1)});
  }
  for (int n = 1; n <= 9; ++n) {
    keys.push_back(Enter);
    trace.insert(trace.end(), {Title(n), PageOfTitle(n % 9 + 1)});
  }
  const disccheck::TMenuWalk walk = disccheck::WalkWithRemote(disc.string(), keys, 2000000);
  EXPECT_EQ(walk.error, "");
  EXPECT_EQ(walk.trace, trace);
}

}  // namespace
