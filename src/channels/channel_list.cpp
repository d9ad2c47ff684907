/* Reading the radio's channel list.
 *
 * The tool prints one JSON array of channel objects over several lines
 * (wrapped as {"channels": [...]} by some versions); older versions also
 * list their empty slots, with an empty name.  A reply without such an array
 * is refused whole; inside the array, each element that does not describe a
 * usable channel is passed over on its own.  What is left is the radio's
 * slot table, which the buddy list and the conversations then follow. */
#include "channels_internal.h"
#include "../messaging/messaging.h"
#include "json/json.h"

#include <debug.h>

namespace {

using meshcore::GCharPtr;
using meshcore::GErrorPtr;
using meshcore::GObjectPtr;

GObjectPtr<JsonParser> load_reply(const char *text) {
    GError *raw_error = nullptr;
    GObjectPtr<JsonParser> parser(meshcore::json::parse(text, &raw_error));
    GErrorPtr error(raw_error);
    if (!parser)
        purple_debug_error(MESHCORE_DEBUG_CATEGORY, "Failed to parse channels JSON: %s\n",
                           error ? error->message : "unknown error");
    return parser;
}

/* A root array, or the array under a root object's "channels". */
JsonArray *find_channel_array(JsonNode *root) {
    if (JsonArray *array = meshcore::json::array_of(root))
        return array;
    return meshcore::json::array_member(meshcore::json::object_of(root), "channels");
}

/* One element of the list into the table; `position` counts every element
 * before it. */
void read_element(JsonNode *element, guint position, meshcore::channels::SlotTable &table,
                  meshcore::channels::SlotKinds &kinds) {
    JsonObject *object = meshcore::json::object_of(element);
    if (!object)
        return;

    gint64 channel = position;
    if (json_object_has_member(object, "channel_idx")) {
        /* A number that is not an integer names no slot; reading it as 0
         * would put this channel's conversation on the public channel. */
        if (!meshcore::json::find_integer_member(object, "channel_idx", &channel)) {
            purple_debug_warning(MESHCORE_DEBUG_CATEGORY,
                                 "Skipping channel element %u: channel_idx is not an integer\n",
                                 position);
            return;
        }
    }
    const char *raw_name = meshcore::json::string_member(object, "channel_name");
    /* Whoever set the channel up chose its name: valid UTF-8 (json-glib lets
     * a lone surrogate escape through as bytes that are not), and nothing
     * that would break or reverse a row of the buddy list or a title. */
    std::string printable = raw_name ? meshcore::messaging::printable_name(raw_name)
                                     : std::string();
    const char *name = raw_name ? printable.c_str() : nullptr;

    /* A slot number is one byte on the radio: anything else is no slot. */
    if (channel < 0 || channel >= meshcore::channels::kSlotLimit) {
        purple_debug_warning(MESHCORE_DEBUG_CATEGORY,
                             "Skipping channel %" G_GINT64_FORMAT ": no slot number\n", channel);
        return;
    }
    bool named = name && *name;
    if (channel != 0 && !named) {
        purple_debug_info(MESHCORE_DEBUG_CATEGORY,
                          "Skipping channel %" G_GINT64_FORMAT " with empty name\n", channel);
        return;
    }
    gint32 slot = gint32(channel);
    if (table.count(slot)) {
        purple_debug_warning(MESHCORE_DEBUG_CATEGORY,
                             "Skipping channel %d: the list names it twice\n", slot);
        return;
    }
    table[slot] = named ? name : "Public";
    /* The key only tells the kind; it is never kept, logged or shown. */
    if (const char *kind = meshcore::channels::kind_of_key(
            table[slot].c_str(), meshcore::json::string_member(object, "channel_secret")))
        kinds[slot] = kind;
    purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Processing channel %d: '%s'\n", slot,
                      table[slot].c_str());
}

} // namespace

void meshcore::channels::apply_channel_list(meshcore::Connection *record, const char *text) {
    if (!record || !record->gc())
        return;
    if (!text || !*text) {
        purple_debug_warning(MESHCORE_DEBUG_CATEGORY, "Empty channels JSON output\n");
        return;
    }
    GObjectPtr<JsonParser> parser = load_reply(text);
    if (!parser)
        return;
    JsonArray *channels = find_channel_array(json_parser_get_root(parser.get()));
    if (!channels) {
        purple_debug_error(MESHCORE_DEBUG_CATEGORY, "Could not find channels array in JSON\n");
        return;
    }
    meshcore::channels::SlotTable table;
    meshcore::channels::SlotKinds kinds;
    for (guint i = 0; i < json_array_get_length(channels); ++i)
        read_element(json_array_get_element(channels, i), i, table, kinds);
    meshcore::channels::follow_radio(record, table, kinds);
}
