#pragma once
// Stored password text. New passwords: "scrypt$ln=<log2 N>,r=<r>,p=<p>$<salt>$<key>", the salt
// 16 random bytes and the key 32 bytes, both in lower-case hex; the cost travels with the text,
// so it can be raised later and older rows still verify. Rows of earlier versions hold
// "sha256$<salt>$<hex SHA-256 of salt:password>"; they still verify, and the sign-in replaces
// them (password_needs_rehash).
#include <string>
#include <string_view>

namespace tarvik::platform {

std::string sha256_hex(std::string_view data);

struct ScryptCost {
    // N = 8192 and r = 8: 8 MiB of memory per check, fresh pages each time in the program (it
    // hands large blocks back to the system), whose faults cost about as much as one pass;
    // four passes bring a check to about 100 ms on the machines the program is made on.
    unsigned log2_n = 13;
    unsigned r = 8;
    unsigned p = 4;
    bool operator==(const ScryptCost&) const = default;
};

// What new passwords are hashed with. Test programs that make many accounts lower it with
// set_password_cost; the program never does.
ScryptCost password_cost();
void set_password_cost(ScryptCost cost);

std::string hash_password(std::string_view password);
// False for any malformed stored text or a cost out of bounds; never an error. Compares in
// constant time.
bool verify_password(std::string_view password, std::string_view stored);
// Whether a stored text that verified should be replaced: an old form, or another cost than
// the current one.
bool password_needs_rehash(std::string_view stored);

}  // namespace tarvik::platform
