// The IFO writer of the dvd_mux module: turns the title sets' VOBU collections into the navigation
// files of the DVD folder and decides the disc's playback logic.

#include "Common/U_Exceptions.h"
#include "IFO/files/IfoLayout_Pgc.h"
#include "IFO/files/IfoLayout_Vmgi.h"
#include "IFO/files/IfoLayout_Vtsi.h"
#include "IFO/mux/U_DVDMux_50.h"
#include "IFO/files/U_IFO.h"
#include "IFO/files/U_IfoJumpTargets.h"
#include "IFO/menus/U_Menu_50.h"
#include "IFO/subtitles/U_SubPicture.h"

#include <QString>

namespace {

constexpr uint32_t kTimeMapUnit = 4;       // seconds
constexpr uint8_t kTitleTypeNoMenu = 0x14;  // link/jump/call in pre/post commands and in the title domain
constexpr uint8_t kTitleTypeMenu = 0x3C;    // also in button commands and in cell commands
constexpr uint8_t kMenuEntryTitleMenu = 0x82;  // entry PGC of the title menu
constexpr uint8_t kMenuEntryRootMenu = 0x83;   // entry PGC of a title set's root menu
constexpr uint32_t kStubProhibitedOperations = 0x00080BC1;
constexpr uint8_t kStillInfinite = 255;
constexpr uint32_t kMaxFirstPlayCommands = (2048 - 1024 - Pgc::HEADER_SIZE - 8) / 8;  // 97

// GPRM usage of the disc's program: GPRM0 the title that played last, GPRM1 sequential playback,
// GPRM2 loop playback, GPRM3 "a title is playing".
constexpr uint8_t kGprmTitle = 0;
constexpr uint8_t kGprmSequential = 1;
constexpr uint8_t kGprmLoop = 2;
constexpr uint8_t kGprmPlaying = 3;

void Rounded(uint32_t& total, uint32_t size) { total += (size + 2047) / 2048 * 2048; }

QString Path(const std::filesystem::path& folder, const std::string& name) {
  return QString::fromStdString((folder / name).string());
}

uint32_t Frames(int64_t ticks, uint32_t rate) {
  return ticks <= 0 ? 0 : static_cast<uint32_t>(ticks * rate / 90000);
}

void SetVideoAttributes(TIFOVideoAttributes& a, uint32_t rate, bool wide) {
  a.SetCodingMode(1);  // MPEG-2
  a.SetVideoStandard(rate == 25 ? 1 : 0);
  a.SetAspectRatio(wide ? 3 : 0);
}

void FillAddressTables(const TVobuCollection& c, TVOBU_Address_Map& admap, TCell_Address_Table& cadt) {
  const uint32_t cellCount = static_cast<uint32_t>(c.cells.size());
  admap.Build(static_cast<uint32_t>(c.Count()));
  for (uint32_t i = 0; i < c.Count(); ++i) admap.SetEntry(i, c[i].firstSector);
  cadt.Build(cellCount);
  for (uint32_t i = 0; i < cellCount; ++i) {
    const TCell& cell = *c.cells[i];
    cadt.SetEntry(i, cell.vobNumber, cell.cellNumber, cell.firstSector, cell.lastSector);
  }
  cadt.SetVobCount(c.cells.back()->vobNumber);
}

void SetStreamsAndColours(TPGC_Table& pgc, const TVobuCollection& c) {
  for (uint32_t k = 0; k < Pgc::AUDIO_CONTROL_COUNT; ++k) pgc.SetAudioControl(k, c.AudioStreamControl(k));
  for (uint32_t k = 0; k < Pgc::SUBP_CONTROL_COUNT; ++k) pgc.SetSubPictureControl(k, c.SubPictureStreamControl(k));
  for (uint32_t k = 0; k < Pgc::PALETTE_COUNT; ++k)
    pgc.SetColour(k, c.palette ? c.palette->GetColor(static_cast<int>(k)) : 0);
}

void SetPreCommands(TPGC_Table& pgc, const std::vector<TIfoCommand>& lines) {
  pgc.SetPreCommandCount(static_cast<uint16_t>(lines.size()));
  for (uint32_t i = 0; i < lines.size(); ++i) pgc.SetPreCommand(i, lines[i]);
}

// One title set's IFO: one title of one PGC, one chapter per cell. A title that ends runs
// `titleEnd`; with a disc menu the title set gets a menu that only jumps to the disc's menu.
std::unique_ptr<TIfo> BuildTitleSetIfo(const TVobuCollection& c, const TIfoCommand& titleEnd, bool discMenu) {
  const uint32_t rate = c.frameRate == 30 ? 30 : 25;
  const uint32_t cellCount = static_cast<uint32_t>(c.cells.size());
  ORV_ASSERT(cellCount >= 1 && cellCount <= 255, "Title set of %u cells", cellCount);
  ORV_ASSERT(c.Count() >= 1, "Title set without VOBU");

  TVOBU_Address_Map admap;
  TCell_Address_Table cadt;
  FillAddressTables(c, admap, cadt);

  const std::unique_ptr<TTime_Map> tmap = BuildTimeMap(c, kTimeMapUnit);

  TTitle_Program_Chain_Table pgcit;
  pgcit.SetFps(static_cast<int>(rate));
  const uint32_t programs[] = {cellCount}, cells[] = {cellCount}, commands[] = {4};
  pgcit.Build(1, programs, cells, commands);
  TPGC_Table& pgc = pgcit.GetPgc(0);
  pgc.SetPreCommandCount(2);
  pgc.SetPostCommandCount(2);
  pgc.SetPreCommand(0, CmdSetGprmImm(1, kGprmPlaying, setAssign));
  pgc.SetPreCommand(1, CmdSetGprmReg(SPRM_TITLE_NUMBER, kGprmTitle, setAssign));
  pgc.SetPostCommand(0, CmdSetGprmImm(0, kGprmPlaying, setAssign));
  pgc.SetPostCommand(1, titleEnd);
  // The title lasts as long as its cells together, counted in ticks before rounding to frames.
  int64_t cellTicks = 0;
  for (uint32_t i = 0; i < cellCount; ++i) cellTicks += std::max<int64_t>(c.cells[i]->duration, 0);
  pgc.SetPlaybackTime(Frames(cellTicks, rate));
  pgc.SetProhibitedOperations(0);
  SetStreamsAndColours(pgc, c);
  for (uint32_t i = 0; i < cellCount; ++i) {
    const TCell& cell = *c.cells[i];
    // The multiplexer restarts the system clock with every VOB, so the first cell of each VOB id
    // carries the discontinuity flag.
    const bool newVob = i == 0 || c.cells[i - 1]->vobNumber != cell.vobNumber;
    pgc.SetProgramEntry(i, static_cast<uint8_t>(i + 1));
    pgc.SetCellCategory(i, newVob ? CellPlayback::CATEGORY_STC_DISCONTINUITY : CellPlayback::CATEGORY_SEAMLESS);
    pgc.SetCellPlaybackTime(i, Frames(cell.duration, rate));
    pgc.SetCellSectors(i, cell.firstSector, cell.lastVobuSector, cell.lastSector);
    pgc.SetCellPosition(i, cell.vobNumber, cell.cellNumber);
  }

  TVTS_PTT_SRPT_Table ptt;
  ptt.Build(1, cellCount);

  // The title set has no menu VOB: its menu is a stub that shows the disc's menu. Without a disc
  // menu there is no menu table, as a stub would point at nothing.
  TMenu_Program_Chain_Table stub;
  if (discMenu) {
    stub.SetFps(static_cast<int>(rate));
    const uint32_t pgcs[] = {1}, none[] = {0}, one[] = {1};
    stub.Build(1, pgcs, none, none, one);
    stub.SetUnitLanguage(0, "en");
    stub.SetUnitFlags(0, 0, 0x80);
    stub.SetPgcCategory(0, 0, kMenuEntryRootMenu);
    TPGC_Table& menu = stub.GetPgc(0, 0);
    menu.SetProhibitedOperations(kStubProhibitedOperations);
    SetPreCommands(menu, {CmdJumpSsVmgmPgc(1, 0, cmpNone)});
  }

  auto vts = std::make_unique<TIfo>();
  vts->SetFps(static_cast<int>(rate));
  vts->BuildVts(&ptt, &pgcit, discMenu ? &stub : nullptr, tmap.get(), nullptr, nullptr, &cadt, &admap);
  const uint32_t ifoLast = vts->DWord(Vtsi::VTSI_LAST_SECTOR);
  vts->SetDWord(Vtsi::VTSM_VOBS, 0);
  vts->SetDWord(Vtsi::VTSTT_VOBS, ifoLast + 1);
  vts->SetDWord(Vtsi::VTS_LAST_SECTOR, ifoLast + 1 + c.lastSector + ifoLast + 1);

  SetVideoAttributes(vts->MenuAttributes(), rate, c.wideScreen);
  vts->MenuAttributes().SetFilmMode(false);
  TIFOVideoAttributes& title = vts->TitleAttributes();
  SetVideoAttributes(title, rate, c.wideScreen);
  title.SetFilmMode(c.pulldown);
  title.SetAudioStreamCount(static_cast<uint16_t>(c.audioStreamCount));
  for (uint32_t k = 0; k < TVobuCollection::MaxAudio; ++k) title.SetAudioAttributes(k, c.AudioAttributes(k));
  title.SetSubPictureCount(static_cast<uint16_t>(c.SubPictureCount()));
  for (uint32_t k = 0; k < TVobuCollection::MaxSubPictures; ++k)
    title.SetSubPictureAttributes(k, c.SubPictureAttributes(k));
  return vts;
}

// The first-play program of a disc without menu: title 1 first; a title that ends calls the
// first-play PGC again, which starts the next title, after the last one title 1 again (loop) or
// Exit (no loop).
void FillFirstPlayWithoutMenu(TPGC_Table& fp, uint32_t titles, bool loop) {
  if (titles == 1 && loop) return;  // JumpTT 1 from the initialisation
  const uint32_t t = titles;
  std::vector<TIfoCommand> lines;
  if (loop) {
    for (uint32_t n = 1; n < t; ++n) lines.push_back(CmdIfGprmGoto(static_cast<uint8_t>(n + t), kGprmTitle, cmpEqual, n));
    for (uint32_t n = 1; n <= t; ++n) lines.push_back(CmdJumpTT(static_cast<uint8_t>(n), cmpNone));
  } else {
    // After title n go to the line that starts title n + 1; after the last one to the Exit.
    for (uint32_t n = 1; n <= t; ++n)
      lines.push_back(CmdIfGprmGoto(static_cast<uint8_t>(n + t + 1), kGprmTitle, cmpEqual, n));
    for (uint32_t n = 1; n <= t; ++n) lines.push_back(CmdJumpTT(static_cast<uint8_t>(n), cmpNone));
    lines.push_back(CmdExit(cmpNone, 0, 1));
  }
  SetPreCommands(fp, lines);
}

// Where the menu shows title `index` (from 0): its page (from 0) and button (from 1).
struct TMenuPlace {
  uint32_t page;
  uint16_t button;
};
TMenuPlace PlaceOfTitle(uint32_t index, uint32_t perPage) {
  return {index / perPage, static_cast<uint16_t>(index % perPage + 1)};
}

// The VMG menu's program chains (P pages, T titles):
//   1            entry: highlights the button after the title that played last (GPRM0)
//   2 .. P+1     the pages, each an infinite still of its VOB
//   P+2 .. P+T+1 title launchers: GPRM0 := n, JumpTT n
//   P+T+2        chain: the after-title PGC when sequential, else the entry
//   P+T+3        after title: the next title's launcher, title 1 when looping, else page 1
void BuildMenuPgcs(TMenu_Program_Chain_Table& ut, const TVobuCollection& menu, uint32_t pages, uint32_t titles,
                   uint32_t perPage, uint32_t rate) {
  const uint32_t p = pages, t = titles, count = p + t + 3;
  std::vector<uint32_t> programs(count, 0), cells(count, 0), commands(count, 0);
  commands[0] = 2 * t - 1;
  for (uint32_t k = 1; k <= p; ++k) programs[k] = cells[k] = 1;
  for (uint32_t k = p + 1; k <= p + t; ++k) commands[k] = 2;
  commands[p + t + 1] = 2;
  commands[p + t + 2] = t + 1;
  const uint32_t units[] = {count};
  ut.SetFps(static_cast<int>(rate));
  ut.Build(1, units, programs, cells, commands);
  ut.SetUnitLanguage(0, "en");
  ut.SetUnitFlags(0, 0, 0x80);
  for (uint32_t k = 0; k < count; ++k) ut.SetPgcCategory(0, k, k == 0 ? kMenuEntryTitleMenu : 0);

  std::vector<TIfoCommand> entry;
  for (uint32_t n = 1; n < t; ++n) {
    const TMenuPlace next = PlaceOfTitle(n, perPage);
    entry.push_back(CmdIfGprmGoto(static_cast<uint8_t>(2 * n + 1), kGprmTitle, cmpNotEqual, static_cast<uint16_t>(n)));
    entry.push_back(CmdSetHlBtnnLinkPgcn(static_cast<uint16_t>(next.page + 2), ButtonField(next.button)));
  }
  entry.push_back(CmdSetHlBtnnLinkPgcn(2, ButtonField(1)));
  SetPreCommands(ut.GetPgc(0, 0), entry);

  for (uint32_t page = 0; page < p; ++page) {
    TPGC_Table& pgc = ut.GetPgc(0, page + 1);
    const TCell& cell = *menu.cells[page];
    const uint32_t frames = Frames(cell.duration, rate);
    pgc.SetPlaybackTime(frames);
    pgc.SetProhibitedOperations(0);
    SetStreamsAndColours(pgc, menu);
    pgc.SetProgramEntry(0, 1);
    pgc.SetCellCategory(0, CellPlayback::CATEGORY_STC_DISCONTINUITY);
    pgc.SetCellStillTime(0, kStillInfinite);
    pgc.SetCellPlaybackTime(0, frames);
    pgc.SetCellSectors(0, cell.firstSector, cell.lastVobuSector, cell.lastSector);
    pgc.SetCellPosition(0, cell.vobNumber, cell.cellNumber);
  }
  for (uint32_t n = 1; n <= t; ++n)
    SetPreCommands(ut.GetPgc(0, p + n),
                   {CmdSetGprmImm(static_cast<uint16_t>(n), kGprmTitle, setAssign), CmdJumpTT(static_cast<uint8_t>(n), cmpNone)});
  const uint16_t afterTitle = static_cast<uint16_t>(p + t + 3);
  SetPreCommands(ut.GetPgc(0, p + t + 1), {CmdIfGprmLinkPgcn(afterTitle, 1, cmpGreaterOrEqual, kGprmSequential),
                                            CmdIfGprmLinkPgcn(1, 0, cmpNone, 0)});
  std::vector<TIfoCommand> after;
  for (uint32_t n = 1; n < t; ++n)
    after.push_back(CmdIfGprmLinkPgcn(static_cast<uint16_t>(p + n + 2), static_cast<uint16_t>(n), cmpEqual, kGprmTitle));
  after.push_back(CmdIfGprmLinkPgcn(static_cast<uint16_t>(p + 2), 1, cmpGreaterOrEqual, kGprmLoop));
  after.push_back(CmdSetHlBtnnLinkPgcn(2, ButtonField(1)));
  SetPreCommands(ut.GetPgc(0, p + t + 2), after);
}

// The button commands of the menu's pages, as the navigation packs carry them.
std::vector<TIfoCommand> MenuButtonCommands(const TDVD_Menu_collection& menu) {
  std::vector<TIfoCommand> commands;
  for (int32_t i = 0; i < menu.PageCount(); ++i)
    for (int b = 0; b < menu.GetPage(i)->ButtonCount(); ++b) commands.push_back(menu.GetPage(i)->GetButton(b)->Command());
  return commands;
}

}  // namespace

