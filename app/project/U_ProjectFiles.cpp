/*
 * Runs a project from files to titles: it loads and saves project files, probes dropped or chosen
 * media files and turns the usable ones into titles with streams, chapters and subtitles. New
 * files go from DropFiles or AddPendingFiles through RunPending and AddOneFile to CreateTitle,
 * which fills the title from the opened input. Window messages are processed during a run, so
 * m_busy and m_queued catch calls that arrive in the middle of it. The root count is derived from
 * the number of titles and has to be synchronised after titles are added or removed, because the
 * limit check and the first-title test read it. The user interface is reached through optional
 * hooks.
 */
#include "app/project/U_ProjectFiles.h"

#include "Common/U_UnicodeUtils.h"
#include "Common/Various_utils.h"
#include "app/project/U_ProjectFile.h"
#include "conversion/U_Av_input_file.h"

#include <QCollator>
#include <QCoreApplication>
#include <QString>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <set>

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

constexpr const char* kProjectExtension = ".Movrana";

// Strict ordering for the sorted batch and subtitle lists. Two names count as the same file when
// neither is less than the other, so "A.avi" and "a.AVI" are equal. This is a plain character
// comparison, not the collation RunPending uses for the processing order, so the two must not be
// mixed on one list.
struct TLessNoCase {
  bool operator()(const std::string& a, const std::string& b) const {
    return QString::fromStdString(a).compare(QString::fromStdString(b), Qt::CaseInsensitive) < 0;
  }
};

// Restores the cursor however the block is left.
class TBusyCursor {
public:
  explicit TBusyCursor(const std::function<void(bool)>& hook) : m_hook(hook) {
    if (m_hook) m_hook(true);
  }
  ~TBusyCursor() {
    if (m_hook) m_hook(false);
  }
  TBusyCursor(const TBusyCursor&) = delete;
  TBusyCursor& operator=(const TBusyCursor&) = delete;

private:
  // Held by reference, so the hook must outlive this object. CreateTitle opens a second cursor
  // inside the one of RunPending, so the hook receives true, true, false, false.
  const std::function<void(bool)>& m_hook;
};

}  // namespace

TProjectFiles::TProjectFiles() : m_project(std::make_unique<TVideo_segments_collection>()) {
  // Without an application object there is no event loop to serve, so the default hook does
  // nothing then.
  ProcessMessages = [] {
    if (QCoreApplication::instance()) QCoreApplication::processEvents();
  };
}

TProjectFiles::~TProjectFiles() = default;

void TProjectFiles::ReplaceProject(std::unique_ptr<TVideo_segments_collection> project) {
  // A null argument keeps the current project, so m_project is never set to null here. Otherwise
  // the old collection is destroyed and references to its titles become invalid.
  if (project) m_project = std::move(project);
}

void TProjectFiles::SetRootCount(int count) {
  m_rootCount = count;
  if (OnRootCountChanged) OnRootCountChanged(count);
}

// An empty project gives 0 and n titles give n + 1: one title gives 2, three give 4. The value 1
// is never produced here.
void TProjectFiles::SyncRootCount() { SetRootCount(m_project->Count() == 0 ? 0 : m_project->Count() + 1); }

// ---- project file -------------------------------------------------------------------------------------

void TProjectFiles::NewProject() {
  // Announced before the titles are destroyed, so a listener that drops its references on 0 does
  // so while they are still valid.
  SetRootCount(0);
  m_project->Clear();
}

std::string TProjectFiles::ProposedProjectFileName() const {
  const std::string folder = Defaults ? Defaults().Gen_Workingfolder : std::string();
  const std::string name = m_project->GetProject_Name() + kProjectExtension;
  return folder.empty() ? name : WideIncludeTrailingBackslash(folder) + name;
}

bool TProjectFiles::SaveProject(const std::string& chosenName) {
  if (chosenName.empty() || m_project->Count() == 0) return false;
  const std::string target = WideChangeFileExt(chosenName, kProjectExtension);
  // Set before writing, so that the file carries the name it is saved under: choosing
  // "Holiday.txt" writes "Holiday.Movrana" with the project name "Holiday". The new name stays in
  // the project even when the save fails.
  m_project->SetProject_Name(WideExtractFileBaseName(target));
  try {
    ProjectFile::Save(target, *m_project, m_menu, AppVersion);
  } catch (const std::exception& error) {
    LogF(TSeverity::EVT_ERROR, "%s", error.what());
    return false;
  }
  LogF(TSeverity::EVT_INFO, "Project \"%s\" saved.", target);
  return true;
}

