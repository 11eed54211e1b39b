/*
 * Collects a source folder into a tree of directory and file nodes, then gives each node its place
 * on the disc and writes the descriptors, path tables, directories and UDF structures into a
 * memory stream. Scan adds to the tree, Layout works on what the tree holds. Layout first hands
 * out sectors and stores them in the nodes, then writes, because the structures at the front point
 * to sectors further back. File data is given sectors but not copied into the stream. Sizing and
 * writing must therefore agree on names, order and padding.
 */
#include "engine/image/U_ImageTree.h"

#include "Common/U_Exceptions.h"
#include "Common/Various_utils.h"
#include "engine/image/U_ByteFields.h"
#include "engine/image/U_IsoStructures.h"
#include "engine/image/U_UdfStructures.h"

#include <QSet>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <map>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

constexpr uint32_t kIsoNameChars = 31;     // name, dot and extension
constexpr uint32_t kIsoStemChars = 30;
// Joliet characters take two bytes each, so 110 and 107 characters are the same 220 and 214 bytes
// that limit the ISO identifiers.
constexpr uint32_t kJolietChars = 110;
constexpr uint32_t kJolietCharsWithSystemUse = 107;
constexpr uint32_t kIsoIdentifierBytes = 220;
constexpr uint32_t kIsoIdentifierBytesWithSystemUse = 214;
// Two records with a one-byte identifier: 2 x 34 bytes, or 2 x 40 with the system use field. These
// must match what the directory writer puts down for "." and "..".
constexpr uint32_t kDotRecordsBytes = 68;
constexpr uint32_t kDotRecordsBytesWithSystemUse = 80;
// The least number of sectors behind the file data; rounding the image up to 16 sectors can add up
// to 15 more.
constexpr uint32_t kClosingSectorsNoUdf = 166;
constexpr uint32_t kClosingSectorsUdf = 256;

TDateTime DefaultNow() { return UnixSecondsToDateTime(static_cast<double>(time(nullptr))); }

// An all-zero timestamp comes back as 0, which callers take as "no date" and replace. A year
// beyond 2100 is swapped for the current one while the rest is kept: 5 March 2150 read in 2030
// becomes 5 March 2030.
TDateTime FromTimespec(const struct statx_timestamp& ts, TDateTime now) {
  if (ts.tv_sec == 0 && ts.tv_nsec == 0) return 0;
  TDateTime date = UnixSecondsToDateTime(static_cast<double>(ts.tv_sec));
  TCivilTime t = DecodeDateTime(date);
  if (t.year > 2100) {
    t.year = DecodeDateTime(now).year;
    date = EncodeDateTime(t);
  }
  return date;
}

// Only a to z change. Full Unicode upper-casing can lengthen a string, which would upset the
// character limits applied before it.
QChar UpperAscii(QChar c) {
  return (c.unicode() >= 'a' && c.unicode() <= 'z') ? QChar(c.unicode() - 'a' + 'A') : c;
}

QString UpperAscii(const QString& s) {
  QString out = s;
  for (QChar& c : out) c = UpperAscii(c);
  return out;
}

// Characters that neither ISO 9660 nor Joliet identifiers may hold, which Linux names can.
QString IsoSafe(const QString& name) {
  // One character replaces one, so lengths stay the same, but different names can meet: "a:b" and
  // "a?b" both become "a_b". MakeNamesUnique separates them later.
  QString out = name;
  for (QChar& c : out) {
    const char16_t u = c.unicode();
    if (u < 0x20 || u == 0x7F || u == ';' || u == '*' || u == '/' || u == ':' || u == '?' || u == '\\') c = u'_';
  }
  return out;
}

// The dot stays with the extension, so stem + ext gives the name back. A name like ".profile" has
// an empty stem and is all extension.
void SplitExtension(const QString& name, QString& stem, QString& ext) {
  const qsizetype dot = name.lastIndexOf(u'.');
  if (dot < 0) {
    stem = name;
    ext.clear();
  } else {
    stem = name.left(dot);
    ext = name.mid(dot);  // with the dot
  }
}

// The name itself when free, else a short numbered tail before the extension; at most maxChars.
QString MakeUnique(const QString& name, qsizetype maxChars, QSet<QString>& used, bool keepExtension) {
  QString candidate = name.left(maxChars);
  if (keepExtension && name.size() > maxChars) {
    // A name cut to fit keeps its extension when that is short.
    QString stem, ext;
    SplitExtension(name, stem, ext);
    // The 16 characters include the dot. At a limit of 31, a 40-character name ending in ".jpeg"
    // keeps 26 characters of its stem and the whole extension; a plain cut would have lost it.
    if (ext.size() <= 16 && ext.size() < maxChars / 2) candidate = stem.left(maxChars - ext.size()) + ext;
  }
  if (!used.contains(candidate)) {
    used.insert(candidate);
    return candidate;
  }
  QString stem, ext;
  if (keepExtension) {
    SplitExtension(candidate, stem, ext);
  } else {
    stem = candidate;
  }
  // Ends at the first free number, so siblings are numbered in the order they are offered: a
  // second "README.TXT" becomes "README~1.TXT", a third "README~2.TXT".
  for (uint32_t n = 1;; ++n) {
    const QString tail = QStringLiteral("~%1").arg(n);
    // The extension gives way before the tail does, and one character is kept back for the stem.
    // At 31 characters with "~1" and ".TXT", the stem has room for 25.
    QString e = ext.left(std::max<qsizetype>(0, maxChars - tail.size() - 1));
    const qsizetype room = std::max<qsizetype>(0, maxChars - tail.size() - e.size());
    candidate = stem.left(room) + tail + e;
    if (!used.contains(candidate)) {
      used.insert(candidate);
      return candidate;
    }
  }
}

std::string ToNarrow(const QString& s) { return s.toStdString(); }

// Sort key of a directory record: the part before the extension, then the extension.
template <typename S>
bool RecordNameLess(const S& aStem, const S& aExt, const S& bStem, const S& bExt) {
  // Comparing whole names would give another order: '-' sorts before '.', so "A-B.TXT" would
  // precede "A.TXT", while by stems "A" comes before "A-B".
  if (aStem != bStem) return aStem < bStem;
  return aExt < bExt;
}

