#pragma once
// A chunk's own decoding of its source range. The decoding stage then only demultiplexes the main
// video: it learns the pictures the file's decoder puts out from a first pass over the video
// packets (their time stamps, in output order), selects the pictures to show from those as it does
// from decoded ones, and each chunk's encoder decodes the pictures it was given from a second
// opening of the file, positioned at a key picture before them.
//
// A chunk must show exactly the pictures one decoding shows. That holds when the file's packets
// tell what its decoder puts out: a file of one segment that can seek by an index, every picture
// in a packet of its own with a time stamp, time stamps unique, reordered no deeper than the
// decoder's delay, at a constant rate. Each chunk's decoder checks that every picture it decodes
// in its range has the time stamp and duration expected there, and decodes from the file's start
// when one has not.

#include "Common/U_FileFog.h"
#include "conversion/U_AVCODEC_50.h"

extern "C" {
#include <libavutil/rational.h>
}

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TAv_input_file;

// One picture the decoder puts out, in output order.
struct TSourcePicture {
  int64_t pts = 0;           // the stream's time base
  int64_t duration = 0;      // its packet's, 0 when none
  int64_t decodeIndex = 0;   // its packet among the video packets in file order
};

// A key packet to start decoding at.
struct TSourceKey {
  int64_t pts = 0, dts = 0;  // dts: AV_NOPTS_VALUE when the packet has none
  int64_t decodeIndex = 0;
};

// The main video stream's packets read once, whole file: what its decoder puts out.
class TSourceTimeline {
public:
  TFileCluster files;  // the file's own copy, for the chunks' openings on other threads
  int32_t stream = -1;
  AVRational timeBase{1, 1};
  std::vector<TSourcePicture> pictures;  // output order: time stamps ascending
  std::vector<TSourceKey> keys;          // file order
  std::vector<int64_t> firstDecodedFrom; // per picture: the lowest decode index of it and the ones after

  // The picture with this time stamp; -1 when none.
  int64_t IndexOf(int64_t pts) const;
  // The last key from which decoding reaches `picture` and every one after it.
  const TSourceKey& KeyBefore(int64_t picture) const;
};

// One video packet of the file as the first pass reads it, for the trust rule.
struct TSourcePacket {
  int64_t pts = 0, dts = 0, duration = 0;
  int flags = 0;
};

// Why the packets cannot tell the pictures a decoder puts out (empty when they can), and the
// timeline built from them. `reorderDepth` is the decoder's delay in pictures.
std::string TimelineFromPackets(const std::vector<TSourcePacket>& packets, int reorderDepth, TSourceTimeline& timeline);

// Whether two key pictures of the timeline (or its last key and its end) lie more than `seconds` apart.
bool KeyDistanceAbove(const TSourceTimeline& timeline, int64_t seconds);

// Reads the main video's packets of `file` through a second opening. Null, with the reason, when a
// chunk cannot be trusted to find its pictures in it by seeking.
std::shared_ptr<const TSourceTimeline> ReadSourceTimeline(const TAv_input_file& file, std::string& reason);

// Whether the timeline's first picture decodes from the file's start as its packets tell. A file that
// fails it is decoded in one piece, which handles damaged and undecodable video.
bool FirstPictureDecodes(const TAv_input_file& file, std::shared_ptr<const TSourceTimeline> timeline, int bugWorkaround);

// A chunk encoder's decoder of one file: hands out the timeline's pictures in order.
class TChunkSource {
public:
  TChunkSource(const TAv_input_file& file, std::shared_ptr<const TSourceTimeline> timeline, int bugWorkaround);
  ~TChunkSource();
  TChunkSource(const TChunkSource&) = delete;
  TChunkSource& operator=(const TChunkSource&) = delete;

  const TSourceTimeline& Timeline() const { return *m_timeline; }
  // The next picture asked for starts the decoding anew, at a key picture before it.
  void Rewind() { m_started = false; }
  // Threads of the decoders opened from now on (the pictures are the same on any number).
  void SetDecoderThreads(int threads) { m_decoderThreads = threads; }
  // The decoded picture `index` (not before the last one asked for since Rewind); valid until the
  // next call.
  // Where decoding from the file's start gives no picture for one its packets tell (a packet the
  // decoder cannot read), the picture before it stands in, as it does when one decoding shows the
  // file. Throws when the file does not give that picture otherwise.
  AVFrame* Picture(int64_t index);
  // Decodings that had to start from the file's start after a seek gave other pictures.
  int32_t Restarts() const { return m_restarts; }

private:
  void Open();
  void StartAt(int64_t picture);
  void Restart(bool fromFileStart);
  bool SeekToKey(const TSourceKey& key);
  bool ReadVideoPacket();
  // The next picture in the range the decoder gives; false at the end of the file.
  bool DecodeNext(TAvFrame& frame);
  // True when `frame` is the next expected picture (or one before the range, dropped).
  bool Matches(const AVFrame& frame, bool& beforeRange);
  // Decoding from the file's start, `frame` is a later picture than the next expected one: the
  // decoder gave none for that one (its packet could not be read).
  bool SkipsExpected(const AVFrame& frame) const;

  const TAv_input_file& m_file;
  std::shared_ptr<const TSourceTimeline> m_timeline;
  int m_bugWorkaround;
  int m_decoderThreads = 1;
  std::unique_ptr<TAv_input_file> m_input;
  std::unique_ptr<TAvDecoder> m_decoder;
  TAvPacket m_packet;
  bool m_havePacket = false, m_drained = false;
  int64_t m_first = 0;     // the range's first picture
  int64_t m_next = 0;      // the picture the decoder gives next
  int64_t m_current = -1;  // the picture in m_frame
  TAvFrame m_frame;
  TAvFrame m_later;          // a decoded picture waiting for the expected ones before it
  bool m_haveLater = false;
  bool m_fromFileStart = false;
  bool m_started = false;
  int32_t m_restarts = 0;
};
