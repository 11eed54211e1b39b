#include "conversion/U_ChunkedVideo.h"

#include "Common/U_Exceptions.h"

extern "C" {
#include <libavutil/opt.h>
}

#include <algorithm>

// A title's video is cut into chunks of a fixed number of pictures counted from each source file's
// first picture: every chunk starts a group, and where the cuts lie depends on the title alone. A
// chunk's encoder starts afresh, so its first group is closed and marked closed. The multiplexer
// takes the chunks' packets in order, in the places a one-thread run writes them.

namespace {

// Source pictures a chunk's own decoding keeps at once (references, reordering, the scaler's copy).
constexpr int64_t kChunkDecoderPictures = 12;
// A chunk of a source with key pictures ends where the next one starts decoding near a key picture,
// at the latest after this many times its least length.
constexpr int64_t kLongestChunkFactor = 4;
// Such chunks are this many times as long at least: they hold no pictures when they decode their
// own, and fewer joins mean fewer pictures decoded and coded twice.
constexpr int64_t kKeyedChunkFactor = 2;
// Towards such a file's end a chunk takes at most this share of the pictures left, so that the last
// chunks are short and end close together rather than one long chunk keeping one processor busy.
constexpr int64_t kEndChunkShare = 8;
// Decoder threads of the chunks left when the encoders run out of chunks: as encoders fall idle the
// last chunks decode on the processors they leave.
constexpr int kLastChunksDecoderThreads = 2;
// Chunks in flight per encoder when they hold no pictures: encoded ones wait for the one before.
constexpr int kChunksInFlightPerEncoder = 3;

// Sets the closed flag of the group header in a key picture's packet.
void MarkGroupClosed(AVPacket* packet) {
  if (av_packet_make_writable(packet) < 0) throw std::bad_alloc();
  uint8_t* data = packet->data;
  for (int i = 0; i + 7 < packet->size; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && data[i + 3] == 0xB8) {
      data[i + 7] |= 0x40;  // after the 25 bits of the time code
      return;
    }
  }
}

// A chunk's encoder counts its pictures from its first, the warm-up's: its rate control aims at the
// bits of the pictures it was given since, as a title's one encoder does from the title's start.
// The warm-up's packets are dropped, their sizes kept.
void ReceivePackets(AVCodecContext* encoder, TVideoChunk& chunk, TVideoWork& work) {
  for (;;) {
    TAvPacket packet;
    if (avcodec_receive_packet(encoder, packet.get()) < 0) break;
    const int64_t gapAt = chunk.warmUpPictures + chunk.timeGap;
    for (int64_t* time : {&packet->pts, &packet->dts})
      if (*time != AV_NOPTS_VALUE) *time += chunk.encoderFirst - (*time >= gapAt ? chunk.timeGap : 0);
    if (packet->pts < chunk.firstPicture) {
      chunk.warmUpBits.push_back(int64_t(packet->size) * 8);
      continue;
    }
    if (chunk.warmUpPictures > 0 && packet->pts == chunk.firstPicture) MarkGroupClosed(packet.get());
    work.packets.push_back(std::move(packet));
  }
}

}  // namespace

void TChunkedVideo::StartTitleset() {
  m_chunk.reset();
  m_lastChunk.reset();
  m_recentPictures.clear();
  m_recentCount = 0;
  m_heldItems.clear();
  m_chunkCount = 0;
  m_segmentStart = -1;
  m_lastChunkEnd = 0;
  m_vbv = std::make_unique<TVbvModel>(m_host.Settings().rcBufferSize, m_host.Settings().maxRate);
  m_vbvChunk = -1;
}

void TChunkedVideo::EndTitleset() {
  m_chunkEncoder = TAvCodecContext();
  m_lastChunk.reset();
  m_recentPictures.clear();
  m_recentCount = 0;
}

