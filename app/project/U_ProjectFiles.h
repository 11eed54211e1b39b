#pragma once
// What the main window does with the project apart from showing it: new, save and load, and the
// add run that turns file names (from the add dialog, a drop or a command line) into titles, with
// project files loaded and subtitle files attached. Windows, dialogs and the tree are reached
// through the hooks only, so all of it runs without a window.

#include "Common/C_VersionInfo.h"
#include "Common/U_LogConsts.h"
#include "app/project/U_ExtensionFilter.h"
#include "app/project/U_VTHelper.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class TAv_input_file;

// The settings a new title and the first title's menu take their values from.
struct TNewTitleDefaults {
  TAutoChapterRule Chapters;
  std::string Aud_default_language = "en";
  std::string Stt_default_language = "en";
  uint8_t Stt_relative_position = 90;
  TProjectFont Stt_Default_Font;
  bool Auth_Integrate_Menu = true;
  bool Auth_Auto_Start = true;
  bool Auth_Loop_Playback = true;
  bool Auth_Sequential_Playback = true;
  std::string Menu_Default_Background;
  std::string Menu_Default_title = "Menu";
  int32_t Menu_Entries_Per_Pages = 4;
  TProjectFont Menu_Title_Font;
  TProjectFont Menu_Font;
  std::string Gen_Workingfolder;
};

class TProjectFiles : public TLoggingObject {
public:
  static constexpr int kMaxTitles = 64;

  TProjectFiles();
  ~TProjectFiles();

  // ---- hooks (any may be empty) ----
  // The main window's text store: the active language's text of a design text (the text itself
  // when it has none). Empty: texts as designed.
  std::function<std::string(std::string_view text)> Translate;
  // The settings as they are now.
  std::function<TNewTitleDefaults()> Defaults;
  // The program's own version (four dotted numbers).
  std::string AppVersion = ProgramFileVersion();
  // A warning box with the application title as caption.
  std::function<void(const std::string& text)> ShowWarningBox;
  // The status bar shows the log's latest entry.
  std::function<void()> ShowLastLogEntry;
  // The tree's root count changed (0, or titles + 1).
  std::function<void(int rootCount)> OnRootCountChanged;
  // The titles' subtitle items changed (the tree refreshes the subtitle category's child count).
  std::function<void(TVideoSegmentstorage& title)> OnSubtitlesChanged;
  std::function<void()> UpdateProjectSummary;
  // The duration dialog for a source without a known duration: true when the user gave one (set
  // on the input with SetDuration).
  std::function<bool(TAv_input_file& input)> AskDuration;
  // Build DVD, for the auto flag.
  std::function<void()> StartBuild;
  // After an add run: the menu page that holds the last title ((root count - 1) div page size).
  std::function<void(int page)> ShowMenuPageOfLastTitle;
  // Keeps the window alive between files; by default the application's pending events.
  std::function<void()> ProcessMessages;
  std::function<void(bool busy)> SetBusyCursor;
  // Characters per subtitle line for a font (the subtitle renderer's measure); 0 when missing,
  // which lets the renderer take it from the font.
  std::function<int32_t(const TProjectFont& font)> LineCharCount;

  // ---- the model ----
  TVideo_segments_collection& Project() { return *m_project; }
  const TVideo_segments_collection& Project() const { return *m_project; }
  // The tree's reordering builds a new collection in tree order.
  void ReplaceProject(std::unique_ptr<TVideo_segments_collection> project);
  TMenuStorage& Menu() { return m_menu; }
  int RootCount() const { return m_rootCount; }
  void SetRootCount(int count);
  // Root count from the number of titles.
  void SyncRootCount();

  // ---- project file ----
  void NewProject();
  // The name the save and open dialogs propose: working folder + Project_Name + ".Movrana".
  std::string ProposedProjectFileName() const;
  // Saves under `chosenName` with the extension ".Movrana"; Project_Name becomes its base name.
  // False when there is no title or the file cannot be written (logged).
  bool SaveProject(const std::string& chosenName);
  // True when the project holds at least one title afterwards.
  bool LoadProject(const std::string& fileName);

  // ---- adding files ----
  const TExtensionFilter& VideoFilter() const { return m_videoFilter; }
  const TExtensionFilter& SubtitleFilter() const { return m_subtitleFilter; }
  void SetupFileFilters();
  std::string VideoFilterString() const;
  std::string SubtitleFilterString() const;
  std::vector<std::string>& StreamBlacklist() { return m_blacklist; }
  bool IsBlacklistedStream(const std::string& description) const;

  // Works through `pending` (emptied): titles, project files, subtitle names skipped. A call that
  // arrives while a run is busy (from a handler of the run's own message processing) queues its
  // names; they are added when the current run ends.
  void AddPendingFiles(std::vector<std::string>& pending, bool& autoFlag);
  bool Busy() const { return m_busy; }
  // Takes ownership of the probed input and frees it; the new title or nullptr.
  TVideoSegmentstorage* CreateTitle(std::unique_ptr<TAv_input_file> input);
  void AutoAttachSubtitles(TVideoSegmentstorage& title);
  bool AttachSubtitleFile(TVideoSegmentstorage& title, const std::string& name);
  // A drop of file names on the tree: `targetTitle` is the index of the title under the mouse (its
  // root node), -1 for empty space or the menu.
  void DropFiles(std::vector<std::string> names, int targetTitle, bool& autoFlag);

  std::string Tr(std::string_view text) const { return Translate ? Translate(text) : std::string(text); }
  // A translated format that does not fit the arguments falls back to the design text.
  template <typename... A>
  std::string TrF(std::string_view fmt, A&&... args) const {
    const TFormatArg packed[] = {TFormatArg(std::forward<A>(args))..., TFormatArg(0)};
    const std::span<const TFormatArg> list(packed, sizeof...(A));
    if (auto filled = TryFormat(Tr(fmt), list)) return *filled;
    return FormatOrRaw(fmt, list);
  }

private:
  void RunPending(std::vector<std::string> names, bool& autoFlag, bool& failed);
  // False when the name ended the run (a project file was loaded or the title limit reached).
  bool AddOneFile(const std::string& name, std::vector<std::string>& batch, bool& failed, bool& stop);
  void WarnStatus(const std::string& text);
  void ApplyMenuDefaults(const TNewTitleDefaults& defaults);
  void SetupSubtitleItem(TExternal_Subt& item, const std::string& name, const TNewTitleDefaults& defaults);
  // A title whose model cannot be used: no file group or segment, stream indexes outside the list.
  bool TitleIsUsable(const TVideoSegmentstorage& title) const;

  std::unique_ptr<TVideo_segments_collection> m_project;
  TMenuStorage m_menu;
  int m_rootCount = 0;
  TExtensionFilter m_videoFilter;
  TExtensionFilter m_subtitleFilter;
  std::vector<std::string> m_blacklist;
  bool m_busy = false;
  std::vector<std::string> m_queued;
};
