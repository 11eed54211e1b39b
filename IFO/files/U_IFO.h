#pragma once
// The in-memory model of the DVD-Video navigation files: TIfoPart, a byte block with big-endian field
// access, the table classes with their builders and parsers, and TIfo, one whole VIDEO_TS.IFO or
// VTS_nn_0.IFO. Also the BCD time codes and the DVD language table.
//
// A part either owns its bytes or is a view over a parent part (the file image, or the table that holds
// a PGC) at an offset; a view reads its parent's current block, so a parent that grows never leaves a
// view dangling. Every access is checked against the bytes the part can reach.

#include "IFO/files/U_IfoCommands.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

class QIODevice;
class TIfo;
class TTitleSetReAllocator;

// One byte: (value mod 10) + (value div 10) x 16, low 8 bits.
uint8_t DvdBcd(uint32_t value);
// hh mm ss ff of a frame count; ff carries 0x40 for 25 frames/s and 0xC0 for 30 frames/s.
void DvdTimeCode(uint8_t* buffer, uint32_t frames, int rate);

class TIfoPart {
public:
  explicit TIfoPart(TIfo* owner = nullptr);
  virtual ~TIfoPart();
  TIfoPart(const TIfoPart&) = delete;
  TIfoPart& operator=(const TIfoPart&) = delete;

  virtual uint32_t Size() const { return m_size; }
  uint8_t* Data();
  const uint8_t* Data() const;
  // Points at parent's bytes from offset without copying (an owned block is freed first); nil parent
  // empties the part. Tables override it to parse themselves and compute their size.
  virtual void SetData(TIfoPart* parent, uint32_t offset);
  virtual void SetFps(int rate);
  int Fps() const { return m_fps; }
  // Reads Size() bytes into the part; returns the bytes read.
  virtual uint32_t LoadFromStream(QIODevice& stream);
  virtual void SaveToStream(QIODevice& stream) const;

  // An owned block is resized (the tail zeroed); a view is replaced by a new zeroed owned block.
  bool SetSize(uint32_t n);
  // Frees an owned block; with a non-zero offset, SetData over the owner's image at that offset.
  void PlaceAt(uint32_t offset);

  TIfo* Owner() const { return m_owner; }
  bool OwnsData() const { return m_ownsData; }
  // Bytes reachable from the part's start (the owned block, or the parent's bytes from the offset).
  uint32_t Capacity() const;

  uint8_t Byte(uint32_t offset) const;
  uint16_t Word(uint32_t offset) const;
  uint32_t DWord(uint32_t offset) const;
  void SetByte(uint32_t offset, uint8_t value);
  void SetWord(uint32_t offset, uint16_t value);
  void SetDWord(uint32_t offset, uint32_t value);
  void SetBytes(uint32_t offset, std::span<const uint8_t> bytes);
  void ReadBytes(uint32_t offset, std::span<uint8_t> bytes) const;
  void SetTime(uint32_t offset, uint32_t frames);
  // The first two characters lower-cased, or two zero bytes when the text is shorter than 2.
  void SetLanguage(uint32_t offset, const std::string& text);
  std::string Identifier() const;  // the 12 bytes at 0

protected:
  // Fails with an error naming the part when [offset, offset + length) is not reachable.
  void Need(uint64_t offset, uint64_t length, const char* what) const;
  void SetSizeField(uint32_t size) { m_size = size; }
  virtual const char* PartName() const { return "IFO part"; }

  TIfo* m_owner;
  bool m_ownsData = false;
  uint8_t m_fps = 30;

private:
  void Release();
  void Check(uint32_t offset, uint32_t length) const;

  std::vector<uint8_t> m_block;  // owned bytes
  TIfoPart* m_parent = nullptr;  // view: parent's bytes from m_offset
  uint32_t m_offset = 0;
  uint32_t m_size = 0;
};

// Menu or title attribute block (VMGM/VTSM at 256, VTS at 512).
class TIFOVideoAttributes : public TIfoPart {
public:
  using TIfoPart::TIfoPart;
  void SetData(TIfoPart* parent, uint32_t offset) override;

