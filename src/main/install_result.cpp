/*
 * Reduces the recorded step results to one verdict, where any failed rule is final and a required
 * step that never ran counts as failed.
 */
#include "main/install_result.h"

namespace {

bool ran_and_passed(const std::optional<int> &result)
{
    return result && *result >= 0;
}

}  // namespace

bool ksv_install_succeeded(const install_steps &steps)
{
    if (!ran_and_passed(steps.sanity_check) || !ran_and_passed(steps.wear_check) ||
        steps.board_factory_data_lost)
        return false;
    // An empty optional compares unequal to 0, so a skipped step fails here.
    if (steps.bmap_extract != 0 || steps.bmaptool != 0)
        return false;
    if (!steps.burn_bootcode || (*steps.burn_bootcode != 0 && *steps.burn_bootcode != 1))
        return false;
    if (steps.factory_requested &&
        (!ran_and_passed(steps.install_factory) || !ran_and_passed(steps.flush_pingpong)))
        return false;
    return true;
}
