/*
 * Lists the device nodes whose names begin with "sr" and keeps one notifying flag for each at the
 * same index. SwitchOn only logs, and destruction sets every flag back to true.
 */
#include "engine/drive/U_Autorun.h"

#include <algorithm>
#include <filesystem>

TAutorunDisabler::TAutorunDisabler(const std::string& devRoot) {
  std::error_code ec;
  // With the error_code form, a folder that cannot be opened gives an empty list.
  for (const auto& entry : std::filesystem::directory_iterator(devRoot, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("sr", 0) == 0) m_devices.push_back(entry.path().string());
  }
  std::sort(m_devices.begin(), m_devices.end());
  m_devices.erase(std::unique(m_devices.begin(), m_devices.end()), m_devices.end());
  m_notifying.assign(m_devices.size(), true);
}

TAutorunDisabler::~TAutorunDisabler() {
  for (size_t i = 0; i < m_devices.size(); ++i) SwitchOff(i);
}

void TAutorunDisabler::SwitchOn() {
  if (!m_devices.empty()) Log(TSeverity::EVT_DEBUG, "Media change handling is left to the desktop");
}

void TAutorunDisabler::SwitchOff(size_t index) {
  if (index < m_notifying.size()) m_notifying[index] = true;
}
