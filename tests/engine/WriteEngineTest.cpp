// Write set-up, long operations and finalisation against the emulated writer, with time moved by a
// fake clock.

#include "EmuTestSupport.h"
#include "support/StatisticsStore.h"

#include "Common/U_Format.h"
#include "Common/Various_utils.h"
#include "engine/drive/U_Devices.h"
#include "engine/drive/U_MmcPages.h"
#include "engine/write/U_LongOps.h"
#include "engine/write/U_MediaFinalizer.h"
#include "engine/write/U_WriteEngine.h"
#include "platform/TRegistryStore.h"

#include <QDate>
#include <gtest/gtest.h>

#include <cmath>

using enginetest::MakeDrive;
using enginetest::ParseConfig;
using enginetest::TEmuDrive;
using enginetest::TWriterTransport;

namespace {

constexpr uint32_t kImageSectors = 100;

struct TLogLine {
  TSeverity severity;
  std::string text;
};

// One drive, one write engine, one fake clock, one registry folder.
class TBench {
public:
  // The environment is set before the drive, device and engine are built, so that registry and
  // runtime files land in the temporary folder. These variables belong to the whole process; the
  // next bench overwrites them with its own folder.
  explicit TBench(const std::string& config) {
    setenv("MOVRANA_REGISTRY_DIR", (m_temp.path() / "registry").c_str(), 1);
    testsupport::SetStatisticsServer();
    setenv("XDG_RUNTIME_DIR", m_temp.path().c_str(), 1);
    drive = MakeDrive("/dev/sr0", 0, 0, 2, ParseConfig(config + "; image = " + (m_temp.path() / "medium.img").string()));
    device = std::make_unique<TDrvDevice>(nullptr, drive.node, std::make_unique<TWriterTransport>(drive.writer), false);
    // GoogleTest's ASSERT macros return from the function and cannot be used in a constructor, so
    // a failed identification is reported here but the set-up carries on.
    EXPECT_TRUE(device->Identify());
    engine = std::make_unique<TWriteEngine>(clock, device.get());
    // The format and its arguments are views that need not outlive the call, so the text is built
    // at once and stored as a string. The callbacks capture this, so a bench must stay where it
    // was constructed.
    engine->OnLog = [this](const void*, TSeverity severity, std::string_view fmt, std::span<const TFormatArg> args) {
      log.push_back({severity, FormatOrRaw(fmt, args)});
    };
    engine->OnFinalizeProgress = [this](const void*, int progress, double remaining, double) {
      progressSeen.push_back(progress);
      remainingSeen.push_back(remaining);
    };
    engine->OnFinalizeEnd = [this](const void*) { ++ends; };
    engine->imageSectors = kImageSectors;
    engine->burnStartTime = clock.WallNow();
  }

  emuwriter::TEmulatedWriter& Writer() { return *drive.writer; }

  // Writes the image in blocks of 16 sectors through the device and stops at the first refused
  // command. The engine decides the range, so InitWrite has to come first.
  bool WriteImage() {
    std::vector<uint8_t> data(16 * 2048, 0x5A);
    for (uint32_t lba = engine->FirstLba(); lba < engine->EndLba(); lba += 16) {
      // The last block shrinks to what is left: 100 sectors would go out as six writes of 16 and
      // one of 4.
      const uint16_t count = uint16_t(std::min<uint32_t>(16, engine->EndLba() - lba));
      const auto cdb = scsi::TCdb(10).Set(0, scsi::WRITE_10).Set32(2, lba).Set16(7, count);
      if (!device->RunCdb(cdb, TDataDirection::Out, data.data(), count * 2048u)) return false;
      // In most modes this puts a ready check between the first write and the rest, which the
      // golden strings show as "2A 00 2A"; the DVD-R packet rows show a single 2A.
      if (lba == engine->FirstLba()) engine->WaitAfterFirstWrite();
    }
    return true;
  }

  // Erase when written and rewritable, set up, write, finalise; the release close for DVD+RW.
  bool Burn() {
    const uint16_t profile = engine->GetCurrentProfile();
    // DVD-RW restricted overwrite (0x13), DVD-RW sequential (0x14) and DVD+RW (0x1A).
    const bool rewritable = profile == 0x13 || profile == 0x14 || profile == 0x1A;
    if (rewritable && !Writer().Config().blank) {
      if (!engine->EraseForOverwrite()) return false;
      erased = true;
      // Erasing reports through the same callbacks as finalisation. Without the clearing, the test
      // would count two ends, and the progress would fall back to the start in the middle of the
      // list.
      ends = 0;
      progressSeen.clear();
      remainingSeen.clear();
    }
    if (!engine->InitWrite()) return false;
    if (!WriteImage()) return false;
    if (!engine->StartFinalization()) return false;
    // StartFinalization only starts the chain; its steps run as the fake clock advances. The limit
    // is an hour of fake milliseconds, so a chain that never ends makes Burn fail instead of
    // hanging.
    if (!clock.RunUntilIdle(3600000)) return false;
    if (engine->CurrentProfile() == 0x1A) engine->CloseTrackSession().CloseFunction0();
    return true;
  }

  bool Logged(const std::string& text) const {
    // The whole line must match; for a part of a message, search LogText() instead.
    return std::any_of(log.begin(), log.end(), [&](const TLogLine& l) { return l.text == text; });
  }
  std::string LogText() const {
    std::string all;
    for (const auto& l : log) all += l.text + "\n";
    return all;
  }

