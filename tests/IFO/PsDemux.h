#pragma once
// Demuxes an MPEG program stream (as "ffmpeg -target pal-dvd" writes it) with libavformat into
// packets with side information, as the conversion hands them to the multiplexer.

#include "IFO/packs/D_DvdMux.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

namespace testsupport {

struct TDemuxedPacket {
  TDvdMuxPacket packet;  // data and sideInfo point into this record
  std::vector<uint8_t> bytes;
  TDvdPacketSideInfo side;
};

struct TDemuxedStream {
  std::vector<TDvdMuxStream> streams;
  std::vector<std::unique_ptr<TDemuxedPacket>> packets;  // in file order
  int64_t frameDuration = 3600;
  int64_t videoDurationUs = 0;
};

// Times are shifted so that the first video DTS is 0; audio before that is dropped. `chapterEvery`
// (90 kHz ticks, 0 = never) advances the chapter at the first key picture past each multiple.
TDemuxedStream DemuxProgramStream(const std::filesystem::path& file, int64_t chapterEvery = 0);

// The same, handing each packet over as soon as it is read; `streams` and the frame duration are
// filled before the first packet arrives. The packet is valid during the call only.
void DemuxProgramStream(const std::filesystem::path& file, int64_t chapterEvery, TDemuxedStream& info,
                        const std::function<void(TDemuxedPacket&)>& deliver);

// The MPEG-2 picture coding type (1 I, 2 P, 3 B) and temporal reference of a video packet.
bool ParsePictureHeader(const uint8_t* data, size_t size, uint8_t& type, uint16_t& temporalReference);

}  // namespace testsupport
