/*
 * Records events, newest first, and shows them in a table model and an optional tree widget. An
 * event from the log's own thread goes straight to Record, one from another thread is queued to
 * it, so the entries and views are touched on one thread. Record also has the crash log saved.
 * When its content comes back through CrashLogWritten, it is kept in static memory, from which the
 * fatal-signal handler writes the file with plain system calls.
 */
#include "app/log/C_Logger.h"

#include "Common/C_VersionInfo.h"
#include "Common/Various_utils.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QHeaderView>
#include <QLocale>
#include <QMetaObject>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <typeinfo>
#include <cxxabi.h>
#include <unistd.h>

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Fatal-signal handler: the crash log's content is kept ready in one of two buffers, so that the
// handler only has to write bytes.

namespace {

// Used both to install the handler and to restore the defaults; a signal added here also needs a
// name in SignalName.
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

const char* SignalName(int signal) {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "?";
  }
}

// Whatever the handler needs is prepared here beforehand, because allocating or taking locks
// inside a signal handler can hang or crash it. Snapshot points to the finished buffer, while next
// is the index of the one to fill.
struct TCrashState {
  char path[4096] = {};
  char severityName[64] = {};
  long utcOffsetSeconds = 0;
  std::atomic<const std::string*> snapshot{nullptr};
  std::string buffers[2];
  int next = 0;
  std::atomic<bool> armed{false};
  TLog* owner = nullptr;
};

TCrashState g_crash;
// Static memory for the handler to run on, since a stack overflow leaves no room on the normal
// stack.
alignas(16) char g_alternateStack[64 * 1024];

void WriteAll(int fd, const char* data, size_t size) {
  // A write may take fewer bytes than asked, so the rest is tried again. An interrupted write is
  // repeated; any other error ends the attempt.
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// "YYYY-MM-DD HH:MM:SS" of the local time, by arithmetic only.
void WriteLocalTime(TSafeWriter& w) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // The offset was taken when the handler was installed, as localtime is not allowed in a signal
  // handler. A later change to or from summer time is not reflected.
  int64_t seconds = static_cast<int64_t>(now.tv_sec) + g_crash.utcOffsetSeconds;
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  // Division rounds towards zero, so a time before 1970 leaves a negative rest: -1 second becomes
  // day -1, second 86399.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01.
  int64_t z = days + 719468;
  // Counts from 1 March of year 0 in eras of 400 years, which have 146097 days each. Starting the
  // year in March puts the leap day at its end, so the month lengths follow one formula.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t day = doy - (153 * mp + 2) / 5 + 1;
  // Months count from March, so 10 and 11 are January and February and belong to the next calendar
  // year. For 1970-01-01 the day of the year is 306, which gives month index 10, day 1, month 1
  // and year 1969 + 1.
  int64_t month = mp < 10 ? mp + 3 : mp - 9;
  int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  w.Decimal(year, 4);
  w.Char('-');
  w.Decimal(month, 2);
  w.Char('-');
  w.Decimal(day, 2);
  w.Char(' ');
  w.Decimal(rest / 3600, 2);
  w.Char(':');
  w.Decimal(rest / 60 % 60, 2);
  w.Char(':');
  w.Decimal(rest % 60, 2);
}

