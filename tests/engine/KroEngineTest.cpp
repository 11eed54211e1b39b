// The engine object against the emulated writer, loaded as the fallback library, with a fake clock.

#include "EmuTestSupport.h"
#include "engine/drive/U_Aspi.h"
#include "engine/drive/U_Devices.h"
#include "engine/frame/C_Logger2.h"
#include "engine/frame/U_EngineWrapper.h"
#include "engine/write/U_LongOps.h"
#include "engine/write/U_WriteEngine.h"
#include "support/StatisticsStore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>

#include <cstring>
#include <thread>

using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

struct TSeen {
  uint32_t code;
  uintptr_t param;
  void* user;
  std::string text;  // log lines
};

std::vector<TSeen>* gSeen = nullptr;

void Record(KroHandle, uint32_t code, uintptr_t param, void* user) {
  TSeen seen{code, param, user, {}};
  if (code == KRO_EVENT_LOG) seen.text = reinterpret_cast<const char*>(param);
  gSeen->push_back(seen);
}

// Stands in for the write and erase sequences: records what the tick starts.
class TRecordingSequence : public IKroWriteSequence {
public:
  struct TStart {
    bool blank;
    std::string source, label;
    bool dvdVideo;
  };
  std::vector<TStart> starts;
  bool buffer = false;
  bool longOperation = false;
  int64_t first = 0, written = 0, end = 0;

  void StartPendingWrite(const std::string& source, const std::string& label, bool dvdVideo) override {
    starts.push_back({false, source, label, dvdVideo});
  }
  void StartPendingBlank() override { starts.push_back({true, {}, {}, false}); }
  bool BufferRunning() const override { return buffer; }
  bool LongOperationRunning() const override { return longOperation; }
  void BufferPosition(int64_t& f, int64_t& w, int64_t& e) const override {
    f = first;
    w = written;
    e = end;
  }
  void AbortBuffer() override { buffer = false; }
};

// Answers READ DISC INFORMATION from the emulator's medium state.
void AddDiscInformation(emuwriter::TEmulatedWriter& writer) {
  writer.RegisterCommand(0x51, [](emuwriter::TEmulatedWriter& w, emuwriter::TCommandContext& c) {
    if (!w.MediumPresent()) return c.Fail(0x02, 0x3A, 0x01);
    std::vector<uint8_t> info(34, 0);
    info[1] = 32;
    const bool rewritable = w.Config().profile == 0x13 || w.Config().profile == 0x14 || w.Config().profile == 0x1A;
    info[2] = uint8_t((w.Config().blank ? 0x00 : 0x02) | (rewritable ? 0x10 : 0));
    c.Reply(info, c.Cdb16(7));
  });
}

class KroEngine : public ::testing::Test {
protected:
  void SetUp() override {
    gSeen = &m_seen;
    setenv("XDG_RUNTIME_DIR", m_temp.path().c_str(), 1);
    setenv(kDriveLayerVariable, "aspi", 1);
    testsupport::SetStatisticsServer();
  }
  void TearDown() override {
    m_engine.reset();
    gSeen = nullptr;
  }
  // `testDiscInformation` false keeps the emulator's own READ DISC INFORMATION (recorded medium state).
  void Start(const std::string& settings = "", bool withSequence = true, bool testDiscInformation = true) {
    setenv(emuwriter::kConfigVariable, settings.empty() ? "vendor=MOVRANA" : settings.c_str(), 1);
    auto clock = std::make_unique<TFakeEngineScheduler>();
    m_clock = clock.get();
    m_engine = std::make_unique<TKroEngine>(enginetest::EmuLibraryFolder().string(), 0, std::move(clock));
    if (withSequence) {
      auto sequence = std::make_unique<TRecordingSequence>();
      m_sequence = sequence.get();
      m_engine->SetWriteSequence(std::move(sequence));
    }
    const std::string library = (enginetest::EmuLibraryFolder() / kAspiLibraryName).string();
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr) << "the engine did not load the fallback library";
    auto instance = reinterpret_cast<emuwriter::TEmulatedWriter* (*)()>(dlsym(handle, "EmuWriter_Instance"));
    dlclose(handle);
    ASSERT_NE(instance, nullptr);
    m_writer = instance();
    ASSERT_NE(m_writer, nullptr);
    if (testDiscInformation) AddDiscInformation(*m_writer);
  }
  std::vector<std::pair<uint32_t, uintptr_t>> Events(bool withLog = false) const {
    std::vector<std::pair<uint32_t, uintptr_t>> events;
    for (const auto& s : m_seen)
      if (withLog || s.code != KRO_EVENT_LOG) events.emplace_back(s.code, s.param);
    return events;
  }
  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    for (const auto& s : m_seen)
      if (s.code == KRO_EVENT_LOG) lines.push_back(s.text);
    return lines;
  }
  void SetMedium(uint16_t profile, bool blank = true) {
    m_writer->Config().profile = profile;
    m_writer->Config().blank = blank;
  }

  testsupport::TTempDir m_temp;
  std::vector<TSeen> m_seen;
  TFakeEngineScheduler* m_clock = nullptr;
  TRecordingSequence* m_sequence = nullptr;
  emuwriter::TEmulatedWriter* m_writer = nullptr;
  std::unique_ptr<TKroEngine> m_engine;
};

