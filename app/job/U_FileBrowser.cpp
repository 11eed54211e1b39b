/*
 * Builds a tree of source entries in memory and copies it into a destination folder on a worker
 * thread. AddFolder or AddFiles fills the root's children, StartCopy names the destination and
 * starts the thread, and an entry works out its paths by climbing to its parents. Byte count,
 * current entry, abort and write failure are atomics shared by both threads. The end is signalled
 * twice: m_done wakes a waiting Stop, and a queued CopyFinished call runs on the object's own
 * thread. The worker walks the tree without a lock, so the tree must not change during a copy.
 */
#include "app/job/U_FileBrowser.h"

#include "Common/U_Format.h"

#include <QMetaObject>

#include <cerrno>
#include <cmath>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The size test keeps the root folder: "/a//" becomes "/a", but "/" stays "/".
std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string FileNameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Attributes and times of a file or folder as the copier keeps them.
void TakeStat(TFileEntry& entry, const struct stat& info) {
  entry.Attributes = S_ISDIR(info.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
  // Judged by the owner's write bit alone; CopyFile later turns this flag into mode 0444 on the
  // copy.
  if ((info.st_mode & S_IWUSR) == 0) entry.Attributes |= FILE_ATTRIBUTE_READONLY;
  entry.AccessTime = info.st_atim;
  entry.WriteTime = info.st_mtim;
  entry.Size = S_ISDIR(info.st_mode) ? 0 : int64_t(info.st_size);
}

// A file descriptor closed at scope end.
class TFd {
public:
  explicit TFd(int fd) : m_fd(fd) {}
  ~TFd() { Close(); }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int Get() const { return m_fd; }
  bool Valid() const { return m_fd >= 0; }
  // Gives the descriptor away, so the destructor will not close it a second time. CopyFile needs
  // this to see the result of the close itself.
  int Release() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
  }
  void Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }

private:
  int m_fd;
};