  uint8_t CodingMode() const;
  void SetCodingMode(uint8_t mode);
  uint8_t VideoStandard() const;
  void SetVideoStandard(uint8_t standard);
  uint8_t AspectRatio() const;
  void SetAspectRatio(uint8_t aspect);
  bool FilmMode() const;
  void SetFilmMode(bool film);
  uint16_t AudioStreamCount() const;
  void SetAudioStreamCount(uint16_t n);
  void SetAudioAttributes(uint32_t k, std::span<const uint8_t, 8> entry);
  std::array<uint8_t, 8> AudioAttributes(uint32_t k) const;
  uint16_t SubPictureCount() const;
  void SetSubPictureCount(uint16_t n);
  void SetSubPictureAttributes(uint32_t k, std::span<const uint8_t, 6> entry);
  std::array<uint8_t, 6> SubPictureAttributes(uint32_t k) const;

protected:
  const char* PartName() const override { return "attribute block"; }
};

// Tables that only point into the file image (no builder, no parser of their own).
class TVMG_PTL_MAIT_Table : public TIfoPart {
public:
  using TIfoPart::TIfoPart;
  void SetData(TIfoPart* parent, uint32_t offset) override;

protected:
  const char* PartName() const override { return "VMG_PTL_MAIT"; }
};

class TVMG_TXTDT_MG_Table : public TVMG_PTL_MAIT_Table {
public:
  using TVMG_PTL_MAIT_Table::TVMG_PTL_MAIT_Table;

protected:
  const char* PartName() const override { return "VMG_TXTDT_MG"; }
};

class TPGC_Table : public TIfoPart {
public:
  using TIfoPart::TIfoPart;
  void SetData(TIfoPart* parent, uint32_t offset) override;

  // 236 + programs rounded up to even + 28 x cells + (8 + 8 x commands when commands > 0).
  static uint32_t BuildSize(uint32_t programs, uint32_t cells, uint32_t commands);
  // Sets counts and offsets of a freshly laid-out PGC (parts in the order command table, program
  // map, cell playback, cell position, each only when its count is positive).
  void Layout(uint8_t programs, uint8_t cells, uint32_t commands);
  // Playback time 0, command table at 236, one pre-command JumpTT 1.
  void InitFirstPlay();

  uint8_t ProgramCount() const { return Byte(2); }
  uint8_t CellCount() const { return Byte(3); }
  void SetPlaybackTime(uint32_t frames);
  void SetProhibitedOperations(uint32_t mask);
  void SetAudioControl(uint32_t k, uint16_t value);
  void SetSubPictureControl(uint32_t k, uint32_t value);
  // Colour k from a 24-bit colour (red in the low byte) to (0, Y, Cr, Cb).
  void SetColour(uint32_t k, uint32_t rgb);
  uint16_t CommandTableOffset() const;
  uint16_t ProgramMapOffset() const;
  uint16_t CellPlaybackOffset() const;
  uint16_t CellPositionOffset() const;

  void SetProgramEntry(uint32_t program, uint8_t firstCell);  // program from 0
  uint8_t ProgramEntry(uint32_t program) const;
  // Cell playback fields (cell from 0).
  void SetCellCategory(uint32_t cell, uint8_t category);
  void SetCellStillTime(uint32_t cell, uint8_t still);
  void SetCellPlaybackTime(uint32_t cell, uint32_t frames);
  void SetCellSectors(uint32_t cell, uint32_t firstVobuStart, uint32_t lastVobuStart, uint32_t lastVobuEnd);
  uint8_t CellCategory(uint32_t cell) const;
  uint32_t CellFirstSector(uint32_t cell) const;
  uint32_t CellLastVobuStart(uint32_t cell) const;
  uint32_t CellLastSector(uint32_t cell) const;
  void SetCellPosition(uint32_t cell, uint16_t vob, uint8_t cellNumber);

  uint16_t PreCommandCount() const;
  uint16_t PostCommandCount() const;
  uint16_t CellCommandCount() const;
  // Setting a count also rewrites the command table's end address from the three counts.
  void SetPreCommandCount(uint16_t n);
  void SetPostCommandCount(uint16_t n);
  void SetCellCommandCount(uint16_t n);
  void SetPreCommand(uint32_t i, const TIfoCommand& command);
  void SetPostCommand(uint32_t i, const TIfoCommand& command);
  void SetCellCommand(uint32_t i, const TIfoCommand& command);
  TIfoCommand PreCommand(uint32_t i) const;
  TIfoCommand PostCommand(uint32_t i) const;
  TIfoCommand CellCommand(uint32_t i) const;

protected:
  const char* PartName() const override { return "PGC"; }

private:
  uint32_t CommandSlot(uint32_t index) const;
  void SetCommandCount(uint32_t field, uint16_t n);
  uint32_t ComputeParsedSize() const;
  void UpdateSize();
};

