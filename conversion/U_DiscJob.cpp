/*
 * Converts the titles of a job one after another and then writes the menu and IFO files for what
 * was converted. Run picks one video standard for the whole disc, then gives each title a bit rate
 * from the bytes and playing time still left, so a title that came out smaller or larger than
 * planned changes the rate of those after it. The rate, reserve and aspect arithmetic sits in
 * TJobRules, apart from the converter's state. A failure or an abort empties the list of finished
 * titles and nothing more is written; a full disc keeps the list, so the titles already converted
 * still get their IFO files.
 */
#include "conversion/U_DiscJob.h"

#include "Common/U_Format.h"
#include "Common/Various_utils.h"
#include "IFO/mux/U_DVDMux_50.h"
#include "IFO/menus/U_Menu_50.h"
#include "conversion/U_AvUtils_50.h"
#include "conversion/U_Encoder_50.h"

#include <algorithm>
#include <cmath>

namespace {

// The multiplexer's own share of a VOB (measured on its output): a navigation pack per VOBU, the
// last video pack of a VOBU padded (half a pack on average), VOBUs of 12 to 15 pictures (about two
// a second); a video pack carries 2,025 bytes of its 2,048 on average, an audio pack 2,016.
constexpr int64_t kVobusPerSecond = 2;
// 2 VOBUs a second, each with 2,048 bytes of navigation pack and 1,024 of padding, make 49,152
// bit/s.
constexpr double kVobuOverheadBitsPerSecond = kVobusPerSecond * (2048 + 1024) * 8.0;
constexpr double kVideoPayloadShare = 2025.0 / 2048;
constexpr double kAudioPayloadShare = 2016.0 / 2048;
// The encoder's rate deviates a little; the last title set has no later one to make up for it.
constexpr double kEncoderMargin = 0.98;
// Upper limit of the video rate in bit/s; the audio check in Run uses the same number as a
// literal, so the two have to change together.
constexpr int64_t kMaxVideoRate = 8500000;
// Counted once per title set and once for the manager; NavigationReserve doubles the sum for the
// BUP copies.
constexpr int64_t kIfoFixedBytes = 16 * 1024;
constexpr int64_t kIfoBytesPerVobu = 8;
constexpr int64_t kMenuPageBytes = 3 * 1024 * 1024;  // a page's VOB measured at about 2.5 MB

}  // namespace

// Durations are in microseconds, hence the factor 8,000,000 from bytes to bits per second. For
// example, 4,000,000,000 bytes over 7,200,000,000 µs give 4,444,444 bit/s; less 49,152 of
// overhead, times 2025/2048 and 0.98, about 4,259,000 are left for video. The result lies between
// 0 and kMaxVideoRate, and 0 means the overhead alone uses up the room.
int64_t TJobRules::BitRate(int64_t roomBytes, int64_t remainingDuration, int64_t titlesetDuration) {
  // Run clamps an overspent remaining duration to 0, so the title's own length stands in for it
  // here and the division below keeps a usable divisor.
  if (remainingDuration == 0) remainingDuration = titlesetDuration;
  if (remainingDuration <= 0) return kMaxVideoRate;
  const double muxRate = 8000000.0 * double(roomBytes) / double(remainingDuration);
  const double videoRate = (muxRate - kVobuOverheadBitsPerSecond) * kVideoPayloadShare * kEncoderMargin;
  if (videoRate <= 0) return 0;
  return static_cast<int64_t>(std::min(videoRate, double(kMaxVideoRate)));
}

// Scales audio bytes up to the packs that carry them, rounded up: 2,016 bytes take 2,048 and 2,017
// take 2,050. Zero or negative estimates cost nothing.
int64_t TJobRules::AudioOnDisc(int64_t audioBytes) {
  return audioBytes <= 0 ? 0 : static_cast<int64_t>(std::ceil(double(audioBytes) / kAudioPayloadShare));
}

// Example: 2 titles, 7,200 seconds and 1 menu page give 14,400 VOBUs, so 2 * (16,384 * 3 + 14,400
// * 8) = 328,704 bytes, plus 3,145,728 for the menu page. The duration is cut to whole seconds
// before it is multiplied.
int64_t TJobRules::NavigationReserve(size_t titlesets, int64_t duration, int32_t menuPages) {
  // Each title set's IFO and its BUP: fixed tables, then a time map and a VOBU address map entry
  // per VOBU; the manager's IFO and BUP; the menu's VOB.
  const int64_t vobus = std::max<int64_t>(duration, 0) / 1000000 * kVobusPerSecond;
  return 2 * (kIfoFixedBytes * (int64_t(titlesets) + 1) + vobus * kIfoBytesPerVobu) +
         std::max(menuPages, 0) * kMenuPageBytes;
}