  // Members are destroyed in reverse order, so being first keeps the folder with the medium image
  // and registry until the device and engine are gone.
  testsupport::TTempDir m_temp;
  TFakeEngineClock clock;
  TEmuDrive drive;
  std::unique_ptr<TDrvDevice> device;
  // Works on a plain pointer to device, so it is declared after it and destroyed before it.
  std::unique_ptr<TWriteEngine> engine;
  std::vector<TLogLine> log;
  std::vector<int> progressSeen;
  std::vector<double> remainingSeen;
  int ends = 0;
  bool erased = false;
};

std::string Hex(uint8_t b) { return Format("%.2X", b); }

// Opcodes in order; closes show their function, structures their format, formats their type; a run
// of WRITE(10) is one entry; a refused command ends in "!".
std::string Render(const std::vector<emuwriter::TRecordedCommand>& commands) {
  std::string out;
  uint8_t previous = 0xFF;
  for (const auto& c : commands) {
    const uint8_t op = c.Opcode();
    // Only writes that directly follow one another are folded; a command in between starts a new
    // 2A entry, so the place of the first-write wait stays visible.
    if (op == scsi::WRITE_10 && previous == scsi::WRITE_10) continue;
    previous = op;
    std::string item = Hex(op);
    if (op == scsi::CLOSE_TRACK_SESSION) item += "/" + Hex(c.cdb[2]);
    // The structure format is in byte 7 of 0xBF and the mode page in byte 2 of MODE SENSE. The
    // mask drops the two page-control bits, so a byte of 0xAA would show as 2A.
    if (op == 0xBF || op == scsi::MODE_SENSE_10 || op == scsi::MODE_SENSE_6) item += "/" + Hex(c.cdb[op == 0xBF ? 7 : 2] & 0x3F);
    if (op == scsi::SET_CD_SPEED) item += "/" + Hex(c.cdb[1]);
    if (!c.good) item += "!";
    out += (out.empty() ? "" : " ") + item;
  }
  return out;
}

// One medium, the options for burning it and what must come out. The golden string is compared as
// a whole, so one added, lost or moved command fails the row, apart from repeated writes that
// Render folds.
struct TBurnCase {
  const char* name;
  // Profile numbers are hexadecimal without a prefix: "profile = 1A" means 0x1A. With "blank = 0"
  // the medium starts out written, which sends a rewritable through the erase in Burn.
  const char* config;
  bool multisession;
  bool preferSao;
  uint8_t writeMode;
  // Can differ from the profile in config: the written DVD-RW starts as 14 and ends as 13, because
  // the quick format turns it into a restricted overwrite medium.
  uint16_t finalProfile;
  uint8_t discStatus;  // READ DISC INFORMATION byte 2 bits 0-1
  // READ DISC INFORMATION byte 2 bits 2-3, where 3 is a complete session.
  uint8_t sessionState;
  bool erasable;
  const char* golden;
};

// The tails show how the media differ after the flush (35). Disc-at-once rows have no 5B, since
// the flush ends the recording. DVD+R closes the track (5B/01) and then finalises with 5B/06, or
// with 5B/02 when multisession leaves the disc appendable. DVD-R packet tries 5B/06 three times,
// is refused each time and still counts as finished.
const TBurnCase kBurnCases[] = {
    {"DvdRPacket", "profile = 11", false, false, WM_DVDR_PACKET, 0x11, 2, 3, false,
     "00 46 00 46 00 00 51 00 52 00 52 00 00 5A/05 00 55! 55! 55 00 5A/2A 00 AC 00 AC B6 00 5A/2A 00 AD BF/0F 00 53 2A 00 46 00 5A/2A 35 00 51 00 51 00 51 00 51 00 51 00 46 00 5A/2A 5B/01 00 51 00 46 00 5A/2A 5B/02 00 51 00 46 00 5A/2A 5B/06! 00 5B/06! 00 5B/06! 00 51"},
    {"DvdRPacketMultisession", "profile = 11", true, false, WM_DVDR_PACKET, 0x11, 1, 3, false,
     "00 46 00 46 00 00 51 00 52 00 52 00 00 5A/05 00 55! 55! 55 00 5A/2A 00 AC 00 AC B6 00 5A/2A 00 AD BF/0F 00 53 2A 00 46 00 5A/2A 35 00 51 00 51 00 51 00 51 00 51 00 46 00 5A/2A 5B/01 00 51 00 46 00 5A/2A 5B/02 00 51 00 51"},
    {"DvdRSao", "profile = 11", false, true, WM_DVDR_SAO, 0x11, 2, 3, false,
     "00 46 00 46 00 00 51 00 52 00 52 00 00 5A/05 00 55 00 5A/2A 00 AC 00 AC B6 00 5A/2A 00 AD BF/0F 53 2A 00 2A 00 46 00 5A/2A 35 00 51 00 51 00 51 00 51 00 51"},
    {"DlDvdR", "profile = 15", false, false, WM_DL_DVDR, 0x15, 2, 3, false,
     "00 46 00 46 00 00 51 00 52 00 52 00 00 5A/05 00 55 00 5A/2A 00 AC 00 AC B6 00 5A/2A 00 AD BF/0F 53 2A 00 2A 00 46 00 5A/2A 35 00 51 00 51 00 51 00 51 00 51"},
    {"DvdRwBlankSequential", "profile = 14", false, false, WM_DVDRW_SEQ, 0x14, 2, 3, true,
     "00 46 00 46 00 00 51 00 52 00 52 00 00 5A/05 55 00 5A/2A 00 AC 00 AC B6 00 5A/2A BF/0F 00 52 2A 00 2A 00 46 00 5A/2A 35 00 51 00 51 00 51 00 51 00 51 00 46 00 5A/2A 5B/01 00 51 00 46 00 5A/2A 5B/02 00 51 00 51"},
    {"DvdRwWrittenQuickFormat", "profile = 14; blank = 0", false, false, WM_DVDRW, 0x13, 2, 3, true,
     "00 46 03 00 46 00 5A/2A 04 00! 00! 00! 00 00 46 00 51 00 52 00 00 5A/2A 00 AC 00 AC B6 00 5A/2A 00 5A/05 55 BF/0F 2A 00 2A 00 46 00 5A/2A 35 00 51 00 51 00 51 00 51 00 51 00 46 00 5A/2A 5B/01 00 51 00 46 00 5A/2A 5B/02 00 51"},
    {"DvdPlusRwBlank", "profile = 1A", false, false, WM_DVDPLUSRW, 0x1A, 2, 3, true,
     "00 46 00 46 00 00 5A/2A 00 AC 00 AC B6 00 5A/2A 00 5A/05 00 55 2A 00 2A 00 46 00 5A/2A 35 00 51 00 51 00 51 00 51 5B/00"},
    {"DvdPlusRwWritten", "profile = 1A; blank = 0", false, false, WM_DVDPLUSRW, 0x1A, 2, 3, true,
     "00 46 03 00 46 00 5A/2A 04 00! 00! 00! 00 00 00 46 00 00 5A/2A 00 AC 00 AC B6 00 5A/2A 00 5A/05 00 55 2A 00 2A 00 46 00 5A/2A 35 00 51 00 51 00 51 00 51 5B/00"},
    {"DvdPlusR", "profile = 1B", false, false, WM_DVDPLUSR, 0x1B, 2, 3, false,
     "00 46 00 46 00 00 51 35 00 5A/05 55 00 5A/2A 00 AC 00 AC B6 00 5A/2A 2A 00 2A 00 46 00 5A/2A 35 00 51 00 51 00 51 00 51 00 51 00 46 00 5A/2A 5B/01 00 51 00 46 00 5A/2A 5B/06 00 51 00 51"},
    {"DvdPlusRMultisession", "profile = 1B", true, false, WM_DVDPLUSR, 0x1B, 1, 3, false,
     "00 46 00 46 00 00 51 35 00 5A/05 55 00 5A/2A 00 AC 00 AC B6 00 5A/2A 2A 00 2A 00 46 00 5A/2A 35 00 51 00 51 00 51 00 51 00 51 00 46 00 5A/2A 5B/01 00 51 00 46 00 5A/2A 5B/02 00 51 00 51"},
    {"DlDvdPlusR", "profile = 2B", false, false, WM_DL_DVDPLUSR, 0x2B, 2, 3, false,
     "00 46 00 46 00 00 51 00 52 35 00 5A/2A 00 AC 00 AC B6 00 5A/2A BF/20 2A 00 2A 00 46 00 5A/2A 35 00 51 00 51 00 51 00 51 00 51 00 46 00 5A/2A 5B/01 00 51 00 46 00 5A/2A 5B/05 00 51 00 51"},
};

class BurnSequence : public ::testing::TestWithParam<TBurnCase> {};

TEST_P(BurnSequence, CommandsFromSetUpToFinalisationAndFinalDiscState) {
  const TBurnCase& c = GetParam();
  TBench bench(c.config);
  bench.engine->multisession = c.multisession;
  bench.engine->preferDvdRSao = c.preferSao;
  // Drops the commands the bench sent while identifying the drive, so the record starts with the
  // burn.
  bench.Writer().ClearCommands();
  ASSERT_TRUE(bench.Burn()) << bench.LogText();
  EXPECT_EQ(bench.engine->WriteMode(), c.writeMode);
  // 17 is the result of a completed finalisation; the fault tests further down expect 15.
  EXPECT_EQ(bench.engine->FinalizationResult(), 17) << bench.LogText();
  EXPECT_EQ(Render(bench.Writer().Commands()), c.golden);

  // The disc as any host would see it now.
  TDiscInformation info(bench.device.get());
  // Has to follow the comparison with golden, because this read adds commands of its own to the
  // record.
  ASSERT_TRUE(info.Read());
  EXPECT_EQ(info.DiscStatus(), c.discStatus);
  // For example 0x0E: the low two bits give disc status 2, and shifted right by two they give
  // session state 3.
  EXPECT_EQ((info.Reply().Byte(2) >> 2) & 3, c.sessionState);
  EXPECT_EQ(info.Erasable(), c.erasable);
  EXPECT_EQ(bench.Writer().Config().profile, c.finalProfile);
  EXPECT_EQ(bench.ends, 1);
  ASSERT_FALSE(bench.progressSeen.empty());
  // Progress runs from 0 to 65535 whatever the number of steps.
  EXPECT_EQ(bench.progressSeen.back(), 65535);
  EXPECT_TRUE(std::is_sorted(bench.progressSeen.begin(), bench.progressSeen.end()));

  // What was written reads back from the first LBA on.
  std::vector<uint8_t> sector(2048);
  // Asks the emulated writer directly, so the check does not depend on the device class under
  // test.
  ASSERT_TRUE(bench.Writer().ReadSectors(bench.engine->FirstLba(), 1, sector.data()));
  EXPECT_EQ(sector[0], 0x5A);
}

// The row's name becomes part of the test name, which GoogleTest requires to be unique and made of
// letters and digits, so new rows need such names as well.
INSTANTIATE_TEST_SUITE_P(PerMedium, BurnSequence, ::testing::ValuesIn(kBurnCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The set-up's own texts as the outcome of each refused command.
struct TSetUpFault {
  const char* name;
  const char* config;
  bool preferSao;
  bool succeeds;
  std::vector<std::string> texts;  // logged, with the sense text of the fault where it has one
};

// The log text for the sense 05/24/00 that most of the faults inject.
const std::string kInvalid = "Code 05 24 00 [Illegal request, Invalid field in CDB]";

TEST(WriteSetUp, DvdRTextsForEachRefusal) {
  // Where both DVD-R modes are listed, the refusal of one makes the engine try the other, so both
  // texts appear; their order is not checked. Mode page faults name the 10-byte and the 6-byte
  // command (5A with 1A, 55 with 15), because one form left working could let the set-up succeed.
  const TSetUpFault cases[] = {
      {"drive never ready", "profile = 11; fault = 00 sense=02/04/01", false, false,
       {"Init DVD-R Packet: Device is not ready to write - %s", "Init DVD-R SAO: Device is not ready to write - %s"}},
      {"page 05h unreadable", "profile = 11; fault = 5A sense=05/24/00; fault = 1A sense=05/24/00", false, false,
       {"Init DVD-R Packet: Can't read write parameters mode page. %s", "Init DVD-R SAO: Can't read write parameters mode page. %s"}},
      {"page 05h refused", "profile = 11; fault = 55 sense=05/24/00; fault = 15 sense=05/24/00", true, false,
       {"Init DVD-R SAO: Can't set write parameters mode page. %s", "Init DVD-R Packet: Can't set write parameters mode page. %s"}},
      {"reservation refused, nothing written yet", "profile = 11; fault = 53 sense=05/24/00", false, true,
       {"Init DVD-R Packet: Track reserved, 2297888 sectors available. Write start at 0"}},
      {"DL reservation refused", "profile = 15; fault = 53 sense=05/24/00", false, false,
       {"Init DL DVD-R SAO: Can't reserve track for writing. %s"}},
      {"SAO success", "profile = 11", true, true, {"Init success: DVD-R SAO"}},
      {"packet success", "profile = 11", false, true, {"Init success: DVD-R packet writing"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TBench bench(c.config);
    bench.engine->preferDvdRSao = c.preferSao;
    EXPECT_EQ(bench.engine->InitWrite(), c.succeeds) << bench.LogText();
    for (std::string text : c.texts) {
      // The row's own config tells which sense was injected, and so which sense text replaces the
      // %s. The loop works on a copy of the text because it is edited here.
      const bool never = std::string(c.config).find("02/04/01") != std::string::npos;
      if (auto at = text.find("%s"); at != std::string::npos)
        text.replace(at, 2, never ? "Code 02 04 01 [NOT READY, in process of becoming ready]" : kInvalid);
      EXPECT_TRUE(bench.Logged(text)) << text << "\n--- logged:\n" << bench.LogText();
    }
  }
}

TEST(WriteSetUp, OtherSetUpTextsForEachRefusal) {
  const std::string notReady = "Code 02 04 01 [NOT READY, in process of becoming ready]";
  // These media have no second write mode to fall back on, so one refusal ends the set-up. DVD-RAM
  // (profile 12) fails even without a fault, as its last track is still open.
  const struct {
    const char* config;
    std::string text;
  } cases[] = {
      {"profile = 1B; fault = 00 sense=02/04/01", "Unit not ready. " + notReady},
      {"profile = 2B; fault = 00 sense=02/04/01", "Unit not ready. " + notReady},
      {"profile = 1A; fault = 00 sense=02/04/01", "Unit not ready. " + notReady},
      {"profile = 14; fault = 00 sense=02/04/01", "Device is not ready to write - " + notReady},
      {"profile = 13; fault = 00 sense=02/04/01", "Device is not ready to write - " + notReady},
      {"profile = 1B; fault = 55 sense=05/24/00; fault = 15 sense=05/24/00", "Can't set write parameters mode page. " + kInvalid},
      {"profile = 13; fault = 5A sense=05/24/00; fault = 1A sense=05/24/00", "Can't read write parameters mode page. " + kInvalid},
      {"profile = 12", "Init DVD-RAM: Last DVD Track need to be closed before write."},
      {"profile = 12; fault = 51 sense=05/24/00", "Init DVD-RAM: Can't read Disc information. " + kInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    TBench bench(c.config);
    EXPECT_FALSE(bench.engine->InitWrite());
    EXPECT_TRUE(bench.Logged(c.text)) << c.text << "\n--- logged:\n" << bench.LogText();
  }
}

TEST(WriteSetUp, LayerChangeOfDualLayerDvdPlusR) {
  {
    TBench bench("profile = 2B");
    bench.engine->imageSectors = 1000000;
    ASSERT_TRUE(bench.engine->InitWrite()) << bench.LogText();
    // The same figure comes out for the 100-sector image in the last block: small sizes are raised
    // to 512000, as the rounding test shows for 500016.
    EXPECT_EQ(bench.engine->LayerZeroSize(), 512000u);
    EXPECT_EQ(bench.Writer().Medium().layerZeroSize, 512000u);
    EXPECT_TRUE(bench.Logged("Layer change set to LBA 512000 (" + ByteSizeToText(int64_t(512000) * 2048) + ")")) << bench.LogText();
  }
  {
    TBench bench("profile = 2B");
    bench.engine->multisession = true;
    ASSERT_TRUE(bench.engine->InitWrite());
    // With multisession no layer change is sent at all, although the medium is the same.
    EXPECT_EQ(bench.Writer().CountOf(0xBF), 0u);
  }
  {
    // Here a refused layer change stops the set-up before the first write, which is why the log
    // can call the medium still usable.
    TBench bench("profile = 2B; fault = BF sense=05/24/00");
    EXPECT_FALSE(bench.engine->InitWrite());
    EXPECT_TRUE(bench.Logged("Failed to set layer change to LBA 512000 (" + ByteSizeToText(int64_t(512000) * 2048) + ") - " + kInvalid))
        << bench.LogText();
    EXPECT_TRUE(bench.Logged("Write cancelled, Your media is still usable."));
  }
}

TEST(WriteSetUp, LayerZeroSizeRounding) {
  // Sizes are cut down to a multiple of 16: 1500031 becomes 93751 x 16 = 1500016. 500016 already
  // is one, but lies below the lower limit and is raised to 512000.
  const std::pair<uint32_t, uint32_t> cases[] = {{500016, 512000}, {1500031, 1500016}, {512015, 512000}, {2086919, 2086912}};
  for (const auto& [asked, expected] : cases) {
    // No device is needed, since the size is worked out without sending a command.
    TDvdSetL0Size l0(nullptr);
    l0.SetSize(asked);
    EXPECT_EQ(l0.Size(), expected) << asked;
  }
}

TEST(WriteSetUp, TimeStampCarriesTheClocksDateAndTime) {
  TBench bench("profile = 11");
  ASSERT_TRUE(bench.engine->InitWrite());
  const auto& m = bench.Writer().Medium();
  ASSERT_TRUE(m.timeStamped);
  const double now = bench.clock.WallNow();
  // The clock counts days from 30 December 1899, with the time of day as the fraction: .25 is
  // 06:00.
  const QDate date = QDate(1899, 12, 30).addDays(int64_t(std::floor(now)));
  // Rounded and not cut, because a fraction stored as a double can fall just short of the full
  // second, and 21599.9999 would then lose one.
  const int seconds = int(std::llround((now - std::floor(now)) * 86400.0));
  EXPECT_EQ(GetBigEndian32(&m.timeStamp[8]), uint32_t(date.year()));
  EXPECT_EQ(GetBigEndian16(&m.timeStamp[12]), date.month());
  EXPECT_EQ(GetBigEndian16(&m.timeStamp[14]), date.day());
  EXPECT_EQ(GetBigEndian16(&m.timeStamp[16]) * 3600 + GetBigEndian16(&m.timeStamp[18]) * 60 + GetBigEndian16(&m.timeStamp[20]),
            seconds);
}

TEST(WriteSetUp, SpeedFallsBackFromStreamingToEachSetCdSpeedVariant) {
  // The fault on B6 has no count and stays in force, while the one on BB stops after two refusals,
  // so the third SET CD SPEED gets through.
  TBench bench("profile = 1B; fault = B6 sense=05/24/00; fault = BB count=2 sense=05/24/00");
  bench.engine->requestedDvdSpeed = 5540;
  ASSERT_TRUE(bench.engine->InitWrite()) << bench.LogText();
  std::vector<std::string> speedCommands;
  for (const auto& c : bench.Writer().Commands())
    if (c.Opcode() == scsi::SET_CD_SPEED)
      speedCommands.push_back(Format("%d %.4X %d", c.cdb[1], GetBigEndian16(&c.cdb[2]), GetBigEndian16(&c.cdb[4])));
  // Shown are byte 1, the read speed in hex and the write speed. Hex 5690 is 22160, or 16 x 1385,
  // and 5540 is 4 x 1385, where 1385 kB/s is single DVD speed. The last attempt asks for the
  // highest read speed, FFFF.
  EXPECT_EQ(speedCommands, (std::vector<std::string>{"0 5690 5540", "1 5690 5540", "0 FFFF 5540"}));
  EXPECT_TRUE(bench.Logged("Writing speed requested x4.0, effective x4.0")) << bench.LogText();
  EXPECT_EQ(bench.engine->EffectiveSpeed(), 5540);
}

TEST(WriteSetUp, SpeedNotSetWhenEveryVariantIsRefused) {
  TBench bench("profile = 1B; fault = B6 sense=05/24/00; fault = BB sense=05/24/00");
  ASSERT_TRUE(bench.engine->InitWrite());
  // One variant more than in the test above, where the third was accepted. Failing to set a speed
  // does not fail the set-up.
  EXPECT_EQ(bench.Writer().CountOf(scsi::SET_CD_SPEED), 4u);
  EXPECT_TRUE(bench.Logged("Writing speed has not been set."));
}

TEST(WriteSetUp, MaximumSpeedLogs) {
  TBench bench("profile = 1B");
  ASSERT_TRUE(bench.engine->InitWrite());
  EXPECT_TRUE(bench.Logged("Max Writing speed requested, effective 8.0")) << bench.LogText();
}

TEST(WriteSetUp, ProfileFallsBackToDiscInformationAfterFourFailures) {
  TBench bench("profile = 9; fault = 46 sense=05/24/00");
  EXPECT_EQ(bench.engine->GetCurrentProfile(), 0x09);
  EXPECT_EQ(bench.Writer().CountOf(scsi::GET_CONFIGURATION), 4u);
  // The waits around the four attempts add up to 600 ms of fake time; the test itself does not
  // sleep.
  EXPECT_EQ(bench.clock.NowMs(), 600);
  EXPECT_TRUE(bench.Logged("Reading media profile have failed after 4 attemps"));
}

TEST(WriteSetUp, UnsupportedProfileFails) {
  for (const char* config : {"profile = 16", "profile = 2A", "profile = 21"}) {
    TBench bench(config);
    EXPECT_FALSE(bench.engine->InitWrite()) << config;
    EXPECT_EQ(bench.engine->GetWriteModeName(), "UNKNOWN");
  }
}

TEST(WriteSetUp, WriteModeNames) {
  // The names cover modes 1 to 16; 0 and 17 are the values just outside.
  const std::pair<uint8_t, const char*> names[] = {{1, "DVD-R SAO"}, {2, "DVD-R PACKET"}, {8, "DL DVD+R"}, {10, "CD TAO"},
                                                   {15, "CDDAO PW"}, {16, "DL DVD-R"}, {17, "UNKNOWN"}, {0, "UNKNOWN"}};
  for (const auto& [mode, name] : names) EXPECT_EQ(TWriteEngine::WriteModeName(mode), name);
}

// --- finalisation faults ---

TEST(Finalisation, LongWriteInProgressIsWaitedFor) {
  TBench bench("profile = 1B");
  ASSERT_TRUE(bench.engine->InitWrite());
  // The image is finished before the fault is added; otherwise the set-up's own disc reads would
  // use up some of the five answers.
  ASSERT_TRUE(bench.WriteImage());
  // The flush's disc reads answer "long write in progress" five times.
  bench.Writer().AddFault({.opcode = scsi::READ_DISC_INFORMATION, .count = 5, .hasSense = true, .sense = {0x02, 0x04, 0x08}});
  ASSERT_TRUE(bench.engine->StartFinalization());
  ASSERT_TRUE(bench.clock.RunUntilIdle(3600000));
  EXPECT_EQ(bench.engine->FinalizationResult(), 17) << bench.LogText();
  EXPECT_EQ(bench.Writer().Medium().discStatus, 2);
  // Progress while the drive was busy, without sense-key-specific bytes: from the expected duration.
  EXPECT_GT(std::count_if(bench.progressSeen.begin(), bench.progressSeen.end(), [](int p) { return p < 65535 / 3; }), 0);
  // Dividing the elapsed time by a progress of zero would give infinity or not-a-number here.
  for (double r : bench.remainingSeen) EXPECT_TRUE(std::isfinite(r));
}

TEST(Finalisation, RefusedCloseEndsWithFifteen) {
  TBench bench("profile = 11; fault = 5B sense=05/2C/00");
  ASSERT_TRUE(bench.engine->InitWrite());
  ASSERT_TRUE(bench.WriteImage());
  ASSERT_TRUE(bench.engine->StartFinalization());
  ASSERT_TRUE(bench.clock.RunUntilIdle(3600000));
  EXPECT_EQ(bench.ends, 1);
  // The flush and the close functions 1, 2 and 6.
  EXPECT_EQ(bench.engine->Finalizer().Steps(), 4);
  EXPECT_EQ(bench.engine->FinalizationResult(), 15);
  EXPECT_TRUE(bench.Logged("The medium could not be closed: disc status 1, last session state 1")) << bench.LogText();
}

TEST(Finalisation, ARefusedFlushEndsWithFifteenOnEveryProfile) {
  struct TCase {
    const char* config;
    bool preferSao;
  };
  // Disc-at-once DVD-R closes itself with the flush, so there only the flush tells; the others close
  // the disc afterwards all the same, and rewritables have nothing to close.
  const TCase cases[] = {{"profile = 11", true}, {"profile = 15", false}, {"profile = 11", false},
                         {"profile = 1B", false}, {"profile = 1A", false}, {"profile = 14", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config + std::string(c.preferSao ? " SAO" : ""));
    // The fault has no count, so repeating the flush does not help.
    TBench bench(std::string(c.config) + "; fault = 35 sense=03/0C/00");
    bench.engine->preferDvdRSao = c.preferSao;
    ASSERT_TRUE(bench.engine->InitWrite());
    ASSERT_TRUE(bench.WriteImage());
    ASSERT_TRUE(bench.engine->StartFinalization());
    ASSERT_TRUE(bench.clock.RunUntilIdle(3600000));
    EXPECT_EQ(bench.ends, 1);
    EXPECT_EQ(bench.engine->FinalizationResult(), 15) << bench.LogText();
    // The sense text follows the colon, so only the fixed part is searched for.
    EXPECT_NE(bench.LogText().find("The drive refused to flush its cache (SYNCHRONIZE CACHE): "), std::string::npos)
        << bench.LogText();
  }
}

TEST(Finalisation, DiscAtOnceLeftOpenEndsWithFifteen) {
  // A drive that takes the flush but leaves the disc-at-once recording open.
  TBench bench("profile = 11");
  bench.engine->preferDvdRSao = true;
  ASSERT_TRUE(bench.engine->InitWrite());
  // If the set-up had fallen back to packet mode, the rest would test a different chain.
  ASSERT_EQ(bench.engine->WriteMode(), WM_DVDR_SAO);
  ASSERT_TRUE(bench.WriteImage());
  // Replaces the emulator's flush by one that reports success and changes nothing. No command
  // fails, so only the disc status read at the end can reveal the open recording.
  bench.Writer().RegisterCommand(scsi::SYNCHRONIZE_CACHE, [](emuwriter::TEmulatedWriter&, emuwriter::TCommandContext&) {});
  ASSERT_TRUE(bench.engine->StartFinalization());
  ASSERT_TRUE(bench.clock.RunUntilIdle(3600000));
  EXPECT_EQ(bench.engine->FinalizationResult(), 15);
  EXPECT_TRUE(bench.Logged("The medium could not be closed: disc status 1, last session state 1")) << bench.LogText();
}

TEST(Finalisation, RefusedTrackCloseIsSkipped) {
  // DVD+R: READ DISC INFORMATION fails right after the flush, so the track close is skipped; the
  // chain goes on to close function 6, which closes the disc.
  TBench bench("profile = 1B");
  ASSERT_TRUE(bench.engine->InitWrite());
  ASSERT_TRUE(bench.WriteImage());
  // The DVD+R golden string shows five disc reads between the flush and 5B/01. Letting four pass
  // makes the fault hit the last of them, the one before the track close.
  bench.Writer().AddFault({.opcode = scsi::READ_DISC_INFORMATION, .skip = 4, .count = 1, .hasSense = true, .sense = {0x05, 0x24, 0x00}});
  bench.Writer().ClearCommands();
  ASSERT_TRUE(bench.engine->StartFinalization());
  ASSERT_TRUE(bench.clock.RunUntilIdle(3600000));
  EXPECT_EQ(bench.engine->FinalizationResult(), 17) << bench.LogText();
  std::string closes;
  for (const auto& c : bench.Writer().Commands())
    if (c.Opcode() == scsi::CLOSE_TRACK_SESSION) closes += Hex(c.cdb[2]) + " ";
  EXPECT_EQ(closes, "06 ");
}

TEST(Finalisation, CombinedProgressOverTheSteps) {
  TBench bench("profile = 11");
  ASSERT_TRUE(bench.engine->InitWrite());
  ASSERT_TRUE(bench.WriteImage());
  bench.Writer().AddFault({.opcode = scsi::READ_DISC_INFORMATION, .count = 3, .hasSense = true, .sense = {0x02, 0x04, 0x08}});
  ASSERT_TRUE(bench.engine->StartFinalization());
  ASSERT_TRUE(bench.clock.RunUntilIdle(3600000));
  ASSERT_EQ(bench.engine->Finalizer().Steps(), 4);
  // Step ends report k x 65535 / 4 as the base of the next step.
  for (int k : {1, 2, 3}) {
    // Integer division gives 16383, 32767 and 49151. The check allows two units below for rounding
    // within a step.
    const int base = k * 65535 / 4;
    EXPECT_TRUE(std::any_of(bench.progressSeen.begin(), bench.progressSeen.end(), [&](int p) { return p >= base - 2 && p <= base; })) << k;
  }
  EXPECT_EQ(bench.progressSeen.back(), 65535);
}

// --- long operations ---

TEST(LongOperations, FormatReportingProgressZeroThenRising) {
  TBench bench("profile = 14; blank = 0; format_polls = 4");
  std::vector<std::pair<int, double>> seen;
  // Takes the place of the bench's own handler, so progressSeen and remainingSeen stay empty here.
  bench.engine->OnFinalizeProgress = [&](const void*, int progress, double remaining, double) { seen.push_back({progress, remaining}); };
  bench.engine->GetCurrentProfile();
  ASSERT_TRUE(bench.engine->EraseForOverwrite());
  ASSERT_GE(seen.size(), 3u);
  // The first report comes at progress 0, where the time left cannot be worked out from the
  // progress made.
  EXPECT_EQ(seen[0].first, 0);
  EXPECT_TRUE(std::isfinite(seen[0].second));
  EXPECT_GT(seen[0].second, 0);  // from the expected duration
  EXPECT_GT(seen[1].first, 0);
  EXPECT_LT(seen[1].first, seen[2].first);
  EXPECT_EQ(seen.back().first, 65535);
  EXPECT_EQ(bench.Writer().Config().profile, 0x13);
  // The caller went on only after the format ended.
  EXPECT_FALSE(bench.engine->FormatMedia().Running());
}

TEST(LongOperations, FormatWithoutProgressInSenseGrowsTheExpectedDuration) {
  TBench bench("profile = 14; blank = 0; format_polls = 40; progress_in_sense = 0");
  std::vector<int> seen;
  bench.engine->OnFinalizeProgress = [&](const void*, int progress, double, double) { seen.push_back(progress); };
  bench.engine->GetCurrentProfile();
  // Durations are in days like the clock's values; multiplying by 86400 gives seconds.
  const double before = bench.engine->FormatMedia().ReadExpectedDuration();
  ASSERT_TRUE(bench.engine->EraseForOverwrite());
  // 40 polls of 2.5 s outlast the expected duration of a quick format at this speed.
  EXPECT_LT(before * 86400, 100);
  EXPECT_GT(bench.engine->FormatMedia().ExpectedDuration(), before);
  // Full scale is kept for the end: when the estimate runs out it is extended, and the reports
  // stay below 65535. Writing i + 1 < size() also keeps an empty list from wrapping around.
  for (size_t i = 0; i + 1 < seen.size(); ++i) EXPECT_LT(seen[i], 65535);
}

TEST(LongOperations, TakesOverARunningFormat) {
  // Still formatting for more than a minute: the set-up waits for the end before its ready checks.
  TBench bench("profile = 14; blank = 0; busy_format = 30");
  bench.engine->GetCurrentProfile();
  ASSERT_TRUE(bench.engine->EraseForOverwrite());
  // No FORMAT UNIT is sent: the engine finds the drive already formatting and waits for that to
  // end.
  EXPECT_EQ(bench.Writer().CountOf(0x04), 0u);
  EXPECT_EQ(bench.Writer().Config().profile, 0x13);
  EXPECT_GE(bench.clock.NowMs(), 60000);
  ASSERT_TRUE(bench.engine->InitWrite()) << bench.LogText();
  EXPECT_EQ(bench.engine->WriteMode(), WM_DVDRW);
}

TEST(LongOperations, TakesOverARunningErase) {
  TBench bench("profile = 14; blank = 0; busy_blank = 3");
  TBlankMedia blank(bench.device.get(), bench.clock);
  blank.quick = true;
  int ended = 0;
  blank.OnEnd = [&](const void*) { ++ended; };
  // Start succeeds and counts as running although the drive was already erasing and gets no BLANK
  // command, as the count of 0 below confirms.
  ASSERT_TRUE(blank.Start());
  EXPECT_TRUE(blank.Running());
  ASSERT_TRUE(bench.clock.RunUntilIdle(600000));
  EXPECT_EQ(ended, 1);
  EXPECT_TRUE(blank.Succeeded());
  EXPECT_EQ(bench.Writer().CountOf(scsi::BLANK), 0u);
  EXPECT_TRUE(bench.Writer().Config().blank);
}

TEST(LongOperations, BlankRefusedKeepsTheSenseText) {
  TBench bench("profile = 1B");
  TBlankMedia blank(bench.device.get(), bench.clock);
  // DVD+R cannot be erased, so the drive refuses BLANK at once and no polling starts.
  EXPECT_FALSE(blank.Start());
  EXPECT_EQ(blank.FailureText(), "Code 05 30 05 [Illegal request, Cannot write medium - incompatible format]");
}

TEST(LongOperations, LearntDurationsRoundTripThroughTheRegistry) {
  TBench bench("profile = 14; blank = 0; busy_blank = 0; blank_polls = 30");
  TBlankMedia blank(bench.device.get(), bench.clock);
  blank.quick = true;
  const double constant = blank.ReadExpectedDuration();
  // With nothing learnt yet, the estimate is 31680 divided by the speed, in seconds: at 1385 that
  // would be about 22.9 s.
  EXPECT_NEAR(constant * 86400, 31680.0 / blank.Speed(), 1e-6);
  // Drive, medium, quick mode and speed are all part of the key, so a duration learnt for one
  // combination is not used for another.
  EXPECT_EQ(blank.DurationKey(), "MOVRANA_EMULATED_DVDRW__1.00_DVD-RW Sequential_Q_" + std::to_string(blank.Speed()));
  ASSERT_TRUE(blank.Start());
  ASSERT_TRUE(bench.clock.RunUntilIdle(600000));

  TRegistryKey key(TRegistryScope::Machine);
  ASSERT_TRUE(key.OpenKeyReadOnly("Software\\Orv\\BLNK"));
  const auto stored = key.ReadFloat(blank.DurationKey());
  ASSERT_TRUE(stored);
  // Thirty polls of about a second and a start of 1.5 s make 31.5 s; the tolerance leaves room for
  // one poll more or less.
  EXPECT_NEAR(*stored * 86400, 1.5 + 30, 1.01);
  // The next run expects what was learnt; a shorter run leaves the longest.
  bench.Writer().Config().profile = 0x14;
  // Two polls make the second run far shorter than the stored 31.5 s, so an overwrite would show
  // in the last check.
  bench.Writer().Config().blankPolls = 2;
  EXPECT_DOUBLE_EQ(blank.ReadExpectedDuration(), *stored);
  ASSERT_TRUE(blank.Start());
  ASSERT_TRUE(bench.clock.RunUntilIdle(600000));
  TRegistryKey again(TRegistryScope::Machine);
  ASSERT_TRUE(again.OpenKeyReadOnly("Software\\Orv\\BLNK"));
  EXPECT_DOUBLE_EQ(*again.ReadFloat(blank.DurationKey()), *stored);
}

TEST(LongOperations, ReleaseCloseOfDvdPlusRwIsAllZeros) {
  TBench bench("profile = 1A; blank = 0");
  ASSERT_TRUE(bench.engine->CloseTrackSession().CloseFunction0());
  const auto commands = bench.Writer().Commands();
  ASSERT_FALSE(commands.empty());
  // Refers into the local list, which has to stay alive as long as cdb is used.
  const auto& cdb = commands.back().cdb;
  ASSERT_GE(cdb.size(), 10u);
  EXPECT_EQ(cdb[0], 0x5B);
  // Covers the close function in byte 2 as well as the immediate bit in byte 1, so the command
  // carries nothing but its opcode.
  EXPECT_TRUE(std::all_of(cdb.begin() + 1, cdb.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(bench.Writer().Medium().releaseCloses, 1u);
}

}  // namespace
