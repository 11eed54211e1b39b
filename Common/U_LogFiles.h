#pragma once
// The file side of an event log, shared by the program's log and the engine library's: the lines of
// the recorded entries, the log file in its three modes and the crash log that is rewritten after
// every entry (so that a killed process leaves its entries behind).

#include "Common/U_LogConsts.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

TSeveritySet AllSeverities();

class TLogFiles {
public:
  struct TSetup {
    // Folder of the log file and the crash log; empty = "Orv" below the application-data folder.
    std::filesystem::path Folder;
    // The running program's file name; empty = the executable's name.
    std::string ProgramName;
    // Above 0: the crash log's name carries it.
    int32_t InstanceNumber = 0;
    bool CrashLog = true;
    // An incremental log file separates runs by two empty lines.
    bool GapBetweenRuns = true;
  };

  explicit TLogFiles(const TSetup& setup);
  virtual ~TLogFiles() = default;
  TLogFiles(const TLogFiles&) = delete;
  TLogFiles& operator=(const TLogFiles&) = delete;

  std::string LogFileName;
  TLogFileMode LogFileMode = TLogFileMode::LFM_NORMAL;
  int32_t LogFileSize = 0;
  TSeveritySet LogFileFilter;
  bool Autosave = true;
  bool CrashLog() const { return m_crashLog; }
  void SetCrashLog(bool on) { m_crashLog = on; }

  // Puts the lines of the entries that pass `filter`, ordered by `sortMode`, in front of `lines`; with
  // `limit` above 0, keeps at most max(limit, entries) lines. Returns the number of lines added.
  int GetLines(std::vector<std::string>& lines, const TSeveritySet& filter, int sortMode, int limit) const;
  void SaveToFile(const std::string& fileName);
  void SaveCrashLog();
  std::string CrashLogFileName() const;
  int32_t InstanceNumber() const { return m_instanceNumber; }
  const std::string& OSDescription() const { return m_osDescription; }
  // "OS : ...", "ExeName : ...", "Version ...", and the system's and the user's language.
  std::vector<std::string> SystemInfoLines() const;

  static std::string DescribeOS();
  static std::filesystem::path DefaultFolder();
  // The file name (without folder) of the running program.
  static std::string ProgramFileName();

protected:
  virtual size_t EntryCount() const = 0;
  virtual const TLoggedEvent& EntryAt(size_t index) const = 0;
  // The crash log could not be written (reported once; further crash-log saves stop).
  virtual void CrashLogSaveFailed(const std::string& message) = 0;
  // The content the crash log was just given.
  virtual void CrashLogWritten(const std::string& /*content*/) {}
  const std::filesystem::path& Folder() const { return m_folder; }

private:
  static bool WriteLines(const std::filesystem::path& target, const std::vector<std::string>& lines);

  bool m_crashLog = true;
  bool m_gapBetweenRuns = true;
  int32_t m_instanceNumber = 0;
  std::filesystem::path m_folder;
  std::string m_crashBase;
  std::string m_osDescription;
  bool m_crashSaveFailed = false;
  bool m_crashFailureReported = false;
  bool m_crashLogTouched = false;
};
