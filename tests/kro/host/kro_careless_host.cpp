// A host of liborv_kro.so written apart from the project: it loads the library by name, runs its own
// Qt event loop and leaves it without freeing its engine.
//   kro_careless_host LIBRARY ACCESS_FOLDER MODE [SOURCE]
// MODE: idle       - one engine, one tick of polling, then exit
//       burning    - exit at the first write progress of a data burn of SOURCE
//       free-on-N  - Kro_Free inside the first callback of code N (1, 8 or 10) once the burn has
//                    started, then exit at once
//       killed-logging LOGFILE - names LOGFILE as the engine log, then is killed (SIGKILL) at the
//                    first write progress of a data burn of SOURCE
// The host always ends with status 23 when it got as far as its exit.
#include "engine/orv_kro.h"

#include <QCoreApplication>
#include <QTimer>

#include <dlfcn.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kOwnStatus = 23;

struct TExports {
  decltype(Kro_Init)* init = nullptr;
  decltype(Kro_Free)* free = nullptr;
  decltype(Kro_RegisterCallback)* registerCallback = nullptr;
  decltype(Kro_SetDontAutoEject)* dontAutoEject = nullptr;
  decltype(Kro_StartDataWriting)* startData = nullptr;
  decltype(Kro_SetLogFile)* setLogFile = nullptr;
};

struct THost {
  TExports kro;
  KroHandle engine = nullptr;
  std::string mode;
  int freeCode = -1;
  bool writeStarted = false;
};

THost gHost;

template <typename F>
bool Bind(void* library, F*& function, const char* name) {
  function = reinterpret_cast<F*>(dlsym(library, name));
  if (!function) std::fprintf(stderr, "missing %s\n", name);
  return function != nullptr;
}

void Callback(KroHandle engine, uint32_t code, uintptr_t param, void*) {
  if (code == KRO_EVENT_LOG) {
    const char* line = reinterpret_cast<const char*>(param);
    std::printf("log: %s\n", line);
    if (std::strstr(line, "Write started")) {
      gHost.writeStarted = true;
      return;
    }
  }
  if (code == KRO_EVENT_FINISHED) {
    std::printf("finished %u\n", unsigned(param));
    QCoreApplication::exit(1);  // the burn was meant to outlive the host
    return;
  }
  if (gHost.mode == "killed-logging" && code == KRO_EVENT_WRITE_PROGRESS) {
    std::printf("killed while the burn runs\n");
    raise(SIGKILL);
  }
  if (gHost.mode == "burning" && code == KRO_EVENT_WRITE_PROGRESS) {
    std::printf("leaving while the burn runs\n");
    QCoreApplication::exit(0);
    return;
  }
  if (gHost.freeCode == int(code) && gHost.writeStarted) {
    gHost.freeCode = -1;
    std::printf("freeing inside code %u\n", code);
    gHost.kro.free(engine);
    QCoreApplication::exit(0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: kro_careless_host LIBRARY ACCESS_FOLDER MODE [SOURCE]\n");
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  QCoreApplication app(argc, argv);
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    std::fprintf(stderr, "cannot load: %s\n", dlerror());
    return 2;
  }
  TExports& kro = gHost.kro;
  if (!Bind(library, kro.init, "Kro_Init") || !Bind(library, kro.free, "Kro_Free") ||
      !Bind(library, kro.registerCallback, "Kro_RegisterCallback") || !Bind(library, kro.dontAutoEject, "Kro_SetDontAutoEject") ||
      !Bind(library, kro.startData, "Kro_StartDataWriting") || !Bind(library, kro.setLogFile, "Kro_SetLogFile"))
    return 2;
  gHost.mode = argv[3];
  if (gHost.mode.rfind("free-on-", 0) == 0) gHost.freeCode = std::atoi(argv[3] + 8);
  if (kro.init(argv[2], 0, &gHost.engine) != 0) {
    std::fprintf(stderr, "no writer\n");
    return 2;
  }
  kro.registerCallback(gHost.engine, &Callback, nullptr);
  kro.dontAutoEject(gHost.engine, 1);
  if (gHost.mode == "killed-logging") {
    if (argc < 6) return 2;
    kro.setLogFile(gHost.engine, argv[5]);
  }
  if (gHost.mode == "idle") {
    QTimer::singleShot(2500, &app, [] { QCoreApplication::exit(0); });
  } else {
    if (argc < 5) return 2;
    kro.startData(gHost.engine, argv[4], "CARELESS");
  }
  QTimer::singleShot(60000, &app, [] { QCoreApplication::exit(3); });
  const int left = app.exec();
  std::printf("host leaves its event loop with %d\n", left);
  return left == 0 ? kOwnStatus : left;
}
