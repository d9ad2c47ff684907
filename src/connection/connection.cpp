/* The per-connection record's own life: what it owns, made at login and
 * given back at close in the order that keeps every part safe (see
 * include/meshcore.h): nothing still running may call into a part that is
 * already gone. */
#include "connection/connection.h"
#include "channels/channels.h"
#include "messaging/contacts.h"

#include <debug.h>

namespace {

/* One failed run is a hiccup (a reset board, a busy moment); this many in a
 * row with no radio mean it is gone. */
constexpr guint kRadioMissingRunsToDisconnect = 3;
constexpr guint kPollSeconds = 2;
constexpr guint kDiscoverySeconds = 60;

} // namespace

extern "C" gboolean meshcore_poll_soon_tick(gpointer data) noexcept {
    static_cast<meshcore::Connection *>(data)->poll_soon_ticked();
    return FALSE;
}

namespace meshcore {

Connection::Connection(PurpleConnection *gc, PurpleAccount *account)
    : gc_(gc),
      device_path_(purple_account_get_string(account, "device_path", MESHCORE_DEFAULT_DEVICE)),
      baudrate_(purple_account_get_int(account, "baudrate", MESHCORE_DEFAULT_BAUDRATE)),
      channels_(std::make_unique<meshcore::channels::ChannelState>()),
      runner_(meshcore::tool::new_runner(this, runner_hooks())) {
    meshcore::messaging::open_state(this);
}

/* What the runner's work means is the connection's: a pushed value is a
 * received message, and every verdict says whether the radio is still
 * there. */
meshcore::tool::RunnerHooks Connection::runner_hooks() {
    meshcore::tool::RunnerHooks hooks;
    hooks.on_push = [this](const std::string &value) {
        meshcore::messaging::session_pushed(this, value);
    };
    hooks.on_heard = [this](const std::string &line) {
        meshcore::messaging::packet_heard(this, line);
    };
    hooks.on_contact_news = [this](const char *kind) {
        meshcore::channels::contacts_may_have_changed(
            this, g_str_equal(kind, "advert") ? "a contact advertised itself"
                                              : "the radio found a new path to a contact");
    };
    hooks.on_verdict = [this](const std::vector<std::string> &words,
                              const meshcore::tool::RunVerdict &verdict) {
        meshcore::messaging::run_judged(this, words);
        meshcore::connection::note_run(this, verdict);
    };
    return hooks;
}

Connection::~Connection() {
    closing_ = true;
    stop_timers();
    /* Cancels queued runs and kills a running tool: none calls back. */
    runner_.reset();
    /* Shows or reports what messaging still holds; with the runner gone it
     * can queue nothing. */
    meshcore::messaging::free_state(this);
    meshcore::channels::free_channel_state(this);
    channels_.reset();
}

void Connection::go_online() {
    connected_ = true;
    start_timers();
}

void Connection::start_timers() {
    poll_timer_.start_seconds(kPollSeconds, meshcore_check_messages, this);
    discovery_timer_.start_seconds(kDiscoverySeconds, meshcore_discovery_tick, this);
}

void Connection::poll_soon(guint ms) {
    if (!poll_timer_.running() || !connected())
        return;
    poll_timer_.start_ms(ms, meshcore_poll_soon_tick, this);
}

void Connection::poll_soon_ticked() {
    poll_timer_.fired();
    poll_timer_.start_seconds(kPollSeconds, meshcore_check_messages, this);
    if (!meshcore_check_messages(this))
        poll_timer_.stop();
}

void Connection::stop_timers() {
    poll_timer_.stop();
    discovery_timer_.stop();
}

bool Connection::radio_gone_after(RadioSign sign) {
    if (!connected_ || closing_)
        return false;
    if (sign == RadioSign::Answered)
        radio_missing_runs_ = 0;
    if (sign == RadioSign::Answered || sign == RadioSign::Unsure)
        return false;
    /* A port that went away needs no second look: nothing reaches the
     * radio until it is back, and the host's reconnect finds it then. */
    if (sign == RadioSign::Missing && ++radio_missing_runs_ < kRadioMissingRunsToDisconnect)
        return false;
    /* The host disconnects later, from its own loop; until then no timer
     * starts another run. */
    connected_ = false;
    stop_timers();
    return true;
}

void Connection::set_messaging(std::unique_ptr<meshcore::MessagingState> state) {
    messaging_ = std::move(state);
}

} // namespace meshcore
