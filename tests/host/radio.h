/* A simulated radio for one test: a private folder holding the stand-in
 * tool's radio state, driven through its control program. */
#ifndef MESHCORE_TEST_RADIO_H
#define MESHCORE_TEST_RADIO_H

#include <string>
#include <vector>

namespace testhost {

class Radio {
public:
    /* Creates a fresh radio; `create_args` go to `meshcore-sim create`. */
    explicit Radio(const std::vector<std::string> &create_args = {},
                   const std::string &file_name = "radio.json");
    ~Radio();
    Radio(const Radio &) = delete;
    Radio &operator=(const Radio &) = delete;

    /* The device path that names this radio to the stand-in tool. */
    const std::string &device() const { return device_; }
    const std::string &folder() const { return folder_; }

    /* Runs `meshcore-sim DEVICE args...`; its standard output.  A control
     * command that fails is a broken world, reported through
     * report_failure (a failed test, under gtest). */
    std::string control(const std::vector<std::string> &args) const;
    std::vector<std::string> control_lines(const std::vector<std::string> &args) const;

    std::vector<std::string> sent() const { return control_lines({"sent"}); }
    /* The same, each with "at_ms": when the radio took it (wall clock). */
    std::vector<std::string> sent_with_times() const { return control_lines({"sent-times"}); }
    std::vector<std::string> argv_log() const { return control_lines({"argv"}); }
    /* The commands the tool was given, oldest first, each as its words
     * (after the serial options): run by run, or line by line in the live
     * session (whose start gives none: its line turning the packet log on is
     * part of the start).  A delivery wait chained to a send
     * in one run is a command of its own here, as it is in the session. */
    std::vector<std::vector<std::string>> commands() const;
    /* How many of them start with `word`. */
    int commands_starting(const std::string &word) const;
    int runs() const;
    int overlaps() const;
    int inbox() const;

private:
    std::string folder_;
    std::string device_;
};

} // namespace testhost

#endif
