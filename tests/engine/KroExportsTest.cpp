// liborv_kro.so as its hosts see it: loaded by name, every export found, the text-out conventions,
// and what happens to engines still alive when the library goes away.

#include "EmuTestSupport.h"
#include "engine/drive/U_Aspi.h"
#include "engine/orv_kro.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <dlfcn.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

using ::testing::HasSubstr;

namespace {

std::filesystem::path LibraryPath() { return testsupport::BinaryDir() / "liborv_kro.so"; }

// Yields the exported names found in the header's own text. If the header cannot be read, the
// stream gives an empty string and the set comes back empty, with no error raised here.
std::set<std::string> HeaderExports() {
  std::ifstream in(testsupport::SourceDir() / "engine" / "orv_kro.h");
  std::stringstream text;
  text << in.rdbuf();
  const std::string header = text.str();
  std::set<std::string> names;
  // The class [^(]* also matches newlines, so a return type of several words or a name on the next
  // line is still found. Only group 1 is kept: the Kro_ name standing directly before its
  // parenthesis.
  const std::regex exported(R"(KRO_EXPORT [^(]*\b(Kro_\w+)\()");
  for (auto it = std::sregex_iterator(header.begin(), header.end(), exported); it != std::sregex_iterator(); ++it)
    names.insert((*it)[1]);
  return names;
}

TEST(KroLibrary, ExportsExactlyTheHeadersNames) {
  const auto names = HeaderExports();
  // Stops an empty or partly matched header from passing as a short list. Adding or removing an
  // export means changing this count and the "49 of 49" text in the next test.
  EXPECT_EQ(names.size(), 49u);
  // Asks for the dynamic symbol table without undefined entries, so imports from other libraries
  // do not appear among the names.
  const auto nm = testsupport::RunCommand({"nm", "-D", "--defined-only", LibraryPath().string()});
  ASSERT_EQ(nm.exitCode, 0) << nm.output;
  std::set<std::string> defined;
  std::istringstream lines(nm.output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string address, type, name;
    words >> address >> type >> name;
    // A usual line has address, type and name; one with fewer than three words leaves name empty
    // and is skipped.
    if (!name.empty()) defined.insert(name);
  }
  // Comparing whole sets fails both on a declared name that is not exported and on an extra symbol
  // that leaks out.
  EXPECT_EQ(defined, names);
  EXPECT_EQ(nm.output.find('@'), std::string::npos) << "versioned symbols: " << nm.output;
}

TEST(KroLibrary, CHostFindsEveryExport) {
  const auto run = testsupport::RunCommand({(testsupport::BinaryDir() / "kro_exports").string(), LibraryPath().string()});
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("49 of 49 exports found"));
}

// The engine is left alive in a separate process, so the unload message can be read from its
// captured output and this process never loads the library for it. The environment has to be set
// before that command starts.
TEST(KroLibrary, UnloadingWithALiveEngineFreesIt) {
  testsupport::TTempDir temp;
  setenv("XDG_RUNTIME_DIR", temp.path().c_str(), 1);
  setenv(kDriveLayerVariable, "aspi", 1);
  setenv(emuwriter::kConfigVariable, "vendor=MOVRANA", 1);
  const auto run = testsupport::RunCommand({(testsupport::BinaryDir() / "kro_exports").string(), LibraryPath().string(), "unload",
                                            enginetest::EmuLibraryFolder().string()});
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("layer status 0"));
  EXPECT_THAT(run.output, HasSubstr("Not all the burning engine instances have been free. 1 remaining"));
}

