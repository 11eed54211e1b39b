#pragma once
// The tables of the navigation files other than the PGCs: the attribute blocks, the title search
// pointers of the VMG and of a title set, the time map, the title sets' attribute table and the cell
// and VOBU address tables; each parses itself from a file image, and those the IFO writer fills build
// themselves empty.

#include "IFO/files/U_IfoPart.h"

#include <array>
#include <cstdint>
#include <span>

class TIfo;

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
  // Copies each title set's category and attributes from its file; lives with the files' generation
  // (U_IFO_Build.cpp), as it reads whole files.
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
