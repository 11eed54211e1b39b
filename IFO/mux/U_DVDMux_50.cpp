/*
 * Packets from the interleaver become VOBUs of a DVD program stream, and their addresses and times
 * are gathered in the collection. WritePacket hands packets to the interleaver; each group it
 * releases opens a VOBU in TGopBuffer, and TGopStorage cuts the group into sector-sized packs. The
 * TGopBuffer holds the state the VOBUs share: the system clock, a model of the decoder's video
 * buffer, the sector total and the VOBUs whose navigation packs still wait for search pointers.
 * The calls must run WriteHeader, WritePacket, WriteTrailer, since the trailer flushes buffered
 * bytes and completes the waiting navigation packs. BuildTimeMap reads the collection the VOBUs
 * were recorded in.
 */
#include "IFO/mux/U_DVDMux_50.h"

#include "Common/U_Exceptions.h"
#include "IFO/subtitles/U_SubPicture.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

namespace {

constexpr uint32_t PackRoom = VOB_PACK_SIZE - PACK_HEADER_SIZE;  // after the pack header
constexpr uint32_t AudioPrivateHeader = 4;                      // sub-id, frames, first access unit
constexpr uint32_t VideoStampLimit = 2004;  // buffered bytes up to which a new picture still gets its stamp
constexpr uint32_t VideoSplitLimit = 2011;  // more buffered video at a VOBU end takes two packs
constexpr uint32_t SubPictureMinimumRest = 14;
constexpr uint32_t NoAudioPack = 0x3FFF;
// Flags in the top two bits of a search pointer; the low 30 bits hold the distance in sectors.
// SearchFound marks a pointer with a target, SearchSkipped says that VOBUs lie between this target
// and the one of the next shorter interval.
constexpr uint32_t SearchFound = 0x80000000;
constexpr uint32_t SearchSkipped = 0x40000000;
constexpr uint32_t SearchUnknownVideo = 0xBFFFFFFF;
constexpr int MaxChapters = 99;

// Search distances in 90 kHz ticks, nearest first: half-second steps from 0.5 s to 7.5 s (675000),
// then 10, 30, 60 and 120 s. BackwardPointers and ForwardPointers scan in one direction only, so
// the values must stay ascending.
constexpr std::array<int64_t, TGopStorage::SearchSteps> SearchIntervals = {
    45000,  90000,  135000, 180000, 225000, 270000, 315000, 360000,  405000,  450000,
    495000, 540000, 585000, 630000, 675000, 900000, 2700000, 5400000, 10800000};

// Keeps the first two letters in lower case, so "ENG" gives "en". Text of fewer than two
// characters gives two zeros, which HasLanguage reads as no language. The cast to uint8_t is
// needed because tolower is undefined for negative char values.
std::array<char, 2> LanguageLetters(const std::string& text) {
  if (text.size() < 2) return {0, 0};
  return {char(std::tolower(uint8_t(text[0]))), char(std::tolower(uint8_t(text[1])))};
}

bool HasLanguage(const std::array<char, 2>& language) { return language[0] != 0 || language[1] != 0; }

// Takes a time in 27 MHz ticks and returns the nearest whole number of pack periods. Callers
// multiply the result by PackPeriod again, which keeps the clock on the pack grid after a jump.
int64_t RoundToPacks(double ticks27) {
  return int64_t(std::llround(ticks27 / TGopBuffer::PackPeriod));
}

}  // namespace

// VOBU collection ------------------------------------------------------------------------------

uint8_t IfoAudioCodingMode(TDvdCodec codec) {
  switch (codec) {
    case TDvdCodec::Ac3: return IFO_AUDIO_AC3;
    case TDvdCodec::Dts: return IFO_AUDIO_DTS;
    case TDvdCodec::PcmS16Be: return IFO_AUDIO_LPCM;
    default: return IFO_AUDIO_MPEG;
  }
}

TVobuCollection::TVobuCollection(TDVDPalette* palette) : palette(palette) {}

void TVobuCollection::Clear() {
  m_vobus.clear();
  cells.clear();
  lastSector = 0;
  frameRate = 25;
  audioStreamCount = 0;
  audio = {};
  writtenBytes = 0;
  statistics = {};
}

void TVobuCollection::SetFps(uint32_t rate) { frameRate = rate == 30 ? 30 : 25; }

void TVobuCollection::AddVobu(const TVobuData& vobu) { m_vobus.push_back(vobu); }

// Records a finished VOBU. Its pack count and duration must be final by now, so WriteOut calls
// this after FillNavPack, which can still change the duration.
TVobuData& TVobuCollection::AddVobu(const TGopStorage& storage) {
  TVobuData v;
  v.cellNumber = storage.cell->cellNumber;
  v.vobNumber = storage.cell->vobNumber;
  v.firstSector = storage.FirstSector();
  v.startTime = storage.startTime;
  v.endTime = storage.startTime + storage.duration;
  lastSector = std::max(lastSector, storage.FirstSector() + storage.PackCount() - 1);
  m_vobus.push_back(v);
  return m_vobus.back();
}

// A slot with zero channels counts as free. The clamp to at least 1 therefore also marks the slot
// as used, and a second call for the same id updates it without counting it again. AudioAttributes
// and AudioStreamControl accept indexes below audioStreamCount, so ids should run from 0 without
// gaps.
bool TVobuCollection::SetAudioStream(const TDvdMuxStream& stream, uint8_t streamId) {
  TAudioInfo& a = audio[streamId & 7];
  const bool isNew = a.channels == 0;
  a.channels = uint8_t(std::clamp(stream.channels, 1, 8));
  a.codingMode = IfoAudioCodingMode(stream.codec);
  a.language = LanguageLetters(stream.language);
  if (isNew) ++audioStreamCount;
  return isNew;
}

void TVobuCollection::SetSubPictureStream(const TDvdMuxStream& stream, const TDvdMuxPacket& packet) {
  const uint8_t id = packet.sideInfo ? packet.sideInfo->streamId : stream.dvdId;
  TSubPictureInfo& s = subPictures[id & 31];
  s.language = LanguageLetters(stream.language);
  s.present = true;
}

std::array<uint8_t, 8> TVobuCollection::AudioAttributes(uint32_t index) const {
  std::array<uint8_t, 8> r{};
  if (index >= audioStreamCount || index >= MaxAudio) return r;
  const TAudioInfo& a = audio[index];
  // The coding mode sits in the top three bits and the value 4 says that language letters follow:
  // mode 6 with a language gives 6 * 32 + 4 = 196. The channel count is stored minus one.
  r[0] = uint8_t(a.codingMode * 32 + (HasLanguage(a.language) ? 4 : 0));
  r[1] = uint8_t(a.channels > 0 ? a.channels - 1 : 0);
  r[2] = uint8_t(a.language[0]);
  r[3] = uint8_t(a.language[1]);
  r[5] = a.codeExtension;
  return r;
}

std::array<uint8_t, 6> TVobuCollection::SubPictureAttributes(uint32_t number) const {
  std::array<uint8_t, 6> r{};
  if (number >= MaxSubPictures || !subPictures[number].present) return r;
  const TSubPictureInfo& s = subPictures[number];
  r[0] = HasLanguage(s.language) ? 1 : 0;
  r[2] = uint8_t(s.language[0]);
  r[3] = uint8_t(s.language[1]);
  r[5] = s.codeExtension;
  return r;
}

