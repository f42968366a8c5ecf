#include "pipeline/operations.h"

namespace tarvik::pipeline {

void register_lead_operations(ops::Registry&) {}

}  // namespace tarvik::pipeline
