/*
 * Looks up Windows language identifiers in a fixed table and maps languages and font character
 * sets to ANSI code pages. A TLAnguage object keeps only a position in the table, set by
 * SetLanguage and read by Name, so the search has to come first. The two code page functions use
 * neither the table nor each other, which leaves it to the caller to combine them.
 */
#include "Common/Lang_Languages.h"

#include "Common/U_Format.h"

#include <array>

namespace {

// An id holds the primary language in its low 10 bits and the regional variant above them: 0C07h
// is primary 07h (German), variant 3 (Austria). Index reports positions in this table, so
// inserting or moving a row changes what it returns for the rows behind. The array size must be
// changed along with the rows: too many fail to compile, while too few leave entries with a null
// name, from which Name can't build a string.
constexpr std::array<TLanguageEntry, 146> kLanguages = {{
      {0x0000, "Language Neutral"},
      {0x0400, "Process Default Language"},
      {0x0436, "Afrikaans"},
      {0x041C, "Albanian"},
      {0x0401, "Arabic (Saudi Arabia)"},
      {0x0801, "Arabic (Iraq)"},
      {0x0C01, "Arabic (Egypt)"},
      {0x1001, "Arabic (Libya)"},
      {0x1401, "Arabic (Algeria)"},
      {0x1801, "Arabic (Morocco)"},
      {0x1C01, "Arabic (Tunisia)"},
      {0x2001, "Arabic (Oman)"},
      {0x2401, "Arabic (Yemen)"},
      {0x2801, "Arabic (Syria)"},
      {0x2C01, "Arabic (Jordan)"},
      {0x3001, "Arabic (Lebanon)"},
      {0x3401, "Arabic (Kuwait)"},
      {0x3801, "Arabic (U.A.E.)"},
      {0x3C01, "Arabic (Bahrain)"},
      {0x4001, "Arabic (Qatar)"},
      {0x042B, "Armenian"},
      {0x044D, "Assamese"},
      {0x042C, "Azeri (Latin)"},
      {0x082C, "Azeri (Cyrillic)"},
      {0x042D, "Basque"},
      {0x0423, "Belarussian"},
      {0x0445, "Bengali"},
      {0x0402, "Bulgarian"},
      {0x0455, "Burmese"},
      {0x0403, "Catalan"},
      {0x0404, "Chinese (Taiwan Region)"},
      {0x0804, "Chinese (PRC)"},
      {0x0C04, "Chinese (Hong Kong SAR, PRC)"},
      {0x1004, "Chinese (Singapore)"},
      {0x1404, "Chinese (Macau)"},
      {0x041A, "Croatian"},
      {0x0405, "Czech"},
      {0x0406, "Danish"},
      {0x0413, "Dutch (Netherlands)"},
      {0x0813, "Dutch (Belgium)"},
      {0x0409, "English (United States)"},
      {0x0809, "English (United Kingdom)"},
      {0x0C09, "English (Australian)"},
      {0x1009, "English (Canadian)"},
      {0x1409, "English (New Zealand)"},
      {0x1809, "English (Ireland)"},
      {0x1C09, "English (South Africa)"},
      {0x2009, "English (Jamaica)"},
      {0x2409, "English (Caribbean)"},
      {0x2809, "English (Belize)"},
      {0x2C09, "English (Trinidad)"},
      {0x3009, "English (Zimbabwe)"},
      {0x3409, "English (Philippines)"},
      {0x0425, "Estonian"},
      {0x0438, "Faeroese"},
      {0x0429, "Farsi"},
      {0x040B, "Finnish"},
      {0x040C, "French (Standard)"},
      {0x080C, "French (Belgian)"},
      {0x0C0C, "French (Canadian)"},
      {0x100C, "French (Switzerland)"},
      {0x140C, "French (Luxembourg)"},
      {0x180C, "French (Monaco)"},
      {0x0456, "Galician"},
      {0x0437, "Georgian"},
      {0x0407, "German (Standard)"},
      {0x0807, "German (Switzerland)"},
      {0x0C07, "German (Austria)"},
      {0x1007, "German (Luxembourg)"},
      {0x1407, "German (Liechtenstein)"},
      {0x0408, "Greek"},
      {0x0447, "Gujarati"},
      {0x040D, "Hebrew"},
      {0x0439, "Hindi"},
      {0x040E, "Hungarian"},
      {0x040F, "Icelandic"},
      {0x0421, "Indonesian"},
      {0x0410, "Italian (Standard)"},
      {0x0810, "Italian (Switzerland)"},
      {0x0411, "Japanese"},
      {0x044B, "Kannada"},
      {0x0860, "Kashmiri (India)"},
      {0x043F, "Kazakh"},
      {0x0457, "Konkani"},
      {0x0412, "Korean"},
      {0x0812, "Korean (Johab)"},
      {0x0426, "Latvian"},
      {0x0427, "Lithuanian"},
      {0x0827, "Lithuanian (Classic)"},
      {0x042F, "Macedonian"},
      {0x043E, "Malay (Malaysian)"},
      {0x083E, "Malay (Brunei Darussalam)"},
      {0x044C, "Malayalam"},
      {0x0458, "Manipuri"},
      {0x044E, "Marathi"},
      {0x0861, "Nepali (India)"},
      {0x0414, "Norwegian (Bokmal)"},
      {0x0814, "Norwegian (Nynorsk)"},
      {0x0448, "Oriya"},
      {0x0415, "Polish"},
      {0x0416, "Portuguese (Brazil)"},
      {0x0816, "Portuguese (Standard)"},
      {0x0446, "Punjabi"},
      {0x0418, "Romanian"},
      {0x0419, "Russian"},
      {0x044F, "Sanskrit"},
      {0x0C1A, "Serbian (Cyrillic)"},
      {0x081A, "Serbian (Latin)"},
      {0x0459, "Sindhi"},
      {0x041B, "Slovak"},
      {0x0424, "Slovenian"},
      {0x040A, "Spanish (Traditional Sort)"},
      {0x080A, "Spanish (Mexican)"},
      {0x0C0A, "Spanish (Modern Sort)"},
      {0x100A, "Spanish (Guatemala)"},
      {0x140A, "Spanish (Costa Rica)"},
      {0x180A, "Spanish (Panama)"},
      {0x1C0A, "Spanish (Dominican Republic)"},
      {0x200A, "Spanish (Venezuela)"},
      {0x240A, "Spanish (Colombia)"},
      {0x280A, "Spanish (Peru)"},
      {0x2C0A, "Spanish (Argentina)"},
      {0x300A, "Spanish (Ecuador)"},
      {0x340A, "Spanish (Chile)"},
      {0x380A, "Spanish (Uruguay)"},
      {0x3C0A, "Spanish (Paraguay)"},
      {0x400A, "Spanish (Bolivia)"},
      {0x440A, "Spanish (El Salvador)"},
      {0x480A, "Spanish (Honduras)"},
      {0x4C0A, "Spanish (Nicaragua)"},
      {0x500A, "Spanish (Puerto Rico)"},
      {0x0430, "Sutu"},
      {0x0441, "Swahili (Kenya)"},
      {0x041D, "Swedish"},
      {0x081D, "Swedish (Finland)"},
      {0x0449, "Tamil"},
      {0x0444, "Tatar (Tatarstan)"},
      {0x044A, "Telugu"},
      {0x041E, "Thai"},
      {0x041F, "Turkish"},
      {0x0422, "Ukrainian"},
      {0x0420, "Urdu (Pakistan)"},
      {0x0820, "Urdu (India)"},
      {0x0443, "Uzbek (Latin)"},
      {0x0843, "Uzbek (Cyrillic)"},
      {0x042A, "Vietnamese"},
}};

}  // namespace