// Unlike SplitExtension, this drops the dot; the parts serve only for comparison and are never
// joined again.
void SplitNarrow(const std::string& name, std::string& stem, std::string& ext) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) {
    stem = name;
    ext.clear();
  } else {
    stem = name.substr(0, dot);
    ext = name.substr(dot + 1);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Names

QString DecodeFileName(std::string_view bytes) {
  QString out;
  out.reserve(static_cast<qsizetype>(bytes.size()));
  size_t i = 0;
  // Decodes UTF-8 by hand so that a bad byte costs one character and not the whole name. The
  // result can lose information, which is why nodes keep the raw path separately for opening the
  // file.
  while (i < bytes.size()) {
    const auto b0 = static_cast<uint8_t>(bytes[i]);
    uint32_t cp = 0;
    size_t len = 0;
    if (b0 < 0x80) {
      cp = b0;
      len = 1;
    } else if ((b0 & 0xE0) == 0xC0) {
      cp = b0 & 0x1F;
      len = 2;
    } else if ((b0 & 0xF0) == 0xE0) {
      cp = b0 & 0x0F;
      len = 3;
    } else if ((b0 & 0xF8) == 0xF0) {
      cp = b0 & 0x07;
      len = 4;
    }
    // A length of 0 means a byte that cannot start a sequence, such as a stray continuation byte.
    // The length check comes first so that the loop below does not read past the end.
    bool valid = len > 0 && i + len <= bytes.size();
    for (size_t k = 1; valid && k < len; ++k) {
      const auto b = static_cast<uint8_t>(bytes[i + k]);
      if ((b & 0xC0) != 0x80) valid = false;
      // Each continuation byte adds six bits: C3 A9 gives 0x03, then 0x03 << 6 | 0x29 = 0xE9.
      cp = (cp << 6) | (b & 0x3F);
    }
    if (valid) {
      static constexpr uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
      // Rejects values written in more bytes than they need, as well as surrogates. C0 AF would
      // otherwise decode to '/', a separator that cannot be part of a name.
      if (cp < kMinimum[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) valid = false;
    }
    if (!valid) {
      out.append(u'_');
      // Moves on by one byte only, so decoding picks up again at the next good character. The
      // Latin-1 bytes of "caf\xE9" become "caf_".
      ++i;
      continue;
    }
    // Joliet and UDF names are UCS-2: characters beyond the BMP have no place there.
    out.append(cp > 0xFFFF ? QChar(u'_') : QChar(static_cast<char16_t>(cp)));
    i += len;
  }
  return out;
}

std::string IsoFileName(const QString& longName) {
  const QString name = IsoSafe(longName);
  QString stem, ext;
  SplitExtension(name, stem, ext);
  // The stem takes up to 30 characters and the extension gets what is left of those 30, so with
  // the dot the name has at most 31. A stem of 30 characters or more leaves no room and the
  // extension is dropped with its dot.
  QString iso = UpperAscii(stem.left(kIsoStemChars));
  if (!ext.isEmpty() && iso.size() < static_cast<qsizetype>(kIsoStemChars))
    iso += u'.' + UpperAscii(ext.mid(1).left(kIsoStemChars - iso.size()));
  return ToNarrow(iso);
}

// A folder name is not split: its dots are ordinary characters and the cut is made at 31
// characters wherever they stand.
std::string IsoDirectoryName(const QString& longName) {
  return ToNarrow(UpperAscii(IsoSafe(longName).left(kIsoNameChars)));
}

// ---------------------------------------------------------------------------------------------------
// Nodes

std::vector<uint8_t> TBaseEntry::RecordIdentifier(bool joliet, const TRecordOptions& options) const {
  const bool suffix = options.versionSuffix && !IsDirectory();
  if (joliet) {
    QString id = jolietName;
    if (suffix) id += QStringLiteral(";1");
    // The cut comes after the suffix was added, so a name at the full limit would lose its ";1".
    // MakeNamesUnique prevents that by giving files 2 characters less when the suffix is on.
    const qsizetype limit = options.systemUse ? kJolietCharsWithSystemUse : kJolietChars;
    return Ucs2BigEndian(id.left(limit));
  }
  std::string id = isoName;
  if (suffix) id += ";1";
  const size_t limit = options.systemUse ? kIsoIdentifierBytesWithSystemUse : kIsoIdentifierBytes;
  if (id.size() > limit) id.resize(limit);
  return std::vector<uint8_t>(id.begin(), id.end());
}

// The offset is in minutes and is subtracted from UTC to get local time. For UTC+2 it is -120: the
// date moves forward by 120/1440 of a day and the zone byte becomes 8 quarter hours. An offset
// beyond 2047 minutes either way gets zone 0.
std::vector<uint8_t> TBaseEntry::RecordDateBytes() const {
  const int offset = timeZoneOffset;
  const int8_t gmt = (offset >= -2047 && offset <= 2047) ? static_cast<int8_t>(-offset / 15) : 0;
  const auto date = RecordDate(modificationDate - offset / 1440.0, gmt);
  return std::vector<uint8_t>(date.begin(), date.end());
}

uint8_t TBaseEntry::HiddenFlag() const { return (attributes & AttrHidden) ? IsoDirRecord::FlagHidden : 0; }

namespace {

void AppendRecordInSector(std::vector<uint8_t>& stream, const TDirectoryRecord& record) {
  const uint32_t length = DirectoryRecordLength(record.identifier.size(), record.systemUse);
  const size_t used = stream.size() % kSectorSize;
  // A record may not cross a sector boundary, so the rest of the sector is zeroed first: with 2000
  // bytes used, a 60-byte record is preceded by 48 zeros. One that ends exactly at 2048 still
  // fits. The stream has to begin at the directory's first sector for this to hold.
  if (used + length > kSectorSize) stream.resize(stream.size() + (kSectorSize - used), 0);
  AppendDirectoryRecord(stream, record);
}

// Bytes the records of a directory take: "." and "..", then each child record, none across a sector.
uint32_t DirectoryExtentBytes(const std::vector<TBaseEntry*>& children, bool joliet, const TRecordOptions& options) {
  // Repeats the padding rule of AppendRecordInSector on lengths alone, so a directory can be sized
  // before extents are known. A change to either place must be made in both.
  uint64_t position = options.systemUse ? kDotRecordsBytesWithSystemUse : kDotRecordsBytes;
  for (const TBaseEntry* child : children) {
    const uint32_t length = child->RecordLength(joliet, options);
    // A file split into several extents has one record for each of them, all of the same length.
    for (uint32_t i = 0; i < child->RecordCount(); ++i) {
      if (position % kSectorSize + length > kSectorSize) position += kSectorSize - position % kSectorSize;
      position += length;
    }
  }
  const uint64_t bytes = (position + kSectorSize - 1) / kSectorSize * kSectorSize;
  // 0xFFFFF800 is the largest whole number of sectors whose byte count fits in 32 bits.
  ORV_ASSERT(bytes <= 0xFFFFF800u, "directory records of %u bytes", bytes);
  return static_cast<uint32_t>(bytes);
}

}  // namespace

// A node marked this way owns its source file on disk. Clearing or destroying the tree deletes
// that file, so an image must be read completely before then.
TFileEntry::~TFileEntry() {
  if (deleteSourceOnFree && !sourcePath.empty()) unlink(sourcePath.c_str());
}

uint32_t TFileEntry::RecordLength(bool joliet, const TRecordOptions& options) const {
  return DirectoryRecordLength(RecordIdentifier(joliet, options).size(), options.systemUse);
}

uint32_t TFileEntry::RecordCount() const {
  // An empty file still needs a record to appear in its directory.
  if (size == 0) return 1;
  return static_cast<uint32_t>((size + IsoDirRecord::MaxExtentBytes - 1) / IsoDirRecord::MaxExtentBytes);
}

void TFileEntry::WriteRecord(std::vector<uint8_t>& stream, bool joliet, const TRecordOptions& options) const {
  TDirectoryRecord record;
  record.identifier = RecordIdentifier(joliet, options);
  record.systemUse = options.systemUse;
  const auto date = RecordDateBytes();
  std::copy(date.begin(), date.end(), record.date.begin());
  const uint32_t count = RecordCount();
  uint64_t remaining = size;
  for (uint32_t i = 0; i < count; ++i) {
    // The extents lie one behind another, so each record starts a full extent's sectors after the
    // last. This works only while MaxExtentBytes is a whole number of sectors.
    record.extent = firstSector + i * (IsoDirRecord::MaxExtentBytes / kSectorSize);
    record.dataLength = static_cast<uint32_t>(std::min<uint64_t>(remaining, IsoDirRecord::MaxExtentBytes));
    // The flag says that another record of the same file follows, so the last one, or the only
    // one, goes without it.
    record.flags = HiddenFlag() | (i + 1 < count ? IsoDirRecord::FlagMultiExtent : 0);
    AppendRecordInSector(stream, record);
    remaining -= record.dataLength;
  }
}

// Gives the files of a DVD folder a descending rank that SortTree puts ahead of names; 0 means no
// rank and sorts last. It reads isoName and the parent, so both must be set before the call. Since
// ISO names are in upper case, lower-case source names match as well.
void TFileEntry::SetDvdVideoOrder() {
  dvdVideoOrder = 0;
  if (!parent || !parent->parent || parent->isoName != "VIDEO_TS") return;
  const std::string& n = isoName;
  if (n.empty() || (n[0] != 'A' && n[0] != 'V') || n.size() != 12) return;
  const std::string ext = n.substr(8);
  const std::string head = n.substr(0, 8);
  if (head == "VIDEO_TS") {
    if (ext == ".IFO") dvdVideoOrder = 11199;
    if (ext == ".VOB") dvdVideoOrder = 11198;
    if (ext == ".BUP") dvdVideoOrder = 11188;
    return;
  }
  if (head == "AUDIO_TS") {
    if (ext == ".IFO") dvdVideoOrder = 21199;
    if (ext == ".AOB") dvdVideoOrder = 21198;
    if (ext == ".BUP") dvdVideoOrder = 21188;
    return;
  }
  const bool audio = n.compare(0, 4, "ATS_") == 0;
  if (!audio && n.compare(0, 4, "VTS_") != 0) return;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // Requires the form VTS_nn_n, with digits where the set and part numbers are read below.
  if (!digit(n[4]) || !digit(n[5]) || n[6] != '_' || !digit(n[7])) return;
  const int a = audio ? 1 : 0;
  const int set = (n[4] - '0') * 10 + (n[5] - '0');
  const int part = n[7] - '0';
  // A set takes 12 ranks: the IFO, parts 0 to 9, then the BUP. For set 1 these are 11187, 11186
  // down to 11177, and 11176; set 2 starts at 11175. Even set 99 stays at 10000 or above, and the
  // audio files, 10000 higher, come before all video ones.
  if (ext == ".IFO") dvdVideoOrder = a * 10000 - 12 * set + 11199;
  if (ext == (audio ? ".AOB" : ".VOB")) dvdVideoOrder = a * 10000 - 12 * set - part + 11198;
  if (ext == ".BUP") dvdVideoOrder = a * 10000 - 12 * set + 11188;
}

// The node takes over the new path and, if asked, its deletion; a previous file it owned is
// deleted now unless the path is the same. A path that cannot be examined counts as size 0.
// Sectors given by an earlier layout are not touched.
bool TFileEntry::SetSourceFile(const std::string& path, bool deleteOnFree) {
  if (deleteSourceOnFree && !sourcePath.empty() && sourcePath != path) unlink(sourcePath.c_str());
  struct stat st {};
  const uint64_t newSize = (stat(path.c_str(), &st) == 0) ? static_cast<uint64_t>(st.st_size) : 0;
  const uint64_t oldSectors = Sectors();
  // The totals move by the difference, so this has to happen while size still holds the old value.
  if (tree)
    tree->AdjustTotals(static_cast<int64_t>(newSize) - static_cast<int64_t>(size),
                       static_cast<int64_t>((newSize + 2047) / 2048) - static_cast<int64_t>(oldSectors));
  sourcePath = path;
  size = newSize;
  deleteSourceOnFree = deleteOnFree;
  return true;
}

// Compares sizes first, then contents in blocks of 64 KiB. Whatever prevents the comparison, such
// as a null node or a file that cannot be opened or read, counts as "not the same".
bool TFileEntry::SameContent(const TFileEntry* a, const TFileEntry* b) {
  if (!a || !b || a->size != b->size) return false;
  const int fa = open(a->sourcePath.c_str(), O_RDONLY | O_CLOEXEC);
  const int fb = open(b->sourcePath.c_str(), O_RDONLY | O_CLOEXEC);
  bool same = fa >= 0 && fb >= 0;
  std::vector<char> ba(65536), bb(65536);
  while (same) {
    const ssize_t na = read(fa, ba.data(), ba.size());
    const ssize_t nb = read(fb, bb.data(), bb.size());
    if (na < 0 || nb < 0 || na != nb) same = false;
    else if (na == 0) break;
    else same = std::memcmp(ba.data(), bb.data(), static_cast<size_t>(na)) == 0;
  }
  if (fa >= 0) close(fa);
  if (fb >= 0) close(fb);
  return same;
}

uint32_t TDirEntry::RecordLength(bool joliet, const TRecordOptions& options) const {
  return DirectoryRecordLength(RecordIdentifier(joliet, options).size(), options.systemUse);
}

void TDirEntry::WriteRecord(std::vector<uint8_t>& stream, bool joliet, const TRecordOptions& options) const {
  TDirectoryRecord record;
  record.identifier = RecordIdentifier(joliet, options);
  record.systemUse = options.systemUse;
  const auto date = RecordDateBytes();
  std::copy(date.begin(), date.end(), record.date.begin());
  // The extent and its length come from the directory layout, which must be finished for the whole
  // tree before any record is written.
  record.extent = joliet ? jolietExtentSector : isoExtentSector;
  record.dataLength = joliet ? jolietExtentLength : isoExtentLength;
  record.flags = IsoDirRecord::FlagDirectory | HiddenFlag();
  AppendRecordInSector(stream, record);
}

// Does not look for an existing folder of that name; callers ask FindSubdirectory first. The node
// lives on the heap, so the returned pointer stays valid when more siblings are added.
TDirEntry* TDirEntry::AddDirectory(const QString& name) {
  auto dir = std::make_unique<TDirEntry>();
  dir->longName = name;
  dir->isoName = IsoDirectoryName(name);
  dir->jolietName = dir->udfName = name;
  dir->parent = this;
  dir->modificationDate = dir->accessDate = dir->creationDate = DefaultNow();
  dir->timeZoneOffset = static_cast<int16_t>(MachineTimeZoneBias());
  subdirectories.push_back(std::move(dir));
  return subdirectories.back().get();
}

TDirEntry* TDirEntry::FindSubdirectory(const QString& name) const {
  for (const auto& d : subdirectories)
    if (d->longName.compare(name, Qt::CaseInsensitive) == 0) return d.get();
  return nullptr;
}

int TDirEntry::Depth() const {
  int depth = 0;
  for (const TDirEntry* d = parent; d; d = d->parent) ++depth;
  return depth;
}

// ---------------------------------------------------------------------------------------------------
// The tree

TImageTree::TImageTree() : timeZoneBias(MachineTimeZoneBias()), Now(DefaultNow) { Clear(); }

TImageTree::~TImageTree() = default;

// Deletes the nodes, so pointers into the old tree are dead afterwards. Paths, labels and format
// switches keep their values.
void TImageTree::Clear() {
  m_root = std::make_unique<TDirEntry>();
  m_root->longName = m_root->jolietName = m_root->udfName = QString();
  directoryCounter = 1;
  fileCounter = 1;
  m_totalFileBytes = 0;
  m_totalFileSectors = 0;
  m_layout = TImageLayout{};
}

namespace {
std::string WithoutTrailingSeparator(std::string path) {
  while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.pop_back();
  return path;
}
}  // namespace

// The settings are ignored while a scan runs, since a progress callback could otherwise change
// them between two folders.
void TImageTree::SetRootName(const std::string& path) {
  if (!m_scanning) m_imageRoot = WithoutTrailingSeparator(path);
}

void TImageTree::SetSourcePath(const std::string& path) {
  if (!m_scanning) m_sourcePath = WithoutTrailingSeparator(path);
}

void TImageTree::SetIncludeHidden(bool include) {
  if (!m_scanning) m_includeHidden = include;
}

void TImageTree::SetIncludeSystem(bool include) {
  if (!m_scanning) m_includeSystem = include;
}

void TImageTree::Progress(int64_t value, int kind) const {
  if (OnProgress) OnProgress(value, kind);
}

void TImageTree::AdjustTotals(int64_t bytes, int64_t sectors) {
  m_totalFileBytes = static_cast<uint64_t>(static_cast<int64_t>(m_totalFileBytes) + bytes);
  m_totalFileSectors = static_cast<uint64_t>(static_cast<int64_t>(m_totalFileSectors) + sectors);
}

// Without a handler only growth is accepted, because the scanned number of bytes can still be read
// then. A missing or shortened file would leave a hole in the image.
bool TImageTree::FileProblemGoOn(TFileProblem kind, const std::string& path) const {
  if (OnFileProblem) return OnFileProblem(kind, path);
  return kind == FP_GROWN;
}

// Does not clear the tree first, so several sources can be scanned into one image, one after
// another, with different root names.
void TImageTree::Scan() {
  Progress(0, TP_SCAN_BEGIN);
  m_scanning = true;
  TDirEntry* target = m_root.get();
  if (!m_imageRoot.empty()) {
    size_t start = 0;
    // Either slash separates parts and empty parts are skipped. "A/B" walks to A and then B,
    // creating just the folders that are missing.
    while (start <= m_imageRoot.size()) {
      size_t end = m_imageRoot.find_first_of("\\/", start);
      if (end == std::string::npos) end = m_imageRoot.size();
      const QString part = DecodeFileName(std::string_view(m_imageRoot).substr(start, end - start));
      if (!part.isEmpty()) {
        TDirEntry* next = target->FindSubdirectory(part);
        target = next ? next : target->AddDirectory(part);
      }
      start = end + 1;
    }
  }
  // Linux has no drive types; removable media are read at burn time just the same.
  removableDrive = false;
  networkDrive = false;
  std::vector<std::pair<uint64_t, uint64_t>> ancestors;
  struct stat st {};
  // The source folder itself is the first ancestor, so a link inside it that leads back to it is
  // recognised.
  if (stat(m_sourcePath.c_str(), &st) == 0) ancestors.emplace_back(st.st_dev, st.st_ino);
  try {
    ScanFolder(*target, m_sourcePath + "/", ancestors);
  } catch (...) {
    // Without this the settings would stay locked after an exception from a callback or a failed
    // allocation.
    m_scanning = false;
    throw;
  }
  m_scanning = false;
  Progress(0, TP_SCAN_END);
}

void TImageTree::ScanFolder(TDirEntry& target, const std::string& folder,
                            std::vector<std::pair<uint64_t, uint64_t>>& ancestors) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) {
    // A folder that cannot be opened stays in the tree as an empty one, and the scan goes on.
    LogF(TSeverity::EVT_WARNING, "Search of \"%s\" can't complete", folder + "*.*");
    return;
  }
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  // The names are collected and the folder closed before going deeper, so a deep tree does not
  // hold one descriptor per level. Sorting makes the numbering independent of the order the file
  // system returns.
  closedir(dir);
  std::sort(names.begin(), names.end());

  const TDateTime now = Now ? Now() : DefaultNow();
  const auto bias = static_cast<int16_t>(timeZoneBias);
  for (const std::string& name : names) {
    const std::string path = folder + name;
    struct statx sx {};
    // Flags of 0 follow symbolic links: a link enters the image as the file or folder it points
    // to, and a dangling one fails here and is skipped.
    if (statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
      LogF(TSeverity::EVT_WARNING, "Skipped \"%s\": %s", path, std::string(strerror(errno)));
      continue;
    }
    const bool hidden = !name.empty() && name[0] == '.';
    auto fill = [&](TBaseEntry& node) {
      node.longName = DecodeFileName(name);
      node.parent = &target;
      node.attributes = hidden ? TBaseEntry::AttrHidden : 0;
      node.modificationDate = FromTimespec(sx.stx_mtime, now);
      node.accessDate = FromTimespec(sx.stx_atime, now);
      // Not every file system records a creation time; the mask tells whether the field was filled
      // at all.
      node.creationDate = (sx.stx_mask & STATX_BTIME) ? FromTimespec(sx.stx_btime, now) : 0;
      // The order of these lines matters, as each builds on the one before. With only a
      // modification time known, all three dates get it; with only an access time known, the last
      // line sets all three to now.
      if (node.creationDate == 0) node.creationDate = node.modificationDate;
      if (node.modificationDate == 0) node.modificationDate = node.creationDate;
      if (node.accessDate == 0) node.accessDate = node.modificationDate;
      if (node.modificationDate == 0) node.modificationDate = node.accessDate = node.creationDate = now;
      node.timeZoneOffset = bias;
    };
    if (S_ISDIR(sx.stx_mode)) {
      // Device and inode identify a folder whatever path led to it. The device number is put
      // together with makedev so that it compares equal to the st_dev taken in Scan.
      const std::pair<uint64_t, uint64_t> id(makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino);
      // The list holds just the folders from the source down to here. A folder reached through two
      // links side by side is therefore stored twice, and only a true loop is cut off.
      if (std::find(ancestors.begin(), ancestors.end(), id) != ancestors.end()) {
        LogF(TSeverity::EVT_WARNING, "Skipped \"%s\": the link leads back into its own folder", path);
        continue;
      }
      if (hidden && !m_includeHidden) continue;
      Progress(directoryCounter, TP_DIRECTORY);
      ++directoryCounter;
      auto node = std::make_unique<TDirEntry>();
      fill(*node);
      node->isoName = IsoDirectoryName(node->longName);
      node->jolietName = node->udfName = node->longName;
      // The reference is taken before the move; the node itself does not move, only its owner
      // does.
      TDirEntry& added = *node;
      target.subdirectories.push_back(std::move(node));
      ancestors.push_back(id);
      ScanFolder(added, path + "/", ancestors);
      ancestors.pop_back();
    } else if (S_ISREG(sx.stx_mode)) {
      if (hidden && !m_includeHidden) continue;
      auto node = std::make_unique<TFileEntry>();
      fill(*node);
      // Lets SetSourceFile correct this tree's totals later.
      node->tree = this;
      node->isoName = IsoFileName(node->longName);
      node->jolietName = node->udfName = node->longName;
      node->sourcePath = path;
      // The size seen now decides the sectors. The image stream compares it with the file again
      // when it opens it.
      node->size = sx.stx_size;
      node->creationNumber = fileCounter++;
      node->removableDrive = removableDrive;
      node->networkDrive = networkDrive;
      // Must follow fill and the ISO name, which it reads.
      node->SetDvdVideoOrder();
      AdjustTotals(static_cast<int64_t>(node->size), static_cast<int64_t>(node->Sectors()));
      target.files.push_back(std::move(node));
      Progress(fileCounter - 1, TP_FILE);
    } else {
      LogF(TSeverity::EVT_WARNING, "Skipped \"%s\": not a regular file or folder", path);
    }
  }
}

