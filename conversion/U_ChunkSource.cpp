/*
 * Hands out the decoded pictures of a source video by number, starting at any picture, and checks
 * each against a list built from the file's packets. ReadSourceTimeline makes that list by reading
 * a second opening of the file to its end, and refuses files where starting in the middle could
 * not be checked. TChunkSource then seeks to a key picture, decodes forward and compares every
 * frame's time and duration with the list. On the first mismatch it starts over from the beginning
 * of the file, under looser rules; a mismatch there throws. Picture numbers count in order of
 * display, decodeIndex in order of packets.
 */
#include "conversion/U_ChunkSource.h"

#include "Common/U_Exceptions.h"
#include "conversion/U_Av_input_file.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cstring>
#include <functional>
#include <queue>

namespace {

// Decoders that put out one picture per packet, reordered by at most their stated delay.
bool OnePicturePerPacket(AVCodecID codec) {
  switch (codec) {
    case AV_CODEC_ID_H264:
    case AV_CODEC_ID_HEVC:
    case AV_CODEC_ID_MPEG2VIDEO:
    case AV_CODEC_ID_MPEG4:
    case AV_CODEC_ID_VP8:
    case AV_CODEC_ID_VP9:
    case AV_CODEC_ID_AV1:
    case AV_CODEC_ID_FFV1:
    case AV_CODEC_ID_MJPEG:
      return true;
    default:
      return false;
  }
}

bool IsAvi(const AVFormatContext& context) { return context.iformat && std::strcmp(context.iformat->name, "avi") == 0; }

// Containers whose seek goes by an index of key pictures and whose packets carry presentation times.
// An AVI's index is at its end, which a cut-off file lacks: ReadSourceTimeline checks it is whole.
bool SeeksByIndex(const AVFormatContext& context) {
  const char* name = context.iformat ? context.iformat->name : "";
  // The library names these two demuxers by comma-separated lists ("mov,mp4,m4a,..."), so only the
  // start of the name is compared.
  return std::strncmp(name, "mov,", 4) == 0 || std::strncmp(name, "matroska", 8) == 0 || IsAvi(context);
}

// Spares the demuxer the work for other streams. The reading loops still compare stream_index
// rather than rely on this.
void DiscardAllBut(AVFormatContext& context, int keep) {
  for (unsigned i = 0; i < context.nb_streams; ++i)
    context.streams[i]->discard = int(i) == keep ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
}

// Seconds between key pictures up to which a chunk decodes from the one before it: further apart,
// chunks would decode much of the file again and again.
constexpr int64_t kMaxKeyDistanceSeconds = 20;

// Whether consecutive time stamps differ by one picture duration, give or take their rounding.
bool ConstantRate(const std::vector<TSourcePicture>& pictures) {
  if (pictures.size() < 3) return true;
  std::vector<int64_t> steps;
  steps.reserve(pictures.size() - 1);
  for (size_t i = 1; i < pictures.size(); ++i) steps.push_back(pictures[i].pts - pictures[i - 1].pts);
  std::vector<int64_t> sorted = steps;
  std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
  const int64_t median = sorted[sorted.size() / 2];
  // The median is not moved by a few odd steps. At 24 pictures/s in milliseconds the steps are 41
  // and 42, and the floor of 2 lets both pass; at a step of 3600 the slack is 72, so one missing
  // picture (7200) fails.
  const int64_t slack = std::max<int64_t>(2, median / 50);
  return std::all_of(steps.begin(), steps.end(), [&](int64_t s) { return std::llabs(s - median) <= slack; });
}

}  // namespace

// An empty timeline counts as too far apart, so the caller refuses it. A distance of exactly the
// limit is still accepted.
bool KeyDistanceAbove(const TSourceTimeline& timeline, int64_t seconds) {
  if (timeline.pictures.empty() || timeline.keys.empty()) return true;
  const AVRational second{1, 1};
  int64_t from = timeline.keys.front().pts;
  for (const TSourceKey& key : timeline.keys) {
    if (av_compare_ts(key.pts - from, timeline.timeBase, seconds, second) > 0) return true;
    // Keys stand in packet order, so a later one may have an earlier time; the maximum keeps the
    // start of the gap from moving back.
    from = std::max(from, key.pts);
  }
  // The stretch after the last key picture counts too, since a chunk starting there decodes from
  // that key.
  return av_compare_ts(timeline.pictures.back().pts - from, timeline.timeBase, seconds, second) > 0;
}

