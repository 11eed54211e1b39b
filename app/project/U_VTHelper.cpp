/*
 * Implements the project's data model: titles with their streams, chapters, subtitles and file
 * groups, plus the menu settings and the automatic chapter rule. Lists own their items, and
 * copying goes down the tree through Assign, which empties the target before it adds copies.
 * Chapters are held twice, in the owning list in order of creation and in a view of plain pointers
 * ordered by start, so both must change together. Menu setters call OnChange only when a stored
 * value really changes.
 */
#include "app/project/U_VTHelper.h"

#include "Common/U_UnicodeUtils.h"

#include <QString>

#include <algorithm>
#include <filesystem>

extern "C" {
#include <libavformat/avformat.h>
}

// ---- fonts ------------------------------------------------------------------------------------------

int32_t TProjectFont::Height() const {
  // Points to pixels at 96 dpi, rounded to nearest for positive sizes and negated, the Windows
  // form for a character height. Size 10 gives (960 + 36) / 72 = 13, so -13.
  return -static_cast<int32_t>((static_cast<int64_t>(Size) * 96 + 36) / 72);
}

void TProjectFont::SetHeight(int32_t height) {
  // The sign is dropped, and widening first keeps the lowest int32_t from overflowing when
  // negated. With -13 the next line gives (936 + 48) / 96 = 10, the size Height started from.
  const int64_t pixels = height < 0 ? -static_cast<int64_t>(height) : height;
  Size = static_cast<int32_t>((pixels * 72 + 48) / 96);
}

TProjectFont TProjectFont::FromStt(const TSttFont& font) {
  TProjectFont result;
  result.Name = font.typeface.toStdString();
  result.Size = font.size;
  result.Style = font.style;
  result.Color = font.color;
  return result;
}

TSttFont TProjectFont::ToStt() const {
  TSttFont font;
  font.typeface = QString::fromStdString(Name);
  font.size = Size;
  font.style = Style;
  font.color = Color;
  return font;
}

// ---- streams ----------------------------------------------------------------------------------------

Tsegment_stream& Tsegment_stream_collection::AddStreamFromDemuxer(const AVStream* stream,
                                                                  const std::string& description,
                                                                  const std::string& language) {
  Tsegment_stream& item = Add();
  item.stream_index = stream ? stream->index : 0;
  item.language = language;
  item.description = description.substr(0, 1023);
  item.stream_type = EStreamType::ST_UNKNOWN;
  if (stream && stream->codecpar) {
    const int type = static_cast<int>(stream->codecpar->codec_type);
    // FFmpeg numbers video, audio, data and subtitle 0 to 3, and the enum here is one higher
    // because of its unknown entry. Unknown (-1), attachments and later types stay ST_UNKNOWN.
    if (type >= 0 && type <= 3) item.stream_type = static_cast<EStreamType>(type + 1);
  }
  return item;
}

// The source must be another list, since this one is emptied before the copy starts.
void Tsegment_stream_collection::Assign(const Tsegment_stream_collection& source) {
  Clear();
  for (int i = 0; i < source.Count(); ++i) Add() = *source.Items(i);
}

// ---- chapters ---------------------------------------------------------------------------------------

Tchapter* TChapter_collection::GetChapter(int n) const {
  // The number is a position in the view ordered by start, not in the owning list; out of range
  // gives nullptr.
  return n >= 0 && n < static_cast<int>(m_view.size()) ? m_view[static_cast<size_t>(n)] : nullptr;
}

void TChapter_collection::SortView() {
  // The stable sort keeps chapters with equal starts in the order they had, so their numbers don't
  // swap on a later sort.
  std::stable_sort(m_view.begin(), m_view.end(), [](const Tchapter* a, const Tchapter* b) { return a->start < b->start; });
}

Tchapter& TChapter_collection::AppendChapter(int64_t start) {
  Tchapter& chapter = Add();
  chapter.start = start;
  // Sorting is needed only when the new start lies before the last one: 30 after 10 and 20 is just
  // appended, 15 triggers a sort.
  const bool keepsOrder = m_view.empty() || m_view.back()->start <= start;
  m_view.push_back(&chapter);
  if (!keepsOrder) SortView();
  return chapter;
}

