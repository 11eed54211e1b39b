/*
 * Turns a project into a conversion job and passes the converter's events on to the shell.
 * StartJob copies settings, menu, titles, files, stream choices, subtitles and chapters into the
 * one AvConverter, lets the caller decide about the originals once the sizes are known, and then
 * starts the job. Events travel the other way through callbacks set in the constructor. The order
 * matters: the converter is reset before it is filled, files are added before their streams are
 * adjusted, and the output path is set before the start.
 */
#include "app/job/U_ConversionDriver.h"

#include "Common/U_Format.h"

#include <algorithm>
#include "app/project/U_VTHelper.h"
#include "IFO/mux/U_DVDMux_50.h"
#include "IFO/menus/U_Menu_50.h"
#include "conversion/U_AvConverter.h"
#include "conversion/U_DiscJob.h"

extern "C" {
#include <libavutil/dict.h>
}

// Each callback tests its target when the event fires, so handlers assigned after construction
// still work. The lambdas hold this, which is why the destructor has to stop the worker first.
TAvConversionDriver::TAvConversionDriver() : m_converter(std::make_unique<AvConverter>()) {
  m_converter->OnStart = [this](const AvConverter*) {
    if (OnStart) OnStart();
  };
  m_converter->OnFinish = [this](const AvConverter*) {
    if (OnFinish) OnFinish();
  };
  m_converter->OnProgress = [this](const AvConverter*, int64_t done, int64_t, int64_t total) {
    if (OnProgress) OnProgress(done, total);
  };
  m_converter->OnStatus = [this](const AvConverter*, const std::string& text) {
    if (OnStatus) OnStatus(text);
  };
  m_converter->OnTranslate = [this](const AvConverter*, std::string& text) {
    if (OnTranslate) OnTranslate(text);
  };
  m_converter->OnTitleset = [this](const AvConverter* sender, int index) {
    if (!OnTitleStarted) return;
    std::string firstFile;
    // Without a current title set or a file in it, the event still goes out, with an empty file
    // name.
    if (const Tav_titleset* set = sender->CurrentTitleset(); set != nullptr && set->FileCount() > 0)
      firstFile = set->File(0)->Cluster().GetAtom(0).FileName();
    const TAvEncoderSettings& rates = sender->Settings();
    OnTitleStarted(index, firstFile, rates.minRate, rates.videoBitRate, rates.maxRate);
  };
  m_converter->OnEncodeInit = [this](const AvConverter*, int width, int height, int a, int b, int rate) {
    if (OnVideoSize) OnVideoSize(width, height, a, b, rate);
  };
  m_converter->OnPreviewFrame = [this](const AvConverter*, const AVFrame* picture) {
    if (OnPreviewFrame) OnPreviewFrame(picture);
  };
  m_converter->OnLog = [this](const void* sender, TSeverity severity, std::string_view fmt,
                              std::span<const TFormatArg> args) {
    if (OnLog) OnLog(sender, severity, fmt, args);
  };
}

void TAvConversionDriver::SetPreview(bool on) { m_converter->Preview = on; }

TAvConversionDriver::~TAvConversionDriver() {
  // The worker may still call the lambdas set in the constructor, so it has to end before the
  // members go.
  m_converter->Abort();
  m_converter->WaitForWorker();
}

namespace {

// The title's chapter marks (ms from the title's start) on the source file they fall into, in
// 90 kHz ticks from that file's start.
void AddChapters(const TVideoSegmentstorage& title, Tav_titleset& set) {
  if (set.FileCount() == 0) return;
  for (int c = 0; c < title.Chapters.Count(); ++c) {
    const Tchapter* chapter = title.Chapters.GetChapter(c);
    if (chapter == nullptr || chapter->start <= 0) continue;
    int64_t fileStartMs = 0;
    int32_t file = 0;
    // Moves on file by file until the mark lies inside one; the last file takes what is left. With
    // files of 600 s and 500 s, a mark at 700000 ms passes the first and lands in the second at
    // (700000 - 600000) * 90 = 9000000 ticks.
    for (; file + 1 < set.FileCount() && file + 1 <= title.FileSet.Count(); ++file) {
      const TAvFileCluster* cluster = title.FileSet.Items(file);
      // Durations are in microseconds; one set by the user wins over the one read from the file.
      int64_t durationUs = cluster->duration_from_user > 0 ? cluster->duration_from_user : cluster->duration_from_file;
      // An unknown duration ends the search, because the start of the next file cannot be worked
      // out from it.
      if (durationUs <= 0 || chapter->start < fileStartMs + durationUs / 1000) break;
      fileStartMs += durationUs / 1000;
    }
    set.File(file)->Chapters().AddChapter((chapter->start - fileStartMs) * 90);
  }
}

TFont MenuFont(const TProjectFont& font) {
  return TFont{QString::fromStdString(font.Name), font.Size,
               (font.Style & TProjectFont::fsBold) != 0,      (font.Style & TProjectFont::fsItalic) != 0,
               (font.Style & TProjectFont::fsUnderline) != 0, (font.Style & TProjectFont::fsStrikeOut) != 0,
               font.Color};
}

// The project's menu: whether the disc has one, how it plays, and its look.
void HandOverMenu(AvConverter& conv, const TMenuStorage& menu) {
  TIfoParametersContext& ifo = conv.IfoParameters();
  ifo.menuPresent = menu.present();
  if (!menu.present()) return;
  ifo.autoPlay = menu.auto_play;
  ifo.loopPlayback = menu.loop_playback;
  ifo.sequentialPlayback = menu.sequential_play;
  ApplyMenuLook(conv.MenuCollection(), menu);
}

}  // namespace

