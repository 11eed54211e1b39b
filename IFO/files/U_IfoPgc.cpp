/*
 * Reads, builds and edits program chains as views over the bytes of a navigation table. A PGC view
 * finds its commands, program map and cell tables through offsets in its header, where 0 means the
 * part is absent. The two holder tables own such views: SetData parses an image and measures each
 * PGC, while Build computes the total size, allocates it and has Layout write the counts and
 * offsets for callers to fill. Command counts must be set before the commands they cover.
 */
#include "IFO/files/U_IfoPgc.h"

#include "Common/U_Exceptions.h"
#include "IFO/files/IfoLayout_Pgc.h"
#include "IFO/files/IfoLayout_Pgcit.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace {
// Rounds up to an even count: 3 becomes 4, while 0 and 4 stay. The program map has one byte per
// program and is padded this way, which keeps the part after it on an even offset.
uint32_t Even(uint32_t n) { return (n + 1) & ~1u; }
}  // namespace

// ---- PGC ----

uint32_t TPGC_Table::BuildSize(uint32_t programs, uint32_t cells, uint32_t commands) {
  // Must agree with Layout for the same counts, since the Build methods allocate by this figure
  // and then assert that the laid-out bytes match it. With 3 programs, 3 cells and 2 commands it
  // is 236 + 4 + 84 + 24 = 348.
  return Pgc::HEADER_SIZE + Even(programs) + (CellPlayback::ENTRY_SIZE + CellPosition::ENTRY_SIZE) * cells +
         (commands > 0 ? PgcCommandTable::COMMANDS + PgcCommandTable::COMMAND_SIZE * commands : 0);
}

// Walks pos from the end of the header through the parts, so its final value is the PGC's size.
// For 3 programs, 3 cells and 2 commands the command table lands at 236, the program map at 260,
// cell playback at 264 and cell position at 336, and the size is 348. An absent part gets offset
// 0, which is how the readers recognise it.
void TPGC_Table::Layout(uint8_t programs, uint8_t cells, uint32_t commands) {
  SetByte(Pgc::NR_OF_PROGRAMS, programs);
  SetByte(Pgc::NR_OF_CELLS, cells);
  uint32_t pos = Pgc::HEADER_SIZE;
  auto place = [&](uint32_t field, uint32_t count, uint32_t bytes) {
    SetWord(field, count > 0 ? static_cast<uint16_t>(pos) : 0);
    if (count > 0) pos += bytes;
  };
  // This reserves room for the commands but leaves the pre, post and cell counts to the caller.
  // Once one of them is set, UpdateSize measures the PGC by the counts present so far.
  place(Pgc::COMMAND_TABLE_OFFSET, commands, PgcCommandTable::COMMANDS + PgcCommandTable::COMMAND_SIZE * commands);
  place(Pgc::PROGRAM_MAP_OFFSET, programs, Even(programs));
  place(Pgc::CELL_PLAYBACK_OFFSET, cells, CellPlayback::ENTRY_SIZE * cells);
  place(Pgc::CELL_POSITION_OFFSET, cells, CellPosition::ENTRY_SIZE * cells);
  SetSizeField(pos);
}

// Adds up the header and the parts whose offsets are set, so gaps or overlaps between parts do not
// change the result. Each range is passed to Need before it is counted, and the command table
// header is checked first because its counts give the length of the rest.
uint32_t TPGC_Table::ComputeParsedSize() const {
  Need(0, Pgc::HEADER_SIZE, "PGC header");
  uint64_t size = Pgc::HEADER_SIZE;
  const uint32_t programs = Byte(Pgc::NR_OF_PROGRAMS);
  const uint32_t cells = Byte(Pgc::NR_OF_CELLS);
  if (const uint32_t at = CommandTableOffset()) {
    Need(at, PgcCommandTable::COMMANDS, "command table header");
    const uint64_t commands = uint64_t{Word(at + PgcCommandTable::NR_OF_PRE)} + Word(at + PgcCommandTable::NR_OF_POST) +
                              Word(at + PgcCommandTable::NR_OF_CELL);
    const uint64_t bytes = PgcCommandTable::COMMANDS + PgcCommandTable::COMMAND_SIZE * commands;
    Need(at, bytes, "command table");
    size += bytes;
  }
  if (const uint32_t at = ProgramMapOffset()) {
    // The check asks for the bytes in use, while the size includes the padding: 3 programs need 3
    // bytes but count as 4.
    Need(at, programs, "program map");
    size += Even(programs);
  }
  if (const uint32_t at = CellPlaybackOffset()) {
    Need(at, uint64_t{CellPlayback::ENTRY_SIZE} * cells, "cell playback table");
    size += CellPlayback::ENTRY_SIZE * cells;
  }
  if (const uint32_t at = CellPositionOffset()) {
    Need(at, uint64_t{CellPosition::ENTRY_SIZE} * cells, "cell position table");
    size += CellPosition::ENTRY_SIZE * cells;
  }
  return static_cast<uint32_t>(size);
}