// The high byte holds the presence bit and the stream number, so index 2 gives 0x8200. An index
// without a stream gives 0.
uint16_t TVobuCollection::AudioStreamControl(uint32_t index) const {
  return index < audioStreamCount ? uint16_t((0x80 | (index & 7)) << 8) : 0;
}

// Bit 31 says the stream exists, and each display flag that is set puts the stream number into its
// own byte, the first flag in the highest. Number 3 with the first two flags set gives 0x83030000.
uint32_t TVobuCollection::SubPictureStreamControl(uint32_t number) const {
  if (number >= MaxSubPictures || !subPictures[number].present) return 0;
  const auto& d = subPictures[number].displays;
  uint32_t r = 0x80000000;
  if (d[0]) r += number << 24;
  if (d[1]) r += number << 16;
  if (d[2]) r += number << 8;
  if (d[3]) r += number;
  return r;
}

uint32_t TVobuCollection::SubPictureCount() const {
  return uint32_t(std::count_if(subPictures.begin(), subPictures.end(), [](const auto& s) { return s.present; }));
}

uint32_t TVobuCollection::PaletteColour(int index) const { return palette ? palette->GetColor(index) : 0; }

// Adds up the ticks before converting, so the division truncates once for the total and not for
// each VOBU: 45000 ticks at 25 frames per second give 12 frames.
int64_t TVobuCollection::FrameCount() const {
  int64_t total = 0;
  for (const TVobuData& v : m_vobus) total += v.Duration();
  return total * frameRate / 90000;
}

double TVobuCollection::DurationMs() const { return m_vobus.empty() ? 0.0 : double(m_vobus.back().endTime) / 90; }

// VOBU storage ---------------------------------------------------------------------------------

TGopStorage::TGopStorage(TGopBuffer& owner, uint32_t firstSector, uint32_t frameRate)
    : navPack(frameRate),
      m_owner(owner),
      m_data(204800),
      m_firstSector(firstSector),
      m_videoPes(STREAM_ID_VIDEO),
      m_audioPes(STREAM_ID_PRIVATE_1),
      m_subPicturePes(STREAM_ID_PRIVATE_1) {
  audioFirstPack.fill(NoAudioPack);
  backward.fill(Unknown);
  forward.fill(Unknown);
}

// Keeps only the first sector, where FillNavPack later writes the navigation pack. Call it after
// the packs have gone to the output, as their bytes are dropped here. PackCount keeps the full
// count, and the flag makes WriteOut rewrite that one sector in place instead of appending the
// VOBU.
void TGopStorage::ReleaseWrittenPacks() {
  m_data.resize(VOB_PACK_SIZE);
  m_data.shrink_to_fit();
  m_packsWritten = true;
}

// Moves a stream time onto the clock of its VOB, which starts at zero, and adds the start offset
// that lets data arrive before it is decoded. With a VOB start of 90000 and an offset of 1800,
// time 93600 becomes 5400.
int64_t TGopStorage::MuxTime(int64_t time) const { return time + m_owner.startOffset - cell->vobStartTime; }

// Starts a pack at a sector boundary and leaves m_room as the payload still free. Each call takes
// one SCR and so moves the shared clock on by a pack period; call it once per pack, in output
// order. extraHeader is only checked against the room, and the caller writes those bytes.
uint8_t* TGopStorage::BeginPack(int64_t scrTime, const TMPEG2_video_pack& pes, uint32_t extraHeader) {
  ORV_ASSERT(m_position % VOB_PACK_SIZE == 0, "Sector boundary problem.");
  // Growth comes before the pack pointer is taken, because resizing can move the data.
  if (m_position >= m_data.size()) m_data.resize(m_data.size() + 40960);
  ORV_ASSERT(m_position + VOB_PACK_SIZE <= m_data.size(), "Pack begun past the end of the VOBU stream");
  m_packHeader.SetScr(m_owner.NextScr(scrTime));
  uint8_t* pack = &m_data[m_position];
  m_packStart = m_position;
  uint32_t n = m_packHeader.Write(pack, false);
  n += pes.Write(pack + n, m_owner.timeStampIssues);
  m_position += n;
  m_room = VOB_PACK_SIZE - n;
  ORV_ASSERT(m_room > extraHeader, "PES header too large");
  ++m_packCount;
  return pack + n;
}

// Predicts the payload BeginVideoPack will offer, without starting a pack. The choice of stamps
// and of the P-STD field must stay the same in both, or WritePacket would misjudge what fits. PTS
// and DTS are both written for the first picture of a VOBU or when they differ, otherwise PTS
// alone.
uint32_t TGopStorage::VideoRoom(bool stamps, const TAvPacketContainer& packet) const {
  const uint8_t flags = !stamps ? 0 : (pictures.size() == 1 || packet.pts != packet.dts) ? 3 : 2;
  return PackRoom - TMPEG2_video_pack::HeaderSize(flags, stamps && m_owner.videoPstdMarker == 0, false);
}

uint32_t TGopStorage::BeginVideoPack(bool stamps, const TAvPacketContainer& packet) {
  TMPEG2_video_pack& pes = m_videoPes;
  pes.Reset();
  pes.flags1 = 0x81;
  if (stamps) {
    pes.ptsDtsFlags = (pictures.size() == 1 || packet.pts != packet.dts) ? 3 : 2;
    pes.pts = MuxTime(packet.pts);
    pes.dts = MuxTime(packet.dts);
    // NewVob sets the marker back to 0, so the P-STD buffer size goes into the first stamped video
    // pack of each VOB.
    if (m_owner.videoPstdMarker == 0) {
      pes.SetPstd(PSTD_VIDEO);
      m_owner.videoPstdMarker = 1;
    }
  }
  BeginPack(packet.dts - cell->vobStartTime, pes, 0);
  // The whole room is charged to the buffer model because WritePacket fills these packs to the
  // last byte. It must follow BeginPack, which sets the clock the model reads.
  m_owner.FeedVideoBuffer(m_room);
  return m_room;
}

// Starts a video pack without time stamps for the rest at the end of a VOBU. Such a pack can stay
// partly empty, so only the real payload length is charged to the buffer model.
uint32_t TGopStorage::BeginContinuationPack(uint32_t length, int64_t time) {
  TMPEG2_video_pack& pes = m_videoPes;
  pes.Reset();
  pes.flags1 = 0x81;
  BeginPack(time - cell->vobStartTime, pes, 0);
  m_owner.FeedVideoBuffer(length);
  return m_room;
}

// Must mirror the header that BeginStreamPack writes with a stamp: the P-STD field in the first
// pack after a reset, a stuffing byte in later DTS packs, and the private header for everything
// except MPEG audio. A difference would upset the split of frames over packs.
uint32_t TGopStorage::StreamRoom(const TDvdMuxStreamState& stream) const {
  const bool pstd = !stream.pstdSent;
  switch (stream.codec) {
    case TDvdCodec::MpegAudio: return PackRoom - TMPEG2_video_pack::HeaderSize(2, pstd, false);
    case TDvdCodec::Dts: return PackRoom - TMPEG2_video_pack::HeaderSize(2, pstd, !pstd) - AudioPrivateHeader;
    default: return PackRoom - TMPEG2_video_pack::HeaderSize(2, pstd, false) - AudioPrivateHeader;
  }
}

