// A data image burnt through the ring buffer and the recovering write into the emulated writer: the
// emulated disc holds the image stream's bytes, also when the drive reports a medium error that recovers.

#include "Common/U_Exceptions.h"
#include "engine/drive/U_ScsiCommands.h"
#include "engine/image/U_ImageStream.h"
#include "engine/image/U_ImageTree.h"
#include "engine/write/U_Buffer.h"
#include "engine/write/U_SectorSink.h"
#include "support/TestSupport.h"
#include "tools/emuwriter/TEmulatedWriter.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <filesystem>
#include <fstream>
#include <random>

using testsupport::TTempDir;
namespace fs = std::filesystem;

namespace {

// Creates the process's one QCoreApplication if none exists yet. argc and argv are static because
// Qt keeps references to them for as long as the application lives, and the object is not deleted,
// so later tests reuse it.
void EnsureApplication() {
  static int argc = 1;
  static char name[] = "test_engine";
  static char* argv[] = {name, nullptr};
  if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
}

// WRITE(10) and TEST UNIT READY through a drive transport.
struct TTransportSink : ISectorSink {
  // Held by reference, so the transport has to outlive the sink.
  IDriveTransport& transport;
  explicit TTransportSink(IDriveTransport& t) : transport(t) {}
  // Puts the address big-endian in bytes 2-5 and the block count in bytes 7-8: 32 blocks at sector
  // 64 give 00 00 00 40 and 00 20. The count field has 16 bits, so a count above 65535 would be
  // cut by the cast.
  TSinkResult WriteSectors(uint32_t lba, uint32_t count, const uint8_t* data, uint32_t sectorSize,
                           uint32_t timeoutMs) override {
    const scsi::TCdb cdb = scsi::TCdb(10).Set(0, 0x2A).Set32(2, lba).Set16(7, static_cast<uint16_t>(count));
    TScsiRequest request;
    request.cdb = cdb.Bytes();
    request.direction = TDataDirection::Out;
    // The request takes a mutable buffer for both directions, hence the cast. Widening count first
    // keeps the product out of 32-bit arithmetic.
    request.data = {const_cast<uint8_t*>(data), size_t(count) * sectorSize};
    request.timeoutMs = timeoutMs;
    const TScsiResult r = transport.Execute(request);
    TSinkResult out;
    out.good = r.Good();
    const TSenseData s = r.Sense();
    out.key = s.key;
    out.asc = s.asc;
    out.ascq = s.ascq;
    out.senseText = SenseMessage(s);
    return out;
  }
  // Sends a single probe; the argument is ignored.
  bool TestUnitReady(int) override {
    const scsi::TCdb cdb = scsi::TestUnitReady();
    TScsiRequest request;
    request.cdb = cdb.Bytes();
    return transport.Execute(request).Good();
  }
};

// Keeps each formatted log line for the test to search. The vector has no lock: the write handler
// fills it on the writer thread, and the test reads it only after the end has arrived. The handler
// captures this, so an instance must stay where it was built.
struct TLogged : TLoggingObject {
  std::vector<std::string> lines;
  TLogged() {
    OnLog = [this](const void*, TSeverity, std::string_view fmt, std::span<const TFormatArg> args) {
      lines.push_back(FormatOrRaw(fmt, args));
    };
  }
};

}  // namespace

