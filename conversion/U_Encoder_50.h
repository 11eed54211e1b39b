#pragma once
// The picture-source encoder: asks callbacks for pictures and sub-picture units, encodes them to
// MPEG-2 and hands every packet straight to the "dvd_mux" multiplexer. The DVD menu
// ("VIDEO_TS.VOB") is made with it: every menu page becomes one VOB of 10 seconds, and a black still
// is appended as the last VOB.
//
//   TFFMpeg_encoder enc(&palette, nullptr);    // its own VOBU collection
//   enc.SetVideoStandard("pal"); enc.SetFrameCount(250);
//   enc.Output().AddFile(path, 0x3FFF8000);
//   enc.OnGetFrame = ...;                      // draws frame n
//   if (enc.EncodeFrames(1)) collection = enc.TakeVobuCollection();

#include "Common/U_FileFog.h"
#include "Common/U_LogConsts.h"
#include "IFO/packs/D_DvdMux.h"

#include <QImage>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

extern "C" {
struct AVFrame;
}

class TDVDPalette;
class TDVD_Menu_collection;
class TSPUH;
class TVobuCollection;

// The capacity of the menu's VOB file.
constexpr int64_t kMenuVobCapacity = 0x3FFF8000;

class TFFMpeg_encoder : public TLoggingObject {
public:
  using TGetFrameEvent = std::function<void(int64_t frame, int width, int height, QImage& picture, int16_t& fileId,
                                            uint8_t& chapter, bool& stop)>;
  using TGetSubPictureEvent = std::function<std::unique_ptr<TSPUH>(int64_t frame)>;
  using TEncodeInitEvent = std::function<void(int width, int height, int a, int b, int rate)>;
  using TPreviewFrameEvent = std::function<void(const AVFrame* picture, int64_t frame)>;
  using TProgressEvent = std::function<void(int fraction, const std::string& text)>;

  // With a collection the encoder writes into it (not owned); without one it makes its own.
  TFFMpeg_encoder(TDVDPalette* palette, TVobuCollection* collection);
  ~TFFMpeg_encoder();
  TFFMpeg_encoder(const TFFMpeg_encoder&) = delete;
  TFFMpeg_encoder& operator=(const TFFMpeg_encoder&) = delete;

  void SetDefaults();
  void SetPal(bool pal);
  // "pal" or "ntsc" in any case; anything else raises EOrvError "Incorrect video standard set".
  void SetVideoStandard(const std::string& standard);
  void SetAspect(double aspect);
  void SetAudioStreamCount(int n) { m_audioStreams = n > 0 ? n : 1; }
  void SetSubPictureStreamCount(int n);
  void SetSubPictureLanguage(int index, const std::string& text);
  void SetFrameCount(int32_t n);
  // The video rate: at most 9,100,000 minus the counted audio streams' rate, which is also the
  // maximum rate and the tolerance.
  void SetMaxBitrate(int64_t requested);
  int PictureWidth() const;
  int PictureHeight() const;

  // One complete multiplexer run appended to the output; false after logging an error.
  bool EncodeFrames(int16_t fileId);
  // The collection, which the caller owns from now on (null when it was given at creation).
  std::unique_ptr<TVobuCollection> TakeVobuCollection();
  TFileCluster& Output() { return m_output; }
  TVobuCollection& Collection() { return *m_collection; }

  // Settings (defaults by SetDefaults).
  bool Pal = true;
  std::string Standard = "pal";
  int32_t Width = 720, Height = 576;
  int32_t PadTop = 0, PadLeft = 0, PadBottom = 0, PadRight = 0;
  int32_t TimeBaseNum = 1, TimeBaseDen = 25;
  int32_t GopSize = 12;
  double Aspect = 4.0 / 3.0;
  int64_t VideoBitRate = 0, BitRateBudget = 0, MinRate = 0;
  int32_t AudioBitRate = 384000;
  bool IntraOnly = false;
  bool ClosedGop = false;
  bool PictureSizeMode = false;
  double PictureScale = 1.0, PixelAspect = 1.0;
  int32_t FramesToEncode = 0;
  double DurationDays = 0;
  int32_t PacketSize = 2048, MuxRate = 10080000;

  // Events (each optional).
  TGetFrameEvent OnGetFrame;
  TGetSubPictureEvent OnGetSubPicture;
  TEncodeInitEvent OnEncodeInit;
  TPreviewFrameEvent OnPreviewFrame;
  TProgressEvent OnProgress;
  // Makes the multiplexer of each run (the real one when unset).
  TDvdMuxFactory MuxFactory;
  // Gives a page's buttons to the navigation packs (menus).
  std::function<void(const TMenuPage& page, TNavHighlight& highlight)> PageHighlight;

private:
  struct TRun;
  bool SetupStreams(TRun& run);
  bool OpenVideoEncoder(TRun& run);
  void VideoFrame(TRun& run);
  void SubPictureStep(TRun& run, int stream);
  void WriteVideoPacket(TRun& run);
  void FlushVideo(TRun& run);
  void ReportProgress(const TRun& run);

  TFileCluster m_output;
  TDVDPalette* m_palette;
  std::unique_ptr<TVobuCollection> m_ownCollection;
  TVobuCollection* m_collection;
  int m_audioStreams = 1;
  struct TSubPictureStream {
    std::string language;
  };
  std::vector<TSubPictureStream> m_subPictures;
};

// Appends one intra-coded picture (black without a picture, else the picture stretched over the
// frame) to the VOB file as the next VOB of the collection.
class TStill_Encoder {
public:
  const QImage* Picture = nullptr;
  TDvdMuxFactory MuxFactory;
  TLogEvent OnLog;
  bool Encode(const std::string& fileName, TVobuCollection& collection, TDVDPalette* palette, bool wideScreen,
              bool pal);
};

// The menu's VOB file: one VOB of 10 seconds per page (its background fading in, its highlight
// from the fourth picture on), then the black still. Returns the menu's collection, or null after
// logging an error when a page could not be encoded.
struct TMenuEncodeEvents {
  TFFMpeg_encoder::TEncodeInitEvent OnEncodeInit;
  TFFMpeg_encoder::TPreviewFrameEvent OnPreviewFrame;
  TDvdMuxFactory MuxFactory;
};
std::unique_ptr<TVobuCollection> EncodeMenu(TDVD_Menu_collection& menu, const std::string& fileName, bool wideScreen,
                                            const TMenuEncodeEvents& events);
