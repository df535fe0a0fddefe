// The command table and the dispatch of one call from the page.
//
// A call names a command and carries a JSON object of arguments. Dispatch looks
// the name up (exact match), then runs the command: a sync command inside the
// dispatch on the calling (main) thread, a task command through `start_task`
// (a worker thread) that hands the command its stop token: the window's task
// group asks its tasks to stop when the user quits. The reply callback is
// called exactly once with the answer or the error text; for a task command it
// is called from the worker thread.
// Errors: "command {} not found"; argument errors come from the command itself
// (see command_args.h) before it does anything.
// Thread: build the table before the event loop; dispatch from the main thread.
#pragma once

#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace larkwell::shell {

using CommandResult = Result<nlohmann::json>;

enum class CommandKind { sync, task };

using CommandFn = std::function<CommandResult(const nlohmann::json& args, std::stop_token stop)>;

struct Command {
    CommandKind kind = CommandKind::sync;
    CommandFn run;  // a sync command gets a token that is never stopped
};

class CommandTable {
public:
    // A second command of a name already in the table is a programming error
    // of the table's builder: it is refused with std::logic_error ("command
    // {} added twice") and the first one stays.
    void add(std::string name, CommandKind kind, CommandFn run);
    // A command that never looks at its stop token.
    void add(std::string name, CommandKind kind, std::function<CommandResult(const nlohmann::json&)> run);
    const Command* find(std::string_view name) const;

private:
    std::map<std::string, Command, std::less<>> commands_;
};

using Reply = std::function<void(CommandResult)>;
using StartTask = std::function<void(std::function<void(std::stop_token)>)>;

// Routes one call. An exception escaping a command becomes an error answer.
void dispatch(const CommandTable& table, std::string_view command, nlohmann::json args, const StartTask& start_task,
              Reply reply);

}  // namespace larkwell::shell