// A table that holds PGCs: owns the PGC views placed over its bytes.
class TPgcHolder : public TIfoPart {
public:
  using TIfoPart::TIfoPart;
  void SetFps(int rate) override;
  uint32_t PgcObjectCount() const { return static_cast<uint32_t>(m_pgcs.size()); }

protected:
  TPGC_Table& AddPgc(uint32_t offset);
  std::vector<std::unique_ptr<TPGC_Table>> m_pgcs;
};

// VTS_PGCIT: the title PGCs.
class TTitle_Program_Chain_Table : public TPgcHolder {
public:
  using TPgcHolder::TPgcHolder;
  void SetData(TIfoPart* parent, uint32_t offset) override;
  // programs, cells and commands hold one count per PGC.
  void Build(uint32_t n, std::span<const uint32_t> programs, std::span<const uint32_t> cells,
             std::span<const uint32_t> commands);
  TPGC_Table& GetPgc(uint32_t index);
  uint16_t PgcCount() const;
  uint32_t Category(uint32_t k) const;
  void SetCategory(uint32_t k, uint32_t category);
  uint32_t PgcOffset(uint32_t k) const;

protected:
  const char* PartName() const override { return "VTS_PGCIT"; }
};

// PGCI_UT: the menu PGCs in language units.
class TMenu_Program_Chain_Table : public TPgcHolder {
public:
  using TPgcHolder::TPgcHolder;
  void SetData(TIfoPart* parent, uint32_t offset) override;
  // pgcsPerUnit has one entry per unit; programs, cells and commands one per PGC across the units.
  void Build(uint32_t units, std::span<const uint32_t> pgcsPerUnit, std::span<const uint32_t> programs,
             std::span<const uint32_t> cells, std::span<const uint32_t> commands);
  // The PGC at index within the unit (the index counts across the units before it).
  TPGC_Table& GetPgc(uint32_t unit, uint32_t index);
  uint16_t UnitCount() const;
  uint32_t UnitOffset(uint32_t unit) const;
  uint16_t UnitPgcCount(uint32_t unit) const;
  void SetUnitLanguage(uint32_t unit, const std::string& language);
  void SetUnitFlags(uint32_t unit, uint8_t codeExtension, uint8_t menuExistence);
  uint8_t PgcCategory(uint32_t unit, uint32_t k) const;
  void SetPgcCategory(uint32_t unit, uint32_t k, uint8_t category);

protected:
  const char* PartName() const override { return "PGCI_UT"; }

private:
  std::vector<uint32_t> m_firstPgcOfUnit;
};

// TT_SRPT of the VMG.
class TVMG_PTT_SRPT_Table : public TIfoPart {
public:
  using TIfoPart::TIfoPart;
  void SetData(TIfoPart* parent, uint32_t offset) override;
  void Build(uint32_t n);
  uint16_t TitleCount() const;
  uint8_t TitleType(uint32_t t) const;
  void SetTitleType(uint32_t t, uint8_t type);
  void SetAngles(uint32_t t, uint8_t angles);
  uint16_t Chapters(uint32_t t) const;
  void SetChapters(uint32_t t, uint16_t chapters);
  uint8_t TitleSetNumber(uint32_t t) const;
  void SetTitleSetNumber(uint32_t t, uint8_t n);
  uint8_t TitleNumber(uint32_t t) const;
  void SetTitleNumber(uint32_t t, uint8_t n);
  uint32_t StartSector(uint32_t t) const;
  void SetStartSector(uint32_t t, uint32_t sector);

protected:
  const char* PartName() const override { return "VMG_PTT_SRPT"; }

private:
  uint32_t Title(uint32_t t) const;
};

// VTS_PTT_SRPT: chapters of the title set's titles.
class TVTS_PTT_SRPT_Table : public TIfoPart {
public:
  using TIfoPart::TIfoPart;
  void SetData(TIfoPart* parent, uint32_t offset) override;
  void Build(uint32_t titles, uint32_t chapters);
  uint16_t TitleCount() const;
  uint32_t TitleOffset(uint32_t t) const;
  void SetTitleOffset(uint32_t t, uint32_t offset);
  // Chapter i (from 0) of the list of title t.
  void SetChapter(uint32_t t, uint32_t i, uint16_t pgc, uint16_t program);
  uint16_t ChapterPgc(uint32_t t, uint32_t i) const;
  uint16_t ChapterProgram(uint32_t t, uint32_t i) const;

protected:
  const char* PartName() const override { return "VTS_PTT_SRPT"; }
};

