#include "fake_radio.h"
#include "purple_host.h"

#include <csignal>
#include <sys/wait.h>

namespace testhost {

FakeRadio::FakeRadio(const std::string &shared, const std::string &folder,
                     const std::string &config_json)
    : script_(shared + "/realtool/fake_radio.py"), link_(folder + "/radio0") {
    std::string config = folder + "/cfg.json";
    g_file_set_contents(config.c_str(), config_json.c_str(), -1, nullptr);
    const char *argv[] = {"python3", script_.c_str(), "--config", config.c_str(), "--link",
                          link_.c_str(), "--quiet", nullptr};
    started_ = g_spawn_async(nullptr, const_cast<char **>(argv), nullptr,
                             GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                         G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                             nullptr, nullptr, &pid_, nullptr);
    /* It is ready once its control socket exists. */
    for (int i = 0; started_ && i < 100 && !g_file_test(ctl().c_str(), G_FILE_TEST_EXISTS); ++i)
        g_usleep(50000);
}

FakeRadio::~FakeRadio() {
    if (started_) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

bool FakeRadio::ready() const {
    return started_ && g_file_test(ctl().c_str(), G_FILE_TEST_EXISTS);
}

bool FakeRadio::control(const std::vector<std::string> &args, std::string *out) const {
    std::vector<std::string> argv = {"python3", script_, "ctl", ctl()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_sync(argv, out);
}

} // namespace testhost