// Accepts rates around 25 and around 50; 23.976, 24, 29.97 and 59.94 fall outside both ranges and
// lead to NTSC, as does the 0 that DecideStandard passes for an unknown rate.
bool TJobRules::AutomaticPal(double rate) { return (rate > 24.1 && rate < 27.485) || (rate > 48.2 && rate < 54.97); }

// A source at 15 pictures a second is duplicated for either standard, one at 18 only for NTSC.
bool TJobRules::Duplicates(double rate, bool pal) { return pal ? rate < 16.5 : rate < 19.5; }

// A setting of 1 or 2 overrides the source's shape. Otherwise the limit of 1.5 lies between 4:3
// (1.33) and 16:9 (1.78), and exactly 1.5 counts as 4:3.
bool TJobRules::Widescreen(uint8_t tvScreen, double displayAspect) {
  if (tvScreen == 1) return false;
  if (tvScreen == 2) return true;
  return displayAspect > 1.5;
}


bool TDiscJob::DecideStandard() {
  // One standard for the whole disc: a VobSub subtitle decides it, else the setting, else the first
  // title set's rate.
  for (int32_t i = 0; i < m_conv.TitlesetCount(); ++i) {
    Tav_titleset* ts = m_conv.Titleset(i);
    bool pal = false;
    if (ts->Subtitles().FirstVobSubIsPal(pal)) {
      m_conv.SetVideoStandard(pal ? 1 : 2);
      m_conv.LogF(TSeverity::EVT_INFO, pal ? "The Subtitles included in this movie force the video standard to PAL"
                                    : "The Subtitles included in this movie force the video standard to NTSC");
      // The first title set with a VobSub standard wins; later ones are not asked.
      break;
    }
  }
  if (m_conv.VideoStandard == 1) {
    m_conv.LogF(TSeverity::EVT_INFO, "PAL 25 FPS output format set by user");
    return true;
  }
  if (m_conv.VideoStandard == 2) {
    m_conv.LogF(TSeverity::EVT_INFO, "NTSC 29.97 FPS output format set by user");
    return false;
  }
  // Needs at least one title set; Run returns on an empty job before it calls this.
  const Tav_titleset& first = *m_conv.Titleset(0);
  const double rate = first.FrameRateDen() > 0 ? double(first.FrameRateNum()) / first.FrameRateDen() : 0;
  const bool pal = TJobRules::AutomaticPal(rate);
  m_conv.LogF(TSeverity::EVT_INFO, pal ? "PAL 25 FPS output format set automatically" : "NTSC 29.97 FPS output format set automatically");
  return pal;
}