uint32_t TGopStorage::BeginStreamPack(TDvdMuxStreamState& stream, bool stamp) {
  TMPEG2_video_pack& pes = m_audioPes;
  const bool mpeg = stream.codec == TDvdCodec::MpegAudio;
  pes.streamId = uint8_t(mpeg ? stream.pesId : STREAM_ID_PRIVATE_1);
  pes.Reset();
  pes.flags1 = 0x81;
  if (stamp) {
    pes.ptsDtsFlags = 2;
    pes.pts = MuxTime(stream.bufferTime);
  }
  if (!stream.pstdSent) {
    pes.SetPstd(mpeg ? PSTD_MPEG_AUDIO : PSTD_PRIVATE_1);
    stream.pstdSent = true;
  } else if (stream.codec == TDvdCodec::Dts) {
    pes.stuffing = true;
  }
  // Taken before BeginPack raises the count, so it is the pack's zero-based position within the
  // VOBU. The first one per stream goes into the navigation pack as its audio sync address.
  const uint32_t packIndex = m_packCount;
  BeginPack(stream.bufferTime - cell->vobStartTime, pes, mpeg ? 0 : AudioPrivateHeader);
  const uint32_t k = stream.pesId & 7;
  if (!audioPresent[k]) {
    audioPresent[k] = true;
    audioFirstPack[k] = packIndex;
  }
  ++m_owner.collection.statistics.audioPackCount;
  return m_room;
}

// Only the first pack of a unit carries a PTS. The stream number is written as the first payload
// byte, so the returned room is already one byte smaller. Unlike audio and video, the P-STD mark
// is not reset by NewVob.
uint32_t TGopStorage::BeginSubPicturePack(bool first, uint8_t streamId, int64_t time) {
  TMPEG2_video_pack& pes = m_subPicturePes;
  pes.Reset();
  pes.flags1 = 0x81;
  if (first) {
    pes.ptsDtsFlags = 2;
    pes.pts = MuxTime(time);
  }
  auto& sp = m_owner.subPictures[streamId & 31];
  if (!sp.seen) {
    pes.SetPstd(PSTD_PRIVATE_1);
    sp.seen = true;
  }
  BeginPack(time - cell->vobStartTime, pes, 1);
  m_data[m_position++] = streamId;
  --m_room;
  ++m_owner.collection.statistics.subPicturePackCount;
  return m_room;
}

// Copies as much as the pack still holds and returns that amount; the caller keeps the rest for
// the next pack.
uint32_t TGopStorage::WriteBounded(const uint8_t* data, uint32_t count) {
  const uint32_t n = std::min(count, m_room);
  std::memcpy(&m_data[m_position], data, n);
  m_position += n;
  m_room -= n;
  return n;
}

// The copy itself happens inside the ORV_ASSERT argument, so that macro has to evaluate its
// condition in every build.
void TGopStorage::WriteAll(const uint8_t* data, uint32_t count) {
  ORV_ASSERT(WriteBounded(data, count) == count, "Buffered bytes do not fit the pack");
}

// Closes the unused room and moves on to the next sector boundary, which BeginPack checks for. A
// full pack is left as it is.
void TGopStorage::ClosePack() {
  if (m_room == 0) return;
  ::ClosePack(&m_data[m_packStart], m_room);
  m_position += m_room;
  m_room = 0;
}

// Cuts one packet into packs. Video and audio tails too short for a pack stay in the stream's
// buffer until the next packet or FlushStreams, whereas sub-picture packs are closed at once.
// Packets must arrive in the interleaver's order because every pack takes the next clock value.
void TGopStorage::WritePacket(TDvdMux& mux, TAvPacketContainer& packet) {
  TDvdMuxStreamState& stream = mux.StreamState(packet);
  const uint8_t* src = packet.Data();
  uint32_t remaining = packet.size;

  switch (stream.kind) {
    case TDvdPacketKind::Video: {
      // A packet of four bytes or less is not counted as a picture. The picture is registered with
      // the buffer model before its bytes go out, and its pack index stays -1 until the pack it
      // starts in is begun.
      if (packet.size > 4) {
        pictures.push_back({packet.pictureType, -1});
        m_owner.AddPicture(MuxTime(packet.dts), packet.size);
      }
      stream.bufferTime = packet.dts;
      bool stamp = packet.isIPicture;
      while (remaining > 0) {
        // A stamp needs header space, and the buffered bytes go into the pack first. Above the
        // limit they might not fit beside the longer header, so this picture then gets no stamp;
        // later packs of the same picture get none either.
        const bool withStamp = stamp && stream.buffered <= VideoStampLimit;
        const uint32_t room = VideoRoom(withStamp, packet);
        if (stream.buffered + remaining <= room) {
          std::memcpy(&stream.buffer[stream.buffered], src, remaining);
          stream.buffered += remaining;
          break;
        }
        // Pictures still without an index have their first bytes in the buffer or in this packet,
        // so they belong to the pack about to begin. The count is read before BeginVideoPack
        // raises it.
        for (TVobuPicture& p : pictures)
          if (p.packIndex < 0) p.packIndex = int32_t(m_packCount);
        BeginVideoPack(withStamp, packet);
        if (stream.buffered > 0) {
          WriteAll(stream.buffer.data(), stream.buffered);
          stream.buffered = 0;
        }
        const uint32_t n = WriteBounded(src, remaining);
        src += n;
        remaining -= n;
        stamp = false;
        // Holds because the loop gets here only when the buffered and remaining bytes together
        // exceed the room.
        ORV_ASSERT(m_room == 0, "Video pack left unfilled");
      }
      return;
    }

    case TDvdPacketKind::Audio:
      if (stream.codec == TDvdCodec::PcmS16Be) {
        const TDvdMuxStream* info = mux.Stream(packet.streamIndex);
        const int rate = info ? info->sampleRate : 0;
        if ((rate != 48000 && rate != 96000 && rate != 44100 && rate != 32000) || !info || info->channels > 8)
          throw EOrvError(Format("LPCM stream #%d: %d Hz is not a DVD sampling rate", packet.streamIndex, rate));
        ORV_ASSERT(false, "PCM muxing not yet supported");
      }
      // DTS frames are not split over packs. Two frames of 1006 bytes share one, 4 + 2 * 1006 =
      // 2016 bytes with the private header, while a frame of 2013 bytes goes alone and takes 2017.
      // The first short frame waits in the buffer and lends the pack its time stamp. The rest of
      // the pack is filled with zeros.
      if (stream.codec == TDvdCodec::Dts) {
        ORV_ASSERT(packet.size == 1006 || packet.size == 2013, "Wrong DTS frame size");
        const uint8_t subId = uint8_t(stream.pesId);
        if (packet.size == 1006 && stream.buffered == 0) {
          std::memcpy(stream.buffer.data(), src, packet.size);
          stream.buffered = packet.size;
          stream.frameCount = 1;
          stream.bufferTime = packet.pts;
          return;
        }
        if (packet.size == 2013) {
          ORV_ASSERT(stream.buffered == 0, "Wrong DTS frame size");
          stream.bufferTime = packet.pts;
        }
        BeginStreamPack(stream);
        const uint8_t header[4] = {subId, uint8_t(packet.size == 1006 ? 2 : 1), 0x00, 0x01};
        WriteAll(header, 4);
        if (stream.buffered > 0) WriteAll(stream.buffer.data(), stream.buffered);
        WriteAll(src, packet.size);
        const uint8_t zero = 0;
        while (m_room > 0) WriteAll(&zero, 1);
        stream.buffered = 0;
        stream.frameCount = 0;
        return;
      }
      // AC-3 and MPEG audio.
      if (stream.frameCount == 0) stream.bufferTime = packet.pts;
      // With a room of 2016 and frames of 768 bytes, two frames are buffered (1536). The third
      // completes the pack with 480 bytes and leaves 288 in the buffer. That tail starts no frame,
      // so frameCount is 0, and the next packet supplies the time stamp. Its pack then carries 288
      // bytes of tail before the first new frame.
      while (remaining > 0) {
        const uint32_t room = StreamRoom(stream);
        if (stream.buffered + remaining < room) {
          if (stream.buffered == 0) {
            if (remaining == packet.size) {
              stream.frameCount = 1;
              stream.firstAccessUnit = 0;
            } else {
              // The bytes left over end a frame that began in the previous pack. Their number is
              // therefore the offset of the first frame that starts in the next pack.
              stream.frameCount = 0;
              stream.firstAccessUnit = remaining;
            }
            stream.bufferTime = packet.pts;
          } else {
            ORV_ASSERT(remaining == packet.size, "Audio remainder behind buffered data");
            ++stream.frameCount;
          }
          std::memcpy(&stream.buffer[stream.buffered], src, remaining);
          stream.buffered += remaining;
          return;
        }
        ORV_ASSERT(stream.buffered > 0, "Audio packet of %d bytes does not fit a pack", remaining);
        BeginStreamPack(stream);
        if (stream.codec != TDvdCodec::MpegAudio) {
          // The pointer counts from 1, so a tail of 288 bytes gives 289. The frame count includes
          // the present packet, since at least its first byte goes into this pack.
          const uint32_t pointer = stream.firstAccessUnit + 1;
          const uint8_t header[4] = {uint8_t(stream.pesId), uint8_t(stream.frameCount + 1), uint8_t(pointer >> 8),
                                     uint8_t(pointer)};
          WriteAll(header, 4);
        }
        WriteAll(stream.buffer.data(), stream.buffered);
        stream.buffered = 0;
        stream.frameCount = 0;
        stream.firstAccessUnit = 0;
        const uint32_t n = WriteBounded(src, remaining);
        src += n;
        remaining -= n;
      }
      return;

    case TDvdPacketKind::SubPicture: {
      // A menu packet ties the VOBU to its page. OpenVobu copies page and start time into the
      // following VOBUs, so their navigation packs carry the same highlight.
      if (packet.menuPage) {
        highlightPage = packet.menuPage;
        highlightStart = packet.pts;
      }
      auto& sp = m_owner.subPictures[packet.streamId & 31];
      // OpenVobu uses this sector and end time to point later VOBUs back to the unit while it is
      // still showing.
      sp.lastUnitSector = m_firstSector;
      sp.lastUnitEnd = packet.pts + packet.duration;
      bool first = true;
      while (remaining > 0) {
        const uint32_t room = BeginSubPicturePack(first, packet.streamId, packet.pts);
        uint32_t n = std::min(room, remaining);
        // If the last piece would leave 1 to 13 bytes free, it is halved and takes two packs. With
        // a room of 2000 and 1990 bytes to go, 10 would be left, so 995 bytes go now and 995 in
        // the next pack.
        if (remaining <= room && room - remaining > 0 && room - remaining < SubPictureMinimumRest)
          n = std::max<uint32_t>(1, remaining / 2);
        WriteAll(src, n);
        src += n;
        remaining -= n;
        ClosePack();
        first = false;
      }
      return;
    }
  }
}

