#include "platform/TRegistryStore.h"

#include <QString>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <pwd.h>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <variant>

namespace fs = std::filesystem;

struct TRegValueData {
  TRegDataType type = TRegDataType::None;
  std::variant<std::string, int32_t, int64_t, double, std::vector<uint8_t>> data;
};

namespace {

using TValueData = TRegValueData;

std::atomic<TRegistryCommitHook> g_commitHook{nullptr};

// ---- names ----------------------------------------------------------------------------------------

std::string Fold(std::string_view s) {
  bool ascii = true;
  for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    return out;
  }
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())).toCaseFolded().toStdString();
}

// The index-th component of a normalised path, "" when it has fewer.
std::string Component(const std::string& path, size_t index) {
  size_t start = 0;
  for (size_t i = 0; i < index; ++i) {
    start = path.find('\\', start);
    if (start == std::string::npos) return {};
    ++start;
  }
  return path.substr(start, path.find('\\', start) - start);
}

bool HasControlChar(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  return false;
}

// "\a\\b\" -> "a\b"; nothing when a component holds a control character.
std::optional<std::string> NormalizePath(std::string_view path) {
  std::string out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('\\', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (!part.empty()) {
      if (HasControlChar(part)) return std::nullopt;
      if (!out.empty()) out += '\\';
      out += part;
    }
    i = j + 1;
  }
  return out;
}

// ---- the document ---------------------------------------------------------------------------------

struct TRegValue {
  std::string name;
  TValueData value;
  std::optional<std::string> line;  // the file's own line for it, while the value is unchanged
};

struct TRegSection {
  std::string path;                          // as first spelled
  std::map<std::string, TRegValue> values;   // by folded name
};

// One line of the file as read: kept verbatim unless it holds a value that changes.
struct TRegLine {
  enum class TKind : uint8_t { Other, Header, Value } kind = TKind::Other;
  std::string text;     // without the line end
  std::string section;  // folded path of a header or value line
  std::string value;    // folded name of a value line
};

struct TRegDocument {
  std::map<std::string, TRegSection> sections;  // by folded path; the root is ""
  std::vector<TRegLine> lines;                  // the file's lines in order
  bool finalNewline = true;                     // the file ended with a line end
  std::vector<TRegUnreadableValue> unreadable;

  TRegSection* Find(const std::string& path) {
    auto it = sections.find(Fold(path));
    return it == sections.end() ? nullptr : &it->second;
  }
  const TRegSection* Find(const std::string& path) const {
    auto it = sections.find(Fold(path));
    return it == sections.end() ? nullptr : &it->second;
  }
  bool Exists(const std::string& path) const {
    if (path.empty() || Find(path)) return true;
    // A key that only appears as the parent of another still exists.
    std::string prefix = Fold(path) + '\\';
    auto it = sections.lower_bound(prefix);
    return it != sections.end() && it->first.compare(0, prefix.size(), prefix) == 0;
  }
  // Creates the key and every missing parent; returns the key's section.
  TRegSection& Create(const std::string& path) {
    size_t pos = 0;
    for (;;) {
      size_t next = path.find('\\', pos);
      std::string part = path.substr(0, next);
      auto& section = sections[Fold(part)];
      if (section.path.empty()) section.path = part;
      if (next == std::string::npos) return section;
      pos = next + 1;
    }
  }
};

// ---- text form ------------------------------------------------------------------------------------

const char kHex[] = "0123456789abcdef";

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20 || u == 0x7F) {
          out += "\\x";
          out += kHex[u >> 4];
          out += kHex[u & 15];
        } else {
          out += c;
        }
    }
  }
  return out + '"';
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a quoted text at s[i]; i moves past the closing quote.
std::optional<std::string> Unquote(std::string_view s, size_t& i) {
  if (i >= s.size() || s[i] != '"') return std::nullopt;
  std::string out;
  for (++i; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      ++i;
      return out;
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= s.size()) return std::nullopt;
    switch (s[i]) {
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'x': {
        if (i + 2 >= s.size()) return std::nullopt;
        int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        break;
      }
      default: return std::nullopt;
    }
  }
  return std::nullopt;
}

