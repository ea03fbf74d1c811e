#pragma once
// The command dispatcher: the program's 32 page commands, matched by length and bytes.
#include <span>
#include <string_view>

#include "shell/invocation.hpp"

namespace quorbin_lib {

enum class Way { Dispatcher, Task };

// Decodes the command's arguments from the invocation and runs it. For a task this runs
// on a worker of the run time; for a dispatcher arm on the main thread.
using Handler = shell::CommandResult (*)(shell::Invocation& inv);

struct CommandEntry {
  std::string_view name;
  Way way;
  Handler handler;
};

// The table, grouped by name length, in comparison order.
std::span<const CommandEntry> command_table();

// Exact match: length first, then bytes; no allocation.
const CommandEntry* find_command(std::string_view name);

// Must be called on the main thread. Returns false when the name is none of the program's
// commands; the invocation is then left untouched for the window shell to reject.
// Otherwise it takes the invocation over: a dispatcher arm answers before returning, a task
// is spawned on the run time and answers when it ends (an escaping exception rejects).
bool dispatch(shell::Invocation&& inv);

}  // namespace quorbin_lib
