// Media identification against the emulated writer, one configured medium per profile.

#include "EmuTestSupport.h"

#include "engine/drive/U_MediaIdentifier.h"

#include <gtest/gtest.h>

using enginetest::MakeDrive;
using enginetest::ParseConfig;
using enginetest::TWriterTransport;

namespace {

// Holds copies of the results, so they outlive the device and the identifier, which are both local
// to IdentifyWith.
struct TIdentified {
  bool identified;
  std::string identifier, description, speeds;
  std::array<uint8_t, 20> fingerprint;
};

// Runs one identification from a settings line. The profile handed to Identify is read back from
// the emulated writer's own configuration, so one string chooses both the medium in the drive and
// the profile it is identified as.
TIdentified IdentifyWith(const std::string& settings) {
  auto drive = MakeDrive("/dev/sr0", 0, 0, 1, ParseConfig(settings));
  TDrvDevice device(nullptr, drive.node, std::make_unique<TWriterTransport>(drive.writer), false);
  // EXPECT and not ASSERT: a fatal gtest assertion returns without a value, which does not compile
  // in a function that returns a struct.
  EXPECT_TRUE(device.Identify());
  TMediaIdentifier media(&device);
  media.Identify(drive.writer->Config().profile);
  return {media.Identified(), media.Identifier(), media.Description(), media.SpeedText(), media.Fingerprint()};
}

}  // namespace

// Three ways to an identifier. Profiles 11, 13 and 14 give the maker text as it is; 1A, 1B and 2B
// join maker, media type and a two-digit revision; 09 and 0A look up the lead-in start. In the
// three lead-in rows the last digit of the frame becomes the number behind the name: 01 gives -1,
// 45 gives -5, 23 gives -3. Speeds are divided by the rate of the media family, so 3324 on a DVD
// is 3324 / 1385 = 2.4x, while 7056 on a CD is 40x.
TEST(MediaIdentifier, EachProfileWithItsMakerAndSpeeds) {
  struct TCase {
    const char* settings;
    const char* identifier;
    const char* description;
    const char* speeds;
  } cases[] = {
      {"profile=11;maker=CMC MAG. AE1;speeds=22160 16620 11080 5540", "CMC MAG. AE1", "CMC MAG. AE1", "16x, 12x, 8x, 4x"},
      {"profile=13;maker=RITEKW04;speeds=5540 2770", "RITEKW04", "RITEKW04", "4x, 2x"},
      {"profile=14;maker=MCC 01RW11n9;speeds=8310 5540", "MCC 01RW11n9", "MCC 01RW11n9", "6x, 4x"},
      {"profile=11;maker=TYG03TYG03TYG03XYZ;speeds=2770", "TYG03TYG03TYG03XYZ", "TYG03TYG03TYG03XYZ", "2x"},
      {"profile=1B;maker=YUDEN000;media_type=T02;media_revision=0;speeds=22160 11080", "YUDEN000-T02-00",
       "YUDEN000-T02-00", "16x, 8x"},
      {"profile=1A;maker=RICOHJPN;media_type=W11;media_revision=1;speeds=11080 3324", "RICOHJPN-W11-01", "RICOHJPN-W11-01",
       "8x, 2.4x"},
      {"profile=2B;maker=MKM;media_type=003;media_revision=0;speeds=11080 3324 2770", "MKM-003-00", "MKM-003-00",
       "8x, 2.4x, 2x"},
      {"profile=09;leadin=97:24:01;speeds=8467 7056 4234", "Tayo Yunden-1", "Taiyo Yuden Company Limited, 1-Cyanine (Blue/Green)",
       "48x, 40x, 24x"},
      {"profile=09;leadin=97:46:45;speeds=7056", "Fuji Photo-5", "FUJI Photo Film Co., Ltd., 5-Phthalocyanine (Gold)", "40x"},
      {"profile=0A;leadin=97:34:23;speeds=1764", "Mitsubishi-3", "Mitsubishi Chemical Corporation, 3-Cyanine (Green)", "10x"},
  };
  // The checks do not stop at a failure, so the settings are streamed into each message to tell
  // which row it came from.
  for (const auto& c : cases) {
    const auto result = IdentifyWith(c.settings);
    EXPECT_TRUE(result.identified) << c.settings;
    EXPECT_EQ(result.identifier, c.identifier) << c.settings;
    EXPECT_EQ(result.description, c.description) << c.settings;
    EXPECT_EQ(result.speeds, c.speeds) << c.settings;
    // Shows only that the fingerprint was filled in; its value is not pinned here.
    EXPECT_NE(result.fingerprint, (std::array<uint8_t, 20>{})) << c.settings;
  }
}

