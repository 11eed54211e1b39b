/*
 * Stores a project and its menu as XML and reads them back. Save streams the elements straight
 * from the objects, while loading takes two stages: Parse builds a tree of TXmlStorageNode, then
 * ReadMenu and ReadTitles pick values out of it by name. The element names and value forms of the
 * writing and reading functions must therefore stay in step. A list is a "Count" beside numbered
 * "Item" elements. Most values are optional on reading: one that is missing or unreadable leaves
 * the target as it was, so the defaults are those of the objects being filled.
 */
#include "app/project/U_ProjectFile.h"

#include "Common/U_Exceptions.h"

#include <QFile>
#include <QSaveFile>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

// ---- nodes ----------------------------------------------------------------------------------------------

const TXmlStorageNode* TXmlStorageNode::Child(std::string_view name) const {
  // Looks at direct children only, with exact case; the first of several with one name is
  // returned.
  for (const auto& child : Children)
    if (child->Name == name) return child.get();
  return nullptr;
}

// Walks down one level per part of a path separated by backslashes: "FileSet\Count" looks for
// "FileSet" here and for "Count" inside it. The first missing part ends the walk with null; an
// empty path gives this node itself.
const TXmlStorageNode* TXmlStorageNode::Find(std::string_view path) const {
  const TXmlStorageNode* node = this;
  while (node && !path.empty()) {
    const size_t separator = path.find('\\');
    node = node->Child(path.substr(0, separator));
    path = separator == std::string_view::npos ? std::string_view() : path.substr(separator + 1);
  }
  return node;
}

// A missing element gives nothing, while an empty one gives an empty string. The readers rely on
// the difference: the first keeps a default, the second overwrites a text with "".
std::optional<std::string> TXmlStorageNode::Value(std::string_view path) const {
  const TXmlStorageNode* node = Find(path);
  if (!node) return std::nullopt;
  return node->Text;
}

