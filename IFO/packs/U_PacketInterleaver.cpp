/*
 * Queues copies of encoded packets in decoding order and hands them out one video group at a time.
 * AddPacket sorts each copy into m_packets, keeps its payload in memory or in the spill file, and
 * notes in m_groupStarts the key pictures that open a group. ReleaseGroup gives out the front
 * group once enough audio is queued; at the end FlushGroup empties the rest, one group per call,
 * without waiting. Both leave the result in m_released. The heads are bare pointers into
 * m_packets, so a head must leave both queues in the same release.
 */
#include "IFO/packs/U_PacketInterleaver.h"

#include "Common/U_Exceptions.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Queue order: VOB number, then decoding time (low 32 bits, compared as a signed difference).
bool KeyLess(const TAvPacketContainer& a, const TAvPacketContainer& b) {
  if (a.vobNumber != b.vobNumber) return a.vobNumber < b.vobNumber;
  // The subtraction wraps, so the order survives a roll-over of the low 32 bits: 0xFFFFFFF0
  // against 0x10 gives -32 and sorts first. Times within one VOB must lie less than 2^31 ticks
  // apart.
  return int32_t(uint32_t(a.dts) - uint32_t(b.dts)) < 0;
}

}  // namespace

TAvPacketInterleaver::TAvPacketInterleaver(const std::filesystem::path& folder,
                                           std::span<const TDvdMuxStream> streams, int64_t memoryLimit)
    : m_spillName(folder / "Muxer.Tmp"), m_memoryLimit(memoryLimit) {
  m_spillFd = ::open(m_spillName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (m_spillFd < 0)
    throw EOrvFileError(Format("Cannot create the spill file \"%s\": %s", m_spillName.string(), std::strerror(errno)));
  for (const TDvdMuxStream& s : streams)
    if (s.mediaType == TDvdMediaType::Audio && !s.discarded) m_audioPresent[s.dvdId & 7] = true;
}

TAvPacketInterleaver::~TAvPacketInterleaver() {
  if (m_spillFd >= 0) ::close(m_spillFd);
  std::error_code ignored;
  std::filesystem::remove(m_spillName, ignored);
}

size_t TAvPacketInterleaver::AddPacket(const TDvdMuxPacket& packet) {
  ORV_ASSERT(packet.sideInfo != nullptr, "Packet without side information (stream %d)", packet.streamIndex);
  const TDvdPacketSideInfo& side = *packet.sideInfo;
  auto owned = std::make_unique<TAvPacketContainer>();
  TAvPacketContainer& c = *owned;
  c.pts = packet.pts;
  c.dts = packet.dts;
  c.duration = packet.duration;
  c.streamIndex = packet.streamIndex;
  c.size = uint32_t(packet.data.size());
  c.kind = side.kind;
  c.streamId = side.streamId;
  c.vobNumber = uint16_t(side.fileId);
  c.cellNumber = side.chapter;
  if (side.kind == TDvdPacketKind::Video) {
    c.pictureType = side.pictureType;
    c.isIPicture = side.pictureType == 1;
    c.gopTime = side.gopTime;
    c.userOperations = side.userOperations;
  } else {
    c.isIPicture = true;
    if (side.kind == TDvdPacketKind::SubPicture) c.menuPage = side.menuPage;
  }

  // lower_bound places a packet ahead of queued ones with an equal key.
  auto at = std::lower_bound(m_packets.begin(), m_packets.end(), c,
                             [](const std::unique_ptr<TAvPacketContainer>& q, const TAvPacketContainer& key) {
                               return KeyLess(*q, key);
                             });
  const size_t index = size_t(at - m_packets.begin());

  // The test counts the bytes held before this packet, so memory may pass the limit by one
  // payload.
  if (m_inMemory <= m_memoryLimit) {
    c.payload.assign(packet.data.begin(), packet.data.end());
    m_inMemory += c.size;
  } else {
    c.spillPosition = m_spillEnd;
    size_t done = 0;
    // pwrite may store only part of the data, so the loop continues from there. The packet is
    // queued only after its last byte is stored, so a failure leaves the queue as it was.
    while (done < packet.data.size()) {
      const ssize_t n = ::pwrite(m_spillFd, packet.data.data() + done, packet.data.size() - done,
                                 m_spillEnd + int64_t(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        throw EOrvFileError(Format("Cannot write to the spill file \"%s\" (disk full?): %s", m_spillName.string(),
                                   n < 0 ? std::strerror(errno) : "short write"));
      done += size_t(n);
    }
    m_spillEnd += int64_t(done);
    c.spilled = true;
  }

  TAvPacketContainer* raw = owned.get();
  m_packets.insert(m_packets.begin() + ptrdiff_t(index), std::move(owned));

  if (c.kind == TDvdPacketKind::Video && c.isIPicture) {
    // Key pictures 18000 ticks apart bring the sum to 18000, which opens nothing, then to 36000,
    // which exceeds 32000 and opens a group; the previous head gets 36000 as its duration.
    m_accumulated += c.gopTime;
    // m_groupVob starts at -1, which no 16-bit VOB number equals, so the first key picture opens a
    // group.
    if (m_groupVob != int32_t(c.vobNumber) || m_accumulated > GroupThreshold) {
      if (!m_groupStarts.empty()) {
        TAvPacketContainer* previous = m_groupStarts.back();
        if (m_accumulated != 0)
          previous->groupDuration = m_accumulated;
        else
          previous->groupDuration = index > 0 ? m_packets[index - 1]->dts - previous->dts : 0;
      }
      m_groupStarts.push_back(raw);
      m_groupVob = c.vobNumber;
      m_accumulated = 0;
    }
  } else if (c.kind == TDvdPacketKind::Audio) {
    m_audioPresent[c.streamId & 7] = true;
    m_audioBuffered[c.streamId & 7] += c.duration;
  }
  return index;
}

void TAvPacketInterleaver::ReadBack(TAvPacketContainer& c) {
  if (!c.spilled) return;
  c.payload.resize(c.size);
  size_t done = 0;
  while (done < c.size) {
    const ssize_t n = ::pread(m_spillFd, c.payload.data() + done, c.size - done, c.spillPosition + int64_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      throw EOrvFileError(Format("Cannot read back the spill file \"%s\": %s", m_spillName.string(),
                                 n < 0 ? std::strerror(errno) : "file too short"));
    done += size_t(n);
  }
  c.spilled = false;
}

void TAvPacketInterleaver::MoveFront(size_t count) {
  m_released.clear();
  m_released.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    std::unique_ptr<TAvPacketContainer> c = std::move(m_packets.front());
    m_packets.pop_front();
    if (c->kind == TDvdPacketKind::Audio) m_audioBuffered[c->streamId & 7] -= c->duration;
    // Spilled payloads were never counted in m_inMemory, so reading one back takes nothing off.
    if (c->spilled)
      ReadBack(*c);
    else
      m_inMemory -= c->size;
    m_released.push_back(std::move(c));
  }
}

void TAvPacketInterleaver::ReleaseFirstGroup() {
  // Counting runs from the queue's front, so packets sorted ahead of the first head leave with its
  // group.
  const TAvPacketContainer* second = m_groupStarts[1];
  size_t count = 0;
  while (m_packets[count].get() != second) ++count;
  MoveFront(count);
  m_groupStarts.pop_front();
}

bool TAvPacketInterleaver::ReleaseGroup() {
  // The front duration is set when the second head arrives; asking for a third keeps two heads
  // queued after a release.
  if (m_groupStarts.size() <= 2) return false;
  const int64_t needed = m_groupStarts.front()->groupDuration;
  for (int i = 0; i < 8; ++i)
    if (m_audioPresent[i] && m_audioBuffered[i] < needed) return false;
  ReleaseFirstGroup();
  return true;
}

bool TAvPacketInterleaver::FlushGroup() {
  m_released.clear();
  if (m_groupStarts.empty()) return false;
  if (m_groupStarts.size() == 1) {
    TAvPacketContainer* head = m_groupStarts.front();
    const TAvPacketContainer& last = *m_packets.back();
    // No later head will set this duration, so the last queued packet does: dts 129600 plus
    // duration 3600, less a head at 90000, gives 43200.
    head->groupDuration = last.dts + last.duration - head->dts;
    MoveFront(m_packets.size());
    m_groupStarts.clear();
    return true;
  }
  ReleaseFirstGroup();
  return true;
}
