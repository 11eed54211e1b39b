// Burns through liborv_kro.so, driven only by the Kro_ exports of engine/orv_kro.h from a host that runs
// a Qt event loop, into the emulated writer (the fallback library configured by $MOVRANA_EMUWRITER).
// The discs are checked with isoinfo, udfinfo, xorriso, lsdvd and libdvdread (support/BurntDisc.h); the
// engine's own image code only builds the expected images the disc is compared with.

#include "engine/orv_kro.h"
#include "kro/KroTestHost.h"

#include "Common/C_VersionInfo.h"
#include "Common/U_Format.h"
#include "Common/U_LogConsts.h"
#include "IFO/files/U_IFO.h"
#include "engine/image/U_ImageStream.h"
#include "engine/image/U_ImageTree.h"
#include "engine/write/U_WriteChecks.h"
#include "platform/TRegistryStore.h"
#include "support/BurntDisc.h"
#include "support/DvdFolders.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QEventLoop>
#include <QFile>
#include <QTimer>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <fstream>
#include <functional>
#include <map>
#include <atomic>
#include <cstring>
#include <random>
#include <sstream>

using testsupport::RunCommand;
using testsupport::TTempDir;
namespace fs = std::filesystem;

namespace {

bool HaveTools() {
  for (const char* t : {"ffmpeg", "dvdauthor", "lsdvd", "isoinfo", "udfinfo", "xorriso"})
    if (!testsupport::ToolAvailable(t)) return false;
  return true;
}

uint32_t BE32(const std::vector<uint8_t>& b, size_t at) {
  return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
}
void PutBE32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
}
std::vector<uint8_t> ReadBytes(const fs::path& p, uint64_t count = UINT64_MAX) {
  std::ifstream in(p, std::ios::binary);
  std::vector<uint8_t> b;
  if (count == UINT64_MAX) {
    const std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return {s.begin(), s.end()};
  }
  b.resize(count);
  in.read(reinterpret_cast<char*>(b.data()), std::streamsize(count));
  b.resize(size_t(in.gcount()));
  return b;
}
void WriteBytes(const fs::path& p, const std::vector<uint8_t>& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}
void Patch(const fs::path& p, const std::function<void(std::vector<uint8_t>&)>& change) {
  auto b = ReadBytes(p);
  change(b);
  WriteBytes(p, b);
}
std::map<std::string, QByteArray> Digests(const fs::path& folder) {
  std::map<std::string, QByteArray> out;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) {
      QFile f(QString::fromStdString(e.path().string()));
      f.open(QIODevice::ReadOnly);
      out[e.path().lexically_relative(folder).string()] = QCryptographicHash::hash(f.readAll(), QCryptographicHash::Md5);
    }
  return out;
}
size_t CountEntries(const char* folder) {
  size_t n = 0;
  if (DIR* d = opendir(folder)) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}
void RandomFile(const fs::path& p, size_t bytes, unsigned seed) {
  fs::create_directories(p.parent_path());
  std::mt19937 random(seed);
  std::vector<uint8_t> b(bytes);
  for (auto& c : b) c = uint8_t(random());
  WriteBytes(p, b);
}

// The image the engine lays out for a folder, and which of its bytes follow the clock: built at three
// fixed times, the bytes that differ between them are dates or sums over dates.
struct TExpectedImage {
  std::vector<uint8_t> bytes;
  std::vector<bool> clockBytes;
  uint64_t sectors = 0;
};

TExpectedImage ExpectedImage(const fs::path& folder, bool dvdVideo, const std::string& label, const fs::path& temp) {
  TExpectedImage out;
  // Access dates go into the image: read every file once so that the reads below and the burn's
  // leave them as they are.
  Digests(folder);
  std::vector<std::vector<uint8_t>> images;
  // Three times that differ in every field of a date, down to the second.
  for (const double when : {37000.0 + (3600 + 120 + 3) / 86400.0, 41256.0 + (12 * 3600 + 34 * 60 + 56) / 86400.0,
                            44927.0 + (23 * 3600 + 45 * 60 + 17) / 86400.0}) {
    TImageTree tree;
    tree.Now = [when] { return when; };
    SetupFolderImage(tree, folder.string(), dvdVideo);
    tree.Scan();
    // A VIDEO_TS folder given itself hangs below an image root dated now.
    if (dvdVideo && folder.filename() == "VIDEO_TS") {
      TDirEntry* video = tree.Root().FindSubdirectory(QStringLiteral("VIDEO_TS"));
      video->creationDate = video->modificationDate = video->accessDate = when;
    }
    if (dvdVideo && !tree.Root().FindSubdirectory(QStringLiteral("AUDIO_TS"))) {
      AddMissingAudioTs(tree);
      TDirEntry* audio = tree.Root().FindSubdirectory(QStringLiteral("AUDIO_TS"));
      audio->creationDate = audio->modificationDate = audio->accessDate = when;
    }
    tree.SetVolumeLabel(QString::fromStdString(label));
    tree.creationDate = tree.modificationDate = when;
    TMemoryStream area;
    EXPECT_TRUE(tree.Layout(area));
    if (dvdVideo) {
      struct TQuiet : TLoggingObject {} quiet;
      EXPECT_TRUE(CheckAndFixTreeIfos(tree, area, temp.string(), quiet).ok);
    }
    TImageStream stream(tree, std::move(area));
    std::vector<uint8_t> image(stream.Size());
    EXPECT_EQ(stream.ReadSectors(stream.FirstSector(), uint32_t(stream.EndSector() - stream.FirstSector()), image.data()),
              stream.EndSector() - stream.FirstSector());
    out.sectors = stream.EndSector() - stream.FirstSector();
    images.push_back(std::move(image));
  }
  out.clockBytes.assign(images[0].size(), false);
  for (size_t i = 0; i < images[0].size(); ++i)
    out.clockBytes[i] = images[0][i] != images[1][i] || images[0][i] != images[2][i];
  out.bytes = std::move(images[0]);
  return out;
}

struct TSeen {
  uint32_t code;
  uintptr_t param;
};

// One engine made by Kro_Init over the emulated writer, a request, and the host's event loop until
// code 9 (and, after an erase request, until its completion line).
class KroBurn : public testsupport::TTwoTitleSetSuite<HaveTools> {
protected:
  void SetUp() override {
    if (!HaveTools()) GTEST_SKIP() << "ffmpeg, dvdauthor, lsdvd, isoinfo, udfinfo or xorriso missing";
    ASSERT_TRUE(s_work && fs::exists(*s_work / "fixed"));
    krotest::UsePrivateHost(m_dir.path());
  }

  static void Callback(KroHandle, uint32_t code, uintptr_t param, void* user) {
    auto* self = static_cast<KroBurn*>(user);
    if (code == KRO_EVENT_LOG) {
      self->m_log.push_back(reinterpret_cast<const char*>(param));
      if (self->m_onLog) self->m_onLog(self->m_log.back());
      return;
    }
    self->m_events.push_back({code, param});
    if (code == KRO_EVENT_FINISHED) {
      self->m_finished = true;
      if (self->m_onFinished) self->m_onFinished();
    }
  }

