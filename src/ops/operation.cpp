#include "ops/operation.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/memory.h"


namespace tarvik::ops {

db::Db& Ctx::db() {
    if (!conn_) {
        // Work that touches the database after giving it back is a programming error.
        std::fputs("tarvik: database used after the lock was released\n", stderr);
        std::abort();
    }
    return *conn_;
}

void Ctx::release() {
    conn_ = nullptr;
    main_.reset();
    reader_ = {};
}

void Ctx::take() {
    if (conn_) return;
    if (reader_mode_) {
        take_reader();
        return;
    }
    main_.emplace(lock_db(state));
    conn_ = &**main_;
}

void Ctx::take_reader() {
    reader_mode_ = true;
    if (state.readers) reader_ = state.readers->lease();
    if (reader_) {
        conn_ = &*reader_;
        return;
    }
    // No reader connections (an in-memory database): the main one serves.
    main_.emplace(lock_db(state));
    conn_ = &**main_;
}

std::string Ctx::device_id() const { return road == Road::Command ? config_device_id(state) : api_device_id(state); }

namespace detail {

void open(Ctx& ctx, const Spec& spec) {
    if (spec.access & NoDb) return;
    if (spec.access & ReadOnly)
        ctx.take_reader();
    else
        ctx.take();
}

}  // namespace detail

Status guard(const Gate& gate, Ctx& ctx, const Spec& spec, const HeaderList* headers) {
    if (ctx.road == Road::Rest) {
        if (spec.access & Public) return {};
        if (!ctx.holds_db()) return fail(ErrorKind::Other, "an operation without the database cannot check a token");
        ctx.user = TRY(gate.token_user(ctx.state, ctx.db(), *headers));
    } else {
        if (spec.access & NoDb) return {};
        ctx.user = TRY(gate.session_user(ctx.state, ctx.db()));
        if ((spec.access & SignedIn) && !ctx.user) return std::unexpected(unauthorized("требуется вход в систему"));
    }
    if (!spec.codename.empty()) TRY(gate.require(ctx.db(), ctx.user, spec.codename));
    return {};
}

CommandReply command_refusal(std::string_view error_json) {
    std::string text(kErrorPrefix);
    text += error_json;
    text += '}';
    return CommandReply{false, std::move(text)};
}

CommandReply command_error(const AppError& e) {
    if (e.bare) return command_refusal(json::quote(e.message).value_or("\"\""));
    std::string text = "{\"message\":";
    text += json::quote(e.display()).value_or("\"\"");
    text += '}';
    return command_refusal(text);
}

RestReply rest_error(const AppError& e) {
    if (e.http) return RestReply{e.http, e.message, false};
    return RestReply{e.http_status(), rest_error_body(e), true};
}

void after_large_reply(std::size_t bytes) { platform::trim_after_large_reply(bytes); }

}  // namespace tarvik::ops
