/* Login and logout of a Meshcore account.
 *
 * An account is connected only once the radio has answered: login reads the
 * radio's node, its channel list and its contact list in one tool run
 * (`infos get_channels contacts`), and only then declares the connection
 * connected, so channels, contact names and the text limit are right from
 * the first message.  When there is no radio (the tool cannot be started, the
 * port cannot be opened, the radio does not answer) the connection ends with
 * an error that says what to do; where trying again can help, the error is a
 * network error, and the host reconnects by itself with its own back-off.
 * The same happens when the radio goes away mid-session.  Nothing here waits
 * on the main loop: the run's answer comes back through the tool queue. */
#include "channels/channels.h"
#include "connection/connection.h"
#include "json/json.h"
#include "messaging/contacts.h"
#include "messaging/messaging.h"
#include "tool/radio_link.h"

#include <blist.h>
#include <debug.h>
#include <eventloop.h>

#include <climits>
#include <cstdlib>

namespace {

using meshcore::GCharPtr;
using meshcore::tool::RunFailure;
using meshcore::tool::RunVerdict;

constexpr int kLoginSteps = 3;

/* The radio's node name: the prefix peers see in front of our channel texts,
 * and so part of the text limit. */
bool read_node(meshcore::Connection *conn, const std::string &reply) {
    meshcore::GObjectPtr<JsonParser> parser = meshcore::json::parse(reply.c_str(), nullptr);
    const char *name = meshcore::json::string_member(meshcore::json::root_object(parser.get()),
                                                     "name");
    if (!name)
        return false;
    GCharPtr valid(g_utf8_make_valid(name, -1));
    conn->set_node_name(valid.get());
    JsonObject *node = meshcore::json::root_object(parser.get());
    meshcore::MessagingState &state = meshcore::messaging::state_of(conn);
    state.own_latitude = meshcore::json::number_member_or(node, "adv_lat", 0.0);
    state.own_longitude = meshcore::json::number_member_or(node, "adv_lon", 0.0);
    state.radio_sf = int(meshcore::json::number_member_or(node, "radio_sf", 0.0));
    state.radio_bw_khz = meshcore::json::number_member_or(node, "radio_bw", 0.0);
    state.radio_cr = int(meshcore::json::number_member_or(node, "radio_cr", 0.0));
    const char *key = meshcore::json::string_member(node, "public_key");
    if (key && meshcore::messaging::is_hex(key)) {
        GCharPtr lower(g_ascii_strdown(key, -1));
        state.own_key = lower.get();
    }
    purple_connection_set_display_name(conn->gc(), conn->node_name());
    return true;
}

/* What login does with the channel list and the contact list it read. */
void apply_radio_lists(meshcore::Connection *conn, const std::string &channels,
                       const std::string &contacts) {
    if (!channels.empty())
        meshcore::channels::apply_channel_list(conn, channels.c_str());
    meshcore::messaging::update_contacts(conn, contacts.empty() ? nullptr : contacts.c_str());
}

/* The error the host shows, and whether it may try again by itself. */
struct ConnectionError {
    PurpleConnectionError reason;
    GCharPtr message;
};

/* `text` (newly allocated) is taken over. */
ConnectionError connection_error(PurpleConnectionError reason, char *text) {
    return ConnectionError{reason, GCharPtr(text)};
}

/* The same for a radio on the network (TCP) or over Bluetooth LE, which
 * has an address rather than a port. */
ConnectionError network_error_for(const meshcore::tool::RadioLink &link,
                                  const RunVerdict &verdict) {
    std::string where = meshcore::tool::radio_link_text(link);
    switch (verdict.failure) {
    case RunFailure::PortMissing:
        /* Lost under a session that had it, as an unplugged serial radio is. */
        if (verdict.radio_gone)
            return connection_error(
                PURPLE_CONNECTION_ERROR_NETWORK_ERROR,
                g_strdup_printf(link.kind == meshcore::tool::RadioLink::Kind::Ble
                                    ? "The connection to %s was lost. Is the radio switched "
                                      "on and within reach?"
                                    : "The connection to %s was lost. Is the radio switched "
                                      "on and on the network?",
                                where.c_str()));
        return connection_error(
            PURPLE_CONNECTION_ERROR_NETWORK_ERROR,
            g_strdup_printf("Could not connect to %s: the connection was refused. Is "
                            "the radio switched on, on the network, and is the port "
                            "right?",
                            where.c_str()));
    case RunFailure::PortUnusable:
        return connection_error(
            PURPLE_CONNECTION_ERROR_INVALID_SETTINGS,
            g_strdup_printf("Could not connect to %s: %s. Check the Device Path "
                            "setting.",
                            where.c_str(), verdict.reason.c_str()));
    case RunFailure::NoAnswer:
    case RunFailure::TimedOut:
        return connection_error(
            PURPLE_CONNECTION_ERROR_NETWORK_ERROR,
            g_strdup_printf("%s did not answer. Check the Device Path setting, or wait "
                            "until the radio has started.",
                            where.c_str()));
    default: {
        GCharPtr reason(g_utf8_make_valid(verdict.reason.c_str(), -1));
        return connection_error(
            PURPLE_CONNECTION_ERROR_NETWORK_ERROR,
            g_strdup_printf("%s could not be read: %s", where.c_str(), reason.get()));
    }
    }
}

ConnectionError error_for(const meshcore::Connection *conn, const RunVerdict &verdict) {
    /* Whatever the radio's link: the tool itself is not there. */
    if (verdict.failure == RunFailure::ToolMissing)
        return connection_error(
            PURPLE_CONNECTION_ERROR_OTHER_ERROR,
            g_strdup("Could not start meshcore-cli. Is it installed and on the PATH?"));
    const char *port = conn->device_path();
    meshcore::tool::RadioLink link = meshcore::tool::radio_link_of(port);
    if (link.kind != meshcore::tool::RadioLink::Kind::Serial) {
        ConnectionError error = network_error_for(link, verdict);
        /* The first letter of "the radio at ..." starting the sentence. */
        if (error.message && error.message.get()[0] == 't')
            error.message.get()[0] = 'T';
        return error;
    }
    switch (verdict.failure) {
    case RunFailure::PortMissing:
        return connection_error(
            PURPLE_CONNECTION_ERROR_NETWORK_ERROR,
            g_strdup_printf("Could not open %s: no such device. Is the radio plugged in?", port));
    case RunFailure::PortBusy:
        return connection_error(
            PURPLE_CONNECTION_ERROR_NETWORK_ERROR,
            g_strdup_printf("Could not open %s: it is busy. Is another program using "
                            "the radio?",
                            port));
    case RunFailure::PortDenied:
        return connection_error(
            PURPLE_CONNECTION_ERROR_OTHER_ERROR,
            g_strdup_printf("Could not open %s: permission denied. Add yourself to the "
                            "group that owns it (usually dialout) and log in again.",
                            port));
    case RunFailure::PortUnusable:
        return connection_error(
            PURPLE_CONNECTION_ERROR_INVALID_SETTINGS,
            g_strdup_printf("Could not use %s: it is not a serial port. Check the "
                            "Device Path setting.",
                            port));
    case RunFailure::NoAnswer:
    case RunFailure::TimedOut:
        return connection_error(
            PURPLE_CONNECTION_ERROR_NETWORK_ERROR,
            g_strdup_printf("The radio on %s did not answer. Check the Device Path and "
                            "Baudrate, or wait until the radio has started.",
                            port));
    default: {
        GCharPtr reason(g_utf8_make_valid(verdict.reason.c_str(), -1));
        return connection_error(
            PURPLE_CONNECTION_ERROR_NETWORK_ERROR,
            g_strdup_printf("The radio on %s could not be read: %s", port, reason.get()));
    }
    }
}

void end_connection(meshcore::Connection *conn, const RunVerdict &verdict) {
    ConnectionError error = error_for(conn, verdict);
    purple_debug_error(MESHCORE_DEBUG_CATEGORY, "Connection ended: %s\n", error.message.get());
    purple_connection_error_reason(conn->gc(), error.reason, error.message.get());
}

void go_online(meshcore::Connection *conn, const std::vector<std::string> &replies) {
    PurpleConnection *gc = conn->gc();
    purple_connection_update_progress(gc, "Reading channels and contacts", 2, kLoginSteps);
    conn->go_online();
    /* Hosts join their sign-on chats inside this call (bitlbee in its
     * connected op, Pidgin and Finch in the signals it emits). */
    conn->channels().signing_on = true;
    purple_connection_set_state(gc, PURPLE_CONNECTED);
    conn->channels().signing_on = false;
    purple_account_set_status(purple_connection_get_account(gc), "available", TRUE, NULL);
    apply_radio_lists(conn, replies[1], replies[2]);
    purple_debug_info(MESHCORE_DEBUG_CATEGORY,
                      "Started message monitoring (polling every 2 seconds)\n");
    /* What waits on the radio is shown now, not at the first tick: the
     * session's pushes flow from here on, run by run a poll goes now. */
    if (meshcore::tool::session_in_use(conn->runner()))
        meshcore::messaging::let_messages_flow(conn);
    else
        meshcore_check_messages(conn);
    purple_debug_info(MESHCORE_DEBUG_CATEGORY, "=== MESHCORE LOGIN COMPLETE ===\n");
}

void on_radio_read(meshcore::Connection *conn, GCharPtr output, const RunVerdict &verdict) {
    if (verdict.failure != RunFailure::None) {
        end_connection(conn, verdict);
        return;
    }
    /* `infos`, `get_channels`, `contacts`: an object, an array, an object. */
    using meshcore::tool::ReplyForm;
    std::vector<std::string> replies = meshcore::tool::split_chain_replies(
        output.get(), {ReplyForm::Object, ReplyForm::Array, ReplyForm::Object});
    std::vector<std::string> values = meshcore::tool::split_replies(output.get());
    RunVerdict unreadable;
    unreadable.failure = RunFailure::Unreadable;
    if (values.empty() || values[0][0] != '{' || !read_node(conn, values[0]))
        unreadable.reason = "the radio's answer names no node";
    else if (replies.empty())
        unreadable.reason = "its answers do not match the node, channels and contacts asked for";
    if (!unreadable.reason.empty()) {
        end_connection(conn, unreadable);
        return;
    }
    purple_debug_info(MESHCORE_DEBUG_CATEGORY, "The radio's node name is %s\n",
                      conn->node_name());
    go_online(conn, replies);
}

/* Two accounts on one port would run the tool at once and corrupt each
 * other's exchanges; the one that came second is refused. */
std::string device_identity(const char *path) {
    char *resolved = realpath(path, nullptr);
    std::string identity = resolved ? resolved : path;
    free(resolved);
    return identity;
}

PurpleAccount *account_on_same_device(PurpleConnection *self, const char *path) {
    std::string identity = device_identity(path);
    for (GList *l = purple_connections_get_all(); l; l = l->next) {
        auto *gc = static_cast<PurpleConnection *>(l->data);
        if (gc == self || gc->prpl != self->prpl)
            continue;
        auto *other = static_cast<meshcore::Connection *>(purple_connection_get_protocol_data(gc));
        if (other && device_identity(other->device_path()) == identity)
            return purple_connection_get_account(gc);
    }
    return nullptr;
}

} // namespace