std::shared_ptr<TVideoWork> TChunkedVideo::PieceOf(const TVideoWork& work, int64_t firstPicture, int copies) {
  auto piece = std::make_shared<TVideoWork>();
  if (work.picture->data[0] && av_frame_ref(piece->picture.get(), work.picture.get()) < 0) throw std::bad_alloc();
  piece->sourcePicture = work.sourcePicture;
  piece->output = work.output;
  piece->input = work.input;
  piece->copies = copies;
  piece->firstPicture = firstPicture;
  piece->interlaced = work.interlaced;
  piece->topFieldFirst = work.topFieldFirst;
  piece->bytesRead = work.bytesRead;
  piece->bytesShare = firstPicture == work.firstPicture ? work.bytesShare : 0;  // counted once
  piece->nextFrame = firstPicture + copies;
  piece->preview = work.preview;
  return piece;
}

void TChunkedVideo::SubmitChunked(std::shared_ptr<TVideoWork> work) {
  if (work->flush) {
    if (m_chunk) {
      EndChunk(std::move(work));
      return;
    }
    work->skipped = true;  // no picture since the last file's end
    TStageItem item;
    item.video = std::move(work);
    if (m_host.MuxQueue())
      m_host.MuxQueue()->Push(std::move(item));
    else
      m_host.Emit(item);
    return;
  }
  const int64_t group = std::max<int64_t>(1, m_host.Settings().gopSize);
  int64_t first = work->firstPicture;
  int left = work->copies;
  while (left > 0) {
    if (m_chunk) {
      const int64_t length = first - m_chunk->firstPicture;
      if (length >= m_chunk->least && length % group == 0 && ChunkMayEndAt(first, length, *work)) EndChunk(nullptr);
    }
    if (!m_chunk && !BeginChunk(*work->output, first, LeastChunkLength(*work))) return;
    const int64_t least = m_chunk->least;
    const int64_t length = first - m_chunk->firstPicture;
    const int64_t nextEnd = length < least ? m_chunk->firstPicture + least : first + group - length % group;
    const int n = static_cast<int>(std::min<int64_t>(left, nextEnd - first));
    std::shared_ptr<TVideoWork> piece = n == work->copies ? work : PieceOf(*work, first, n);
    RememberPictures(*piece);
    HandToChunk(std::move(piece));
    first += n;
    left -= n;
  }
}

int64_t TChunkedVideo::LeastChunkLength(const TVideoWork& work) const {
  const int64_t least = m_host.PicturesPerChunk(), group = std::max<int64_t>(1, m_host.Settings().gopSize);
  const TAVOutputStream& out = *work.output;
  if (!out.Timeline || work.sourcePicture < 0) return least;
  // Counted in source pictures: where the cuts lie still depends on the file alone.
  const int64_t left = int64_t(out.Timeline->pictures.size()) - work.sourcePicture;
  const int64_t share = left / kEndChunkShare / group * group;
  const int64_t shortest = std::max(group, least / 2 / group * group);
  return std::clamp(share, shortest, std::max(shortest, kKeyedChunkFactor * least));
}

bool TChunkedVideo::ChunkMayEndAt(int64_t picture, int64_t length, const TVideoWork& work) const {
  const TAVOutputStream& out = *work.output;
  if (!out.Timeline || length >= kLongestChunkFactor * m_chunk->least) return true;
  // The source picture the next chunk decodes first: its warm-up's, else its own.
  const int64_t warmUp = m_host.WarmUpPictures();
  int64_t needed = work.sourcePicture;
  if (warmUp > 0 && m_recentCount >= warmUp && picture - warmUp >= m_segmentStart)
    for (const std::shared_ptr<TVideoWork>& piece : m_recentPictures)
      if (piece->firstPicture <= picture - warmUp && picture - warmUp < piece->firstPicture + piece->copies)
        needed = piece->sourcePicture;
  if (needed < 0) return false;
  // A cut there costs the next chunk's decoder less than a group of pictures before it.
  const TSourceTimeline& timeline = *out.Timeline;
  const int64_t lead = timeline.pictures[size_t(needed)].pts - timeline.KeyBefore(needed).pts;
  return av_compare_ts(lead, timeline.timeBase, m_host.Settings().gopSize, out.EncoderTimeBase) < 0;
}

