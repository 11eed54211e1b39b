#pragma once
// A registry-like store for settings and state: two scopes ("machine" and "user"), each a tree of keys
// holding typed values, kept in one INI-style text file per scope:
//   folder: $MOVRANA_REGISTRY_DIR, else $XDG_CONFIG_HOME/orv, else ~/.config/orv
//   files:  "machine.ini" and "user.ini"
// Key paths are separated by "\" and always start at the scope's root ("Software\ORV\Movrana"); empty
// components are ignored, so a leading or trailing "\" changes nothing. Keys and value names compare
// without regard to case; a key keeps the spelling it was created with. The value name "" is the key's
// default value.
//
// Every change re-reads the file under an exclusive lock, applies itself, writes a temporary file and
// renames it over the old one, so a reader always sees a whole file and two processes (or threads)
// writing different values never lose each other's. Reads take no lock. Lines the store does not
// understand (comments, damaged values, damaged key names and what follows them) stay where they
// were, and so does every value line that is not changed.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

enum class TRegistryScope : uint8_t { Machine, User };

enum class TRegDataType : uint8_t { None, Text, Int32, Int64, Float, Binary };

// The folder and file of a scope, resolved from the environment at every call.
std::filesystem::path RegistryFolder();
std::filesystem::path RegistryFile(TRegistryScope scope);
// False when the scope's file exists but cannot be read (a missing file is an empty store).
bool RegistryScopeReadable(TRegistryScope scope);

// For crash tests: called with the temporary file's path after the new contents are written to it and
// before it replaces the store file. nullptr removes the hook.
using TRegistryCommitHook = void (*)(const std::filesystem::path& tempFile);
void SetRegistryCommitHook(TRegistryCommitHook hook);

struct TRegValueData;

// A value line of the store whose value cannot be read: its key (as spelled in the file), its name
// and the stored text after "=". The line stays in the file as it is.
struct TRegUnreadableValue {
  std::string Key;
  std::string Name;
  std::string Text;
  bool operator==(const TRegUnreadableValue&) const = default;
};

class TRegistryKey {
public:
  explicit TRegistryKey(TRegistryScope scope);
  ~TRegistryKey();  // ends a pending update
  TRegistryKey(TRegistryKey&&) noexcept;
  TRegistryKey& operator=(TRegistryKey&&) noexcept;

  TRegistryScope Scope() const { return m_scope; }

  // Opens a key for reading and writing; a missing key is created (with its missing parents) when
  // canCreate is set, else the result is false. False too when the store cannot be written.
  bool OpenKey(std::string_view path, bool canCreate);
  // Opens an existing key for reading only; writes through it fail.
  bool OpenKeyReadOnly(std::string_view path);
  void CloseKey();
  bool IsOpen() const { return m_open; }
  bool IsReadOnly() const { return m_readOnly; }
  const std::string& CurrentPath() const { return m_path; }

  // Whole-tree operations; paths from the scope's root, independent of the open key.
  bool KeyExists(std::string_view path) const;
  bool CreateKey(std::string_view path);
  // Removes the key with all its subkeys and values; false when it does not exist or cannot be written.
  bool DeleteKey(std::string_view path);

  // Names of the open key's direct subkeys and of its values, in the store's order (case-insensitive
  // sort). Empty when no key is open.
  std::vector<std::string> GetKeyNames() const;
  std::vector<std::string> GetValueNames() const;

  bool ValueExists(std::string_view name) const;
  // The open key's value lines that cannot be read, in file order.
  std::vector<TRegUnreadableValue> GetUnreadableValues() const;
  TRegDataType GetDataType(std::string_view name) const;
  // Stored size in bytes: text counts its terminating zero, integers 4 or 8, floats 8; -1 when missing.
  int64_t GetDataSize(std::string_view name) const;

  // Each reader gives nothing when no key is open, the value is missing or holds another type.
  // ReadInt64 also reads 32-bit values; ReadBool reads 32-bit values (not 0 = true).
  std::optional<std::string> ReadString(std::string_view name) const;
  std::optional<int32_t> ReadInteger(std::string_view name) const;
  std::optional<int64_t> ReadInt64(std::string_view name) const;
  std::optional<double> ReadFloat(std::string_view name) const;
  std::optional<bool> ReadBool(std::string_view name) const;
  std::optional<std::vector<uint8_t>> ReadBinary(std::string_view name) const;

  // Each writer replaces the value whatever its former type. False when no key is open, the key was
  // opened read-only, or the store cannot be written (LastError() tells why). A key deleted by another
  // process since it was opened is created again.
  bool WriteString(std::string_view name, std::string_view text);
  bool WriteInteger(std::string_view name, int32_t value);
  bool WriteInt64(std::string_view name, int64_t value);
  bool WriteFloat(std::string_view name, double value);
  bool WriteBool(std::string_view name, bool value);
  bool WriteBinary(std::string_view name, std::span<const uint8_t> data);
  bool DeleteValue(std::string_view name);

  // Groups the value writes and deletions on the open key into one file replacement: after
  // BeginUpdate they are kept in memory (and seen by this key's readers) until EndUpdate applies them
  // all; CloseKey, opening another key and destruction end the update too. False when applying failed.
  void BeginUpdate();
  bool EndUpdate();

  const std::string& LastError() const { return m_lastError; }

private:
  struct TPendingUpdate;
  bool WriteValue(std::string_view name, const TRegValueData& value);
  std::optional<TRegValueData> Lookup(std::string_view name) const;

  TRegistryScope m_scope;
  bool m_open = false;
  bool m_readOnly = false;
  std::string m_path;
  std::string m_lastError;
  std::unique_ptr<TPendingUpdate> m_update;
};