// Empties the stream buffers at the end of a VOBU. Video always goes out, because its pictures
// belong to this VOBU. Audio stays buffered for the next VOBU unless the VOB or the title ends,
// where the clock restarts or no more packs follow.
void TGopStorage::FlushStreams(TDvdMux& mux, bool final, bool flushAudio) {
  for (TDvdMuxStreamState* stream : mux.StreamStates()) {
    if (!stream || stream->buffered == 0) continue;
    if (stream->kind == TDvdPacketKind::Video) {
      for (TVobuPicture& p : pictures)
        if (p.packIndex < 0) p.packIndex = int32_t(m_packCount);
      const uint32_t total = stream->buffered;
      const uint32_t firstPart = total > VideoSplitLimit ? total / 2 : total;
      BeginContinuationPack(firstPart, stream->bufferTime);
      WriteAll(stream->buffer.data(), firstPart);
      ClosePack();
      if (firstPart < total) {
        BeginContinuationPack(total - firstPart, stream->bufferTime);
        WriteAll(stream->buffer.data() + firstPart, total - firstPart);
        ClosePack();
      }
      stream->buffered = 0;
    } else if (stream->kind == TDvdPacketKind::Audio && (final || flushAudio)) {
      if (stream->codec == TDvdCodec::PcmS16Be) continue;
      // Only the tail of a frame buffered: no access unit begins in this pack, so no time stamp.
      BeginStreamPack(*stream, stream->frameCount > 0);
      if (stream->codec == TDvdCodec::Ac3) {
        // With no frame starting in the pack the pointer is 0; otherwise it is the offset plus
        // one, as in WritePacket.
        const uint32_t pointer = stream->frameCount > 0 ? stream->firstAccessUnit + 1 : 0;
        const uint8_t header[4] = {uint8_t(stream->pesId), uint8_t(stream->frameCount), uint8_t(pointer >> 8),
                                   uint8_t(pointer)};
        WriteAll(header, 4);
      } else if (stream->codec == TDvdCodec::Dts) {
        const uint8_t header[4] = {uint8_t(stream->pesId), 1, 0x00, 0x01};
        WriteAll(header, 4);
      }
      WriteAll(stream->buffer.data(), stream->buffered);
      ClosePack();
      stream->buffered = 0;
      stream->frameCount = 0;
      stream->firstAccessUnit = 0;
    }
  }
  ORV_ASSERT(m_position == m_packCount * VOB_PACK_SIZE, "Sector boundary problem.");
}