// A binary search: pictures must be sorted by time with no time twice, which TimelineFromPackets
// ensures. Gives -1 for a time that is not exactly a picture's.
int64_t TSourceTimeline::IndexOf(int64_t pts) const {
  const auto it = std::lower_bound(pictures.begin(), pictures.end(), pts,
                                   [](const TSourcePicture& p, int64_t t) { return p.pts < t; });
  return it != pictures.end() && it->pts == pts ? int64_t(it - pictures.begin()) : -1;
}

// The latest key from which decoding gives this picture and all later ones. Take packets with
// times 0 3 1 2 6 4 5 and keys at 0 and 6. Picture 4 needs packets from index 4 on, where key 6
// stands, but that key is shown after it, so the choice falls back to key 0. Picture 6 can start
// at key 6 itself.
const TSourceKey& TSourceTimeline::KeyBefore(int64_t picture) const {
  const int64_t need = firstDecodedFrom.at(size_t(picture));
  const int64_t pts = pictures[size_t(picture)].pts;
  auto it = std::upper_bound(keys.begin(), keys.end(), need,
                             [](int64_t n, const TSourceKey& k) { return n < k.decodeIndex; });
  while (it != keys.begin()) {
    --it;
    if (it->pts <= pts) return *it;
  }
  return keys.front();
}

// Packets must come in file order, as their position becomes decodeIndex. An empty result means
// success; otherwise it is the reason for refusal, and the timeline may be left partly filled.
std::string TimelineFromPackets(const std::vector<TSourcePacket>& packets, int reorderDepth, TSourceTimeline& timeline) {
  timeline.pictures.clear();
  timeline.keys.clear();
  timeline.firstDecodedFrom.clear();
  if (packets.empty()) return "it has no video packets";
  if (!(packets.front().flags & AV_PKT_FLAG_KEY)) return "its video does not start with a key picture";
  // A decoder with a delay of `depth` pictures puts out the earliest of those it holds once it
  // holds more: its output runs in the order of the times only when none comes too late for it.
  const size_t depth = size_t(std::max(0, reorderDepth));
  // A min-heap standing in for the decoder's reorder buffer. With depth 1, times 0 3 1 2 leave it
  // as 0 1 2; with depth 0, the 1 would follow the 3 and the file is refused. What is still held
  // at the end needs no check, as none of it is below the last time put out.
  std::priority_queue<int64_t, std::vector<int64_t>, std::greater<>> held;
  int64_t lastOut = INT64_MIN;
  for (size_t i = 0; i < packets.size(); ++i) {
    const TSourcePacket& p = packets[i];
    if (p.pts == AV_NOPTS_VALUE) return "a video packet has no time stamp";
    if (p.flags & (AV_PKT_FLAG_DISCARD | AV_PKT_FLAG_CORRUPT)) return "video packets are damaged or to be dropped";
    held.push(p.pts);
    if (held.size() > depth) {
      if (held.top() <= lastOut) return "its pictures are reordered deeper than the decoder's delay";
      lastOut = held.top();
      held.pop();
    }
    timeline.pictures.push_back({p.pts, p.duration, int64_t(i)});
    if (p.flags & AV_PKT_FLAG_KEY) timeline.keys.push_back({p.pts, p.dts, int64_t(i)});
  }
  std::sort(timeline.pictures.begin(), timeline.pictures.end(),
            [](const TSourcePicture& a, const TSourcePicture& b) { return a.pts < b.pts; });
  for (size_t i = 1; i < timeline.pictures.size(); ++i)
    if (timeline.pictures[i].pts == timeline.pictures[i - 1].pts) return "two video packets have the same time stamp";
  // Together with the key flag checked above, this makes the first key picture 0, so there is
  // always a key to fall back to.
  if (timeline.pictures.front().decodeIndex != 0) return "pictures are shown before its first key picture";
  if (!ConstantRate(timeline.pictures)) return "its frame rate varies";
  timeline.firstDecodedFrom.resize(timeline.pictures.size());
  int64_t lowest = INT64_MAX;
  // Runs backwards to keep the lowest decodeIndex of each picture and all after it: decode indexes
  // 0 2 3 1 in display order give 0 1 1 1. KeyBefore must not start after that packet, or a later
  // picture would be lost.
  for (size_t i = timeline.pictures.size(); i-- > 0;) {
    lowest = std::min(lowest, timeline.pictures[i].decodeIndex);
    timeline.firstDecodedFrom[i] = lowest;
  }
  return {};
}

