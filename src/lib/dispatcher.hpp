#pragma once
// The command dispatcher: the program's 32 page commands and where each one runs.
#include <span>
#include <string_view>

#include "shell/invocation.hpp"

namespace quorbin_lib {

// Where a command runs. On the main thread it answers before dispatch() returns, so only
// short work that needs no worker goes there; everything that may block runs on a worker
// of the run time.
enum class RunsOn { MainThread, Worker };

// Decodes the command's arguments from the invocation and runs it.
using Handler = shell::CommandResult (*)(shell::Invocation& inv);

struct CommandEntry {
  std::string_view name;
  RunsOn runs_on;
  Handler handler;
};

// The table, grouped by area as the README lists the commands.
std::span<const CommandEntry> command_table();

// The entry of exactly this name, or none.
const CommandEntry* find_command(std::string_view name);

// Must be called on the main thread. Returns false when the name is none of the program's
// commands; the invocation is then left untouched for the window shell to reject.
// Otherwise it takes the invocation over: a main-thread command answers before returning,
// a worker command is spawned on the run time and answers when it ends (an escaping
// exception rejects).
bool dispatch(shell::Invocation&& inv);

}  // namespace quorbin_lib
