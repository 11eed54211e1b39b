#pragma once
// Power-off through systemd-logind on the system bus ($DBUS_SYSTEM_BUS_ADDRESS when set).

#include <string>

// Calls the login manager's PowerOff without asking the user; false with the reason when there is no
// system bus, no login manager, or it refuses.
bool LogindPowerOff(std::string& why);