// Returns null with the reason set when the file can't be decoded in chunks. It reads the whole
// file once, so the cheap checks come first.
std::shared_ptr<const TSourceTimeline> ReadSourceTimeline(const TAv_input_file& file, std::string& reason) {
  const AVFormatContext* context = file.Context();
  const int32_t video = file.MainVideoStream();
  if (!context || video < 0) {
    reason = "it has no video";
    return nullptr;
  }
  if (file.Cluster().Count() != 1) {
    reason = "it is made of several segment files";
    return nullptr;
  }
  if (!SeeksByIndex(*context) || !context->pb || !(context->pb->seekable & AVIO_SEEKABLE_NORMAL)) {
    reason = std::string("its container (") + (context->iformat ? context->iformat->name : "?") +
             ") does not seek by an index";
    return nullptr;
  }
  const AVCodecParameters& codec = *context->streams[video]->codecpar;
  if (!OnePicturePerPacket(codec.codec_id)) {
    reason = std::string("its video codec (") + avcodec_get_name(codec.codec_id) + ") is not one seeked in";
    return nullptr;
  }
  // A separate opening leaves the read position of the caller's file where it is.
  TAv_input_file second;
  second.AssignFiles(file.Cluster());
  if (!second.Open() || !second.Context() || int(second.Context()->nb_streams) <= video) {
    reason = "it could not be opened a second time";
    return nullptr;
  }
  DiscardAllBut(*second.Context(), video);
  // What the file's own index lists, before reading adds what it meets.
  const int64_t indexed = avformat_index_get_entries_count(second.Context()->streams[video]);
  std::vector<TSourcePacket> packets;
  TAvPacket packet;
  while (second.ReadPacket(packet.get())) {
    if (packet->stream_index == video)
      packets.push_back({packet->pts, packet->dts, packet->duration, packet->flags});
    packet.Unref();
  }
  if (IsAvi(*context) && indexed < int64_t(packets.size())) {
    reason = "its AVI index does not list every video picture";
    return nullptr;
  }
  auto timeline = std::make_shared<TSourceTimeline>();
  timeline->files = file.Cluster();
  timeline->stream = video;
  timeline->timeBase = context->streams[video]->time_base;
  reason = TimelineFromPackets(packets, codec.video_delay, *timeline);
  if (!reason.empty()) return nullptr;
  if (KeyDistanceAbove(*timeline, kMaxKeyDistanceSeconds)) {
    reason = "its key pictures lie more than " + std::to_string(kMaxKeyDistanceSeconds) + " s apart";
    return nullptr;
  }
  return timeline;
}

// A trial run through opening, decoder set-up and the first picture; an EOrvError from any of them
// becomes false, other exceptions pass through.
bool FirstPictureDecodes(const TAv_input_file& file, std::shared_ptr<const TSourceTimeline> timeline, int bugWorkaround) {
  try {
    TChunkSource source(file, std::move(timeline), bugWorkaround);
    return source.Picture(0) != nullptr;
  } catch (const EOrvError&) {
    return false;
  }
}