bool TChunkedVideo::BeginChunk(TAVOutputStream& output, int64_t firstPicture, int64_t least) {
  if (m_segmentStart < 0) m_segmentStart = firstPicture;
  auto chunk = std::make_shared<TVideoChunk>();
  chunk->index = m_chunkCount++;
  chunk->firstPicture = firstPicture;
  chunk->least = least;
  chunk->segmentStart = m_segmentStart;
  chunk->output = &output;
  chunk->assumedStart = AssumedChunkStart(m_host.Settings().rcBufferSize, chunk->index == 0, m_host.LaterChunkStartLevel());
  chunk->actualStart = chunk->assumedStart;
  chunk->previous = m_lastChunk;
  if (output.ChunksDecode) chunk->timeline = output.Timeline;
  if (m_lastChunk) chunk->warmUp = WarmUpBefore(firstPicture);
  m_host.CountVideoChunk();
  if (m_host.MuxQueue()) {
    if (!m_board->Admit(chunk)) return false;
    m_toChunkEncoders->Push(chunk);
  } else if (chunk->warmUp.empty()) {
    // One thread: the chunk before is written already, so the check of the join is made first and
    // the chunk encoded once, from what a pipelined run encodes it from again.
    if (chunk->previous && m_lastChunkEnd < chunk->assumedStart) {
      m_host.CountReencodedChunk();
      chunk->actualStart = EncoderStartLevel(m_lastChunkEnd);
    }
    chunk->previous.reset();
    m_chunkEncoder = StartChunkEncoder(*chunk, chunk->actualStart, false);
  } else {
    // The level assumed is known once the warm-up is coded (HandToWarmingChunk).
    m_chunkEncoder = StartChunkEncoder(*chunk, chunk->actualStart, true);
  }
  m_chunk = std::move(chunk);
  return true;
}

void TChunkedVideo::HandToChunk(std::shared_ptr<TVideoWork> work) {
  work->chunk = m_chunk;
  if (!m_host.MuxQueue()) {
    if (m_chunk->previous) {  // kept until a warmed-up chunk's start level is checked
      HandToWarmingChunk(std::move(work));
      return;
    }
    EncodeWithChunkEncoder(m_chunkEncoder.get(), *m_chunk, *work);
    if (!work->preview) work->picture.Unref();
    m_host.EmitVideo(*work);
    return;
  }
  TStageItem item;
  item.video = work;
  if (m_host.MuxQueue()->Push(std::move(item))) m_chunk->input.Push(std::move(work));
}

void TChunkedVideo::EndChunk(std::shared_ptr<TVideoWork> flush) {
  if (!flush) {
    flush = std::make_shared<TVideoWork>();
    flush->output = m_chunk->output;
    flush->input = m_chunk->output->InputStream;
    flush->flush = true;
    flush->endsFile = false;
  }
  if (flush->endsFile) {
    m_segmentStart = -1;
    m_recentPictures.clear();
    m_recentCount = 0;
  }
  HandToChunk(std::move(flush));
  if (m_host.MuxQueue())
    m_chunk->input.Close();
  else
    m_chunkEncoder = TAvCodecContext();
  m_lastChunk = std::move(m_chunk);
}

void TChunkedVideo::RememberPictures(const TVideoWork& piece) {
  const int64_t keep = m_host.WarmUpPictures();
  if (keep <= 0) return;
  m_recentPictures.push_back(PieceOf(piece, piece.firstPicture, piece.copies));
  m_recentCount += piece.copies;
  while (m_recentCount - m_recentPictures.front()->copies >= keep) {
    m_recentCount -= m_recentPictures.front()->copies;
    m_recentPictures.pop_front();
  }
}

std::vector<std::shared_ptr<TVideoWork>> TChunkedVideo::WarmUpBefore(int64_t firstPicture) {
  const int64_t count = m_host.WarmUpPictures();
  std::vector<std::shared_ptr<TVideoWork>> warmUp;
  if (count <= 0 || m_recentCount < count || m_recentPictures.empty()) return warmUp;
  const TVideoWork& last = *m_recentPictures.back();
  if (last.firstPicture + last.copies != firstPicture || firstPicture - count < m_segmentStart) return warmUp;
  for (const std::shared_ptr<TVideoWork>& piece : m_recentPictures) {
    const int64_t from = std::max(piece->firstPicture, firstPicture - count);
    const int copies = static_cast<int>(piece->firstPicture + piece->copies - from);
    if (copies > 0) warmUp.push_back(PieceOf(*piece, from, copies));
  }
  for (const std::shared_ptr<TVideoWork>& piece : warmUp) piece->preview = false;
  return warmUp;
}

