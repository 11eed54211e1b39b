#pragma once
// The texts each form builds at run time, as designed (English): the lookup keys of its text store.
// A language pack replaces the store's lines; code asks the store for the translation of a key.

#include "app/lang/C_TextStorage.h"
#include "app/services/D_ShellServices.h"

#include <string>
#include <vector>

// "Ts" of the main window: its own texts and those of the project side it drives.
std::vector<std::string> MainWindowTexts();
// "TsEngine" of the main window: the conversion driver's texts.
std::vector<std::string> EngineTexts();
// "Ts_Options" of the options dialog.
std::vector<std::string> OptionsTexts();

// The main window's translation service backed by its text store.
class TTextStoreTranslator : public ITranslator {
public:
  explicit TTextStoreTranslator(const TTextStorage& store) : m_store(store) {}
  std::string Translate(std::string_view text) override { return m_store.Translate(text); }

private:
  const TTextStorage& m_store;
};
