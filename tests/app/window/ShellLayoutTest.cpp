// The product's folders keep their order, as scripts/tree_graph.py reads the includes: no include runs
// from a lower folder to a higher one, between the top folders or between the shell's folders, and no
// folders reach each other in a circle. The script itself is tried on small trees that break each rule.

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Runs the script from the source tree against any root, so the small trees are judged by the same
// rules as the product. By default only app is examined; an empty list of options covers the whole
// tree.
testsupport::TCommandResult Graph(const fs::path& root, const std::vector<std::string>& options = {"--only", "app"}) {
  std::vector<std::string> command{"python3", (testsupport::SourceDir() / "scripts/tree_graph.py").string(), "--root",
                                   root.string()};
  command.insert(command.end(), options.begin(), options.end());
  return testsupport::RunCommand(command);
}

// The added newline pins the end of the line, so "arrows that run up: 1" does not match a count of
// 10. The start is not pinned: the text may begin in the middle of a line.
bool Says(const testsupport::TCommandResult& graph, const std::string& line) {
  return graph.output.find(line + "\n") != std::string::npos;
}

// A small tree that the script reads, its exit status and lines it must print.
struct TTreeCase {
  const char* Name;
  std::vector<std::pair<const char*, const char*>> Files;  // path below the root, its text
  // In the cases below, 0 stands for a tree that passes and 1 for one with an upward include or a
  // circle.
  int ExitCode;
  // Each text must run to the end of its output line; the leading blanks of detail lines are part
  // of the comparison.
  std::vector<const char*> Expected;
};

void ExpectGraphs(const std::vector<TTreeCase>& cases, const std::vector<std::string>& options) {
  for (const auto& c : cases) {
    // A new folder for each case, so no file of an earlier tree can add includes to the next
    // graph.
    testsupport::TTempDir root;
    for (const auto& [path, text] : c.Files) {
      // The paths contain folders that do not exist yet in the empty root, so they are made before
      // the file is written.
      fs::create_directories((root / path).parent_path());
      testsupport::WriteTextFile(root / path, text);
    }
    const auto graph = Graph(root.path(), options);
    EXPECT_EQ(graph.exitCode, c.ExitCode) << c.Name << "\n" << graph.output;
    for (const char* line : c.Expected) EXPECT_TRUE(Says(graph, line)) << c.Name << ": " << line << "\n" << graph.output;
  }
}

}  // namespace

TEST(ShellLayout, IncludesOfTheShellRunDownItsLayersWithoutCircles) {
  // The default options apply: the real sources, limited to app.
  const auto graph = Graph(testsupport::SourceDir());
  EXPECT_EQ(graph.exitCode, 0) << graph.output;
  EXPECT_TRUE(Says(graph, "arrows that run up: 0")) << graph.output;
  EXPECT_TRUE(Says(graph, "circles between units: 0")) << graph.output;
  EXPECT_TRUE(Says(graph, "circles between folders: 0")) << graph.output;
  EXPECT_TRUE(Says(graph, "circles between units: 0")) << graph.output;
}

TEST(ShellLayout, AnUpwardIncludeAndACircleOfFoldersAreFound) {
  // In the first tree the window's header is empty, so there is an upward arrow but no circle. In
  // the second, U_Job.cpp includes U_Texts.h and U_Texts.cpp includes U_Job.h. Header and source
  // count as one unit, so this is a circle although no header includes another. Neither arrow
  // counts as upward, so the circle alone must cause exit status 1.
  const std::vector<TTreeCase> cases = {
      {"project includes the window",
       {{"app/project/U_Model.h", "#include \"app/window/F_Form.h\"\n"}, {"app/window/F_Form.h", ""}},
       1,
       {"arrows that run up: 1", "  U_Model (project) -> F_Form (window)", "circles between folders: 0"}},
      {"job and lang include each other",
       {{"app/job/U_Job.h", ""},
        {"app/job/U_Job.cpp", "#include \"app/lang/U_Texts.h\"\n"},
        {"app/lang/U_Texts.h", ""},
        {"app/lang/U_Texts.cpp", "#include \"app/job/U_Job.h\"\n"}},
       1,
       {"arrows that run up: 0", "circles between units: 1", "circles between folders: 1", "  job lang"}},
  };
  ExpectGraphs(cases, {"--only", "app"});
}

TEST(TreeLayout, IncludesOfTheProductRunDownItsLayers) {
  // The empty list replaces the default --only app, so the top folders are judged against each
  // other too.
  const auto graph = Graph(testsupport::SourceDir(), {});
  EXPECT_EQ(graph.exitCode, 0) << graph.output;
  EXPECT_TRUE(Says(graph, "arrows that run up: 0")) << graph.output;
  EXPECT_TRUE(Says(graph, "circles between folders: 0")) << graph.output;
}

TEST(TreeLayout, UpwardIncludesBetweenTopFoldersAreFoundAndUnlistedSubFoldersPass) {
  // Without --only, units are printed with their path, as in app/window/F_Form. In the preview
  // tree, image includes write and write includes image; this would be a circle if the sub-folders
  // were judged separately. As one folder they leave a single outward include, hence "preview ->
  // Common: 1". The last tree must pass with status 0, but the unlisted folder has to be named in
  // the output.
  const std::vector<TTreeCase> cases = {
      {"platform includes the engine",
       {{"platform/TStore.cpp", "#include \"engine/U_Drive.h\"\n"}, {"engine/U_Drive.h", ""}},
       1,
       {"arrows that run up: 1", "  platform/TStore (platform) -> engine/U_Drive (engine)"}},
      {"IFO includes conversion",
       {{"IFO/U_Mux.cpp", "#include \"conversion/U_Encoder.h\"\n"}, {"conversion/U_Encoder.h", ""}},
       1,
       {"arrows that run up: 1", "  IFO/U_Mux (IFO) -> conversion/U_Encoder (conversion)"}},
      {"Common includes the shell's window",
       {{"Common/U_Util.cpp", "#include \"app/window/F_Form.h\"\n"}, {"app/window/F_Form.h", ""}},
       1,
       {"arrows that run up: 1", "  Common/U_Util (Common) -> app/window/F_Form (app/window)"}},
      {"sub-folders of a folder without an inner order are one folder",
       {{"preview/image/U_Iso.cpp", "#include \"preview/write/U_Sink.h\"\n"},
        {"preview/write/U_Sink.h", ""},
        {"preview/write/U_Sink.cpp", "#include \"preview/image/U_Tree.h\"\n"},
        {"preview/image/U_Tree.h", "#include \"Common/U_Format.h\"\n"},
        {"Common/U_Format.h", ""}},
       0,
       {"arrows that run up: 0", "circles between folders: 0", "  preview -> Common: 1"}},
      {"a sub-folder missing from the shell's order is not judged inside app/",
       {{"app/newpart/U_New.cpp", "#include \"app/window/F_Form.h\"\n"}, {"app/window/F_Form.h", ""}},
       0,
       {"arrows that run up: 0", "folders without a layer (not judged inside their top folder): app/newpart"}},
  };
  ExpectGraphs(cases, {});
}