// Success is assigned only in the last statement, so each early return leaves it as it was.
void TDiscJob::Run() {
  TAvEncoderSettings& settings = m_conv.Settings();
  m_conv.TotalSourceBytes = m_conv.SourceSize();
  m_conv.FinishedSourceBytes = 0;
  const size_t titles = size_t(m_conv.TitlesetCount());
  std::vector<TVobuCollection*> done;
  int64_t remainingDuration = m_conv.TotalDuration();
  int64_t remainingBytes = m_conv.AvailableVideoSize();
  if (titles == 0) return;
  if (remainingBytes <= 0) {
    m_conv.LogF(TSeverity::EVT_ERROR, "The disc has no room left for video: capacity %s, audio and original files %s",
         ByteSizeToText(m_conv.Capacity), ByteSizeToText(m_conv.Capacity - remainingBytes));
    return;
  }
  // The navigation files limit the number of titles: refuse such a job before converting anything.
  TIfoParametersContext parameters = m_conv.IfoParameters();
  parameters.menuCollection = parameters.menuPresent ? &m_conv.MenuCollection() : nullptr;
  // An empty text means the job is within the limits; otherwise the text is the message to log.
  if (const std::string limit = CheckIfoTitleLimits(titles, parameters); !limit.empty()) {
    m_conv.LogF(TSeverity::EVT_ERROR, "%s", limit);
    return;
  }
  const bool pal = DecideStandard();
  bool complete = true;
  // At least 1, because the next line divides by it; that division rounds up, so 7 titles at 6 a
  // page need 2 pages.
  const int32_t perPage = std::max(m_conv.MenuCollection().EntriesPerPage(), 1);
  const int32_t menuPages = parameters.menuPresent ? (int32_t(titles) + perPage - 1) / perPage : 0;
  const int64_t reserve = TJobRules::NavigationReserve(titles, m_conv.TotalDuration(), menuPages);
  int64_t writtenBytes = 0;  // VOB bytes of the title sets converted so far

  for (size_t i = 0; i < titles; ++i) {
    if (m_conv.AbortFlag) {
      done.clear();
      break;
    }
    Tav_titleset& ts = *m_conv.Titleset(int32_t(i));
    m_conv.SetCurrentTitleset(i);
    const int title = static_cast<int>(i) + 1;

    // Audio of 7,500,000 bit/s leaves exactly 1,000,000 and still passes; one bit more ends the
    // job.
    if (8500000 - ts.AudioBitRate() < 1000000) {
      m_conv.LogF(TSeverity::EVT_ERROR, "Title %d: its audio streams (%d bit/s) leave less than 1,000,000 bit/s for the video",
           title, ts.AudioBitRate());
      done.clear();
      break;
    }
    // Each title set's rate comes from the bytes really left after the ones before it.
    const int64_t room = RoomForVideo(i, writtenBytes, reserve);
    // The room covers this title and all later ones, so it is spread over their joint duration,
    // not over this title's alone.
    m_conv.SetVideoBitRate(TJobRules::BitRate(room, remainingDuration, ts.VideoDuration()));

    if (m_conv.OnTitleset) m_conv.OnTitleset(&m_conv, title);
    m_conv.CurrentReadBytes = 0;
    m_conv.CurrentSourceBytes = ts.SourceSize();
    // The settings object is shared by all titles, so padding from one must not carry over into
    // the next.
    settings.padTop = settings.padBottom = settings.padLeft = settings.padRight = 0;

    const bool wide = TJobRules::Widescreen(m_conv.TvScreen, ts.DisplayAspect());
    settings.displayAspect = wide ? 16.f / 9 : 4.f / 3;
    ts.VobuCollection().wideScreen = wide;
    if (m_conv.TvScreen == 1)
      m_conv.LogF(TSeverity::EVT_INFO, "Fullscreen (4:3) set by user");
    else if (m_conv.TvScreen == 2)
      m_conv.LogF(TSeverity::EVT_INFO, "Widescreen (16:9) set by user");
    else
      m_conv.LogF(TSeverity::EVT_INFO, wide ? "Widescreen (16:9) set automatically" : "Fullscreen (4:3) set automatically");

    m_conv.Pal = pal;
    m_conv.SetDvdProfile();
    settings.frameRateNum = ts.FrameRateNum() > 0 ? ts.FrameRateNum() : 25;
    settings.frameRateDen = ts.FrameRateDen() > 0 ? ts.FrameRateDen() : 1;
    const double rate = double(settings.frameRateNum) / settings.frameRateDen;
    m_conv.LogF(TSeverity::EVT_INFO, "Video source original frame rate: %.2f", rate);
    m_conv.Duplication = TJobRules::Duplicates(rate, pal);
    ts.VobuCollection().SetFps(pal ? 25 : 30);
    // The encoder is then given the output rate instead of the source's, 25/1 or 30000/1001. The
    // source rate was computed and logged before this overwrites it.
    if (m_conv.Duplication) {
      settings.frameRateNum = pal ? 25 : 30000;
      settings.frameRateDen = pal ? 1 : 1001;
      m_conv.LogF(TSeverity::EVT_WARNING, "Source frame rate is too low to allow pulldown conversion.Frame duplication will be used.");
    }

    m_conv.Output().SetupDvdOutput(title, false);
    m_conv.Output().DeleteFiles();
    if (!m_conv.OpenOutput()) {
      done.clear();
      break;
    }
    if (m_conv.OnEncodeInit)
      m_conv.OnEncodeInit(&m_conv, settings.width, settings.height, wide ? 4 : 16, wide ? 3 : 9,
                   static_cast<int>(ts.VobuCollection().frameRate));
    const int result = m_conv.ConvertTitleset(static_cast<int>(i));
    if (result != 0 || m_conv.AbortFlag) {
      done.clear();
      break;
    }
    // Checked even though ConvertTitleset returned 0: a read error is kept per source file, and
    // the first one found is enough to reject the title.
    bool readFailed = false;
    for (int32_t f = 0; f < ts.FileCount() && !readFailed; ++f) {
      if (ts.File(f)->LastResult() != AVERROR(EIO)) continue;
      m_conv.LogF(TSeverity::EVT_ERROR, "Title %d: reading \"%s\" failed before its end (the file shrank or could not be read)",
           title, ts.File(f)->FileName());
      readFailed = true;
    }
    // SourcesEndedWhole logs its own error, and it is skipped after a failed read, so a title gets
    // one of the two messages, not both.
    if (readFailed || !SourcesEndedWhole(ts, title)) {
      done.clear();
      break;
    }
    if (m_conv.EncodedVideoBytes == 0) {
      // The source opened, but every picture failed to decode: there is no title to describe.
      m_conv.LogF(TSeverity::EVT_ERROR, "Title %d: no picture of its video could be decoded", title);
      done.clear();
      break;
    }
    if (m_conv.DuplicatedFrames > 0)
      m_conv.LogF(TSeverity::EVT_WARNING, "%d frames duplicated", m_conv.DuplicatedFrames);
    if (m_conv.DroppedFrames > 0) m_conv.LogF(TSeverity::EVT_WARNING, "%d frames dropped", m_conv.DroppedFrames);
    const auto& stats = ts.VobuCollection().statistics;
    if (stats.overflowCount > 0)
      m_conv.LogF(TSeverity::EVT_WARNING, "P-SDT buffer overflow %d times, %d bytes peak", stats.overflowCount,
           stats.largestOverflow);
    if (stats.underflowCount > 0)
      m_conv.LogF(TSeverity::EVT_WARNING, "P-SDT buffer Underflow %d times, %d bytes peak", stats.underflowCount,
           stats.largestUnderflow);
    // The list holds plain pointers into the title sets, which must stay alive until WriteDisc is
    // done. Titles are added in order and a failure clears the whole list, so entry i is always
    // title i; WriteDisc relies on this when it picks the button names.
    done.push_back(&ts.VobuCollection());
    for (int32_t f = 0; f < ts.Subtitles().Count(); ++f) {
      const TSttFile* subtitle = ts.Subtitles().GetFile(f);
      m_conv.LogF(TSeverity::EVT_INFO, "Ext. Subtitle file %s has provided %d / %d entries",
           subtitle->FileName().toStdString(), subtitle->PacketsProvided, subtitle->EntryCount());
    }
    // Comes after the loop above, which still reads the subtitle files' counts.
    ts.ClearSubtitles();

    m_conv.FinishedSourceBytes += m_conv.CurrentSourceBytes;
    writtenBytes += ts.VobuCollection().writtenBytes;
    remainingDuration -= ts.VideoDuration();
    // Asks for the room from the next title on, so only audio still to come is subtracted. After
    // the last title a full disc is no failure, since nothing was left out.
    if (RoomForVideo(i + 1, writtenBytes, reserve) <= 0) {
      if (i + 1 < titles) {
        // The titles asked for do not all fit: what was converted is described in the IFO files,
        // but the job is not a success, so no incomplete disc is burnt.
        std::string omitted;
        for (size_t k = i + 1; k < titles; ++k)
          omitted += (omitted.empty() ? "" : ", ") + std::to_string(k + 1) + " \"" + m_conv.TitleNames()[k] + "\"";
        m_conv.LogF(TSeverity::EVT_ERROR, "The disc is full: titles %s were not converted", omitted);
        complete = false;
      }
      break;
    }
    // Zero makes BitRate fall back to the next title's own duration.
    if (remainingDuration < 0) remainingDuration = 0;
  }

  if (done.empty()) return;
  // WriteDisc has to stand first: with `complete` on the left, a full disc would skip writing the
  // IFO files altogether.
  m_conv.Success = WriteDisc(done, parameters, pal) && complete;
}

