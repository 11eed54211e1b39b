#pragma once
// Packet interleaver: keeps copies of the encoders' packets sorted by VOB and decoding time, cuts the
// video into groups (one group per VOBU) and releases a group once every audio stream has caught up.
// Payloads beyond the memory limit wait in the spill file "Muxer.Tmp".

#include "IFO/packs/D_DvdMux.h"

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

// A copy of one packet.
struct TAvPacketContainer {
  int64_t pts = 0;
  int64_t dts = 0;
  int32_t duration = 0;
  int64_t groupDuration = 0;  // set on a group head only
  std::vector<uint8_t> payload;
  uint32_t size = 0;
  int32_t streamIndex = 0;
  TDvdPacketKind kind = TDvdPacketKind::Video;
  uint8_t streamId = 0;
  uint16_t vobNumber = 0;
  uint8_t cellNumber = 0;
  uint8_t pictureType = 0;
  bool isIPicture = false;  // also set for every audio and sub-picture packet
  int64_t gopTime = 0;
  uint32_t userOperations = 0;
  TMenuPage* menuPage = nullptr;
  bool spilled = false;
  int64_t spillPosition = 0;

  const uint8_t* Data() const { return payload.data(); }
};

using TPacketGroup = std::vector<std::unique_ptr<TAvPacketContainer>>;

class TAvPacketInterleaver {
public:
  static constexpr int64_t DefaultMemoryLimit = 0xC800000;  // 200 MiB
  static constexpr int64_t GroupThreshold = 32000;          // 90 kHz ticks

  // Creates (replacing) folder/"Muxer.Tmp"; throws EOrvFileError when it cannot be created.
  TAvPacketInterleaver(const std::filesystem::path& folder, std::span<const TDvdMuxStream> streams,
                       int64_t memoryLimit = DefaultMemoryLimit);
  ~TAvPacketInterleaver();
  TAvPacketInterleaver(const TAvPacketInterleaver&) = delete;
  TAvPacketInterleaver& operator=(const TAvPacketInterleaver&) = delete;

  // Returns the index at which the copy was queued.
  size_t AddPacket(const TDvdMuxPacket& packet);
  bool ReleaseGroup();
  bool FlushGroup();
  // The packets of the last release, oldest first; the caller takes them.
  TPacketGroup& Released() { return m_released; }

  const std::filesystem::path& SpillFileName() const { return m_spillName; }
  int64_t InMemoryBytes() const { return m_inMemory; }
  size_t QueuedCount() const { return m_packets.size(); }
  size_t GroupStartCount() const { return m_groupStarts.size(); }

private:
  void MoveFront(size_t count);
  // Releases the packets before the second group's head (there must be one).
  void ReleaseFirstGroup();
  void ReadBack(TAvPacketContainer& container);

  std::filesystem::path m_spillName;
  int m_spillFd = -1;
  int64_t m_spillEnd = 0;
  int64_t m_memoryLimit;
  std::deque<std::unique_ptr<TAvPacketContainer>> m_packets;
  std::deque<TAvPacketContainer*> m_groupStarts;
  TPacketGroup m_released;
  int64_t m_accumulated = 0;
  int32_t m_groupVob = -1;
  std::array<bool, 8> m_audioPresent{};
  std::array<int64_t, 8> m_audioBuffered{};
  int64_t m_inMemory = 0;
};
