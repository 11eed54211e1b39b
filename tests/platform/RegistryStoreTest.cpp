#include "platform/TRegistryStore.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <limits>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using testsupport::ReadWholeFile;
using testsupport::TTempDir;
using testsupport::WriteTextFile;
namespace fs = std::filesystem;

class RegistryStore : public ::testing::Test {
protected:
  void SetUp() override { setenv("MOVRANA_REGISTRY_DIR", m_dir.path().c_str(), 1); }
  void TearDown() override { SetRegistryCommitHook(nullptr); }
  TTempDir m_dir;
};

// Waits for a forked child and returns its exit code, or -signal when a signal ended it.
int WaitChild(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

}  // namespace

TEST_F(RegistryStore, TypedValuesSurviveTheFile) {
  const std::vector<uint8_t> blob = {0x00, 0xFF, 0x10, 0x0A};
  const std::string text = "line 1\nline \"2\"\t\\ \x01 äöü =]";
  {
    TRegistryKey key(TRegistryScope::Machine);
    ASSERT_TRUE(key.OpenKey("Software\\ORV\\Movrana", true)) << key.LastError();
    EXPECT_TRUE(key.WriteString("Text", text));
    EXPECT_TRUE(key.WriteString("", "default value"));
    EXPECT_TRUE(key.WriteString("Empty", ""));
    EXPECT_TRUE(key.WriteInteger("Min32", std::numeric_limits<int32_t>::min()));
    EXPECT_TRUE(key.WriteInt64("Max64", std::numeric_limits<int64_t>::max()));
    EXPECT_TRUE(key.WriteFloat("Days", 0.1 + 0.2));
    EXPECT_TRUE(key.WriteFloat("Tiny", 4.9e-324));
    EXPECT_TRUE(key.WriteBool("Flag", true));
    EXPECT_TRUE(key.WriteBinary("Blob", blob));
    EXPECT_TRUE(key.WriteBinary("NoBytes", {}));
    EXPECT_TRUE(key.WriteString("Weird \"name\" = x", "y"));
  }
  TRegistryKey key(TRegistryScope::Machine);
  ASSERT_TRUE(key.OpenKeyReadOnly("Software\\ORV\\Movrana"));
  EXPECT_EQ(key.ReadString("Text"), text);
  EXPECT_EQ(key.ReadString(""), "default value");
  EXPECT_EQ(key.ReadString("Empty"), "");
  EXPECT_EQ(key.ReadInteger("Min32"), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(key.ReadInt64("Max64"), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(key.ReadFloat("Days"), 0.1 + 0.2);
  EXPECT_EQ(key.ReadFloat("Tiny"), 4.9e-324);
  EXPECT_EQ(key.ReadBool("Flag"), true);
  EXPECT_EQ(key.ReadBinary("Blob"), blob);
  EXPECT_EQ(key.ReadBinary("NoBytes"), std::vector<uint8_t>{});
  EXPECT_EQ(key.ReadString("Weird \"name\" = x"), "y");

  // Types are kept: a reader of another type gets nothing, except 64-bit reads of 32-bit values.
  EXPECT_EQ(key.ReadInteger("Text"), std::nullopt);
  EXPECT_EQ(key.ReadString("Min32"), std::nullopt);
  EXPECT_EQ(key.ReadInteger("Max64"), std::nullopt);
  EXPECT_EQ(key.ReadInt64("Min32"), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(key.ReadFloat("Missing"), std::nullopt);
  EXPECT_EQ(key.GetDataType("Text"), TRegDataType::Text);
  EXPECT_EQ(key.GetDataType("Max64"), TRegDataType::Int64);
  EXPECT_EQ(key.GetDataType("Missing"), TRegDataType::None);
  EXPECT_EQ(key.GetDataSize("Empty"), 1);  // the terminating zero
  EXPECT_EQ(key.GetDataSize("Blob"), 4);
  EXPECT_EQ(key.GetDataSize("Missing"), -1);

  // A read-only key refuses writes; the file holds text another program can read.
  EXPECT_FALSE(key.WriteInteger("Min32", 1));
  std::string file = ReadWholeFile(RegistryFile(TRegistryScope::Machine));
  EXPECT_NE(file.find("[Software\\ORV\\Movrana]"), std::string::npos) << file;
  EXPECT_NE(file.find("\"Min32\"=dword:-2147483648"), std::string::npos) << file;
  EXPECT_FALSE(std::filesystem::exists(RegistryFile(TRegistryScope::User)));
}

TEST_F(RegistryStore, KeysAndNamesIgnoreCase) {
  TRegistryKey writer(TRegistryScope::Machine);
  ASSERT_TRUE(writer.OpenKey("Software\\ORV\\Movrana", true));
  ASSERT_TRUE(writer.WriteString("Completion_Status", "ok"));
  ASSERT_TRUE(writer.WriteString("Ärger", "1"));

  TRegistryKey other(TRegistryScope::Machine);
  ASSERT_TRUE(other.OpenKey("\\software\\orv\\MOVRANA\\", false));
  EXPECT_EQ(other.ReadString("completion_status"), "ok");
  EXPECT_EQ(other.ReadString("äRGER"), "1");
  ASSERT_TRUE(other.WriteString("COMPLETION_STATUS", "failed"));
  EXPECT_EQ(writer.ReadString("Completion_Status"), "failed");
  // One value, one key, each keeping its first spelling.
  EXPECT_EQ(other.GetValueNames(), (std::vector<std::string>{"Completion_Status", "Ärger"}));
  ASSERT_TRUE(other.OpenKey("SOFTWARE", false));
  EXPECT_EQ(other.GetKeyNames(), std::vector<std::string>{"ORV"});
  EXPECT_TRUE(other.KeyExists("software\\Orv\\movrana"));
}

TEST_F(RegistryStore, CreateEnumerateAndDelete) {
  TRegistryKey key(TRegistryScope::User);
  EXPECT_FALSE(key.OpenKey("A\\B", false));
  EXPECT_FALSE(key.OpenKeyReadOnly("A"));
  EXPECT_FALSE(key.WriteString("x", "no key open"));
  ASSERT_TRUE(key.OpenKey("A\\B\\C", true));
  ASSERT_TRUE(key.WriteInteger("v", 1));
  ASSERT_TRUE(key.CreateKey("A\\D"));
  ASSERT_TRUE(key.CreateKey("A\\B x"));
  EXPECT_TRUE(key.KeyExists("A\\B"));  // parents come with their children

  ASSERT_TRUE(key.OpenKey("A", false));
  EXPECT_EQ(key.GetKeyNames(), (std::vector<std::string>{"B", "B x", "D"}));
  EXPECT_TRUE(key.GetValueNames().empty());
  ASSERT_TRUE(key.OpenKey("", false));
  EXPECT_EQ(key.GetKeyNames(), std::vector<std::string>{"A"});

  EXPECT_TRUE(key.DeleteKey("a\\b"));  // with its subkey and values
  EXPECT_FALSE(key.KeyExists("A\\B\\C"));
  EXPECT_FALSE(key.KeyExists("A\\B"));
  EXPECT_TRUE(key.KeyExists("A\\B x"));
  EXPECT_FALSE(key.DeleteKey("A\\B"));
  EXPECT_FALSE(key.DeleteKey(""));

  ASSERT_TRUE(key.OpenKey("A\\D", false));
  ASSERT_TRUE(key.WriteString("gone", "soon"));
  EXPECT_TRUE(key.DeleteValue("GONE"));
  EXPECT_FALSE(key.ValueExists("gone"));
  EXPECT_FALSE(key.DeleteValue("gone"));

  // A key deleted behind an open handle comes back on the next write.
  TRegistryKey other(TRegistryScope::User);
  EXPECT_TRUE(other.DeleteKey("A\\D"));
  EXPECT_EQ(key.ReadString("gone"), std::nullopt);
  EXPECT_TRUE(key.WriteString("back", "again"));
  EXPECT_TRUE(other.KeyExists("A\\D"));
}

TEST_F(RegistryStore, UpdateWritesOnceAtTheEnd) {
  TRegistryKey key(TRegistryScope::User);
  ASSERT_TRUE(key.OpenKey("Software\\ORV\\Movrana", true));
  ASSERT_TRUE(key.WriteInteger("Main_Left", 1));
  ASSERT_TRUE(key.WriteInteger("Gone", 1));
  const auto file = RegistryFile(TRegistryScope::User);
  const std::string before = ReadWholeFile(file);

  key.BeginUpdate();
  EXPECT_TRUE(key.WriteInteger("main_left", 10));
  EXPECT_TRUE(key.WriteInteger("Main_Top", 20));
  EXPECT_TRUE(key.WriteString("Main_Top", "twenty"));
  EXPECT_TRUE(key.DeleteValue("gone"));
  EXPECT_FALSE(key.DeleteValue("never there"));
  // This key sees its pending values; the file and other keys do not yet.
  EXPECT_EQ(key.ReadInteger("Main_Left"), 10);
  EXPECT_EQ(key.ReadString("main_top"), "twenty");
  EXPECT_FALSE(key.ValueExists("Gone"));
  EXPECT_EQ(key.GetValueNames(), (std::vector<std::string>{"Main_Left", "Main_Top"}));
  EXPECT_EQ(ReadWholeFile(file), before);
  TRegistryKey other(TRegistryScope::User);
  ASSERT_TRUE(other.OpenKeyReadOnly("Software\\ORV\\Movrana"));
  EXPECT_EQ(other.ReadInteger("Main_Left"), 1);

  EXPECT_TRUE(key.EndUpdate());
  EXPECT_EQ(other.ReadInteger("Main_Left"), 10);
  EXPECT_EQ(other.ReadString("Main_Top"), "twenty");
  EXPECT_FALSE(other.ValueExists("Gone"));

  // Closing the key applies what is pending.
  key.BeginUpdate();
  EXPECT_TRUE(key.WriteBool("Dkp_Log_Visible", true));
  key.CloseKey();
  EXPECT_EQ(other.ReadBool("Dkp_Log_Visible"), true);
}

TEST_F(RegistryStore, FolderComesFromTheEnvironment) {
  TTempDir config;
  unsetenv("MOVRANA_REGISTRY_DIR");
  setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  EXPECT_EQ(RegistryFile(TRegistryScope::Machine), config.path() / "orv" / "machine.ini");
  unsetenv("XDG_CONFIG_HOME");
  std::string home = config.path() / "home";
  setenv("HOME", home.c_str(), 1);
  EXPECT_EQ(RegistryFile(TRegistryScope::User), config.path() / "home" / ".config" / "orv" / "user.ini");
  setenv("MOVRANA_REGISTRY_DIR", m_dir.path().c_str(), 1);
  EXPECT_EQ(RegistryFolder(), m_dir.path());
}

TEST_F(RegistryStore, UnwritableFolderFailsWithReason) {
  WriteTextFile(m_dir / "plain", "a file, not a folder");
  setenv("MOVRANA_REGISTRY_DIR", (m_dir / "plain" / "orv").c_str(), 1);
  TRegistryKey key(TRegistryScope::Machine);
  EXPECT_FALSE(key.OpenKey("Software\\ORV", true));
  EXPECT_FALSE(key.LastError().empty());
  EXPECT_FALSE(key.OpenKeyReadOnly("Software\\ORV"));
}

TEST_F(RegistryStore, DamagedLinesAreSkipped) {
  WriteTextFile(RegistryFile(TRegistryScope::User),
                "; comment\r\n[Good]\r\n\"a\"=dword:7\r\n\"b\"=dword:x\r\nno equals sign\r\n\"c\"=sz:\"open\n"
                "\"d\"=hex:0\n\"e\"=qword:99999999999999999999\n\"f\"=what:1\n\"g\"=float:1.5\n"
                "[Bad]trailer\n\"h\"=dword:1\n[Control\x01Key]\n\"i\"=dword:1\n");
  TRegistryKey key(TRegistryScope::User);
  ASSERT_TRUE(key.OpenKey("Good", false));
  EXPECT_EQ(key.GetValueNames(), (std::vector<std::string>{"a", "g"}));
  ASSERT_TRUE(key.WriteInteger("z", 1));
  EXPECT_EQ(key.ReadInteger("a"), 7);
  EXPECT_EQ(key.ReadFloat("g"), 1.5);
  ASSERT_TRUE(key.OpenKey("", false));
  EXPECT_EQ(key.GetKeyNames(), std::vector<std::string>{"Good"});
}

TEST_F(RegistryStore, TwoProcessesKeepEachOthersValues) {
  constexpr int kWrites = 40;
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    children[c] = fork();
    ASSERT_GE(children[c], 0);
    if (children[c] == 0) {
      close(go[1]);
      char start;
      if (read(go[0], &start, 1) != 1) _exit(10);
      TRegistryKey key(TRegistryScope::Machine);
      if (!key.OpenKey("Software\\ORV\\Movrana", true)) _exit(11);
      for (int i = 0; i < kWrites; ++i)
        if (!key.WriteInteger("p" + std::to_string(c) + "_" + std::to_string(i), i)) _exit(12);
      _exit(0);
    }
  }
  close(go[0]);
  ASSERT_EQ(write(go[1], "gg", 2), 2);  // both start at once
  close(go[1]);
  for (pid_t child : children) EXPECT_EQ(WaitChild(child), 0);

  TRegistryKey key(TRegistryScope::Machine);
  ASSERT_TRUE(key.OpenKeyReadOnly("software\\orv\\movrana"));
  EXPECT_EQ(key.GetValueNames().size(), 2u * kWrites);
  for (int c = 0; c < 2; ++c)
    for (int i = 0; i < kWrites; ++i)
      EXPECT_EQ(key.ReadInteger("P" + std::to_string(c) + "_" + std::to_string(i)), i) << c << " " << i;
}

TEST_F(RegistryStore, CrashBeforeRenameKeepsTheOldFile) {
  TRegistryKey key(TRegistryScope::Machine);
  ASSERT_TRUE(key.OpenKey("Software\\ORV\\Movrana", true));
  ASSERT_TRUE(key.WriteString("Completion_Status", "ok"));
  const auto file = RegistryFile(TRegistryScope::Machine);
  const std::string before = ReadWholeFile(file);

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    SetRegistryCommitHook([](const std::filesystem::path&) { raise(SIGKILL); });
    TRegistryKey dying(TRegistryScope::Machine);
    if (dying.OpenKey("Software\\ORV\\Movrana", false)) dying.WriteString("Completion_Status", "converting");
    _exit(0);
  }
  EXPECT_EQ(WaitChild(child), -SIGKILL);

  EXPECT_EQ(ReadWholeFile(file), before);
  int leftovers = 0;
  for (const auto& entry : std::filesystem::directory_iterator(m_dir.path()))
    if (entry.path().filename().string().starts_with("machine.ini.tmp-")) {
      ++leftovers;
      EXPECT_NE(ReadWholeFile(entry.path()).find("converting"), std::string::npos);
    }
  EXPECT_EQ(leftovers, 1);
  EXPECT_EQ(key.ReadString("Completion_Status"), "ok");

  // The next writer clears the dead writer's temporary file.
  ASSERT_TRUE(key.WriteString("Completion_Status", "failed"));
  for (const auto& entry : std::filesystem::directory_iterator(m_dir.path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("machine.ini.tmp-")) << entry.path();
  EXPECT_EQ(key.ReadString("Completion_Status"), "failed");
}

// A store written by hand keeps what the program does not understand: comments, a damaged value, a
// value without quotes, a damaged key name with what follows it and a key nobody reads, all where
// they were; only the values the program writes change, and new ones join their key.
TEST_F(RegistryStore, LinesItDoesNotUnderstandStayWhereTheyWere) {
  const std::string settings =
      "; my notes\r\n"
      "# more notes\n"
      "[Software\\ORV\\Movrana\\settings]\n"
      "\"Enc_target_size\"=dword:4400x\n"
      "\"Gen_Theme\"=sz:\"Default\"\n"
      "\"Burn_Speed\"=8x\n"
      "; between values\n"
      "\"Enc_video_qmin\"=dword:0002\n";
  const std::string rest =
      "[Unknown\\Section]\n"
      "\"x\"=what:1\n"
      "[Broken\n"
      "\"y\"=dword:1\n"
      "\n"
      "[Software\\ORV\\Movrana]\n";
  const fs::path file = RegistryFile(TRegistryScope::Machine);
  WriteTextFile(file, settings + rest + "\"Completion_Status\"=sz:\"ok\"");

  TRegistryKey state(TRegistryScope::Machine);
  ASSERT_TRUE(state.OpenKey("Software\\ORV\\Movrana", false));
  ASSERT_TRUE(state.WriteString("Completion_Status", "idle"));
  EXPECT_EQ(ReadWholeFile(file), settings + rest + "\"Completion_Status\"=sz:\"idle\"");
  ASSERT_TRUE(state.WriteString("Dvd_Folder", "/w/clip/"));
  EXPECT_EQ(ReadWholeFile(file), settings + rest + "\"Completion_Status\"=sz:\"idle\"\n\"Dvd_Folder\"=sz:\"/w/clip/\"\n");

  TRegistryKey key(TRegistryScope::Machine);
  ASSERT_TRUE(key.OpenKey("Software\\ORV\\Movrana\\settings", false));
  EXPECT_EQ(key.ReadInteger("Enc_video_qmin"), 2);
  EXPECT_FALSE(key.ValueExists("Enc_target_size"));
  EXPECT_EQ(key.GetUnreadableValues(),
            (std::vector<TRegUnreadableValue>{{"Software\\ORV\\Movrana\\settings", "Enc_target_size", "dword:4400x"},
                                              {"Software\\ORV\\Movrana\\settings", "Burn_Speed", "8x"}}));
  ASSERT_TRUE(key.WriteString("Gen_Theme", "Dark"));
  ASSERT_TRUE(key.WriteBool("Burn_On_Dvd", false));
  std::string changed = settings;
  changed.replace(changed.find("sz:\"Default\""), 12, "sz:\"Dark\"");
  EXPECT_EQ(ReadWholeFile(file), changed + "\"Burn_On_Dvd\"=dword:0\n" + rest +
                                     "\"Completion_Status\"=sz:\"idle\"\n\"Dvd_Folder\"=sz:\"/w/clip/\"\n");

  // A deleted value and key take their own lines with them, nothing else; the deleted key's parent
  // still exists.
  ASSERT_TRUE(key.DeleteValue("Gen_Theme"));
  ASSERT_TRUE(key.DeleteKey("Unknown\\Section"));
  changed.erase(changed.find("\"Gen_Theme\""), std::string("\"Gen_Theme\"=sz:\"Dark\"\n").size());
  std::string restLeft = rest;
  restLeft.erase(0, std::string("[Unknown\\Section]\n").size());
  EXPECT_EQ(ReadWholeFile(file), changed + "\"Burn_On_Dvd\"=dword:0\n" + restLeft +
                                     "\"Completion_Status\"=sz:\"idle\"\n\"Dvd_Folder\"=sz:\"/w/clip/\"\n\n[Unknown]\n");
}