TAvCodecContext TChunkedVideo::StartChunkEncoder(TVideoChunk& chunk, int64_t startLevel, bool warmUp) {
  const TAVOutputStream& out = *chunk.output;
  chunk.warmUpPictures = 0;
  if (warmUp)
    for (const std::shared_ptr<TVideoWork>& piece : chunk.warmUp) chunk.warmUpPictures += piece->copies;
  chunk.encoderFirst = chunk.firstPicture - chunk.warmUpPictures;
  chunk.warmUpBits.clear();
  chunk.timeGap = 0;
  if (chunk.source) chunk.source->Rewind();  // a new encoder decodes its pictures again
  TAvCodecContext encoder(out.Encoder->codec);
  TAvEncoderSettings settings = m_host.Settings();
  settings.encoderSliceThreads = kChunkSliceThreads;
  ConfigureMpeg2Encoder(encoder.get(), settings);
  encoder->time_base = out.Encoder->time_base;
  encoder->framerate = out.Encoder->framerate;
  encoder->bit_rate = out.Encoder->bit_rate;
  encoder->bit_rate_tolerance = ChunkBitRateTolerance(encoder->bit_rate, chunk.least, encoder->time_base);
  encoder->rc_initial_buffer_occupancy = static_cast<int>(std::min<int64_t>(startLevel, INT32_MAX));
  // The groups' time codes run on from the file's first picture, as one encoder writes them.
  av_opt_set_int(encoder->priv_data, "timecode_frame_start", chunk.encoderFirst - chunk.segmentStart, 0);
  if (avcodec_open2(encoder.get(), encoder->codec, nullptr) < 0)
    throw EOrvError::Fmt("The video encoder of chunk %d can't be opened", chunk.index);
  if (chunk.warmUpPictures > 0)
    for (const std::shared_ptr<TVideoWork>& piece : chunk.warmUp) EncodeWithChunkEncoder(encoder.get(), chunk, *piece);
  else
    chunk.assumedStart = startLevel;
  chunk.warmUp.clear();  // the encoder keeps what it still needs
  return encoder;
}

// The pictures' worth of bits the warm-up coded so far spent over the encoder's bit rate. The rate
// control aims at the bits its clock (the pictures' times) allows since its first picture, so a
// chunk would otherwise pay back what its warm-up overspent.
int64_t WarmUpOverspend(const AVCodecContext* encoder, const TVideoChunk& chunk) {
  const double perPicture = double(encoder->bit_rate) * av_q2d(encoder->time_base);
  double spent = 0;
  for (const int64_t bits : chunk.warmUpBits) spent += double(bits);
  const double over = spent - perPicture * double(chunk.warmUpPictures);
  return perPicture > 0 && over > 0 ? static_cast<int64_t>(over / perPicture) : 0;
}

void TChunkedVideo::DecodeChunkPicture(TVideoChunk& chunk, TVideoWork& work) {
  AVFrame* decoded = chunk.source->Picture(work.sourcePicture);
  AVFrame* encoded = nullptr;
  if (!m_host.PreparePicture(*chunk.scratch, decoded, encoded))
    throw EOrvError::Fmt("Video chunk %d: a picture can't be made ready for the encoder", chunk.index);
  work.picture.Unref();
  if (av_frame_ref(work.picture.get(), encoded) < 0) throw std::bad_alloc();
  work.interlaced = decoded->interlaced_frame;
  work.topFieldFirst = decoded->top_field_first;
}

