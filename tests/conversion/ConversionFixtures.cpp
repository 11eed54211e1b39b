/*
 * Makes test media by running the ffmpeg command line, edits some files afterwards at byte level
 * or through libavformat, and reads results back as ffprobe JSON or gray pixels. The log capture
 * stores formatted lines while a converter runs, so tests can compare them exactly.
 * ConvertAsOneTitle ties these together: it builds a converter, scans the source with a second
 * input object, copies the resulting times over and runs the job on the calling thread. The checks
 * inside the void helpers leave only the helper, so a test goes on after such a failure.
 */
#include "ConversionFixtures.h"

#include "conversion/U_AvConverter.h"
#include "conversion/U_DiscJob.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QStringList>

#include <algorithm>
#include <fstream>
#include <memory>
#include <stdexcept>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/display.h>
}

namespace convtest {

QJsonObject Probe(const std::filesystem::path& file) {
  const auto r = testsupport::RunCommand(
      {"ffprobe", "-v", "error", "-of", "json", "-show_format", "-show_streams", file.string()});
  if (r.exitCode != 0) return {};
  return QJsonDocument::fromJson(QByteArray::fromStdString(r.output)).object();
}

// Text that is not two parts, or has a zero denominator, gives 0 instead of a division by zero:
// "30000/1001" gives about 29.97, while "0/0" and "25" both give 0.
double Ratio(const QString& text) {
  const QStringList parts = text.split('/');
  if (parts.size() != 2 || parts[1].toDouble() == 0) return 0;
  return parts[0].toDouble() / parts[1].toDouble();
}

void MakeAvi(const std::filesystem::path& file, double seconds) {
  const std::string t = std::to_string(seconds);
  testsupport::GenerateWithFfmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=" + t, "-f", "lavfi",
                                   "-i", "sine=frequency=440:sample_rate=44100:duration=" + t, "-ac", "2", "-c:v",
                                   "mpeg4", "-q:v", "5", "-c:a", "libmp3lame", "-b:a", "128k", file.string()});
}

void CutOffAviIndex(const std::filesystem::path& file) {
  const std::string data = testsupport::ReadWholeFile(file);
  // The search runs from the end because the same four bytes may also occur earlier, inside the
  // media data. The cut removes the tag and all that follows it; the sizes stated in the headers
  // stay as they were.
  const size_t index = data.rfind("idx1");
  ASSERT_NE(index, std::string::npos) << file;
  std::filesystem::resize_file(file, index);
}

void MakeVob(const std::filesystem::path& file, double seconds, const std::vector<std::string>& extra) {
  const std::string t = std::to_string(seconds);
  std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc=size=352x288:rate=25:duration=" + t, "-f", "lavfi",
                                   "-i", "sine=frequency=440:sample_rate=48000:duration=" + t, "-ac", "2", "-c:v",
                                   "mpeg2video", "-b:v", "1500k", "-aspect", "4:3", "-c:a", "ac3", "-b:a", "192k"};
  // The extra arguments come after the defaults and before the output name, so they act as output
  // options, and a repeated option replaces the earlier value.
  args.insert(args.end(), extra.begin(), extra.end());
  args.insert(args.end(), {"-f", "vob", file.string()});
  testsupport::GenerateWithFfmpeg(args);
}

void MakeMarkedMp4(const std::filesystem::path& file, int width, int height) {
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  // For 160x120 the box starts at (10, 7) and measures 40x30, so it ends at (50, 37), well inside
  // the top left quarter of 80x60.
  const std::string mark = "drawbox=x=" + std::to_string(width / 16) + ":y=" + std::to_string(height / 16) +
                           ":w=" + std::to_string(width / 4) + ":h=" + std::to_string(height / 4) + ":color=white:t=fill";
  testsupport::GenerateWithFfmpeg({"-f", "lavfi", "-i", "color=c=gray:size=" + size + ":rate=25:duration=1", "-vf", mark,
                                   "-c:v", "mpeg4", "-q:v", "2", "-pix_fmt", "yuv420p", file.string()});
}

