/*
 * Turns the recorded entries of an event log into text files. Both savers go through GetLines,
 * which sorts, filters and formats the entries a derived class supplies, and WriteLines, which
 * replaces a file by one rename. SaveToFile writes the log file in one of three modes while
 * holding a lock beside the target; SaveCrashLog rewrites the crash log from the entries held at
 * that moment. The two share the crash-log state: SaveToFile removes the crash log and clears the
 * flag that marks it as this run's own.
 */
#include "Common/U_LogFiles.h"

#include "Common/C_VersionInfo.h"
#include "Common/U_Format.h"

#include <QLocale>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <sys/file.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::string ExecutableName() {
  std::error_code error;
  fs::path exe = fs::read_symlink("/proc/self/exe", error);
  if (error || exe.empty()) return "movrana";
  return exe.filename().string();
}

std::string ReadOsRelease() {
  std::ifstream in("/etc/os-release");
  std::string line;
  while (std::getline(in, line)) {
    // rfind with position 0 can match only at the start of the line, so this is a prefix test; the
    // 12 below is the length of that prefix.
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    std::string value = line.substr(12);
    // Quotes are stripped only as a matching pair, so a lone quote stays part of the value.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    return value.substr(0, 200);
  }
  return {};
}

// At most this much of an existing log file is read back (its newest lines come first).
constexpr std::streamsize kMaxLogFileBytes = 64 * 1024 * 1024;

std::vector<std::string> LoadLines(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file, std::ios::binary);
  if (!in) return lines;
  std::string content(static_cast<size_t>(kMaxLogFileBytes), '\0');
  in.read(content.data(), kMaxLogFileBytes);
  content.resize(static_cast<size_t>(in.gcount()));
  size_t pos = 0;
  // "a\r\n\nb" gives "a", "" and "b": empty lines are kept, a last line without a newline counts,
  // and a final newline adds no empty line.
  while (pos < content.size()) {
    size_t end = content.find('\n', pos);
    if (end == std::string::npos) end = content.size();
    std::string line = content.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    pos = end + 1;
  }
  return lines;
}

