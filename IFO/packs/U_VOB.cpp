/*
 * Lays out the bytes of 2048-byte DVD packs. A data pack is a pack header, a PES header written
 * directly behind it, the payload, and a call to ClosePack, which patches the finished bytes when
 * room is left. A navigation pack is the pack header with the system header, followed by the PCI
 * and DSI packets. The pack header and navigation classes keep byte images that setters change and
 * Write copies out, so values stay until they are set again or cleared. The output pointers carry
 * no size; the caller must provide the room.
 */
#include "IFO/packs/U_VOB.h"

#include "Common/U_Exceptions.h"
#include "IFO/files/U_IfoPart.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr std::array<uint8_t, SYSTEM_HEADER_SIZE> SystemHeaderTemplate = {
    0x00, 0x00, 0x01, 0xBB, 0x00, 0x12, 0x80, 0xC4, 0xE1, 0x00, 0xE1, 0x7F,
    0xB9, 0xE0, 0xE8, 0xB8, 0xC0, 0x20, 0xBD, 0xE0, 0x3A, 0xBF, 0xE0, 0x02};

constexpr uint32_t SystemHeaderAudioBound = PACK_HEADER_SIZE + 9;
// These two offsets hold only while the PES packet starts right after the 14-byte pack header;
// ClosePack relies on that.
constexpr uint32_t PesLengthOffset = PACK_HEADER_SIZE + 4;
constexpr uint32_t PesHeaderLengthOffset = PACK_HEADER_SIZE + 8;
// 2^33 ticks of 90 kHz last about 26.5 hours.
constexpr int64_t TimeStampLimit = int64_t(1) << 33;

void Put16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

void Put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

}  // namespace

void TTimeStampIssues::Report(int64_t value) {
  // Counted even when there is no log to write to.
  ++errorCount;
  if (log) log->LogF(TSeverity::EVT_ERROR, "PES time stamp %d does not fit in 33 bits; written truncated", value);
}

// Splits the time into a 90 kHz base and a 27 MHz remainder of 0 to 299, with marker bits between
// the parts. One second, 27,000,000, gives base 90000 and remainder 0, written as 44 00 16 FC 84
// 01. The time must not be negative, since it is converted to unsigned; base bits above the 33rd
// are dropped without a report.
void EncodeScr(uint8_t* out, double scr27) {
  const double ticks90 = scr27 / 300;
  uint64_t base = uint64_t(ticks90);
  const double fraction = (ticks90 - double(base)) * 300;
  uint32_t ext = uint32_t(fraction);
  // Division in floating point can leave a whole tick just short, as a remainder of 299.9999; it
  // is carried into the base instead of being cut to 299.
  if (ext >= 299 && fraction > 299.5) {
    ext = 0;
    ++base;
  }
  out[0] = uint8_t(0x44 | (((base >> 30) & 7) << 3) | ((base >> 28) & 3));
  out[1] = uint8_t(base >> 20);
  out[2] = uint8_t(((base >> 15) << 3) | 4 | ((base >> 13) & 3));
  out[3] = uint8_t(base >> 5);
  out[4] = uint8_t((base << 3) | 4 | ((ext >> 7) & 3));
  out[5] = uint8_t((ext << 1) | 1);
}

void EncodeTimeStamp(uint8_t* out, int64_t value, uint8_t prefix, TTimeStampIssues* issues) {
  ORV_ASSERT(value >= 0, "Negative PES time stamp %d", value);
  if (value >= TimeStampLimit) {
    if (issues) issues->Report(value);
    value &= TimeStampLimit - 1;
  }
  const uint64_t v = uint64_t(value);
  // The 33 bits are split 3, 15 and 15, each part closed by a marker bit. Value 90000 with prefix
  // 2 becomes 21 00 05 BF 21.
  out[0] = uint8_t((prefix << 4) | (((v >> 30) & 7) << 1) | 1);
  out[1] = uint8_t(v >> 22);
  out[2] = uint8_t((((v >> 15) & 0x7F) << 1) | 1);
  out[3] = uint8_t(v >> 7);
  out[4] = uint8_t((v << 1) | 1);
}

// Pack header ----------------------------------------------------------------------------------