// Expects at least one finished title, since the menu takes its shape from the first. The menu is
// encoded before the IFO files because they are written from its VOBU collection too. False means
// the menu failed or no IFO file was written.
bool TDiscJob::WriteDisc(std::span<TVobuCollection* const> done, TIfoParametersContext& parameters, bool pal) {
  const std::filesystem::path folder = m_conv.Output().GetPath();
  std::unique_ptr<TVobuCollection> menuVob;
  std::vector<TVobuCollection*> menus;
  if (parameters.menuPresent) {
    // Titles are reported from 1 up, which leaves 0 to stand for the menu.
    if (m_conv.OnTitleset) m_conv.OnTitleset(&m_conv, 0);
    m_conv.MenuCollection().OnLog = m_conv.OnLog;
    m_conv.MenuCollection().SetPal(pal);
    // Only the titles that were converted get a button: after a full disc the others are missing.
    QStringList names;
    for (size_t i = 0; i < done.size(); ++i) names << QString::fromStdString(m_conv.TitleNames()[i]);
    m_conv.MenuCollection().BuildPages(names);
    TMenuEncodeEvents events;
    events.OnEncodeInit = [this](int width, int height, int a, int b, int rate) {
      if (m_conv.OnEncodeInit) m_conv.OnEncodeInit(&m_conv, width, height, a, b, rate);
    };
    events.OnPreviewFrame = [this](const AVFrame* picture, int64_t) {
      if (m_conv.Preview && m_conv.OnPreviewFrame) m_conv.OnPreviewFrame(&m_conv, picture);
    };
    events.MuxFactory = m_conv.MuxFactory;
    menuVob =
        EncodeMenu(m_conv.MenuCollection(), (folder / "VIDEO_TS.VOB").string(), done.front()->wideScreen, events);
    if (!menuVob) {
      m_conv.LogF(TSeverity::EVT_ERROR, "The menu could not be encoded: no IFO file is written");
      return false;
    }
    // Only a borrowed pointer; menuVob owns the collection and is declared outside this block so
    // that it lives through the IFO writing below.
    menus.push_back(menuVob.get());
    parameters.menuCollection = &m_conv.MenuCollection();
  } else {
    parameters.menuCollection = nullptr;
  }
  // A writer set on the converter replaces the standard one; either way a count of 0 or less is a
  // failure.
  const int written = m_conv.IfoWriter ? m_conv.IfoWriter(folder, done, menus, &parameters)
                                       : WriteDvdIfoFiles(folder, done, menus, &parameters);
  if (written <= 0) return false;
  // Only warns; a folder that is too large does not change the result.
  WarnWhenFolderTooLarge(folder);
  return true;
}

