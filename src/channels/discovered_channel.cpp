/* One channel of the radio's list into the buddy list and a conversation.
 *
 * Only what is missing is added: an entry the account already has under the
 * channel's name stays as the user left it, and a conversation of this
 * connection with the channel's chat id counts as joined whatever its name. */
#include "channels.h"

#include <blist.h>
#include <debug.h>

namespace {

using meshcore::GCharPtr;
using meshcore::GHashTablePtr;

GCharPtr decimal(gint64 channel) {
    return GCharPtr(g_strdup_printf("%" G_GINT64_FORMAT, channel));
}

void add_chat_entry(PurpleConnection *gc, PurpleGroup *group, gint64 channel,
                    const char *display_name) {
    PurpleAccount *account = purple_connection_get_account(gc);
    if (purple_blist_find_chat(account, display_name)) {
        purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Chat '%s' already exists in buddy list\n",
                          display_name);
        return;
    }
    /* The entry owns its components from here on. */
    PurpleChat *chat = purple_chat_new(
        account, display_name, meshcore_components_new(display_name, decimal(channel).get()));
    purple_blist_add_chat(chat, group, nullptr);
    purple_debug_info(MESHCORE_DEBUG_CATEGORY,
                      "Added NEW chat '%s' (ID: %" G_GINT64_FORMAT ") to buddy list\n",
                      display_name, channel);
}

void join_if_missing(PurpleConnection *gc, gint64 channel, const char *display_name) {
    gint32 chat_id = meshcore_chat_id_of(channel);
    if (purple_find_chat(gc, chat_id)) {
        purple_debug_info(MESHCORE_DEBUG_CATEGORY,
                          "Channel %" G_GINT64_FORMAT " already joined, skipping\n", channel);
        return;
    }
    purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Auto-joining channel %" G_GINT64_FORMAT ": '%s'\n",
                      channel, display_name);
    GHashTablePtr components(meshcore_components_new(display_name, decimal(channel).get()));
    meshcore_join_chat(gc, components.get());
    purple_debug_info(MESHCORE_DEBUG_CATEGORY,
                      "Verification: Channel %" G_GINT64_FORMAT " conversation created: %s\n",
                      channel, purple_find_chat(gc, chat_id) ? "YES" : "NO");
}

} // namespace

gint32 meshcore_chat_id_of(gint64 channel) {
    return gint32(guint32(guint64(channel) & 0xffffffffu));
}

void meshcore_add_discovered_channel(MeshcoreProtocolData *record, PurpleGroup *group,
                                     gint64 channel, const char *display_name) {
    add_chat_entry(record->gc, group, channel, display_name);
    join_if_missing(record->gc, channel, display_name);
}
