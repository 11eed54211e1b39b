#pragma once
// The one narrow interface through which a command block reaches a drive: the SG_IO pass-through,
// the emulated writer and recorded replies in tests all implement it.

#include "Common/U_SenseCodes.h"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

enum class TDataDirection : uint8_t { None, In, Out };

// How a command ended as far as the transport could tell. Anything other than Good carries sense
// bytes: the drive's own for CheckCondition, made-up rows of the sense table for the others.
enum class TTransportStatus : uint8_t { Good, CheckCondition, TimedOut, HostError, NoDevice };

struct TScsiRequest {
  std::span<const uint8_t> cdb;
  TDataDirection direction = TDataDirection::None;
  std::span<uint8_t> data;  // In: filled by the drive; Out: sent to it; None: empty
  uint32_t timeoutMs = 0;
};

struct TScsiResult {
  TTransportStatus status = TTransportStatus::HostError;
  uint8_t scsiStatus = 0;
  std::array<uint8_t, 32> sense{};  // fixed-format sense data
  uint32_t transferred = 0;         // bytes actually moved, never more than the data span
  uint32_t durationMs = 0;

  bool Good() const { return status == TTransportStatus::Good; }
  TSenseData Sense() const { return TSenseData::FromFixedFormat(sense); }
  // Fills the sense bytes as a drive would for key/ASC/ASCQ.
  void SetSense(uint8_t key, uint8_t asc, uint8_t ascq) {
    sense.fill(0);
    sense[0] = 0x70;
    sense[2] = key & 0x0F;
    sense[7] = 10;
    sense[12] = asc;
    sense[13] = ascq;
  }
};

class IDriveTransport {
public:
  virtual ~IDriveTransport() = default;
  virtual TScsiResult Execute(const TScsiRequest& request) = 0;
};

// One optical device node as a driver back end reports it.
struct TDriveNode {
  std::string path;  // "/dev/sr0", or a name the back end understands
  uint8_t host = 0;
  uint8_t target = 0;
  uint8_t lun = 0;
  uint8_t busType = 0;  // 1 SCSI, 2 ATAPI, 3 ATA, 4 1394, 5 SSA, 6 Fibre, 7 USB, 8 RAID, 0 unknown
  std::string claimKey;  // identifies the drive across processes
};

// The kernel pass-through side of the access layer: lists optical nodes and opens a transport on one.
class IDriverBackEnd {
public:
  virtual ~IDriverBackEnd() = default;
  // Internal revision; the access layer refuses old ones.
  virtual int Revision() const = 0;
  virtual std::vector<TDriveNode> Scan() = 0;
  virtual std::unique_ptr<IDriveTransport> Open(const TDriveNode& node) = 0;
  // A short text for the banner ("SG_IO").
  virtual std::string Name() const = 0;
  // Whether drive changes can be heard from udev; otherwise the node list is compared every 2 s.
  virtual bool UsesUdev() const { return false; }
};