  // Runs one request on the emulated writer with `settings`; returns the result of code 9 (-1 when
  // none came). `untilLog` also waits for that line after code 9.
  int Burn(const std::string& settings, const std::function<void(KroHandle)>& request, const std::string& untilLog = "",
           const std::function<void(KroHandle)>& options = nullptr) {
    setenv("MOVRANA_EMUWRITER", ("image=" + Disc().string() + ";" + settings).c_str(), 1);
    m_events.clear();
    m_log.clear();
    m_finished = false;
    KroHandle engine = nullptr;
    EXPECT_EQ(Kro_Init((testsupport::BinaryDir() / "emuwriter").c_str(), 0, &engine), 0);
    if (!engine) return -1;
    m_engine = engine;
    Kro_RegisterCallback(engine, &KroBurn::Callback, this);
    Kro_SetDontAutoEject(engine, 1);
    if (options) options(engine);
    request(engine);
    QEventLoop loop;
    QTimer poll;
    auto seen = [&](const std::string& line) {
      for (const auto& l : m_log)
        if (l.find(line) != std::string::npos) return true;
      return false;
    };
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
      if (m_finished && (untilLog.empty() || seen(untilLog))) loop.quit();
    });
    poll.start(5);
    QTimer::singleShot(120000, &loop, &QEventLoop::quit);
    loop.exec();
    if (m_engine) {  // else the test freed it already
      m_status = Kro_GetWriteStatus(engine);
      m_driveStatus = Kro_GetDriveStatus(engine, 'D');
      Kro_Free(engine);
      m_engine = nullptr;
    }
    for (auto it = m_events.rbegin(); it != m_events.rend(); ++it)
      if (it->code == KRO_EVENT_FINISHED) return int(it->param);
    return -1;
  }

  fs::path Disc() const { return m_dir / "disc.img"; }
  std::string Log() const {
    std::string s;
    for (const auto& l : m_log) s += l + "\n";
    return s;
  }
  bool Logged(const std::string& text) const { return Log().find(text) != std::string::npos; }
  size_t CountEvents(uint32_t code) const {
    return size_t(std::count_if(m_events.begin(), m_events.end(), [code](const TSeen& s) { return s.code == code; }));
  }
  // The burnt part of the emulated disc as an image file of its own.
  fs::path DiscImage(uint64_t sectors) {
    return testsupport::CutBurntPart(Disc(), sectors, m_dir / "burnt.iso");
  }

  // Checks a burnt DVD-Video disc with the independent tools.
  void CheckDvdVideo(const fs::path& image, const std::string& label, int titleSets = 2) {
    testsupport::CheckBurntDvdVideo(image, label, titleSets);
  }

  // The disc holds the expected image but for the bytes that follow the clock.
  void ExpectImageOnDisc(const TExpectedImage& expected) {
    const auto disc = ReadBytes(Disc(), expected.bytes.size());
    ASSERT_EQ(disc.size(), expected.bytes.size());
    size_t differing = 0, clock = 0;
    for (size_t i = 0; i < disc.size(); ++i) {
      if (expected.clockBytes[i]) ++clock;
      else if (disc[i] != expected.bytes[i] && differing++ < 5)
        ADD_FAILURE() << "sector " << i / 2048 << " byte " << i % 2048 << ": " << int(disc[i]) << " instead of "
                      << int(expected.bytes[i]);
    }
    EXPECT_EQ(differing, 0u);
    EXPECT_LT(clock, 4096u);  // dates and the sums over them, nothing else
  }

  TTempDir m_dir;
  std::vector<TSeen> m_events;
  std::vector<std::string> m_log;
  std::function<void(const std::string&)> m_onLog;
  std::function<void()> m_onFinished;  // inside the code-9 callback
  bool m_finished = false;
  int m_status = -1;
  uint32_t m_driveStatus = 0;  // when code 9 had come: 3 = tray open
  KroHandle m_engine = nullptr;
};

// --- a DVD-Video folder on every kind of DVD ---

struct TMedium {
  const char* name;
  const char* settings;
  bool preferSao;
  bool videoTsItself = false;  // the request names the VIDEO_TS folder, not the folder holding it
};

void PrintTo(const TMedium& m, std::ostream* os) { *os << m.name; }

class KroDvdVideo : public KroBurn, public ::testing::WithParamInterface<TMedium> {};

TEST_P(KroDvdVideo, FolderIsBurntAsAValidDvdVideoDisc) {
  const TMedium& medium = GetParam();
  const fs::path source = *s_work / "fixed";
  const fs::path named = medium.videoTsItself ? source / "VIDEO_TS" : source;
  const TExpectedImage expected = ExpectedImage(named, true, "MOVRANA_DVD", m_dir / "data");
  if (medium.videoTsItself) {
    // The same disc layout as from the folder holding VIDEO_TS: only the numbering of the added
    // AUDIO_TS entry differs.
    const TExpectedImage fromRoot = ExpectedImage(source, true, "MOVRANA_DVD", m_dir / "data");
    ASSERT_EQ(fromRoot.sectors, expected.sectors);
    size_t differing = 0;
    for (size_t i = 0; i < expected.bytes.size(); ++i)
      differing += !expected.clockBytes[i] && !fromRoot.clockBytes[i] && expected.bytes[i] != fromRoot.bytes[i];
    EXPECT_LT(differing, 64u);
  }
  const int result = Burn(
      medium.settings,
      [&](KroHandle e) {
        Kro_StartWriting(e, (medium.videoTsItself ? named.string() + "/" : named.string()).c_str(), "MOVRANA_DVD");
      },
      "",
      [&](KroHandle e) { Kro_SetPreferDVDRSao(e, medium.preferSao); });
  ASSERT_EQ(result, KRO_RESULT_DONE) << Log();
  EXPECT_EQ(m_status, KRO_RESULT_DONE);
  EXPECT_GT(CountEvents(KRO_EVENT_FINALIZE_PROGRESS), 0u);
  EXPECT_TRUE(Logged("Finalization Time")) << Log();
  ExpectImageOnDisc(expected);
  CheckDvdVideo(DiscImage(expected.sectors), "MOVRANA_DVD");
  // Nothing repaired, nothing left behind.
  EXPECT_EQ(CountEntries((m_dir / "data").c_str()), 2u);
}