// VTS_TMAPTI.
class TTime_Map : public TIfoPart {
public:
  using TIfoPart::TIfoPart;
  void SetData(TIfoPart* parent, uint32_t offset) override;
  // One map per element, each with that many entries.
  void Build(std::span<const uint32_t> entries);
  uint16_t MapCount() const;
  uint32_t MapOffset(uint32_t m) const;
  uint8_t TimeUnit(uint32_t m) const;
  void SetTimeUnit(uint32_t m, uint8_t seconds);
  uint16_t EntryCount(uint32_t m) const;
  uint32_t Entry(uint32_t m, uint32_t j) const;
  void SetEntry(uint32_t m, uint32_t j, uint32_t value);

protected:
  const char* PartName() const override { return "VTS_TMAPTI"; }
};

// VMG_VTS_ATRT: category and attribute blocks of every title set.
class TVMG_VTS_ATRT_Table : public TIfoPart {
public:
  using TIfoPart::TIfoPart;
  void SetData(TIfoPart* parent, uint32_t offset) override;
  void Build(std::span<TIfo* const> ifos);
  uint16_t TitleSetCount() const;

protected:
  const char* PartName() const override { return "VMG_VTS_ATRT"; }
};

// C_ADT.
class TCell_Address_Table : public TIfoPart {
public:
  using TIfoPart::TIfoPart;
  void SetData(TIfoPart* parent, uint32_t offset) override;
  void Build(uint32_t n);
  uint32_t EntryCount() const;  // from the end address
  uint16_t VobCount() const;
  void SetVobCount(uint16_t n);
  void SetEntry(uint32_t i, uint16_t vob, uint8_t cell, uint32_t startSector, uint32_t lastSector);
  uint16_t EntryVob(uint32_t i) const;
  uint8_t EntryCell(uint32_t i) const;
  uint32_t EntryStart(uint32_t i) const;
  uint32_t EntryLast(uint32_t i) const;

protected:
  const char* PartName() const override { return "C_ADT"; }
};

// VOBU_ADMAP.
class TVOBU_Address_Map : public TIfoPart {
public:
  using TIfoPart::TIfoPart;
  void SetData(TIfoPart* parent, uint32_t offset) override;
  void Build(uint32_t n);
  uint32_t EntryCount() const;  // from the end address
  uint32_t Entry(uint32_t i) const;
  void SetEntry(uint32_t i, uint32_t sector);

protected:
  const char* PartName() const override { return "VOBU_ADMAP"; }
};

// One whole VMG or VTS file.
class TIfo : public TIfoPart {
public:
  TIfo();
  ~TIfo() override;

  bool IsValid() const;
  bool IsVts() const;
  // Sizes the image to the stream's size and reads it whole; a valid image gets its tables placed.
  // Fails with EOrvError when a table would reach outside the file. Returns the bytes read.
  uint32_t LoadFromImage(std::vector<uint8_t> image);
  uint32_t LoadFromStream(QIODevice& stream) override;
  void SaveToStream(QIODevice& stream) const override;
  // Written to a temporary name in the same folder and renamed over the target.
  void SaveToFile(const QString& name);
  // Reads a navigation file from a folder the engine did not write: the title-set number comes from
  // the two characters before "_0.IFO" (0 when they are no number, as for "VIDEO_TS.IFO"), short end
  // addresses are accepted. Files above kMaxIfoFileBytes are refused. Raises EOrvFileError when the
  // file cannot be read and EOrvError when a table lies outside it.
  void LoadFromFile(const QString& name);
  static constexpr int64_t kMaxIfoFileBytes = 64 * 1024 * 1024;
  // Rewrites the sector pointers that depend on where the files lie on the disc (IFO size, menu and
  // title VOB starts, last sector of the set, the VMG's title start sectors) to the layout's values, in
  // memory only. True when any of them changed. The first form lays out the folder of FileName().
  bool CheckAndFix();
  bool CheckAndFix(const TTitleSetReAllocator& layout);
  const QString& FileName() const { return m_fileName; }
  void SetFps(int rate) override;