template <typename T>
std::optional<T> ParseNumber(std::string_view s) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<TValueData> ParseValue(std::string_view s) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view tag = s.substr(0, colon), payload = s.substr(colon + 1);
  TValueData v;
  if (tag == "sz") {
    size_t i = 0;
    auto text = Unquote(payload, i);
    if (!text || i != payload.size()) return std::nullopt;
    v.type = TRegDataType::Text;
    v.data = std::move(*text);
  } else if (tag == "dword") {
    auto n = ParseNumber<int32_t>(payload);
    if (!n) return std::nullopt;
    v.type = TRegDataType::Int32;
    v.data = *n;
  } else if (tag == "qword") {
    auto n = ParseNumber<int64_t>(payload);
    if (!n) return std::nullopt;
    v.type = TRegDataType::Int64;
    v.data = *n;
  } else if (tag == "float") {
    auto n = ParseNumber<double>(payload);
    if (!n) return std::nullopt;
    v.type = TRegDataType::Float;
    v.data = *n;
  } else if (tag == "hex") {
    if (payload.size() % 2 != 0) return std::nullopt;
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < payload.size(); i += 2) {
      int hi = HexDigit(payload[i]), lo = HexDigit(payload[i + 1]);
      if (hi < 0 || lo < 0) return std::nullopt;
      bytes.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    v.type = TRegDataType::Binary;
    v.data = std::move(bytes);
  } else {
    return std::nullopt;
  }
  return v;
}

std::string FormatValue(const TValueData& v) {
  switch (v.type) {
    case TRegDataType::Text: return "sz:" + Quote(std::get<std::string>(v.data));
    case TRegDataType::Int32: return "dword:" + std::to_string(std::get<int32_t>(v.data));
    case TRegDataType::Int64: return "qword:" + std::to_string(std::get<int64_t>(v.data));
    case TRegDataType::Float: {
      char buffer[64];
      auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, std::get<double>(v.data));
      return "float:" + std::string(buffer, ec == std::errc() ? end : buffer);
    }
    case TRegDataType::Binary: {
      std::string out = "hex:";
      for (uint8_t b : std::get<std::vector<uint8_t>>(v.data)) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
      }
      return out;
    }
    case TRegDataType::None: break;
  }
  return {};
}

// Lines that cannot be understood count for nothing but stay in the file as they are; a value line
// whose value cannot be read is noted as unreadable.
TRegDocument Parse(std::string_view text) {
  TRegDocument doc;
  doc.finalNewline = text.empty() || text.back() == '\n';
  TRegSection* current = nullptr;
  std::string currentFolded;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view whole = text.substr(pos, eol - pos);
    pos = eol + 1;
    TRegLine& entry = doc.lines.emplace_back();
    entry.text = std::string(whole);
    std::string_view line = whole;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      auto path = line.size() < 2 || line.back() != ']' ? std::nullopt
                                                        : NormalizePath(line.substr(1, line.size() - 2));
      current = path ? &doc.Create(*path) : nullptr;
      if (path) {
        currentFolded = Fold(*path);
        entry.kind = TRegLine::TKind::Header;
        entry.section = currentFolded;
      }
      continue;
    }
    if (!current) continue;
    size_t i = 0;
    auto name = Unquote(line, i);
    if (!name || i >= line.size() || line[i] != '=') continue;
    auto value = ParseValue(line.substr(i + 1));
    if (!value) {
      doc.unreadable.push_back({current->path, *name, std::string(line.substr(i + 1))});
      continue;
    }
    entry.kind = TRegLine::TKind::Value;
    entry.section = currentFolded;
    entry.value = Fold(*name);
    current->values[entry.value] = TRegValue{*name, std::move(*value), entry.text};
  }
  return doc;
}

// An empty key needs no line of its own when a subkey implies it.
bool HasSubkey(const TRegDocument& doc, const std::string& folded) {
  const std::string prefix = folded + '\\';
  auto it = doc.sections.lower_bound(prefix);
  return it != doc.sections.end() && it->first.starts_with(prefix);
}

std::string ValueLine(const TRegValue& value) {
  return value.line ? *value.line : Quote(value.name) + '=' + FormatValue(value.value);
}

