// The shell's folders keep their order, as scripts/app_graph.py reads the includes of app/: no include
// runs from a lower folder to a higher one and no folders reach each other in a circle. The script
// itself is tried on small trees that break each rule.

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

testsupport::TCommandResult Graph(const fs::path& root) {
  return testsupport::RunCommand(
      {"python3", (testsupport::SourceDir() / "scripts/app_graph.py").string(), "--root", root.string()});
}

bool Says(const testsupport::TCommandResult& graph, const std::string& line) {
  return graph.output.find(line + "\n") != std::string::npos;
}

}  // namespace

TEST(ShellLayout, IncludesOfTheShellRunDownItsLayersWithoutCircles) {
  const auto graph = Graph(testsupport::SourceDir());
  EXPECT_EQ(graph.exitCode, 0) << graph.output;
  EXPECT_TRUE(Says(graph, "arrows that run up: 0")) << graph.output;
  EXPECT_TRUE(Says(graph, "circles between units: 0")) << graph.output;
  EXPECT_TRUE(Says(graph, "circles between folders: 0")) << graph.output;
}

TEST(ShellLayout, AnUpwardIncludeAndACircleOfFoldersAreFound) {
  struct TCase {
    const char* Name;
    std::vector<std::pair<const char*, const char*>> Files;  // path below the root, its text
    std::vector<const char*> Expected;
  };
  const TCase cases[] = {
      {"project includes the window",
       {{"app/project/U_Model.h", "#include \"app/window/F_Form.h\"\n"}, {"app/window/F_Form.h", ""}},
       {"arrows that run up: 1", "  U_Model (project) -> F_Form (window)", "circles between folders: 0"}},
      {"job and lang include each other",
       {{"app/job/U_Job.h", ""},
        {"app/job/U_Job.cpp", "#include \"app/lang/U_Texts.h\"\n"},
        {"app/lang/U_Texts.h", ""},
        {"app/lang/U_Texts.cpp", "#include \"app/job/U_Job.h\"\n"}},
       {"arrows that run up: 0", "circles between units: 1", "circles between folders: 1", "  job lang"}},
  };
  for (const auto& c : cases) {
    testsupport::TTempDir root;
    for (const auto& [path, text] : c.Files) {
      fs::create_directories((root / path).parent_path());
      testsupport::WriteTextFile(root / path, text);
    }
    const auto graph = Graph(root.path());
    EXPECT_EQ(graph.exitCode, 1) << c.Name << "\n" << graph.output;
    for (const char* line : c.Expected) EXPECT_TRUE(Says(graph, line)) << c.Name << ": " << line << "\n" << graph.output;
  }
}
