// Command and page objects against recorded replies: for each command a normal reply, a short one and
// one whose lengths and counts claim more than the drive sent.

#include "EmuTestSupport.h"

#include "engine/drive/U_MmcPages.h"

#include <gtest/gtest.h>

#include <map>

namespace {

// Replays a fixed reply per opcode and keeps the command blocks it was given.
class TReplayTransport : public IDriveTransport {
public:
  // Keyed by opcode and not used up: asking twice gives the same bytes, which the tests of the
  // second, longer request depend on.
  std::map<uint8_t, std::vector<uint8_t>> replies;
  // Looked at before the replies, so an opcode in both maps fails.
  std::map<uint8_t, TSenseData> failures;
  std::vector<std::vector<uint8_t>> commands;
  std::vector<std::vector<uint8_t>> sentData;

  // Logs the command, then fails it if the opcode has a failure set, otherwise keeps outgoing data
  // or copies the reply. An opcode with no entry still succeeds, with no reply bytes copied.
  TScsiResult Execute(const TScsiRequest& request) override {
    TScsiResult result;
    result.status = TTransportStatus::Good;
    commands.emplace_back(request.cdb.begin(), request.cdb.end());
    const uint8_t opcode = request.cdb.empty() ? 0 : request.cdb[0];
    if (auto failure = failures.find(opcode); failure != failures.end()) {
      result.status = TTransportStatus::CheckCondition;
      result.SetSense(failure->second.key, failure->second.asc, failure->second.ascq);
      return result;
    }
    // Comes after the failure check, so data sent with a command that fails is not kept.
    if (request.direction == TDataDirection::Out) sentData.emplace_back(request.data.begin(), request.data.end());
    if (auto reply = replies.find(opcode); reply != replies.end() && request.direction == TDataDirection::In) {
      // Cut to the smaller of reply and buffer, and that count is reported as transferred. This is
      // how a test sends fewer bytes than the reply's own length field claims.
      const size_t n = std::min(reply->second.size(), request.data.size());
      std::copy_n(reply->second.begin(), n, request.data.begin());
      result.transferred = uint32_t(n);
    }
    return result;
  }
  // Returns copies, in the order sent, so later commands do not disturb the result.
  std::vector<std::vector<uint8_t>> CommandsWith(uint8_t opcode) const {
    std::vector<std::vector<uint8_t>> found;
    for (const auto& c : commands)
      if (!c.empty() && c[0] == opcode) found.push_back(c);
    return found;
  }
};

// The device owns the transport. The raw pointer is for setting replies and reading the log, and
// is valid only while the device lives.
struct TReplayDevice {
  TReplayTransport* transport;
  std::unique_ptr<TDrvDevice> device;
};

TReplayDevice MakeReplayDevice() {
  auto transport = std::make_unique<TReplayTransport>();
  // Taken before the move below, which leaves the unique_ptr empty.
  TReplayTransport* raw = transport.get();
  TDriveNode node;
  node.path = "replay";
  return {raw, std::make_unique<TDrvDevice>(nullptr, node, std::move(transport), false)};
}

// Takes ints so that expressions such as 0x26 << 2 can be listed without casts; each value is cut
// to its low eight bits.
std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> bytes;
  for (int v : values) bytes.push_back(uint8_t(v));
  return bytes;
}

std::string Hex(const std::array<uint8_t, 16>& digest) {
  std::string text;
  // Two hex digits and the terminating zero.
  char part[3];
  for (uint8_t b : digest) {
    std::snprintf(part, sizeof part, "%02x", b);
    text += part;
  }
  return text;
}

}  // namespace

