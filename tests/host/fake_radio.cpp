/*
 * Starts a Python script that plays a radio as a child process, and ends it again. The constructor
 * writes the configuration, spawns the script and blocks until the control socket appears, for
 * about five seconds at most. control() then runs the same script as a short-lived client that
 * reaches the running one through that socket.
 */
#include "fake_radio.h"
#include "purple_host.h"

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace testhost {

FakeRadio::FakeRadio(const std::string &shared, const std::string &folder,
                     const std::string &config_json, bool tcp)
    : script_(shared + "/realtool/fake_radio.py"), link_(folder + "/radio0"), tcp_(tcp) {
    std::string config = folder + "/cfg.json";
    g_file_set_contents(config.c_str(), config_json.c_str(), -1, nullptr);
    std::string control = ctl();
    std::vector<const char *> argv = {"python3", script_.c_str(), "--config", config.c_str()};
    if (tcp)
        argv.insert(argv.end(), {"--tcp", "127.0.0.1:0", "--control", control.c_str()});
    else
        argv.insert(argv.end(), {"--link", link_.c_str()});
    argv.insert(argv.end(), {"--quiet", nullptr});
    gint out = -1;
    started_ = g_spawn_async_with_pipes(
        nullptr, const_cast<char **>(argv.data()), nullptr,
        GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                    G_SPAWN_STDERR_TO_DEV_NULL | (tcp ? 0 : G_SPAWN_STDOUT_TO_DEV_NULL)),
        nullptr, nullptr, &pid_, nullptr, tcp ? &out : nullptr, nullptr, nullptr);
    if (started_ && tcp) {
        /* Its first line is the address it listens on. */
        char c = 0;
        // End of file ends the loop too: a script that dies before printing anything leaves
        // address_ empty, and ready() then stays false in TCP mode.
        while (read(out, &c, 1) == 1 && c != '\n')
            address_ += c;
        close(out);
    }
    /* It is ready once its control socket exists. */
    for (int i = 0; started_ && i < 100 && !g_file_test(ctl().c_str(), G_FILE_TEST_EXISTS); ++i)
        g_usleep(50000);
}

FakeRadio::~FakeRadio() {
    if (started_) {
        // G_SPAWN_DO_NOT_REAP_CHILD left the exit status to be collected here, and the wait holds
        // the destructor until the script has ended.
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

bool FakeRadio::ready() const {
    return started_ && g_file_test(ctl().c_str(), G_FILE_TEST_EXISTS) &&
           (!tcp_ || !address_.empty());
}

bool FakeRadio::control(const std::vector<std::string> &args, std::string *out) const {
    std::vector<std::string> argv = {"python3", script_, "ctl", ctl()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_sync(argv, out);
}

} // namespace testhost