namespace meshcore {
namespace connection {

void note_run(meshcore::Connection *conn, const RunVerdict &verdict) {
    using Sign = meshcore::Connection::RadioSign;
    Sign sign = Sign::Unsure;
    if (verdict.radio_gone)
        sign = Sign::Gone;
    else if (meshcore::tool::run_failure_means_no_radio(verdict.failure))
        sign = Sign::Missing;
    else if (verdict.failure == RunFailure::None || verdict.failure == RunFailure::Refused)
        sign = Sign::Answered;
    if (conn && conn->radio_gone_after(sign))
        end_connection(conn, verdict);
}

} // namespace connection
} // namespace meshcore

extern "C" {

void meshcore_login(PurpleAccount *account) noexcept {
    PurpleConnection *gc = purple_account_get_connection(account);
    purple_debug_info(MESHCORE_DEBUG_CATEGORY, "=== MESHCORE LOGIN STARTED ===\n");
    meshcore_tell_copy_in_use(gc);
    meshcore_watch_account_deletion();

    auto *conn = new meshcore::Connection(gc, account);
    purple_connection_set_protocol_data(gc, conn);
    purple_connection_set_state(gc, PURPLE_CONNECTING);
    purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Device: %s at %d baud\n", conn->device_path(),
                      conn->baudrate());

    if (PurpleAccount *other = account_on_same_device(gc, conn->device_path())) {
        GCharPtr message(g_strdup_printf(
            "The account %s already uses the radio on %s. Two accounts on one radio corrupt "
            "each other's exchanges.",
            purple_account_get_username(other), conn->device_path()));
        purple_debug_error(MESHCORE_DEBUG_CATEGORY, "%s\n", message.get());
        purple_connection_error_reason(gc, PURPLE_CONNECTION_ERROR_INVALID_SETTINGS, message.get());
        return;
    }

    /* Only once the port is known to be this account's alone. */
    meshcore::tool::use_session(conn->runner(),
                                purple_account_get_bool(account, MESHCORE_KEEP_TOOL_RUNNING, TRUE));
    purple_connection_update_progress(gc, "Reading the radio", 1, kLoginSteps);
    meshcore::tool::queue_run(conn, {"infos", "get_channels", "contacts"},
                              meshcore::tool::RunPriority::User, on_radio_read);
}

void meshcore_close(PurpleConnection *gc) noexcept {
    auto *conn = static_cast<meshcore::Connection *>(purple_connection_get_protocol_data(gc));
    purple_debug_info(MESHCORE_DEBUG_CATEGORY, "=== MESHCORE LOGOUT STARTED ===\n");
    if (conn) {
        purple_connection_set_protocol_data(gc, nullptr);
        delete conn;
    }
    purple_debug_info(MESHCORE_DEBUG_CATEGORY, "=== MESHCORE LOGOUT COMPLETE ===\n");
}

} // extern "C"
