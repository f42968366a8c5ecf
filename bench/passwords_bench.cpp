// A sign-in's password check at the shipped cost: the check alone, and the whole REST sign-in
// that carries it (the account read, the check with the database given back, the token) in
// the program, whose pool thread gets the check's memory as fresh pages each time.
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "figures.h"
#include "loopback_http.h"
#include "platform/password.h"
#include "program.h"
#include "users/store.h"

using namespace tarvik;

namespace {

constexpr int kChecks = 15;
constexpr const char* kLogin = "cashier";
constexpr const char* kPassword = "касса-2024";

}  // namespace

int main() {
    const platform::ScryptCost cost = platform::password_cost();
    const std::string stored = platform::hash_password(kPassword);
    bench::Program program(bench::fresh_dir(), kLogin, kPassword);
    {
        auto db = lock_db(*program.state);
        bench::must(users::insert_user(*db, {kLogin, "", "", kPassword, true, false}, std::nullopt), "user");
    }
    // In turns, so a busy moment of the machine falls on both alike.
    auto times = bench::times_in_turns(
        kChecks, {bench::timed([&] {
                      if (!platform::verify_password(kPassword, stored)) bench::die("the password did not verify");
                  }),
                  bench::timed([&] { program.rest_login(); })});
    const double check = bench::median_of(times[0]);
    const double sign_in = bench::median_of(times[1]);
    bench::figure_line(fmt::format("password check (scrypt N=2^{}, r={}, p={}), median of {}", cost.log2_n, cost.r,
                                   cost.p, kChecks),
                       bench::duration_text(check), check * 1e3, bench::Target::between(50, 150, "ms"));
    bench::figure_line(fmt::format("POST /api/auth/login, median of {}", kChecks), bench::duration_text(sign_in),
                       sign_in * 1e3, bench::Target::between(50, 150, "ms"));
    return bench::any_failed() ? 1 : 0;
}