void WriteWithDisplayMatrix(const std::filesystem::path& source, const std::filesystem::path& target, double degrees,
                            bool mirror) {
  AVFormatContext* in = nullptr;
  // A failed open frees the context itself, so throwing before the owner below exists leaks
  // nothing.
  if (avformat_open_input(&in, source.c_str(), nullptr, nullptr) < 0) throw std::runtime_error("cannot open source");
  std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> input(in, [](AVFormatContext* c) { avformat_close_input(&c); });
  if (avformat_find_stream_info(in, nullptr) < 0) throw std::runtime_error("no stream info");
  AVFormatContext* out = nullptr;
  if (avformat_alloc_output_context2(&out, nullptr, "mp4", target.c_str()) < 0) throw std::runtime_error("no muxer");
  // Freeing an output context does not close its file, so the deleter closes it first. The handle
  // is still null when an exception comes before avio_open.
  std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> output(out, [](AVFormatContext* c) {
    if (c->pb) avio_closep(&c->pb);
    avformat_free_context(c);
  });
  for (unsigned i = 0; i < in->nb_streams; ++i) {
    AVStream* stream = avformat_new_stream(out, nullptr);
    avcodec_parameters_copy(stream->codecpar, in->streams[i]->codecpar);
    // Zero lets the MP4 muxer pick its own tag; one carried over from another container may be
    // refused.
    stream->codecpar->codec_tag = 0;
    stream->time_base = in->streams[i]->time_base;
    if (stream->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) continue;
    auto* matrix = reinterpret_cast<int32_t*>(av_stream_new_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t)));
    // This call fills the whole matrix, so the flip has to come after it. Both must be done before
    // the header is written, as the muxer stores the matrix from the stream.
    av_display_rotation_set(matrix, degrees);
    if (mirror) av_display_matrix_flip(matrix, 1, 0);
  }
  if (avio_open(&out->pb, target.c_str(), AVIO_FLAG_WRITE) < 0 || avformat_write_header(out, nullptr) < 0)
    throw std::runtime_error("cannot write header");
  AVPacket* packet = av_packet_alloc();
  while (av_read_frame(in, packet) >= 0) {
    // Writing the header may replace the time base asked for above, so the output's value is read
    // here, per packet, and not kept from before.
    av_packet_rescale_ts(packet, in->streams[packet->stream_index]->time_base, out->streams[packet->stream_index]->time_base);
    packet->pos = -1;
    // The call takes over the packet's data and leaves the packet blank, so the loop can reuse it
    // without an unref.
    av_interleaved_write_frame(out, packet);
  }
  av_packet_free(&packet);
  // The MP4 index is written here, so this must run while the output file is still open.
  av_write_trailer(out);
}

// Adds up the brightness in each quarter of the columns x0 to x1 - 1 and returns the index of the
// largest sum: 2 for the lower half plus 1 for the right half. With x0 = 0 and x1 = 80 the columns
// split at 40. On a tie the lowest index wins, so a flat picture with even sides gives 0.
int BrightQuarter(const std::vector<uint8_t>& luma, int width, int height, int x0, int x1) {
  if (x1 < 0) x1 = width;
  double sums[4] = {};
  const int midX = (x0 + x1) / 2, midY = height / 2;
  for (int y = 0; y < height; ++y)
    for (int x = x0; x < x1; ++x) sums[(y >= midY ? 2 : 0) + (x >= midX ? 1 : 0)] += luma[size_t(y) * width + x];
  return int(std::max_element(std::begin(sums), std::end(sums)) - std::begin(sums));
}

std::vector<uint8_t> ShownPicture(const std::filesystem::path& file, const std::filesystem::path& folder, int& width,
                                  int& height) {
  const auto pgm = folder / "shown.pgm";
  testsupport::GenerateWithFfmpeg({"-i", file.string(), "-frames:v", "1", "-pix_fmt", "gray", pgm.string()});
  std::ifstream in(pgm, std::ios::binary);
  std::string magic;
  int maximum = 0;
  in >> magic >> width >> height >> maximum;
  // Exactly one whitespace byte separates the header from the pixels. Skipping whitespace in
  // general would also swallow dark pixels whose values happen to be 10 or 32.
  in.get();
  std::vector<uint8_t> pixels(size_t(width) * height);
  in.read(reinterpret_cast<char*>(pixels.data()), std::streamsize(pixels.size()));
  return pixels;
}

