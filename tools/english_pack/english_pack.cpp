// Writes the program's English language pack as the English entry of the language list
// (lang/Movrana_00000409.SPK beside the program), with the writer that "movrana -co" uses, so that a
// user who chose another language can always come back to English.
//
// english_pack PROGRAM_FOLDER — the main window is made (not shown) in a private settings store.

#include "Common/C_VersionInfo.h"
#include "app/lang/C_LangPack.h"
#include "app/window/F_MovranaMain.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

int main(int argc, char* argv[]) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: english_pack PROGRAM_FOLDER\n");
    return 2;
  }
  namespace fs = std::filesystem;
  const fs::path program = fs::absolute(argv[1]);
  std::error_code error;
  fs::create_directories(program / "lang", error);
  if (error) {
    std::fprintf(stderr, "english_pack: cannot make %s: %s\n", (program / "lang").c_str(), error.message().c_str());
    return 1;
  }
  // The window reads and writes its settings and logs: in a folder of its own, never the user's.
  char scratchName[] = "/tmp/english_pack.XXXXXX";
  if (mkdtemp(scratchName) == nullptr) {
    std::perror("english_pack: mkdtemp");
    return 1;
  }
  const fs::path scratch = scratchName;
  setenv("MOVRANA_REGISTRY_DIR", scratch.c_str(), 1);
  setenv("XDG_DATA_HOME", scratch.c_str(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  int result = 0;
  {
    QApplication application(argc, argv);
    TFrm_MovranaMain::TStartup startup;
    startup.ProgramFolder = program.string();
    startup.LogFolder = scratch / "log";
    TFrm_MovranaMain window(startup, DefaultShellServices());
    std::string failure;
    window.Lng_LangId->OnSwitchError = [&failure](const std::string& message) { failure = message; };
    if (!window.Lng_LangId->WriteOriginalPack(ParseVersionString(ProgramFileVersion()),
                                              window.font().family().toStdString(), true) ||
        !failure.empty()) {
      std::fprintf(stderr, "english_pack: %s\n", failure.empty() ? "the pack could not be written" : failure.c_str());
      result = 1;
    }
  }
  fs::remove_all(scratch, error);
  return result;
}
