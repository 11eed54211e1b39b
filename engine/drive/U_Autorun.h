#pragma once
// Keeps the system from reacting to media changes in the optical drives while an engine exists.
// Desktops here handle media changes in user space and offer no per-drive switch, so switching is
// logged and leaves the drives alone.

#include "Common/U_LogConsts.h"

#include <string>
#include <vector>

class TAutorunDisabler : public TLoggingObject {
public:
  // Lists the optical device nodes (/dev/sr*); all count as notifying.
  explicit TAutorunDisabler(const std::string& devRoot = "/dev");
  ~TAutorunDisabler();

  void SwitchOn();
  void SwitchOff(size_t index);
  const std::vector<std::string>& Devices() const { return m_devices; }
  bool Notifying(size_t index) const { return index < m_notifying.size() && m_notifying[index]; }

private:
  std::vector<std::string> m_devices;
  std::vector<bool> m_notifying;
};