// Places the view and, when there is a parent, measures the PGC from the offsets and counts found
// in its bytes. With a null parent nothing is read.
void TPGC_Table::SetData(TIfoPart* parent, uint32_t offset) {
  TIfoPart::SetData(parent, offset);
  if (parent) SetSizeField(ComputeParsedSize());
}

void TPGC_Table::UpdateSize() { SetSizeField(ComputeParsedSize()); }

void TPGC_Table::InitFirstPlay() {
  Need(0, BuildSize(0, 0, 1), "first-play PGC");
  SetPlaybackTime(0);
  // The order matters: SetPreCommandCount asserts a non-zero command table offset, and
  // SetPreCommand asserts an index below the count.
  SetWord(Pgc::COMMAND_TABLE_OFFSET, Pgc::HEADER_SIZE);
  SetPreCommandCount(1);
  SetPreCommand(0, CmdJumpTT(1, cmpNone));
}

void TPGC_Table::SetPlaybackTime(uint32_t frames) { SetTime(Pgc::PLAYBACK_TIME, frames); }
void TPGC_Table::SetProhibitedOperations(uint32_t mask) { SetDWord(Pgc::PROHIBITED_UOPS, mask); }

// Entries are 2 bytes apart, so stream 3 is at AUDIO_CONTROL + 6. An index past the end would
// write outside the array.
void TPGC_Table::SetAudioControl(uint32_t k, uint16_t value) {
  ORV_ASSERT(k < Pgc::AUDIO_CONTROL_COUNT, "Audio stream control %u out of range", k);
  SetWord(Pgc::AUDIO_CONTROL + 2 * k, value);
}

void TPGC_Table::SetSubPictureControl(uint32_t k, uint32_t value) {
  ORV_ASSERT(k < Pgc::SUBP_CONTROL_COUNT, "Sub-picture stream control %u out of range", k);
  SetDWord(Pgc::SUBP_CONTROL + 4 * k, value);
}

// Scales luma by 219/255 and shifts it by 16; scales chroma by 223/255 and centres it on 128. Pure
// red, 0x0000FF, gives y 81.46, cb -37.63 and cr 111.5, and is stored as 0, 81, 239, 90. White is
// stored as 0, 235, 128, 128.
void TPGC_Table::SetColour(uint32_t k, uint32_t rgb) {
  ORV_ASSERT(k < Pgc::PALETTE_COUNT, "Colour index %u out of range", k);
  const double r = rgb & 0xFF, g = (rgb >> 8) & 0xFF, b = (rgb >> 16) & 0xFF;
  const double y = 0.2989 * r * 219 / 255 + 0.5866 * g * 219 / 255 + 0.1145 * b * 219 / 255 + 16;
  const double cb = -0.16874 * r * 223 / 255 - 0.33126 * g * 223 / 255 + 0.5 * b * 223 / 255;
  const double cr = 0.5 * r * 223 / 255 - 0.41869 * g * 223 / 255 - 0.08131 * b * 223 / 255;
  // Rounded half to even, as the colour tables of the menus are.
  int yi = static_cast<int>(std::nearbyint(y));
  if (yi > 234) yi = 235;
  // Chroma above 110 goes straight to the upper limit of 239. Full red or full blue reaches 111.5,
  // which would otherwise round to 240.
  int cbi = cb > 110 ? 239 : static_cast<int>(std::nearbyint(cb + 128));
  int cri = cr > 110 ? 239 : static_cast<int>(std::nearbyint(cr + 128));
  yi = std::max(yi, 16);
  cbi = std::max(cbi, 16);
  cri = std::max(cri, 16);
  const uint32_t at = Pgc::PALETTE + 4 * k;
  SetByte(at, 0);
  SetByte(at + 1, static_cast<uint8_t>(yi));
  SetByte(at + 2, static_cast<uint8_t>(cri));
  SetByte(at + 3, static_cast<uint8_t>(cbi));
}