TChunkSource::TChunkSource(const TAv_input_file& file, std::shared_ptr<const TSourceTimeline> timeline, int bugWorkaround)
    : m_file(file), m_timeline(std::move(timeline)), m_bugWorkaround(bugWorkaround) {}

TChunkSource::~TChunkSource() = default;

void TChunkSource::Open() {
  m_input = std::make_unique<TAv_input_file>();
  m_input->AssignFiles(m_timeline->files);
  if (!m_input->Open() || !m_input->Context() || int(m_input->Context()->nb_streams) <= m_timeline->stream)
    throw EOrvError::Fmt("\"%s\" can't be opened again to decode a part of its video", m_file.FileName());
  DiscardAllBut(*m_input->Context(), m_timeline->stream);
}

void TChunkSource::StartAt(int64_t picture) {
  if (picture < 0 || picture >= int64_t(m_timeline->pictures.size()))
    throw EOrvError::Fmt("\"%s\" has no video picture %d", m_file.FileName(), picture);
  m_first = picture;
  m_fromFileStart = false;
  Restart(false);
}

// Puts the source back to a state with nothing decoded. From the file's start m_next counts from 0
// while m_first stays, so Picture decodes and passes over the pictures before the range.
void TChunkSource::Restart(bool fromFileStart) {
  const TSourceTimeline& t = *m_timeline;
  m_next = fromFileStart ? 0 : m_first;
  m_current = -1;
  m_frame.Unref();
  m_later = TAvFrame();
  m_haveLater = false;
  m_packet.Unref();
  m_havePacket = m_drained = false;
  const TSourceKey& key = fromFileStart ? t.keys.front() : t.KeyBefore(m_next);
  // A fresh opening is at the file's start; anywhere else the decoding starts at the key's packet.
  if (key.decodeIndex == 0 || !m_input) {
    Open();
  }
  if (key.decodeIndex != 0 && !SeekToKey(key)) Open();  // from the start, the pictures before dropped
  AVStream* stream = m_input->Context()->streams[t.stream];
  // A new decoder holds no pictures or references from the former position. Its settings must be
  // in place before it is opened.
  m_decoder = CreateAvDecoder(*stream->codecpar, stream->time_base);
  if (!m_decoder) throw EOrvError::Fmt("No decoder for the video of \"%s\"", m_file.FileName());
  m_decoder->Context()->thread_count = m_decoderThreads;
  m_decoder->Context()->workaround_bugs = m_bugWorkaround;
  if (m_decoder->Open() < 0) throw EOrvError::Fmt("The video decoder of \"%s\" can't be opened", m_file.FileName());
}

bool TChunkSource::SeekToKey(const TSourceKey& key) {
  const TSourceTimeline& t = *m_timeline;
  // An index may go by decoding or by presentation times; the earlier of the two makes a backward
  // seek land at or before the key in both cases.
  const int64_t target = key.dts != AV_NOPTS_VALUE ? std::min(key.dts, key.pts) : key.pts;
  if (av_seek_frame(m_input->Context(), t.stream, target, AVSEEK_FLAG_BACKWARD) < 0) return false;
  // Read on to the key's own packet; a seek that landed after it fails.
  while (m_input->ReadPacket(m_packet.get())) {
    if (m_packet->stream_index == t.stream && m_packet->pts != AV_NOPTS_VALUE) {
      const int64_t index = t.IndexOf(m_packet->pts);
      // An unknown time, or a packet that comes after the key in the file, means the key was
      // missed; the caller then opens the file anew and decodes from its start.
      if (index < 0 || t.pictures[size_t(index)].decodeIndex > key.decodeIndex) break;
      if (t.pictures[size_t(index)].decodeIndex == key.decodeIndex) return m_havePacket = true;  // sent first
    }
    m_packet.Unref();
  }
  m_packet.Unref();
  return false;
}

bool TChunkSource::ReadVideoPacket() {
  while (m_input->ReadPacket(m_packet.get())) {
    if (m_packet->stream_index == m_timeline->stream) return true;
    m_packet.Unref();
  }
  m_packet.Unref();
  return false;
}

