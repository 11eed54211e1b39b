// Converts one source into a PAL title set (decode, scale, encode MPEG-2 and AC-3, multiplex into
// VOB parts) and prints the time and the pictures per second; "one-thread" runs the stages one
// after another instead of overlapping them.
//   bench_convert SOURCE OUTPUT_FOLDER [one-thread]

#include "conversion/U_AvConverter.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_convert SOURCE OUTPUT_FOLDER [one-thread]\n");
    return 2;
  }
  const std::filesystem::path output = argv[2];
  std::filesystem::create_directories(output);

  AvConverter conv;
  conv.Pipelined = !(argc > 3 && std::string(argv[3]) == "one-thread");
  conv.OnLog = [](const void*, TSeverity severity, std::string_view fmt, std::span<const TFormatArg> args) {
    if (severity >= TSeverity::EVT_WARNING) std::fprintf(stderr, "%s\n", FormatOrRaw(fmt, args).c_str());
  };
  conv.Pal = true;
  conv.SetDvdProfile();
  Tav_titleset* ts = conv.AddTitleset("Bench");
  TFileCluster input;
  input.OpenInput(argv[1]);
  if (!ts->AddFile(input, AV_TIME_NONE)) return 1;
  for (int i = 0; i < ts->StreamCount(); ++i) ts->InputStream(i)->Discard = false;
  conv.Settings().displayAspect = 4.f / 3;
  conv.Settings().frameRateNum = ts->FrameRateNum();
  conv.Settings().frameRateDen = ts->FrameRateDen();
  ts->VobuCollection().SetFps(25);
  conv.Output().SetPath(output.string() + "/");
  conv.Output().SetupDvdOutput(1, false);
  conv.Output().DeleteFiles();

  const auto start = std::chrono::steady_clock::now();
  if (!conv.OpenOutput()) return 1;
  const int result = conv.ConvertTitleset(0);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (result != 0) {
    std::fprintf(stderr, "conversion failed: %d\n", result);
    return 1;
  }
  const int64_t pictures = conv.TotalVideoTicks / 3600;
  std::printf("movrana            %.2f s  %lld pictures  %.1f fps\n", seconds, static_cast<long long>(pictures),
              pictures / seconds);
  return 0;
}
