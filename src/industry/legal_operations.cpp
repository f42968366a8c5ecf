#include "industry/operations.h"

namespace tarvik::industry {

void register_legal_operations(ops::Registry&) {}

}  // namespace tarvik::industry
