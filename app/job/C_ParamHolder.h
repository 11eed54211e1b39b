#pragma once
// One registry key kept open for the job-state values ("Completion_Status", "Dvd_Folder").

#include "platform/TRegistryStore.h"

#include <memory>
#include <string>

enum class TRootKey : uint8_t {
  RK_CLASSES_ROOT, RK_CURRENT_CONFIG, RK_CURRENT_USER, RK_LOCAL_MACHINE, RK_USERS, RK_PERFORMANCE_DATA, RK_DYN_DATA
};
enum class TOpenMode : uint8_t { OM_READONLY, OM_READWRITE, OM_ALLACCESS };

class TParamHolder {
public:
  TParamHolder() = default;
  ~TParamHolder();

  const std::string& BaseKey() const { return m_baseKey; }
  void SetBaseKey(std::string key);
  const std::string& SubKey() const { return m_subKey; }
  void SetSubKey(std::string key);
  TRootKey RegRoot() const { return m_root; }
  void SetRegRoot(TRootKey root);
  TOpenMode Access() const { return m_access; }
  void SetAccess(TOpenMode access);
  bool Active() const { return m_active; }
  void SetActive(bool active);
  // The key was created by the last activation.
  bool Created() const { return m_created; }
  bool Exists() const;

  std::string ReadString(const std::string& name, const std::string& defaultValue) const;
  // False when nothing was written; LastError() says why when the store refused it.
  bool WriteString(const std::string& name, const std::string& text);
  // Why the last activation or write failed (names the store's file); empty after a success.
  const std::string& LastError() const { return m_lastError; }

private:
  std::string m_lastError;
  std::string KeyPath() const;
  bool ScopeOf(TRegistryScope& scope) const;
  void Reopen();

  std::string m_baseKey;
  std::string m_subKey;
  TRootKey m_root = TRootKey::RK_CURRENT_USER;
  TOpenMode m_access = TOpenMode::OM_ALLACCESS;
  bool m_active = false;
  bool m_created = false;
  std::unique_ptr<TRegistryKey> m_key;
};
