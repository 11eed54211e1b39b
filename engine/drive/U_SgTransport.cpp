/*
 * Runs SCSI commands on Linux optical drive nodes through SG_IO and finds those nodes in sysfs.
 * Scan turns sysfs entries into a sorted node list, the back end's Open makes a transport on one
 * of them, and Execute folds ioctl errors, adapter, driver and SCSI status into one TScsiResult.
 * Where a failure brings no sense data from the drive, a substitute sense is filled in, so callers
 * can judge both kinds the same way. Commands and the exclusive lock use separate descriptors,
 * both closed with the transport.
 */
#include "engine/drive/U_SgTransport.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// Adds O_CLOEXEC to each open, so programs started by this process do not inherit a drive
// descriptor and keep the node busy.
class TSystemCalls : public ISgSystem {
public:
  int Open(const std::string& path, int flags) override { return ::open(path.c_str(), flags | O_CLOEXEC); }
  int Ioctl(int fd, unsigned long request, void* argument) override { return ::ioctl(fd, request, argument); }
  int Close(int fd) override { return ::close(fd); }
};

// Host adapter codes of sg_io_hdr.host_status.
enum : uint16_t {
  kDidOk = 0x00,
  kDidNoConnect = 0x01,
  kDidTimeOut = 0x03,
  kDidBadTarget = 0x04,
  kDidAbort = 0x05,
};
constexpr uint16_t kDriverTimeout = 0x06;
constexpr uint8_t kCheckCondition = 0x02;
constexpr unsigned kDefaultTimeoutMs = 60000;

void MarkFailure(TScsiResult& result, TTransportStatus status, uint8_t key, uint8_t asc, uint8_t ascq) {
  result.status = status;
  result.SetSense(key, asc, ascq);
}

