// The emulated writer's own replies: what the engine's identification and media code read from it.

#include "EmuTestSupport.h"

#include "engine/drive/U_ScsiCommands.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <functional>

using emuwriter::TConfig;
using emuwriter::TEmulatedWriter;
using enginetest::ParseConfig;

namespace {

struct TReply {
  TScsiResult result;
  std::vector<uint8_t> data;
  // Ends at the transferred count and not at the buffer's size, so the filler that Ask puts in is
  // never taken for reply data.
  TReplyReader Reader() const { return TReplyReader(data.data(), result.transferred); }
};

// Sends one command and keeps both its outcome and its data. A length of 0 marks a command without
// a data phase, which changes the direction as well as the buffer.
TReply Ask(TEmulatedWriter& writer, const scsi::TCdb& cdb, uint32_t length = 4096) {
  TReply reply;
  // The filler is not zero, so bytes the writer left alone can be told from zeros it wrote.
  reply.data.assign(length, 0xEE);
  reply.result = writer.Execute({cdb.Bytes(), length ? TDataDirection::In : TDataDirection::None, reply.data, 1000});
  return reply;
}

}  // namespace

TEST(EmulatedWriterConfig, ParsesSettingsAndRejectsBadOnes) {
  // Settings may be split over lines, with or without spaces around the equals sign. Outer spaces
  // are dropped, inner ones kept, and profile and opcode are hexadecimal, so 1B is read as 0x1B.
  const auto config = ParseConfig(
      "# a drive\nvendor = PIONEER \nproduct=DVD-RW  DVR-112D\nprofile = 1B\nblank=0\ncapacity=1000\n"
      "speeds = 2770 11080 5540\nfault = 2A skip=3 count=2 sense=03/0C/00\nfault=00 delay=50");
  EXPECT_EQ(config.vendor, "PIONEER");
  EXPECT_EQ(config.profile, 0x1B);
  EXPECT_FALSE(config.blank);
  // The speeds come back fastest first whatever their order in the text: 2770 11080 5540 turns
  // into 11080 5540 2770.
  EXPECT_EQ(config.writeSpeeds, (std::vector<uint16_t>{11080, 5540, 2770}));
  ASSERT_EQ(config.faults.size(), 2u);
  EXPECT_EQ(config.faults[0].opcode, 0x2A);
  EXPECT_EQ(config.faults[0].skip, 3u);
  EXPECT_EQ(config.faults[0].sense, (TSenseData{0x03, 0x0C, 0x00}));
  EXPECT_EQ(config.faults[1].delayMs, 50u);

  // The texts fail for different reasons: an unknown key, a negative size, a value that is not
  // hexadecimal, a fault with no effect given, a sense of two parts instead of three, a bad
  // opcode, a zero speed, an unknown tray state and a line without an equals sign.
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
  // INQUIRY is a six-byte command that ATAPI hosts send padded to twelve, so both forms must give
  // the same 36 bytes, here with a nonzero LUN in the command.
  for (uint8_t length : {6, 12}) {
    const auto reply = Ask(writer, scsi::Inquiry(36, length, 3));
    ASSERT_TRUE(reply.result.Good());
    EXPECT_EQ(reply.result.transferred, 36u);
    EXPECT_EQ(reply.Reader().Byte(0), 0x05);
    // The vendor field is eight characters wide and padded with spaces, hence the trailing blank
    // after seven letters.
    EXPECT_EQ(reply.Reader().Text(8, 8), "MOVRANA ");
  }
}

TEST(EmulatedWriter, ProfilesAndCurrentProfile) {
  TEmulatedWriter writer(ParseConfig("profile=13"));
  const auto all = Ask(writer, scsi::GetConfiguration(0, 0, 4096));
  ASSERT_TRUE(all.result.Good());
  const TReplyReader r = all.Reader();
  // The length field does not count its own four bytes, so 4 is added to reach the size of the
  // whole reply.
  EXPECT_EQ(r.U32(0) + 4, all.result.transferred);
  EXPECT_EQ(r.U16(6), 0x13);
  ASSERT_EQ(r.U16(8), 0x0000);  // the profile list comes first
  const uint8_t length = r.Byte(11);
  std::vector<uint16_t> profiles;
  std::vector<uint16_t> current;
  // After the 8-byte reply header and the 4-byte feature header, profiles follow in steps of four
  // bytes: two for the number, then a byte whose bit 0 marks the current one. With six profiles
  // the length is 24 and the walk ends at 36.
  for (size_t at = 12; at < 12u + length; at += 4) {
    profiles.push_back(r.U16(at));
    if (r.Bit(at + 2, 0)) current.push_back(r.U16(at));
  }
  EXPECT_EQ(profiles, (std::vector<uint16_t>{0x2B, 0x1B, 0x1A, 0x14, 0x13, 0x11}));
  EXPECT_EQ(current, (std::vector<uint16_t>{0x13}));

  // RT 2: only the asked feature; a short allocation still reports the whole length.
  const auto one = Ask(writer, scsi::GetConfiguration(2, 0x0001, 4096));
  EXPECT_EQ(one.Reader().U16(8), 0x0001);
  // Reply header, feature header and 8 bytes of feature data: 20 in all, which shows that no other
  // feature was appended.
  EXPECT_EQ(one.result.transferred, 8u + 4u + 8u);
  const auto cut = Ask(writer, scsi::GetConfiguration(0, 0, 16));
  EXPECT_EQ(cut.result.transferred, 16u);
  // The length field still tells the full size although only 16 bytes came over; a host relies on
  // this to ask again with a large enough buffer.
  EXPECT_EQ(cut.Reader().U32(0), r.U32(0));

  TEmulatedWriter empty(ParseConfig("profile=0"));
  // Profile 0 in the header means that no medium is current.
  EXPECT_EQ(Ask(empty, scsi::GetConfiguration(0, 0, 4096)).Reader().U16(6), 0);
}

