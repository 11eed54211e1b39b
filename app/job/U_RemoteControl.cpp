/*
 * Makes a running job visible and steerable on the D-Bus session bus, and lets another process
 * reach such jobs. An instance registers an object and a numbered bus name, sends job-state
 * signals, and queues incoming calls so that its callbacks run from the event loop. The static
 * functions form the sending side: they list the bus names with the common prefix and call the
 * instances one after another. The free functions in the namespace decode command values and pick
 * file names out of a forwarded command line.
 */
#include "app/job/U_RemoteControl.h"

#include "Common/U_Format.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QMetaObject>

#include <algorithm>
#include <fstream>
#include <strings.h>

namespace remotecontrol {

namespace {

// A list file is a few names; anything far bigger is not one.
constexpr std::streamoff kMaxListFileBytes = 4 * 1024 * 1024;
constexpr size_t kMaxNameLength = 4096;
constexpr size_t kMaxForwardedArguments = 1000;

bool SameText(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

bool IsOptionName(const std::string& entry) {
  for (const char* name : {"co", "file", "fl", "auto", "shutdown", "close"})
    if (SameText(entry, name)) return true;
  return false;
}

// The casts matter: where char is signed, bytes of UTF-8 letters above 0x7F would be negative and
// be trimmed as blanks.
std::string Trimmed(const std::string& text) {
  size_t first = 0;
  while (first < text.size() && static_cast<unsigned char>(text[first]) <= ' ') ++first;
  size_t last = text.size();
  while (last > first && static_cast<unsigned char>(text[last - 1]) <= ' ') --last;
  return text.substr(first, last - first);
}

}  // namespace

int CommandOf(int32_t wParam, int32_t lParam) {
  if (wParam != kCommandCode) return -1;
  // Only the low byte counts: 0x0106 gives 6 (RC_PAUSE), while 0x0A gives 10, which is above
  // RC_EXIT and is refused.
  int command = static_cast<int>(static_cast<uint32_t>(lParam) & 0xFF);
  return command <= RC_EXIT ? command : -1;
}

bool ReadFileList(const std::string& fileName, std::vector<std::string>& names, std::string& error) {
  names.clear();
  std::ifstream file(fileName, std::ios::binary);
  if (!file) {
    error = Format("The file list \"%s\" cannot be read", fileName);
    return false;
  }
  file.seekg(0, std::ios::end);
  // tellg gives -1 on failure. The check below catches that, and a huge file, before the size is
  // used to allocate the text.
  std::streamoff size = file.tellg();
  if (size < 0 || size > kMaxListFileBytes) {
    error = Format("The file list \"%s\" is too big (%d bytes) to be a list of file names", fileName,
                   static_cast<int64_t>(size));
    return false;
  }
  file.seekg(0);
  std::string text(static_cast<size_t>(size), '\0');
  if (!file.read(text.data(), size)) {
    error = Format("The file list \"%s\" cannot be read", fileName);
    return false;
  }
  if (text.find('\0') != std::string::npos) {
    error = Format("The file list \"%s\" is not a text file", fileName);
    return false;
  }
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a line break ends at the end of the text; `start` then passes the size
    // and the loop stops.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    start = end + 1;
    std::string name = Trimmed(line);
    if (name.empty()) continue;
    if (name.size() > kMaxNameLength) {
      error = Format("The file list \"%s\" has a line of %d characters, too long for a file name", fileName,
                     static_cast<int64_t>(name.size()));
      // A failed list hands back no names at all, not the ones read before the bad line.
      names.clear();
      return false;
    }
    names.push_back(name);
  }
  return true;
}

std::vector<std::string> FilesOfForwardedCommandLine(const std::vector<std::string>& entries,
                                                     std::string& error) {
  error.clear();
  // Returns the entry after the first match. The loop stops one entry early, so an option in last
  // place has no value and counts as absent.
  auto valueOf = [&entries](const char* option) -> const std::string* {
    for (size_t i = 0; i + 1 < entries.size(); ++i)
      if (SameText(entries[i], option)) return &entries[i + 1];
    return nullptr;
  };
  // "file" wins over "fl", and either one makes the loose entries below irrelevant.
  if (const std::string* file = valueOf("file")) return {*file};
  if (const std::string* list = valueOf("fl")) {
    std::vector<std::string> names;
    // The result can be ignored: on failure the names are empty and `error` carries the reason.
    ReadFileList(*list, names, error);
    return names;
  }
  std::vector<std::string> files;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (IsOptionName(entries[i])) {
      // For "auto", "x", "a.ifo" this skips "x" as well and leaves "a.ifo" as the one file.
      if (SameText(entries[i], "auto")) ++i;  // its value is no file
      continue;
    }
    files.push_back(entries[i]);
  }
  return files;
}

}  // namespace remotecontrol

using namespace remotecontrol;