// For these four getters 0 means that the part is absent; other values count from the start of the
// PGC. Test for 0 before adding an index, or the result points into the header.
uint16_t TPGC_Table::CommandTableOffset() const { return Word(Pgc::COMMAND_TABLE_OFFSET); }
uint16_t TPGC_Table::ProgramMapOffset() const { return Word(Pgc::PROGRAM_MAP_OFFSET); }
uint16_t TPGC_Table::CellPlaybackOffset() const { return Word(Pgc::CELL_PLAYBACK_OFFSET); }
uint16_t TPGC_Table::CellPositionOffset() const { return Word(Pgc::CELL_POSITION_OFFSET); }

void TPGC_Table::SetProgramEntry(uint32_t program, uint8_t firstCell) {
  ORV_ASSERT(ProgramMapOffset() != 0 && program < ProgramCount(), "PGC: program %u out of range", program);
  SetByte(ProgramMapOffset() + program, firstCell);
}

uint8_t TPGC_Table::ProgramEntry(uint32_t program) const {
  ORV_ASSERT(ProgramMapOffset() != 0 && program < ProgramCount(), "PGC: program %u out of range", program);
  return Byte(ProgramMapOffset() + program);
}

namespace {
// Holds the range check for the cell playback getters and setters below and returns an offset from
// the start of the PGC. With 24-byte entries, cell 2 starts 48 bytes into the table.
uint32_t CellEntry(const TPGC_Table& pgc, uint32_t cell) {
  ORV_ASSERT(pgc.CellPlaybackOffset() != 0 && cell < pgc.CellCount(), "PGC: cell %u out of range", cell);
  return pgc.CellPlaybackOffset() + CellPlayback::ENTRY_SIZE * cell;
}
}  // namespace

void TPGC_Table::SetCellCategory(uint32_t cell, uint8_t category) { SetByte(CellEntry(*this, cell) + CellPlayback::CATEGORY, category); }
void TPGC_Table::SetCellStillTime(uint32_t cell, uint8_t still) { SetByte(CellEntry(*this, cell) + CellPlayback::STILL_TIME, still); }
void TPGC_Table::SetCellPlaybackTime(uint32_t cell, uint32_t frames) { SetTime(CellEntry(*this, cell) + CellPlayback::PLAYBACK_TIME, frames); }

void TPGC_Table::SetCellSectors(uint32_t cell, uint32_t firstVobuStart, uint32_t lastVobuStart, uint32_t lastVobuEnd) {
  const uint32_t at = CellEntry(*this, cell);
  SetDWord(at + CellPlayback::FIRST_VOBU_START, firstVobuStart);
  SetDWord(at + CellPlayback::FIRST_ILVU_END, 0);
  SetDWord(at + CellPlayback::LAST_VOBU_START, lastVobuStart);
  SetDWord(at + CellPlayback::LAST_VOBU_END, lastVobuEnd);
}

uint8_t TPGC_Table::CellCategory(uint32_t cell) const { return Byte(CellEntry(*this, cell) + CellPlayback::CATEGORY); }
uint32_t TPGC_Table::CellFirstSector(uint32_t cell) const { return DWord(CellEntry(*this, cell) + CellPlayback::FIRST_VOBU_START); }
uint32_t TPGC_Table::CellLastVobuStart(uint32_t cell) const { return DWord(CellEntry(*this, cell) + CellPlayback::LAST_VOBU_START); }
uint32_t TPGC_Table::CellLastSector(uint32_t cell) const { return DWord(CellEntry(*this, cell) + CellPlayback::LAST_VOBU_END); }