// Holds an exclusive lock on "<file>.lock" while the log file is read, merged and written, so two
// instances ending together do not lose each other's lines.
class TFileLock {
public:
  // The lock sits on a separate file because WriteLines renames a new file over the target; a lock
  // on the target itself would stay with the replaced file. If the lock file can't be opened, the
  // save goes on without a lock.
  explicit TFileLock(const fs::path& file) {
    m_fd = open((file.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (m_fd >= 0) {
      while (flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~TFileLock() {
    // Closing the descriptor releases the flock; the ".lock" file itself stays on disk.
    if (m_fd >= 0) close(m_fd);
  }
  TFileLock(const TFileLock&) = delete;
  TFileLock& operator=(const TFileLock&) = delete;

private:
  int m_fd = -1;
};

}  // namespace

TSeveritySet AllSeverities() {
  TSeveritySet all;
  // Relies on EVT_DEBUG being the highest severity and on the values running from 0 without gaps;
  // a severity added after it needs a new upper bound here.
  for (int s = 0; s <= static_cast<int>(TSeverity::EVT_DEBUG); ++s) all.insert(static_cast<TSeverity>(s));
  return all;
}

fs::path TLogFiles::DefaultFolder() {
  const char* data = std::getenv("XDG_DATA_HOME");
  fs::path base;
  // A relative XDG_DATA_HOME is ignored, since it would make the folder depend on the current
  // directory. The fallback is ".local/share" below HOME, or below /tmp when HOME is unset or
  // empty.
  if (data != nullptr && data[0] == '/') {
    base = data;
  } else {
    const char* home = std::getenv("HOME");
    base = fs::path(home != nullptr && home[0] != '\0' ? home : "/tmp") / ".local" / "share";
  }
  return base / "Orv";
}

std::string TLogFiles::DescribeOS() {
  std::string text = ReadOsRelease();
  utsname names{};
  if (uname(&names) == 0) {
    if (!text.empty()) text += ' ';
    text += std::string(names.sysname) + ' ' + names.release + " (" + names.machine + ')';
  }
  return text;
}

std::string TLogFiles::ProgramFileName() { return ExecutableName(); }

TLogFiles::TLogFiles(const TSetup& setup)
    : m_crashLog(setup.CrashLog), m_gapBetweenRuns(setup.GapBetweenRuns), m_instanceNumber(setup.InstanceNumber) {
  m_folder = setup.Folder.empty() ? DefaultFolder() : setup.Folder;
  std::error_code ignored;
  // A failure here is not reported; it shows up when a save can't create its file.
  fs::create_directories(m_folder, ignored);
  const std::string program = setup.ProgramName.empty() ? ExecutableName() : setup.ProgramName;
  // Both names use the stem: "tool.bin" gives "tool.log" and the crash base "tool_crash", to which
  // CrashLogFileName adds the instance number and ".log".
  const fs::path stem = fs::path(program).stem();
  LogFileName = (m_folder / (stem.string() + ".log")).string();
  m_crashBase = (m_folder / (stem.string() + "_crash")).string();
  LogFileFilter = AllSeverities();
  m_osDescription = DescribeOS();
}

std::vector<std::string> TLogFiles::SystemInfoLines() const {
  std::error_code error;
  const fs::path exe = fs::read_symlink("/proc/self/exe", error);
  return {
      "OS : " + m_osDescription,
      "ExeName : \"" + exe.string() + "\"",
      "Version " + ProgramFileVersion(),
      "System default language : " + QLocale::languageToString(QLocale::system().language()).toStdString(),
      "User default language : " + QLocale::languageToString(QLocale().language()).toStdString(),
  };
}

std::string TLogFiles::CrashLogFileName() const {
  if (m_instanceNumber < 1) return m_crashBase + ".log";
  return m_crashBase + "_" + std::to_string(m_instanceNumber) + ".log";
}

int TLogFiles::GetLines(std::vector<std::string>& lines, const TSeveritySet& filter, int sortMode, int limit) const {
  std::vector<const TLoggedEvent*> sorted;
  sorted.reserve(EntryCount());
  // Sorts pointers, not copies, so the entries must neither move nor change until the lines are
  // built.
  for (size_t i = 0; i < EntryCount(); ++i) sorted.push_back(&EntryAt(i));
  TEventComparator compare = EventComparatorForSortMode(sortMode);
  // The stable sort keeps entries that compare equal, such as two with the same time, in the order
  // in which EntryAt lists them.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [compare](const TLoggedEvent* a, const TLoggedEvent* b) { return compare(*a, *b) < 0; });
  std::vector<std::string> own;
  for (const TLoggedEvent* entry : sorted)
    if (filter.count(entry->Severity()) != 0) own.push_back(entry->AsLine());
  int count = static_cast<int>(own.size());
  lines.insert(lines.begin(), std::make_move_iterator(own.begin()), std::make_move_iterator(own.end()));
  if (limit > 0) {
    // Raising the limit to the entry count means only lines that were already in the list can be
    // cut. With 3 entries that all pass, 22 older lines and a limit of 10, the 3 new lines and the
    // first 7 older ones remain; with 12 entries the limit becomes 12.
    limit = std::max(limit, static_cast<int>(EntryCount()));
    if (static_cast<int>(lines.size()) > limit) lines.resize(static_cast<size_t>(limit));
  }
  return count;
}

bool TLogFiles::WriteLines(const fs::path& target, const std::vector<std::string>& lines) {
  std::string content;
  for (const auto& line : lines) {
    content += line;
    content += '\n';
  }
  // The content goes to a temporary file first, so a write that fails halfway leaves the existing
  // target as it was. It lies in the target's folder because rename can't cross file systems.
  fs::path temporary = target;
  temporary += ".tmp";
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const char* data = content.data();
  size_t left = content.size();
  bool ok = true;
  while (left > 0) {
    // write may accept only part of the data, so the loop advances by what was taken and repeats a
    // call interrupted by a signal.
    ssize_t n = write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  // close comes first in the condition so that it also runs after a failed write; an error it
  // reports keeps the temporary file from replacing the target.
  ok = close(fd) == 0 && ok;
  if (ok) ok = std::rename(temporary.c_str(), target.c_str()) == 0;
  if (!ok) std::remove(temporary.c_str());
  return ok;
}

void TLogFiles::SaveToFile(const std::string& fileName) {
  if (fileName.empty() || EntryCount() == 0) return;
  fs::path name(fileName);
  fs::path folder = name.parent_path();
  if (folder.empty()) folder = m_folder;
  std::error_code ignored;
  fs::create_directories(folder, ignored);
  if (m_crashLog) {
    fs::remove(CrashLogFileName(), ignored);
    // The file is gone, so the next SaveCrashLog checks afresh whether one exists before it
    // writes.
    m_crashLogTouched = false;
  }
  std::vector<std::string> lines;
  fs::path target;
  if (LogFileMode == TLogFileMode::LFM_DECORELOGFILE) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "_%d-%m-%y_%H-%M-%S", &local);
    // The stamp holds day, month, year and time down to the second, and ".log" replaces the
    // extension given in fileName.
    target = folder / (name.stem().string() + stamp + ".log");
    GetLines(lines, LogFileFilter, 0, LogFileSize);
  } else {
    target = folder / name.filename();
  }
  try {
    // Held across load, merge and write: a second instance has to wait and then loads the lines
    // this one has added.
    TFileLock lock(target);
    if (LogFileMode == TLogFileMode::LFM_INCREMENTAL) {
      lines = LoadLines(target);
      // The gap goes in before GetLines puts the new lines in front, so the file ends up as new
      // run, two empty lines, older runs. The two empty lines count towards LogFileSize.
      if (m_gapBetweenRuns) lines.insert(lines.begin(), 2, std::string());
      GetLines(lines, LogFileFilter, 0, LogFileSize);
    } else if (LogFileMode != TLogFileMode::LFM_DECORELOGFILE) {
      GetLines(lines, LogFileFilter, 0, LogFileSize);
    }
    if (WriteLines(target, lines)) return;
    // Last resort: the bare file name in the current folder.
    if (!WriteLines(name.filename(), lines))
      std::fprintf(stderr, "%s\n", Format("Log file \"%s\" can't be saved: %s", target.string(), std::strerror(errno)).c_str());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", Format("Log file \"%s\" can't be saved: %s", target.string(), error.what()).c_str());
  }
}

void TLogFiles::SaveCrashLog() {
  // After one failed write this object makes no further attempt, which spares a failing disk
  // access after every new entry.
  if (!m_crashLog || m_crashSaveFailed) return;
  std::string file = CrashLogFileName();
  if (!m_crashLogTouched) {
    // A crash log left by an earlier run of this instance slot is kept beside ours.
    m_crashLogTouched = true;
    std::error_code error;
    if (fs::exists(file, error)) {
      // Drops the four characters of ".log", so "tool_crash_2.log" becomes
      // "tool_crash_2.prev.log". The rename replaces an older ".prev.log", so one earlier crash
      // log is kept per instance slot.
      std::string previous = file.substr(0, file.size() - 4) + ".prev.log";
      fs::rename(file, previous, error);
    }
  }
  TSeveritySet filter = AllSeverities();
  filter.erase(TSeverity::EVT_DEBUG);
  std::vector<std::string> lines;
  GetLines(lines, filter, 0, 0);
  std::string content;
  for (const auto& line : lines) {
    content += line;
    content += '\n';
  }
  // Called before the write, so a derived class receives the content even when the file can't be
  // saved.
  CrashLogWritten(content);
  if (!WriteLines(file, lines)) {
    m_crashSaveFailed = true;
    if (!m_crashFailureReported) {
      m_crashFailureReported = true;
      CrashLogSaveFailed("Log file can't be saved on disk. Please select a different location - Current \"" + file +
                         "\"");
    }
  }
}

