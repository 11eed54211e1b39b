#pragma once
// The project: an ordered list of titles (one source film each, with its streams, chapters and
// external subtitle files) and the DVD menu settings. Property names are the project file's keys.

#include "Common/U_FileFog.h"
#include "IFO/subtitles/U_Subtitles.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct AVStream;

// A stream's type is the codec library's media type plus one.
enum class EStreamType : uint8_t { ST_UNKNOWN = 0, ST_VIDEO = 1, ST_AUDIO = 2, ST_DATA = 3, ST_SUBTITLE = 4 };

// A font as the project file keeps it. Colour 00BBGGRR; Height is the negative pixel height at 96 DPI.
struct TProjectFont {
  enum : uint8_t { fsBold = 1, fsItalic = 2, fsUnderline = 4, fsStrikeOut = 8 };
  enum : uint8_t { fpDefault = 0, fpVariable = 1, fpFixed = 2 };
  static constexpr uint8_t DEFAULT_CHARSET = 1;

  std::string Name = "Tahoma";
  int32_t Size = 8;
  uint8_t Style = 0;
  uint32_t Color = 0;
  uint8_t Charset = DEFAULT_CHARSET;
  uint8_t Pitch = fpDefault;
  int32_t Orientation = 0;

  int32_t Height() const;
  void SetHeight(int32_t height);
  bool operator==(const TProjectFont&) const = default;

  static TProjectFont FromStt(const TSttFont& font);
  TSttFont ToStt() const;
};

// An owning list with typed access by index.
template <typename T>
class TOwnedList {
public:
  int Count() const { return static_cast<int>(m_items.size()); }
  T* Items(int index) const {
    return index >= 0 && index < Count() ? m_items[static_cast<size_t>(index)].get() : nullptr;
  }
  T& Add() { return *m_items.emplace_back(std::make_unique<T>()); }
  void Delete(int index) {
    if (index >= 0 && index < Count()) m_items.erase(m_items.begin() + index);
  }
  void Clear() { m_items.clear(); }
  int IndexOf(const T* item) const {
    for (int i = 0; i < Count(); ++i)
      if (m_items[static_cast<size_t>(i)].get() == item) return i;
    return -1;
  }

protected:
  std::vector<std::unique_ptr<T>> m_items;
};

class Tsegment_stream {
public:
  std::string language;
  std::string description;
  int32_t stream_index = 0;
  int32_t file_index = 0;
  EStreamType stream_type = EStreamType::ST_UNKNOWN;
  bool discard = false;
  int64_t delay = 0;  // microseconds
  int64_t Relative_start_time = 0;
  int64_t Relative_end_time = 0;
  int64_t Dts_Offset = 0;
  int64_t Pts_Offset = 0;

  bool operator==(const Tsegment_stream&) const = default;
};

class Tsegment_stream_collection : public TOwnedList<Tsegment_stream> {
public:
  // The description is cut at 1023 characters, as the library's text buffer holds no more.
  Tsegment_stream& AddStreamFromDemuxer(const AVStream* stream, const std::string& description,
                                        const std::string& language);
  void Assign(const Tsegment_stream_collection& source);
};

class Tchapter {
public:
  int64_t start = 0;  // milliseconds from the start of the title
  int64_t Minutes() const { return start / 60000; }
  int64_t Seconds() const { return (start % 60000) / 1000; }
  // Fraction of a day, as the converter takes chapter times.
  double StartAsDayFraction() const { return static_cast<double>(start) / 86400000.0; }
};

// Chapters in the order they were added (the file order) and an ordered view by start time, which
// is what "chapter n" means everywhere.
class TChapter_collection : private TOwnedList<Tchapter> {
public:
  using TOwnedList<Tchapter>::Count;
  // Items in file order.
  using TOwnedList<Tchapter>::Items;
  Tchapter* GetChapter(int n) const;
  // The new chapter's index in the ordered view; -1 and nothing added when start <= 0.
  int AddChapterAt(int64_t start);
  // Appended at the file's end; the view is sorted again.
  Tchapter& AppendChapter(int64_t start);
  // Appended at the file's end and the view's; the caller sorts the view once after a batch.
  Tchapter& AppendChapterUnsorted(int64_t start);
  int MoveChapter(int n, int64_t start);
  void AddChaptersEvery(int count, int64_t interval);
  // Binary search of the ordered view by start.
  bool FindChapter(const Tchapter& chapter, int& index) const;
  // Deletes the n-th chapter of the ordered view.
  void DeleteChapter(int n);
  void Clear();
  void SortView();
  void Assign(const TChapter_collection& source);
  // The tree node that shows the collection (owned by the tree).
  void* Node = nullptr;

private:
  std::vector<Tchapter*> m_view;
};

class TExternal_Subt {
public:
  TExternal_Subt();
  TExternal_Subt(const TExternal_Subt&) = delete;
  TExternal_Subt& operator=(const TExternal_Subt&) = delete;

