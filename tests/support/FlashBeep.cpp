#include "FlashBeep.h"

#include "TestSupport.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/parseutils.h>
#include <libavutil/rational.h>
}

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <map>
#include <memory>
#include <sstream>

namespace testsupport {

namespace {

constexpr int kFlashLuma = 128;          // mean luma of a white picture (black is 16)
constexpr float kBeepLevel = 0.1f;       // a beep is 0.5 full scale
constexpr double kQuietBeforeBeep = 0.3; // seconds without sound before a beep's first sample

std::string Number(double value) {
  std::ostringstream text;
  text << std::setprecision(12) << value;
  return text.str();
}

AVRational ParseRate(const std::string& rate) {
  AVRational q{0, 1};
  if (av_parse_ratio(&q, rate.c_str(), 1000000, 0, nullptr) < 0 || q.num <= 0 || q.den <= 0) return AVRational{25, 1};
  return q;
}

// The picture of a stream starting at `start` that is shown at `mark`.
int64_t PictureAt(double mark, double start, AVRational rate) {
  return static_cast<int64_t>(std::llround((mark - start) * av_q2d(rate)));
}

std::string FlashExpression(const TFlashBeepSource& source, AVRational rate) {
  std::string expression;
  for (double mark : source.Marks()) {
    const int64_t first = PictureAt(mark, source.videoStart, rate);
    expression += (expression.empty() ? "" : "+") + std::string("between(n,") + std::to_string(first) + "," +
                  std::to_string(first + source.flashPictures - 1) + ")";
  }
  return expression.empty() ? "0" : expression;
}

std::string BeepExpression(const TFlashBeepSource& source) {
  std::string expression;
  for (double mark : source.Marks()) {
    const double t = mark - source.audioStart;
    expression += (expression.empty() ? "" : "+") + std::string("between(t,") + Number(t) + "," +
                  Number(t + source.beepSeconds) + ")";
  }
  return "if(" + (expression.empty() ? std::string("0") : expression) + ",0.5*sin(2*PI*1000*t),0)";
}

struct TFormatCloser {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct TCodecCloser {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct TFrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct TPacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using TFormat = std::unique_ptr<AVFormatContext, TFormatCloser>;
using TCodec = std::unique_ptr<AVCodecContext, TCodecCloser>;
using TFrame = std::unique_ptr<AVFrame, TFrameFree>;
using TPacket = std::unique_ptr<AVPacket, TPacketFree>;

TCodec OpenDecoder(const AVStream* stream) {
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (!codec) return {};
  TCodec context(avcodec_alloc_context3(codec));
  if (!context || avcodec_parameters_to_context(context.get(), stream->codecpar) < 0) return {};
  context->pkt_timebase = stream->time_base;
  if (avcodec_open2(context.get(), codec, nullptr) < 0) return {};
  return context;
}

// Channel 0's sample i as a float, for the sample formats the decoders here deliver.
float Sample(const AVFrame& frame, int i) {
  const auto format = static_cast<AVSampleFormat>(frame.format);
  const int stride = av_sample_fmt_is_planar(format) ? 1 : frame.ch_layout.nb_channels;
  const uint8_t* data = frame.extended_data[0];
  switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_FLT: return reinterpret_cast<const float*>(data)[i * stride];
    case AV_SAMPLE_FMT_DBL: return static_cast<float>(reinterpret_cast<const double*>(data)[i * stride]);
    case AV_SAMPLE_FMT_S16: return reinterpret_cast<const int16_t*>(data)[i * stride] / 32768.0f;
    case AV_SAMPLE_FMT_S32: return static_cast<float>(reinterpret_cast<const int32_t*>(data)[i * stride] / 2147483648.0);
    default: return 0;
  }
}

struct TPicture {
  double time;
  bool white;
};

struct TDecoded {
  std::vector<TPicture> pictures;
  std::vector<double> beeps;  // seconds, stream clock
  double firstAudio = NAN;
};

void TakeVideo(const AVFrame& frame, AVRational timeBase, TDecoded& out) {
  if (frame.best_effort_timestamp == AV_NOPTS_VALUE) return;
  const int x0 = frame.width / 4, x1 = frame.width * 3 / 4, y0 = frame.height / 4, y1 = frame.height * 3 / 4;
  int64_t sum = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) sum += frame.data[0][static_cast<ptrdiff_t>(y) * frame.linesize[0] + x];
  const int64_t count = int64_t(x1 - x0) * (y1 - y0);
  out.pictures.push_back({frame.best_effort_timestamp * av_q2d(timeBase), count > 0 && sum / count > kFlashLuma});
}

void TakeAudio(const AVFrame& frame, AVRational timeBase, double& lastLoud, TDecoded& out) {
  if (frame.best_effort_timestamp == AV_NOPTS_VALUE || frame.sample_rate <= 0) return;
  const double start = frame.best_effort_timestamp * av_q2d(timeBase);
  if (std::isnan(out.firstAudio)) out.firstAudio = start;
  for (int i = 0; i < frame.nb_samples; ++i) {
    if (std::fabs(Sample(frame, i)) < kBeepLevel) continue;
    const double t = start + double(i) / frame.sample_rate;
    if (std::isnan(lastLoud) || t - lastLoud > kQuietBeforeBeep) out.beeps.push_back(t);
    lastLoud = t;
  }
}

}  // namespace

std::vector<double> TFlashBeepSource::Marks() const {
  // Each mark sits on a picture of the video, so that the source itself is in sync.
  const AVRational rate = ParseRate(videoRate);
  std::vector<double> marks;
  double mark = std::max(videoStart, audioStart);
  for (double gap : gaps) {
    mark += gap;
    if (mark > duration - 0.5) break;
    const double picture = std::round((mark - videoStart) * av_q2d(rate));
    marks.push_back(videoStart + picture / av_q2d(rate));
  }
  return marks;
}

void MakeFlashBeepSource(const std::filesystem::path& file, const TFlashBeepSource& source) {
  const AVRational rate = ParseRate(source.videoRate);
  std::string video = "color=c=black:s=" + std::to_string(source.width) + "x" + std::to_string(source.height) +
                      ":r=" + source.videoRate + ":d=" + Number(source.duration - source.videoStart) +
                      ",format=yuv420p,drawbox=x=0:y=0:w=iw:h=ih:color=white:t=fill:enable='" +
                      FlashExpression(source, rate) + "'";
  if (source.variableRate)
    video += ",select='lt(mod(t," + Number(2 * source.stretchSeconds) + ")," + Number(source.stretchSeconds) +
             ")+not(mod(n,2))'";
  const std::string audio = "aevalsrc=exprs='" + BeepExpression(source) +
                            "':s=48000:c=stereo:d=" + Number(source.duration - source.audioStart);
  std::vector<std::string> args = {"-itsoffset", Number(source.videoStart), "-f", "lavfi", "-i", video,
                                   "-itsoffset", Number(source.audioStart), "-f", "lavfi", "-i", audio,
                                   "-map", "0:v", "-map", "1:a", "-c:v", source.videoCodec, "-pix_fmt", "yuv420p"};
  if (source.videoCodec == "libx264") args.insert(args.end(), {"-preset", "veryfast", "-crf", "28"});
  if (source.variableRate) args.insert(args.end(), {"-fps_mode", "vfr"});
  args.insert(args.end(), {"-c:a", source.audioCodec, "-b:a", "128k", file.string()});
  GenerateWithFfmpeg(args);
}

TFlashBeepReport MeasureFlashBeep(const std::vector<std::filesystem::path>& vobParts) {
  TFlashBeepReport report;
  if (vobParts.empty()) {
    report.error = "no VOB";
    return report;
  }
  std::string url = vobParts.size() == 1 ? vobParts[0].string() : "concat:";
  if (vobParts.size() > 1)
    for (size_t i = 0; i < vobParts.size(); ++i) url += (i ? "|" : "") + vobParts[i].string();

  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, url.c_str(), nullptr, nullptr) < 0) {
    report.error = "cannot open " + url;
    return report;
  }
  TFormat format(raw);
  if (avformat_find_stream_info(format.get(), nullptr) < 0) {
    report.error = "no stream info in " + url;
    return report;
  }
  const int videoIndex = av_find_best_stream(format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  const int audioIndex = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (videoIndex < 0 || audioIndex < 0) {
    report.error = "the VOB lacks a video or an audio stream";
    return report;
  }
  std::map<int, TCodec> decoders;
  decoders[videoIndex] = OpenDecoder(format->streams[videoIndex]);
  decoders[audioIndex] = OpenDecoder(format->streams[audioIndex]);
  if (!decoders[videoIndex] || !decoders[audioIndex]) {
    report.error = "no decoder for the VOB's streams";
    return report;
  }

  TDecoded decoded;
  double lastLoud = NAN;
  TPacket packet(av_packet_alloc());
  TFrame frame(av_frame_alloc());
  const auto receive = [&](int index) {
    AVCodecContext* decoder = decoders[index].get();
    const AVRational timeBase = format->streams[index]->time_base;
    while (avcodec_receive_frame(decoder, frame.get()) >= 0) {
      if (index == videoIndex)
        TakeVideo(*frame, timeBase, decoded);
      else
        TakeAudio(*frame, timeBase, lastLoud, decoded);
      av_frame_unref(frame.get());
    }
  };
  while (av_read_frame(format.get(), packet.get()) >= 0) {
    const int index = packet->stream_index;
    if (index == videoIndex || index == audioIndex) {
      avcodec_send_packet(decoders[index].get(), packet.get());
      receive(index);
    }
    av_packet_unref(packet.get());
  }
  for (int index : {videoIndex, audioIndex}) {
    avcodec_send_packet(decoders[index].get(), nullptr);
    receive(index);
  }

  std::sort(decoded.pictures.begin(), decoded.pictures.end(),
            [](const TPicture& a, const TPicture& b) { return a.time < b.time; });
  report.pictures = static_cast<int>(decoded.pictures.size());
  if (decoded.pictures.empty()) {
    report.error = "no picture decoded";
    return report;
  }
  report.titleStart = decoded.pictures.front().time;
  report.firstAudio = std::isnan(decoded.firstAudio) ? NAN : decoded.firstAudio - report.titleStart;
  bool previousWhite = false;
  for (const TPicture& picture : decoded.pictures) {
    if (picture.white && !previousWhite) {
      report.flashes.push_back(picture.time - report.titleStart);
      report.flashPictures.push_back(0);
    }
    if (picture.white) ++report.flashPictures.back();
    previousWhite = picture.white;
  }
  for (double beep : decoded.beeps) report.beeps.push_back(beep - report.titleStart);
  return report;
}

