/*
 * Drives the SG_IO transport and the sysfs scan with a scripted fake for the system calls, so no
 * drive is needed. The fake records opens, the last header and the CDB, and its reply callback
 * edits the same header the transport reads back, which is how a test chooses the outcome.
 * Transport tests use RunOnFake or build a transport themselves; scan tests lay out a small sysfs
 * tree in a temporary folder and hand its root to the back end. The fake sits on the test's stack
 * and is lent through a shared_ptr whose deleter does nothing, so it must outlive whatever holds
 * that pointer.
 */
#include "engine/drive/U_Aspi.h"
#include "engine/drive/U_ScsiCommands.h"
#include "engine/drive/U_SgTransport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <scsi/sg.h>

namespace {

// Plays the kernel: every SG_IO request is handed to `reply`, which fills the header like the driver.
class TFakeSg : public ISgSystem {
public:
  // Its return value becomes the ioctl result; a callback that returns -1 sets errno itself. Left
  // empty, the request succeeds and the header stays as the transport filled it.
  std::function<int(sg_io_hdr_t&)> reply;
  std::vector<std::string> opened;
  std::vector<int> openFlags;
  sg_io_hdr_t last{};
  std::vector<uint8_t> lastCdb;
  int resets = 0;
  int resetErrno = 0;
  bool failOpen = false;

  int Open(const std::string& path, int flags) override {
    if (failOpen) {
      errno = ENOENT;
      return -1;
    }
    opened.push_back(path);
    openFlags.push_back(flags);
    // The path is already in the list here, so the first open yields 101, the second 102.
    return 100 + int(opened.size());
  }
  int Ioctl(int, unsigned long request, void* argument) override {
    if (request == SG_SCSI_RESET) {
      // Counted before the error check, so a refused reset is counted too.
      ++resets;
      if (resetErrno) {
        errno = resetErrno;
        return -1;
      }
      return 0;
    }
    if (request != SG_IO) {
      errno = ENOTTY;
      return -1;
    }
    auto& header = *static_cast<sg_io_hdr_t*>(argument);
    // Taken before reply runs, so last holds the request and not the results. The copy is shallow:
    // its pointers may be dead once Execute returns, hence the separate copy of the CDB bytes.
    last = header;
    lastCdb.assign(header.cmdp, header.cmdp + header.cmd_len);
    return reply ? reply(header) : 0;
  }
  int Close(int) override { return 0; }
};

TScsiResult RunOnFake(TFakeSg& fake, const scsi::TCdb& cdb, TDataDirection direction, std::vector<uint8_t>& data,
                uint32_t timeoutMs = 5000) {
  auto system = std::shared_ptr<ISgSystem>(&fake, [](ISgSystem*) {});
  TSgIoTransport transport("/dev/sr0", system);
  TScsiRequest request{cdb.Bytes(), direction, data, timeoutMs};
  return transport.Execute(request);
}

}  // namespace

TEST(SgIoTransport, PassesTheCommandAndCountsTheBytesMoved) {
  TFakeSg fake;
  fake.reply = [](sg_io_hdr_t& h) {
    std::memset(h.dxferp, 0x5A, 36);
    // The driver reports what was not moved: 96 - 36 = 60 left over, from which the transport has
    // to get back to 36.
    h.resid = int(h.dxfer_len) - 36;
    h.duration = 3;
    return 0;
  };
  std::vector<uint8_t> data(96);
  const auto result = RunOnFake(fake, scsi::Inquiry(96, 6, 0), TDataDirection::In, data, 700);
  EXPECT_TRUE(result.Good());
  EXPECT_EQ(result.transferred, 36u);
  EXPECT_EQ(result.durationMs, 3u);
  EXPECT_EQ(fake.last.dxfer_direction, SG_DXFER_FROM_DEV);
  EXPECT_EQ(fake.last.timeout, 700u);
  EXPECT_EQ(fake.last.mx_sb_len, 32);
  EXPECT_EQ(fake.lastCdb, (std::vector<uint8_t>{0x12, 0, 0, 0, 96, 0}));
  // O_ACCMODE masks the other open flags away, so the check holds whatever else is passed to open.
  EXPECT_EQ(fake.openFlags.front() & O_ACCMODE, O_RDWR);

  // A resid larger than the transfer never makes the count wrap.
  fake.reply = [](sg_io_hdr_t& h) {
    // 96 + 50 = 146 left over from 96 bytes; an unsigned 96 - 146 would come out at over four
    // thousand million instead of 0.
    h.resid = int(h.dxfer_len) + 50;
    return 0;
  };
  EXPECT_EQ(RunOnFake(fake, scsi::Inquiry(96, 6, 0), TDataDirection::In, data).transferred, 0u);
}

