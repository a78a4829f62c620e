// sync_store: a named JSON document on disk shared by the back end and the web UI. Every read
// goes to the file; every save replaces the whole file (pretty JSON through a temp file in the
// same folder, flushed and renamed over it) and then sends "bridge:sync-changed:<name>" with the
// saved value, once start-up has attached the event sink. The store keeps no copy in memory.
// Load never repairs, replaces or deletes a file it cannot read or decode: it answers the error.
//   load:  no file or a blank one -> none; "Read failed: {}", "Deserialize failed: {}"
//   save:  "Write tmp failed: {}"; a failed save sends nothing and leaves the old file.
// Saves of one store are serialised and announced in the order they were written; loads take
// no lock (the rename keeps them whole). A change that depends on the stored value goes through
// `update`, which holds the save lock from the read to the announcement.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/event_sink.hpp"
#include "platform/error.hpp"
#include "records/json_codec.hpp"

namespace qm::bridge {

namespace fs = std::filesystem;

inline constexpr std::string_view kSyncChangedPrefix = "bridge:sync-changed:";

// The bridge folder: "quillmere/bridge" under the roaming data folder, whatever the app name.
fs::path bridge_dir();

class SyncStore {
public:
    // The file `dir`/<name>.json (default: the bridge folder); the folder is created when missing.
    static std::shared_ptr<SyncStore> in_folder(std::string name, const fs::path& dir = bridge_dir());
    // A store over an explicit file (config.json for "settings").
    static std::shared_ptr<SyncStore> with_path(std::string name, fs::path file);

    const std::string& name() const { return name_; }
    const fs::path& path() const { return path_; }

    void attach(EventSink sink);

    // The file's text; none when there is no file or it is blank.
    Result<std::optional<std::string>> load_text() const;

    template <class T>
    Result<std::optional<T>> load() const {
        auto text = load_text();
        if (!text) return std::unexpected(text.error());
        if (!*text) return std::optional<T>();
        auto record = json::parse<T>(**text);
        if (!record) return fail("Deserialize failed: {}", record.error().message);
        return std::optional<T>(std::move(*record));
    }

    template <class T>
    Result<void> save(const T& value) {
        const std::string text = json::to_pretty_text(value);
        return save_with([&] { return write_file(text); }, json::to_value(value));
    }

    // Reads the record (`fallback` when there is none or it does not read), applies `change` to
    // it and saves it, all under the save lock, so two updates at once never undo each other's
    // change. Answers the saved record or the save's error.
    template <class T, class F>
    Result<T> update(const T& fallback, F&& change) {
        std::lock_guard lock(save_mutex_);
        auto stored = load<T>();
        T value = stored && *stored ? std::move(**stored) : fallback;
        change(value);
        const std::string text = json::to_pretty_text(value);
        if (auto r = commit([&] { return write_file(text); }, json::to_value(value)); !r) return std::unexpected(r.error());
        return value;
    }

    // For a store whose file another module writes (config.json through core/config): runs
    // `write` under the store's save lock, then announces `payload` as a save does.
    Result<void> save_with(const std::function<Result<void>()>& write, const json::Value& payload);

private:
    SyncStore(std::string name, fs::path file);
    Result<void> write_file(const std::string& text);
    // The caller holds save_mutex_.
    Result<void> commit(const std::function<Result<void>()>& write, const json::Value& payload);
    void announce(const json::Value& payload);

    std::string name_;
    fs::path path_;
    std::mutex save_mutex_;
    std::mutex sink_mutex_;
    std::shared_ptr<const EventSink> sink_;
};

}  // namespace qm::bridge