// Fills the first sector of the VOBU and works after ReleaseWrittenPacks too, as it touches only
// that sector. It needs both sets of search pointers and a cell whose vobuCount already shows
// whether this VOBU is the last. The menu still's length is whole frames: at 3600 ticks, 45000 /
// 3600 = 12 frames or 43200 ticks.
void TGopStorage::FillNavPack(const TDvdMux& mux) {
  const TGopBuffer& buffer = m_owner;
  const int64_t frameDuration = buffer.frameDuration;
  // A menu page's still picture is shown for about half a second per VOBU; a title's last VOBU keeps
  // the length of its pictures, which the title's and the cell's playback times count.
  if (highlightPage && indexInCell + 1 == cell->vobuCount && pictures.size() == 1)
    duration = (45000 / frameDuration) * frameDuration;
  auto relative = [&](int64_t t) { return uint32_t(t + buffer.startOffset - cell->vobStartTime); };

  navPack.Clear();
  navPack.SetVobuStart(relative(startTime));
  navPack.SetVobuSequenceEnd(0);
  navPack.SetVobuEnd(relative(startTime + duration));
  navPack.SetUserOperations(userOperations);
  navPack.SetElapsedTime((startTime - cell->startTime) / frameDuration);
  navPack.SetBlockNumber(m_firstSector);

  navPack.SetPackScr(uint32_t(int64_t(navPackScr / 300)));
  navPack.SetVobuEndAddress(m_packCount - 1);
  // The end of a reference picture (type 1 or 2) is given as the pack where the next picture
  // starts. Types 1, 2, 3, 3 starting in packs 1, 40, 55, 58 give 40, 55 and 0. A reference
  // picture that is last in the VOBU leaves its entry at 0.
  std::array<uint32_t, 3> refEnds{};
  size_t found = 0;
  for (size_t i = 0; i < pictures.size() && found < 3; ++i) {
    if (pictures[i].type != 1 && pictures[i].type != 2) continue;
    if (i + 1 < pictures.size() && pictures[i + 1].packIndex >= 0) refEnds[found] = uint32_t(pictures[i + 1].packIndex);
    ++found;
  }
  navPack.SetReferenceEnds(refEnds[0], refEnds[1], refEnds[2]);
  navPack.SetVobAndCell(cell->vobNumber, cell->cellNumber);
  navPack.SetVobVideoTimes(uint32_t(buffer.firstVideoPtm), uint32_t(buffer.vobVideoEndTime));

  // A stream without a pack in this VOBU gets 0, not the initial fill of audioFirstPack.
  for (uint32_t i = 0; i < 8; ++i) navPack.SetAudioSync(i, uint16_t(audioPresent[i] ? audioFirstPack[i] : 0));
  for (uint32_t i = 0; i < 32; ++i) {
    uint32_t v = subPictureSync[i];
    // A stream can first appear after this VOBU was opened with 0 for it. By the time the pack is
    // written it counts as seen, and the entry becomes "nothing showing".
    if (v == 0 && buffer.subPictures[i].seen) v = 0x7FFFFFFF;
    navPack.SetSubPictureSync(i, v);
  }

  // The stored distances also cross cell borders, so they are dropped at the first and last VOBU
  // of a cell.
  const uint32_t next = indexInCell + 1 == cell->vobuCount ? Unknown : nextVobu;
  const uint32_t previous = indexInCell == 0 ? Unknown : previousVobu;
  std::array<uint32_t, DSI::vobu_sri_count> sri{};
  // The table runs through time from far ahead to far behind: forward entries from 120 s down to
  // 0.5 s, next, previous, then backward entries from 0.5 s to 120 s. That is why the forward
  // array is read from its end. The first and last entries repeat next and previous for video.
  size_t k = 0;
  sri[k++] = next == Unknown ? SearchUnknownVideo : next;
  for (int s = SearchSteps - 1; s >= 0; --s) sri[k++] = forward[s];
  sri[k++] = next;
  sri[k++] = previous;
  for (int s = 0; s < SearchSteps; ++s) sri[k++] = backward[s];
  sri[k++] = previous == Unknown ? SearchUnknownVideo : previous;
  navPack.SetSearchInformation(sri);

  if (highlightPage) {
    if (!cell->highlightPage) cell->highlightPage = highlightPage;
    TNavHighlight highlight;
    if (mux.pageHighlight) mux.pageHighlight(*highlightPage, highlight);
    const uint8_t count = uint8_t(std::min<size_t>(highlight.buttons.size(), PCI::btnit_count));
    navPack.SetHighlightStatus(1);
    navPack.SetHighlightTimes(relative(highlightStart), 0xFFFFFFFF, 0xFFFFFFFF);
    navPack.SetButtonGroups(1, 0, 0, 0);
    navPack.SetButtonCounts(0, count, count, 0, 0);
    navPack.SetColourTable(highlight.colours);
    for (uint8_t k = 0; k < count; ++k) navPack.SetButton(k, highlight.buttons[k]);
  }

  // Uses the SCR reserved in OpenVobu. The shared clock has long moved past this pack, so NextScr
  // must not be called here.
  m_packHeader.SetScr(navPackScr);
  m_packHeader.SetAudioBound(uint8_t(mux.audioStreamCount));
  const uint32_t n = m_packHeader.Write(m_data.data(), true);
  navPack.Write(m_data.data() + n);
}

// Search pointers ----------------------------------------------------------------------------

TSearchPointers BackwardPointers(std::span<const TSearchEntry> vobus, size_t index) {
  // For each interval, finds the nearest unused VOBU of the same cell that starts at least that
  // long before this one. With VOBUs of 22500 ticks, the one at 90000 points to 45000 for 0.5 s
  // and to 0 for 1 s, both with SearchSkipped as one VOBU lies between. Then the cell's start is
  // reached and the other entries stay Unknown.
  TSearchPointers r;
  r.fill(TGopStorage::Unknown);
  const TSearchEntry& v = vobus[index];
  ptrdiff_t candidate = ptrdiff_t(index) - 1;
  ptrdiff_t previousTarget = ptrdiff_t(index);
  bool anyFound = false;
  for (int s = 0; s < TGopStorage::SearchSteps; ++s) {
    const int64_t limit = v.startTime - SearchIntervals[s];
    while (candidate >= 0 && vobus[candidate].cell == v.cell && vobus[candidate].startTime > limit) --candidate;
    // No target remains in the cell for this or longer intervals. If VOBUs remain before the last
    // target, this entry still says that some were skipped.
    if (candidate < 0 || vobus[candidate].cell != v.cell) {
      if (anyFound && vobus[previousTarget].indexInCell != 0) r[s] |= SearchSkipped;
      break;
    }
    uint32_t pointer = ((v.firstSector - vobus[candidate].firstSector) & 0x3FFFFFFF) | SearchFound;
    if (previousTarget - candidate > 1) pointer |= SearchSkipped;
    r[s] = pointer;
    anyFound = true;
    previousTarget = candidate;
    // Moving on after each hit keeps two intervals from pointing to the same VOBU.
    --candidate;
  }
  return r;
}

TSearchPointers ForwardPointers(std::span<const TSearchEntry> vobus, size_t index) {
  // Mirror of BackwardPointers: a target starts at least the interval after this VOBU. The result
  // is complete only if the list reaches past the longest interval or to the end of the cell,
  // which CanCompleteOldest or Finish sees to.
  TSearchPointers r;
  r.fill(TGopStorage::Unknown);
  const TSearchEntry& v = vobus[index];
  size_t candidate = index;
  size_t previousTarget = index;
  bool anyFound = false;
  for (int s = 0; s < TGopStorage::SearchSteps; ++s) {
    const int64_t limit = v.startTime + SearchIntervals[s];
    while (candidate < vobus.size() && vobus[candidate].cell == v.cell && vobus[candidate].startTime < limit)
      ++candidate;
    if (candidate >= vobus.size() || vobus[candidate].cell != v.cell) {
      if (anyFound) {
        const TSearchEntry& t = vobus[previousTarget];
        if (t.indexInCell + 1 != t.cell->vobuCount) r[s] |= SearchSkipped;
      }
      break;
    }
    uint32_t pointer = ((vobus[candidate].firstSector - v.firstSector) & 0x3FFFFFFF) | SearchFound;
    if (candidate - previousTarget > 1) pointer |= SearchSkipped;
    r[s] = pointer;
    anyFound = true;
    previousTarget = candidate;
    ++candidate;
  }
  return r;
}

// GOP buffer -----------------------------------------------------------------------------------

TGopBuffer::TGopBuffer(TVobuCollection& collection) : collection(collection) {}
TGopBuffer::~TGopBuffer() = default;

// Removes the pictures decoded up to the given time from the buffer model. A negative fill means a
// picture was due before all its bytes had arrived: a fill of 3000 and a picture of 5000 count as
// an underflow of 2000, and the fill restarts at 0.
void TGopBuffer::Leave(int64_t upTo) {
  while (!pictures.empty() && pictures.front().leaveTime <= upTo) {
    bufferFill -= pictures.front().size;
    pictures.pop_front();
    if (bufferFill < 0) {
      ++collection.statistics.underflowCount;
      collection.statistics.largestUnderflow =
          std::max(collection.statistics.largestUnderflow, uint32_t(-bufferFill));
      bufferFill = 0;
    }
  }
}

