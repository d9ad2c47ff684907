/*
 * Loads and saves a radio's state at the path `port`, with the JSON left to the codec and the logs
 * to append_logs and clear_logs. update_state takes the lock, loads, runs the callback and saves;
 * replace_state skips the load and clears the logs first. Failures of the file calls surface as
 * StateError.
 */
#include "radio_state.h"
#include "run_logs.h"
#include "state_codec.h"

#include <glib.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {

namespace {

std::string system_error(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

// write(2) may accept only part of the data, so the loop resumes at `done`; an interrupted call is
// simply repeated.
void write_all(int fd, const std::string& data, const std::string& path) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw StateError(system_error("cannot write", path));
        done += std::size_t(n);
    }
}

// Beside the target, because rename(2) cannot cross file systems; the process id keeps two
// processes off the same temporary file.
std::string temp_path(const std::string& port) {
    return port + ".tmp." + std::to_string(::getpid());
}

}  // namespace

bool state_exists(const std::string& port) {
    struct stat info;
    return ::stat(port.c_str(), &info) == 0;
}

RadioState load_state(const std::string& port) {
    gchar* contents = nullptr;
    gsize length = 0;
    GError* error = nullptr;
    if (!g_file_get_contents(port.c_str(), &contents, &length, &error)) {
        std::string message = std::string("cannot read radio state: ") + error->message;
        g_error_free(error);
        throw StateError(message);
    }
    // Frees the buffer even when decode_state throws.
    std::unique_ptr<gchar, decltype(&g_free)> holder(contents, &g_free);
    return decode_state(std::string_view(contents, length));
}

StateLock::StateLock(const std::string& port) {
    // The lock needs its own file: save_state replaces the port file by rename, and a lock on that
    // would stay with the old one.
    std::string path = port + ".lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) throw StateError(system_error("cannot open", path));
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        ::close(fd_);
        throw StateError(system_error("cannot lock", path));
    }
}

StateLock::~StateLock() {
    // Closing the descriptor releases the lock; the lock file itself stays.
    if (fd_ >= 0) ::close(fd_);
}

void save_state(const std::string& port, const RadioState& state) {
    // Runs first, so an exception from append_logs leaves the state file as it was.
    append_logs(port, state);
    std::string data = encode_state(state);
    std::string temp = temp_path(port);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw StateError(system_error("cannot create", temp));
    try {
        write_all(fd, data, temp);
    } catch (...) {
        ::close(fd);
        ::unlink(temp.c_str());
        throw;
    }
    ::close(fd);
    if (::rename(temp.c_str(), port.c_str()) != 0) {
        // Built before unlink, which could overwrite errno.
        std::string message = system_error("cannot replace", port);
        ::unlink(temp.c_str());
        throw StateError(message);
    }
}

void update_state(const std::string& port, const std::function<void(RadioState&)>& change) {
    // Held from load to save: otherwise two runs could both read a count of 5 and both write 6.
    StateLock lock(port);
    RadioState state = load_state(port);
    change(state);
    save_state(port, state);
}

void replace_state(const std::string& port, const RadioState& state) {
    StateLock lock(port);
    clear_logs(port);
    save_state(port, state);
}

}  // namespace sim