void FatalSignalHandler(int signal, siginfo_t* info, void*) {
  // The exchange lets one run write the log. A second fatal signal, or one on another thread,
  // skips to raising the signal again.
  if (g_crash.armed.exchange(false)) {
    char text[2048];
    TExceptionRecord record =
        ExceptionRecordFromSignal(signal, info ? info->si_code : 0,
                                  info ? static_cast<uint64_t>(reinterpret_cast<uintptr_t>(info->si_addr)) : 0);
    size_t textLength = FormatExceptionRecord(record, text, sizeof text);

    char lines[4096];
    TSafeWriter w(lines, sizeof lines);
    // The record's lines newest first, as the log would have shown them, then the signal itself.
    size_t end = textLength;
    // Walks back from the end of the text: "A", newline, "B", newline gives the line B and then A.
    // Each line is expected to end in a newline, as its last character is dropped and written
    // anew.
    while (end > 0) {
      size_t start = end - 1;
      while (start > 0 && text[start - 1] != '\n') --start;
      WriteLocalTime(w);
      w.Char('\t');
      w.Text(g_crash.severityName);
      w.Char('\t');
      for (size_t i = start; i < end - 1; ++i) w.Char(text[i]);
      w.Char('\n');
      end = start;
    }
    WriteLocalTime(w);
    w.Char('\t');
    w.Text(g_crash.severityName);
    w.Text("\tFatal signal ");
    w.Decimal(signal);
    w.Text(" (");
    w.Text(SignalName(signal));
    w.Text(")\n");

    // Replaces the crash log saved earlier under this path; its content follows from the snapshot,
    // below the newer fatal lines.
    int fd = open(g_crash.path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      WriteAll(fd, lines, w.Length());
      const std::string* snapshot = g_crash.snapshot.load();
      if (snapshot != nullptr) WriteAll(fd, snapshot->data(), snapshot->size());
      close(fd);
    }
  }
  // The handler was reset on entry: the signal now ends the process the default way.
  raise(signal);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

QString LogDateFormatToQt(const std::string& format) {
  QString out;
  // In the log's format n stands for minutes and m for the month, while Qt tells them apart by
  // case: "hh:nn:ss" becomes "hh:mm:ss" and "yyyy-mm-dd" becomes "yyyy-MM-dd".
  for (char c : format) {
    switch (c) {
      case 'n': out += 'm'; break;   // minutes
      case 'm': out += 'M'; break;   // month
      case 'N': out += 'm'; break;
      case 'M': out += 'M'; break;
      default: out += QChar(c); break;
    }
  }
  return out;
}

// The log is both the data source and the QObject parent, so the model is deleted together with
// it.
TLogModel::TLogModel(TLog& log) : QAbstractTableModel(&log), m_log(log) {}

// A table has no child rows, so a valid parent reports none.
int TLogModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : m_log.Count(); }

int TLogModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 2; }

QVariant TLogModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= m_log.Count()) return {};
  const TLoggedEvent& entry = m_log.Entry(index.row());
  if (role == Qt::DisplayRole) {
    if (index.column() == 0) return m_log.FormatTime(entry.Time());
    return QString::fromStdString(entry.Text());
  }
  if (role == Qt::BackgroundRole && OnCellColour) return OnCellColour(entry.Severity());
  return {};
}

QVariant TLogModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || section < 0) return {};
  // Columns without a caption or hint get an empty text instead of reading past the vector.
  auto at = [](const std::vector<QString>& v, int i) { return i < static_cast<int>(v.size()) ? v[i] : QString(); };
  if (role == Qt::DisplayRole) return at(m_captions, section);
  if (role == Qt::ToolTipRole) return at(m_hints, section);
  return {};
}

void TLogModel::SetHeaders(std::vector<QString> captions, std::vector<QString> hints) {
  m_captions = std::move(captions);
  m_hints = std::move(hints);
  emit headerDataChanged(Qt::Horizontal, 0, 1);
}

// New entries go to the front, so the inserted row is row 0. Record must call this before it
// changes the entries and EndInsert after.
void TLogModel::BeginInsert() { beginInsertRows({}, 0, 0); }

void TLogModel::EndInsert() { endInsertRows(); }

void TLogModel::Reset() {
  beginResetModel();
  endResetModel();
}

// ---------------------------------------------------------------------------------------------


TLog::TLog(const TSetup& setup, QObject* owner) : QObject(owner), TLogFiles(setup) {
  Filter = AllSeverities();
  SetDateFormat("hh:nn:ss");
  // Must be set before the first event below, or AddEvent would take this thread for a foreign one
  // and queue the entry.
  m_owner = std::this_thread::get_id();
  m_model = new TLogModel(*this);
  AddInfo(LogText(TLogText::SessionStarted));
}

TLog::~TLog() {
  // The views are detached first, so the closing entry no longer reaches any widget.
  if (m_vtv) m_vtv->setModel(nullptr);
  m_vtv = nullptr;
  m_listView = nullptr;
  // Added before saving, so that the saved log contains it.
  AddInfo(LogText(TLogText::SessionClosed));
  if (Autosave) SaveToFile(LogFileName);
  if (m_ownsSignalHandler) {
    // Disarmed first: a signal arriving during the next steps finds nothing to write.
    g_crash.armed = false;
    for (int signal : kFatalSignals) std::signal(signal, SIG_DFL);
    g_crash.snapshot = nullptr;
    g_crash.owner = nullptr;
  }
  // These run after saving, and several can fire: each looks at whether its severity occurred at
  // least once. Record sets the flags by the severity's ordinal.
  if (OnCloseWithInfo && m_recorded[0]) OnCloseWithInfo(*this);
  if (OnCloseWithWarning && m_recorded[1]) OnCloseWithWarning(*this);
  if (OnCloseWithError && m_recorded[2]) OnCloseWithError(*this);
  if (OnCloseWithCritical && m_recorded[3]) OnCloseWithCritical(*this);
}

