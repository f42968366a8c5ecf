#include "core/collate.h"

#include <unicode/ucol.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <climits>
#include <string>

namespace tarvik {

struct NameOrder::Impl {
    UCollator* collator = nullptr;
    ~Impl() {
        if (collator) ucol_close(collator);
    }
};

NameOrder::NameOrder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NameOrder::NameOrder(NameOrder&&) noexcept = default;
NameOrder& NameOrder::operator=(NameOrder&&) noexcept = default;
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
    ucol_setAttribute(order.impl_->collator, UCOL_NUMERIC_COLLATION, UCOL_ON, &status);
    if (U_FAILURE(status))
        return fail(ErrorKind::Other, std::string("порядок сортировки недоступен: ") + u_errorName(status));
    return order;
}

int NameOrder::compare(std::string_view a, std::string_view b) const {
    auto length = [](std::string_view s) { return static_cast<int32_t>(std::min<std::size_t>(s.size(), INT32_MAX)); };
    UErrorCode status = U_ZERO_ERROR;
    UCollationResult r = ucol_strcollUTF8(impl_->collator, a.data(), length(a), b.data(), length(b), &status);
    // Text the collator refuses (it takes any bytes, so only on a fault of its own) falls
    // back to the order of the bytes.
    if (U_FAILURE(status)) return a.compare(b);
    return r == UCOL_LESS ? -1 : r == UCOL_GREATER ? 1 : 0;
}

}  // namespace tarvik
