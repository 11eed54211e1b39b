#pragma once
// The request blocks and entry points of the ASPI-style drive library the engine falls back to.
// Records keep the classic field order; fields that carry an address are pointer-sized, and every
// offset is fixed here so that the engine and any library built apart agree on the layout.

#include <cstddef>
#include <cstdint>

extern "C" {

// Request block commands.
enum : uint8_t {
  SC_HA_INQUIRY = 0x00,
  SC_GET_DEV_TYPE = 0x01,
  SC_EXEC_SCSI_CMD = 0x02,
  SC_RESET_DEV = 0x04,
};

// Request status.
enum : uint8_t {
  SS_PENDING = 0x00,
  SS_COMP = 0x01,
  SS_ABORTED = 0x02,
  SS_ERR = 0x04,
  SS_INVALID_CMD = 0x80,
  SS_INVALID_HA = 0x81,
  SS_NO_DEVICE = 0x82,
};

// Request flags. Completion is reported by calling the post routine (SRB_POSTING); without it the
// library completes before SendASPI32Command returns or the caller polls the status byte.
enum : uint8_t {
  SRB_POSTING = 0x01,
  SRB_DIR_IN = 0x08,
  SRB_DIR_OUT = 0x10,
  SRB_EVENT_NOTIFY = 0x40,
};

// Host adapter status of an executed command.
enum : uint8_t {
  HASTAT_OK = 0x00,
  HASTAT_SEL_TO = 0x11,  // selection time-out: no device at that target
  HASTAT_TIMEOUT = 0x09,
};

// SCSI status byte of an executed command.
enum : uint8_t { TARGSTAT_GOOD = 0x00, TARGSTAT_CHECK_CONDITION = 0x02 };

constexpr int kAspiSenseLength = 34;  // the first 18 bytes are the fixed-format sense data

struct TSrbHeader {
  uint8_t SRB_Cmd;
  uint8_t SRB_Status;
  uint8_t SRB_HaId;
  uint8_t SRB_Flags;
  uint32_t SRB_Hdr_Rsvd;
};

// SC_HA_INQUIRY. HA_Unique: bytes 0-1 buffer alignment mask, 2 residual support, 3 maximum targets,
// 4-7 maximum transfer length (as the host inquiry fields of the access layer read them).
struct TSrbHaInquiry {
  uint8_t SRB_Cmd;
  uint8_t SRB_Status;
  uint8_t SRB_HaId;
  uint8_t SRB_Flags;
  uint32_t SRB_Hdr_Rsvd;
  uint8_t HA_Count;
  uint8_t HA_SCSI_ID;
  uint8_t HA_ManagerId[16];
  uint8_t HA_Identifier[16];
  uint8_t HA_Unique[16];
  uint16_t HA_Rsvd1;
};

// SC_EXEC_SCSI_CMD: the command record every drive command travels in.
struct TSrbExecScsiCmd {
  uint8_t SRB_Cmd;        // SC_EXEC_SCSI_CMD
  uint8_t SRB_Status;     // SS_PENDING until complete, then SS_COMP or SS_ERR
  uint8_t SRB_HaId;       // host
  uint8_t SRB_Flags;      // SRB_DIR_IN / SRB_DIR_OUT / SRB_POSTING
  uint32_t SRB_Hdr_Rsvd;
  uint8_t SRB_Target;
  uint8_t SRB_Lun;
  uint16_t SRB_Rsvd1;
  uint32_t SRB_BufLen;      // data length
  uint8_t* SRB_BufPointer;  // data
  uint8_t SRB_SenseLen;     // 32 as a rule
  uint8_t SRB_CDBLen;
  uint8_t SRB_HaStat;
  uint8_t SRB_TargStat;
  uint32_t SRB_Transferred;  // bytes actually moved (filled by the library)
  void (*SRB_PostProc)(TSrbExecScsiCmd*);
  void* SRB_PostContext;
  uint8_t SRB_Rsvd2[16];
  uint8_t CDBByte[16];
  uint8_t SenseArea[kAspiSenseLength];
};

struct TSrbResetDevice {
  uint8_t SRB_Cmd;
  uint8_t SRB_Status;
  uint8_t SRB_HaId;
  uint8_t SRB_Flags;
  uint32_t SRB_Hdr_Rsvd;
  uint8_t SRB_Target;
  uint8_t SRB_Lun;
  uint8_t SRB_Rsvd1[14];
};

// Entry points. GetASPI32SupportInfo: adapter count in the low byte, status in the next one.
using TGetASPI32SupportInfo = uint32_t (*)();
using TSendASPI32Command = uint32_t (*)(void* srb);
using TGetASPI32Buffer = int (*)(void* bufferRecord);
using TFreeASPI32Buffer = int (*)(void* bufferRecord);
using TTranslateASPI32Address = int (*)(uint32_t* path, uint32_t* devNode);
using TGetASPI32DLLVersion = uint32_t (*)();
using TLockASPINTVolume = int (*)(int lock, uint8_t host, uint8_t target, uint8_t lun);

}  // extern "C"

static_assert(sizeof(void*) == 8, "the request block layouts below are fixed for 64-bit builds");
static_assert(offsetof(TSrbHaInquiry, HA_Count) == 8);
static_assert(offsetof(TSrbHaInquiry, HA_ManagerId) == 10);
static_assert(offsetof(TSrbHaInquiry, HA_Identifier) == 26);
static_assert(offsetof(TSrbHaInquiry, HA_Unique) == 42);
static_assert(sizeof(TSrbHaInquiry) == 60);
static_assert(offsetof(TSrbExecScsiCmd, SRB_Target) == 8);
static_assert(offsetof(TSrbExecScsiCmd, SRB_Lun) == 9);
static_assert(offsetof(TSrbExecScsiCmd, SRB_BufLen) == 12);
static_assert(offsetof(TSrbExecScsiCmd, SRB_BufPointer) == 16);
static_assert(offsetof(TSrbExecScsiCmd, SRB_SenseLen) == 24);
static_assert(offsetof(TSrbExecScsiCmd, SRB_CDBLen) == 25);
static_assert(offsetof(TSrbExecScsiCmd, SRB_HaStat) == 26);
static_assert(offsetof(TSrbExecScsiCmd, SRB_TargStat) == 27);
static_assert(offsetof(TSrbExecScsiCmd, SRB_Transferred) == 28);
static_assert(offsetof(TSrbExecScsiCmd, SRB_PostProc) == 32);
static_assert(offsetof(TSrbExecScsiCmd, SRB_PostContext) == 40);
static_assert(offsetof(TSrbExecScsiCmd, CDBByte) == 64);
static_assert(offsetof(TSrbExecScsiCmd, SenseArea) == 80);
static_assert(sizeof(TSrbExecScsiCmd) == 120);
static_assert(offsetof(TSrbResetDevice, SRB_Target) == 8);
static_assert(sizeof(TSrbResetDevice) == 24);
