#pragma once
// The in-memory model of the DVD-Video navigation files: TIfo, one whole VIDEO_TS.IFO or
// VTS_nn_0.IFO over its tables (U_IfoPgc, U_IfoTables), and the expected disc layout of a folder's
// files. The files are laid out from free-standing tables in U_IFO_Build.cpp.

#include "IFO/files/U_IfoPart.h"
#include "IFO/files/U_IfoPgc.h"
#include "IFO/files/U_IfoTables.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

class QIODevice;
class TTitleSetReAllocator;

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
  bool AcceptShortEndAddresses() const override { return m_acceptShortEndAddresses; }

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
  static constexpr char kVmgId[] = "DVDVIDEO-VMG";
  static constexpr char kVtsId[] = "DVDVIDEO-VTS";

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

// Sectors of a whole title set on disc: its VOB files in folder plus twice the IFO's size.
uint32_t TitlesetSectorCount(const TIfo& ifo, const QString& folder);
