/* Direct messages: who the radio knows, what waits for the contact list,
 * and the sends that go out one part after the other.  Private to the
 * messaging subsystem. */
#ifndef MESHCORE_MESSAGING_CONTACTS_H
#define MESHCORE_MESSAGING_CONTACTS_H

#include "messaging.h"

#include <deque>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace meshcore {
namespace messaging {

/* A received direct message names its sender by the first 6 bytes of the
 * sender's public key, in hex. */
constexpr size_t kKeyPrefixHexDigits = 12;

struct Contact {
    std::string key;          /* public key, lower-case hex */
    std::string prefix;       /* its first 12 hex digits */
    std::string name;         /* the contact's advertised name */
    std::string conversation; /* the name of its IM conversation */
};

/* The radio's contact list as the last `contacts` run reported it. */
class ContactBook {
public:
    /* Takes the list from a `contacts` reply; FALSE (the book unchanged)
     * when the reply is not a contact list. */
    bool read_reply(const char *text);
    /* The contact whose key starts with `prefix` (12 or more hex digits). */
    const Contact *by_prefix(const std::string &prefix) const;
    /* The contact whose IM conversation is named `who`, case ignored. */
    const Contact *by_conversation(const char *who) const;
    size_t size() const { return contacts_.size(); }

private:
    void name_conversations();
    std::vector<Contact> contacts_;
};

/* A received direct message, whole, so that it can wait for the contact
 * list without the reply it came in. */
struct DirectMessage {
    std::string prefix; /* lower-case hex; empty when the reply had none */
    std::string text;
    gint64 hops = 0;
    bool direct_route = false;
    double snr = 0.0;
    time_t received = 0;
};

/* One typed message on its way out, part by part. */
struct PendingSend {
    OutgoingMessage message;
    std::vector<std::string> parts;
    size_t sent = 0;
};

/* A long text waiting for the user to say whether it may take the radio for
 * that many messages; the open dialog's answer brings it back. */
struct Confirmation {
    MeshcoreProtocolData *record = nullptr;
    PendingSend send;
};

} // namespace messaging

/* What the messaging subsystem keeps per connection (the record's
 * `messaging`).  Made on first use, freed at close. */
struct MessagingState {
    MessagingState() = default;
    MessagingState(const MessagingState &) = delete;
    MessagingState &operator=(const MessagingState &) = delete;
    ~MessagingState() { *alive = false; }
    /* FALSE once the state is gone: code that hands control to libpurple
     * (whose signal handlers may close the account) keeps a copy to check. */
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    messaging::ContactBook contacts;
    bool contacts_asked = false;   /* a read was asked since login */
    bool contacts_pending = false; /* ... and its answer is not in yet */
    gint64 contacts_asked_at = 0;  /* monotonic time of the last ask, µs */
    /* Direct messages waiting for the contact list, oldest first. */
    std::vector<messaging::DirectMessage> held;
    /* Typed messages not yet answered, oldest first; the front one is the
     * one whose part is in the tool queue. */
    std::deque<messaging::PendingSend> sends;
    /* The front's part is in the tool queue, or its outcome is being told:
     * a send typed meanwhile (a signal handler answering the echo) waits. */
    bool sending = false;
    /* Long texts whose dialog is open, in the order they were typed. */
    std::list<std::unique_ptr<messaging::Confirmation>> confirmations;
    /* A speaker is joining a member list: libpurple is not to announce it. */
    bool adding_speaker = false;
    bool arrivals_hooked = false;
};

namespace messaging {

MessagingState &state_of(MeshcoreProtocolData *record);

/* Asks for the contact list unless a read is on its way. */
void read_contacts(MeshcoreProtocolData *record);
/* A message came from a prefix the book does not know: read the list again
 * unless it was read within the interval.  TRUE when an answer is coming,
 * so that the message can wait for it. */
bool read_contacts_for_unknown(MeshcoreProtocolData *record);

/* Shows a PRIV message in the IM conversation of its sender, or keeps it
 * until the contact list that names the sender is in. */
void deliver_direct_message(MeshcoreProtocolData *record, const ReceivedMessage &message);
/* The contact list is in (or could not be read): what waited is shown. */
void release_held_messages(MeshcoreProtocolData *record);
/* The account closes: what waits for the contact list is shown now, under
 * the names known so far (a key prefix for a stranger), not lost. */
void flush_held_messages(MeshcoreProtocolData *record);

/* The account closes: every text not sent in full is reported where the user
 * will find it, and open dialogs are closed. */
void abandon_sends(MeshcoreProtocolData *record);
/* Settles the above when libpurple signals the account signing off, while
 * its chats can still be written to. */
void settle_at_sign_off(MeshcoreProtocolData *record);

/* The destination argument of `msg` for a reply typed into the IM
 * conversation `who`: the contact's key prefix when the conversation is a
 * known contact's, else the name itself. */
std::string direct_destination(MeshcoreProtocolData *record, const char *who);

} // namespace messaging
} // namespace meshcore

#endif
