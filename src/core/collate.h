#pragma once
// Names in the order the interface sorts them: a Russian collator with its defaults, as the
// page's Intl.Collator('ru') sorts a list, so rows picked out here are the rows a view shows
// first.
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarvik {

class NameOrder {
public:
    static Result<NameOrder> russian();
    // The same, with runs of digits compared as numbers ("№2" before "№19"), for names that
    // carry a number.
    static Result<NameOrder> russian_numbered();

    // Negative, zero or positive as a sorts before, with or after b (both UTF-8).
    int compare(std::string_view a, std::string_view b) const;
    // The collator's sort key of a (UTF-8): two keys compared byte by byte give compare()'s
    // answer, so an index of keys holds this order. Text the collator refuses gets the bytes
    // themselves.
    std::string sort_key(std::string_view a) const;
    // The first `n` bytes of a sort key of a (all of it when shorter), computed only as far as
    // they need, which for a name is its first letters' primary weights: byte order of two
    // never contradicts compare().
    std::string sort_key_prefix(std::string_view a, std::size_t n) const;
    // Names the collator's rules and the library's version: keys made under another differ.
    std::string version() const;

    NameOrder(NameOrder&&) noexcept;
    NameOrder& operator=(NameOrder&&) noexcept;
    ~NameOrder();

private:
    struct Impl;
    explicit NameOrder(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarvik
