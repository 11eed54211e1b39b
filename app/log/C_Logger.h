#pragma once
// The event log of the main program: keeps every entry of the run, shows them in a tree view,
// rewrites a crash log after every entry, merges the run into the log file at the end and accepts
// entries from any thread (they are queued to the thread that created the log).

#include "Common/U_ExceptionRecord.h"
#include "Common/U_LogConsts.h"
#include "Common/U_LogFiles.h"

#include <QAbstractTableModel>
#include <QObject>
#include <QPointer>
#include <QTreeView>
#include <QTreeWidget>

#include <array>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>


class TLog;

// The tree display of the log: one row per entry, newest first; column 0 the time, column 1 the text.
class TLogModel : public QAbstractTableModel {
  Q_OBJECT
public:
  explicit TLogModel(TLog& log);
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

  void SetHeaders(std::vector<QString> captions, std::vector<QString> hints);
  // Background of a row by its entry's severity; no colour (the view's own) when it returns invalid.
  std::function<QVariant(TSeverity)> OnCellColour;

  void BeginInsert();
  void EndInsert();
  void Reset();

private:
  TLog& m_log;
  std::vector<QString> m_captions{"When", "Description"};
  std::vector<QString> m_hints;
};

class TLog : public QObject, public TLogFiles {
  Q_OBJECT
public:
  using TNotify = std::function<void(TLog& sender)>;

  using TSetup = TLogFiles::TSetup;

  explicit TLog(const TSetup& setup, QObject* owner = nullptr);
  TLog() : TLog(TSetup{}) {}
  ~TLog() override;

  // Recording (any thread).
  void AddInfo(std::string_view text) { AddEvent(this, TSeverity::EVT_INFO, text); }
  void AddWarning(std::string_view text) { AddEvent(this, TSeverity::EVT_WARNING, text); }
  void AddError(std::string_view text) { AddEvent(this, TSeverity::EVT_ERROR, text); }
  template <typename... A>
  void AddInfoFmt(std::string_view fmt, A&&... args) { AddEvent(this, TSeverity::EVT_INFO, Format(fmt, std::forward<A>(args)...)); }
  template <typename... A>
  void AddWarningFmt(std::string_view fmt, A&&... args) { AddEvent(this, TSeverity::EVT_WARNING, Format(fmt, std::forward<A>(args)...)); }
  template <typename... A>
  void AddErrorFmt(std::string_view fmt, A&&... args) { AddEvent(this, TSeverity::EVT_ERROR, Format(fmt, std::forward<A>(args)...)); }
  void AddCheckItem(std::string_view text, bool checked);
  void AddEvent(const void* sender, TSeverity severity, std::string_view text);
  // The log callback handed to every TLoggingObject.
  void AddEventFmt(const void* sender, TSeverity severity, std::string_view fmt, std::span<const TFormatArg> args);
  TLogEvent AsLogEvent();

  void LogSystemInfo();
  void LogException(const std::exception& error);
  void LogExceptionRecord(const TExceptionRecord& record);


  // Entries, 0 = newest.
  int Count() const { return static_cast<int>(m_entries.size()); }
  const TLoggedEvent& Entry(int index) const { return m_entries.at(static_cast<size_t>(index)); }

  // Published properties.
  const std::string& LastLogEntry() const { return m_lastLogEntry; }
  TSeverity LastLogSeverity() const { return m_lastLogSeverity; }
  // List display: 1, 2 or 3 columns (time, severity name, text); newest on top; only `Filter`'s
  // severities; at most `LogSize` items when that is above 0.
  QTreeWidget* ListView() const { return m_listView; }
  void SetListView(QTreeWidget* view);
  QTreeView* VTV() const { return m_vtv; }
  void SetVTV(QTreeView* view);
  TLogModel* Model() { return m_model; }
  const std::string& DateFormat() const { return m_dateFormat; }
  void SetDateFormat(std::string format);
  int32_t LogSize = 0;
  TSeveritySet Filter;
  TNotify OnCloseWithInfo, OnCloseWithError, OnCloseWithWarning, OnCloseWithCritical;
  TLogAddEvent OnLogEntryAdded;

  // The time column's text ("-" for a time of exactly 0).
  QString FormatTime(TDateTime time) const;

  // Writes this log's crash log (with a record of the fault first) when a fatal signal arrives.
  // One log per process can hold it; the log's destruction releases it.
  void InstallFatalSignalHandler();


private:
  void Record(TSeverity severity, std::string text);
  size_t EntryCount() const override { return m_entries.size(); }
  const TLoggedEvent& EntryAt(size_t index) const override { return m_entries[index]; }
  void CrashLogSaveFailed(const std::string& message) override;
  void CrashLogWritten(const std::string& content) override;
  QTreeWidgetItem* ListItem(const TLoggedEvent& entry) const;
  void RebuildListView();

  std::deque<TLoggedEvent> m_entries;
  std::array<bool, 4> m_recorded{};
  std::string m_lastLogEntry;
  TSeverity m_lastLogSeverity = TSeverity::EVT_INFO;
  QPointer<QTreeView> m_vtv;
  QPointer<QTreeWidget> m_listView;
  TLogModel* m_model = nullptr;
  std::string m_dateFormat = "hh:nn:ss";
  QString m_qtDateFormat;
  bool m_ownsSignalHandler = false;
  std::thread::id m_owner;
};

// Turns a date format of the log's own form ("hh:nn:ss", "yyyy-mm-dd hh:nn:ss.zzz") into Qt's.
QString LogDateFormatToQt(const std::string& format);
