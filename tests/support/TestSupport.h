#pragma once
// Shared test helpers: temporary folders, running the independent checking tools, media fixtures.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

// A fresh folder under the system's temporary folder, removed with everything in it at scope end.
class TTempDir {
public:
  TTempDir();
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  const std::filesystem::path& path() const { return m_path; }
  std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

private:
  std::filesystem::path m_path;
};

struct TCommandResult {
  int exitCode = -1;
  std::string output;  // stdout and stderr, interleaved as written
};

// Runs a program with an argument vector (no shell) and collects its output.
TCommandResult RunCommand(const std::vector<std::string>& argv);

// True when the program is found on PATH.
bool ToolAvailable(const std::string& program);

// Runs ffmpeg with "-v error -y" and the given arguments; fails the current test when it fails.
void GenerateWithFfmpeg(const std::vector<std::string>& args);

// One packet as ffprobe lists it.
struct TProbedPacket {
  int64_t pts;  // -1 when the packet carries none
  int64_t dts;
  bool key;
};

// ffprobe's video and audio packets of one file, by stream type ("video", "audio"), in file order.
std::map<std::string, std::vector<TProbedPacket>> ProbePackets(const std::filesystem::path& file);

std::filesystem::path DataDir();
std::filesystem::path BinaryDir();
std::filesystem::path SourceDir();

void WriteTextFile(const std::filesystem::path& path, const std::string& text);
std::string ReadWholeFile(const std::filesystem::path& path);

}  // namespace testsupport