std::vector<double> TFlashBeepReport::SoundMinusPicture() const {
  std::vector<double> differences;
  for (size_t i = 0; i < std::min(flashes.size(), beeps.size()); ++i)
    differences.push_back((beeps[i] - flashes[i]) * 1000.0);
  return differences;
}

std::string TFlashBeepReport::Check(const std::vector<double>& marks, double toleranceMs, double startToleranceMs) const {
  if (!error.empty()) return error;
  std::ostringstream problems;
  if (flashes.size() != marks.size())
    problems << flashes.size() << " flashes for " << marks.size() << " marks; ";
  if (beeps.size() != marks.size()) problems << beeps.size() << " beeps for " << marks.size() << " marks; ";
  const double tolerance = toleranceMs / 1000.0, startTolerance = startToleranceMs / 1000.0;
  for (size_t i = 0; i < marks.size(); ++i) {
    const bool flash = i < flashes.size(), beep = i < beeps.size();
    if (flash && std::fabs(flashes[i] - marks[i]) > startTolerance)
      problems << "mark " << marks[i] << " s: picture at " << flashes[i] << " s; ";
    if (beep && std::fabs(beeps[i] - marks[i]) > startTolerance)
      problems << "mark " << marks[i] << " s: sound at " << beeps[i] << " s; ";
    if (flash && beep && std::fabs(beeps[i] - flashes[i]) > tolerance)
      problems << "mark " << marks[i] << " s: sound minus picture " << (beeps[i] - flashes[i]) * 1000.0 << " ms; ";
  }
  return problems.str();
}

std::string TFlashBeepReport::Describe(const std::vector<double>& marks) const {
  std::ostringstream text;
  text << std::fixed << std::setprecision(1);
  if (!error.empty()) text << "error: " << error << "\n";
  text << pictures << " pictures; first audio at " << firstAudio * 1000.0 << " ms after the title's start\n";
  const size_t rows = std::max({marks.size(), flashes.size(), beeps.size()});
  for (size_t i = 0; i < rows; ++i) {
    text << "mark ";
    if (i < marks.size()) text << marks[i] * 1000.0; else text << "-";
    text << " ms: picture ";
    if (i < flashes.size()) text << flashes[i] * 1000.0 << " (" << flashPictures[i] << " pictures)"; else text << "-";
    text << ", sound ";
    if (i < beeps.size()) text << beeps[i] * 1000.0; else text << "-";
    if (i < flashes.size() && i < beeps.size()) text << ", sound-picture " << (beeps[i] - flashes[i]) * 1000.0;
    text << "\n";
  }
  return text.str();
}

}  // namespace testsupport