double TGopBuffer::NextScr(int64_t time) {
  // Data is not sent much more than a second early. If the wanted time is further ahead, the clock
  // jumps to one second less one frame before it: time 270000 with 3600-tick frames moves it to
  // about 183600. Otherwise packs follow each other at the fixed rate.
  if (double(time) - scr / 300 > 90000)
    scr = double(RoundToPacks(double(time + frameDuration - 90000) * 300)) * PackPeriod;
  scr90 = int64_t(scr / 300);
  Leave(scr90);
  const double result = scr;
  scr += PackPeriod;
  return result;
}

void TGopBuffer::FeedVideoBuffer(uint32_t bytes) {
  // Time at which the last byte arrives at 10.08 Mbit/s, in 90 kHz ticks: 2016 bytes take 2016 *
  // 72 / 1008 = 144 ticks. Pictures decoded by then leave before the new bytes are added, so they
  // do not count towards an overflow.
  lastEntryTime = scr90 + int64_t(bytes) * 72 / 1008;
  Leave(lastEntryTime);
  bufferFill += bytes;
  if (bufferFill > OverflowLevel) {
    ++collection.statistics.overflowCount;
    collection.statistics.largestOverflow =
        std::max(collection.statistics.largestOverflow, uint32_t(bufferFill - OverflowLevel));
  }
  HoldBack(HoldBackLevel);
}

// Delays the next pack until enough pictures have been decoded to bring the fill down to the
// level. With a level of 200, a fill of 230 and pictures of 20 and 30, the clock waits for the
// second one (230 - 50 = 180). The clock only moves forward, and the pictures themselves are
// removed later by Leave.
void TGopBuffer::HoldBack(uint32_t level) {
  int64_t passed = 0;
  for (const TPict_Lookup& p : pictures) {
    if (bufferFill - passed <= int64_t(level) || passed > bufferFill) break;
    if (double(p.leaveTime) * 300 >= scr + PackPeriod)
      scr = double(RoundToPacks(double(p.leaveTime) * 300)) * PackPeriod;
    passed += p.size;
  }
}

// Pictures must be added in order of leave time, because Leave and HoldBack work from the front of
// the queue.
void TGopBuffer::AddPicture(int64_t leaveTime, uint32_t size) { pictures.push_back({leaveTime, size}); }

int64_t TGopBuffer::ComputeStartOffset(const TPacketGroup& group, uint32_t frameDuration) {
  const size_t n = group.size();
  int64_t o = 0;
  size_t i = 0;
  while (i < n && group[i]->kind != TDvdPacketKind::Audio) o += group[i++]->size;
  if (i < n) {
    size_t j = i;
    while (j < n && group[j]->kind == TDvdPacketKind::Audio) ++j;
    if (j + 1 < n) o += group[j]->size;
  }
  // Converts the bytes ahead of the first audio, and of the packet after the audio run, into
  // ticks, then keeps the result between half a frame and six frames. 100000 bytes give 7273,
  // which stands at 3600 ticks a frame; 400000 bytes would give 29094 and are cut to 21600.
  const int64_t byRate = int64_t((o + 1) * 147 / 2021);
  return std::max<int64_t>(frameDuration / 2, std::min<int64_t>(6 * int64_t(frameDuration), byRate));
}

// Restarts the clock and the buffer model for a VOB, so the previous VOB's packs must be complete;
// OpenVobu flushes them first. The start offset is worked out once, for the first VOB, and kept
// for the later ones.
void TGopBuffer::NewVob(TDvdMux& mux, const TPacketGroup& group, int64_t headDts) {
  vobStartTime = headDts;
  scr = 0;
  scr90 = 0;
  bufferFill = 0;
  pictures.clear();
  if (startOffset == NoValue) startOffset = ComputeStartOffset(group, frameDuration);
  for (TDvdMuxStreamState* s : mux.StreamStates())
    if (s && s->kind != TDvdPacketKind::SubPicture) s->pstdSent = false;
  videoPstdMarker = 0;
}

std::vector<TSearchEntry> TGopBuffer::SearchIndex() const {
  std::vector<TSearchEntry> index;
  index.reserve(held.size());
  for (const auto& v : held) index.push_back({v->cell, v->startTime, v->FirstSector(), v->indexInCell});
  return index;
}

void TGopBuffer::ComputeBackward(size_t index) { held[index]->backward = BackwardPointers(SearchIndex(), index); }

void TGopBuffer::ComputeForward(size_t index) { held[index]->forward = ForwardPointers(SearchIndex(), index); }

// Search pointers do not leave a cell. The oldest VOBU is therefore ready once the newest one
// belongs to another cell or starts beyond the hold window.
bool TGopBuffer::CanCompleteOldest() const {
  if (held.size() < 2) return false;
  const TGopStorage& oldest = *held.front();
  const TGopStorage& newest = *held.back();
  return newest.cell != oldest.cell || newest.startTime - oldest.startTime > HoldWindow;
}

// FillNavPack comes first because it can change the duration that AddVobu records. VOBUs whose
// packs are already out get only their first sector rewritten; the last one of a title is still
// whole and is appended. Callers go from oldest to newest, which keeps the collection in time
// order.
void TGopBuffer::WriteOut(TDvdMux& mux, TGopStorage& storage) {
  storage.FillNavPack(mux);
  const int64_t bytes = int64_t(storage.PackCount()) * VOB_PACK_SIZE;
  if (storage.PacksWritten())
    mux.Rewrite(int64_t(storage.FirstSector()) * VOB_PACK_SIZE, storage.Data(), VOB_PACK_SIZE);
  else
    mux.Output(storage.Data(), bytes);
  collection.AddVobu(storage);
  collection.writtenBytes += bytes;
}