INSTANTIATE_TEST_SUITE_P(Media, KroDvdVideo,
                         ::testing::Values(TMedium{"DvdRPacket", "profile=11", false},
                                           TMedium{"DvdRSao", "profile=11", true},
                                           TMedium{"DvdRwBlank", "profile=14;format_polls=0", false},
                                           TMedium{"DvdRwWritten", "profile=13;blank=0;format_polls=0", false},
                                           TMedium{"DvdPlusR", "profile=1B", false},
                                           TMedium{"DvdPlusRFromTheVideoTsFolder", "profile=1B", false, true},
                                           TMedium{"DvdPlusRw", "profile=1A;format_polls=0", false},
                                           TMedium{"DvdPlusRDl", "profile=2B;capacity=4173824", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A folder made by our own authoring: `movrana -file clip -auto TRUE -close` converts a clip into a
// DVD folder, which is then burnt as the others.
TEST_F(KroBurn, FolderMadeByOurAuthoringIsBurntAsAValidDvdVideoDisc) {
  const fs::path clip = m_dir / "clip.avi";
  testsupport::GenerateWithFfmpeg({"-f", "lavfi", "-i", "testsrc=size=720x576:rate=25:duration=2", "-f", "lavfi", "-i",
                                   "sine=frequency=440:sample_rate=48000:duration=2", "-aspect", "4:3", "-c:v", "mpeg4",
                                   "-c:a", "libmp3lame", clip.string()});
  {
    TRegistryKey settings(TRegistryScope::Machine);
    ASSERT_TRUE(settings.OpenKey("Software\\orv\\Movrana\\settings", true));
    ASSERT_TRUE(settings.WriteString("Gen_Workingfolder", (m_dir / "work").string()));
    ASSERT_TRUE(settings.WriteBool("Gen_CheckForUpdate", false));
    ASSERT_TRUE(settings.WriteBool("Burn_On_Dvd", false));
    ASSERT_TRUE(settings.WriteBool("Auth_Integrate_Menu", false));
    ASSERT_TRUE(settings.WriteInteger("Enc_target_size", 400));
  }
  std::vector<std::string> argv = {"timeout", "120", (testsupport::BinaryDir() / "movrana").string(), "-file",
                                   clip.string(), "-auto", "TRUE", "-close"};
  if (testsupport::ToolAvailable("dbus-run-session")) argv.insert(argv.begin(), {"dbus-run-session", "--"});
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  const auto run = RunCommand(argv);
  ASSERT_EQ(run.exitCode, 0) << run.output;
  std::string folder;
  {
    TRegistryKey state(TRegistryScope::Machine);
    ASSERT_TRUE(state.OpenKeyReadOnly("Software\\orv\\Movrana"));
    folder = state.ReadString("Dvd_Folder").value_or("");
  }
  ASSERT_TRUE(fs::is_directory(fs::path(folder) / "VIDEO_TS")) << folder;

  const TExpectedImage expected = ExpectedImage(folder, true, "OUR_DVD", m_dir / "data");
  const int result = Burn("profile=11", [&](KroHandle e) { Kro_StartWriting(e, folder.c_str(), "OUR_DVD"); });
  ASSERT_EQ(result, KRO_RESULT_DONE) << Log();
  ExpectImageOnDisc(expected);
  CheckDvdVideo(DiscImage(expected.sectors), "OUR_DVD", 1);
}

// --- data folders, image files and host streams ---

// Files of odd sizes, an empty one, nested folders and names that ISO 9660 alone could not hold.
void MakeDataFolder(const fs::path& root, size_t scale = 1) {
  RandomFile(root / "first file.bin", 300001 * scale, 1);
  RandomFile(root / "Nested" / "deeper" / "Ünïcode näme.dat", 70000 * scale, 2);
  RandomFile(root / "Nested" / "exactly.2048", 2048, 3);
  RandomFile(root / "a.very.long.file.name.with.many.dots.and.more.than.thirty.one.characters.txt", 12345, 4);
  WriteBytes(root / "Nested" / "empty", {});
}

// --- the drive commands, as the emulated writer's command log shows them ---

// One line of the command log: the command block, whether it succeeded, and the parameter data sent.
struct TLoggedCommand {
  std::vector<uint8_t> cdb;
  bool good = false;
  std::vector<uint8_t> data;
};

std::vector<TLoggedCommand> ReadCommandLog(const fs::path& path) {
  std::vector<TLoggedCommand> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    TLoggedCommand c;
    const auto colon = line.find(" :");
    std::istringstream head(line.substr(0, colon));
    std::string word;
    while (head >> word && word.size() == 2 && std::isxdigit(uint8_t(word[0]))) c.cdb.push_back(uint8_t(std::stoul(word, nullptr, 16)));
    c.good = line.find(" good") != std::string::npos;
    if (colon != std::string::npos) {
      std::istringstream data(line.substr(colon + 2));
      while (data >> word) c.data.push_back(uint8_t(std::stoul(word, nullptr, 16)));
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<TLoggedCommand> Only(const std::vector<TLoggedCommand>& all, uint8_t opcode) {
  std::vector<TLoggedCommand> out;
  std::copy_if(all.begin(), all.end(), std::back_inserter(out), [&](const auto& c) { return !c.cdb.empty() && c.cdb[0] == opcode; });
  return out;
}

struct TDvdPlusRwCase {
  const char* name;
  const char* settings;
  bool erase;  // Kro_Blank instead of a data burn
  int result;
  bool formatted;  // a FORMAT UNIT is sent: type 26h for FFFFFFFFh blocks
};

void PrintTo(const TDvdPlusRwCase& c, std::ostream* os) { *os << c.name; }

class KroDvdPlusRwFormat : public KroBurn, public ::testing::WithParamInterface<TDvdPlusRwCase> {};

// A DVD+RW gets the basic format (26h) when it has none and when it is erased; a formatted one is
// written as it is.
TEST_P(KroDvdPlusRwFormat, BasicFormatOnlyWhereNeeded) {
  const TDvdPlusRwCase& c = GetParam();
  const fs::path source = m_dir / "data-src";
  MakeDataFolder(source);
  const fs::path log = m_dir / "commands.log";
  const int result = Burn(std::string(c.settings) + ";format_polls=0;log=" + log.string(), [&](KroHandle e) {
    if (c.erase) Kro_Blank(e, 0, 0);
    else Kro_StartDataWriting(e, source.c_str(), "PLUS_RW");
  }, c.erase ? "Format completed" : "");
  ASSERT_EQ(result, c.result) << Log();
  const auto formats = Only(ReadCommandLog(log), 0x04);
  if (!c.formatted) {
    EXPECT_TRUE(formats.empty());
    return;
  }
  ASSERT_EQ(formats.size(), 1u);
  EXPECT_TRUE(formats[0].good);
  ASSERT_GE(formats[0].data.size(), 12u);
  EXPECT_EQ(BE32(formats[0].data, 4), 0xFFFFFFFFu);
  EXPECT_EQ(formats[0].data[8] >> 2, 0x26);
}

INSTANTIATE_TEST_SUITE_P(
    Emulated, KroDvdPlusRwFormat,
    ::testing::Values(TDvdPlusRwCase{"BlankDiscBurnt", "profile=1A", false, KRO_RESULT_DONE, true},
                      TDvdPlusRwCase{"FormattedDiscBurnt", "profile=1A;blank=0", false, KRO_RESULT_DONE, false},
                      TDvdPlusRwCase{"WrittenDiscErased", "profile=1A;blank=0", true, KRO_RESULT_ERASE_STARTED, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The DVD-R packet set-up's write parameters: incremental, FP (byte 3 bit 5) set, packet size 16.
TEST_F(KroBurn, DvdRPacketWriteParametersOnTheWire) {
  const fs::path source = m_dir / "data-src";
  MakeDataFolder(source);
  const fs::path log = m_dir / "commands.log";
  ASSERT_EQ(Burn("profile=11;log=" + log.string(), [&](KroHandle e) { Kro_StartDataWriting(e, source.c_str(), "PACKET"); }),
            KRO_RESULT_DONE)
      << Log();
  const auto selects = Only(ReadCommandLog(log), 0x55);
  const auto taken = std::find_if(selects.begin(), selects.end(), [](const auto& c) { return c.good; });
  ASSERT_NE(taken, selects.end());
  ASSERT_GE(taken->data.size(), 8u + 16u);
  const std::vector<uint8_t> page(taken->data.begin() + 8, taken->data.end());
  EXPECT_EQ(page[0] & 0x3F, 0x05);
  EXPECT_EQ(page[2] & 0x0F, 0x00);  // incremental
  EXPECT_EQ(page[3] & 0x30, 0x20);  // FP on, Copy off
  EXPECT_EQ(page[3] & 0x0F, 0x05);  // track mode
  EXPECT_EQ(page[4] & 0x0F, 0x08);  // mode 1 blocks
  EXPECT_EQ(BE32(page, 10), 16u);
}

TEST_F(KroBurn, DataFolderIsExtractedAsItWasWritten) {
  const fs::path source = m_dir / "data-src";
  MakeDataFolder(source);
  const int result = Burn("profile=1B", [&](KroHandle e) { Kro_StartDataWriting(e, source.c_str(), "DATA_DISC"); });
  ASSERT_EQ(result, KRO_RESULT_DONE) << Log();
  const fs::path image = DiscImage(4096);
  const auto extract = RunCommand({"xorriso", "-osirrox", "on", "-indev", image.string(), "-extract", "/", (m_dir / "out").string()});
  ASSERT_EQ(extract.exitCode, 0) << extract.output;
  const auto diff = RunCommand({"diff", "-r", source.string(), (m_dir / "out").string()});
  EXPECT_EQ(diff.exitCode, 0) << diff.output;
  const auto iso = RunCommand({"isoinfo", "-d", "-i", image.string()});
  EXPECT_NE(iso.output.find("Volume id: DATA_DISC"), std::string::npos) << iso.output;
  EXPECT_NE(iso.output.find("Joliet"), std::string::npos) << iso.output;
}

// The extracted tree of a burnt disc equals the source, as xorriso and diff -r see it.
void ExpectTreeOnDisc(const fs::path& image, const fs::path& source, const fs::path& out) {
  const auto extract = RunCommand({"xorriso", "-osirrox", "on", "-indev", image.string(), "-extract", "/", out.string()});
  ASSERT_EQ(extract.exitCode, 0) << extract.output;
  const auto diff = RunCommand({"diff", "-r", source.string(), out.string()});
  EXPECT_EQ(diff.exitCode, 0) << diff.output;
}

constexpr const char* kCdCapacity = "capacity=359843";

TEST_F(KroBurn, DataFolderIsBurntTrackAtOnceToACdR) {
  const fs::path source = m_dir / "data-src";
  MakeDataFolder(source);
  const fs::path log = m_dir / "commands.log";
  const int result = Burn(std::string("profile=9;") + kCdCapacity + ";log=" + log.string(),
                          [&](KroHandle e) { Kro_StartDataWriting(e, source.c_str(), "CD_DATA"); });
  ASSERT_EQ(result, KRO_RESULT_DONE) << Log();
  const fs::path image = DiscImage(4096);
  const auto iso = RunCommand({"isoinfo", "-d", "-i", image.string()});
  EXPECT_NE(iso.output.find("Volume id: CD_DATA"), std::string::npos) << iso.output;
  ExpectTreeOnDisc(image, source, m_dir / "out");
  // Track-at-once, then the track and the session closed.
  const auto commands = ReadCommandLog(log);
  const auto selects = Only(commands, 0x55);
  ASSERT_FALSE(selects.empty());
  EXPECT_EQ(selects.back().data[8 + 2] & 0x0F, 0x01);
  std::vector<uint8_t> closes;
  for (const auto& c : Only(commands, 0x5B))
    if (c.good) closes.push_back(c.cdb[2] & 0x07);
  EXPECT_EQ(closes, (std::vector<uint8_t>{1, 2}));
}

// The host asks for a write from inside the code-9 callback that reports the erase as started: the
// write waits for the erase and then ends with its own code 9.
TEST_F(KroBurn, WriteAskedWhileACdRwIsErasedStartsAfterTheErase) {
  const fs::path source = m_dir / "data-src";
  MakeDataFolder(source);
  bool asked = false;
  m_onFinished = [&] {
    if (asked || m_events.back().param != KRO_RESULT_ERASE_STARTED) return;
    asked = true;
    Kro_StartDataWriting(m_engine, source.c_str(), "AFTER_ERASE");
  };
  const int result = Burn(std::string("profile=A;blank=0;blank_polls=2;") + kCdCapacity, [&](KroHandle e) { Kro_Blank(e, 0, 0); },
                          "Finalization Time");
  ASSERT_TRUE(asked) << Log();
  ASSERT_EQ(result, KRO_RESULT_DONE) << Log();
  std::vector<uintptr_t> ends;
  for (const auto& e : m_events)
    if (e.code == KRO_EVENT_FINISHED) ends.push_back(e.param);
  EXPECT_EQ(ends, (std::vector<uintptr_t>{KRO_RESULT_ERASE_STARTED, KRO_RESULT_DONE}));
  const std::string log = Log();
  const auto erased = log.find("Info: Erase completed");
  const auto written = log.find("Info: Write started");
  ASSERT_NE(erased, std::string::npos) << log;
  EXPECT_LT(erased, written) << log;
  ExpectTreeOnDisc(DiscImage(4096), source, m_dir / "out");
}

// The host keeps asking about the drive while the ring buffer's writer thread sends WRITE commands to
// it: both go through the same device object, one command at a time.
TEST_F(KroBurn, HostQueriesDuringTheBurnLeaveTheDiscIntact) {
  const fs::path source = m_dir / "data-src";
  MakeDataFolder(source, 8);
  QTimer hammer;
  bool writing = false;
  int duringWrite = 0;
  QObject::connect(&hammer, &QTimer::timeout, [&] {
    if (!m_engine) return;
    for (int i = 0; i < 4; ++i) {
      Kro_GetMediaStatus(m_engine);
      Kro_GetDriveStatus(m_engine, 'D');
    }
    duringWrite += writing;
  });
  m_onLog = [&](const std::string& line) {
    if (line.find("sectors to write") != std::string::npos) {
      writing = true;
      hammer.start(1);
    }
    if (line.rfind("Info: Write finished", 0) == 0) writing = false;
  };
  const int result = Burn("profile=1B;fault=2A delay=5", [&](KroHandle e) { Kro_StartDataWriting(e, source.c_str(), "QUERIED"); });
  hammer.stop();
  ASSERT_EQ(result, KRO_RESULT_DONE) << Log();
  EXPECT_GT(duringWrite, 20);
  const fs::path image = DiscImage(8192);
  const auto extract = RunCommand({"xorriso", "-osirrox", "on", "-indev", image.string(), "-extract", "/", (m_dir / "out").string()});
  ASSERT_EQ(extract.exitCode, 0) << extract.output;
  const auto diff = RunCommand({"diff", "-r", source.string(), (m_dir / "out").string()});
  EXPECT_EQ(diff.exitCode, 0) << diff.output;
}

// Whether the emulated writer's library is loaded: the engine's access layer holds it while the
// engine exists.
bool WriterLibraryLoaded() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.find("NtAspi32.Dll") != std::string::npos) return true;
  return false;
}

// A host that frees the engine inside its own code-9 callback: the engine is deleted only once its
// handler has returned; freeing it again is harmless.
TEST_F(KroBurn, EngineFreedInsideItsFinishedCallbackGoesAfterItsHandlerReturned) {
  const fs::path source = m_dir / "data-src";
  MakeDataFolder(source);
  ASSERT_FALSE(WriterLibraryLoaded());
  bool loadedAfterFree = false;
  size_t eventsAtFree = 0, linesAtFree = 0;
  m_onFinished = [&] {
    const KroHandle engine = m_engine;
    m_engine = nullptr;
    Kro_Free(engine);
    Kro_Free(engine);
    loadedAfterFree = WriterLibraryLoaded();
    eventsAtFree = m_events.size();
    linesAtFree = m_log.size();
  };
  const int result = Burn("profile=1B", [&](KroHandle e) { Kro_StartDataWriting(e, source.c_str(), "FREED"); });
  EXPECT_EQ(result, KRO_RESULT_DONE) << Log();
  EXPECT_TRUE(loadedAfterFree);
  for (int i = 0; i < 200 && WriterLibraryLoaded(); ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    usleep(10000);
  }
  EXPECT_FALSE(WriterLibraryLoaded()) << "the freed engine was never deleted";
  // Nothing reaches the host after it let go, not even log lines queued before.
  EXPECT_EQ(m_events.size(), eventsAtFree);
  EXPECT_EQ(m_log.size(), linesAtFree);
  const fs::path image = DiscImage(4096);
  const auto extract = RunCommand({"xorriso", "-osirrox", "on", "-indev", image.string(), "-extract", "/", (m_dir / "out").string()});
  ASSERT_EQ(extract.exitCode, 0) << extract.output;
  EXPECT_EQ(RunCommand({"diff", "-r", source.string(), (m_dir / "out").string()}).exitCode, 0);
}

// The same from the log line an export delivers right away (the banner of Kro_RegisterCallback).
TEST_F(KroBurn, EngineFreedInsideALogCallbackOfAnExportGoesAfterTheExportReturned) {
  setenv("MOVRANA_EMUWRITER", ("image=" + Disc().string() + ";profile=1B").c_str(), 1);
  KroHandle engine = nullptr;
  ASSERT_EQ(Kro_Init((testsupport::BinaryDir() / "emuwriter").c_str(), 0, &engine), 0);
  struct THost {
    KroHandle engine;
    int lines = 0;
    bool loadedAfterFree = false;
  } host{engine};
  Kro_RegisterCallback(
      engine,
      [](KroHandle e, uint32_t code, uintptr_t, void* user) {
        auto* h = static_cast<THost*>(user);
        if (code != KRO_EVENT_LOG) return;
        ++h->lines;
        Kro_Free(e);
        h->loadedAfterFree = WriterLibraryLoaded();
      },
      &host);
  EXPECT_EQ(host.lines, 1);
  EXPECT_TRUE(host.loadedAfterFree);
  for (int i = 0; i < 200 && WriterLibraryLoaded(); ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    usleep(10000);
  }
  EXPECT_FALSE(WriterLibraryLoaded()) << "the freed engine was never deleted";
  EXPECT_EQ(host.lines, 1);
  Kro_Free(engine);
}

// An image file made by xorriso from a data folder, padded to no whole number of 32 KiB.
fs::path MakeIsoFile(const fs::path& dir) {
  MakeDataFolder(dir / "iso-src");
  const fs::path iso = dir / "image.iso";
  const auto made = RunCommand({"xorriso", "-as", "mkisofs", "-J", "-V", "HOST_IMAGE", "-o", iso.string(), (dir / "iso-src").string()});
  EXPECT_EQ(made.exitCode, 0) << made.output;
  auto bytes = ReadBytes(iso);
  bytes.resize(bytes.size() + 3 * 2048 + 100, 0xA5);  // a tail that is no whole sector
  WriteBytes(iso, bytes);
  return iso;
}

void ExpectBytesThenZeros(const std::vector<uint8_t>& disc, const std::vector<uint8_t>& image) {
  ASSERT_GE(disc.size(), image.size());
  EXPECT_TRUE(std::equal(image.begin(), image.end(), disc.begin()));
  EXPECT_TRUE(std::all_of(disc.begin() + long(image.size()), disc.end(), [](uint8_t b) { return b == 0; }));
}

TEST_F(KroBurn, ImageFileIsWrittenByteForByte) {
  const fs::path iso = MakeIsoFile(m_dir.path());
  const auto image = ReadBytes(iso);
  const int result = Burn("profile=1B", [&](KroHandle e) { Kro_StartIsoWriting(e, iso.c_str()); });
  ASSERT_EQ(result, KRO_RESULT_DONE) << Log();
  // Whole sectors, rounded up to 16.
  const uint64_t sectors = ((image.size() + 2047) / 2048 + 15) / 16 * 16;
  EXPECT_TRUE(Logged(Format("Write started %d sectors to write", sectors))) << Log();
  ExpectBytesThenZeros(ReadBytes(Disc(), sectors * 2048), image);
}

std::vector<std::string> FileLines(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The text part of a log-file line (after the time and the severity name).
std::string LineText(const std::string& line) {
  const size_t first = line.find('\t');
  const size_t second = first == std::string::npos ? first : line.find('\t', first + 1);
  return second == std::string::npos ? std::string() : line.substr(second + 1);
}

TEST_F(KroBurn, EngineLogPutsTheRunAboveTheOldFileCutToItsLimit) {
  const fs::path iso = MakeIsoFile(m_dir.path());
  const fs::path logFile = m_dir / "engine.log";
  std::string old;
  for (int i = 0; i < 2500; ++i) old += "older run line " + std::to_string(i) + "\n";
  testsupport::WriteTextFile(logFile, old);
  const int result = Burn("profile=1B", [&](KroHandle e) { Kro_StartIsoWriting(e, iso.c_str()); }, "",
                          [&](KroHandle e) { Kro_SetLogFile(e, logFile.c_str()); });
  ASSERT_EQ(result, KRO_RESULT_DONE) << Log();
  // Kro_Free saved the log: the run on top, newest first, with no empty line before the older run.
  const auto lines = FileLines(logFile);
  const auto firstOld = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("older", 0) == 0; });
  ASSERT_NE(firstOld, lines.end());
  const std::vector<std::string> run(lines.begin(), firstOld);
  EXPECT_EQ(lines.size(), std::max<size_t>(2000, run.size()));
  EXPECT_EQ(*firstOld, "older run line 0");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string()), 0);
  ASSERT_GT(run.size(), 5u);
  EXPECT_EQ(LineText(run.back()), LogText(TLogText::SessionStarted));
  EXPECT_EQ(LineText(run.front()), LogText(TLogText::SessionClosed));
  std::vector<std::string> texts;
  for (const auto& line : run) texts.push_back(LineText(line));
  const std::string library = (testsupport::BinaryDir() / "liborv_kro.so").string();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "DLL " + fs::canonical(library).string()), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "DLL Version " + TVersionInfo(library).FileVersion()), texts.end());
  // Every line the host saw is in the file, without its severity prefix.
  for (const auto& seen : m_log) {
    const std::string text = seen.substr(seen.find(": ") + 2);
    EXPECT_NE(std::find(texts.begin(), texts.end(), text), texts.end()) << seen;
  }
  // An orderly end removes the crash log.
  EXPECT_FALSE(fs::exists(m_dir / "data" / "Orv" / "test_kro_crash.log"));
}