// Cell positions have a table and offset of their own, so this cannot go through CellEntry. The
// 4-byte entry is a 16-bit VOB number, a zero byte and the cell number. cell is an index from 0,
// while cellNumber is stored as given.
void TPGC_Table::SetCellPosition(uint32_t cell, uint16_t vob, uint8_t cellNumber) {
  ORV_ASSERT(CellPositionOffset() != 0 && cell < CellCount(), "PGC: cell %u out of range", cell);
  const uint32_t at = CellPositionOffset() + CellPosition::ENTRY_SIZE * cell;
  SetWord(at + CellPosition::VOB_ID, vob);
  SetByte(at + 2, 0);
  SetByte(at + CellPosition::CELL_ID, cellNumber);
}

// Without a command table the three counts read as 0, so the command getters and setters below
// refuse any index.
uint16_t TPGC_Table::PreCommandCount() const {
  return CommandTableOffset() ? Word(CommandTableOffset() + PgcCommandTable::NR_OF_PRE) : 0;
}
uint16_t TPGC_Table::PostCommandCount() const {
  return CommandTableOffset() ? Word(CommandTableOffset() + PgcCommandTable::NR_OF_POST) : 0;
}
uint16_t TPGC_Table::CellCommandCount() const {
  return CommandTableOffset() ? Word(CommandTableOffset() + PgcCommandTable::NR_OF_CELL) : 0;
}

// Writes the count at the given field, then brings the end address and the PGC size into line with
// it. Commands are not moved: raising the pre-command count changes which slots belong to the post
// and cell commands, so set the counts before writing commands.
void TPGC_Table::SetCommandCount(uint32_t field, uint16_t n) {
  const uint32_t at = CommandTableOffset();
  ORV_ASSERT(at != 0, "PGC: no command table");
  SetWord(at + field, n);
  const uint32_t total = uint32_t{PreCommandCount()} + PostCommandCount() + CellCommandCount();
  // The end address is the index of the table's last byte: 8 header bytes plus 8 per command, less
  // 1. Two commands give 2 x 8 + 7 = 23.
  SetWord(at + PgcCommandTable::LAST_BYTE, static_cast<uint16_t>(total * PgcCommandTable::COMMAND_SIZE + 7));
  UpdateSize();
}

void TPGC_Table::SetPreCommandCount(uint16_t n) { SetCommandCount(PgcCommandTable::NR_OF_PRE, n); }
void TPGC_Table::SetPostCommandCount(uint16_t n) { SetCommandCount(PgcCommandTable::NR_OF_POST, n); }
void TPGC_Table::SetCellCommandCount(uint16_t n) { SetCommandCount(PgcCommandTable::NR_OF_CELL, n); }

// All commands share one array: pre-commands first, then post-commands, then cell commands. index
// counts through the whole array and is not checked here; callers check it against the count of
// their own kind.
uint32_t TPGC_Table::CommandSlot(uint32_t index) const {
  return CommandTableOffset() + PgcCommandTable::COMMANDS + PgcCommandTable::COMMAND_SIZE * index;
}

void TPGC_Table::SetPreCommand(uint32_t i, const TIfoCommand& command) {
  ORV_ASSERT(i < PreCommandCount(), "PGC: pre-command %u out of range", i);
  SetBytes(CommandSlot(i), command);
}

void TPGC_Table::SetPostCommand(uint32_t i, const TIfoCommand& command) {
  ORV_ASSERT(i < PostCommandCount(), "PGC: post-command %u out of range", i);
  SetBytes(CommandSlot(PreCommandCount() + i), command);
}

// With 2 pre-commands and 1 post-command, cell command 0 is slot 3, which is 8 + 24 = 32 bytes
// into the command table.
void TPGC_Table::SetCellCommand(uint32_t i, const TIfoCommand& command) {
  ORV_ASSERT(i < CellCommandCount(), "PGC: cell command %u out of range", i);
  SetBytes(CommandSlot(uint32_t{PreCommandCount()} + PostCommandCount() + i), command);
}

TIfoCommand TPGC_Table::PreCommand(uint32_t i) const {
  ORV_ASSERT(i < PreCommandCount(), "PGC: pre-command %u out of range", i);
  TIfoCommand c{};
  ReadBytes(CommandSlot(i), c);
  return c;
}