// The exports, looked up by name in the loaded library.
class KroExports : public ::testing::Test {
protected:
  // Each test gets a freshly loaded library and one engine. The environment is prepared before
  // dlopen and Init, so both already run with the emulated drive settings.
  void SetUp() override {
    // Static because QCoreApplication keeps references to argc and argv, which must outlive SetUp.
    static int argc = 1;
    static char name[] = "test_engine";
    static char* argv[] = {name, nullptr};
    // Qt allows one application object per process, so one is made only if none exists. As a
    // fixture member it is destroyed after TearDown, when the engine and library are already gone.
    if (!QCoreApplication::instance()) m_app = std::make_unique<QCoreApplication>(argc, argv);
    setenv("XDG_RUNTIME_DIR", m_temp.path().c_str(), 1);
    setenv(kDriveLayerVariable, "aspi", 1);
    setenv(emuwriter::kConfigVariable, "vendor=MOVRANA", 1);
    m_library = dlopen(LibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(m_library, nullptr) << dlerror();
    Bind(Init, "Kro_Init");
    Bind(Free, "Kro_Free");
    Bind(WriterName, "Kro_GetDvdWriterName");
    Bind(DeviceName, "Kro_GetDeviceName");
    Bind(VolumeName, "Kro_GetMediaVolumeName");
    Bind(Suitable, "Kro_GetSuitableMediaList");
    Bind(SupportedList, "Kro_GetWriterSupportedMediaList");
    Bind(SetWriter, "Kro_SetWriter");
    Bind(SetSpeed, "Kro_SetWriteSpeed");
    Bind(Speeds, "Kro_GetWriteSpeeds");
    Bind(SetPolling, "Kro_SetEnablePolling");
    Bind(GetPolling, "Kro_GetEnablePolling");
    Bind(Letter, "Kro_GetWriterDosDevice");
    Bind(BookType, "Kro_GetWriterMode");
    Bind(SetRom, "Kro_SetMediaToRom");
    Bind(IsDvdWriter, "Kro_IsDvdWriter");
    Bind(DualLayer, "Kro_GetDualLayerWriteCapability");
    Bind(EmptySize, "Kro_EmptyMediaSize");
    Bind(MediaSpeeds, "Kro_GetMediaWriteSpeeds");
    ASSERT_EQ(Init(enginetest::EmuLibraryFolder().c_str(), 0, &m_engine), 0);
    ASSERT_NE(m_engine, nullptr);
  }
  void TearDown() override {
    // googletest runs TearDown even when SetUp fails, so Free may still be null here. The engine
    // goes before dlclose, because the function pointers are dead once the library is unmapped.
    if (Free) Free(m_engine);
    if (m_library) dlclose(m_library);
  }
  // F is deduced from the field's decltype, so the signature follows the header. The compiler
  // cannot check that the string names the same function as the field.
  template <typename F>
  void Bind(F*& function, const char* name) {
    function = reinterpret_cast<F*>(dlsym(m_library, name));
    ASSERT_NE(function, nullptr) << name;
  }

  testsupport::TTempDir m_temp;
  std::unique_ptr<QCoreApplication> m_app;
  void* m_library = nullptr;
  KroHandle m_engine = nullptr;
  // decltype does not evaluate its operand, so these pointers take the header's signatures without
  // the test linking against the library.
  decltype(Kro_Init)* Init = nullptr;
  decltype(Kro_Free)* Free = nullptr;
  decltype(Kro_GetDvdWriterName)* WriterName = nullptr;
  decltype(Kro_GetDeviceName)* DeviceName = nullptr;
  decltype(Kro_GetMediaVolumeName)* VolumeName = nullptr;
  decltype(Kro_GetSuitableMediaList)* Suitable = nullptr;
  decltype(Kro_GetWriterSupportedMediaList)* SupportedList = nullptr;
  decltype(Kro_SetWriter)* SetWriter = nullptr;
  decltype(Kro_SetWriteSpeed)* SetSpeed = nullptr;
  decltype(Kro_GetWriteSpeeds)* Speeds = nullptr;
  decltype(Kro_SetEnablePolling)* SetPolling = nullptr;
  decltype(Kro_GetEnablePolling)* GetPolling = nullptr;
  decltype(Kro_GetWriterDosDevice)* Letter = nullptr;
  decltype(Kro_GetWriterMode)* BookType = nullptr;
  decltype(Kro_SetMediaToRom)* SetRom = nullptr;
  decltype(Kro_IsDvdWriter)* IsDvdWriter = nullptr;
  decltype(Kro_GetDualLayerWriteCapability)* DualLayer = nullptr;
  decltype(Kro_EmptyMediaSize)* EmptySize = nullptr;
  decltype(Kro_GetMediaWriteSpeeds)* MediaSpeeds = nullptr;
};

// The length form returns the full text length without the terminator, however much was copied:
// size 10 stores 9 characters and a zero, yet returns 62. The lookup form returns -1 when found,
// even if cut, and 0 when not. An index out of range leaves the buffer alone, while an unknown
// drive letter empties it.
TEST_F(KroExports, TextOutConventions) {
  const std::string full = "double Layer DVD+R, double Layer DVD-R, DVD-R, DVD-RW, DVD-RAM";
  const std::string media = "DVD-R, DVD-RW Seq., DVD-RW RO, DVD+R, DVD+RW, CD-R, CD-RW, DL DVD+R";
  const uint64_t bytes = 4700000000ull;
  // The byte count is passed as two 32-bit halves. 4700000000 exceeds 4294967296, so high is 1 and
  // low is 405032704; the "too big" case passes high 8, which is 34359738368 bytes.
  const auto low = uint32_t(bytes), high = uint32_t(bytes >> 32);
  struct TCase {
    const char* what;
    std::function<int32_t(char*, int32_t)> call;
    bool withBuffer;
    int32_t size;
    int32_t result;
    std::string text;  // what the buffer holds afterwards; "untouched" keeps the filler
  } cases[] = {
      {"length form, nil buffer", [&](char* b, int32_t s) { return Suitable(m_engine, low, high, b, s); }, false, 0, 62, "untouched"},
      {"length form, size 1", [&](char* b, int32_t s) { return Suitable(m_engine, low, high, b, s); }, true, 1, 62, ""},
      {"length form, cut", [&](char* b, int32_t s) { return Suitable(m_engine, low, high, b, s); }, true, 10, 62, full.substr(0, 9)},
      {"length form, whole", [&](char* b, int32_t s) { return Suitable(m_engine, low, high, b, s); }, true, 100, 62, full},
      {"length form, too big for any", [&](char* b, int32_t s) { return Suitable(m_engine, 0, 8, b, s); }, true, 100, 0, ""},
      {"length form, empty volume name", [&](char* b, int32_t s) { return VolumeName(m_engine, b, s); }, true, 100, 0, ""},
      {"length form, empty name, nil buffer", [&](char* b, int32_t s) { return VolumeName(m_engine, b, s); }, false, 0, 0, "untouched"},
      {"length form, supported media", [&](char* b, int32_t s) { return SupportedList(m_engine, b, s); }, true, 100, 67, media},
      {"length form, supported media cut", [&](char* b, int32_t s) { return SupportedList(m_engine, b, s); }, true, 8, 67, media.substr(0, 7)},
      {"lookup form, index -1", [&](char* b, int32_t s) { return WriterName(m_engine, -1, b, s); }, true, 100, 0, "untouched"},
      {"lookup form, index = count", [&](char* b, int32_t s) { return WriterName(m_engine, 1, b, s); }, true, 100, 0, "untouched"},
      {"lookup form, writer 0 cut", [&](char* b, int32_t s) { return WriterName(m_engine, 0, b, s); }, true, 6, -1, "0:0:0"},
      {"lookup form, no device for letter", [&](char* b, int32_t s) { return DeviceName(m_engine, 'Q', b, s); }, true, 100, 0, ""},
      {"lookup form, device D, size 1", [&](char* b, int32_t s) { return DeviceName(m_engine, 'D', b, s); }, true, 1, -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The filler makes writes visible. The largest size in the table is 100, so the byte at index
    // size is still filler in a 128-byte buffer.
    std::string buffer(128, 'x');
    buffer[127] = 0;
    const std::string before = buffer;
    EXPECT_EQ(c.call(c.withBuffer ? buffer.data() : nullptr, c.size), c.result);
    if (c.text == "untouched") EXPECT_EQ(buffer, before);
    else {
      EXPECT_EQ(std::string(buffer.c_str()), c.text);
      // Index size is the first byte the call may not touch: with size 10, indexes 0 to 9 hold the
      // cut text and its zero, and index 10 must still be 'x'.
      EXPECT_EQ(buffer[size_t(c.size)], 'x') << "wrote past the given size";
    }
  }
}

TEST_F(KroExports, ResultsAndBooleans) {
  // Booleans come back as -1 for true and 0 for false. With a single writer, index 1 is already
  // out of range, like -1.
  EXPECT_EQ(SetWriter(m_engine, 1), 0);
  EXPECT_EQ(SetWriter(m_engine, -1), 0);
  EXPECT_EQ(SetWriter(m_engine, 0), -1);
  EXPECT_EQ(Letter(m_engine, 0), uint32_t('D'));
  EXPECT_EQ(Letter(m_engine, 3), 0u);
  // Of these inputs only the negative speed is refused; 0, 65535 and 8000, which is not among the
  // listed speeds, are accepted.
  for (auto [given, result] : std::vector<std::pair<int32_t, int32_t>>{{0, -1}, {65535, -1}, {-5, 0}, {8000, -1}})
    EXPECT_EQ(SetSpeed(m_engine, given), result) << given;
  SetPolling(m_engine, 0);
  EXPECT_EQ(GetPolling(m_engine), 0);
  SetPolling(m_engine, 7);  // any non-zero input is true
  EXPECT_EQ(GetPolling(m_engine), -1);
  int32_t speeds[4] = {};
  EXPECT_EQ(Speeds(m_engine, speeds, 4), -1);
  EXPECT_THAT(speeds, ::testing::ElementsAre(11080, 5540, 2770, 0));
  // A null array gives false here, unlike the media speed query in the next test, which still
  // returns -1 for one.
  EXPECT_EQ(Speeds(m_engine, nullptr, 4), 0);
  EXPECT_EQ(BookType(m_engine, 0), 0xA1u);  // the drive's DVD+RW setting
  EXPECT_EQ(SetRom(m_engine, 1), 0);         // a DVD-R keeps its book type
}

TEST_F(KroExports, MediaQueriesOfTheSelectedWriter) {
  // A blank DVD-R in the emulated writer.
  EXPECT_EQ(IsDvdWriter(m_engine), -1);
  EXPECT_EQ(DualLayer(m_engine, 0), -1);
  EXPECT_EQ(DualLayer(m_engine, 1), 0);
  EXPECT_EQ(EmptySize(m_engine), 2297888u);
  // Prefilled with -1 so that the closing 0.0f is shown to be written by the call and not left
  // over.
  float factors[4] = {-1, -1, -1, -1};
  EXPECT_EQ(MediaSpeeds(m_engine, factors, 4), -1);
  // These factors match the speeds in the previous test at 1385 per step: 11080 is 8 times 1385,
  // 5540 is 4 times and 2770 is twice.
  EXPECT_THAT(factors, ::testing::ElementsAre(8.0f, 4.0f, 2.0f, 0.0f));
  EXPECT_EQ(MediaSpeeds(m_engine, factors, 0), -1);  // identified with speeds, nothing stored
  EXPECT_EQ(MediaSpeeds(m_engine, nullptr, 4), -1);
}

TEST_F(KroExports, FreeingTwiceOrAForeignHandleIsHarmless) {
  // The address of a plain int stands for a handle that Init never returned.
  int foreign = 0;
  Free(&foreign);
  Free(nullptr);
  Free(m_engine);
  Free(m_engine);
  // Makes TearDown pass null to Free instead of the handle already released here.
  m_engine = nullptr;
  KroHandle again = nullptr;
  // A new engine can still be created after the stray frees, so they left the library usable.
  EXPECT_EQ(Init(enginetest::EmuLibraryFolder().c_str(), 0, &again), 0);
  Free(again);
  // Without a place to store the handle Init returns -1, which means failure here because its
  // success value is 0, the reverse of the boolean calls.
  EXPECT_EQ(Init(enginetest::EmuLibraryFolder().c_str(), 0, nullptr), -1);
}

}  // namespace
