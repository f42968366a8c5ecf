#pragma once
#include "ops/operation.h"

namespace tarvik::app {

// job_status and cancel_job: a long command's job read and asked to stop by the user who
// started it.
void register_job_operations(ops::Registry& r);

}  // namespace tarvik::app
