// The original-files copier beside cp, both copying the same 1 GiB file into the same folder in one
// run. The source is written once (not sparse) and read once before the timing, so both read it from
// the page cache; each copy is deleted and synced before the next.

#include "app/job/U_FileBrowser.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Keep this a multiple of the 1 MiB block: the source is written in whole blocks, 1024 of them,
// and the reported throughput counts exactly this many bytes.
constexpr int64_t kBytes = 1LL << 30;

struct TWork {
  std::filesystem::path Folder;
  std::filesystem::path Source;
  TWork() {
    std::string pattern = (std::filesystem::temp_directory_path() / "movrana-bench-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the string holds the real folder name
    // afterwards.
    if (!mkdtemp(pattern.data())) std::abort();
    Folder = pattern;
    Source = Folder / "film.avi";
    std::vector<char> block(1 << 20);
    std::mt19937 random(7);
    for (auto& c : block) c = char(random());
    std::ofstream out(Source, std::ios::binary);
    for (int64_t done = 0; done < kBytes; done += int64_t(block.size())) {
      // Writes the block's number, modulo 256, into its first byte, so neighbouring blocks differ.
      block[0] = char(done >> 20);
      out.write(block.data(), std::streamsize(block.size()));
    }
  }
  ~TWork() { std::filesystem::remove_all(Folder); }
};

// Built on the first call, which main makes before the benchmarks so that writing the source is
// not timed. The folder is removed when the program exits.
TWork& Work() {
  static TWork work;
  return work;
}

void Settle(const std::filesystem::path& folder) {
  std::filesystem::remove_all(folder);
  // Flushes pending writes, so one copy's disk traffic does not slow the next.
  sync();
}

void BM_Copier(benchmark::State& state) {
  const std::filesystem::path out = Work().Folder / "copier";
  for (auto _ : state) {
    TBrowseTree tree;
    bool done = false;
    // The loop below keeps processing events until this flag is set.
    tree.OnDone = [&] { done = true; };
    tree.AddFiles({Work().Source.string()});
    tree.StartCopy(out.string());
    while (!done) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    state.PauseTiming();
    Settle(out);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
}

void BM_Cp(benchmark::State& state) {
  const std::filesystem::path out = Work().Folder / "cp";
  // The folder is made inside the command because Settle deletes it after each round; starting the
  // shell is therefore timed too.
  const std::string command = "mkdir -p '" + out.string() + "' && cp '" + Work().Source.string() + "' '" +
                              (out / "1 - film.avi").string() + "'";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("cp failed");
    state.PauseTiming();
    Settle(out);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
}

// Wall time is used because cp works in a child process, whose processor time would not be counted
// here.
BENCHMARK(BM_Copier)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Cp)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  Work();
  std::ifstream warm(Work().Source, std::ios::binary);
  std::vector<char> block(1 << 20);
  while (warm.read(block.data(), std::streamsize(block.size()))) {
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
