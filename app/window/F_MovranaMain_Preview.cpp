/*
 * Feeds the preview panel with the logo, a rendered menu page, a picture from a source file or the
 * pictures of a running conversion. Each source first calls BuildPreviewGraph with its size,
 * aspect and rate, then sends its pictures through PushPreviewBitmap or PushPreviewFrame. The
 * current mode decides whether the slider turns menu pages or seeks in the source file. The last
 * graph parameters are kept, so the graph can be rebuilt after a session lock or on the user's
 * request. Attach has to run before AttachConverter, which reads the state of the panel.
 */
#include "app/window/F_MovranaMain_Preview.h"

#include "Common/U_Format.h"
#include "IFO/menus/U_Menu_50.h"
#include "app/log/C_Logger.h"
#include "app/settings/U_MovranaSettings.h"
#include "app/job/U_ConversionDriver.h"
#include "app/widgets/U_PreviewRenderer.h"
#include "app/project/U_ProjectFiles.h"
#include "conversion/U_AvUtils_50.h"
#include "platform/TComClasses.h"

#include <QAction>
#include <QApplication>
#include <QDockWidget>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QSlider>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>

namespace {

// Sources whose first packets after a seek may not start a picture: decoding waits for a key picture.
bool WaitsForKeyPicture(AVCodecID id) {
  return id == AV_CODEC_ID_MPEG1VIDEO || id == AV_CODEC_ID_MPEG2VIDEO || id == AV_CODEC_ID_WMV1;
}

// "hh:nn:ss.zzz" of a time in microseconds (negative times show as 0).
std::string ClockText(int64_t microseconds) {
  // Hours are not wrapped at a day. For example, 3723004000 microseconds are 3723004 ms and give
  // "01:02:03.004".
  const int64_t ms = std::max<int64_t>(0, microseconds / 1000);
  return Format("%.2d:%.2d:%.2d.%.3d", int(ms / 3600000), int(ms / 60000 % 60), int(ms / 1000 % 60), int(ms % 1000));
}

struct TPacketDeleter {
  // av_packet_free wants the address of the pointer and sets it to null; here that is only the
  // local copy.
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};

// Qt keeps override cursors on a stack, so each set needs one restore. The destructor does this on
// early returns and exceptions too.
struct TOverrideCursor {
  TOverrideCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~TOverrideCursor() { QApplication::restoreOverrideCursor(); }
};

// Packets of all streams count towards this limit, so a file that yields no picture cannot keep
// the window waiting without end.
constexpr int kMaxPacketsPerSeek = 800;

}  // namespace

// The probe exists from the start, so other methods ask only whether it is opened. SeekFile is a
// replaceable function; by default it passes the call on to the file.
TPreviewHost::TPreviewHost() : m_probe(std::make_unique<TAv_input_file>()) {
  SeekFile = [](TAv_input_file& file, int64_t microseconds, bool keyBefore) { return file.Seek(microseconds, keyBefore); };
}

TPreviewHost::~TPreviewHost() {
  m_graph.reset();
  ClosePreviewFile();
}

void TPreviewHost::Attach(IShellWindow& window) {
  m_window = &window;
  const TShellWidgets widgets = window.Widgets();
  m_panel = widgets.Dkp_Preview;
  m_renderer = qobject_cast<TPreviewRenderer*>(widgets.DsVideoWindow);
  m_slider = widgets.SlPreview;
  m_label = widgets.LbpreviewDetails;
  // Without all four widgets no graph is made and no signal connected; BuildPreviewGraph and the
  // pushes then stop at the null graph.
  if (!m_panel || !m_renderer || !m_slider || !m_label) return;
  m_graph = std::make_unique<TPreviewGraph>(*m_renderer);
  m_graph->OnRun = [this] { m_renderer->StartClock(); };
  m_probe->OnLog = window.Log().AsLogEvent();
  connect(m_panel, &QDockWidget::visibilityChanged, this, [this](bool visible) { PanelVisibleChanged(visible); });
  connect(m_slider, &QSlider::valueChanged, this, [this](int position) { SliderChanged(position); });
  m_reactivate = new QAction(QString::fromStdString(Tr("Reactivate preview")), m_renderer);
  m_reactivate->setObjectName("ActReactivatePreview");
  m_reactivate->setToolTip(QString::fromStdString(Tr("Try this if the preview is black")));
  connect(m_reactivate, &QAction::triggered, this, [this] {
    // Rebuilds with the remembered parameters. The rebuild clears the panel, and only a running
    // conversion sends new pictures to fill it.
    if (m_window->Converting()) BuildPreviewGraph(m_params.Width, m_params.Height, m_aspectX, m_aspectY, m_params.Rate);
  });
  m_renderer->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(m_renderer, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& position) { ShowContextMenu(position); });
}

