// Program-stream pack writers: golden bytes for SCR, time stamps, system header, PES headers, pack
// close and every navigation-pack setter; the navigation pack read back by libdvdread.

#include "IFO/packs/U_VOB.h"

#include "Common/U_Exceptions.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <dvdread/nav_read.h>
#include <dvdread/nav_types.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The argument counts 27 MHz ticks, and 300 of them make one step of the 90 kHz base. The six
// bytes come back by value, so a whole field can be compared in one expression.
Bytes Scr(double scr27) {
  Bytes b(6);
  EncodeScr(b.data(), scr27);
  return b;
}

// Reads the 33-bit base and 9-bit extension back out of an SCR field.
void DecodeScr(const Bytes& b, uint64_t& base, uint32_t& ext) {
  // The base lies in pieces of 3, 2, 8, 5, 2, 8 and 5 bits, 33 in all, with marker bits between
  // them. The casts to 64 bits come before the large shifts because bit 32 would not fit in an
  // int.
  base = (uint64_t((b[0] >> 3) & 7) << 30) | (uint64_t(b[0] & 3) << 28) | (uint64_t(b[1]) << 20) |
         (uint64_t(b[2] >> 3) << 15) | (uint64_t(b[2] & 3) << 13) | (uint64_t(b[3]) << 5) | (b[4] >> 3);
  // The extension straddles two bytes: its top two bits end byte 4 and the other seven sit above
  // the marker in byte 5.
  ext = ((b[4] & 3) << 7) | (b[5] >> 1);
}

// Decodes each encoded field with DecodeScr and checks the marker bits separately, since the
// decoder skips them and would not notice a wrong one. One golden field then pins the byte order
// without relying on the decoder.
TEST(VobScr, RoundingAndBitLayout) {
  struct TCase {
    double scr27;
    uint64_t base;
    uint32_t ext;
  };
  // Ticks are rounded to a whole number before they are split. The pack period row gives
  // 131657.14, so 131657 = 438 * 300 + 257. The last row sets all 33 bits of the base with an
  // extension of 0.
  const TCase cases[] = {
      {0, 0, 0},
      {300.0 * 1000 + 299.6, 1001, 0},   // extension would round to 300: carries into the base
      {300.0 * 1000 + 299.4, 1000, 299},
      {300.0 * 1000 + 150, 1000, 150},
      {43885.714285714 * 3, 438, 257},  // three pack periods
      {300.0 * ((uint64_t(1) << 33) - 1), (uint64_t(1) << 33) - 1, 0},
  };
  for (const TCase& c : cases) {
    uint64_t base;
    uint32_t ext;
    const Bytes b = Scr(c.scr27);
    DecodeScr(b, base, ext);
    EXPECT_EQ(base, c.base) << c.scr27;
    EXPECT_EQ(ext, c.ext) << c.scr27;
    EXPECT_EQ(b[0] & 0xC4, 0x44);  // '01' and the first marker
    EXPECT_EQ(b[2] & 4, 4);
    EXPECT_EQ(b[4] & 4, 4);
    EXPECT_EQ(b[5] & 1, 1);
  }
  // Base 0x12345678 has bits 32 to 30 clear and bits 29 to 28 equal to 01, so byte 0 is 01 000 1
  // 01, or 0x45. Byte 1 is then bits 27 to 20, which is 0x23.
  EXPECT_EQ(Scr(300.0 * 0x12345678), (Bytes{0x45, 0x23, 0x46, 0xB3, 0xC4, 0x01}));
}

