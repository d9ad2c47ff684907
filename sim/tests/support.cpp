/*
 * Runs programs as real child processes for the tests and gives each test a radio in a temporary
 * folder. For a finished result, run forks, sends both output streams to temporary files, waits,
 * and then reads status and text into a RunResult; run_tool and run_control only put the program
 * path and port in front. Child instead leaves the process running until wait or its destructor
 * reaps it, and discards its output. Both ways share c_argv for the argument array and Child::wait
 * shares fill_status with run.
 */
#include "support.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace simtest {

namespace {

// The pointers lead into the caller's strings, so argv must outlive the result. The cast is there
// because execv takes non-const pointers, and the null at the end marks where the list stops.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    for (const auto& arg : argv) out.push_back(const_cast<char*>(arg.c_str()));
    out.push_back(nullptr);
    return out;
}

// Exit code and signal exclude each other: a child killed by signal 9 gives exited false,
// exit_code -1 and signal 9.
void fill_status(RunResult& result, int status) {
    result.exited = WIFEXITED(status);
    result.exit_code = result.exited ? WEXITSTATUS(status) : -1;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

// A folder must be empty before g_rmdir can remove it, so its files go first. Subfolders are not
// descended into.
void remove_folder(const std::string& folder) {
    GDir* dir = g_dir_open(folder.c_str(), 0, nullptr);
    if (!dir) return;
    while (const char* name = g_dir_read_name(dir)) g_unlink((folder + "/" + name).c_str());
    g_dir_close(dir);
    g_rmdir(folder.c_str());
}

// Owns a temporary file that the child writes through the descriptor and the parent later reads by
// its path, from the start.
struct CapturedFile {
    int fd = -1;
    gchar* path = nullptr;

    CapturedFile() { fd = g_file_open_tmp("sim-output-XXXXXX", &path, nullptr); }
    ~CapturedFile() {
        if (fd >= 0) close(fd);
        if (path) g_unlink(path);
        g_free(path);
    }
    std::string contents() const {
        gchar* data = nullptr;
        gsize length = 0;
        if (!path || !g_file_get_contents(path, &data, &length, nullptr)) return {};
        // Built with the length, so that NUL bytes in the output are kept.
        std::string text(data, length);
        g_free(data);
        return text;
    }
};

}  // namespace

TempRadio::TempRadio(const sim::RadioOptions& options) {
    gchar* dir = g_dir_make_tmp("sim-radio-XXXXXX", nullptr);
    folder_ = dir;
    g_free(dir);
    // The port given to the programs is just the path of the state file inside the folder.
    port_ = folder_ + "/radio";
    sim::replace_state(port_, sim::new_radio(options));
}

TempRadio::~TempRadio() { remove_folder(folder_); }

std::string tool_path() { return std::string(SIM_BIN_DIR) + "/meshcore-cli"; }
std::string control_path() { return std::string(SIM_BIN_DIR) + "/meshcore-sim"; }

// Output goes through temporary files rather than g_spawn_sync, which would
// cut the text at the first NUL byte.
RunResult run(const std::vector<std::string>& argv) {
    RunResult result;
    // Made before the fork, so the child has nothing to allocate before execv.
    std::vector<char*> args = c_argv(argv);
    CapturedFile out, err;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out.fd, STDOUT_FILENO);
        dup2(err.fd, STDERR_FILENO);
        execv(args[0], args.data());
        // Reached only when execv fails. _exit skips the exit handlers and buffered output
        // inherited from the test process; 127 is the shell's code for a command that was not
        // found.
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) {
        ADD_FAILURE() << "cannot run " << argv[0];
        return result;
    }
    fill_status(result, status);
    // Read after the wait, when the child has finished writing.
    result.out = out.contents();
    result.err = err.contents();
    return result;
}

RunResult run_tool(const std::string& port, const std::vector<std::string>& commands) {
    std::vector<std::string> argv = {tool_path(), "-j", "-s", port};
    argv.insert(argv.end(), commands.begin(), commands.end());
    return run(argv);
}

RunResult run_control(const std::string& port, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {control_path(), port};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
}

Child::Child(const std::vector<std::string>& argv) {
    std::vector<char*> args = c_argv(argv);
    pid_ = fork();
    if (pid_ == 0) {
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, STDOUT_FILENO);
        dup2(null_fd, STDERR_FILENO);
        execv(args[0], args.data());
        _exit(127);
    }
}

Child::~Child() {
    // Nothing to do after wait or a failed fork. The check matters because kill with -1 would
    // signal every process this user may signal.
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

RunResult Child::wait() {
    RunResult result;
    int status = 0;
    if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_) fill_status(result, status);
    // The process is reaped, and its number may be given to another, so the destructor and
    // kill_with must not use it again.
    pid_ = -1;
    return result;
}

void Child::kill_with(int sig) {
    if (pid_ > 0) kill(pid_, sig);
}

bool wait_until(const std::function<bool()>& condition, int timeout_ms) {
    // The clock counts microseconds: 10000 ms become 10000000. The cast comes first so that the
    // product is worked out in 64 bits.
    gint64 deadline = g_get_monotonic_time() + gint64(timeout_ms) * 1000;
    // The condition is tested before the deadline, so it is tried at least once even with a
    // timeout of 0.
    while (!condition()) {
        if (g_get_monotonic_time() > deadline) return false;
        g_usleep(5000);
    }
    return true;
}

}  // namespace simtest