TFileEntry* TImageTree::FindEntry(const QString& name) const {
  // Root's files first, then each subdirectory depth-first.
  std::function<TFileEntry*(const TDirEntry&)> find = [&](const TDirEntry& dir) -> TFileEntry* {
    for (const auto& f : dir.files)
      if (f->longName.compare(name, Qt::CaseInsensitive) == 0) return f.get();
    for (const auto& d : dir.subdirectories)
      if (TFileEntry* found = find(*d)) return found;
    return nullptr;
  };
  return find(*m_root);
}

namespace {
void CountNodes(const TDirEntry& dir, uint32_t& files, uint32_t& folders) {
  files += static_cast<uint32_t>(dir.files.size());
  folders += static_cast<uint32_t>(dir.subdirectories.size());
  for (const auto& d : dir.subdirectories) CountNodes(*d, files, folders);
}

// A folder's own files come before those of its subfolders, the same walk LayoutFileData makes, so
// the list follows the data on the disc.
void CollectFiles(const TDirEntry& dir, std::vector<TFileEntry*>& out) {
  for (const auto& f : dir.files) out.push_back(f.get());
  for (const auto& d : dir.subdirectories) CollectFiles(*d, out);
}
}  // namespace

uint32_t TImageTree::FileCount() const {
  uint32_t files = 0, folders = 0;
  CountNodes(*m_root, files, folders);
  return files;
}