// Name, capacity and family are checked apart because they do not go together: 0006h has no name
// but belongs to family 1, and CD-ROM and HD DVD-RAM have names but 0 blank sectors.
TEST(MmcTables, ProfilesCapacitiesAndFamilies) {
  struct TCase {
    uint16_t profile;
    const char* name;
    uint32_t sectors;
    int family;
  } cases[] = {
      {0x0000, "", 0, 0},           {0x0006, "", 0, 1},           {0x0008, "CD-ROM", 0, 2},
      {0x0009, "CD-R", 359843, 2},  {0x0011, "DVD-R", 2297888, 3}, {0x0014, "DVD-RW Sequential", 2297888, 3},
      {0x0015, "DL DVD-R Sequential", 4171104, 3},                {0x001A, "DVD+RW", 2295104, 3},
      {0x001B, "DVD+R", 2295104, 3}, {0x002B, "DL DVD+R", 4590208, 3}, {0x0022, "DD CD-RW", 720000, 2},
      {0x0041, "BD-R Sequential", 12219392, 4}, {0x0052, "HD DVD-RAM", 0, 4}, {0x0081, "HD-BURN CD-R", 720000, 2},
      {0xFFFF, "CUSTOM", 0, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProfileName(c.profile), c.name) << c.profile;
    EXPECT_EQ(BlankMediaSectors(c.profile), c.sectors) << c.profile;
    EXPECT_EQ(MediaFamily(c.profile), c.family) << c.profile;
  }
}

// The mode page test below uses this function to work out the digest it expects, so the function
// itself is held to published vectors here. The length is passed explicitly, so the terminating
// zero is not hashed.
TEST(MmcTables, Ripemd128TestVectors) {
  const std::pair<std::string, const char*> vectors[] = {
      {"", "cdf26213a150dc3ecb610f18f6b38b46"},
      {"a", "86be7afa339d0fc7cfc785e72f578d33"},
      {"abc", "c14a12199c66e4ba84636b0f69144c77"},
      {"message digest", "9e327b3d6e523062afc1132d7df9d1b8"},
      {"abcdefghijklmnopqrstuvwxyz", "fd2aa607f71dc8f510714922b371834e"},
  };
  for (const auto& [text, digest] : vectors)
    EXPECT_EQ(Hex(Ripemd128(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()))), digest)
        << text;
}

TEST(MmcPages, DiscInformation) {
  std::vector<uint8_t> normal(34, 0);
  // The length field does not count its own two bytes: 32 + 2 = 34, the page length expected
  // below.
  normal[1] = 32;
  normal[2] = 0x10 | 0x02;  // erasable, complete
  normal[4] = 1;
  normal[5] = 1;
  normal[6] = 3;
  {
    auto r = MakeReplayDevice();
    r.transport->replies[0x51] = normal;
    TDiscInformation info(r.device.get());
    ASSERT_TRUE(info.Read());
    EXPECT_EQ(info.DiscStatus(), 2);
    EXPECT_TRUE(info.Erasable());
    EXPECT_EQ(info.LastTrackOfLastSession(), 3);
    EXPECT_FALSE(info.Blank());
    // 34 bytes fit the first request, so there must be no second one.
    EXPECT_EQ(r.transport->CommandsWith(0x51).size(), 1u);
    EXPECT_EQ(info.PageLength(), 34);
  }
  {
    // More than 34 bytes: asked again with the whole length.
    auto r = MakeReplayDevice();
    std::vector<uint8_t> longer(90, 0);
    // 88 + 2 = 90, more than the first request covers.
    longer[1] = 88;
    r.transport->replies[0x51] = longer;
    TDiscInformation info(r.device.get());
    ASSERT_TRUE(info.Read());
    const auto asked = r.transport->CommandsWith(0x51);
    // Fatal, because asked[1] is read next.
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(GetBigEndian16(&asked[1][7]), 90);
    EXPECT_EQ(info.PageLength(), 90);
    // The status bits in byte 2 are zero here, which means an empty disc; the first case had 2
    // there.
    EXPECT_TRUE(info.Blank());
  }
  {
    // Claims 65535 bytes, sends 20: nothing is read past them.
    auto r = MakeReplayDevice();
    std::vector<uint8_t> lying(20, 0xFF);
    // FFFDh + 2 = 65535, the largest length that 16 bits can hold.
    lying[0] = 0xFF;
    lying[1] = 0xFD;
    r.transport->replies[0x51] = lying;
    TDiscInformation info(r.device.get());
    ASSERT_TRUE(info.Read());
    EXPECT_EQ(info.PageLength(), 20);
    // Byte 6 is among the 20 sent and reads FFh; byte 30 is not, so the reader gives 0 instead of
    // leftover buffer content.
    EXPECT_EQ(info.LastTrackOfLastSession(), 0xFF);
    EXPECT_EQ(info.Reply().Byte(30), 0);
  }
  {
    auto r = MakeReplayDevice();
    r.transport->failures[0x51] = {0x02, 0x3A, 0x00};
    TDiscInformation info(r.device.get());
    uint8_t sense[18] = {};
    EXPECT_FALSE(info.Read(sense));
    EXPECT_EQ(TSenseData::FromFixedFormat(sense), (TSenseData{0x02, 0x3A, 0x00}));
    // A failed read leaves the object unread: no length and no digest, while the sense data
    // reaches the caller's 18-byte buffer.
    EXPECT_FALSE(info.IsRead());
    EXPECT_EQ(info.PageLength(), 0);
    uint8_t digest[16];
    EXPECT_FALSE(info.Digest(digest));
  }
}

