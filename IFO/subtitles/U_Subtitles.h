#pragma once
// External subtitle files of a title set: SubRip text files (".srt") and VobSub pairs (".idx" with
// ".sub"), read into one time-ordered list of events, handed to the conversion one ready
// sub-picture packet at a time.
//
// How the conversion uses it (all on the worker thread):
//   TSttList subtitles(&titlePalette);                 // the title set's palette
//   TSttFile* f = subtitles.AddFile(inputFile);        // then f->Assign(projectSubtitle)
//   subtitles.PrepareAll();                            // load, clean up timing, open ".sub" files
//   f->LoadPaletteInto(titlePalette);                  // VobSub palettes replace the title's
//   f->SetStreamAvStream(n, &streamLink);              // one link per present track n
//   while (subtitles.NextFramePts() <= videoDts + videoDuration) {
//     TSttPacket packet;
//     if (subtitles.ReadFramePacket(packet, pal) > 0) ... hand packet to the multiplexer ...
//   }
//   subtitles.CloseSubFiles();

#include "Common/U_LogConsts.h"
#include "IFO/subtitles/U_SubPicture.h"
#include "IFO/subtitles/U_SubtitleMap.h"

#include <QFile>
#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

class TAv_input_file;
class TSttFile;

enum class TSttKind : uint8_t { None = 0, SubRip = 1, VobSub = 2 };

// The conversion side's view of the library stream a subtitle track is bound to.
class ISttOutputStream {
public:
  virtual ~ISttOutputStream() = default;
  // Index of the stream in the output (the packet's stream index).
  virtual int32_t Index() const = 0;
  // Start time of the stream in 90 kHz ticks; added to the events' times when positive.
  virtual int64_t StartTime() const = 0;
};

// A ready sub-picture packet: one whole sub-picture unit, times in 90 kHz ticks.
struct TSttPacket {
  int64_t pts = 0;
  int64_t dts = 0;
  int64_t duration = 0;
  int32_t streamIndex = 0;
  std::vector<uint8_t> data;
};

// One subtitle event.
class TSttFrame {
public:
  TSttFile* File = nullptr;
  QStringList Lines;        // SubRip text lines (empty for VobSub)
  int64_t Start = 0;        // milliseconds
  int64_t Duration = 0;     // milliseconds (0 for VobSub: the end is inside the unit)
  uint8_t Forced = 0;
  uint8_t StreamId = 0x20;  // 0x20 + the file's stream index
  int64_t SubPosition = 0;  // VobSub: offset of the event's first pack in the ".sub" file
  int32_t Entries = 1;      // SubRip entries shown together in this event (they start together)

  // Start x 90, plus the output stream's start time when that is positive.
  int64_t Pts() const;
  // Index of the output stream the event's track is bound to; 0 when none is bound.
  int32_t OutputStreamIndex() const;

  // Renders the text into a sub-picture unit; the packet size, or 0 when the unit is skipped.
  int RenderTextPacket(TSttPacket& packet, bool pal, TDVDPalette& palette);
  // Reads the unit from the ".sub" file; the packet size, or 0 when the stream is discarded or the
  // unit cannot be used (logged).
  int ReadVobSubPacket(TSttPacket& packet);
};

// Events in ascending start order, with a read cursor.
class TSttFrameList {
public:
  // Inserted before the first event that starts at or after it.
  TSttFrame* Add(std::unique_ptr<TSttFrame> frame);
  // Adds many in one pass, in the order that adding them one by one in turn would give.
  void AddAll(std::vector<std::unique_ptr<TSttFrame>> frames);
  void Reset();
  void Next();
  TSttFrame* Current() const;
  int CurrentIndex() const { return m_index; }
  int Count() const { return int(m_frames.size()); }
  TSttFrame* At(int i) const { return m_frames[size_t(i)].get(); }
  void Clear();

private:
  std::vector<std::unique_ptr<TSttFrame>> m_frames;
  int m_index = 0;
};

// One external subtitle file, with its settings.
class TSttFile : public TLoggingObject {
public:
  static constexpr int MaxStreams = 32;
  static constexpr int DefaultLineBreak = 47;
  static constexpr uint8_t DefaultRelativePosition = 90;

  // A file that belongs to a title set's frame list, or one that stands alone (nullptr) and is
  // parsed as soon as its name is set.
  explicit TSttFile(TSttFrameList* frameList = nullptr);
  ~TSttFile();
  TSttFile(const TSttFile&) = delete;
  TSttFile& operator=(const TSttFile&) = delete;

  // Sets the file name from the source (re-reading it) and copies its settings.
  void Assign(const TSttFile& source);

  // Clears the parsed state and picks the kind by extension: ".srt" SubRip, ".sub"/".idx" VobSub.
  void SetFileName(const QString& name);
  const QString& FileName() const { return m_fileName; }
  const QString& IndexFileName() const { return m_indexFileName; }
  TSttKind Kind() const { return m_kind; }

  // The number of events; parses the file the first time.
  int Load();
  int LoadSrt();
  int LoadIdx();
  int EntryCount() const { return m_entryCount; }
  // Whether the SubRip text was read as Unicode (a byte-order mark, a Unicode code page, or UTF-8
  // text without a code page).
  bool IsUnicodeText() const { return m_unicodeText; }

