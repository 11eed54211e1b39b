// The generation of the navigation files: a VTS or VMG image laid out from free-standing tables, and
// the title sets' attribute table of the VMG taken from their files.

#include "IFO/files/U_IFO.h"

#include "Common/U_Exceptions.h"
#include "IFO/files/IfoLayout_AddressTables.h"
#include "IFO/files/IfoLayout_Pgc.h"
#include "IFO/files/IfoLayout_Vmgi.h"
#include "IFO/files/IfoLayout_Vtsi.h"

namespace {

constexpr uint32_t kSector = IfoHeader::SECTOR_SIZE;
constexpr char kProvider[] = "ORV SOFTWARE";

}  // namespace

// Lays the table out as a header, one 4-byte offset per title set, then one fixed-size entry per
// title set. Offsets count from the table's start and the last-byte fields are inclusive, hence
// the size - 1 values. Entries are copied from the file images, which must therefore be filled
// before this runs.
void TVMG_VTS_ATRT_Table::Build(std::span<TIfo* const> ifos) {
  const uint32_t n = static_cast<uint32_t>(ifos.size());
  ORV_ASSERT(n <= 99, "VMG_VTS_ATRT: %u title sets", n);
  const uint32_t size = VtsAtrt::HEADER_SIZE + (4 + VtsAtrt::ENTRY_SIZE) * n;
  // SetSize keeps the contents of a block the part already owns, so the part is emptied first to
  // start from zero bytes.
  SetData(nullptr, 0);
  ORV_ASSERT(SetSize(size), "VMG_VTS_ATRT: out of memory");
  SetWord(VtsAtrt::NR_OF_VTSS, static_cast<uint16_t>(n));
  SetDWord(VtsAtrt::LAST_BYTE, size - 1);
  for (uint32_t k = 0; k < n; ++k) {
    // With n = 3, entry 2 starts 12 bytes of offsets and two whole entries after the header.
    const uint32_t at = n * 4 + VtsAtrt::HEADER_SIZE + k * VtsAtrt::ENTRY_SIZE;
    SetDWord(VtsAtrt::OFFSETS + 4 * k, at);
    SetDWord(at + VtsAtrt::ENTRY_LAST_BYTE, VtsAtrt::ENTRY_SIZE - 1);
    const TIfo& ifo = *ifos[k];
    ORV_ASSERT(ifo.Capacity() >= IfoHeader::ATTRIBUTES_FIRST + IfoHeader::ATTRIBUTES_SIZE,
               "VMG_VTS_ATRT: title set %u has no header", k + 1);
    SetBytes(at + VtsAtrt::ENTRY_CATEGORY, {ifo.Data() + IfoHeader::CATEGORY, IfoHeader::CATEGORY_SIZE});
    SetBytes(at + VtsAtrt::ENTRY_ATTRIBUTES, {ifo.Data() + IfoHeader::ATTRIBUTES_FIRST, IfoHeader::ATTRIBUTES_SIZE});
  }
}

// Sizes the image and writes the header and sector pointers; CopyTables brings in the contents
// afterwards. The tables must hold their own bytes, since this image's old block is dropped here
// and a view over it would then show the new image. Span order is file order, and a null table
// leaves its field zero.
void TIfo::LayoutTables(std::span<const std::pair<TIfoPart*, uint32_t>> tables, const char* identifier) {
  ResetTables();
  SetData(nullptr, 0);
  ORV_ASSERT(SetSize(kSector), "IFO: out of memory");
  SetBytes(IfoHeader::ID, {reinterpret_cast<const uint8_t*>(identifier), IfoHeader::ID_SIZE});
  uint64_t p = kSector;
  for (const auto& [table, field] : tables) {
    if (!table) continue;
    SetDWord(field, static_cast<uint32_t>(p / kSector));
    // Tables start on sector boundaries: with 2048-byte sectors, a first table of 3000 bytes gets
    // sector 1 and moves p from 2048 to 6144, so the next one gets sector 3.
    p += RoundUpToSector(table->Size());
  }
  // The range is tested before the cast, so a larger sum cannot be cut to 32 bits. Growing the
  // owned block keeps the header bytes written above.
  ORV_ASSERT(p <= 0xFFFFFFFFu && SetSize(static_cast<uint32_t>(p)), "IFO: image of %u bytes", p);
  SetDWord(IfoHeader::IFO_LAST_SECTOR, static_cast<uint32_t>(p / kSector - 1));
  SetByte(IfoHeader::VERSION_MINOR, IfoHeader::VERSION_VALUE);
  // Covers the header sector alone; BuildVmg replaces it through UpdateFirstPlayLastByte.
  SetDWord(IfoHeader::IFO_LAST_BYTE, kSector - 1);
}