TIfoCommand TPGC_Table::PostCommand(uint32_t i) const {
  ORV_ASSERT(i < PostCommandCount(), "PGC: post-command %u out of range", i);
  TIfoCommand c{};
  ReadBytes(CommandSlot(PreCommandCount() + i), c);
  return c;
}

TIfoCommand TPGC_Table::CellCommand(uint32_t i) const {
  ORV_ASSERT(i < CellCommandCount(), "PGC: cell command %u out of range", i);
  TIfoCommand c{};
  ReadBytes(CommandSlot(uint32_t{PreCommandCount()} + PostCommandCount() + i), c);
  return c;
}

// ---- tables holding PGCs ----

void TPgcHolder::SetFps(int rate) {
  TIfoPart::SetFps(rate);
  for (auto& pgc : m_pgcs) pgc->SetFps(rate);
}

// offset counts from the start of this table. The view is stored after SetData has returned, so a
// PGC that fails to parse is not kept. Views are held by pointer, so the returned reference
// survives later additions and ends when m_pgcs is cleared.
TPGC_Table& TPgcHolder::AddPgc(uint32_t offset) {
  auto pgc = std::make_unique<TPGC_Table>(m_owner);
  pgc->SetFps(m_fps);
  pgc->SetData(this, offset);
  m_pgcs.push_back(std::move(pgc));
  return *m_pgcs.back();
}

// Makes a view per pointer and adds up the header, pointers and PGC sizes to check them against
// the stored end address. A null parent leaves the table without views, which Build uses to start
// afresh.
void TTitle_Program_Chain_Table::SetData(TIfoPart* parent, uint32_t offset) {
  m_pgcs.clear();
  TIfoPart::SetData(parent, offset);
  if (!parent) return;
  Need(0, Pgcit::HEADER_SIZE, "header");
  const uint32_t n = PgcCount();
  Need(Pgcit::POINTERS, uint64_t{Pgcit::POINTER_SIZE} * n, "PGC pointers");
  uint64_t computed = Pgcit::HEADER_SIZE + uint64_t{Pgcit::POINTER_SIZE} * n;
  for (uint32_t k = 0; k < n; ++k) computed += AddPgc(PgcOffset(k)).Size();
  const uint64_t end = CheckEndAddress(Pgcit::LAST_BYTE, computed, [&](uint64_t e) {
    throw EOrvAssertion(Format("Title Program chain Table: End address %d doesn't match table size %d", e, computed),
                        __FILE_NAME__, __LINE__);
  });
  SetSizeField(ParsedSize(end, Capacity()));
}

// Works in two passes. The first adds up BuildSize to learn how much to allocate; the second
// places the PGCs one after another behind the pointers, where the size set by Layout decides the
// start of the next one.
void TTitle_Program_Chain_Table::Build(uint32_t n, std::span<const uint32_t> programs, std::span<const uint32_t> cells,
                                       std::span<const uint32_t> commands) {
  ORV_ASSERT(programs.size() >= n && cells.size() >= n && commands.size() >= n, "PGCIT: %u PGCs, fewer counts", n);
  m_pgcs.clear();
  uint64_t size = Pgcit::HEADER_SIZE + uint64_t{Pgcit::POINTER_SIZE} * n;
  for (uint32_t k = 0; k < n; ++k) size += TPGC_Table::BuildSize(programs[k], cells[k], commands[k]);
  ORV_ASSERT(size <= 0xFFFFFFFFu && n <= 0xFFFF, "PGCIT: table of %u PGCs too large", n);
  SetData(nullptr, 0);
  ORV_ASSERT(SetSize(static_cast<uint32_t>(size)), "PGCIT: out of memory");
  SetWord(Pgcit::NR_OF_PGCS, static_cast<uint16_t>(n));
  SetDWord(Pgcit::LAST_BYTE, static_cast<uint32_t>(size - 1));
  uint32_t at = Pgcit::HEADER_SIZE + Pgcit::POINTER_SIZE * n;
  for (uint32_t k = 0; k < n; ++k) {
    // The first PGC gets 0x81000000 and the second 2 << 24 = 0x02000000. Callers can replace these
    // defaults through SetCategory.
    SetCategory(k, k == 0 ? 0x81000000u : (k + 1) << 24);
    SetDWord(Pgcit::POINTERS + Pgcit::POINTER_SIZE * k + Pgcit::PTR_OFFSET, at);
    auto pgc = std::make_unique<TPGC_Table>(m_owner);
    pgc->SetFps(m_fps);
    // The qualified call places the view without running TPGC_Table::SetData, which would measure
    // a PGC whose counts and offsets are not written yet. Layout then sets them and the size.
    pgc->TIfoPart::SetData(this, at);
    pgc->Layout(static_cast<uint8_t>(programs[k]), static_cast<uint8_t>(cells[k]), commands[k]);
    at += pgc->Size();
    m_pgcs.push_back(std::move(pgc));
  }
  // Layout takes 8-bit counts while BuildSize used the full values, so a PGC with more than 255
  // programs or cells makes this comparison fail.
  ORV_ASSERT(at == size, "Title Program chain Table: laid out %u bytes, computed %u", at, size);
}