// The span points into the constant table itself, so nothing is copied and it stays valid for the
// whole run.
std::span<const TLanguageEntry> WindowsLanguages() { return kLanguages; }

bool TLAnguage::SetLanguage(uint16_t id) {
  // The previous result is dropped first, so after a failed search Name gives an empty text
  // instead of the language found before.
  m_index = -1;
  m_exact = false;
  for (size_t i = 0; i < kLanguages.size(); ++i) {
    if (kLanguages[i].Id != id) continue;
    // The table isn't sorted by id, hence the search from the front; the position is stored rather
    // than the entry.
    m_index = static_cast<int>(i);
    m_exact = true;
    return true;
  }
  const uint16_t primary = id & 0x3FF;
  for (size_t i = 0; i < kLanguages.size(); ++i) {
    if (kLanguages[i].Id != primary) continue;
    m_index = static_cast<int>(i);
    return true;
  }
  return false;
}

std::string TLAnguage::Name() const { return m_index < 0 ? std::string() : kLanguages[m_index].Name; }

std::string TLAnguage::Describe(uint16_t id) {
  TLAnguage language;
  // The result can be ignored, as Name copes with a failed search: such an id is still printed in
  // decimal and hexadecimal, with nothing after the dash.
  language.SetLanguage(id);
  return Format("%d (0x%.4Xh) - %s", static_cast<int>(id), static_cast<int>(id), language.Name());
}

int CodePageOfLanguage(uint16_t id) {
  // Whole ids must be tested before the primary language, which can't tell scripts apart: 0C1Ah
  // and 081Ah both reduce to 1Ah, and the second switch would give 1250 for either.
  switch (id) {  // the Cyrillic and Latin scripts of one language differ
    case 0x0C1A: case 0x082C: case 0x0843: return 1251;
    case 0x081A: case 0x042C: case 0x0443: return 1250;
    // Taiwan, Hong Kong and Macau use traditional characters. The other Chinese ids, such as 0804h
    // and 1004h, go on to the second switch and get 936 for simplified ones.
    case 0x0404: case 0x0C04: case 0x1404: return 950;
    default: break;
  }
  // With the variant masked off, one case serves all regions of a language: 0801h and 3C01h both
  // become 01h, Arabic, and give 1256.
  switch (id & 0x3FF) {
    case 0x11: return 932;
    case 0x12: return 949;
    case 0x04: return 936;
    case 0x1E: return 874;
    case 0x08: return 1253;
    case 0x1F: return 1254;
    case 0x0D: return 1255;
    case 0x01: case 0x29: case 0x20: return 1256;
    case 0x25: case 0x26: case 0x27: return 1257;
    case 0x19: case 0x22: case 0x23: case 0x02: case 0x2F: case 0x3F: case 0x44: return 1251;
    case 0x05: case 0x0E: case 0x15: case 0x18: case 0x1A: case 0x1B: case 0x24: case 0x1C: return 1250;
    case 0x2A: return 1258;
    // Also reached by ids whose primary language has no case above, Language Neutral among them,
    // so the function never returns 0.
    default: return 1252;
  }
}

// These are the Windows font character set numbers, which can be more exact than a language: 134
// and 136 separate simplified from traditional Chinese. Set 0 is a real answer, 1252, and must not
// be confused with the returned 0 that sends the caller to the language.
int CodePageOfCharset(int charset) {
  switch (charset) {
    case 0: return 1252;
    case 128: return 932;
    case 129: return 949;
    case 134: return 936;
    case 136: return 950;
    case 161: return 1253;
    case 162: return 1254;
    case 177: return 1255;
    case 178: return 1256;
    case 186: return 1257;
    case 204: return 1251;
    case 222: return 874;
    case 238: return 1250;
    default: return 0;
  }
}
