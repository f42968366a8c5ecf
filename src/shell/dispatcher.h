#pragma once
// Carries the page's named commands to their handlers. Synchronous commands run one after the
// other on their own serial executor (never on the window's thread); the background ones run
// on the worker pool and answer when done.
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "state/app_state.h"
#include "core/error.h"
#include "core/json.h"
#include "ops/args.h"
#include "ops/operation.h"
#include "shell/command_table.h"

namespace tarvik::shell {

using ops::Args;

using Executor = std::function<void(std::function<void()>)>;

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

struct CallInfo {
    std::string_view name;
    std::string_view window;
};

using Handler = std::function<Result<json::Json>(AppState&, const Args&, const CallInfo&)>;

inline constexpr std::size_t kCommandCount = std::size(kCommandTable);

// Index of the name in the command table; compares lengths first and allocates nothing.
std::optional<std::size_t> find_command(std::string_view name);

class CommandRegistry {
public:
    // Binds a handler to a name of the command table; the table gives its mode.
    void add(std::string_view name, Handler h);
    // Binds every command of the declared operations.
    void add_operations(const ops::Registry& operations);
    const Handler* handler(std::size_t index) const { return handlers_[index] ? &handlers_[index] : nullptr; }
    const ops::CommandFn* operation(std::size_t index) const { return operations_[index] ? &operations_[index] : nullptr; }

private:
    std::array<Handler, kCommandCount> handlers_{};
    std::array<ops::CommandFn, kCommandCount> operations_{};
};

class Dispatcher {
public:
    Dispatcher(std::shared_ptr<AppState> state, std::shared_ptr<const CommandRegistry> registry, Executor sync_exec,
               Executor async_exec);

    // False when no command has the call's name; the call is then left unanswered for the
    // caller to refuse.
    bool dispatch(Call call);

private:
    void run(std::size_t index, Call call);

    std::shared_ptr<AppState> state_;
    std::shared_ptr<const CommandRegistry> registry_;
    Executor sync_exec_;
    Executor async_exec_;
};

// The rejection value of an error: {"message": text}, or the bare text of the shell's refusals.
json::Json rejection_value(const AppError& e);

// What a transport sends back to the page: {"ok": true, "value": v} or {"ok": false, "error": e}.
std::string envelope_text(bool ok, const json::Json& value);

// The refusal for a name that matches no command.
std::string command_not_found(std::string_view name);

}  // namespace tarvik::shell
