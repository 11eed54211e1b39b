// Device objects over the pass-through side, with emulated writers as the drives.

#include "EmuTestSupport.h"

#include "Common/U_Exceptions.h"
#include "engine/drive/U_Aspi.h"
#include "engine/drive/U_Devices.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using enginetest::MakeDrive;
using enginetest::ParseConfig;
using enginetest::TEmuBackEnd;
using enginetest::TEmuDrive;
using enginetest::TWriterTransport;

namespace {

// Builds a device without an owning access layer, over the same emulated writer the test holds, so
// the test can inspect what reached the drive. Identify has already sent commands when this
// returns, which is why callers look at the last logged command or clear the log first.
std::unique_ptr<TDrvDevice> IdentifiedDevice(const TEmuDrive& drive, bool synchronous = false) {
  auto device = std::make_unique<TDrvDevice>(nullptr, drive.node, std::make_unique<TWriterTransport>(drive.writer), synchronous);
  EXPECT_TRUE(device->Identify());
  return device;
}

// Gives the first CDB byte of each logged command in the order sent, including those from Identify
// unless the log was cleared.
std::vector<uint8_t> Opcodes(const emuwriter::TEmulatedWriter& writer) {
  std::vector<uint8_t> opcodes;
  for (const auto& command : writer.Commands()) opcodes.push_back(command.Opcode());
  return opcodes;
}

// A drive that notes how many commands it holds at once; each takes a moment. READ(10) can be made to
// not get through and TEST UNIT READY to answer "becoming ready" for a number of times.
class TCountingTransport : public IDriveTransport {
public:
  TScsiResult Execute(const TScsiRequest& request) override {
    const int now = ++inFlight;
    // Raises most to now without losing a higher value from another thread. A failed exchange
    // reloads seen: with now 2 and seen 1, if another thread stores 2 first, seen becomes 2 and
    // the loop ends.
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    // Holding each command for a moment makes unserialised callers overlap here, so that most
    // would rise above 1.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    TScsiResult result;
    result.status = TTransportStatus::Good;
    // fetch_sub returns the old value: with lostReads at 1 the first read sees 1 and fails, the
    // next sees 0 and passes. The counter goes on below zero, so a test has to set it anew before
    // each phase. The opcode is tested first, so other commands do not use it up.
    if (request.cdb[0] == 0x28 && lostReads.fetch_sub(1) > 0) {
      result.status = TTransportStatus::HostError;
      result.SetSense(0x0B, 0x47, 0x00);
      // Lets a test wait until the read has really failed before it acts.
      lost = true;
    } else if (request.cdb[0] == 0x00 && notReady.fetch_sub(1) > 0) {
      result.status = TTransportStatus::CheckCondition;
      result.SetSense(0x02, 0x04, 0x01);
    }
    --inFlight;
    ++commands;
    return result;
  }
  std::atomic<int> inFlight = 0, most = 0, commands = 0, lostReads = 0, notReady = 0;
  std::atomic<bool> lost = false;
};

// Points the runtime directory at a temporary one and removes the layer variable, so the user's
// environment cannot influence a test. GoogleTest builds a new fixture for each test, so the
// directory is not shared between them.
class DriverDevices : public ::testing::Test {
protected:
  void SetUp() override {
    setenv("XDG_RUNTIME_DIR", m_temp.path().c_str(), 1);
    unsetenv(kDriveLayerVariable);
  }
  testsupport::TTempDir m_temp;
};

}  // namespace

