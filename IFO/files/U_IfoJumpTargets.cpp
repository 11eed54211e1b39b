/*
 * Walks the command lists of a disc and collects a text for each command whose target does not
 * exist. CheckJumpTargets first works out the disc-wide limits, the number of titles and of VMG
 * menu PGCs, then passes them with each PGC's own domain to CheckCommandList. That decodes the
 * commands one by one and lets MissingTarget compare the decoded number with the limit for its
 * kind. Bad targets are gathered rather than thrown, so one run reports them together.
 */
#include "IFO/files/U_IfoJumpTargets.h"

#include "Common/U_Exceptions.h"
#include "IFO/files/U_IFO.h"

namespace {

// The scope of a LinkPGCN, which can only reach PGCs of its own domain; the name goes into the
// message.
struct TDomain {
  std::string name;
  uint32_t pgcs;  // PGCs a LinkPGCN may name; 0 where linking has no PGC table
};

// What a transfer names that does not exist ("" when it exists), in a command list of `lines`
// commands; lines 0 where going to a line is not possible.
std::string MissingTarget(const TIfoCommandJump& jump, uint32_t lines, const TDomain& domain, uint32_t titles,
                          uint32_t vmgmPgcs) {
  auto missing = [&](uint32_t limit, const std::string& what) {
    return jump.number < 1 || jump.number > limit ? Format("%s %u does not exist", what, jump.number) : std::string();
  };
  switch (jump.target) {
    case TIfoCommandTarget::None:
    case TIfoCommandTarget::Exit:
    case TIfoCommandTarget::CallFirstPlay: return {};
    case TIfoCommandTarget::GotoLine: return missing(lines, "line");
    case TIfoCommandTarget::JumpTitle: return missing(titles, "title");
    case TIfoCommandTarget::LinkPgcn: return missing(domain.pgcs, domain.name + " PGC");
    case TIfoCommandTarget::VmgmPgc: return missing(vmgmPgcs, "VMG menu PGC");
    case TIfoCommandTarget::Unknown: break;
  }
  return "unknown command";
}

void CheckCommandList(const TPGC_Table& pgc, const std::string& where, const TDomain& domain, uint32_t titles,
                      uint32_t vmgmPgcs, std::vector<std::string>& problems) {
  // The member pointers let one loop serve the three kinds of list. Each count bounds the loop and
  // is also the goto limit, as a goto stays within its own list.
  const struct {
    const char* kind;
    uint32_t count;
    TIfoCommand (TPGC_Table::*get)(uint32_t) const;
  } lists[] = {{"pre", pgc.PreCommandCount(), &TPGC_Table::PreCommand},
               {"post", pgc.PostCommandCount(), &TPGC_Table::PostCommand},
               {"cell", pgc.CellCommandCount(), &TPGC_Table::CellCommand}};
  for (const auto& list : lists) {
    for (uint32_t i = 0; i < list.count; ++i) {
      const std::string missing =
          MissingTarget(DecodeCommandJump((pgc.*list.get)(i)), list.count, domain, titles, vmgmPgcs);
      if (!missing.empty()) problems.push_back(Format("%s %s-command %u: %s", where, list.kind, i + 1, missing));
    }
  }
}

// Counts the PGCs of unit 0 only; an empty table or one without units gives 0, which makes every
// link into that menu missing.
uint32_t FirstUnitPgcs(const TMenu_Program_Chain_Table& ut) {
  return ut.Size() > 0 && ut.UnitCount() > 0 ? ut.UnitPgcCount(0) : 0;
}

}  // namespace

std::vector<std::string> CheckJumpTargets(TIfo& vmg, std::span<TIfo* const> titleSets,
                                          std::span<const TIfoCommand> menuButtons) {
  std::vector<std::string> problems;
  const uint32_t titles = vmg.TtSrpt().Size() > 0 ? vmg.TtSrpt().TitleCount() : 0;
  for (uint32_t t = 0; t < titles; ++t) {
    const uint32_t set = vmg.TtSrpt().TitleSetNumber(t);
    // The set number is tested first because it indexes titleSets below; the title number is then
    // held against the PGC count of that set.
    if (set < 1 || set > titleSets.size())
      problems.push_back(Format("TT_SRPT title %u: title set %u does not exist", t + 1, set));
    else if (vmg.TtSrpt().TitleNumber(t) < 1 ||
             vmg.TtSrpt().TitleNumber(t) > titleSets[set - 1]->VtsPgcit().PgcObjectCount())
      problems.push_back(Format("TT_SRPT title %u: title %u of title set %u does not exist", t + 1,
                                vmg.TtSrpt().TitleNumber(t), set));
  }
  TMenu_Program_Chain_Table& vmgm = vmg.VmgmPgciUt();
  const uint32_t vmgmPgcs = FirstUnitPgcs(vmgm);
  // A PGC count of 0 makes any LinkPGCN in the first-play PGC a problem, as it has no PGC table to
  // link within.
  if (vmg.FirstPlayPgc().Size() > 0)
    CheckCommandList(vmg.FirstPlayPgc(), "First-play PGC", {"first-play", 0}, titles, vmgmPgcs, problems);
  for (uint32_t k = 0; k < vmgm.PgcObjectCount() && vmgm.UnitCount() > 0; ++k)
    CheckCommandList(vmgm.GetPgc(0, k), Format("VMG menu PGC %u", k + 1), {"VMG menu", vmgmPgcs}, titles, vmgmPgcs,
                     problems);
  for (size_t b = 0; b < menuButtons.size(); ++b) {
    // A button command stands alone, outside any list, so lines is 0 and a goto is reported.
    const std::string missing =
        MissingTarget(DecodeCommandJump(menuButtons[b]), 0, {"VMG menu", vmgmPgcs}, titles, vmgmPgcs);
    if (!missing.empty()) problems.push_back(Format("VMG menu button %u: %s", b + 1, missing));
  }
  // Links are judged within the same title set, title PGCs and menu PGCs apart, while title jumps
  // and VMG menu calls keep the disc-wide limits.
  for (size_t s = 0; s < titleSets.size(); ++s) {
    TIfo& vts = *titleSets[s];
    TTitle_Program_Chain_Table& pgcit = vts.VtsPgcit();
    for (uint32_t k = 0; k < pgcit.PgcObjectCount(); ++k)
      CheckCommandList(pgcit.GetPgc(k), Format("Title set %u PGC %u", s + 1, k + 1), {"title", pgcit.PgcObjectCount()},
                       titles, vmgmPgcs, problems);
    TMenu_Program_Chain_Table& vtsm = vts.VtsmPgciUt();
    const uint32_t vtsmPgcs = FirstUnitPgcs(vtsm);
    for (uint32_t k = 0; k < vtsm.PgcObjectCount() && vtsm.UnitCount() > 0; ++k)
      CheckCommandList(vtsm.GetPgc(0, k), Format("Title set %u menu PGC %u", s + 1, k + 1), {"menu", vtsmPgcs}, titles,
                       vmgmPgcs, problems);
  }
  return problems;
}