TEST_F(KroBurn, EmptyEngineLogNameWritesTheFileAtOnce) {
  const fs::path iso = MakeIsoFile(m_dir.path());
  const fs::path logFile = m_dir / "engine.log";
  std::vector<std::string> atClose;
  m_onFinished = [&] {
    Kro_SetLogFile(m_engine, "");
    atClose = FileLines(logFile);
  };
  const int result = Burn("profile=1B", [&](KroHandle e) { Kro_StartIsoWriting(e, iso.c_str()); }, "",
                          [&](KroHandle e) { Kro_SetLogFile(e, logFile.c_str()); });
  m_onFinished = nullptr;
  ASSERT_EQ(result, KRO_RESULT_DONE) << Log();
  ASSERT_FALSE(atClose.empty());
  EXPECT_EQ(LineText(atClose.front()), LogText(TLogText::SessionClosed));
  // Freeing the engine later writes nothing more.
  EXPECT_EQ(FileLines(logFile), atClose);
}

// A host read procedure serving an image file; a sector past its end is zeros.
struct THostStream {
  int fd = -1;
  std::atomic<int> calls{0};
  static void Read(void* user, void* buffer, uint32_t count, uint32_t start, uint8_t* lastBlock) {
    auto* self = static_cast<THostStream*>(user);
    ++self->calls;
    std::memset(buffer, 0, size_t(count) * 2048);
    const ssize_t got = pread(self->fd, buffer, size_t(count) * 2048, off_t(start) * 2048);
    (void)got;
    (void)lastBlock;
  }
};

