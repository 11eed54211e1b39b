// The emulated writer's own replies: what the engine's identification and media code read from it.

#include "EmuTestSupport.h"

#include "engine/U_ScsiCommands.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using emuwriter::TConfig;
using emuwriter::TEmulatedWriter;
using enginetest::ParseConfig;

namespace {

struct TReply {
  TScsiResult result;
  std::vector<uint8_t> data;
  TReplyReader Reader() const { return TReplyReader(data.data(), result.transferred); }
};

TReply Ask(TEmulatedWriter& writer, const scsi::TCdb& cdb, uint32_t length = 4096) {
  TReply reply;
  reply.data.assign(length, 0xEE);
  reply.result = writer.Execute({cdb.Bytes(), length ? TDataDirection::In : TDataDirection::None, reply.data, 1000});
  return reply;
}

}  // namespace

TEST(EmulatedWriterConfig, ParsesSettingsAndRejectsBadOnes) {
  const auto config = ParseConfig(
      "# a drive\nvendor = PIONEER \nproduct=DVD-RW  DVR-112D\nprofile = 1B\nblank=0\ncapacity=1000\n"
      "speeds = 2770 11080 5540\nfault = 2A skip=3 count=2 sense=03/0C/00\nfault=00 delay=50");
  EXPECT_EQ(config.vendor, "PIONEER");
  EXPECT_EQ(config.profile, 0x1B);
  EXPECT_FALSE(config.blank);
  EXPECT_EQ(config.writeSpeeds, (std::vector<uint16_t>{11080, 5540, 2770}));
  ASSERT_EQ(config.faults.size(), 2u);
  EXPECT_EQ(config.faults[0].opcode, 0x2A);
  EXPECT_EQ(config.faults[0].skip, 3u);
  EXPECT_EQ(config.faults[0].sense, (TSenseData{0x03, 0x0C, 0x00}));
  EXPECT_EQ(config.faults[1].delayMs, 50u);

  const char* bad[] = {"colour=blue", "capacity=-1", "profile=XYZ", "fault=12", "fault=12 sense=5/24", "fault=zz sense=05/24/00",
                       "speeds=0", "tray=ajar", "novalue"};
  for (const char* text : bad) {
    std::string error;
    EXPECT_FALSE(TConfig::Parse(text, error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
}

TEST(EmulatedWriter, InquiryAcceptsBothLengthsAndIgnoresTheLun) {
  TEmulatedWriter writer;
  for (uint8_t length : {6, 12}) {
    const auto reply = Ask(writer, scsi::Inquiry(36, length, 3));
    ASSERT_TRUE(reply.result.Good());
    EXPECT_EQ(reply.result.transferred, 36u);
    EXPECT_EQ(reply.Reader().Byte(0), 0x05);
    EXPECT_EQ(reply.Reader().Text(8, 8), "MOVRANA ");
  }
}

TEST(EmulatedWriter, ProfilesAndCurrentProfile) {
  TEmulatedWriter writer(ParseConfig("profile=13"));
  const auto all = Ask(writer, scsi::GetConfiguration(0, 0, 4096));
  ASSERT_TRUE(all.result.Good());
  const TReplyReader r = all.Reader();
  EXPECT_EQ(r.U32(0) + 4, all.result.transferred);
  EXPECT_EQ(r.U16(6), 0x13);
  ASSERT_EQ(r.U16(8), 0x0000);  // the profile list comes first
  const uint8_t length = r.Byte(11);
  std::vector<uint16_t> profiles;
  std::vector<uint16_t> current;
  for (size_t at = 12; at < 12u + length; at += 4) {
    profiles.push_back(r.U16(at));
    if (r.Bit(at + 2, 0)) current.push_back(r.U16(at));
  }
  EXPECT_EQ(profiles, (std::vector<uint16_t>{0x2B, 0x1B, 0x1A, 0x14, 0x13, 0x11}));
  EXPECT_EQ(current, (std::vector<uint16_t>{0x13}));

  // RT 2: only the asked feature; a short allocation still reports the whole length.
  const auto one = Ask(writer, scsi::GetConfiguration(2, 0x0001, 4096));
  EXPECT_EQ(one.Reader().U16(8), 0x0001);
  EXPECT_EQ(one.result.transferred, 8u + 4u + 8u);
  const auto cut = Ask(writer, scsi::GetConfiguration(0, 0, 16));
  EXPECT_EQ(cut.result.transferred, 16u);
  EXPECT_EQ(cut.Reader().U32(0), r.U32(0));

  TEmulatedWriter empty(ParseConfig("profile=0"));
  EXPECT_EQ(Ask(empty, scsi::GetConfiguration(0, 0, 4096)).Reader().U16(6), 0);
}

TEST(EmulatedWriter, ModePagesAndWriterBit) {
  TEmulatedWriter writer;
  const auto all = Ask(writer, scsi::ModeSense10(0x3F, 0, 1024, 0));
  ASSERT_TRUE(all.result.Good());
  const TReplyReader r = all.Reader();
  EXPECT_EQ(r.U16(0) + 2u, all.result.transferred);
  std::vector<uint8_t> pages;
  for (size_t at = 8; r.Has(at, 2); at += r.Byte(at + 1) + 2u) pages.push_back(r.Byte(at));
  EXPECT_EQ(pages, (std::vector<uint8_t>{0x01, 0x05, 0x2A}));

  TEmulatedWriter reader(ParseConfig("dvd_r_write=0"));
  const auto page = Ask(reader, scsi::ModeSense10(0x2A, 0, 240, 0));
  EXPECT_FALSE(page.Reader().Bit(8 + 3, 4));
  EXPECT_TRUE(Ask(writer, scsi::ModeSense10(0x2A, 0, 240, 0)).Reader().Bit(8 + 3, 4));
  EXPECT_EQ(Ask(writer, scsi::ModeSense10(0x0E, 0, 240, 0)).result.Sense(), (TSenseData{0x05, 0x24, 0x00}));
}

TEST(EmulatedWriter, SpeedsPerformanceAndStreaming) {
  TEmulatedWriter writer(ParseConfig("speeds=5540 2770"));
  const auto perf = Ask(writer, scsi::GetPerformance(0, 0, 10, 0x03));
  const TReplyReader r = perf.Reader();
  EXPECT_EQ(r.U32(0), 4u + 32u);
  EXPECT_EQ(r.U32(20), 5540u);
  EXPECT_EQ(r.U32(36), 2770u);
  EXPECT_EQ(Ask(writer, scsi::GetPerformance(0, 0, 1, 0x03)).result.transferred, 24u);

  std::vector<uint8_t> descriptor(28, 0);
  PutBigEndian32(&descriptor[20], 2770);
  PutBigEndian32(&descriptor[24], 1000);
  const auto cdb = scsi::SetStreaming(28);
  EXPECT_TRUE(writer.Execute({cdb.Bytes(), TDataDirection::Out, descriptor, 1000}).Good());
  EXPECT_EQ(writer.CurrentWriteSpeed(), 2770);
  EXPECT_TRUE(Ask(writer, scsi::SetCdSpeed(0xFFFF, 0xFFFF), 0).result.Good());
  EXPECT_EQ(writer.CurrentWriteSpeed(), 5540);
}

TEST(EmulatedWriter, TrayMediumAndReads) {
  testsupport::TTempDir temp;
  const auto image = temp / "disc.img";
  TEmulatedWriter writer(ParseConfig("blank=0;capacity=4096;image=" + image.string()));
  std::vector<uint8_t> sector(2048, 0xA5);
  ASSERT_TRUE(writer.WriteSectors(10, 1, sector.data()));
  const auto read = Ask(writer, scsi::Read10(10, 1), 2048);
  ASSERT_TRUE(read.result.Good());
  EXPECT_EQ(read.data, sector);
  // The image is sparse: the medium's size, little of it stored.
  struct stat info{};
  ASSERT_EQ(stat(image.c_str(), &info), 0);
  EXPECT_EQ(info.st_size, 4096 * 2048);
  EXPECT_LT(info.st_blocks * 512, 1024 * 1024);

  const auto status = Ask(writer, scsi::GetEventStatusNotification(0x10, 8), 8);
  EXPECT_EQ(status.Reader().Byte(5), 0x02);  // medium present, tray closed
  EXPECT_TRUE(Ask(writer, scsi::StartStopUnit(0, 0x02), 0).result.Good());
  EXPECT_EQ(Ask(writer, scsi::GetEventStatusNotification(0x10, 8), 8).Reader().Byte(5), 0x01);
  EXPECT_EQ(Ask(writer, scsi::TestUnitReady(), 0).result.Sense(), (TSenseData{0x02, 0x3A, 0x02}));
  EXPECT_EQ(Ask(writer, scsi::Read10(0, 1), 2048).result.Sense(), (TSenseData{0x02, 0x3A, 0x02}));
  const auto sense = Ask(writer, scsi::RequestSense(18), 18);
  EXPECT_EQ(TSenseData::FromFixedFormat(sense.data), (TSenseData{0x02, 0x3A, 0x02}));

  TEmulatedWriter blank;
  EXPECT_EQ(Ask(blank, scsi::Read12(0, 1, true), 2048).result.Sense(), (TSenseData{0x05, 0x21, 0x00}));
  EXPECT_EQ(Ask(blank, scsi::TCdb(10).Set(0, 0xFE), 0).result.Sense(), (TSenseData{0x05, 0x20, 0x00}));
}

TEST(EmulatedWriter, FaultsRecordingAndExtension) {
  TEmulatedWriter writer(ParseConfig("fault = 00 skip=1 count=2 sense=06/28/00"));
  std::vector<bool> good;
  for (int i = 0; i < 5; ++i) good.push_back(Ask(writer, scsi::TestUnitReady(), 0).result.Good());
  EXPECT_EQ(good, (std::vector<bool>{true, false, false, true, true}));
  EXPECT_EQ(writer.CountOf(0x00), 5u);
  EXPECT_EQ(writer.Commands()[1].sense, (TSenseData{0x06, 0x28, 0x00}));

  // A later medium adds its commands to the table.
  writer.RegisterCommand(scsi::READ_CAPACITY, [](TEmulatedWriter& w, emuwriter::TCommandContext& c) {
    std::vector<uint8_t> reply(8, 0);
    PutBigEndian32(&reply[0], w.Config().capacity - 1);
    PutBigEndian32(&reply[4], 2048);
    c.Reply(reply, 8);
  });
  const auto capacity = Ask(writer, scsi::TCdb(10).Set(0, scsi::READ_CAPACITY), 8);
  EXPECT_EQ(capacity.Reader().U32(0), 2297887u);
  EXPECT_EQ(writer.Commands().back().cdb.size(), 10u);
}
