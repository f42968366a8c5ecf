/*
 * Runs the relay as a child process that a test can kill and measure. The constructor picks a free
 * port, forks, executes the program and waits up to ten seconds for the port to answer; the port
 * and URL stay the same for the object's life. The process id is the shared state: kill ends and
 * reaps the child, then clears it, and peak_memory needs it still set.
 */
#pragma once
// The relay program on a loopback port with its state folder and any further options; killed,
// not stopped, at the end.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "relayd/nats_relay.h"
#include "support/test_support.h"

namespace tarvik::test {

class RelayProgram {
public:
    explicit RelayProgram(const std::filesystem::path& state, std::vector<std::string> extra = {})
        : port_(free_loopback_port()) {
        std::vector<std::string> args = {"tarvik-relay", "--listen", "127.0.0.1:" + std::to_string(port_), "--state",
                                         state.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        pid_ = ::fork();
        if (pid_ == 0) {
            quiet_child();
            std::vector<char*> argv;
            // Points into the strings of `args`, which must stay unchanged until the exec.
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(TARVIK_RELAY_BIN, argv.data());
            std::_Exit(127);
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!port_answers(port_) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ~RelayProgram() { kill(); }
    void kill() {
        // Makes a second call harmless, and keeps -1 from ::kill, where it would mean every
        // process the caller may signal.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    std::uint16_t port() const { return port_; }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/relay/ws"; }
    // The most memory the program has held so far (VmHWM), in bytes.
    std::size_t peak_memory() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        std::string key;
        while (in >> key) {
            std::size_t kib = 0;
            // The kernel gives the figure in KiB: 2048 becomes 2097152 bytes.
            if (key == "VmHWM:" && in >> kib) return kib << 10;
            std::getline(in, key);
        }
        return 0;
    }

private:
    std::uint16_t port_;
    pid_t pid_ = -1;
};

}  // namespace tarvik::test