// Leaves the view in call order, which saves the sort on each call. FindChapter's result can't be
// relied on until the view is in order again, unless the starts arrived ascending.
Tchapter& TChapter_collection::AppendChapterUnsorted(int64_t start) {
  Tchapter& chapter = Add();
  chapter.start = start;
  m_view.push_back(&chapter);
  return chapter;
}

// Returns the new chapter's number in the view, or -1 for a start at or before zero. The lookup
// goes by address, so another chapter with the same start isn't mistaken for it.
int TChapter_collection::AddChapterAt(int64_t start) {
  if (start <= 0) return -1;
  Tchapter& chapter = AppendChapter(start);
  return static_cast<int>(std::find(m_view.begin(), m_view.end(), &chapter) - m_view.begin());
}

// Changes the start in place and returns the number the chapter has after sorting, which callers
// must use from then on; -1 means there was no chapter n.
int TChapter_collection::MoveChapter(int n, int64_t start) {
  Tchapter* chapter = GetChapter(n);
  if (!chapter) return -1;
  chapter->start = start;
  SortView();
  return static_cast<int>(std::find(m_view.begin(), m_view.end(), chapter) - m_view.begin());
}

void TChapter_collection::AddChaptersEvery(int count, int64_t interval) {
  // Counting goes on from the last chapter: with one at 600, two more at an interval of 300 land
  // on 900 and 1200. An empty list starts from 0, so its first chapter is at one interval.
  int64_t last = m_view.empty() ? 0 : m_view.back()->start;
  for (int i = 0; i < count; ++i) {
    last += interval;
    AppendChapter(last);
  }
}

// Binary search by start alone, so the argument needn't belong to this list; among equal starts it
// may hit any of them. On a miss, index is where the start would be inserted: 25 among 10, 20, 30
// gives 2.
bool TChapter_collection::FindChapter(const Tchapter& chapter, int& index) const {
  int low = 0, high = static_cast<int>(m_view.size()) - 1;
  while (low <= high) {
    const int middle = low + (high - low) / 2;
    const int64_t start = m_view[static_cast<size_t>(middle)]->start;
    if (start < chapter.start) {
      low = middle + 1;
    } else if (start > chapter.start) {
      high = middle - 1;
    } else {
      index = middle;
      return true;
    }
  }
  index = low;
  return false;
}

void TChapter_collection::DeleteChapter(int n) {
  Tchapter* chapter = GetChapter(n);
  if (!chapter) return;
  // The view entry goes first, while the pointer is still valid. The owning list may hold the
  // chapter at another position, so IndexOf looks it up there instead of reusing n.
  m_view.erase(m_view.begin() + n);
  Delete(IndexOf(chapter));
}

void TChapter_collection::Clear() {
  // The view holds plain pointers into the owning list and must not outlive its items.
  m_view.clear();
  TOwnedList<Tchapter>::Clear();
}

void TChapter_collection::Assign(const TChapter_collection& source) {
  Clear();
  // Takes over the starts only; AppendChapter rebuilds the view in order as it goes.
  for (int i = 0; i < source.Count(); ++i) AppendChapter(source.Items(i)->start);
}

// ---- external subtitles -----------------------------------------------------------------------------

TExternal_Subt::TExternal_Subt() : m_file(std::make_unique<TSttFile>()) {}

// A refused name is still reported here, though the subtitle file itself has no name then.
std::string TExternal_Subt::filename() const {
  return m_file->FileName().isEmpty() ? m_refusedName : m_file->FileName().toStdString();
}

namespace {

// A name that exists but is no regular file (a folder, a pipe, a device) is never opened: reading
// a pipe would block and a device could be anything.
bool OpenableOrAbsent(const std::string& name) {
  std::error_code error;
  const auto status = std::filesystem::status(name, error);
  return !std::filesystem::exists(status) || std::filesystem::is_regular_file(status);
}

}  // namespace

