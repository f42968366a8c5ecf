// Linked into every test program: the suite makes thousands of accounts and databases (each
// seeds an initial account), so its passwords take the cheapest scrypt cost that still runs
// the real code. The program itself keeps the shipped cost; bench/ measures that one.
#include "platform/password.h"

namespace {

const bool kCheapPasswords = [] {
    tarvik::platform::set_password_cost({.log2_n = 4, .r = 1, .p = 1});
    return true;
}();

}  // namespace