  // Lays out a VTS from free-standing tables (any may be nil).
  void BuildVts(TVTS_PTT_SRPT_Table* pttSrpt, TTitle_Program_Chain_Table* pgcit,
                TMenu_Program_Chain_Table* menuPgciUt, TTime_Map* tmapti, TCell_Address_Table* menuCadt,
                TVOBU_Address_Map* menuVobuAdmap, TCell_Address_Table* cadt, TVOBU_Address_Map* vobuAdmap);
  // Lays out a VMG; places and initialises the first-play PGC at byte 1024.
  void BuildVmg(TVMG_PTT_SRPT_Table* ttSrpt, TMenu_Program_Chain_Table* menuPgciUt,
                TVMG_VTS_ATRT_Table* vtsAtrt, TCell_Address_Table* menuCadt, TVOBU_Address_Map* menuVobuAdmap);
  // Last byte of the information table: 1024 + the first-play PGC's command table end.
  void UpdateFirstPlayLastByte();

  uint8_t TitleSetNumber() const { return m_titleSetNumber; }
  void SetTitleSetNumber(uint8_t n) { m_titleSetNumber = n; }
  // When set, an end address smaller than a table's contents is accepted unchanged instead of raising
  // the consistency assertion (the burning engine reads folders it did not write).
  void SetAcceptShortEndAddresses(bool accept) { m_acceptShortEndAddresses = accept; }
  bool AcceptShortEndAddresses() const { return m_acceptShortEndAddresses; }

  TPGC_Table& FirstPlayPgc() { return *m_firstPlay; }
  TVMG_PTT_SRPT_Table& TtSrpt() { return *m_ttSrpt; }
  TMenu_Program_Chain_Table& VmgmPgciUt() { return *m_vmgmPgciUt; }
  TVMG_PTL_MAIT_Table& PtlMait() { return *m_ptlMait; }
  TVMG_VTS_ATRT_Table& VtsAtrt() { return *m_vtsAtrt; }
  TVMG_TXTDT_MG_Table& TxtdtMg() { return *m_txtdtMg; }
  TCell_Address_Table& VmgmCadt() { return *m_vmgmCadt; }
  TVOBU_Address_Map& VmgmVobuAdmap() { return *m_vmgmVobuAdmap; }
  TIFOVideoAttributes& MenuAttributes() { return *m_menuAttributes; }
  TVTS_PTT_SRPT_Table& VtsPttSrpt() { return *m_vtsPttSrpt; }
  TTitle_Program_Chain_Table& VtsPgcit() { return *m_vtsPgcit; }
  TMenu_Program_Chain_Table& VtsmPgciUt() { return *m_vtsmPgciUt; }
  TTime_Map& VtsTmapti() { return *m_vtsTmapti; }
  TCell_Address_Table& VtsmCadt() { return *m_vtsmCadt; }
  TVOBU_Address_Map& VtsmVobuAdmap() { return *m_vtsmVobuAdmap; }
  TCell_Address_Table& VtsCadt() { return *m_vtsCadt; }
  TVOBU_Address_Map& VtsVobuAdmap() { return *m_vtsVobuAdmap; }
  TIFOVideoAttributes& TitleAttributes() { return *m_titleAttributes; }

protected:
  const char* PartName() const override { return "IFO"; }

private:
  void ResetTables();
  void PlaceTables();
  void PlaceAtSector(TIfoPart& table, uint32_t field, const char* name);
  // Copies the free-standing tables into the image at the sectors of their header fields.
  void LayoutTables(std::span<const std::pair<TIfoPart*, uint32_t>> tables, const char* identifier);