TPGC_Table& TTitle_Program_Chain_Table::GetPgc(uint32_t index) {
  ORV_ASSERT(index < m_pgcs.size(), "GetVTS_PGC: Index (%d) is out of bound (%d)", index, m_pgcs.size());
  return *m_pgcs[index];
}

uint16_t TTitle_Program_Chain_Table::PgcCount() const { return Word(Pgcit::NR_OF_PGCS); }
uint32_t TTitle_Program_Chain_Table::Category(uint32_t k) const {
  return DWord(Pgcit::POINTERS + Pgcit::POINTER_SIZE * k + Pgcit::PTR_CATEGORY);
}
void TTitle_Program_Chain_Table::SetCategory(uint32_t k, uint32_t category) {
  SetDWord(Pgcit::POINTERS + Pgcit::POINTER_SIZE * k + Pgcit::PTR_CATEGORY, category);
}
uint32_t TTitle_Program_Chain_Table::PgcOffset(uint32_t k) const {
  return DWord(Pgcit::POINTERS + Pgcit::POINTER_SIZE * k + Pgcit::PTR_OFFSET);
}

// Follows two levels of offsets: the table points to language units, and a unit points to its PGCs
// with offsets counted from its own start. Each pointer gets its own view, even when several lead
// to the same PGC, so units can be indexed independently.
void TMenu_Program_Chain_Table::SetData(TIfoPart* parent, uint32_t offset) {
  m_pgcs.clear();
  m_firstPgcOfUnit.clear();
  TIfoPart::SetData(parent, offset);
  if (!parent) return;
  Need(0, PgciUt::HEADER_SIZE, "header");
  const uint32_t units = UnitCount();
  Need(PgciUt::LU_POINTERS, uint64_t{PgciUt::LU_POINTER_SIZE} * units, "language unit pointers");
  uint64_t computed = PgciUt::HEADER_SIZE + uint64_t{PgciUt::LU_POINTER_SIZE} * units;
  // Units may share their bytes; bound the PGC objects by what distinct pointers could fill.
  const uint64_t maxPgcs = Capacity() / PgciLu::POINTER_SIZE;
  // Holds the starts of the PGCs already counted, so a PGC shared by two units adds its size once.
  std::set<uint64_t> starts;
  for (uint32_t i = 0; i < units; ++i) {
    const uint64_t unit = UnitOffset(i);
    Need(unit, PgciLu::HEADER_SIZE, "language unit");
    const uint32_t pgcs = Word(static_cast<uint32_t>(unit) + PgciLu::NR_OF_PGCS);
    Need(unit + PgciLu::POINTERS, uint64_t{PgciLu::POINTER_SIZE} * pgcs, "PGC pointers");
    // Many unit pointers to one unit would otherwise multiply its PGC objects. With 8-byte
    // pointers, a capacity of 8000 bytes allows at most 1000.
    if (m_pgcs.size() + pgcs > maxPgcs) throw EOrvError(Format("Invalid IFO table %s: too many PGCs", PartName()));
    computed += PgciLu::HEADER_SIZE + uint64_t{PgciLu::POINTER_SIZE} * pgcs;
    m_firstPgcOfUnit.push_back(static_cast<uint32_t>(m_pgcs.size()));
    for (uint32_t k = 0; k < pgcs; ++k) {
      // The sum is taken in 64 bits so it cannot wrap to a low offset, and Need sees the full
      // value before the cast below cuts it to 32 bits.
      const uint64_t at = unit + DWord(static_cast<uint32_t>(unit + PgciLu::POINTERS + PgciLu::POINTER_SIZE * k + PgciLu::PTR_OFFSET));
      Need(at, Pgc::HEADER_SIZE, "PGC");
      TPGC_Table& pgc = AddPgc(static_cast<uint32_t>(at));
      if (starts.insert(at).second) computed += pgc.Size();
    }
  }
  const uint64_t end = CheckEndAddress(PgciUt::LAST_BYTE, computed, [&](uint64_t e) {
    throw EOrvAssertion(Format("Program Chain Table: End address %d doesn't match table size %d", e, computed),
                        __FILE_NAME__, __LINE__);
  });
  SetSizeField(ParsedSize(end, Capacity()));
}

