#pragma once
// The check that the navigation commands of a disc lead somewhere.

#include "IFO/files/U_IfoCommands.h"

#include <span>
#include <string>
#include <vector>

class TIfo;

// Checks that every transfer of every PGC command of a disc (VMG and its title sets, loaded or laid
// out) lands on a line, title or PGC that exists; one text per command that does not. The button
// commands of the VMG menu's navigation packs are checked too when given.
std::vector<std::string> CheckJumpTargets(TIfo& vmg, std::span<TIfo* const> titleSets,
                                          std::span<const TIfoCommand> menuButtons = {});