  // Present streams, addressed by their place n (0 = the first present stream).
  int StreamCount() const;
  int StreamIndexOfPlace(int n) const;  // -1 when no stream is present at that place
  bool IsStreamPresent(int streamIndex) const;
  QString GetStreamLanguage(int n) const;
  void SetStreamLanguage(int n, const QString& language);
  bool GetDiscardStream(int n) const;
  void SetDiscardStream(int n, bool discard);
  // "0"/"1" per present stream, the first present stream as the last character.
  QString DiscardStreamsText() const;
  void SetDiscardStreamsText(const QString& text);
  // True when the stream (by its index in the file) is discarded.
  bool IsStreamDiscarded(int streamIndex) const;

  // Binds the n-th present stream (stream index 0 when none is present there) to its output
  // stream; true when that slot was empty. The link is not owned.
  bool SetStreamAvStream(int n, ISttOutputStream* stream);
  ISttOutputStream* StreamAvStream(int streamIndex) const;

  // Replaces the title's palette with the ".idx" palette, when the file gave one.
  void LoadPaletteInto(TDVDPalette& palette) const;
  bool HasVobSubPalette() const { return m_paletteGiven; }
  const std::array<uint32_t, TDVDPalette::MaxEntries>& VobSubPalette() const { return m_vobSubPalette; }
  int32_t VobSubWidth() const { return m_vobSubWidth; }
  int32_t VobSubHeight() const { return m_vobSubHeight; }

  // VobSub: opens the ".sub" file for reading; false when it cannot be opened. Other kinds: true.
  bool OpenSubFile();
  void CloseSubFile();
  QFile* SubFile() { return m_subFile.get(); }

  // Settings.
  TSttFont Font;
  uint8_t RelativePosition = DefaultRelativePosition;  // percent of the picture height
  uint32_t OutlineColor = 0;
  uint16_t CodePage = 0;  // 0: the system's code page (UTF-8)
  int32_t LineBreak = DefaultLineBreak;

  TAv_input_file* InputFile = nullptr;
  int32_t PacketsProvided = 0;

private:
  struct TIdxState;
  int HandleIdxLine(const QString& line, TIdxState& state);
  void ClearParsedState();
  void AddFrames(std::vector<std::unique_ptr<TSttFrame>> frames);
  // A reading warning, logged once per file (as it stands, in its code page) in a run of the program.
  template <typename... A>
  void LogReadingWarning(std::string_view fmt, A&&... args) const {
    if (!m_readingWarningsLogged) LogF(TSeverity::EVT_WARNING, fmt, std::forward<A>(args)...);
  }

  TSttFrameList* m_frameList;
  TSttKind m_kind = TSttKind::None;
  QString m_fileName;
  QString m_indexFileName;
  bool m_srtParsed = false;
  bool m_readingWarningsLogged = false;
  bool m_unicodeText = false;
  int32_t m_vobSubWidth = 0;
  int32_t m_vobSubHeight = 0;
  uint8_t m_currentStreamId = 0x20;
  std::array<bool, MaxStreams> m_present{};
  std::array<std::array<char, 2>, MaxStreams> m_languages{};
  std::array<ISttOutputStream*, MaxStreams> m_outputStreams{};
  std::array<bool, MaxStreams> m_discard{};
  std::array<uint32_t, TDVDPalette::MaxEntries> m_vobSubPalette{};
  bool m_paletteGiven = false;
  std::unique_ptr<QFile> m_subFile;
  int32_t m_entryCount = 0;
};

// The subtitle files of one title set, sharing one frame list and the title's palette.
class TSttList {
public:
  explicit TSttList(TDVDPalette* palette);
  ~TSttList();

  // Log handler given to every file added afterwards.
  TLogEvent OnLog;

  TSttFile* AddFile(TAv_input_file* inputFile);
  TSttFile* GetFile(int i) const { return m_files[size_t(i)].get(); }
  int Count() const { return int(m_files.size()); }
  TSttFrameList& Frames() { return m_frames; }

  // Loads every file and cleans up its timing; VobSub files must share one picture height and
  // their ".sub" files must open. Resets the read cursor.
  bool PrepareAll();
  // Whether a VobSub file is present; PAL when its picture is taller than 480 lines.
  bool FirstVobSubIsPal(bool& pal);
  // 90 kHz time of the next event, or the largest 64-bit value when none is left.
  int64_t NextFramePts() const;
  // -1 when no event is left; else the packet of the next event (0: none, e.g. a discarded
  // stream) and the cursor moves on.
  int ReadFramePacket(TSttPacket& packet, bool pal);
  void CloseSubFiles();

  // Shortens SubRip events that overlap the next one; the number of shortened events.
  int FixSubtitleTimings(TSttFile& file);

private:
  std::vector<std::unique_ptr<TSttFile>> m_files;
  TSttFrameList m_frames;
  TDVDPalette* m_palette;
};

// True for the code pages of right-to-left scripts (Arabic, Hebrew).
bool IsRightToLeftCodePage(uint32_t codePage);