// Checks the indexes read from a project file before other code uses them to address lists. With n
// streams, distinct stream indexes from 0 to n - 1 form a permutation: 0, 2, 1 passes for three
// streams, while 0, 2, 2 and 0, 1, 3 fail. A title without streams passes.
bool TProjectFiles::TitleIsUsable(const TVideoSegmentstorage& title) const {
  if (title.FileSet.Count() == 0 || title.FileSet.Items(0)->Cluster.Count() == 0) return false;
  std::set<int32_t> seen;
  for (int i = 0; i < title.Streams.Count(); ++i) {
    const Tsegment_stream& stream = *title.Streams.Items(i);
    if (stream.stream_index < 0 || stream.stream_index >= title.Streams.Count()) return false;
    if (stream.file_index < 0 || stream.file_index >= title.FileSet.Count()) return false;
    if (!seen.insert(stream.stream_index).second) return false;
  }
  return true;
}

// Replaces the current project once the file has passed the name and version checks; a file
// refused by those leaves project and menu untouched. The result tells whether any title survived,
// so false can also mean that the old project is gone and the new one is empty.
bool TProjectFiles::LoadProject(const std::string& fileName) {
  std::string parseError;
  const auto root = ProjectFile::Parse(fileName, parseError);
  // A failed parse gives an empty name and thus takes the same rejection path as a foreign file.
  const std::string appName = root ? root->Value("AppName").value_or("") : std::string();
  if (appName != ProjectFile::kAppName) {
    LogF(TSeverity::EVT_ERROR, "File \"%s\" is not a valid project file", fileName);
    if (!parseError.empty()) LogF(TSeverity::EVT_INFO, "%s: %s", WideExtractFileName(fileName), parseError);
    if (ShowWarningBox) ShowWarningBox(TrF("This file doesn't seem to be a valid %s project file.", "Movrana"));
    return false;
  }
  const std::string version = root->Value("AppVersion").value_or("");
  if (CompareNumberedNames(ProjectFile::kMinVersion, version) > 0) {
    LogF(TSeverity::EVT_ERROR, "File \"%s\" comes from an older version (%s) that is no longer supported.", fileName,
         version);
    if (ShowWarningBox) ShowWarningBox(Tr("This project file is too old to be loaded. A more recent project file is needed."));
    return false;
  }
  if (CompareNumberedNames(AppVersion, version) > 0)
    LogF(TSeverity::EVT_WARNING,
         "File \"%s\" was created with an earlier version, you should save to update to this version.", fileName);

  SetRootCount(0);
  m_project->Clear();
  if (const TXmlStorageNode* menu = root->Child("menu")) ProjectFile::ReadMenu(*menu, m_menu);
  if (const TXmlStorageNode* segments = root->Child("segments")) ProjectFile::ReadTitles(*segments, *m_project, OnLog);

  // Trimmed before the titles are checked, so no time goes into files of titles that are dropped
  // anyway. Titles that fail the later checks still count towards the limit.
  if (m_project->Count() > kMaxTitles) {
    LogF(TSeverity::EVT_WARNING, "This save contains more segments (%d) than the limit (%d). Last segments will be removed.",
         m_project->Count(), kMaxTitles);
    while (m_project->Count() > kMaxTitles) m_project->Delete(m_project->Count() - 1);
  }

  bool failed = false;
  // The index advances only past a title that is kept, since Delete moves the next one into
  // position n.
  for (int n = 0; n < m_project->Count();) {
    TVideoSegmentstorage& title = *m_project->Items(n);
    if (!TitleIsUsable(title)) {
      // Logged before the deletion, because title refers to the element that Delete destroys.
      LogF(TSeverity::EVT_WARNING, "Title \"%s\" is incomplete in the project file and was removed.", title.friendly_name);
      m_project->Delete(n);
      failed = true;
      continue;
    }
    std::string changed;
    if (!title.FileSet.Items(0)->Cluster.CheckUnchanged(changed)) {
      Log(TSeverity::EVT_WARNING, TrF("File not found or changed: \"%s\"", changed));
      m_project->Delete(n);
      failed = true;
      continue;
    }
    // A missing subtitle file costs the title just that subtitle. It is logged but does not set
    // failed, so it alone brings up no warning box.
    for (int k = 0; k < title.External_Subts.Count();) {
      if (title.External_Subts.Items(k)->IsValid()) {
        ++k;
        continue;
      }
      Log(TSeverity::EVT_WARNING, TrF("Subtitle file not found or changed: \"%s\"", title.External_Subts.Items(k)->filename()));
      title.External_Subts.Delete(k);
    }
    ++n;
  }
  SyncRootCount();
  if (failed && ShowWarningBox)
    ShowWarningBox(Tr("At least one file can't be loaded.") + "\n" + Tr("See the log for more details."));
  return m_project->Count() > 0;
}

