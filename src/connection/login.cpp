/* Login and logout of a Meshcore account.
 *
 * Login never fails: a radio that does not answer today may answer at the
 * next poll, so the account goes online whatever the probe says.  The probe
 * runs through the tool queue like everything else, and the rest of login
 * happens when its answer comes back; the host's main loop never waits. */
#include "meshcore.h"

#include <blist.h>
#include <debug.h>

namespace {

using meshcore::GCharPtr;

/* The probe's reply names the radio; later sends need that name to know how
 * much of a channel text the radio will carry. */
bool read_probe_reply(MeshcoreProtocolData *record, const char *output) {
    if (!output)
        return false;
    meshcore::GObjectPtr<JsonParser> parser(meshcore_parse_json(output, nullptr));
    JsonObject *object = meshcore_root_object(parser.get());
    if (!object)
        return false;
    JsonNode *name = json_object_get_member(object, "name");
    if (name && JSON_NODE_HOLDS_VALUE(name) &&
        json_node_get_value_type(name) == G_TYPE_STRING) {
        g_free(record->node_name);
        record->node_name = g_strdup(json_node_get_string(name));
    }
    return true;
}

void start_timers(MeshcoreProtocolData *record) {
    record->poll_timer = g_timeout_add_seconds(2, meshcore_check_messages, record);
    purple_debug_info(MESHCORE_DEBUG_CATEGORY,
                      "Started message monitoring (polling every 2 seconds)\n");
    record->discovery_timer = g_timeout_add_seconds(60, meshcore_discover_network, record);
}

void on_probe_done(MeshcoreProtocolData *record, GCharPtr output) {
    if (read_probe_reply(record, output.get()))
        purple_debug_info(MESHCORE_DEBUG_CATEGORY, "meshcore-cli is working\n");
    else
        purple_debug_warning(MESHCORE_DEBUG_CATEGORY,
                             "meshcore-cli not responding, but continuing anyway\n");

    PurpleConnection *gc = record->gc;
    PurpleAccount *account = purple_connection_get_account(gc);
    record->connected = TRUE;
    purple_connection_set_state(gc, PURPLE_CONNECTED);
    purple_account_set_status(account, "available", TRUE, NULL);
    purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Account status set to available\n");

    create_default_buddies(record);
    debug_channels_json(record);
    meshcore_discover_network(record);
    start_timers(record);
    purple_debug_info(MESHCORE_DEBUG_CATEGORY, "=== MESHCORE LOGIN COMPLETE ===\n");
}

void remove_timer(guint *source) {
    if (*source) {
        g_source_remove(*source);
        *source = 0;
    }
}

void free_record(MeshcoreProtocolData *record) {
    remove_timer(&record->poll_timer);
    remove_timer(&record->discovery_timer);
    /* Cancels queued runs and kills a running tool: none calls back. */
    meshcore_runner_free(record->runner);
    record->runner = nullptr;
    meshcore_messaging_free(record);
    if (record->channel_names)
        g_hash_table_destroy(record->channel_names);
    if (record->chat_channels)
        g_hash_table_destroy(record->chat_channels);
    g_free(record->device_path);
    g_free(record->node_name);
    g_free(record);
}

} // namespace

void create_default_buddies(MeshcoreProtocolData *) {
    if (!purple_find_group(MESHCORE_BUDDY_GROUP)) {
        PurpleGroup *group = purple_group_new(MESHCORE_BUDDY_GROUP);
        purple_blist_add_group(group, nullptr);
    }
    purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Created Meshcore buddy group\n");
}

extern "C" {

void meshcore_login(PurpleAccount *account) noexcept {
    PurpleConnection *gc = purple_account_get_connection(account);
    purple_debug_info(MESHCORE_DEBUG_CATEGORY, "=== MESHCORE LOGIN STARTED ===\n");

    MeshcoreProtocolData *record = g_new0(MeshcoreProtocolData, 1);
    record->gc = gc;
    record->channel_names = g_hash_table_new_full(g_direct_hash, g_direct_equal, nullptr, g_free);
    record->chat_channels = g_hash_table_new(g_direct_hash, g_direct_equal);
    record->device_path =
        g_strdup(purple_account_get_string(account, "device_path", MESHCORE_DEFAULT_DEVICE));
    record->baudrate = purple_account_get_int(account, "baudrate", MESHCORE_DEFAULT_BAUDRATE);
    record->runner = meshcore_runner_new(record);
    meshcore_runner_use_session(record->runner,
                                purple_account_get_bool(account, MESHCORE_KEEP_TOOL_RUNNING, TRUE));

    purple_connection_set_protocol_data(gc, record);
    purple_connection_set_state(gc, PURPLE_CONNECTING);
    purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Device: %s at %d baud\n", record->device_path,
                      record->baudrate);

    static const char *const probe[] = {"infos", nullptr};
    execute_meshcore_cli(record, probe, meshcore::RunPriority::User, on_probe_done);
}

void meshcore_close(PurpleConnection *gc) noexcept {
    auto *record = static_cast<MeshcoreProtocolData *>(purple_connection_get_protocol_data(gc));
    purple_debug_info(MESHCORE_DEBUG_CATEGORY, "=== MESHCORE LOGOUT STARTED ===\n");
    if (record) {
        purple_connection_set_protocol_data(gc, nullptr);
        free_record(record);
    }
    purple_debug_info(MESHCORE_DEBUG_CATEGORY, "=== MESHCORE LOGOUT COMPLETE ===\n");
}

} // extern "C"
