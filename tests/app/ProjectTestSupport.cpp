/*
 * Gives the project tests a way to observe a project controller, to make input files and to
 * compare results. A recorder hooks into the controller's callbacks and keeps log lines and
 * warning boxes as text for later queries. Parsed project files are flattened into a map from path
 * to text, so that two files can be compared without walking their trees. The comparison functions
 * report differences as test failures in the running test and return nothing. The writers make
 * small subtitle files and files of a given size.
 */
#include "ProjectTestSupport.h"

#include <gtest/gtest.h>

#include <fstream>

namespace projecttest {

// Both callbacks hold a pointer to this recorder. It must stay at its address, neither moved nor
// destroyed, for as long as the controller may call them.
void TRecorder::Attach(TProjectFiles& files) {
  files.OnLog = [this](const void*, TSeverity severity, std::string_view fmt, std::span<const TFormatArg> args) {
    // Formatted at once, because the arguments come as a span and a view that need not outlive the
    // call.
    Lines.emplace_back(severity, FormatOrRaw(fmt, args));
  };
  files.ShowWarningBox = [this](const std::string& text) { Boxes.push_back(text); };
}

// The whole formatted line must match, not a part of it.
bool TRecorder::Has(TSeverity severity, const std::string& text) const {
  for (const auto& [s, line] : Lines)
    if (s == severity && line == text) return true;
  return false;
}

int TRecorder::Count(TSeverity severity) const {
  int n = 0;
  for (const auto& line : Lines) n += line.first == severity ? 1 : 0;
  return n;
}

// Meant for failure messages. Log lines come first and boxes after them, so the order between a
// line and a box cannot be read from this text.
std::string TRecorder::All() const {
  std::string text;
  for (const auto& [s, line] : Lines) text += std::to_string(static_cast<int>(s)) + ": " + line + "\n";
  for (const std::string& box : Boxes) text += "box: " + box + "\n";
  return text;
}

void WriteSizedFile(const std::filesystem::path& path, size_t size) {
  std::ofstream out(path, std::ios::binary);
  const std::string bytes(size, 'x');
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

namespace {

// Walks depth first and stores leaves alone: text of an element that has children is dropped.
// Siblings of the same name share one path, and the last one wins. A leaf "b" inside "a" gets the
// key "a\b".
void FlattenInto(const TXmlStorageNode& node, const std::string& prefix, std::map<std::string, std::string>& out) {
  for (const auto& child : node.Children) {
    const std::string path = prefix.empty() ? child->Name : prefix + "\\" + child->Name;
    if (child->Children.empty())
      out[path] = child->Text;
    else
      FlattenInto(*child, path, out);
  }
}

}  // namespace

std::map<std::string, std::string> Flatten(const TXmlStorageNode& root) {
  std::map<std::string, std::string> out;
  // The empty prefix keeps the root's own name out of the paths.
  FlattenInto(root, "", out);
  return out;
}

std::map<std::string, std::string> FlattenFile(const std::filesystem::path& file) {
  std::string error;
  const auto root = ProjectFile::Parse(file.string(), error);
  // A file that does not parse fails the test with the parser's message, and the caller goes on
  // with an empty map instead of a null root.
  EXPECT_TRUE(root) << error;
  return root ? Flatten(*root) : std::map<std::string, std::string>{};
}

void ExpectSameMenu(const TMenuStorage& a, const TMenuStorage& b) {
  EXPECT_EQ(a.present(), b.present());
  EXPECT_EQ(a.auto_play, b.auto_play);
  EXPECT_EQ(a.loop_playback, b.loop_playback);
  EXPECT_EQ(a.sequential_play, b.sequential_play);
  EXPECT_EQ(a.title, b.title);
  EXPECT_EQ(a.background, b.background);
  EXPECT_EQ(a.entries_per_pages(), b.entries_per_pages());
  EXPECT_EQ(a.Items_Font, b.Items_Font);
  EXPECT_EQ(a.Title_Font, b.Title_Font);
  EXPECT_EQ(a.buttons_normal_color, b.buttons_normal_color);
  EXPECT_EQ(a.buttons_selected_color, b.buttons_selected_color);
  EXPECT_EQ(a.buttons_action_color, b.buttons_action_color);
}

// Counts are checked with ASSERT before the loops that index both sides, so a shorter second list
// is not read past its end. A failed ASSERT leaves this function but not the calling test, and it
// requires the void return type.
void ExpectSameProject(const TVideo_segments_collection& a, const TVideo_segments_collection& b) {
  EXPECT_EQ(a.GetProject_Name(), b.GetProject_Name());
  ASSERT_EQ(a.Count(), b.Count());
  for (int n = 0; n < a.Count(); ++n) {
    // Adds the title number to the failures below, which otherwise would not say which title
    // differs.
    SCOPED_TRACE("title " + std::to_string(n));
    const TVideoSegmentstorage& x = *a.Items(n);
    const TVideoSegmentstorage& y = *b.Items(n);
    EXPECT_EQ(x.friendly_name, y.friendly_name);
    ASSERT_EQ(x.FileSet.Count(), y.FileSet.Count());
    for (int k = 0; k < x.FileSet.Count(); ++k) {
      const TAvFileCluster& g = *x.FileSet.Items(k);
      const TAvFileCluster& h = *y.FileSet.Items(k);
      ASSERT_EQ(g.Cluster.Count(), h.Cluster.Count());
      for (int j = 0; j < g.Cluster.Count(); ++j) {
        EXPECT_EQ(g.Cluster.GetAtom(j).FileName(), h.Cluster.GetAtom(j).FileName());
        EXPECT_EQ(g.Cluster.GetAtom(j).FileSize(), h.Cluster.GetAtom(j).FileSize());
        EXPECT_EQ(g.Cluster.GetAtom(j).Cluster_offset(), h.Cluster.GetAtom(j).Cluster_offset());
      }
      EXPECT_EQ(g.GroupID, h.GroupID);
      EXPECT_EQ(g.GroupIndex, h.GroupIndex);
      EXPECT_EQ(g.duration_from_user, h.duration_from_user);
      EXPECT_EQ(g.duration_from_file, h.duration_from_file);
      EXPECT_EQ(g.start_Dts, h.start_Dts);
      EXPECT_EQ(g.start_Pts, h.start_Pts);
      EXPECT_EQ(g.Sync_Ok, h.Sync_Ok);
    }
    ASSERT_EQ(x.Streams.Count(), y.Streams.Count());
    // Compares whole stream objects with their own operator==, so what counts as a difference here
    // is decided by that operator.
    for (int k = 0; k < x.Streams.Count(); ++k) EXPECT_EQ(*x.Streams.Items(k), *y.Streams.Items(k)) << "stream " << k;
    ASSERT_EQ(x.Chapters.Count(), y.Chapters.Count());
    for (int k = 0; k < x.Chapters.Count(); ++k) {
      EXPECT_EQ(x.Chapters.Items(k)->start, y.Chapters.Items(k)->start);
      EXPECT_EQ(x.Chapters.GetChapter(k)->start, y.Chapters.GetChapter(k)->start);
    }
    ASSERT_EQ(x.External_Subts.Count(), y.External_Subts.Count());
    for (int k = 0; k < x.External_Subts.Count(); ++k) {
      const TExternal_Subt& s = *x.External_Subts.Items(k);
      const TExternal_Subt& t = *y.External_Subts.Items(k);
      EXPECT_EQ(s.filename(), t.filename());
      EXPECT_EQ(s.File().Kind(), t.File().Kind());
      EXPECT_EQ(s.language(), t.language());
      EXPECT_EQ(s.Font(), t.Font());
      EXPECT_EQ(s.Relative_position(), t.Relative_position());
      EXPECT_EQ(s.outline_color(), t.outline_color());
      EXPECT_EQ(s.code_page(), t.code_page());
      EXPECT_EQ(s.line_break(), t.line_break());
      EXPECT_EQ(s.Discard_Streams(), t.Discard_Streams());
    }
  }
}

// The second is one digit behind a fixed 0, so keep events between 0 and 9. Event 1 runs from
// 00:00:01,000 to 00:00:01,900, which leaves a gap of a tenth of a second before event 2.
void WriteSrt(const std::filesystem::path& path, int events) {
  std::string text;
  for (int i = 0; i < events; ++i) {
    text += std::to_string(i + 1) + "\n00:00:0" + std::to_string(i + 1) + ",000 --> 00:00:0" + std::to_string(i + 1) +
            ",900\nLine " + std::to_string(i + 1) + "\n\n";
  }
  testsupport::WriteTextFile(path, text);
}

// Takes the path of the ".sub" half and puts the ".idx" beside it under the same name, as readers
// of the pair expect.
void WriteVobSub(const std::filesystem::path& subPath) {
  std::filesystem::path idx = subPath;
  idx.replace_extension(".idx");
  testsupport::WriteTextFile(idx,
                             "# VobSub index file, v7\n"
                             "size: 720x576\n"
                             "id: en, index: 0\n"
                             "timestamp: 00:00:01:000, filepos: 000000000\n"
                             "timestamp: 00:00:03:000, filepos: 000000800\n"
                             "id: fr, index: 1\n"
                             "timestamp: 00:00:01:500, filepos: 000001000\n"
                             "timestamp: 00:00:03:500, filepos: 000001800\n");
  // The file positions in the index are hexadecimal, the last being 0x1800. With 0x2000 bytes each
  // of the four events points inside the file and has 0x800 bytes to itself.
  WriteSizedFile(subPath, 0x2000);
}

}  // namespace projecttest
