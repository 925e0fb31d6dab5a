// Available-id lists of the name databases: the ids from 1 to a last id that a previous
// database left without a name, handed out smallest first. The list holds ascending runs
// [first, last], one platform-list node per run with the run packed in the node's word, so a
// large last id read from a form costs one node, not one per id.
#pragma once

#include <cstdint>

#include "foundation/zelk_hash.h"
#include "platform/plat_list.h"

// Every id from 1 to last without a key in ids (NULL: none named). NULL on failure, after
// printing "lst_create() failed" or "lst_insert() failed" (or the sort buffer's allocation)
// under func's name.
lst_t *zelk_id_runs_build(const zelk_hash *ids, uint32_t last, const char *func);
// The smallest available id, taken out of the list; 0 when none is left.
uint32_t zelk_id_runs_take(lst_t *list);
// Puts back the id that the last take handed out (its use failed), so it goes out next.
int zelk_id_runs_give_back(lst_t *list, uint32_t id);
// The available ids, smallest first (for tests and dumps), without taking them; at most max.
uint32_t zelk_id_runs_peek(lst_t *list, uint32_t *ids, uint32_t max);
