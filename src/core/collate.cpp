/*
 * Orders names through one ICU collator, either by comparing two texts directly or by turning a
 * text into bytes that sort the same way. Both factories end in the same object, the numbered one
 * switching a single attribute on a freshly opened collator. The key functions degrade in steps: a
 * prefix that cannot be computed is cut from the whole key, and a whole key that cannot be
 * computed becomes the text's own bytes.
 */
#include "core/collate.h"

#include <unicode/ucol.h>
#include <unicode/uiter.h>
#include <unicode/ustring.h>
#include <unicode/uversion.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>
#include <fmt/format.h>

namespace tarvik {

// Owns the collator, so an early return from a factory closes it too.
struct NameOrder::Impl {
    UCollator* collator = nullptr;
    ~Impl() {
        if (collator) ucol_close(collator);
    }
};

NameOrder::NameOrder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// A move leaves the source without an Impl. The methods use impl_ unchecked, so a moved-from order
// may only be assigned to or destroyed.
NameOrder::NameOrder(NameOrder&&) noexcept = default;
NameOrder& NameOrder::operator=(NameOrder&&) noexcept = default;
// Defaulted here because unique_ptr can delete Impl only where its definition is visible.
NameOrder::~NameOrder() = default;

Result<NameOrder> NameOrder::russian() {
    UErrorCode status = U_ZERO_ERROR;
    auto impl = std::make_unique<Impl>();
    impl->collator = ucol_open("ru", &status);
    if (U_FAILURE(status) || !impl->collator)
        return fail(ErrorKind::Other, std::string("порядок сортировки недоступен: ") + u_errorName(status));
    return NameOrder(std::move(impl));
}

Result<NameOrder> NameOrder::russian_numbered() {
    auto order = TRY(russian());
    UErrorCode status = U_ZERO_ERROR;
    // Set before the order is handed out: the attribute changes both comparisons and keys, so keys
    // made with and without it must not be mixed in one index.
    ucol_setAttribute(order.impl_->collator, UCOL_NUMERIC_COLLATION, UCOL_ON, &status);
    if (U_FAILURE(status))
        return fail(ErrorKind::Other, std::string("порядок сортировки недоступен: ") + u_errorName(status));
    return order;
}

int NameOrder::compare(std::string_view a, std::string_view b) const {
    // ICU takes 32-bit lengths and reads -1 as "up to the terminating zero", so a longer text is
    // cut to the limit instead of wrapping to a negative number.
    auto length = [](std::string_view s) { return static_cast<int32_t>(std::min<std::size_t>(s.size(), INT32_MAX)); };
    UErrorCode status = U_ZERO_ERROR;
    UCollationResult r = ucol_strcollUTF8(impl_->collator, a.data(), length(a), b.data(), length(b), &status);
    // Text the collator refuses (it takes any bytes, so only on a fault of its own) falls
    // back to the order of the bytes.
    if (U_FAILURE(status)) return a.compare(b);
    return r == UCOL_LESS ? -1 : r == UCOL_GREATER ? 1 : 0;
}

std::string NameOrder::sort_key(std::string_view a) const {
    // UTF-16 never needs more units than UTF-8 has bytes (a Cyrillic letter takes 2 bytes and 1
    // unit), so n units and a terminator are enough.
    const auto n = static_cast<int32_t>(std::min<std::size_t>(a.size(), INT32_MAX / 2));
    // Ill-formed UTF-8 is read as U+FFFD, as ucol_strcollUTF8 reads it in compare().
    std::vector<UChar> text(static_cast<std::size_t>(n) + 1);
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(text.data(), static_cast<int32_t>(text.size()), &length, a.data(), n, 0xFFFD, nullptr,
                         &status);
    if (U_FAILURE(status)) return std::string(a);
    // A first guess: five units get 5 * 4 + 16 = 36 bytes. ICU returns the size it needs even when
    // the buffer is too small, so one repeat with that size is enough.
    std::string key(static_cast<std::size_t>(length) * 4 + 16, '\0');
    auto* out = reinterpret_cast<uint8_t*>(key.data());
    int32_t need = ucol_getSortKey(impl_->collator, text.data(), length, out, static_cast<int32_t>(key.size()));
    if (need > static_cast<int32_t>(key.size())) {
        key.resize(static_cast<std::size_t>(need));
        out = reinterpret_cast<uint8_t*>(key.data());
        need = ucol_getSortKey(impl_->collator, text.data(), length, out, need);
    }
    if (need <= 0) return std::string(a);
    // The size includes the key's closing 0 byte, which therefore stays in the string.
    key.resize(static_cast<std::size_t>(need));
    return key;
}

std::string NameOrder::sort_key_prefix(std::string_view a, std::size_t n) const {
    if (a.size() > INT32_MAX / 2) return sort_key(a).substr(0, n);
    UCharIterator it;
    uiter_setUTF8(&it, a.data(), static_cast<int32_t>(a.size()));
    // A zero state asks for the key from its beginning; ICU would use the updated state to
    // continue, but one part is enough here.
    uint32_t state[2] = {0, 0};
    std::string key(n, '\0');
    UErrorCode status = U_ZERO_ERROR;
    const int32_t got = ucol_nextSortKeyPart(impl_->collator, &it, state, reinterpret_cast<uint8_t*>(key.data()),
                                             static_cast<int32_t>(n), &status);
    if (U_FAILURE(status) || got < 0) return sort_key(a).substr(0, n);
    // A key shorter than `n` gets the 0 that ends a whole sort key.
    if (static_cast<std::size_t>(got) < n) {
        // With n = 8 and a key part of 5 bytes the result is 6 bytes long, the last being 0.
        key.resize(static_cast<std::size_t>(got));
        key.push_back('\0');
    }
    return key;
}

// The text is the same for the plain and the numbered order, so it does not tell their keys apart.
std::string NameOrder::version() const {
    UVersionInfo rules{}, library{};
    ucol_getVersion(impl_->collator, rules);
    u_getVersion(library);
    char r[U_MAX_VERSION_STRING_LENGTH]{}, l[U_MAX_VERSION_STRING_LENGTH]{};
    u_versionToString(rules, r);
    u_versionToString(library, l);
    return fmt::format("ru {} icu {}", r, l);
}

}  // namespace tarvik
