// The rule every timed action shares that reads the store: whether the
// action log lets a player act again (CanAct). The pure rules are rules.h's;
// shared_rules.cpp holds this and BixGame's RandInt, Int and GetTarget.
#pragma once

#include <cstdint>

#include "bix/game/rules.h"
#include "bix/store/bix_db.h"

namespace bix::game {

// True when the player has no recorded performance of `kind`, when
// `min_time` is 0, or when at least `min_time` seconds have passed since it.
// The lookup is made (and logged when it finds nothing) on every call.
bool CanAct(store::BixDb& db, const Player& player, ActionType kind, int64_t min_time);

}  // namespace bix::game
