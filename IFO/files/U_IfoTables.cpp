/*
 * Reads and builds attribute blocks, title and chapter search tables, the time map, and the cell
 * and VOBU address tables. Each class is a view whose getters and setters work directly on the
 * table's bytes. SetData checks ranges with Need and then sets the size, using the stored end
 * address where the table has one; a null parent stops it early. Build, where a class has it,
 * computes the size, resets the view with SetData(nullptr, 0), allocates, and writes counts,
 * offsets or the end address before anything reads them back.
 */
#include "IFO/files/U_IfoTables.h"

#include "Common/U_Exceptions.h"
#include "IFO/files/IfoLayout_AddressTables.h"
#include "IFO/files/IfoLayout_Attributes.h"
#include "IFO/files/IfoLayout_SearchTables.h"
#include "IFO/files/IfoLayout_Vtsi.h"

#include <algorithm>

namespace {
constexpr uint32_t kSector = IfoHeader::SECTOR_SIZE;
}  // namespace

// ---- attribute blocks and pointer-only tables ----

void TIFOVideoAttributes::SetData(TIfoPart* parent, uint32_t offset) {
  TIfoPart::SetData(parent, offset);
  if (!parent) return;
  Need(0, IfoAttributes::BLOCK_SIZE, "attribute block");
  // The block has a fixed size, so no count or end address is needed to measure it.
  SetSizeField(IfoAttributes::BLOCK_SIZE);
}

// The three getters here share the first byte, with two bits each. The shift binds tighter than &,
// so the field is moved down first and then masked to 0..3.
uint8_t TIFOVideoAttributes::CodingMode() const { return Byte(0) >> IfoAttributes::CODING_MODE_SHIFT & 3; }
uint8_t TIFOVideoAttributes::VideoStandard() const { return Byte(0) >> IfoAttributes::STANDARD_SHIFT & 3; }
uint8_t TIFOVideoAttributes::AspectRatio() const { return Byte(0) >> IfoAttributes::ASPECT_SHIFT & 3; }
bool TIFOVideoAttributes::FilmMode() const { return (Byte(1) & IfoAttributes::FILM_MODE_BIT) != 0; }

namespace {
// Replaces a two-bit field and keeps the other six bits. With byte 0xFF, shift 4 and value 1,
// clearing gives 0xCF and setting gives 0xDF. The value is masked as well, so 5 is stored as 1 and
// cannot spill into a neighbouring field.
uint8_t WithBits(uint8_t byte, uint8_t shift, uint8_t value) {
  return static_cast<uint8_t>((byte & ~(3u << shift)) | ((value & 3u) << shift));
}
}  // namespace

void TIFOVideoAttributes::SetCodingMode(uint8_t mode) { SetByte(0, WithBits(Byte(0), IfoAttributes::CODING_MODE_SHIFT, mode)); }
void TIFOVideoAttributes::SetVideoStandard(uint8_t s) { SetByte(0, WithBits(Byte(0), IfoAttributes::STANDARD_SHIFT, s)); }
void TIFOVideoAttributes::SetAspectRatio(uint8_t a) { SetByte(0, WithBits(Byte(0), IfoAttributes::ASPECT_SHIFT, a)); }

void TIFOVideoAttributes::SetFilmMode(bool film) {
  SetByte(1, static_cast<uint8_t>((Byte(1) & ~IfoAttributes::FILM_MODE_BIT) | (film ? IfoAttributes::FILM_MODE_BIT : 0)));
}

uint16_t TIFOVideoAttributes::AudioStreamCount() const { return Word(IfoAttributes::NR_OF_AUDIO_STREAMS); }
// The count and the entries are independent, so a caller adding a stream has to set both.
void TIFOVideoAttributes::SetAudioStreamCount(uint16_t n) { SetWord(IfoAttributes::NR_OF_AUDIO_STREAMS, n); }

// k is limited by the fixed number of slots, not by AudioStreamCount(), so entries can be written
// before the count is set.
void TIFOVideoAttributes::SetAudioAttributes(uint32_t k, std::span<const uint8_t, 8> entry) {
  ORV_ASSERT(k < IfoAttributes::MAX_AUDIO_STREAMS, "Audio attribute index %u out of range", k);
  SetBytes(IfoAttributes::AUDIO_ATTR + IfoAttributes::AUDIO_ATTR_SIZE * k, entry);
}

