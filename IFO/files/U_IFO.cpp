#include "IFO/files/U_IFO.h"

#include "Common/U_Exceptions.h"
#include "IFO/files/IfoLayout_AddressTables.h"
#include "IFO/files/IfoLayout_Attributes.h"
#include "IFO/files/IfoLayout_Pgc.h"
#include "IFO/files/IfoLayout_Pgcit.h"
#include "IFO/files/IfoLayout_SearchTables.h"
#include "IFO/files/IfoLayout_Vmgi.h"
#include "IFO/files/IfoLayout_Vtsi.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIODevice>
#include <QSaveFile>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>

namespace {

constexpr uint32_t kSector = IfoHeader::SECTOR_SIZE;
constexpr char kVmgId[] = "DVDVIDEO-VMG";
constexpr char kVtsId[] = "DVDVIDEO-VTS";
constexpr char kProvider[] = "ORV SOFTWARE";

uint64_t RoundUpToSector(uint64_t n) { return (n + kSector - 1) / kSector * kSector; }
uint32_t Even(uint32_t n) { return (n + 1) & ~1u; }

// A parsed table's size: its end address + 1 rounded up to whole sectors, kept within what the part
// can reach (the last table of a file need not be padded).
uint32_t ParsedSize(uint64_t endAddress, uint32_t capacity) {
  return static_cast<uint32_t>(std::min<uint64_t>(RoundUpToSector(endAddress + 1), capacity));
}

}  // namespace

// ---- BCD time codes ----

uint8_t DvdBcd(uint32_t value) { return static_cast<uint8_t>((value % 10) + (value / 10) * 16); }

void DvdTimeCode(uint8_t* buffer, uint32_t frames, int rate) {
  const uint32_t r = rate == 25 ? 25 : 30;
  const uint32_t s = frames / r;
  buffer[0] = DvdBcd(s / 3600);
  buffer[1] = DvdBcd(s / 60 % 60);
  buffer[2] = DvdBcd(s % 60);
  buffer[3] = static_cast<uint8_t>(DvdBcd(frames % r) + (r == 25 ? 0x40 : 0xC0));
}

// ---- TIfoPart ----

TIfoPart::TIfoPart(TIfo* owner) : m_owner(owner) {}
TIfoPart::~TIfoPart() = default;

uint8_t* TIfoPart::Data() {
  if (m_parent) return m_parent->Data() + m_offset;
  return m_block.empty() ? nullptr : m_block.data();
}

const uint8_t* TIfoPart::Data() const {
  if (m_parent) return m_parent->Data() + m_offset;
  return m_block.empty() ? nullptr : m_block.data();
}

uint32_t TIfoPart::Capacity() const {
  if (m_parent) {
    const uint32_t parent = m_parent->Capacity();
    return parent > m_offset ? parent - m_offset : 0;
  }
  return static_cast<uint32_t>(m_block.size());
}

void TIfoPart::Release() {
  m_block.clear();
  m_block.shrink_to_fit();
  m_parent = nullptr;
  m_offset = 0;
  m_size = 0;
  m_ownsData = false;
}

void TIfoPart::SetData(TIfoPart* parent, uint32_t offset) {
  Release();
  if (!parent) return;
  m_parent = parent;
  m_offset = offset;
  m_size = Capacity();
}

void TIfoPart::SetFps(int rate) {
  if (rate != 25 && rate != 30) throw EOrvError::Fmt("Invalid Frame Per Second value %d - Only 25 or 30 allowed", rate);
  m_fps = static_cast<uint8_t>(rate);
}

uint32_t TIfoPart::LoadFromStream(QIODevice& stream) {
  Need(0, m_size, "stream");
  const qint64 n = stream.read(reinterpret_cast<char*>(Data()), m_size);
  return n < 0 ? 0 : static_cast<uint32_t>(n);
}

void TIfoPart::SaveToStream(QIODevice& stream) const {
  if (m_size == 0) return;
  Need(0, m_size, "stream");
  if (stream.write(reinterpret_cast<const char*>(Data()), m_size) != static_cast<qint64>(m_size))
    throw EOrvFileError(Format("Cannot write %u bytes: %s", m_size, stream.errorString().toStdString()));
}

