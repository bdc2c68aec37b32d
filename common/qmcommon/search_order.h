// The search order: four bytes, the least significant first, each naming
// one step. A byte selects the first of object, groups, containers whose
// bit it has (SEARCH_STEP_* of qmutil.h), or no step.
#ifndef QMCOMMON_SEARCH_ORDER_H
#define QMCOMMON_SEARCH_ORDER_H

#include <stdint.h>

#include "qmutil.h"

namespace qmcommon {

// SEARCH_STEP_OBJECT, SEARCH_STEP_GROUPS, SEARCH_STEP_CONTAINERS or 0.
constexpr uint32_t StepOfByte(uint32_t step_byte)
{
    if ((step_byte & SEARCH_STEP_OBJECT) != 0) return SEARCH_STEP_OBJECT;
    if ((step_byte & SEARCH_STEP_GROUPS) != 0) return SEARCH_STEP_GROUPS;
    if ((step_byte & SEARCH_STEP_CONTAINERS) != 0) return SEARCH_STEP_CONTAINERS;
    return 0;
}

// The step of byte `index` (0 to 3) of a search order.
constexpr uint32_t StepAt(uint32_t search_order, uint32_t index)
{
    return StepOfByte((search_order >> (8 * index)) & 0xFFu);
}

// The step's name as the tool shows it: "object", "groups", "containers"
// or "none".
constexpr const char *StepName(uint32_t step)
{
    return step == SEARCH_STEP_OBJECT       ? "object"
           : step == SEARCH_STEP_GROUPS     ? "groups"
           : step == SEARCH_STEP_CONTAINERS ? "containers"
                                            : "none";
}

} // namespace qmcommon

#endif
