#pragma once
// The disc job: every title set converted in turn at the rate the room left allows, then the menu
// encoded and the IFO files written.
//
//   AvConverter conv;  // title sets, menu, settings and events filled by the shell
//   StartDiscJob(conv);             // on the converter's worker
//   ok = ConvertAllTitlesets(conv); // or on the calling thread

#include "conversion/U_AvConverter.h"

#include <cstdint>
#include <filesystem>
#include <span>

class TIfoParametersContext;
class TVobuCollection;

// The job's decisions, one rule each.
struct TJobRules {
  // The video rate whose VOBs fill `roomBytes` over `remainingDuration` µs (the title set's own
  // duration when that is 0): the multiplexer's own bytes are left out (a navigation pack and on
  // average half a padded pack per VOBU, about two VOBUs a second, and the pack and PES headers of
  // every video pack), then 2 % for the encoder's deviation; at most 8,500,000; 8,500,000 without a
  // duration.
  static int64_t BitRate(int64_t roomBytes, int64_t remainingDuration, int64_t titlesetDuration);
  // The bytes audio estimated at `audioBytes` takes in the VOBs: its packs' headers included.
  static int64_t AudioOnDisc(int64_t audioBytes);
  // Room kept for the IFO and BUP files of `titlesets` title sets lasting `duration` µs in all,
  // and for the menu's VOB of `menuPages` pages.
  static int64_t NavigationReserve(size_t titlesets, int64_t duration, int32_t menuPages);
  // PAL for 24.1 < rate < 27.485 or 48.2 < rate < 54.97 (bounds excluded).
  static bool AutomaticPal(double rate);
  // Frames are duplicated below 16.5 (PAL) or 19.5 (NTSC) frames per second.
  static bool Duplicates(double rate, bool pal);
  // 16:9 for a display aspect above 1.5; `tvScreen` 1 forces 4:3, 2 forces 16:9.
  static bool Widescreen(uint8_t tvScreen, double displayAspect);
};

class TDiscJob {
public:
  explicit TDiscJob(AvConverter& converter) : m_conv(converter) {}
  // Sets the converter's Success when the IFO files of every title set were written.
  void Run();

private:
  // One standard for the whole disc.
  bool DecideStandard();
  // Encodes the menu of the converted titles and writes the IFO files; false after logging why.
  bool WriteDisc(std::span<TVobuCollection* const> done, TIfoParametersContext& parameters, bool pal);
  void WarnWhenFolderTooLarge(const std::filesystem::path& folder) const;
  // False, after logging, when a source of `ts` ended well before the duration it declares.
  bool SourcesEndedWhole(const Tav_titleset& ts, int title) const;
  // The bytes left for the video of title sets `first` onwards: the capacity less the original
  // files, the VOB bytes already written, the navigation reserve and the audio still to come.
  int64_t RoomForVideo(size_t first, int64_t writtenBytes, int64_t reserve) const;

  AvConverter& m_conv;
};

// The job on the calling thread; true when the IFO files of every title set were written. False at
// once while another job runs.
bool ConvertAllTitlesets(AvConverter& converter);
// The job on the converter's worker thread; false while a job runs or a worker exists.
bool StartDiscJob(AvConverter& converter);