bool TIfoPart::SetSize(uint32_t n) {
  try {
    if (m_parent || !m_ownsData) {
      std::vector<uint8_t> fresh(n, 0);
      Release();
      m_block = std::move(fresh);
    } else {
      m_block.resize(n, 0);
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  m_ownsData = true;
  m_size = n;
  return true;
}

void TIfoPart::PlaceAt(uint32_t offset) {
  Release();
  if (offset != 0 && m_owner) SetData(static_cast<TIfoPart*>(m_owner), offset);
}

void TIfoPart::Need(uint64_t offset, uint64_t length, const char* what) const {
  const uint32_t capacity = Capacity();
  if (offset > capacity || length > capacity - offset)
    throw EOrvError(Format("Invalid IFO table %s: %s of %u bytes at offset %u reaches beyond the %u bytes available",
                           PartName(), what, length, offset, capacity));
}

void TIfoPart::Check(uint32_t offset, uint32_t length) const {
  const uint32_t capacity = Capacity();
  ORV_ASSERT(offset <= capacity && length <= capacity - offset,
             "%s: access of %u bytes at %u beyond its %u bytes", PartName(), length, offset, capacity);
}

uint8_t TIfoPart::Byte(uint32_t offset) const {
  Check(offset, 1);
  return Data()[offset];
}

uint16_t TIfoPart::Word(uint32_t offset) const {
  Check(offset, 2);
  const uint8_t* p = Data() + offset;
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint32_t TIfoPart::DWord(uint32_t offset) const {
  Check(offset, 4);
  const uint8_t* p = Data() + offset;
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

void TIfoPart::SetByte(uint32_t offset, uint8_t value) {
  Check(offset, 1);
  Data()[offset] = value;
}

void TIfoPart::SetWord(uint32_t offset, uint16_t value) {
  Check(offset, 2);
  uint8_t* p = Data() + offset;
  p[0] = static_cast<uint8_t>(value >> 8);
  p[1] = static_cast<uint8_t>(value);
}

void TIfoPart::SetDWord(uint32_t offset, uint32_t value) {
  Check(offset, 4);
  uint8_t* p = Data() + offset;
  p[0] = static_cast<uint8_t>(value >> 24);
  p[1] = static_cast<uint8_t>(value >> 16);
  p[2] = static_cast<uint8_t>(value >> 8);
  p[3] = static_cast<uint8_t>(value);
}

void TIfoPart::SetBytes(uint32_t offset, std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  Check(offset, static_cast<uint32_t>(bytes.size()));
  std::memcpy(Data() + offset, bytes.data(), bytes.size());
}

void TIfoPart::ReadBytes(uint32_t offset, std::span<uint8_t> bytes) const {
  if (bytes.empty()) return;
  Check(offset, static_cast<uint32_t>(bytes.size()));
  std::memcpy(bytes.data(), Data() + offset, bytes.size());
}

void TIfoPart::SetTime(uint32_t offset, uint32_t frames) {
  Check(offset, 4);
  DvdTimeCode(Data() + offset, frames, m_fps);
}

void TIfoPart::SetLanguage(uint32_t offset, const std::string& text) {
  if (text.size() < 2) {
    SetWord(offset, 0);
    return;
  }
  SetByte(offset, static_cast<uint8_t>(std::tolower(static_cast<unsigned char>(text[0]))));
  SetByte(offset + 1, static_cast<uint8_t>(std::tolower(static_cast<unsigned char>(text[1]))));
}

std::string TIfoPart::Identifier() const {
  if (Capacity() < IfoHeader::ID_SIZE) return {};
  return std::string(reinterpret_cast<const char*>(Data()), IfoHeader::ID_SIZE);
}

// ---- attribute blocks and pointer-only tables ----

void TIFOVideoAttributes::SetData(TIfoPart* parent, uint32_t offset) {
  TIfoPart::SetData(parent, offset);
  if (!parent) return;
  Need(0, IfoAttributes::BLOCK_SIZE, "attribute block");
  SetSizeField(IfoAttributes::BLOCK_SIZE);
}

uint8_t TIFOVideoAttributes::CodingMode() const { return Byte(0) >> IfoAttributes::CODING_MODE_SHIFT & 3; }
uint8_t TIFOVideoAttributes::VideoStandard() const { return Byte(0) >> IfoAttributes::STANDARD_SHIFT & 3; }
uint8_t TIFOVideoAttributes::AspectRatio() const { return Byte(0) >> IfoAttributes::ASPECT_SHIFT & 3; }
bool TIFOVideoAttributes::FilmMode() const { return (Byte(1) & IfoAttributes::FILM_MODE_BIT) != 0; }

namespace {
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
void TIFOVideoAttributes::SetAudioStreamCount(uint16_t n) { SetWord(IfoAttributes::NR_OF_AUDIO_STREAMS, n); }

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
  if (parent) SetSizeField(std::min(Capacity(), kSector));
}

// ---- PGC ----

uint32_t TPGC_Table::BuildSize(uint32_t programs, uint32_t cells, uint32_t commands) {
  return Pgc::HEADER_SIZE + Even(programs) + (CellPlayback::ENTRY_SIZE + CellPosition::ENTRY_SIZE) * cells +
         (commands > 0 ? PgcCommandTable::COMMANDS + PgcCommandTable::COMMAND_SIZE * commands : 0);
}

void TPGC_Table::Layout(uint8_t programs, uint8_t cells, uint32_t commands) {
  SetByte(Pgc::NR_OF_PROGRAMS, programs);
  SetByte(Pgc::NR_OF_CELLS, cells);
  uint32_t pos = Pgc::HEADER_SIZE;
  auto place = [&](uint32_t field, uint32_t count, uint32_t bytes) {
    SetWord(field, count > 0 ? static_cast<uint16_t>(pos) : 0);
    if (count > 0) pos += bytes;
  };
  place(Pgc::COMMAND_TABLE_OFFSET, commands, PgcCommandTable::COMMANDS + PgcCommandTable::COMMAND_SIZE * commands);
  place(Pgc::PROGRAM_MAP_OFFSET, programs, Even(programs));
  place(Pgc::CELL_PLAYBACK_OFFSET, cells, CellPlayback::ENTRY_SIZE * cells);
  place(Pgc::CELL_POSITION_OFFSET, cells, CellPosition::ENTRY_SIZE * cells);
  SetSizeField(pos);
}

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

void TPGC_Table::SetData(TIfoPart* parent, uint32_t offset) {
  TIfoPart::SetData(parent, offset);
  if (parent) SetSizeField(ComputeParsedSize());
}

void TPGC_Table::UpdateSize() { SetSizeField(ComputeParsedSize()); }

void TPGC_Table::InitFirstPlay() {
  Need(0, BuildSize(0, 0, 1), "first-play PGC");
  SetPlaybackTime(0);
  SetWord(Pgc::COMMAND_TABLE_OFFSET, Pgc::HEADER_SIZE);
  SetPreCommandCount(1);
  SetPreCommand(0, CmdJumpTT(1, cmpNone));
}

void TPGC_Table::SetPlaybackTime(uint32_t frames) { SetTime(Pgc::PLAYBACK_TIME, frames); }
void TPGC_Table::SetProhibitedOperations(uint32_t mask) { SetDWord(Pgc::PROHIBITED_UOPS, mask); }

void TPGC_Table::SetAudioControl(uint32_t k, uint16_t value) {
  ORV_ASSERT(k < Pgc::AUDIO_CONTROL_COUNT, "Audio stream control %u out of range", k);
  SetWord(Pgc::AUDIO_CONTROL + 2 * k, value);
}

void TPGC_Table::SetSubPictureControl(uint32_t k, uint32_t value) {
  ORV_ASSERT(k < Pgc::SUBP_CONTROL_COUNT, "Sub-picture stream control %u out of range", k);
  SetDWord(Pgc::SUBP_CONTROL + 4 * k, value);
}

void TPGC_Table::SetColour(uint32_t k, uint32_t rgb) {
  ORV_ASSERT(k < Pgc::PALETTE_COUNT, "Colour index %u out of range", k);
  const double r = rgb & 0xFF, g = (rgb >> 8) & 0xFF, b = (rgb >> 16) & 0xFF;
  const double y = 0.2989 * r * 219 / 255 + 0.5866 * g * 219 / 255 + 0.1145 * b * 219 / 255 + 16;
  const double cb = -0.16874 * r * 223 / 255 - 0.33126 * g * 223 / 255 + 0.5 * b * 223 / 255;
  const double cr = 0.5 * r * 223 / 255 - 0.41869 * g * 223 / 255 - 0.08131 * b * 223 / 255;
  // Rounded half to even, as the colour tables of the menus are.
  int yi = static_cast<int>(std::nearbyint(y));
  if (yi > 234) yi = 235;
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

void TPGC_Table::SetCellPosition(uint32_t cell, uint16_t vob, uint8_t cellNumber) {
  ORV_ASSERT(CellPositionOffset() != 0 && cell < CellCount(), "PGC: cell %u out of range", cell);
  const uint32_t at = CellPositionOffset() + CellPosition::ENTRY_SIZE * cell;
  SetWord(at + CellPosition::VOB_ID, vob);
  SetByte(at + 2, 0);
  SetByte(at + CellPosition::CELL_ID, cellNumber);
}

uint16_t TPGC_Table::PreCommandCount() const {
  return CommandTableOffset() ? Word(CommandTableOffset() + PgcCommandTable::NR_OF_PRE) : 0;
}
uint16_t TPGC_Table::PostCommandCount() const {
  return CommandTableOffset() ? Word(CommandTableOffset() + PgcCommandTable::NR_OF_POST) : 0;
}
uint16_t TPGC_Table::CellCommandCount() const {
  return CommandTableOffset() ? Word(CommandTableOffset() + PgcCommandTable::NR_OF_CELL) : 0;
}

void TPGC_Table::SetCommandCount(uint32_t field, uint16_t n) {
  const uint32_t at = CommandTableOffset();
  ORV_ASSERT(at != 0, "PGC: no command table");
  SetWord(at + field, n);
  const uint32_t total = uint32_t{PreCommandCount()} + PostCommandCount() + CellCommandCount();
  SetWord(at + PgcCommandTable::LAST_BYTE, static_cast<uint16_t>(total * PgcCommandTable::COMMAND_SIZE + 7));
  UpdateSize();
}

void TPGC_Table::SetPreCommandCount(uint16_t n) { SetCommandCount(PgcCommandTable::NR_OF_PRE, n); }
void TPGC_Table::SetPostCommandCount(uint16_t n) { SetCommandCount(PgcCommandTable::NR_OF_POST, n); }
void TPGC_Table::SetCellCommandCount(uint16_t n) { SetCommandCount(PgcCommandTable::NR_OF_CELL, n); }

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

TPGC_Table& TPgcHolder::AddPgc(uint32_t offset) {
  auto pgc = std::make_unique<TPGC_Table>(m_owner);
  pgc->SetFps(m_fps);
  pgc->SetData(this, offset);
  m_pgcs.push_back(std::move(pgc));
  return *m_pgcs.back();
}

namespace {

// Applies the end-address rule to a parsed table: too large is trimmed to computed - 1; smaller must
// be exactly computed - 1 (accepted unchanged when the owner is lenient). Returns the end address.
template <typename Fail>
uint64_t CheckEndAddress(TIfoPart& part, uint32_t field, uint64_t computed, bool lenient, Fail fail) {
  const uint64_t end = part.DWord(field);
  if (end >= computed) {
    part.SetDWord(field, static_cast<uint32_t>(computed - 1));
    return computed - 1;
  }
  if (end != computed - 1 && !lenient) fail(end);
  return end;
}

bool Lenient(const TIfo* owner) { return owner && owner->AcceptShortEndAddresses(); }

}  // namespace

void TTitle_Program_Chain_Table::SetData(TIfoPart* parent, uint32_t offset) {
  m_pgcs.clear();
  TIfoPart::SetData(parent, offset);
  if (!parent) return;
  Need(0, Pgcit::HEADER_SIZE, "header");
  const uint32_t n = PgcCount();
  Need(Pgcit::POINTERS, uint64_t{Pgcit::POINTER_SIZE} * n, "PGC pointers");
  uint64_t computed = Pgcit::HEADER_SIZE + uint64_t{Pgcit::POINTER_SIZE} * n;
  for (uint32_t k = 0; k < n; ++k) computed += AddPgc(PgcOffset(k)).Size();
  const uint64_t end = CheckEndAddress(*this, Pgcit::LAST_BYTE, computed, Lenient(m_owner), [&](uint64_t e) {
    throw EOrvAssertion(Format("Title Program chain Table: End address %d doesn't match table size %d", e, computed),
                        __FILE_NAME__, __LINE__);
  });
  SetSizeField(ParsedSize(end, Capacity()));
}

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
    SetCategory(k, k == 0 ? 0x81000000u : (k + 1) << 24);
    SetDWord(Pgcit::POINTERS + Pgcit::POINTER_SIZE * k + Pgcit::PTR_OFFSET, at);
    auto pgc = std::make_unique<TPGC_Table>(m_owner);
    pgc->SetFps(m_fps);
    pgc->TIfoPart::SetData(this, at);
    pgc->Layout(static_cast<uint8_t>(programs[k]), static_cast<uint8_t>(cells[k]), commands[k]);
    at += pgc->Size();
    m_pgcs.push_back(std::move(pgc));
  }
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
  std::set<uint64_t> starts;
  for (uint32_t i = 0; i < units; ++i) {
    const uint64_t unit = UnitOffset(i);
    Need(unit, PgciLu::HEADER_SIZE, "language unit");
    const uint32_t pgcs = Word(static_cast<uint32_t>(unit) + PgciLu::NR_OF_PGCS);
    Need(unit + PgciLu::POINTERS, uint64_t{PgciLu::POINTER_SIZE} * pgcs, "PGC pointers");
    if (m_pgcs.size() + pgcs > maxPgcs) throw EOrvError(Format("Invalid IFO table %s: too many PGCs", PartName()));
    computed += PgciLu::HEADER_SIZE + uint64_t{PgciLu::POINTER_SIZE} * pgcs;
    m_firstPgcOfUnit.push_back(static_cast<uint32_t>(m_pgcs.size()));
    for (uint32_t k = 0; k < pgcs; ++k) {
      const uint64_t at = unit + DWord(static_cast<uint32_t>(unit + PgciLu::POINTERS + PgciLu::POINTER_SIZE * k + PgciLu::PTR_OFFSET));
      Need(at, Pgc::HEADER_SIZE, "PGC");
      TPGC_Table& pgc = AddPgc(static_cast<uint32_t>(at));
      if (starts.insert(at).second) computed += pgc.Size();
    }
  }
  const uint64_t end = CheckEndAddress(*this, PgciUt::LAST_BYTE, computed, Lenient(m_owner), [&](uint64_t e) {
    throw EOrvAssertion(Format("Program Chain Table: End address %d doesn't match table size %d", e, computed),
                        __FILE_NAME__, __LINE__);
  });
  SetSizeField(ParsedSize(end, Capacity()));
}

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
      SetByte(ptr + PgciLu::PTR_CATEGORY, k == 0 ? (PgciLu::CATEGORY_ENTRY | PgciLu::MENU_ROOT) : 0);
      SetDWord(ptr + PgciLu::PTR_OFFSET, at - unit);
      auto pgc = std::make_unique<TPGC_Table>(m_owner);
      pgc->SetFps(m_fps);
      pgc->TIfoPart::SetData(this, at);
      pgc->Layout(static_cast<uint8_t>(programs[pgcIndex]), static_cast<uint8_t>(cells[pgcIndex]), commands[pgcIndex]);
      at += pgc->Size();
      m_pgcs.push_back(std::move(pgc));
    }
    SetDWord(unit + PgciLu::LAST_BYTE, at - unit - 1);
  }
  ORV_ASSERT(at == size, "Program Chain Table: laid out %u bytes, computed %u", at, size);
}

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

void TMenu_Program_Chain_Table::SetPgcCategory(uint32_t unit, uint32_t k, uint8_t category) {
  SetByte(UnitOffset(unit) + PgciLu::POINTERS + PgciLu::POINTER_SIZE * k + PgciLu::PTR_CATEGORY, category);
}

// ---- search tables ----

void TVMG_PTT_SRPT_Table::SetData(TIfoPart* parent, uint32_t offset) {
  TIfoPart::SetData(parent, offset);
  if (!parent) return;
  Need(0, TtSrpt::HEADER_SIZE, "header");
  const uint32_t titles = TitleCount();
  const uint64_t computed = TtSrpt::HEADER_SIZE + uint64_t{TtSrpt::TITLE_SIZE} * titles;
  Need(0, computed, "titles");
  const uint64_t end = CheckEndAddress(*this, TtSrpt::LAST_BYTE, computed, Lenient(m_owner), [&](uint64_t e) {
    throw EOrvAssertion(Format("VMG_PTT_SRPT: Inconsistent end address %.8x for the number of titles %d", e, titles),
                        __FILE_NAME__, __LINE__);
  });
  SetSizeField(ParsedSize(end, Capacity()));
}

void TVMG_PTT_SRPT_Table::Build(uint32_t n) {
  ORV_ASSERT(n <= 99, "VMG_PTT_SRPT: %u titles", n);
  const uint32_t size = TtSrpt::HEADER_SIZE + TtSrpt::TITLE_SIZE * n;
  SetData(nullptr, 0);
  ORV_ASSERT(SetSize(size), "VMG_PTT_SRPT: out of memory");
  SetWord(TtSrpt::NR_OF_SRPTS, static_cast<uint16_t>(n));
  SetDWord(TtSrpt::LAST_BYTE, size - 1);
  for (uint32_t t = 0; t < n; ++t) {
    SetAngles(t, 1);
    SetChapters(t, 1);
    SetTitleSetNumber(t, static_cast<uint8_t>(t + 1));
    SetTitleNumber(t, 1);
  }
}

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
uint8_t TVMG_PTT_SRPT_Table::TitleNumber(uint32_t t) const { return Byte(Title(t) + TtSrpt::VTS_TTN); }
void TVMG_PTT_SRPT_Table::SetTitleNumber(uint32_t t, uint8_t n) { SetByte(Title(t) + TtSrpt::VTS_TTN, n); }
uint32_t TVMG_PTT_SRPT_Table::StartSector(uint32_t t) const { return DWord(Title(t) + TtSrpt::TITLE_SET_SECTOR); }
void TVMG_PTT_SRPT_Table::SetStartSector(uint32_t t, uint32_t sector) { SetDWord(Title(t) + TtSrpt::TITLE_SET_SECTOR, sector); }

