// A sign-in's password check at the shipped cost: the check alone, and the whole REST sign-in
// that carries it (the account read, the check with the database given back, the token).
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
    std::vector<double> checks;
    for (int i = 0; i < kChecks; ++i)
        checks.push_back(bench::seconds_of([&] {
            if (!platform::verify_password(kPassword, stored)) bench::die("the password did not verify");
        }));
    const double check = bench::median_of(checks);
    bench::figure_line(fmt::format("password check (scrypt N=2^{}, r={}, p={}), median of {}", cost.log2_n, cost.r,
                                   cost.p, kChecks),
                       bench::duration_text(check), check * 1e3, bench::Target::between(50, 150, "ms"));

    bench::Program program(bench::fresh_dir(), kLogin, kPassword);
    {
        auto db = lock_db(*program.state);
        bench::must(users::insert_user(*db, {kLogin, "", "", kPassword, true, false}, std::nullopt), "user");
    }
    std::vector<double> sign_ins;
    for (int i = 0; i < kChecks; ++i) sign_ins.push_back(bench::seconds_of([&] { program.rest_login(); }));
    const double sign_in = bench::median_of(sign_ins);
    bench::figure_line(fmt::format("POST /api/auth/login, median of {}", kChecks), bench::duration_text(sign_in),
                       sign_in * 1e3, bench::Target::between(50, 150, "ms"));
    return bench::any_failed() ? 1 : 0;
}
