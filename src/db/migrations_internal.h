#pragma once
#include <functional>

#include "db/migrations.h"

namespace tarvik::db {

// Called inside each step's transaction after its SQL text ran; lets tests interrupt a step.
using StepHook = std::function<void(int step)>;
Status run_migrations_hooked(Db& db, int target, const StepHook& after_step_sql);

}  // namespace tarvik::db