void TChunkedVideo::EncodeWithChunkEncoder(AVCodecContext* encoder, TVideoChunk& chunk, TVideoWork& work) {
  const bool warming = chunk.warmUpPictures > 0 && !chunk.WarmUpCoded();
  const bool decodes = chunk.source && !work.flush && work.sourcePicture >= 0;
  if (decodes) DecodeChunkPicture(chunk, work);
  if (work.flush) {
    if (avcodec_send_frame(encoder, nullptr) >= 0) ReceivePackets(encoder, chunk, work);
  } else {
    AVFrame* frame = work.picture.get();
    for (int k = 0; k < work.copies; ++k) {
      ++work.sent;
      const int64_t picture = work.firstPicture + k;
      if (chunk.warmUpPictures > 0 && picture == chunk.firstPicture) chunk.timeGap = WarmUpOverspend(encoder, chunk);
      frame->pts = picture - chunk.encoderFirst + (picture >= chunk.firstPicture ? chunk.timeGap : 0);
      frame->interlaced_frame = work.interlaced;
      frame->top_field_first = work.topFieldFirst;
      frame->quality = 0;
      // After a warm-up the chunk starts a group of its own: no picture of it refers to one before.
      frame->pict_type = AV_PICTURE_TYPE_NONE;
      if (chunk.warmUpPictures > 0 && picture == chunk.firstPicture - 1) frame->pict_type = AV_PICTURE_TYPE_P;
      if (chunk.warmUpPictures > 0 && picture == chunk.firstPicture) frame->pict_type = AV_PICTURE_TYPE_I;
      if (avcodec_send_frame(encoder, frame) >= 0) ReceivePackets(encoder, chunk, work);
    }
  }
  // Decoded again when encoded again. The preview shows one picture of a chunk as the chunk is
  // written (its pictures reach the multiplexer at once): the middle of its first group, past the
  // encoder's delay, which leaves a chunk's first pictures without packets.
  const int64_t shown = chunk.firstPicture + m_host.Settings().gopSize / 2;
  const bool keptForPreview = work.preview && work.firstPicture <= shown && shown < work.firstPicture + work.copies;
  if (decodes && !keptForPreview) work.picture.Unref();
  if (warming && chunk.WarmUpCoded()) {
    // What the encoder believes at the chunk's first picture: its told level run on over the warm-up.
    chunk.assumedStart = EncoderLevelAfter(encoder->rc_initial_buffer_occupancy, chunk.warmUpBits,
                                           m_host.Settings().rcBufferSize, encoder->rc_min_rate, encoder->rc_max_rate,
                                           encoder->time_base);
  }
}

bool TChunkedVideo::PlaysFrom(const TVideoChunk& chunk, int64_t level,
                            const std::vector<std::shared_ptr<TVideoWork>>& works) const {
  if (chunk.warmUpPictures == 0) return false;  // a cold encoder's own model is the rule
  // Each picture lasts at least two fields: fewer bits arrive than on the disc, never more.
  const TAVOutputStream& out = *chunk.output;
  const AVRational fields = out.Pulldown ? AVRational{1001, 60000} : AVRational{out.EncoderTimeBase.num, out.EncoderTimeBase.den * 2};
  const int64_t ticks = av_rescale_q_rnd(2, fields, AVRational{1, 90000}, AV_ROUND_DOWN);
  TVbvModel model(m_host.Settings().rcBufferSize, m_host.Settings().maxRate);
  model.Start(level);
  for (const std::shared_ptr<TVideoWork>& w : works)
    for (const TAvPacket& packet : w->packets)
      if (!model.AddPicture(int64_t(packet->size) * 8, ticks)) return false;
  return true;
}

bool TChunkedVideo::EncodeAgainIfShort(TVideoChunk& chunk, int64_t end, TAvCodecContext& encoder,
                                     const std::vector<std::shared_ptr<TVideoWork>>& works, bool pausable) {
  if (end >= chunk.assumedStart || PlaysFrom(chunk, end, works)) return false;
  m_host.CountReencodedChunk();
  m_host.LogF(TSeverity::EVT_INFO, "Video chunk %d encoded again from a buffer level of %d bits (%d assumed)", chunk.index,
       end, chunk.assumedStart);
  // Cold: the encoder then assumes exactly the level measured. (Warming up again from a lower level
  // seldom helps: the warm-up's rate control steers its level back to where the content takes it.)
  chunk.actualStart = EncoderStartLevel(end);
  encoder = StartChunkEncoder(chunk, chunk.actualStart, false);
  for (const std::shared_ptr<TVideoWork>& w : works) {
    if (pausable) m_host.HoldWhilePaused();
    w->packets.clear();
    w->sent = 0;
    EncodeWithChunkEncoder(encoder.get(), chunk, *w);
  }
  return true;
}

