#pragma once
// The image tree: a folder on disk scanned into directory and file nodes, named for ISO 9660, Joliet
// and UDF, laid out into the sector map of a disc image. The layout writes everything but the file
// contents (the system area) into a memory stream; TImageStream serves the image from there and from
// the files.

#include "Common/U_LogConsts.h"
#include "engine/image/U_MemoryStream.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class TDirEntry;
class TImageTree;

// Options that shape the directory records of both name spaces.
struct TRecordOptions {
  bool systemUse = false;
  bool versionSuffix = false;
};

class TBaseEntry {
public:
  explicit TBaseEntry(bool directory) : m_directory(directory) {}
  virtual ~TBaseEntry() = default;
  TBaseEntry(const TBaseEntry&) = delete;
  TBaseEntry& operator=(const TBaseEntry&) = delete;

  bool IsDirectory() const { return m_directory; }

  // Length of one ISO 9660 or Joliet directory record of this node.
  virtual uint32_t RecordLength(bool joliet, const TRecordOptions& options) const = 0;
  // Number of records: files of 4 GiB or more take one per extent.
  virtual uint32_t RecordCount() const { return 1; }
  // Appends the node's records, each starting a new sector when it would not fit in the current one.
  virtual void WriteRecord(std::vector<uint8_t>& stream, bool joliet, const TRecordOptions& options) const = 0;

  // Identifier bytes of the node's records.
  std::vector<uint8_t> RecordIdentifier(bool joliet, const TRecordOptions& options) const;

  QString longName;     // as found on disk (invalid UTF-8 as "_")
  std::string isoName;  // ISO 9660 identifier without version, UTF-8, unique in its directory
  QString jolietName;   // Joliet identifier without version, unique in its directory
  QString udfName;      // UDF identifier, unique in its directory
  TDirEntry* parent = nullptr;
  uint32_t attributes = 0;
  TDateTime modificationDate = 0, accessDate = 0, creationDate = 0;  // UTC
  int16_t timeZoneOffset = 0;  // the machine's bias at scan time, minutes (UTC = local + offset)
  uint32_t udfFileEntrySector = 0;

  static constexpr uint32_t AttrHidden = 0x02;
  static constexpr uint32_t AttrSystem = 0x04;

protected:
  std::vector<uint8_t> RecordDateBytes() const;
  uint8_t HiddenFlag() const;

private:
  bool m_directory;
};

class TFileEntry : public TBaseEntry {
public:
  TFileEntry() : TBaseEntry(false) {}
  ~TFileEntry() override;

  uint32_t RecordLength(bool joliet, const TRecordOptions& options) const override;
  uint32_t RecordCount() const override;
  void WriteRecord(std::vector<uint8_t>& stream, bool joliet, const TRecordOptions& options) const override;

  // Sets the DVD-Video order key from the ISO name and the directory (0 outside VIDEO_TS).
  void SetDvdVideoOrder();
  // Makes the node read another file; adjusts the tree's totals. Returns true.
  bool SetSourceFile(const std::string& path, bool deleteOnFree);
  // True when both files have the same size and bytes.
  static bool SameContent(const TFileEntry* a, const TFileEntry* b);

  uint64_t Sectors() const { return (size + 2047) / 2048; }

  int32_t dvdVideoOrder = 0;
  std::string sourcePath;
  uint64_t size = 0;
  uint32_t creationNumber = 0;
  uint32_t firstSector = 0;
  uint64_t laidOutSectors = 0;  // sectors the layout gave the file (kept when its source is replaced)
  bool removableDrive = false;
  bool networkDrive = false;
  bool deleteSourceOnFree = false;
  TImageTree* tree = nullptr;
};

class TDirEntry : public TBaseEntry {
public:
  TDirEntry() : TBaseEntry(true) {}

  uint32_t RecordLength(bool joliet, const TRecordOptions& options) const override;
  void WriteRecord(std::vector<uint8_t>& stream, bool joliet, const TRecordOptions& options) const override;

  // Adds an empty subdirectory dated now.
  TDirEntry* AddDirectory(const QString& name);
  TDirEntry* FindSubdirectory(const QString& name) const;  // without regard to case
  int Depth() const;

  std::vector<std::unique_ptr<TDirEntry>> subdirectories;
  std::vector<std::unique_ptr<TFileEntry>> files;
  uint32_t pathTableNumber = 0;
  uint32_t isoExtentSector = 0, isoExtentLength = 0;
  uint32_t jolietExtentSector = 0, jolietExtentLength = 0;
  uint32_t udfIdentifierBytes = 0;
  std::vector<TBaseEntry*> isoOrder, jolietOrder;  // children in record order
};