TEST_F(DriverDevices, EnumerationGivesLettersInAddressOrderAndDescriptions) {
  auto usb = MakeDrive("/dev/sr1", 0, 1, BUS_USB);
  auto ide = MakeDrive("/dev/sr0", 1, 0, BUS_ATAPI, ParseConfig("vendor=PLEXTOR;product=DVDR PX-760A;revision=1.07"));
  // The drives are handed over in reverse address order. Letters must still follow the address:
  // 0:1:0 becomes D although its node is sr1, and 1:0:0 becomes E.
  TAspi aspi(m_temp.path().string(), true, false, std::make_unique<TEmuBackEnd>(std::vector<TEmuDrive>{ide, usb}));
  ASSERT_EQ(OpenAccessLayer(aspi), 0);
  EXPECT_TRUE(aspi.DriverMode());
  ASSERT_EQ(aspi.DeviceCount(), 2);
  EXPECT_EQ(aspi.CdRomDriveLetters(), "DE");
  TAbstractDevice* d = aspi.FindByLetter('d');
  TAbstractDevice* e = aspi.FindByLetter('E');
  ASSERT_TRUE(d && e);
  EXPECT_EQ(d->DeviceDescription(), "0:1:0 - MOVRANA EMULATED DVDRW 1.00 [D] (Usb)");
  EXPECT_EQ(e->DeviceDescription(), "1:0:0 - PLEXTOR DVDR PX-760A 1.07 [E] (Ide)");
  EXPECT_EQ(e->PeripheralType(), 5);
  EXPECT_EQ(e->VendorSpecific(), "EMU-0001");
  // The unit text keeps the INQUIRY padding: 8 characters of vendor, 16 of product, then the
  // revision. The description above drops it.
  EXPECT_EQ(e->UnitText(), "PLEXTOR DVDR PX-760A    1.07");
  // Address 0:1:0 gives 0x000100, so the target sits in the second-lowest byte.
  EXPECT_EQ(d->DeviceAddress(), 0x000100u);
  EXPECT_TRUE(aspi.SelectByLetter('e'));
  EXPECT_EQ(aspi.CurrentDevice(), e);
  // A letter that is not found also clears the current selection; E does not stay selected.
  EXPECT_FALSE(aspi.SelectByLetter('F'));
  EXPECT_EQ(aspi.CurrentDevice(), nullptr);
  // With two devices the valid indexes are 0 and 1, so 2 throws, while -1 is accepted.
  EXPECT_THROW(aspi.SelectDevice(2), EOrvError);
  EXPECT_NO_THROW(aspi.SelectDevice(-1));
  EXPECT_NE(aspi.GetBanner().find("Internal revision 40 - Async. Access mode"), std::string::npos);
}

TEST_F(DriverDevices, DescriptionSuffixPerBusAndWithoutLetter) {
  // Indexed by the bus value. Values 0 and 9 lie outside the named buses and add nothing. No
  // letter in brackets appears, because these devices have no access layer to assign one.
  const char* suffixes[] = {"", " (Scsi)", " (Ide)", " (Ata)", " (1394)", " (Ssa)", " (Fibre)", " (Usb)", " (Raid)", ""};
  for (uint8_t bus = 0; bus <= 9; ++bus) {
    auto device = IdentifiedDevice(MakeDrive("/dev/sr0", 2, 3, bus));
    EXPECT_EQ(device->DeviceDescription(), std::string("2:3:0 - MOVRANA EMULATED DVDRW 1.00") + suffixes[bus]) << int(bus);
  }
}

TEST_F(DriverDevices, RevisionAndDuplicateAddresses) {
  // The back end reports the given revision: 28 is refused and 29 is the lowest tried here that
  // opens.
  const std::pair<int, bool> revisions[] = {{28, false}, {29, true}};
  for (auto [revision, opens] : revisions) {
    TAspi aspi(m_temp.path().string(), true, false,
               std::make_unique<TEmuBackEnd>(std::vector<TEmuDrive>{MakeDrive("/dev/sr0", 0, 0, 1)}, revision));
    EXPECT_EQ(aspi.Open(false, false), opens) << revision;
  }
  // Two nodes claiming one address: the later moves to the next target.
  TAspi aspi(m_temp.path().string(), true, false,
             std::make_unique<TEmuBackEnd>(std::vector<TEmuDrive>{MakeDrive("/dev/sr0", 0, 0, 1), MakeDrive("/dev/sr1", 0, 0, 1)}));
  ASSERT_TRUE(aspi.Open(false, false));
  ASSERT_EQ(aspi.DeviceCount(), 2);
  EXPECT_EQ(aspi.Devices(1)->Target(), 1);
}