std::array<uint8_t, 8> TIFOVideoAttributes::AudioAttributes(uint32_t k) const {
  ORV_ASSERT(k < IfoAttributes::MAX_AUDIO_STREAMS, "Audio attribute index %u out of range", k);
  std::array<uint8_t, 8> entry{};
  ReadBytes(IfoAttributes::AUDIO_ATTR + IfoAttributes::AUDIO_ATTR_SIZE * k, entry);
  return entry;
}

uint16_t TIFOVideoAttributes::SubPictureCount() const { return Word(IfoAttributes::NR_OF_SUBP_STREAMS); }
void TIFOVideoAttributes::SetSubPictureCount(uint16_t n) { SetWord(IfoAttributes::NR_OF_SUBP_STREAMS, n); }

// Follows the audio version, with 6-byte entries and its own slot limit.
void TIFOVideoAttributes::SetSubPictureAttributes(uint32_t k, std::span<const uint8_t, 6> entry) {
  ORV_ASSERT(k < IfoAttributes::MAX_SUBP_STREAMS, "Sub-picture attribute index %u out of range", k);
  SetBytes(IfoAttributes::SUBP_ATTR + IfoAttributes::SUBP_ATTR_SIZE * k, entry);
}

std::array<uint8_t, 6> TIFOVideoAttributes::SubPictureAttributes(uint32_t k) const {
  ORV_ASSERT(k < IfoAttributes::MAX_SUBP_STREAMS, "Sub-picture attribute index %u out of range", k);
  std::array<uint8_t, 6> entry{};
  ReadBytes(IfoAttributes::SUBP_ATTR + IfoAttributes::SUBP_ATTR_SIZE * k, entry);
  return entry;
}

void TVMG_PTL_MAIT_Table::SetData(TIfoPart* parent, uint32_t offset) {
  TIfoPart::SetData(parent, offset);
  // The contents are not parsed; the size is the available capacity, up to one sector.
  if (parent) SetSizeField(std::min(Capacity(), kSector));
}

// ---- search tables ----

void TVMG_PTT_SRPT_Table::SetData(TIfoPart* parent, uint32_t offset) {
  TIfoPart::SetData(parent, offset);
  if (!parent) return;
  Need(0, TtSrpt::HEADER_SIZE, "header");
  const uint32_t titles = TitleCount();
  // The title count alone decides the expected size. With an 8-byte header and 12-byte entries, 2
  // titles take 32 bytes, which matches an end address of 31.
  const uint64_t computed = TtSrpt::HEADER_SIZE + uint64_t{TtSrpt::TITLE_SIZE} * titles;
  Need(0, computed, "titles");
  const uint64_t end = CheckEndAddress(TtSrpt::LAST_BYTE, computed, [&](uint64_t e) {
    throw EOrvAssertion(Format("VMG_PTT_SRPT: Inconsistent end address %.8x for the number of titles %d", e, titles),
                        __FILE_NAME__, __LINE__);
  });
  SetSizeField(ParsedSize(end, Capacity()));
}

// Gives title t, counted from 0, simple defaults: one angle, one chapter, and title 1 of title set
// t + 1. Title type and start sector are not set here. At most 99 titles are accepted, the limit
// for a DVD.
void TVMG_PTT_SRPT_Table::Build(uint32_t n) {
  ORV_ASSERT(n <= 99, "VMG_PTT_SRPT: %u titles", n);
  const uint32_t size = TtSrpt::HEADER_SIZE + TtSrpt::TITLE_SIZE * n;
  SetData(nullptr, 0);
  ORV_ASSERT(SetSize(size), "VMG_PTT_SRPT: out of memory");
  // The count must be written before the loop, since the setters go through Title(), which asserts
  // t against it.
  SetWord(TtSrpt::NR_OF_SRPTS, static_cast<uint16_t>(n));
  SetDWord(TtSrpt::LAST_BYTE, size - 1);
  for (uint32_t t = 0; t < n; ++t) {
    SetAngles(t, 1);
    SetChapters(t, 1);
    SetTitleSetNumber(t, static_cast<uint8_t>(t + 1));
    SetTitleNumber(t, 1);
  }
}

// The entry getters and setters below go through here, so this one check covers them all.
uint32_t TVMG_PTT_SRPT_Table::Title(uint32_t t) const {
  ORV_ASSERT(t < TitleCount(), "VMG_PTT_SRPT: title %u out of range", t);
  return TtSrpt::TITLES + TtSrpt::TITLE_SIZE * t;
}

