/*
 * Keeps commands in a name-ordered map and routes each call. A call is looked up, then run either
 * on the calling thread or inside a task from start_task. run_guarded turns any exception into an
 * error answer before the reply is called.
 */
#include "shell/command_table.h"

#include <exception>
#include <memory>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "core/task.h"

namespace larkwell::shell {

void CommandTable::add(std::string name, CommandKind kind, CommandFn run) {
    if (commands_.contains(name)) throw std::logic_error(fmt::format("command {} added twice", name));
    commands_.emplace(std::move(name), Command{kind, std::move(run)});
}

void CommandTable::add(std::string name, CommandKind kind, std::function<CommandResult(const nlohmann::json&)> run) {
    // The wrapper drops the stop token, so such a command cannot be asked to stop even when it is
    // added as a task.
    add(std::move(name), kind,
        [run = std::move(run)](const nlohmann::json& args, std::stop_token) { return run(args); });
}

const Command* CommandTable::find(std::string_view name) const {
    const auto it = commands_.find(name);
    return it == commands_.end() ? nullptr : &it->second;
}

namespace {

// A default-constructed token has no stop source, so the token a sync command gets can never be
// stopped.
CommandResult run_guarded(const Command& command, const nlohmann::json& args, std::stop_token stop = {}) {
    try {
        return command.run(args, std::move(stop));
    } catch (...) {
        // Every exception type is caught here, not only std::exception, so the reply still gets an
        // answer.
        return fail(describe_exception(std::current_exception()));
    }
}

}  // namespace

void dispatch(const CommandTable& table, std::string_view command, nlohmann::json args, const StartTask& start_task,
              Reply reply) {
    const Command* found = table.find(command);
    if (!found) {
        reply(fail(fmt::format("command {} not found", command)));
        return;
    }
    if (found->kind == CommandKind::sync) {
        reply(run_guarded(*found, args));
        return;
    }
    // The table outlives every task (it lives as long as the process), so the
    // task keeps a pointer to the command rather than a copy.
    start_task([found, args = std::move(args), reply = std::move(reply)](std::stop_token stop) mutable {
        reply(run_guarded(*found, args, std::move(stop)));
    });
}

}  // namespace larkwell::shell
