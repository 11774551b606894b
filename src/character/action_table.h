// The action table of a package (".action.table", and one per extra
// script): each top-level row becomes a `CharacterAction` of the package,
// with the slot pair of the held model it names, its target model and up to
// two alignment motions.
#pragma once

#include "character/character_namespace.h"
#include "character/character_package.h"
#include "script/table/table_node.h"

namespace character {

// "move" texts.
constexpr int32_t kAlignNone = 0;
constexpr int32_t kAlignSnap = 1;
constexpr int32_t kAlignSnapTarget = 2;
constexpr int32_t kAlignFinalPosition = 3;
constexpr int32_t kAlignTurn = 4;

// Reads one alignment sub-table ("a", "range", "final_pos", "move") into
// motion, value by value in order; other names are ignored.
void ReadAlignMotion(const CharacterPackage& package, AlignMotion& motion, const TableNode& node);

}  // namespace character