TEST_F(KroBurn, StreamFromTheHostsReadProcedureIsWrittenAsTheImageItReads) {
  const fs::path iso = MakeIsoFile(m_dir.path());
  const auto image = ReadBytes(iso);
  THostStream host;
  host.fd = open(iso.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(host.fd, 0);
  constexpr int32_t kPoints = 8;
  std::vector<uint8_t> record(sizeof(TKroStreamSource) + kPoints * sizeof(int64_t), 0);
  auto* source = reinterpret_cast<TKroStreamSource*>(record.data());
  source->user = &host;
  source->totalSectors = int32_t((image.size() + 2047) / 2048);
  source->read = &THostStream::Read;
  source->timing = 1;
  source->timingPoints = kPoints;
  pthread_mutex_init(reinterpret_cast<pthread_mutex_t*>(source->lock), nullptr);
  const int result = Burn("profile=1A;format_polls=0", [&](KroHandle e) { Kro_StartStreamWriting(e, source); });
  close(host.fd);
  ASSERT_EQ(result, KRO_RESULT_DONE) << Log();
  EXPECT_GT(host.calls.load(), 0);
  const uint64_t sectors = (uint64_t(source->totalSectors) + 15) / 16 * 16;
  ExpectBytesThenZeros(ReadBytes(Disc(), sectors * 2048), image);
  // The stamps of the WRITE commands, in order.
  EXPECT_GE(source->lastStamped, 0);
  for (int32_t k = 1; k <= source->lastStamped; ++k) EXPECT_GE(source->stamps[k], source->stamps[k - 1]) << k;
  pthread_mutex_destroy(reinterpret_cast<pthread_mutex_t*>(source->lock));
}

// --- IFO check-and-fix through the burn ---

TEST_F(KroBurn, WrongIfoPointersAreRepairedOnTheDiscWhileTheSourceStaysUntouched) {
  fs::copy(*s_work / "dvd", m_dir / "src", fs::copy_options::recursive);  // dvdauthor's own folder
  const fs::path v = m_dir / "src" / "VIDEO_TS";
  Patch(v / "VTS_02_0.IFO", [](auto& b) {
    PutBE32(b, 196, BE32(b, 196) + 3);
    PutBE32(b, 12, BE32(b, 12) + 7);
  });
  Patch(v / "VIDEO_TS.IFO", [](auto& b) { PutBE32(b, BE32(b, 196) * 2048 + 8 + 12 + 8, 12345); });
  // A BUP larger than its IFO: served from the repaired IFO, which moves every file behind it.
  Patch(v / "VIDEO_TS.BUP", [](auto& b) { b.resize(b.size() + 2048, 0); });
  const auto before = Digests(m_dir / "src");
  const int result = Burn("profile=1B", [&](KroHandle e) { Kro_StartWriting(e, (m_dir / "src").c_str(), "REPAIRED"); });
  ASSERT_EQ(result, KRO_RESULT_DONE) << Log();
  EXPECT_TRUE(Logged("Warning: VIDEO_TS.IFO/BUP reallocated to keep DVD VIDEO structure compatibility")) << Log();
  EXPECT_TRUE(Logged("Warning: VTS_02_0.IFO/BUP reallocated")) << Log();
  EXPECT_EQ(Digests(m_dir / "src"), before);
  EXPECT_EQ(CountEntries((m_dir / "data").c_str()), 2u) << "repaired copies left behind";
  CheckDvdVideo(DiscImage(4096), "REPAIRED");
}

// --- faults ---

size_t ThreadCount() { return CountEntries("/proc/self/task"); }
size_t OpenFiles() { return CountEntries("/proc/self/fd"); }

TEST_F(KroBurn, AbortDuringWritingEndsTheWriteAndLeavesNothingBehind) {
  const fs::path source = m_dir / "data-src";
  MakeDataFolder(source, 16);
  const size_t threads = ThreadCount(), files = OpenFiles();
  KroHandle* engine = &m_engine;
  int aborts = 0;
  m_onLog = [&](const std::string& line) {
    if (line.rfind("Info: Write started ", 0) == 0 && line.find("sectors to write") != std::string::npos)
      QTimer::singleShot(300, [&, engine] {
        if (*engine) {
          Kro_AbortWrite(*engine);
          ++aborts;
        }
      });
  };
  // Each WRITE takes 20 ms: the abort comes while the writer is busy.
  const int result = Burn("profile=1B;fault=2A delay=20", [&](KroHandle e) { Kro_StartDataWriting(e, source.c_str(), "ABORTED"); });
  EXPECT_EQ(result, KRO_RESULT_WRITE_FAILED) << Log();
  EXPECT_EQ(aborts, 1);
  EXPECT_EQ(CountEvents(KRO_EVENT_FINISHED), 1u);
  // The engine is gone: its threads and files with it (late replies of the emulated drive settle first).
  for (int i = 0; i < 100 && ThreadCount() > threads; ++i) usleep(10000);
#ifndef __SANITIZE_THREAD__  // ThreadSanitizer starts a thread of its own meanwhile
  EXPECT_EQ(ThreadCount(), threads);
#endif
  EXPECT_EQ(OpenFiles(), files);
}

// While one engine writes, a second one finds the drive claimed and ends at once with 11.
TEST_F(KroBurn, DriveClaimedByAnotherEngineEndsWithDeviceBusy) {
  const fs::path source = m_dir / "data-src";
  MakeDataFolder(source, 8);
  const fs::path iso = MakeIsoFile(m_dir.path());
  KroHandle second = nullptr;
  std::vector<TSeen> secondEvents;
  m_onLog = [&](const std::string& line) {
    if (second || line.rfind("Info: Write started ", 0) != 0 || line.find("sectors to write") == std::string::npos) return;
    EXPECT_EQ(Kro_Init((testsupport::BinaryDir() / "emuwriter").c_str(), 0, &second), 0);
    Kro_RegisterCallback(
        second,
        [](KroHandle, uint32_t code, uintptr_t param, void* user) {
          if (code != KRO_EVENT_LOG) static_cast<std::vector<TSeen>*>(user)->push_back({code, param});
        },
        &secondEvents);
    Kro_StartIsoWriting(second, iso.c_str());
  };
  // Each WRITE of the first engine takes 20 ms, so its write outlasts the second engine's first tick.
  // A DVD+RW: while it is written it still counts as a medium to overwrite.
  const int result =
      Burn("profile=1A;format_polls=0;fault=2A delay=20", [&](KroHandle e) { Kro_StartDataWriting(e, source.c_str(), "FIRST"); });
  EXPECT_EQ(result, KRO_RESULT_DONE) << Log();
  ASSERT_NE(second, nullptr);
  Kro_Free(second);
  const auto finished = std::find_if(secondEvents.begin(), secondEvents.end(),
                                     [](const TSeen& e) { return e.code == KRO_EVENT_FINISHED; });
  ASSERT_NE(finished, secondEvents.end());
  EXPECT_EQ(finished->param, uintptr_t(KRO_RESULT_DEVICE_BUSY));
}

// A write that fails before it starts gives the drive back: a second engine can claim it at once.
TEST_F(KroBurn, EarlyFailureReleasesTheClaimAndTheLocks) {
  const fs::path iso = MakeIsoFile(m_dir.path());
  const fs::path sparse = m_dir / "sparse.iso";
  {
    std::ofstream out(sparse, std::ios::binary);
  }
  fs::resize_file(sparse, 5000000000ull);
  setenv("MOVRANA_EMUWRITER", ("image=" + Disc().string() + ";profile=1B").c_str(), 1);
  KroHandle first = nullptr, second = nullptr;
  ASSERT_EQ(Kro_Init((testsupport::BinaryDir() / "emuwriter").c_str(), 0, &first), 0);
  Kro_RegisterCallback(first, &KroBurn::Callback, this);
  Kro_SetDontAutoEject(first, 1);
  auto runUntilFinished = [&] {
    m_finished = false;
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
      if (m_finished) loop.quit();
    });
    poll.start(5);
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    loop.exec();
    return m_events.empty() ? -1 : int(m_events.back().param);
  };
  Kro_StartIsoWriting(first, sparse.c_str());
  EXPECT_EQ(runUntilFinished(), KRO_RESULT_TOO_BIG) << Log();
  // The first engine stays alive while the second one writes.
  ASSERT_EQ(Kro_Init((testsupport::BinaryDir() / "emuwriter").c_str(), 0, &second), 0);
  Kro_RegisterCallback(second, &KroBurn::Callback, this);
  Kro_SetDontAutoEject(second, 1);
  m_events.clear();
  Kro_StartIsoWriting(second, iso.c_str());
  EXPECT_EQ(runUntilFinished(), KRO_RESULT_DONE) << Log();
  Kro_Free(second);
  Kro_Free(first);
}

