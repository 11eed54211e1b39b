#pragma once
// The original-files copier: copies the project's source files (or a folder's tree) into a destination
// folder on a thread of its own, reports progress to the main thread ten times a second, can be
// cancelled, and measures the size of a folder.

#include "Common/U_LogConsts.h"
#include "app/services/D_ShellServices.h"

#include <QObject>
#include <QTimer>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TBrowseTree;

// File attributes as the copier keeps them.
enum : uint32_t { FILE_ATTRIBUTE_READONLY = 0x01, FILE_ATTRIBUTE_DIRECTORY = 0x10, FILE_ATTRIBUTE_ARCHIVE = 0x20 };

// One file or folder to copy; owns its children.
class TFileEntry {
public:
  TFileEntry(TBrowseTree& tree, TFileEntry* parent) : m_tree(tree), m_parent(parent) {}

  TFileEntry* Parent() const { return m_parent; }
  bool IsFolder() const { return (Attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
  std::string SourcePath() const;
  std::string DestinationPath() const;
  const std::vector<std::unique_ptr<TFileEntry>>& Children() const { return m_children; }
  TFileEntry& AddChild();
  void ClearChildren() { m_children.clear(); }
  // Lists this entry's own folder: files, and folders whose name does not begin with ".".
  void ListFolder(bool recursive);

  uint32_t Attributes = 0;
  timespec AccessTime{};
  timespec WriteTime{};
  int64_t Size = 0;
  std::string SourceName;
  std::string DestinationName;
  bool AddedByPath = false;

private:
  TBrowseTree& m_tree;
  TFileEntry* m_parent;
  std::vector<std::unique_ptr<TFileEntry>> m_children;
};

class TBrowseTree : public QObject, public TLoggingObject, public IOriginalsCopier {
public:
  static constexpr size_t kBufferSize = 262144;

  explicit TBrowseTree(QObject* owner = nullptr);
  ~TBrowseTree() override;

  void Clear() override;
  // False while a scan runs; else the root becomes the folder and its content is listed.
  bool AddFolder(const std::string& folder, bool recursive) override;
  // Each file that can be opened becomes an entry named "<number> - <name>", numbered from 1 with as
  // many digits as the count of the list has; false when none was added.
  bool AddFiles(const std::vector<std::string>& files) override;
  // False when there is nothing to copy or a copy runs.
  bool StartCopy(const std::string& destination) override;
  // False when no copy runs or it is being stopped already; else stops it and, unless `noWait`,
  // waits for the copy thread to end.
  bool Stop(bool noWait = false) override;
  void SetLog(TLogEvent log) override { OnLog = std::move(log); }
  int64_t TotalBytes() const override { return m_totalBytes; }
  bool WriteFailed() const override { return m_writeFailed; }
  int64_t CopiedBytes() const { return m_copiedBytes.load(); }
  bool Copying() const { return m_copying; }
  bool Scanning() const { return m_scanning; }
  TFileEntry& Root() { return *m_root; }

  std::function<void()> OnScanStart;
  std::function<void()> OnScanEnd;

private:
  friend class TFileEntry;
  void CountFile(int64_t size) { m_totalBytes += size; }
  void CopyThread();
  bool CopyChildren(const TFileEntry& entry);
  bool CopyFile(const TFileEntry& entry);
  void ProgressTick();
  void CopyFinished();

  std::unique_ptr<TFileEntry> m_root;
  std::vector<char> m_buffer;
  QTimer m_progressTimer;
  bool m_copying = false;
  bool m_scanning = false;
  int64_t m_totalBytes = 0;
  std::atomic<int64_t> m_copiedBytes{0};
  std::atomic<const TFileEntry*> m_current{nullptr};
  std::atomic<bool> m_abort{false};
  std::atomic<bool> m_writeFailed{false};
  std::mutex m_doneLock;
  std::condition_variable m_doneSignal;
  bool m_done = true;
  std::thread m_thread;
};