TEST(MmcPages, ProfileList) {
  // Builds a GET CONFIGURATION reply: an 8-byte header, the profile list feature (0000h) with four
  // bytes per profile, and feature 0001h with eight data bytes. A claimed length of 0 means the
  // true one is filled in; three profiles give 8 + 4 + 12 + 12 = 36 bytes, stored as 32 because
  // the length field leaves out its own four bytes.
  auto configuration = [](uint32_t claimedLength, std::vector<uint16_t> profiles, uint16_t current) {
    std::vector<uint8_t> reply(8, 0);
    PutBigEndian16(&reply[6], current);
    reply.insert(reply.end(), {0x00, 0x00, 0x03, uint8_t(profiles.size() * 4)});
    for (uint16_t p : profiles) reply.insert(reply.end(), {uint8_t(p >> 8), uint8_t(p), uint8_t(p == current), 0});
    reply.insert(reply.end(), {0x00, 0x01, 0x0B, 0x08, 0, 0, 0, 2, 1, 0, 0, 0});
    PutBigEndian32(&reply[0], claimedLength ? claimedLength : uint32_t(reply.size() - 4));
    return reply;
  };
  {
    auto r = MakeReplayDevice();
    r.transport->replies[0x46] = configuration(0, {0x1B, 0x1A, 0x11}, 0x1B);
    TProfileList list(r.device.get());
    ASSERT_TRUE(list.Read());
    EXPECT_EQ(list.CurrentProfile(), 0x1B);
    EXPECT_EQ(list.family, 3);
    ASSERT_EQ(list.FeatureCount(), 2u);
    EXPECT_EQ(list.FeatureCode(1), 0x0001);
    EXPECT_EQ(list.FeatureData(1).size(), 8u);
    ASSERT_EQ(list.ProfileCount(), 3u);
    EXPECT_EQ(list.Profile(2), 0x11);
    // An index past the end gives 0 and not an error.
    EXPECT_EQ(list.Profile(3), 0);
  }
  {
    // Longer than the buffer: grown and asked again; a 32-bit length never overflows the 16-bit field.
    auto r = MakeReplayDevice();
    r.transport->replies[0x46] = configuration(0x12345678, {0x11}, 0x11);
    TProfileList list(r.device.get());
    ASSERT_TRUE(list.Read());
    const auto asked = r.transport->CommandsWith(0x46);
    ASSERT_EQ(asked.size(), 2u);
    // Bytes 7 and 8 of the command hold the buffer size. The first request offers 4096, the second
    // FFFCh, the largest multiple of four that fits the field, although the drive claimed
    // 12345678h.
    EXPECT_EQ(GetBigEndian16(&asked[0][7]), 4096);
    EXPECT_EQ(GetBigEndian16(&asked[1][7]), 0xFFFC);
    EXPECT_EQ(list.ProfileCount(), 1u);  // parsed only within what was sent
    EXPECT_EQ(list.FeatureCount(), 2u);
  }
  {
    // Short: the profile list feature claims more descriptors than were sent.
    auto r = MakeReplayDevice();
    auto reply = configuration(0, {0x1B, 0x1A, 0x11}, 0x1B);
    // Leaves the header, the feature's four-byte head and one descriptor. The feature declares 12
    // data bytes and only 4 are there, so it is dropped whole instead of yielding one profile. The
    // current profile is in the header and survives.
    reply.resize(16);
    r.transport->replies[0x46] = reply;
    TProfileList list(r.device.get());
    ASSERT_TRUE(list.Read());
    EXPECT_EQ(list.FeatureCount(), 0u);
    EXPECT_EQ(list.ProfileCount(), 0u);
    EXPECT_EQ(list.CurrentProfile(), 0x1B);
  }
}

