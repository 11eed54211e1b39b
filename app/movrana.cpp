// The movrana program: converts video files into a DVD-Video folder and burns it.

#include "Common/C_VersionInfo.h"
#include "app/startup/C_AppInstances.h"
#include "app/log/C_Logger.h"
#include "app/window/F_MovranaMain.h"
#include "app/job/U_RemoteControl.h"
#include "app/startup/U_Startup.h"

#include <QApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int g_terminatePipe[2] = {-1, -1};

void TerminateHandler(int) {
  char byte = 1;
  ssize_t ignored = write(g_terminatePipe[1], &byte, 1);
  (void)ignored;
}

std::vector<std::string> Arguments(int argc, char* argv[]) {
  std::vector<std::string> out;
  for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
  return out;
}

}  // namespace

int main(int argc, char* argv[]) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("Movrana %s\n", ProgramFileVersion().c_str());
      return 0;
    }
  }
  if (std::string missing = startup::MissingDisplay(argc, argv); !missing.empty()) {
    std::fprintf(stderr, "movrana: %s\n", missing.c_str());
    return 1;
  }
  if (std::string error; !startup::EnsureHomeFolder(error)) {
    std::fprintf(stderr, "movrana: %s\n", error.c_str());
    return 1;
  }
  QApplication application(argc, argv);
  QApplication::setApplicationName("Movrana");

  // The instance slot comes before the log, so the crash log's name is this instance's from the start.
  TShellServices services = DefaultShellServices();
  TAppInstances instances(4);
  int instance = instances.Acquire();
  if (instance < 0 && !instances.SlotError().empty()) {
    std::fprintf(stderr, "movrana: %s\n", instances.SlotError().c_str());
    return 1;
  }
  if (instance < 0) {
    // No free slot: the command line goes to the running instances, and this start ends.
    TLog::TSetup setup;
    setup.CrashLog = false;
    TLog log(setup);
    log.AddInfoFmt("%d instances of Movrana are running; this start ends without opening a window",
                   instances.MaxInstances());
    std::fprintf(stderr, "%d instances of Movrana are running\n", instances.MaxInstances());
    // The running instances add the files; relative names are made whole here, where they mean something.
    std::vector<std::string> forwarded = Arguments(argc, argv);
    for (auto& argument : forwarded) {
      std::error_code error;
      if (!argument.empty() && argument[0] != '/' && std::filesystem::exists(argument, error))
        argument = std::filesystem::absolute(argument, error).string();
    }
    if (!forwarded.empty()) {
      if (TRemoteControl::ForwardToRunningInstances(forwarded))
        log.AddInfo("The command line was handed to the running instances");
      else
        log.AddWarning("The command line could not be handed to the running instances");
    }
    return 0;
  }

  // A request to terminate closes the window the normal way (placement saved, logs written).
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_terminatePipe) == 0) {
    struct sigaction action {};
    action.sa_handler = TerminateHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
  }

  TFrm_MovranaMain::TStartup startup;
  startup.InstanceNumber = instance;
  startup.Arguments = Arguments(argc, argv);
  startup.ProgramFolder = QCoreApplication::applicationDirPath().toStdString();
  services.RemoteControl = std::make_unique<TRemoteControl>(instance);
  TFrm_MovranaMain window(startup, std::move(services));
  window.Log().InstallFatalSignalHandler();

  QSocketNotifier terminate(g_terminatePipe[0], QSocketNotifier::Read);
  QObject::connect(&terminate, &QSocketNotifier::activated, &window, [&window] {
    char byte;
    ssize_t ignored = read(g_terminatePipe[0], &byte, 1);
    (void)ignored;
    window.CloseConfirmed();
    // A close that comes while the engine waits inside its own event loop does not end the main one.
    if (!window.isVisible()) QCoreApplication::quit();
  });

  window.show();
  const int status = QApplication::exec();
  return status == 0 && window.ClosedOnFailedJob() ? 1 : status;
}
