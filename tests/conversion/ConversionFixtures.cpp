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
  return pieces;
}

}  // namespace convtest

namespace convtest {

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
  std::vector<char> bytes{std::istreambuf_iterator<char>(io), std::istreambuf_iterator<char>()};
  int patched = 0;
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

}  // namespace convtest