void TChunkedVideo::HandToWarmingChunk(std::shared_ptr<TVideoWork> work) {
  TVideoChunk& chunk = *m_chunk;
  EncodeWithChunkEncoder(m_chunkEncoder.get(), chunk, *work);
  chunk.works.push_back(work);
  TStageItem item;
  item.video = std::move(work);
  m_heldItems.push_back(std::move(item));
  if (!chunk.works.back()->flush) return;
  EncodeAgainIfShort(chunk, m_lastChunkEnd, m_chunkEncoder, chunk.works, false);
  chunk.previous.reset();
  chunk.works.clear();
  std::vector<TStageItem> held;
  held.swap(m_heldItems);
  for (TStageItem& h : held) {
    if (h.video && !h.video->preview) h.video->picture.Unref();
    m_host.Emit(h);
  }
}

void TChunkedVideo::EncodeChunk(TVideoChunk& chunk, bool pausable) {
  TAvCodecContext encoder = StartChunkEncoder(chunk, chunk.actualStart, !chunk.warmUp.empty());
  std::shared_ptr<TVideoWork> work;
  while (chunk.input.Pop(work)) {
    if (pausable) m_host.HoldWhilePaused();
    EncodeWithChunkEncoder(encoder.get(), chunk, *work);
    m_host.ChunkPictureEncoded(*work);
    chunk.works.push_back(std::move(work));
  }
  // A chunk that decodes its own pictures holds none: its join is checked when the multiplexer
  // comes to it, and its encoder is free for the next chunk meanwhile.
  if (chunk.previous && !chunk.timeline) {
    int64_t end = 0;
    if (!m_board->WaitEndLevel(*chunk.previous, end)) return;
    chunk.previous.reset();
    EncodeAgainIfShort(chunk, end, encoder, chunk.works, pausable);
  }
  for (const std::shared_ptr<TVideoWork>& w : chunk.works)
    if (!w->preview) w->picture.Unref();
  if (!chunk.previous) chunk.works.clear();
  m_board->SetFinal(chunk);
}

void TChunkedVideo::WritingChunk(const TVideoChunk& chunk) {
  if (chunk.index == m_vbvChunk) return;
  // The model runs on over the whole title: at each join it holds the buffer's level as the
  // chunks before left it.
  if (m_vbvChunk < 0) m_vbv->Start(chunk.actualStart);
  m_vbvChunk = chunk.index;
  m_vbvUnderflowsBefore = m_vbv->Underflows();
}

void TChunkedVideo::PictureWritten(int64_t bits, int64_t duration) {
  if (m_vbvChunk >= 0) m_vbv->AddPicture(bits, duration);
}

void TChunkedVideo::ChunkWritten(TVideoChunk& chunk) {
  if (m_vbv->Underflows() > m_vbvUnderflowsBefore)
    m_host.LogF(TSeverity::EVT_WARNING, "Video chunk %d underflows the decoder's buffer at %d of its pictures",
         chunk.index, m_vbv->Underflows() - m_vbvUnderflowsBefore);
  m_lastChunkEnd = m_vbv->Level();
  if (m_board) {
    m_board->SetEndLevel(chunk, m_lastChunkEnd);
    m_board->Retire();
  }
}

bool TChunkedVideo::AssignTimelines() {
  bool all = true;
  for (int32_t i = 0; i < m_host.OutputStreams().Count(); ++i) {
    TAVOutputStream& out = *m_host.OutputStreams()[i];
    const TAV_Input_Stream& in = *out.InputStream;
    if (out.Type != AVMEDIA_TYPE_VIDEO || !out.HasEncoder || !out.EncodingNeeded || out.Discarded) continue;
    std::string reason;
    if (in.Stream->index == in.File->MainVideoStream()) out.Timeline = ReadSourceTimeline(*in.File, reason);
    else reason = "it is not the file's main video";
    if (out.Timeline && !FirstPictureDecodes(*in.File, out.Timeline, m_host.Settings().bugWorkaround)) {
      out.Timeline.reset();
      reason = "its first video picture does not decode";
    }
    if (!out.Timeline) {
      all = false;
      m_host.LogF(TSeverity::EVT_INFO, "\"%s\": its video is decoded in one piece for the chunks, since %s",
           in.File->FileName(), reason);
    }
  }
  return all;
}

