/*
 * Turns a named call into a task on the executor its mode asks for, and answers it with the
 * operation's reply. dispatch finds the command in the table built from the registry, and run
 * later executes it and calls respond. Successful runs pass on the envelope text the operation
 * wrote, while caught exceptions become a tree that Reply wraps when it is sent. Queued tasks hold
 * a bare pointer to the Dispatcher, so it must outlive them.
 */
#include "shell/dispatcher.h"

#include <cstdio>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "core/locks.h"

namespace tarvik::shell {

// Commands point into the registry's entries, which operations_ keeps alive.
CommandTable::CommandTable(std::shared_ptr<const ops::Registry> operations)
    : operations_(std::move(operations)) {
    // The index stores positions, not addresses, because the vector moves its elements as it
    // grows. The size before push_back is the new command's position.
    auto add = [&](Command c) {
        if (!index_.emplace(c.name, commands_.size()).second)
            throw std::logic_error(fmt::format("command {} declared twice", c.name));
        commands_.push_back(c);
    };
    for (const auto& e : operations_->entries())
        if (e.command) add({e.spec.name, &e.command, e.spec.mode, e.streams});
}

const CommandTable::Command* CommandTable::find(std::string_view name) const {
    auto it = index_.find(name);
    return it == index_.end() ? nullptr : &commands_[it->second];
}

// Takes 5 out of {"ok":true,"value":5}, and the error out of a refusal; the ok flag itself is
// lost. Text that does not parse to an object, or has neither key, gives null.
Reply::operator json::Json() const {
    if (!is_enveloped_) return tree_;
    auto parsed = json::parse_strict(envelope_);
    if (!parsed || !parsed->is_object()) return json::Json(nullptr);
    for (const char* key : {"value", "error"})
        if (auto it = parsed->find(key); it != parsed->end()) return std::move(*it);
    return json::Json(nullptr);
}

// For a written envelope `ok` is ignored, since the text already carries its own.
std::string Reply::envelope(bool ok) const& { return is_enveloped_ ? envelope_ : envelope_text(ok, tree_); }

std::string Reply::envelope(bool ok) && {
    return is_enveloped_ ? std::move(envelope_) : envelope_text(ok, tree_);
}

// An error object that fails to parse still reaches the page, as its displayed message.
json::Json rejection_value(const AppError& e) {
    if (e.bare) return json::Json(e.message);
    return json::parse_strict(command_error_object(e)).value_or(json::Json{{"message", e.display()}});
}

// The result can say false although `ok` was true: that happens when the value cannot be written.
std::string envelope_text(bool ok, const json::Json& value) {
    json::Json env = json::Json::object();
    env["ok"] = ok;
    env[ok ? "value" : "error"] = value;
    try {
        return env.dump();
    } catch (const std::exception& e) {
        // A reply that cannot be written as JSON (text that is not UTF-8) is refused with the writer's text.
        return json::Json{{"ok", false}, {"error", std::string(e.what())}}.dump();
    }
}

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

Dispatcher::Dispatcher(std::shared_ptr<AppState> state, std::shared_ptr<const CommandTable> table, Executors executors,
                       Delayer delayer)
    : state_(std::move(state)), table_(std::move(table)), exec_(std::move(executors)), delayer_(std::move(delayer)) {}

// Leaves the reader empty, which makes dispatch keep the long lists on sync_exec.
Dispatcher::Dispatcher(std::shared_ptr<AppState> state, std::shared_ptr<const CommandTable> table, Executor sync_exec,
                       Executor slow_exec, Delayer delayer)
    : Dispatcher(std::move(state), std::move(table), Executors{sync_exec, {}, slow_exec, slow_exec},
                 std::move(delayer)) {}

bool Dispatcher::dispatch(Call call) {
    const CommandTable::Command* command = table_->find(call.name);
    if (!command) return false;
    // The task moves the call out when it runs, so an executor must run it no more than once. The
    // command pointer stays good because table_ is shared and const.
    auto task = [this, command, c = std::move(call)]() mutable { run(*command, std::move(c)); };
    switch (command->mode) {
        case ops::Mode::Wait:
            // In its turn, as a list: a document printed after a save shows what was saved.
            exec_.serial([waits = exec_.waits, t = std::move(task)]() mutable { waits(std::move(t)); });
            break;
        case ops::Mode::Slow: exec_.slow(std::move(task)); break;
        case ops::Mode::Sync:
            // A list of 300,000 rows reads for seconds on its own reader connection; the
            // page's other commands need not wait behind it. It leaves the serial thread in
            // its turn, so it still sees every command the page sent before it.
            if (command->streams && exec_.reader)
                exec_.serial([reader = exec_.reader, t = std::move(task)]() mutable { reader(std::move(t)); });
            else
                exec_.serial(std::move(task));
            break;
    }
    return true;
}

void Dispatcher::run(const CommandTable::Command& command, Call call) {
    // Points into `call`, which this function owns by value, so the arguments last until the
    // operation returns.
    json::Json* args = call.args ? &*call.args : nullptr;
    Args reader = Args::giving_up(command.name, args);
    try {
        ops::CommandReply r = (*command.run)(*state_, reader, call.window);
        // A zero or negative delay is answered at once. Otherwise the responder and text move into
        // a task of their own, so the wait can outlast this function.
        if (r.delay > std::chrono::milliseconds::zero()) {
            auto answer = [respond = std::move(call.respond), ok = r.ok, text = std::move(r.envelope)]() mutable {
                respond(ok, Reply::enveloped(std::move(text)));
            };
            if (delayer_) return delayer_(r.delay, std::move(answer));
            std::this_thread::sleep_for(r.delay);
            return answer();
        }
        call.respond(r.ok, Reply::enveloped(std::move(r.envelope)));
    } catch (const LockPoisoned& e) {
        // This text goes to the page unchanged, whereas the handler below puts an internal-error
        // prefix before its own.
        std::fprintf(stderr, "tarvik: command %s failed: %s\n", call.name.c_str(), e.what());
        call.respond(false, json::Json(std::string(e.what())));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tarvik: command %s failed: %s\n", call.name.c_str(), e.what());
        call.respond(false, json::Json(fmt::format("внутренняя ошибка: {}", e.what())));
    }
}

}  // namespace tarvik::shell
