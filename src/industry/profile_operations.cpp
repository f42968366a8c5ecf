#include "industry/operations.h"

namespace tarvik::industry {

void register_profile_operations(ops::Registry&) {}

}  // namespace tarvik::industry
