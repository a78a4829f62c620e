/*
 * Serves the usage commands from two kinds of storage. The analytics and feedback commands work on
 * files in their own folders and run off-thread; the behaviour commands use the read database and,
 * like the change log, are registered with add. Event lists are first read as plain JSON and then
 * converted to typed records, so a wrong shape is rejected before anything is stored. A periodic
 * task maintains the behaviour records.
 */
#include "app/ipc/usage_ipc.hpp"

#include "app/periodic.hpp"
#include "db/sql/library_database.hpp"
#include "records/json_text.hpp"
#include "service/usage/behaviour_records.hpp"
#include "service/usage/changelog.hpp"
#include "service/usage/feedback_files.hpp"
#include "service/usage/usage_clock.hpp"
#include "service/usage/usage_events.hpp"

namespace qm::app {

namespace {

// Maps success to JSON null and passes an error on, for commands that have nothing else to report.
IpcResult null_or(const Result<void>& r) {
    if (!r) return std::unexpected(r.error());
    return nlohmann::json(nullptr);
}

void register_file_commands(Dispatcher& d) {
    d.add_off_thread("save_analytics_events", [](const CallContext& call) -> IpcResult {
        auto raw = call.arg<nlohmann::json>("events");
        if (!raw) return std::unexpected(raw.error());
        auto events = analytics_events_from_value(*raw);
        // The argument was valid JSON but not a valid event list. The answer names the argument
        // and the command and carries the converter's message; no event is saved, not even the
        // well-formed ones.
        if (!events) return invalid_arg("events", call.command(), events.error().message);
        return null_or(service::save_analytics_events(service::analytics_dir(), *events));
    });
    d.add_off_thread("list_analytics_events", [](const CallContext& call) -> IpcResult {
        auto days = call.arg<std::optional<std::uint32_t>>("days");
        if (!days) return std::unexpected(days.error());
        // Without a day count the list covers 7 days. The current time is passed in, so the
        // service counts back from the clock value given here.
        return json::written(
            service::list_analytics_events(service::analytics_dir(), days->value_or(7), service::usage_now_ms()));
    });
    d.add_off_thread("clear_analytics", [](const CallContext&) -> IpcResult {
        return null_or(service::clear_analytics(service::analytics_dir()));
    });
    d.add_off_thread("submit_feedback", [](const CallContext& call) -> IpcResult {
        // Filled only once all four arguments have been read, so a bad one returns its error
        // before anything is written.
        service::FeedbackIn in;
        auto category = call.arg<std::string>("category");
        if (!category) return std::unexpected(category.error());
        auto message = call.arg<std::string>("message");
        if (!message) return std::unexpected(message.error());
        auto screenshot = call.arg<std::optional<std::string>>("screenshot");
        if (!screenshot) return std::unexpected(screenshot.error());
        auto version = call.arg<std::string>("appVersion");
        if (!version) return std::unexpected(version.error());
        in = {std::move(*category), std::move(*message), std::move(*screenshot), std::move(*version)};
        auto ms = service::usage_now_ms();
        // Converts milliseconds to whole seconds, rounding down also before the epoch, where C++
        // division rounds towards zero. 1500 gives 1 - 0 = 1; -1500 gives -1 - 1 = -2; -2000 has
        // no remainder and stays -2.
        auto written = service::submit_feedback(service::feedback_dir(), in, ms / 1000 - (ms % 1000 < 0));
        if (!written) return std::unexpected(written.error());
        return nlohmann::json(nullptr);
    });
    d.add_off_thread("list_feedback", [](const CallContext&) -> IpcResult {
        auto list = service::list_feedback(service::feedback_dir());
        if (!list) return std::unexpected(list.error());
        // feedback_list_text has already produced JSON text, so it is passed on raw; wrapping it
        // in a json value would send it as one quoted string.
        return json::Text::raw(feedback_list_text(*list));
    });
    d.add_off_thread("clear_feedback", [](const CallContext&) -> IpcResult {
        return null_or(service::clear_feedback(service::feedback_dir()));
    });
}

}  // namespace

void register_usage_commands(Dispatcher& d) {
    register_file_commands(d);
    d.add("record_behavior_events", [](const CallContext& call) -> IpcResult {
        auto raw = call.arg<nlohmann::json>("events");
        if (!raw) return std::unexpected(raw.error());
        auto events = behavior_events_from_value(*raw);
        if (!events) return invalid_arg("events", call.command(), events.error().message);
        auto stored = service::store_behavior_events(db::read_db(), *events, service::unix_now_ms());
        if (!stored) return std::unexpected(stored.error());
        // Answers what store_behavior_events returned, so the caller gets more than a bare
        // success.
        return nlohmann::json(*stored);
    });
    d.add("search_suggest", [](const CallContext& call) -> IpcResult {
        auto prefix = call.arg<std::string>("prefix");
        if (!prefix) return std::unexpected(prefix.error());
        auto limit = call.arg<std::optional<std::uint64_t>>("limit");
        if (!limit) return std::unexpected(limit.error());
        // The limit goes on as an optional: when it is empty, the service chooses how many
        // suggestions to return.
        auto found = service::suggest_from_behavior(db::read_db(), *prefix, *limit);
        if (!found) return std::unexpected(found.error());
        return json::written(*found);
    });
    d.add("clear_behavior_data", [](const CallContext&) -> IpcResult {
        return null_or(service::clear_behavior_data(db::read_db()));
    });
    d.add("get_changelog", [](const CallContext&) -> IpcResult {
        auto text = service::read_changelog();
        if (!text) return std::unexpected(text.error());
        return nlohmann::json(*text);
    });
}

// The task runs on the loop itself, since run_every takes no pool, so a long maintenance pass
// holds up one loop thread. The time is read afresh at each run.
void start_behavior_maintenance_task(boost::asio::io_context& io) {
    run_every(io, std::chrono::seconds(300), std::chrono::seconds(1800),
              [] { service::behavior_maintenance(db::read_db(), service::unix_now_ms()); });
}

}  // namespace qm::app
