/* Runner overhead: what queueing, the main-loop watches, reaping and the
 * callback add to one run of the tool, against the least any caller must
 * do to run it (fork, exec, read its output, wait). */
#include "bench_support.h"
#include "measurements.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bench {
namespace {

// The same words that the runner is expected to build for `infos`, so that both ways time the same
// work.
std::vector<std::string> tool_argv(const testhost::Radio &radio) {
    return {"meshcore-cli", "-j", "-s", radio.device(), "-b", "115200", "infos"};
}

/* Seconds of one bare run; negative when the tool could not be run. */
double bare_run_ms(const std::vector<std::string> &args) {
    // Holds pointers into the strings of args, which must outlive the run, and ends with the null
    // that execvp requires.
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    gint64 start = now_us();
    int out[2];
    if (pipe(out) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        // An empty standard input keeps the tool from waiting on the terminal.
        int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        execvp(argv[0], argv.data());
        // Reached only if execvp failed. _exit skips the host's exit handlers and leaves its
        // copied output buffers unflushed; the 127 makes the parent return -1.
        _exit(127);
    }
    // The parent must close its own write end, or the read below would never see the end of the
    // output.
    close(out[1]);
    char buffer[65536];
    // Output is read and dropped, but it has to be drained before waiting: a tool that filled the
    // pipe would block and never exit.
    for (;;) {
        ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n > 0 || (n < 0 && errno == EINTR))
            continue;
        break;
    }
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    double elapsed = ms(now_us() - start);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? elapsed : -1;
}

// The callback writes to these locals by reference, so the function must not return before it has
// run; the loop has no time limit for that reason. A null output marks a failed run and gives -1.
double runner_run_ms(meshcore::Connection *record) {
    bool done = false, ok = false;
    gint64 start = now_us();
    meshcore::tool::queue_run(record, {"infos"}, meshcore::tool::RunPriority::Background,
                         [&](meshcore::Connection *, meshcore::GCharPtr output,
                             const meshcore::tool::RunVerdict &) {
                             done = true;
                             ok = output != nullptr;
                         });
    while (!done)
        g_main_context_iteration(nullptr, TRUE);
    double elapsed = ms(now_us() - start);
    return ok ? elapsed : -1;
}

} // namespace

void measure_runner_overhead(const testhost::Radio &radio, int pairs) {
    print_heading(format("Runner overhead (%d runs of `meshcore-cli ... infos` each way, "
                         "interleaved)", pairs));
    /* An account that runs the tool once per command, as the bare runs do. */
    Session account = log_in(radio, "overhead", testhost::Transport::PerRun);
    std::vector<std::string> args = tool_argv(radio);
    std::vector<double> bare, runner;
    int failures = 0;
    for (int i = 0; i < pairs; ++i) {
        double b = bare_run_ms(args);
        double r = runner_run_ms(account.record);
        testhost::reset_captured();
        // If either run fails the whole pair is dropped, so both lists stay equally long and cover
        // the same stretch of time.
        if (b < 0 || r < 0) {
            ++failures;
            continue;
        }
        bare.push_back(b);
        runner.push_back(r);
    }
    log_out(account);
    Summary sb = summarise(bare), sr = summarise(runner);
    print_figure("bare fork/exec/wait per run (median, mean)",
                 format("%.2f ms, %.2f ms", sb.median, sb.mean));
    print_figure("through the runner per run (median, mean)",
                 format("%.2f ms, %.2f ms", sr.median, sr.mean));
    // The difference of two medians, not the median of the differences: 30 ms bare and 31.5 ms
    // through the runner give +1.50 ms and a ratio of 1.050x.
    print_figure("overhead per run (median)", format("%+.2f ms", sr.median - sb.median));
    // When every pair failed the medians are 0, and the test prints 0.000x instead of dividing by
    // zero.
    print_figure("ratio runner / bare (median; goal <= 1.1)",
                 format("%.3fx", sb.median > 0 ? sr.median / sb.median : 0));
    print_figure("ratio runner / bare (mean)",
                 format("%.3fx", sb.mean > 0 ? sr.mean / sb.mean : 0));
    if (failures)
        print_figure("pairs dropped (a run failed)", format("%d", failures));
}

} // namespace bench
