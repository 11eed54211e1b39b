#pragma once
// An ordered list of files read or written as one byte stream: a source film split into numbered
// parts, a title set's VOB set, or the VOB parts a conversion writes.

#include "Common/U_SpannedFileStream.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Bytes per output VOB part: 524,272 sectors of 2048 bytes.
constexpr int64_t kDvdPartCapacity = 0x3FFF8000;

// One segment file of a cluster.
class TFileAtom {
public:
  TFileAtom() = default;
  // Copies name, offset, capacity and size, never the open file.
  TFileAtom(const TFileAtom& other);
  TFileAtom& operator=(const TFileAtom& other);

  const std::string& FileName() const { return m_fileName; }
  void SetFileName(std::string name) { m_fileName = std::move(name); }
  int64_t Cluster_offset() const { return m_clusterOffset; }
  void SetCluster_offset(int64_t offset) { m_clusterOffset = offset; }
  int64_t Capacity() const { return m_capacity; }
  void SetCapacity(int64_t capacity) { m_capacity = capacity; }
  int64_t FileSize() const { return m_fileSize; }
  // Raises the capacity to at least the size and, when the file is open, resizes it.
  void SetFileSize(int64_t size);

  THandleStream* Stream() const { return m_stream.get(); }
  // Opens the file for reading; true when its size is the recorded one (the capacity becomes that
  // size). A missing or changed file gives false and leaves nothing open.
  bool OpenForRead();
  // Opens the file for reading and writing, creating it (and its folders) empty when missing.
  bool OpenForWrite();
  void CloseStream();

private:
  friend class TFileClusterRWStream;
  // The size the view's writes reached; the file already holds the bytes.
  void RecordSize(int64_t size) {
    m_fileSize = size;
    m_capacity = std::max(m_capacity, size);
  }

  std::string m_fileName;
  int64_t m_clusterOffset = 0;
  int64_t m_capacity = 0;
  int64_t m_fileSize = 0;
  std::unique_ptr<THandleStream> m_stream;
};

class TFileClusterReadOnlyStream;
class TFileClusterRWStream;

class TFileCluster {
public:
  TFileCluster() = default;
  ~TFileCluster();
  // Copies the segment list and the path (the segments' files stay with the original).
  TFileCluster(const TFileCluster& other);
  TFileCluster& operator=(const TFileCluster& other);

  // Appends a segment after the last one; its size is the file's present size (0 when missing), its
  // capacity the larger of `capacity` and that size (so -1 means exactly the present size).
  TFileAtom& AddFile(const std::string& name, int64_t capacity);
  // Gives the last segment the size and offset a project file recorded (a negative size or offset
  // is not recorded). Refused, with `why` set and nothing changed, when the offset is not the
  // previous segment's offset plus its capacity (0 for the first) or the segment would end beyond
  // the largest 64-bit position.
  bool RestoreLastSegment(int64_t fileSize, int64_t offset, std::string& why);
  void Clear();
  int Count() const { return static_cast<int>(m_atoms.size()); }
  TFileAtom& GetAtom(int index) { return *m_atoms.at(static_cast<size_t>(index)); }
  const TFileAtom& GetAtom(int index) const { return *m_atoms.at(static_cast<size_t>(index)); }

  // Clears the list and collects a source file's segments: a VOB set for ".vob" names, else the
  // numbered parts.
  void OpenInput(const std::string& name);
  // Adds name, then name.001, name.002, ... (up to .998) while they exist; when there are none, the
  // following numbers of a name like film.1.avi (film.2.avi, film.3.avi, ...).
  void CollectNumberedParts(const std::string& name);
  // Adds VTS_nn_k.VOB and the following parts up to 9 while they exist.
  void CollectVobSet(const std::string& name);
  // Clears the list and adds the output parts in Path: "VIDEO_TS.VOB" for the menu, else the nine
  // parts "VTS_%.2d_%d.VOB". The part capacity is always kDvdPartCapacity outside tests.
  void SetupDvdOutput(int titleSet, bool menu, int64_t partCapacity = kDvdPartCapacity);

  // Deletes every segment file and sets every size to 0; true only when every file was deleted.
  bool DeleteFiles();
  // False with the first segment whose file no longer has its recorded size.
  bool CheckUnchanged(std::string& changedName) const;
  int64_t TotalSize() const;

  // Path, or when it is empty the folder of the first segment, with one trailing "/".
  std::string GetPath() const;
  void SetPath(const std::string& path);

  // The views; one view at a time. The view keeps a reference to the cluster, which must outlive it.
  // Opening a read view over a missing or changed segment raises EOrvStreamError
  // ("File "%s" missing or modified").
  std::unique_ptr<TFileClusterReadOnlyStream> OpenReadStream();
  std::unique_ptr<TFileClusterRWStream> OpenWriteStream();
  // The view most recently opened and still alive, or nullptr.
  TFileClusterReadOnlyStream* ActiveStream() const { return m_activeStream; }

private:
  friend class TFileClusterReadOnlyStream;
  friend class TFileClusterRWStream;
  std::vector<std::unique_ptr<TFileAtom>> m_atoms;
  std::string m_path;
  TFileClusterReadOnlyStream* m_activeStream = nullptr;
};

// The segments' bytes one after the other, for reading.
class TFileClusterReadOnlyStream : public TOrvStream {
public:
  explicit TFileClusterReadOnlyStream(TFileCluster& cluster);
  ~TFileClusterReadOnlyStream() override;
  TFileClusterReadOnlyStream(const TFileClusterReadOnlyStream&) = delete;
  TFileClusterReadOnlyStream& operator=(const TFileClusterReadOnlyStream&) = delete;

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;  // writes nothing: 0
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override { return m_size; }
  void SetSize(int64_t newSize) override;  // does nothing

protected:
  struct TNoOpen {};
  TFileClusterReadOnlyStream(TFileCluster& cluster, TNoOpen);
  // Opens the segment's file when a view reaches it without one; false when that fails.
  virtual bool EnsureOpen(TFileAtom& atom);
  void CloseAll();

  friend class TFileCluster;
  TFileCluster* m_cluster;
  int m_current = 0;
  int64_t m_size = 0;
  int64_t m_position = 0;
};

// The segments for reading and writing: writing fills each segment to its capacity and goes on in
// the next, creating its file when the first byte reaches it.
class TFileClusterRWStream : public TFileClusterReadOnlyStream {
public:
  // Creates segment 0 when missing and starts at the end of what the segments hold.
  explicit TFileClusterRWStream(TFileCluster& cluster);

  // Bytes written: short when the last segment is full (the caller must check it). A segment file
  // that cannot be created raises EOrvFileCreateError ("Cannot create file %s") and is not written.
  int64_t Write(const void* buffer, int64_t count) override;
  // Gives the segment files exactly the bytes of the new size (creating them as needed) and records
  // their sizes; the position moves to the new end.
  void SetSize(int64_t newSize) override;

protected:
  bool EnsureOpen(TFileAtom& atom) override;
};