// Where the layout put everything (absolute sectors).
struct TImageLayout {
  uint32_t primaryDescriptor = 0, supplementaryDescriptor = 0, terminator = 0, recognitionSequence = 0;
  uint32_t isoPathTableL = 0, isoPathTableM = 0, isoPathTableSectors = 0, isoPathTableBytes = 0;
  uint32_t jolietPathTableL = 0, jolietPathTableM = 0, jolietPathTableSectors = 0, jolietPathTableBytes = 0;
  uint32_t partitionStart = 0;  // P
  uint32_t partitionEnd = 0;    // E
  uint32_t firstFileSector = 0; // D
  uint32_t fileEnd = 0;         // X
  uint32_t volumeSpaceSize = 0;
  uint32_t closingSectors = 0;  // C
  uint32_t closingOffset = 0;   // O: sectors of the system area before the closing area
  uint64_t imageSectors = 0;
};

// Progress kinds of TImageTree::OnProgress.
enum TTreeProgress : int {
  TP_SCAN_BEGIN = 1,
  TP_DIRECTORY = 2,
  TP_FILE = 3,
  TP_SCAN_END = 4,
  TP_LAYOUT_WRITING = 6,
  TP_LAYOUT_DONE = 7,
  TP_DATA = 8,
};

// Kinds of the file-problem query.
enum TFileProblem : int { FP_CANNOT_OPEN = 1, FP_GROWN = 2, FP_SHRUNK = 3 };

class TImageTree : public TLoggingObject {
public:
  TImageTree();
  ~TImageTree();

  void Clear();
  void SetRootName(const std::string& path);  // the image root below the disc root
  void SetSourcePath(const std::string& path);
  void SetIncludeHidden(bool include);
  void SetIncludeSystem(bool include);
  void Scan();

  TFileEntry* FindEntry(const QString& name) const;
  uint32_t FileCount() const;
  uint32_t FolderCount() const;

  void SetVolumeLabel(const QString& label) { volumeLabel = label; }
  // Lays the image out and writes its system area into `stream` (emptied first). False on failure,
  // which is logged.
  bool Layout(TMemoryStream& stream);

  TDirEntry& Root() { return *m_root; }
  const TDirEntry& Root() const { return *m_root; }
  const TImageLayout& LayoutResult() const { return m_layout; }
  uint64_t ImageSectors() const { return m_layout.imageSectors; }
  uint64_t TotalFileBytes() const { return m_totalFileBytes; }
  uint64_t TotalFileSectors() const { return m_totalFileSectors; }
  bool Scanning() const { return m_scanning; }
  // Every file in the order of its data on the image.
  std::vector<TFileEntry*> FilesInDataOrder() const;
  // Asks the file-problem query; without one, a grown file goes on and the others stop.
  bool FileProblemGoOn(TFileProblem kind, const std::string& path) const;
  void AdjustTotals(int64_t bytes, int64_t sectors);

  QString volumeLabel;
  QString systemId, publisherId, dataPreparerId, applicationId;
  TDateTime creationDate = 0, modificationDate = 0;  // UTC
  TDateTime expirationDate = 0, effectiveDate = 0;
  bool iso9660 = true;
  bool udf = false;
  bool joliet = false;
  bool systemUseField = false;
  bool versionSuffix = false;
  bool fsdTerminator = true;
  uint32_t firstSector = 0;
  // Minutes from local time to UTC, taken from the machine when the tree is created.
  int32_t timeZoneBias = 0;
  bool removableDrive = false;
  bool networkDrive = false;
  uint32_t directoryCounter = 1;
  uint32_t fileCounter = 1;

  std::function<void(int64_t value, int kind)> OnProgress;
  // Returns true to go on with the file (see FileProblemGoOn).
  std::function<bool(TFileProblem kind, const std::string& path)> OnFileProblem;
  // The clock of the layout (dates set to now); tests fix it.
  std::function<TDateTime()> Now;

private:
  void ScanFolder(TDirEntry& target, const std::string& folder, std::vector<std::pair<uint64_t, uint64_t>>& ancestors);
  void Progress(int64_t value, int kind) const;
  void DoLayout(TMemoryStream& stream);

  std::unique_ptr<TDirEntry> m_root;
  std::string m_sourcePath;
  std::string m_imageRoot;
  bool m_includeHidden = true;
  bool m_includeSystem = true;
  bool m_scanning = false;
  uint64_t m_totalFileBytes = 0;
  uint64_t m_totalFileSectors = 0;
  TImageLayout m_layout;
};

// Tree settings of a folder write, before the scan: DVD-Video (ISO 9660 with the UDF bridge, version
// suffixes and the system-use field; the folder is the disc root when it holds "VIDEO_TS", else it is
// the VIDEO_TS folder itself) or data (ISO 9660 and Joliet).
void SetupFolderImage(TImageTree& tree, const std::string& folder, bool dvdVideo);
// After the scan of a DVD-Video folder: an empty "AUDIO_TS" when the disc root has none.
void AddMissingAudioTs(TImageTree& tree);

// Image names of a file or directory found on disk (exposed for tests).
QString DecodeFileName(std::string_view bytes);
std::string IsoFileName(const QString& longName);
std::string IsoDirectoryName(const QString& longName);