int64_t TChunkedVideo::SourcePictureBytes() const {
  int64_t largest = int64_t(m_host.Settings().width) * m_host.Settings().height;
  for (int32_t i = 0; i < m_host.OutputStreams().Count(); ++i) {
    const TAVOutputStream& out = *m_host.OutputStreams()[i];
    if (out.Type != AVMEDIA_TYPE_VIDEO || !out.InputStream->Stream) continue;
    const AVCodecParameters& codec = *out.InputStream->Stream->codecpar;
    largest = std::max(largest, int64_t(codec.width) * codec.height);
  }
  return largest * 3 / 2;
}

int32_t TChunkedVideo::TChunkDecoding::Attach(TVideoChunk& chunk, int bugWorkaround) {
  if (!chunk.timeline) return 0;
  const TAVOutputStream& out = *chunk.output;
  if (!source || &source->Timeline() != chunk.timeline.get())
    source = std::make_unique<TChunkSource>(*out.InputStream->File, chunk.timeline, bugWorkaround);
  if (!scratch || scratch->InputStream != out.InputStream) {
    scratch = std::make_unique<TAVOutputStream>(nullptr, out.Index, out.InputStream);
    scratch->Turn = out.Turn;
    scratch->ScalerThreads = 1;  // the chunks keep the processors busy
    scratch->PadTop = out.PadTop, scratch->PadBottom = out.PadBottom;
    scratch->PadLeft = out.PadLeft, scratch->PadRight = out.PadRight;
  }
  chunk.source = source.get();
  chunk.scratch = scratch.get();
  return source->Restarts();
}

void TChunkedVideo::CheckJoinWhenWritten(TVideoChunk& chunk, TChunkDecoding& decoding, bool pausable) {
  // The chunk before is written: its end level is the multiplexer's own.
  chunk.previous.reset();
  decoding.Attach(chunk, m_host.Settings().bugWorkaround);
  TAvCodecContext encoder;
  EncodeAgainIfShort(chunk, m_lastChunkEnd, encoder, chunk.works, pausable);
  chunk.works.clear();
}