// A write may take fewer bytes than asked, so the rest is offered again. A result of 0 with bytes
// left counts as failure, which keeps the loop from spinning.
bool WriteAll(int fd, const char* data, size_t count) {
  while (count > 0) {
    const ssize_t written = ::write(fd, data, count);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    count -= size_t(written);
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TFileEntry

std::string TFileEntry::SourcePath() const {
  // A file added by path holds its full path in SourceName, so the climb stops there although its
  // parent is the root.
  if (AddedByPath || m_parent == nullptr) return SourceName;
  return m_parent->SourcePath() + "/" + SourceName;
}

// Climbs to the root, whose DestinationName StartCopy sets: root "/out", folder "a" and file
// "b.txt" give "/out/a/b.txt".
std::string TFileEntry::DestinationPath() const {
  if (m_parent == nullptr) return DestinationName;
  return m_parent->DestinationPath() + "/" + DestinationName;
}

TFileEntry& TFileEntry::AddChild() {
  // The children are held by pointer, so the returned reference outlives later growth of the
  // vector.
  m_children.push_back(std::make_unique<TFileEntry>(m_tree, this));
  return *m_children.back();
}

void TFileEntry::ListFolder(bool recursive) {
  const std::string folder = SourcePath();
  DIR* listing = opendir(folder.c_str());
  if (listing == nullptr) return;
  // The names are collected and the listing closed before any recursion, so a deep tree does not
  // hold one open directory per level.
  std::vector<std::string> names;
  while (const dirent* item = readdir(listing)) {
    const std::string name = item->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(listing);
  for (const auto& name : names) {
    struct stat info {};
    // stat follows symbolic links: a link to a file is listed with its target's size and times,
    // and a dangling link is skipped.
    if (stat((folder + "/" + name).c_str(), &info) != 0) continue;
    const bool isFolder = S_ISDIR(info.st_mode);
    if (isFolder && name[0] == '.') continue;
    if (!isFolder && !S_ISREG(info.st_mode)) continue;
    TFileEntry& child = AddChild();
    TakeStat(child, info);
    child.SourceName = name;
    child.DestinationName = name;
    m_tree.CountFile(child.Size);
    if (isFolder && recursive) child.ListFolder(true);
  }
}

// ---------------------------------------------------------------------------------------------
// TBrowseTree

TBrowseTree::TBrowseTree(QObject* owner) : QObject(owner), m_root(std::make_unique<TFileEntry>(*this, nullptr)) {
  m_progressTimer.setInterval(100);
  connect(&m_progressTimer, &QTimer::timeout, this, [this] { ProgressTick(); });
}

TBrowseTree::~TBrowseTree() {
  // Stop returns false without waiting when no copy runs or one is already being stopped, so the
  // join below is still needed: destroying a joinable std::thread ends the program.
  Stop(false);
  if (m_thread.joinable()) m_thread.join();
}

void TBrowseTree::Clear() {
  m_root->ClearChildren();
  m_copiedBytes = 0;
  m_totalBytes = 0;
}

bool TBrowseTree::AddFolder(const std::string& folder, bool recursive) {
  // The scan runs on the calling thread; this refuses a nested call made from OnScanStart.
  if (m_scanning) return false;
  m_root->ClearChildren();
  m_root->SourceName = WithoutTrailingSlash(folder);
  m_scanning = true;
  if (OnScanStart) OnScanStart();
  m_root->ListFolder(recursive);
  m_scanning = false;
  if (OnScanEnd) OnScanEnd();
  return true;
}

bool TBrowseTree::AddFiles(const std::vector<std::string>& files) {
  if (files.empty()) return false;
  // 9 files give 1 digit, 10 give 2 and 120 give 3. The empty list is refused above because
  // log10(0) has no usable value.
  const int digits = int(std::log10(double(files.size()))) + 1;
  const std::string numbered = "%." + std::to_string(digits) + "d - %s";
  bool added = false;
  for (size_t i = 0; i < files.size(); ++i) {
    struct stat info {};
    if (stat(files[i].c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    TFileEntry& entry = m_root->AddChild();
    TakeStat(entry, info);
    entry.SourceName = files[i];
    entry.AddedByPath = true;
    // The number is the position in the list, so a skipped file leaves a gap in the numbering.
    entry.DestinationName = Format(numbered, int64_t(i + 1), FileNameOf(files[i]));
    m_totalBytes += entry.Size;
    added = true;
  }
  return added;
}

bool TBrowseTree::StartCopy(const std::string& destination) {
  if (m_root->Children().empty() || m_copying) return false;
  // Assigning to a std::thread that is still joinable would terminate the program.
  if (m_thread.joinable()) m_thread.join();
  m_buffer.assign(kBufferSize, 0);
  m_root->DestinationName = WithoutTrailingSlash(destination);
  m_current = nullptr;
  m_copying = true;
  m_abort = false;
  m_writeFailed = false;
  {
    std::lock_guard guard(m_doneLock);
    m_done = false;
  }
  if (OnStart) OnStart();
  m_thread = std::thread([this] { CopyThread(); });
  if (OnProgress) m_progressTimer.start();
  return true;
}

bool TBrowseTree::Stop(bool noWait) {
  // The exchange lets one caller through; a second one gets false at once and does not wait.
  if (!m_copying || m_abort.exchange(true)) return false;
  if (!noWait) {
    std::unique_lock lock(m_doneLock);
    // Waits for m_done and not for m_copying, which CopyFinished clears from the event loop; that
    // loop may be blocked by this very wait.
    m_doneSignal.wait(lock, [this] { return m_done; });
  }
  return true;
}

void TBrowseTree::CopyThread() {
  // An exception leaving a thread function would terminate the program, so it becomes a log line
  // and a write failure.
  try {
    std::error_code ignored;
    // An error here is not reported at once; creating a file in the absent folder fails later and
    // is logged there.
    std::filesystem::create_directories(m_root->DestinationPath(), ignored);
    CopyChildren(*m_root);
  } catch (const std::exception& error) {
    Log(TSeverity::EVT_ERROR, Format("COPY ORIGINAL: %s", error.what()));
    m_writeFailed = true;
  }
  {
    std::lock_guard guard(m_doneLock);
    m_done = true;
  }
  m_doneSignal.notify_all();
  QMetaObject::invokeMethod(this, [this] { CopyFinished(); }, Qt::QueuedConnection);
}

bool TBrowseTree::CopyChildren(const TFileEntry& entry) {
  bool ok = true;
  for (const auto& child : entry.Children()) {
    if (child->IsFolder()) {
      std::error_code ignored;
      std::filesystem::create_directories(child->DestinationPath(), ignored);
      // The call stands before "&& ok", so siblings are still copied after one has failed.
      ok = CopyChildren(*child) && ok;
    } else {
      ok = CopyFile(*child) && ok;
    }
  }
  return ok;
}

bool TBrowseTree::CopyFile(const TFileEntry& entry) {
  m_current = &entry;
  const std::string source = entry.SourcePath();
  const std::string destination = entry.DestinationPath();
  LogFmt(TSeverity::EVT_INFO, "Copying \"%s\" -> \"%s\"", TFormatArgs{source, destination});
  ::unlink(destination.c_str());
  TFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.Valid()) {
    // An unreadable source does not set m_writeFailed; that flag is kept for trouble on the
    // destination side and for exceptions.
    LogFmt(TSeverity::EVT_ERROR, "COPY ORIGINAL: Can't open File \"%s\"", TFormatArgs{source});
    return false;
  }
  TFd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!out.Valid()) {
    LogFmt(TSeverity::EVT_ERROR, "COPY ORIGINAL: Can't create destination File \"%s\"", TFormatArgs{destination});
    m_writeFailed = true;
    return false;
  }
  int64_t remaining = entry.Size;
  int64_t written = 0;
  bool failed = false;
  // The kernel copies a chunk without passing it through the buffer when it can; a chunk it refuses is
  // read and written through the buffer, which also tells a read error from a write error.
  bool inKernel = true;
  while (remaining > 0 && !m_abort) {
    // The chunk limit lets an abort and the byte count take effect within a file: 600000 bytes are
    // asked for as 262144, 262144 and 75712.
    const size_t chunk = size_t(std::min<int64_t>(remaining, int64_t(kBufferSize)));
    if (inKernel) {
      // With null offsets the call moves both descriptors' own positions, so the read and write
      // below can carry on where it stopped.
      const ssize_t copied = ::copy_file_range(in.Get(), nullptr, out.Get(), nullptr, chunk, 0);
      if (copied > 0) {
        written += copied;
        remaining -= copied;
        m_copiedBytes += copied;
        continue;
      }
      if (copied < 0 && errno == EINTR) continue;
      inKernel = false;
    }
    const ssize_t got = ::read(in.Get(), m_buffer.data(), chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      LogFmt(TSeverity::EVT_ERROR, "COPY ORIGINAL: Can't read File \"%s\"", TFormatArgs{source});
      failed = true;
      break;
    }
    // A file that shrank since it was listed ends early and stays incomplete.
    if (got == 0) break;
    if (!WriteAll(out.Get(), m_buffer.data(), size_t(got))) {
      LogFmt(TSeverity::EVT_ERROR, "COPY ORIGINAL: Can't write destination File \"%s\"", TFormatArgs{destination});
      failed = true;
      m_writeFailed = true;
      break;
    }
    written += got;
    remaining -= got;
    m_copiedBytes += got;
  }
  // An abort leaves `written` short, so the partial file is removed below without an error line.
  const bool complete = !failed && written == entry.Size;
  // The times are set after the last write, which would otherwise change the modification time
  // again.
  const timespec times[2] = {entry.AccessTime, entry.WriteTime};
  if (futimens(out.Get(), times) != 0)
    LogFmt(TSeverity::EVT_WARNING, "COPY ORIGINAL: Can't set file time to file \"%s\"", TFormatArgs{destination});
  in.Close();
  // Some file systems report a failed write only on close, so the result decides whether the copy
  // is kept.
  const bool closed = ::close(out.Release()) == 0;
  if (complete && !closed) {
    LogFmt(TSeverity::EVT_ERROR, "COPY ORIGINAL: Can't write destination File \"%s\"", TFormatArgs{destination});
    m_writeFailed = true;
  }
  if (!complete || !closed) {
    ::unlink(destination.c_str());
    return false;
  }
  if ((entry.Attributes & FILE_ATTRIBUTE_READONLY) != 0 && ::chmod(destination.c_str(), 0444) != 0)
    LogFmt(TSeverity::EVT_WARNING, "COPY ORIGINAL: Can't set file attributes to file \"%s\"", TFormatArgs{destination});
  return true;
}

void TBrowseTree::ProgressTick() {
  const TFileEntry* current = m_current.load();
  if (current == nullptr || !OnProgress) return;
  const int64_t copied = m_copiedBytes.load();
  // Scales to 0..65535: 50 of 200 bytes give 16383. The product is formed in 64 bits.
  const int position = m_totalBytes > 0 ? int(copied * 65535 / m_totalBytes) : 0;
  OnProgress(position, *current);
}

void TBrowseTree::CopyFinished() {
  if (m_thread.joinable()) m_thread.join();
  m_progressTimer.stop();
  if (OnDone) OnDone();
  // Cleared after OnDone, so a StartCopy called from that handler is refused.
  m_copying = false;
}