uint16_t TVMG_PTT_SRPT_Table::TitleCount() const { return Word(TtSrpt::NR_OF_SRPTS); }
uint8_t TVMG_PTT_SRPT_Table::TitleType(uint32_t t) const { return Byte(Title(t) + TtSrpt::TITLE_TYPE); }
void TVMG_PTT_SRPT_Table::SetTitleType(uint32_t t, uint8_t type) { SetByte(Title(t) + TtSrpt::TITLE_TYPE, type); }
void TVMG_PTT_SRPT_Table::SetAngles(uint32_t t, uint8_t angles) { SetByte(Title(t) + TtSrpt::NR_OF_ANGLES, angles); }
uint16_t TVMG_PTT_SRPT_Table::Chapters(uint32_t t) const { return Word(Title(t) + TtSrpt::NR_OF_PTTS); }
void TVMG_PTT_SRPT_Table::SetChapters(uint32_t t, uint16_t chapters) { SetWord(Title(t) + TtSrpt::NR_OF_PTTS, chapters); }
uint8_t TVMG_PTT_SRPT_Table::TitleSetNumber(uint32_t t) const { return Byte(Title(t) + TtSrpt::TITLE_SET_NR); }
void TVMG_PTT_SRPT_Table::SetTitleSetNumber(uint32_t t, uint8_t n) { SetByte(Title(t) + TtSrpt::TITLE_SET_NR, n); }
// t is the title's place in this table, while the number stored here counts within its title set.
uint8_t TVMG_PTT_SRPT_Table::TitleNumber(uint32_t t) const { return Byte(Title(t) + TtSrpt::VTS_TTN); }
void TVMG_PTT_SRPT_Table::SetTitleNumber(uint32_t t, uint8_t n) { SetByte(Title(t) + TtSrpt::VTS_TTN, n); }
uint32_t TVMG_PTT_SRPT_Table::StartSector(uint32_t t) const { return DWord(Title(t) + TtSrpt::TITLE_SET_SECTOR); }
void TVMG_PTT_SRPT_Table::SetStartSector(uint32_t t, uint32_t sector) { SetDWord(Title(t) + TtSrpt::TITLE_SET_SECTOR, sector); }

void TVTS_PTT_SRPT_Table::SetData(TIfoPart* parent, uint32_t offset) {
  TIfoPart::SetData(parent, offset);
  if (!parent) return;
  Need(0, VtsPttSrpt::HEADER_SIZE, "header");
  // Widened to 64 bits so that an end of 0xFFFFFFFF does not make end + 1 wrap to 0 and pass the
  // check.
  const uint64_t end = DWord(VtsPttSrpt::LAST_BYTE);
  Need(0, end + 1, "table");
  Need(VtsPttSrpt::TITLE_OFFSETS, uint64_t{4} * TitleCount(), "title offsets");
  SetSizeField(ParsedSize(end, Capacity()));
}

// Puts all chapters in the first title, with chapter i leading to PGC 1 and program i + 1. For 1
// title and 3 chapters the table takes 8 + 4 + 12 = 24 bytes, the chapters start at 12 and the end
// address is 23. Offsets of further titles are left to SetTitleOffset.
void TVTS_PTT_SRPT_Table::Build(uint32_t titles, uint32_t chapters) {
  const uint64_t size = VtsPttSrpt::HEADER_SIZE + uint64_t{4} * titles + uint64_t{VtsPttSrpt::PTT_SIZE} * chapters;
  ORV_ASSERT(titles >= 1 && titles <= 0xFFFF && size <= 0xFFFFFFFFu, "VTS_PTT_SRPT: %u titles", titles);
  SetData(nullptr, 0);
  ORV_ASSERT(SetSize(static_cast<uint32_t>(size)), "VTS_PTT_SRPT: out of memory");
  SetWord(VtsPttSrpt::NR_OF_SRPTS, static_cast<uint16_t>(titles));
  SetDWord(VtsPttSrpt::LAST_BYTE, static_cast<uint32_t>(size - 1));
  // SetChapter finds its entry through this offset, so it has to be in place before the loop.
  SetTitleOffset(0, 4 * titles + VtsPttSrpt::HEADER_SIZE);
  for (uint32_t i = 0; i < chapters; ++i) SetChapter(0, i, 1, static_cast<uint16_t>(i + 1));
}