void TPreviewHost::AttachConverter(IConversionDriver& converter) {
  m_converter = &converter;
  converter.OnVideoSize = [this](int width, int height, int aspectX, int aspectY, int rate) {
    ConverterVideoSize(width, height, aspectX, aspectY, rate);
  };
  converter.OnPreviewFrame = [this](const AVFrame* picture) { ConverterFrame(picture); };
  // visibilityChanged reports only later changes, so the converter gets the present state here.
  converter.SetPreview(m_panel && !m_panel->isHidden());
}

std::string TPreviewHost::Tr(std::string_view text) const {
  return m_window ? m_window->Translate(text) : std::string(text);
}

// ---- the graph --------------------------------------------------------------------------------

void TPreviewHost::BuildPreviewGraph(int width, int height, int aspectX, int aspectY, int rate) {
  // Stored before the early return below, so that SetSessionLocked can build the graph later from
  // the same values.
  m_params = {width, height, rate, m_window && m_window->Settings().Gen_FlipPreview};
  // The filter takes its fixed aspect; the panel shows the picture at the aspect it is meant for.
  m_aspectX = aspectX;
  m_aspectY = aspectY;
  // Zero means that no aspect is known, as for the logo, and avoids a division by zero; 4 and 3
  // give 1.33.
  if (m_renderer) m_renderer->SetDisplayAspect(aspectX > 0 && aspectY > 0 ? double(aspectX) / aspectY : 0);
  m_configured = true;
  if (m_sessionLocked || m_disabled || !m_graph) return;
  RemovePreviewGraph();
  // Set again because RemovePreviewGraph has just cleared it; without this, unlocking the session
  // would not rebuild the graph.
  m_configured = true;
  m_renderer->Clear();
  try {
    HRESULT created = S_OK;
    // False means the filter is not available: the command to register it is logged and the
    // preview is turned off. An exception is only logged and leaves the preview enabled.
    if (!m_graph->Build(CreateFilter, m_params, created)) {
      m_window->Log().AddWarning(Tr("DirectX preview is not available (filter not installed)."));
      const std::filesystem::path folder = RunningProgramFolder();
      m_window->Log().AddInfoFmt(Tr("To turn the preview on, register its filter: \"%s\" \"%s\""),
                                 (folder / "orv_regsvr").string(), (folder / kPushPreviewLibrary).string());
      EnablePreviewItems(true);
      return;
    }
    // For a hidden panel the graph is built but not started; PanelVisibleChanged runs it when the
    // panel appears.
    if (!m_panel->isHidden()) RunGraph();
  } catch (const std::exception& error) {
    m_window->Log().AddWarningFmt(Tr("Init preview error: [%s]"), error.what());
  }
}

void TPreviewHost::RemovePreviewGraph() {
  m_configured = false;
  if (m_graph) m_graph->Remove();
}

void TPreviewHost::RunGraph() {
  try {
    m_graph->Run();
  } catch (const std::exception& error) {
    m_window->Log().AddWarningFmt(Tr("Init preview error: [%s]"), error.what());
  }
}

// True turns the preview off, against what the name suggests. SetPreviewMode and BuildPreviewGraph
// then return early, and the panel cannot be shown from its toggle action.
void TPreviewHost::EnablePreviewItems(bool disabled) {
  m_disabled = disabled;
  if (!m_panel) return;
  if (disabled) m_panel->hide();
  m_panel->toggleViewAction()->setEnabled(!disabled);
}

void TPreviewHost::SetSessionLocked(bool locked) {
  // A repeated state must not rebuild the graph, since that clears the picture. On unlocking, the
  // graph is built again only if one was wanted.
  if (locked == m_sessionLocked) return;
  m_sessionLocked = locked;
  if (!locked && m_configured) BuildPreviewGraph(m_params.Width, m_params.Height, m_aspectX, m_aspectY, m_params.Rate);
}