// The file's own lines where they were, changed values in their place, new values after the last
// line of their key, new keys at the end.
std::string Serialize(const TRegDocument& doc, TRegistryScope scope) {
  using TKind = TRegLine::TKind;
  std::map<std::string, size_t> lastLineOfKey;
  std::map<std::pair<std::string, std::string>, size_t> lastLineOfValue;
  for (size_t i = 0; i < doc.lines.size(); ++i) {
    const TRegLine& line = doc.lines[i];
    if (line.kind == TKind::Other || !doc.sections.count(line.section)) continue;
    lastLineOfKey[line.section] = i;
    if (line.kind == TKind::Value) lastLineOfValue[{line.section, line.value}] = i;
  }
  std::string out;
  if (doc.lines.empty())
    out = scope == TRegistryScope::Machine ? "; Movrana settings store, machine scope\n"
                                           : "; Movrana settings store, user scope\n";
  bool endsWithFileLine = !doc.lines.empty();
  for (size_t i = 0; i < doc.lines.size(); ++i) {
    const TRegLine& line = doc.lines[i];
    auto section = doc.sections.find(line.section);
    const bool known = line.kind != TKind::Other && section != doc.sections.end();
    if (line.kind == TKind::Other) {
      out += line.text + '\n';
    } else if (line.kind == TKind::Header && known) {
      out += line.text + '\n';
    } else if (line.kind == TKind::Value && known) {
      auto value = section->second.values.find(line.value);
      if (value != section->second.values.end()) {
        if (lastLineOfValue[{line.section, line.value}] == i)
          out += ValueLine(value->second) + '\n';
        else if (value->second.line)
          out += line.text + '\n';  // an earlier line of an unchanged value
      }
    }
    if (!known || lastLineOfKey[line.section] != i) continue;
    for (const auto& [folded, value] : section->second.values) {
      if (lastLineOfValue.count({line.section, folded})) continue;
      out += ValueLine(value) + '\n';
      if (i + 1 == doc.lines.size()) endsWithFileLine = false;
    }
  }
  for (const auto& [folded, section] : doc.sections) {
    if (lastLineOfKey.count(folded) || (section.values.empty() && (folded.empty() || HasSubkey(doc, folded)))) continue;
    out += "\n[" + section.path + "]\n";
    for (const auto& [key, value] : section.values) out += ValueLine(value) + '\n';
    endsWithFileLine = false;
  }
  if (!doc.finalNewline && endsWithFileLine && !out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// ---- files ----------------------------------------------------------------------------------------

class TFd {
public:
  explicit TFd(int fd = -1) : m_fd(fd) {}
  ~TFd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int get() const { return m_fd; }
  int release() {
    int fd = m_fd;
    m_fd = -1;
    return fd;
  }

private:
  int m_fd;
};

std::string ErrnoText(const std::string& what, const fs::path& path) {
  return what + " " + path.string() + ": " + std::strerror(errno);
}

bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

struct TFileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  int64_t mtimeNs = 0;
  bool operator==(const TFileStamp&) const = default;
};

TFileStamp StampOf(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
}

// Parsed files kept while their stamp is unchanged; the rename on every write gives a new inode.
struct TCacheEntry {
  TFileStamp stamp;
  std::shared_ptr<const TRegDocument> doc;
};

std::mutex g_storeMutex;  // one writer per process at a time; guards the cache
std::map<fs::path, TCacheEntry> g_cache;

// The parsed file; an empty document when there is no file; nullptr when it exists but cannot be
// read (a writer must then leave it alone rather than replace it with its own values only).
std::shared_ptr<const TRegDocument> LoadLocked(const fs::path& file) {
  TFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return errno == ENOENT ? std::make_shared<TRegDocument>() : nullptr;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return nullptr;
  TFileStamp stamp = StampOf(st);
  auto it = g_cache.find(file);
  if (it != g_cache.end() && it->second.stamp == stamp) return it->second.doc;
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return nullptr;
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  auto doc = std::make_shared<const TRegDocument>(Parse(text));
  g_cache[file] = TCacheEntry{stamp, doc};
  return doc;
}

std::shared_ptr<const TRegDocument> Load(TRegistryScope scope) {
  std::lock_guard lock(g_storeMutex);
  auto doc = LoadLocked(RegistryFile(scope));
  return doc ? doc : std::make_shared<const TRegDocument>();
}

const char* ScopeName(TRegistryScope scope) { return scope == TRegistryScope::Machine ? "machine" : "user"; }

// Re-reads the file under the scope's lock, lets `change` edit a copy, and when it reports a change
// replaces the file atomically. `change` returns false to leave the file alone.
bool Modify(TRegistryScope scope, const std::function<bool(TRegDocument&)>& change, std::string& error) {
  std::lock_guard lock(g_storeMutex);
  const fs::path folder = RegistryFolder();
  const fs::path file = RegistryFile(scope);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    error = "Cannot create folder " + folder.string() + ": " + ec.message();
    return false;
  }
  const fs::path lockFile = folder / (std::string(ScopeName(scope)) + ".lock");
  TFd lockFd(::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (lockFd.get() < 0) {
    error = ErrnoText("Cannot open lock file", lockFile);
    return false;
  }
  while (::flock(lockFd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      error = ErrnoText("Cannot lock", lockFile);
      return false;
    }
  }
  // Temporary files left behind by a writer that died before its rename: we hold the lock, so no
  // live writer owns one.
  const std::string tempPrefix = file.filename().string() + ".tmp-";
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.path().filename().string().starts_with(tempPrefix)) fs::remove(entry.path(), ec);
  }

  auto current = LoadLocked(file);
  if (!current) {
    error = ErrnoText("Cannot read", file);
    return false;
  }
  TRegDocument doc = *current;
  if (!change(doc)) return true;

  static std::atomic<unsigned> counter{0};
  const fs::path temp =
      folder / (tempPrefix + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)));
  {
    TFd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (out.get() < 0) {
      error = ErrnoText("Cannot create", temp);
      return false;
    }
    if (!WriteAll(out.get(), Serialize(doc, scope)) || ::fsync(out.get()) != 0) {
      error = ErrnoText("Cannot write", temp);
      fs::remove(temp, ec);
      return false;
    }
    if (::close(out.release()) != 0) {
      error = ErrnoText("Cannot write", temp);
      fs::remove(temp, ec);
      return false;
    }
  }
  if (auto hook = g_commitHook.load()) hook(temp);
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    error = ErrnoText("Cannot replace", file);
    fs::remove(temp, ec);
    return false;
  }
  g_cache.erase(file);
  return true;
}

fs::path HomeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return fs::temp_directory_path();
}

}  // namespace

fs::path RegistryFolder() {
  if (const char* dir = std::getenv("MOVRANA_REGISTRY_DIR"); dir && *dir) return dir;
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config && fs::path(config).is_absolute())
    return fs::path(config) / "orv";
  return HomeFolder() / ".config" / "orv";
}

fs::path RegistryFile(TRegistryScope scope) { return RegistryFolder() / (std::string(ScopeName(scope)) + ".ini"); }

bool RegistryScopeReadable(TRegistryScope scope) {
  std::lock_guard lock(g_storeMutex);
  return LoadLocked(RegistryFile(scope)) != nullptr;
}

void SetRegistryCommitHook(TRegistryCommitHook hook) { g_commitHook.store(hook); }

// ---- TRegistryKey ---------------------------------------------------------------------------------

// Value changes made between BeginUpdate and EndUpdate, by folded name; nothing = deleted.
struct TRegistryKey::TPendingUpdate {
  std::map<std::string, std::pair<std::string, std::optional<TRegValueData>>> changes;
};

TRegistryKey::TRegistryKey(TRegistryScope scope) : m_scope(scope) {}

TRegistryKey::~TRegistryKey() { EndUpdate(); }

TRegistryKey::TRegistryKey(TRegistryKey&&) noexcept = default;

TRegistryKey& TRegistryKey::operator=(TRegistryKey&& other) noexcept {
  if (this != &other) {
    EndUpdate();
    m_scope = other.m_scope;
    m_open = other.m_open;
    m_readOnly = other.m_readOnly;
    m_path = std::move(other.m_path);
    m_lastError = std::move(other.m_lastError);
    m_update = std::move(other.m_update);
  }
  return *this;
}

void TRegistryKey::BeginUpdate() {
  if (m_open && !m_readOnly && !m_update) m_update = std::make_unique<TPendingUpdate>();
}

bool TRegistryKey::EndUpdate() {
  if (!m_update) return true;
  auto update = std::move(m_update);
  if (update->changes.empty()) return true;
  return Modify(
      m_scope,
      [&](TRegDocument& doc) {
        TRegSection& section = doc.Create(m_path);
        for (const auto& [folded, change] : update->changes) {
          if (!change.second) {
            section.values.erase(folded);
            continue;
          }
          auto [it, added] = section.values.try_emplace(folded, TRegValue{change.first, *change.second, std::nullopt});
          if (!added) {
            it->second.value = *change.second;
            it->second.line.reset();
          }
        }
        return true;
      },
      m_lastError);
}

bool TRegistryKey::OpenKey(std::string_view path, bool canCreate) {
  CloseKey();
  auto normal = NormalizePath(path);
  if (!normal) {
    m_lastError = "Invalid key name";
    return false;
  }
  if (!Load(m_scope)->Exists(*normal) && !(canCreate && CreateKey(*normal))) return false;
  m_open = true;
  m_readOnly = false;
  m_path = *normal;
  return true;
}