void TMPEG2_program_pack::Reset() {
  m_image.fill(0);
  m_image[2] = 0x01;
  m_image[3] = 0xBA;
  EncodeScr(&m_image[4], 0);
  // The 22-bit rate is followed by two marker bits: 25200 gives 01 89 C3.
  m_image[10] = uint8_t(PROGRAM_MUX_RATE >> 14);
  m_image[11] = uint8_t(PROGRAM_MUX_RATE >> 6);
  m_image[12] = uint8_t((PROGRAM_MUX_RATE << 2) | 3);
  m_image[13] = 0xF8;
  std::memcpy(&m_image[PACK_HEADER_SIZE], SystemHeaderTemplate.data(), SYSTEM_HEADER_SIZE);
}

void TMPEG2_program_pack::SetScr(double scr27) { EncodeScr(&m_image[4], scr27); }

void TMPEG2_program_pack::SetAudioBound(uint8_t count) {
  // Only the upper six bits hold the count; the two flag bits below it must survive.
  uint8_t& b = m_image[SystemHeaderAudioBound];
  b = uint8_t(((count & 0x3F) << 2) | (b & 3));
}

uint32_t TMPEG2_program_pack::Write(uint8_t* out, bool withSystemHeader) const {
  const uint32_t n = withSystemHeader ? PACK_HEADER_SIZE + SYSTEM_HEADER_SIZE : PACK_HEADER_SIZE;
  std::memcpy(out, m_image.data(), n);
  return n;
}

// PES header -----------------------------------------------------------------------------------

void TMPEG2_video_pack::Reset() {
  // The stream id, time stamps and P-STD value are left alone; the last two are written only when
  // the flags ask for them.
  pesLength = PES_LENGTH_FULL;
  flags1 = 0x80;
  ptsDtsFlags = 0;
  extension = false;
  extensionFlags = 0x0E;
  stuffing = false;
}

// Must agree with what Write emits, because callers can size the payload from it. With both time
// stamps and the P-STD field it is 9 + 10 + 3 = 22 bytes, which leaves 2048 - 14 - 22 = 2012 for
// data. The three P-STD bytes are the extension flags and the 16-bit value, as SetPstd arranges
// them.
uint32_t TMPEG2_video_pack::HeaderSize(uint8_t ptsDtsFlags, bool pstd, bool stuffing) {
  uint32_t n = 9;
  if (ptsDtsFlags == 2) n += 5;
  if (ptsDtsFlags == 3) n += 10;
  if (pstd) n += 3;
  if (stuffing) n += 3;
  return n;
}

uint32_t TMPEG2_video_pack::Write(uint8_t* out, TTimeStampIssues* issues) const {
  if (ptsDtsFlags == 1) return 0;
  uint8_t* p = out;
  p[0] = 0;
  p[1] = 0;
  p[2] = 1;
  p[3] = streamId;
  Put16(p + 4, pesLength);
  p[6] = flags1;
  p[7] = uint8_t((ptsDtsFlags << 6) | (extension ? 1 : 0));
  p += 9;
  if (ptsDtsFlags == 2) {
    EncodeTimeStamp(p, pts, 2, issues);
    p += 5;
  } else if (ptsDtsFlags == 3) {
    EncodeTimeStamp(p, pts, 3, issues);
    EncodeTimeStamp(p + 5, dts, 1, issues);
    p += 10;
  }
  if (extension) {
    *p++ = extensionFlags;
    if (extensionFlags & 0x10) {
      Put16(p, pstd);
      p += 2;
    }
  }
  if (stuffing) {
    std::memset(p, 0xFF, 3);
    p += 3;
  }
  const uint32_t n = uint32_t(p - out);
  // The header length counts only what follows the nine fixed bytes, so it is filled in last.
  out[8] = uint8_t(n - 9);
  return n;
}

