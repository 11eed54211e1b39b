#pragma once
// The update check: a thread of its own fetches the control file from the update server (HTTP, with
// time-outs, a body cap, no redirects and no cookies) at most every few days or when asked, compares
// the latest version it names with the program's own and reports through three events, which always
// run on the main thread. In publisher mode the same component writes the control file.

#include "Common/U_LogConsts.h"
#include "app/services/D_ShellServices.h"

#include <QObject>
#include <QThread>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Compares two version texts group of digits by group of digits: positive when `a` is newer, the
// difference of the first pair that differs ("2.0.13.128" against "2.0.9.300" gives 4).
int32_t CompareVersionTexts(const std::string& a, const std::string& b);

// What the first non-empty line of a control file names: the latest version and its release time
// (0 when none is given). Nothing when the line names no version.
struct TControlFileEntry {
  std::string Version;
  TDateTime ReleaseTime = 0;
};
std::optional<TControlFileEntry> ParseControlFile(const std::vector<std::string>& lines);

class TWebUpdateRequester;

class TNetUpdater : public QObject, public IUpdateCheck {
  Q_OBJECT
public:
  static constexpr int32_t kIrrelevantDataCode = 100;
  static constexpr int64_t kMaxBodyBytes = 64 * 1024;

  explicit TNetUpdater(QObject* owner = nullptr);
  // Asks a running check to stop and waits for it, keeping the event loop turning meanwhile.
  ~TNetUpdater() override;

  // --- published properties ---
  bool CheckOnFirstLaunch = true;
  bool CheckIfVersionChange = true;
  bool SimpleUpdate = true;
  std::string WebBaseForUpdateFiles = "http://update.movrana.invalid/";
  std::string ControlFile = "appname.htm";
  int32_t DaysBetweenCheck = 3;
  std::string SaveKey = "Software\\ORV\\appname\\";
  // The whole request (connection, answer and body) must end within this time.
  int32_t TimeoutMs = 20000;
  const std::string& VersionFileName() const { return m_versionFileName; }
  // Empty: the running program's version; else that file's, or the file of that name in the program's
  // folder; else no version.
  void SetVersionFileName(const std::string& name);

  // --- state ---
  const std::string& CurrentVersion() const { return m_currentVersion; }
  void SetCurrentVersion(std::string version) { m_currentVersion = std::move(version); }
  TDateTime ReleaseTime() const { return m_releaseTime; }
  bool NewerAvailable() const { return m_newerAvailable; }
  bool Running() const { return m_requester != nullptr; }
  // Address the control file is fetched from.
  std::string ControlFileUrl() const;

  // Starts a check unless one runs or an address or the record key is missing.
  void Check(bool forced);
  bool OpenDownloadPage();

  // --- the shell's view ---
  void WriteControlFile() override;
  void StartUnattended() override { Check(false); }
  void CheckManually() override { Check(true); }
  std::string LatestVersion() const override { return m_latestVersion; }
  std::string DownloadPageAddress() const override { return DownloadPage; }
  void SetProgramFolder(const std::string& folder) override { m_programFolder = folder; }

  std::string DownloadPage = "http://www.movrana.invalid/";

private:
  friend class TWebUpdateRequester;
  // Run on the main thread, the check thread waiting.
  bool AskPermission();
  void Report(bool newer);
  void Fail(const std::string& reason, int32_t code);
  // The check thread's pass, on that thread.
  void RunCheck(TWebUpdateRequester& thread);
  void RequesterEnded();

  std::string m_versionFileName;
  std::string m_currentVersion;
  std::string m_latestVersion;
  std::string m_programFolder;
  TDateTime m_releaseTime = 0;
  bool m_newerAvailable = false;
  bool m_forced = false;
  std::unique_ptr<TWebUpdateRequester> m_requester;
  // Set while the destructor waits: events the thread still sends are not delivered.
  bool m_closing = false;
};

// The main program's update check: checks every 5 days against "update/movrana.htm", recorded under
// "Software\ORV\Movrana\NetUpdate" in the machine scope, whose text values "WebBaseForUpdateFiles"
// and "DownloadPage" may name other addresses than the defaults.
std::unique_ptr<TNetUpdater> CreateProgramNetUpdate();

class TWebUpdateRequester : public QThread {
  Q_OBJECT
public:
  explicit TWebUpdateRequester(TNetUpdater& owner) : m_owner(owner) {}
  void Stop() { m_stop = true; }
  bool Stopping() const { return m_stop; }
  const std::atomic<bool>& StopFlag() const { return m_stop; }

protected:
  void run() override;

private:
  TNetUpdater& m_owner;
  std::atomic<bool> m_stop{false};
};
