/*
 * Presents a list of files as one byte stream. A segment owns the range that starts at its offset
 * and is as long as its capacity, and its file fills the beginning of that range. The cluster
 * builds the list, and a new segment takes its offset from the one before it, so capacities must
 * be settled in list order. A view holds the position and the index of the current segment, while
 * the open handles sit in the segments and are shared by whatever uses the cluster. The cluster
 * and its active view point at each other, and the one destroyed first clears the other's pointer.
 */
#include "Common/U_FileFog.h"

#include "Common/U_Format.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

// ---- TFileAtom ------------------------------------------------------------------------------------

TFileAtom::TFileAtom(const TFileAtom& other)
    : m_fileName(other.m_fileName), m_clusterOffset(other.m_clusterOffset), m_capacity(other.m_capacity),
      m_fileSize(other.m_fileSize) {}

// The unique_ptr in m_stream rules out a default copy, so the fields are copied by hand here and
// in the copy constructor. A new field has to be added to both.
TFileAtom& TFileAtom::operator=(const TFileAtom& other) {
  if (this != &other) {
    m_fileName = other.m_fileName;
    m_clusterOffset = other.m_clusterOffset;
    m_capacity = other.m_capacity;
    m_fileSize = other.m_fileSize;
  }
  return *this;
}

void TFileAtom::SetFileSize(int64_t size) {
  m_fileSize = size;
  // The capacity can only grow here and later segments keep their offsets, so a size above the
  // capacity must be set before the next segment is appended.
  m_capacity = std::max(m_capacity, size);
  if (m_stream) m_stream->SetSize(size);
}

bool TFileAtom::OpenForRead() {
  CloseStream();
  int fd = WideOpenFile(m_fileName, kModeOpenRead | kModeShareDenyNone);
  if (fd < 0) return false;
  m_stream = std::make_unique<THandleStream>(fd, m_fileName);
  // The offsets stay as they were. If a segment of capacity 100 holds 30 bytes, positions 30 to 99
  // belong to no segment while reading, and Read stops at that gap.
  m_capacity = m_fileSize;
  if (m_stream->Size() != m_fileSize) {
    CloseStream();
    return false;
  }
  return true;
}

bool TFileAtom::OpenForWrite() {
  CloseStream();
  if (!WideFileExists(m_fileName)) {
    std::string folder = WideExtractFilePath(m_fileName, false);
    std::error_code ec;
    if (!folder.empty()) std::filesystem::create_directories(folder, ec);
    int fd = WideCreateFile(m_fileName, kAccessRead | kAccessWrite, 0, TCreateDisposition::OpenAlways);
    if (fd < 0) return false;
    m_stream = std::make_unique<THandleStream>(fd, m_fileName);
    return true;
  }
  int fd = WideOpenFile(m_fileName, kModeOpenReadWrite | kModeShareDenyWrite);
  if (fd < 0) return false;
  m_stream = std::make_unique<THandleStream>(fd, m_fileName);
  return true;
}

void TFileAtom::CloseStream() { m_stream.reset(); }

// ---- TFileCluster ---------------------------------------------------------------------------------

TFileCluster::~TFileCluster() {
  // A view still open loses its cluster instead of reading freed segments.
  if (m_activeStream) m_activeStream->m_cluster = nullptr;
}

TFileCluster::TFileCluster(const TFileCluster& other) { *this = other; }

// The copies are new atoms without open files, and m_activeStream is left out because an open view
// belongs to the original.
TFileCluster& TFileCluster::operator=(const TFileCluster& other) {
  if (this == &other) return *this;
  m_atoms.clear();
  for (const auto& atom : other.m_atoms) m_atoms.push_back(std::make_unique<TFileAtom>(*atom));
  m_path = other.m_path;
  return *this;
}

// The offset is fixed at this moment from the previous segment. If that one starts at 0 and holds
// 30 bytes, the new segment starts at 100 when the previous capacity is 100, but at 30 when it was
// added with -1.
TFileAtom& TFileCluster::AddFile(const std::string& name, int64_t capacity) {
  auto atom = std::make_unique<TFileAtom>();
  atom->SetFileName(name);
  if (!m_atoms.empty()) atom->SetCluster_offset(m_atoms.back()->Cluster_offset() + m_atoms.back()->Capacity());
  const int64_t size = WideFileSize(name);
  atom->SetFileSize(size);
  atom->SetCapacity(std::max(capacity, size));
  m_atoms.push_back(std::move(atom));
  return *m_atoms.back();
}

