/* What the radio hears of the user's own channel messages.
 *
 * A channel message gets no acknowledgement: the only evidence that it
 * reached anyone is hearing it come back, when a repeater passes it on.  The
 * radio logs every packet it hears, and the tool's live session prints that
 * log (`set json_log_rx on`, turned on as the session starts), decrypted
 * with the keys of the radio's channels.  A repeat of our own message is
 * the very packet we sent with one more hop in its path: the same channel,
 * key checked by its MAC ("chan_name" is there only when it was), the same
 * text, "NODE: part" as our radio put it on air, and the same time stamp,
 * which the tool took from this machine's clock while it handled our send.
 * Nothing else is taken for a repeat: a peer's message of the same words
 * has its own stamp, and one that forged ours byte for byte could only have
 * heard ours.
 *
 * Each message gets one line once its window has closed (repeats of its
 * last part are awaited as long as the radio would wait for a flood's
 * answer): `"hi": heard repeated (by 2 repeaters, best SNR 7.5 dB)`, or
 * `"hi": no repeat heard within 10 s`.  Only what is true is said: run by
 * run there is no packet log and nothing is said, and when the session that
 * listened ended before the window closed, "no repeat" is not claimed.
 *
 * The log carries the radio's whole traffic: a line is looked at only while
 * a message of ours is on its way or awaited, and only when it is a channel
 * packet; the debug log gets a few lines a minute at most. */
#include "messaging/contacts.h"
#include "messaging/messaging.h"
#include "messaging/messaging_probe.h"

#include <debug.h>

#include <algorithm>

namespace {

using meshcore::GCharPtr;
using meshcore::MessagingState;
using meshcore::messaging::EchoedPart;
using meshcore::messaging::EchoWatch;
using meshcore::messaging::HeardChannelPacket;

/* Packets heard before the tool's answer to our send are kept this long. */
constexpr gint64 kHeardKeptUs = 30 * G_USEC_PER_SEC;
constexpr size_t kHeardKept = 16;
constexpr unsigned kHeardLoggedPerMinute = 4;

/* A channel packet's record (payload type 5, GRP_TXT); the cheap look
 * every line gets. */
bool is_channel_packet(const std::string &line) {
    return line.find("\"payload_type\": 5,") != std::string::npos;
}

/* What a heard channel packet says of itself. */
struct HeardPacket {
    std::string channel_hash;
    std::string channel_name;
    std::string message;
    gint64 stamp = -1;
    std::vector<std::string> hops;
    double snr = 0.0;
};

/* FALSE for a record without what a repeat is known by (a packet of a
 * channel the tool has no key for carries no "message"). */
bool read_heard(const std::string &line, HeardPacket *packet) {
    meshcore::GObjectPtr<JsonParser> parser = meshcore::json::parse(line.c_str(), nullptr);
    JsonObject *record = meshcore::json::root_object(parser.get());
    const char *hash = meshcore::json::string_member(record, "chan_hash");
    const char *name = meshcore::json::string_member(record, "chan_name");
    const char *message = meshcore::json::string_member(record, "message");
    gint64 payload_type = -1, txt_type = -1;
    if (!hash || !name || !message ||
        !meshcore::json::find_integer_member(record, "payload_type", &payload_type) ||
        payload_type != 5 || !meshcore::json::find_integer_member(record, "txt_type", &txt_type) ||
        txt_type != 0 ||
        !meshcore::json::find_integer_member(record, "sender_timestamp", &packet->stamp))
        return false;
    packet->channel_hash = hash;
    packet->channel_name = name;
    packet->message = message;
    packet->snr = meshcore::json::number_member_or(record, "snr", 0.0);
    const char *path = meshcore::json::string_member(record, "path");
    gint64 hash_size = meshcore::json::integer_member_or(record, "path_hash_size", 1);
    size_t digits = hash_size >= 1 && hash_size <= 4 ? size_t(hash_size) * 2 : 2;
    for (std::string rest = path ? path : ""; rest.size() >= digits; rest.erase(0, digits))
        packet->hops.push_back(rest.substr(0, digits));
    return true;
}

bool is_repeat_of(const HeardPacket &packet, const EchoedPart &part) {
    return packet.channel_hash == part.channel_hash && packet.channel_name == part.channel_name &&
           packet.message == part.on_air && packet.stamp >= part.stamped_from &&
           packet.stamp <= part.stamped_to;
}

void log_heard(MessagingState &state, const EchoWatch &watch, const HeardPacket &packet) {
    gint64 minute = g_get_monotonic_time() / (60 * G_USEC_PER_SEC);
    if (minute != state.heard_log_minute) {
        state.heard_log_minute = minute;
        state.heard_logged = 0;
    }
    if (state.heard_logged++ >= kHeardLoggedPerMinute)
        return;
    std::string path;
    for (const std::string &hop : packet.hops)
        path += (path.empty() ? "" : ",") + hop;
    purple_debug_info(MESHCORE_DEBUG_CATEGORY,
                      "Heard our message on channel %d repeated (path %s, SNR %.2f dB)\n",
                      watch.message.channel, path.empty() ? "none" : path.c_str(), packet.snr);
}

/* TRUE when `packet` repeats a part `watch` listens for. */
bool note_if_repeat(MessagingState &state, EchoWatch &watch, const HeardPacket &packet) {
    for (EchoedPart &part : watch.parts) {
        if (!is_repeat_of(packet, part))
            continue;
        part.heard = true;
        watch.best_snr = watch.copies == 0 ? packet.snr : std::max(watch.best_snr, packet.snr);
        ++watch.copies;
        watch.repeaters.insert(packet.hops.begin(), packet.hops.end());
        log_heard(state, watch, packet);
        return true;
    }
    return false;
}

void forget_old_packets(MessagingState &state, gint64 now) {
    while (!state.heard_lately.empty() &&
           (now - state.heard_lately.front().at > kHeardKeptUs ||
            state.heard_lately.size() > kHeardKept))
        state.heard_lately.pop_front();
}

/* "heard repeated (by 2 repeaters, best SNR 7.5 dB)", "2 of 3 parts heard
 * repeated (...)", "no repeat heard within 10 s". */
std::string outcome_of(const EchoWatch &watch) {
    size_t heard = size_t(std::count_if(watch.parts.begin(), watch.parts.end(),
                                        [](const EchoedPart &part) { return part.heard; }));
    if (heard == 0) {
        GCharPtr text(g_strdup_printf("no repeat heard within %.0f s",
                                      double(watch.window_ms) / 1000.0));
        return text.get();
    }
    std::string said;
    if (heard < watch.parts.size()) {
        GCharPtr parts(g_strdup_printf("%u of %u parts ", unsigned(heard),
                                       unsigned(watch.parts.size())));
        said = parts.get();
    }
    said += "heard repeated (";
    size_t repeaters = watch.repeaters.size();
    if (repeaters > 0) {
        GCharPtr by(g_strdup_printf("by %u repeater%s, ", unsigned(repeaters),
                                    repeaters == 1 ? "" : "s"));
        said += by.get();
    }
    GCharPtr snr(g_strdup_printf("%sSNR %.1f dB)", watch.copies > 1 ? "best " : "",
                                 watch.best_snr));
    return said + snr.get();
}

void tell(meshcore::Connection *conn, const EchoWatch &watch) {
    std::string notice = meshcore::messaging::quoted_message(watch.message) + ": " +
                         outcome_of(watch);
    purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Channel message on channel %d: %s\n",
                      watch.message.channel, notice.c_str());
    PurpleConversation *conv = meshcore::messaging::conversation_of_send(conn, watch.message);
    if (!conv) {
        purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Conversation closed; repeats not shown\n");
        return;
    }
    meshcore::messaging::write_notice(conv, notice.c_str(), PURPLE_MESSAGE_SYSTEM);
}