void TLog::AddCheckItem(std::string_view text, bool checked) {
  AddEvent(this, TSeverity::EVT_INFO, std::string(checked ? "[X] " : "[ ] ") + std::string(text));
}

void TLog::AddEventFmt(const void* sender, TSeverity severity, std::string_view fmt, std::span<const TFormatArg> args) {
  AddEvent(sender, severity, FormatOrRaw(fmt, args));
}

TLogEvent TLog::AsLogEvent() {
  // The returned function refers to this log and must not be called once the log is gone.
  return [this](const void* sender, TSeverity severity, std::string_view fmt, std::span<const TFormatArg> args) {
    AddEventFmt(sender, severity, fmt, args);
  };
}

void TLog::AddEvent(const void*, TSeverity severity, std::string_view text) {
  if (std::this_thread::get_id() != m_owner) {
    // The text is copied because the view may be invalid by the time the call runs. The entry
    // appears when the log's thread next handles its events, and it carries the time of that
    // moment, since Record sets the time.
    QMetaObject::invokeMethod(
        this, [this, severity, copy = std::string(text)]() mutable { Record(severity, std::move(copy)); },
        Qt::QueuedConnection);
    return;
  }
  Record(severity, std::string(text));
}

void TLog::Record(TSeverity severity, std::string text) {
  TLoggedEvent entry;
  entry.SetSeverity(severity);
  entry.SetTime(NowAsDateTime());
  entry.SetText(text);
  // Taken before the insertion, so the first entry has index 0.
  entry.SetIndex(Count());
  m_lastLogEntry = std::move(text);
  m_lastLogSeverity = severity;
  // The model must be told before and after the entries change, or attached views lose track of
  // their rows.
  if (m_model) m_model->BeginInsert();
  m_entries.push_front(std::move(entry));
  if (m_model) m_model->EndInsert();
  SaveCrashLog();
  if (m_listView && Filter.count(severity) != 0) {
    if (QTreeWidgetItem* item = ListItem(m_entries.front())) {
      m_listView->insertTopLevelItem(0, item);
      // Drops the oldest rows at the bottom: with LogSize 100 the 101st row pushes one out. Zero
      // or less means no limit. The entries themselves, and so the table model, are not shortened
      // here.
      while (LogSize > 0 && m_listView->topLevelItemCount() > LogSize)
        delete m_listView->takeTopLevelItem(m_listView->topLevelItemCount() - 1);
    }
  }
  if (OnLogEntryAdded) OnLogEntryAdded(this, m_lastLogSeverity, m_lastLogEntry);
  auto ordinal = static_cast<size_t>(severity);
  if (ordinal < m_recorded.size()) m_recorded[ordinal] = true;
}

void TLog::SetVTV(QTreeView* view) {
  // The previous view lets go of the model, which still belongs to the log.
  if (m_vtv && m_vtv != view) m_vtv->setModel(nullptr);
  m_vtv = view;
  if (view != nullptr) view->setModel(m_model);
}

void TLog::SetDateFormat(std::string format) {
  m_dateFormat = std::move(format);
  m_qtDateFormat = LogDateFormatToQt(m_dateFormat);
  // The model formats times when asked and merely needs a reset, whereas the tree widget holds
  // finished strings and has to be rebuilt.
  if (m_model) m_model->Reset();
  RebuildListView();
}

void TLog::SetListView(QTreeWidget* view) {
  m_listView = view;
  RebuildListView();
}

QTreeWidgetItem* TLog::ListItem(const TLoggedEvent& entry) const {
  // An entry without a time gets an empty cell here, not the dash that FormatTime returns.
  QString time = entry.Time() == 0 ? QString() : FormatTime(entry.Time());
  QString text = QString::fromStdString(entry.Text());
  QStringList columns;
  // The number of columns in the widget picks the layout; with any other number nothing is added.
  switch (m_listView->columnCount()) {
    case 3: columns = {time, QString::fromStdString(entry.SeverityName()), text}; break;
    case 2: columns = {time, text}; break;
    case 1: columns = {text}; break;
    default: return nullptr;
  }
  auto* item = new QTreeWidgetItem(columns);
  item->setData(0, Qt::UserRole, static_cast<int>(entry.Severity()));
  return item;
}

