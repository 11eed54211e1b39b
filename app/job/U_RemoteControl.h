#pragma once
// Remote control of a running job over the D-Bus session bus. Other programs follow the job by the
// "Broadcast" signal (code and value, as "WM_MOVRANA_CMD" carried them) and steer it by calling
// "Command" on an instance; a start that finds no free instance slot hands its command line over with
// "CommandLine". The session bus admits only the same user, which is the check on who may send.
//
//   bus name     org.orv.Movrana.Instance<N>   (N = the instance number, 0 to 3)
//   object path  /org/orv/Movrana
//   interface    org.orv.Movrana.WM_MOVRANA_CMD
//   signal       Broadcast(int32 wParam, int32 lParam)   job state, codes 2 to 10
//   method       Command(int32 wParam, int32 lParam)     wParam 1, command = low byte of lParam
//   method       CommandLine(array of string arguments)

#include "app/services/D_ShellServices.h"
#include "platform/TLogindSession.h"

#include <QObject>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace remotecontrol {

inline constexpr const char* kServicePrefix = "org.orv.Movrana.Instance";
inline constexpr const char* kObjectPath = "/org/orv/Movrana";
inline constexpr const char* kInterface = "org.orv.Movrana.WM_MOVRANA_CMD";
inline constexpr const char* kSignalName = "Broadcast";

// wParam of a command.
inline constexpr int32_t kCommandCode = 1;

// Job-state broadcasts (wParam).
enum TJobStateCode : int32_t {
  JS_CONVERSION_STARTED = 2,
  JS_CONVERSION_PROGRESS = 3,
  JS_CONVERSION_FINISHED = 4,
  JS_COPY_STARTED = 5,
  JS_COPY_PROGRESS = 6,
  JS_COPY_FINISHED = 7,
  JS_BURN_STARTED = 8,
  JS_BURN_PROGRESS = 9,
  JS_BURN_FINISHED = 10,
};

// Commands (low byte of lParam).
enum TRemoteCommand : int {
  RC_SHOW_PREVIEW = 0,
  RC_HIDE_PREVIEW = 1,
  RC_SHOW_INFO = 2,
  RC_HIDE_INFO = 3,
  RC_SHOW_LOG = 4,
  RC_HIDE_LOG = 5,
  RC_PAUSE = 6,
  RC_RESUME = 7,
  RC_CLOSE = 8,
  RC_EXIT = 9,
};

// The command a message carries, or -1 when it is to be ignored (wParam other than 1, command
// byte above 9).
int CommandOf(int32_t wParam, int32_t lParam);

// The file names a command line passed on by another instance adds: the value of "file", the
// names listed in the "fl" file, and every other entry that is neither an option name nor the value
// of "auto". `entries` are the normalised entries of that command line.
std::vector<std::string> FilesOfForwardedCommandLine(const std::vector<std::string>& entries,
                                                     std::string& error);

// Reads a list file of the "fl" option: one file name per line, blank lines skipped, CR LF or LF.
// False with `error` set when the file cannot be read or is not a plausible list (too big, a NUL
// byte, a line too long for a file name).
bool ReadFileList(const std::string& fileName, std::vector<std::string>& names, std::string& error);

}  // namespace remotecontrol

class TRemoteControl : public QObject, public IRemoteControl {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.orv.Movrana.WM_MOVRANA_CMD")

public:
  explicit TRemoteControl(int instanceNumber, QObject* parent = nullptr);
  ~TRemoteControl() override;

  // Joins the session bus under this instance's name. False, with the reason in `why`, when there
  // is no session bus or the name is taken; the program then runs without remote control.
  bool Register(std::string& why) override;
  void Unregister();
  // Follows this login session's lock state through the login manager on the system bus.
  bool RegisterSessionNotifications(std::string& why) override;
  void UnregisterSessionNotifications() override;
  bool Registered() const { return m_registered; }

  // Sends a job-state broadcast; never waits for a receiver. Nothing happens unless registered.
  void Broadcast(int32_t code, int32_t value) override;
  bool ForwardCommandLine(const std::vector<std::string>& arguments) override {
    return ForwardToRunningInstances(arguments);
  }

  // Hands a command line to every running instance; true when at least one accepted it.
  static bool ForwardToRunningInstances(const std::vector<std::string>& arguments, int timeoutMs = 5000);
  // Sends a command message to every running instance; the number of instances reached.
  static int SendCommand(int32_t wParam, int32_t lParam, int timeoutMs = 5000);

public Q_SLOTS:
  Q_SCRIPTABLE void Command(int wParam, int lParam);
  Q_SCRIPTABLE void CommandLine(const QStringList& arguments);

private:
  static QStringList RunningInstances();

  QString m_serviceName;
  bool m_registered = false;
  TLogindSession m_session;
};