// Asks for a picture first and feeds a packet only when the decoder wants more. False means the
// end of the stream or a decoding error; Picture treats both as a mismatch.
bool TChunkSource::DecodeNext(TAvFrame& frame) {
  for (;;) {
    const int got = m_decoder->ReceiveFrame(frame.get());
    if (got >= 0) return true;
    if (got != AVERROR(EAGAIN) || m_drained) return false;
    if (!m_havePacket) m_havePacket = ReadVideoPacket();
    if (!m_havePacket) {
      // The null packet makes the decoder give out the pictures it still holds; the flag stops the
      // loop once those are gone.
      m_drained = true;
      m_decoder->SendPacket(nullptr);
      continue;
    }
    const int sent = m_decoder->SendPacket(m_packet.get());
    if (sent == AVERROR(EAGAIN)) continue;  // taken after the next picture is received
    m_packet.Unref();
    m_havePacket = false;
  }
}

// True with beforeRange set means the frame is fine but must be dropped. That holds only until the
// first picture of the range is accepted; after that an early time is a mismatch.
bool TChunkSource::Matches(const AVFrame& frame, bool& beforeRange) {
  const TSourceTimeline& t = *m_timeline;
  beforeRange = false;
  const int64_t ts = frame.best_effort_timestamp;
  if (ts == AV_NOPTS_VALUE || m_next >= int64_t(t.pictures.size())) return false;
  if (!m_fromFileStart && m_current < 0 && ts < t.pictures[size_t(m_next)].pts) {
    beforeRange = true;  // a picture the key's decoding gives before the range
    return true;
  }
  const TSourcePicture& expected = t.pictures[size_t(m_next)];
  // A damaged picture after a seek may differ from the one a decoding from the start conceals.
  const bool damaged = (frame.flags & AV_FRAME_FLAG_CORRUPT) || frame.decode_error_flags != 0;
  return (!damaged || m_fromFileStart) && ts == expected.pts && frame.pkt_duration == expected.duration;
}

// Only in a run from the file's start, and only when a picture exists to repeat: the decoder left
// out the expected picture and gave a later one from the list.
bool TChunkSource::SkipsExpected(const AVFrame& frame) const {
  const TSourceTimeline& t = *m_timeline;
  const int64_t ts = frame.best_effort_timestamp;
  return m_fromFileStart && m_current >= 0 && ts != AV_NOPTS_VALUE && m_next < int64_t(t.pictures.size()) &&
         ts > t.pictures[size_t(m_next)].pts && t.IndexOf(ts) > m_next;
}

// Numbers may only rise or repeat. The frame belongs to this object and is replaced when a later
// picture is asked for.
AVFrame* TChunkSource::Picture(int64_t index) {
  if (!m_started) {
    StartAt(index);
    m_started = true;
  }
  if (index < m_first || index >= int64_t(m_timeline->pictures.size()) || (m_current >= 0 && index < m_current))
    throw EOrvError::Fmt("Video picture %d of \"%s\" asked out of order", index, m_file.FileName());
  while (m_current < index) {
    TAvFrame frame;
    bool before = false;
    const bool decoded = m_haveLater ? (frame = std::move(m_later), true) : DecodeNext(frame);
    m_haveLater = false;
    if (decoded && SkipsExpected(*frame.get())) {
      m_later = std::move(frame);
      m_haveLater = true;
      // The held frame is tested again on the next round. If picture 12 arrives while 10 is
      // expected, picture 9 stands in for 10 and 11, then 12 matches.
      m_current = m_next++;  // shown as the picture before it
      continue;
    }
    if (!decoded || !Matches(*frame.get(), before)) {
      // The start of the file is the last resort, so a second failure throws instead of looping.
      if (m_fromFileStart)
        throw EOrvError::Fmt("\"%s\" does not decode to video picture %d as its packets tell", m_file.FileName(), m_next);
      ++m_restarts;
      m_fromFileStart = true;
      Restart(true);
      continue;
    }
    if (before) continue;
    m_frame = std::move(frame);
    m_current = m_next++;
  }
  return m_frame.get();
}
