// Throughput of the segmented output and input views, and the cost of one registry store write.

#include "Common/U_FileFog.h"
#include "platform/TRegistryStore.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::filesystem::path FreshFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "movrana-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) std::abort();
  return pattern;
}

// 64 MiB through a read-write view in 2048-byte packs, with 16 MiB parts.
void BM_ClusterWrite(benchmark::State& state) {
  const auto dir = FreshFolder();
  const std::vector<char> pack(2048, 'v');
  constexpr int64_t kTotal = 64 << 20;
  for (auto _ : state) {
    TFileCluster cluster;
    cluster.SetPath(dir.string());
    cluster.SetupDvdOutput(1, false, 16 << 20);
    cluster.DeleteFiles();
    auto view = cluster.OpenWriteStream();
    for (int64_t done = 0; done < kTotal; done += 2048) view->WriteBuffer(pack.data(), 2048);
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ClusterWrite)->Unit(benchmark::kMillisecond);

// The same 64 MiB read back through a read-only view in 32 KiB reads.
void BM_ClusterRead(benchmark::State& state) {
  const auto dir = FreshFolder();
  constexpr int64_t kTotal = 64 << 20;
  {
    TFileCluster cluster;
    cluster.SetPath(dir.string());
    cluster.SetupDvdOutput(1, false, 16 << 20);
    auto view = cluster.OpenWriteStream();
    std::vector<char> block(1 << 20, 'r');
    for (int64_t done = 0; done < kTotal; done += block.size()) view->WriteBuffer(block.data(), block.size());
  }
  std::vector<char> buffer(32768);
  for (auto _ : state) {
    TFileCluster cluster;
    cluster.OpenInput((dir / "VTS_01_1.VOB").string());
    auto view = cluster.OpenReadStream();
    while (view->Read(buffer.data(), static_cast<int64_t>(buffer.size())) > 0) {
    }
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ClusterRead)->Unit(benchmark::kMillisecond);

// One value written into a store that already holds `range(0)` values (re-read, temp file, rename).
void BM_RegistryWrite(benchmark::State& state) {
  const auto dir = FreshFolder();
  setenv("MOVRANA_REGISTRY_DIR", dir.c_str(), 1);
  TRegistryKey key(TRegistryScope::Machine);
  key.OpenKey("Software\\ORV\\Movrana\\settings", true);
  for (int i = 0; i < state.range(0); ++i) key.WriteInteger("Setting_" + std::to_string(i), i);
  int n = 0;
  for (auto _ : state) key.WriteInteger("Changing", n++);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RegistryWrite)->Arg(40)->Arg(400)->Unit(benchmark::kMicrosecond);

// 40 values written as one update, as the settings are saved.
void BM_RegistryUpdate40(benchmark::State& state) {
  const auto dir = FreshFolder();
  setenv("MOVRANA_REGISTRY_DIR", dir.c_str(), 1);
  TRegistryKey key(TRegistryScope::Machine);
  key.OpenKey("Software\\ORV\\Movrana\\settings", true);
  int n = 0;
  for (auto _ : state) {
    key.BeginUpdate();
    for (int i = 0; i < 40; ++i) key.WriteInteger("Setting_" + std::to_string(i), n++);
    key.EndUpdate();
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RegistryUpdate40)->Unit(benchmark::kMicrosecond);

// One value read while the file is unchanged (served from the parsed copy).
void BM_RegistryRead(benchmark::State& state) {
  const auto dir = FreshFolder();
  setenv("MOVRANA_REGISTRY_DIR", dir.c_str(), 1);
  TRegistryKey key(TRegistryScope::Machine);
  key.OpenKey("Software\\ORV\\Movrana\\settings", true);
  for (int i = 0; i < 40; ++i) key.WriteInteger("Setting_" + std::to_string(i), i);
  for (auto _ : state) benchmark::DoNotOptimize(key.ReadInteger("Setting_20"));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RegistryRead)->Unit(benchmark::kMicrosecond);

}  // namespace
