#pragma once
// The texts a form builds at run time (message boxes, formats, log lines), translatable like its
// captions: a text is looked up among the texts the form was designed with and replaced by the line
// of the active language at the same index.

#include "Common/U_Format.h"

#include <string>
#include <string_view>
#include <vector>

class TTextStorage {
public:
  TTextStorage() = default;
  explicit TTextStorage(std::vector<std::string> designTexts);

  // The current texts, line by line parallel to the keys.
  const std::vector<std::string>& Items() const { return m_items; }
  // Replaces the current texts (used while the form is built: the keys follow until Loaded).
  void SetItems(std::vector<std::string> items);
  // Fixes the keys: a copy of the current texts, kept for every later lookup.
  void Loaded();
  const std::vector<std::string>& Keys() const { return m_keys; }
  // A language switch: replaces the line at `index` when it exists.
  void SetItem(size_t index, std::string text);

  // The line at the index of the first key equal to `text` without regard to case; else the text.
  std::string Translate(std::string_view text) const;
  // Translates the format and fills it; when the translation does not fit the arguments, the
  // format as designed is filled instead.
  std::string FormatArgs(std::string_view fmt, std::span<const TFormatArg> args) const;
  template <typename... A>
  std::string Fmt(std::string_view fmt, A&&... args) const {
    const TFormatArg packed[] = {TFormatArg(std::forward<A>(args))..., TFormatArg(0)};
    return FormatArgs(fmt, std::span<const TFormatArg>(packed, sizeof...(A)));
  }

private:
  std::vector<std::string> m_items;
  std::vector<std::string> m_keys;
  bool m_loaded = false;
};

#include <QObject>

// A form's text store as one of its components: named like the store ("Ts", "Ts_Options"), so that a
// language pack reaches its lines by "Form.Store".
class TTextStorageComponent : public QObject {
  Q_OBJECT
public:
  TTextStorageComponent(QObject* form, const char* name, std::vector<std::string> designTexts)
      : QObject(form), Store(std::move(designTexts)) {
    setObjectName(QString::fromLatin1(name));
  }
  TTextStorage Store;
};