TEST(MmcPages, ModePage2AAndItsDescriptorCount) {
  auto r = MakeReplayDevice();
  // The reply is registered for 5Ah only, so the page has to be fetched with the ten-byte MODE
  // SENSE.
  r.device->SetAtapi(true);
  // An all-zero mode header: its block descriptor length is 0, so the page starts right after
  // these eight bytes.
  std::vector<uint8_t> reply(8, 0);
  std::vector<uint8_t> page(40, 0);
  page[0] = 0x2A;
  page[1] = 38;
  page[2] = 0x08;
  // Bits 0, 1 and 4: CD-R, CD-RW and DVD-R writing. Bit 5, DVD-RAM writing, stays clear and is
  // checked as false below.
  page[3] = 0x13;
  PutBigEndian16(&page[18], 11080);
  // Descriptors are four bytes each from byte 32, with the speed in the last two, hence offsets 34
  // and 38. A third would begin at byte 40, where the page ends.
  PutBigEndian16(&page[30], 50);  // claims 50 descriptors, carries 2
  PutBigEndian16(&page[34], 11080);
  PutBigEndian16(&page[38], 5540);
  reply.insert(reply.end(), page.begin(), page.end());
  r.transport->replies[0x5A] = reply;
  TModePage2A caps(r.device.get());
  ASSERT_TRUE(caps.Read());
  EXPECT_TRUE(caps.DvdRomRead());
  EXPECT_TRUE(caps.DvdRWrite());
  EXPECT_TRUE(caps.CdRWrite());
  EXPECT_FALSE(caps.DvdRamWrite());
  EXPECT_EQ(caps.MaximumWriteSpeed(), 11080);
  EXPECT_EQ(caps.WriteSpeed(0), 11080);
  EXPECT_EQ(caps.WriteSpeed(1), 5540);
  EXPECT_EQ(caps.WriteSpeed(2), 0);   // beyond the page
  EXPECT_EQ(caps.WriteSpeed(60), 0);  // beyond the count
  uint8_t digest[16];
  EXPECT_TRUE(caps.Digest(digest));
  // From byte 2, page length - 2 bytes (the page length being the page's own length byte).
  const auto expected = Ripemd128(std::span<const uint8_t>(page.data() + 2, 36));
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), digest));
}

TEST(MmcPages, PerformanceAndCapacities) {
  auto r = MakeReplayDevice();
  std::vector<uint8_t> speeds(8 + 3 * 16, 0);
  PutBigEndian32(&speeds[0], 4 + 10 * 16);  // claims ten descriptors, sends three
  // The write speed is the last four bytes of a 16-byte descriptor: 8 + 12 = 20 for the first,
  // then 36 and 52. The shifts give 11080, 5540 and 2770.
  for (int i = 0; i < 3; ++i) PutBigEndian32(&speeds[20 + 16 * i], uint32_t(11080 >> i));
  r.transport->replies[0xAC] = speeds;
  TWriteSpeedPerformance write(r.device.get(), 2);
  ASSERT_TRUE(write.Read());
  // The count is the smallest of what was claimed, asked and sent: here min(10, 2, 3) = 2, and
  // with a maximum of 50 below it is 3.
  EXPECT_EQ(write.Count(), 2u);  // the maximum asked
  EXPECT_EQ(write.WriteSpeed(1), 5540u);
  EXPECT_EQ(GetBigEndian16(&r.transport->commands.back()[8]), 2);
  EXPECT_EQ(r.transport->commands.back()[10], 0x03);
  write.SetMaximum(50);
  // Changing the maximum discards the earlier reply, so the page must be read again before use.
  EXPECT_FALSE(write.IsRead());
  ASSERT_TRUE(write.Read());
  EXPECT_EQ(write.Count(), 3u);  // what was sent
  EXPECT_EQ(write.WriteSpeed(2), 2770u);
  EXPECT_EQ(write.WriteSpeed(3), 0u);

  TGetPerformance perf(r.device.get());
  ASSERT_TRUE(perf.Read());
  EXPECT_EQ(perf.DescriptorCount(), 3u);
  EXPECT_EQ(GetBigEndian16(&r.transport->commands.back()[8]), 50);

  // F8h = 248 = 31 x 8, but only two descriptors follow. The first describes the current medium
  // and is not counted as formattable, which leaves one. The format type sits in the upper six
  // bits of its byte, hence the shift by 2.
  std::vector<uint8_t> capacities = Bytes({0, 0, 0, 0xF8,  // claims 31 descriptors
                                           0, 0x23, 0x0F, 0x20, 0x02, 0, 0x08, 0,
                                           0, 0x23, 0x0F, 0x20, 0x26 << 2, 0, 0, 0x10});
  r.transport->replies[0x23] = capacities;
  TReadFormatCapacities formats(r.device.get());
  ASSERT_TRUE(formats.Read());
  ASSERT_EQ(formats.FormattableCount(), 1u);
  EXPECT_EQ(formats.NumberOfBlocks(0), 0x230F20u);
  EXPECT_EQ(formats.FormatType(0), 0x26);
  EXPECT_EQ(formats.TypeParameter(0), 0x10u);
  EXPECT_EQ(formats.NumberOfBlocks(1), 0u);
}