void ClosePack(uint8_t* pack, uint32_t unused) {
  if (unused == 0) return;
  ORV_ASSERT(unused < VOB_PACK_SIZE - PACK_HEADER_SIZE, "Pack close with %d bytes left", unused);
  const uint32_t end = VOB_PACK_SIZE - unused;
  // A padding packet needs six bytes for its own start code and length. With 100 bytes unused, the
  // PES length becomes 1928 and the padding length 94; with exactly 6, the padding packet has no
  // body.
  if (unused >= 6) {
    Put16(pack + PesLengthOffset, PES_LENGTH_FULL - unused);
    uint8_t* pad = pack + end;
    pad[0] = 0;
    pad[1] = 0;
    pad[2] = 1;
    pad[3] = STREAM_ID_PADDING;
    Put16(pad + 4, unused - 6);
    std::memset(pad + 6, 0xFF, unused - 6);
    return;
  }
  // Too little room for a padding packet: stuffing bytes inside the PES header take it up.
  const uint32_t headerEnd = PACK_HEADER_SIZE + 9 + pack[PesHeaderLengthOffset];
  ORV_ASSERT(headerEnd <= end, "PES header beyond the pack's data");
  // The payload slides to the pack's end and the gap before it is filled with 0xFF. With 4 bytes
  // unused, the header length grows by 4 and the PES length returns to the full 2028. The regions
  // overlap, hence memmove.
  std::memmove(pack + headerEnd + unused, pack + headerEnd, end - headerEnd);
  std::memset(pack + headerEnd, 0xFF, unused);
  pack[PesHeaderLengthOffset] = uint8_t(pack[PesHeaderLengthOffset] + unused);
  Put16(pack + PesLengthOffset, PES_LENGTH_FULL);
}

// Navigation pack ------------------------------------------------------------------------------

void TMPEG2_Nav_Pack::Clear() {
  m_pci.fill(0);
  m_dsi.fill(0);
}

void TMPEG2_Nav_Pack::SetBlockNumber(uint32_t lbn) {
  Put32(&m_pci[PCI::nv_pck_lbn], lbn);
  Put32(&m_dsi[DSI::nv_pck_lbn], lbn);
}

void TMPEG2_Nav_Pack::SetUserOperations(uint32_t mask) { Put32(&m_pci[PCI::vobu_uop_ctl], mask); }
void TMPEG2_Nav_Pack::SetVobuStart(uint32_t ptm) { Put32(&m_pci[PCI::vobu_s_ptm], ptm); }
void TMPEG2_Nav_Pack::SetVobuEnd(uint32_t ptm) { Put32(&m_pci[PCI::vobu_e_ptm], ptm); }
void TMPEG2_Nav_Pack::SetVobuSequenceEnd(uint32_t ptm) { Put32(&m_pci[PCI::vobu_se_e_ptm], ptm); }

void TMPEG2_Nav_Pack::SetElapsedTime(int64_t frames) {
  // A negative frame count is written as zero; PCI and DSI receive the same time.
  const uint32_t count = uint32_t(std::max<int64_t>(frames, 0));
  DvdTimeCode(&m_pci[PCI::e_eltm], count, int(m_timeCodeRate));
  DvdTimeCode(&m_dsi[DSI::c_eltm], count, int(m_timeCodeRate));
}

void TMPEG2_Nav_Pack::SetHighlightStatus(uint8_t status) {
  m_pci[PCI::hli_ss] = 0;
  m_pci[PCI::hli_ss + 1] = status & 3;
}

void TMPEG2_Nav_Pack::SetHighlightTimes(uint32_t start, uint32_t end, uint32_t buttonSelectEnd) {
  Put32(&m_pci[PCI::hli_s_ptm], start);
  Put32(&m_pci[PCI::hli_e_ptm], end);
  Put32(&m_pci[PCI::btn_se_e_ptm], buttonSelectEnd);
}

void TMPEG2_Nav_Pack::SetButtonGroups(uint8_t count, uint8_t type1, uint8_t type2, uint8_t type3) {
  m_pci[PCI::btngr] = uint8_t(((count & 7) << 4) | (type1 & 7));
  m_pci[PCI::btngr + 1] = uint8_t(((type2 & 7) << 4) | (type3 & 7));
}

void TMPEG2_Nav_Pack::SetButtonCounts(uint8_t offset, uint8_t count, uint8_t numericCount, uint8_t forcedSelect,
                                      uint8_t forcedAction) {
  m_pci[PCI::btn_ofn] = offset;
  m_pci[PCI::btn_ns] = count;
  m_pci[PCI::nsl_btn_ns] = numericCount;
  m_pci[PCI::fosl_btnn] = forcedSelect;
  m_pci[PCI::foac_btnn] = forcedAction;
}

void TMPEG2_Nav_Pack::SetColourTable(std::span<const uint8_t, PCI::btn_colit_size> table) {
  std::memcpy(&m_pci[PCI::btn_colit], table.data(), table.size());
}