TEST_F(DriverDevices, AtapiDetectionChoosesTheModeSenseForm) {
  auto atapi = MakeDrive("/dev/sr0", 0, 0, BUS_SCSI);
  auto device = IdentifiedDevice(atapi);
  EXPECT_TRUE(device->Atapi());
  // A driver device probes with page 3Fh.
  const auto probe = atapi.writer->Commands().back();
  // Byte 2 asks for page 3Fh and bytes 7-8 hold the allocation length, 00F0h or 240 bytes.
  EXPECT_EQ(probe.cdb, (std::vector<uint8_t>{0x5A, 0x00, 0x3F, 0, 0, 0, 0, 0x00, 0xF0, 0}));

  std::vector<uint8_t> page(64);
  // Block length and density start at 1, so the zeros checked below must have been written by the
  // call.
  uint32_t blockLength = 1;
  uint8_t mediumType = 0, density = 1;
  ASSERT_TRUE(device->ModeSense(0x2A, blockLength, mediumType, 0, uint32_t(page.size()), page.data(), density));
  // The page starts at index 0: the mode header and any block descriptor have been taken off.
  EXPECT_EQ(page[0], 0x2A);
  EXPECT_TRUE(page[3] & 0x10);  // DVD-R write
  EXPECT_EQ(GetBigEndian16(&page[30]), 3);  // three write speeds
  EXPECT_EQ(blockLength, 0u);
  EXPECT_EQ(density, 0);

  // Without a buffer the device asks page 01h and still reports block length and density.
  ASSERT_TRUE(device->GetBlockLengthAndDensity(blockLength, density));
  // Byte 2 of the CDB holds the page code.
  EXPECT_EQ(atapi.writer->Commands().back().cdb[2], 0x01);

  // A drive refusing MODE SENSE(10) is not ATAPI: mode pages come through MODE SENSE(6).
  auto old = MakeDrive("/dev/sr1", 0, 1, BUS_SCSI, ParseConfig("fault = 5A sense=05/20/00"));
  // Every MODE SENSE(10) is refused with an invalid-opcode sense, so the probe in Identify fails
  // and the device settles on the 6-byte form, opcode 1Ah.
  auto scsiDevice = IdentifiedDevice(old);
  EXPECT_FALSE(scsiDevice->Atapi());
  ASSERT_TRUE(scsiDevice->ModeSense(0x05, blockLength, mediumType, 0, uint32_t(page.size()), page.data(), density));
  EXPECT_EQ(old.writer->Commands().back().Opcode(), 0x1A);
  EXPECT_EQ(page[0], 0x05);
  EXPECT_EQ(page[1], 0x32);
}

TEST_F(DriverDevices, ModeSensePageNotWhereExpectedFallsBackToSixBytes) {
  auto drive = MakeDrive("/dev/sr0", 0, 0, BUS_SCSI);
  auto device = IdentifiedDevice(drive);
  // Identify ran against the normal reply, so the device already counts as ATAPI before the
  // handler is replaced.
  ASSERT_TRUE(device->Atapi());
  // Firmware whose 10-byte reply carries a bogus header and no page in bytes 8-15.
  drive.writer->RegisterCommand(0x5A, [](emuwriter::TEmulatedWriter&, emuwriter::TCommandContext& c) {
    // A block descriptor length of 0 in bytes 6-7 puts the page at byte 8. That byte is 11h, not
    // the requested 2Ah, so the reply must be rejected although the command itself succeeded.
    std::vector<uint8_t> reply(24, 0x11);
    reply[6] = reply[7] = 0;  // no block descriptor
    c.Reply(reply, c.Cdb16(7));
  });
  std::vector<uint8_t> page(64);
  uint32_t blockLength = 0;
  uint8_t mediumType = 0, density = 0;
  ASSERT_TRUE(device->ModeSense(0x2A, blockLength, mediumType, 0, uint32_t(page.size()), page.data(), density));
  EXPECT_EQ(Opcodes(*drive.writer).back(), 0x1A);
  EXPECT_EQ(page[0], 0x2A);
  EXPECT_TRUE(device->Atapi());  // cleared for that call only
}

TEST_F(DriverDevices, ModeSelectFormAndMatshitaQuirk) {
  struct TCase {
    const char* vendor;
    bool synchronous;
    // Opcode 55h is MODE SELECT(10) and 15h is MODE SELECT(6). Only the MATSHITA drive on an
    // overlapped connection gets the short form; the same vendor on a synchronous one does not.
    uint8_t opcode;
  } cases[] = {{"MOVRANA", false, 0x55}, {"MATSHITA", false, 0x15}, {"MATSHITA", true, 0x55}};
  for (const auto& c : cases) {
    auto drive = MakeDrive("/dev/sr0", 0, 0, BUS_SCSI, ParseConfig(std::string("vendor=") + c.vendor));
    auto device = IdentifiedDevice(drive, c.synchronous);
    // 34h is 52 bytes: the two-byte page header plus the 32h bytes that page[1] announces.
    std::vector<uint8_t> page(0x34, 0);
    page[0] = 0x05;
    page[1] = 0x32;
    page[2] = 0x42;  // buffer-underrun free, session-at-once
    page[3] = 0x05;  // data track
    page[4] = 0x08;  // mode 1 blocks
    ASSERT_TRUE(device->ModeSelect(0, 0, page.data())) << c.vendor;
    EXPECT_EQ(Opcodes(*drive.writer).back(), c.opcode) << c.vendor << c.synchronous;
    // The drive must end up with the identical page whichever form carried it.
    EXPECT_EQ(drive.writer->WriteParametersPage(), page) << c.vendor;
  }
}

