#include "platform/TLogindSession.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>

#include <unistd.h>

namespace {

constexpr const char* kService = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManagerInterface = "org.freedesktop.login1.Manager";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
constexpr const char* kDefaultSystemBus = "unix:path=/run/dbus/system_bus_socket";
constexpr int kReplyTimeoutMs = 5000;

// Read at each start: the bus library keeps the first system bus address a process used.
QString SystemBusAddress() {
  const QByteArray address = qgetenv("DBUS_SYSTEM_BUS_ADDRESS");
  return address.isEmpty() ? QString(kDefaultSystemBus) : QString::fromLocal8Bit(address);
}

std::string ErrorText(const QDBusMessage& reply) {
  return (reply.errorName() + ": " + reply.errorMessage()).toStdString();
}

}  // namespace

TLogindSession::TLogindSession(QObject* parent) : QObject(parent) {
  // A connection of its own, opened when the watch starts: the system bus address is read then.
  m_connectionName = QString("movrana-logind-session-%1").arg(reinterpret_cast<quintptr>(this), 0, 16);
}

TLogindSession::~TLogindSession() { Stop(); }

bool TLogindSession::Start(std::string& why) {
  Stop();
  QDBusConnection bus = QDBusConnection::connectToBus(SystemBusAddress(), m_connectionName);
  if (!bus.isConnected()) {
    why = "no system bus: " + bus.lastError().message().toStdString();
    QDBusConnection::disconnectFromBus(m_connectionName);
    return false;
  }
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kManagerPath, kManagerInterface, "GetSessionByPID");
  call << static_cast<uint>(getpid());
  const QDBusMessage reply = bus.call(call, QDBus::Block, kReplyTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
    why = "no login session: " + ErrorText(reply);
    QDBusConnection::disconnectFromBus(m_connectionName);
    return false;
  }
  const QString path = qvariant_cast<QDBusObjectPath>(reply.arguments().first()).path();
  if (path.isEmpty()) {
    why = "the login manager named no session";
    QDBusConnection::disconnectFromBus(m_connectionName);
    return false;
  }
  const bool connected =
      bus.connect(kService, path, kSessionInterface, "Lock", this, SLOT(SessionLock())) &&
      bus.connect(kService, path, kSessionInterface, "Unlock", this, SLOT(SessionUnlock())) &&
      bus.connect(kService, path, kPropertiesInterface, "PropertiesChanged", this,
                  SLOT(SessionPropertiesChanged(QString, QVariantMap, QStringList)));
  if (!connected) {
    why = "cannot follow the session's signals: " + bus.lastError().message().toStdString();
    QDBusConnection::disconnectFromBus(m_connectionName);
    return false;
  }
  m_sessionPath = path;

  QDBusMessage get = QDBusMessage::createMethodCall(kService, path, kPropertiesInterface, "Get");
  get << QString(kSessionInterface) << QString("LockedHint");
  const QDBusMessage hint = bus.call(get, QDBus::Block, kReplyTimeoutMs);
  if (hint.type() == QDBusMessage::ReplyMessage && !hint.arguments().isEmpty() &&
      qvariant_cast<QDBusVariant>(hint.arguments().first()).variant().toBool())
    Report(true);
  return true;
}

void TLogindSession::Stop() {
  if (m_sessionPath.isEmpty()) return;
  QDBusConnection bus(m_connectionName);
  bus.disconnect(kService, m_sessionPath, kSessionInterface, "Lock", this, SLOT(SessionLock()));
  bus.disconnect(kService, m_sessionPath, kSessionInterface, "Unlock", this, SLOT(SessionUnlock()));
  bus.disconnect(kService, m_sessionPath, kPropertiesInterface, "PropertiesChanged", this,
                 SLOT(SessionPropertiesChanged(QString, QVariantMap, QStringList)));
  QDBusConnection::disconnectFromBus(m_connectionName);
  m_sessionPath.clear();
}

void TLogindSession::SessionLock() { Report(true); }

void TLogindSession::SessionUnlock() { Report(false); }

void TLogindSession::SessionPropertiesChanged(const QString& interfaceName, const QVariantMap& changed,
                                              const QStringList&) {
  if (interfaceName != kSessionInterface) return;
  auto found = changed.find("LockedHint");
  if (found != changed.end()) Report(found->toBool());
}

void TLogindSession::Report(bool locked) {
  if (OnLockChanged) OnLockChanged(locked);
}
