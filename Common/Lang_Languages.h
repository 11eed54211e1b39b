#pragma once
// Windows language identifiers and their English names, in the order in which language packs are
// looked for, and the code page a language's texts are written in.

#include <cstdint>
#include <span>
#include <string>

struct TLanguageEntry {
  uint16_t Id;
  const char* Name;
};

// All 146 entries; the first is "Language Neutral" (0000h).
std::span<const TLanguageEntry> WindowsLanguages();

// One entry of the table: found exactly, or by its primary language (the id's low 10 bits).
class TLAnguage {
public:
  // True when an entry was found; Exact tells whether it matched the whole id.
  bool SetLanguage(uint16_t id);
  int Index() const { return m_index; }
  bool Exact() const { return m_exact; }
  // The English name; empty when none.
  std::string Name() const;
  // "1033 (0x0409h) - English (United States)".
  static std::string Describe(uint16_t id);

private:
  int m_index = -1;
  bool m_exact = false;
};

// The ANSI code page of a language's texts (1252 for the Western ones).
int CodePageOfLanguage(uint16_t id);
// The code page of a font character set number; 0 when the set says nothing (1, the default set,
// and unknown values): the caller then goes by the language.
int CodePageOfCharset(int charset);