uint16_t TVTS_PTT_SRPT_Table::TitleCount() const { return Word(VtsPttSrpt::NR_OF_SRPTS); }
uint32_t TVTS_PTT_SRPT_Table::TitleOffset(uint32_t t) const { return DWord(VtsPttSrpt::TITLE_OFFSETS + 4 * t); }
void TVTS_PTT_SRPT_Table::SetTitleOffset(uint32_t t, uint32_t offset) { SetDWord(VtsPttSrpt::TITLE_OFFSETS + 4 * t, offset); }

// t and i count from 0 and are not checked here, so the caller has to keep them within the table.
void TVTS_PTT_SRPT_Table::SetChapter(uint32_t t, uint32_t i, uint16_t pgc, uint16_t program) {
  const uint32_t at = TitleOffset(t) + VtsPttSrpt::PTT_SIZE * i;
  SetWord(at + VtsPttSrpt::PTT_PGCN, pgc);
  SetWord(at + VtsPttSrpt::PTT_PGN, program);
}

uint16_t TVTS_PTT_SRPT_Table::ChapterPgc(uint32_t t, uint32_t i) const {
  return Word(TitleOffset(t) + VtsPttSrpt::PTT_SIZE * i + VtsPttSrpt::PTT_PGCN);
}
uint16_t TVTS_PTT_SRPT_Table::ChapterProgram(uint32_t t, uint32_t i) const {
  return Word(TitleOffset(t) + VtsPttSrpt::PTT_SIZE * i + VtsPttSrpt::PTT_PGN);
}

// ---- time map ----

void TTime_Map::SetData(TIfoPart* parent, uint32_t offset) {
  TIfoPart::SetData(parent, offset);
  if (!parent) return;
  Need(0, Tmapti::HEADER_SIZE, "header");
  const uint32_t maps = MapCount();
  Need(Tmapti::MAP_OFFSETS, uint64_t{4} * maps, "map offsets");
  uint64_t computed = Tmapti::HEADER_SIZE + uint64_t{4} * maps;
  for (uint32_t m = 0; m < maps; ++m) {
    const uint64_t at = MapOffset(m);
    // A map's entry count sits in its own header, so the header has to be in range before the
    // count can be read and the entries checked.
    Need(at, Tmapti::MAP_HEADER_SIZE, "map");
    const uint32_t entries = Word(static_cast<uint32_t>(at) + Tmapti::NR_OF_ENTRIES);
    Need(at + Tmapti::MAP_ENTRIES, uint64_t{Tmapti::ENTRY_SIZE} * entries, "map entries");
    // Maps differ in length, so the expected size grows map by map; one with 3 entries adds 4 + 12
    // = 16 bytes.
    computed += Tmapti::MAP_HEADER_SIZE + uint64_t{Tmapti::ENTRY_SIZE} * entries;
  }
  const uint64_t end = CheckEndAddress(Tmapti::LAST_BYTE, computed, [&](uint64_t e) {
    throw EOrvAssertion(Format("Time Map: End address %d doesn't match table size %d", e, computed), __FILE_NAME__,
                        __LINE__);
  });
  SetSizeField(ParsedSize(end, Capacity()));
}

// Takes one entry count per map and places the maps one after another behind the offset list.
// Counts of 3 and 0 give maps at 16 and 32, a size of 36 and an end address of 35; the empty map
// still has its header. Time units and entry values are left to SetTimeUnit and SetEntry.
void TTime_Map::Build(std::span<const uint32_t> entries) {
  const uint32_t maps = static_cast<uint32_t>(entries.size());
  uint64_t size = Tmapti::HEADER_SIZE + uint64_t{4} * maps;
  for (uint32_t e : entries) {
    // The count goes into a 16-bit field, so a larger one would be cut off.
    ORV_ASSERT(e <= 0xFFFF, "Time Map: %u entries", e);
    size += Tmapti::MAP_HEADER_SIZE + uint64_t{Tmapti::ENTRY_SIZE} * e;
  }
  ORV_ASSERT(maps <= 0xFFFF, "Time Map: %u maps", maps);
  SetData(nullptr, 0);
  ORV_ASSERT(SetSize(static_cast<uint32_t>(size)), "Time Map: out of memory");
  SetWord(Tmapti::NR_OF_MAPS, static_cast<uint16_t>(maps));
  SetDWord(Tmapti::LAST_BYTE, static_cast<uint32_t>(size - 1));
  uint32_t at = Tmapti::HEADER_SIZE + 4 * maps;
  for (uint32_t m = 0; m < maps; ++m) {
    SetDWord(Tmapti::MAP_OFFSETS + 4 * m, at);
    SetWord(at + Tmapti::NR_OF_ENTRIES, static_cast<uint16_t>(entries[m]));
    at += Tmapti::MAP_HEADER_SIZE + Tmapti::ENTRY_SIZE * entries[m];
  }
}

