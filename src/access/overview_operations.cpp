#include "access/operations.h"

#include "access/overview.h"
#include "ops/operation.h"

namespace tarvik::access {

namespace {

// A non-negative count that may be left out; these commands have no route.
struct OptCount {
    using Value = std::optional<std::uint64_t>;
    std::string_view key;
    Result<Value> command(const ops::Args& a) const { return a.opt_count(key); }
    Result<Value> rest(const ops::RestRequest&) const { return Value{}; }
};

}  // namespace

void register_overview_operations(ops::Registry& r) {
    r.add({.name = "my_contact_access_overview", .access = ops::SignedIn | ops::ReadOnly},
          [](ops::Ctx& c) { return my_contact_access_overview(c.db(), *c.user); });
    r.add({.name = "contact_access_log", .access = ops::SignedIn | ops::ReadOnly},
          [](ops::Ctx& c, std::optional<std::uint64_t> limit, std::optional<std::uint64_t> offset) {
              return contact_access_log(c.db(), *c.user, limit, offset);
          },
          OptCount{"limit"}, OptCount{"offset"});
    // Needs no codename: it only ends what has run out.
    r.add({.name = "refresh_expired_contact_access"},
          [](ops::Ctx& c) { return refresh_expired_contact_access(c.db()); });
}

}  // namespace tarvik::access