struct TFaultCase {
  const char* name;
  const char* settings;
  enum { Folder, Data, Iso, RealIso, SparseIso, Blank, BlankEjecting, EmptyFolders, BogusIfo } request;
  uint64_t sparseBytes;
  int result;
  const char* expectedLine;
  const char* untilLog = "";
  // Changes the source when the scan has been logged (a file shrinks or goes).
  std::function<void(const fs::path& source)> afterScan = nullptr;
};

void PrintTo(const TFaultCase& c, std::ostream* os) { *os << c.name; }

class KroFault : public KroBurn, public ::testing::WithParamInterface<TFaultCase> {};

TEST_P(KroFault, EndsWithItsResult) {
  const TFaultCase& c = GetParam();
  const fs::path data = m_dir / "data-src";
  MakeDataFolder(data, 4);
  fs::path iso = m_dir / "sparse.iso";
  if (c.request == TFaultCase::SparseIso) {
    const int fd = open(iso.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t(c.sparseBytes)), 0);
    close(fd);
  } else if (c.request == TFaultCase::Iso) {
    iso = m_dir / "missing.iso";
  } else if (c.request == TFaultCase::RealIso) {
    iso = MakeIsoFile(m_dir.path());
  }
  const fs::path bogus = m_dir / "bogus";
  if (c.request == TFaultCase::EmptyFolders) {
    fs::create_directories(m_dir / "empty" / "a" / "b");
    fs::create_directories(m_dir / "empty" / "c");
  } else if (c.request == TFaultCase::BogusIfo) {
    fs::copy(*s_work / "fixed", bogus, fs::copy_options::recursive);
    RandomFile(bogus / "VIDEO_TS" / "VTS_02_0.IFO", 6000, 5);
  }
  if (c.afterScan)
    m_onLog = [&](const std::string& line) {
      if (line.rfind("Info: Scanned files", 0) == 0) c.afterScan(data);
    };
  const int result = Burn(c.settings, [&](KroHandle e) {
    switch (c.request) {
      case TFaultCase::Folder: Kro_StartWriting(e, (*s_work / "fixed").c_str(), "FAULT"); break;
      case TFaultCase::Data: Kro_StartDataWriting(e, data.c_str(), "FAULT"); break;
      case TFaultCase::Iso:
      case TFaultCase::RealIso:
      case TFaultCase::SparseIso: Kro_StartIsoWriting(e, iso.c_str()); break;
      case TFaultCase::Blank: Kro_Blank(e, 0, 0); break;
      case TFaultCase::BlankEjecting: Kro_Blank(e, 0, 1); break;
      case TFaultCase::EmptyFolders: Kro_StartDataWriting(e, (m_dir / "empty").c_str(), "FAULT"); break;
      case TFaultCase::BogusIfo: Kro_StartWriting(e, bogus.c_str(), "FAULT"); break;
    }
  }, c.untilLog);
  EXPECT_EQ(result, c.result) << Log();
  EXPECT_EQ(m_status, c.result);
  EXPECT_EQ(CountEvents(KRO_EVENT_FINISHED), 1u);
  EXPECT_TRUE(Logged(c.expectedLine)) << Log();
  // Only an erase asked to eject when there is nothing to erase opens the tray.
  EXPECT_EQ(m_driveStatus == 3, c.request == TFaultCase::BlankEjecting) << m_driveStatus;
  if (c.request == TFaultCase::Blank && c.result == KRO_RESULT_ERASE_STARTED) {
    // The erase reports its progress up to the end.
    const uint32_t code = std::string(c.settings).find("profile=13") == 0 ? KRO_EVENT_FORMAT_PROGRESS : KRO_EVENT_BLANK_PROGRESS;
    ASSERT_GT(CountEvents(code), 1u);
    const auto last = std::find_if(m_events.rbegin(), m_events.rend(), [code](const TSeen& e) { return e.code == code; });
    EXPECT_EQ(last->param, 65535u);
  }
}

