// The emulated writer as an ASPI-style library: one host adapter with one drive, configured by
// $MOVRANA_EMUWRITER (see TConfig). Commands complete before SendASPI32Command returns, except those
// a fault delays: they complete later on a thread of their own, as a real adapter would. Unloading the
// library joins those threads, so none runs on in code that is gone.

#include "Common/U_AspiDefs.h"
#include "tools/emuwriter/TEmulatedWriter.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#define EMU_EXPORT extern "C" __attribute__((visibility("default")))

using emuwriter::TConfig;
using emuwriter::TEmulatedWriter;

namespace {

std::mutex gLock;
std::unique_ptr<TEmulatedWriter> gWriter;
bool gConfigured = false;

// Threads of delayed completions. Declared after the writer they use, so destroyed (joined) before it.
class TDelayedCompletions {
public:
  ~TDelayedCompletions() {
    std::vector<TEntry> running;
    {
      std::lock_guard guard(m_lock);
      running.swap(m_entries);
    }
    for (auto& entry : running) entry.thread.join();
  }
  void Start(std::function<void()> work) {
    std::lock_guard guard(m_lock);
    JoinEnded();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    m_entries.push_back({std::thread([work = std::move(work), ended] {
                           work();
                           ended->store(true);
                         }),
                         ended});
  }

private:
  struct TEntry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  void JoinEnded() {
    std::erase_if(m_entries, [](TEntry& entry) {
      if (!entry.ended->load()) return false;
      entry.thread.join();
      return true;
    });
  }
  std::mutex m_lock;
  std::vector<TEntry> m_entries;
};
TDelayedCompletions gDelayed;

TEmulatedWriter* Writer() {
  std::lock_guard guard(gLock);
  if (!gConfigured) {
    gConfigured = true;
    std::string error;
    auto config = TConfig::FromEnvironment(error);
    if (config)
      gWriter = std::make_unique<TEmulatedWriter>(std::move(*config));
    else
      std::fprintf(stderr, "emulated writer: %s\n", error.c_str());
  }
  return gWriter.get();
}

void Complete(TSrbExecScsiCmd* srb, const TScsiResult& result) {
  srb->SRB_TargStat = result.scsiStatus;
  srb->SRB_HaStat = HASTAT_OK;
  srb->SRB_Transferred = result.transferred;
  const size_t senseBytes = std::min<size_t>({srb->SRB_SenseLen, sizeof(srb->SenseArea), result.sense.size()});
  std::memset(srb->SenseArea, 0, sizeof(srb->SenseArea));
  if (!result.Good()) std::memcpy(srb->SenseArea, result.sense.data(), senseBytes);
  // A polling host may free the record once the status is set: nothing of it is read after that.
  const auto post = (srb->SRB_Flags & SRB_POSTING) ? srb->SRB_PostProc : nullptr;
  std::atomic_ref<uint8_t>(srb->SRB_Status).store(result.Good() ? SS_COMP : SS_ERR, std::memory_order_release);
  if (post) post(srb);
}

uint32_t ExecScsi(TSrbExecScsiCmd* srb) {
  TEmulatedWriter* writer = Writer();
  if (!writer || srb->SRB_HaId != writer->Config().host || srb->SRB_Target != writer->Config().target ||
      srb->SRB_Lun != writer->Config().lun) {
    // Nobody answers at this address.
    srb->SRB_HaStat = HASTAT_SEL_TO;
    srb->SRB_Transferred = 0;
    std::atomic_ref<uint8_t>(srb->SRB_Status).store(SS_ERR, std::memory_order_release);
    if ((srb->SRB_Flags & SRB_POSTING) && srb->SRB_PostProc) srb->SRB_PostProc(srb);
    return SS_ERR;
  }
  const size_t cdbLength = std::min<size_t>(srb->SRB_CDBLen, sizeof(srb->CDBByte));
  auto run = [writer, srb, cdbLength](const TEmulatedWriter::TPlan& plan) {
    TScsiRequest request;
    request.cdb = std::span<const uint8_t>(srb->CDBByte, cdbLength);
    request.direction = (srb->SRB_Flags & SRB_DIR_IN) ? TDataDirection::In
                        : (srb->SRB_Flags & SRB_DIR_OUT) ? TDataDirection::Out
                                                         : TDataDirection::None;
    if (srb->SRB_BufPointer && srb->SRB_BufLen) request.data = std::span<uint8_t>(srb->SRB_BufPointer, srb->SRB_BufLen);
    Complete(srb, writer->Run(request, plan));
  };
  const auto plan = writer->Plan(std::span<const uint8_t>(srb->CDBByte, cdbLength));
  if (plan.delayMs == 0) {
    run(plan);
    return srb->SRB_Status;
  }
  gDelayed.Start([run, plan] {
    std::this_thread::sleep_for(std::chrono::milliseconds(plan.delayMs));
    run(plan);
  });
  return SS_PENDING;
}

void HostInquiry(TSrbHaInquiry* srb) {
  if (srb->SRB_HaId != 0) {
    srb->SRB_Status = SS_INVALID_HA;
    return;
  }
  srb->HA_Count = 1;
  srb->HA_SCSI_ID = 7;
  std::memset(srb->HA_ManagerId, ' ', sizeof(srb->HA_ManagerId));
  std::memcpy(srb->HA_ManagerId, "MOVRANA EMU", 11);
  std::memset(srb->HA_Identifier, ' ', sizeof(srb->HA_Identifier));
  std::memcpy(srb->HA_Identifier, "EMULATED BUS", 12);
  std::memset(srb->HA_Unique, 0, sizeof(srb->HA_Unique));
  srb->HA_Unique[2] = 1;  // residual counts are reported
  TEmulatedWriter* writer = Writer();
  const unsigned targets = writer ? std::max<unsigned>(8, writer->Config().target + 1u) : 8;
  srb->HA_Unique[3] = uint8_t(std::min(targets, 255u));
  srb->HA_Unique[5] = 0x01;  // maximum transfer 65536 bytes, most significant byte first
  srb->SRB_Status = SS_COMP;
}

}  // namespace

EMU_EXPORT uint32_t GetASPI32SupportInfo() { return (uint32_t(SS_COMP) << 8) | 1; }

EMU_EXPORT uint32_t GetASPI32DLLVersion() { return 2; }

EMU_EXPORT uint32_t SendASPI32Command(void* request) {
  if (!request) return SS_INVALID_CMD;
  auto* header = static_cast<TSrbHeader*>(request);
  switch (header->SRB_Cmd) {
    case SC_HA_INQUIRY:
      HostInquiry(static_cast<TSrbHaInquiry*>(request));
      return header->SRB_Status;
    case SC_EXEC_SCSI_CMD:
      return ExecScsi(static_cast<TSrbExecScsiCmd*>(request));
    case SC_RESET_DEV:
      header->SRB_Status = SS_COMP;
      return SS_COMP;
    default:
      header->SRB_Status = SS_INVALID_CMD;
      return SS_INVALID_CMD;
  }
}

EMU_EXPORT int LockASPINTVolume(int lock, uint8_t host, uint8_t target, uint8_t lun) {
  TEmulatedWriter* writer = Writer();
  if (!writer || host != writer->Config().host || target != writer->Config().target || lun != writer->Config().lun) return 0;
  writer->SetVolumeLocked(lock != 0);
  return 1;
}

// The writer behind this library, for tests that change the medium while a host has it loaded.
EMU_EXPORT TEmulatedWriter* EmuWriter_Instance() { return Writer(); }