TEST(VobTimeStamp, PrefixesAndThirtyThreeBits) {
  TTimeStampIssues issues;
  Bytes b(5);
  // The prefix fills the high nibble of the first byte, followed by bits 32 to 30 and a marker.
  // Here those bits are 100 because bit 32 is set, so the byte is 0010 100 1, or 0x29.
  EncodeTimeStamp(b.data(), 0x1'2345'6789, 2, &issues);
  EXPECT_EQ(b, (Bytes{0x29, 0x8D, 0x15, 0xCF, 0x13}));
  // A zero value leaves just the prefix and the three marker bits, in bytes 0, 2 and 4.
  EncodeTimeStamp(b.data(), 0, 3, &issues);
  EXPECT_EQ(b, (Bytes{0x31, 0x00, 0x01, 0x00, 0x01}));
  // The largest value that fits in 33 bits sets each value bit and must not be counted as an
  // error.
  EncodeTimeStamp(b.data(), (int64_t(1) << 33) - 1, 1, &issues);
  EXPECT_EQ(b, (Bytes{0x1F, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(issues.errorCount, 0u);

  // 2^33 is reported once, logged as an error and written as 0.
  struct TLogger : TLoggingObject {
    int errors = 0;
  } logger;
  logger.OnLog = [&](const void*, TSeverity severity, std::string_view, std::span<const TFormatArg>) {
    if (severity == TSeverity::EVT_ERROR) ++logger.errors;
  };
  // The logger is attached only now, so the encodings above run with no log set and the count
  // below covers this one call.
  issues.log = &logger;
  EncodeTimeStamp(b.data(), int64_t(1) << 33, 2, &issues);
  // The field is still complete, with prefix and markers in place, so only the value is lost.
  EXPECT_EQ(b, (Bytes{0x21, 0x00, 0x01, 0x00, 0x01}));
  EXPECT_EQ(issues.errorCount, 1u);
  EXPECT_EQ(logger.errors, 1);

  // A negative time is treated differently from one that is too large: it throws instead of being
  // counted and replaced by 0.
  EXPECT_THROW(EncodeTimeStamp(b.data(), -1, 2, &issues), EOrvAssertion);
}

TEST(VobPackHeader, TemplateMuxRateAndAudioBound) {
  TMPEG2_program_pack pack;
  pack.SetScr(300.0 * 0x12345678);
  pack.SetAudioBound(3);
  Bytes out(38);
  // The flag chooses whether the 24-byte system header follows the 14-byte pack header. Both calls
  // write from the start of the same buffer, so the comparison below sees the result of the
  // second.
  EXPECT_EQ(pack.Write(out.data(), false), 14u);
  EXPECT_EQ(pack.Write(out.data(), true), 38u);
  // The mux rate bytes 01 89 C3 hold 25200 above two marker bits, and the rate bound 80 C4 E1
  // holds the same 25200 between its markers. The audio bound of 3 is shifted left by two and
  // appears as 0x0C. The system header length 0x12 is 18, its 24 bytes less the first six.
  const Bytes expected = {0x00, 0x00, 0x01, 0xBA, 0x45, 0x23, 0x46, 0xB3, 0xC4, 0x01, 0x01, 0x89, 0xC3, 0xF8,
                          0x00, 0x00, 0x01, 0xBB, 0x00, 0x12, 0x80, 0xC4, 0xE1, 0x0C, 0xE1, 0x7F,
                          0xB9, 0xE0, 0xE8, 0xB8, 0xC0, 0x20, 0xBD, 0xE0, 0x3A, 0xBF, 0xE0, 0x02};
  EXPECT_EQ(out, expected);
}

// The header is 9 fixed bytes plus 5 for a PTS, 5 for a DTS, 3 for the P-STD field and 3 for
// stuffing. The ninth byte counts what follows it, so the fullest case has 5 + 5 + 3 + 3 = 16, or
// 0x10, and is 25 bytes long.
TEST(VobPesHeader, SizesAndBytes) {
  struct TCase {
    uint8_t flags;
    bool pstd;
    bool stuffing;
    Bytes expected;
  };
  // The packet length 0x07EC is 2028 in each row, that is 2048 less the 14-byte pack header and
  // the 6 bytes up to and including the length. The writer thus assumes a full pack, and ClosePack
  // corrects the length when a padding packet follows. PTS 3600 splits into 28 * 128 + 16, which
  // gives the bytes 1C and 21.
  const TCase cases[] = {
      {0, false, false, {0x00, 0x00, 0x01, 0xE0, 0x07, 0xEC, 0x81, 0x00, 0x00}},
      {2, false, false, {0x00, 0x00, 0x01, 0xE0, 0x07, 0xEC, 0x81, 0x80, 0x05, 0x21, 0x00, 0x01, 0x1C, 0x21}},
      {3, false, false, {0x00, 0x00, 0x01, 0xE0, 0x07, 0xEC, 0x81, 0xC0, 0x0A, 0x31, 0x00, 0x01, 0x1C, 0x21,
                         0x11, 0x00, 0x01, 0x0E, 0x11}},
      {2, true, false, {0x00, 0x00, 0x01, 0xE0, 0x07, 0xEC, 0x81, 0x81, 0x08, 0x21, 0x00, 0x01, 0x1C, 0x21,
                        0x1E, 0x60, 0xE8}},
      {2, false, true, {0x00, 0x00, 0x01, 0xE0, 0x07, 0xEC, 0x81, 0x80, 0x08, 0x21, 0x00, 0x01, 0x1C, 0x21,
                        0xFF, 0xFF, 0xFF}},
      {3, true, true, {0x00, 0x00, 0x01, 0xE0, 0x07, 0xEC, 0x81, 0xC1, 0x10, 0x31, 0x00, 0x01, 0x1C, 0x21,
                       0x11, 0x00, 0x01, 0x0E, 0x11, 0x1E, 0x60, 0xE8, 0xFF, 0xFF, 0xFF}},
  };
  for (const TCase& c : cases) {
    TMPEG2_video_pack pes(STREAM_ID_VIDEO);
    pes.Reset();
    pes.flags1 = 0x81;
    pes.ptsDtsFlags = c.flags;
    pes.pts = 3600;
    pes.dts = 1800;
    if (c.pstd) pes.SetPstd(PSTD_VIDEO);
    pes.stuffing = c.stuffing;
    Bytes out(64);
    const uint32_t n = pes.Write(out.data(), nullptr);
    out.resize(n);
    // HeaderSize must agree with what Write produces, so that a caller can work out the payload
    // room before writing.
    EXPECT_EQ(n, TMPEG2_video_pack::HeaderSize(c.flags, c.pstd, c.stuffing));
    EXPECT_EQ(out, c.expected) << int(c.flags) << c.pstd << c.stuffing;
  }
  TMPEG2_video_pack forbidden;
  forbidden.ptsDtsFlags = 1;
  uint8_t sink[32];
  // Flag value 1 would mean a DTS without a PTS, which MPEG does not allow; Write answers with a
  // size of 0.
  EXPECT_EQ(forbidden.Write(sink, nullptr), 0u);
}

// A pack with a PTS-only PES header (header ends at byte 37) and `used` payload bytes of 0x11.
Bytes PackWithPayload(uint32_t unused) {
  // The 0xAA filler differs from the payload's 0x11 and the padding's 0xFF, so tail bytes that
  // ClosePack fails to write would show up.
  Bytes pack(VOB_PACK_SIZE, 0xAA);
  TMPEG2_program_pack header;
  uint32_t n = header.Write(pack.data(), false);
  TMPEG2_video_pack pes(STREAM_ID_PRIVATE_1);
  pes.flags1 = 0x81;
  pes.ptsDtsFlags = 2;
  pes.pts = 3600;
  // 14 bytes of pack header and 14 of PES header put the first payload byte at offset 28, the
  // number the checks on ClosePack build on.
  n += pes.Write(pack.data() + n, nullptr);
  std::fill(pack.begin() + n, pack.end() - unused, 0x11);
  return pack;
}

// Reads a big-endian 16-bit field; the caller keeps at + 1 inside the buffer.
uint16_t Be16(const Bytes& b, size_t at) { return uint16_t((b[at] << 8) | b[at + 1]); }

// A padding packet needs 6 bytes for its start code and length, so gaps of 1 to 5 bytes are closed
// by stuffing the PES header and gaps from 6 up by a padding packet. The cases 5 and 6 sit on
// either side of that limit.
TEST(VobPackClose, PaddingPacketOrHeaderStuffing) {
  struct TCase {
    uint32_t unused;
    bool padding;
  };
  for (const TCase c : {TCase{0, false}, TCase{1, false}, TCase{5, false}, TCase{6, true}, TCase{13, true},
                        TCase{14, true}, TCase{17, true}}) {
    Bytes pack = PackWithPayload(c.unused);
    ClosePack(pack.data(), c.unused);
    const uint32_t payload = VOB_PACK_SIZE - 28 - c.unused;
    if (c.unused == 0 || !c.padding) {
      // PES fills the pack; header data length grows by the stuffing.
      EXPECT_EQ(Be16(pack, 18), 2028) << c.unused;
      // Byte 22 is the header data length: 5 for the PTS plus the stuffing. The stuffing goes in
      // front of the payload, so the payload moves up by that amount and then ends at byte 2047.
      EXPECT_EQ(pack[22], 5 + c.unused) << c.unused;
      for (uint32_t i = 0; i < c.unused; ++i) EXPECT_EQ(pack[28 + i], 0xFF);
      EXPECT_EQ(pack[28 + c.unused], 0x11);
      EXPECT_EQ(pack[2047], 0x11);
    } else {
      // The PES packet is shortened to end where the padding packet begins. With 13 bytes left its
      // length is 2015, and the padding starts at byte 2035.
      EXPECT_EQ(Be16(pack, 18), 2028 - c.unused) << c.unused;
      const size_t pad = 28 + payload;
      EXPECT_EQ(pack[pad - 1], 0x11);
      EXPECT_EQ(Bytes(pack.begin() + pad, pack.begin() + pad + 4), (Bytes{0x00, 0x00, 0x01, 0xBE}));
      // The length leaves out the packet's own 6 header bytes, so a gap of exactly 6 gives a
      // padding packet of length 0.
      EXPECT_EQ(Be16(pack, pad + 4), c.unused - 6) << c.unused;
      for (size_t i = pad + 6; i < VOB_PACK_SIZE; ++i) EXPECT_EQ(pack[i], 0xFF);
    }
  }
  // Golden tails: 13, 14 and 17 bytes left.
  for (auto [unused, tail] : {std::pair<uint32_t, Bytes>{13, {0x00, 0x00, 0x01, 0xBE, 0x00, 0x07}},
                              std::pair<uint32_t, Bytes>{14, {0x00, 0x00, 0x01, 0xBE, 0x00, 0x08}},
                              std::pair<uint32_t, Bytes>{17, {0x00, 0x00, 0x01, 0xBE, 0x00, 0x0B}}}) {
    Bytes pack = PackWithPayload(unused);
    ClosePack(pack.data(), unused);
    EXPECT_EQ(Bytes(pack.end() - unused, pack.end() - unused + 6), tail);
  }
}

// Calls a libdvdread reader with its standard error captured; returns what it printed.
template <typename F>
std::string CaptureStderr(F&& call) {
  testsupport::TTempDir dir;
  const std::string path = (dir / "stderr.txt").string();
  // Text already buffered must go out before the switch, or it would land in the file and look
  // like output of the call.
  fflush(stderr);
  // The duplicate keeps the real standard error reachable, because dup2 closes descriptor 2 when
  // it replaces it.
  const int saved = dup(2);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(fd, 2);
  close(fd);
  call();
  // This flush has to come before descriptor 2 is restored, so that whatever the call left in the
  // buffer reaches the file.
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  return testsupport::ReadWholeFile(path);
}

// Gives the fields distinct values, so that a swapped or shifted one shows. The raw PCI and DSI
// bytes are compared first, then the written pack is parsed by libdvdread, which checks the
// offsets against an independent reader.
TEST(VobNavPack, EverySetterGoldenAndReadByLibdvdread) {
  TMPEG2_Nav_Pack nav(29.97);
  // The time code counts whole frames, so 29.97 is rounded up to 30.
  EXPECT_EQ(nav.TimeCodeRate(), 30u);
  nav.SetFrameRate(25);
  nav.Clear();
  nav.SetBlockNumber(0x01020304);
  nav.SetUserOperations(0x00000800);
  nav.SetVobuStart(0x11111111);
  nav.SetVobuEnd(0x22222222);
  nav.SetVobuSequenceEnd(0x33333333);
  // 1528 frames at 25 per second are 1 minute, 1 second and 3 frames. The last byte carries the
  // frame number in BCD with the rate in its top two bits, 01 for 25, hence 0x43. The frame rate
  // must therefore be set before this call.
  nav.SetElapsedTime(25 * 61 + 3);
  // The 4 does not reach the pack: the status is expected to read back as plain 1.
  nav.SetHighlightStatus(1 | 4);
  nav.SetHighlightTimes(0x44444444, 0xFFFFFFFF, 0xFFFFFFFE);
  nav.SetButtonGroups(1, 0, 0, 0);
  nav.SetButtonCounts(0, 2, 2, 0, 0);
  std::array<uint8_t, 24> colours;
  for (int i = 0; i < 24; ++i) colours[i] = uint8_t(0xA0 + i);
  nav.SetColourTable(colours);
  TNavButton b0{1, 100, 300, 50, 120, true, 2, 2, 1, 2, {0x30, 0x02, 0, 0, 0, 1, 0, 0}};
  // 0x3FF is the largest 10-bit coordinate. Filling all four shows that none spills into the
  // button colour, the auto action flag or the unused bits between the fields.
  TNavButton b1{2, 0x3FF, 0x3FF, 0x3FF, 0x3FF, false, 1, 1, 1, 1, {0x20, 0x04, 0, 0, 0, 0, 0, 3}};
  nav.SetButton(0, b0);
  nav.SetButton(1, b1);
  nav.SetPackScr(0x55555555);
  nav.SetVobuEndAddress(0x66);
  nav.SetReferenceEnds(7, 8, 9);
  nav.SetVobAndCell(0x0102, 3);
  nav.SetVobVideoTimes(0x77777777, 0x88888888);
  std::array<uint32_t, 42> sri;
  // Numbering the entries from 1 below the top bit makes each one unique, so an entry in the wrong
  // place can be recognised by its value.
  for (uint32_t i = 0; i < 42; ++i) sri[i] = 0x80000000 | (i + 1);
  nav.SetSearchInformation(sri);
  for (uint32_t i = 0; i < 8; ++i) nav.SetAudioSync(i, uint16_t(0x100 + i));
  for (uint32_t i = 0; i < 32; ++i) nav.SetSubPictureSync(i, 0x80000000 | (i + 1));

  const auto& pci = nav.Pci();
  const auto& dsi = nav.Dsi();
  auto span = [](const auto& a, size_t at, size_t n) { return Bytes(a.begin() + at, a.begin() + at + n); };
  EXPECT_EQ(span(pci, 0, 4), (Bytes{1, 2, 3, 4}));
  // One SetBlockNumber call fills both packets, and SetElapsedTime does the same further down, so
  // the two copies cannot drift apart.
  EXPECT_EQ(span(dsi, 4, 4), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(span(pci, 8, 16), (Bytes{0, 0, 8, 0, 0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x22, 0x22, 0x33, 0x33, 0x33, 0x33}));
  EXPECT_EQ(span(pci, 24, 4), (Bytes{0x00, 0x01, 0x01, 0x43}));
  EXPECT_EQ(span(dsi, 28, 4), (Bytes{0x00, 0x01, 0x01, 0x43}));
  EXPECT_EQ(span(pci, 96, 20), (Bytes{0x00, 0x01, 0x44, 0x44, 0x44, 0x44, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                      0xFE, 0x10, 0x00, 0x00, 0x02, 0x02, 0x00}));
  EXPECT_EQ(span(pci, 116, 2), (Bytes{0, 0}));
  EXPECT_EQ(span(pci, 118, 24), Bytes(colours.begin(), colours.end()));
  // Two bits of colour number and a 10-bit start, then two unused bits and a 10-bit end, pack 1,
  // 100 and 300 into 46 41 2C. The vertical pair has the same layout, with the auto action flag in
  // place of the colour. A button takes 18 bytes, so the next one begins at 160.
  EXPECT_EQ(span(pci, 142, 18), (Bytes{0x46, 0x41, 0x2C, 0x43, 0x20, 0x78, 2, 2, 1, 2, 0x30, 0x02, 0, 0, 0, 1, 0, 0}));
  EXPECT_EQ(span(pci, 160, 10), (Bytes{0xBF, 0xF3, 0xFF, 0x3F, 0xF3, 0xFF, 1, 1, 1, 1}));
  EXPECT_EQ(span(dsi, 0, 4), (Bytes{0x55, 0x55, 0x55, 0x55}));
  EXPECT_EQ(span(dsi, 8, 20), (Bytes{0, 0, 0, 0x66, 0, 0, 0, 7, 0, 0, 0, 8, 0, 0, 0, 9, 0x01, 0x02, 0x00, 0x03}));
  EXPECT_EQ(span(dsi, 44, 8), (Bytes{0x77, 0x77, 0x77, 0x77, 0x88, 0x88, 0x88, 0x88}));
  EXPECT_EQ(span(dsi, 234, 4), (Bytes{0x80, 0, 0, 1}));
  // The 42 search entries of 4 bytes start at 234, so the last is at 234 + 41 * 4 = 398 and the
  // audio sync words follow at 402.
  EXPECT_EQ(span(dsi, 398, 4), (Bytes{0x80, 0, 0, 42}));
  EXPECT_EQ(span(dsi, 402, 4), (Bytes{0x01, 0x00, 0x01, 0x01}));
  EXPECT_EQ(span(dsi, 418, 4), (Bytes{0x80, 0, 0, 1}));
  EXPECT_EQ(span(dsi, 542, 4), (Bytes{0x80, 0, 0, 32}));

  // The whole pack as a player's reader sees it.
  Bytes pack(VOB_PACK_SIZE);
  TMPEG2_program_pack header;
  const uint32_t n = header.Write(pack.data(), true);
  nav.Write(pack.data() + n);
  // The system header is required here, since it brings the PCI packet to byte 38. Its length
  // 0x3D4 is 980, and 38 + 6 + 980 = 1024 is where the DSI packet starts; that one has 1018 bytes
  // and ends at 2048.
  EXPECT_EQ(Bytes(pack.begin() + 38, pack.begin() + 45), (Bytes{0, 0, 1, 0xBF, 0x03, 0xD4, 0x00}));
  EXPECT_EQ(Bytes(pack.begin() + 1024, pack.begin() + 1031), (Bytes{0, 0, 1, 0xBF, 0x03, 0xFA, 0x01}));

  pci_t p;
  dsi_t d;
  const std::string printed = CaptureStderr([&] {
    navRead_PCI(&p, pack.data() + NV_PCK::Pci);
    navRead_DSI(&d, pack.data() + NV_PCK::Dsi);
  });
  // libdvdread reports fields it finds inconsistent on standard error, so silence is part of the
  // expected result.
  EXPECT_EQ(printed, "");
  EXPECT_EQ(p.pci_gi.nv_pck_lbn, 0x01020304u);
  EXPECT_EQ(p.pci_gi.vobu_uop_ctl.title_or_time_play, 0u);
  EXPECT_EQ(p.pci_gi.vobu_s_ptm, 0x11111111u);
  EXPECT_EQ(p.pci_gi.vobu_e_ptm, 0x22222222u);
  EXPECT_EQ(p.pci_gi.vobu_se_e_ptm, 0x33333333u);
  EXPECT_EQ(p.pci_gi.e_eltm.hour, 0x00);
  EXPECT_EQ(p.pci_gi.e_eltm.minute, 0x01);
  EXPECT_EQ(p.pci_gi.e_eltm.second, 0x01);
  EXPECT_EQ(p.pci_gi.e_eltm.frame_u, 0x43);
  EXPECT_EQ(p.hli.hl_gi.hli_ss, 1);
  EXPECT_EQ(p.hli.hl_gi.hli_s_ptm, 0x44444444u);
  EXPECT_EQ(p.hli.hl_gi.hli_e_ptm, 0xFFFFFFFFu);
  EXPECT_EQ(p.hli.hl_gi.btn_se_e_ptm, 0xFFFFFFFEu);
  EXPECT_EQ(p.hli.hl_gi.btngr_ns, 1u);
  EXPECT_EQ(p.hli.hl_gi.btn_ns, 2);
  EXPECT_EQ(p.hli.hl_gi.nsl_btn_ns, 2);
  EXPECT_EQ(p.hli.btn_colit.btn_coli[0][0], 0xA0A1A2A3u);
  EXPECT_EQ(p.hli.btn_colit.btn_coli[2][1], 0xB4B5B6B7u);
  const btni_t& r0 = p.hli.btnit[0];
  EXPECT_EQ(r0.btn_coln, 1u);
  EXPECT_EQ(r0.x_start, 100u);
  EXPECT_EQ(r0.x_end, 300u);
  EXPECT_EQ(r0.auto_action_mode, 1u);
  EXPECT_EQ(r0.y_start, 50u);
  EXPECT_EQ(r0.y_end, 120u);
  EXPECT_EQ(r0.up, 2u);
  EXPECT_EQ(r0.down, 2u);
  EXPECT_EQ(r0.left, 1u);
  EXPECT_EQ(r0.right, 2u);
  EXPECT_EQ(Bytes(r0.cmd.bytes, r0.cmd.bytes + 8), (Bytes{0x30, 0x02, 0, 0, 0, 1, 0, 0}));
  EXPECT_EQ(p.hli.btnit[1].x_start, 0x3FFu);
  EXPECT_EQ(p.hli.btnit[1].y_end, 0x3FFu);
  EXPECT_EQ(d.dsi_gi.nv_pck_scr, 0x55555555u);
  EXPECT_EQ(d.dsi_gi.nv_pck_lbn, 0x01020304u);
  EXPECT_EQ(d.dsi_gi.vobu_ea, 0x66u);
  EXPECT_EQ(d.dsi_gi.vobu_1stref_ea, 7u);
  EXPECT_EQ(d.dsi_gi.vobu_2ndref_ea, 8u);
  EXPECT_EQ(d.dsi_gi.vobu_3rdref_ea, 9u);
  EXPECT_EQ(d.dsi_gi.vobu_vob_idn, 0x0102);
  EXPECT_EQ(d.dsi_gi.vobu_c_idn, 3);
  EXPECT_EQ(d.dsi_gi.c_eltm.frame_u, 0x43);
  EXPECT_EQ(d.sml_pbi.vob_v_s_s_ptm, 0x77777777u);
  EXPECT_EQ(d.sml_pbi.vob_v_e_e_ptm, 0x88888888u);
  // The 42 entries split into next video, 19 forward, next VOBU, previous VOBU, 19 backward and
  // previous video. The first and last of each run are enough to show a shift: fwda[18] is entry
  // 20, or 0x14, and bwda[18] is entry 41, or 0x29.
  EXPECT_EQ(d.vobu_sri.next_video, 0x80000001u);
  EXPECT_EQ(d.vobu_sri.fwda[0], 0x80000002u);
  EXPECT_EQ(d.vobu_sri.fwda[18], 0x80000014u);
  EXPECT_EQ(d.vobu_sri.next_vobu, 0x80000015u);
  EXPECT_EQ(d.vobu_sri.prev_vobu, 0x80000016u);
  EXPECT_EQ(d.vobu_sri.bwda[0], 0x80000017u);
  EXPECT_EQ(d.vobu_sri.bwda[18], 0x80000029u);
  EXPECT_EQ(d.vobu_sri.prev_video, 0x8000002Au);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(d.synci.a_synca[i], 0x100 + i);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(d.synci.sp_synca[i], 0x80000000u | uint32_t(i + 1));
}

}  // namespace
