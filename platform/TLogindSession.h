#pragma once
// This login session's lock state from systemd-logind on the system bus ($DBUS_SYSTEM_BUS_ADDRESS
// when set): the session's Lock and Unlock signals and changes of its LockedHint property.

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <string>

class TLogindSession : public QObject {
  Q_OBJECT
public:
  explicit TLogindSession(QObject* parent = nullptr);
  ~TLogindSession() override;

  // Finds the session of this process and follows it; false, with the reason in `why`, when there is
  // no system bus, no login manager, or this process belongs to no session. A session that is
  // already locked is reported at once.
  bool Start(std::string& why);
  void Stop();
  bool Active() const { return !m_sessionPath.isEmpty(); }
  // The object path of the followed session.
  const QString& SessionPath() const { return m_sessionPath; }

  // true = locked, false = unlocked; called on the thread that started the watch.
  std::function<void(bool locked)> OnLockChanged;

private Q_SLOTS:
  void SessionLock();
  void SessionUnlock();
  void SessionPropertiesChanged(const QString& interfaceName, const QVariantMap& changed,
                                const QStringList& invalidated);

private:
  void Report(bool locked);

  QString m_connectionName;
  QString m_sessionPath;
};
