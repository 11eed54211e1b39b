#pragma once
// Independent readers of a DVD-Video folder for the IFO tests: libdvdread opening every IFO (its
// check messages collected), a libdvdnav walk that plays the disc as a player would, and lsdvd's
// report parsed into comparable lines.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace disccheck {

struct TReadResult {
  bool opened = false;           // the VMG and every title set's IFO opened
  int titleSets = 0;
  std::vector<std::string> messages;  // log callback lines and anything printed to stderr
};

// Opens the disc folder (the folder that holds VIDEO_TS) with libdvdread and reads every IFO.
TReadResult ReadWithLibdvdread(const std::string& folder);

struct TTitlePlay {
  int title = 0;
  uint64_t sectors = 0;  // data and navigation blocks delivered while the title played
};

struct TWalkResult {
  bool opened = false;
  bool stopped = false;            // the player reached its stop
  bool capped = false;             // the step cap ended the walk
  std::vector<TTitlePlay> plays;   // one entry per title played, in order
  std::string error;
};

// One VOBU of a title set as its navigation pack tells (libdvdread's parser).
struct TVobuTimes {
  int vob = 0, cell = 0;
  uint32_t start = 0, end = 0;  // vobu_s_ptm and vobu_e_ptm, 90 kHz
};

// The navigation packs of title set `titleSet`'s VOBs, in disc order.
std::vector<TVobuTimes> ReadVobuTimes(const std::string& folder, int titleSet);

// Plays the disc from its start with libdvdnav until it stops or `maxBlocks` blocks were delivered.
TWalkResult WalkWithLibdvdnav(const std::string& folder, uint64_t maxBlocks);

struct TMenuWalk {
  bool opened = false;
  // "page <p> button <b>" for each infinite still of the disc menu (p = the page's VOB id, b = the
  // highlighted button), "title <n>" for each title that starts playing.
  std::vector<std::string> trace;
  std::string error;
};

// Plays the disc from first play as a viewer with a remote would: at every infinite still of the
// disc menu `choose` gets the page and the highlighted button and returns the button to activate
// (0 ends the walk). Finite stills are skipped. The walk also ends after `maxTitles` title starts
// or `maxBlocks` delivered blocks.
TMenuWalk WalkMenusWithLibdvdnav(const std::string& folder, const std::function<int(int page, int button)>& choose,
                                 int maxTitles, uint64_t maxBlocks);

// The keys of a viewer's remote that the menu walk presses.
enum class TRemoteKey { Up, Down, Left, Right, Enter, TitleMenu };

// Plays the disc from first play pressing one key at a time, as a viewer with a remote does: an
// arrow key or Enter at the next infinite still of the disc menu; TitleMenu as soon as the next
// title has started (then that title does not play to its end). The trace holds "page <p> button
// <b>" for every menu still met (p = the page's VOB id, b = the highlighted button) and "title <n>"
// for every title start. The walk ends at the first menu still after the last key, when the player
// stops, or after `maxBlocks` delivered blocks.
TMenuWalk WalkWithRemote(const std::string& folder, const std::vector<TRemoteKey>& keys, uint64_t maxBlocks);

}  // namespace disccheck
