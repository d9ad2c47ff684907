/* Adding a hashtag channel the radio does not have, when the user asks to.
 *
 * A "#name" channel's key comes from its name, so everyone who adds the same
 * name shares it: joining one is a matter of adding it to the radio.  That
 * changes the radio, so the user is asked first.  Once the tool has added
 * it, the channel list is read again and the channel joined from it: only
 * the radio's own list says which slot it got. */
#include "channels_internal.h"
#include "../messaging/messaging.h"

#include <debug.h>
#include <notify.h>
#include <request.h>

#include <cstring>
#include <string>

namespace meshcore {
namespace channels {
namespace {

using meshcore::GCharPtr;

using Offer = AddOffer;

/* The offer is freed: it must not be used after. */
void forget(Offer *offer) {
    offer->record->channels().add_offers.remove_if(
        [offer](const std::unique_ptr<Offer> &held) { return held.get() == offer; });
}

void report_not_added(meshcore::Connection *record, const std::string &name,
                      const std::string &why) {
    purple_debug_warning(MESHCORE_DEBUG_CATEGORY, "Channel '%s' was not added: %s\n",
                         name.c_str(), why.c_str());
    GCharPtr primary(g_strdup_printf("The channel \"%s\" was not added to the radio.",
                                     name.c_str()));
    purple_notify_error(record->gc(), "Add a channel", primary.get(), why.c_str());
}

void on_list_read(meshcore::Connection *record, const std::string &name, GCharPtr output) {
    if (output)
        apply_channel_list(record, output.get());
    if (!join_listed_name(record, name.c_str()))
        report_not_added(record, name, "The radio does not list it.");
}

/* The tool exits 0 either way; a refusal is a line "Error adding channel",
 * which carries no reason of the radio's: the tool prints it when the radio
 * has no free slot or refused the channel.  Any other failure is said as
 * the run's verdict says it. */
void on_added(meshcore::Connection *record, const std::string &name, GCharPtr output,
              const meshcore::tool::RunVerdict &verdict) {
    const char *said = output ? output.get() : verdict.reason.c_str();
    if (std::strstr(said, "Error adding channel")) {
        report_not_added(record, name,
                         "The radio refused it: it may have no free channel slot.");
        return;
    }
    if (!output || std::strstr(output.get(), "Error")) {
        std::string why = verdict.reason.empty() ? std::string(output ? output.get() : "")
                                                 : verdict.reason;
        GCharPtr shown(g_utf8_make_valid(g_strstrip(&why[0]), -1));
        if (!*shown)
            shown.reset(g_strdup("the radio tool failed"));
        shown.get()[0] = g_ascii_toupper(shown.get()[0]);
        report_not_added(record, name, std::string(shown.get()) + ".");
        return;
    }
    static const char *const kList[] = {"get_channels", nullptr};
    if (!meshcore::tool::queue_radio_read(record, kList, meshcore::tool::RunPriority::User,
                              [name](meshcore::Connection *r, GCharPtr listed) {
                                  on_list_read(r, name, std::move(listed));
                              }))
        report_not_added(record, name, "The radio tool could not be started.");
}

extern "C" void add_chosen(void *data, int) noexcept {
    auto *offer = static_cast<Offer *>(data);
    meshcore::Connection *record = offer->record;
    std::string name = offer->name;
    forget(offer);
    purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Adding channel '%s' to the radio\n",
                      name.c_str());
    const char *const command[] = {"add_channel", name.c_str(), nullptr};
    try {
        /* The tool puts the channel in the first slot its channel list has
         * free; a live session's list is the one it read at its start, and
         * its "free" slot may hold a channel set up since, which the add
         * would overwrite.  So the add runs where the tool reads the list
         * from the radio first. */
        if (!meshcore::tool::queue_judged_radio_read(
                record, command, meshcore::tool::RunPriority::User,
                [name](meshcore::Connection *r, GCharPtr output,
                       const meshcore::tool::RunVerdict &verdict) {
                    on_added(r, name, std::move(output), verdict);
                }))
            report_not_added(record, name, "The radio tool could not be started.");
    } catch (...) {
        purple_debug_error(MESHCORE_DEBUG_CATEGORY, "Could not queue adding channel '%s'\n",
                           name.c_str());
    }
}

extern "C" void add_declined(void *data, int) noexcept {
    auto *offer = static_cast<Offer *>(data);
    purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Channel '%s' not added: the user declined\n",
                      offer->name.c_str());
    forget(offer);
}

bool already_asked(meshcore::Connection *record, const char *name) {
    for (const std::unique_ptr<Offer> &offer : record->channels().add_offers)
        if (offer->name == name)
            return true;
    return false;
}

/* The radio keeps 31 bytes of a name, and its list is shown without
 * control characters or direction marks (printable_name): a name that
 * would come back otherwise would take a slot and never be found in the
 * list, so that the join would fail after the radio was changed. */
constexpr std::size_t kChannelNameBytes = 31;

bool radio_can_keep(const char *name) {
    return std::strlen(name) <= kChannelNameBytes &&
           g_utf8_validate(name, -1, nullptr) &&
           meshcore::messaging::printable_name(name) == name;
}

} // namespace

void offer_to_add(meshcore::Connection *record, const char *name) {
    if (!radio_can_keep(name)) {
        GCharPtr shown(g_utf8_make_valid(name, -1));
        purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Not offering to add '%s': unfit name\n",
                          shown.get());
        GCharPtr primary(g_strdup_printf("The channel \"%s\" cannot be added to the radio.",
                                         shown.get()));
        GCharPtr secondary(g_strdup_printf(
            "A channel name holds at most %u bytes, and no line breaks, control characters "
            "or direction marks. Nothing was sent to the radio. The radio's channels: %s.",
            unsigned(kChannelNameBytes), listing(record).c_str()));
        purple_notify_error(record->gc(), "Add a channel", primary.get(), secondary.get());
        return;
    }
    if (already_asked(record, name))
        return;
    record->channels().add_offers.push_front(std::make_unique<Offer>(Offer{record, name}));
    Offer *offer = record->channels().add_offers.front().get();
    GCharPtr primary(g_strdup_printf("Add the channel \"%s\" to the radio?", name));
    GCharPtr secondary(g_strdup_printf(
        "The radio has no channel \"%s\". A hashtag channel is shared by everyone who adds "
        "the same name. The radio's channels: %s.",
        name, listing(record).c_str()));
    purple_request_action(offer, "Add a channel", primary.get(), secondary.get(), 0,
                          purple_connection_get_account(record->gc()), nullptr, nullptr, offer, 2,
                          "Add to the radio", G_CALLBACK(add_chosen), "Cancel",
                          G_CALLBACK(add_declined));
}

void free_add_offers(meshcore::Connection *record) {
    std::list<std::unique_ptr<Offer>> offers;
    offers.swap(record->channels().add_offers);
    for (const std::unique_ptr<Offer> &offer : offers)
        purple_request_close_with_handle(offer.get());
}

} // namespace channels
} // namespace meshcore
