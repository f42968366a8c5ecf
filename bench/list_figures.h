#pragma once
// The figures of a long list: the command as the page calls it and the REST route, each against
// the bare SQL reading the same columns and writing the same JSON, after a check that all three
// write the same bytes.
#include <span>
#include <string>

#include <fmt/format.h>

#include "bare_json.h"
#include "figures.h"
#include "loopback_http.h"
#include "program.h"

namespace tarvik::bench {

struct ListCase {
    const char* command;
    const char* route;
    std::string (*bare)(db::Db&);
    const char* what;  // the rows' name in the figure ("leads")
};

inline void list_figures(Program& inst, db::Db& bare_db, LoopbackClient& client, const Headers& auth,
                         std::span<const ListCase> lists, int runs) {
    auto page = [&](const char* cmd) {
        std::string reply = inst.page_call(cmd, {{"shopId", nullptr}});
        if (!reply.starts_with("{\"ok\":true")) die(fmt::format("{} failed: {}", cmd, reply.substr(0, 200)));
        return reply;
    };
    auto get = [&](const char* target, bool keep = false) {
        auto r = client.request("GET", target, auth, {}, keep);
        if (r.status != 200) die(fmt::format("GET {} answered {}", target, r.status));
        return r;
    };
    for (const auto& l : lists) {
        const std::string bare = l.bare(bare_db);
        compare_with_bare(l.command, page(l.command), "{\"ok\":true,\"value\":" + bare + "}");
        compare_with_bare(l.route, get(l.route, true).body, bare);
        auto t = best_in_turns(runs, {timed([&] { benchmark::DoNotOptimize(l.bare(bare_db)); }),
                                      timed([&] { benchmark::DoNotOptimize(page(l.command)); }),
                                      timed([&] { get(l.route); })});
        const std::string rows = fmt::format("{} {}, {:.1f} MB", json::Json::parse(bare).size(), l.what,
                                             static_cast<double>(bare.size()) / 1e6);
        ratio_line(fmt::format("{} (dispatcher), {}", l.command, rows), t[1], "bare", t[0], Target::at_most(1.5));
        ratio_line(fmt::format("GET {}, {}", l.route, rows), t[2], "bare", t[0], Target::at_most(1.5));
    }
}

}  // namespace tarvik::bench
