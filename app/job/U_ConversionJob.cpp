/*
 * Settles where a DVD job writes, guards and clears that folder, and turns settings into log
 * entries and converter parameters. The free functions share no state; only TDvdFolderLock keeps
 * something between calls, one open descriptor and its file name. Work on folders reports failure
 * by returning false with a text in `error`. PrepareDvdFolder does not itself ask
 * WhyDvdFolderIsNotDeletable, so that check has to come first. MoveEarlierOriginalAside likewise
 * has to run before a clearing of Everything, which would delete "ORIGINAL" with the rest.
 */
#include "app/job/U_ConversionJob.h"

#include "Common/U_Format.h"
#include "Common/U_UnicodeUtils.h"
#include "Common/Various_utils.h"
#include "app/services/D_ShellServices.h"
#include "app/settings/U_MovranaSettings.h"
#include "app/project/U_VTHelper.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace conversionjob {

namespace {

fs::path NearestExisting(const std::string& folder) { return NearestExistingFolder(folder); }

// The path without a trailing separator, "." and ".." resolved where the path exists.
fs::path Canonical(const std::string& name) {
  // Made absolute first, so a relative name can be compared with an absolute one. weakly_canonical
  // resolves links in the part that exists and tidies the rest as text, so a folder not made yet
  // can be compared too.
  std::error_code error;
  fs::path path = fs::weakly_canonical(fs::absolute(name, error), error);
  // A separator at the end can survive for a folder that does not exist, and path comparison
  // counts it as one more, empty element. The root "/" keeps its only character.
  std::string text = path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(text);
}

// Compares whole path elements, not text: "/a/bc/x" is not inside "/a/b", because "bc" differs
// from "b". A folder counts as inside itself. Both paths must come from Canonical, or two
// spellings of one place would not match.
bool Inside(const fs::path& file, const fs::path& folder) {
  auto f = file.begin();
  for (auto d = folder.begin(); d != folder.end(); ++d, ++f)
    if (f == file.end() || *f != *d) return false;
  return true;
}

}  // namespace

// Climbs from the folder while the parent has the same device number; the last folder with that
// number is the mount point. With a volume mounted at "/mnt/disc", "/mnt/disc/new" climbs to
// "/mnt/disc" and stops, as "/mnt" is on another device. Failures give "/".
std::string MountPointOf(const std::string& folder) {
  fs::path path = NearestExisting(folder);
  std::error_code error;
  // Links have to be resolved before climbing: parent_path only cuts text, and the folder that
  // contains a link may be on another volume than the link's target.
  path = fs::canonical(path, error);
  if (error) return "/";
  struct stat own {};
  if (stat(path.c_str(), &own) != 0) return "/";
  while (path != path.root_path()) {
    struct stat parent {};
    // A parent that cannot be examined ends the climb as well, leaving the last folder known to be
    // on the volume.
    if (stat(path.parent_path().c_str(), &parent) != 0 || parent.st_dev != own.st_dev) break;
    path = path.parent_path();
  }
  return path.string();
}

uint64_t WorkingFolderFreeSpace(const std::string& workingFolder) {
  return DiskFreeSpace(NearestExisting(workingFolder).string());
}

// Blanks go before dots, so a base name of " Film.. " becomes "Film.." and then "Film".
std::string DvdNameFromSource(const std::string& sourceFile) {
  std::string name = WideExtractFileBaseName(sourceFile);
  size_t first = name.find_first_not_of(" \t");
  size_t last = name.find_last_not_of(" \t");
  // A name of blanks only gives npos here; substr would throw on it, so it becomes empty and ends
  // as "DVD".
  name = first == std::string::npos ? std::string() : name.substr(first, last - first + 1);
  while (!name.empty() && name.back() == '.') name.pop_back();
  // A name that would make the DVD folder the working folder itself or its parent.
  if (name.empty() || name == "." || name == "..") return "DVD";
  return name;
}