bool TRegistryKey::OpenKeyReadOnly(std::string_view path) {
  CloseKey();
  auto normal = NormalizePath(path);
  if (!normal || !Load(m_scope)->Exists(*normal)) return false;
  m_open = true;
  m_readOnly = true;
  m_path = *normal;
  return true;
}

void TRegistryKey::CloseKey() {
  EndUpdate();
  m_open = false;
  m_readOnly = false;
  m_path.clear();
}

bool TRegistryKey::KeyExists(std::string_view path) const {
  auto normal = NormalizePath(path);
  return normal && Load(m_scope)->Exists(*normal);
}

bool TRegistryKey::CreateKey(std::string_view path) {
  auto normal = NormalizePath(path);
  if (!normal) {
    m_lastError = "Invalid key name";
    return false;
  }
  return Modify(
      m_scope,
      [&](TRegDocument& doc) {
        if (doc.Find(*normal)) return false;
        doc.Create(*normal);
        return true;
      },
      m_lastError);
}

bool TRegistryKey::DeleteKey(std::string_view path) {
  auto normal = NormalizePath(path);
  if (!normal || normal->empty()) return false;
  bool existed = false;
  bool written = Modify(
      m_scope,
      [&](TRegDocument& doc) {
        std::string folded = Fold(*normal);
        std::string prefix = folded + '\\';
        for (auto it = doc.sections.begin(); it != doc.sections.end();) {
          if (it->first == folded || it->first.starts_with(prefix)) {
            it = doc.sections.erase(it);
            existed = true;
          } else {
            ++it;
          }
        }
        return existed;
      },
      m_lastError);
  return written && existed;
}

std::vector<std::string> TRegistryKey::GetKeyNames() const {
  std::vector<std::string> names;
  if (!m_open) return names;
  auto doc = Load(m_scope);
  std::string prefix = m_path.empty() ? std::string() : Fold(m_path) + '\\';
  const size_t depth = m_path.empty() ? 0 : std::count(m_path.begin(), m_path.end(), '\\') + 1;
  std::set<std::string> seen;
  for (auto it = doc->sections.lower_bound(prefix); it != doc->sections.end(); ++it) {
    if (!it->first.starts_with(prefix)) break;
    if (it->first.size() == prefix.size()) continue;
    // The child's name in its own spelling: the component right after the open key's.
    std::string child = Component(it->second.path, depth);
    if (!child.empty() && seen.insert(Fold(child)).second) names.push_back(child);
  }
  return names;
}

std::vector<std::string> TRegistryKey::GetValueNames() const {
  std::vector<std::string> names;
  if (!m_open) return names;
  auto doc = Load(m_scope);
  std::map<std::string, std::string> byFolded;
  if (const TRegSection* section = doc->Find(m_path))
    for (const auto& [folded, value] : section->values) byFolded[folded] = value.name;
  if (m_update) {
    for (const auto& [folded, change] : m_update->changes) {
      if (!change.second)
        byFolded.erase(folded);
      else
        byFolded.try_emplace(folded, change.first);
    }
  }
  for (auto& [folded, name] : byFolded) names.push_back(std::move(name));
  return names;
}

std::optional<TRegValueData> TRegistryKey::Lookup(std::string_view name) const {
  if (!m_open) return std::nullopt;
  const std::string folded = Fold(name);
  if (m_update) {
    auto pending = m_update->changes.find(folded);
    if (pending != m_update->changes.end()) return pending->second.second;
  }
  auto doc = Load(m_scope);
  const TRegSection* section = doc->Find(m_path);
  if (!section) return std::nullopt;
  auto it = section->values.find(folded);
  if (it == section->values.end()) return std::nullopt;
  return it->second.value;
}

std::vector<TRegUnreadableValue> TRegistryKey::GetUnreadableValues() const {
  std::vector<TRegUnreadableValue> found;
  if (!m_open) return found;
  auto doc = Load(m_scope);
  const std::string folded = Fold(m_path);
  for (const auto& value : doc->unreadable)
    if (Fold(value.Key) == folded) found.push_back(value);
  return found;
}

bool TRegistryKey::ValueExists(std::string_view name) const {
  return Lookup(name).has_value();
}

TRegDataType TRegistryKey::GetDataType(std::string_view name) const {
  auto v = Lookup(name);
  return v ? v->type : TRegDataType::None;
}