void TPreviewHost::PanelVisibleChanged(bool visible) {
  // Told before the graph is checked, so the converter knows the panel's state even when there is
  // no graph.
  if (m_converter) m_converter->SetPreview(visible);
  if (!m_graph || !m_graph->Exists()) return;
  if (visible)
    RunGraph();
  else
    m_graph->Stop();
}

void TPreviewHost::ShowContextMenu(const QPoint& position) {
  if (!m_window->Converting()) return;
  QMenu menu(m_renderer);
  if (QMenu* priority = m_window->Widgets().MnuPriority) menu.addActions(priority->actions());
  menu.addSeparator();
  m_reactivate->setEnabled(!m_panel->isHidden());
  menu.addAction(m_reactivate);
  menu.exec(m_renderer->mapToGlobal(position));
}

// ---- what is shown ----------------------------------------------------------------------------

void TPreviewHost::SetPreviewMode(int mode) {
  // Asking for the current mode again does nothing. For pmSource no graph is built here, because
  // the picture size is known only once PreviewSourceFile has opened the file.
  if (m_disabled || mode == m_mode) return;
  if (m_mode == pmSource) ClosePreviewFile();
  switch (mode) {
    case pmNone: RemovePreviewGraph(); break;
    case pmLogo: ShowLogo(); break;
    case pmMenu: EnterMenuPreview(); break;
    default: break;
  }
  m_mode = mode;
}

void TPreviewHost::Show(const TPreviewRequest& request) {
  switch (request.Mode) {
    case TPreviewRequest::pmLogo: SetPreviewMode(pmLogo); break;
    case TPreviewRequest::pmMenu: {
      SetPreviewMode(pmMenu);
      // A negative page means "keep the slider's page".
      const int page = request.Page >= 0 ? request.Page : m_slider->value();
      // The signal is blocked and the page drawn directly: setValue would otherwise draw it a
      // second time when the value changes, and not at all when it stays the same.
      const QSignalBlocker quiet(m_slider);
      m_slider->setValue(page);
      RenderMenuPage(page);
      break;
    }
    case TPreviewRequest::pmSource: {
      SetPreviewMode(pmSource);
      const TAvFileCluster* group = request.Title ? request.Title->FileSet.Items(0) : nullptr;
      if (group) PreviewSourceFile(group->Cluster, request.Seconds);
      break;
    }
    default: break;
  }
}

void TPreviewHost::ShowLogo() {
  if (!m_window) return;
  const QImage logo = QImage(QStringLiteral(":/BM_LOGO")).convertToFormat(QImage::Format_ARGB32);
  BuildPreviewGraph(logo.width(), logo.height(), 0, 0, 5);
  PushPreviewBitmap(logo);
  m_slider->setEnabled(false);
  m_slider->hide();
  m_label->clear();
  m_mode = pmLogo;
}

void TPreviewHost::EnterMenuPreview() {
  if (!m_window) return;
  BuildPreviewGraph(720, 540, 4, 3, 5);
  // The highest page index: 13 entries at 6 per page give (13 - 1) / 6 = 2, so positions 0 to 2;
  // 12 entries give 1. The lower bound of 1 entry per page prevents a division by zero.
  int maximum = 0;
  if (TProjectFiles* files = m_window->Services().ProjectFiles ? m_window->Services().ProjectFiles->Files() : nullptr)
    maximum = (files->RootCount() - 1) / std::max<int>(1, files->Menu().entries_per_pages());
  const QSignalBlocker quiet(m_slider);
  if (maximum > 0) {
    m_slider->setRange(0, maximum);
    m_slider->setEnabled(true);
  } else {
    m_slider->setValue(0);
    m_slider->setEnabled(false);
  }
  m_slider->show();
  m_label->clear();
  m_mode = pmMenu;
}