TEST(BurnToEmulator, ImageStreamReachesTheDiscThroughTheRingBuffer) {
  EnsureApplication();
  struct Case {
    const char* name;
    std::vector<emuwriter::TFault> faults;
    bool recovered;
  };
  emuwriter::TFault mediumError;
  // The fault is aimed at WRITE(10) and reports a medium error (key 03) with a write error
  // (0C/00).
  mediumError.opcode = 0x2A;
  mediumError.skip = 5;
  mediumError.count = 2;
  mediumError.hasSense = true;
  mediumError.sense = {0x03, 0x0C, 0x00};
  const Case cases[] = {{"clean", {}, false}, {"a medium error that recovers", {mediumError}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TTempDir dir;
    // A fixed seed gives both cases the same file contents on every run.
    std::mt19937 random(7);
    for (int i = 0; i < 3; ++i) {
      fs::create_directories(dir / "src" / "d");
      std::ofstream out(dir / "src" / "d" / ("f" + std::to_string(i) + ".bin"), std::ios::binary);
      // The sizes are 300000, 304099 and 308198 bytes. None is a multiple of 2048, so each file
      // ends in a partly filled sector.
      std::string bytes(300000 + i * 4099, '\0');
      for (char& ch : bytes) ch = static_cast<char>(random());
      out << bytes;
    }
    TImageTree tree;
    SetupFolderImage(tree, (dir / "src").string(), false);
    tree.Scan();
    TMemoryStream area;
    ASSERT_TRUE(tree.Layout(area));
    // Layout must have filled the area before it is moved into the stream.
    TImageStream stream(tree, std::move(area));
    const int32_t end = static_cast<int32_t>(stream.EndSector());

    emuwriter::TConfig config;
    config.image = (dir / "disc.img").string();
    config.faults = c.faults;
    emuwriter::TEmulatedWriter writer(config);
    // Plain WRITE(10) onto the medium image; the write set-up brings the per-medium rules.
    writer.RegisterCommand(0x2A, [](emuwriter::TEmulatedWriter& w, emuwriter::TCommandContext& c) {
      // The length is checked before the write, so a transfer shorter than the CDB announces fails
      // instead of being read past its end.
      const uint32_t count = c.Cdb16(7);
      if (c.Data().size() < size_t(count) * 2048 || !w.WriteSectors(c.Cdb32(2), count, c.Data().data()))
        c.Fail(0x03, 0x0C, 0x00);
    });
    TTransportSink sink(writer);
    TLogged log;

    // Declared after the stream, sink and log its handlers use, so it is destroyed before them.
    TBuffer buffer;
    buffer.SetFirstSector(0);
    buffer.SetEndSector(end);
    // Runs on the reader thread, which no exception may leave. A failed read becomes an early last
    // flag, which ends the run as aborted.
    buffer.OnRead = [&](TBufferThread, uint8_t* p, int32_t& count, int32_t start, bool& last) {
      try {
        stream.ReadSectors(static_cast<uint64_t>(start), static_cast<uint32_t>(count), p);
      } catch (const EOrvError&) {
        last = true;
      }
    };
    buffer.OnWrite = [&](TBufferThread, uint8_t* p, int32_t& count, int32_t start, bool& last) {
      if (!WriteWithRecovery(sink, static_cast<uint32_t>(start), static_cast<uint32_t>(count), p, 2048, log, nullptr).good)
        last = true;
    };
    bool ended = false, aborted = true;
    // Delivered through this thread's event loop, so plain flags are enough.
    buffer.OnEnd = [&](bool a) {
      ended = true;
      aborted = a;
    };
    ASSERT_TRUE(buffer.Start(true));
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
      if (ended) loop.quit();
    });
    poll.start(1);
    // A lost end fails the assertion below after 20 seconds instead of hanging the test.
    QTimer::singleShot(20000, &loop, &QEventLoop::quit);
    loop.exec();
    ASSERT_TRUE(ended);
    EXPECT_FALSE(aborted);
    EXPECT_EQ(buffer.WrittenPosition(), end);

    std::vector<uint8_t> expected(size_t(end) * 2048);
    // The reader has finished by now, so the stream can be read again from here as the reference.
    ASSERT_EQ(stream.ReadSectors(0, static_cast<uint32_t>(end), expected.data()), static_cast<uint32_t>(end));
    // The medium image is sparse at the disc's full capacity: compare the burnt range only.
    std::vector<uint8_t> disc(expected.size());
    std::ifstream in(dir / "disc.img", std::ios::binary);
    in.read(reinterpret_cast<char*>(disc.data()), static_cast<std::streamsize>(disc.size()));
    ASSERT_EQ(in.gcount(), static_cast<std::streamsize>(disc.size()));
    EXPECT_EQ(disc, expected);
    // The log line must appear in the fault case, which proves the fault was really hit, and must
    // be absent from the clean one.
    const bool sawRecovery =
        std::find(log.lines.begin(), log.lines.end(), "Write error recovery success") != log.lines.end();
    EXPECT_EQ(sawRecovery, c.recovered);
  }
}
