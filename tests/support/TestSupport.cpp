#include "TestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

TTempDir::TTempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "movrana-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  m_path = pattern;
}

TTempDir::~TTempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(m_path, ignored);
}

TCommandResult RunCommand(const std::vector<std::string>& argv) {
  TCommandResult result;
  if (argv.empty()) return result;
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return result;
  pid_t pid = fork();
  if (pid < 0) {
    close(pipeFds[0]);
    close(pipeFds[1]);
    return result;
  }
  if (pid == 0) {
    dup2(pipeFds[1], STDOUT_FILENO);
    dup2(pipeFds[1], STDERR_FILENO);
    close(pipeFds[0]);
    close(pipeFds[1]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(pipeFds[1]);
  std::array<char, 4096> buffer;
  ssize_t n;
  while ((n = read(pipeFds[0], buffer.data(), buffer.size())) > 0) result.output.append(buffer.data(), n);
  close(pipeFds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

bool ToolAvailable(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::stringstream folders(path);
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    if (!folder.empty() && access((std::filesystem::path(folder) / program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

void GenerateWithFfmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  TCommandResult r = RunCommand(argv);
  ASSERT_EQ(r.exitCode, 0) << "ffmpeg failed: " << r.output;
}

std::filesystem::path DataDir() { return MOVRANA_TEST_DATA_DIR; }
std::filesystem::path BinaryDir() { return MOVRANA_BINARY_DIR; }
std::filesystem::path SourceDir() { return MOVRANA_SOURCE_DIR; }

void WriteTextFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::string ReadWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::map<std::string, std::vector<TProbedPacket>> ProbePackets(const std::filesystem::path& file) {
  const TCommandResult r = RunCommand({"ffprobe", "-v", "error", "-show_entries", "packet=codec_type,pts,dts,flags",
                                       "-of", "csv=p=0", file.string()});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  std::map<std::string, std::vector<TProbedPacket>> result;
  std::istringstream lines(r.output);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    std::string field;
    while (std::getline(fields, field, ',')) f.push_back(field);
    if (f.size() < 4 || (f[0] != "video" && f[0] != "audio")) continue;
    auto number = [](const std::string& t) { return t == "N/A" ? int64_t(-1) : std::stoll(t); };
    result[f[0]].push_back({number(f[1]), number(f[2]), f[3].find('K') != std::string::npos});
  }
  return result;
}

}  // namespace testsupport