// Places the unit pointers first, then for each unit its header, PGC pointers and PGCs before the
// next unit begins. The count lists run on across units: with pgcsPerUnit of 2 and 1, the second
// unit's PGC uses entry 2.
void TMenu_Program_Chain_Table::Build(uint32_t units, std::span<const uint32_t> pgcsPerUnit,
                                      std::span<const uint32_t> programs, std::span<const uint32_t> cells,
                                      std::span<const uint32_t> commands) {
  ORV_ASSERT(pgcsPerUnit.size() >= units, "PGCI_UT: %u units, fewer PGC counts", units);
  uint64_t total = 0;
  for (uint32_t i = 0; i < units; ++i) total += pgcsPerUnit[i];
  ORV_ASSERT(programs.size() >= total && cells.size() >= total && commands.size() >= total,
             "PGCI_UT: %u PGCs, fewer counts", total);
  uint64_t size = PgciUt::HEADER_SIZE + uint64_t{PgciUt::LU_POINTER_SIZE} * units;
  for (uint32_t i = 0; i < units; ++i) size += PgciLu::HEADER_SIZE + uint64_t{PgciLu::POINTER_SIZE} * pgcsPerUnit[i];
  for (uint64_t k = 0; k < total; ++k) size += TPGC_Table::BuildSize(programs[k], cells[k], commands[k]);
  ORV_ASSERT(size <= 0xFFFFFFFFu && units <= 0xFFFF, "PGCI_UT: table of %u units too large", units);

  // This also empties m_pgcs and m_firstPgcOfUnit, which the loop below refills.
  SetData(nullptr, 0);
  ORV_ASSERT(SetSize(static_cast<uint32_t>(size)), "PGCI_UT: out of memory");
  SetWord(PgciUt::NR_OF_LUS, static_cast<uint16_t>(units));
  SetDWord(PgciUt::LAST_BYTE, static_cast<uint32_t>(size - 1));
  uint32_t at = PgciUt::HEADER_SIZE + PgciUt::LU_POINTER_SIZE * units;
  uint32_t pgcIndex = 0;
  for (uint32_t i = 0; i < units; ++i) {
    const uint32_t unit = at;
    const uint32_t pgcs = pgcsPerUnit[i];
    ORV_ASSERT(pgcs <= 0xFFFF, "PGCI_UT: %u PGCs in one unit", pgcs);
    const uint32_t pointer = PgciUt::LU_POINTERS + PgciUt::LU_POINTER_SIZE * i;
    SetLanguage(pointer + PgciUt::LU_LANGUAGE, "en");
    SetByte(pointer + PgciUt::LU_CODE_EXTENSION, 0);
    SetByte(pointer + PgciUt::LU_MENU_EXISTENCE, 0x80);
    SetDWord(pointer + PgciUt::LU_OFFSET, unit);
    SetWord(unit + PgciLu::NR_OF_PGCS, static_cast<uint16_t>(pgcs));
    m_firstPgcOfUnit.push_back(static_cast<uint32_t>(m_pgcs.size()));
    at = unit + PgciLu::HEADER_SIZE + PgciLu::POINTER_SIZE * pgcs;
    for (uint32_t k = 0; k < pgcs; ++k, ++pgcIndex) {
      const uint32_t ptr = unit + PgciLu::POINTERS + PgciLu::POINTER_SIZE * k;
      // The first PGC of a unit is marked as the entry for the root menu; the others get 0 until
      // SetPgcCategory is called.
      SetByte(ptr + PgciLu::PTR_CATEGORY, k == 0 ? (PgciLu::CATEGORY_ENTRY | PgciLu::MENU_ROOT) : 0);
      SetDWord(ptr + PgciLu::PTR_OFFSET, at - unit);
      auto pgc = std::make_unique<TPGC_Table>(m_owner);
      pgc->SetFps(m_fps);
      pgc->TIfoPart::SetData(this, at);
      pgc->Layout(static_cast<uint8_t>(programs[pgcIndex]), static_cast<uint8_t>(cells[pgcIndex]), commands[pgcIndex]);
      at += pgc->Size();
      m_pgcs.push_back(std::move(pgc));
    }
    // Written last because the unit's length is known once its PGCs are laid out. It counts from
    // the unit's start, not the table's.
    SetDWord(unit + PgciLu::LAST_BYTE, at - unit - 1);
  }
  ORV_ASSERT(at == size, "Program Chain Table: laid out %u bytes, computed %u", at, size);
}