void TChunkedVideo::RunChunkedStages() {
  const int64_t pictureBytes = int64_t(m_host.Settings().width) * m_host.Settings().height * 3 / 2;
  const int processors = MachineThreadCount(m_host.Settings().decoderThreads);
  // On one processor the decoding stage decodes: a chunk's own decoding would add its warm-up's.
  // Chunks decoding their own pictures keep a decoder's worth of them; the others hold all of
  // theirs (a warm-up's pictures are the chunk before's, dropped once its encoder has them).
  bool ownDecoding = processors > 1;
  for (int32_t i = 0; i < m_host.OutputStreams().Count(); ++i) {
    TAVOutputStream& out = *m_host.OutputStreams()[i];
    if (out.Type != AVMEDIA_TYPE_VIDEO || !out.HasEncoder || !out.EncodingNeeded || out.Discarded) continue;
    out.ChunksDecode = processors > 1 && out.Timeline;
    ownDecoding = ownDecoding && out.ChunksDecode;
    if (!out.ChunksDecode) continue;
    out.TimelineRead.assign(out.Timeline->pictures.size(), false);
    out.NextTimelinePicture = 0;
    m_host.LogF(TSeverity::EVT_INFO, "\"%s\": each video chunk decodes its own pictures", out.InputStream->File->FileName());
  }
  bool keyCuts = false;  // chunks may run longer, to start near a key picture
  for (int32_t i = 0; i < m_host.OutputStreams().Count(); ++i) keyCuts = keyCuts || m_host.OutputStreams()[i]->Timeline;
  const int64_t longest = keyCuts ? kLongestChunkFactor * kKeyedChunkFactor * m_host.PicturesPerChunk() : m_host.PicturesPerChunk();
  const int atOnce = ownDecoding ? ChunksAtOnce(processors, SourcePictureBytes() * kChunkDecoderPictures, 1, ChunkMemoryBudget())
                                 : ChunksAtOnce(processors, pictureBytes, longest, ChunkMemoryBudget());
  m_host.LogF(TSeverity::EVT_INFO, "Video encoded in chunks of about %d pictures, %d at once",
              keyCuts ? kKeyedChunkFactor * m_host.PicturesPerChunk() : m_host.PicturesPerChunk(), atOnce);
  TBoundedQueue<TStageItem> toMux(SIZE_MAX);  // bounded by the chunks in flight
  TBoundedQueue<std::shared_ptr<TVideoChunk>> toChunkEncoders(SIZE_MAX);
  // Chunks decoding their own pictures wait to be written without their pictures: more may be in
  // flight than are encoded at once, so that a long one does not hold the encoders up.
  TChunkBoard board(ownDecoding ? atOnce * kChunksInFlightPerEncoder : atOnce);
  TChunkDecoding joinDecoding;
  m_host.SetStagesFailed(false);
  TStageThreads stages([&] {
    m_host.SetStagesFailed(true);
    toMux.Cancel();
    toChunkEncoders.Cancel();
    board.Cancel();
  });
  struct TDetach {
    TChunkedVideo* self;
    ~TDetach() { self->m_host.SetMuxQueue(nullptr), self->m_board = nullptr, self->m_toChunkEncoders = nullptr; }
  } detach{this};
  m_host.SetMuxQueue(&toMux);
  m_board = &board;
  m_toChunkEncoders = &toChunkEncoders;
  const bool pausable = m_host.OnWorker();
  stages.Run([&, pausable] {
    m_host.StageStarted(pausable);
    struct TEnd {
      TChunkedVideo* self;
      TBoundedQueue<TStageItem>& toMux;
      TBoundedQueue<std::shared_ptr<TVideoChunk>>& toChunkEncoders;
      ~TEnd() {
        toChunkEncoders.Close();
        toMux.Close();
        self->m_host.StageEnded();
      }
    } end{this, toMux, toChunkEncoders};
    m_host.RunPacketLoop(pausable);
    if (!m_chunk) return;
    if (m_host.AbortRequested() || m_host.StagesFailed())
      board.Cancel();  // the open chunk is never finished
    else
      EndChunk(nullptr);
  });
  for (int k = 0; k < atOnce; ++k) {
    stages.Run([&, pausable] {
      m_host.StageStarted(pausable);
      struct TEnd {
        TChunkedVideo* self;
        ~TEnd() { self->m_host.StageEnded(); }
      } end{this};
      std::shared_ptr<TVideoChunk> chunk;
      TChunkDecoding decoding;
      while (toChunkEncoders.Pop(chunk)) {
        if (m_host.AbortRequested() || m_host.StagesFailed()) {  // cancelled: what waits is dropped, not encoded
          board.Cancel();
          continue;
        }
        const int32_t restarts = decoding.Attach(*chunk, m_host.Settings().bugWorkaround);
        if (decoding.source)
          decoding.source->SetDecoderThreads(toChunkEncoders.ClosedWithFewerThan(size_t(atOnce)) ? kLastChunksDecoderThreads : 1);
        EncodeChunk(*chunk, pausable);
        if (decoding.source && decoding.source->Restarts() > restarts)
          m_host.LogF(TSeverity::EVT_INFO, "Video chunk %d decoded from its file's start: the seek gave other pictures",
               chunk->index);
        chunk.reset();
      }
    });
  }
  try {
    TStageItem item;
    int64_t finalChunk = -1;
    while (toMux.Pop(item)) {
      const std::shared_ptr<TVideoChunk> chunk = item.video ? item.video->chunk : nullptr;
      if (chunk && chunk->index != finalChunk) {
        if (!board.WaitFinal(*chunk)) break;
        if (chunk->previous) CheckJoinWhenWritten(*chunk, joinDecoding, pausable);
        finalChunk = chunk->index;
      }
      m_host.Emit(item);
      item = TStageItem{};
    }
  } catch (...) {
    stages.Fail(std::current_exception());
  }
  stages.Join();
  m_chunk.reset();
}