// ---- filters ------------------------------------------------------------------------------------------

void TProjectFiles::SetupFileFilters() {
  const auto translate = [this](const std::string& text) { return Tr(text); };
  // The subtitle filter also decides in AddOneFile, DropFiles and AutoAttachSubtitles which names
  // are subtitles, so the filters must be set up before files are added.
  FillFilter(m_videoFilter, VideoExtensionRows(), kVideoMask, translate);
  FillFilter(m_subtitleFilter, SubtitleExtensionRows(), kSubtitleMask, translate);
}

std::string TProjectFiles::VideoFilterString() const { return m_videoFilter.BuildFilter(0, 1, 15, 0); }

std::string TProjectFiles::SubtitleFilterString() const { return m_subtitleFilter.BuildFilter(0, 1, 11, 0); }

bool TProjectFiles::IsBlacklistedStream(const std::string& description) const {
  // Case-sensitive substring search. An empty entry in the list would match every stream.
  for (const std::string& text : m_blacklist)
    if (description.find(text) != std::string::npos) return true;
  return false;
}

// ---- adding files -------------------------------------------------------------------------------------

void TProjectFiles::WarnStatus(const std::string& text) {
  Log(TSeverity::EVT_WARNING, text);
  if (ShowLastLogEntry) ShowLastLogEntry();
}

void TProjectFiles::AddPendingFiles(std::vector<std::string>& pending, bool& autoFlag) {
  // Reached when a message handled during a run adds more files. The names are handed to the
  // running call, which picks them up after its current round; the caller's autoFlag is left as it
  // is.
  if (m_busy) {
    m_queued.insert(m_queued.end(), pending.begin(), pending.end());
    pending.clear();
    return;
  }
  m_busy = true;
  std::vector<std::string> names;
  // The caller's list is emptied before the run starts, so names it receives during message
  // processing are not mixed into the list being worked on.
  names.swap(pending);
  bool failed = false;
  try {
    RunPending(std::move(names), autoFlag, failed);
  } catch (...) {
    // Without this reset every later call would merely queue its names. The queue is emptied too,
    // so leftovers of the failed run do not turn up in the next one.
    m_busy = false;
    m_queued.clear();
    throw;
  }
  m_busy = false;
}

void TProjectFiles::RunPending(std::vector<std::string> names, bool& autoFlag, bool& failed) {
  bool endedByProject = false;
  {
    // The inner block ends the busy cursor before the message box, the build or the menu page
    // comes up.
    TBusyCursor cursor(SetBusyCursor);
    std::vector<std::string> batch;  // kept sorted without regard to case
    bool stop = false;
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    while (!stop) {
      // Sorted anew for each round, so files are added in the user's alphabetical order; equal
      // names keep the order they came in.
      std::stable_sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
        return collator.compare(QString::fromStdString(a), QString::fromStdString(b)) < 0;
      });
      for (const std::string& name : names) {
        if (!AddOneFile(name, batch, failed, stop)) {
          // AddOneFile returns false both for a project file and for a full project, but sets stop
          // only for the latter. The difference decides below whether the menu page is shown.
          endedByProject = !stop;
          stop = true;
          break;
        }
      }
      // Names that came in while this run processed messages.
      names.clear();
      // Late names wait in m_queued instead of being appended to names, which would invalidate the
      // loop above. The batch list lives on across rounds, so duplicates are found there as well.
      names.swap(m_queued);
      if (names.empty()) break;
    }
  }
  // Names still queued after a project file or a full project ended the run are discarded.
  m_queued.clear();
  if (failed && ShowWarningBox)
    ShowWarningBox(Tr("At least one file can't be converted.") + "\n" + Tr("See the log for more details."));
  if (autoFlag) {
    // Cleared before the call, so that the same request cannot start a second build.
    autoFlag = false;
    if (StartBuild) StartBuild();
  }
  // The divisor is kept at 1 or more because the entries per page can be 0.
  if (!endedByProject && ShowMenuPageOfLastTitle)
    ShowMenuPageOfLastTitle((m_rootCount - 1) / std::max<int>(1, m_menu.entries_per_pages()));
}