void TPreviewHost::RenderMenuPage(int index) {
  if (m_mode != pmMenu || !m_window || !m_window->Services().ProjectFiles) return;
  TProjectFiles* files = m_window->Services().ProjectFiles->Files();
  if (!files) return;
  // The collection is built anew on each call, so the page follows the current names and look of
  // the project.
  TDVD_Menu_collection menu(true);
  menu.OnLog = m_window->Log().AsLogEvent();
  ApplyMenuLook(menu, files->Menu());
  QStringList names;
  for (int i = 0; i < files->Project().Count(); ++i)
    names << QString::fromStdString(files->Project().Items(i)->friendly_name);
  menu.BuildPages(names);
  if (menu.PageCount() <= 0) return;
  // The slider's range comes from another count than the pages built here, so the index is fitted
  // to the real pages.
  index = std::clamp(index, 0, menu.PageCount() - 1);
  TMenuPage* page = menu.GetPage(index);
  QImage picture;
  TMenuPage::SizePreviewBitmap(picture, true, false);
  page->Render(picture.width(), picture.height());
  page->DrawTo(picture, 255, picture.width(), picture.height(), false);
  PushPreviewBitmap(picture);
  m_label->setText(QString::fromStdString(Format(Tr("Menu page #%d"), index + 1)));
}

void TPreviewHost::ClosePreviewFile() {
  if (m_probe->Opened()) m_probe->Close();
}

void TPreviewHost::PreviewSourceFile(const TFileCluster& files, int64_t seconds) {
  if (m_mode != pmSource) return;
  // The same first file is still open: its picture and the slider position stay as they are.
  if (m_probe->Opened() && files.Count() > 0 && m_probe->FileName() == files.GetAtom(0).FileName()) return;
  ClosePreviewFile();
  m_slider->setEnabled(false);
  m_slider->hide();
  TOverrideCursor busy;
  // Lets the hidden slider disappear before the file is opened, which blocks the event loop.
  QCoreApplication::processEvents();
  m_probe->AssignFiles(files);
  if (!m_probe->Open() || !m_probe->HasVideo() || !m_probe->OpenDecoders()) return;
  AVRational aspect{0, 1};
  DoubleToRational(100, aspect, m_probe->DisplayAspect());
  BuildPreviewGraph(m_probe->MainVideoWidth(), m_probe->MainVideoHeight(), aspect.num, aspect.den, 30);
  const QSignalBlocker quiet(m_slider);
  if (seconds < 2) {
    m_slider->setEnabled(false);
    m_slider->setValue(0);
  } else {
    m_slider->setRange(0, static_cast<int>(std::min<int64_t>(seconds, INT32_MAX)));
    m_slider->setEnabled(true);
    // Starts in the middle: 90 seconds give position 45. Signals are blocked here, so the
    // SeekPreview call at the end is the only seek.
    m_slider->setValue(m_slider->maximum() / 2);
  }
  m_slider->show();
  m_label->show();
  SeekPreview(m_slider->value());
}

void TPreviewHost::SliderChanged(int position) {
  // In source mode a disabled slider means there is nothing to seek, as with files under 2
  // seconds.
  if (m_mode == pmMenu) RenderMenuPage(position);
  else if (m_mode == pmSource && m_slider->isEnabled()) SeekPreview(position);
}

void TPreviewHost::SeekPreview(int64_t seconds) {
  if (!m_probe->Opened()) return;
  if (!m_seekingDisabled) {
    // Positions count from the start of the film, file times from StartTime(): second 45 with a
    // start time of 500000 becomes 45500000.
    const int64_t target = seconds * 1000000 + m_probe->StartTime();
    // No key picture at or after the target (the file logged a warning): the one before it, so
    // that the panel still shows a picture and the next position seeks again.
    try {
      if (!SeekFile(*m_probe, target, false)) SeekFile(*m_probe, target, true);
    } catch (const std::exception&) {
      m_slider->setEnabled(false);
      m_window->Log().AddWarning(Tr("Seek throwed an exception. Seek bar disabled."));
      m_seekingDisabled = true;
    }
  }
  try {
    // Runs even when seeking failed or is turned off; the picture then comes from wherever the
    // file stands.
    DecodeFirstPicture();
  } catch (const std::exception&) {
    m_window->Log().AddError(Tr("Video decoding error. This video format might not be supported."));
  }
}