TEST(EmulatedWriter, ModePagesAndWriterBit) {
  TEmulatedWriter writer;
  const auto all = Ask(writer, scsi::ModeSense10(0x3F, 0, 1024, 0));
  ASSERT_TRUE(all.result.Good());
  const TReplyReader r = all.Reader();
  // In the ten-byte mode header the length is two bytes wide and leaves itself out, hence the 2.
  EXPECT_EQ(r.U16(0) + 2u, all.result.transferred);
  std::vector<uint8_t> pages;
  // Pages start after the 8-byte header. A page's second byte counts what follows it, so the step
  // is that byte plus 2: page 05h with length 32h takes 52 bytes. The loop stops when fewer than
  // two transferred bytes remain.
  for (size_t at = 8; r.Has(at, 2); at += r.Byte(at + 1) + 2u) pages.push_back(r.Byte(at));
  EXPECT_EQ(pages, (std::vector<uint8_t>{0x01, 0x05, 0x2A}));

  TEmulatedWriter reader(ParseConfig("dvd_r_write=0"));
  const auto page = Ask(reader, scsi::ModeSense10(0x2A, 0, 240, 0));
  // Bit 4 of byte 3 in page 2Ah says whether the drive writes DVD-R; the 8 skips the mode header.
  // The next check reads the same bit from a writer with default settings, so the setting alone
  // makes the difference.
  EXPECT_FALSE(page.Reader().Bit(8 + 3, 4));
  EXPECT_TRUE(Ask(writer, scsi::ModeSense10(0x2A, 0, 240, 0)).Reader().Bit(8 + 3, 4));
  EXPECT_EQ(Ask(writer, scsi::ModeSense10(0x0E, 0, 240, 0)).result.Sense(), (TSenseData{0x05, 0x24, 0x00}));
}

TEST(EmulatedWriter, SpeedsPerformanceAndStreaming) {
  TEmulatedWriter writer(ParseConfig("speeds=5540 2770"));
  const auto perf = Ask(writer, scsi::GetPerformance(0, 0, 10, 0x03));
  const TReplyReader r = perf.Reader();
  // The length covers the other 4 header bytes and two descriptors of 16 bytes, one for each
  // configured speed.
  EXPECT_EQ(r.U32(0), 4u + 32u);
  // The write speed is the last field of a descriptor: the first starts at 8 and has it at 8 + 12
  // = 20, the second 16 bytes later at 36.
  EXPECT_EQ(r.U32(20), 5540u);
  EXPECT_EQ(r.U32(36), 2770u);
  // A limit of one descriptor cuts the reply to 8 + 16 = 24 bytes.
  EXPECT_EQ(Ask(writer, scsi::GetPerformance(0, 0, 1, 0x03)).result.transferred, 24u);

  std::vector<uint8_t> descriptor(28, 0);
  // The speed is given as an amount and a time: 2770 KB in 1000 ms makes 2770 KB/s, one of the two
  // configured speeds.
  PutBigEndian32(&descriptor[20], 2770);
  PutBigEndian32(&descriptor[24], 1000);
  const auto cdb = scsi::SetStreaming(28);
  EXPECT_TRUE(writer.Execute({cdb.Bytes(), TDataDirection::Out, descriptor, 1000}).Good());
  EXPECT_EQ(writer.CurrentWriteSpeed(), 2770);
  // FFFFh asks for the highest speed, so the writer goes back from 2770 to 5540.
  EXPECT_TRUE(Ask(writer, scsi::SetCdSpeed(0xFFFF, 0xFFFF), 0).result.Good());
  EXPECT_EQ(writer.CurrentWriteSpeed(), 5540);
}

