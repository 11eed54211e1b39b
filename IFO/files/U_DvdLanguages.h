#pragma once
// The DVD language table: the languages a disc's streams and menus may name, with their ISO 639
// codes and Windows locale ids, and the user's language from the locale.

#include <QString>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

struct TDvdLanguage {
  uint32_t lcid;     // Windows locale id; 1 for a language without one
  const char* code;  // two-letter ISO 639 code; "" for entry 0
  const char* name;  // English or native name (UTF-8)
};

constexpr int DVD_LANGUAGE_COUNT = 143;
std::span<const TDvdLanguage> DvdLanguages();
// The first entry whose name equals the text ignoring case; nil when none.
const TDvdLanguage* FindDvdLanguageByName(const QString& name);
// Entry 0 for an empty or unknown code; else the first entry with that code ignoring case.
const TDvdLanguage& FindDvdLanguageByCode(const std::string& code);
const TDvdLanguage& FindDvdLanguageByLcid(uint32_t lcid);
// The language of a POSIX locale name ("de_DE.UTF-8", "nb_NO", "C"): its ISO 639-1 part, Norwegian
// Bokmål and Nynorsk as "no"; C, POSIX and anything unknown give entry 0.
const TDvdLanguage& DvdLanguageOfLocale(const std::string& locale);
// The user's language from LC_ALL, LC_MESSAGES or LANG, the first that is set.
const TDvdLanguage& GetUserDvdLanguage();

struct TDvdLanguageName {
  QString name;
  const TDvdLanguage* language;
};
// All 143 names with their entries; sorted (ignoring case, duplicates kept) when asked.
void FillDvdLanguageNames(std::vector<TDvdLanguageName>& list, bool sorted);
