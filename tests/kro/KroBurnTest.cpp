// Burns through liborv_kro.so, driven only by the Kro_ exports of engine/orv_kro.h from a host that runs
// a Qt event loop, into the emulated writer (the fallback library configured by $MOVRANA_EMUWRITER).
// The discs are checked with isoinfo, udfinfo, xorriso, lsdvd and libdvdread; the engine's own image
// code only builds the expected images the disc is compared with.

#include "engine/orv_kro.h"

#include "Common/U_Format.h"
#include "IFO/U_IFO.h"
#include "engine/U_ImageStream.h"
#include "engine/U_ImageTree.h"
#include "engine/U_WriteChecks.h"
#include "support/TestSupport.h"

#include <dvdread/dvd_reader.h>
#include <dvdread/dvd_udf.h>
#include <dvdread/ifo_read.h>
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
#include <fstream>
#include <functional>
#include <map>
#include <random>

using testsupport::RunCommand;
using testsupport::TTempDir;
namespace fs = std::filesystem;

namespace {

void EnsureApplication() {
  static int argc = 1;
  static char name[] = "test_kro";
  static char* argv[] = {name, nullptr};
  if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
}

bool HaveTools() {
  for (const char* t : {"ffmpeg", "dvdauthor", "lsdvd", "isoinfo", "udfinfo", "xorriso"})
    if (!testsupport::ToolAvailable(t)) return false;
  return true;
}

[[maybe_unused]] uint32_t BE32(const std::vector<uint8_t>& b, size_t at) {
  return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
}
[[maybe_unused]] void PutBE32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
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
[[maybe_unused]] void Patch(const fs::path& p, const std::function<void(std::vector<uint8_t>&)>& change) {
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
[[maybe_unused]] void RandomFile(const fs::path& p, size_t bytes, unsigned seed) {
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
class KroBurn : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    if (!HaveTools()) return;
    s_work = new TTempDir;
    const fs::path clip = *s_work / "clip.mpg";
    testsupport::GenerateWithFfmpeg({"-f", "lavfi", "-i", "testsrc=size=720x576:rate=25:duration=1", "-f", "lavfi", "-i",
                                     "sine=frequency=440:duration=1", "-target", "pal-dvd", "-aspect", "4:3", "-b:v",
                                     "1500k", clip.string()});
    const std::string title = "<titles><video format=\"pal\"/><pgc><vob file=\"" + clip.string() + "\"/></pgc></titles>";
    testsupport::WriteTextFile(*s_work / "dvd.xml", "<dvdauthor><vmgm><menus><video format=\"pal\"/></menus></vmgm><titleset>" +
                                                        title + "</titleset><titleset>" + title + "</titleset></dvdauthor>");
    const auto r = RunCommand({"dvdauthor", "-o", (*s_work / "dvd").string(), "-x", (*s_work / "dvd.xml").string()});
    if (r.exitCode != 0) {
      ADD_FAILURE() << r.output;
      return;
    }
    // The folder with its sector pointers as our layout puts the files (nothing to repair in it).
    fs::copy(*s_work / "dvd", *s_work / "fixed", fs::copy_options::recursive);
    const fs::path v = *s_work / "fixed" / "VIDEO_TS";
    for (const char* name : {"VIDEO_TS.IFO", "VTS_01_0.IFO", "VTS_02_0.IFO"}) {
      TIfo ifo;
      ifo.LoadFromFile(QString::fromStdString((v / name).string()));
      ifo.CheckAndFix();
      ifo.SaveToFile(QString::fromStdString((v / name).string()));
      fs::copy_file(v / name, v / (std::string(name).substr(0, 9) + "BUP"), fs::copy_options::overwrite_existing);
    }
  }
  static void TearDownTestSuite() {
    delete s_work;
    s_work = nullptr;
  }
  void SetUp() override {
    if (!HaveTools()) GTEST_SKIP() << "ffmpeg, dvdauthor, lsdvd, isoinfo, udfinfo or xorriso missing";
    ASSERT_TRUE(s_work && fs::exists(*s_work / "fixed"));
    EnsureApplication();
    for (const char* sub : {"run", "registry", "data"}) fs::create_directories(m_dir / sub);
    setenv("XDG_RUNTIME_DIR", (m_dir / "run").c_str(), 1);
    setenv("MOVRANA_REGISTRY_DIR", (m_dir / "registry").c_str(), 1);
    setenv("XDG_DATA_HOME", (m_dir / "data").c_str(), 1);
    setenv("MOVRANA_DRIVE_LAYER", "aspi", 1);
  }

  static void Callback(KroHandle, uint32_t code, uintptr_t param, void* user) {
    auto* self = static_cast<KroBurn*>(user);
    if (code == KRO_EVENT_LOG) {
      self->m_log.push_back(reinterpret_cast<const char*>(param));
      if (self->m_onLog) self->m_onLog(self->m_log.back());
      return;
    }
    self->m_events.push_back({code, param});
    if (code == KRO_EVENT_FINISHED) self->m_finished = true;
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
    m_status = Kro_GetWriteStatus(engine);
    Kro_Free(engine);
    m_engine = nullptr;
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
    const fs::path image = m_dir / "burnt.iso";
    WriteBytes(image, ReadBytes(Disc(), sectors * 2048));
    return image;
  }

  // Checks a burnt DVD-Video disc with the independent tools.
  void CheckDvdVideo(const fs::path& image, const std::string& label) {
    const auto iso = RunCommand({"isoinfo", "-d", "-i", image.string()});
    EXPECT_EQ(iso.exitCode, 0) << iso.output;
    EXPECT_NE(iso.output.find("Volume id: " + label), std::string::npos) << iso.output;
    const auto files = RunCommand({"isoinfo", "-l", "-i", image.string()});
    EXPECT_EQ(files.exitCode, 0) << files.output;
    EXPECT_NE(files.output.find("VTS_01_1.VOB;1"), std::string::npos) << files.output;
    EXPECT_NE(files.output.find("AUDIO_TS"), std::string::npos) << files.output;
    const auto udf = RunCommand({"udfinfo", image.string()});
    EXPECT_EQ(udf.exitCode, 0) << udf.output;
    EXPECT_NE(udf.output.find("label=" + label), std::string::npos) << udf.output;
    const auto found = RunCommand({"xorriso", "-indev", image.string(), "-find", "/", "-type", "f"});
    EXPECT_EQ(found.exitCode, 0) << found.output;
    for (const char* f : {"/VIDEO_TS/VIDEO_TS.IFO", "/VIDEO_TS/VTS_02_1.VOB", "/VIDEO_TS/VTS_02_0.BUP"})
      EXPECT_NE(found.output.find(f), std::string::npos) << f << "\n" << found.output;
    const auto listing = RunCommand({"lsdvd", image.string()});
    EXPECT_EQ(listing.exitCode, 0) << listing.output;
    EXPECT_NE(listing.output.find("Title: 02"), std::string::npos) << listing.output;

    // The IFO pointers name the sectors where the UDF file system puts each file.
    dvd_reader_t* reader = DVDOpen(image.c_str());
    ASSERT_TRUE(reader);
    auto sector = [&](const std::string& name, uint32_t* size = nullptr) {
      uint32_t s = 0;
      const uint32_t at = UDFFindFile(reader, ("/VIDEO_TS/" + name).c_str(), &s);
      if (size) *size = s;
      return at;
    };
    uint32_t vmgBytes = 0;
    const uint32_t vmgIfo = sector("VIDEO_TS.IFO", &vmgBytes);
    EXPECT_GT(vmgIfo, 0u);
    ifo_handle_t* vmg = ifoOpen(reader, 0);
    ASSERT_TRUE(vmg);
    ASSERT_EQ(vmg->tt_srpt->nr_of_srpts, 2);
    for (int t = 0; t < 2; ++t) {
      const int set = vmg->tt_srpt->title[t].title_set_nr;
      EXPECT_EQ(vmg->tt_srpt->title[t].title_set_sector, sector(Format("VTS_%.2d_0.IFO", set)) - vmgIfo) << t;
    }
    EXPECT_EQ(vmg->vmgi_mat->vmgi_last_sector, vmgBytes / 2048 - 1);
    EXPECT_EQ(vmg->vmgi_mat->vmg_last_sector, sector("VIDEO_TS.BUP") + vmgBytes / 2048 - 1 - vmgIfo);
    ifoClose(vmg);
    for (int set = 1; set <= 2; ++set) {
      SCOPED_TRACE(set);
      uint32_t ifoBytes = 0;
      const uint32_t ifo = sector(Format("VTS_%.2d_0.IFO", set), &ifoBytes);
      ifo_handle_t* vts = ifoOpen(reader, set);
      ASSERT_TRUE(vts);
      EXPECT_EQ(vts->vtsi_mat->vtsi_last_sector, ifoBytes / 2048 - 1);
      EXPECT_EQ(vts->vtsi_mat->vtstt_vobs, sector(Format("VTS_%.2d_1.VOB", set)) - ifo);
      EXPECT_EQ(vts->vtsi_mat->vts_last_sector, sector(Format("VTS_%.2d_0.BUP", set)) + ifoBytes / 2048 - 1 - ifo);
      ifoClose(vts);
    }
    DVDClose(reader);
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
    if (differing && getenv("KRO_DEBUG")) { WriteBytes("/tmp/kro_expected.img", expected.bytes); WriteBytes("/tmp/kro_disc.img", disc); }
    EXPECT_LT(clock, 4096u);  // dates and the sums over them, nothing else
  }

  static TTempDir* s_work;
  TTempDir m_dir;
  std::vector<TSeen> m_events;
  std::vector<std::string> m_log;
  std::function<void(const std::string&)> m_onLog;
  bool m_finished = false;
  int m_status = -1;
  KroHandle m_engine = nullptr;
};
TTempDir* KroBurn::s_work = nullptr;

// --- a DVD-Video folder on every kind of DVD ---

struct TMedium {
  const char* name;
  const char* settings;
  bool preferSao;
};

class KroDvdVideo : public KroBurn, public ::testing::WithParamInterface<TMedium> {};

TEST_P(KroDvdVideo, FolderIsBurntAsAValidDvdVideoDisc) {
  const TMedium& medium = GetParam();
  const fs::path source = *s_work / "fixed";
  const TExpectedImage expected = ExpectedImage(source, true, "MOVRANA_DVD", m_dir / "data");
  const int result = Burn(
      medium.settings, [&](KroHandle e) { Kro_StartWriting(e, source.c_str(), "MOVRANA_DVD"); }, "",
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
                                           TMedium{"DvdPlusRw", "profile=1A;format_polls=0", false},
                                           TMedium{"DvdPlusRDl", "profile=2B;capacity=4173824", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
