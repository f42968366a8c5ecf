#include "shell/dispatcher.h"

#include <cstdio>
#include <stdexcept>

#include <fmt/format.h>

#include "core/locks.h"

namespace tarvik::shell {

std::optional<std::size_t> find_command(std::string_view name) {
    for (std::size_t i = 0; i < kCommandCount; ++i) {
        const auto& n = kCommandTable[i].name;
        if (n.size() == name.size() && n == name) return i;
    }
    return std::nullopt;
}

void CommandRegistry::add(std::string_view name, Handler h) {
    auto i = find_command(name);
    if (!i) throw std::logic_error(fmt::format("command {} is not in the command table", name));
    handlers_[*i] = std::move(h);
    operations_[*i] = {};  // a handler bound later stands in for the declared operation
}

void CommandRegistry::add_operations(const ops::Registry& operations) {
    for (const auto& e : operations.entries()) {
        if (!e.command) continue;
        auto i = find_command(e.spec.name);
        if (!i) throw std::logic_error(fmt::format("command {} is not in the command table", e.spec.name));
        if (handlers_[*i] || operations_[*i]) throw std::logic_error(fmt::format("command {} bound twice", e.spec.name));
        operations_[*i] = e.command;
    }
}

Reply::operator json::Json() const {
    if (!is_enveloped_) return tree_;
    auto parsed = json::parse_strict(envelope_);
    if (!parsed || !parsed->is_object()) return json::Json(nullptr);
    for (const char* key : {"value", "error"})
        if (auto it = parsed->find(key); it != parsed->end()) return std::move(*it);
    return json::Json(nullptr);
}

std::string Reply::envelope(bool ok) const& { return is_enveloped_ ? envelope_ : envelope_text(ok, tree_); }

std::string Reply::envelope(bool ok) && {
    return is_enveloped_ ? std::move(envelope_) : envelope_text(ok, tree_);
}

json::Json rejection_value(const AppError& e) {
    if (e.bare) return json::Json(e.message);
    return json::Json{{"message", e.display()}};
}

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

Dispatcher::Dispatcher(std::shared_ptr<AppState> state, std::shared_ptr<const CommandRegistry> registry,
                       Executor sync_exec, Executor async_exec)
    : state_(std::move(state)),
      registry_(std::move(registry)),
      sync_exec_(std::move(sync_exec)),
      async_exec_(std::move(async_exec)) {}

bool Dispatcher::dispatch(Call call) {
    auto index = find_command(call.name);
    if (!index) return false;
    auto task = [this, i = *index, c = std::move(call)]() mutable { run(i, std::move(c)); };
    if (kCommandTable[*index].mode == CommandMode::Async)
        async_exec_(std::move(task));
    else
        sync_exec_(std::move(task));
    return true;
}

void Dispatcher::run(std::size_t index, Call call) {
    const json::Json* args = call.args ? &*call.args : nullptr;
    Args reader(kCommandTable[index].name, args);
    const ops::CommandFn* op = registry_->operation(index);
    const Handler* h = registry_->handler(index);
    if (!op && !h) {
        call.respond(false, json::Json{{"message", fmt::format("команда {} пока недоступна в этой версии",
                                                                kCommandTable[index].name)}});
        return;
    }
    try {
        if (op) {
            ops::CommandReply r = (*op)(*state_, reader, call.window);
            call.respond(r.ok, Reply::enveloped(std::move(r.envelope)));
            return;
        }
        Result<json::Json> r = (*h)(*state_, reader, CallInfo{kCommandTable[index].name, call.window});
        if (!r) {
            call.respond(false, rejection_value(r.error()));
            return;
        }
        call.respond(true, std::move(*r));
    } catch (const LockPoisoned& e) {
        std::fprintf(stderr, "tarvik: command %s failed: %s\n", call.name.c_str(), e.what());
        call.respond(false, json::Json(std::string(e.what())));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tarvik: command %s failed: %s\n", call.name.c_str(), e.what());
        call.respond(false, json::Json(fmt::format("внутренняя ошибка: {}", e.what())));
    }
}

}  // namespace tarvik::shell