TRemoteControl::TRemoteControl(int instanceNumber, QObject* parent)
    : QObject(parent),
      m_serviceName(QString::fromLatin1(kServicePrefix) + QString::number(instanceNumber)) {}

TRemoteControl::~TRemoteControl() { Unregister(); }

bool TRemoteControl::Register(std::string& why) {
  if (m_registered) return true;
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    why = Format("no session bus (%s)", bus.lastError().message().toStdString());
    return false;
  }
  // The object is registered before the name, so a caller that finds the name also finds an object
  // to answer it.
  if (!bus.registerObject(kObjectPath, this, QDBusConnection::ExportScriptableSlots)) {
    why = Format("the object path %s is taken on the session bus", kObjectPath);
    return false;
  }
  if (!bus.registerService(m_serviceName)) {
    why = Format("the bus name %s is taken (%s)", m_serviceName.toStdString(),
                 bus.lastError().message().toStdString());
    // Takes back the first step, so a later Register can start afresh.
    bus.unregisterObject(kObjectPath);
    return false;
  }
  m_registered = true;
  return true;
}

void TRemoteControl::Unregister() {
  if (!m_registered) return;
  QDBusConnection bus = QDBusConnection::sessionBus();
  // Undoes Register in reverse order: the name disappears before the object stops answering.
  bus.unregisterService(m_serviceName);
  bus.unregisterObject(kObjectPath);
  m_registered = false;
}

bool TRemoteControl::RegisterSessionNotifications(std::string& why) {
  // Set before Start so that no early change is lost. OnSessionLock is looked up when the event
  // arrives and may be assigned later.
  m_session.OnLockChanged = [this](bool locked) {
    if (OnSessionLock) OnSessionLock(locked);
  };
  return m_session.Start(why);
}

void TRemoteControl::UnregisterSessionNotifications() { m_session.Stop(); }

void TRemoteControl::Broadcast(int32_t code, int32_t value) {
  if (!m_registered) return;
  QDBusMessage signal = QDBusMessage::createSignal(kObjectPath, kInterface, kSignalName);
  signal << code << value;
  QDBusConnection::sessionBus().send(signal);
}

void TRemoteControl::Command(int wParam, int lParam) {
  int command = CommandOf(wParam, lParam);
  // An ignored command still gets a normal D-Bus reply, so SendCommand counts instances that
  // answered, not commands that were obeyed.
  if (command < 0) return;
  // Answer the caller first: the command may open a question or end the program.
  QMetaObject::invokeMethod(this, [this, command] {
    if (OnCommand) OnCommand(command);
  }, Qt::QueuedConnection);
}

void TRemoteControl::CommandLine(const QStringList& arguments) {
  std::vector<std::string> entries;
  for (const QString& argument : arguments) {
    // Entries beyond the limit are dropped without telling the caller.
    if (entries.size() >= kMaxForwardedArguments) break;
    entries.push_back(argument.toStdString());
  }
  QMetaObject::invokeMethod(this, [this, entries = std::move(entries)] {
    if (OnCommandLine) OnCommandLine(entries);
  }, Qt::QueuedConnection);
}

QStringList TRemoteControl::RunningInstances() {
  QStringList out;
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected() || bus.interface() == nullptr) return out;
  QDBusReply<QStringList> names = bus.interface()->registeredServiceNames();
  // A missing bus or a failed query looks the same to callers as no running instance.
  if (!names.isValid()) return out;
  for (const QString& name : names.value())
    if (name.startsWith(QLatin1String(kServicePrefix))) out.push_back(name);
  out.sort();
  return out;
}

bool TRemoteControl::ForwardToRunningInstances(const std::vector<std::string>& arguments, int timeoutMs) {
  QStringList list;
  for (const auto& argument : arguments) list.push_back(QString::fromStdString(argument));
  bool delivered = false;
  for (const QString& service : RunningInstances()) {
    QDBusMessage call = QDBusMessage::createMethodCall(service, kObjectPath, kInterface, "CommandLine");
    call << list;
    // Blocks up to timeoutMs per instance, so four silent ones take 20 seconds at the default of
    // 5000. An error reply or a timeout does not count as delivered.
    QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, timeoutMs);
    if (reply.type() == QDBusMessage::ReplyMessage) delivered = true;
  }
  return delivered;
}

int TRemoteControl::SendCommand(int32_t wParam, int32_t lParam, int timeoutMs) {
  int reached = 0;
  for (const QString& service : RunningInstances()) {
    QDBusMessage call = QDBusMessage::createMethodCall(service, kObjectPath, kInterface, "Command");
    // The 32-bit values match the int parameters of the Command slot; D-Bus finds the slot by its
    // argument types.
    call << wParam << lParam;
    QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, timeoutMs);
    if (reply.type() == QDBusMessage::ReplyMessage) ++reached;
  }
  return reached;
}
