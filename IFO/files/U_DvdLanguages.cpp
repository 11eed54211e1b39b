/*
 * Looks up DVD languages in one static table by name, code or Windows locale id, and derives the
 * user's language from the environment. The code, id and locale searches fall back to entry 0, so
 * their callers always get a usable reference; only the name search can return null. Locale names
 * are cut down to a two-letter code and then go through the code search.
 */
#include "IFO/files/U_DvdLanguages.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace {
const TDvdLanguage kLanguages[] = {
#include "IFO/files/DvdLanguages.inc"
};
static_assert(std::size(kLanguages) == DVD_LANGUAGE_COUNT);

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
}  // namespace

std::span<const TDvdLanguage> DvdLanguages() { return kLanguages; }

const TDvdLanguage* FindDvdLanguageByName(const QString& name) {
  for (const TDvdLanguage& l : kLanguages)
    if (QString::compare(QString::fromUtf8(l.name), name, Qt::CaseInsensitive) == 0) return &l;
  return nullptr;
}

const TDvdLanguage& FindDvdLanguageByCode(const std::string& code) {
  if (code.empty()) return kLanguages[0];
  const std::string lower = Lower(code);
  // Only the argument is lowered, so a code in the table must be lower case to be found.
  for (const TDvdLanguage& l : kLanguages)
    if (lower == l.code) return l;
  return kLanguages[0];
}

const TDvdLanguage& FindDvdLanguageByLcid(uint32_t lcid) {
  for (const TDvdLanguage& l : kLanguages)
    if (l.lcid == lcid) return l;
  return kLanguages[0];
}

const TDvdLanguage& DvdLanguageOfLocale(const std::string& locale) {
  const std::string language = Lower(locale.substr(0, locale.find_first_of("_.@")));
  if (language.size() != 2) return kLanguages[0];  // "C", "POSIX", three-letter codes, empty
  if (language == "nb" || language == "nn") return FindDvdLanguageByCode("no");
  return FindDvdLanguageByCode(language);
}

const TDvdLanguage& GetUserDvdLanguage() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    // A variable that is set but empty is passed over. LC_ALL=C ends the search with entry 0 even
    // when LANG names a language.
    if (value && *value) return DvdLanguageOfLocale(value);
  }
  return kLanguages[0];
}

void FillDvdLanguageNames(std::vector<TDvdLanguageName>& list, bool sorted) {
  list.clear();
  for (const TDvdLanguage& l : kLanguages) list.push_back({QString::fromUtf8(l.name), &l});
  if (sorted)
    std::stable_sort(list.begin(), list.end(), [](const TDvdLanguageName& a, const TDvdLanguageName& b) {
      return QString::compare(a.name, b.name, Qt::CaseInsensitive) < 0;
    });
}