void arm_timer(meshcore::Connection *conn);

} // namespace

extern "C" {

static gboolean meshcore_echo_window_closed(gpointer data) noexcept {
    auto *conn = static_cast<meshcore::Connection *>(data);
    try {
        MessagingState &state = meshcore::messaging::state_of(conn);
        state.echo_timer.fired();
        gint64 now = g_get_monotonic_time();
        guint64 log_now = 0;
        bool listening = meshcore::tool::hears_packets(conn->runner(), &log_now);
        std::vector<EchoWatch> closed;
        for (auto it = state.echo_watches.begin(); it != state.echo_watches.end();) {
            if (it->second.deadline > now) {
                ++it;
                continue;
            }
            closed.push_back(std::move(it->second));
            it = state.echo_watches.erase(it);
        }
        for (const EchoWatch &watch : closed) {
            /* "No repeat" only from a log that ran throughout. */
            bool listened = listening && log_now == watch.log_started;
            if (watch.copies == 0 && !listened) {
                purple_debug_info(MESHCORE_DEBUG_CATEGORY,
                                  "Channel message on channel %d: the packet log ended before "
                                  "its window closed; nothing to tell\n",
                                  watch.message.channel);
                continue;
            }
            std::shared_ptr<bool> alive = state.alive;
            tell(conn, watch); /* signal handlers may close the account */
            if (!*alive)
                return FALSE;
        }
        arm_timer(conn);
    } catch (...) {
        purple_debug_error(MESHCORE_DEBUG_CATEGORY, "Could not tell a channel message's repeats\n");
    }
    return FALSE;
}

} // extern "C"

