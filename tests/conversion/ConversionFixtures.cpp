#include "ConversionFixtures.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QStringList>

#include <fstream>

namespace convtest {

QJsonObject Probe(const std::filesystem::path& file) {
  const auto r = testsupport::RunCommand(
      {"ffprobe", "-v", "error", "-of", "json", "-show_format", "-show_streams", file.string()});
  if (r.exitCode != 0) return {};
  return QJsonDocument::fromJson(QByteArray::fromStdString(r.output)).object();
}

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

void MakeVob(const std::filesystem::path& file, double seconds, const std::vector<std::string>& extra) {
  const std::string t = std::to_string(seconds);
  std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc=size=352x288:rate=25:duration=" + t, "-f", "lavfi",
                                   "-i", "sine=frequency=440:sample_rate=48000:duration=" + t, "-ac", "2", "-c:v",
                                   "mpeg2video", "-b:v", "1500k", "-aspect", "4:3", "-c:a", "ac3", "-b:a", "192k"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.insert(args.end(), {"-f", "vob", file.string()});
  testsupport::GenerateWithFfmpeg(args);
}

std::vector<std::filesystem::path> SplitFile(const std::filesystem::path& file, int64_t pieceSize,
                                             const std::function<std::filesystem::path(int)>& nameOf) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::filesystem::path> pieces;
  std::vector<char> buffer(static_cast<size_t>(pieceSize));
  for (int index = 0; in; ++index) {
    in.read(buffer.data(), pieceSize);
    const std::streamsize n = in.gcount();
    if (n <= 0) break;
    pieces.push_back(nameOf(index));
    std::ofstream out(pieces.back(), std::ios::binary | std::ios::trunc);
    out.write(buffer.data(), n);
  }
  in.close();
  std::filesystem::remove(file);
  return pieces;
}

}  // namespace convtest