TEST_F(KroEngine, OneEmulatedWriterThroughTheFallbackLibrary) {
  Start();
  EXPECT_EQ(m_engine->GetLayerStatus(), 0);
  EXPECT_FALSE(m_engine->AccessLayer()->DriverMode());
  ASSERT_EQ(m_engine->GetDvdWritersCount(), 1);
  EXPECT_EQ(m_engine->GetDvdReadersCount(), 1);
  std::string name;
  ASSERT_TRUE(m_engine->GetDvdWriterName(0, name));
  EXPECT_THAT(name, HasSubstr("MOVRANA EMULATED DVDRW 1.00 [D]"));
  EXPECT_FALSE(m_engine->GetDvdWriterName(1, name));
  EXPECT_EQ(m_engine->GetWriterDosDevice(0), 'D');
  EXPECT_EQ(m_engine->GetWriterDosDevice(1), 0);
  std::string device;
  EXPECT_TRUE(m_engine->GetDeviceName('D', device));
  EXPECT_EQ(device, name);
  EXPECT_FALSE(m_engine->GetDeviceName('E', device));
  EXPECT_TRUE(device.empty());
  TKroList letters;
  m_engine->ListWriterLetters(letters);
  EXPECT_THAT(letters, ElementsAre(TKroListItem{name, 'D'}));
  TKroList writers;
  m_engine->ListWriters(writers);
  EXPECT_THAT(writers, ElementsAre(TKroListItem{name, 'D'}));
  ASSERT_NE(m_engine->SelectedDevice(), nullptr);
  EXPECT_EQ(m_engine->SelectedDevice()->DriveLetter(), 'D');
  EXPECT_TRUE(m_engine->SetWriterBydosDevice('d'));
  EXPECT_FALSE(m_engine->SetWriterBydosDevice('E'));
  // The fallback library is no kernel driver; no drive answers for E.
  EXPECT_EQ(m_engine->DmaEnabled('D'), 253);
  EXPECT_EQ(m_engine->GetDriveStatus('E'), 5);
  EXPECT_EQ(m_engine->GetDriveStatus('D'), 0);
  EXPECT_EQ(m_engine->GetMediaStatus(), MEDIA_BLANK);
  EXPECT_EQ(m_engine->GetMediaType(), 0x11);
  // Tray: eject, then load again.
  EXPECT_TRUE(m_engine->OpenTray());
  EXPECT_TRUE(m_writer->TrayOpen());
  EXPECT_EQ(m_engine->GetDriveStatus('D'), 3);
  EXPECT_TRUE(m_engine->CloseTray());
  EXPECT_FALSE(m_writer->TrayOpen());
}

TEST_F(KroEngine, NoLibraryMeansLayerStatusOne) {
  setenv(emuwriter::kConfigVariable, "vendor=MOVRANA", 1);
  TKroEngine engine(m_temp.path().string(), 0, std::make_unique<TFakeEngineScheduler>());
  EXPECT_EQ(engine.GetLayerStatus(), 1);
  EXPECT_EQ(engine.GetMediaStatus(), MEDIA_NO_LAYER);
  EXPECT_EQ(engine.GetDvdWritersCount(), 0);
  EXPECT_FALSE(engine.OpenTray());
  int32_t speeds[2] = {7, 7};
  EXPECT_FALSE(engine.GetWriteSpeeds(speeds, 2));
  EXPECT_THAT(speeds, ElementsAre(0, 0));
}