uint32_t TImageTree::FolderCount() const {
  uint32_t files = 0, folders = 0;
  CountNodes(*m_root, files, folders);
  return folders;
}

std::vector<TFileEntry*> TImageTree::FilesInDataOrder() const {
  std::vector<TFileEntry*> out;
  CollectFiles(*m_root, out);
  return out;
}

// ---------------------------------------------------------------------------------------------------
// Layout: one writer per format, each with a layout pass (sectors) and a write pass (bytes).

namespace {

// Appends to the system area at absolute sectors.
class TSectorWriter {
public:
  TSectorWriter(TMemoryStream& stream, uint32_t firstSector) : m_stream(stream), m_first(firstSector) {}
  // Sectors are absolute while the stream starts at m_first, and the position moves by lengthening
  // the stream. Structures therefore have to be written in ascending sector order.
  void Seek(uint64_t sector) { m_stream.PadTo((sector - m_first) * kSectorSize); }
  uint64_t Sector() const { return m_first + m_stream.Size() / kSectorSize; }
  // Leaves the stream at a sector boundary, which Sector() and the next write count on. An empty
  // span at a boundary adds nothing.
  void Put(std::span<const uint8_t> bytes) {
    m_stream.Write(bytes);
    const uint64_t rest = m_stream.Size() % kSectorSize;
    if (rest) m_stream.PadTo(m_stream.Size() + kSectorSize - rest);
  }
  void PutAt(uint64_t sector, std::span<const uint8_t> bytes) {
    Seek(sector);
    Put(bytes);
  }

private:
  TMemoryStream& m_stream;
  uint32_t m_first;
};

// Rounds up: 0 bytes take no sector, 2048 take one and 2049 take two.
uint32_t SectorsFor(uint64_t bytes) { return static_cast<uint32_t>((bytes + kSectorSize - 1) / kSectorSize); }

void SortTree(TDirEntry& dir) {
  std::stable_sort(dir.files.begin(), dir.files.end(), [](const auto& a, const auto& b) {
    // Higher ranks go first; files outside a DVD folder all have rank 0 and fall through to the
    // name. This order is also the order of the file data on the disc.
    if (a->dvdVideoOrder != b->dvdVideoOrder) return a->dvdVideoOrder > b->dvdVideoOrder;
    return a->longName < b->longName;
  });
  std::stable_sort(dir.subdirectories.begin(), dir.subdirectories.end(),
                   [](const auto& a, const auto& b) { return a->longName < b->longName; });
  for (auto& d : dir.subdirectories) SortTree(*d);
}

// Gives every child of each directory identifiers no sibling shares.
void MakeNamesUnique(TDirEntry& dir, const TRecordOptions& options) {
  // The sets belong to one folder, since the same name may appear in different folders. Record
  // lengths depend on the final names, so this has to run before anything is sized.
  QSet<QString> iso, joliet, udf;
  const qsizetype jolietDirLimit = options.systemUse ? kJolietCharsWithSystemUse : kJolietChars;
  const qsizetype jolietFileLimit = jolietDirLimit - (options.versionSuffix ? 2 : 0);
  auto name = [&](TBaseEntry& node) {
    const bool file = !node.IsDirectory();
    node.isoName = ToNarrow(MakeUnique(QString::fromStdString(node.isoName), kIsoNameChars, iso, file));
    // The Joliet and UDF names are made again from the long name on each layout, so changed
    // options take effect. The ISO name starts from its current value.
    node.jolietName = MakeUnique(IsoSafe(node.longName), file ? jolietFileLimit : jolietDirLimit, joliet, file);
    // The UDF limit is in bytes, and how many characters fit depends on the name's own encoding.
    node.udfName = MakeUnique(node.longName, Cs0CharacterLimit(node.longName, UdfFileIdentifier::MaxIdentifierBytes),
                              udf, file);
  };
  // Folders choose first: if a folder and a file clash, the folder keeps its name and the file
  // gets the number.
  for (auto& d : dir.subdirectories) name(*d);
  for (auto& f : dir.files) name(*f);
  for (auto& d : dir.subdirectories) MakeNamesUnique(*d, options);
}

class TIso9660Writer {
public:
  TIso9660Writer(TImageTree& tree, bool joliet, const TRecordOptions& options)
      : m_tree(tree), m_joliet(joliet), m_options(options) {}

