// Converts one source into a PAL (NTSC with "ntsc") title set (decode, scale, encode MPEG-2 and AC-3, multiplex into
// VOB parts) and prints the time and the pictures per second; "one-thread" runs the stages one
// after another instead of overlapping them, "one-encoder" codes the video with a single encoder
// instead of chunks, "groups=N" sets the groups of a chunk, "warmup=N" the groups its encoder codes first and drops, "start=BITS" sets the buffer level chunks after the first assume and
// "rate=BITS" the video bit rate; the chunks and the joins encoded again are printed.
//   bench_convert SOURCE OUTPUT_FOLDER [one-thread] [one-encoder] [groups=N] [warmup=N] [start=BITS] [rate=BITS] [ntsc]

#include "conversion/U_AvConverter.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_convert SOURCE OUTPUT_FOLDER [one-thread] [one-encoder] [groups=N] [warmup=N] [start=BITS] [rate=BITS] [ntsc]\n");
    return 2;
  }
  const std::filesystem::path output = argv[2];
  std::filesystem::create_directories(output);

  AvConverter conv;
  int64_t videoRate = 0;
  bool ntsc = false;
  for (int i = 3; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "one-thread") conv.Pipelined = false;
    if (option == "one-encoder") conv.GroupsPerChunk = 0;
    if (option == "ntsc") ntsc = true;
    if (option.starts_with("start=")) conv.ChunkStartLevel = std::stoll(option.substr(6));
    if (option.starts_with("rate=")) videoRate = std::stoll(option.substr(5));
    if (option.starts_with("groups=")) conv.GroupsPerChunk = std::stoi(option.substr(7));
    if (option.starts_with("warmup=")) conv.WarmUpGroups = std::stoi(option.substr(7));
  }
  conv.OnLog = [](const void*, TSeverity severity, std::string_view fmt, std::span<const TFormatArg> args) {
    if (severity >= TSeverity::EVT_WARNING) std::fprintf(stderr, "%s\n", FormatOrRaw(fmt, args).c_str());
  };
  conv.Pal = !ntsc;
  conv.SetDvdProfile();
  if (videoRate > 0) conv.SetVideoBitRate(videoRate);
  Tav_titleset* ts = conv.AddTitleset("Bench");
  TFileCluster input;
  input.OpenInput(argv[1]);
  if (!ts->AddFile(input, AV_TIME_NONE)) return 1;
  for (int i = 0; i < ts->StreamCount(); ++i) ts->InputStream(i)->Discard = false;
  conv.Settings().displayAspect = 4.f / 3;
  conv.Settings().frameRateNum = ts->FrameRateNum();
  conv.Settings().frameRateDen = ts->FrameRateDen();
  ts->VobuCollection().SetFps(ntsc ? 30 : 25);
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
  const int64_t pictures = conv.TotalVideoTicks / (ntsc ? 3003 : 3600);
  std::printf("movrana            %.2f s  %lld pictures  %.1f fps  %d chunks, %d encoded again\n", seconds,
              static_cast<long long>(pictures), pictures / seconds, conv.VideoChunks, conv.ReencodedChunks.load());
  return 0;
}
