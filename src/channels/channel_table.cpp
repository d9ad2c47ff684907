/* The radio's slot table: what the last channel list said each slot is. */
#include "channels_internal.h"

#include <cstring>

namespace meshcore {
namespace channels {

using meshcore::GCharPtr;

const char *slot_name(meshcore::Connection *record, gint32 slot) {
    if (!record || !record->channels().known)
        return nullptr;
    return static_cast<const char *>(
        g_hash_table_lookup(record->channels().names.get(), GINT_TO_POINTER(slot)));
}

bool slot_of_name(meshcore::Connection *record, const char *name, gint32 *slot) {
    if (!name || !record || !record->channels().known)
        return false;
    /* Slots are few; the lowest wins so the answer never depends on the
     * table's order. */
    for (gint32 n = 0; n < kSlotLimit; ++n) {
        const char *listed = slot_name(record, n);
        if (listed && std::strcmp(listed, name) == 0) {
            *slot = n;
            return true;
        }
    }
    return false;
}

std::string listing(meshcore::Connection *record) {
    std::string text;
    for (gint32 n = 0; n < kSlotLimit; ++n) {
        const char *listed = slot_name(record, n);
        if (!listed)
            continue;
        if (!text.empty())
            text += ", ";
        text += std::string(listed) + " (" + std::to_string(n) + ")";
    }
    return text.empty() ? "none" : text;
}

void store_table(meshcore::Connection *record, const SlotTable &table, const SlotKinds &kinds) {
    ChannelState &state = record->channels();
    g_hash_table_remove_all(state.names.get());
    for (const auto &slot : table)
        g_hash_table_insert(state.names.get(), GINT_TO_POINTER(slot.first),
                            g_strdup(slot.second.c_str()));
    g_hash_table_remove_all(state.kinds.get());
    for (const auto &kind : kinds)
        g_hash_table_insert(state.kinds.get(), GINT_TO_POINTER(kind.first),
                            const_cast<char *>(kind.second));
    state.known = true;
}

const char *slot_kind(meshcore::Connection *record, gint32 slot) {
    if (!slot_name(record, slot))
        return nullptr;
    return static_cast<const char *>(
        g_hash_table_lookup(record->channels().kinds.get(), GINT_TO_POINTER(slot)));
}

/* The firmware's key of the public channel, and the way the tool derives a
 * hashtag channel's key from its name (the first 16 bytes of its SHA-256). */
const char *kind_of_key(const char *name, const char *secret_hex) {
    if (!secret_hex || !*secret_hex)
        return nullptr;
    if (g_ascii_strcasecmp(secret_hex, "8b3387e9c5cdea6ac9e5edbaa115cd72") == 0)
        return "public";
    if (name && name[0] == '#') {
        GCharPtr digest(g_compute_checksum_for_string(G_CHECKSUM_SHA256, name, -1));
        if (g_ascii_strncasecmp(digest.get(), secret_hex, 32) == 0 && std::strlen(secret_hex) == 32)
            return "hashtag";
    }
    return "private";
}

std::string slot_description(meshcore::Connection *record, gint32 slot) {
    std::string text = "Slot " + std::to_string(slot);
    if (const char *kind = slot_kind(record, slot))
        text += std::string(", ") + kind + " channel";
    return text;
}

/* GLib's unsigned reader takes no sign and no blanks, and checks the range. */
bool read_slot_number(const char *text, gint32 *slot) {
    guint64 value = 0;
    if (!text || !g_ascii_string_to_unsigned(text, 10, 0, kSlotLimit - 1, &value, nullptr))
        return false;
    *slot = gint32(value);
    return true;
}

} // namespace channels
} // namespace meshcore