// Gives the first reason found. The name test reads the path as given, while the later tests
// compare canonical paths, so a link to the home folder is recognised as well.
std::string WhyDvdFolderIsNotDeletable(const std::string& dvdFolder, const std::string& workingFolder,
                                       const std::vector<std::string>& sources) {
  fs::path folder = Canonical(dvdFolder);
  // The normal form of "/work/film/" keeps its last separator and so has an empty filename; the
  // parent path then yields "film". An empty DVD name gives "/work//", whose leaf is "work": that
  // case is caught by the comparison with the working folder, not by the name test.
  std::string leaf = fs::path(dvdFolder).lexically_normal().filename().string();
  if (leaf.empty()) leaf = fs::path(dvdFolder).lexically_normal().parent_path().filename().string();
  if (leaf.find_first_not_of(" .") == std::string::npos)
    return Format("The DVD folder \"%s\" has no name of its own; nothing is deleted", dvdFolder);
  if (folder == folder.root_path()) return Format("The DVD folder \"%s\" is the root folder; nothing is deleted", dvdFolder);
  if (folder == Canonical(workingFolder))
    return Format("The DVD folder \"%s\" is the working folder itself; nothing is deleted", dvdFolder);
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0' && folder == Canonical(home))
    return Format("The DVD folder \"%s\" is the home folder; nothing is deleted", dvdFolder);
  for (const auto& source : sources) {
    // Clearing would take such a source with it: "/work/film/a.avi" lies in "/work/film".
    if (Inside(Canonical(source), folder))
      return Format("The DVD folder \"%s\" holds the source file \"%s\"; nothing is deleted", dvdFolder, source);
  }
  return {};
}

// Separators at the end are reduced to one: "/work//" and "film" give "/work/film/". The root is
// left as it is, giving "/film/" and not "//film/".
std::string DvdFolderFor(const std::string& workingFolder, const std::string& dvdName) {
  std::string folder = workingFolder;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (folder != "/") folder += '/';
  return folder + dvdName + '/';
}

bool VideoTsHoldsFiles(const std::string& dvdFolder) {
  std::error_code error;
  const fs::path videoTs = fs::path(dvdFolder) / "VIDEO_TS";
  // is_empty answers false when it fails, so a "VIDEO_TS" that exists but cannot be read counts as
  // holding files.
  return fs::is_directory(videoTs, error) && !fs::is_empty(videoTs, error);
}

namespace {

// A path that does not exist is no error for remove_all, so callers need not test for it. A
// symbolic link is removed itself; its target stays.
bool RemoveAll(const fs::path& path, std::string& error) {
  std::error_code code;
  fs::remove_all(path, code);
  if (!code) return true;
  error = Format("\"%s\" cannot be deleted: %s", path.string(), code.message());
  return false;
}

}  // namespace

// Everything removes the entries but keeps the folder itself. The first failure stops the work,
// and what was deleted before it stays deleted.
bool PrepareDvdFolder(const std::string& dvdFolder, TDvdFolderClearing clearing, std::string& error) {
  std::error_code code;
  fs::path folder(dvdFolder);
  if (clearing == TDvdFolderClearing::DiscFolders) {
    for (const char* part : {"VIDEO_TS", "AUDIO_TS"})
      if (!RemoveAll(folder / part, error)) return false;
  } else if (clearing == TDvdFolderClearing::Everything && fs::is_directory(folder, code)) {
    for (const auto& entry : fs::directory_iterator(folder, code))
      if (!RemoveAll(entry.path(), error)) return false;
  }
  // Runs for all three clearings. An existing folder is no error, and the call resets `code`, so
  // nothing left from the clearing reaches the test below.
  fs::create_directories(folder / "AUDIO_TS", code);
  if (code) {
    error = Format("The folder \"%s\" cannot be made: %s", (folder / "AUDIO_TS").string(), code.message());
    return false;
  }
  return true;
}