  // Orders the records of every directory and the path table.
  void Prepare() {
    OrderRecords(m_tree.Root());
    OrderPathTable();
  }
  uint32_t PathTableBytes() const { return m_pathTableBytes; }

  // Both tables are the same size and lie next to each other. With 5000 bytes and q = 20, they
  // start at 20 and 23, and 26 is returned. Prepare must have set the size.
  uint32_t LayoutPathTables(uint32_t q) {
    m_pathTableL = q;
    m_pathTableM = q + SectorsFor(m_pathTableBytes);
    return m_pathTableM + SectorsFor(m_pathTableBytes);
  }
  uint32_t LayoutDirectories(uint32_t q) { return LayoutDirectory(m_tree.Root(), q); }

  // The descriptor repeats the root directory's extent and the path table places, so it can be
  // filled only after those were laid out.
  void FillDescriptor(TIsoVD& vd, uint32_t volumeSpaceSize, int8_t gmt, int32_t bias) const {
    if (m_joliet) vd.MakeSupplementary();
    vd.SetGmtOffset(gmt);
    auto text = [&](size_t offset, size_t size, const QString& value, TIsoCharSet set) {
      if (m_joliet)
        vd.SetJolietText(offset, size, value);
      else
        vd.SetText(offset, size, value.trimmed(), set);
    };
    text(IsoVD::SystemId, 32, m_tree.systemId, TIsoCharSet::ACharacters);
    text(IsoVD::VolumeId, 32, m_tree.volumeLabel, TIsoCharSet::DCharacters);
    vd.SetVolumeSpaceSize(volumeSpaceSize);
    vd.SetCommonFields();
    vd.SetPathTables(m_pathTableBytes, m_pathTableL, m_pathTableM);
    const TDirEntry& root = m_tree.Root();
    TDirectoryRecord rootRecord;
    rootRecord.extent = m_joliet ? root.jolietExtentSector : root.isoExtentSector;
    rootRecord.dataLength = m_joliet ? root.jolietExtentLength : root.isoExtentLength;
    rootRecord.date = RecordDate(root.creationDate - bias / 1440.0, gmt);
    rootRecord.flags = IsoDirRecord::FlagDirectory;
    // A single zero byte stands for the directory itself.
    rootRecord.identifier = {0};
    std::vector<uint8_t> bytes;
    AppendDirectoryRecord(bytes, rootRecord);
    vd.SetRootRecord(bytes);
    text(IsoVD::VolumeSetId, 128, m_tree.volumeLabel, TIsoCharSet::DCharacters);
    if (m_joliet) {
      // These fields are 128 bytes wide, which is 64 characters in Joliet. The text is reduced to
      // the same character set the primary descriptor uses before it is widened.
      const auto publisher = QString::fromStdString(IsoCharacters(m_tree.publisherId, 64, TIsoCharSet::ACharacters));
      const auto preparer = QString::fromStdString(IsoCharacters(m_tree.dataPreparerId, 64, TIsoCharSet::ACharacters));
      vd.SetJolietText(IsoVD::PublisherId, 128, publisher);
      vd.SetJolietText(IsoVD::DataPreparerId, 128, preparer);
    } else {
      text(IsoVD::PublisherId, 128, m_tree.publisherId, TIsoCharSet::ACharacters);
      text(IsoVD::DataPreparerId, 128, m_tree.dataPreparerId, TIsoCharSet::ACharacters);
    }
    text(IsoVD::ApplicationId, 128, m_tree.applicationId, TIsoCharSet::DCharacters);
    // An unset date must remain exactly 0. Shifted by a bias of -120 it would become 0.083 and be
    // recorded as a real date.
    auto local = [&](TDateTime utc) { return utc == 0 ? 0.0 : utc - bias / 1440.0; };
    vd.SetDate(IsoVD::CreationDate, local(m_tree.creationDate));
    vd.SetDate(IsoVD::ModificationDate, local(m_tree.modificationDate));
    vd.SetDate(IsoVD::ExpirationDate, local(m_tree.expirationDate));
    vd.SetDate(IsoVD::EffectiveDate, local(m_tree.effectiveDate));
  }

  void WritePathTables(TSectorWriter& out) const {
    // The little-endian table lies first, so writing it first keeps the sectors ascending.
    for (bool bigEndian : {false, true}) {
      std::vector<uint8_t> table;
      for (const TDirEntry* dir : m_pathOrder) {
        const uint32_t extent = m_joliet ? dir->jolietExtentSector : dir->isoExtentSector;
        std::vector<uint8_t> id = PathIdentifier(*dir);
        // The number fits in 16 bits because OrderPathTable refused larger trees.
        AppendPathTableRecord(table, id, extent, static_cast<uint16_t>(ParentNumber(*dir)), bigEndian);
      }
      out.PutAt(bigEndian ? m_pathTableM : m_pathTableL, table);
    }
  }

