/*
 * Stores each command's handler with the place it runs, then routes calls by that place. dispatch
 * answers through a responder, on the caller's thread or from an executor job; call wraps dispatch
 * in a promise and waits. The handlers run through one guard that turns exceptions into error
 * answers.
 */
#include "app/ipc/ipc_dispatcher.hpp"

#include <exception>
#include <future>

namespace qm::app {
namespace {

// The context only refers to `command` and `args`, so a handler must not keep it past its return.
IpcResult run_guarded(const Handler& handler, const std::string& command, const nlohmann::json& args,
                      AppHost* host) {
    // Library exceptions stop at this edge: a command that throws answers its text.
    try {
        return handler(CallContext(command, args, host));
    } catch (const std::exception& e) {
        // Passed as an argument, not as the format, so braces in the exception's text are printed
        // as they are.
        return fail("{}", e.what());
    } catch (...) {
        return fail("command {} failed", command);
    }
}

// Set while a job this dispatcher placed on an executor runs: a call made there must not hold
// that executor's thread for a database read.
thread_local bool t_in_placed_job = false;

}  // namespace

// For example, -5 for `limit` gives "invalid args `limit` for command `search_by_date`: invalid
// value: integer `-5`, expected an unsigned integer".
std::unexpected<Error> invalid_arg(std::string_view key, std::string_view command, std::string_view reason) {
    return fail("invalid args `{}` for command `{}`: {}", key, command, reason);
}

Dispatcher::Dispatcher(AppHost* host, Executors executors) : host_(host), executors_(std::move(executors)) {}

bool Dispatcher::add(std::string_view name, Handler handler) {
    const CommandInfo* info = find_command(name);
    if (info == nullptr) return false;
    // Registering a name again replaces its earlier handler and place.
    handlers_[std::string(name)] =
        Entry{std::move(handler), info->answer == Answer::at_once ? Place::caller : Place::runtime};
    return true;
}

bool Dispatcher::add_off_thread(std::string_view name, Handler handler) {
    if (find_command(name) == nullptr) return false;
    handlers_[std::string(name)] = Entry{std::move(handler), Place::blocking};
    return true;
}

bool Dispatcher::add_caller_waits(std::string_view name, Handler handler) {
    if (find_command(name) == nullptr) return false;
    handlers_[std::string(name)] = Entry{std::move(handler), Place::waiting_caller};
    return true;
}

void Dispatcher::add_extra(std::string_view name, Answer answer, Handler handler) {
    handlers_[std::string(name)] =
        Entry{std::move(handler), answer == Answer::at_once ? Place::caller : Place::runtime};
}

void Dispatcher::add_extra_off_thread(std::string_view name, Handler handler) {
    handlers_[std::string(name)] = Entry{std::move(handler), Place::blocking};
}

void Dispatcher::dispatch(std::string command, nlohmann::json args, Responder respond) {
    const auto it = handlers_.find(command);
    if (it == handlers_.end()) {
        respond(fail("Command {} not found", command));
        return;
    }
    const Entry& entry = it->second;
    if (entry.place == Place::caller) {
        respond(run_guarded(entry.handler, command, args, host_.load()));
        return;
    }
    // waiting_caller falls to the blocking executor here; only call() may run it in place.
    const Executor& exec = entry.place == Place::runtime ? executors_.runtime : executors_.blocking;
    // The job keeps a pointer into handlers_, so the dispatcher must outlive it and its entry must
    // not be replaced meanwhile. The host is the one set at dispatch time.
    exec([handler = &entry.handler, command = std::move(command), args = std::move(args), host = host_.load(),
          respond = std::move(respond)]() mutable {
        // Restores the former value instead of false, so a job run inline within another leaves
        // the outer one still marked.
        const bool outer = t_in_placed_job;
        t_in_placed_job = true;
        respond(run_guarded(*handler, command, args, host));
        t_in_placed_job = outer;
    });
}

IpcResult Dispatcher::call(std::string command, nlohmann::json args) {
    if (!t_in_placed_job) {
        const auto it = handlers_.find(command);
        if (it != handlers_.end() && it->second.place == Place::waiting_caller)
            return run_guarded(it->second.handler, command, args, host_.load());
    }
    std::promise<IpcResult> answer;
    auto future = answer.get_future();
    dispatch(std::move(command), std::move(args),
             [answer = std::move(answer)](IpcResult r) mutable { answer.set_value(std::move(r)); });
    // A command placed on the caller has already answered by now; otherwise this blocks until the
    // job responds.
    return future.get();
}

}  // namespace qm::app