TEST_F(DriverDevices, ScriptedCheckConditionLeavesTheSenseInTheDevice) {
  // The first fault hits one TEST UNIT READY only, so the second wait below passes. The other has
  // no count and refuses the blank command.
  auto drive = MakeDrive("/dev/sr0", 0, 0, BUS_SCSI, ParseConfig("fault = 00 count=1 sense=02/3A/00; fault = A1 sense=05/24/00"));
  auto device = IdentifiedDevice(drive);
  uint8_t sense[18] = {};
  // With a wait of 0 the first refusal is final. The fault is used up after one command, so a
  // second attempt would have succeeded.
  EXPECT_FALSE(device->WaitReady(0, sense));
  EXPECT_EQ(device->Sense(), (TSenseData{0x02, 0x3A, 0x00}));
  EXPECT_EQ(device->SenseText(), "Code 02 3a 00 [NOT READY, no Media inserted]");
  // Fixed-format sense data holds the key in byte 2 and the additional code in byte 12.
  EXPECT_EQ(sense[2], 0x02);
  EXPECT_EQ(sense[12], 0x3A);
  // REQUEST SENSE returns the same codes.
  uint8_t key = 0, asc = 0, ascq = 0;
  EXPECT_TRUE(device->RequestSense(key, asc, ascq));
  EXPECT_EQ(TSenseData({key, asc, ascq}), (TSenseData{0x02, 0x3A, 0x00}));
  // The next TEST UNIT READY passes and clears the sense.
  EXPECT_TRUE(device->WaitReady(0));
  EXPECT_TRUE(device->Sense().IsClear());
  EXPECT_EQ(device->SenseText(), "Code 00 00 00 [No sense information.]");
  // A failed blank leaves its codes too.
  EXPECT_FALSE(device->Blank(true, true));
  EXPECT_EQ(device->SenseText(), "Code 05 24 00 [Illegal request, Invalid field in CDB]");
}

TEST_F(DriverDevices, TrayLockAndMediaStatus) {
  auto drive = MakeDrive("/dev/sr0", 0, 0, BUS_SCSI);
  auto device = IdentifiedDevice(drive);
  // Both flags start at the opposite of the expected answer, so the call has to set them.
  bool present = false, open = true;
  ASSERT_TRUE(device->MediaStatus(present, open));
  EXPECT_TRUE(present);
  EXPECT_FALSE(open);
  EXPECT_EQ(drive.writer->Commands().back().dataLength, 8u);  // overlapped connection: 8 bytes

  EXPECT_TRUE(device->LockTray());
  EXPECT_TRUE(drive.writer->RemovalPrevented());
  // The lock has to be refused here and released before the next open; the drive itself enforces
  // it, as the sense shows.
  EXPECT_FALSE(device->OpenTray(false, 1));  // removal prevented
  EXPECT_EQ(device->SenseText(), "Code 05 53 02 [Illegal request, Medium removal prevented]");
  EXPECT_TRUE(device->UnlockTray());
  EXPECT_TRUE(device->OpenTray(true, 2));
  EXPECT_TRUE(drive.writer->TrayOpen());
  EXPECT_FALSE(device->WaitReady(0));
  EXPECT_EQ(device->SenseText(), "Code 02 3a 02 [NOT READY, CD Tray open]");

  drive.writer->ClearCommands();
  EXPECT_TRUE(device->CloseTray(false, 2));
  EXPECT_FALSE(drive.writer->TrayOpen());
  // A driver device sends the command even to a closed tray.
  drive.writer->ClearCommands();
  EXPECT_TRUE(device->CloseTray(false, 2));
  // The media status is asked first (4Ah), then START STOP UNIT (1Bh) is sent regardless of the
  // answer.
  EXPECT_EQ(Opcodes(*drive.writer), (std::vector<uint8_t>{0x4A, 0x1B}));
  EXPECT_EQ(drive.writer->Commands().back().cdb[1], 0x01);  // immediate

  EXPECT_TRUE(device->SynchronizeCache());
  EXPECT_TRUE(device->SpinUp());
  EXPECT_TRUE(device->LockVolume());
  EXPECT_TRUE(device->VolumeLocked());
  EXPECT_TRUE(device->UnlockVolume());
}

