/*
 * Keeps one registry key open and reads and writes text values in it. A root, a base path and a
 * sub path name the key; changing one of these or the access mode while the key is open closes it
 * and opens the newly named one, while on a closed holder the change is just stored.
 * SetActive(true) must have succeeded before values are used; until then reads give the default
 * and writes return false.
 */
#include "app/job/C_ParamHolder.h"

#include <algorithm>
#include <cctype>

TParamHolder::~TParamHolder() { SetActive(false); }

void TParamHolder::SetBaseKey(std::string key) {
  std::string upper = key;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  static const std::pair<const char*, TRootKey> kRoots[] = {
      {"HKEY_CLASSES_ROOT", TRootKey::RK_CLASSES_ROOT}, {"HKEY_CURRENT_USER", TRootKey::RK_CURRENT_USER},
      {"HKEY_LOCAL_MACHINE", TRootKey::RK_LOCAL_MACHINE}, {"HKEY_USERS", TRootKey::RK_USERS},
      {"HKEY_CURRENT_CONFIG", TRootKey::RK_CURRENT_CONFIG}};
  for (const auto& [name, root] : kRoots) {
    // Position 1 allows for a leading backslash. Upper-casing keeps the length, so the position
    // also fits the original text: "\HKEY_CURRENT_USER\Software" loses 1 + 17 characters, and the
    // backslash left in front goes below.
    size_t at = upper.find(name);
    if (at == 0 || at == 1) {
      m_root = root;
      key.erase(0, at + std::char_traits<char>::length(name));
      break;
    }
  }
  size_t first = key.find_first_not_of('\\');
  m_baseKey = first == std::string::npos ? std::string() : key.substr(first);
  Reopen();
}

void TParamHolder::SetSubKey(std::string key) {
  if (!key.empty() && key[0] == '\\') key.erase(0, 1);
  m_subKey = std::move(key);
  Reopen();
}

void TParamHolder::SetRegRoot(TRootKey root) {
  m_root = root;
  Reopen();
}

void TParamHolder::SetAccess(TOpenMode access) {
  m_access = access;
  Reopen();
}

std::string TParamHolder::KeyPath() const {
  std::string base = m_baseKey;
  while (!base.empty() && base.back() == '\\') base.pop_back();
  if (m_subKey.empty()) return base;
  std::string sub = m_subKey;
  while (!sub.empty() && sub.back() == '\\') sub.pop_back();
  return base + "\\" + sub;
}

// Only the two roots of the registry store exist here; the others never open.
bool TParamHolder::ScopeOf(TRegistryScope& scope) const {
  if (m_root == TRootKey::RK_LOCAL_MACHINE) scope = TRegistryScope::Machine;
  else if (m_root == TRootKey::RK_CURRENT_USER) scope = TRegistryScope::User;
  else return false;
  return true;
}

void TParamHolder::SetActive(bool active) {
  // The old key goes first, so a failed activation leaves the holder inactive rather than on the
  // previous key.
  m_key.reset();
  m_active = false;
  if (!active) return;
  TRegistryScope scope;
  if (!ScopeOf(scope)) return;
  auto key = std::make_unique<TRegistryKey>(scope);
  // Asked before opening, since OpenKey may create the key and the answer would then be yes in any
  // case.
  bool existed = key->KeyExists(KeyPath());
  bool opened = m_access == TOpenMode::OM_READONLY ? key->OpenKeyReadOnly(KeyPath()) : key->OpenKey(KeyPath(), true);
  m_lastError = opened ? std::string() : key->LastError();
  if (!opened) return;
  m_created = !existed;
  m_key = std::move(key);
  m_active = true;
}

void TParamHolder::Reopen() {
  if (m_active) SetActive(true);
}

bool TParamHolder::Exists() const {
  if (m_active) return true;
  TRegistryScope scope;
  if (!ScopeOf(scope)) return false;
  // A temporary read-only key, so that asking does not create the key.
  TRegistryKey key(scope);
  return key.OpenKeyReadOnly(KeyPath());
}

std::string TParamHolder::ReadString(const std::string& name, const std::string& defaultValue) const {
  if (!m_active || !m_key) return defaultValue;
  auto text = m_key->ReadString(name);
  // An empty stored text counts as missing.
  return text && !text->empty() ? *text : defaultValue;
}

bool TParamHolder::WriteString(const std::string& name, const std::string& text) {
  if (m_access == TOpenMode::OM_READONLY || !m_active || !m_key) return false;
  const bool written = m_key->WriteString(name, text);
  m_lastError = written ? std::string() : m_key->LastError();
  return written;
}
