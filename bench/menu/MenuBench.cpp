// Encodes a two-page PAL menu (five titles) into VIDEO_TS.VOB, prints the time and the pictures per
// second, and saves page 1 as drawn for the encoder, for a comparison run on the same picture.
//   bench_menu OUTPUT_FOLDER

#include "IFO/mux/U_DVDMux_50.h"
#include "IFO/menus/U_Menu_50.h"
#include "conversion/U_Encoder_50.h"

#include <QGuiApplication>

#include <chrono>
#include <cstdio>
#include <filesystem>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_menu OUTPUT_FOLDER\n");
    return 2;
  }
  QGuiApplication app(argc, argv);
  const std::filesystem::path output = argv[1];
  std::filesystem::create_directories(output);

  TDVD_Menu_collection menu(true);
  menu.OnLog = [](const void*, TSeverity severity, std::string_view fmt, std::span<const TFormatArg> args) {
    if (severity >= TSeverity::EVT_WARNING) std::fprintf(stderr, "%s\n", FormatOrRaw(fmt, args).c_str());
  };
  menu.Title = "Bench";
  menu.BuildPages({"One", "Two", "Three", "Four", "Five"});

  const auto start = std::chrono::steady_clock::now();
  const auto collection = EncodeMenu(menu, (output / "VIDEO_TS.VOB").string(), false, {});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!collection) return 1;
  std::printf("movrana            %.2f s  501 pictures  %.1f fps\n", seconds, 501 / seconds);

  QImage page;
  menu.GetPage(0)->DrawTo(page, 255, 720, 540, true);
  return page.save(QString::fromStdString((output / "page1.png").string())) ? 0 : 1;
}