// A missing or unreadable file gives an empty string. Scan relies on this: an empty type fails the
// comparison with "5", and an empty dev number falls back to the node name.
std::string ReadFirstLine(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

std::shared_ptr<ISgSystem> SystemSgCalls() { return std::make_shared<TSystemCalls>(); }

TSgIoTransport::TSgIoTransport(std::string path, std::shared_ptr<ISgSystem> system)
    : m_path(std::move(path)), m_system(std::move(system)) {}

TSgIoTransport::~TSgIoTransport() {
  UnlockExclusive();
  if (m_fd >= 0) m_system->Close(m_fd);
}

// Does nothing when already open. After a failure errno comes from the read-only attempt, and
// ResetDevice passes that value on.
bool TSgIoTransport::Open() {
  if (m_fd >= 0) return true;
  m_fd = m_system->Open(m_path, O_RDWR | O_NONBLOCK);
  if (m_fd < 0) m_fd = m_system->Open(m_path, O_RDONLY | O_NONBLOCK);
  return m_fd >= 0;
}

// Opens the node on first use if needed. Status is checked from the outside in: ioctl, adapter,
// driver, then the drive's own SCSI status, because an inner status means little when an outer
// layer has failed.
TScsiResult TSgIoTransport::Execute(const TScsiRequest& request) {
  TScsiResult result;
  if (m_fd < 0 && !Open()) {
    MarkFailure(result, TTransportStatus::NoDevice, 0x00, 0x80, 0x00);
    return result;
  }
  // The header takes a non-const command pointer, so the block is copied; bytes past 16 are cut
  // off.
  std::array<uint8_t, 16> cdb{};
  const size_t cdbLength = std::min(request.cdb.size(), cdb.size());
  std::copy_n(request.cdb.begin(), cdbLength, cdb.begin());

  sg_io_hdr_t header{};
  header.interface_id = 'S';
  header.cmd_len = static_cast<unsigned char>(cdbLength);
  header.cmdp = cdb.data();
  header.mx_sb_len = static_cast<unsigned char>(result.sense.size());
  header.sbp = result.sense.data();
  header.timeout = request.timeoutMs ? request.timeoutMs : kDefaultTimeoutMs;
  switch (request.direction) {
    case TDataDirection::None: header.dxfer_direction = SG_DXFER_NONE; break;
    case TDataDirection::In: header.dxfer_direction = SG_DXFER_FROM_DEV; break;
    case TDataDirection::Out: header.dxfer_direction = SG_DXFER_TO_DEV; break;
  }
  // A data direction with an empty buffer is sent as a command without data, so the kernel does
  // not get a null pointer to transfer through.
  if (request.direction != TDataDirection::None && !request.data.empty()) {
    header.dxfer_len = static_cast<unsigned>(request.data.size());
    header.dxferp = request.data.data();
  } else {
    header.dxfer_direction = SG_DXFER_NONE;
  }

  // A negative return means the kernel refused the request, so the header holds no outcome and
  // only errno is used.
  if (m_system->Ioctl(m_fd, SG_IO, &header) < 0) {
    switch (errno) {
      case ENODEV:
      case ENXIO: MarkFailure(result, TTransportStatus::NoDevice, 0x00, 0x80, 0x01); break;
      case ENOMEM: MarkFailure(result, TTransportStatus::HostError, 0x00, 0x80, 0x02); break;
      case EFAULT:
      case EINVAL: MarkFailure(result, TTransportStatus::HostError, 0x00, 0x80, 0x03); break;
      default: MarkFailure(result, TTransportStatus::HostError, 0x00, 0x80, 0x00); break;
    }
    return result;
  }

  result.durationMs = header.duration;
  result.scsiStatus = header.status;
  // resid is the part not moved: 96 bytes asked with a resid of 60 gives 36. The clamp keeps an
  // odd resid from an adapter from yielding a negative count or one larger than the buffer.
  const int moved = int(header.dxfer_len) - header.resid;
  result.transferred = uint32_t(std::clamp(moved, 0, int(header.dxfer_len)));

  if (header.host_status != kDidOk) {
    switch (header.host_status) {
      case kDidNoConnect: MarkFailure(result, TTransportStatus::NoDevice, 0x00, 0x80, 0x00); break;
      case kDidBadTarget: MarkFailure(result, TTransportStatus::NoDevice, 0x00, 0x80, 0x01); break;
      case kDidTimeOut:
      case kDidAbort: MarkFailure(result, TTransportStatus::TimedOut, 0x04, 0x3E, 0x02); break;
      default: MarkFailure(result, TTransportStatus::HostError, 0x00, 0x80, 0x00); break;
    }
    result.transferred = 0;
    return result;
  }
  // Only the low four bits hold the driver's code, so 0x86 also counts as a timeout. The result
  // matches the adapter timeout above.
  if ((header.driver_status & 0x0F) == kDriverTimeout) {
    MarkFailure(result, TTransportStatus::TimedOut, 0x04, 0x3E, 0x02);
    result.transferred = 0;
    return result;
  }
  // The kernel has already written the drive's sense into result.sense through sbp. The
  // transferred count is kept, since data may have arrived before the error.
  if (header.status == kCheckCondition || header.sb_len_wr > 0) {
    result.status = TTransportStatus::CheckCondition;
    if (header.sb_len_wr == 0) result.SetSense(0x0B, 0x00, 0x00);  // no sense given: aborted command
    return result;
  }
  if (header.status != 0) {
    // BUSY, RESERVATION CONFLICT and the like: the command did not run.
    MarkFailure(result, TTransportStatus::CheckCondition, 0x0B, 0x00, 0x00);
    result.transferred = 0;
    return result;
  }
  result.status = TTransportStatus::Good;
  result.sense.fill(0);
  return result;
}

bool TSgIoTransport::ResetDevice(int& error) {
  error = 0;
  if (m_fd < 0 && !Open()) {
    error = errno;
    return false;
  }
  int what = SG_SCSI_RESET_DEVICE;
  if (m_system->Ioctl(m_fd, SG_SCSI_RESET, &what) < 0) {
    error = errno;
    return false;
  }
  return true;
}

// Uses a second descriptor, so commands go on through m_fd and the lock can be dropped without
// closing it. A repeated call succeeds at once and takes nothing more.
bool TSgIoTransport::LockExclusive(int& error) {
  error = 0;
  if (m_exclusiveFd >= 0) return true;
  m_exclusiveFd = m_system->Open(m_path, O_RDONLY | O_NONBLOCK | O_EXCL);
  if (m_exclusiveFd < 0) error = errno;
  return m_exclusiveFd >= 0;
}

void TSgIoTransport::UnlockExclusive() {
  if (m_exclusiveFd < 0) return;
  m_system->Close(m_exclusiveFd);
  m_exclusiveFd = -1;
}

// Looks for bus names anywhere in the path, and the first match wins: a path containing
// "/usb1/1-2/" gives 7 even if a later part would match another test.
uint8_t BusTypeFromSysfsPath(const std::string& devicePath) {
  auto has = [&](const char* part) { return devicePath.find(part) != std::string::npos; };
  if (has("/usb")) return 7;
  if (has("/firewire") || has("/fw")) return 4;
  if (has("/ata")) return 2;
  return 1;
}

TSgIoBackEnd::TSgIoBackEnd(std::filesystem::path sysRoot, std::filesystem::path devRoot, std::shared_ptr<ISgSystem> system)
    : m_sysRoot(std::move(sysRoot)), m_devRoot(std::move(devRoot)), m_system(std::move(system)) {}

std::vector<TDriveNode> TSgIoBackEnd::Scan() {
  std::vector<TDriveNode> nodes;
  std::error_code ec;
  const auto blockFolder = m_sysRoot / "class" / "block";
  for (const auto& entry : std::filesystem::directory_iterator(blockFolder, ec)) {
    const std::string name = entry.path().filename().string();
    // Matches the prefix only: "sr0" passes, "sda" does not.
    if (name.rfind("sr", 0) != 0) continue;
    const auto device = entry.path() / "device";
    if (ReadFirstLine(device / "type") != "5") continue;
    std::error_code linkError;
    // The "device" entry is a link; only its resolved target shows the address as folder name and
    // the bus along the path.
    const auto resolved = std::filesystem::canonical(device, linkError);
    if (linkError) continue;
    // The device folder is named "host:channel:target:lun".
    unsigned host = 0, channel = 0, target = 0, lun = 0;
    if (std::sscanf(resolved.filename().c_str(), "%u:%u:%u:%u", &host, &channel, &target, &lun) != 4) continue;
    TDriveNode node;
    node.path = (m_devRoot / name).string();
    node.host = uint8_t(host);
    node.target = uint8_t(target);
    node.lun = uint8_t(lun);
    node.busType = BusTypeFromSysfsPath(resolved.string());
    std::string numbers = ReadFirstLine(entry.path() / "dev");
    // Device number "11:0" becomes the claim key "block-11-0", which stays the same whatever path
    // the node is opened by.
    std::replace(numbers.begin(), numbers.end(), ':', '-');
    node.claimKey = "block-" + (numbers.empty() ? name : numbers);
    // Only nodes that can be opened count.
    const int fd = m_system->Open(node.path, O_RDONLY | O_NONBLOCK);
    if (fd < 0) continue;
    m_system->Close(fd);
    nodes.push_back(std::move(node));
  }
  // Directory order is unspecified, so sorting gives a stable list from one scan to the next.
  std::sort(nodes.begin(), nodes.end(), [](const TDriveNode& a, const TDriveNode& b) {
    return std::tie(a.host, a.target, a.lun, a.path) < std::tie(b.host, b.target, b.lun, b.path);
  });
  return nodes;
}

std::unique_ptr<IDriveTransport> TSgIoBackEnd::Open(const TDriveNode& node) {
  auto transport = std::make_unique<TSgIoTransport>(node.path, m_system);
  if (!transport->Open()) return nullptr;
  return transport;
}