TEST(EmulatedWriter, TrayMediumAndReads) {
  testsupport::TTempDir temp;
  const auto image = temp / "disc.img";
  // Semicolons separate settings just as line breaks do.
  TEmulatedWriter writer(ParseConfig("blank=0;capacity=4096;image=" + image.string()));
  std::vector<uint8_t> sector(2048, 0xA5);
  // Puts the sector on the medium directly, without a write command, so the read is tested apart
  // from write parameters and tracks.
  ASSERT_TRUE(writer.WriteSectors(10, 1, sector.data()));
  const auto read = Ask(writer, scsi::Read10(10, 1), 2048);
  ASSERT_TRUE(read.result.Good());
  EXPECT_EQ(read.data, sector);
  // The image is sparse: the medium's size, little of it stored.
  struct stat info{};
  ASSERT_EQ(stat(image.c_str(), &info), 0);
  EXPECT_EQ(info.st_size, 4096 * 2048);
  // The file is 8 MiB long, but st_blocks counts the 512-byte units really allocated. One written
  // sector must leave that far below 1 MiB, which needs a file system that supports sparse files.
  EXPECT_LT(info.st_blocks * 512, 1024 * 1024);

  const auto status = Ask(writer, scsi::GetEventStatusNotification(0x10, 8), 8);
  EXPECT_EQ(status.Reader().Byte(5), 0x02);  // medium present, tray closed
  // Load/eject set with start clear opens the tray. From here on the medium is out of reach, and
  // the checks below depend on that.
  EXPECT_TRUE(Ask(writer, scsi::StartStopUnit(0, 0x02), 0).result.Good());
  EXPECT_EQ(Ask(writer, scsi::GetEventStatusNotification(0x10, 8), 8).Reader().Byte(5), 0x01);
  EXPECT_EQ(Ask(writer, scsi::TestUnitReady(), 0).result.Sense(), (TSenseData{0x02, 0x3A, 0x02}));
  EXPECT_EQ(Ask(writer, scsi::Read10(0, 1), 2048).result.Sense(), (TSenseData{0x02, 0x3A, 0x02}));
  // The sense of the refused commands must also be available through REQUEST SENSE, in the 18-byte
  // fixed format.
  const auto sense = Ask(writer, scsi::RequestSense(18), 18);
  EXPECT_EQ(TSenseData::FromFixedFormat(sense.data), (TSenseData{0x02, 0x3A, 0x02}));

  TEmulatedWriter blank;
  // Nothing has been written on a blank medium, so even address 0 is out of range.
  EXPECT_EQ(Ask(blank, scsi::Read12(0, 1, true), 2048).result.Sense(), (TSenseData{0x05, 0x21, 0x00}));
  EXPECT_EQ(Ask(blank, scsi::TCdb(10).Set(0, 0xFE), 0).result.Sense(), (TSenseData{0x05, 0x20, 0x00}));
}

TEST(EmulatedWriter, FaultsRecordingAndExtension) {
  TEmulatedWriter writer(ParseConfig("fault = 00 skip=1 count=2 sense=06/28/00"));
  std::vector<bool> good;
  // The fault lets one command pass, fails the next two and is then used up, so the fourth and
  // fifth succeed again.
  for (int i = 0; i < 5; ++i) good.push_back(Ask(writer, scsi::TestUnitReady(), 0).result.Good());
  EXPECT_EQ(good, (std::vector<bool>{true, false, false, true, true}));
  // Commands refused by a fault are counted and logged too, and the log entry holds the sense that
  // was returned.
  EXPECT_EQ(writer.CountOf(0x00), 5u);
  EXPECT_EQ(writer.Commands()[1].sense, (TSenseData{0x06, 0x28, 0x00}));

  // A later medium adds its commands to the table.
  writer.RegisterCommand(scsi::READ_CAPACITY, [](TEmulatedWriter& w, emuwriter::TCommandContext& c) {
    std::vector<uint8_t> reply(8, 0);
    // READ CAPACITY answers with the last address and not the number of blocks, so a capacity of
    // 2297888 is reported as 2297887.
    PutBigEndian32(&reply[0], w.Config().capacity - 1);
    PutBigEndian32(&reply[4], 2048);
    c.Reply(reply, 8);
  });
  const auto capacity = Ask(writer, scsi::TCdb(10).Set(0, scsi::READ_CAPACITY), 8);
  EXPECT_EQ(capacity.Reader().U32(0), 2297887u);
  EXPECT_EQ(writer.Commands().back().cdb.size(), 10u);
}

// --- what a strict drive refuses, and the sense it answers with ---

namespace {

// Stands for success in the tables below; Outcome returns it for a good result.
constexpr TSenseData kGood{};
// All four refusals have sense key 05, illegal request. The second number tells them apart: the
// opcode or the block's length, a field of the command block, a field of the data sent with it, or
// a command that comes at the wrong time.
constexpr TSenseData kBadOpcode{0x05, 0x20, 0x00};
constexpr TSenseData kBadCdb{0x05, 0x24, 0x00};
constexpr TSenseData kBadParameter{0x05, 0x26, 0x00};
constexpr TSenseData kSequence{0x05, 0x2C, 0x00};

// Folds success and refusal into one value, so a table row needs a single expected sense.
TSenseData Outcome(const TScsiResult& result) { return result.Good() ? kGood : result.Sense(); }

TSenseData Send(TEmulatedWriter& writer, const scsi::TCdb& cdb, std::vector<uint8_t> data) {
  return Outcome(writer.Execute({cdb.Bytes(), TDataDirection::Out, data, 1000}));
}

// The number of bytes listed becomes the length of the command block, which is what the
// wrong-length cases vary.
scsi::TCdb Bytes(std::initializer_list<uint8_t> bytes) {
  scsi::TCdb cdb(uint8_t(bytes.size()));
  uint8_t i = 0;
  for (uint8_t b : bytes) cdb.Set(i++, b);
  return cdb;
}

}  // namespace

