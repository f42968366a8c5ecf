#pragma once
#include "ops/fwd.h"

namespace tarvik::reports {

// The four reports: every command and route, declared once.
void register_report_operations(ops::Registry& r);

}  // namespace tarvik::reports
