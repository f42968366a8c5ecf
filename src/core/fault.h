#pragma once
// Named points on the way of work that must survive being cut short (a copy, a restore, a
// settings save). The tests that prove it name one in TARVIK_FAULT_AT ("point:kill" stops the
// process dead there, as a kill -9 would; "point:fail" makes the step fail; "point:kill:2" on
// its second pass; several, comma-separated); without the variable nothing happens.
#include <string_view>

namespace tarvik {

// True when the step at `point` is to fail; does not return when it is to be killed.
bool fault_at(std::string_view point);

}  // namespace tarvik
