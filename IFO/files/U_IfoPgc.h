#pragma once
// The program chains of the navigation files: one PGC (its commands, programs and cells), the title
// PGC table VTS_PGCIT and the menu PGC table PGCI_UT with its language units; each parses itself from
// a file image and builds itself empty for the IFO writer to fill.

#include "IFO/files/U_IfoCommands.h"
#include "IFO/files/U_IfoPart.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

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