int64_t TRegistryKey::GetDataSize(std::string_view name) const {
  auto v = Lookup(name);
  if (!v) return -1;
  switch (v->type) {
    case TRegDataType::Text: return static_cast<int64_t>(std::get<std::string>(v->data).size()) + 1;
    case TRegDataType::Int32: return 4;
    case TRegDataType::Int64:
    case TRegDataType::Float: return 8;
    case TRegDataType::Binary: return static_cast<int64_t>(std::get<std::vector<uint8_t>>(v->data).size());
    case TRegDataType::None: break;
  }
  return -1;
}

std::optional<std::string> TRegistryKey::ReadString(std::string_view name) const {
  auto v = Lookup(name);
  if (!v || v->type != TRegDataType::Text) return std::nullopt;
  return std::get<std::string>(v->data);
}

std::optional<int32_t> TRegistryKey::ReadInteger(std::string_view name) const {
  auto v = Lookup(name);
  if (!v || v->type != TRegDataType::Int32) return std::nullopt;
  return std::get<int32_t>(v->data);
}

std::optional<int64_t> TRegistryKey::ReadInt64(std::string_view name) const {
  auto v = Lookup(name);
  if (v && v->type == TRegDataType::Int64) return std::get<int64_t>(v->data);
  if (v && v->type == TRegDataType::Int32) return std::get<int32_t>(v->data);
  return std::nullopt;
}

std::optional<double> TRegistryKey::ReadFloat(std::string_view name) const {
  auto v = Lookup(name);
  if (!v || v->type != TRegDataType::Float) return std::nullopt;
  return std::get<double>(v->data);
}

std::optional<bool> TRegistryKey::ReadBool(std::string_view name) const {
  auto v = ReadInteger(name);
  if (!v) return std::nullopt;
  return *v != 0;
}

std::optional<std::vector<uint8_t>> TRegistryKey::ReadBinary(std::string_view name) const {
  auto v = Lookup(name);
  if (!v || v->type != TRegDataType::Binary) return std::nullopt;
  return std::get<std::vector<uint8_t>>(v->data);
}

bool TRegistryKey::WriteValue(std::string_view name, const TRegValueData& value) {
  if (!m_open || m_readOnly) {
    m_lastError = m_open ? "Key is open for reading only" : "No key is open";
    return false;
  }
  if (m_update) {
    auto [it, added] = m_update->changes.try_emplace(Fold(name), std::string(name), value);
    if (!added) it->second.second = value;
    return true;
  }
  return Modify(
      m_scope,
      [&](TRegDocument& doc) {
        TRegSection& section = doc.Create(m_path);
        auto [it, added] = section.values.try_emplace(Fold(name), TRegValue{std::string(name), value, std::nullopt});
        if (!added) {
          it->second.value = value;  // keeps the name's first spelling, as the platform does
          it->second.line.reset();
        }
        return true;
      },
      m_lastError);
}

bool TRegistryKey::WriteString(std::string_view name, std::string_view text) {
  return WriteValue(name, TValueData{TRegDataType::Text, std::string(text)});
}

bool TRegistryKey::WriteInteger(std::string_view name, int32_t value) {
  return WriteValue(name, TValueData{TRegDataType::Int32, value});
}

bool TRegistryKey::WriteInt64(std::string_view name, int64_t value) {
  return WriteValue(name, TValueData{TRegDataType::Int64, value});
}

bool TRegistryKey::WriteFloat(std::string_view name, double value) {
  return WriteValue(name, TValueData{TRegDataType::Float, value});
}

bool TRegistryKey::WriteBool(std::string_view name, bool value) { return WriteInteger(name, value ? 1 : 0); }

bool TRegistryKey::WriteBinary(std::string_view name, std::span<const uint8_t> data) {
  return WriteValue(name, TValueData{TRegDataType::Binary, std::vector<uint8_t>(data.begin(), data.end())});
}

bool TRegistryKey::DeleteValue(std::string_view name) {
  if (!m_open || m_readOnly) return false;
  if (m_update) {
    if (!ValueExists(name)) return false;
    m_update->changes.insert_or_assign(Fold(name), std::pair{std::string(name), std::optional<TRegValueData>()});
    return true;
  }
  bool existed = false;
  bool written = Modify(
      m_scope,
      [&](TRegDocument& doc) {
        TRegSection* section = doc.Find(m_path);
        existed = section && section->values.erase(Fold(name)) > 0;
        return existed;
      },
      m_lastError);
  return written && existed;
}
