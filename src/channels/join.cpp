/* Joining a channel: the components resolved through the radio's slot
 * table, never guessed.
 *
 * "channel_id", when it holds a slot number the radio names as "channel",
 * picks that slot (two slots may share a name); otherwise a name the radio
 * has gives its lowest slot, and "Channel_N" gives slot N when the radio has
 * it.  Anything else is refused where the user sees it: text typed into a
 * channel the radio does not have would go out on some other channel.
 * Joining is local: nothing goes to the radio. */
#include "channels_internal.h"
#include "messaging/messaging.h"

#include <debug.h>
#include <notify.h>
#include <server.h>

#include <cstring>

namespace meshcore {
namespace channels {
namespace {

using meshcore::GCharPtr;

constexpr const char *kPlaceholderPrefix = "Channel_";

const char *lookup(GHashTable *components, const char *key) {
    return static_cast<const char *>(g_hash_table_lookup(components, key));
}

bool resolve(meshcore::Connection *record, const char *name, const char *id_text,
             gint32 *slot) {
    gint32 id;
    if (read_slot_number(id_text, &id) && g_strcmp0(slot_name(record, id), name) == 0) {
        *slot = id;
        return true;
    }
    if (slot_of_name(record, name, slot))
        return true;
    gint32 numbered;
    if (g_str_has_prefix(name, kPlaceholderPrefix) &&
        read_slot_number(name + std::strlen(kPlaceholderPrefix), &numbered) &&
        slot_name(record, numbered)) {
        *slot = numbered;
        return true;
    }
    return false;
}

void refuse(meshcore::Connection *record, GHashTable *components, const char *name) {
    purple_debug_info(MESHCORE_DEBUG_CATEGORY,
                      "Join of '%s' refused: the radio has no such channel\n", name);
    purple_serv_got_join_chat_failed(record->gc(), components);
    if (name[0] == '#') {
        offer_to_add(record, name);
        return;
    }
    GCharPtr primary(g_strdup_printf("The radio has no channel \"%s\".", name));
    GCharPtr secondary(g_strdup_printf(
        "Nothing was joined. The radio's channels: %s. Join one of them, or add the channel "
        "to the radio first.",
        listing(record).c_str()));
    purple_notify_error(record->gc(), "Join a channel", primary.get(), secondary.get());
}

GHashTable *copy_components(GHashTable *components) {
    GHashTable *copy = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    GHashTableIter iter;
    gpointer key, value;
    g_hash_table_iter_init(&iter, components);
    while (g_hash_table_iter_next(&iter, &key, &value))
        g_hash_table_insert(copy, g_strdup(static_cast<const char *>(key)),
                            g_strdup(static_cast<const char *>(value)));
    return copy;
}

} // namespace

bool join_listed_name(meshcore::Connection *record, const char *name) {
    gint32 slot;
    if (!slot_of_name(record, name, &slot))
        return false;
    remember_left(record, slot, false);
    if (!open_slot(record, slot))
        return false;
    meshcore::messaging::show_held_channel_messages(record, slot);
    return true;
}

void resolve_pending_joins(meshcore::Connection *record) {
    std::vector<GHashTablePtr> waiting;
    waiting.swap(record->channels().pending_joins);
    for (const GHashTablePtr &components : waiting)
        meshcore_join_chat(record->gc(), components.get());
}

} // namespace channels
} // namespace meshcore


extern "C" void meshcore_join_chat(PurpleConnection *gc, GHashTable *components) noexcept {
    using namespace meshcore::channels;
    meshcore::Connection *record = record_of(gc);
    const char *name = components ? lookup(components, "channel") : nullptr;
    /* libpurple cannot hold a chat without a name: it refuses to look one up. */
    if (!name || !*name || !record)
        return;
    const char *id_text = lookup(components, "channel_id");

    if (!record->channels().known) {
        purple_debug_info(MESHCORE_DEBUG_CATEGORY,
                          "Join of '%s' waits for the radio's channel list\n", name);
        record->channels().pending_joins.emplace_back(copy_components(components));
        return;
    }
    gint32 slot;
    if (!resolve(record, name, id_text, &slot)) {
        refuse(record, components, name);
        return;
    }
    purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Join of '%s' resolved to slot %d\n", name, slot);
    remember_left(record, slot, false);
    if (open_slot(record, slot))
        meshcore::messaging::show_held_channel_messages(record, slot);
}
