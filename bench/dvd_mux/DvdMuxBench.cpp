// Multiplexing throughput: a program stream is demuxed with libavformat and its packets, in file
// order, are multiplexed into VOB parts. Prints the demux-only time, the demux+mux time, the
// multiplexer's own MB/s and the peak resident memory.
//
//   bench_dvd_mux INPUT.mpg OUTPUT_FOLDER [spill-limit-bytes]

#include "IFO/mux/U_DVDMux_50.h"
#include "PsDemux.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sys/resource.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s INPUT.mpg OUTPUT_FOLDER [spill-limit]\n", argv[0]);
    return 2;
  }
  const fs::path input = argv[1];
  const fs::path folder = argv[2];
  const int64_t spillLimit = argc > 3 ? std::atoll(argv[3]) : TAvPacketInterleaver::DefaultMemoryLimit;

  // Pass 1: demux only, to take the reading cost out of the multiplexer's figure.
  testsupport::TDemuxedStream info;
  int64_t payload = 0;
  auto t0 = Clock::now();
  testsupport::DemuxProgramStream(input, 0, info, [&](testsupport::TDemuxedPacket& p) { payload += p.packet.data.size(); });
  const double demuxSeconds = std::chrono::duration<double>(Clock::now() - t0).count();

  // Pass 2: demux and multiplex into VOB parts.
  fs::create_directories(folder);
  TFileCluster cluster;
  cluster.SetPath(folder.string());
  cluster.SetupDvdOutput(1, false);
  cluster.DeleteFiles();
  TVobuCollection collection;
  testsupport::TDemuxedStream streams;
  t0 = Clock::now();
  {
    TClusterByteSink sink(cluster);
    auto mux = CreateDvdMuxOutput(spillLimit);
    bool started = false;
    testsupport::DemuxProgramStream(input, 0, streams, [&](testsupport::TDemuxedPacket& p) {
      if (!started) {
        TDvdMuxOutputParameters parameters;
        parameters.collection = &collection;
        parameters.firstVobPath = folder / "VTS_01_1.VOB";
        if (mux->WriteHeader(parameters, streams.streams, sink) != 0) std::exit(1);
        started = true;
      }
      mux->WritePacket(p.packet);
    });
    mux->WriteTrailer();
  }
  const double totalSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);

  const double mb = double(collection.writtenBytes) / 1e6;
  std::printf("payload            %.1f MB in %zu streams, packet order: file order of the input\n", payload / 1e6,
              streams.streams.size());
  std::printf("output             %.1f MB, %zu VOBUs, %zu cells\n", mb, collection.Count(), collection.cells.size());
  std::printf("demux only         %.2f s\n", demuxSeconds);
  std::printf("demux + mux        %.2f s  (%.1f MB/s, reading included)\n", totalSeconds, mb / totalSeconds);
  std::printf("mux alone          %.2f s  (%.1f MB/s)\n", totalSeconds - demuxSeconds, mb / (totalSeconds - demuxSeconds));
  std::printf("peak memory        %.1f MB\n", usage.ru_maxrss / 1024.0);
  return 0;
}
