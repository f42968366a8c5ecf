#include "platform/environment.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tarvik::platform {

std::optional<std::string> take_environment_secret(const char* name) {
    const std::size_t n = std::strlen(name);
    std::vector<char*> entries;
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, name, n) == 0 && (*e)[n] == '=') entries.push_back(*e);
    if (entries.empty()) return std::nullopt;
    // The first entry is the one getenv would have given. Held on the heap from the start, so
    // no short copy stays behind in a moved-from string.
    const char* first = entries.front() + n + 1;
    const std::size_t length = std::strlen(first);
    std::string value;
    value.reserve(std::max<std::size_t>(length, 32));
    value.assign(first, length);
    ::unsetenv(name);
    for (char* e : entries) OPENSSL_cleanse(e, std::strlen(e));
    return value;
}

void wipe_secret(std::string& secret) {
    OPENSSL_cleanse(secret.data(), secret.capacity());
    secret.clear();
}

}  // namespace tarvik::platform