// Returns true to go on with the next name, also when this one was refused, and false to end the
// run. Refusals that should bring up the closing warning box set failed.
bool TProjectFiles::AddOneFile(const std::string& name, std::vector<std::string>& batch, bool& failed, bool& stop) {
  // Skipped without a message: subtitles are attached by AutoAttachSubtitles with their film, or
  // by DropFiles to a chosen title.
  if (m_subtitleFilter.IsSupported(name)) return true;
  if (QString::fromStdString(WideExtractFileExt(name, true)).compare(QLatin1String("movrana"), Qt::CaseInsensitive) == 0) {
    // A project file ends the run whether or not it loads, and the names after it are not added.
    LoadProject(name);
    return false;
  }
  // The root count is one above the number of titles. With a limit of 64, 63 titles give 64 and
  // one more is accepted; 64 titles give 65 and the run stops.
  if (m_rootCount > kMaxTitles) {
    Log(TSeverity::EVT_WARNING,
        TrF("The limit in number of segments (%d) has been reached. No other segments can be added.", kMaxTitles));
    stop = true;
    return false;
  }
  // Finds files that an earlier name of this run already brought in as part of its cluster. If
  // opening the first part of a film also takes in the second, the second is skipped here. Titles
  // from earlier runs are not compared.
  const auto inBatch = std::lower_bound(batch.begin(), batch.end(), name, TLessNoCase());
  if (inBatch != batch.end() && !TLessNoCase()(name, *inBatch)) {
    Log(TSeverity::EVT_WARNING, TrF("File \"%s\" is already inside a file cluster. Skipped", WideExtractFileName(name)));
    return true;
  }

  std::unique_ptr<TAv_input_file> input;
  try {
    input = std::make_unique<TAv_input_file>();
    input->OnLog = OnLog;
    TFileCluster cluster;
    cluster.OpenInput(name);
    input->AssignFiles(cluster);
    if (!input->Open()) {
      failed = true;
      WarnStatus(TrF("File \"%s\" is unsupported or not A/V file", name));
      return true;
    }
    if (!input->HasVideo()) {
      failed = true;
      WarnStatus(TrF("File \"%s\" not added (doesn't contain a video stream)", name));
      return true;
    }
    // One blacklisted stream refuses the whole file.
    for (int i = 0; i < input->StreamCount(); ++i) {
      std::string description;
      input->StreamDescription(i, description);
      if (!IsBlacklistedStream(description)) continue;
      failed = true;
      WarnStatus(TrF("File \"%s\" not added (no support for Stream \"%s\")", WideExtractFileName(name), description));
      return true;
    }
    // An unknown duration can still be supplied through AskDuration. Without that hook, or when it
    // returns false, the file is left out but failed stays unset, so no closing warning box
    // follows for it.
    if (input->Duration() <= 0 && !(AskDuration && AskDuration(*input))) {
      WarnStatus(TrF("File \"%s\" not added (Unknown duration)", WideExtractFileName(name)));
      return true;
    }
    // Every part of the cluster is recorded, not just the name given. Inserting at the lower bound
    // keeps the list sorted, which the binary searches rely on.
    for (int j = 0; j < input->Cluster().Count(); ++j) {
      const std::string& part = input->Cluster().GetAtom(j).FileName();
      const auto at = std::lower_bound(batch.begin(), batch.end(), part, TLessNoCase());
      if (at == batch.end() || TLessNoCase()(part, *at)) batch.insert(at, part);
    }
    // Read before SyncRootCount raises the count: 0 means an empty project, while one existing
    // title already gives 2.
    const bool firstTitle = m_rootCount < 2;
    if (CreateTitle(std::move(input))) {
      if (firstTitle) ApplyMenuDefaults(Defaults ? Defaults() : TNewTitleDefaults());
      SyncRootCount();
      if (UpdateProjectSummary) UpdateProjectSummary();
    }
  } catch (...) {
    // Exceptions end here, including those CreateTitle passes on after removing its unfinished
    // title, so one bad file does not stop the files after it.
    failed = true;
    WarnStatus(TrF("File \"%s\" is unsupported or not A/V file", name));
    return true;
  }
  // Keeps the window responsive between files. Handlers run from here may call AddPendingFiles
  // again, which then queues.
  if (ProcessMessages) ProcessMessages();
  return true;
}