// The recorded offset is only compared, since AddFile has already placed the segment: after a
// segment at 100 with capacity 50, only 150 is accepted. SetFileSize comes last so that a refusal
// changes nothing.
bool TFileCluster::RestoreLastSegment(int64_t fileSize, int64_t offset, std::string& why) {
  if (m_atoms.empty()) return false;
  TFileAtom& atom = *m_atoms.back();
  const TFileAtom* previous = m_atoms.size() > 1 ? m_atoms[m_atoms.size() - 2].get() : nullptr;
  const int64_t expected = previous ? previous->Cluster_offset() + previous->Capacity() : 0;
  const int64_t start = offset >= 0 ? offset : atom.Cluster_offset();
  const int64_t capacity = std::max(atom.Capacity(), fileSize);
  int64_t end = 0;
  if (start != expected) {
    why = Format("its offset %d is not %d, where the previous segment ends", start, expected);
    return false;
  }
  // AddFile and the views add offset and capacity without testing for overflow, so the sum has to
  // be proved here.
  if (__builtin_add_overflow(start, capacity, &end)) {
    why = Format("its size %d at offset %d ends beyond the largest file position", capacity, start);
    return false;
  }
  if (fileSize >= 0) atom.SetFileSize(fileSize);
  return true;
}

void TFileCluster::Clear() { m_atoms.clear(); }

void TFileCluster::OpenInput(const std::string& name) {
  Clear();
  std::string ext = WideExtractFileExt(name, true);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
  if (ext == "vob")
    CollectVobSet(name);
  else
    CollectNumberedParts(name);
}

void TFileCluster::CollectNumberedParts(const std::string& name) {
  AddFile(name, -1);
  bool more = false;
  for (int k = 1; k < 999; ++k) {
    std::string part = Format("%s.%.3d", name, k);
    if (!WideFileExists(part)) break;
    AddFile(part, -1);
    more = true;
  }
  if (more) return;

  // film.1.avi: look for film.2.avi, film.3.avi, ... with at least as many digits.
  const std::string folder = WideExtractFilePath(name, true);
  const std::string file = WideExtractFileName(name);
  const size_t dot = file.rfind('.');
  const std::string stem = dot == std::string::npos ? file : file.substr(0, dot);
  const std::string ext = dot == std::string::npos ? std::string() : file.substr(dot);
  size_t digits = 0;
  while (digits < stem.size() && std::isdigit(static_cast<unsigned char>(stem[stem.size() - 1 - digits]))) ++digits;
  const size_t start = stem.size() - digits;
  // Digits without a dot before them, as in film1.avi, or a stem of digits alone do not count as a
  // part number. The limit of 18 digits keeps the value within int64_t, so stoll cannot throw.
  if (digits == 0 || digits > 18 || start == 0 || stem[start - 1] != '.') return;
  const std::string prefix = folder + stem.substr(0, start);  // keeps the dot
  int64_t n = std::stoll(stem.substr(start));
  for (;;) {
    // The digit count is a minimum width: film.09.avi and film.9.avi are both followed by
    // film.10.avi.
    std::string part = prefix + Format("%.*d", static_cast<int>(digits), ++n) + ext;
    if (!WideFileExists(part)) break;
    AddFile(part, -1);
  }
}

void TFileCluster::CollectVobSet(const std::string& name) {
  const std::string file = WideExtractFileName(name);
  // The part number is the file name's 8th character, as in VTS_01_1.VOB.
  if (file.size() < 8 || file[7] < '1' || file[7] > '9') {
    AddFile(name, -1);
    return;
  }
  // The digit is replaced inside the full name, so the folder stays in front. Collecting starts at
  // the part that was named: VTS_01_3.VOB gives parts 3, 4 and so on, without 1 and 2.
  const size_t index = name.size() - file.size() + 7;
  std::string part = name;
  for (char k = file[7]; k <= '9'; ++k) {
    part[index] = k;
    if (!WideFileExists(part)) break;
    AddFile(part, -1);
  }
}

void TFileCluster::SetupDvdOutput(int titleSet, bool menu, int64_t partCapacity) {
  Clear();
  const std::string path = GetPath();
  if (menu) {
    AddFile(path + "VIDEO_TS.VOB", partCapacity);
    return;
  }
  for (int part = 1; part <= 9; ++part) AddFile(path + Format("VTS_%.2d_%d.VOB", titleSet, part), partCapacity);
}

bool TFileCluster::DeleteFiles() {
  bool all = true;
  for (auto& atom : m_atoms) {
    // Closing comes first because SetFileSize would otherwise resize the open file. The capacity
    // is kept, so the segments hold their places in the stream.
    atom->CloseStream();
    if (!WideDeleteFile(atom->FileName())) all = false;
    atom->SetFileSize(0);
  }
  return all;
}