namespace ProjectFile {

namespace {

struct TNamedValue {
  const char* Name;
  int64_t Value;
};

// Colour identifiers of the platform the file format comes from (00BBGGRR values).
constexpr TNamedValue kColors[] = {
    {"clBlack", 0x000000},   {"clMaroon", 0x000080},     {"clGreen", 0x008000},   {"clOlive", 0x008080},
    {"clNavy", 0x800000},    {"clPurple", 0x800080},     {"clTeal", 0x808000},    {"clGray", 0x808080},
    {"clSilver", 0xC0C0C0},  {"clRed", 0x0000FF},        {"clLime", 0x00FF00},    {"clYellow", 0x00FFFF},
    {"clBlue", 0xFF0000},    {"clFuchsia", 0xFF00FF},    {"clAqua", 0xFFFF00},    {"clWhite", 0xFFFFFF},
    {"clMoneyGreen", 0xC0DCC0}, {"clSkyBlue", 0xF0CAA6}, {"clCream", 0xF0FBFF},   {"clMedGray", 0xA4A0A0},
    {"clNone", 0x1FFFFFFF},  {"clDefault", 0x20000000},
};

// The values must stay within 0 to 255, because ParseCharset casts a named one to uint8_t without
// a range check.
constexpr TNamedValue kCharsets[] = {
    {"ANSI_CHARSET", 0},         {"DEFAULT_CHARSET", 1},     {"SYMBOL_CHARSET", 2},     {"MAC_CHARSET", 77},
    {"SHIFTJIS_CHARSET", 128},   {"HANGEUL_CHARSET", 129},   {"JOHAB_CHARSET", 130},    {"GB2312_CHARSET", 134},
    {"CHINESEBIG5_CHARSET", 136}, {"GREEK_CHARSET", 161},    {"TURKISH_CHARSET", 162},  {"VIETNAMESE_CHARSET", 163},
    {"HEBREW_CHARSET", 177},     {"ARABIC_CHARSET", 178},    {"BALTIC_CHARSET", 186},   {"RUSSIAN_CHARSET", 204},
    {"THAI_CHARSET", 222},       {"EASTEUROPE_CHARSET", 238}, {"OEM_CHARSET", 255},
};

// The position in the table is the numeric value of EStreamType, in both directions, so the order
// is part of the mapping.
constexpr const char* kStreamTypes[] = {"ST_UNKNOWN", "ST_VIDEO", "ST_AUDIO", "ST_DATA", "ST_SUBTITLE"};
// The position is the value stored in the font's Pitch.
constexpr const char* kPitches[] = {"fpDefault", "fpVariable", "fpFixed"};
// The position is the bit number in the font's Style: fsItalic is bit 1, value 2.
constexpr const char* kStyles[] = {"fsBold", "fsItalic", "fsUnderline", "fsStrikeOut"};

// The casts matter because std::tolower is undefined for negative values, which bytes above 127
// can be in a plain char.
bool SameIdentifier(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Strips spaces and all control characters, line breaks included. The result is a view into the
// argument, so it must not outlive that text.
std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.remove_suffix(1);
  return text;
}

// Gives nothing for a missing, malformed or out-of-range number instead of wrapping it: "300" read
// as uint8_t is refused, not turned into 44. The limits of T must fit into int64_t.
template <typename T>
std::optional<T> ParseInRange(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const auto value = ParseInteger(*text);
  if (!value || *value < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
      *value > static_cast<int64_t>(std::numeric_limits<T>::max()))
    return std::nullopt;
  return static_cast<T>(*value);
}

// ---- writing -------------------------------------------------------------------------------------------

class TWriter {
public:
  // Keeps a reference only, so the stream writer must outlive this object.
  explicit TWriter(QXmlStreamWriter& xml) : m_xml(xml) {}
  // Element names are plain Latin-1 literals, while the text is taken as UTF-8; the stream writer
  // escapes markup characters in it.
  void Value(const char* name, const std::string& text) {
    m_xml.writeTextElement(QString::fromLatin1(name), QString::fromStdString(text));
  }
  void Bool(const char* name, bool value) { Value(name, BoolText(value)); }
  void Int(const char* name, int64_t value) { Value(name, std::to_string(value)); }
  void Begin(const std::string& name) { m_xml.writeStartElement(QString::fromStdString(name)); }
  void End() { m_xml.writeEndElement(); }
  // "Count" and "Item0".."ItemN-1", each holding what `item` writes.
  template <typename F>
  void List(int count, F&& item) {
    Int("Count", count);
    for (int i = 0; i < count; ++i) {
      // Whatever `item` opens it must also close, or the End below would close the wrong element.
      Begin("Item" + std::to_string(i));
      item(i);
      End();
    }
  }

private:
  QXmlStreamWriter& m_xml;
};

// Height and Size are both written; ReadFont applies them in the same order.
void WriteFont(TWriter& w, const char* name, const TProjectFont& font) {
  w.Begin(name);
  w.Value("Charset", CharsetText(font.Charset));
  w.Value("Color", ColorText(font.Color));
  w.Int("Height", font.Height());
  w.Value("Name", font.Name);
  w.Int("Orientation", font.Orientation);
  // The bounds test keeps the index inside the table; a value beyond it is written as a number.
  w.Value("Pitch", font.Pitch < std::size(kPitches) ? kPitches[font.Pitch] : std::to_string(font.Pitch));
  w.Int("Size", font.Size);
  w.Begin("Style");
  // All four flags are written, set or not: Style 5 has bits 0 and 2, so fsBold and fsUnderline
  // are TRUE and the other two FALSE.
  for (size_t bit = 0; bit < std::size(kStyles); ++bit) w.Bool(kStyles[bit], (font.Style >> bit) & 1);
  w.End();
  w.End();
}

// ReadMenu looks up these same names, so a renamed element would silently fall back to the default
// when read.
void WriteMenu(TWriter& w, const TMenuStorage& menu) {
  w.Begin("menu");
  w.Bool("present", menu.present());
  w.Bool("auto_play", menu.auto_play);
  w.Bool("loop_playback", menu.loop_playback);
  w.Bool("sequential_play", menu.sequential_play);
  w.Value("title", menu.title);
  w.Value("background", menu.background);
  w.Int("entries_per_pages", menu.entries_per_pages());
  WriteFont(w, "Items_Font", menu.Items_Font);
  WriteFont(w, "Title_Font", menu.Title_Font);
  w.Value("buttons_normal_color", ColorText(menu.buttons_normal_color));
  w.Value("buttons_selected_color", ColorText(menu.buttons_selected_color));
  w.Value("buttons_action_color", ColorText(menu.buttons_action_color));
  w.End();
}

// Writes into the item element that the caller's List has already opened. The file lists are
// nested: each item of "FileSet" holds a "Cluster" element with a list of its own, followed by the
// values of the group.
void WriteTitle(TWriter& w, const TVideoSegmentstorage& title) {
  w.Value("friendly_name", title.friendly_name);
  w.Begin("FileSet");
  w.List(title.FileSet.Count(), [&](int k) {
    const TAvFileCluster& group = *title.FileSet.Items(k);
    w.Begin("Cluster");
    // Size and offset are stored with the name because ReadTitle hands both to RestoreLastSegment,
    // which can refuse the segment.
    w.List(group.Cluster.Count(), [&](int j) {
      const TFileAtom& atom = group.Cluster.GetAtom(j);
      w.Value("FileName", atom.FileName());
      w.Int("FileSize", atom.FileSize());
      w.Int("Cluster_offset", atom.Cluster_offset());
    });
    w.End();
    w.Int("start_Pts", group.start_Pts);
    w.Int("start_Dts", group.start_Dts);
    w.Bool("Sync_Ok", group.Sync_Ok);
    w.Int("GroupID", group.GroupID);
    w.Int("GroupIndex", group.GroupIndex);
    w.Int("duration_from_file", group.duration_from_file);
    w.Int("duration_from_user", group.duration_from_user);
  });
  w.End();
  w.Begin("Streams");
  w.List(title.Streams.Count(), [&](int k) {
    const Tsegment_stream& stream = *title.Streams.Items(k);
    w.Bool("discard", stream.discard);
    w.Int("stream_index", stream.stream_index);
    w.Int("file_index", stream.file_index);
    w.Value("description", stream.description);
    w.Value("stream_type", StreamTypeText(stream.stream_type));
    w.Value("language", stream.language);
    w.Int("delay", stream.delay);
    w.Int("Pts_Offset", stream.Pts_Offset);
    w.Int("Dts_Offset", stream.Dts_Offset);
    w.Int("Relative_start_time", stream.Relative_start_time);
    w.Int("Relative_end_time", stream.Relative_end_time);
  });
  w.End();
  w.Begin("Chapters");
  w.List(title.Chapters.Count(), [&](int k) { w.Int("start", title.Chapters.Items(k)->start); });
  w.End();
  w.Begin("External_Subts");
  w.List(title.External_Subts.Count(), [&](int k) {
    // The subtitle is stored as a file name plus settings; its text is not part of the project.
    const TExternal_Subt& subtitle = *title.External_Subts.Items(k);
    w.Value("filename", subtitle.filename());
    w.Value("language", subtitle.language());
    WriteFont(w, "Font", subtitle.Font());
    w.Int("Relative_position", subtitle.Relative_position());
    w.Value("outline_color", ColorText(subtitle.outline_color()));
    w.Int("code_page", subtitle.code_page());
    w.Int("line_break", subtitle.line_break());
    w.Value("Discard_Streams", subtitle.Discard_Streams());
  });
  w.End();
}

// ---- reading -------------------------------------------------------------------------------------------

void ReadFont(const TXmlStorageNode* node, TProjectFont& font) {
  // Each field is applied on its own, so a font element with some values missing or unreadable
  // changes only the others.
  if (!node) return;
  if (auto v = node->Value("Charset"); v)
    if (auto charset = ParseCharset(*v)) font.Charset = *charset;
  if (auto v = node->Value("Color"); v)
    if (auto color = ParseColor(*v)) font.Color = *color;
  if (auto height = ParseInRange<int32_t>(node->Value("Height"))) font.SetHeight(*height);
  if (auto v = node->Value("Name")) font.Name = *v;
  if (auto orientation = ParseInRange<int32_t>(node->Value("Orientation"))) font.Orientation = *orientation;
  if (auto v = node->Value("Pitch"); v) {
    for (size_t i = 0; i < std::size(kPitches); ++i)
      if (SameIdentifier(Trimmed(*v), kPitches[i])) font.Pitch = static_cast<uint8_t>(i);
  }
  // Set after the height, so a stored Size stands whatever SetHeight did before.
  if (auto size = ParseInRange<int32_t>(node->Value("Size"))) font.Size = *size;
  if (const TXmlStorageNode* style = node->Child("Style")) {
    // Each flag changes only its own bit, and a missing one leaves it alone. Starting from Style
    // 1, fsBold FALSE gives 0 and fsItalic TRUE then gives 2.
    for (size_t bit = 0; bit < std::size(kStyles); ++bit) {
      const auto value = style->Value(kStyles[bit]);
      const auto on = value ? ParseBool(*value) : std::nullopt;
      if (!on) continue;
      font.Style = static_cast<uint8_t>(*on ? font.Style | (1u << bit) : font.Style & ~(1u << bit));
    }
  }
}

// Like the three helpers below, writes to `target` only when the element exists and its text can
// be used.
void ReadBool(const TXmlStorageNode& node, const char* name, bool& target) {
  if (auto v = node.Value(name))
    if (auto value = ParseBool(*v)) target = *value;
}

template <typename T>
void ReadInt(const TXmlStorageNode& node, const char* name, T& target) {
  if (auto value = ParseInRange<T>(node.Value(name))) target = *value;
}

void ReadText(const TXmlStorageNode& node, const char* name, std::string& target) {
  if (auto v = node.Value(name)) target = *v;
}

void ReadColorValue(const TXmlStorageNode& node, const char* name, uint32_t& target) {
  if (auto v = node.Value(name))
    if (auto color = ParseColor(*v)) target = *color;
}

// The number n of an element named "Item" + n (written without leading zeros), or nothing.
std::optional<size_t> ItemNumber(std::string_view name) {
  // "Item12" gives 12; "Item", "Item07", "Item-1" and "Item3x" give nothing. Without leading zeros
  // each number has exactly one spelling.
  constexpr std::string_view kPrefix = "Item";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  const std::string_view digits = name.substr(kPrefix.size());
  size_t number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (error != std::errc() || end != digits.data() + digits.size() || digits.empty() ||
      (digits.size() > 1 && digits[0] == '0'))
    return std::nullopt;
  return number;
}

// The items of a list node; a count larger than the number of items present is cut to it. The items
// are found in one pass over the children (the first of two with one name counts), so long lists
// load in linear time.
template <typename F>
void ReadList(const TXmlStorageNode* node, F&& item) {
  if (!node) return;
  const auto count = ParseInRange<int32_t>(node->Value("Count"));
  // A list without a usable count is treated as empty, even if items are there.
  if (!count || *count <= 0) return;
  // The number of elements present limits the allocation below: a count of 1000000 with three
  // items reserves three places.
  const int present = static_cast<int>(std::count_if(node->Children.begin(), node->Children.end(),
                                                     [](const auto& child) { return child->Name.starts_with("Item"); }));
  const size_t total = static_cast<size_t>(std::min(*count, present));
  std::vector<const TXmlStorageNode*> items(total, nullptr);
  for (const auto& child : node->Children) {
    const std::optional<size_t> number = ItemNumber(child->Name);
    if (number && *number < total && items[*number] == nullptr) items[*number] = child.get();
  }
  // Called in the order of the numbers, whatever the order in the file. A number without an
  // element gives null, so `item` must accept it: count 3 with Item0, Item1 and a second Item1
  // calls it with two nodes and then null.
  for (const TXmlStorageNode* found : items) item(found);
}

// Appends to the title's lists without clearing them, so it expects a freshly added title. With a
// null node the title stays as it was added.
void ReadTitle(const TXmlStorageNode* node, TVideoSegmentstorage& title, const TLogEvent& subtitleLog) {
  if (!node) return;
  ReadText(*node, "friendly_name", title.friendly_name);
  // Shared by all clusters of the title: after the first refusal the remaining segments are
  // skipped, so there is one warning per title at most.
  bool refused = false;
  ReadList(node->Child("FileSet"), [&](const TXmlStorageNode* item) {
    // Added before the null test, so a gap in the numbering still takes its place and later groups
    // keep their index.
    TAvFileCluster& group = title.FileSet.Add();
    if (!item) return;
    ReadList(item->Child("Cluster"), [&](const TXmlStorageNode* part) {
      if (!part || refused) return;
      const std::string name = part->Value("FileName").value_or("");
      // The file is added first because the restore then works on that last segment. -1 stands for
      // a size or offset that is missing or unreadable.
      group.Cluster.AddFile(name, -1);
      std::string why;
      if (!group.Cluster.RestoreLastSegment(ParseInRange<int64_t>(part->Value("FileSize")).value_or(-1),
                                            ParseInRange<int64_t>(part->Value("Cluster_offset")).value_or(-1), why)) {
        if (subtitleLog) {
          const std::string text = Format("Title \"%s\": the segment \"%s\" is refused: %s", title.friendly_name, name, why);
          subtitleLog(nullptr, TSeverity::EVT_WARNING, text, {});
        }
        refused = true;
      }
    });
    ReadInt(*item, "start_Pts", group.start_Pts);
    ReadInt(*item, "start_Dts", group.start_Dts);
    ReadBool(*item, "Sync_Ok", group.Sync_Ok);
    ReadInt(*item, "GroupID", group.GroupID);
    ReadInt(*item, "GroupIndex", group.GroupIndex);
    ReadInt(*item, "duration_from_file", group.duration_from_file);
    ReadInt(*item, "duration_from_user", group.duration_from_user);
  });
  // The clearing waits for the end of the list because `group` refers to an element of the set
  // while the items are being read.
  if (refused) title.FileSet.Clear();  // a title with a refused segment is dropped whole, never partly kept
  ReadList(node->Child("Streams"), [&](const TXmlStorageNode* item) {
    Tsegment_stream& stream = title.Streams.Add();
    if (!item) return;
    ReadBool(*item, "discard", stream.discard);
    ReadInt(*item, "stream_index", stream.stream_index);
    ReadInt(*item, "file_index", stream.file_index);
    ReadText(*item, "description", stream.description);
    // An unknown type name keeps the type that a newly added stream has.
    if (auto v = item->Value("stream_type"))
      if (auto type = ParseStreamType(*v)) stream.stream_type = *type;
    ReadText(*item, "language", stream.language);
    ReadInt(*item, "delay", stream.delay);
    ReadInt(*item, "Pts_Offset", stream.Pts_Offset);
    ReadInt(*item, "Dts_Offset", stream.Dts_Offset);
    ReadInt(*item, "Relative_start_time", stream.Relative_start_time);
    ReadInt(*item, "Relative_end_time", stream.Relative_end_time);
  });
  ReadList(node->Child("Chapters"), [&](const TXmlStorageNode* item) {
    // A chapter with a missing or unreadable start is still added, at 0.
    int64_t start = 0;
    if (item) ReadInt(*item, "start", start);
    title.Chapters.AppendChapterUnsorted(start);
  });
  // Sorted once after all were appended, instead of at every insertion.
  title.Chapters.SortView();
  ReadList(node->Child("External_Subts"), [&](const TXmlStorageNode* item) {
    TExternal_Subt& subtitle = title.External_Subts.Add();
    // Attached before set_filename, so the callback is in place when the file is set.
    subtitle.File().OnLog = subtitleLog;
    if (!item) return;
    // The file first: its streams must be known before languages and discard flags apply.
    if (auto name = item->Value("filename")) subtitle.set_filename(*name);
    if (auto v = item->Value("language")) subtitle.set_language(*v);
    if (const TXmlStorageNode* fontNode = item->Child("Font")) {
      // ReadFont changes a font in place, while the subtitle takes one only through its setter;
      // hence the copy, which also keeps the values the element does not mention.
      TProjectFont font = subtitle.Font();
      ReadFont(fontNode, font);
      subtitle.set_Font(font);
    }
    // The range of the target type is the only check here: 256 or -1 is ignored and the position
    // stays.
    if (auto position = ParseInRange<uint8_t>(item->Value("Relative_position"))) subtitle.set_Relative_position(*position);
    if (auto v = item->Value("outline_color"))
      if (auto color = ParseColor(*v)) subtitle.set_outline_color(*color);
    if (auto codePage = ParseInRange<uint16_t>(item->Value("code_page"))) subtitle.set_code_page(*codePage);
    if (auto lineBreak = ParseInRange<int32_t>(item->Value("line_break"))) subtitle.set_line_break(*lineBreak);
    if (auto v = item->Value("Discard_Streams")) subtitle.set_Discard_Streams(*v);
  });
}

// Spaces around the name and its case do not matter.
std::optional<int64_t> ParseNamed(std::string_view text, std::span<const TNamedValue> names) {
  const std::string_view trimmed = Trimmed(text);
  for (const TNamedValue& entry : names)
    if (SameIdentifier(trimmed, entry.Name)) return entry.Value;
  return std::nullopt;
}

}  // namespace

// ---- value forms ---------------------------------------------------------------------------------------

std::string BoolText(bool value) { return value ? "TRUE" : "FALSE"; }

// Accepts more than BoolText writes. Other texts, "1" and "0" among them, give nothing rather than
// false, so a reader keeps its present value.
std::optional<bool> ParseBool(std::string_view text) {
  const std::string_view trimmed = Trimmed(text);
  for (const char* yes : {"TRUE", "YES", "Y"})
    if (SameIdentifier(trimmed, yes)) return true;
  for (const char* no : {"FALSE", "NO", "N"})
    if (SameIdentifier(trimmed, no)) return false;
  return std::nullopt;
}

// The whole trimmed text must be a decimal number that fits into int64_t; "12px" and an empty text
// give nothing. A leading plus is removed first because std::from_chars does not accept one.
std::optional<int64_t> ParseInteger(std::string_view text) {
  std::string_view trimmed = Trimmed(text);
  if (!trimmed.empty() && trimmed.front() == '+') trimmed.remove_prefix(1);
  int64_t value = 0;
  const auto [end, error] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
  if (trimmed.empty() || error != std::errc() || end != trimmed.data() + trimmed.size()) return std::nullopt;
  return value;
}

// A colour without a name is written as a signed 32-bit number: 0xFF000010 becomes "-16777200",
// which ParseColor turns back into the same bits.
std::string ColorText(uint32_t color) {
  for (const TNamedValue& entry : kColors)
    if (static_cast<uint32_t>(entry.Value) == color) return entry.Name;
  return std::to_string(static_cast<int32_t>(color));
}

// Tries three forms in turn: a name from the table, "$" with hexadecimal digits, and a decimal
// number. "clRed", "$0000FF" and "255" all give 255.
std::optional<uint32_t> ParseColor(std::string_view text) {
  if (auto named = ParseNamed(text, kColors)) return static_cast<uint32_t>(*named);
  const std::string_view trimmed = Trimmed(text);
  if (!trimmed.empty() && trimmed.front() == '$') {
    uint32_t value = 0;
    const auto [end, error] = std::from_chars(trimmed.data() + 1, trimmed.data() + trimmed.size(), value, 16);
    // A lone "$", a stray character or a value beyond 32 bits is refused here and is not tried as
    // a decimal number.
    if (trimmed.size() > 1 && error == std::errc() && end == trimmed.data() + trimmed.size()) return value;
    return std::nullopt;
  }
  const auto value = ParseInteger(trimmed);
  // The range spans signed and unsigned spellings: "-1" and "4294967295" both become 0xFFFFFFFF.
  if (!value || *value < std::numeric_limits<int32_t>::min() || *value > std::numeric_limits<uint32_t>::max())
    return std::nullopt;
  return static_cast<uint32_t>(*value);
}

// A charset without a name is written as its number, which ParseCharset reads back.
std::string CharsetText(uint8_t charset) {
  for (const TNamedValue& entry : kCharsets)
    if (entry.Value == charset) return entry.Name;
  return std::to_string(charset);
}

std::optional<uint8_t> ParseCharset(std::string_view text) {
  if (auto named = ParseNamed(text, kCharsets)) return static_cast<uint8_t>(*named);
  const auto value = ParseInteger(text);
  if (!value || *value < 0 || *value > 255) return std::nullopt;
  return static_cast<uint8_t>(*value);
}

// A value beyond the table is written as its number instead of indexing past the end.
std::string StreamTypeText(EStreamType type) {
  const auto index = static_cast<size_t>(type);
  return index < std::size(kStreamTypes) ? kStreamTypes[index] : std::to_string(index);
}

std::optional<EStreamType> ParseStreamType(std::string_view text) {
  for (size_t i = 0; i < std::size(kStreamTypes); ++i)
    if (SameIdentifier(Trimmed(text), kStreamTypes[i])) return static_cast<EStreamType>(i);
  return std::nullopt;
}

// ---- file ---------------------------------------------------------------------------------------------

void Save(const std::string& target, const TVideo_segments_collection& project, const TMenuStorage& menu,
          const std::string& appVersion) {
  // QSaveFile writes to a temporary file and replaces the target only in commit, so leaving early
  // through an exception keeps the previous project file intact.
  QSaveFile file(QString::fromStdString(target));
  if (!file.open(QIODevice::WriteOnly))
    throw EOrvFileCreateError(Format("Cannot create file %s (%s)", target, file.errorString().toStdString()));
  QXmlStreamWriter xml(&file);
  xml.setAutoFormatting(true);
  xml.setAutoFormattingIndent(2);
  xml.writeStartDocument();
  xml.writeStartElement(QString::fromLatin1(kRootElement));
  TWriter w(xml);
  w.Value("AppName", kAppName);
  w.Value("AppVersion", appVersion);
  w.Value("AppMinVersion", kMinVersion);
  WriteMenu(w, menu);
  // The project name and the title list share this element, and ReadTitles expects both in it.
  w.Begin("segments");
  w.Value("Project_Name", project.GetProject_Name());
  w.List(project.Count(), [&](int n) { WriteTitle(w, *project.Items(n)); });
  w.End();
  xml.writeEndElement();
  xml.writeEndDocument();
  // The stream's error is tested first, so after a failed write commit is not called and the old
  // file stays.
  if (xml.hasError() || !file.commit())
    throw EOrvFileError(Format("Cannot write file %s (%s)", target, file.errorString().toStdString()));
}

// Returns the complete tree, or null with `error` set; a partly read tree is never handed out.
std::unique_ptr<TXmlStorageNode> Parse(const std::string& fileName, std::string& error) {
  QFile file(QString::fromStdString(fileName));
  if (!file.open(QIODevice::ReadOnly)) {
    error = file.errorString().toStdString();
    return nullptr;
  }
  if (file.size() > kMaxFileSize) {
    error = "the file is too large";
    return nullptr;
  }
  // Reads at most one byte beyond the limit, which is enough to notice a file that holds more than
  // size() reported.
  const QByteArray bytes = file.read(kMaxFileSize + 1);
  if (bytes.size() > kMaxFileSize) {
    error = "the file is too large";
    return nullptr;
  }
  QXmlStreamReader xml(bytes);
  auto root = std::make_unique<TXmlStorageNode>();
  // The chain of elements not yet closed, the root first. The raw pointers stay valid because each
  // node is allocated on its own, even when a Children list grows.
  std::vector<TXmlStorageNode*> open;
  bool seenRoot = false;
  while (!xml.atEnd()) {
    switch (xml.readNext()) {
      // Refusing both means that no declared entity is ever expanded. Predefined ones such as
      // &amp; arrive as ordinary characters and are not affected.
      case QXmlStreamReader::DTD:
      case QXmlStreamReader::EntityReference:
        error = "document type declarations and entities are not accepted";
        return nullptr;
      case QXmlStreamReader::StartElement: {
        TXmlStorageNode* node = nullptr;
        if (open.empty()) {
          // Reached only outside of all elements, so it checks the name of the root and also
          // refuses a second one.
          if (seenRoot || xml.name() != QLatin1String(kRootElement)) {
            error = "the root element is not \"Movrana\"";
            return nullptr;
          }
          seenRoot = true;
          node = root.get();
        } else {
          // The root counts as the first level. The limit also bounds the recursion when the tree
          // is destroyed, since each node owns its children.
          if (static_cast<int>(open.size()) >= kMaxDepth) {
            error = "elements are nested too deeply";
            return nullptr;
          }
          node = open.back()->Children.emplace_back(std::make_unique<TXmlStorageNode>()).get();
        }
        node->Name = xml.name().toString().toStdString();
        open.push_back(node);
        break;
      }
      case QXmlStreamReader::EndElement:
        if (!open.empty()) open.pop_back();
        break;
      case QXmlStreamReader::Characters:
        // Appended because the text of one element can arrive in pieces, for example around a
        // comment. An element with children also collects the white space between them.
        if (!open.empty()) open.back()->Text += xml.text().toString().toStdString();
        break;
      default:
        break;
    }
  }
  // An error ends the loop above just as the end of the document does, so the two are told apart
  // only here.
  if (xml.hasError()) {
    error = Format("line %d: %s", static_cast<int64_t>(xml.lineNumber()), xml.errorString().toStdString());
    return nullptr;
  }
  if (!seenRoot) {
    error = "the root element is not \"Movrana\"";
    return nullptr;
  }
  return root;
}

// Nothing is reset here: a value missing from the file stays what the caller's menu already held.
void ReadMenu(const TXmlStorageNode& node, TMenuStorage& menu) {
  if (auto v = node.Value("present"))
    if (auto value = ParseBool(*v)) menu.set_present(*value);
  ReadBool(node, "auto_play", menu.auto_play);
  ReadBool(node, "loop_playback", menu.loop_playback);
  ReadBool(node, "sequential_play", menu.sequential_play);
  ReadText(node, "title", menu.title);
  ReadText(node, "background", menu.background);
  if (auto entries = ParseInRange<int32_t>(node.Value("entries_per_pages"))) menu.set_entries_per_pages(*entries);
  ReadFont(node.Child("Items_Font"), menu.Items_Font);
  ReadFont(node.Child("Title_Font"), menu.Title_Font);
  ReadColorValue(node, "buttons_normal_color", menu.buttons_normal_color);
  ReadColorValue(node, "buttons_selected_color", menu.buttons_selected_color);
  ReadColorValue(node, "buttons_action_color", menu.buttons_action_color);
}

// Replaces the titles in `project`. The node itself serves as the list, and each item gets a title
// through Add even when its element is missing, so the titles keep the positions they have in the
// file.
void ReadTitles(const TXmlStorageNode& segments, TVideo_segments_collection& project, const TLogEvent& subtitleLog) {
  project.Clear();
  if (auto name = segments.Value("Project_Name")) project.SetProject_Name(*name);
  ReadList(&segments, [&](const TXmlStorageNode* item) { ReadTitle(item, project.Add(), subtitleLog); });
}

}  // namespace ProjectFile