void ApplyMenuLook(TDVD_Menu_collection& pages, const TMenuStorage& menu) {
  pages.Title = QString::fromStdString(menu.title);
  pages.Background = QString::fromStdString(menu.background);
  pages.SetEntriesPerPage(menu.entries_per_pages());
  pages.SetTitleFont(MenuFont(menu.Title_Font));
  pages.SetItemsFont(MenuFont(menu.Items_Font));
}

bool TAvConversionDriver::StartJob(const TVideo_segments_collection& titles, const TConversionJobSettings& settings,
                                   std::string& error) {
  AvConverter& conv = *m_converter;
  // A worker that is still ending counts as well: the Reset below would change the converter while
  // that worker may be using it.
  if (conv.Running() || conv.HasWorker()) {
    error = "A conversion is running already";
    return false;
  }
  if (titles.Count() == 0) {
    error = "The project holds no title";
    return false;
  }
  conv.Reset();
  // Set again only when a source file cannot be added, which lets the caller tell that failure
  // from the others.
  PreparationFailed = false;
  conv.Success = false;
  conv.AddOriginals = settings.AddOriginals;
  conv.Capacity = settings.CapacityBytes;
  conv.SetVideoStandard(settings.VideoStandard);
  conv.SetTvScreen(settings.TvScreen);
  conv.Priority = std::clamp(settings.Priority, 0, 6);
  conv.SetQMin(settings.VideoQMin);
  conv.SetEngineLog(settings.EngineLog);
  HandOverMenu(conv, settings.Menu);
  for (int t = 0; t < titles.Count(); ++t) {
    const TVideoSegmentstorage& title = *titles.Items(t);
    Tav_titleset* set = conv.AddTitleset(title.friendly_name);
    for (int f = 0; f < title.FileSet.Count(); ++f) {
      const TAvFileCluster& cluster = *title.FileSet.Items(f);
      int64_t duration = cluster.duration_from_user > 0 ? cluster.duration_from_user : AV_TIME_NONE;
      const std::string firstName = cluster.Cluster.Count() > 0 ? cluster.Cluster.GetAtom(0).FileName() : std::string();
      // Reported once per title, before its first file is added.
      if (f == 0 && settings.OnPreparing) settings.OnPreparing(firstName);
      TAv_input_file* file = set->AddFile(cluster.Cluster, duration);
      if (file == nullptr) {
        error = Format("File \"%s\" preparation failed. Can't continue", firstName);
        PreparationFailed = true;
        // Gives up the titles added so far, so that no half-filled job is left behind.
        conv.Reset();
        return false;
      }
      // The start times found when the file was added: a stream that starts later than the
      // others keeps its delay.
      file->SetMinPts(cluster.start_Pts);
      file->SetMinDts(cluster.start_Dts);
      for (int k = 0; k < title.Streams.Count(); ++k) {
        const Tsegment_stream& stream = *title.Streams.Items(k);
        // The stream settings are kept per title, so those of other files are passed over; the
        // range check covers a file that has fewer streams than the project recorded.
        if (stream.file_index != f || stream.stream_index < 0 || stream.stream_index >= file->StreamCount()) continue;
        file->SetPtsOffset(stream.stream_index, stream.Pts_Offset);
        file->SetDtsOffset(stream.stream_index, stream.Dts_Offset);
      }
    }
    // Runs after all files of the title are in, since the set's stream list spans them. A stream
    // is matched by its file index together with its index within that file, and the first match
    // wins.
    for (int s = 0; s < set->StreamCount(); ++s) {
      TAV_Input_Stream* input = set->InputStream(s);
      if (input->Stream == nullptr) continue;
      for (int k = 0; k < title.Streams.Count(); ++k) {
        const Tsegment_stream& stream = *title.Streams.Items(k);
        if (stream.file_index != input->FileIndex || stream.stream_index != input->Stream->index) continue;
        input->Discard = stream.discard;
        input->Delay = stream.delay;
        // An empty language leaves the source's own tag in place.
        if (!stream.language.empty())
          av_dict_set(&input->Stream->metadata, "language", stream.language.c_str(), 0);
        break;
      }
    }
    for (int k = 0; k < title.External_Subts.Count(); ++k) {
      const TExternal_Subt* subtitle = title.External_Subts.Items(k);
      if (subtitle != nullptr && subtitle->IsValid()) set->NewSubtitleFile()->Assign(subtitle->File());
    }
    AddChapters(title, *set);
  }
  // Asked after all titles are in, so the sizes cover the whole project. The answer replaces the
  // AddOriginals value taken from the settings; without the callback that value stands.
  if (settings.OnSizesKnown)
    conv.AddOriginals = settings.OnSizesKnown(conv.Capacity, conv.EstimatedAudioSize(), conv.AvailableVideoSize(),
                                              conv.SourceSize());
  conv.Output().SetPath(settings.VideoFolder);
  if (!StartDiscJob(conv)) {
    error = "The conversion could not be started";
    return false;
  }
  return true;
}

void TAvConversionDriver::Abort() { m_converter->Abort(); }
void TAvConversionDriver::SetPaused(bool paused) { m_converter->SetPaused(paused); }
bool TAvConversionDriver::Paused() const { return m_converter->Paused(); }
bool TAvConversionDriver::Success() const { return m_converter->Success; }
int64_t TAvConversionDriver::SourceSize() const { return m_converter->SourceSize(); }
int64_t TAvConversionDriver::Capacity() const { return m_converter->Capacity; }

void TAvConversionDriver::SetPriority(int priority) { m_converter->SetPriority(priority); }
int TAvConversionDriver::Priority() const { return m_converter->Priority; }

void TAvConversionDriver::Reset() {
  // Called from the finish event, while the worker is still ending: only the flags go.
  m_converter->AbortFlag = false;
}
