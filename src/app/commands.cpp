#include "app/commands.h"

#include "shell/builtin_commands.h"
#include "users/commands.h"

namespace tarvik::app {

std::shared_ptr<shell::CommandRegistry> build_command_registry() {
    auto r = std::make_shared<shell::CommandRegistry>();
    shell::register_builtin_commands(*r);
    users::register_users_commands(*r);
    return r;
}

}  // namespace tarvik::app
