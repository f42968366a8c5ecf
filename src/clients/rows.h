#pragma once
#include "db/rows.h"

namespace tarvik::clients {
namespace rows = db::rows;
}  // namespace tarvik::clients