bool TFileCluster::CheckUnchanged(std::string& changedName) const {
  for (const auto& atom : m_atoms) {
    if (WideFileSize(atom->FileName()) != atom->FileSize()) {
      changedName = atom->FileName();
      return false;
    }
  }
  changedName.clear();
  return true;
}

int64_t TFileCluster::TotalSize() const {
  int64_t total = 0;
  for (const auto& atom : m_atoms) total += atom->FileSize();
  return total;
}

std::string TFileCluster::GetPath() const {
  if (!m_path.empty() || m_atoms.empty()) return m_path;
  return WideIncludeTrailingBackslash(WideExtractFilePath(m_atoms.front()->FileName(), false));
}

void TFileCluster::SetPath(const std::string& path) {
  std::string p = path;
  while (!p.empty() && p.back() == '/') p.pop_back();
  // A path of "/" loses its slash in the loop and gets it back here, and "out//" becomes "out/".
  // An empty path stays empty, which makes GetPath fall back to the first segment's folder.
  m_path = path.empty() ? std::string() : p + '/';
}

std::unique_ptr<TFileClusterReadOnlyStream> TFileCluster::OpenReadStream() {
  return std::make_unique<TFileClusterReadOnlyStream>(*this);
}

std::unique_ptr<TFileClusterRWStream> TFileCluster::OpenWriteStream() {
  return std::make_unique<TFileClusterRWStream>(*this);
}

// ---- TFileClusterReadOnlyStream -------------------------------------------------------------------

TFileClusterReadOnlyStream::TFileClusterReadOnlyStream(TFileCluster& cluster, TNoOpen) : m_cluster(&cluster) {}

TFileClusterReadOnlyStream::TFileClusterReadOnlyStream(TFileCluster& cluster) : m_cluster(&cluster) {
  for (int i = 0; i < cluster.Count(); ++i) {
    TFileAtom& atom = cluster.GetAtom(i);
    if (!atom.OpenForRead()) {
      // The destructor does not run when a constructor throws, so the files opened so far are
      // closed here. Otherwise their handles would stay open in the segments.
      CloseAll();
      throw EOrvStreamError(Format("File \"%s\" missing or modified", atom.FileName()));
    }
    m_size += atom.FileSize();
  }
  m_cluster->m_activeStream = this;
}

TFileClusterReadOnlyStream::~TFileClusterReadOnlyStream() {
  // Without a cluster the segments and their streams are already gone, so there is nothing to
  // close.
  if (!m_cluster) return;
  CloseAll();
  if (m_cluster->m_activeStream == this) m_cluster->m_activeStream = nullptr;
}

void TFileClusterReadOnlyStream::CloseAll() {
  for (int i = 0; i < m_cluster->Count(); ++i) m_cluster->GetAtom(i).CloseStream();
}

// The constructor opened every file, so a missing stream means it was closed since, and Read stops
// instead of reopening it.
bool TFileClusterReadOnlyStream::EnsureOpen(TFileAtom& atom) { return atom.Stream() != nullptr; }

// Over two full segments of 100 bytes, reading 30 bytes at position 90 takes 10 from the first and
// 20 from the second. The result is short at the end, at a gap or when a file gives less than
// asked.
int64_t TFileClusterReadOnlyStream::Read(void* buffer, int64_t count) {
  if (!m_cluster || m_cluster->Count() == 0 || m_position < 0) return 0;
  auto* out = static_cast<char*>(buffer);
  int64_t result = 0;
  while (count > 0) {
    TFileAtom& atom = m_cluster->GetAtom(m_current);
    if (m_position < atom.Cluster_offset()) break;  // past a segment written short of its capacity
    const int64_t n = std::min(count, atom.Cluster_offset() + atom.FileSize() - m_position);
    if (n > 0) {
      if (!EnsureOpen(atom)) break;
      const int64_t got = atom.Stream()->Read(out, n);
      result += got;
      m_position += got;
      out += got;
      count -= got;
      if (got < n) break;  // the file is shorter than recorded: nothing follows it
    }
    if (count <= 0 || m_current + 1 >= m_cluster->Count()) break;
    ++m_current;
    TFileAtom& next = m_cluster->GetAtom(m_current);
    // The handle may still stand where earlier access left it. A segment without a handle gets its
    // position from the write view's EnsureOpen.
    if (next.Stream()) next.Stream()->Seek(0, TSeekOrigin::Begin);
  }
  return result;
}

int64_t TFileClusterReadOnlyStream::Write(const void*, int64_t) { return 0; }

void TFileClusterReadOnlyStream::SetSize(int64_t) {}