void TExternal_Subt::set_filename(const std::string& name) {
  m_refusedName.clear();
  bool openable = std::filesystem::is_regular_file(name);
  const std::string extension = QString::fromStdString(WideExtractFileExt(name, true)).toLower().toStdString();
  if (openable && (extension == "sub" || extension == "idx")) {
    // The other half of the pair is read too.
    const std::string stem = name.substr(0, name.size() - extension.size());
    for (const char* other : {"sub", "idx", "SUB", "IDX"}) openable = openable && OpenableOrAbsent(stem + other);
  }
  if (!openable) {
    m_refusedName = name;
    // Clearing the name drops the file set before, so the old subtitle isn't kept under the
    // refused name.
    m_file->SetFileName(QString());
    return;
  }
  m_file->SetFileName(QString::fromStdString(name));
}

std::string TExternal_Subt::language() const { return m_file->GetStreamLanguage(0).toStdString(); }

void TExternal_Subt::set_language(const std::string& code) {
  m_file->SetStreamLanguage(0, QString::fromStdString(code));
}

namespace {

bool SameTextNoCase(const std::string& a, const std::string& b) {
  return QString::fromStdString(a).compare(QString::fromStdString(b), Qt::CaseInsensitive) == 0;
}

}  // namespace

// Folders and letter case don't count: "a/Film.srt" matches "b/film.SRT". For VobSub either half
// stands for the pair, so "film.sub" matches "film.idx". Without a recognized kind nothing
// matches.
bool TExternal_Subt::IsSameFile(const std::string& name) const {
  const std::string own = filename();
  switch (m_file->Kind()) {
    case TSttKind::SubRip:
      return SameTextNoCase(WideExtractFileName(name), WideExtractFileName(own));
    case TSttKind::VobSub: {
      const std::string extension = WideExtractFileExt(name, true);
      if (!SameTextNoCase(extension, "sub") && !SameTextNoCase(extension, "idx")) return false;
      return SameTextNoCase(WideExtractFileBaseName(name), WideExtractFileBaseName(own));
    }
    case TSttKind::None:
      break;
  }
  return false;
}

bool Texternal_subt_collection::FindSubtitleFile(const std::string& name) const {
  for (int i = 0; i < Count(); ++i)
    if (Items(i)->IsSameFile(name)) return true;
  return false;
}

void Texternal_subt_collection::Assign(const Texternal_subt_collection& source) {
  Clear();
  for (int i = 0; i < source.Count(); ++i) Add().Assign(*source.Items(i));
}

// ---- file groups and titles ---------------------------------------------------------------------------

void TAvFileCluster::Assign(const TAvFileCluster& source) {
  // Copied field by field, so a new member of the cluster has to be added here or copies of a
  // title lose it.
  Cluster = source.Cluster;
  GroupID = source.GroupID;
  GroupIndex = source.GroupIndex;
  duration_from_user = source.duration_from_user;
  duration_from_file = source.duration_from_file;
  AspectRatio = source.AspectRatio;
  FormatName = source.FormatName;
  FrameRate = source.FrameRate;
  start_Dts = source.start_Dts;
  start_Pts = source.start_Pts;
  Sync_Ok = source.Sync_Ok;
}

void TAvFileSet::Assign(const TAvFileSet& source) {
  Clear();
  for (int i = 0; i < source.Count(); ++i) Add().Assign(*source.Items(i));
}

Tsegment_stream* TVideoSegmentstorage::AudioStream(int n) const {
  for (int i = 0; i < Streams.Count(); ++i) {
    Tsegment_stream* stream = Streams.Items(i);
    if (stream->stream_type != EStreamType::ST_AUDIO) continue;
    // n counts down over audio streams only, so 0 is the first audio stream wherever it stands in
    // the list; too large an n ends in nullptr.
    if (n-- == 0) return stream;
  }
  return nullptr;
}

int TVideoSegmentstorage::AudioStreamCount() const {
  int count = 0;
  for (int i = 0; i < Streams.Count(); ++i) count += Streams.Items(i)->stream_type == EStreamType::ST_AUDIO ? 1 : 0;
  return count;
}

void TVideoSegmentstorage::Assign(const TVideoSegmentstorage& source) {
  friendly_name = source.friendly_name;
  Streams.Assign(source.Streams);
  Chapters.Assign(source.Chapters);
  External_Subts.Assign(source.External_Subts);
  FileSet.Assign(source.FileSet);
}

