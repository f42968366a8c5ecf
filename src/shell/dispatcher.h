#pragma once
// Carries the page's named commands to their operations. Commands declared Sync run one after
// the other on their own serial executor (never on the window's thread), except the long
// read-only lists, which leave it in their turn for a reader connection elsewhere; the Wait
// commands leave it in their turn too, for the pool for waits, so each sees every command sent
// before it and holds up none sent after it; the Slow ones run on the worker pool. Each answers
// when done; the page matches replies to its calls, so their order does not matter.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "state/app_state.h"
#include "core/error.h"
#include "core/json.h"
#include "ops/args.h"
#include "ops/operation.h"

namespace tarvik::shell {

using ops::Args;

using Executor = std::function<void(std::function<void()>)>;
// Runs a task once after a wait without holding a thread meanwhile (the runtime's timer).
using Delayer = std::function<void(std::chrono::milliseconds, std::function<void()>)>;

// A reply value: a tree of values, or the whole envelope an operation already wrote (a large
// list is never turned back into a tree, nor copied into an envelope, on its way to the page).
class Reply {
public:
    Reply(json::Json v) : tree_(std::move(v)) {}  // NOLINT: every tree is a reply
    // `whole`: {"ok": ..., "value"/"error": ...} exactly as the page is sent it.
    static Reply enveloped(std::string whole) {
        Reply r;
        r.envelope_ = std::move(whole);
        r.is_enveloped_ = true;
        return r;
    }
    // The value as a tree (parsed when it came as text).
    operator json::Json() const;  // NOLINT
    // {"ok": ..., "value"/"error": ...} as sent to the page; a written envelope is moved out.
    std::string envelope(bool ok) const&;
    std::string envelope(bool ok) &&;

private:
    Reply() = default;
    json::Json tree_;
    std::string envelope_;
    bool is_enveloped_ = false;
};

// Answers a call once: ok with the reply, or not ok with the rejection value.
using Respond = std::function<void(bool ok, Reply value)>;

struct Call {
    std::string name;
    std::optional<json::Json> args;  // empty when the call carried raw bytes
    std::string window = "main";     // label of the calling window
    Respond respond;
};

// The page's commands by name: each declared operation with its mode.
class CommandTable {
public:
    struct Command {
        std::string_view name;
        const ops::CommandFn* run;
        ops::Mode mode;
        bool streams = false;  // a long read-only list, written as it is read
    };

    // A name declared twice is refused (std::logic_error).
    explicit CommandTable(std::shared_ptr<const ops::Registry> operations);

    // Compares whole names and allocates nothing.
    const Command* find(std::string_view name) const;
    // In declaration order.
    const std::vector<Command>& commands() const { return commands_; }

private:
    std::shared_ptr<const ops::Registry> operations_;
    std::vector<Command> commands_;
    std::unordered_map<std::string_view, std::size_t> index_;
};

// Where each kind of command runs.
struct Executors {
    Executor serial;  // Sync commands, in order
    Executor reader;  // the long read-only lists, once the serial thread reaches them; none: on it
    Executor slow;    // Slow commands
    Executor waits;   // Wait commands
};

class Dispatcher {
public:
    // A reply its work holds back (a failed sign-in's) is answered through `delayer`; without
    // one the thread that ran the command waits.
    Dispatcher(std::shared_ptr<AppState> state, std::shared_ptr<const CommandTable> table, Executors executors,
               Delayer delayer = {});
    // The lists in order with the Sync commands, Slow and Wait ones on `slow_exec`.
    Dispatcher(std::shared_ptr<AppState> state, std::shared_ptr<const CommandTable> table, Executor sync_exec,
               Executor slow_exec, Delayer delayer = {});

    // False when no command has the call's name; the call is then left unanswered for the
    // caller to refuse.
    bool dispatch(Call call);
    const std::shared_ptr<AppState>& state() const { return state_; }

private:
    void run(const CommandTable::Command& command, Call call);

    std::shared_ptr<AppState> state_;
    std::shared_ptr<const CommandTable> table_;
    Executors exec_;
    Delayer delayer_;
};

// The rejection value of an error: {"message": text}, or the bare text of the shell's refusals.
json::Json rejection_value(const AppError& e);

// What a transport sends back to the page: {"ok": true, "value": v} or {"ok": false, "error": e}.
std::string envelope_text(bool ok, const json::Json& value);

// The refusal for a name that matches no command.
std::string command_not_found(std::string_view name);

}  // namespace tarvik::shell
