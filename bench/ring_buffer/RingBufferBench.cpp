// Sustained rate of the sector ring buffer with the engine's shape (800 sectors of 2048 bytes, 32 per
// call): the reader fills sectors from memory, the writer puts them into a sparse file with pwrite, as
// an emulated disc does. Reports MB/s of wall time and the CPU time of the whole process per MB.
//   bench_ring_buffer [--benchmark_filter=...]   (MOVRANA_BENCH_DIR picks the folder of the file)

#include "engine/U_Buffer.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace {

double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::filesystem::path FreshFile() {
  const char* folder = std::getenv("MOVRANA_BENCH_DIR");
  std::string pattern =
      ((folder ? std::filesystem::path(folder) : std::filesystem::temp_directory_path()) / "movrana-ring-XXXXXX").string();
  const int fd = mkstemp(pattern.data());
  if (fd < 0) std::abort();
  close(fd);
  return pattern;
}

// One burn of range(0) MiB per iteration, into a sparse file of the full size.
void BM_RingBufferToSparseFile(benchmark::State& state) {
  const int32_t sectors = static_cast<int32_t>(state.range(0) * 512);
  const auto path = FreshFile();
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  double cpu = 0;
  for (auto _ : state) {
    if (ftruncate(fd, 0) != 0 || ftruncate(fd, off_t(sectors) * 2048) != 0) std::abort();
    TBuffer buffer;
    buffer.SetFirstSector(0);
    buffer.SetEndSector(sectors);
    bool ended = false, failed = false;
    buffer.OnRead = [](TBufferThread, uint8_t* p, int32_t& count, int32_t start, bool&) {
      for (int32_t i = 0; i < count; ++i) std::memset(p + i * 2048, (start + i) & 0xFF, 2048);
    };
    buffer.OnWrite = [fd, &failed](TBufferThread, uint8_t* p, int32_t& count, int32_t start, bool& last) {
      const ssize_t bytes = ssize_t(count) * 2048;
      if (pwrite(fd, p, bytes, off_t(start) * 2048) != bytes) {
        failed = true;
        last = true;
      }
    };
    buffer.OnEnd = [&ended](bool) { ended = true; };
    const double cpuBefore = ProcessCpuSeconds();
    if (!buffer.Start(false)) std::abort();
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
      if (ended) loop.quit();
    });
    poll.start(1);
    loop.exec();
    cpu += ProcessCpuSeconds() - cpuBefore;
    if (failed) state.SkipWithError("write failed");
    const auto counters = buffer.Counters();
    state.counters["full_waits"] = static_cast<double>(counters.fullWaits);
    state.counters["empty_waits"] = static_cast<double>(counters.emptyWaits);
  }
  close(fd);
  std::filesystem::remove(path);
  const double megabytes = double(sectors) * 2048 / 1e6 * double(state.iterations());
  state.SetBytesProcessed(int64_t(sectors) * 2048 * state.iterations());
  state.counters["cpu_ms_per_MB"] = cpu * 1000 / megabytes;
}
BENCHMARK(BM_RingBufferToSparseFile)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
