#pragma once
// The project file ".Movrana": an XML tree whose paths are the model's property names, one value
// per leaf as text (UTF-8). Lists are "Count" plus "Item0", "Item1", ...; Booleans TRUE/FALSE,
// enumerations, colours and character sets by identifier, sets as one Boolean per member.

#include "app/project/U_VTHelper.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One element of a parsed storage file.
class TXmlStorageNode {
public:
  std::string Name;
  std::string Text;
  std::vector<std::unique_ptr<TXmlStorageNode>> Children;

  // The first child of that name, or nullptr.
  const TXmlStorageNode* Child(std::string_view name) const;
  // The text at a "\"-separated path below this node, or nothing when a part is missing.
  std::optional<std::string> Value(std::string_view path) const;
  const TXmlStorageNode* Find(std::string_view path) const;
};

namespace ProjectFile {

constexpr const char* kRootElement = "Movrana";
constexpr const char* kAppName = "Movrana";
constexpr const char* kMinVersion = "2.0.0.95";
constexpr int kMaxTitles = 64;
// Nothing the program writes comes near these.
constexpr int64_t kMaxFileSize = 64 * 1024 * 1024;
constexpr int kMaxDepth = 32;

// Writes the project to `target` through a temporary file renamed over it, so a failed write leaves
// any older file as it was. Raises EOrvFileError when the file cannot be written.
void Save(const std::string& target, const TVideo_segments_collection& project, const TMenuStorage& menu,
          const std::string& appVersion);

// Parses a storage file; nullptr with `error` set when it cannot be read, is too large, is not
// well-formed, carries a document type declaration or its root element is not "Movrana".
std::unique_ptr<TXmlStorageNode> Parse(const std::string& fileName, std::string& error);

// Reads values present under the node; a missing or unreadable value leaves the property unchanged.
void ReadMenu(const TXmlStorageNode& menuNode, TMenuStorage& menu);
// Reads "Project_Name" and the list of titles (the collection is cleared first). Subtitle files
// are loaded as their names are read, regular files only; their messages go to `subtitleLog`.
void ReadTitles(const TXmlStorageNode& segments, TVideo_segments_collection& project,
                const TLogEvent& subtitleLog = {});

// Value forms.
std::string BoolText(bool value);
std::optional<bool> ParseBool(std::string_view text);
std::optional<int64_t> ParseInteger(std::string_view text);
std::string ColorText(uint32_t color);
std::optional<uint32_t> ParseColor(std::string_view text);
std::string CharsetText(uint8_t charset);
std::optional<uint8_t> ParseCharset(std::string_view text);
std::string StreamTypeText(EStreamType type);
std::optional<EStreamType> ParseStreamType(std::string_view text);

}  // namespace ProjectFile