void TProjectFiles::ApplyMenuDefaults(const TNewTitleDefaults& defaults) {
  m_menu.set_present(defaults.Auth_Integrate_Menu);
  m_menu.auto_play = defaults.Auth_Auto_Start;
  m_menu.loop_playback = defaults.Auth_Loop_Playback;
  m_menu.sequential_play = defaults.Auth_Sequential_Playback;
  m_menu.background = defaults.Menu_Default_Background;
  // Only the low byte is kept: 260 becomes 4 and 256 becomes 0.
  m_menu.set_entries_per_pages(defaults.Menu_Entries_Per_Pages & 0xFF);
  m_menu.title = defaults.Menu_Default_title;
  m_menu.Title_Font = defaults.Menu_Title_Font;
  m_menu.Items_Font = defaults.Menu_Font;
}

// Takes ownership of an opened input and copies what the title needs from it. Returns nullptr for
// a null input; other failures leave as exceptions with the project's title list as it was. The
// caller updates the root count.
TVideoSegmentstorage* TProjectFiles::CreateTitle(std::unique_ptr<TAv_input_file> input) {
  if (!input) return nullptr;
  TBusyCursor cursor(SetBusyCursor);
  // Done before the title is added, so handlers do not meet a half-filled one.
  if (ProcessMessages) ProcessMessages();
  const TNewTitleDefaults defaults = Defaults ? Defaults() : TNewTitleDefaults();
  TVideoSegmentstorage& title = m_project->Add();
  try {
    TAvFileCluster& group = title.FileSet.Add();
    group.Cluster = input->Cluster();
    group.FormatName = input->FormatName();
    group.FrameRate = input->FrameRate();
    group.duration_from_file = input->FileDuration();
    group.duration_from_user = input->Duration();
    // The scan comes before the start times and stream offsets are read from the input; keep that
    // order.
    group.Sync_Ok = input->ScanStartTimes();
    group.start_Pts = input->MinPts();
    group.start_Dts = input->MinDts();
    InsertAutoChapters(title, defaults.Chapters);
    const double width = input->MainVideoWidth(), height = input->MainVideoHeight();
    const AVRational sample = input->SampleAspect();
    if (height > 0) {
      // Display ratio from the pixel shape: 720 x 576 with sample aspect 64:45 gives 64 * 720 /
      // (576 * 45) = 1.78. With an unset sample aspect, pixels count as square and 1920 x 1080
      // gives 1.78. The double operands prevent integer division.
      group.AspectRatio = static_cast<float>(
          sample.num != 0 && sample.den != 0 ? sample.num * width / (height * sample.den) : width / height);
    }
    for (int i = 0; i < input->StreamCount(); ++i) {
      std::string description;
      input->StreamDescription(i, description);
      Tsegment_stream& stream = title.Streams.AddStreamFromDemuxer(input->Stream(i), description, defaults.Aud_default_language);
      stream.file_index = title.FileSet.IndexOf(&group);
      stream.Pts_Offset = input->GetPtsOffset(i);
      stream.Dts_Offset = input->GetDtsOffset(i);
    }
    // Needs the cluster assigned above, since the folder and name to search for come from its
    // first file.
    AutoAttachSubtitles(title);
    // The input is released once the streams have been taken over. It is null from here on, so the
    // name below comes from the title's own cluster.
    input.reset();
    title.friendly_name = group.Cluster.Count() > 0 ? WideExtractFileBaseName(group.Cluster.GetAtom(0).FileName()) : "";
  } catch (...) {
    // A title is added whole or not at all.
    m_project->TOwnedList<TVideoSegmentstorage>::Delete(m_project->IndexOf(&title));
    throw;
  }
  return &title;
}

