/*
 * Offers file-name, file and directory-search functions on POSIX calls, and decodes code pages to
 * UTF-8 through iconv. Names are UTF-8 strings with '/' as separator. A search starts in
 * WideFindFirst, which keeps the open directory in the record for WideFindNext; the size and
 * existence checks are single searches built on it. Decoding looks the number up in a list that
 * holds only the code pages the installed iconv can open.
 */
#include "Common/U_UnicodeUtils.h"

#include <cerrno>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

const bool WideFilesAvailable = true;

namespace {

size_t CodePointCount(std::string_view s) {
  size_t n = 0;
  // Bytes of the form 10xxxxxx continue a UTF-8 sequence and are skipped, so a two-byte letter
  // counts once.
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// Index of the dot that starts the file name's extension, npos when it has none.
size_t ExtensionDot(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return dot;
  size_t slash = name.rfind('/');
  // A dot before the last slash belongs to a folder: "a.b/c" has no extension. A leading dot does
  // count, so for ".profile" the whole name is the extension.
  return slash != std::string::npos && slash > dot ? std::string::npos : dot;
}

bool HasWildcard(std::string_view s) { return s.find_first_of("*?") != std::string_view::npos; }

// "*" any run, "?" any one byte; everything else literally. "*.*" is every name.
bool MatchesMask(std::string_view mask, std::string_view name) {
  if (mask == "*.*") return true;
  // Only the latest star is remembered. On a mismatch the mask returns to just after it and the
  // star takes one more byte. For "a*b" and "axbyb" the star first takes "x", matches the first
  // "b", finds name left over, and grows to "xby" so that the last "b" ends the match.
  size_t m = 0, n = 0, starMask = std::string_view::npos, starName = 0;
  while (n < name.size()) {
    if (m < mask.size() && (mask[m] == '?' || mask[m] == name[n])) {
      ++m;
      ++n;
    } else if (m < mask.size() && mask[m] == '*') {
      starMask = m++;
      starName = n;
    } else if (starMask != std::string_view::npos) {
      m = starMask + 1;
      n = ++starName;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  // Stars left at the end match an empty run; any other leftover in the mask means the name was
  // too short.
  return m == mask.size();
}

TDateTime LocalDateTime(const timespec& t) {
  std::tm local{};
  time_t seconds = t.tv_sec;
  localtime_r(&seconds, &local);
  // Adding the zone's offset turns UTC seconds into local ones. 25569 is the Unix epoch in
  // TDateTime's day count, so second 0 in a zone six hours ahead gives 21600 / 86400 + 25569 =
  // 25569.25.
  double s = static_cast<double>(t.tv_sec) + static_cast<double>(local.tm_gmtoff) + t.tv_nsec / 1e9;
  return s / 86400.0 + 25569.0;
}

void FillRecord(TWideSearchRec& rec, const std::string& name, const struct stat& st) {
  const bool folder = S_ISDIR(st.st_mode);
  rec.Name = name;
  rec.Size = folder ? 0 : static_cast<int64_t>(st.st_size);
  rec.Attr = 0;
  if (folder) rec.Attr |= kAttrDirectory;
  // "." and ".." are not marked hidden; any other name with a leading dot is.
  if (name.size() > 1 && name[0] == '.' && name != "..") rec.Attr |= kAttrHidden;
  if ((st.st_mode & S_IWUSR) == 0) rec.Attr |= kAttrReadOnly;
  // kAttrNormal stands alone: it is set only when no other attribute applies.
  if (rec.Attr == 0) rec.Attr = kAttrNormal;
  rec.Time = LocalDateTime(st.st_mtim);
}

}  // namespace

// Held through a shared pointer in the search record, so copies of a record advance the same
// directory position, and the directory closes when the last copy lets go.
struct TWideSearchState {
  DIR* dir = nullptr;
  std::string mask;
  ~TWideSearchState() {
    if (dir) closedir(dir);
  }
};

// ---- names ----------------------------------------------------------------------------------------

std::string ToLongPath(const std::string& name) { return name; }

std::string WideIncludeTrailingBackslash(const std::string& path) {
  // An empty path stays empty; adding a slash would turn "no folder" into the root.
  if (path.empty() || path.back() == '/') return path;
  return path + '/';
}

std::string WideExcludeTrailingBackslash(const std::string& path) {
  // Removes one slash only: "a//" becomes "a/", and "/" becomes empty.
  if (!path.empty() && path.back() == '/') return path.substr(0, path.size() - 1);
  return path;
}

std::string WideExtractFileName(const std::string& name) {
  size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

std::string WideExtractFilePath(const std::string& name, bool withBackslash) {
  size_t slash = name.rfind('/');
  if (slash == std::string::npos) return {};
  // The root keeps its slash even when withBackslash is false, since an empty result means that
  // the name has no folder part.
  if (slash == 0) return "/";
  return name.substr(0, withBackslash ? slash + 1 : slash);
}

std::string WideExtractFileExt(const std::string& name, bool withoutDot) {
  size_t dot = ExtensionDot(name);
  if (dot == std::string::npos) return {};
  return name.substr(withoutDot ? dot + 1 : dot);
}

std::string WideExtractFileBaseName(const std::string& name) {
  std::string file = WideExtractFileName(name);
  size_t dot = file.rfind('.');
  return dot == std::string::npos ? file : file.substr(0, dot);
}

std::string WideChangeFileExt(const std::string& name, const std::string& extension) {
  size_t dot = ExtensionDot(name);
  // The extension is appended as given, so it must bring its own dot: "a.txt" with ".log" gives
  // "a.log", and an empty extension removes the old one.
  return (dot == std::string::npos ? name : name.substr(0, dot)) + extension;
}

int WideShortPath(const std::string& name, std::string& shortName) {
  shortName = name;
  return static_cast<int>(name.size());
}

// ---- files ----------------------------------------------------------------------------------------

namespace {

// Keeps a descriptor only when it names a file, not a folder.
int RefuseFolder(int fd) {
  if (fd < 0) return -1;
  struct stat st{};
  // open succeeds on a folder when only reading is asked for, so the type is checked afterwards on
  // the descriptor itself; a rejected descriptor is closed here.
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int WideOpenFile(const std::string& name, uint16_t mode) {
  // The low two bits hold the access (0 read, 1 write, 2 both, 3 refused). The share bits are
  // checked for range but don't reach open, and any bit in the high byte is refused.
  const int access = mode & 3;
  const int share = mode & 0xF0;
  if (name.empty() || access == 3 || share > kModeShareDenyNone || (mode & 0xFF00) != 0) return -1;
  const int flags = access == 0 ? O_RDONLY : access == 1 ? O_WRONLY : O_RDWR;
  return RefuseFolder(open(name.c_str(), flags | O_CLOEXEC));
}

int WideCreateFile(const std::string& name, uint32_t access, uint32_t /*share*/, TCreateDisposition disposition) {
  // Names of one or two characters are refused, counted in code points rather than bytes, so
  // TWFileStream can't create a file called "ab".
  if (CodePointCount(name) <= 2) return -1;
  const bool read = (access & kAccessRead) != 0, write = (access & kAccessWrite) != 0;
  int flags = read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
  switch (disposition) {
    case TCreateDisposition::CreateNew: flags |= O_CREAT | O_EXCL; break;
    case TCreateDisposition::CreateAlways: flags |= O_CREAT | O_TRUNC; break;
    case TCreateDisposition::OpenExisting: break;
    case TCreateDisposition::OpenAlways: flags |= O_CREAT; break;
    case TCreateDisposition::TruncateExisting:
      // POSIX leaves O_TRUNC without write access undefined, so this combination fails before
      // open.
      if (!write) return -1;
      flags |= O_TRUNC;
      break;
  }
  // The process's umask reduces 0666 for a new file.
  return RefuseFolder(open(name.c_str(), flags | O_CLOEXEC, 0666));
}

bool WideDeleteFile(const std::string& name) { return !name.empty() && unlink(name.c_str()) == 0; }

bool WideSetFileAttributes(const std::string& name, uint32_t attributes) {
  struct stat st{};
  if (name.empty() || stat(name.c_str(), &st) != 0) return false;
  mode_t mode = st.st_mode & 07777;
  // Setting read-only takes the write bit from everyone, but clearing it returns it to the owner
  // alone: 0664 becomes 0444 and then 0644. Other attribute bits have no effect.
  mode = (attributes & kAttrReadOnly) ? (mode & ~mode_t{0222}) : (mode | S_IWUSR);
  return chmod(name.c_str(), mode) == 0;
}

bool WideFindFirst(const std::string& pattern, TWideSearchRec& rec) {
  // Ends an earlier search held in the record, so a record can be reused without closing it first.
  WideFindClose(rec);
  size_t slash = pattern.rfind('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : pattern.substr(0, slash);
  std::string mask = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
  if (mask.empty()) return false;

  // A name that exists as written is found as itself, even when it holds "*" or "?".
  struct stat st{};
  if (stat(pattern.c_str(), &st) == 0) {
    FillRecord(rec, mask, st);
    // A plain name needs no directory scan. The record then has no state, so a following
    // WideFindNext returns false at once.
    if (!HasWildcard(mask)) return true;
  } else if (!HasWildcard(mask)) {
    return false;
  }
  auto state = std::make_shared<TWideSearchState>();
  state->dir = opendir(folder.c_str());
  if (!state->dir) return false;
  state->mask = mask;
  rec.State = state;
  if (WideFindNext(rec)) return true;
  rec.State.reset();
  return false;
}

bool WideFindNext(TWideSearchRec& rec) {
  // Entries come in readdir's order, which is unsorted, and "." and ".." are delivered when the
  // mask matches them.
  if (!rec.State || !rec.State->dir) return false;
  while (dirent* entry = readdir(rec.State->dir)) {
    std::string name = entry->d_name;
    if (!MatchesMask(rec.State->mask, name)) continue;
    struct stat st{};
    // stat follows links; if that fails, as for a link whose target is missing, the link itself is
    // described. An entry that vanished since readdir is skipped.
    if (fstatat(dirfd(rec.State->dir), entry->d_name, &st, 0) != 0 &&
        fstatat(dirfd(rec.State->dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      continue;
    FillRecord(rec, name, st);
    return true;
  }
  return false;
}

void WideFindClose(TWideSearchRec& rec) { rec.State.reset(); }

int64_t WideFileSize(const std::string& name) {
  TWideSearchRec rec;
  // Returns 0 for a missing file, an empty file and a folder alike, so the result alone doesn't
  // prove that a file exists.
  return WideFindFirst(name, rec) ? rec.Size : 0;
}

bool WideFileExists(const std::string& name) {
  TWideSearchRec rec;
  return WideFindFirst(name, rec) && (rec.Attr & kAttrDirectory) == 0;
}

bool WideDirectoryExists(const std::string& name) {
  // The root leaves WideFindFirst an empty mask and would count as missing, hence the answer here.
  if (name == "/") return true;
  TWideSearchRec rec;
  return WideFindFirst(name, rec) && (rec.Attr & kAttrDirectory) != 0;
}

bool WideDirectoryIsEmpty(const std::string& name) {
  if (name == "/") return false;
  TWideSearchRec rec;
  // Every readable folder yields at least "." on common file systems, so no match means that the
  // folder couldn't be searched; that also counts as empty.
  if (!WideFindFirst(name + "/*", rec)) return true;
  do {
    const std::string& n = rec.Name;
    // True only for exactly "." and ".."; a hidden name such as ".a" makes the folder non-empty.
    bool dots = n.size() >= 1 && n[0] == '.' && (n.size() == 1 || (n[1] == '.' && n.size() == 2));
    if (!dots) return false;
  } while (WideFindNext(rec));
  return true;
}

// ---- code pages -----------------------------------------------------------------------------------

namespace {

struct TCodePageEntry {
  int number;
  const char* iconvName;
  const char* name;
};

// Maps a code page number to the name iconv knows it by and a display name. Numbers must be
// unique, because the lookup takes the first match; two numbers may share one iconv name, as 20932
// and 51932 do.
const TCodePageEntry kCodePages[] = {
    {437, "CP437", "OEM United States"},
    {737, "CP737", "OEM Greek"},
    {775, "CP775", "OEM Baltic"},
    {850, "CP850", "OEM Multilingual Latin 1"},
    {852, "CP852", "OEM Latin 2"},
    {855, "CP855", "OEM Cyrillic"},
    {857, "CP857", "OEM Turkish"},
    {860, "CP860", "OEM Portuguese"},
    {861, "CP861", "OEM Icelandic"},
    {862, "CP862", "OEM Hebrew"},
    {863, "CP863", "OEM Canadian French"},
    {864, "CP864", "OEM Arabic"},
    {865, "CP865", "OEM Nordic"},
    {866, "CP866", "OEM Russian"},
    {869, "CP869", "OEM Modern Greek"},
    {874, "CP874", "Thai"},
    {932, "CP932", "Japanese (Shift-JIS)"},
    {936, "CP936", "Simplified Chinese (GBK)"},
    {949, "CP949", "Korean"},
    {950, "CP950", "Traditional Chinese (Big5)"},
    {1200, "UTF-16LE", "Unicode (UTF-16 little-endian)"},
    {1201, "UTF-16BE", "Unicode (UTF-16 big-endian)"},
    {1250, "CP1250", "Central European"},
    {1251, "CP1251", "Cyrillic"},
    {1252, "CP1252", "Western European"},
    {1253, "CP1253", "Greek"},
    {1254, "CP1254", "Turkish"},
    {1255, "CP1255", "Hebrew"},
    {1256, "CP1256", "Arabic"},
    {1257, "CP1257", "Baltic"},
    {1258, "CP1258", "Vietnamese"},
    {1361, "JOHAB", "Korean (Johab)"},
    {10000, "MACINTOSH", "Mac Roman"},
    {10007, "MAC-CYRILLIC", "Mac Cyrillic"},
    {10029, "MAC-CENTRALEUROPE", "Mac Central European"},
    {20127, "US-ASCII", "US-ASCII"},
    {20866, "KOI8-R", "Cyrillic (KOI8-R)"},
    {20932, "EUC-JP", "Japanese (EUC)"},
    {21866, "KOI8-U", "Cyrillic (KOI8-U)"},
    {28591, "ISO-8859-1", "ISO 8859-1 Latin 1"},
    {28592, "ISO-8859-2", "ISO 8859-2 Central European"},
    {28593, "ISO-8859-3", "ISO 8859-3 Latin 3"},
    {28594, "ISO-8859-4", "ISO 8859-4 Baltic"},
    {28595, "ISO-8859-5", "ISO 8859-5 Cyrillic"},
    {28596, "ISO-8859-6", "ISO 8859-6 Arabic"},
    {28597, "ISO-8859-7", "ISO 8859-7 Greek"},
    {28598, "ISO-8859-8", "ISO 8859-8 Hebrew"},
    {28599, "ISO-8859-9", "ISO 8859-9 Turkish"},
    {28603, "ISO-8859-13", "ISO 8859-13 Estonian"},
    {28605, "ISO-8859-15", "ISO 8859-15 Latin 9"},
    {50220, "ISO-2022-JP", "Japanese (JIS)"},
    {50225, "ISO-2022-KR", "Korean (ISO-2022)"},
    {51932, "EUC-JP", "Japanese (EUC, 51932)"},
    {51936, "EUC-CN", "Simplified Chinese (EUC)"},
    {51949, "EUC-KR", "Korean (EUC)"},
    {54936, "GB18030", "Simplified Chinese (GB18030)"},
    {65000, "UTF-7", "Unicode (UTF-7)"},
    {65001, "UTF-8", "Unicode (UTF-8)"},
};

class TIconv {
public:
  // iconv_open takes the target encoding first, then the source. It signals failure with the value
  // -1 cast to iconv_t, which ok() tests, so the destructor closes only a descriptor that was
  // opened.
  TIconv(const char* to, const char* from) : m_cd(iconv_open(to, from)) {}
  ~TIconv() {
    if (ok()) iconv_close(m_cd);
  }
  TIconv(const TIconv&) = delete;
  TIconv& operator=(const TIconv&) = delete;
  bool ok() const { return m_cd != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return m_cd; }

private:
  iconv_t m_cd;
};

}  // namespace

const std::vector<TCodePage>& CodePageList() {
  // Built on first use by trying to open a converter for each row, and kept for the rest of the
  // run. C++ makes this initialization thread-safe, and the list is not changed afterwards, so
  // references to it stay valid.
  static const std::vector<TCodePage> list = [] {
    std::vector<TCodePage> out;
    for (const auto& e : kCodePages)
      if (TIconv("UTF-8", e.iconvName).ok()) out.push_back(TCodePage{e.name, e.number, e.iconvName});
    return out;
  }();
  return list;
}

const char* CodePageIconvName(int codePage) {
  for (const auto& cp : CodePageList())
    if (cp.Number == codePage) return cp.IconvName;
  return nullptr;
}

std::optional<std::string> DecodeCodePage(int codePage, std::string_view bytes) {
  const char* from = CodePageIconvName(codePage);
  // nullopt means that the code page is unknown or can't be opened. Malformed input doesn't fail:
  // it yields text with replacement characters.
  if (!from) return std::nullopt;
  TIconv cd("UTF-8", from);
  if (!cd.ok()) return std::nullopt;
  static const char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  char buffer[4096];
  // iconv's signature wants a non-const pointer, though it only moves the pointer and leaves the
  // bytes unchanged.
  char* in = const_cast<char*>(bytes.data());
  size_t inLeft = bytes.size();
  bool flushing = false;
  for (;;) {
    char* outPtr = buffer;
    size_t outLeft = sizeof buffer;
    size_t r = flushing ? iconv(cd.get(), nullptr, nullptr, &outPtr, &outLeft)
                        : iconv(cd.get(), &in, &inLeft, &outPtr, &outLeft);
    // Appended before the result is examined: on an error the buffer still holds what was
    // converted ahead of it, which must precede the replacement character.
    out.append(buffer, static_cast<size_t>(outPtr - buffer));
    if (r != static_cast<size_t>(-1)) {
      if (flushing) break;
      flushing = true;  // input done: let a stateful decoder return to its initial state
      continue;
    }
    // Only the output buffer was full; in and inLeft already point past the converted part, so the
    // next round goes on with an empty buffer.
    if (errno == E2BIG) continue;
    if (flushing) break;
    out += kReplacement;  // EILSEQ: skip the byte; EINVAL: a sequence cut off at the end
    // A cut-off sequence at the end becomes a single replacement character and the rest is
    // dropped, since no more input will complete it.
    if (errno == EINVAL || inLeft == 0) {
      inLeft = 0;
      flushing = true;
      continue;
    }
    // Resumes one byte further on: for UTF-8 input "a", 0xFF, "b" the result is "a", one
    // replacement character, "b".
    ++in;
    --inLeft;
  }
  return out;
}