const fs::path kLastFile = "Nested/deeper/Ünïcode näme.dat";

INSTANTIATE_TEST_SUITE_P(
    Emulated, KroFault,
    ::testing::Values(
        TFaultCase{"NoMedium", "profile=0", TFaultCase::Folder, 0, KRO_RESULT_NO_MEDIA, "Info: Write started"},
        TFaultCase{"ImageTooBigForDvdR", "profile=11", TFaultCase::SparseIso, 5000000000ull, KRO_RESULT_TOO_BIG,
                   "Error: Can't write on this Media. Requires a media with at least 4768 Mb."},
        // Above the real DL capacity of 4,173,824 sectors, below the table's 4,590,208.
        TFaultCase{"ImageTooBigForARealDlDisc", "profile=2B;capacity=4173824", TFaultCase::SparseIso, 4300000ull * 2048,
                   KRO_RESULT_TOO_BIG, "Error: The drive reports 4173824 free sectors on this media"},
        // A written CD-RW is erased before the write; here the drive refuses the erase.
        TFaultCase{"EraseBeforeTheWriteRefused", "profile=A;blank=0;fault=A1 sense=05/24/00", TFaultCase::RealIso, 0,
                   KRO_RESULT_ERASE_FAILED, "Info: Write started"},
        TFaultCase{"MissingImageFile", "profile=1B", TFaultCase::Iso, 0, KRO_RESULT_WRITE_FAILED, "Error: Can't open image file"},
        TFaultCase{"MediumErrorThatRecovers", "profile=1B;fault=2A skip=5 count=2 sense=03/0C/00", TFaultCase::Data, 0,
                   KRO_RESULT_DONE, "Warning: Write error recovery success"},
        TFaultCase{"MediumErrorThatPersists", "profile=1B;fault=2A skip=5 sense=03/0C/00", TFaultCase::Data, 0,
                   KRO_RESULT_WRITE_FAILED, "Error: Write error recovery failed at 160 (32)"},
        // 3,200 sectors go out in 100 WRITEs of 32: the last one fails, and so does the burn.
        TFaultCase{"LastWriteRefused", "profile=1B;fault=2A skip=99 sense=03/02/00", TFaultCase::SparseIso,
                   3200ull * 2048, KRO_RESULT_WRITE_FAILED, "Error: Write error at 3168 (32)"},
        TFaultCase{"FileShrunkAfterTheScan", "profile=1B", TFaultCase::Data, 0, KRO_RESULT_WRITE_FAILED,
                   "Error: Exception encountered in read thread [File", "",
                   [](const fs::path& source) { fs::resize_file(source / kLastFile, 1000); }},
        TFaultCase{"FileGoneAfterTheScan", "profile=1B", TFaultCase::Data, 0, KRO_RESULT_WRITE_FAILED,
                   "Error: Exception encountered in read thread [Can't open file",
                   "", [](const fs::path& source) { fs::remove(source / kLastFile); }},
        TFaultCase{"NoFilesInTheFolder", "profile=1B", TFaultCase::EmptyFolders, 0, KRO_RESULT_NO_FILES,
                   "Error: Can't write: No files in the submitted path"},
        TFaultCase{"BogusTitleSetIfo", "profile=1B", TFaultCase::BogusIfo, 0, KRO_RESULT_BOGUS_IFO,
                   "Error: VTS_02_0.IFO contains bogus data and can't be repaired."},
        TFaultCase{"EraseOfABlankDvdRw", "profile=14", TFaultCase::Blank, 0, KRO_RESULT_NOTHING_TO_ERASE, "Info: Blank started"},
        TFaultCase{"EraseOfABlankDvdRwEjects", "profile=14", TFaultCase::BlankEjecting, 0, KRO_RESULT_NOTHING_TO_ERASE,
                   "Info: Blank started"},
        TFaultCase{"EraseOfAWrittenDvdRw", "profile=13;blank=0;format_polls=0", TFaultCase::Blank, 0,
                   KRO_RESULT_ERASE_STARTED, "Info: Format completed"},
        TFaultCase{"EraseOfAWrittenCdRwInTheBackground", "profile=A;blank=0;blank_polls=1", TFaultCase::Blank, 0,
                   KRO_RESULT_ERASE_STARTED, "Info: Erase completed", "Info: Erase completed"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
