// Lists the drives the engine's access layer sees, and what each reports: a check on real hardware.
//   drivelist [base folder]

#include "engine/drive/U_Aspi.h"

#include <cstdio>
#include <filesystem>
#include <exception>

int main(int argc, char** argv) {
  try {
    TAspi aspi(argc > 1 ? std::filesystem::absolute(argv[1]).string() : "", true, false);
    aspi.OnLog = [](const void*, TSeverity, std::string_view fmt, std::span<const TFormatArg> args) {
      std::printf("log: %s\n", FormatOrRaw(fmt, args).c_str());
    };
    const int status = OpenAccessLayer(aspi);
    std::printf("layer status %d\n%s\n", status, aspi.GetBanner().c_str());
    for (int i = 0; i < aspi.DeviceCount(); ++i) {
      TAbstractDevice* device = aspi.Devices(i);
      std::printf("%s  type %d  %s%s\n", device->DeviceDescription().c_str(), device->PeripheralType(),
                  BusTypeName(device->BusType()).c_str(), device->Atapi() ? "  MODE SENSE(10)" : "  MODE SENSE(6)");
      bool present = false, open = false;
      if (device->MediaStatus(present, open))
        std::printf("  medium %s, tray %s\n", present ? "present" : "absent", open ? "open" : "closed");
      const bool ready = device->WaitReady(0);
      std::printf("  %s  %s\n", ready ? "ready" : "not ready", device->SenseText().c_str());
      std::printf("  %s\n", device->Usable() ? "free to claim" : "claimed by another process");
    }
    return status == 1 ? 1 : 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "drivelist: %s\n", error.what());
    return 2;
  }
}