  std::string filename() const;
  // Picks the kind by extension and loads the file; a name that is no regular file is not opened
  // and leaves the item of no kind.
  void set_filename(const std::string& name);
  std::string language() const;
  void set_language(const std::string& code);
  TProjectFont Font() const { return TProjectFont::FromStt(m_file->Font); }
  void set_Font(const TProjectFont& font) { m_file->Font = font.ToStt(); }
  uint8_t Relative_position() const { return m_file->RelativePosition; }
  void set_Relative_position(uint8_t value) { m_file->RelativePosition = value; }
  uint32_t outline_color() const { return m_file->OutlineColor; }
  void set_outline_color(uint32_t value) { m_file->OutlineColor = value; }
  uint32_t code_page() const { return m_file->CodePage; }
  void set_code_page(uint32_t value) { m_file->CodePage = static_cast<uint16_t>(value); }
  int32_t line_break() const { return m_file->LineBreak; }
  void set_line_break(int32_t value) { m_file->LineBreak = value; }
  std::string Discard_Streams() const { return m_file->DiscardStreamsText().toStdString(); }
  void set_Discard_Streams(const std::string& text) { m_file->SetDiscardStreamsText(QString::fromStdString(text)); }

  void Assign(const TExternal_Subt& source) { m_file->Assign(*source.m_file); }
  bool IsValid() const { return m_file->Kind() != TSttKind::None; }
  bool IsSameFile(const std::string& name) const;
  TSttFile& File() { return *m_file; }
  const TSttFile& File() const { return *m_file; }

private:
  std::unique_ptr<TSttFile> m_file;
  // A name given that was not opened (no regular file); kept so that it can be reported.
  std::string m_refusedName;
};

class Texternal_subt_collection : public TOwnedList<TExternal_Subt> {
public:
  bool FindSubtitleFile(const std::string& name) const;
  void Assign(const Texternal_subt_collection& source);
  void* Node = nullptr;
};

class TAvFileCluster {
public:
  TFileCluster Cluster;
  int32_t GroupID = 0;
  int32_t GroupIndex = 0;
  int64_t duration_from_user = 0;  // microseconds
  int64_t duration_from_file = 0;
  float AspectRatio = 0;
  std::string FormatName;
  float FrameRate = 0;
  int64_t start_Dts = 0;
  int64_t start_Pts = 0;
  bool Sync_Ok = false;

  void Assign(const TAvFileCluster& source);
};

class TAvFileSet : public TOwnedList<TAvFileCluster> {
public:
  void Assign(const TAvFileSet& source);
};

class TVideoSegmentstorage {
public:
  std::string friendly_name;
  Tsegment_stream_collection Streams;
  TChapter_collection Chapters;
  Texternal_subt_collection External_Subts;
  TAvFileSet FileSet;

  // The n-th stream of type ST_AUDIO, or nullptr.
  Tsegment_stream* AudioStream(int n) const;
  int AudioStreamCount() const;
  void Assign(const TVideoSegmentstorage& source);
};

// The project's titles.
class TVideo_segments_collection : public TOwnedList<TVideoSegmentstorage> {
public:
  // The stored name; else the first title's first segment name without folder and extension,
  // trimmed; else "New Project".
  std::string GetProject_Name() const;
  void SetProject_Name(const std::string& name) { m_projectName = name; }
  const std::string& StoredProject_Name() const { return m_projectName; }
  // Deleting the only title also forgets the stored name.
  void Delete(int index);
  void Clear();

private:
  std::string m_projectName;
};

// The DVD menu settings of the project.
class TMenuStorage {
public:
  static constexpr int kMinEntriesPerPage = 1;
  static constexpr int kMaxEntriesPerPage = 24;

  TMenuStorage() { SetDefaults(); }
  void SetDefaults();

  bool present() const { return m_present; }
  void set_present(bool value);
  // Clamped to 1..24, the page sizes the menu layout accepts.
  uint8_t entries_per_pages() const { return m_entriesPerPage; }
  void set_entries_per_pages(int value);

  bool sequential_play = true;
  bool loop_playback = true;
  std::string background;
  bool auto_play = true;
  uint32_t buttons_normal_color = 0;
  uint32_t buttons_action_color = 0;
  uint32_t buttons_selected_color = 0;
  std::string title;
  TProjectFont Items_Font;
  TProjectFont Title_Font;
  // Raised after present or entries_per_pages changed.
  std::function<void()> OnChange;

private:
  bool m_present = true;
  uint8_t m_entriesPerPage = 4;
};

// The automatic chapter rule for a new title.
struct TAutoChapterRule {
  bool AutoInsert = true;       // Chap_AutoInsertChapter
  int64_t IntervalMs = 300000;  // Chap_Duration_Ms
  bool SkipSmall = true;        // Chap_dont_insert_in_small_segments
  int64_t MinimumMs = 900000;   // Chap_Minimum_Segment_Duration_Ms
};
constexpr int kMaxAutoChapters = 255;
// The number of chapters for a title of `duration` microseconds.
int AutoChapterCount(int64_t duration, const TAutoChapterRule& rule);
void InsertAutoChapters(TVideoSegmentstorage& title, const TAutoChapterRule& rule);