namespace {

void arm_timer(meshcore::Connection *conn) {
    MessagingState &state = meshcore::messaging::state_of(conn);
    if (state.echo_watches.empty()) {
        state.echo_timer.stop();
        return;
    }
    gint64 nearest = G_MAXINT64;
    for (const auto &entry : state.echo_watches)
        nearest = std::min(nearest, entry.second.deadline);
    gint64 wait_us = std::max<gint64>(nearest - g_get_monotonic_time(), 0);
    state.echo_timer.start_ms(guint((wait_us + 999) / 1000), meshcore_echo_window_closed, conn);
}

} // namespace

namespace meshcore {
namespace messaging {

void note_channel_identities(meshcore::Connection *conn, JsonArray *channels) {
    MessagingState &state = state_of(conn);
    state.channel_identities.clear();
    for (guint i = 0; channels && i < json_array_get_length(channels); ++i) {
        JsonNode *node = json_array_get_element(channels, i);
        JsonObject *slot = node && JSON_NODE_HOLDS_OBJECT(node) ? json_node_get_object(node)
                                                                : nullptr;
        gint64 idx = -1;
        const char *hash = json::string_member(slot, "channel_hash");
        const char *name = json::string_member(slot, "channel_name");
        if (!json::find_integer_member(slot, "channel_idx", &idx) || !hash || !name)
            continue;
        state.channel_identities[gint32(idx)] = ChannelIdentity{hash, name};
    }
}

void listen_for_repeats(meshcore::Connection *conn, PendingSend &send, const std::string &part) {
    guint64 log_started = 0;
    if (send.message.direct || !conn->node_name() ||
        !meshcore::tool::hears_packets(conn->runner(), &log_started))
        return;
    MessagingState &state = state_of(conn);
    auto identity = state.channel_identities.find(send.message.channel);
    if (identity == state.channel_identities.end())
        return;
    EchoedPart echoed;
    echoed.channel_hash = identity->second.hash;
    echoed.channel_name = identity->second.name;
    echoed.on_air = std::string(conn->node_name()) + ": " + part;
    echoed.stamped_from = send.part_queued_at;
    echoed.stamped_to = g_get_real_time() / G_USEC_PER_SEC;

    auto watch = state.echo_watches.find(send.echo_watch);
    if (watch == state.echo_watches.end() || watch->second.log_started != log_started) {
        send.echo_watch = ++state.last_echo_watch;
        watch = state.echo_watches.emplace(send.echo_watch, EchoWatch{}).first;
        watch->second.message = send.message;
        watch->second.log_started = log_started;
    }
    EchoWatch &listening = watch->second;
    listening.parts.push_back(echoed);
    /* As long as the radio awaits a flood's answer: its first repeats come
     * within a few air times, those from further off after more. */
    listening.window_ms = 500 + 16 * gint64(part_air_time_ms(conn, echoed.on_air.size()));
    listening.deadline = g_get_monotonic_time() + listening.window_ms * 1000;
    /* Heard before the tool's answer came. */
    gint64 now = g_get_monotonic_time();
    forget_old_packets(state, now);
    for (auto it = state.heard_lately.begin(); it != state.heard_lately.end();) {
        HeardPacket packet;
        if (read_heard(it->line, &packet) && note_if_repeat(state, listening, packet))
            it = state.heard_lately.erase(it);
        else
            ++it;
    }
    arm_timer(conn);
}

void listen_for_repeats_of(meshcore::Connection *conn, gint32 channel, const std::string &hash,
                           const std::string &name, const std::string &on_air,
                           gint64 stamped_from, gint64 stamped_to) {
    MessagingState &state = state_of(conn);
    EchoWatch watch;
    watch.message.channel = channel;
    watch.message.text = on_air;
    watch.parts.push_back(EchoedPart{hash, name, on_air, stamped_from, stamped_to, false});
    watch.window_ms = 100;
    watch.deadline = g_get_monotonic_time() + watch.window_ms * 1000;
    state.echo_watches.emplace(++state.last_echo_watch, std::move(watch));
    arm_timer(conn);
}

void packet_heard(meshcore::Connection *conn, const std::string &line) {
    if (!conn->messaging() || !is_channel_packet(line))
        return;
    MessagingState &state = state_of(conn);
    bool channel_send_out = state.sending && !state.sends.empty() && !state.sends.front().message.direct;
    if (state.echo_watches.empty() && !channel_send_out)
        return;
    HeardPacket packet;
    if (!read_heard(line, &packet))
        return;
    for (auto &entry : state.echo_watches)
        if (note_if_repeat(state, entry.second, packet))
            return;
    gint64 now = g_get_monotonic_time();
    state.heard_lately.push_back(HeardChannelPacket{now, line});
    forget_old_packets(state, now);
}

void end_echo_watches(meshcore::Connection *conn) {
    MessagingState &state = state_of(conn);
    state.echo_timer.stop();
    state.echo_watches.clear();
    state.heard_lately.clear();
}

} // namespace messaging
} // namespace meshcore
