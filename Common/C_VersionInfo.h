#pragma once
// Version information of a file: the version strings each deliverable carries in an ELF note (owner
// "Orv"), read back by name, and the two ways of turning a version text into a number. A file without
// the note has no version: every text is empty and every number 0.

#include <cstdint>
#include <map>
#include <string>

// Packs a version text: major in bits 24-31, minor 16-23, release 10-15, build 0-9. Parts are
// separated by "." or ","; other characters are skipped ("2, 0, 13, 128" = "2.0.13.128" = 02003480h).
uint32_t ParseVersionString(const std::string& text);
// The four parts of a packed version in decimal, separated by ".".
std::string PackedVersionToText(uint32_t packed);
// The running program's file version (read once).
std::string ProgramFileVersion();

class TCustomversion_Info {
public:
  TCustomversion_Info();
  virtual ~TCustomversion_Info() = default;

  const std::string& FileName() const { return m_fileName; }
  // Clears every value, stores the name and loads.
  void SetFileName(const std::string& name);
  // Describes the running program (the process's executable).
  void UseProgramFile();
  void LoadInfo();

protected:
  void EnsureLoaded();
  std::string Value(const char* name);
  uint32_t FixedVersion(const char* name, bool low);

private:
  void Clear();

  std::string m_fileName;
  bool m_loaded = false;
  int64_t m_fileSize = 0;
  std::map<std::string, std::string> m_strings;
  friend class TVersionInfo;
};

class TVersionInfo : public TCustomversion_Info {
public:
  // Describes the running program.
  TVersionInfo() { UseProgramFile(); }
  explicit TVersionInfo(const std::string& fileName) { SetFileName(fileName); }

  std::string Comments() { return Value("Comments"); }
  std::string CompanyName() { return Value("CompanyName"); }
  std::string FileDescription() { return Value("FileDescription"); }
  std::string InternalName() { return Value("InternalName"); }
  std::string LegalCopyright() { return Value("LegalCopyright"); }
  std::string LegalTrademark() { return Value("LegalTrademarks"); }
  std::string OriginalFilename() { return Value("OriginalFilename"); }
  std::string ProductName() { return Value("ProductName"); }
  std::string FileVersion();
  std::string ProductVersion();
  double FileVersionFloat() { return VersionToFloat(FileVersion()); }
  double ProductVersionFloat() { return VersionToFloat(ProductVersion()); }
  uint32_t FileVersionInt() { return ParseVersionString(FileVersion()); }
  // Major << 16 | minor, and release << 16 | build.
  uint32_t FileMajorVersion() { return FixedVersion("FileVersion", false); }
  uint32_t FileMinorVersion() { return FixedVersion("FileVersion", true); }
  uint32_t ProductMajorVersion() { return FixedVersion("ProductVersion", false); }
  uint32_t ProductMinorVersion() { return FixedVersion("ProductVersion", true); }
  // No flags, operating system or subtype are recorded in the note; the file type is 1 (program)
  // or 2 (library).
  uint32_t FileFlags() { return 0; }
  uint32_t FileFlagsMask() { return 0; }
  uint32_t FileOS() { return 0; }
  uint32_t FileType();
  uint32_t FileSubtype() { return 0; }
  int64_t FileSize() {
    EnsureLoaded();
    return m_fileSize;
  }
  uint32_t LanguageCount();
  std::string LanguageName();
  // Language id in the low half, code page in the high half.
  uint32_t TranslationValue();
  bool InfoLoaded() {
    EnsureLoaded();
    return m_loaded;
  }

  // The version text as a number: "2.0.13.128" gives 2.013128; 0 when it is no number.
  static double VersionToFloat(const std::string& text);
};