void TMPEG2_Nav_Pack::SetButton(uint32_t k, const TNavButton& b) {
  ORV_ASSERT(k < PCI::btnit_count, "Button %d out of range", k);
  uint8_t* p = &m_pci[PCI::btnit + PCI::btnit_size * k];
  // Coordinates have 10 bits: a start is split 6 and 4, an end 2 and 8. Colour 1 with xStart 300
  // (0x12C) and xEnd 419 (0x1A3) gives 52 C1 A3. Larger values lose their upper bits.
  p[0] = uint8_t(((b.colourNumber & 3) << 6) | ((b.xStart >> 4) & 0x3F));
  p[1] = uint8_t(((b.xStart & 0x0F) << 4) | ((b.xEnd >> 8) & 3));
  p[2] = uint8_t(b.xEnd);
  p[3] = uint8_t((b.autoAction ? 0x40 : 0) | ((b.yStart >> 4) & 0x3F));
  p[4] = uint8_t(((b.yStart & 0x0F) << 4) | ((b.yEnd >> 8) & 3));
  p[5] = uint8_t(b.yEnd);
  p[6] = b.up & 0x3F;
  p[7] = b.down & 0x3F;
  p[8] = b.left & 0x3F;
  p[9] = b.right & 0x3F;
  std::memcpy(p + 10, b.command.data(), 8);
}

void TMPEG2_Nav_Pack::SetPackScr(uint32_t scr90) { Put32(&m_dsi[DSI::nv_pck_scr], scr90); }
void TMPEG2_Nav_Pack::SetVobuEndAddress(uint32_t ea) { Put32(&m_dsi[DSI::vobu_ea], ea); }

void TMPEG2_Nav_Pack::SetReferenceEnds(uint32_t first, uint32_t second, uint32_t third) {
  Put32(&m_dsi[DSI::vobu_1stref_ea], first);
  Put32(&m_dsi[DSI::vobu_2ndref_ea], second);
  Put32(&m_dsi[DSI::vobu_3rdref_ea], third);
}

void TMPEG2_Nav_Pack::SetVobAndCell(uint16_t vob, uint8_t cell) {
  Put16(&m_dsi[DSI::vobu_vob_idn], vob);
  m_dsi[DSI::vobu_c_idn] = cell;
}

void TMPEG2_Nav_Pack::SetVobVideoTimes(uint32_t start, uint32_t end) {
  Put32(&m_dsi[DSI::vob_v_s_s_ptm], start);
  Put32(&m_dsi[DSI::vob_v_e_e_ptm], end);
}

void TMPEG2_Nav_Pack::SetSearchInformation(std::span<const uint32_t, DSI::vobu_sri_count> pointers) {
  for (uint32_t i = 0; i < DSI::vobu_sri_count; ++i) Put32(&m_dsi[DSI::vobu_sri + 4 * i], pointers[i]);
}

void TMPEG2_Nav_Pack::SetAudioSync(uint32_t i, uint16_t value) {
  // A ninth entry would land in the sub-picture sync table, which begins right after these 16
  // bytes.
  ORV_ASSERT(i < 8, "Audio sync %d out of range", i);
  Put16(&m_dsi[DSI::a_synca + 2 * i], value);
}

void TMPEG2_Nav_Pack::SetSubPictureSync(uint32_t i, uint32_t value) {
  ORV_ASSERT(i < 32, "Sub-picture sync %d out of range", i);
  Put32(&m_dsi[DSI::sp_synca + 4 * i], value);
}

// The two packets take 7 + 979 + 7 + 1017 = 2010 bytes, which with the 38 header bytes fill the
// pack exactly, so ClosePack is not needed. Each length field counts the sub-stream byte as well:
// 980 and 1018.
void TMPEG2_Nav_Pack::Write(uint8_t* out) const {
  static constexpr uint8_t PciHeader[7] = {0x00, 0x00, 0x01, STREAM_ID_PRIVATE_2, 0x03, 0xD4, 0x00};
  static constexpr uint8_t DsiHeader[7] = {0x00, 0x00, 0x01, STREAM_ID_PRIVATE_2, 0x03, 0xFA, 0x01};
  std::memcpy(out, PciHeader, 7);
  std::memcpy(out + 7, m_pci.data(), m_pci.size());
  std::memcpy(out + 7 + PCI::Size, DsiHeader, 7);
  std::memcpy(out + 14 + PCI::Size, m_dsi.data(), m_dsi.size());
}