uint16_t TTime_Map::MapCount() const { return Word(Tmapti::NR_OF_MAPS); }
uint32_t TTime_Map::MapOffset(uint32_t m) const { return DWord(Tmapti::MAP_OFFSETS + 4 * m); }
uint8_t TTime_Map::TimeUnit(uint32_t m) const { return Byte(MapOffset(m) + Tmapti::TIME_UNIT); }
void TTime_Map::SetTimeUnit(uint32_t m, uint8_t seconds) { SetByte(MapOffset(m) + Tmapti::TIME_UNIT, seconds); }
uint16_t TTime_Map::EntryCount(uint32_t m) const { return Word(MapOffset(m) + Tmapti::NR_OF_ENTRIES); }

// j is checked against the count in the map's own header, which is found through MapOffset(m), so
// m must already be below MapCount().
uint32_t TTime_Map::Entry(uint32_t m, uint32_t j) const {
  ORV_ASSERT(j < EntryCount(m), "Time Map: entry %u out of range", j);
  return DWord(MapOffset(m) + Tmapti::MAP_ENTRIES + Tmapti::ENTRY_SIZE * j);
}

void TTime_Map::SetEntry(uint32_t m, uint32_t j, uint32_t value) {
  ORV_ASSERT(j < EntryCount(m), "Time Map: entry %u out of range", j);
  SetDWord(MapOffset(m) + Tmapti::MAP_ENTRIES + Tmapti::ENTRY_SIZE * j, value);
}

// ---- title-set attribute table ----

void TVMG_VTS_ATRT_Table::SetData(TIfoPart* parent, uint32_t offset) {
  TIfoPart::SetData(parent, offset);
  if (!parent) return;
  Need(0, VtsAtrt::HEADER_SIZE, "header");
  // The end address alone gives the size here; the title-set count plays no part in it.
  const uint64_t end = DWord(VtsAtrt::LAST_BYTE);
  Need(0, end + 1, "table");
  SetSizeField(ParsedSize(end, Capacity()));
}

uint16_t TVMG_VTS_ATRT_Table::TitleSetCount() const { return Word(VtsAtrt::NR_OF_VTSS); }

// ---- cell address table and VOBU address map ----

void TCell_Address_Table::SetData(TIfoPart* parent, uint32_t offset) {
  TIfoPart::SetData(parent, offset);
  if (!parent) return;
  Need(0, CAdt::HEADER_SIZE, "header");
  // EntryCount works from this same end address, so checking it also covers the entries that
  // EntryCount will report.
  const uint64_t end = DWord(CAdt::LAST_BYTE);
  Need(0, end + 1, "table");
  SetSizeField(ParsedSize(end, Capacity()));
}

// For 2 entries of 12 bytes after an 8-byte header, the size is 32 and the end address 31. The VOB
// count is a separate field and is left to SetVobCount.
void TCell_Address_Table::Build(uint32_t n) {
  const uint64_t size = CAdt::HEADER_SIZE + uint64_t{CAdt::ENTRY_SIZE} * n;
  ORV_ASSERT(size <= 0xFFFFFFFFu, "C_ADT: %u entries", n);
  SetData(nullptr, 0);
  ORV_ASSERT(SetSize(static_cast<uint32_t>(size)), "C_ADT: out of memory");
  SetDWord(CAdt::LAST_BYTE, static_cast<uint32_t>(size - 1));
}

// The table stores a VOB count but no entry count, so the number comes from the end address: 31
// gives (32 - 8) / 12 = 2. An end address inside the header gives 0, which avoids an unsigned
// subtraction below zero, and a partial last entry is not counted.
uint32_t TCell_Address_Table::EntryCount() const {
  const uint64_t end = DWord(CAdt::LAST_BYTE);
  return end + 1 <= CAdt::HEADER_SIZE ? 0 : static_cast<uint32_t>((end + 1 - CAdt::HEADER_SIZE) / CAdt::ENTRY_SIZE);
}