// Finishes the current VOBU and opens the next one for the group. The first packet with a positive
// group duration supplies the times and the cell and VOB numbers. The new VOBU's first sector is
// the sector total, so the old one has to be flushed and counted before the new storage is made.
TGopStorage& TGopBuffer::OpenVobu(TDvdMux& mux, TPacketGroup& group) {
  const TAvPacketContainer* head = nullptr;
  for (const auto& p : group)
    if (p->groupDuration > 0) {
      head = p.get();
      break;
    }
  ORV_ASSERT(head != nullptr, "Released group without a positive group duration");

  const bool sameCell = int32_t(head->vobNumber) == currentVob && int32_t(head->cellNumber) == currentCell;
  const bool newVob = int32_t(head->vobNumber) != currentVob;
  std::unique_ptr<TGopStorage> storage;
  if (current) {
    current->FlushStreams(mux, false, newVob);
    sectorTotal += current->PackCount();
    // The finished VOBU's packs go out now: only its navigation pack waits for the search
    // pointers to the VOBUs of the next two minutes.
    mux.Output(current->Data(), int64_t(current->PackCount()) * VOB_PACK_SIZE);
    current->ReleaseWrittenPacks();
    storage = std::make_unique<TGopStorage>(*this, sectorTotal, frameRate);
    // The length of the finished VOBU is the distance in both directions: 250 packs give
    // 0x800000FA for its next and for the new VOBU's previous pointer. The count is final only
    // after FlushStreams.
    current->nextVobu = current->PackCount() | SearchFound;
    storage->previousVobu = current->PackCount() | SearchFound;
    for (;;) {
      ComputeBackward(held.size() - 1);
      if (!CanCompleteOldest()) break;
      ComputeForward(0);
      WriteOut(mux, *held.front());
      held.erase(held.begin());
    }
    storage->highlightPage = current->highlightPage;
    storage->highlightStart = current->highlightStart;
  } else {
    storage = std::make_unique<TGopStorage>(*this, sectorTotal, frameRate);
  }

  TCell* cell = nullptr;
  if (sameCell) {
    // Beyond 99 cells, a new chapter within the same VOB continues the last cell. currentCell then
    // stays unchanged, so later groups come through this branch again and the flag limits the
    // warning to one. A new VOB still opens a cell.
    cell = collection.cells.back().get();
  } else if (!newVob && collection.cells.size() >= MaxChapters) {
    if (!chapterCapWarned) {
      mux.LogF(TSeverity::EVT_WARNING, "More than %d chapters in title: chapter marks after the %dth are ignored",
               MaxChapters, MaxChapters);
      chapterCapWarned = true;
    }
    cell = collection.cells.back().get();
  } else {
    if (!collection.cells.empty()) {
      // The sector total already includes the finished VOBU, so the cell ends one sector before
      // it. Its duration runs from the cell's start to the end of that VOBU.
      TCell& last = *collection.cells.back();
      last.lastSector = sectorTotal - 1;
      if (current) last.duration = (current->startTime - last.startTime) + current->duration;
    }
    auto fresh = std::make_unique<TCell>();
    fresh->cellNumber = head->cellNumber;
    fresh->vobNumber = head->vobNumber;
    fresh->firstSector = sectorTotal;
    // The first picture is shown one frame after it is decoded, hence the added frame.
    fresh->startTime = head->dts + frameDuration;
    // Must run before vobStartTime is copied into the cell, and before firstVideoPtm uses the
    // start offset it may set.
    if (newVob) NewVob(mux, group, head->dts);
    fresh->vobStartTime = vobStartTime;
    currentVob = head->vobNumber;
    currentCell = head->cellNumber;
    if (firstVideoPtm == 0) firstVideoPtm = frameDuration + startOffset;
    cell = fresh.get();
    collection.cells.push_back(std::move(fresh));
  }

  TGopStorage& s = *storage;
  s.cell = cell;
  s.startTime = head->dts + frameDuration;
  s.duration = head->groupDuration;
  // The navigation pack takes its clock value now, ahead of the VOBU's other packs, though its
  // contents are written much later. The hold-back comes first so that this value already includes
  // the delay.
  HoldBack(OpenHoldBackLevel);
  s.navPackScr = NextScr(head->dts - cell->vobStartTime);
  s.userOperations = head->userOperations;
  s.indexInCell = cell->vobuCount++;
  cell->lastVobuSector = sectorTotal;
  for (size_t i = 0; i < subPictures.size(); ++i) {
    // 0 stands for a stream not seen yet and 0x7FFFFFFF for one whose last unit has ended.
    // Otherwise the entry is the distance back to the VOBU where the unit began: from sector 5000
    // to 4700 it is 300, or 0x8000012C.
    const TSubPictureState& sp = subPictures[i];
    if (!sp.seen)
      s.subPictureSync[i] = 0;
    else if (sp.lastUnitEnd < s.startTime)
      s.subPictureSync[i] = 0x7FFFFFFF;
    else
      s.subPictureSync[i] = ((s.FirstSector() - sp.lastUnitSector) & 0x3FFFFFFF) | SearchFound;
  }
  held.push_back(std::move(storage));
  current = &s;
  return s;
}

// Ends the title. Only the last VOBU lacks its backward pointers, as the others got theirs when
// their successor was opened. The forward pointers of all held VOBUs can be computed now because
// the cells' VOBU counts are final.
void TGopBuffer::Finish(TDvdMux& mux) {
  if (current) {
    current->FlushStreams(mux, true, true);
    sectorTotal += current->PackCount();
    ComputeBackward(held.size() - 1);
  }
  if (!collection.cells.empty()) {
    TCell& last = *collection.cells.back();
    last.lastSector = sectorTotal - 1;
    if (current) last.duration = current->startTime - last.startTime + current->duration;
  }
  for (size_t i = 0; i < held.size(); ++i) {
    ComputeForward(i);
    WriteOut(mux, *held[i]);
  }
  held.clear();
  current = nullptr;
  mux.FlushOutput();
}

// The dvd_mux output ---------------------------------------------------------------------------

TDvdMux::TDvdMux(int64_t spillLimit) : m_spillLimit(spillLimit) { m_timeStamps.log = this; }

TDvdMux::~TDvdMux() = default;

std::unique_ptr<IDvdMuxOutput> CreateDvdMuxOutput(int64_t spillLimit) { return std::make_unique<TDvdMux>(spillLimit); }

const TDvdMuxStream* TDvdMux::Stream(int32_t index) const {
  for (const TDvdMuxStream& s : m_streams)
    if (s.index == index) return &s;
  return nullptr;
}

// Returns -1 after logging when there is no collection, the interleaver cannot be set up or the
// output size cannot be read. Any standard other than "ntsc" is treated as 25 frames per second.
// The sink is kept by pointer and must live until WriteTrailer has run.
int TDvdMux::WriteHeader(const TDvdMuxOutputParameters& parameters, std::span<const TDvdMuxStream> streams,
                         IDvdByteSink& sink) {
  if (parameters.standard == "ntsc") {
    frameRate = 30;
    rateNumerator = 2997;
    rateDenominator = 100;
  } else {
    frameRate = 25;
    rateNumerator = 25;
    rateDenominator = 1;
  }
  if (parameters.collection) collection = parameters.collection;
  pageHighlight = parameters.pageHighlight;
  if (!collection) {
    Log(TSeverity::EVT_ERROR, "dvd_mux: no VOBU collection for the output");
    return -1;
  }
  audioStreamCount = 0;
  m_streams = streams;
  m_sink = &sink;
  try {
    m_interleaver = std::make_unique<TAvPacketInterleaver>(parameters.firstVobPath.parent_path(), streams, m_spillLimit);
  } catch (const EOrvError& e) {
    Log(TSeverity::EVT_ERROR, e.what());
    return -1;
  }
  m_gopBuffer = std::make_unique<TGopBuffer>(*collection);
  m_gopBuffer->timeStampIssues = &m_timeStamps;
  const int64_t size = sink.Size();
  if (size < 0) {
    Log(TSeverity::EVT_ERROR, "dvd_mux: the size of the VOB output cannot be read");
    m_interleaver.reset();
    return -1;
  }
  // Output is appended, so sector numbers continue from what the sink already holds.
  m_gopBuffer->sectorTotal = uint32_t(size / VOB_PACK_SIZE);
  m_gopBuffer->frameRate = frameRate;
  // Ticks of one frame in whole numbers: 3600 at 25 frames per second and 100 * 90000 / 2997 =
  // 3003 for NTSC.
  m_gopBuffer->frameDuration = uint32_t(int64_t(rateDenominator) * 90000 / rateNumerator);
  m_gopBuffer->vobVideoEndTime = 90 * parameters.videoDurationUs / 1000;
  m_streamStates.clear();
  m_streamStates.resize(streams.size());
  m_headerWritten = true;
  return 0;
}

// The list has an entry per stream, null for those that have had no packet yet, so callers must
// check each one.
std::vector<TDvdMuxStreamState*> TDvdMux::StreamStates() const {
  std::vector<TDvdMuxStreamState*> r;
  r.reserve(m_streamStates.size());
  for (const auto& s : m_streamStates) r.push_back(s.get());
  return r;
}

