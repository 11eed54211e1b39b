// The recovering write against a scripted sink: each case a list of drive replies and the outcome.

#include "engine/write/U_SectorSink.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace {

// Answers each write from the queue first, then with the repeated reply if one is set, else with
// success. The length of timeouts is also the number of writes made.
struct TScriptedSink : ISectorSink {
  std::deque<TSinkResult> replies;  // then good replies
  TSinkResult repeat;               // used once the list is empty, when set
  bool repeatForever = false;
  std::vector<uint32_t> timeouts;
  int readyPolls = 0;

  TSinkResult WriteSectors(uint32_t, uint32_t, const uint8_t*, uint32_t, uint32_t timeoutMs) override {
    timeouts.push_back(timeoutMs);
    if (!replies.empty()) {
      TSinkResult r = replies.front();
      replies.pop_front();
      return r;
    }
    if (repeatForever) return repeat;
    TSinkResult good;
    good.good = true;
    return good;
  }
  // Ready at the first poll, so waiting for the drive never holds a case up.
  bool TestUnitReady(int) override {
    ++readyPolls;
    return true;
  }
};

// A failed reply: good is not set and keeps its default. The text SENSE is what the expected log
// lines look for.
TSinkResult Sense(uint8_t key, uint8_t asc, uint8_t ascq) {
  TSinkResult r;
  r.key = key;
  r.asc = asc;
  r.ascq = ascq;
  r.senseText = "SENSE";
  return r;
}

// Collects finished log lines. The text is formatted inside the callback because the format and
// arguments arrive as views that need not outlive the call. The callback holds this, so the object
// must not be copied or moved.
struct TLogged : TLoggingObject {
  std::vector<std::string> lines;
  TLogged() {
    OnLog = [this](const void*, TSeverity, std::string_view fmt, std::span<const TFormatArg> args) {
      lines.push_back(FormatOrRaw(fmt, args));
    };
  }
  // Matches part of a line, so the cases can list fragments.
  bool Has(const std::string& text) const {
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
};

}  // namespace

// The attempts column counts every write, the first included. The retry limits are not all counted
// alike: 3600 retries make 3601 writes, but limits of 15, 300 and 5 make 17, 302 and 7, because
// there the writing stops only once the limit has been passed. The same 05/21/02 reply is success
// after a medium error and failure without one, so the order of replies matters.
TEST(RecoveringWrite, RepliesDecideRetries) {
  struct Case {
    const char* name;
    uint32_t lba;
    std::vector<TSinkResult> replies;
    bool forever;  // the last reply repeats
    bool good;
    uint32_t attempts;
    std::vector<std::string> logged;
  };
  const TSinkResult medium = Sense(0x03, 0x0C, 0x00);
  const Case cases[] = {
      {"written at once", 100, {}, false, true, 1, {}},
      {"a medium error that recovers", 100, {medium, medium}, false, true, 3,
       {"Write error - SENSE - Info 0 - CSI 0", "at sector 100 (32) - recover sequence started",
        "Write error recovery success"}},
      {"a medium error that persists fails on the 17th attempt", 100, {medium}, true, false, 17,
       {"Write error recovery failed at 100 (32) - SENSE"}},
      {"invalid address while recovering counts as written", 100, {medium, Sense(0x05, 0x21, 0x02)}, false, true, 2,
       {"Reporting invalid address for write during recovery - trying to continue"}},
      {"invalid address without recovery fails", 100, {Sense(0x05, 0x21, 0x02)}, false, false, 1,
       {"Write error at 100 (32) - SENSE"}},
      {"long write in progress is waited out", 100, std::vector<TSinkResult>(250, Sense(0x02, 0x04, 0x08)), false, true,
       251, {}},
      {"becoming ready for ever gives up after 3600 retries", 100, {Sense(0x00, 0x04, 0x01)}, true, false, 3601,
       {"Write error at 100 (32) - Ready status SENSE"}},
      {"no sense near the lead-in fails after 15 retries", 0, {Sense(0, 0, 0)}, true, false, 17,
       {"Write error at 0 (32) - SENSE"}},
      {"no sense further on fails after 300 retries", 5000, {Sense(0, 0, 0)}, true, false, 302, {}},
      {"a recovered-error key with codes fails after 5 retries", 100, {Sense(0x00, 0x11, 0x05)}, true, false, 7, {}},
      {"anything else fails at once", 100, {Sense(0x05, 0x24, 0x00)}, false, false, 1, {"Write error at 100 (32)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TScriptedSink sink;
    sink.replies.assign(c.replies.begin(), c.replies.end());
    // The list is played once and its last reply then goes on without end, so such a case needs at
    // least one reply.
    if (c.forever) {
      sink.repeat = c.replies.back();
      sink.repeatForever = true;
    }
    TLogged log;
    int slept = 0;
    const std::vector<uint8_t> data(32 * 2048);
    // Sleeping is passed in as a function that only adds up the time, so a case with thousands of
    // retries finishes at once.
    const TRecoveringWrite w = WriteWithRecovery(sink, c.lba, 32, data.data(), 2048, log, [&](int ms) { slept += ms; });
    EXPECT_EQ(w.good, c.good);
    EXPECT_EQ(w.attempts, c.attempts);
    for (const auto& line : c.logged) EXPECT_TRUE(log.Has(line)) << line;
    // Only failing cases are compared: they all have a reply, while the list of a good case may be
    // empty and back() would then be undefined.
    if (!c.good) {
      EXPECT_EQ(w.last.key, c.replies.back().key);
    }
    // The lead-in write may take 180 s, later ones 140 s.
    for (uint32_t t : sink.timeouts) EXPECT_EQ(t, c.lba == 0 ? 180000u : 140000u);
  }
}
