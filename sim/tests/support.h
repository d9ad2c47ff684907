// Helpers for driving the stand-in tool and the control program as real
// child processes against a radio in a private temporary folder.
#pragma once

#include "radio_state.h"

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace simtest {

struct RunResult {
    std::string out;
    std::string err;
    bool exited = false;   // false: killed by a signal
    int exit_code = -1;
    int signal = 0;
};

// A fresh radio state file in its own temporary folder, removed afterwards.
class TempRadio {
public:
    explicit TempRadio(const sim::RadioOptions& options = {});
    ~TempRadio();
    TempRadio(const TempRadio&) = delete;
    TempRadio& operator=(const TempRadio&) = delete;

    const std::string& port() const { return port_; }
    const std::string& folder() const { return folder_; }
    sim::RadioState state() const { return sim::load_state(port_); }
    void change(const std::function<void(sim::RadioState&)>& fn) const { sim::update_state(port_, fn); }

private:
    std::string folder_;
    std::string port_;
};

std::string tool_path();
std::string control_path();

RunResult run(const std::vector<std::string>& argv);  // argv[0] is the program path
RunResult run_tool(const std::string& port, const std::vector<std::string>& commands);
RunResult run_control(const std::string& port, const std::vector<std::string>& args);

// A child started without waiting; killed and reaped on destruction.
class Child {
public:
    explicit Child(const std::vector<std::string>& argv);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    RunResult wait();  // status only: the child's output goes to /dev/null
    void kill_with(int sig);

private:
    pid_t pid_ = -1;
};

// Polls `condition` until it holds or `timeout_ms` passes.
bool wait_until(const std::function<bool()>& condition, int timeout_ms = 10000);

}  // namespace simtest