// Adds index to the position of the unit's first PGC and checks the sum against all views, so an
// index may run on into later units. With units of 3 and 2 PGCs, (1, 1) and (0, 4) both give view
// 4. An unknown unit counts from view 0.
TPGC_Table& TMenu_Program_Chain_Table::GetPgc(uint32_t unit, uint32_t index) {
  const uint32_t first = unit < m_firstPgcOfUnit.size() ? m_firstPgcOfUnit[unit] : 0;
  const uint64_t at = uint64_t{first} + index;
  ORV_ASSERT(at < m_pgcs.size(), "GetVMG_PGC: Index (%d) is out of bound (%d) - LuIndex %d, PgcIndex %d", at,
             m_pgcs.size(), unit, index);
  return *m_pgcs[at];
}

uint16_t TMenu_Program_Chain_Table::UnitCount() const { return Word(PgciUt::NR_OF_LUS); }
uint32_t TMenu_Program_Chain_Table::UnitOffset(uint32_t unit) const {
  return DWord(PgciUt::LU_POINTERS + PgciUt::LU_POINTER_SIZE * unit + PgciUt::LU_OFFSET);
}
uint16_t TMenu_Program_Chain_Table::UnitPgcCount(uint32_t unit) const { return Word(UnitOffset(unit) + PgciLu::NR_OF_PGCS); }

void TMenu_Program_Chain_Table::SetUnitLanguage(uint32_t unit, const std::string& language) {
  SetLanguage(PgciUt::LU_POINTERS + PgciUt::LU_POINTER_SIZE * unit + PgciUt::LU_LANGUAGE, language);
}

void TMenu_Program_Chain_Table::SetUnitFlags(uint32_t unit, uint8_t codeExtension, uint8_t menuExistence) {
  const uint32_t pointer = PgciUt::LU_POINTERS + PgciUt::LU_POINTER_SIZE * unit;
  SetByte(pointer + PgciUt::LU_CODE_EXTENSION, codeExtension);
  SetByte(pointer + PgciUt::LU_MENU_EXISTENCE, menuExistence);
}

uint8_t TMenu_Program_Chain_Table::PgcCategory(uint32_t unit, uint32_t k) const {
  return Byte(UnitOffset(unit) + PgciLu::POINTERS + PgciLu::POINTER_SIZE * k + PgciLu::PTR_CATEGORY);
}

// PGC pointers sit inside the unit, so the unit's offset is read first. Where units share their
// bytes, the change shows in each of them.
void TMenu_Program_Chain_Table::SetPgcCategory(uint32_t unit, uint32_t k, uint8_t category) {
  SetByte(UnitOffset(unit) + PgciLu::POINTERS + PgciLu::POINTER_SIZE * k + PgciLu::PTR_CATEGORY, category);
}