void TVTS_PTT_SRPT_Table::SetData(TIfoPart* parent, uint32_t offset) {
  TIfoPart::SetData(parent, offset);
  if (!parent) return;
  Need(0, VtsPttSrpt::HEADER_SIZE, "header");
  const uint64_t end = DWord(VtsPttSrpt::LAST_BYTE);
  Need(0, end + 1, "table");
  Need(VtsPttSrpt::TITLE_OFFSETS, uint64_t{4} * TitleCount(), "title offsets");
  SetSizeField(ParsedSize(end, Capacity()));
}

void TVTS_PTT_SRPT_Table::Build(uint32_t titles, uint32_t chapters) {
  const uint64_t size = VtsPttSrpt::HEADER_SIZE + uint64_t{4} * titles + uint64_t{VtsPttSrpt::PTT_SIZE} * chapters;
  ORV_ASSERT(titles >= 1 && titles <= 0xFFFF && size <= 0xFFFFFFFFu, "VTS_PTT_SRPT: %u titles", titles);
  SetData(nullptr, 0);
  ORV_ASSERT(SetSize(static_cast<uint32_t>(size)), "VTS_PTT_SRPT: out of memory");
  SetWord(VtsPttSrpt::NR_OF_SRPTS, static_cast<uint16_t>(titles));
  SetDWord(VtsPttSrpt::LAST_BYTE, static_cast<uint32_t>(size - 1));
  SetTitleOffset(0, 4 * titles + VtsPttSrpt::HEADER_SIZE);
  for (uint32_t i = 0; i < chapters; ++i) SetChapter(0, i, 1, static_cast<uint16_t>(i + 1));
}

uint16_t TVTS_PTT_SRPT_Table::TitleCount() const { return Word(VtsPttSrpt::NR_OF_SRPTS); }
uint32_t TVTS_PTT_SRPT_Table::TitleOffset(uint32_t t) const { return DWord(VtsPttSrpt::TITLE_OFFSETS + 4 * t); }
void TVTS_PTT_SRPT_Table::SetTitleOffset(uint32_t t, uint32_t offset) { SetDWord(VtsPttSrpt::TITLE_OFFSETS + 4 * t, offset); }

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
    Need(at, Tmapti::MAP_HEADER_SIZE, "map");
    const uint32_t entries = Word(static_cast<uint32_t>(at) + Tmapti::NR_OF_ENTRIES);
    Need(at + Tmapti::MAP_ENTRIES, uint64_t{Tmapti::ENTRY_SIZE} * entries, "map entries");
    computed += Tmapti::MAP_HEADER_SIZE + uint64_t{Tmapti::ENTRY_SIZE} * entries;
  }
  const uint64_t end = CheckEndAddress(*this, Tmapti::LAST_BYTE, computed, Lenient(m_owner), [&](uint64_t e) {
    throw EOrvAssertion(Format("Time Map: End address %d doesn't match table size %d", e, computed), __FILE_NAME__,
                        __LINE__);
  });
  SetSizeField(ParsedSize(end, Capacity()));
}