// Order matters: setting the file name loads the file, so the log hook has to be in place before
// it and the language can be looked at only after it.
void TProjectFiles::SetupSubtitleItem(TExternal_Subt& item, const std::string& name, const TNewTitleDefaults& defaults) {
  item.File().OnLog = OnLog;
  item.set_Relative_position(defaults.Stt_relative_position);
  item.set_filename(name);
  // Languages exist only for the streams a loaded file has; a VobSub index names its own.
  if (item.language().empty()) item.set_language(defaults.Stt_default_language);
  item.set_Font(defaults.Stt_Default_Font);
  item.set_line_break(LineCharCount ? LineCharCount(defaults.Stt_Default_Font) : 0);
  // The system's code page, resolved when the file is read: UTF-8, or Western European for a file
  // that is not UTF-8. A code page the user chooses later is used as it is.
  item.set_code_page(0);
}

void TProjectFiles::AutoAttachSubtitles(TVideoSegmentstorage& title) {
  if (title.FileSet.Count() == 0 || title.FileSet.Items(0)->Cluster.Count() == 0) return;
  const std::string first = title.FileSet.Items(0)->Cluster.GetAtom(0).FileName();
  // The folder is joined with bare entry names further down, so it must keep its trailing
  // separator.
  const std::string folder = WideExtractFilePath(first, true);
  const QString stem = QString::fromStdString(WideExtractFileBaseName(first));
  std::vector<std::string> found;
  // The error code makes an unreadable folder end the search quietly instead of throwing, which
  // would cost the whole title.
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder.empty() ? "." : folder, error), end; !error && it != end;
       it.increment(error)) {
    if (it->is_directory(error)) continue;
    const std::string entry = it->path().filename().string();
    // name*.* : the film's name, anything, a dot, anything.
    const QString candidate = QString::fromStdString(entry);
    // For "Film.mkv" the stem "Film" accepts "film.srt", "Film.en.srt" and "Film 2.srt", but not
    // "Film" without a dot. The film itself passes too and is dropped by the subtitle filter
    // below.
    if (!candidate.startsWith(stem, Qt::CaseInsensitive) || !candidate.mid(stem.size()).contains(QLatin1Char('.'))) continue;
    found.push_back(entry);
  }
  // Directory order is unspecified; sorting gives the subtitles a repeatable order.
  std::sort(found.begin(), found.end(), TLessNoCase());
  const TNewTitleDefaults defaults = Defaults ? Defaults() : TNewTitleDefaults();
  bool added = false;
  for (const std::string& entry : found) {
    if (!m_subtitleFilter.IsSupported(entry) || title.External_Subts.FindSubtitleFile(entry)) continue;
    SetupSubtitleItem(title.External_Subts.Add(), folder + entry, defaults);
    added = true;
  }
  // Reported once after the loop, however many files were attached.
  if (added && OnSubtitlesChanged) OnSubtitlesChanged(title);
}

// The item is loaded in place in the title's list and taken out again when the file proves
// invalid, in which case OnSubtitlesChanged is not called.
bool TProjectFiles::AttachSubtitleFile(TVideoSegmentstorage& title, const std::string& name) {
  TExternal_Subt& item = title.External_Subts.Add();
  SetupSubtitleItem(item, name, Defaults ? Defaults() : TNewTitleDefaults());
  if (!item.IsValid()) {
    title.External_Subts.Delete(title.External_Subts.IndexOf(&item));
    return false;
  }
  if (OnSubtitlesChanged) OnSubtitlesChanged(title);
  return true;
}

void TProjectFiles::DropFiles(std::vector<std::string> names, int targetTitle, bool& autoFlag) {
  // Without a title at that index, subtitles stay in the list and AddOneFile later skips them.
  if (TVideoSegmentstorage* title = m_project->Items(targetTitle)) {
    std::vector<std::string> rest;
    for (const std::string& name : names) {
      if (!m_subtitleFilter.IsSupported(name)) {
        rest.push_back(name);
      } else if (title->External_Subts.FindSubtitleFile(name)) {
        Log(TSeverity::EVT_WARNING,
            TrF("Subtitle File \"%s\" ignored, it is already included in this video segments.", WideExtractFileName(name)));
      } else {
        AttachSubtitleFile(*title, name);
      }
    }
    names.swap(rest);
  }
  // Called even when no names are left, so a set autoFlag still starts the build, unless a run is
  // already active.
  AddPendingFiles(names, autoFlag);
}
