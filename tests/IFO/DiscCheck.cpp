/*
 * Reads a DVD-Video folder through libdvdread and libdvdnav and turns what they report into plain
 * result structs. One path opens the IFOs or reads raw title blocks for their navigation packs.
 * The other runs a libdvdnav event loop that counts blocks, notes title starts and answers menu
 * stills with a callback or a list of keys. During IFO reading and the walks stderr is redirected
 * to a temporary file, so library chatter is either collected or dropped. Open failures are
 * reported in the returned struct or as an empty list, not thrown.
 */
#include "DiscCheck.h"

#include <dvdnav/dvdnav.h>
#include <dvdread/dvd_reader.h>
#include <dvdread/ifo_read.h>
#include <dvdread/nav_read.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <fcntl.h>
#include <unistd.h>

namespace disccheck {

namespace {

// The context must be the string vector handed to DVDOpen2 along with the callback. The level is
// ignored, and a message longer than 1023 characters is cut to fit the buffer.
void CollectLog(void* context, dvd_logger_level_t, const char* format, va_list args) {
  char line[1024];
  vsnprintf(line, sizeof line, format, args);
  static_cast<std::vector<std::string>*>(context)->push_back(line);
}

// Sends what the library prints to stderr into a temporary file for the scope's life.
class TStderrCapture {
public:
  // The flush comes first so that text buffered earlier still reaches the real stderr. The
  // original descriptor is duplicated before dup2 replaces it, since the destructor needs it to
  // undo the redirection. If tmpfile fails, stderr stays as it was.
  TStderrCapture() {
    fflush(stderr);
    m_file = tmpfile();
    m_saved = dup(STDERR_FILENO);
    if (m_file) dup2(fileno(m_file), STDERR_FILENO);
  }
  // Flushes so that pending text is in the file before it is read back. Entries keep their
  // newline, and a line of more than 1023 characters comes back as several entries. Without a
  // temporary file the list is empty.
  std::vector<std::string> Lines() {
    fflush(stderr);
    std::vector<std::string> lines;
    if (!m_file) return lines;
    rewind(m_file);
    char line[1024];
    while (fgets(line, sizeof line, m_file)) lines.emplace_back(line);
    return lines;
  }
  // Pending text is flushed while stderr still points at the temporary file; flushed after the
  // dup2 it would appear on the real stderr.
  ~TStderrCapture() {
    fflush(stderr);
    dup2(m_saved, STDERR_FILENO);
    close(m_saved);
    if (m_file) fclose(m_file);
  }

private:
  FILE* m_file = nullptr;
  int m_saved = -1;
};

using TNav = std::unique_ptr<dvdnav_t, decltype(&dvdnav_close)>;

// A null pointer stands for a failed open. unique_ptr does not call its deleter on null, so
// callers need only test get().
TNav OpenNav(const std::string& folder) {
  dvdnav_t* nav = nullptr;
  if (dvdnav_open(&nav, folder.c_str()) != DVDNAV_STATUS_OK) nav = nullptr;
  return TNav(nav, &dvdnav_close);
}

}  // namespace

// Scans the title VOBs one block at a time and keeps the blocks that are navigation packs. A
// folder or file that cannot be opened gives an empty list.
std::vector<TVobuTimes> ReadVobuTimes(const std::string& folder, int titleSet) {
  std::vector<TVobuTimes> vobus;
  dvd_reader_t* dvd = DVDOpen(folder.c_str());
  if (!dvd) return vobus;
  if (dvd_file_t* file = DVDOpenFile(dvd, titleSet, DVD_READ_TITLE_VOBS)) {
    const ssize_t blocks = DVDFileSize(file);
    unsigned char block[DVD_VIDEO_LB_LEN];
    // The first failed read ends the scan and keeps the entries found so far; a negative size
    // gives no pass at all.
    for (ssize_t b = 0; b < blocks && DVDReadBlocks(file, static_cast<int>(b), 1, block) == 1; ++b) {
      // A navigation pack: pack header, system header, then the PCI and DSI private stream 2 packets.
      if (block[0x26] != 0 || block[0x27] != 0 || block[0x28] != 1 || block[0x29] != 0xBF) continue;
      pci_t pci;
      dsi_t dsi;
      // The PCI data starts 7 bytes after the packet start tested above: 4 bytes of start code, 2
      // of length and 1 of substream number, so 0x26 + 7 = 0x2D. The DSI packet starts at 0x400,
      // which gives 0x407 in the same way.
      navRead_PCI(&pci, block + 0x2D);
      navRead_DSI(&dsi, block + 0x407);
      vobus.push_back({dsi.dsi_gi.vobu_vob_idn, dsi.dsi_gi.vobu_c_idn, pci.pci_gi.vobu_s_ptm, pci.pci_gi.vobu_e_ptm});
    }
    DVDCloseFile(file);
  }
  DVDClose(dvd);
  return vobus;
}

// Messages from the log callback come first in the result and captured stderr lines follow, so the
// list does not show how the two were interleaved in time.
TReadResult ReadWithLibdvdread(const std::string& folder) {
  TReadResult result;
  TStderrCapture capture;
  dvd_logger_cb logger{CollectLog};
  dvd_reader_t* dvd = DVDOpen2(&result.messages, &logger, folder.c_str());
  if (dvd) {
    ifo_handle_t* vmg = ifoOpen(dvd, 0);
    if (vmg && vmg->vmgi_mat) {
      result.titleSets = vmg->vmgi_mat->vmg_nr_of_title_sets;
      // The title table decides the starting value; the loop can only lower it to false. It goes
      // on after a bad title set so that the messages of the later ones are collected too.
      result.opened = vmg->tt_srpt != nullptr;
      // Number 0 is the VMG opened above, so title sets count from 1.
      for (int n = 1; n <= result.titleSets; ++n) {
        ifo_handle_t* vts = ifoOpen(dvd, n);
        if (!vts || !vts->vts_pgcit || !vts->vts_ptt_srpt || !vts->vts_c_adt || !vts->vts_vobu_admap)
          result.opened = false;
        if (vts) ifoClose(vts);
      }
    }
    if (vmg) ifoClose(vmg);
    DVDClose(dvd);
  }
  // Read after DVDClose, so text printed while closing is included.
  for (std::string& line : capture.Lines()) result.messages.push_back(std::move(line));
  return result;
}

TWalkResult WalkWithLibdvdnav(const std::string& folder, uint64_t maxBlocks) {
  TWalkResult result;
  // Declared before the navigator, so it is destroyed after it and still catches what dvdnav_close
  // prints.
  TStderrCapture quiet;
  const TNav owned = OpenNav(folder);
  dvdnav_t* nav = owned.get();
  if (!nav) {
    result.error = "dvdnav_open failed";
    return result;
  }
  result.opened = true;
  uint8_t buffer[DVD_VIDEO_LB_LEN];
  uint64_t blocks = 0;
  int current = -1;
  for (;;) {
    // The cap counts delivered data and navigation blocks, not other events.
    if (blocks >= maxBlocks) {
      result.capped = true;
      break;
    }
    int32_t event = 0, length = 0;
    if (dvdnav_get_next_block(nav, buffer, &event, &length) != DVDNAV_STATUS_OK) {
      result.error = dvdnav_err_to_string(nav);
      break;
    }
    if (event == DVDNAV_STOP) {
      result.stopped = true;
      break;
    }
    // libdvdnav keeps returning a still or wait event until it is skipped, so without these calls
    // the loop would not advance.
    if (event == DVDNAV_STILL_FRAME) dvdnav_still_skip(nav);
    if (event == DVDNAV_WAIT) dvdnav_wait_skip(nav);
    if (event == DVDNAV_CELL_CHANGE || event == DVDNAV_VTS_CHANGE) {
      int32_t title = 0, part = 0;
      dvdnav_current_title_info(nav, &title, &part);
      // A new play begins whenever the title changes or the first cell starts again.
      const auto* cell = reinterpret_cast<const dvdnav_cell_change_event_t*>(buffer);
      // The buffer holds a cell event only for DVDNAV_CELL_CHANGE, hence the event test first. The
      // sector test stops a second entry when a VTS change has just added one for the same start.
      // If title 1 plays cells 1 and 2 and then cell 1 again, plays gets a second entry for title
      // 1.
      const bool restart = event == DVDNAV_CELL_CHANGE && cell->cellN == 1 && !result.plays.empty() &&
                           result.plays.back().sectors > 0;
      if (title > 0 && (title != current || restart)) {
        result.plays.push_back({title, 0});
        current = title;
      }
    }
    if (event == DVDNAV_BLOCK_OK || event == DVDNAV_NAV_PACKET) {
      ++blocks;
      if (!result.plays.empty()) ++result.plays.back().sectors;
    }
  }
  return result;
}

// Runs the event loop until an infinite disc menu still, asks `choose` for a button and activates
// it. Reaching either limit ends the walk with an empty error; a failed library call checked here
// fills it.
TMenuWalk WalkMenusWithLibdvdnav(const std::string& folder, const std::function<int(int page, int button)>& choose,
                                 int maxTitles, uint64_t maxBlocks) {
  TMenuWalk result;
  TStderrCapture quiet;
  const TNav owned = OpenNav(folder);
  dvdnav_t* nav = owned.get();
  if (!nav) {
    result.error = "dvdnav_open failed";
    return result;
  }
  result.opened = true;
  uint8_t buffer[DVD_VIDEO_LB_LEN];
  int titles = 0;
  uint64_t blocks = 0;
  while (blocks < maxBlocks && titles < maxTitles) {
    int32_t event = 0, length = 0;
    if (dvdnav_get_next_block(nav, buffer, &event, &length) != DVDNAV_STATUS_OK) {
      result.error = dvdnav_err_to_string(nav);
      break;
    }
    if (event == DVDNAV_STOP) break;
    if (event == DVDNAV_WAIT) dvdnav_wait_skip(nav);
    if (event == DVDNAV_BLOCK_OK || event == DVDNAV_NAV_PACKET) ++blocks;
    if (event == DVDNAV_CELL_CHANGE && dvdnav_is_domain_vts(nav)) {
      // A title starts with its first cell.
      int32_t title = 0, part = 0;
      dvdnav_current_title_info(nav, &title, &part);
      if (title > 0 && reinterpret_cast<const dvdnav_cell_change_event_t*>(buffer)->cellN == 1) {
        result.trace.push_back("title " + std::to_string(title));
        ++titles;
      }
    }
    if (event != DVDNAV_STILL_FRAME) continue;
    const auto* still = reinterpret_cast<const dvdnav_still_event_t*>(buffer);
    // A length of 255 marks an infinite still. Finite stills, and infinite ones outside the VMG
    // menu, are skipped without asking `choose`.
    if (still->length != 255 || !dvdnav_is_domain_vmgm(nav)) {
      dvdnav_still_skip(nav);
      continue;
    }
    int32_t button = 0;
    dvdnav_get_current_highlight(nav, &button);
    const dsi_t* dsi = dvdnav_get_current_nav_dsi(nav);
    const int page = dsi ? dsi->dsi_gi.vobu_vob_idn : 0;
    result.trace.push_back("page " + std::to_string(page) + " button " + std::to_string(button));
    const int chosen = choose(page, button);
    if (chosen == 0) break;
    pci_t* pci = dvdnav_get_current_nav_pci(nav);
    // Activating a button leaves the still by itself, so no dvdnav_still_skip is needed on this
    // path.
    if (dvdnav_button_select_and_activate(nav, pci, chosen) != DVDNAV_STATUS_OK) {
      result.error = std::string("button ") + std::to_string(chosen) + ": " + dvdnav_err_to_string(nav);
      break;
    }
  }
  return result;
}

namespace {

// Arrow keys and Enter act on the button data of the current navigation pack, while the title menu
// call needs none. A value outside the enum gives an error status.
dvdnav_status_t Press(dvdnav_t* nav, TRemoteKey key) {
  pci_t* pci = dvdnav_get_current_nav_pci(nav);
  switch (key) {
    case TRemoteKey::Up: return dvdnav_upper_button_select(nav, pci);
    case TRemoteKey::Down: return dvdnav_lower_button_select(nav, pci);
    case TRemoteKey::Left: return dvdnav_left_button_select(nav, pci);
    case TRemoteKey::Right: return dvdnav_right_button_select(nav, pci);
    case TRemoteKey::Enter: return dvdnav_button_activate(nav, pci);
    case TRemoteKey::TitleMenu: return dvdnav_menu_call(nav, DVD_MENU_Title);
  }
  return DVDNAV_STATUS_ERR;
}

const char* KeyName(TRemoteKey key) {
  switch (key) {
    case TRemoteKey::Up: return "Up";
    case TRemoteKey::Down: return "Down";
    case TRemoteKey::Left: return "Left";
    case TRemoteKey::Right: return "Right";
    case TRemoteKey::Enter: return "Enter";
    case TRemoteKey::TitleMenu: return "TitleMenu";
  }
  return "?";
}

}  // namespace

// Uses keys at two places: any key at an infinite disc menu still, and TitleMenu also during a
// title. If the next key is not TitleMenu, a running title simply plays on.
TMenuWalk WalkWithRemote(const std::string& folder, const std::vector<TRemoteKey>& keys, uint64_t maxBlocks) {
  TMenuWalk result;
  TStderrCapture quiet;
  const TNav owned = OpenNav(folder);
  dvdnav_t* nav = owned.get();
  if (!nav) {
    result.error = "dvdnav_open failed";
    return result;
  }
  result.opened = true;
  uint8_t buffer[DVD_VIDEO_LB_LEN];
  size_t next = 0;
  bool titlePlaying = false;
  // Needs `next` below keys.size(), which both callers test first. The key counts as used even
  // when the press fails, and the error text then names it.
  auto press = [&] {
    const TRemoteKey key = keys[next++];
    if (Press(nav, key) == DVDNAV_STATUS_OK) return true;
    result.error = std::string(KeyName(key)) + ": " + dvdnav_err_to_string(nav);
    return false;
  };
  for (uint64_t blocks = 0; blocks < maxBlocks;) {
    int32_t event = 0, length = 0;
    if (dvdnav_get_next_block(nav, buffer, &event, &length) != DVDNAV_STATUS_OK) {
      result.error = dvdnav_err_to_string(nav);
      break;
    }
    if (event == DVDNAV_STOP) break;
    if (event == DVDNAV_WAIT) dvdnav_wait_skip(nav);
    if (event == DVDNAV_BLOCK_OK || event == DVDNAV_NAV_PACKET) ++blocks;
    if (event == DVDNAV_CELL_CHANGE && dvdnav_is_domain_vts(nav)) {
      int32_t title = 0, part = 0;
      dvdnav_current_title_info(nav, &title, &part);
      if (title > 0 && reinterpret_cast<const dvdnav_cell_change_event_t*>(buffer)->cellN == 1) {
        result.trace.push_back("title " + std::to_string(title));
        titlePlaying = true;
      }
    }
    // The title-menu key is pressed once the title's first navigation pack has been read.
    if (event == DVDNAV_NAV_PACKET && titlePlaying && dvdnav_is_domain_vts(nav) && next < keys.size() &&
        keys[next] == TRemoteKey::TitleMenu) {
      // Cleared so that one title start takes at most one TitleMenu press; the next needs a new
      // first cell.
      titlePlaying = false;
      if (!press()) break;
      continue;
    }
    if (event != DVDNAV_STILL_FRAME) continue;
    const auto* still = reinterpret_cast<const dvdnav_still_event_t*>(buffer);
    if (still->length != 255 || !dvdnav_is_domain_vmgm(nav)) {
      dvdnav_still_skip(nav);
      continue;
    }
    titlePlaying = false;
    int32_t button = 0;
    dvdnav_get_current_highlight(nav, &button);
    const dsi_t* dsi = dvdnav_get_current_nav_dsi(nav);
    // Recorded before the key test below, so the menu met after the last key is still in the
    // trace. With keys {Down}, a page 1 whose Down leads from button 1 to 2 gives "page 1 button
    // 1", then "page 1 button 2", and the walk ends.
    result.trace.push_back("page " + std::to_string(dsi ? dsi->dsi_gi.vobu_vob_idn : 0) + " button " +
                           std::to_string(button));
    if (next == keys.size() || !press()) break;
  }
  return result;
}

}  // namespace disccheck