bool MoveEarlierOriginalAside(const std::string& dvdFolder, std::string& movedTo, std::string& error) {
  movedTo.clear();
  std::error_code code;
  const fs::path original = fs::path(dvdFolder) / "ORIGINAL";
  // symlink_status looks at the link itself, so an "ORIGINAL" that is a dangling link is moved too
  // instead of passing for absent.
  if (!fs::exists(fs::symlink_status(original, code))) return true;
  fs::path folder = fs::path(dvdFolder).lexically_normal();
  // Without this, "/work/film/" would give "/work/film/ ORIGINAL", a name inside the folder about
  // to be cleared.
  if (folder.filename().empty()) folder = folder.parent_path();
  const std::string base = folder.string() + " ORIGINAL";
  fs::path target = base;
  // Tries "film ORIGINAL", "film ORIGINAL 2", "film ORIGINAL 3" and so on. Taken names are skipped
  // because rename may replace an empty folder already there.
  for (int number = 2; fs::exists(fs::symlink_status(target, code)); ++number) target = base + " " + std::to_string(number);
  fs::rename(original, target, code);
  if (code) {
    error = Format("The folder \"%s\" of an earlier job cannot be moved aside: %s", original.string(), code.message());
    return false;
  }
  movedTo = target.string();
  return true;
}

namespace {

constexpr size_t kLongestFileName = 255;

// FNV-1a: the same 32 bits for the same name in every process.
uint32_t NameHash(const std::string& text) {
  uint32_t hash = 2166136261u;
  // Unsigned arithmetic wraps at 32 bits, as the hash needs; unsigned char keeps bytes above 127
  // from being sign-extended.
  for (unsigned char c : text) hash = (hash ^ c) * 16777619u;
  return hash;
}

// At most `bytes` bytes of `text`, never ending inside a UTF-8 character.
std::string CutAtCharacter(const std::string& text, size_t bytes) {
  // Also keeps text[bytes], the first byte to be dropped, within range below. While that byte is a
  // continuation byte the cut moves back: "aé" has 3 bytes, and a cut at 2 would split the "é", so
  // it moves to 1 and leaves "a".
  if (text.size() <= bytes) return text;
  while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) --bytes;
  return text.substr(0, bytes);
}

// Inode numbers are unique only within one device, so both values have to match.
bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

std::string TDvdFolderLock::LockFileFor(const std::string& dvdFolder) {
  // Normalised so that "/work/film", "/work/film/" and "/work/./film" share one lock file,
  // "/work/.film.lock".
  const fs::path folder = fs::path(dvdFolder).lexically_normal();
  const fs::path bare = folder.has_filename() ? folder : folder.parent_path();
  const std::string name = bare.filename().string();
  std::string lockName = "." + name + ".lock";
  // A folder name near the longest a file name may be: the lock's name is cut and made unique again.
  if (lockName.size() > kLongestFileName) {
    // The suffix has 14 bytes, leaving 255 - 1 - 14 = 240 for the name. Names of 250 bytes or more
    // come here, and the hash of the whole name tells apart two that share their first 240 bytes.
    const std::string suffix = Format(".%08x.lock", NameHash(name));
    lockName = "." + CutAtCharacter(name, kLongestFileName - 1 - suffix.size()) + suffix;
  }
  return (bare.parent_path() / lockName).string();
}