namespace {
// Finds each destination by reading back the sector number LayoutTables wrote, so it must run
// after it, on the full-size image.
void CopyTables(TIfo& ifo, std::span<const std::pair<TIfoPart*, uint32_t>> tables) {
  for (const auto& [table, field] : tables) {
    if (!table || table->Size() == 0) continue;
    const uint64_t at = uint64_t{ifo.DWord(field)} * kSector;
    if (at == 0 || at >= ifo.Size()) continue;
    ifo.SetBytes(static_cast<uint32_t>(at), {table->Data(), table->Size()});
  }
}
}  // namespace

void TIfo::BuildVts(TVTS_PTT_SRPT_Table* pttSrpt, TTitle_Program_Chain_Table* pgcit,
                    TMenu_Program_Chain_Table* menuPgciUt, TTime_Map* tmapti, TCell_Address_Table* menuCadt,
                    TVOBU_Address_Map* menuVobuAdmap, TCell_Address_Table* cadt, TVOBU_Address_Map* vobuAdmap) {
  const std::pair<TIfoPart*, uint32_t> tables[] = {
      {pttSrpt, Vtsi::VTS_PTT_SRPT},     {pgcit, Vtsi::VTS_PGCIT},          {menuPgciUt, Vtsi::VTSM_PGCI_UT},
      {tmapti, Vtsi::VTS_TMAPTI},        {menuCadt, Vtsi::VTSM_C_ADT},      {menuVobuAdmap, Vtsi::VTSM_VOBU_ADMAP},
      {cadt, Vtsi::VTS_C_ADT},           {vobuAdmap, Vtsi::VTS_VOBU_ADMAP}};
  LayoutTables(tables, kVtsId);
  CopyTables(*this, tables);
  m_menuAttributes->PlaceAt(Vtsi::VTSM_ATTRIBUTES);
  m_titleAttributes->PlaceAt(Vtsi::VTS_ATTRIBUTES);
}

void TIfo::BuildVmg(TVMG_PTT_SRPT_Table* ttSrpt, TMenu_Program_Chain_Table* menuPgciUt, TVMG_VTS_ATRT_Table* vtsAtrt,
                    TCell_Address_Table* menuCadt, TVOBU_Address_Map* menuVobuAdmap) {
  const std::pair<TIfoPart*, uint32_t> tables[] = {{ttSrpt, Vmgi::TT_SRPT},
                                                   {menuPgciUt, Vmgi::VMGM_PGCI_UT},
                                                   {vtsAtrt, Vmgi::VTS_ATRT},
                                                   {menuCadt, Vmgi::VMGM_C_ADT},
                                                   {menuVobuAdmap, Vmgi::VMGM_VOBU_ADMAP}};
  LayoutTables(tables, kVmgId);
  SetByte(Vmgi::VMG_REGION_MASK, 0x40);
  SetWord(Vmgi::VMG_NR_OF_VOLUMES, 1);
  SetWord(Vmgi::VMG_THIS_VOLUME_NR, 1);
  SetByte(Vmgi::DISC_SIDE, 1);
  SetWord(Vmgi::VMG_NR_OF_TITLE_SETS, 1);
  SetBytes(Vmgi::PROVIDER_IDENTIFIER, {reinterpret_cast<const uint8_t*>(kProvider), sizeof(kProvider) - 1});
  CopyTables(*this, tables);
  m_menuAttributes->PlaceAt(Vmgi::VMGM_ATTRIBUTES);
  SetDWord(Vmgi::FIRST_PLAY_PGC, Vmgi::FIRST_PLAY_PGC_ADDRESS);
  m_firstPlay->SetFps(m_fps);
  m_firstPlay->PlaceAt(Vmgi::FIRST_PLAY_PGC_ADDRESS);
  m_firstPlay->InitFirstPlay();
  UpdateFirstPlayLastByte();
}

// Adds three relative positions: the PGC in the file, the command table in the PGC and the last
// byte in that table. A PGC at 1024 with its table at 236 and a last byte of 15 gives 1275. It
// reads the finished PGC and its address field, so BuildVmg calls it last.
void TIfo::UpdateFirstPlayLastByte() {
  const TPGC_Table& fp = *m_firstPlay;
  const uint32_t table = fp.CommandTableOffset();
  const uint32_t end = table ? fp.Word(table + PgcCommandTable::LAST_BYTE) : 0;
  SetDWord(IfoHeader::IFO_LAST_BYTE, DWord(Vmgi::FIRST_PLAY_PGC) + table + end);
}