  std::unique_ptr<TPGC_Table> m_firstPlay;
  std::unique_ptr<TVMG_PTT_SRPT_Table> m_ttSrpt;
  std::unique_ptr<TMenu_Program_Chain_Table> m_vmgmPgciUt;
  std::unique_ptr<TVMG_PTL_MAIT_Table> m_ptlMait;
  std::unique_ptr<TVMG_VTS_ATRT_Table> m_vtsAtrt;
  std::unique_ptr<TVMG_TXTDT_MG_Table> m_txtdtMg;
  std::unique_ptr<TCell_Address_Table> m_vmgmCadt;
  std::unique_ptr<TVOBU_Address_Map> m_vmgmVobuAdmap;
  std::unique_ptr<TIFOVideoAttributes> m_menuAttributes;
  std::unique_ptr<TVTS_PTT_SRPT_Table> m_vtsPttSrpt;
  std::unique_ptr<TTitle_Program_Chain_Table> m_vtsPgcit;
  std::unique_ptr<TMenu_Program_Chain_Table> m_vtsmPgciUt;
  std::unique_ptr<TTime_Map> m_vtsTmapti;
  std::unique_ptr<TCell_Address_Table> m_vtsmCadt;
  std::unique_ptr<TVOBU_Address_Map> m_vtsmVobuAdmap;
  std::unique_ptr<TCell_Address_Table> m_vtsCadt;
  std::unique_ptr<TVOBU_Address_Map> m_vtsVobuAdmap;
  std::unique_ptr<TIFOVideoAttributes> m_titleAttributes;
  QString m_fileName;
  uint8_t m_titleSetNumber = 0;
  bool m_acceptShortEndAddresses = false;
};

// The expected disc layout of a folder's DVD-Video files: per set n (0 = the VMG) its menu VOB
// sectors, first and last sector and the last sector of its IFO, counted from the VMG's first sector
// with the IFO, the VOBs and the BUP (as large as the IFO) back to back. Sizes are rounded up to whole
// sectors, as the image layout does.
class TTitleSetReAllocator {
public:
  // Scans the folder that `path` names (a folder, or a file in it).
  explicit TTitleSetReAllocator(const QString& path);

  static constexpr int kMaxSets = 100;
  // Each raises EOrvError "Index of of bounds" for n outside 0 .. Count().
  uint32_t StartSector(int n) const;
  uint32_t LastSector(int n) const;
  uint32_t IfoLastSector(int n) const;
  uint32_t MenuVobSectors(int n) const;
  int Count() const { return m_count; }
  uint32_t Total() const { return m_total; }
  const QString& Folder() const { return m_folder; }

private:
  struct TSet {
    uint32_t menuVobSectors = 0, firstSector = 0, lastSector = 0, lastIfoSector = 0;
  };
  const TSet& Set(int n) const;

  QString m_folder;  // with a trailing separator
  int m_count = 0;
  uint32_t m_total = 0;
  TSet m_sets[kMaxSets + 1];
};

// Checks that every transfer of every PGC command of a disc (VMG and its title sets, loaded or laid
// out) lands on a line, title or PGC that exists; one text per command that does not. The button
// commands of the VMG menu's navigation packs are checked too when given.
std::vector<std::string> CheckJumpTargets(TIfo& vmg, std::span<TIfo* const> titleSets,
                                          std::span<const TIfoCommand> menuButtons = {});

// Sectors of a whole title set on disc: its VOB files in folder plus twice the IFO's size.
uint32_t TitlesetSectorCount(const TIfo& ifo, const QString& folder);

// ---- DVD language table ----

struct TDvdLanguage {
  uint32_t lcid;     // Windows locale id; 1 for a language without one
  const char* code;  // two-letter ISO 639 code; "" for entry 0
  const char* name;  // English or native name (UTF-8)
};

constexpr int DVD_LANGUAGE_COUNT = 143;
std::span<const TDvdLanguage> DvdLanguages();
// The first entry whose name equals the text ignoring case; nil when none.
const TDvdLanguage* FindDvdLanguageByName(const QString& name);
// Entry 0 for an empty or unknown code; else the first entry with that code ignoring case.
const TDvdLanguage& FindDvdLanguageByCode(const std::string& code);
const TDvdLanguage& FindDvdLanguageByLcid(uint32_t lcid);
// The language of a POSIX locale name ("de_DE.UTF-8", "nb_NO", "C"): its ISO 639-1 part, Norwegian
// Bokmål and Nynorsk as "no"; C, POSIX and anything unknown give entry 0.
const TDvdLanguage& DvdLanguageOfLocale(const std::string& locale);
// The user's language from LC_ALL, LC_MESSAGES or LANG, the first that is set.
const TDvdLanguage& GetUserDvdLanguage();

struct TDvdLanguageName {
  QString name;
  const TDvdLanguage* language;
};
// All 143 names with their entries; sorted (ignoring case, duplicates kept) when asked.
void FillDvdLanguageNames(std::vector<TDvdLanguageName>& list, bool sorted);