void TPreviewHost::DecodeFirstPicture() {
  const int streamIndex = m_probe->MainVideoStream();
  const AVStream* video = m_probe->Stream(streamIndex);
  if (!video) return;
  bool waitForKey = WaitsForKeyPicture(video->codecpar->codec_id);
  std::unique_ptr<AVPacket, TPacketDeleter> packet(av_packet_alloc());
  TAvFrame picture;
  for (int read = 0; read < kMaxPacketsPerSeek; ++read) {
    // No more packets: the file goes back to its beginning, so that a later call has something to
    // read.
    if (!m_probe->ReadPacket(packet.get())) {
      SeekFile(*m_probe, 0, false);
      return;
    }
    // The same packet is filled on each pass, so its data must be released on every way out of the
    // pass, continue and return included.
    struct TUnref {
      AVPacket* Packet;
      ~TUnref() { av_packet_unref(Packet); }
    } unref{packet.get()};
    if (packet->stream_index != streamIndex) continue;
    // Once a key picture has been found the flag is cleared, and the packets after it go to the
    // decoder too.
    if (waitForKey && !(packet->flags & AV_PKT_FLAG_KEY)) continue;
    waitForKey = false;
    bool gotPicture = false;
    if (!m_probe->DecodeVideo(packet.get(), picture, gotPicture)) return;
    // A decoder may take several packets before it gives out its first picture.
    if (!gotPicture) continue;
    TImagePlanes planes;
    for (int plane = 0; plane < 3; ++plane) {
      planes.Data[plane] = picture->data[plane];
      planes.LineSize[plane] = picture->linesize[plane];
    }
    PushPreviewFrame(planes, picture->width, picture->height);
    // Some streams carry no presentation time; the decoding time of the packet stands in for it.
    const int64_t stamp = picture->pts != AV_NOPTS_VALUE ? picture->pts : picture->pkt_dts;
    // With a time base of 1/90000, stamp 4095000 is 45500000 microseconds; less a start time of
    // 500000 the label shows "00:00:45.000".
    const int64_t time = av_rescale_q(stamp, video->time_base, AVRational{1, 1000000}) - m_probe->StartTime();
    m_label->setText(QString::fromStdString(Format(Tr("Preview time: %s"), ClockText(time))));
    return;
  }
}

// ---- pushes -----------------------------------------------------------------------------------

void TPreviewHost::PushPreviewBitmap(const QImage& picture) {
  if (!m_graph || m_sessionLocked || picture.isNull()) return;
  // ARGB32 rows have no padding, so pointer, width and height describe the whole picture. The
  // local image keeps the bits alive during the push.
  const QImage bits = picture.convertToFormat(QImage::Format_ARGB32);
  m_graph->PushBitmap(bits.constBits(), bits.width(), bits.height());
  m_renderer->PicturePushed();
}

void TPreviewHost::PushPreviewFrame(const TImagePlanes& picture, int width, int height) {
  if (!m_graph) return;
  // Exceptions end here in the log, so a failing preview does not break off the converter's
  // callback.
  try {
    m_graph->PushPlanar(picture, width, height);
    m_renderer->PicturePushed();
  } catch (const std::exception& error) {
    m_window->Log().AddError(Tr("Exception in Preview:"));
    m_window->Log().LogException(error);
  }
}

void TPreviewHost::ConverterVideoSize(int width, int height, int aspectX, int aspectY, int rate) {
  // Queued, because widgets may be touched only in the GUI thread. The values are captured by
  // copy, and m_disabled is tested when the call runs, not when it is queued.
  QMetaObject::invokeMethod(
      this,
      [this, width, height, aspectX, aspectY, rate] {
        if (m_disabled) return;
        BuildPreviewGraph(width, height, aspectX, aspectY, rate);
        // The panel shows the job's pictures now: whatever is asked for next is drawn anew.
        ClosePreviewFile();
        m_mode = pmNone;
      },
      Qt::QueuedConnection);
}

void TPreviewHost::ConverterFrame(const AVFrame* picture) {
  // Only this format fits the three planes passed on; pictures in other formats are dropped
  // without a message.
  if (!picture || picture->format != AV_PIX_FMT_YUV420P) return;
  TImagePlanes planes;
  for (int plane = 0; plane < 3; ++plane) {
    planes.Data[plane] = picture->data[plane];
    planes.LineSize[plane] = picture->linesize[plane];
  }
  PushPreviewFrame(planes, picture->width, picture->height);
}
