/*
 * Reports a call rating as a statistics event; a false send and a caught exception both come back
 * as communicator_not_found.
 */
#include "core/api/libcommunicator.h"
#include "core/foundation/log.h"
#include "core/server/statistics.h"

#include <exception>

int communicator_report_call_rating(const std::string& rating)
{
    try {
        return send_call_rating_event(rating) ? communicator_ok : communicator_not_found;
    } catch (const std::exception& e) {
        log_error("call rating error: %s", e.what());
        return communicator_not_found;
    }
}
