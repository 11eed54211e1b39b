/*
 * Lookups match the designed wording in m_keys and answer from m_items at the same index, so a
 * language switch replaces items and leaves the keys alone.
 */
#include "app/lang/C_TextStorage.h"

#include <QString>

TTextStorage::TTextStorage(std::vector<std::string> designTexts) {
  SetItems(std::move(designTexts));
  Loaded();
}

void TTextStorage::SetItems(std::vector<std::string> items) {
  m_items = std::move(items);
  if (!m_loaded) m_keys = m_items;
}

void TTextStorage::Loaded() {
  m_keys = m_items;
  m_loaded = true;
}

void TTextStorage::SetItem(size_t index, std::string text) {
  // An index past the end is dropped, so surplus lines never grow the list beyond its keys.
  if (index < m_items.size()) m_items[index] = std::move(text);
}

std::string TTextStorage::Translate(std::string_view text) const {
  const QString wanted = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  for (size_t i = 0; i < m_keys.size(); ++i) {
    if (QString::fromStdString(m_keys[i]).compare(wanted, Qt::CaseInsensitive) != 0) continue;
    // SetItems after Loaded may leave fewer items than keys; with 3 keys and 2 items, a match at
    // index 2 returns the key's own spelling.
    return i < m_items.size() ? m_items[i] : m_keys[i];
  }
  return std::string(text);
}

std::string TTextStorage::FormatArgs(std::string_view fmt, std::span<const TFormatArg> args) const {
  if (auto filled = TryFormat(Translate(fmt), args)) return *filled;
  return FormatOrRaw(fmt, args);
}