TDvdMuxStreamState& TDvdMux::StreamState(const TAvPacketContainer& packet) {
  ORV_ASSERT(packet.streamIndex >= 0 && size_t(packet.streamIndex) < m_streamStates.size() &&
                 m_streamStates[packet.streamIndex],
             "Packet of unknown stream #%d", packet.streamIndex);
  return *m_streamStates[packet.streamIndex];
}

// Sets up a stream at its first packet, so streams that deliver nothing do not appear in the
// collection or in the audio count. The audio ids are built from a base plus the low three bits of
// the stream number, and other code gets the number back with pesId & 7.
void TDvdMux::OpenStreamState(const TDvdMuxPacket& packet) {
  ORV_ASSERT(packet.streamIndex >= 0 && size_t(packet.streamIndex) < m_streamStates.size(),
             "Packet of unknown stream #%d", packet.streamIndex);
  auto& slot = m_streamStates[packet.streamIndex];
  if (slot) return;
  const TDvdPacketSideInfo& side = *packet.sideInfo;
  const TDvdMuxStream* info = Stream(packet.streamIndex);
  slot = std::make_unique<TDvdMuxStreamState>();
  TDvdMuxStreamState& s = *slot;
  s.kind = side.kind;
  const uint8_t n = side.streamId;
  switch (side.kind) {
    case TDvdPacketKind::Video:
      s.codec = TDvdCodec::Mpeg2Video;
      s.pesId = STREAM_ID_VIDEO;
      break;
    case TDvdPacketKind::SubPicture:
      s.codec = TDvdCodec::SubPicture;
      s.pesId = n;
      if (info) collection->SetSubPictureStream(*info, packet);
      break;
    case TDvdPacketKind::Audio: {
      const TDvdCodec codec = info ? info->codec : TDvdCodec::MpegAudio;
      switch (codec) {
        case TDvdCodec::Ac3: s.codec = codec; s.pesId = 0x80 + (n & 7); break;
        case TDvdCodec::Dts: s.codec = codec; s.pesId = 0x88 + (n & 7); break;
        case TDvdCodec::PcmS16Be: s.codec = codec; s.pesId = 0xA0 | (n & 7); break;
        default: s.codec = TDvdCodec::MpegAudio; s.pesId = STREAM_ID_MPEG_AUDIO + (n & 7); break;
      }
      TDvdMuxStream described = info ? *info : TDvdMuxStream{};
      described.codec = s.codec;
      if (collection->SetAudioStream(described, n)) ++audioStreamCount;
      break;
    }
  }
}

// Returns 1 when the packet completed a group and a VOBU was written, and 0 while the interleaver
// is still collecting.
int TDvdMux::WritePacket(const TDvdMuxPacket& packet) {
  ORV_ASSERT(m_headerWritten, "dvd_mux: packet before the header");
  ORV_ASSERT(packet.sideInfo != nullptr, "Packet without side information (stream %d)", packet.streamIndex);
  OpenStreamState(packet);
  m_interleaver->AddPacket(packet);
  if (!m_interleaver->ReleaseGroup()) return 0;
  WriteGroup(m_interleaver->Released());
  return 1;
}

void TDvdMux::WriteGroup(TPacketGroup& group) {
  TGopStorage& storage = m_gopBuffer->OpenVobu(*this, group);
  for (auto& packet : group) storage.WritePacket(*this, *packet);
  group.clear();
}

// Drains the interleaver before Finish, which still needs the stream states for their buffered
// bytes; only then are they released. A second call, or one without a header, does nothing and
// returns 0.
int TDvdMux::WriteTrailer() {
  if (!m_headerWritten) return 0;
  while (m_interleaver->FlushGroup()) WriteGroup(m_interleaver->Released());
  m_gopBuffer->Finish(*this);
  m_streamStates.clear();
  m_gopBuffer.reset();
  m_interleaver.reset();
  m_headerWritten = false;
  return 0;
}

void TDvdMux::Output(const uint8_t* data, int64_t count) {
  const int64_t n = m_sink->Write(data, count);
  if (n != count)
    throw EOrvFileError(Format("Could not write %d bytes to the VOB output (disk full?)", count));
}

void TDvdMux::Rewrite(int64_t offset, const uint8_t* data, int64_t count) {
  if (!m_sink->Rewrite(offset, data, count))
    throw EOrvFileError(Format("Could not write %d bytes at %d of the VOB output", count, offset));
}

void TDvdMux::FlushOutput() {
  if (!m_sink->Flush()) throw EOrvFileError("Could not flush the VOB output (disk full?)");
}

// Byte sink over the VOB parts ---------------------------------------------------------------

TClusterByteSink::TClusterByteSink(TFileCluster& cluster) : m_stream(cluster.OpenWriteStream()) {}

TClusterByteSink::~TClusterByteSink() = default;

int64_t TClusterByteSink::Write(const void* data, int64_t count) { return m_stream->Write(data, count); }

int64_t TClusterByteSink::Size() { return m_stream->Size(); }

// Puts the position back after the write, even a short one, so that the next Write continues where
// the output stood.
bool TClusterByteSink::Rewrite(int64_t offset, const void* data, int64_t count) {
  const int64_t end = m_stream->Position();
  m_stream->Seek(offset, TSeekOrigin::Begin);
  const int64_t written = m_stream->Write(data, count);
  m_stream->Seek(end, TSeekOrigin::Begin);
  return written == count;
}

bool TClusterByteSink::Truncate(int64_t size) {
  m_stream->SetSize(size);
  return m_stream->Size() == size;
}

// Every write goes straight to the segment files.
bool TClusterByteSink::Flush() { return true; }

// Time map -----------------------------------------------------------------------------------

std::unique_ptr<TTime_Map> BuildTimeMap(const TVobuCollection& collection, uint32_t unit) {
  constexpr int64_t MaxEntries = 2048;
  const auto& vobus = collection.Vobus();
  if (vobus.empty() || unit == 0) return nullptr;
  const int64_t duration = vobus.back().endTime;
  // Entries stand for times before the end, hence duration - 1: 10 s at a unit of 5 s give one
  // entry. Above 2048 entries the unit grows, up to 255 to fit its byte. Three hours at 1 s would
  // need 10799, so the unit rises to 6 s with 1799 entries. A title too short for one entry gets
  // no map.
  int64_t count = (duration - 1) / (int64_t(unit) * 90000);
  while (count > MaxEntries && unit < 255) count = (duration - 1) / (int64_t(++unit) * 90000);
  if (count <= 0) return nullptr;
  count = std::min(count, MaxEntries);

  auto map = std::make_unique<TTime_Map>();
  map->SetFps(int(collection.frameRate));
  const uint32_t entries[1] = {uint32_t(count)};
  map->Build(entries);
  map->SetTimeUnit(0, uint8_t(unit));
  size_t k = 0;
  uint16_t markVob = vobus.front().vobNumber;
  uint8_t markCell = 1;
  // Each entry holds the first sector of the last VOBU starting at or before its time. k only
  // moves forward, which relies on VOBUs in time order. Bit 31 marks an entry whose cell or VOB
  // differs from that of the entry before it.
  for (int64_t j = 1; j <= count; ++j) {
    const int64_t target = j * int64_t(unit) * 90000;
    while (k + 1 < vobus.size() && vobus[k + 1].startTime <= target) ++k;
    uint32_t value = vobus[k].firstSector;
    if (vobus[k].cellNumber != markCell || vobus[k].vobNumber != markVob) {
      value |= 0x80000000;
      markCell = vobus[k].cellNumber;
      markVob = vobus[k].vobNumber;
    }
    map->SetEntry(0, uint32_t(j - 1), value);
  }
  return map;
}
