// Drains the image stream of a folder into a file, as a burn would feed it to the drive.
//   orv_image [--data] [--label TEXT] [--first-sector N] [--stats] FOLDER OUTPUT
// DVD-Video mode (ISO 9660 + UDF bridge) is the default; --data writes ISO 9660 + Joliet.

#include "Common/U_Exceptions.h"
#include "Common/U_Format.h"
#include "engine/image/U_ImageStream.h"
#include "engine/image/U_ImageTree.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Returns 2, which main passes on as the exit status, so a bad command line differs from the 1
// used for run-time failures.
int Usage() {
  std::cerr << "usage: orv_image [--data] [--label TEXT] [--first-sector N] [--stats] FOLDER OUTPUT\n";
  return 2;
}

// Compares in blocks of up to 1 MiB (512 * 2048 = 1,048,576 bytes) and stops at the first
// difference. The min() shortens the last block, so size need not be a multiple of it.
bool AllZero(const uint8_t* data, size_t size) {
  static const std::vector<uint8_t> zeros(512 * 2048);
  for (size_t at = 0; at < size; at += zeros.size())
    if (std::memcmp(data + at, zeros.data(), std::min(zeros.size(), size - at)) != 0) return false;
  return true;
}

// A single write() may accept only part of the data, on a pipe for instance, so this loops over
// the remainder and retries when a signal interrupts the call.
bool WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool dvdVideo = true;
  bool stats = false;
  std::string label;
  uint32_t firstSector = 0;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--data") {
      dvdVideo = false;
    } else if (arg == "--dvd-video") {
      dvdVideo = true;
    } else if (arg == "--stats") {
      stats = true;
    } else if (arg == "--label" && i + 1 < argc) {
      // With no value after it, the option fails the i + 1 < argc test and ends in the usage
      // branch below.
      label = argv[++i];
    } else if (arg == "--first-sector" && i + 1 < argc) {
      char* end = nullptr;
      const unsigned long value = std::strtoul(argv[++i], &end, 10);
      // Text after the digits is refused: for "12x" end stops at the x. The upper limit keeps the
      // cast to uint32_t lossless.
      if (!end || *end || value > 0x7FFFFFFF) return Usage();
      firstSector = static_cast<uint32_t>(value);
    } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
      return Usage();
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() != 2) return Usage();

  TImageTree tree;
  // Messages go to stderr because stdout may be carrying the image.
  tree.OnLog = [](const void*, TSeverity severity, std::string_view fmt, std::span<const TFormatArg> args) {
    std::cerr << SeverityName(severity) << ": " << FormatOrRaw(fmt, args) << "\n";
  };
  const auto started = std::chrono::steady_clock::now();
  try {
    SetupFolderImage(tree, positional[0], dvdVideo);
    tree.Scan();
    if (dvdVideo) AddMissingAudioTs(tree);
    if (tree.FileCount() == 0) {
      std::cerr << Format("Can't write: No files in the submitted path \"%s\".", positional[0]) << "\n";
      return 1;
    }
    tree.SetVolumeLabel(QString::fromStdString(label));
    tree.firstSector = firstSector;
    // One call to Now() gives both dates the same value.
    tree.creationDate = tree.modificationDate = tree.Now();
    TMemoryStream systemArea;
    if (!tree.Layout(systemArea)) return 1;
    TImageStream image(tree, std::move(systemArea));

    const std::string& output = positional[1];
    // Opened only after scan and layout have succeeded, so a failure there leaves an existing
    // output file untouched.
    const int fd = output == "-" ? STDOUT_FILENO : open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      std::cerr << Format("Can't create \"%s\" (%s)", output, std::string(strerror(errno))) << "\n";
      return 1;
    }
    // A regular output file is written sparse: runs of zero sectors become holes.
    struct stat st {};
    const bool sparse = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    std::vector<uint8_t> buffer(512 * 2048);
    uint64_t total = 0;
    for (;;) {
      const int64_t n = image.Read(buffer.data(), static_cast<int64_t>(buffer.size()));
      if (n <= 0) break;
      // A chunk is skipped only as a whole; one nonzero byte in it causes all n bytes to be
      // written.
      if (sparse && AllZero(buffer.data(), static_cast<size_t>(n))) {
        if (lseek(fd, n, SEEK_CUR) < 0) {
          std::cerr << Format("Can't write \"%s\" (%s)", output, std::string(strerror(errno))) << "\n";
          return 1;
        }
      } else if (!WriteAll(fd, buffer.data(), static_cast<size_t>(n))) {
        std::cerr << Format("Can't write \"%s\" (%s)", output, std::string(strerror(errno))) << "\n";
        return 1;
      }
      total += static_cast<uint64_t>(n);
    }
    // Seeking alone does not lengthen a file. If 3 MiB end in 1 MiB of zeros, the file stops at 2
    // MiB until ftruncate sets the full total. The result of close is checked because some file
    // systems report write errors only then.
    if ((sparse && ftruncate(fd, static_cast<off_t>(total)) != 0) || (fd != STDOUT_FILENO && close(fd) != 0)) {
      std::cerr << Format("Can't write \"%s\" (%s)", output, std::string(strerror(errno))) << "\n";
      return 1;
    }
    if (stats) {
      // Includes scanning and layout, as the clock started before them.
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      rusage usage{};
      getrusage(RUSAGE_SELF, &usage);
      std::cerr << Format("%u sectors, %u bytes in %.3f s: %.1f MB/s, peak memory %d KiB", tree.ImageSectors(), total,
                          seconds, total / 1e6 / (seconds > 0 ? seconds : 1e-9), static_cast<int64_t>(usage.ru_maxrss))
                << "\n";
    }
  } catch (const EOrvError& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