TEST(MediaIdentifier, FallbacksAndUnknownMedia) {
  // Blank id fields in format 00h: the ADIP information of format 11h names the maker.
  EXPECT_EQ(IdentifyWith("profile=1B;id_in_adip_only=1;maker=MCC;media_type=004;media_revision=0").identifier, "MCC-004-00");
  // A lead-in start that is in no row, and one made of the unused key 0:0:0.
  for (const char* leadIn : {"97:59:10", "0:0:3"}) {
    // The std::string is needed because two character pointers cannot be joined with +.
    const auto result = IdentifyWith(std::string("profile=09;leadin=") + leadIn);
    EXPECT_FALSE(result.identified) << leadIn;
    EXPECT_EQ(result.identifier, "") << leadIn;
  }
  // A written CD-R is not identified by its lead-in.
  EXPECT_FALSE(IdentifyWith("profile=09;blank=0;leadin=97:24:01").identified);
  // Key 0:0:0 must find nothing. If it matched a row, the lead-in 0:0:3 above would be reported as
  // that row's maker.
  EXPECT_EQ(FindAtipManufacturer(0, 0, 0), nullptr);
  // Fatal on null, because the next line reads through the pointer.
  ASSERT_NE(FindAtipManufacturer(97, 22, 55), nullptr);  // a second key
  EXPECT_STREQ(FindAtipManufacturer(97, 22, 55)->shortName, "HKDT");
  EXPECT_EQ(AtipManufacturers().size(), 69u);
}

// The tables sit on the limits between steps. For DVD one unit decides: 2390 is still 1.5x and
// 2391 is 2x, 59487 is 40x and 59488 is 48x. For CD, 88 is half of 176 and gives 0, while 89 gives
// 1. For BD, 6744 is just over 1.5 x 4495 = 6742.5 and gives 2.
TEST(MediaIdentifier, SpeedFactorRules) {
  const std::pair<uint32_t, double> dvd[] = {{1022, 0.5}, {1385, 1}, {2390, 1.5}, {2391, 2}, {3324, 2.4}, {5540, 4},
                                             {11080, 8},  {16620, 12}, {22160, 16}, {59487, 40}, {59488, 48}};
  for (auto [speed, ratio] : dvd) EXPECT_DOUBLE_EQ(DvdSpeedRatio(speed), ratio) << speed;
  const std::pair<uint32_t, double> cd[] = {{176, 1}, {87, 0}, {88, 0}, {89, 1}, {7056, 40}, {8467, 48}};
  for (auto [speed, ratio] : cd) EXPECT_DOUBLE_EQ(CdSpeedRatio(speed), ratio) << speed;
  const std::pair<uint32_t, double> bd[] = {{4495, 1}, {6744, 2}, {17980, 4}, {35960, 8}, {53940, 12}};
  for (auto [speed, ratio] : bd) EXPECT_DOUBLE_EQ(BdSpeedRatio(speed), ratio) << speed;
}

// The medium lists three speeds and the caller has room for two, so the result is the number
// stored, not the number listed, and 2770 (2x) is left out.
TEST(MediaIdentifier, GetSpeedsFillsWhileRoomRemains) {
  auto drive = MakeDrive("/dev/sr0", 0, 0, 1, ParseConfig("profile=11;speeds=11080 5540 2770"));
  TDrvDevice device(nullptr, drive.node, std::make_unique<TWriterTransport>(drive.writer), false);
  ASSERT_TRUE(device.Identify());
  TMediaIdentifier media(&device);
  // The same value as profile=11 in the settings, which is read as hexadecimal.
  media.Identify(0x11);
  float factors[2] = {};
  EXPECT_EQ(media.GetSpeeds(factors, 2), 2);
  EXPECT_FLOAT_EQ(factors[0], 8.0f);
  EXPECT_FLOAT_EQ(factors[1], 4.0f);
  EXPECT_TRUE(media.SpeedsListed());
  EXPECT_EQ(media.Family(), 3);
}

TEST(DeviceSupportIdentifier, WriterMediaList) {
  auto drive = MakeDrive("/dev/sr0", 0, 0, 1);
  TDrvDevice device(nullptr, drive.node, std::make_unique<TWriterTransport>(drive.writer), false);
  ASSERT_TRUE(device.Identify());
  TDeviceSupportIdentifier support(&device);
  EXPECT_TRUE(support.IsDvdWriter());
  EXPECT_EQ(support.MediaListText(), "DVD-R, DVD-RW Seq., DVD-RW RO, DVD+R, DVD+RW, CD-R, CD-RW, DL DVD+R");
  EXPECT_TRUE(support.CanRead(TDeviceSupportIdentifier::DVD_RAM));
  // DVD-RAM can be read but not written, which is why it is absent from the list text above.
  EXPECT_FALSE(support.CanWrite(TDeviceSupportIdentifier::DVD_RAM));
  // The profile list is asked for the profile-list feature alone.
  bool asked = false;
  // No break, so the last command with opcode 46h decides the result. A 2 in byte 1 asks the drive
  // for a single feature instead of all of them.
  for (const auto& command : drive.writer->Commands())
    if (command.Opcode() == 0x46) asked = command.cdb[1] == 2;
  EXPECT_TRUE(asked);
}