int64_t TFileClusterReadOnlyStream::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t position = m_position;
  switch (origin) {
    case TSeekOrigin::Begin: position = offset; break;
    case TSeekOrigin::Current:
      if (offset == 0) return m_position;
      position += offset;
      break;
    case TSeekOrigin::End: position = m_size + offset; break;
  }
  if (position < 0) throw EOrvStreamError("Invalid stream position");
  m_position = position;
  if (!m_cluster) return m_position;
  for (int i = 0; i < m_cluster->Count(); ++i) {
    m_current = i;
    TFileAtom& atom = m_cluster->GetAtom(i);
    // The test uses the capacity, not the size, so position 60 in a segment of 100 holding 30
    // bytes still selects it for writing. When no segment matches, the last one stays current and
    // Read returns 0.
    if (atom.Cluster_offset() <= position && position < atom.Cluster_offset() + atom.Capacity()) {
      if (atom.Stream())
        m_position = atom.Stream()->Seek(position - atom.Cluster_offset(), TSeekOrigin::Begin) + atom.Cluster_offset();
      break;
    }
  }
  return m_position;
}

// ---- TFileClusterRWStream -------------------------------------------------------------------------

TFileClusterRWStream::TFileClusterRWStream(TFileCluster& cluster)
    : TFileClusterReadOnlyStream(cluster, TNoOpen{}) {
  // The base is built without opening files because OpenForRead would refuse a missing file and
  // cut each capacity to the present size, leaving no room to write. Segments after the first are
  // opened by EnsureOpen when needed.
  m_size = cluster.TotalSize();
  if (cluster.Count() > 0) cluster.GetAtom(0).OpenForWrite();
  m_cluster->m_activeStream = this;
  Seek(0, TSeekOrigin::End);
}

bool TFileClusterRWStream::EnsureOpen(TFileAtom& atom) {
  if (atom.Stream()) return true;
  if (!atom.OpenForWrite()) return false;
  // Seek cannot move a handle that does not exist yet, so the new one is placed here: view
  // position 130 in a segment at offset 100 is byte 30 of its file. The lower bound of 0 serves
  // SetSize, which can open segments lying after the position.
  atom.Stream()->Seek(std::max<int64_t>(0, m_position - atom.Cluster_offset()), TSeekOrigin::Begin);
  return true;
}

int64_t TFileClusterRWStream::Write(const void* buffer, int64_t count) {
  if (!m_cluster || m_cluster->Count() == 0) return 0;
  const auto* in = static_cast<const char*>(buffer);
  int64_t result = 0;
  while (count > 0) {
    TFileAtom& atom = m_cluster->GetAtom(m_current);
    // At a full segment n is 0, so the loop moves on without opening anything. The next file is
    // created only when bytes remain for it.
    const int64_t n = std::min(count, atom.Cluster_offset() + atom.Capacity() - m_position);
    if (n > 0) {
      if (!EnsureOpen(atom)) throw EOrvFileCreateError(Format("Cannot create file %s", atom.FileName()));
      const int64_t written = atom.Stream()->Write(in, n);
      result += written;
      m_position += written;
      in += written;
      count -= written;
      // SetFileSize would resize the open file, which already holds these bytes. The maximum keeps
      // overwriting in the middle from lowering the recorded size.
      atom.RecordSize(std::max(atom.FileSize(), m_position - atom.Cluster_offset()));
      m_size = std::max(m_size, atom.Cluster_offset() + atom.FileSize());
    }
    if (count <= 0 || m_current + 1 >= m_cluster->Count()) break;
    ++m_current;
    TFileAtom& next = m_cluster->GetAtom(m_current);
    if (next.Stream()) next.Stream()->Seek(0, TSeekOrigin::Begin);
  }
  return result;
}

void TFileClusterRWStream::SetSize(int64_t newSize) {
  if (!m_cluster) return;
  int64_t position = 0;
  for (int i = 0; i < m_cluster->Count(); ++i) {
    TFileAtom& atom = m_cluster->GetAtom(i);
    // With two segments of 100, a new size of 130 gives parts of 100 and 30, and 250 gives 100 and
    // 100, so the stream ends at 200. For 60 the second part is -40, and offset plus part still
    // yields the right end, 60.
    const int64_t part = std::min(newSize - atom.Cluster_offset(), atom.Capacity());
    if (part > 0) {
      if (!EnsureOpen(atom)) throw EOrvFileCreateError(Format("Cannot create file %s", atom.FileName()));
      atom.Stream()->SetSize(part);
      atom.RecordSize(part);
    } else if (atom.Stream()) {
      atom.Stream()->SetSize(0);
      atom.RecordSize(0);
    }
    position = atom.Cluster_offset() + part;
  }
  m_size = std::max<int64_t>(position, 0);
  Seek(m_size, TSeekOrigin::Begin);
}
