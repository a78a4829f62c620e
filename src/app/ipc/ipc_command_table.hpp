// ipc_command_table: the fixed set of the web UI's commands, with their argument keys
// and whether they answer at once (on the caller's thread) or from a task.
#pragma once

#include <span>
#include <string_view>

namespace qm::app {

enum class Answer { at_once, task };

struct CommandInfo {
    std::string_view name;
    Answer answer;
    std::string_view args;  // the JSON keys in parameter order, comma-separated; "app" is the shell's handle
};

std::span<const CommandInfo> command_table();

// Exact, case-sensitive lookup; nullptr for a name that is no command.
const CommandInfo* find_command(std::string_view name);

}  // namespace qm::app