bool TDiscJob::SourcesEndedWhole(const Tav_titleset& ts, int title) const {
  const std::optional<TCutSource> cut = FindCutSource(ts);
  if (!cut) return true;
  m_conv.LogF(TSeverity::EVT_ERROR,
              "Title %d: \"%s\" ends at %s but declares a duration of %s (the file is damaged or incomplete)", title,
              cut->file->FileName(), MicrosecondsToTimeText(cut->end), MicrosecondsToTimeText(cut->declared));
  return false;
}

// Bytes left for video from title index `first` on: capacity less VOBs written, the reserve, the
// original files if they go on the disc, and the audio of the titles still to convert. With
// 4,700,000,000 of capacity, 2,000,000,000 written, a reserve of 3,474,432 and 201,600,000 bytes
// of audio (204,800,000 in packs), 2,491,725,568 remain. The result can be negative, and `first`
// may equal the title count, which subtracts no audio.
int64_t TDiscJob::RoomForVideo(size_t first, int64_t writtenBytes, int64_t reserve) const {
  int64_t room = m_conv.Capacity - writtenBytes - reserve;
  if (m_conv.AddOriginals) room -= m_conv.SourceSize();
  for (int32_t k = int32_t(first); k < m_conv.TitlesetCount(); ++k)
    room -= TJobRules::AudioOnDisc(m_conv.Titleset(k)->EstimatedAudioSize());
  return room;
}

void TDiscJob::WarnWhenFolderTooLarge(const std::filesystem::path& folder) const {
  std::error_code error;
  int64_t size = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error))
    if (entry.is_regular_file(error)) size += int64_t(entry.file_size(error));
  // No navigation reserve is taken off here, because the IFO and menu files are already part of
  // the measured size.
  const int64_t room = m_conv.Capacity - (m_conv.AddOriginals ? m_conv.SourceSize() : 0);
  if (size > room)
    m_conv.LogF(TSeverity::EVT_WARNING, "The DVD folder (%s) is larger than the room on the disc (%s)", ByteSizeToText(size),
         ByteSizeToText(room));
}

// The job object lives only inside the callback, while the converter is captured by reference and
// must still exist when the callback runs.
bool ConvertAllTitlesets(AvConverter& converter) {
  return converter.RunJob([&converter] { TDiscJob(converter).Run(); });
}

bool StartDiscJob(AvConverter& converter) {
  return converter.Start([&converter] { TDiscJob(converter).Run(); });
}