TEST_F(KroEngine, WriteSpeedsFromGetPerformanceThenThePage) {
  struct TCase {
    const char* settings;
    int32_t count;
    bool result;
    std::vector<int32_t> speeds;
  } cases[] = {
      {"speeds=11080 5540 2770", 4, true, {11080, 5540, 2770, 0}},
      {"speeds=11080 5540 2770", 2, true, {11080, 5540}},
      // GET PERFORMANCE refused: the capabilities page's descriptors.
      {"speeds=11080 5540 2770;fault=AC sense=05/20/00", 4, true, {11080, 5540, 2770, 0}},
      {"speeds=11080 5540 2770;fault=AC sense=05/20/00", 2, false, {11080, 5540}},
      // The page read fails as well: nothing learned is no success.
      {"speeds=11080;fault=AC sense=05/20/00;fault=5A sense=05/24/00;fault=1A sense=05/24/00", 2, false, {0, 0}},
      // Not a DVD medium.
      {"profile=9", 2, false, {0, 0}},
      // No medium.
      {"profile=0", 2, false, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    Start(c.settings);
    std::vector<int32_t> speeds(size_t(c.count), -1);
    EXPECT_EQ(m_engine->GetWriteSpeeds(speeds.data(), c.count), c.result);
    EXPECT_EQ(speeds, c.speeds);
    m_engine.reset();
  }
}

TEST_F(KroEngine, WriteSpeedChoice) {
  Start();
  struct {
    int32_t given;
    bool result;
    uint16_t requested;
  } cases[] = {{0, true, 0xFFFF}, {65535, true, 0xFFFF}, {-5, false, 0xFFFF}, {8000, true, 8000}};
  for (const auto& c : cases) {
    EXPECT_EQ(m_engine->SetWriteSpeed(c.given), c.result) << c.given;
    EXPECT_EQ(m_engine->RequestedSpeed(), c.requested) << c.given;
    EXPECT_EQ(m_engine->ChosenSpeed(), std::max(c.given, 0)) << c.given;
  }
}

TEST_F(KroEngine, MediumInsertedRemovedInserted) {
  Start("profile=0");
  m_engine->RegisterCallback(Record, this);
  m_clock->Advance(2000);
  SetMedium(0x11);
  m_clock->Advance(2000);
  SetMedium(0);
  m_clock->Advance(2000);
  m_clock->Advance(2000);
  SetMedium(0x11);
  m_clock->Advance(2000);
  EXPECT_THAT(Events(), ElementsAre(std::pair<uint32_t, uintptr_t>{2, 1}, std::pair<uint32_t, uintptr_t>{3, 1},
                                    std::pair<uint32_t, uintptr_t>{2, 2}));
  EXPECT_THAT(LogLines(), ::testing::Contains("Info: New media inserted. Burning layer is ready to write"));
  EXPECT_THAT(LogLines(), ::testing::Contains("Info: Media removed. Burning layer not ready to write"));
  // A written DVD-R cannot be written again; a written DVD-RW can be erased.
  SetMedium(0x11, false);
  EXPECT_EQ(m_engine->GetMediaStatus(), MEDIA_NOT_WRITABLE);
  SetMedium(0x13, false);
  EXPECT_EQ(m_engine->GetMediaStatus(), MEDIA_ERASABLE);
}

TEST_F(KroEngine, RegisteringTheCallbackReportsTheMediumAgain) {
  Start();
  m_clock->Advance(2000);  // the blank medium is seen, before anyone listens
  m_engine->RegisterCallback(Record, this);
  ASSERT_FALSE(LogLines().empty());
  EXPECT_THAT(LogLines().front(), HasSubstr("Info: "));
  m_clock->Advance(2000);
  EXPECT_THAT(Events(), ElementsAre(std::pair<uint32_t, uintptr_t>{2, 2}));
}

TEST_F(KroEngine, QueuedRequestWaitsForPolling) {
  Start();
  m_engine->RegisterCallback(Record, this);
  m_engine->SetEnablePolling(false);
  EXPECT_FALSE(m_clock->TimerEnabled());
  m_engine->StartWriting("/films/source", "MY FILM");
  EXPECT_TRUE(m_engine->RequestPending());
  m_clock->Advance(20000);
  EXPECT_TRUE(m_sequence->starts.empty());
  m_engine->SetEnablePolling(true);
  m_clock->Advance(2000);
  ASSERT_EQ(m_sequence->starts.size(), 1u);
  EXPECT_FALSE(m_sequence->starts[0].blank);
  EXPECT_EQ(m_sequence->starts[0].source, "/films/source");
  EXPECT_EQ(m_sequence->starts[0].label, "MY FILM");
  EXPECT_TRUE(m_sequence->starts[0].dvdVideo);
  EXPECT_TRUE(m_engine->Busy());
  EXPECT_FALSE(m_engine->RequestPending());
}

TEST_F(KroEngine, RequestFieldsPerStartExport) {
  Start();
  m_engine->StartDataWriting("/data", "DATA");
  EXPECT_FALSE(m_engine->DvdVideoMode());
  EXPECT_FALSE(m_engine->ImageFileMode());
  m_engine->StartIsoWriting("/other.iso");  // pending: ignored
  EXPECT_EQ(m_engine->SourcePath(), "/data");
  m_clock->Advance(2000);
  m_engine->RaiseEvent(KRO_EVENT_FINISHED, KRO_RESULT_DONE);
  m_engine->StartIsoWriting("/image.iso");
  EXPECT_TRUE(m_engine->ImageFileMode());
  EXPECT_EQ(m_engine->SourcePath(), "/image.iso");
  EXPECT_EQ(m_engine->VolumeLabel(), "DATA");
  m_clock->Advance(2000);
  m_engine->RaiseEvent(KRO_EVENT_FINISHED, KRO_RESULT_DONE);
  m_engine->Blank(true, false);
  EXPECT_TRUE(m_engine->EraseRequest());
  EXPECT_TRUE(m_engine->ImageFileMode());  // unchanged by an erase
  m_clock->Advance(2000);
  ASSERT_EQ(m_sequence->starts.size(), 3u);
  EXPECT_EQ(m_sequence->starts[1].source, "/image.iso");
  EXPECT_TRUE(m_sequence->starts[2].blank);
  EXPECT_TRUE(m_engine->EjectAfterErase());
  EXPECT_FALSE(m_engine->EjectWhenNothing());
}

TEST_F(KroEngine, FinishedEventClearsBusyAndFollowsThePollingSwitch) {
  Start();
  m_engine->RegisterCallback(Record, this);
  m_engine->StartWriting("/src", "L");
  m_clock->Advance(2000);
  ASSERT_TRUE(m_engine->Busy());
  EXPECT_TRUE(m_clock->TimerEnabled());
  m_engine->SetEnablePolling(false);

  // A drive change while the request runs is only recorded.
  m_engine->DevicesChanged();
  EXPECT_TRUE(m_engine->DevicesChangedPending());
  EXPECT_EQ(Events().back(), (std::pair<uint32_t, uintptr_t>{KRO_EVENT_DEVICES_CHANGED, 1}));

  // Requests and writer changes given now are ignored.
  m_engine->StartDataWriting("/second", "X");
  EXPECT_FALSE(m_engine->RequestPending());

  m_engine->SetWriteStatus(KRO_RESULT_NO_MEDIA);
  m_engine->RaiseEvent(KRO_EVENT_FINISHED, KRO_RESULT_NO_MEDIA);
  EXPECT_FALSE(m_engine->Busy());
  EXPECT_FALSE(m_clock->TimerEnabled());
  // The rescan happened at the end, keeping drive D selected.
  EXPECT_FALSE(m_engine->DevicesChangedPending());
  ASSERT_NE(m_engine->SelectedDevice(), nullptr);
  EXPECT_EQ(m_engine->SelectedDevice()->DriveLetter(), 'D');
  EXPECT_EQ(m_engine->GetWriteStatus(), KRO_RESULT_NO_MEDIA);

  m_engine->SetEnablePolling(true);
  m_engine->StartWriting("/src", "L");
  m_clock->Advance(2000);
  m_engine->RaiseEvent(KRO_EVENT_FINISHED, KRO_RESULT_DONE);
  EXPECT_TRUE(m_clock->TimerEnabled());
}

// A request given while the drive still erases (here from inside the code-9 callback that reports the
// erase as started) waits for the erase to end and then starts on the next tick.
TEST_F(KroEngine, RequestDuringABackgroundEraseStartsAfterIt) {
  Start();
  m_engine->SetEnablePolling(false);
  m_engine->Blank(false, false);
  m_engine->SetEnablePolling(true);
  m_clock->Advance(2000);
  ASSERT_EQ(m_sequence->starts.size(), 1u);
  m_engine->SetEnablePolling(false);
  m_sequence->longOperation = true;
  bool queued = false;
  m_engine->RegisterCallback(
      [](KroHandle handle, uint32_t code, uintptr_t, void* user) {
        if (code != KRO_EVENT_FINISHED) return;
        auto* engine = static_cast<TKroEngine*>(handle);
        engine->StartDataWriting("/src", "L");
        *static_cast<bool*>(user) = engine->RequestPending();
      },
      &queued);
  m_engine->RaiseEvent(KRO_EVENT_FINISHED, KRO_RESULT_ERASE_STARTED);
  EXPECT_TRUE(queued);
  EXPECT_FALSE(m_engine->Busy());
  // Polling is off, yet the queued request keeps the timer going; nothing starts while the drive erases.
  EXPECT_TRUE(m_clock->TimerEnabled());
  m_engine->Blank(true, true);  // a second request is not taken
  EXPECT_FALSE(m_engine->EraseRequest());
  m_clock->Advance(20000);
  EXPECT_EQ(m_sequence->starts.size(), 1u);
  EXPECT_TRUE(m_engine->RequestPending());
  m_sequence->longOperation = false;
  m_clock->Advance(2000);
  ASSERT_EQ(m_sequence->starts.size(), 2u);
  EXPECT_FALSE(m_sequence->starts[1].blank);
  EXPECT_EQ(m_sequence->starts[1].source, "/src");
  EXPECT_FALSE(m_engine->RequestPending());
}

TEST_F(KroEngine, WriteProgressEachTick) {
  Start();
  m_engine->RegisterCallback(Record, this);
  m_sequence->buffer = true;
  m_sequence->first = 100;
  m_sequence->end = 100 + 4000;
  m_sequence->written = 100 + 1000;
  m_engine->BufferStarted();
  m_seen.clear();
  m_clock->Advance(2000);
  m_sequence->written = 100 + 4000;
  m_clock->Advance(2000);
  m_sequence->end = m_sequence->first;
  m_clock->Advance(2000);
  EXPECT_THAT(Events(), ElementsAre(std::pair<uint32_t, uintptr_t>{7, 16384}, std::pair<uint32_t, uintptr_t>{7, 65535},
                                    std::pair<uint32_t, uintptr_t>{7, 0}));
  m_engine->AbortWrite();
  EXPECT_FALSE(m_sequence->buffer);
}

TEST_F(KroEngine, WithoutAWriteSequenceTheRequestFails) {
  Start("", false);
  m_engine->RegisterCallback(Record, this);
  m_seen.clear();
  m_engine->StartWriting("/src", "L");
  m_clock->Advance(2000);
  EXPECT_THAT(Events(), ElementsAre(std::pair<uint32_t, uintptr_t>{KRO_EVENT_FINISHED, KRO_RESULT_SETUP_FAILED}));
  EXPECT_EQ(m_engine->GetWriteStatus(), KRO_RESULT_SETUP_FAILED);
  EXPECT_FALSE(m_engine->Busy());
}

TEST_F(KroEngine, LogLinesFromAnotherThreadArriveOnTheCreatingThread) {
  Start();
  int first = 0, second = 0;
  m_engine->RegisterCallback(Record, &first);
  m_seen.clear();
  std::thread([&] { m_engine->Log(TSeverity::EVT_WRITE, "from the writer"); }).join();
  EXPECT_TRUE(m_seen.empty());
  m_engine->RegisterCallback(Record, &second);
  m_seen.clear();
  m_clock->RunPosted();
  ASSERT_EQ(m_seen.size(), 1u);
  EXPECT_EQ(m_seen[0].text, "Write: from the writer");
  EXPECT_EQ(m_seen[0].user, &first);
}

TEST_F(KroEngine, InProcessEventAloneGetsLogLinesAndComesFirst) {
  Start();
  std::vector<std::string> order;
  m_engine->SetOnEvent([&](TAbstractKroEngine*, uint8_t code, uintptr_t param) {
    order.push_back(code == KRO_EVENT_LOG ? std::string(reinterpret_cast<const char*>(param)) : "event " + std::to_string(code));
    throw std::runtime_error("dropped");
  });
  m_engine->Log(TSeverity::EVT_CRITICAL, "only the event");
  m_engine->Log(TSeverity(42), "odd");
  EXPECT_THAT(order, ElementsAre("Critical error: only the event", "Unknown: odd"));
  m_engine->RegisterCallback(Record, this);
  order.clear();
  m_seen.clear();
  m_engine->RaiseEvent(KRO_EVENT_TREE_SCAN, 0);
  EXPECT_THAT(order, ElementsAre("event 0"));
  EXPECT_EQ(Events().size(), 1u);
}

// What a host callback throws stays out of the engine and is recorded once in the engine's log file,
// never through the host's callbacks (which may be what threw).
void RecordAndThrow(KroHandle engine, uint32_t code, uintptr_t param, void* user) {
  Record(engine, code, param, user);
  throw std::runtime_error("host fault");
}

TEST_F(KroEngine, WhatAHostCallbackThrowsIsRecordedOnceInTheEngineLog) {
  setenv("XDG_DATA_HOME", m_temp.path().c_str(), 1);  // the engine log's crash log
  Start();
  m_engine->SetLogFile((m_temp.path() / "engine.log").string());
  int inProcessCalls = 0;
  m_engine->SetOnEvent([&](TAbstractKroEngine*, uint8_t, uintptr_t) {
    ++inProcessCalls;
    throw 42;
  });
  m_engine->RegisterCallback(RecordAndThrow, this);
  m_seen.clear();
  inProcessCalls = 0;
  TVirtualLog& log = *m_engine->VirtualLog();
  const int before = log.Count();

  m_engine->RaiseEvent(KRO_EVENT_TREE_SCAN, 0);
  m_engine->Log(TSeverity::EVT_INFO, "a line");

  std::vector<std::string> recorded;
  for (int i = before; i < log.Count(); ++i) recorded.push_back(log.Entry(i).Text());
  EXPECT_THAT(recorded, ElementsAre("The host's event threw: an unknown exception",
                                    "The host's callback threw: host fault", "a line",
                                    "The host's log callback threw: host fault",
                                    "The host's log event threw: an unknown exception"));
  // Each callback was called once per event and line: no record reached the host.
  EXPECT_EQ(inProcessCalls, 2);
  EXPECT_THAT(LogLines(), ElementsAre("Info: a line"));
  EXPECT_EQ(Events().size(), 1u);
  m_engine->SetLogFile("");
  unsetenv("XDG_DATA_HOME");
}

TEST_F(KroEngine, StreamSourceTimingStaysInsideTheCallersRecord) {
  Start();
  constexpr int kPoints = 10;
  // The record and its stamps, plus one guard slot the engine must never touch.
  std::vector<uint8_t> storage(sizeof(TKroStreamSource) + sizeof(int64_t) * (kPoints + 1), 0);
  auto* source = reinterpret_cast<TKroStreamSource*>(storage.data());
  source->totalSectors = 100;
  source->timing = 1;
  source->timingPoints = kPoints;
  pthread_mutex_init(reinterpret_cast<pthread_mutex_t*>(source->lock), nullptr);
  constexpr int64_t kGuard = 0x5A5A5A5A5A5A5A5A;
  source->stamps[kPoints + 1] = kGuard;
  m_engine->StartStreamWriting(source);
  EXPECT_EQ(m_engine->StreamSource(), source);
  EXPECT_EQ(source->sectorsPerPoint, 10);
  EXPECT_EQ(source->lastStamped, -1);
  EXPECT_GT(source->frequency, 0);
  for (int64_t sector : {0, 32, 64, 96, 104, 112, 128}) m_engine->StampStreamTiming(sector);
  EXPECT_EQ(source->lastStamped, 10);
  EXPECT_NE(source->stamps[0], 0);
  EXPECT_NE(source->stamps[9], 0);
  EXPECT_NE(source->stamps[10], 0);
  EXPECT_EQ(source->stamps[1], 0);
  EXPECT_EQ(source->stamps[kPoints + 1], kGuard);
  m_clock->Advance(2000);
  ASSERT_EQ(m_sequence->starts.size(), 1u);
  EXPECT_EQ(m_sequence->starts[0].source, "");
  EXPECT_TRUE(m_engine->ImageFileMode());

  // Fewer sectors than points: timing is switched off.
  m_engine->RaiseEvent(KRO_EVENT_FINISHED, KRO_RESULT_DONE);
  source->totalSectors = 5;
  source->timing = 1;
  m_engine->StartStreamWriting(source);
  EXPECT_EQ(source->timing, 0);
  // Another start request detaches the source only when it is accepted.
  m_engine->StartWriting("/src", "L");
  EXPECT_EQ(m_engine->StreamSource(), source);
  pthread_mutex_destroy(reinterpret_cast<pthread_mutex_t*>(source->lock));
}

TEST_F(KroEngine, MediaQueriesPerMedium) {
  const std::string writes = "DVD-R, DVD-RW Seq., DVD-RW RO, DVD+R, DVD+RW, CD-R, CD-RW, DL DVD+R";
  struct TCase {
    const char* settings;
    int profile;
    std::string media;
    bool dvdWriter;
    bool dualLayer;
    uint32_t emptySectors;
    bool speedsResult;
    std::vector<float> factors;
  } cases[] = {
      {"profile=11", 0x11, writes, true, true, 2297888, true, {8, 4, 2, 0}},
      {"profile=1b", 0x1B, writes, true, true, 2295104, true, {8, 4, 2, 0}},
      {"profile=2b;capacity=4173824", 0x2B, writes, true, true, 4173824, true, {8, 4, 2, 0}},
      {"profile=15;capacity=4171104", 0x15, writes + ", DL DVD-R", true, true, 4171104, true, {8, 4, 2, 0}},
      // A blank disc counts with the free blocks its drive reports, never above the nominal size;
      // a closed one with the nominal size.
      {"profile=11;capacity=2000", 0x11, writes, true, true, 2000, true, {8, 4, 2, 0}},
      {"profile=11;capacity=714544", 0x11, writes, true, true, 714544, true, {8, 4, 2, 0}},
      {"profile=1b;capacity=3000000", 0x1B, writes, true, true, 2295104, true, {8, 4, 2, 0}},
      {"profile=11;capacity=2000;blank=0", 0x11, writes, true, true, 2297888, true, {8, 4, 2, 0}},
      {"profile=14", 0x14, writes, true, true, 2297888, true, {8, 4, 2, 0}},
      {"profile=1a", 0x1A, writes, true, true, 2295104, true, {8, 4, 2, 0}},
      {"profile=43;capacity=12219392", 0x43, writes + ", Blu Ray-RE", true, true, 12219392, true, {2, 1, 1, 0}},
      {"profile=9", 0x09, writes, true, true, 359843, true, {63, 31, 16, 0}},
      {"profile=0", 0, writes, true, true, 0, false, {0, 0, 0, 0}},
      // A drive that only writes CDs and does not answer GET CONFIGURATION.
      {"profile=9;dvd_r_write=0;fault=46 sense=05/20/00", 0x09, "CD-R, CD-RW", false, false, 359843, true, {63, 31, 16, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    Start(c.settings, true, false);
    EXPECT_EQ(m_engine->EmptyMediaSize(), c.emptySectors);  // reads the media status for the profile
    EXPECT_EQ(m_engine->CurrentProfile(), c.profile);
    EXPECT_EQ(m_engine->GetWriterSupportedMediaList(), c.media);
    EXPECT_EQ(m_engine->IsDvdWriter(), c.dvdWriter);
    EXPECT_EQ(m_engine->GetDualLayerWriteCapability(0), c.dualLayer);
    EXPECT_FALSE(m_engine->GetDualLayerWriteCapability(1));
    EXPECT_FALSE(m_engine->GetDualLayerWriteCapability(-1));
    std::vector<float> factors(4, -1.0f);
    EXPECT_EQ(m_engine->GetMediaWriteSpeeds(factors.data(), 4), c.speedsResult);
    EXPECT_EQ(factors, c.factors);
    m_engine.reset();
  }
}

TEST_F(KroEngine, WriteSetUpFollowsTheSelectedWriterAndTheOptions) {
  Start();
  m_engine->RegisterCallback(Record, this);
  TWriteEngine& setUp = m_engine->WriteEngine();
  ASSERT_NE(m_engine->SelectedDevice(), nullptr);
  EXPECT_EQ(setUp.Device(), m_engine->SelectedDevice());
  m_engine->SetWriter(3);
  EXPECT_EQ(m_engine->SelectedDevice(), nullptr);
  EXPECT_EQ(setUp.Device(), nullptr);
  EXPECT_FALSE(m_engine->IsDvdWriter());
  EXPECT_EQ(m_engine->GetWriterSupportedMediaList(), "");
  m_seen.clear();
  m_engine->SetWriter(0);
  EXPECT_EQ(setUp.Device(), m_engine->SelectedDevice());
  EXPECT_THAT(LogLines(), ElementsAre("Info: New Drive selected : 0:0:0 - MOVRANA EMULATED DVDRW 1.00 [D]",
                                      "Info: Compatible media types : DVD-R, DVD-RW Seq., DVD-RW RO, DVD+R, DVD+RW, CD-R, CD-RW, DL DVD+R"));
  m_engine->DevicesChanged();  // a rescan keeps drive D for the set-up too
  EXPECT_EQ(setUp.Device(), m_engine->SelectedDevice());
  EXPECT_EQ(&m_engine->WriteEngine(), &setUp);

  EXPECT_TRUE(m_engine->SetWriteSpeed(8000));
  EXPECT_EQ(setUp.requestedCdSpeed, 8000);
  EXPECT_EQ(setUp.requestedDvdSpeed, 8000);
  m_engine->SetWriteSpeed(0);
  EXPECT_EQ(setUp.requestedDvdSpeed, 65535);
  m_engine->SetPreferDVDRSao(true);
  EXPECT_TRUE(setUp.preferDvdRSao);
  EXPECT_TRUE(m_engine->GetPreferDVDRSao());
  // The set-up's log reaches the host with its severity.
  setUp.Log(TSeverity::EVT_WARNING, "from the set-up");
  EXPECT_EQ(LogLines().back(), "Warning: from the set-up");
}

TEST_F(KroEngine, LongOperationsRunOnTheEnginesClockWithPollingOff) {
  setenv("MOVRANA_REGISTRY_DIR", (m_temp.path() / "registry").c_str(), 1);
  testsupport::SetStatisticsServer();
  Start("profile=14;blank=0;blank_polls=4;progress_in_sense=1", true, false);
  m_engine->SetEnablePolling(false);
  ASSERT_FALSE(m_clock->TimerEnabled());
  ASSERT_NE(m_engine->SelectedDevice(), nullptr);
  TBlankMedia blank(m_engine->SelectedDevice(), m_engine->Clock());
  blank.quick = true;
  std::vector<int> progress;
  int ends = 0;
  blank.OnProgress = [&](const void*, int value, double, double) { progress.push_back(value); };
  blank.OnEnd = [&](const void*) { ++ends; };
  const int64_t before = m_clock->Now();
  ASSERT_TRUE(blank.Start());
  EXPECT_EQ(m_clock->Now() - before, 1500) << "the pause after BLANK waits on the engine's clock";
  EXPECT_TRUE(m_clock->PulseEnabled());
  for (int second = 0; second < 10 && blank.Running(); ++second) m_clock->Advance(1000);
  EXPECT_FALSE(blank.Running());
  EXPECT_TRUE(blank.Succeeded());
  EXPECT_EQ(ends, 1);
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.back(), 65535);
  EXPECT_FALSE(m_clock->PulseEnabled()) << "no long operation runs: the pulse rests";
  EXPECT_EQ(m_clock->Ticks(), 0u) << "the engine's own timer stayed off";
}

TEST(KroSuitableMedia, FamiliesBySize) {
  struct {
    int64_t sectors;
    const char* text;
  } cases[] = {
      {2295433, "double Layer DVD+R, double Layer DVD-R, DVD-R, DVD-RW, DVD-RAM"},
      {4590207, "double Layer DVD+R"},
      {4590208, "blu ray R, blu ray RW"},
      {15728640, ""},
      {359999, "double Layer DVD+R, double Layer DVD-R, DVD-R, DVD-RW, DVD-RAM, DVD+R, DVD+RW, CD-R, CD-RW"},
  };
  for (const auto& c : cases) EXPECT_EQ(SuitableMediaList(c.sectors), c.text) << c.sectors;
  EXPECT_EQ(SuitableMediaList(2295433).size(), 62u);
}

TEST(KroProfiles, WritableByMode) {
  EXPECT_TRUE(ProfileWritable(0x11, true));
  EXPECT_TRUE(ProfileWritable(0x0A, true));
  EXPECT_FALSE(ProfileWritable(0x41, true));
  EXPECT_TRUE(ProfileWritable(0x41, false));
  EXPECT_FALSE(ProfileWritable(0x10, false));
  EXPECT_FALSE(ProfileWritable(0x00, false));
}

}  // namespace