TEST(SgIoTransport, MapsStatusHostAndSystemErrorsToSense) {
  struct TCase {
    const char* name;
    std::function<int(sg_io_hdr_t&)> reply;
    TTransportStatus status;
    // Sense key, additional code and qualifier. The rows where the host and not the drive reports
    // the failure use additional codes from 0x80 up, a range SCSI leaves to vendors, so they do
    // not collide with standard ones.
    TSenseData sense;
  } cases[] = {
      {"check condition",
       [](sg_io_hdr_t& h) {
         h.status = 0x02;
         // The status byte shifted right by one: 0x02 becomes 0x01.
         h.masked_status = 0x01;
         h.driver_status = 0x08;
         // Fixed-format sense: response code in byte 0, key in byte 2, additional code and
         // qualifier in bytes 12 and 13. The written length of 18 covers them all.
         h.sbp[0] = 0x70;
         h.sbp[2] = 0x02;
         h.sbp[12] = 0x3A;
         h.sbp[13] = 0x02;
         h.sb_len_wr = 18;
         return 0;
       },
       TTransportStatus::CheckCondition, {0x02, 0x3A, 0x02}},
      {"host time-out", [](sg_io_hdr_t& h) { h.host_status = 0x03; return 0; }, TTransportStatus::TimedOut, {0x04, 0x3E, 0x02}},
      {"driver time-out", [](sg_io_hdr_t& h) { h.driver_status = 0x06; return 0; }, TTransportStatus::TimedOut, {0x04, 0x3E, 0x02}},
      {"no connect", [](sg_io_hdr_t& h) { h.host_status = 0x01; return 0; }, TTransportStatus::NoDevice, {0x00, 0x80, 0x00}},
      {"bad target", [](sg_io_hdr_t& h) { h.host_status = 0x04; return 0; }, TTransportStatus::NoDevice, {0x00, 0x80, 0x01}},
      {"device gone", [](sg_io_hdr_t&) { errno = ENODEV; return -1; }, TTransportStatus::NoDevice, {0x00, 0x80, 0x01}},
      {"no memory", [](sg_io_hdr_t&) { errno = ENOMEM; return -1; }, TTransportStatus::HostError, {0x00, 0x80, 0x02}},
      {"bad buffer", [](sg_io_hdr_t&) { errno = EFAULT; return -1; }, TTransportStatus::HostError, {0x00, 0x80, 0x03}},
      {"busy", [](sg_io_hdr_t& h) { h.status = 0x08; return 0; }, TTransportStatus::CheckCondition, {0x0B, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    TFakeSg fake;
    fake.reply = c.reply;
    // The buffer has 8 bytes although no data phase is asked for; transferred must still be 0, not
    // 8.
    std::vector<uint8_t> data(8);
    const auto result = RunOnFake(fake, scsi::TestUnitReady(), TDataDirection::None, data);
    EXPECT_EQ(result.status, c.status) << c.name;
    EXPECT_EQ(result.Sense(), c.sense) << c.name;
    EXPECT_EQ(result.transferred, 0u) << c.name;
    EXPECT_FALSE(result.Good()) << c.name;
  }
}

TEST(SgIoTransport, ResetAndExclusiveOpen) {
  TFakeSg fake;
  auto system = std::shared_ptr<ISgSystem>(&fake, [](ISgSystem*) {});
  TSgIoTransport transport("/dev/sr1", system);
  int error = 0;
  EXPECT_TRUE(transport.ResetDevice(error));
  fake.resetErrno = EACCES;  // refused without privileges
  EXPECT_FALSE(transport.ResetDevice(error));
  EXPECT_EQ(error, EACCES);
  EXPECT_TRUE(transport.LockExclusive(error));
  // The last recorded open is the exclusive one. On a Linux block device O_EXCL without O_CREAT
  // makes the open fail while the system has the device in use.
  EXPECT_TRUE(fake.openFlags.back() & O_EXCL);
  EXPECT_TRUE(transport.LockedExclusive());
  transport.UnlockExclusive();
  EXPECT_FALSE(transport.LockedExclusive());
}

namespace {

void MakeSysfsDrive(const std::filesystem::path& sys, const std::string& name, const std::string& devicePath,
                    const std::string& type, const std::string& numbers) {
  const auto deviceFolder = sys / devicePath;
  std::filesystem::create_directories(deviceFolder);
  testsupport::WriteTextFile(deviceFolder / "type", type + "\n");
  const auto blockEntry = sys / "class" / "block" / name;
  std::filesystem::create_directories(blockEntry);
  // Following this link gives the path that names the bus and host, such as usb2/host6; nothing
  // below class/block tells them.
  std::filesystem::create_directory_symlink(deviceFolder, blockEntry / "device");
  testsupport::WriteTextFile(blockEntry / "dev", numbers + "\n");
}

}  // namespace

TEST(SgIoBackEnd, ListsOpticalNodesInAddressOrderWithTheirBus) {
  testsupport::TTempDir temp;
  const auto sys = temp / "sys";
  // Created ahead of sr0 so that the expected order below cannot come from the order of creation.
  MakeSysfsDrive(sys, "sr1", "devices/pci0000:00/usb2/host6/target6:0:0/6:0:0:0", "5", "11:1");
  MakeSysfsDrive(sys, "sr0", "devices/pci0000:00/ata1/host0/target0:0:0/0:0:0:0", "5", "11:0");
  MakeSysfsDrive(sys, "sda", "devices/pci0000:00/ata2/host1/target1:0:0/1:0:0:0", "0", "8:0");
  MakeSysfsDrive(sys, "sr2", "devices/pci0000:00/ata3/host2/target2:0:0/2:0:0:0", "0", "11:2");  // not type 5
  TFakeSg fake;
  TSgIoBackEnd backEnd(sys, "/dev", std::shared_ptr<ISgSystem>(&fake, [](ISgSystem*) {}));
  const auto nodes = backEnd.Scan();
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].path, "/dev/sr0");
  EXPECT_EQ(nodes[0].busType, 2);
  // Built from the node's dev numbers: 11:0 becomes block-11-0.
  EXPECT_EQ(nodes[0].claimKey, "block-11-0");
  EXPECT_EQ(nodes[1].path, "/dev/sr1");
  EXPECT_EQ(nodes[1].host, 6);
  EXPECT_EQ(nodes[1].busType, 7);

  fake.failOpen = true;  // nodes that cannot be opened do not count
  EXPECT_TRUE(backEnd.Scan().empty());
}

TEST(SgIoBackEnd, NoOpticalDriveMeansNoLayer) {
  testsupport::TTempDir temp;
  std::filesystem::create_directories(temp / "sys" / "class" / "block");
  setenv("XDG_RUNTIME_DIR", temp.path().c_str(), 1);
  // A value inherited from the environment of the test run could otherwise influence which layer
  // is tried.
  unsetenv(kDriveLayerVariable);
  // No drive and no library in the base folder: neither layer opens.
  TAspi aspi(temp.path().string(), true, false, std::make_unique<TSgIoBackEnd>(temp / "sys"));
  EXPECT_EQ(OpenAccessLayer(aspi), 1);
  EXPECT_EQ(aspi.DeviceCount(), 0);
  EXPECT_FALSE(aspi.Opened());
  EXPECT_EQ(aspi.GetBanner(), "Access layer is not connected");
}