// The length is judged before the fields: 51h in six bytes is an unknown opcode, while 51h in ten
// bytes with a reserved byte set is a bad field. Padding to twelve bytes is accepted as long as
// the added bytes are zero.
TEST(StrictDrive, CommandBlockLengthsAndReservedBits) {
  struct TCase {
    const char* name;
    scsi::TCdb cdb;
    TSenseData sense;
  } cases[] = {
      {"TEST UNIT READY in ten bytes", Bytes({0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0}), kBadOpcode},
      {"READ DISC INFORMATION in six bytes", Bytes({0x51, 0, 0, 0, 34, 0}), kBadOpcode},
      {"READ DISC INFORMATION padded, but not with zeros", Bytes({0x51, 0, 0, 0, 0, 0, 0, 0, 34, 0, 1, 0}), kBadOpcode},
      {"READ DISC INFORMATION with a reserved byte set", Bytes({0x51, 0, 0, 1, 0, 0, 0, 0, 34, 0}), kBadCdb},
      {"READ TRACK INFORMATION with reserved byte 6 set", Bytes({0x52, 1, 0, 0, 0, 1, 2, 0, 36, 0}), kBadCdb},
      {"CLOSE TRACK/SESSION with a reserved bit of the function byte", Bytes({0x5B, 1, 0x0A, 0, 0, 0, 0, 0, 0, 0}), kBadCdb},
      {"CLOSE TRACK/SESSION finalising (function 6) a DVD-R", Bytes({0x5B, 0, 0x06, 0, 0, 0, 0, 0, 0, 0}), kBadCdb},
      {"SYNCHRONIZE CACHE with a reserved bit of byte 1", Bytes({0x35, 0x10, 0, 0, 0, 0, 0, 0, 0, 0}), kBadCdb},
      {"BLANK with reserved byte 7 set", Bytes({0xA1, 0x11, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}), kBadCdb},
      {"SET STREAMING with a reserved bit of byte 1", Bytes({0xB6, 1, 0, 0, 0, 0, 0, 0, 0, 0, 28, 0}), kBadCdb},
      {"SET CD SPEED with reserved byte 6 set", Bytes({0xBB, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 0, 0}), kBadCdb},
      {"GET CONFIGURATION with reserved byte 5 set", Bytes({0x46, 0, 0, 0, 0, 1, 0, 0, 8, 0}), kBadCdb},
      {"MODE SENSE(10) with reserved byte 4 set", Bytes({0x5A, 0, 0x2A, 0, 1, 0, 0, 0, 0xFF, 0}), kBadCdb},
      {"an ATAPI packet: TEST UNIT READY padded to twelve bytes", Bytes({0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), kGood},
      {"old LUN bits in byte 1 are ignored", Bytes({0x51, 0x20, 0, 0, 0, 0, 0, 0, 34, 0}), kGood},
  };
  for (const auto& c : cases) {
    // A new writer for each case keeps the sense and state left by one command out of the next.
    TEmulatedWriter writer;
    EXPECT_EQ(Outcome(Ask(writer, c.cdb, 64).result), c.sense) << c.name;
  }
}

namespace {

// MODE SELECT(10) of page 05h, built from a page the case changes.
TSenseData SelectPage(TEmulatedWriter& writer, const std::function<void(std::vector<uint8_t>&)>& change) {
  // An 8-byte mode header, left at zero, and a page of 52 bytes. The page's own length byte says
  // 32h, or 50, as it leaves out the two bytes before the data.
  std::vector<uint8_t> list(8 + 0x34, 0);
  uint8_t* page = &list[8];
  page[0] = 0x05;
  page[1] = 0x32;
  // The change works on a copy that starts at the page, so p[2] is byte 2 of the page and byte 10
  // of the list. It may alter bytes but must not lengthen the copy, or copying back would run past
  // the list.
  std::vector<uint8_t> bytes(page, page + 0x34);
  change(bytes);
  std::copy(bytes.begin(), bytes.end(), page);
  return Send(writer, scsi::ModeSelect10(uint16_t(list.size()), 0), list);
}

// A DVD-R incremental page: fixed packets of 16, track mode 5, mode 1 blocks.
void Incremental(std::vector<uint8_t>& p) {
  // The low four bits are the write type: 0 for packets, 1 for track-at-once, 2 for disc-at-once.
  // Bit 6 turns on buffer underrun protection, and bit 5, set by some cases, makes the link size
  // in byte 5 count.
  p[2] = 0x40;
  // Fixed packets (20h) plus track mode 5. The top two bits hold the multi-session value, so the
  // case that sets 80h turns 25h into A5h.
  p[3] = 0x25;
  p[4] = 0x08;
  PutBigEndian32(&p[10], 16);
}
// A DVD-R disc-at-once page.
void DiscAtOnce(std::vector<uint8_t>& p) {
  p[2] = 0x42;
  p[3] = 0x05;
  p[4] = 0x08;
}
// A CD track-at-once data page.
void TrackAtOnce(std::vector<uint8_t>& p) {
  p[2] = 0x41;
  p[3] = 0x04;
  p[4] = 0x08;
}

}  // namespace

TEST(StrictDrive, WriteParametersPagePerMedium) {
  using TChange = std::function<void(std::vector<uint8_t>&)>;
  struct TCase {
    const char* name;
    const char* profile;
    // The base fills in a page the medium accepts and the change then spoils or varies one aspect
    // of it, so a refusal can be traced to that aspect. Link size 16 shows that the medium
    // decides: a DVD-R takes it, a CD-R does not.
    TChange base;
    TChange change;
    TSenseData sense;
  } cases[] = {
      {"DVD-R incremental", "11", Incremental, [](auto&) {}, kGood},
      {"DVD-R incremental, packet size 0", "11", Incremental, [](auto& p) { PutBigEndian32(&p[10], 0); }, kBadParameter},
      {"DVD-R incremental, packet size 32", "11", Incremental, [](auto& p) { PutBigEndian32(&p[10], 32); }, kBadParameter},
      {"DVD-R incremental, variable packets", "11", Incremental, [](auto& p) { p[3] &= ~0x20; }, kBadParameter},
      {"DVD-R incremental, link size 7", "11", Incremental, [](auto& p) { p[2] |= 0x20, p[5] = 7; }, kBadParameter},
      {"DVD-R incremental, link size 16", "11", Incremental, [](auto& p) { p[2] |= 0x20, p[5] = 16; }, kGood},
      {"DVD-R incremental, reserved multi-session value", "11", Incremental, [](auto& p) { p[3] |= 0x80; }, kBadParameter},
      {"DVD-R track-at-once", "11", Incremental, [](auto& p) { p[2] = 0x41; }, kBadParameter},
      {"DVD-R mode 2 blocks", "11", Incremental, [](auto& p) { p[4] = 0x0A; }, kBadParameter},
      {"DVD-R audio track mode", "11", Incremental, [](auto& p) { p[3] = 0x20; }, kBadParameter},
      {"DVD-R disc-at-once", "11", DiscAtOnce, [](auto&) {}, kGood},
      {"DVD-R disc-at-once kept open", "11", DiscAtOnce, [](auto& p) { p[3] |= 0xC0; }, kBadParameter},
      {"DVD-RW sequential incremental", "14", Incremental, [](auto&) {}, kGood},
      {"CD-R track-at-once", "9", TrackAtOnce, [](auto&) {}, kGood},
      {"CD-R data blocks on an audio track", "9", TrackAtOnce, [](auto& p) { p[3] = 0x00; }, kBadParameter},
      {"CD-R raw blocks on a data track", "9", TrackAtOnce, [](auto& p) { p[4] = 0x00; }, kBadParameter},
      {"CD-R reserved data block type", "9", TrackAtOnce, [](auto& p) { p[4] = 0x05; }, kBadParameter},
      {"CD-R unknown session format", "9", TrackAtOnce, [](auto& p) { p[8] = 0x30; }, kBadParameter},
      {"CD-R link size 16", "9", TrackAtOnce, [](auto& p) { p[2] |= 0x20, p[5] = 16; }, kBadParameter},
      {"CD-R fixed packets of size 0", "9", TrackAtOnce, [](auto& p) { p[2] = 0x40, p[3] |= 0x20; }, kBadParameter},
      {"a short page", "9", TrackAtOnce, [](auto& p) { p[1] = 0x30; }, kBadParameter},
      {"DVD+RW: the page is taken and not used", "1A", DiscAtOnce, [](auto& p) { p[4] = 0x0F; }, kGood},
  };
  for (const auto& c : cases) {
    TEmulatedWriter writer(ParseConfig(std::string("profile=") + c.profile));
    // The order matters: the base assigns whole bytes and would wipe out a change made before it.
    EXPECT_EQ(SelectPage(writer, [&](auto& p) { c.base(p), c.change(p); }), c.sense) << c.name;
  }
  // Without PF the drive does not read the list at all.
  TEmulatedWriter writer;
  std::vector<uint8_t> list(8 + 0x34, 0);
  // Byte 1 stays zero, so the refusal names the command block and not the list, although the list
  // holds no valid page either.
  EXPECT_EQ(Send(writer, scsi::TCdb(10).Set(0, scsi::MODE_SELECT_10).Set16(7, uint16_t(list.size())), list), kBadCdb);
}

TEST(StrictDrive, WriteFollowsTheWriteParameters) {
  // Sixteen blocks of 2048 bytes, matching the transfer length in the write command below.
  std::vector<uint8_t> sectors(16 * 2048, 0x11);
  const auto write = scsi::TCdb(10).Set(0, scsi::WRITE_10).Set32(2, 0).Set16(7, 16);
  // Disc-at-once needs its track reserved first.
  TEmulatedWriter dao(ParseConfig("profile=11"));
  ASSERT_EQ(SelectPage(dao, DiscAtOnce), kGood);
  // The same write is sent twice with only the reservation between, so the reservation alone turns
  // the sequence error into success. It covers 32 blocks, of which the write uses 16.
  EXPECT_EQ(Send(dao, write, sectors), kSequence);
  EXPECT_EQ(Send(dao, scsi::TCdb(10).Set(0, scsi::RESERVE_TRACK).Set32(5, 32), {}), kGood);
  EXPECT_EQ(Send(dao, write, sectors), kGood);
  // A DVD-R page left at the drive's track-at-once default cannot be written.
  TEmulatedWriter untouched(ParseConfig("profile=11"));
  // No MODE SELECT was sent, so the default write type is still in force; it is the write that
  // fails, as no page was ever refused.
  EXPECT_EQ(Send(untouched, write, sectors), kSequence);
}

namespace {

// A 4-byte header and one 8-byte descriptor. The default header 82h marks the format options as
// valid and asks for an immediate return; the length is that of the descriptor.
std::vector<uint8_t> FormatList(uint8_t type, uint32_t blocks, uint32_t parameter, uint8_t header = 0x82, uint16_t length = 8) {
  std::vector<uint8_t> list(12, 0);
  list[1] = header;
  PutBigEndian16(&list[2], length);
  PutBigEndian32(&list[4], blocks);
  // The format type sits in the upper six bits: 26h is stored as 98h.
  list[8] = uint8_t(type << 2);
  PutBigEndian24(&list[9], parameter);
  return list;
}

}  // namespace

TEST(StrictDrive, FormatTypesPerMediumAndState) {
  // 11h is the format data bit, 10h, together with format code 1; the two refusals after the table
  // each spoil one of these.
  const auto format = scsi::TCdb(6).Set(0, 0x04).Set(1, 0x11);
  // As a block count, all ones leaves the size to the drive.
  constexpr uint32_t kAll = 0xFFFFFFFFu;
  struct TCase {
    const char* name;
    const char* config;
    // The type, the size and the parameter are all checked against the medium. With a capacity of
    // 1000 a DVD+RW takes 1000 blocks but not 1001, and wants parameter 0, where a DVD-RW wants
    // 16. Zero blocks is fine for the quick formats 15h and 13h, but not for 00h and 11h.
    std::vector<uint8_t> list;
    TSenseData sense;
  } cases[] = {
      {"DVD+RW basic format, size left to the drive", "profile=1A", FormatList(0x26, kAll, 0), kGood},
      {"DVD+RW basic format, the offered size", "profile=1A;capacity=1000", FormatList(0x26, 1000, 0), kGood},
      {"DVD+RW basic format, more than offered", "profile=1A;capacity=1000", FormatList(0x26, 1001, 0), kBadParameter},
      {"DVD+RW basic format with a parameter", "profile=1A", FormatList(0x26, kAll, 16), kBadParameter},
      {"DVD+RW: MRW full format", "profile=1A", FormatList(0x24, kAll, 0), kBadParameter},
      {"DVD-RW sequential: quick format, size left to the writing", "profile=14", FormatList(0x15, 0, 16), kGood},
      {"DVD-RW sequential: full format of the offered size", "profile=14;capacity=1000", FormatList(0x00, 1000, 16), kGood},
      {"DVD-RW sequential: full format of 0 blocks", "profile=14", FormatList(0x00, 0, 16), kBadParameter},
      {"DVD-RW sequential: full format in 2048-byte units", "profile=14;capacity=1000", FormatList(0x00, 1000, 2048), kBadParameter},
      {"DVD-RW sequential: growing a session it has not", "profile=14", FormatList(0x13, 0, 16), kBadParameter},
      {"DVD-RW sequential: basic format of a DVD+RW", "profile=14", FormatList(0x26, kAll, 0), kBadParameter},
      {"DVD-RW restricted overwrite: quick grow", "profile=13;blank=0", FormatList(0x13, 0, 16), kGood},
      {"DVD-RW restricted overwrite: grow by a size", "profile=13;blank=0;capacity=1000", FormatList(0x11, 500, 16), kGood},
      {"DVD-RW restricted overwrite: grow by 0 blocks", "profile=13;blank=0", FormatList(0x11, 0, 16), kBadParameter},
      {"DVD-R: nothing to format", "profile=11", FormatList(0x15, 0, 16), kBadParameter},
      {"descriptor length 16", "profile=1A", FormatList(0x26, kAll, 0, 0x82, 16), kBadParameter},
      {"header with reserved bits", "profile=1A", FormatList(0x26, kAll, 0, 0x8A), kBadParameter},
  };
  for (const auto& c : cases) {
    TEmulatedWriter writer(ParseConfig(c.config));
    EXPECT_EQ(Send(writer, format, c.list), c.sense) << c.name;
  }
  // Format data must follow, with format code 1.
  TEmulatedWriter writer(ParseConfig("profile=1A"));
  EXPECT_EQ(Send(writer, scsi::TCdb(6).Set(0, 0x04).Set(1, 0x01), FormatList(0x26, kAll, 0)), kBadCdb);
  EXPECT_EQ(Send(writer, scsi::TCdb(6).Set(0, 0x04).Set(1, 0x12), FormatList(0x26, kAll, 0)), kBadCdb);
  // READ FORMAT CAPACITIES lists exactly the formats taken.
  TEmulatedWriter ro(ParseConfig("profile=13;blank=0;capacity=1000"));
  const auto listed = Ask(ro, scsi::TCdb(10).Set(0, 0x23).Set16(7, 252), 252);
  ASSERT_TRUE(listed.result.Good());
  std::vector<uint8_t> types;
  // The first 12 bytes are the 4-byte list header and the descriptor of the current capacity, so
  // the formats start at 12. Byte 3 counts what follows the header: for five formats that is 8 +
  // 40 = 48, and the last one starts at 44. The shift undoes the packing seen in FormatList.
  for (size_t at = 12; at + 8 <= size_t(listed.Reader().Byte(3)) + 4; at += 8) types.push_back(listed.Reader().Byte(at + 4) >> 2);
  EXPECT_EQ(types, (std::vector<uint8_t>{0x00, 0x10, 0x15, 0x13, 0x11}));
}

TEST(StrictDrive, BlankTypesAndTheImmediateBit) {
  struct TCase {
    const char* name;
    const char* profile;
    // 10h is the immediate bit and the low three bits are the blanking type, so 13h asks for type
    // 3.
    uint8_t byte1;
    TSenseData sense;
  } cases[] = {
      {"CD-RW full", "A", 0x10, kGood},          {"CD-RW minimal", "A", 0x11, kGood},
      {"CD-RW last track", "A", 0x12, kGood},    {"CD-RW unreserve track", "A", 0x13, kBadCdb},
      {"CD-RW erase session", "A", 0x16, kBadCdb}, {"DVD-RW minimal", "14", 0x11, kGood},
      {"DVD-RW in restricted overwrite", "13", 0x10, kGood},
      {"DVD+RW", "1A", 0x11, TSenseData{0x05, 0x30, 0x05}},
  };
  for (const auto& c : cases) {
    TEmulatedWriter writer(ParseConfig(std::string("blank=0;profile=") + c.profile));
    EXPECT_EQ(Outcome(Ask(writer, scsi::TCdb(12).Set(0, scsi::BLANK).Set(1, c.byte1), 0).result), c.sense) << c.name;
  }
  // With the immediate bit the drive erases in the background; without it the command returns done.
  TEmulatedWriter background(ParseConfig("blank=0;profile=A"));
  ASSERT_TRUE(Ask(background, scsi::Blank(true, true), 0).result.Good());
  // 02/04/07 means an operation is in progress. The erase must still be running when this second
  // command arrives.
  EXPECT_EQ(Outcome(Ask(background, scsi::TestUnitReady(), 0).result), (TSenseData{0x02, 0x04, 0x07}));
  TEmulatedWriter waited(ParseConfig("blank=0;profile=A"));
  ASSERT_TRUE(Ask(waited, scsi::Blank(true, false), 0).result.Good());
  EXPECT_TRUE(Ask(waited, scsi::TestUnitReady(), 0).result.Good());
  // The low two bits of byte 2 are the disc status, and 0 means empty: the disc really was erased,
  // not merely reported as done.
  EXPECT_EQ(Ask(waited, scsi::TCdb(10).Set(0, scsi::READ_DISC_INFORMATION).Set16(7, 34), 34).Reader().Byte(2) & 3, 0);
}

TEST(StrictDrive, SpeedSettingsInRange) {
  // Builds a SET STREAMING descriptor with an address range, then amount and time for reading and
  // for writing. The end address is inclusive, so on 1000 blocks 999 is the last valid one and
  // 1000 is refused. A write time of 0 would leave the speed undefined.
  auto streaming = [](uint32_t start, uint32_t end, uint32_t writeTime) {
    std::vector<uint8_t> d(28, 0);
    PutBigEndian32(&d[4], start);
    PutBigEndian32(&d[8], end);
    PutBigEndian32(&d[12], 22160);
    PutBigEndian32(&d[16], 1000);
    PutBigEndian32(&d[20], 11080);
    PutBigEndian32(&d[24], writeTime);
    return d;
  };
  struct TCase {
    const char* name;
    std::vector<uint8_t> descriptor;
    TSenseData sense;
  } cases[] = {
      {"the whole disc", streaming(0, 999, 1000), kGood},
      {"past the end of the disc", streaming(0, 1000, 1000), kBadParameter},
      {"start after the end", streaming(500, 499, 1000), kBadParameter},
      {"no write time", streaming(0, 999, 0), kBadParameter},
  };
  for (const auto& c : cases) {
    TEmulatedWriter writer(ParseConfig("capacity=1000"));
    EXPECT_EQ(Send(writer, scsi::SetStreaming(28), c.descriptor), c.sense) << c.name;
  }
  TEmulatedWriter writer;
  // A write speed of 0 is refused, while FFFFh as the read speed is accepted.
  EXPECT_EQ(Outcome(Ask(writer, scsi::SetCdSpeed(0xFFFF, 0), 0).result), kBadCdb);
  // The low bits of byte 1 choose the rotation control; value 2 is reserved, value 1 is taken.
  EXPECT_EQ(Outcome(Ask(writer, scsi::SetCdSpeed(0xFFFF, 1764).Set(1, 2), 0).result), kBadCdb);
  EXPECT_EQ(Outcome(Ask(writer, scsi::SetCdSpeed(0xFFFF, 1764).Set(1, 1), 0).result), kGood);
}

// With `realtime` the drive's buffer drains at the write speed: a write that overfills it waits, and
// the cache flush waits for what is left. Only lower bounds are checked.
TEST(EmulatedWriter, RealtimeWritesTakeTheTimeOfTheirSpeed) {
  TEmulatedWriter writer(ParseConfig("profile=1A;speeds=1385;realtime=1;buffer_kb=64"));
  std::vector<uint8_t> sectors(64 * 2048, 0x22);
  using Clock = std::chrono::steady_clock;
  auto elapsedMs = [](Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
  };
  const auto start = Clock::now();
  // 128 KiB into a 64 KiB buffer: half of it has to reach the disc first (about 47 ms at 1385 KB/s).
  ASSERT_EQ(Send(writer, scsi::TCdb(10).Set(0, scsi::WRITE_10).Set32(2, 0).Set16(7, 64), sectors), kGood);
  // 65536 bytes at 1385000 bytes per second take 47.3 ms; the bound is a little lower to allow for
  // rounding.
  EXPECT_GE(elapsedMs(start), 45);
  // The flush returns once all of it is on the disc (about 95 ms after the write began).
  ASSERT_TRUE(Ask(writer, scsi::SynchronizeCache(10), 0).result.Good());
  // Still measured from the start of the write, because the buffer has been draining since then;
  // the flush by itself waits only for the second half.
  EXPECT_GE(elapsedMs(start), 90);
}

// F9h sets the book type the medium reports in byte 4 of its physical format information, on a
// DVD+RW only; FAh answers the drive's settings; malformed vendor blocks are refused.
TEST(EmulatedWriter, BookTypeCommands) {
  TConfig config;
  config.profile = 0x1A;
  TEmulatedWriter writer(config);
  // Four header bytes come first in the reply, so index 4 is the first byte of the format data.
  // Its upper four bits are the book type: 92h belongs to DVD+RW, 01h to DVD-ROM.
  auto bookByte = [&] { return Ask(writer, scsi::TCdb(12).Set(0, scsi::READ_DVD_STRUCTURE).Set16(8, 20), 20).data[4]; };
  // The length can be changed so that one case can send the vendor command in ten bytes.
  auto set = [&](uint8_t target, uint8_t book, uint8_t length = 12) {
    return Ask(writer, scsi::TCdb(length).Set(0, 0xF9).Set(1, target).Set(2, book).Set(3, 0xFF), 0).result;
  };
  auto get = [&](uint8_t byte1) { return Ask(writer, scsi::TCdb(12).Set(0, 0xFA).Set(1, byte1).Set(8, 6), 6); };

  EXPECT_EQ(bookByte(), 0x92);
  ASSERT_TRUE(set(0x06, 0x01).Good());
  EXPECT_EQ(bookByte(), 0x01);
  ASSERT_TRUE(set(0x06, 0x92).Good());
  EXPECT_EQ(bookByte(), 0x92);

  EXPECT_EQ(get(0x00).data[4], 0x92);
  // The two queries read separate settings, which start at the DVD+RW and the DVD+R book values.
  EXPECT_EQ(get(0x10).data[4], 0xA1);
  // Target 06h above changed what the medium reports; target 0Ch changes the drive's setting,
  // which the query with byte 1 at zero returns.
  ASSERT_TRUE(set(0x0C, 0x01).Good());
  EXPECT_EQ(get(0x00).data[4], 0x01);

  // Ten bytes hold the mode header and the first two bytes of the page, enough to see its code at
  // index 8.
  const auto page = Ask(writer, scsi::ModeSense10(0x30, 0, 10, 0), 10);
  ASSERT_TRUE(page.result.Good());
  EXPECT_EQ(page.data[8], 0x30);

  // A wrong length counts as an unknown opcode, as it does for the standard commands.
  EXPECT_EQ(set(0x06, 0x01, 10).Sense(), (TSenseData{0x05, 0x20, 0x00}));
  // An unknown target, an unknown book value, and A1h, which is a known value but not one this
  // target accepts.
  for (const auto& refused : {set(0x07, 0x01), set(0x06, 0x55), set(0x06, 0xA1)})
    EXPECT_EQ(refused.Sense(), (TSenseData{0x05, 0x24, 0x00}));
  // Changes the medium type of the live writer, so a command that succeeded earlier is now refused
  // because of the medium.
  writer.Config().profile = 0x1B;
  EXPECT_EQ(set(0x06, 0x01).Sense(), (TSenseData{0x05, 0x30, 0x05}));
}