// An explicitly set name wins. Otherwise the name comes from the first title's first file, trimmed
// of blanks and control characters at both ends, so it follows that file until a name is set.
std::string TVideo_segments_collection::GetProject_Name() const {
  if (!m_projectName.empty()) return m_projectName;
  const TVideoSegmentstorage* first = Items(0);
  if (first && first->FileSet.Count() > 0 && first->FileSet.Items(0)->Cluster.Count() > 0) {
    std::string name = WideExtractFileBaseName(first->FileSet.Items(0)->Cluster.GetAtom(0).FileName());
    const auto blank = [](unsigned char c) { return c <= ' '; };
    while (!name.empty() && blank(static_cast<unsigned char>(name.back()))) name.pop_back();
    size_t lead = 0;
    while (lead < name.size() && blank(static_cast<unsigned char>(name[lead]))) ++lead;
    return name.substr(lead);
  }
  return "New Project";
}

void TVideo_segments_collection::Delete(int index) {
  // Removing the last title also drops the set name, so the next title added to the empty project
  // supplies a fresh one. The test has to run before the count changes.
  if (Count() == 1 && index == 0) m_projectName.clear();
  TOwnedList<TVideoSegmentstorage>::Delete(index);
}

void TVideo_segments_collection::Clear() {
  m_projectName.clear();
  TOwnedList<TVideoSegmentstorage>::Clear();
}

// ---- menu -------------------------------------------------------------------------------------------

void TMenuStorage::SetDefaults() {
  // The fields are written directly, past the setters, so loading the defaults doesn't call
  // OnChange.
  m_present = true;
  title = "Menu";
  auto_play = true;
  loop_playback = true;
  sequential_play = true;
  background = "orv.jpg";
  m_entriesPerPage = 4;
  Items_Font = TProjectFont{};
  Items_Font.Name = "Tahoma";
  Items_Font.Size = 18;
  Items_Font.Style = TProjectFont::fsBold;
  Items_Font.Color = 0x00FFFFFF;
  // Copied after the item font is complete; the title font then differs only in size and style.
  Title_Font = Items_Font;
  Title_Font.Size = 24;
  Title_Font.Style = TProjectFont::fsBold | TProjectFont::fsUnderline;
  buttons_normal_color = 0x0000FFFF;
  buttons_selected_color = 0x000000FF;
  buttons_action_color = 0x00FF0000;
}

void TMenuStorage::set_present(bool value) {
  if (value == m_present) return;
  m_present = value;
  if (OnChange) OnChange();
}

void TMenuStorage::set_entries_per_pages(int value) {
  // Clamping comes before the narrowing, as 300 would otherwise wrap to 44 in a uint8_t. The
  // comparison uses the clamped value, so an out-of-range request that ends at the current limit
  // changes nothing.
  const auto clamped = static_cast<uint8_t>(std::clamp(value, kMinEntriesPerPage, kMaxEntriesPerPage));
  if (clamped == m_entriesPerPage) return;
  m_entriesPerPage = clamped;
  if (OnChange) OnChange();
}

// ---- automatic chapters -------------------------------------------------------------------------------

int AutoChapterCount(int64_t duration, const TAutoChapterRule& rule) {
  if (!rule.AutoInsert || rule.IntervalMs == 0) return 0;
  if (rule.SkipSmall && rule.MinimumMs > duration / 1000) return 0;
  // The interval is at most a few days in practice; a product that does not fit is no chapter count.
  int64_t step = 0;
  if (__builtin_mul_overflow(rule.IntervalMs, int64_t{1000}, &step)) return 0;
  const int64_t count = duration / step;
  if (count <= 0) return 0;
  // The limit is applied in 64 bits, before the cast, so a huge count can't turn into a wrong int.
  return static_cast<int>(std::min<int64_t>(count, kMaxAutoChapters));
}

void InsertAutoChapters(TVideoSegmentstorage& title, const TAutoChapterRule& rule) {
  const int64_t duration = title.FileSet.Count() > 0 ? title.FileSet.Items(0)->duration_from_user : 0;
  // The interval is passed in milliseconds, so the chapter starts are milliseconds too, unlike the
  // duration. New chapters follow the existing ones; a title without a file group has duration 0
  // and gets none.
  title.Chapters.AddChaptersEvery(AutoChapterCount(duration, rule), rule.IntervalMs);
}
