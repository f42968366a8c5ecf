/*
 * Turns the command line into RunOptions and passes them to run(), whose result becomes the exit
 * code. Arguments are read from left to right: --commands and --version answer and end at once
 * without starting the program, and a wrong argument ends it with code 2.
 */
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/application.h"
#include "core/version.h"

namespace {
void usage() {
    std::fprintf(stderr,
                 "usage: tarvik [--serve [--port N]] | --commands\n"
                 "  --serve     show the interface in a browser on 127.0.0.1 instead of a window\n"
                 "  --port N    the serve-mode port (any free port by default)\n"
                 "  --commands  list the commands the interface may call, with how each runs\n");
}
}  // namespace

int main(int argc, char** argv) {
    tarvik::app::RunOptions opts;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--serve") {
            opts.serve = true;
        } else if (a == "--port" && i + 1 < argc) {
            char* end = nullptr;
            long p = std::strtol(argv[++i], &end, 10);
            // strtol stops at the first character it cannot use, so "80x" leaves *end at 'x' and
            // is refused. The range is checked before the cast, which would turn 65536 into 0, the
            // value that asks for any free port.
            if (!end || *end || p < 0 || p > 65535) {
                usage();
                return 2;
            }
            opts.port = static_cast<std::uint16_t>(p);
        } else if (a == "--commands") {
            return tarvik::app::print_commands();
        } else if (a == "--version") {
            std::printf("%s %s\n", tarvik::kPackageName, tarvik::kVersion);
            return 0;
        } else {
            // A --port with no value after it ends up here too.
            usage();
            return 2;
        }
    }
    return tarvik::app::run(opts);
}
