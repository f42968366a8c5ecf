#include "pipeline/operations.h"

namespace tarvik::pipeline {

void register_task_operations(ops::Registry&) {}

}  // namespace tarvik::pipeline
