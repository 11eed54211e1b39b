#pragma once
// File helpers on Unicode names, and the code pages the subtitle readers can decode.
//
// Names are UTF-8 texts and "/" separates folders. The operating system takes such names directly, so
// there is one branch only: WideFilesAvailable is always true, ToLongPath and WideShortPath give the
// name back unchanged, and nothing is converted to a narrow code page. The name helpers treat "/" where
// a drive-letter system treats its backslash, and "/" alone is the only root ("drive").

#include "Common/U_LogConsts.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Wide (Unicode) file calls work: always so here.
extern const bool WideFilesAvailable;

// ---- file-open modes ------------------------------------------------------------------------------
// Low two bits: access. Bits 4 to 7: sharing (checked for validity; the system has no mandatory
// sharing, so it does not restrict other openers). kModeCreate is the stream's create-always mode.
constexpr uint16_t kModeOpenRead = 0x0000;
constexpr uint16_t kModeOpenWrite = 0x0001;
constexpr uint16_t kModeOpenReadWrite = 0x0002;
constexpr uint16_t kModeShareCompat = 0x0000;
constexpr uint16_t kModeShareExclusive = 0x0010;
constexpr uint16_t kModeShareDenyWrite = 0x0020;
constexpr uint16_t kModeShareDenyRead = 0x0030;
constexpr uint16_t kModeShareDenyNone = 0x0040;
constexpr uint16_t kModeCreate = 0xFFFF;

// Access bits and dispositions of WideCreateFile.
constexpr uint32_t kAccessRead = 1;
constexpr uint32_t kAccessWrite = 2;
enum class TCreateDisposition { CreateNew, CreateAlways, OpenExisting, OpenAlways, TruncateExisting };

// File attributes of a search record and of WideSetFileAttributes.
constexpr uint32_t kAttrReadOnly = 0x01;
constexpr uint32_t kAttrHidden = 0x02;  // a name starting with "."
constexpr uint32_t kAttrDirectory = 0x10;
constexpr uint32_t kAttrNormal = 0x80;

// ---- names ----------------------------------------------------------------------------------------
std::string ToLongPath(const std::string& name);
std::string WideIncludeTrailingBackslash(const std::string& path);  // exactly one trailing "/"
std::string WideExcludeTrailingBackslash(const std::string& path);  // one trailing "/" removed
std::string WideExtractFileName(const std::string& name);           // after the last "/"
// Before the last "/"; with the flag up to and including it. A name whose only "/" is the leading
// one gives the root "/" either way.
std::string WideExtractFilePath(const std::string& name, bool withBackslash);
// From the last "." of the file name, with the dot or (flag) without; empty when there is none.
std::string WideExtractFileExt(const std::string& name, bool withoutDot);
std::string WideExtractFileBaseName(const std::string& name);
// The name up to its extension's dot + extension (which carries its own dot).
std::string WideChangeFileExt(const std::string& name, const std::string& extension);
// The name itself (there are no short names); returns its length.
int WideShortPath(const std::string& name, std::string& shortName);

// ---- files ----------------------------------------------------------------------------------------
// Opens an existing file (not a folder) with a file-open mode; the descriptor, or -1 for an empty
// name, a refused mode (access 3, sharing above 0x40) or any failure.
int WideOpenFile(const std::string& name, uint16_t mode);
// Creates or opens a file; names of 2 characters or fewer give -1. `share` is accepted for its
// meaning to callers only. New files get mode 0666 less the umask.
int WideCreateFile(const std::string& name, uint32_t access, uint32_t share, TCreateDisposition disposition);
bool WideDeleteFile(const std::string& name);
// Only kAttrReadOnly has an effect: set, it removes all write permission; clear, it gives the owner
// write permission back.
bool WideSetFileAttributes(const std::string& name, uint32_t attributes);

// One directory search: a folder and a last component that may hold "*" and "?" ("*.*" matches
// every name, as "*" does). "." and ".." are listed like any entry.
struct TWideSearchRec {
  std::string Name;  // the entry's name, without folder
  int64_t Size = 0;
  uint32_t Attr = 0;
  TDateTime Time = 0;  // last modification, local time
  std::shared_ptr<struct TWideSearchState> State;
};
// True when the search found a first entry; the record then holds it.
bool WideFindFirst(const std::string& pattern, TWideSearchRec& rec);
bool WideFindNext(TWideSearchRec& rec);
void WideFindClose(TWideSearchRec& rec);

int64_t WideFileSize(const std::string& name);  // 0 when nothing is found
bool WideFileExists(const std::string& name);   // found and not a folder
// Found and a folder; a name ending in "/" is never found, except the root "/".
bool WideDirectoryExists(const std::string& name);
// True when the folder cannot be listed or holds only "." and ".."; the root "/" is never empty.
bool WideDirectoryIsEmpty(const std::string& name);

// ---- code pages -----------------------------------------------------------------------------------
struct TCodePage {
  std::string Name;
  int Number = 0;
  const char* IconvName = "";
};
// The code pages this system can decode, by number: for the subtitle code-page chooser.
const std::vector<TCodePage>& CodePageList();
// The decoder's name of a code page number, nullptr when the code page is not in the list.
const char* CodePageIconvName(int codePage);
// The code page standing for "the system's ANSI code page" (UTF-8).
constexpr int kSystemAnsiCodePage = 65001;
// Bytes in a code page to UTF-8; a byte sequence the code page cannot decode becomes U+FFFD and
// decoding goes on. Nothing when the code page is not in the list.
std::optional<std::string> DecodeCodePage(int codePage, std::string_view bytes);