std::vector<std::filesystem::path> SplitFile(const std::filesystem::path& file, int64_t pieceSize,
                                             const std::function<std::filesystem::path(int)>& nameOf) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::filesystem::path> pieces;
  std::vector<char> buffer(static_cast<size_t>(pieceSize));
  // Ten bytes in pieces of four give 4, 4 and 2. Eight bytes give 4 and 4: the third read returns
  // nothing and ends the loop before a name is asked for, so no empty piece is made. An empty file
  // gives no pieces.
  for (int index = 0; in; ++index) {
    in.read(buffer.data(), pieceSize);
    const std::streamsize n = in.gcount();
    if (n <= 0) break;
    pieces.push_back(nameOf(index));
    std::ofstream out(pieces.back(), std::ios::binary | std::ios::trunc);
    out.write(buffer.data(), n);
  }
  return pieces;
}

}  // namespace convtest

namespace convtest {

// The handler keeps a pointer to this capture, so the capture must stay in place for as long as
// the converter can log. The text is formatted at once because the format and its arguments arrive
// only as views.
TLogEvent TLogCapture::Handler() {
  return [this](const void*, TSeverity severity, std::string_view fmt, std::span<const TFormatArg> args) {
    lines.emplace_back(severity, FormatOrRaw(fmt, args));
  };
}

bool TLogCapture::Has(TSeverity severity, const std::string& text) const {
  for (const auto& [s, line] : lines)
    if (s == severity && line == text) return true;
  return false;
}

int TLogCapture::Count(TSeverity severity) const {
  int n = 0;
  for (const auto& [s, line] : lines) n += s == severity;
  return n;
}

std::string TLogCapture::All() const {
  std::string text;
  for (const auto& [s, line] : lines) text += std::to_string(static_cast<int>(s)) + ": " + line + "\n";
  return text;
}

void PatchSequenceAspect(const std::filesystem::path& file, uint8_t code) {
  std::fstream io(file, std::ios::binary | std::ios::in | std::ios::out);
  // The iterators read the stream's buffer directly and so set no end-of-file flag on the stream;
  // the later seek and write still work.
  std::vector<char> bytes{std::istreambuf_iterator<char>(io), std::istreambuf_iterator<char>()};
  int patched = 0;
  // A start code counts only if all eight bytes are there. The aspect code is the high half of the
  // eighth byte and the frame rate code the low half, which is kept: 0x23 with code 3 becomes
  // 0x33.
  for (size_t i = 0; i + 8 <= bytes.size(); ++i) {
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1 && static_cast<uint8_t>(bytes[i + 3]) == 0xB3) {
      bytes[i + 7] = static_cast<char>((code << 4) | (static_cast<uint8_t>(bytes[i + 7]) & 0x0F));
      ++patched;
    }
  }
  ASSERT_GT(patched, 0) << "no sequence header in " << file;
  io.seekp(0);
  io.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void EnsureApplication() {
  if (QCoreApplication::instance()) return;
  // The application keeps references to the argument count and array, so they are static like the
  // application itself.
  static int argc = 1;
  static char name[] = "test_conversion";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
}

namespace {

// The start-time scan the project runs when a file is added, handed over as the driver does.
void ScanAsWhenAdded(const TFileCluster& files, TAv_input_file& converted) {
  TAv_input_file added;
  // The scan reads through an object of its own, so the file to be converted is not moved by it.
  // If it cannot be opened, the target keeps its times. Stream numbers match because both objects
  // are made from the same files.
  added.AssignFiles(files);
  if (!added.Open()) return;
  added.ScanStartTimes();
  converted.SetMinPts(added.MinPts());
  converted.SetMinDts(added.MinDts());
  for (int32_t i = 0; i < added.StreamCount(); ++i) {
    converted.SetPtsOffset(i, added.GetPtsOffset(i));
    converted.SetDtsOffset(i, added.GetDtsOffset(i));
  }
}

}  // namespace

bool ConvertAsOneTitle(const std::filesystem::path& source, const std::filesystem::path& folder, TLogCapture& log) {
  EnsureApplication();
  AvConverter conv;
  conv.OnLog = log.Handler();
  conv.Priority = 3;
  conv.IfoParameters().menuPresent = false;
  std::filesystem::create_directories(folder / "VIDEO_TS");
  conv.Output().SetPath((folder / "VIDEO_TS").string() + "/");
  Tav_titleset* ts = conv.AddTitleset("Title");
  TFileCluster input;
  input.OpenInput(source.string());
  TAv_input_file* file = ts->AddFile(input, AV_TIME_NONE);
  if (!file) return false;
  ScanAsWhenAdded(input, *file);
  for (int i = 0; i < ts->StreamCount(); ++i) ts->InputStream(i)->Discard = false;
  return ConvertAllTitlesets(conv);
}

}  // namespace convtest
