// Sustained rate of the sector ring buffer with the engine's shape (800 sectors of 2048 bytes, 32 per
// call): the reader fills sectors from memory, the writer puts them into a sparse file with pwrite, as
// an emulated disc does. A second case runs the engine's whole road: the image stream of a folder
// holding one sparse file, WRITE(10) commands with the recovering write into the emulated writer, whose
// medium is a sparse image file. Reports MB/s of wall time and the CPU time of the whole process per MB.
//   bench_ring_buffer [--benchmark_filter=...]   (MOVRANA_BENCH_DIR picks the folder of the file)

#include "engine/drive/U_ScsiCommands.h"
#include "engine/image/U_ImageStream.h"
#include "engine/image/U_ImageTree.h"
#include "engine/write/U_Buffer.h"
#include "engine/write/U_SectorSink.h"
#include "tools/emuwriter/TEmulatedWriter.h"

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

// Starts the buffer, turns the event loop until its end arrives and returns the CPU seconds spent.
double RunToTheEnd(TBuffer& buffer, bool delayedWriter) {
  bool ended = false;
  buffer.OnEnd = [&ended](bool) { ended = true; };
  const double cpuBefore = ProcessCpuSeconds();
  if (!buffer.Start(delayedWriter)) std::abort();
  QEventLoop loop;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (ended) loop.quit();
  });
  poll.start(1);
  loop.exec();
  return ProcessCpuSeconds() - cpuBefore;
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
    bool failed = false;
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
    cpu += RunToTheEnd(buffer, false);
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

// WRITE(10) and TEST UNIT READY into the emulated writer, as the engine's writer thread sends them.
class TEmulatedSink : public ISectorSink {
public:
  explicit TEmulatedSink(emuwriter::TEmulatedWriter& writer) : m_writer(writer) {}
  TSinkResult WriteSectors(uint32_t lba, uint32_t count, const uint8_t* data, uint32_t sectorSize, uint32_t timeoutMs) override {
    const scsi::TCdb cdb = scsi::TCdb(10).Set(0, scsi::WRITE_10).Set32(2, lba).Set16(7, uint16_t(count));
    TScsiRequest request;
    request.cdb = cdb.Bytes();
    request.direction = TDataDirection::Out;
    request.data = {const_cast<uint8_t*>(data), size_t(count) * sectorSize};
    request.timeoutMs = timeoutMs;
    TSinkResult out;
    out.good = m_writer.Execute(request).Good();
    return out;
  }
  bool TestUnitReady(int) override {
    const scsi::TCdb cdb = scsi::TestUnitReady();
    TScsiRequest request;
    request.cdb = cdb.Bytes();
    return m_writer.Execute(request).Good();
  }

private:
  emuwriter::TEmulatedWriter& m_writer;
};

struct TQuiet : TLoggingObject {};

// One burn per iteration of a folder holding a sparse file of range(0) MiB, onto an emulated DVD+RW.
void BM_ImageStreamToEmulatedWriter(benchmark::State& state) {
  const std::string folder = FreshFile().string();
  std::filesystem::remove(folder);
  std::filesystem::create_directories(folder + "/src");
  {
    const int fd = open((folder + "/src/sparse.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || ftruncate(fd, off_t(state.range(0)) << 20) != 0) std::abort();
    close(fd);
  }
  TImageTree tree;
  SetupFolderImage(tree, folder + "/src", false);
  tree.Scan();
  TMemoryStream area;
  if (!tree.Layout(area)) std::abort();
  TImageStream stream(tree, std::move(area));
  const auto end = int32_t(stream.EndSector());
  double cpu = 0;
  TQuiet quiet;
  for (auto _ : state) {
    std::filesystem::remove(folder + "/disc.img");
    emuwriter::TConfig config;
    config.profile = 0x1A;
    config.capacity = 2295104;
    config.image = folder + "/disc.img";
    emuwriter::TEmulatedWriter writer(config);
    TEmulatedSink sink(writer);
    TBuffer buffer;
    buffer.SetFirstSector(0);
    buffer.SetEndSector(end);
    bool failed = false;
    buffer.OnRead = [&stream, &failed](TBufferThread, uint8_t* p, int32_t& count, int32_t start, bool& last) {
      if (stream.ReadSectors(uint64_t(start), uint32_t(count), p) != uint32_t(count)) {
        failed = true;
        last = true;
      }
    };
    buffer.OnWrite = [&](TBufferThread, uint8_t* p, int32_t& count, int32_t start, bool& last) {
      if (!WriteWithRecovery(sink, uint32_t(start), uint32_t(count), p, 2048, quiet, nullptr).good) {
        failed = true;
        last = true;
      }
    };
    cpu += RunToTheEnd(buffer, true);
    if (failed) state.SkipWithError("burn failed");
  }
  std::filesystem::remove_all(folder);
  const double megabytes = double(end) * 2048 / 1e6 * double(state.iterations());
  state.SetBytesProcessed(int64_t(end) * 2048 * state.iterations());
  state.counters["cpu_ms_per_MB"] = cpu * 1000 / megabytes;
}
BENCHMARK(BM_ImageStreamToEmulatedWriter)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
