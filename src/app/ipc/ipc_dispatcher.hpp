// ipc_dispatcher: the one entry of every command call from the web UI.
// A call names a command and carries a JSON object of camelCase arguments; the caller
// receives exactly one answer, the JSON result or the error text. Commands answered
// at once run on the caller's thread; the others run on the runtime executor. A table
// name whose code is not registered answers "Command {} not found", like a name that
// is no command at all. Registration happens before the first call; dispatch is then
// safe from any number of threads.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "app/app_host.hpp"
#include "app/ipc/ipc_args.hpp"
#include "app/ipc/ipc_command_table.hpp"
#include "platform/error.hpp"
#include "records/json_text.hpp"

namespace qm::app {

// An answer is the JSON text its record's writer produced (json::written); a tree answers as
// its own text, keys in byte order, which is the form only of values, scalars and plain lists.
using IpcResult = Result<json::Text>;
using Responder = std::move_only_function<void(IpcResult)>;
using Job = std::move_only_function<void()>;
using Executor = std::function<void(Job)>;

class CallContext {
public:
    CallContext(const std::string& command, const nlohmann::json& args, AppHost* host)
        : command_(command), args_(args), host_(host) {}

    const std::string& command() const { return command_; }
    const nlohmann::json& args() const { return args_; }
    AppHost* host() const { return host_; }  // null in processes without a shell

    template <class T>
    Result<T> arg(std::string_view key) const {
        return read_arg<T>(args_, key, command_);
    }
    // A required JSON argument in place (read_json_arg): valid while the call runs.
    Result<std::reference_wrapper<const nlohmann::json>> json_arg(std::string_view key) const {
        return read_json_arg(args_, key, command_);
    }

private:
    const std::string& command_;
    const nlohmann::json& args_;
    AppHost* host_;
};

using Handler = std::function<IpcResult(const CallContext&)>;

struct Executors {
    Executor runtime;   // asynchronous commands
    Executor blocking;  // work that may wait on locks or I/O
};

class Dispatcher {
public:
    Dispatcher(AppHost* host, Executors executors);

    // Registers the code of a table command, placed as the table says. False for a
    // name outside the table.
    bool add(std::string_view name, Handler handler);
    // A command whose code may wait (a lock such as the database's, a child process, a long
    // run): it runs on the blocking executor and the caller awaits its answer there, never
    // holding the lock or one of the runtime's threads itself.
    bool add_off_thread(std::string_view name, Handler handler);
    // A read that may wait on the database's lock or on a query text's embedding, never on a
    // runtime task, the shell or the exit. Answered to a responder (dispatch) it runs on the
    // blocking executor like the above; a caller that awaits it (call) runs it on its own thread,
    // which would only sit waiting otherwise, so a listing costs no thread wake-up either way. A
    // call made inside a job the dispatcher placed on an executor (a runtime thread) still hops.
    bool add_caller_waits(std::string_view name, Handler handler);
    // A command outside the table (test builds only).
    void add_extra(std::string_view name, Answer answer, Handler handler);
    // A command outside the table that holds its thread for long (test builds only): on the
    // blocking executor, like the long table commands, so it never starves the runtime's threads.
    void add_extra_off_thread(std::string_view name, Handler handler);

    void dispatch(std::string command, nlohmann::json args, Responder respond);

    // Dispatches and waits for the answer (tests, in-process callers).
    IpcResult call(std::string command, nlohmann::json args = nlohmann::json::object());

    bool registered(std::string_view name) const { return handlers_.contains(std::string(name)); }
    AppHost* host() const { return host_.load(); }
    // The shell may exist only after the server (which the window needs) is up.
    void set_host(AppHost* host) { host_.store(host); }

private:
    enum class Place { caller, runtime, blocking, waiting_caller };
    struct Entry {
        Handler handler;
        Place place;
    };

    std::atomic<AppHost*> host_;
    Executors executors_;
    std::unordered_map<std::string, Entry> handlers_;
};

}  // namespace qm::app