TEST(MmcPages, TrackInformationAndStreaming) {
  auto r = MakeReplayDevice();
  // Filled with AAh so that a byte past the valid length would show up as a wrong value.
  std::vector<uint8_t> track(36, 0xAA);
  track[0] = 0;
  track[1] = 14;  // 16 bytes valid; the rest up to 34 is zeroed
  PutBigEndian32(&track[8], 0);
  PutBigEndian32(&track[12], 1234);
  r.transport->replies[0x52] = track;
  TTrackInformation info(r.device.get());
  info.address = 1;
  ASSERT_TRUE(info.Read());
  EXPECT_EQ(info.NextWritableAddress(), 1234u);
  // This field starts at byte 16, just past the 16 valid bytes, so it reads 0 and not AAAAAAAAh.
  EXPECT_EQ(info.FreeBlocks(), 0u);
  EXPECT_EQ(r.transport->commands.back()[1], 1);
  EXPECT_EQ(GetBigEndian32(&r.transport->commands.back()[2]), 1u);

  TSetStreaming streaming(r.device.get());
  // The last address of a blank DVD-R: 2297888 sectors, counted from 0.
  streaming.SetEndLba(2297887);
  streaming.SetWriteSize(5540);
  uint8_t unused[18];
  // Streaming can only be set: Read fails, and the Write after it still works.
  EXPECT_FALSE(streaming.Read(unused));
  ASSERT_TRUE(streaming.Write());
  const auto& cdb = r.transport->commands.back();
  EXPECT_EQ(cdb[0], 0xB6);
  EXPECT_EQ(GetBigEndian16(&cdb[9]), 28);
  ASSERT_EQ(r.transport->sentData.back().size(), 28u);
  // Sizes are given per time in milliseconds: 5540 in 1000 ms is 4x on a DVD. Both times are 1000
  // although the test sets neither.
  EXPECT_EQ(GetBigEndian32(&r.transport->sentData.back()[16]), 1000u);
  EXPECT_EQ(GetBigEndian32(&r.transport->sentData.back()[24]), 1000u);
  EXPECT_EQ(GetBigEndian32(&r.transport->sentData.back()[20]), 5540u);
}

TEST(MmcPages, WriteParametersRetryWithTheOtherUnderrunSetting) {
  // The emulated drive refuses the first MODE SELECT (55h) with an illegal request and accepts the
  // next.
  auto drive = enginetest::MakeDrive("/dev/sr0", 0, 0, 1, enginetest::ParseConfig("fault = 55 count=1 sense=05/26/00"));
  TDrvDevice device(nullptr, drive.node, std::make_unique<enginetest::TWriterTransport>(drive.writer), false);
  ASSERT_TRUE(device.Identify());
  TModePage5 page(&device);
  ASSERT_TRUE(page.Read());
  EXPECT_TRUE(page.BufferUnderrunFree());
  page.SetWriteType(2);
  ASSERT_TRUE(page.Write());
  EXPECT_FALSE(page.BufferUnderrunFree());  // the second attempt went through inverted
  // The mask keeps bit 6, the underrun setting, and the four write type bits. Had the first
  // attempt been accepted, this would read 42h.
  EXPECT_EQ(drive.writer->WriteParametersPage()[2] & 0x4F, 0x02);
  EXPECT_EQ(drive.writer->CountOf(0x55), 2u);
}
