/*
 * Checks the lookup tables and small conversions that other engine code builds on, with no drive
 * or emulation involved. The sense table is tested first as data, for its row count, duplicates
 * and message length, and then through its lookup with the fallback from a full code to its key.
 * The big-endian helpers and the bounded reply reader come next, since drive replies are decoded
 * with them. The rest covers device texts, speed factors, size texts and time conversion. The
 * tests share no state and can run in any order.
 */
#include "Common/U_SenseCodes.h"
#include "engine/drive/U_Devices.h"
#include "engine/frame/Various_utils.h"

#include <gtest/gtest.h>

#include <set>
#include <tuple>

TEST(SenseTable, HasItsRowsOnceEachAndAKeyRowPerKey) {
  const auto rows = SenseMessages();
  ASSERT_EQ(rows.size(), 299u);
  std::set<std::tuple<int, int, int>> seen;
  for (const auto& row : rows) {
    // insert reports false when the triple is already there, so a repeated key/asc/ascq is named
    // in the message.
    EXPECT_TRUE(seen.insert({row.key, row.asc, row.ascq}).second)
        << "duplicate " << int(row.key) << "/" << int(row.asc) << "/" << int(row.ascq);
    EXPECT_LE(std::string(row.message).size(), 100u);
  }
  const char* keyRows[] = {"No sense information.", "Recovered error", "Not ready", "Medium error", "Hardware error",
                           "Illegal request", "Unit attention", "Data protect", "Blank check", "Vendor specific condition",
                           "Copy aborted", "Aborted command", "Obsolete Sense Key", "Volume overflow", "Miscompare",
                           "Reserved sense"};
  // The rows with asc and ascq 0 are what a lookup falls back to, so each of the 16 keys needs
  // one.
  for (int key = 0; key < 16; ++key) EXPECT_EQ(SenseMessage(uint8_t(key), 0, 0), keyRows[key]) << key;
}

