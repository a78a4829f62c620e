/*
 * Adapts the place, statistics and memory services to IPC. Apart from generate_moments the
 * commands take no arguments, so a handler is a single service call whose result goes through
 * answer(). The library database is fetched anew for each call as a pointer, which is null while
 * the library is not open, and it is left to the service to deal with that.
 */
#include "app/ipc/places_ipc.hpp"

#include "app/ipc/ipc_answer.hpp"
#include "db/sql/library_database.hpp"
#include "records/json_codec.hpp"
#include "service/places/city_footprint.hpp"
#include "service/places/memories.hpp"
#include "service/places/moments.hpp"
#include "service/places/photo_stats.hpp"
#include "service/places/place_upgrade.hpp"

namespace qm::app {

void register_places_commands(Dispatcher& d) {
    d.add_off_thread("migrate_locations_to_district", [](const CallContext&) -> IpcResult {
        return answer(service::upgrade_place_names(db::read_db()));
    });
    d.add_off_thread("get_city_footprint", [](const CallContext&) -> IpcResult {
        return answer(service::city_footprint(db::read_db()));
    });
    d.add_off_thread("get_memories", [](const CallContext&) -> IpcResult {
        return answer(service::memories(db::read_db()));
    });
    d.add_off_thread("get_photo_stats", [](const CallContext&) -> IpcResult {
        return answer(service::compute_photo_stats(db::read_db()));
    });
    d.add_off_thread("generate_moments", [](const CallContext& call) -> IpcResult {
        // Starts with the service's default values, which are read again below for the arguments
        // the page left out.
        service::MomentParams params;
        auto gap = call.arg<std::optional<std::int64_t>>("timeGapSecs");
        if (!gap) return std::unexpected(gap.error());
        auto sim = call.arg<std::optional<float>>("vectorSimThreshold");
        if (!sim) return std::unexpected(sim.error());
        auto min = call.arg<std::optional<std::uint64_t>>("minPhotos");
        if (!min) return std::unexpected(min.error());
        auto max = call.arg<std::optional<std::uint64_t>>("maxPhotos");
        if (!max) return std::unexpected(max.error());
        // The braced list is evaluated in full before the assignment, so reading `params` on the
        // right still gives the defaults. A call with only timeGapSecs = 3600 changes the gap and
        // keeps the default threshold and photo limits. The order must follow the members of
        // MomentParams.
        params = {gap->value_or(params.time_gap_secs), sim->value_or(params.sim_threshold),
                  min->value_or(params.min_photos), max->value_or(params.max_photos)};
        return answer(service::generate_moments(db::read_db(), params));
    });
    // Needs neither arguments nor the database, unlike generate_moments: it only asks the service
    // for the moments it can already read.
    d.add_off_thread("get_moments", [](const CallContext&) -> IpcResult { return answer(service::read_moments()); });
}

}  // namespace qm::app
