#pragma once
#include "ops/fwd.h"

namespace tarvik::pipeline {

// Leads and the interactions recorded with them: every command and route, declared once.
void register_lead_operations(ops::Registry& r);
// Tasks and deal stages.
void register_task_operations(ops::Registry& r);

}  // namespace tarvik::pipeline