TIfoParametersContext& DefaultIfoParameters() {
  static TIfoParametersContext instance;
  return instance;
}

std::string CheckIfoTitleLimits(size_t titles, const TIfoParametersContext& parameters) {
  const bool menu = parameters.menuCollection != nullptr;
  if (titles > 99) return Format("A DVD holds at most 99 titles; this one has %u.", titles);
  if (menu && titles > 64)
    return Format("A DVD with a menu holds at most 64 titles here; this one has %u.", titles);
  if (!menu) {
    const size_t commands = parameters.loopPlayback ? 2 * titles - 1 : 2 * titles + 1;
    if (titles > 0 && commands > kMaxFirstPlayCommands)
      return Format("A DVD without menu holds at most %u titles when %s; this one has %u.",
                    parameters.loopPlayback ? 49 : 48, parameters.loopPlayback ? "looping" : "not looping", titles);
  }
  return {};
}

int WriteDvdIfoFiles(const std::filesystem::path& folder, std::span<TVobuCollection* const> titlesets,
                     std::span<TVobuCollection* const> menus, TIfoParametersContext* parameters) {
  if (titlesets.empty()) return 0;
  const TIfoParametersContext& p = parameters ? *parameters : DefaultIfoParameters();
  const TDVD_Menu_collection* menuPages = p.menuCollection;
  const TVobuCollection* menu = menus.empty() ? nullptr : menus.front();
  if ((menu == nullptr) != (menuPages == nullptr))
    throw EOrvError(menu ? "The menu VOB was given without its pages" : "The menu's pages were given without its VOB");
  if (const std::string limit = CheckIfoTitleLimits(titlesets.size(), p); !limit.empty()) throw EOrvError(limit);
  const uint32_t t = static_cast<uint32_t>(titlesets.size());
  const uint32_t pages = menu ? static_cast<uint32_t>(menuPages->PageCount()) : 0;
  if (menu && (pages < 1 || menu->cells.size() < pages || menuPages->EntryCount() < int32_t(t)))
    throw EOrvError(Format("The menu of %u pages and %d buttons cannot describe %u titles", pages,
                           menuPages->EntryCount(), t));

  // A title that ends returns to the disc's program: the after-title PGC (sequential playback) or
  // the menu's entry, or without a menu the first-play PGC.
  const TIfoCommand titleEnd = !menu ? CmdCallSsFirstPlay(1, cmpNone)
                               : p.sequentialPlayback ? CmdCallSsVmgmPgc(static_cast<uint16_t>(pages + t + 3), 1, cmpNone)
                                                      : CmdCallSsVmgmPgc(1, 1, cmpNone);
  std::vector<std::unique_ptr<TIfo>> sets;
  std::vector<TIfo*> setPointers;
  for (uint32_t k = 0; k < t; ++k) {
    sets.push_back(BuildTitleSetIfo(*titlesets[k], titleEnd, menu != nullptr));
    sets.back()->SetTitleSetNumber(static_cast<uint8_t>(k + 1));
    setPointers.push_back(sets.back().get());
  }

  const QString folderText = QString::fromStdString(folder.string());
  TVMG_VTS_ATRT_Table atrt;
  atrt.Build(setPointers);
  TVMG_PTT_SRPT_Table tt;
  tt.Build(t);
  TVOBU_Address_Map menuAdmap;
  TCell_Address_Table menuCadt;
  TMenu_Program_Chain_Table menuPgcs;
  const uint32_t rate = (menu ? menu->frameRate : titlesets[0]->frameRate) == 30 ? 30 : 25;
  uint32_t ifoBytes = 2048;
  Rounded(ifoBytes, atrt.Size());
  Rounded(ifoBytes, tt.Size());
  if (menu) {
    FillAddressTables(*menu, menuAdmap, menuCadt);
    BuildMenuPgcs(menuPgcs, *menu, pages, t, static_cast<uint32_t>(menuPages->EntriesPerPage()), rate);
    Rounded(ifoBytes, menuAdmap.Size());
    Rounded(ifoBytes, menuCadt.Size());
    Rounded(ifoBytes, menuPgcs.Size());
  }
  // The titles start after the VMG's IFO, its menu VOB and its BUP.
  uint32_t s = 2 * ifoBytes / 2048 + (menu ? menu->lastSector + 1 : 0);
  for (uint32_t k = 0; k < t; ++k) {
    tt.SetTitleSetNumber(k, static_cast<uint8_t>(k + 1));
    tt.SetStartSector(k, s);
    tt.SetChapters(k, static_cast<uint16_t>(titlesets[k]->cells.size()));
    tt.SetTitleType(k, menu ? kTitleTypeMenu : kTitleTypeNoMenu);
    s += TitlesetSectorCount(*sets[k], folderText);
  }

  TIfo vmg;
  vmg.SetFps(static_cast<int>(rate));
  if (menu) {
    vmg.BuildVmg(&tt, &menuPgcs, &atrt, &menuCadt, &menuAdmap);
    vmg.SetWord(Vmgi::VMG_NR_OF_TITLE_SETS, static_cast<uint16_t>(t));
    const uint32_t ifoLast = vmg.DWord(Vmgi::VMGI_LAST_SECTOR);
    vmg.SetDWord(Vmgi::VMG_LAST_SECTOR, 2 * ifoLast + menu->lastSector + 2);
    vmg.SetDWord(Vmgi::VMGM_VOBS, ifoLast + 1);
    TIFOVideoAttributes& a = vmg.MenuAttributes();
    SetVideoAttributes(a, rate, menu->wideScreen);
    a.SetAudioStreamCount(static_cast<uint16_t>(menu->audioStreamCount));
    a.SetAudioAttributes(0, menu->AudioAttributes(0));
    a.SetSubPictureCount(static_cast<uint16_t>(menu->SubPictureCount()));
    a.SetSubPictureAttributes(0, menu->SubPictureAttributes(0));
    TPGC_Table& fp = vmg.FirstPlayPgc();
    SetPreCommands(fp, {CmdSetGprmMd(kGprmTitle, 0, false), CmdSetGprmMd(kGprmSequential, p.sequentialPlayback ? 1 : 0, false),
                        CmdSetGprmMd(kGprmLoop, p.loopPlayback ? 1 : 0, false),
                        CmdJumpSsVmgmPgc(static_cast<uint16_t>(p.autoPlay ? pages + 2 : 1), 0, cmpNone)});
  } else {
    vmg.BuildVmg(&tt, nullptr, &atrt, nullptr, nullptr);
    vmg.SetWord(Vmgi::VMG_NR_OF_TITLE_SETS, static_cast<uint16_t>(t));
    vmg.SetDWord(Vmgi::VMG_LAST_SECTOR, 2 * vmg.DWord(Vmgi::VMGI_LAST_SECTOR) + 1);
    SetVideoAttributes(vmg.MenuAttributes(), rate, titlesets[0]->wideScreen);
    vmg.MenuAttributes().SetAudioStreamCount(0);
    FillFirstPlayWithoutMenu(vmg.FirstPlayPgc(), t, p.loopPlayback);
  }
  vmg.UpdateFirstPlayLastByte();

  // Every command of the disc must lead somewhere that exists; the files are read back as a player
  // would read them for the check.
  {
    TIfo readVmg;
    readVmg.LoadFromImage({vmg.Data(), vmg.Data() + vmg.Size()});
    std::vector<std::unique_ptr<TIfo>> readSets;
    std::vector<TIfo*> readPointers;
    for (const auto& set : sets) {
      readSets.push_back(std::make_unique<TIfo>());
      readSets.back()->LoadFromImage({set->Data(), set->Data() + set->Size()});
      readPointers.push_back(readSets.back().get());
    }
    const std::vector<TIfoCommand> buttons = menuPages ? MenuButtonCommands(*menuPages) : std::vector<TIfoCommand>{};
    const std::vector<std::string> problems = CheckJumpTargets(readVmg, readPointers, buttons);
    ORV_ASSERT(problems.empty(), "IFO commands jump to nothing: %s", problems.front());
  }

  for (uint32_t k = 0; k < t; ++k) {
    sets[k]->SaveToFile(Path(folder, Format("VTS_%.2d_0.IFO", k + 1)));
    sets[k]->SaveToFile(Path(folder, Format("VTS_%.2d_0.BUP", k + 1)));
  }
  vmg.SaveToFile(Path(folder, "VIDEO_TS.IFO"));
  vmg.SaveToFile(Path(folder, "VIDEO_TS.BUP"));
  return 1;
}
