/* The fake radio that comes with the real tool (../shared/realtool): a
 * Python program serving the radio's serial protocol on a pty, reached
 * through a symlink (or on a TCP port, as a radio with WiFi), with a
 * control socket beside it.  Tests and the
 * benchmark run the real meshcore-cli against it. */
#ifndef MESHCORE_TEST_FAKE_RADIO_H
#define MESHCORE_TEST_FAKE_RADIO_H

#include <glib.h>

#include <string>
#include <vector>

namespace testhost {

class FakeRadio {
public:
    /* Starts the fake radio of `shared` (the ../shared folder) in `folder`
     * with the radio configuration `config_json`; ready() says whether it
     * came up. */
    FakeRadio(const std::string &shared, const std::string &folder,
              const std::string &config_json, bool tcp = false);
    ~FakeRadio();
    FakeRadio(const FakeRadio &) = delete;
    FakeRadio &operator=(const FakeRadio &) = delete;

    bool ready() const;
    /* What the account's Device Path names: the pty's symlink, or in TCP
     * mode "127.0.0.1:PORT". */
    const std::string &device() const { return tcp_ ? address_ : link_; }
    /* Its control socket. */
    std::string ctl() const { return link_ + ".ctl"; }
    GPid pid() const { return pid_; }
    /* Runs the fake radio's own control client with `args`; true when it
     * succeeded, with its standard output in `out` if given. */
    bool control(const std::vector<std::string> &args, std::string *out = nullptr) const;

private:
    std::string script_;
    std::string link_;
    bool tcp_ = false;
    std::string address_;
    bool started_ = false;
    GPid pid_ = 0;
};

} // namespace testhost

#endif