// A lookup tries the full triple, then the row of the key alone, and gives an empty text for a key
// above 0Fh. So 02/04/09, which has no row, gives the text of 02/00/00. Messages are compared
// letter for letter, so changing one in the table means changing it here.
TEST(SenseTable, Lookups) {
  struct TCase {
    uint8_t key, asc, ascq;
    const char* message;
  } cases[] = {
      {0x00, 0x80, 0x00, "Tavrel: Sending command to unknown device"},
      {0x00, 0x80, 0x01, "Tavrel: Sending command to removed device"},
      {0x00, 0x80, 0x08, "Tavrel VXD: Can't set Srb Buffer"},
      {0x02, 0x04, 0x04, "NOT READY, format in progress"},
      {0x02, 0x04, 0x08, "NOT READY, Long write in progress"},
      {0x02, 0x3A, 0x00, "NOT READY, no Media inserted"},
      {0x02, 0x3A, 0x02, "NOT READY, CD Tray open"},
      {0x04, 0x3E, 0x02, "HW error, Timeout on logical unit"},
      {0x05, 0x24, 0x00, "Illegal request, Invalid field in CDB"},
      {0x06, 0x28, 0x00, "Unit attention, Not ready to ready change, medium may havbe changed"},
      {0x09, 0x01, 0x00, "Device removed"},
      {0x09, 0x80, 0x06, "Track number over 99"},
      {0x09, 0x80, 0x0A, "Over transfert data"},
      {0x02, 0x04, 0x09, "Not ready"},        // no row: falls back to the key's row
      {0x05, 0x99, 0x99, "Illegal request"},  // likewise
      {0x10, 0x00, 0x00, ""},                 // beyond the keys
      {0x10, 0x01, 0x00, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SenseMessage(c.key, c.asc, c.ascq), c.message) << int(c.key) << "/" << int(c.asc);
}

// The highest byte is stored first. The three widths write to the same buffer one after another,
// and each is read back before the next overwrites it.
TEST(BigEndian, StoresAndLoads) {
  uint8_t bytes[4] = {};
  PutBigEndian32(bytes, 0x12345678);
  EXPECT_EQ(bytes[0], 0x12);
  EXPECT_EQ(bytes[3], 0x78);
  EXPECT_EQ(GetBigEndian32(bytes), 0x12345678u);
  PutBigEndian24(bytes, 0xABCDEF);
  EXPECT_EQ(GetBigEndian24(bytes), 0xABCDEFu);
  PutBigEndian16(bytes, 0xBEEF);
  EXPECT_EQ(bytes[0], 0xBE);
  EXPECT_EQ(GetBigEndian16(bytes), 0xBEEF);
}

// A number that is not wholly inside the transferred bytes reads as 0, never as a partial value:
// U24(2) ends on byte 4, the last one moved, and works, while U32(2) needs byte 5. Ranges are cut
// short instead, so Bytes(3, 100) returns bytes 3 and 4.
TEST(BigEndian, ReplyReaderStopsAtTheBytesTransferred) {
  const uint8_t reply[] = {0x00, 0x10, 0xAA, 0xBB, 0xCC, 'A', 'B', 0x01, 'C'};
  const TReplyReader r(reply, 5);  // the drive moved 5 of the 9 bytes
  EXPECT_EQ(r.U16(0), 0x0010);
  EXPECT_EQ(r.U24(2), 0xAABBCCu);
  EXPECT_EQ(r.U32(2), 0u);  // would reach byte 5
  EXPECT_FALSE(r.Has(4, 2));
  EXPECT_EQ(r.Byte(5), 0);
  EXPECT_EQ(r.Bytes(3, 100).size(), 2u);
  EXPECT_TRUE(r.Bytes(9, 1).empty());
  const TReplyReader all(reply, sizeof reply);
  EXPECT_EQ(all.Text(5, 4), "ABC");  // control characters dropped
  // Starts on the control character and runs past the end: the first is dropped, the length is
  // cut, and one letter is left.
  EXPECT_EQ(all.Text(7, 100), "C");
}

// Both ends of the table are covered: 0 and the first number past the last name give UNKNOWN.
TEST(DeviceTexts, BusTypeName) {
  const std::pair<int, const char*> cases[] = {{0, "UNKNOWN"}, {1, "SCSI"}, {2, "ATAPI"}, {3, "ATA"},   {4, "1394"},
                                               {5, "SSA"},     {6, "FIBRE"}, {7, "USB"},  {8, "RAID"}, {9, "UNKNOWN"}};
  for (auto [bus, name] : cases) EXPECT_EQ(BusTypeName(uint8_t(bus)), name) << bus;
}

// Drives report slightly different rates for one factor, so 1411, 1385 and 1350 all count as 8x. A
// speed that fits no factor gives 0 and not the nearest one, as 900 shows.
TEST(DeviceTexts, CdSpeedFactor) {
  const std::pair<uint32_t, int> cases[] = {
      {176, 1},    {353, 2},   {706, 4},   {1411, 8},  {1764, 10}, {2117, 12}, {2822, 16}, {4234, 24},
      {7056, 40},  {8467, 48}, {1385, 8},  // 8 x 173.125
      {1350, 8},                           // 8 x 168.75
      {65535, 0},  {0, 0},     {900, 0},   {1000, 6},  // 6 x 166.2
  };
  for (auto [speed, factor] : cases) EXPECT_EQ(CdSpeedFactor(speed), factor) << speed;
}

// From one megabyte (1048576 bytes) up, the value is rounded to a whole number: 1572864 is 1.5 and
// becomes 2. Below that, two decimals are kept without trailing zeros: 512000 gives 0.49 and
// 104858 gives 0.1.
TEST(EngineHelpers, MegabyteText) {
  const std::pair<uint64_t, const char*> cases[] = {
      {4700000000ull, "4482 Mb."}, {512000, "0.49 Mb."}, {1048576, "1 Mb."}, {1572864, "2 Mb."}, {0, "0 Mb."},
      {104858, "0.1 Mb."},
  };
  for (auto [bytes, text] : cases) EXPECT_EQ(MegabyteText(bytes), text) << bytes;
}

TEST(EngineHelpers, InRangeAndTimeZone) {
  // The lower bound belongs to the range, the upper one does not.
  EXPECT_TRUE(InRange(5, 5, 6));
  EXPECT_FALSE(InRange(6, 5, 6));
  EXPECT_FALSE(InRange(4, 5, 6));
  // Zero is passed through unshifted in both directions, unlike other times.
  EXPECT_EQ(LocalToUtc(0), 0);
  EXPECT_EQ(UtcToLocal(0), 0);
  EXPECT_DOUBLE_EQ(UtcToLocal(LocalToUtc(45000.5)), 45000.5);
  // Times are in days and the bias in minutes, hence the division by 1440. A bias of 60 makes UTC
  // one hour, or 1/24 day, later than local time.
  EXPECT_DOUBLE_EQ(LocalToUtc(45000.5) - 45000.5, TimeZoneBiasMinutes() / 1440.0);
}
