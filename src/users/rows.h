#pragma once
#include "db/rows.h"

namespace tarvik::users {
namespace rows = db::rows;
}  // namespace tarvik::users