// Never waits for another job. The descriptor is the lock: it is stored only once the lock is
// proved good, and each failing path closes it.
bool TDvdFolderLock::Acquire(const std::string& dvdFolder, std::string& error) {
  Release();
  const std::string file = LockFileFor(dvdFolder);
  std::error_code code;
  // The result is not tested, because a parent that is still missing makes the open below fail
  // with a message.
  fs::create_directories(fs::path(file).parent_path(), code);
  // A former holder may remove the file between our open and our lock: then the lock is on a file
  // nobody else will open, and the attempt starts again. Only a regular file of this user is taken:
  // a link is not followed, and a FIFO or device of that name is neither used nor removed.
  for (int attempt = 0; attempt < 8; ++attempt) {
    // O_CLOEXEC keeps started programs from inheriting the descriptor, which would hold the lock
    // after this job let go.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd < 0) {
      error = errno == ELOOP
                  ? Format("The DVD folder \"%s\" cannot be locked (%s is a symbolic link; it is left as it is)", dvdFolder, file)
                  : Format("The DVD folder \"%s\" cannot be locked (%s: %s)", dvdFolder, file, std::strerror(errno));
      return false;
    }
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_uid != ::geteuid()) {
      ::close(fd);
      error = Format("The DVD folder \"%s\" cannot be locked (%s is not a regular file of this user; it is left as it is)",
                     dvdFolder, file);
      return false;
    }
    int locked;
    do locked = ::flock(fd, LOCK_EX | LOCK_NB);
    while (locked != 0 && errno == EINTR);
    if (locked != 0) {
      // Saved first, since close may change errno.
      const int why = errno;
      ::close(fd);
      error = why == EWOULDBLOCK
                  ? Format("The DVD folder \"%s\" is being written by another job; this job stops and changes nothing", dvdFolder)
                  : Format("The DVD folder \"%s\" cannot be locked (%s: %s)", dvdFolder, file, std::strerror(why));
      return false;
    }
    struct stat named {};
    // Job A holds inode 10 and B opens it; A unlinks the file and closes, and B gets its lock. The
    // name is now gone or belongs to inode 11 made by C, so B must close and try again.
    if (::lstat(file.c_str(), &named) == 0 && SameFile(opened, named)) {
      m_fd = fd;
      m_file = file;
      return true;
    }
    ::close(fd);
  }
  error = Format("The DVD folder \"%s\" cannot be locked (%s keeps changing)", dvdFolder, file);
  return false;
}

// Does nothing when no lock is held, so the destructor may follow an explicit call.
void TDvdFolderLock::Release() {
  if (m_fd < 0) return;
  // Removed while still held, so a job waiting for this file finds it gone and makes a new one; only
  // when the name still is our file.
  struct stat held {}, named {};
  // Unlinking after the close could remove the name of a file that another job has locked
  // meanwhile, and a third job could then lock a new one.
  if (::fstat(m_fd, &held) == 0 && ::lstat(m_file.c_str(), &named) == 0 && SameFile(held, named)) ::unlink(m_file.c_str());
  ::close(m_fd);
  m_fd = -1;
  m_file.clear();
}

namespace {

TJobLogEntry Info(std::string text) { return {TSeverity::EVT_INFO, std::move(text)}; }
TJobLogEntry Check(std::string text, bool checked) { return {TSeverity::EVT_INFO, std::move(text), true, checked}; }

}  // namespace

std::vector<TJobLogEntry> BurnSettingsBlock(const TMovranaSettings& settings) {
  std::vector<TJobLogEntry> block{
      Info("--------------Default burn settings begin--------------"),
      Check("Burn result to DVD", settings.Burn_On_Dvd),
      Check("Include originals", settings.Burn_AddOriginalFilesToDvd),
      Check("Prefer SAO for DVD-R", settings.Burn_Prefer_SAO_Mode),
      Check("Don't eject after burn complete", settings.Burn_Dont_Eject_At_Completion),
      Check("Delete files after burn complete", settings.Burn_delete_files)};
  // A writer is stored as a drive letter; codes below 'A', zero among them, count as none.
  if (static_cast<unsigned char>(settings.Burn_Writer) >= 'A')
    block.push_back(Info(Format("Default speed selected: %s", settings.Burn_Speed)));
  else
    block.push_back(Info("No default writer set"));
  block.push_back(Info("--------------Default burn settings end--------------"));
  return block;
}

std::vector<TJobLogEntry> MenuSettingsBlock(const TMenuStorage& menu, const TTranslate& translate) {
  std::vector<TJobLogEntry> block{Info("--------------Menu settings begin--------------"),
                                  Check(translate("Menu"), menu.present())};
  if (menu.present()) {
    block.push_back(Check(translate("Auto start playback"), menu.auto_play));
    block.push_back(Check(translate("Loop playback"), menu.loop_playback));
    block.push_back(Check(translate("Sequential playback"), menu.sequential_play));
  }
  block.push_back(Info("--------------Menu settings end--------------"));
  return block;
}