  void WriteDirectories(TSectorWriter& out, int8_t gmt, int32_t bias, TDateTime now) const {
    WriteDirectory(out, m_tree.Root(), gmt, bias, now);
  }

private:
  std::vector<TBaseEntry*>& Order(TDirEntry& d) const { return m_joliet ? d.jolietOrder : d.isoOrder; }
  const std::vector<TBaseEntry*>& Order(const TDirEntry& d) const { return m_joliet ? d.jolietOrder : d.isoOrder; }

  // The list is rebuilt on every layout and only points to nodes that the folder owns. ISO and
  // Joliet have a list each, since their names can sort differently.
  void OrderRecords(TDirEntry& dir) {
    auto& order = Order(dir);
    order.clear();
    for (auto& d : dir.subdirectories) order.push_back(d.get());
    for (auto& f : dir.files) order.push_back(f.get());
    if (m_joliet) {
      std::stable_sort(order.begin(), order.end(), [](const TBaseEntry* a, const TBaseEntry* b) {
        QString as, ae, bs, be;
        SplitExtension(a->jolietName, as, ae);
        SplitExtension(b->jolietName, bs, be);
        return RecordNameLess(as, ae, bs, be);
      });
    } else {
      std::stable_sort(order.begin(), order.end(), [](const TBaseEntry* a, const TBaseEntry* b) {
        std::string as, ae, bs, be;
        SplitNarrow(a->isoName, as, ae);
        SplitNarrow(b->isoName, bs, be);
        return RecordNameLess(as, ae, bs, be);
      });
    }
    for (auto& d : dir.subdirectories) OrderRecords(*d);
  }

  std::vector<uint8_t> PathIdentifier(const TDirEntry& dir) const {
    // Sizing and writing both come through here, so the byte count and the records cannot
    // disagree. The length is stored in one byte, hence 255 bytes for ISO and 127 two-byte
    // characters for Joliet.
    if (!dir.parent) return {0};
    if (m_joliet) return Ucs2BigEndian(dir.jolietName.left(127));
    std::string id = dir.isoName.substr(0, 255);
    return std::vector<uint8_t>(id.begin(), id.end());
  }

  uint32_t ParentNumber(const TDirEntry& dir) const {
    // The root is its own parent and has number 1.
    return dir.parent ? m_numbers.at(dir.parent) : 1;
  }

  void OrderPathTable() {
    m_pathOrder.clear();
    m_numbers.clear();
    std::vector<TDirEntry*> level{&m_tree.Root()};
    m_pathTableBytes = 0;
    // Goes level by level, so a parent has its number before its children are sorted by it. If the
    // root is 1 and holds A (2) and B (3), then A/X becomes 4 and B/C becomes 5, although C sorts
    // before X.
    while (!level.empty()) {
      for (TDirEntry* d : level) {
        m_pathOrder.push_back(d);
        m_numbers[d] = static_cast<uint32_t>(m_pathOrder.size());
        m_pathTableBytes += PathTableRecordLength(PathIdentifier(*d).size());
      }
      // Records name their parent by a 16-bit number.
      ORV_ASSERT(m_pathOrder.size() <= 0xFFFF, "%u folders: more than a path table can number",
                 static_cast<uint64_t>(m_pathOrder.size()));
      std::vector<TDirEntry*> next;
      for (TDirEntry* d : level)
        for (auto& s : d->subdirectories) next.push_back(s.get());
      std::stable_sort(next.begin(), next.end(), [&](const TDirEntry* a, const TDirEntry* b) {
        const uint32_t pa = m_numbers.at(a->parent), pb = m_numbers.at(b->parent);
        if (pa != pb) return pa < pb;
        if (m_joliet) return a->jolietName < b->jolietName;
        return QString::fromStdString(a->isoName).compare(QString::fromStdString(b->isoName), Qt::CaseInsensitive) < 0;
      });
      level = std::move(next);
    }
    if (!m_joliet)
      for (TDirEntry* d : m_pathOrder) d->pathTableNumber = m_numbers.at(d);
  }

  uint32_t LayoutDirectory(TDirEntry& dir, uint32_t q) {
    // The size rests on the record order, because the order decides where padding falls. Prepare
    // therefore has to come first.
    const uint32_t bytes = DirectoryExtentBytes(Order(dir), m_joliet, m_options);
    (m_joliet ? dir.jolietExtentSector : dir.isoExtentSector) = q;
    (m_joliet ? dir.jolietExtentLength : dir.isoExtentLength) = bytes;
    q += bytes / kSectorSize;
    // A folder's extent is followed at once by the extents of everything below it. WriteDirectory
    // makes the same walk, which keeps its writes ascending.
    for (TBaseEntry* child : Order(dir))
      if (child->IsDirectory()) q = LayoutDirectory(static_cast<TDirEntry&>(*child), q);
    return q;
  }

  void WriteDirectory(TSectorWriter& out, const TDirEntry& dir, int8_t gmt, int32_t bias, TDateTime now) const {
    std::vector<uint8_t> records;
    // The ".." of the root points to the root itself.
    const TDirEntry& parent = dir.parent ? *dir.parent : dir;
    for (int dot = 0; dot < 2; ++dot) {
      const TDirEntry& target = dot == 0 ? dir : parent;
      TDirectoryRecord r;
      r.extent = m_joliet ? target.jolietExtentSector : target.isoExtentSector;
      r.dataLength = m_joliet ? target.jolietExtentLength : target.isoExtentLength;
      const TDateTime created = dir.creationDate != 0 ? dir.creationDate : now;
      r.date = RecordDate(created - bias / 1440.0, gmt);
      r.flags = IsoDirRecord::FlagDirectory;
      // Byte 0 marks "." and byte 1 marks "..". Both are short enough for the first sector, so
      // they need no padding check.
      r.identifier = {static_cast<uint8_t>(dot)};
      r.systemUse = m_options.systemUse;
      AppendDirectoryRecord(records, r);
    }
    for (const TBaseEntry* child : Order(dir)) child->WriteRecord(records, m_joliet, m_options);
    const uint32_t length = m_joliet ? dir.jolietExtentLength : dir.isoExtentLength;
    // Longer records would run into the next folder's extent, whose sector is already written in
    // other structures.
    ORV_ASSERT(records.size() <= length, "directory records of %u bytes outgrew their %u", 
               static_cast<uint64_t>(records.size()), length);
    out.PutAt(m_joliet ? dir.jolietExtentSector : dir.isoExtentSector, records);
    for (const TBaseEntry* child : Order(dir))
      if (child->IsDirectory()) WriteDirectory(out, static_cast<const TDirEntry&>(*child), gmt, bias, now);
  }

  TImageTree& m_tree;
  bool m_joliet;
  TRecordOptions m_options;
  std::vector<TDirEntry*> m_pathOrder;
  std::map<const TDirEntry*, uint32_t> m_numbers;
  uint32_t m_pathTableBytes = 0;
  uint32_t m_pathTableL = 0, m_pathTableM = 0;
};

class TUdfWriter {
public:
  explicit TUdfWriter(TImageTree& tree) : m_tree(tree) {}

  // Partition structures from q on: file set descriptor (and terminator), then per directory its
  // file entry, identifier data and its files' entries. Returns the first free sector.
  uint32_t Layout(uint32_t q) {
    m_partitionStart = q;
    q += m_tree.fsdTerminator ? 2 : 1;
    return LayoutDirectory(m_tree.Root(), q);
  }

