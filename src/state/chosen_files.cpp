/*
 * Keeps chosen paths under random handles in one map guarded by mu_. add() prunes before it
 * inserts, and take() checks the age again, since an entry can expire with no add() in between.
 */
#include "state/chosen_files.h"

#include <algorithm>

#include "core/random.h"

namespace tarvik {

// The caller holds mu_.
void ChosenFiles::drop_stale(Clock::time_point now) {
    std::erase_if(choices_, [&](const auto& kv) { return now - kv.second.at > kLifetime; });
    // Stops one below the limit to leave room for add()'s insert: 32 kept become 31, then 32
    // again.
    while (choices_.size() >= kMostKept) {
        auto oldest = std::ranges::min_element(choices_, {}, [](const auto& kv) { return kv.second.at; });
        choices_.erase(oldest);
    }
}

std::string ChosenFiles::add(std::filesystem::path path, Clock::time_point now) {
    std::string handle = random_hex(16);
    std::lock_guard lk(mu_);
    drop_stale(now);
    choices_.insert_or_assign(handle, Choice{std::move(path), now});
    return handle;
}

std::optional<std::filesystem::path> ChosenFiles::take(std::string_view handle, Clock::time_point now) {
    std::lock_guard lk(mu_);
    auto it = choices_.find(std::string(handle));
    if (it == choices_.end()) return std::nullopt;
    Choice c = std::move(it->second);
    // Erased before the age check, so an expired handle is spent too.
    choices_.erase(it);
    if (now - c.at > kLifetime) return std::nullopt;
    return std::move(c.path);
}

ChosenFiles& chosen_files() {
    static ChosenFiles files;
    return files;
}

}  // namespace tarvik