TEST_F(DriverDevices, TimedReadsOfWrittenAndBlankMedia) {
  testsupport::TTempDir temp;
  // The medium has 100 sectors, numbered 0 to 99. A read of 16 from 84 ends exactly at the last
  // one, while one from 85 would need sector 100 and is refused.
  auto written = MakeDrive("/dev/sr0", 0, 0, BUS_SCSI, ParseConfig("blank=0;capacity=100;image=" + (temp / "disc.img").string()));
  auto device = IdentifiedDevice(written);
  EXPECT_GT(device->TimedRead10(0, 16), 0);
  EXPECT_GT(device->TimedRead12(84, 16), 0);
  EXPECT_EQ(device->TimedRead12(85, 16), -1);  // past the end
  EXPECT_EQ(device->SenseText(), "Code 05 21 00 [Illegal request, Logical block address out of range]");
  // The forced unit access bit of READ(12).
  EXPECT_EQ(written.writer->Commands().back().cdb[1], 0x08);

  auto blank = MakeDrive("/dev/sr1", 0, 1, BUS_SCSI);
  auto blankDevice = IdentifiedDevice(blank, true);
  // A failed read gives -1, which stays distinct from the 0 that a successful read gives on a
  // synchronous device.
  EXPECT_EQ(blankDevice->TimedRead10(0, 1), -1);
  auto synchronous = MakeDrive("/dev/sr2", 0, 2, BUS_SCSI, ParseConfig("blank=0"));
  EXPECT_EQ(IdentifiedDevice(synchronous, true)->TimedRead10(0, 1), 0);  // no time stamp there
}

TEST_F(DriverDevices, AtapiBusSendsTwelveBytePackets) {
  auto drive = MakeDrive("/dev/sr0", 0, 0, BUS_ATAPI);
  auto device = IdentifiedDevice(drive);
  // Checks every command sent since the device was created: shorter CDBs must have been filled up
  // to 12 bytes for this bus.
  for (const auto& command : drive.writer->Commands()) EXPECT_EQ(command.cdb.size(), 12u);
}

TEST_F(DriverDevices, DeviceChangesAreNoticedByTheRescan) {
  auto backEnd = std::make_unique<TEmuBackEnd>(std::vector<TEmuDrive>{MakeDrive("/dev/sr0", 0, 0, 1)});
  // The pointer is taken before ownership moves to the access layer and stays usable as long as
  // that layer lives.
  TEmuBackEnd* drives = backEnd.get();
  TAspi aspi(m_temp.path().string(), true, false, std::move(backEnd));
  int calls = 0;
  // The rescan only reports the change. The handler itself enumerates again, and that brings the
  // device count to 2.
  aspi.SetDeviceChangeHandler([&](TAspi& changed) {
    ++calls;
    changed.Enumerate();
  });
  ASSERT_TRUE(aspi.Open(false, true));
  EXPECT_TRUE(aspi.Watching());
  // Nothing has changed since Open, so the handler is not called.
  EXPECT_FALSE(aspi.CheckDeviceChanges());
  drives->SetDrives({MakeDrive("/dev/sr0", 0, 0, 1), MakeDrive("/dev/sr1", 0, 1, 1)});
  EXPECT_TRUE(aspi.CheckDeviceChanges());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(aspi.DeviceCount(), 2);
  // The new drive list is now the known one, so one change is reported once.
  EXPECT_FALSE(aspi.CheckDeviceChanges());
}

TEST_F(DriverDevices, TransferBuffers) {
  TAspi aspi(m_temp.path().string(), true, false, std::make_unique<TEmuBackEnd>(std::vector<TEmuDrive>{}));
  EXPECT_THROW(aspi.AllocBuffer(0), EOrvError);
  void* buffer = aspi.AllocBuffer(100);
  // The block is aligned to 8 bytes and zeroed up to its last byte, index 99.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer) % 8, 0u);
  EXPECT_EQ(static_cast<uint8_t*>(buffer)[99], 0);
  // An address that did not come from AllocBuffer; it must be refused rather than freed.
  void* stranger = &buffer;
  EXPECT_THROW(aspi.FreeBuffer(stranger), EOrvError);
  // Takes the pointer by reference and clears it, so freeing the same variable twice does no harm.
  aspi.FreeBuffer(buffer);
  EXPECT_EQ(buffer, nullptr);
  aspi.FreeBuffer(buffer);  // nil is accepted
}

