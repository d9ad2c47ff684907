/* The connection's queue of tool runs: see runner.h and tool.h.
 *
 * Runs never block the host's main loop: a process's pipes are read through
 * main-loop watches (tool_run.cpp), the session's too (session.cpp), and a
 * run starts from the loop, never inside its caller's stack. */
#include "tool/runner.h"
#include "tool/run.h"
#include "tool/runner_probe.h"
#include "tool/session_line.h"
#include "tool/verdict.h"

#include <debug.h>

#include <algorithm>

namespace meshcore {
namespace tool {
namespace {

constexpr guint kDefaultTimeoutMs = 30000;
/* Standard error is kept for its last lines only (a traceback is 40). */
constexpr std::size_t kMaxErrorBytes = 64 * 1024;

/* The whole argument vector of a run of `words`. */
std::vector<std::string> tool_argv(const meshcore::Connection *conn,
                                   const std::vector<std::string> &words) {
    std::vector<std::string> argv = tool_prefix(conn);
    argv.insert(argv.end(), words.begin(), words.end());
    return argv;
}

void log_result(const meshcore::Connection *conn, const std::vector<std::string> &words,
                const std::string &output_text, const std::string &errors,
                const std::string &end, const RunVerdict &verdict) {
    std::string line = loggable(quoted_command_line(tool_argv(conn, words)).c_str());
    std::string output = loggable(output_text.c_str());
    if (verdict.failure == RunFailure::None) {
        purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Command output: %s\n(%s; %s)\n",
                          output.c_str(), line.c_str(), end.c_str());
        return;
    }
    std::string error_line = loggable(meaningful_error_line(errors.c_str()).c_str());
    purple_debug_warning(MESHCORE_DEBUG_CATEGORY,
                         "Command failed: %s (%s; %s)\nOutput: %s\nError output: %s\n",
                         loggable(verdict.reason.c_str()).c_str(), line.c_str(), end.c_str(),
                         output.c_str(), error_line.c_str());
}

/* What callers get: the reply when there is one to read, which includes
 * the tool's JSON refusals ({"error": ...}). */
bool hands_over_output(const std::string &output, const RunVerdict &verdict) {
    if (verdict.failure == RunFailure::None)
        return true;
    return verdict.failure == RunFailure::Refused && g_str_has_prefix(output.c_str(), "{");
}

} // namespace

ToolRunner::ToolRunner(meshcore::Connection *conn, RunnerHooks hooks)
    : conn_(conn), hooks_(std::move(hooks)), timeout_ms_(kDefaultTimeoutMs),
      session_(conn, *this, kDefaultTimeoutMs) {}

/* Close: nothing calls back, and nothing of ours keeps running.  The session
 * is asked to quit first; a tool still running is ended with its group and
 * reaped through the main loop (ToolRun's destructor). */
ToolRunner::~ToolRunner() {
    start_.stop();
    /* Then the members, in the order they are declared backwards: the
     * session first, the run in hand last. */
}

void ToolRunner::set_timeout_ms(guint ms) {
    timeout_ms_ = ms;
    session_.set_bound_ms(ms);
}

bool ToolRunner::queued(const std::vector<std::string> &words) const {
    return std::any_of(queue_.begin(), queue_.end(),
                       [&](const QueuedRun &run) { return run.words == words; });
}

void ToolRunner::enqueue(QueuedRun run) {
    if (run.priority == RunPriority::Next) {
        queue_.push_front(std::move(run));
    } else if (run.priority == RunPriority::User) {
        auto pos = queue_.begin();
        while (pos != queue_.end() && pos->priority != RunPriority::Background)
            ++pos;
        queue_.insert(pos, std::move(run));
    } else {
        queue_.push_back(std::move(run));
    }
    schedule_start();
}

/* Runs start from the main loop, never inside the caller's stack: a caller
 * is never called back before it has returned.  A zero timeout, not an idle
 * source: a host whose loop always has work would starve an idle source,
 * and the radio would never be asked again. */
void ToolRunner::schedule_start() {
    if (!in_hand_ && !start_.running() && !queue_.empty())
        start_.start_ms(0, start_cb, this);
}

gboolean ToolRunner::start_cb(gpointer self) noexcept {
    auto *runner = static_cast<ToolRunner *>(self);
    runner->start_.fired();
    runner->start_next();
    return G_SOURCE_REMOVE;
}

void ToolRunner::start_next() {
    if (in_hand_ || queue_.empty())
        return;
    if (session_.holds_queue())
        return; /* the session's first prompt, or its end, starts the queue */
    if (refuse_uncarriable())
        return;
    if (refuse_uncarriable_password())
        return;
    if (session_.live()) {
        switch (session_.offer(queue_.front().words, queue_.front().reads_radio)) {
        case SessionDriver::Offer::Hold:
            return;
        case SessionDriver::Offer::Take:
            in_hand_ = std::make_unique<InHand>();
            in_hand_->run = std::move(queue_.front());
            queue_.pop_front();
            session_.submit(in_hand_->run.words);
            return;
        case SessionDriver::Offer::OwnRun:
            break;
        }
    }
    start_own_run();
}

/* A log-in's password goes to the tool on its input only, never on its
 * command line, where every program of the computer can read it: on the
 * live session's input line, or, run by run (and for a password "$",
 * which the session would take as "ask for it"), on the input of a run of
 * its own (run.h).  A password neither can carry, which the tool's
 * terminal reading would take as key presses, fails and nothing runs; it
 * is judged before the session is offered it, which would give way for a
 * command its line cannot carry. */
bool ToolRunner::refuse_uncarriable_password() {
    const std::vector<std::string> &words = queue_.front().words;
    if (!holds_password(words) || password_fits_input(words))
        return false;
    purple_debug_warning(MESHCORE_DEBUG_CATEGORY,
                         "Log-in not run: its password cannot be given on the tool's input, "
                         "and never goes on its command line\n");
    RunCallback callback = std::move(queue_.front().callback);
    queue_.pop_front();
    RunVerdict verdict;
    verdict.failure = RunFailure::Refused;
    verdict.reason = "the password holds a character the radio tool cannot be given (a control "
                     "character, a line break, or bytes that are not UTF-8), or is too long, and "
                     "it is never put on the tool's command line";
    schedule_start();
    if (callback)
        callback(conn_, nullptr, verdict);
    return true;
}

void ToolRunner::start_own_run() {
    in_hand_ = std::make_unique<InHand>();
    in_hand_->run = std::move(queue_.front());
    queue_.pop_front();

    std::string line = quoted_command_line(tool_argv(conn_, in_hand_->run.words));
    in_hand_->password_on_input = holds_password(in_hand_->run.words);
    purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Executing: %s%s\n", loggable(line.c_str()).c_str(),
                      in_hand_->password_on_input ? " (the password on its input)" : "");
    PasswordOnInput fed;
    if (in_hand_->password_on_input)
        fed = password_on_input(in_hand_->run.words);
    std::vector<std::string> arguments = tool_prefix(conn_);
    for (std::string &word : run_arguments(fed.words.empty() ? in_hand_->run.words : fed.words))
        arguments.push_back(std::move(word));
    in_hand_->process = std::make_unique<ToolRun>(*this, timeout_ms_);
    GError *raw_error = nullptr;
    if (in_hand_->process->start(arguments, &raw_error,
                                 in_hand_->password_on_input ? &fed.input : nullptr))
        return;
    GErrorPtr error(raw_error);
    purple_debug_error(MESHCORE_DEBUG_CATEGORY, "Failed to execute command: %s\n",
                       error ? error->message : "unknown error");
    RunEvidence evidence;
    evidence.started = false;
    RunVerdict verdict = judge_run(evidence);
    RunCallback callback = std::move(in_hand_->run.callback);
    std::vector<std::string> words = std::move(in_hand_->run.words);
    in_hand_.reset();
    schedule_start();
    if (hooks_.on_verdict)
        hooks_.on_verdict(words, verdict);
    if (callback)
        callback(conn_, nullptr, verdict);
}

/* A command holding a NUL can be handed to the tool neither way (argv
 * would cut it short, and send another text): it fails, nothing runs. */
bool ToolRunner::refuse_uncarriable() {
    const std::vector<std::string> &words = queue_.front().words;
    if (carriage_of(words) != Carriage::Impossible)
        return false;
    purple_debug_error(MESHCORE_DEBUG_CATEGORY,
                       "Command not run: it holds a NUL character (%s)\n",
                       loggable(quoted_command_line(words).c_str()).c_str());
    RunCallback callback = std::move(queue_.front().callback);
    queue_.pop_front();
    RunVerdict verdict;
    verdict.failure = RunFailure::Refused;
    verdict.reason = "it holds a NUL character, which the radio tool cannot be given";
    schedule_start();
    if (callback)
        callback(conn_, nullptr, verdict);
    return true;
}

void ToolRunner::run_over() {
    finish();
}

void ToolRunner::session_answered(std::string text) {
    in_hand_->session_output = std::move(text);
    finish();
}

void ToolRunner::session_lost_command(const RunVerdict &verdict) {
    in_hand_->session_broke = true;
    in_hand_->broken_by = verdict;
    finish();
}

void ToolRunner::session_error_line(const std::string &line) {
    if (!session_has_command() || in_hand_->session_errors.size() > kMaxErrorBytes)
        return;
    in_hand_->session_errors += line;
    in_hand_->session_errors += '\n';
}

void ToolRunner::session_noise(std::size_t bytes) {
    if (session_has_command())
        in_hand_->session_noise_bytes += bytes;
}

/* Logged as a run's output is: no run of ours printed it.  What it means
 * is the owner's. */
void ToolRunner::session_contact_news(const char *kind) {
    if (hooks_.on_contact_news)
        hooks_.on_contact_news(kind);
}

