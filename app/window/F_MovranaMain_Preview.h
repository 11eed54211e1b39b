#pragma once
// The main window's preview panel: the logo, a page of the DVD menu, a picture of the selected
// source file at a chosen time, or the pictures being encoded while a job runs, pushed into the
// preview filter's graph whose renderer is the panel's video window.

#include "app/services/D_ShellServices.h"
#include "conversion/U_Av_input_file.h"
#include "preview/U_PreviewGraph.h"

#include <QObject>

#include <memory>

class QAction;
class QDockWidget;
class QImage;
class QLabel;
class QSlider;
class TFileCluster;
class TPreviewRenderer;

class TPreviewHost : public QObject, public IPreviewHost {
public:
  enum TPreviewMode { pmNone = 0, pmLogo = 1, pmMenu = 2, pmSource = 3 };

  TPreviewHost();
  ~TPreviewHost() override;

  void Attach(IShellWindow& window) override;
  void AttachConverter(IConversionDriver& converter) override;
  void ShowLogo() override;
  void SetPreviewModeNone() override { SetPreviewMode(pmNone); }
  void Show(const TPreviewRequest& request) override;
  bool PreviewDisabled() const override { return m_disabled; }
  void SetSessionLocked(bool locked) override;

  void SetPreviewMode(int mode);
  int PreviewMode() const { return m_mode; }
  void BuildPreviewGraph(int width, int height, int aspectX, int aspectY, int rate);
  void RemovePreviewGraph();
  void EnterMenuPreview();
  void RenderMenuPage(int index);
  void PreviewSourceFile(const TFileCluster& files, int64_t seconds);
  void SeekPreview(int64_t seconds);
  void PushPreviewBitmap(const QImage& picture);
  // Any thread: a planar 4:2:0 picture of width x height.
  void PushPreviewFrame(const TImagePlanes& picture, int width, int height);
  void EnablePreviewItems(bool disabled);

  // The converter's events: the size arrives on the worker and is built on the main thread; the
  // pictures are pushed on the worker itself.
  void ConverterVideoSize(int width, int height, int aspectX, int aspectY, int rate);
  void ConverterFrame(const AVFrame* picture);

  bool GraphExists() const { return m_graph && m_graph->Exists(); }
  bool GraphRunning() const { return m_graph && m_graph->Running(); }
  bool SeekingDisabled() const { return m_seekingDisabled; }
  const TPreviewGraphParams& GraphParams() const { return m_params; }

  // Replaceable for tests: the filter's creation and the probe file's seek.
  TPreviewGraph::TCreateFilter CreateFilter = CreateRegisteredPreviewFilter;
  std::function<bool(TAv_input_file& file, int64_t microseconds, bool keyBefore)> SeekFile;

private:
  void PanelVisibleChanged(bool visible);
  void SliderChanged(int position);
  void ShowContextMenu(const QPoint& position);
  void RunGraph();
  void ClosePreviewFile();
  // Reads and decodes from the seek position to the first picture, and shows it.
  void DecodeFirstPicture();
  std::string Tr(std::string_view text) const;

  IShellWindow* m_window = nullptr;
  IConversionDriver* m_converter = nullptr;
  QDockWidget* m_panel = nullptr;
  TPreviewRenderer* m_renderer = nullptr;
  QSlider* m_slider = nullptr;
  QLabel* m_label = nullptr;
  QAction* m_reactivate = nullptr;
  std::unique_ptr<TPreviewGraph> m_graph;
  std::unique_ptr<TAv_input_file> m_probe;
  TPreviewGraphParams m_params;
  // The display aspect the graph was built for (0: the picture's own proportions).
  int m_aspectX = 0;
  int m_aspectY = 0;
  int m_mode = pmNone;
  bool m_disabled = false;
  bool m_sessionLocked = false;
  bool m_configured = false;
  bool m_seekingDisabled = false;
};