  void WriteVolumeStructures(TSectorWriter& out, const TUdfVolumeInfo& info, uint32_t recognition) const {
    const uint32_t f = info.firstSector;
    for (int i = 0; i < 3; ++i) out.PutAt(recognition + i, BuildVolumeRecognition(i));
    // Both sequences hold the same descriptors; they differ in the sector number passed in, so
    // that each copy is built for the place where it lies.
    for (uint32_t base : {f + UdfLayout::MainSequence, f + UdfLayout::ReserveSequence}) {
      uint32_t s = base;
      for (auto which : {TUdfVolumeDescriptor::Primary, TUdfVolumeDescriptor::ImplementationUse,
                         TUdfVolumeDescriptor::Partition, TUdfVolumeDescriptor::LogicalVolume,
                         TUdfVolumeDescriptor::UnallocatedSpace, TUdfVolumeDescriptor::Terminating}) {
        out.PutAt(s, BuildVolumeDescriptor(info, which, s));
        ++s;
      }
    }
    out.PutAt(f + UdfLayout::Integrity, BuildIntegrity(info, f + UdfLayout::Integrity));
    out.PutAt(f + UdfLayout::Integrity + 1, BuildTerminating(f + UdfLayout::Integrity + 1));
    out.PutAt(f + UdfLayout::Anchor, BuildAnchor(info, f + UdfLayout::Anchor));
  }

  void WritePartition(TSectorWriter& out, const TUdfVolumeInfo& info) {
    out.PutAt(m_partitionStart, BuildFileSet(info));
    // Block 1 counts from the start of the partition, unlike the absolute sector it is written to.
    if (m_tree.fsdTerminator) out.PutAt(m_partitionStart + 1, BuildTerminating(1));
    // Starting over gives the same numbers on every write. The root takes 0 and does not use one
    // up.
    m_uniqueId = 28;
    WriteDirectory(out, m_tree.Root(), info.bias);
  }

  uint32_t PartitionStart() const { return m_partitionStart; }
  uint32_t HighestFileEntry() const { return m_highestEntry; }

private:
  static std::vector<uint8_t> Identifier(const TBaseEntry& node) { return EncodeCs0(node.udfName); }

  uint32_t LayoutDirectory(TDirEntry& dir, uint32_t q) {
    dir.udfFileEntrySector = q;
    m_highestEntry = std::max(m_highestEntry, q);
    // The entry for the parent folder comes first. It has no name, and its 38 fixed bytes are
    // padded to 40.
    uint64_t bytes = 40;
    for (auto& d : dir.subdirectories) bytes += FileIdentifierLength(Identifier(*d).size());
    for (auto& f : dir.files) bytes += FileIdentifierLength(Identifier(*f).size());
    // An extent length in UDF has 30 bits; this is the largest whole number of sectors below that
    // limit.
    ORV_ASSERT(bytes <= 0x3FFFF800u, "folder identifiers of %u bytes", bytes);
    dir.udfIdentifierBytes = static_cast<uint32_t>(bytes);
    // One sector for the folder's file entry, then its identifier data. With 3000 bytes, the entry
    // is at q, the data at q + 1 and q + 2, and the first file's entry at q + 3.
    q += 1 + SectorsFor(bytes);
    for (auto& f : dir.files) {
      f->udfFileEntrySector = q++;
      m_highestEntry = std::max(m_highestEntry, f->udfFileEntrySector);
    }
    for (auto& d : dir.subdirectories) q = LayoutDirectory(*d, q);
    return q;
  }

  void WriteDirectory(TSectorWriter& out, const TDirEntry& dir, int32_t bias) {
    const uint32_t p = m_partitionStart;
    TUdfFileEntryInfo fe;
    fe.directory = true;
    // UDF addresses are relative to the partition, so the start is taken off each absolute sector.
    fe.block = dir.udfFileEntrySector - p;
    // One link for the folder's own place and one for each subfolder, whose parent entry points
    // back here. The field has 16 bits, so the count stops at 65535.
    fe.linkCount = static_cast<uint16_t>(std::min<size_t>(1 + dir.subdirectories.size(), 0xFFFF));
    fe.informationLength = dir.udfIdentifierBytes;
    fe.firstDataBlock = fe.block + 1;
    fe.uniqueId = dir.parent ? m_uniqueId++ : 0;
    fe.accessTime = dir.accessDate;
    fe.modificationTime = dir.modificationDate;
    fe.attributeTime = dir.modificationDate;
    fe.bias = bias;
    out.PutAt(dir.udfFileEntrySector, BuildFileEntry(fe));

    std::vector<uint8_t> data;
    // Gives the block in which the next identifier begins, so it must be evaluated before that one
    // is appended. After 3000 bytes it is the second data block. Identifiers may cross blocks,
    // unlike ISO directory records.
    auto startBlock = [&] { return fe.firstDataBlock + static_cast<uint32_t>(data.size() / kSectorSize); };
    const TDirEntry& parent = dir.parent ? *dir.parent : dir;
    AppendFileIdentifier(data, UdfFileIdentifier::Directory | UdfFileIdentifier::Parent, {},
                         parent.udfFileEntrySector - p, startBlock());
    for (const auto& d : dir.subdirectories)
      AppendFileIdentifier(data, UdfFileIdentifier::Directory, Identifier(*d), d->udfFileEntrySector - p, startBlock());
    for (const auto& f : dir.files)
      AppendFileIdentifier(data, 0, Identifier(*f), f->udfFileEntrySector - p, startBlock());
    // Must match exactly, not merely fit, because the file entry already written states this
    // length.
    ORV_ASSERT(data.size() == dir.udfIdentifierBytes, "identifier data %u bytes, laid out %u",
               static_cast<uint64_t>(data.size()), dir.udfIdentifierBytes);
    out.PutAt(dir.udfFileEntrySector + 1, data);

    for (const auto& f : dir.files) {
      TUdfFileEntryInfo file;
      file.block = f->udfFileEntrySector - p;
      file.linkCount = 1;
      file.informationLength = f->size;
      // The file's data is one unbroken run inside the partition, shared with the ISO records that
      // point to the same sectors.
      file.firstDataBlock = f->firstSector - p;
      file.uniqueId = m_uniqueId++;
      file.accessTime = f->accessDate;
      file.modificationTime = f->modificationDate;
      file.attributeTime = f->modificationDate;
      file.bias = bias;
      out.PutAt(f->udfFileEntrySector, BuildFileEntry(file));
    }
    // Going down only after the files' entries follows the layout and keeps the sectors ascending.
    for (const auto& d : dir.subdirectories) WriteDirectory(out, *d, bias);
  }

  TImageTree& m_tree;
  uint32_t m_partitionStart = 0;
  uint32_t m_highestEntry = 0;
  uint64_t m_uniqueId = 28;
};

uint32_t LayoutFileData(TDirEntry& dir, uint32_t q) {
  for (auto& f : dir.files) {
    f->firstSector = q;
    // The count is kept in the node because Sectors() follows the size, which SetSourceFile can
    // change. From q = 300, files of 5000, 0 and 2048 bytes start at 300, 303 and 303, and q ends
    // at 304.
    f->laidOutSectors = f->Sectors();
    ORV_ASSERT(q + f->laidOutSectors <= 0xFFFFFFFFull, "image beyond 2^32 sectors at \"%s\"", f->sourcePath);
    q += static_cast<uint32_t>(f->laidOutSectors);
  }
  for (auto& d : dir.subdirectories) q = LayoutFileData(*d, q);
  return q;
}

}  // namespace

// Reports an engine error in the log and as false; other exceptions pass through. After a failure
// the stream and the stored layout may be half filled and must not be used.
bool TImageTree::Layout(TMemoryStream& stream) {
  try {
    DoLayout(stream);
    return true;
  } catch (const EOrvError& e) {
    LogF(TSeverity::EVT_ERROR, "Image layout failed: %s", std::string(e.what()));
    return false;
  }
}