std::vector<TJobLogEntry> EncodingBlock(const TMovranaSettings& settings, const TTranslate& translate) {
  // A qmin of zero or less counts as 1, which avoids a division by zero. The division drops
  // fractions: 1 gives 100%, 2 gives 50%, 3 gives 33%.
  const int32_t qmin = settings.Enc_video_qmin > 0 ? settings.Enc_video_qmin : 1;
  return {Info("--------------Encoding begin--------------"),
          Info(Format(translate("Encoder quality: %d%%"), 100 / qmin)),
          Check(translate("Engine Log"), settings.enc_Log_Engine_Messages)};
}

// `addOriginals` goes in as the wish and comes out as the decision. With a capacity of 4000 MiB,
// 300 of audio and 3000 of originals, 700 MiB remain for video; that is under 1024, so the
// originals are dropped and the line shows 3700 MiB.
std::vector<TJobLogEntry> ProjectSizeEntries(const TJobSizes& sizes, bool& addOriginals, const TTranslate& translate) {
  constexpr int64_t kLeastVideo = int64_t{1} << 30;
  std::vector<TJobLogEntry> entries;
  if (addOriginals && sizes.AvailableVideo < kLeastVideo) {
    // The video takes the originals' room; whether they still fit is known, and warned about, only
    // once the video is made.
    addOriginals = false;
    // Without the originals the video has their room too.
    const int64_t video = sizes.Capacity - sizes.Audio;
    // Audio larger than the capacity would make the video size negative; it is shown as 0.
    entries.push_back(Info(Format(translate("Project size %s (%s audio - %s video)"), ByteSizeToText(sizes.Capacity),
                                  ByteSizeToText(sizes.Audio), ByteSizeToText(video < 0 ? 0 : video))));
  } else if (addOriginals) {
    entries.push_back(Info(Format(translate("Project size %s (%s audio - %s video - %s originals)"),
                                  ByteSizeToText(sizes.Capacity), ByteSizeToText(sizes.Audio),
                                  ByteSizeToText(sizes.AvailableVideo), ByteSizeToText(sizes.Sources))));
  } else {
    entries.push_back(Info(Format(translate("Project size %s (%s audio - %s video)"), ByteSizeToText(sizes.Capacity),
                                  ByteSizeToText(sizes.Audio), ByteSizeToText(sizes.AvailableVideo))));
  }
  return entries;
}

// The setting counts MiB. It is widened before the shift because 4400 << 20 is 4,613,734,400, too
// much for 32 bits.
int64_t TargetBytes(const TMovranaSettings& settings) { return static_cast<int64_t>(settings.Enc_target_size) << 20; }

TConversionJobSettings JobSettingsFor(const TMovranaSettings& settings, const std::string& dvdFolder,
                                      const TMenuStorage& menu) {
  TConversionJobSettings job;
  // Plain joining of text, hence the need for the separator at the end of `dvdFolder`.
  job.VideoFolder = dvdFolder + "VIDEO_TS/";
  job.CapacityBytes = TargetBytes(settings);
  job.VideoStandard = static_cast<uint8_t>(settings.TvFmt_Video_Standard);
  job.TvScreen = static_cast<uint8_t>(settings.TvFmt_TV_Screen);
  job.Priority = std::clamp(static_cast<int>(settings.Enc_Conversion_priority), 0, 6);
  // Passed on as stored, without the minimum of 1 that EncodingBlock applies for its percentage.
  job.VideoQMin = settings.Enc_video_qmin;
  job.EngineLog = settings.enc_Log_Engine_Messages;
  job.Menu = menu;
  job.AddOriginals = settings.Burn_AddOriginalFilesToDvd;
  return job;
}

int32_t ProgressValue(int64_t done, int64_t total) {
  if (total <= 0) return 0;
  float fraction = static_cast<float>(done) / static_cast<float>(total);
  long value = std::lround(fraction * 65536.0f);
  // One of three gives 21845. A count beyond the total stays at 65536, and a negative one becomes
  // 0.
  return static_cast<int32_t>(std::clamp<long>(value, 0, 65536));
}

}  // namespace conversionjob
