// The IFO writer of the dvd_mux module: turns the title sets' VOBU collections into the navigation
// files of the DVD folder and decides the disc's playback logic.

#include "Common/U_Exceptions.h"
#include "IFO/IfoLayout_Pgc.h"
#include "IFO/IfoLayout_Vmgi.h"
#include "IFO/IfoLayout_Vtsi.h"
#include "IFO/U_DVDMux_50.h"
#include "IFO/U_IFO.h"
#include "IFO/U_SubPicture.h"

#include <QString>

namespace {

constexpr uint32_t kTimeMapUnit = 4;       // seconds
constexpr uint8_t kTitleTypeNoMenu = 0x14;  // link/jump/call in pre/post commands and in the title domain
constexpr uint32_t kMaxFirstPlayCommands = (2048 - 1024 - Pgc::HEADER_SIZE - 8) / 8;  // 97

// GPRM usage of the disc's program: GPRM0 the title that played last, GPRM3 "a title is playing".
constexpr uint8_t kGprmTitle = 0;
constexpr uint8_t kGprmPlaying = 3;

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

// One title set's IFO: one title of one PGC, one chapter per cell.
std::unique_ptr<TIfo> BuildTitleSetIfo(const TVobuCollection& c) {
  const uint32_t rate = c.frameRate == 30 ? 30 : 25;
  const uint32_t cellCount = static_cast<uint32_t>(c.cells.size());
  ORV_ASSERT(cellCount >= 1 && cellCount <= 255, "Title set of %u cells", cellCount);
  ORV_ASSERT(c.Count() >= 1, "Title set without VOBU");

  TVOBU_Address_Map admap;
  admap.Build(static_cast<uint32_t>(c.Count()));
  for (uint32_t i = 0; i < c.Count(); ++i) admap.SetEntry(i, c[i].firstSector);

  TCell_Address_Table cadt;
  cadt.Build(cellCount);
  for (uint32_t i = 0; i < cellCount; ++i) {
    const TCell& cell = *c.cells[i];
    cadt.SetEntry(i, cell.vobNumber, cell.cellNumber, cell.firstSector, cell.lastSector);
  }
  cadt.SetVobCount(c.cells.back()->vobNumber);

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
  pgc.SetPostCommand(1, CmdCallSsFirstPlay(1, cmpNone));
  pgc.SetPlaybackTime(static_cast<uint32_t>(std::max<int64_t>(c.FrameCount(), 0)));
  pgc.SetProhibitedOperations(0);
  for (uint32_t k = 0; k < Pgc::AUDIO_CONTROL_COUNT; ++k) pgc.SetAudioControl(k, c.AudioStreamControl(k));
  for (uint32_t k = 0; k < Pgc::SUBP_CONTROL_COUNT; ++k) pgc.SetSubPictureControl(k, c.SubPictureStreamControl(k));
  for (uint32_t k = 0; k < Pgc::PALETTE_COUNT; ++k)
    pgc.SetColour(k, c.palette ? c.palette->GetColor(static_cast<int>(k)) : 0);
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

  auto vts = std::make_unique<TIfo>();
  vts->SetFps(static_cast<int>(rate));
  // Without a disc menu the title set has no menu table: a stub jumping to a VMG menu would point
  // at nothing.
  vts->BuildVts(&ptt, &pgcit, nullptr, tmap.get(), nullptr, nullptr, &cadt, &admap);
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
  fp.SetPreCommandCount(static_cast<uint16_t>(lines.size()));
  for (uint32_t i = 0; i < lines.size(); ++i) fp.SetPreCommand(i, lines[i]);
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
  if (!menus.empty() || p.menuCollection)
    throw EOrvError("The navigation files of a disc menu cannot be written: menus are not supported yet");
  if (const std::string limit = CheckIfoTitleLimits(titlesets.size(), p); !limit.empty()) throw EOrvError(limit);
  const uint32_t t = static_cast<uint32_t>(titlesets.size());

  std::vector<std::unique_ptr<TIfo>> sets;
  std::vector<TIfo*> setPointers;
  for (uint32_t k = 0; k < t; ++k) {
    sets.push_back(BuildTitleSetIfo(*titlesets[k]));
    sets.back()->SetTitleSetNumber(static_cast<uint8_t>(k + 1));
    setPointers.push_back(sets.back().get());
  }

  const QString folderText = QString::fromStdString(folder.string());
  TVMG_VTS_ATRT_Table atrt;
  atrt.Build(setPointers);
  TVMG_PTT_SRPT_Table tt;
  tt.Build(t);
  auto rounded = [](uint32_t size) { return (size + 2047) / 2048 * 2048; };
  uint32_t s = 2 * (2048 + rounded(atrt.Size()) + rounded(tt.Size())) / 2048;
  for (uint32_t k = 0; k < t; ++k) {
    tt.SetTitleSetNumber(k, static_cast<uint8_t>(k + 1));
    tt.SetStartSector(k, s);
    tt.SetChapters(k, static_cast<uint16_t>(titlesets[k]->cells.size()));
    tt.SetTitleType(k, kTitleTypeNoMenu);
    s += TitlesetSectorCount(*sets[k], folderText);
  }

  const TVobuCollection& first = *titlesets[0];
  const uint32_t rate = first.frameRate == 30 ? 30 : 25;
  TIfo vmg;
  vmg.SetFps(static_cast<int>(rate));
  vmg.BuildVmg(&tt, nullptr, &atrt, nullptr, nullptr);
  vmg.SetWord(Vmgi::VMG_NR_OF_TITLE_SETS, static_cast<uint16_t>(t));
  vmg.SetDWord(Vmgi::VMG_LAST_SECTOR, 2 * vmg.DWord(Vmgi::VMGI_LAST_SECTOR) + 1);
  SetVideoAttributes(vmg.MenuAttributes(), rate, first.wideScreen);
  vmg.MenuAttributes().SetAudioStreamCount(0);
  FillFirstPlayWithoutMenu(vmg.FirstPlayPgc(), t, p.loopPlayback);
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
    const std::vector<std::string> problems = CheckJumpTargets(readVmg, readPointers);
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
