/* The radio's slot table: what the last channel list said each slot is. */
#include "channels.h"

#include <cstring>

namespace meshcore {
namespace channels {

const char *slot_name(MeshcoreProtocolData *record, gint32 slot) {
    if (!record || !record->channels_known || !record->channel_names)
        return nullptr;
    return static_cast<const char *>(
        g_hash_table_lookup(record->channel_names, GINT_TO_POINTER(slot)));
}

bool slot_of_name(MeshcoreProtocolData *record, const char *name, gint32 *slot) {
    if (!name || !record || !record->channels_known)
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

std::string listing(MeshcoreProtocolData *record) {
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

void store_table(MeshcoreProtocolData *record, const SlotTable &table) {
    g_hash_table_remove_all(record->channel_names);
    for (const auto &slot : table)
        g_hash_table_insert(record->channel_names, GINT_TO_POINTER(slot.first),
                            g_strdup(slot.second.c_str()));
    record->channels_known = TRUE;
}

bool read_slot_number(const char *text, gint32 *slot) {
    if (!text || !*text || std::strlen(text) > 3)
        return false;
    gint32 value = 0;
    for (const char *p = text; *p; ++p) {
        if (!g_ascii_isdigit(*p))
            return false;
        value = value * 10 + (*p - '0');
    }
    if (value >= kSlotLimit)
        return false;
    *slot = value;
    return true;
}

} // namespace channels
} // namespace meshcore