TEST_F(DriverDevices, CommandsFromTwoThreadsReachTheDriveOneAtATime) {
  auto owned = std::make_unique<TCountingTransport>();
  // This reference is taken before the device receives ownership, and the counters are read
  // through it later.
  TCountingTransport& drive = *owned;
  TDrvDevice device(nullptr, TDriveNode{"/dev/sr0", 0, 0, 0, BUS_SCSI, ""}, std::move(owned), false);
  std::atomic<int> failed = 0;
  // Sends one command 300 times. Only WRITE(10) carries a 2048-byte block; its content does not
  // matter, as the transport looks at the CDB alone. Each false result adds 1 to failed.
  auto hammer = [&](const scsi::TCdb& cdb) {
    for (int i = 0; i < 300; ++i) {
      uint8_t data[2048];
      failed += !device.RunCdb(cdb, cdb.Bytes()[0] == 0x2A ? TDataDirection::Out : TDataDirection::None,
                               cdb.Bytes()[0] == 0x2A ? data : nullptr, cdb.Bytes()[0] == 0x2A ? sizeof data : 0);
    }
  };
  std::thread writer(hammer, scsi::TCdb(10).Set(0, 0x2A).Set16(7, 1));
  std::thread host(hammer, scsi::TestUnitReady());
  writer.join();
  host.join();
  // Two threads of 300 commands each; a repeated or dropped command would change the total.
  EXPECT_EQ(drive.commands.load(), 600);
  // The transport has no lock of its own, so a peak of 1 shows that the device lets one command
  // through at a time.
  EXPECT_EQ(drive.most.load(), 1);
  EXPECT_EQ(failed.load(), 0);
}

TEST_F(DriverDevices, RequestThatDidNotGetThroughWaitsForTheDriveWithoutBlockingOthers) {
  auto owned = std::make_unique<TCountingTransport>();
  TCountingTransport& drive = *owned;
  TDrvDevice device(nullptr, TDriveNode{"/dev/sr0", 0, 0, 0, BUS_SCSI, ""}, std::move(owned), false);
  const scsi::TCdb read = scsi::TCdb(10).Set(0, 0x28).Set16(7, 1);
  uint8_t data[2048];

  // Alone: the drive is given time to become ready, and the failure reported stays the read's own.
  drive.lostReads = 1;
  // The first two TEST UNIT READY are refused and the third passes. With the lost read that makes
  // four commands, so the read is not sent again.
  drive.notReady = 2;
  EXPECT_FALSE(device.RunCdb(read, TDataDirection::In, data, sizeof data));
  // Neither the 02/04/01 of the refused probes nor the success of the last one may replace the
  // sense of the read.
  EXPECT_EQ(device.Sense(), (TSenseData{0x0B, 0x47, 0x00}));
  EXPECT_EQ(drive.commands.load(), 4);  // the read and three TEST UNIT READY

  // Another thread's commands go on while the failed request waits for the drive.
  drive.lostReads = 1;
  // Five refusals stretch the wait, leaving room for the other thread's commands. The counters ran
  // below their start values in the first part, so they are set again.
  drive.notReady = 5;
  // Still true from the first part; without the reset the loop below would not wait for the new
  // failure.
  drive.lost = false;
  std::atomic<bool> done = false;
  std::atomic<int> others = 0;
  std::thread reader([&] {
    EXPECT_FALSE(device.RunCdb(read, TDataDirection::In, data, sizeof data));
    done = true;
  });
  while (!drive.lost) std::this_thread::yield();
  while (!done) {
    // Opcode 25h matches neither special case of the transport, so it succeeds and can be counted
    // while the reader waits.
    if (device.RunCdb(scsi::TCdb(10).Set(0, 0x25), TDataDirection::None, nullptr, 0)) ++others;
  }
  reader.join();
  // More than 20 commands fit in only if the device is released between the probes. Held
  // throughout the wait, it would let hardly any through before done is set.
  EXPECT_GT(others.load(), 20);
  // Releasing the device during the wait must not let two commands overlap.
  EXPECT_EQ(drive.most.load(), 1);
}