void TLog::RebuildListView() {
  if (!m_listView) return;
  m_listView->setUpdatesEnabled(false);
  m_listView->clear();
  for (const TLoggedEvent& entry : m_entries) {
    // Entries run from newest to oldest and the limit counts rows that passed the filter, so the
    // newest matching ones are kept.
    if (LogSize > 0 && m_listView->topLevelItemCount() >= LogSize) break;
    if (Filter.count(entry.Severity()) == 0) continue;
    if (QTreeWidgetItem* item = ListItem(entry)) m_listView->addTopLevelItem(item);
  }
  m_listView->setUpdatesEnabled(true);
}

QString TLog::FormatTime(TDateTime time) const {
  if (time == 0) return QStringLiteral("-");
  // The whole part counts days from 30 December 1899 and the fraction is the time of day: 2.25 is
  // 1 January 1900, 06:00.
  double days = std::floor(time);
  auto ms = static_cast<qint64>(std::llround((time - days) * 86400000.0));
  QDateTime when(QDate(1899, 12, 30).addDays(static_cast<qint64>(days)), QTime(0, 0));
  // Milliseconds that round up to a full day carry over into the next date.
  return when.addMSecs(ms).toString(m_qtDateFormat);
}

void TLog::CrashLogSaveFailed(const std::string& message) { AddError(message); }

void TLog::CrashLogWritten(const std::string& content) {
  if (!m_ownsSignalHandler) return;
  // Fills the buffer the handler is not using and then switches the pointer, so a signal during
  // the copy still finds the previous content complete.
  std::string& buffer = g_crash.buffers[g_crash.next];
  buffer = content;
  g_crash.snapshot = &buffer;
  g_crash.next ^= 1;
  std::string path = CrashLogFileName();
  // The handler is disarmed while the path changes, so it cannot open a half-copied name. A path
  // too long for the array leaves the old one in place.
  if (path.size() < sizeof g_crash.path && std::strcmp(path.c_str(), g_crash.path) != 0) {
    g_crash.armed = false;
    std::memcpy(g_crash.path, path.c_str(), path.size() + 1);
  }
  g_crash.armed = true;
}

void TLog::InstallFatalSignalHandler() {
  // One log at a time owns the handler; a call from another log has no effect until the owner is
  // destroyed.
  if (g_crash.owner != nullptr && g_crash.owner != this) return;
  g_crash.owner = this;
  m_ownsSignalHandler = true;
  std::string severity = SeverityName(TSeverity::EVT_ERROR);
  // Copied now, as the handler cannot build a string itself. A longer name is cut to 63
  // characters.
  std::snprintf(g_crash.severityName, sizeof g_crash.severityName, "%s", severity.c_str());
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  g_crash.utcOffsetSeconds = local.tm_gmtoff;

  stack_t stack{};
  stack.ss_sp = g_alternateStack;
  stack.ss_size = sizeof g_alternateStack;
  // An alternate stack applies to the calling thread alone, so a stack overflow is covered on the
  // thread that installs the handler.
  sigaltstack(&stack, nullptr);
  struct sigaction action {};
  action.sa_sigaction = FatalSignalHandler;
  // SA_RESETHAND restores the default action on entry, so raising the signal again in the handler
  // ends the process. SA_ONSTACK selects the alternate stack, and SA_SIGINFO supplies the fault
  // address.
  action.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int signal : kFatalSignals) sigaction(signal, &action, nullptr);

  // The handler writes nothing until CrashLogWritten has armed it, so the saving is started here
  // and does not wait for the next event.
  if (CrashLog()) SaveCrashLog();
}

void TLog::LogSystemInfo() {
  for (const std::string& line : SystemInfoLines()) AddInfo(line);
}

void TLog::LogException(const std::exception& error) {
  const char* mangled = typeid(error).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  // typeid sees the thrown class behind the base reference. If the name cannot be decoded, the raw
  // one is used. It is copied before the buffer is freed, and freeing null is harmless.
  std::string className = (status == 0 && demangled != nullptr) ? demangled : mangled;
  std::free(demangled);
  AddErrorFmt("Exception %s - %s", className, error.what());
}

void TLog::LogExceptionRecord(const TExceptionRecord& record) {
  for (const std::string& line : ExceptionRecordLines(record)) AddError(line);
}