void TTime_Map::Build(std::span<const uint32_t> entries) {
  const uint32_t maps = static_cast<uint32_t>(entries.size());
  uint64_t size = Tmapti::HEADER_SIZE + uint64_t{4} * maps;
  for (uint32_t e : entries) {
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
  const uint64_t end = DWord(VtsAtrt::LAST_BYTE);
  Need(0, end + 1, "table");
  SetSizeField(ParsedSize(end, Capacity()));
}

void TVMG_VTS_ATRT_Table::Build(std::span<TIfo* const> ifos) {
  const uint32_t n = static_cast<uint32_t>(ifos.size());
  ORV_ASSERT(n <= 99, "VMG_VTS_ATRT: %u title sets", n);
  const uint32_t size = VtsAtrt::HEADER_SIZE + (4 + VtsAtrt::ENTRY_SIZE) * n;
  SetData(nullptr, 0);
  ORV_ASSERT(SetSize(size), "VMG_VTS_ATRT: out of memory");
  SetWord(VtsAtrt::NR_OF_VTSS, static_cast<uint16_t>(n));
  SetDWord(VtsAtrt::LAST_BYTE, size - 1);
  for (uint32_t k = 0; k < n; ++k) {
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

uint16_t TVMG_VTS_ATRT_Table::TitleSetCount() const { return Word(VtsAtrt::NR_OF_VTSS); }

// ---- cell address table and VOBU address map ----

void TCell_Address_Table::SetData(TIfoPart* parent, uint32_t offset) {
  TIfoPart::SetData(parent, offset);
  if (!parent) return;
  Need(0, CAdt::HEADER_SIZE, "header");
  const uint64_t end = DWord(CAdt::LAST_BYTE);
  Need(0, end + 1, "table");
  SetSizeField(ParsedSize(end, Capacity()));
}

void TCell_Address_Table::Build(uint32_t n) {
  const uint64_t size = CAdt::HEADER_SIZE + uint64_t{CAdt::ENTRY_SIZE} * n;
  ORV_ASSERT(size <= 0xFFFFFFFFu, "C_ADT: %u entries", n);
  SetData(nullptr, 0);
  ORV_ASSERT(SetSize(static_cast<uint32_t>(size)), "C_ADT: out of memory");
  SetDWord(CAdt::LAST_BYTE, static_cast<uint32_t>(size - 1));
}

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
  SetByte(at + CAdt::CELL_ID + 1, 0);
  SetDWord(at + CAdt::START_SECTOR, startSector);
  SetDWord(at + CAdt::LAST_SECTOR, lastSector);
}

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

void TVOBU_Address_Map::Build(uint32_t n) {
  const uint64_t size = VobuAdmap::HEADER_SIZE + uint64_t{VobuAdmap::ENTRY_SIZE} * n;
  ORV_ASSERT(size <= 0xFFFFFFFFu, "VOBU_ADMAP: %u entries", n);
  SetData(nullptr, 0);
  ORV_ASSERT(SetSize(static_cast<uint32_t>(size)), "VOBU_ADMAP: out of memory");
  SetDWord(VobuAdmap::LAST_BYTE, static_cast<uint32_t>(size - 1));
}

uint32_t TVOBU_Address_Map::EntryCount() const {
  const uint64_t end = DWord(VobuAdmap::LAST_BYTE);
  return end + 1 <= VobuAdmap::HEADER_SIZE ? 0 : static_cast<uint32_t>((end + 1 - VobuAdmap::HEADER_SIZE) / VobuAdmap::ENTRY_SIZE);
}

uint32_t TVOBU_Address_Map::Entry(uint32_t i) const {
  ORV_ASSERT(i < EntryCount(), "VOBU_ADMAP: entry %u out of range", i);
  return DWord(VobuAdmap::ENTRIES + VobuAdmap::ENTRY_SIZE * i);
}

void TVOBU_Address_Map::SetEntry(uint32_t i, uint32_t sector) {
  ORV_ASSERT(i < EntryCount(), "VOBU_ADMAP: entry %u out of range", i);
  SetDWord(VobuAdmap::ENTRIES + VobuAdmap::ENTRY_SIZE * i, sector);
}

// ---- TIfo ----

TIfo::TIfo() : TIfoPart(this) {
  m_firstPlay = std::make_unique<TPGC_Table>(this);
  m_ttSrpt = std::make_unique<TVMG_PTT_SRPT_Table>(this);
  m_vmgmPgciUt = std::make_unique<TMenu_Program_Chain_Table>(this);
  m_ptlMait = std::make_unique<TVMG_PTL_MAIT_Table>(this);
  m_vtsAtrt = std::make_unique<TVMG_VTS_ATRT_Table>(this);
  m_txtdtMg = std::make_unique<TVMG_TXTDT_MG_Table>(this);
  m_vmgmCadt = std::make_unique<TCell_Address_Table>(this);
  m_vmgmVobuAdmap = std::make_unique<TVOBU_Address_Map>(this);
  m_menuAttributes = std::make_unique<TIFOVideoAttributes>(this);
  m_vtsPttSrpt = std::make_unique<TVTS_PTT_SRPT_Table>(this);
  m_vtsPgcit = std::make_unique<TTitle_Program_Chain_Table>(this);
  m_vtsmPgciUt = std::make_unique<TMenu_Program_Chain_Table>(this);
  m_vtsTmapti = std::make_unique<TTime_Map>(this);
  m_vtsmCadt = std::make_unique<TCell_Address_Table>(this);
  m_vtsmVobuAdmap = std::make_unique<TVOBU_Address_Map>(this);
  m_vtsCadt = std::make_unique<TCell_Address_Table>(this);
  m_vtsVobuAdmap = std::make_unique<TVOBU_Address_Map>(this);
  m_titleAttributes = std::make_unique<TIFOVideoAttributes>(this);
}

TIfo::~TIfo() = default;

void TIfo::ResetTables() {
  for (TIfoPart* t : std::initializer_list<TIfoPart*>{
           m_firstPlay.get(), m_ttSrpt.get(), m_vmgmPgciUt.get(), m_ptlMait.get(), m_vtsAtrt.get(), m_txtdtMg.get(),
           m_vmgmCadt.get(), m_vmgmVobuAdmap.get(), m_menuAttributes.get(), m_vtsPttSrpt.get(), m_vtsPgcit.get(),
           m_vtsmPgciUt.get(), m_vtsTmapti.get(), m_vtsmCadt.get(), m_vtsmVobuAdmap.get(), m_vtsCadt.get(),
           m_vtsVobuAdmap.get(), m_titleAttributes.get()})
    t->SetData(nullptr, 0);
}

void TIfo::SetFps(int rate) {
  TIfoPart::SetFps(rate);
  for (TIfoPart* t : std::initializer_list<TIfoPart*>{
           m_firstPlay.get(), m_ttSrpt.get(), m_vmgmPgciUt.get(), m_ptlMait.get(), m_vtsAtrt.get(), m_txtdtMg.get(),
           m_vmgmCadt.get(), m_vmgmVobuAdmap.get(), m_menuAttributes.get(), m_vtsPttSrpt.get(), m_vtsPgcit.get(),
           m_vtsmPgciUt.get(), m_vtsTmapti.get(), m_vtsmCadt.get(), m_vtsmVobuAdmap.get(), m_vtsCadt.get(),
           m_vtsVobuAdmap.get(), m_titleAttributes.get()})
    t->SetFps(rate);
}

bool TIfo::IsValid() const {
  if (Capacity() < kSector || Byte(IfoHeader::VERSION) != 0) return false;
  const std::string id = Identifier();
  return id == kVtsId || id == kVmgId;
}

bool TIfo::IsVts() const { return Identifier() == kVtsId; }

void TIfo::PlaceAtSector(TIfoPart& table, uint32_t field, const char* name) {
  const uint64_t sector = DWord(field);
  if (sector == 0) {
    table.SetData(nullptr, 0);
    return;
  }
  const uint64_t at = sector * kSector;
  if (at >= Capacity())
    throw EOrvError(Format("Invalid IFO file: table %s at sector %u lies beyond the end of the file (%u bytes)", name,
                           sector, Capacity()));
  table.PlaceAt(static_cast<uint32_t>(at));
}

void TIfo::PlaceTables() {
  m_menuAttributes->PlaceAt(IfoHeader::ATTRIBUTES_FIRST);
  if (IsVts()) {
    m_titleAttributes->PlaceAt(Vtsi::VTS_ATTRIBUTES);
    PlaceAtSector(*m_vtsPttSrpt, Vtsi::VTS_PTT_SRPT, "VTS_PTT_SRPT");
    PlaceAtSector(*m_vtsPgcit, Vtsi::VTS_PGCIT, "VTS_PGCIT");
    PlaceAtSector(*m_vtsmPgciUt, Vtsi::VTSM_PGCI_UT, "VTSM_PGCI_UT");
    PlaceAtSector(*m_vtsTmapti, Vtsi::VTS_TMAPTI, "VTS_TMAPTI");
    PlaceAtSector(*m_vtsmCadt, Vtsi::VTSM_C_ADT, "VTSM_C_ADT");
    PlaceAtSector(*m_vtsmVobuAdmap, Vtsi::VTSM_VOBU_ADMAP, "VTSM_VOBU_ADMAP");
    PlaceAtSector(*m_vtsCadt, Vtsi::VTS_C_ADT, "VTS_C_ADT");
    PlaceAtSector(*m_vtsVobuAdmap, Vtsi::VTS_VOBU_ADMAP, "VTS_VOBU_ADMAP");
    return;
  }
  if (const uint32_t fp = DWord(Vmgi::FIRST_PLAY_PGC)) {
    if (fp >= Capacity())
      throw EOrvError(Format("Invalid IFO file: first-play PGC at byte %u lies beyond the end of the file (%u bytes)",
                             fp, Capacity()));
    m_firstPlay->PlaceAt(fp);
  }
  PlaceAtSector(*m_ttSrpt, Vmgi::TT_SRPT, "TT_SRPT");
  PlaceAtSector(*m_vmgmPgciUt, Vmgi::VMGM_PGCI_UT, "VMGM_PGCI_UT");
  PlaceAtSector(*m_ptlMait, Vmgi::PTL_MAIT, "VMG_PTL_MAIT");
  PlaceAtSector(*m_vtsAtrt, Vmgi::VTS_ATRT, "VMG_VTS_ATRT");
  PlaceAtSector(*m_txtdtMg, Vmgi::TXTDT_MG, "VMG_TXTDT_MG");
  PlaceAtSector(*m_vmgmCadt, Vmgi::VMGM_C_ADT, "VMGM_C_ADT");
  PlaceAtSector(*m_vmgmVobuAdmap, Vmgi::VMGM_VOBU_ADMAP, "VMGM_VOBU_ADMAP");
}

uint32_t TIfo::LoadFromImage(std::vector<uint8_t> image) {
  ResetTables();
  if (image.size() > 0xFFFFFFFFu) throw EOrvError("Invalid IFO file: larger than 4 GB");
  const uint32_t n = static_cast<uint32_t>(image.size());
  if (!SetSize(n)) throw EOrvError(Format("Cannot hold an IFO image of %u bytes", n));
  SetBytes(0, image);
  if (IsValid()) {
    try {
      PlaceTables();
    } catch (...) {
      ResetTables();
      throw;
    }
  }
  return n;
}

uint32_t TIfo::LoadFromStream(QIODevice& stream) {
  const qint64 size = stream.size() - stream.pos();
  if (size < 0 || size > 0xFFFFFFFFLL) throw EOrvError("Invalid IFO file: larger than 4 GB");
  std::vector<uint8_t> image(static_cast<size_t>(size));
  qint64 done = 0;
  while (done < size) {
    const qint64 n = stream.read(reinterpret_cast<char*>(image.data()) + done, size - done);
    if (n <= 0) throw EOrvFileError(Format("Cannot read IFO file: %s", stream.errorString().toStdString()));
    done += n;
  }
  return LoadFromImage(std::move(image));
}

void TIfo::SaveToStream(QIODevice& stream) const { TIfoPart::SaveToStream(stream); }

void TIfo::SaveToFile(const QString& name) {
  QSaveFile file(name);
  if (!file.open(QIODevice::WriteOnly))
    throw EOrvFileError(Format("Cannot create file %s: %s", name.toStdString(), file.errorString().toStdString()));
  SaveToStream(file);
  if (!file.commit())
    throw EOrvFileError(Format("Cannot write file %s: %s", name.toStdString(), file.errorString().toStdString()));
  m_fileName = name;
}

void TIfo::LoadFromFile(const QString& name) {
  QFile file(name);
  if (!file.open(QIODevice::ReadOnly))
    throw EOrvFileError(Format("Cannot open file %s: %s", name.toStdString(), file.errorString().toStdString()));
  if (file.size() > kMaxIfoFileBytes)
    throw EOrvError(Format("Invalid IFO file %s: %d bytes is more than a navigation file holds", name.toStdString(),
                           static_cast<int64_t>(file.size())));
  m_fileName = name;
  bool number = false;
  const int n = name.size() >= 8 ? name.mid(name.size() - 8, 2).toInt(&number) : 0;
  m_titleSetNumber = number && n >= 0 && n <= 99 ? static_cast<uint8_t>(n) : 0;
  m_acceptShortEndAddresses = true;
  LoadFromStream(file);
}

bool TIfo::CheckAndFix() { return CheckAndFix(TTitleSetReAllocator(m_fileName)); }

bool TIfo::CheckAndFix(const TTitleSetReAllocator& layout) {
  bool changed = false;
  auto update = [&](uint32_t field, uint32_t value) {
    if (DWord(field) == value) return false;
    SetDWord(field, value);
    changed = true;
    return true;
  };
  if (IsVts()) {
    const int n = m_titleSetNumber;
    const uint32_t a = layout.IfoLastSector(n);
    const bool ifoResized = update(IfoHeader::IFO_LAST_SECTOR, a);
    const uint32_t menu = DWord(IfoHeader::MENU_VOBS);
    bool menuRewritten = false;
    if (ifoResized || (menu != 0 && menu != a + 1)) {
      menuRewritten = true;
      update(IfoHeader::MENU_VOBS, a + 1);
    }
    const uint32_t title = a + 1 + layout.MenuVobSectors(n);
    const uint32_t old = DWord(Vtsi::VTSTT_VOBS);
    if (menuRewritten || (old != 0 && old != title)) update(Vtsi::VTSTT_VOBS, title);
    update(IfoHeader::LAST_SECTOR, layout.LastSector(n) - layout.StartSector(n));
    return changed;
  }
  const uint32_t a = layout.IfoLastSector(0);
  const bool ifoResized = update(IfoHeader::IFO_LAST_SECTOR, a);
  const uint32_t menu = DWord(IfoHeader::MENU_VOBS);
  if (ifoResized || (menu != 0 && menu != a + 1)) update(IfoHeader::MENU_VOBS, a + 1);
  update(IfoHeader::LAST_SECTOR, layout.LastSector(0));
  TVMG_PTT_SRPT_Table& titles = *m_ttSrpt;
  if (titles.Size() > 0) {
    for (uint32_t t = 0; t < titles.TitleCount(); ++t) {
      const int set = titles.TitleSetNumber(t);
      const uint32_t start = set <= layout.Count() ? layout.StartSector(set) : 0;
      if (titles.StartSector(t) != start) {
        titles.SetStartSector(t, start);
        changed = true;
      }
    }
  }
  return changed;
}

TTitleSetReAllocator::TTitleSetReAllocator(const QString& path) {
  const QFileInfo info(path);
  const QDir dir = info.isDir() ? QDir(path) : info.absoluteDir();
  m_folder = dir.absolutePath();
  if (!m_folder.endsWith('/')) m_folder += '/';
  auto sectors = [&](const std::string& name) -> int64_t {
    const QFileInfo f(m_folder + QString::fromStdString(name));
    return f.isFile() ? (f.size() + kSector - 1) / kSector : 0;
  };
  auto exists = [&](const std::string& name) { return QFileInfo(m_folder + QString::fromStdString(name)).isFile(); };
  // Signed: an empty set ends one sector before it starts.
  auto clamp = [](int64_t v) { return static_cast<uint32_t>(std::clamp<int64_t>(v, 0, 0xFFFFFFFFLL)); };
  const int64_t i0 = sectors("VIDEO_TS.IFO"), m0 = sectors("VIDEO_TS.VOB");
  m_sets[0] = {clamp(m0), 0, clamp(2 * i0 + m0 - 1), clamp(i0 - 1)};
  int64_t total = 2 * i0 + m0;
  int64_t previousLast = total - 1;
  for (int n = 1; n < kMaxSets; ++n) {
    m_count = n;
    const int64_t i = sectors(Format("VTS_%.2d_0.IFO", n));
    const int64_t menu = sectors(Format("VTS_%.2d_0.VOB", n));
    int64_t c = menu;
    for (int part = 1; part <= 9 && exists(Format("VTS_%.2d_%d.VOB", n, part)); ++part)
      c += sectors(Format("VTS_%.2d_%d.VOB", n, part));
    const int64_t first = previousLast + 1;
    TSet& set = m_sets[n];
    set.menuVobSectors = clamp(menu);
    set.firstSector = clamp(first);
    set.lastIfoSector = clamp(i - 1);
    set.lastSector = clamp(first + c + 2 * i - 1);
    total += c + 2 * i;
    previousLast = first + c + 2 * i - 1;
    if (i == 0 && c == 0) break;
  }
  m_total = clamp(total);
}

const TTitleSetReAllocator::TSet& TTitleSetReAllocator::Set(int n) const {
  if (n < 0 || n > m_count) throw EOrvError("Index of of bounds");
  return m_sets[n];
}

uint32_t TTitleSetReAllocator::StartSector(int n) const { return Set(n).firstSector; }
uint32_t TTitleSetReAllocator::LastSector(int n) const { return Set(n).lastSector; }
uint32_t TTitleSetReAllocator::IfoLastSector(int n) const { return Set(n).lastIfoSector; }
uint32_t TTitleSetReAllocator::MenuVobSectors(int n) const { return Set(n).menuVobSectors; }

void TIfo::LayoutTables(std::span<const std::pair<TIfoPart*, uint32_t>> tables, const char* identifier) {
  ResetTables();
  SetData(nullptr, 0);
  ORV_ASSERT(SetSize(kSector), "IFO: out of memory");
  SetBytes(IfoHeader::ID, {reinterpret_cast<const uint8_t*>(identifier), IfoHeader::ID_SIZE});
  uint64_t p = kSector;
  for (const auto& [table, field] : tables) {
    if (!table) continue;
    SetDWord(field, static_cast<uint32_t>(p / kSector));
    p += RoundUpToSector(table->Size());
  }
  ORV_ASSERT(p <= 0xFFFFFFFFu && SetSize(static_cast<uint32_t>(p)), "IFO: image of %u bytes", p);
  SetDWord(IfoHeader::IFO_LAST_SECTOR, static_cast<uint32_t>(p / kSector - 1));
  SetByte(IfoHeader::VERSION_MINOR, IfoHeader::VERSION_VALUE);
  SetDWord(IfoHeader::IFO_LAST_BYTE, kSector - 1);
}

namespace {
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

void TIfo::UpdateFirstPlayLastByte() {
  const TPGC_Table& fp = *m_firstPlay;
  const uint32_t table = fp.CommandTableOffset();
  const uint32_t end = table ? fp.Word(table + PgcCommandTable::LAST_BYTE) : 0;
  SetDWord(IfoHeader::IFO_LAST_BYTE, DWord(Vmgi::FIRST_PLAY_PGC) + table + end);
}

uint32_t TitlesetSectorCount(const TIfo& ifo, const QString& folder) {
  const QDir dir(folder);
  uint64_t total = 0;
  auto sizeOf = [&](const std::string& name) -> int64_t {
    const QFileInfo info(dir.filePath(QString::fromStdString(name)));
    return info.exists() && info.isFile() ? info.size() : -1;
  };
  const int n = ifo.TitleSetNumber();
  if (n > 0) {
    if (const int64_t s = sizeOf(Format("VTS_%.2d_0.VOB", n)); s > 0) total += s;
    for (int part = 1; part <= 9; ++part) {
      const int64_t s = sizeOf(Format("VTS_%.2d_%d.VOB", n, part));
      if (s < 0) break;
      total += s;
    }
  } else if (const int64_t s = sizeOf("VIDEO_TS.VOB"); s > 0) {
    total += s;
  }
  return static_cast<uint32_t>(total / kSector + ifo.Size() / 1024);
}

// ---- command targets ----

namespace {

struct TDomain {
  std::string name;
  uint32_t pgcs;  // PGCs a LinkPGCN may name; 0 where linking has no PGC table
};

// What a transfer names that does not exist ("" when it exists), in a command list of `lines`
// commands; lines 0 where going to a line is not possible.
std::string MissingTarget(const TIfoCommandJump& jump, uint32_t lines, const TDomain& domain, uint32_t titles,
                          uint32_t vmgmPgcs) {
  auto missing = [&](uint32_t limit, const std::string& what) {
    return jump.number < 1 || jump.number > limit ? Format("%s %u does not exist", what, jump.number) : std::string();
  };
  switch (jump.target) {
    case TIfoCommandTarget::None:
    case TIfoCommandTarget::Exit:
    case TIfoCommandTarget::CallFirstPlay: return {};
    case TIfoCommandTarget::GotoLine: return missing(lines, "line");
    case TIfoCommandTarget::JumpTitle: return missing(titles, "title");
    case TIfoCommandTarget::LinkPgcn: return missing(domain.pgcs, domain.name + " PGC");
    case TIfoCommandTarget::VmgmPgc: return missing(vmgmPgcs, "VMG menu PGC");
    case TIfoCommandTarget::Unknown: break;
  }
  return "unknown command";
}

void CheckCommandList(const TPGC_Table& pgc, const std::string& where, const TDomain& domain, uint32_t titles,
                      uint32_t vmgmPgcs, std::vector<std::string>& problems) {
  const struct {
    const char* kind;
    uint32_t count;
    TIfoCommand (TPGC_Table::*get)(uint32_t) const;
  } lists[] = {{"pre", pgc.PreCommandCount(), &TPGC_Table::PreCommand},
               {"post", pgc.PostCommandCount(), &TPGC_Table::PostCommand},
               {"cell", pgc.CellCommandCount(), &TPGC_Table::CellCommand}};
  for (const auto& list : lists) {
    for (uint32_t i = 0; i < list.count; ++i) {
      const std::string missing =
          MissingTarget(DecodeCommandJump((pgc.*list.get)(i)), list.count, domain, titles, vmgmPgcs);
      if (!missing.empty()) problems.push_back(Format("%s %s-command %u: %s", where, list.kind, i + 1, missing));
    }
  }
}

uint32_t FirstUnitPgcs(const TMenu_Program_Chain_Table& ut) {
  return ut.Size() > 0 && ut.UnitCount() > 0 ? ut.UnitPgcCount(0) : 0;
}

}  // namespace

std::vector<std::string> CheckJumpTargets(TIfo& vmg, std::span<TIfo* const> titleSets,
                                          std::span<const TIfoCommand> menuButtons) {
  std::vector<std::string> problems;
  const uint32_t titles = vmg.TtSrpt().Size() > 0 ? vmg.TtSrpt().TitleCount() : 0;
  for (uint32_t t = 0; t < titles; ++t) {
    const uint32_t set = vmg.TtSrpt().TitleSetNumber(t);
    if (set < 1 || set > titleSets.size())
      problems.push_back(Format("TT_SRPT title %u: title set %u does not exist", t + 1, set));
    else if (vmg.TtSrpt().TitleNumber(t) < 1 ||
             vmg.TtSrpt().TitleNumber(t) > titleSets[set - 1]->VtsPgcit().PgcObjectCount())
      problems.push_back(Format("TT_SRPT title %u: title %u of title set %u does not exist", t + 1,
                                vmg.TtSrpt().TitleNumber(t), set));
  }
  TMenu_Program_Chain_Table& vmgm = vmg.VmgmPgciUt();
  const uint32_t vmgmPgcs = FirstUnitPgcs(vmgm);
  if (vmg.FirstPlayPgc().Size() > 0)
    CheckCommandList(vmg.FirstPlayPgc(), "First-play PGC", {"first-play", 0}, titles, vmgmPgcs, problems);
  for (uint32_t k = 0; k < vmgm.PgcObjectCount() && vmgm.UnitCount() > 0; ++k)
    CheckCommandList(vmgm.GetPgc(0, k), Format("VMG menu PGC %u", k + 1), {"VMG menu", vmgmPgcs}, titles, vmgmPgcs,
                     problems);
  for (size_t b = 0; b < menuButtons.size(); ++b) {
    const std::string missing =
        MissingTarget(DecodeCommandJump(menuButtons[b]), 0, {"VMG menu", vmgmPgcs}, titles, vmgmPgcs);
    if (!missing.empty()) problems.push_back(Format("VMG menu button %u: %s", b + 1, missing));
  }
  for (size_t s = 0; s < titleSets.size(); ++s) {
    TIfo& vts = *titleSets[s];
    TTitle_Program_Chain_Table& pgcit = vts.VtsPgcit();
    for (uint32_t k = 0; k < pgcit.PgcObjectCount(); ++k)
      CheckCommandList(pgcit.GetPgc(k), Format("Title set %u PGC %u", s + 1, k + 1), {"title", pgcit.PgcObjectCount()},
                       titles, vmgmPgcs, problems);
    TMenu_Program_Chain_Table& vtsm = vts.VtsmPgciUt();
    const uint32_t vtsmPgcs = FirstUnitPgcs(vtsm);
    for (uint32_t k = 0; k < vtsm.PgcObjectCount() && vtsm.UnitCount() > 0; ++k)
      CheckCommandList(vtsm.GetPgc(0, k), Format("Title set %u menu PGC %u", s + 1, k + 1), {"menu", vtsmPgcs}, titles,
                       vmgmPgcs, problems);
  }
  return problems;
}

// ---- DVD language table ----

namespace {
const TDvdLanguage kLanguages[] = {
#include "IFO/files/DvdLanguages.inc"
};
static_assert(std::size(kLanguages) == DVD_LANGUAGE_COUNT);

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
}  // namespace

std::span<const TDvdLanguage> DvdLanguages() { return kLanguages; }

const TDvdLanguage* FindDvdLanguageByName(const QString& name) {
  for (const TDvdLanguage& l : kLanguages)
    if (QString::compare(QString::fromUtf8(l.name), name, Qt::CaseInsensitive) == 0) return &l;
  return nullptr;
}

const TDvdLanguage& FindDvdLanguageByCode(const std::string& code) {
  if (code.empty()) return kLanguages[0];
  const std::string lower = Lower(code);
  for (const TDvdLanguage& l : kLanguages)
    if (lower == l.code) return l;
  return kLanguages[0];
}

const TDvdLanguage& FindDvdLanguageByLcid(uint32_t lcid) {
  for (const TDvdLanguage& l : kLanguages)
    if (l.lcid == lcid) return l;
  return kLanguages[0];
}

const TDvdLanguage& DvdLanguageOfLocale(const std::string& locale) {
  const std::string language = Lower(locale.substr(0, locale.find_first_of("_.@")));
  if (language.size() != 2) return kLanguages[0];  // "C", "POSIX", three-letter codes, empty
  if (language == "nb" || language == "nn") return FindDvdLanguageByCode("no");
  return FindDvdLanguageByCode(language);
}

const TDvdLanguage& GetUserDvdLanguage() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value && *value) return DvdLanguageOfLocale(value);
  }
  return kLanguages[0];
}

void FillDvdLanguageNames(std::vector<TDvdLanguageName>& list, bool sorted) {
  list.clear();
  for (const TDvdLanguage& l : kLanguages) list.push_back({QString::fromUtf8(l.name), &l});
  if (sorted)
    std::stable_sort(list.begin(), list.end(), [](const TDvdLanguageName& a, const TDvdLanguageName& b) {
      return QString::compare(a.name, b.name, Qt::CaseInsensitive) < 0;
    });
}