void TImageTree::DoLayout(TMemoryStream& stream) {
  // Read once, so that all structures of one image carry the same time.
  const TDateTime now = Now ? Now() : DefaultNow();
  const int32_t bias = timeZoneBias;
  const auto gmt = static_cast<int8_t>(-bias / 15);
  const TRecordOptions options{systemUseField, versionSuffix};
  TImageLayout& L = m_layout;
  L = TImageLayout{};
  stream.Clear();

  // 1. Sort, name, total.
  SortTree(*m_root);
  MakeNamesUnique(*m_root, options);
  m_root->modificationDate = m_root->accessDate = m_root->creationDate = now;
  m_root->timeZoneOffset = static_cast<int16_t>(bias);
  // Counted afresh from the tree, so changes made since the scan are included.
  m_totalFileBytes = m_totalFileSectors = 0;
  for (const TFileEntry* f : FilesInDataOrder()) {
    m_totalFileBytes += f->size;
    m_totalFileSectors += f->Sectors();
  }

  // ISO 9660 reserves the first 16 sectors, so the descriptors start behind them.
  const uint32_t F = firstSector;
  uint32_t q = F + 16;
  // 2. Volume descriptors and the set terminator.
  if (iso9660) L.primaryDescriptor = q++;
  if (joliet) L.supplementaryDescriptor = q++;
  L.terminator = q;  // not counted in q
  // 3. UDF volume structures.
  if (udf) {
    // Without ISO and Joliet no terminator is written, and the recognition sequence moves up into
    // its place.
    L.recognitionSequence = (iso9660 || joliet) ? L.terminator + 1 : q;
    q = F + UdfLayout::Anchor + 1;
  } else {
    // Fixed, whether one or two descriptors are present. With F = 0 and both, they take 16 and 17,
    // the terminator 18, and the path tables start at 20.
    q = F + 20;
  }
  // 4. Path tables.
  TIso9660Writer isoWriter(*this, false, options);
  TIso9660Writer jolietWriter(*this, true, options);
  if (iso9660) {
    isoWriter.Prepare();
    L.isoPathTableBytes = isoWriter.PathTableBytes();
    L.isoPathTableSectors = SectorsFor(L.isoPathTableBytes);
    L.isoPathTableL = q;
    L.isoPathTableM = q + L.isoPathTableSectors;
    q = isoWriter.LayoutPathTables(q);
  }
  if (joliet) {
    jolietWriter.Prepare();
    L.jolietPathTableBytes = jolietWriter.PathTableBytes();
    L.jolietPathTableSectors = SectorsFor(L.jolietPathTableBytes);
    L.jolietPathTableL = q;
    L.jolietPathTableM = q + L.jolietPathTableSectors;
    q = jolietWriter.LayoutPathTables(q);
  }
  // 5. Directory extents.
  if (iso9660) q = isoWriter.LayoutDirectories(q);
  if (joliet) q = jolietWriter.LayoutDirectories(q);
  // 6. UDF partition structures.
  TUdfWriter udfWriter(*this);
  if (udf) {
    // The partition begins behind the ISO structures and runs to the end of the file data, so both
    // file systems can use the same data.
    L.partitionStart = q;
    q = udfWriter.Layout(q);
  }
  // 7. File data.
  L.firstFileSector = q;
  const uint64_t fileEnd = LayoutFileData(*m_root, q);
  L.fileEnd = static_cast<uint32_t>(fileEnd);
  // 8. Image size.
  if (udf) {
    L.partitionEnd = L.fileEnd;
    L.volumeSpaceSize = L.partitionEnd - F;
    const uint64_t before = static_cast<uint64_t>(L.partitionEnd - F) + kClosingSectorsUdf;
    // The image is rounded up to a multiple of 16 sectors and the closing area absorbs the
    // difference. With 1000 sectors before it, 1256 becomes 1264 and the closing area has 264.
    L.imageSectors = (before + 15) / 16 * 16;
    L.closingSectors = static_cast<uint32_t>(kClosingSectorsUdf + L.imageSectors - before);
  } else {
    const uint64_t space = static_cast<uint64_t>(L.fileEnd - F) + kClosingSectorsNoUdf;
    ORV_ASSERT(space <= 0xFFFFFFFFull, "image of %u sectors", space);
    // The volume size includes the 166 closing sectors but not the rounding: 1000 sectors of
    // content give a volume of 1166 in an image of 1168.
    L.volumeSpaceSize = static_cast<uint32_t>(space);
    L.imageSectors = (space + 15) / 16 * 16;
    L.closingSectors = static_cast<uint32_t>(kClosingSectorsNoUdf + L.imageSectors - space);
  }
  // In the memory stream the closing area follows the front part directly, since file data is
  // missing there. The image stream uses this offset to find it.
  L.closingOffset = L.firstFileSector - F;

  // 9. The system area.
  Progress(0, TP_LAYOUT_WRITING);
  // From here on nothing moves. The structures are written in the order their sectors were given
  // out, which the forward-only writer needs.
  TSectorWriter out(stream, F);
  if (iso9660) {
    TIsoVD vd;
    isoWriter.FillDescriptor(vd, L.volumeSpaceSize, gmt, bias);
    out.PutAt(L.primaryDescriptor, vd.Data());
  }
  if (joliet) {
    TIsoVD vd;
    jolietWriter.FillDescriptor(vd, L.volumeSpaceSize, gmt, bias);
    out.PutAt(L.supplementaryDescriptor, vd.Data());
  }
  if (iso9660 || joliet) {
    TIsoVD terminator;
    terminator.MakeTerminator();
    out.PutAt(L.terminator, terminator.Data());
  }
  TUdfVolumeInfo info;
  if (udf) {
    info.label = volumeLabel;
    info.recordingTime = now;
    info.bias = bias;
    info.firstSector = F;
    info.partitionStart = L.partitionStart;
    info.partitionEnd = L.partitionEnd;
    info.rootFileEntryBlock = m_root->udfFileEntrySector - L.partitionStart;
    info.fsdTerminator = fsdTerminator;
    info.nextUniqueId = static_cast<uint64_t>(udfWriter.HighestFileEntry()) + 3;
    info.fileCount = FileCount();
    // FolderCount leaves out the root, which UDF counts as a directory.
    info.directoryCount = FolderCount() + 1;
    udfWriter.WriteVolumeStructures(out, info, L.recognitionSequence);
  }
  if (iso9660) isoWriter.WritePathTables(out);
  if (joliet) jolietWriter.WritePathTables(out);
  if (iso9660) isoWriter.WriteDirectories(out, gmt, bias, now);
  if (joliet) jolietWriter.WriteDirectories(out, gmt, bias, now);
  if (udf) udfWriter.WritePartition(out, info);
  // Makes the front part exactly closingOffset sectors long, so that the closing area starts where
  // the image stream looks for it.
  out.Seek(L.firstFileSector);
  Progress(0, TP_LAYOUT_DONE);

  // 10. The closing area.
  if (udf) {
    // Each closing sector holds an anchor made for its own sector number, so the last sector of
    // the image is one whatever the rounding added.
    for (uint32_t i = 0; i < L.closingSectors; ++i) out.Put(BuildAnchor(info, L.fileEnd + i));
  } else {
    stream.PadTo(stream.Size() + static_cast<uint64_t>(L.closingSectors) * kSectorSize);
  }
}

// Empties the tree and sets it up, but does not scan. DVD-Video gets ISO and UDF with version
// suffixes and the system use field; other folders get ISO and Joliet.
void SetupFolderImage(TImageTree& tree, const std::string& folder, bool dvdVideo) {
  tree.Clear();
  std::string source = folder;
  while (source.size() > 1 && (source.back() == '/' || source.back() == '\\')) source.pop_back();
  struct stat st {};
  const bool holdsVideoTs = stat((source + "/VIDEO_TS").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  // The folder may be the one holding VIDEO_TS or VIDEO_TS itself. In the second case its files
  // are placed under a VIDEO_TS folder in the image, where the DVD ordering applies.
  tree.SetRootName(dvdVideo && !holdsVideoTs ? "VIDEO_TS" : "");
  tree.SetSourcePath(source);
  tree.SetIncludeHidden(true);
  tree.SetIncludeSystem(true);
  tree.iso9660 = true;
  tree.joliet = !dvdVideo;
  tree.udf = dvdVideo;
  tree.versionSuffix = dvdVideo;
  tree.systemUseField = dvdVideo;
}

// Call it between Scan and Layout: the scan would add a second AUDIO_TS beside one made earlier,
// and a folder added after the layout has no sectors.
void AddMissingAudioTs(TImageTree& tree) {
  if (!tree.Root().FindSubdirectory(QStringLiteral("AUDIO_TS"))) tree.Root().AddDirectory(QStringLiteral("AUDIO_TS"));
}
