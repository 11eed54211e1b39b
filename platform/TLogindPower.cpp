#include "platform/TLogindPower.h"

#include <QDBusConnection>
#include <QDBusMessage>

namespace {
constexpr int kReplyTimeoutMs = 10000;
}

bool LogindPowerOff(std::string& why) {
  QDBusConnection bus = QDBusConnection::systemBus();
  if (!bus.isConnected()) {
    why = "no system bus: " + bus.lastError().message().toStdString();
    return false;
  }
  QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.login1", "/org/freedesktop/login1",
                                                     "org.freedesktop.login1.Manager", "PowerOff");
  call << false;  // not interactive: no authentication dialog
  const QDBusMessage reply = bus.call(call, QDBus::Block, kReplyTimeoutMs);
  if (reply.type() == QDBusMessage::ErrorMessage) {
    why = (reply.errorName() + ": " + reply.errorMessage()).toStdString();
    return false;
  }
  return true;
}
