// Reads one SubRip file as a job does (load, timing clean-up) and, unless told "load", renders
// every event into its PAL sub-picture packet, in the program's default subtitle font and the line
// length it proposes for it; prints both times.
//   bench_subtitles FILE.srt [load]

#include "IFO/subtitles/U_Subtitles.h"

#include <QGuiApplication>

#include <chrono>
#include <cstdio>
#include <string>

namespace {

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_subtitles FILE.srt [load]\n");
    return 2;
  }
  const bool render = !(argc > 2 && std::string(argv[2]) == "load");
  QGuiApplication application(argc, argv);
  TDVDPalette palette;
  TSttList list(&palette);

  auto start = std::chrono::steady_clock::now();
  TSttFile* file = list.AddFile(nullptr);
  file->Font = TSttFont{QStringLiteral("Arial"), 18, 0xFFFFFF, 0};
  file->LineBreak = SubtitleLineCharCount(file->Font);
  file->SetFileName(QString::fromLocal8Bit(argv[1]));
  list.PrepareAll();
  const double loadSeconds = SecondsSince(start);

  start = std::chrono::steady_clock::now();
  int packets = 0;
  int64_t bytes = 0;
  if (render) {
    for (;;) {
      TSttPacket packet;
      const int size = list.ReadFramePacket(packet, true);
      if (size < 0) break;
      ++packets;
      bytes += size;
    }
  }
  const double renderSeconds = SecondsSince(start);
  std::printf("entries %d  load %.2f s  render %.2f s (%d packets, %lld bytes)  total %.2f s\n", file->EntryCount(),
              loadSeconds, renderSeconds, packets, static_cast<long long>(bytes), loadSeconds + renderSeconds);
  return 0;
}
