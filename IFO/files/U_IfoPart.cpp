/*
 * Gives navigation tables checked, big-endian access to bytes they either own or borrow from a
 * parent part. A view stores only its parent and an offset; Data and Capacity walk up the parent
 * chain on each call, so nested views follow the outermost block when it is resized. The field
 * accessors pass through Check before touching memory, while Need guards stream transfers and
 * throws an error naming the part.
 */
#include "IFO/files/U_IfoPart.h"

#include "Common/U_Exceptions.h"
#include "IFO/files/IfoLayout_Vtsi.h"

#include <QIODevice>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {
constexpr uint32_t kSector = IfoHeader::SECTOR_SIZE;
}  // namespace

// ---- BCD time codes ----

uint8_t DvdBcd(uint32_t value) { return static_cast<uint8_t>((value % 10) + (value / 10) * 16); }

// Any rate other than 25 counts as 30. At 25, 2010 frames are 80 seconds and 10 frames, stored as
// 00 01 20 50: the frame digits stay below 0x30, so the rate flag in the top two bits does not
// collide with them.
void DvdTimeCode(uint8_t* buffer, uint32_t frames, int rate) {
  const uint32_t r = rate == 25 ? 25 : 30;
  const uint32_t s = frames / r;
  buffer[0] = DvdBcd(s / 3600);
  buffer[1] = DvdBcd(s / 60 % 60);
  buffer[2] = DvdBcd(s % 60);
  buffer[3] = static_cast<uint8_t>(DvdBcd(frames % r) + (r == 25 ? 0x40 : 0xC0));
}

// ---- TIfoPart ----

TIfoPart::TIfoPart(TIfoPart* owner) : m_owner(owner) {}
TIfoPart::~TIfoPart() = default;

// The pointer is good only until the underlying block is resized or released, so fetch it anew
// after such a call.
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
    // An offset past the parent's end gives 0 instead of wrapping to a huge size.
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
  // The size is fixed at this moment: if the parent grows later, Capacity follows but the stored
  // size does not.
  m_size = Capacity();
}

void TIfoPart::SetFps(int rate) {
  if (rate != 25 && rate != 30) throw EOrvError::Fmt("Invalid Frame Per Second value %d - Only 25 or 30 allowed", rate);
  m_fps = static_cast<uint8_t>(rate);
}

// The size must be set beforehand. A short read is not an error here; the caller has to compare
// the returned count, which is 0 when the read fails.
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
      // Allocated before Release, so a failed allocation leaves the view as it was. The view's
      // bytes are not carried over.
      std::vector<uint8_t> fresh(n, 0);
      Release();
      m_block = std::move(fresh);
    } else {
      m_block.resize(n, 0);
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  // Set after the branch because Release clears it.
  m_ownsData = true;
  m_size = n;
  return true;
}

// Offset 0 means the table is absent and leaves the part empty. SetData is virtual, so a table
// placed here parses itself.
void TIfoPart::PlaceAt(uint32_t offset) {
  Release();
  if (offset != 0 && m_owner) SetData(m_owner, offset);
}

// 2049 becomes 4096 and 2048 stays 2048, with 2048-byte sectors; 64 bits keep the addition from
// wrapping near 4 GiB.
uint64_t TIfoPart::RoundUpToSector(uint64_t n) { return (n + kSector - 1) / kSector * kSector; }

// End address 2999 rounds up to 4096, but with only 3500 bytes reachable the result is 3500.
uint32_t TIfoPart::ParsedSize(uint64_t endAddress, uint32_t capacity) {
  return static_cast<uint32_t>(std::min<uint64_t>(RoundUpToSector(endAddress + 1), capacity));
}

void TIfoPart::Need(uint64_t offset, uint64_t length, const char* what) const {
  const uint32_t capacity = Capacity();
  // Comparing the length with what remains avoids the sum offset + length, which could wrap; Check
  // does the same.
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
  // Each byte is widened before shifting, since a promoted int shifted by 24 could reach the sign
  // bit.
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
  // An empty span may have a null pointer, which memcpy does not allow; the offset then goes
  // unchecked.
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
  // The cast matters because tolower is undefined for negative char values.
  SetByte(offset, static_cast<uint8_t>(std::tolower(static_cast<unsigned char>(text[0]))));
  SetByte(offset + 1, static_cast<uint8_t>(std::tolower(static_cast<unsigned char>(text[1]))));
}

std::string TIfoPart::Identifier() const {
  if (Capacity() < IfoHeader::ID_SIZE) return {};
  return std::string(reinterpret_cast<const char*>(Data()), IfoHeader::ID_SIZE);
}