void ToolRunner::session_heard(const std::string &line) {
    if (hooks_.on_heard)
        hooks_.on_heard(line);
}

void ToolRunner::session_pushed(const std::string &value) {
    purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Message from the session: %s\n",
                      loggable(value.c_str()).c_str());
    if (hooks_.on_push)
        hooks_.on_push(value);
}

/* With nothing in hand, the owner is told all the same. */
void ToolRunner::session_port_gone(const RunVerdict &verdict) {
    if (hooks_.on_verdict)
        hooks_.on_verdict({}, verdict);
}

/* Hands the result to the caller.  The callback comes last: it may close the
 * connection, and with it this runner. */
void ToolRunner::finish() {
    std::unique_ptr<InHand> done = std::move(in_hand_);
    bool own_run = done->process != nullptr;
    if (own_run)
        done->process->settle();
    session_.run_ended(own_run, queue_.empty());

    std::string output = own_run ? done->process->output() : done->session_output;
    /* The prompt a password on the input drew is the tool's, no reply's. */
    if (done->password_on_input)
        output = without_password_prompt(output);
    const std::string &errors = own_run ? done->process->errors() : done->session_errors;
    RunEvidence evidence;
    if (own_run) {
        evidence = done->process->evidence();
        evidence.output = output.c_str();
    } else {
        evidence.output = output.c_str();
        evidence.errors = errors.c_str();
        /* As a run that printed that much: the tool had the command, and
         * may have handed it to the radio before the flood. */
        evidence.too_much_output = done->session_noise_bytes > kMaxOutputBytes;
    }
    RunVerdict verdict = done->session_broke ? done->broken_by : judge_run(evidence);
    /* The session had the radio open before the command came: a command it
     * was given has gone to the radio, and a missing answer says nothing
     * of whether the radio carried it out. */
    if (!own_run && verdict.failure == RunFailure::NoAnswer)
        verdict.outcome_unknown = true;
    bool killed_by_bound = own_run && done->process->killed_by_bound();
    if (killed_by_bound && verdict.failure == RunFailure::None)
        purple_debug_warning(MESHCORE_DEBUG_CATEGORY,
                             "The tool hung after a complete reply; the reply counts\n");
    log_result(conn_, done->run.words, output, errors,
               own_run ? done->process->end_description() : "in the tool's session", verdict);

    GCharPtr result;
    if (hands_over_output(output, verdict))
        result.reset(g_strndup(output.data(), output.size()));
    RunCallback callback = std::move(done->run.callback);
    std::vector<std::string> words = std::move(done->run.words);
    done.reset();
    schedule_start();
    if (hooks_.on_verdict)
        hooks_.on_verdict(words, verdict);
    if (callback)
        callback(conn_, std::move(result), verdict);
}

namespace {

bool enqueue_command(meshcore::Connection *conn, std::vector<std::string> words,
                     RunPriority priority, RunCallback callback, bool reads_radio) {
    /* A closing record takes no more work: nothing of it would run. */
    if (!conn || words.empty() || !conn->runner() || conn->closing())
        return false;
    QueuedRun run;
    run.words = std::move(words);
    run.priority = priority;
    run.callback = std::move(callback);
    run.reads_radio = reads_radio;
    conn->runner()->enqueue(std::move(run));
    return true;
}

} // namespace

bool queue_run(meshcore::Connection *conn, std::vector<std::string> words, RunPriority priority,
               RunCallback callback) {
    return enqueue_command(conn, std::move(words), priority, std::move(callback), false);
}

bool queue_radio_read(meshcore::Connection *conn, std::vector<std::string> words,
                      RunPriority priority, RunCallback callback) {
    return enqueue_command(conn, std::move(words), priority, std::move(callback), true);
}

ToolRunner *new_runner(meshcore::Connection *conn, RunnerHooks hooks) {
    return new ToolRunner(conn, std::move(hooks));
}

guint pending_runs(const ToolRunner *runner) {
    return runner ? runner->pending() : 0;
}

void set_run_timeout_ms(ToolRunner *runner, guint ms) {
    if (runner)
        runner->set_timeout_ms(ms);
}

void use_session(ToolRunner *runner, bool on) {
    if (runner && on)
        runner->session().use();
}

bool session_in_use(const ToolRunner *runner) {
    return runner && runner->session().in_use();
}

bool hears_packets(const ToolRunner *runner, guint64 *since) {
    return runner && runner->session().hears_packets(since);
}

bool session_idle(const ToolRunner *runner) {
    return runner && runner->session_idle();
}

bool session_carries(const ToolRunner *runner, const std::vector<std::string> &words) {
    return runner && runner->session().in_use() && ToolSession::line_can_carry(words);
}

bool waits_in_queue(const ToolRunner *runner, const std::vector<std::string> &words) {
    return runner && runner->queued(words);
}

} // namespace tool
} // namespace meshcore

void meshcore::ToolRunnerDeleter::operator()(tool::ToolRunner *runner) const {
    delete runner;
}