uint16_t TCell_Address_Table::VobCount() const { return Word(CAdt::NR_OF_VOBS); }
void TCell_Address_Table::SetVobCount(uint16_t n) { SetWord(CAdt::NR_OF_VOBS, n); }

void TCell_Address_Table::SetEntry(uint32_t i, uint16_t vob, uint8_t cell, uint32_t startSector, uint32_t lastSector) {
  ORV_ASSERT(i < EntryCount(), "C_ADT: entry %u out of range", i);
  const uint32_t at = CAdt::ENTRIES + CAdt::ENTRY_SIZE * i;
  SetWord(at + CAdt::VOB_ID, vob);
  SetByte(at + CAdt::CELL_ID, cell);
  // Clears the byte between the cell number and the start sector, so all 12 bytes of the entry are
  // set.
  SetByte(at + CAdt::CELL_ID + 1, 0);
  SetDWord(at + CAdt::START_SECTOR, startSector);
  SetDWord(at + CAdt::LAST_SECTOR, lastSector);
}

// Unlike SetEntry, these four getters do not check i, so callers have to stay below EntryCount().
uint16_t TCell_Address_Table::EntryVob(uint32_t i) const { return Word(CAdt::ENTRIES + CAdt::ENTRY_SIZE * i + CAdt::VOB_ID); }
uint8_t TCell_Address_Table::EntryCell(uint32_t i) const { return Byte(CAdt::ENTRIES + CAdt::ENTRY_SIZE * i + CAdt::CELL_ID); }
uint32_t TCell_Address_Table::EntryStart(uint32_t i) const { return DWord(CAdt::ENTRIES + CAdt::ENTRY_SIZE * i + CAdt::START_SECTOR); }
uint32_t TCell_Address_Table::EntryLast(uint32_t i) const { return DWord(CAdt::ENTRIES + CAdt::ENTRY_SIZE * i + CAdt::LAST_SECTOR); }

void TVOBU_Address_Map::SetData(TIfoPart* parent, uint32_t offset) {
  TIfoPart::SetData(parent, offset);
  if (!parent) return;
  Need(0, VobuAdmap::HEADER_SIZE, "header");
  const uint64_t end = DWord(VobuAdmap::LAST_BYTE);
  Need(0, end + 1, "table");
  SetSizeField(ParsedSize(end, Capacity()));
}

// With a 4-byte header and 4-byte entries, 3 entries take 16 bytes and the end address is 15. For
// n of 0 the header stands alone with an end address of 3.
void TVOBU_Address_Map::Build(uint32_t n) {
  const uint64_t size = VobuAdmap::HEADER_SIZE + uint64_t{VobuAdmap::ENTRY_SIZE} * n;
  ORV_ASSERT(size <= 0xFFFFFFFFu, "VOBU_ADMAP: %u entries", n);
  SetData(nullptr, 0);
  ORV_ASSERT(SetSize(static_cast<uint32_t>(size)), "VOBU_ADMAP: out of memory");
  SetDWord(VobuAdmap::LAST_BYTE, static_cast<uint32_t>(size - 1));
}

// Reverses the sum in Build: an end address of 15 gives (16 - 4) / 4 = 3, and one of 3 or less
// gives 0.
uint32_t TVOBU_Address_Map::EntryCount() const {
  const uint64_t end = DWord(VobuAdmap::LAST_BYTE);
  return end + 1 <= VobuAdmap::HEADER_SIZE ? 0 : static_cast<uint32_t>((end + 1 - VobuAdmap::HEADER_SIZE) / VobuAdmap::ENTRY_SIZE);
}

uint32_t TVOBU_Address_Map::Entry(uint32_t i) const {
  ORV_ASSERT(i < EntryCount(), "VOBU_ADMAP: entry %u out of range", i);
  return DWord(VobuAdmap::ENTRIES + VobuAdmap::ENTRY_SIZE * i);
}

// The end address must be written first, as the check on i depends on it. Build writes no sectors,
// so callers fill each entry here.
void TVOBU_Address_Map::SetEntry(uint32_t i, uint32_t sector) {
  ORV_ASSERT(i < EntryCount(), "VOBU_ADMAP: entry %u out of range", i);
  SetDWord(VobuAdmap::ENTRIES + VobuAdmap::ENTRY_SIZE * i, sector);
}
