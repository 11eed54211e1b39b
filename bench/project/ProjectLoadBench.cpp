// Loading a project file grows linearly with its entries: empty titles, and chapters stored in
// descending order (each one sorts before the ones read so far). The ratio between two sizes shows
// it: doubling the entries about doubles the time.

#include "app/project/U_ProjectFiles.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

std::filesystem::path FreshFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "movrana-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) std::abort();
  return pattern;
}

const char* kHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Movrana><AppName>Movrana</AppName>"
                    "<AppVersion>2.0.0.95</AppVersion><segments><Project_Name>Bench</Project_Name>";

// `titles` empty titles.
void WriteEmptyTitles(const std::filesystem::path& file, int64_t titles) {
  std::ofstream out(file);
  out << kHead << "<Count>" << titles << "</Count>";
  for (int64_t n = 0; n < titles; ++n) out << "<Item" << n << "/>";
  out << "</segments></Movrana>\n";
}

// One title whose `chapters` chapters are stored latest first.
void WriteDescendingChapters(const std::filesystem::path& file, int64_t chapters) {
  std::ofstream out(file);
  out << kHead << "<Count>1</Count><Item0><friendly_name>T</friendly_name><Chapters><Count>" << chapters << "</Count>";
  for (int64_t n = 0; n < chapters; ++n) out << "<Item" << n << "><start>" << (chapters - n) * 1000 << "</start></Item" << n << ">";
  out << "</Chapters></Item0></segments></Movrana>\n";
}

template <void (*Write)(const std::filesystem::path&, int64_t)>
void BM_Load(benchmark::State& state) {
  const auto dir = FreshFolder();
  const auto file = dir / "bench.Movrana";
  Write(file, state.range(0));
  for (auto _ : state) {
    TProjectFiles files;
    files.LoadProject(file.string());  // false: the titles have no source; the reading is what counts
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  std::filesystem::remove_all(dir);
}

BENCHMARK(BM_Load<WriteEmptyTitles>)->Name("LoadEmptyTitles")->Arg(50000)->Arg(100000)->Arg(200000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Load<WriteDescendingChapters>)->Name("LoadDescendingChapters")->Arg(25000)->Arg(50000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
