/* Shared inside the messaging subsystem: what the poll pass reads from a
 * received reply, and what a send carries from the slot to its result. */
#ifndef MESHCORE_MESSAGING_H
#define MESHCORE_MESSAGING_H

#include "meshcore.h"
#include "tool/tool.h"
#include "json/json.h"

#include <string>

namespace meshcore {
namespace messaging {

/* One message as the radio reported it.  `text` is valid UTF-8 and lives as
 * long as the reply being handled; `object` is the whole reply, for readers
 * of members this struct does not carry. */
struct ReceivedMessage {
    const char *text = nullptr;
    gint64 channel = 0;
    gint64 hops = 0;
    double snr = 0.0;
    JsonObject *object = nullptr;
};

/* When the message `object` was sent, as the conversation shows it: its
 * sender's stamp, or `now` when the stamp is missing or implausible. */
time_t sent_time(JsonObject *object, time_t now);

/* Delivers a channel message into its channel's conversation, opening the
 * conversation when it is not open. */
void deliver_channel_message(MeshcoreProtocolData *record, const ReceivedMessage &message);

/* A name a peer chose, without the characters that would break or reverse
 * a list row (controls, line breaks, direction overrides); valid UTF-8. */
std::string printable_name(const char *name);

/* What a send carries from the slot to the tool's answer. */
struct OutgoingMessage {
    bool direct = false;
    int chat_id = 0;       /* channel messages: the conversation typed into */
    gint32 channel = 0;    /* channel messages: the radio's channel number */
    std::string recipient; /* direct messages: the conversation typed into */
    std::string destination; /* direct messages: what `msg` is given */
    std::string typed;     /* as libpurple passed it: what the echo shows */
    std::string text;      /* decoded: what the radio gets */
};

/* Sends `message`, in as many parts as the radio needs, after the messages
 * typed before it. */
void queue_send(MeshcoreProtocolData *record, const OutgoingMessage &message);

/* Judges the tool's answer to the last part sent (`sent` of `parts` went
 * out before it) and tells the user: the echo once every part went out, an
 * error notice in the conversation otherwise. */
void report_send_result(MeshcoreProtocolData *record, const OutgoingMessage &message,
                        const char *output, size_t sent, size_t parts);
/* Tells the user that a message was not sent, or not in full (`sent` of
 * `parts` went out), for `reason`: the user refused, the account closed.
 * `in_flight`: a part was with the tool, so it may have been sent. */
void report_send_stopped(MeshcoreProtocolData *record, const OutgoingMessage &message,
                         const char *reason, size_t sent, size_t parts, bool in_flight);
/* `text` without IRC formatting codes (bold, colour and its numbers,
 * italics, underline, reverse, reset, ...), as bitlbee passes them on. */
std::string without_irc_controls(const std::string &text);

/* The conversation a message was typed into; NULL once it was closed. */
PurpleConversation *conversation_of_send(MeshcoreProtocolData *record,
                                         const OutgoingMessage &message);

} // namespace messaging
} // namespace meshcore

/* What the user typed, from the HTML form libpurple passes: every entity
 * decoded once and line breaks as newlines.  NULL for NULL; g_free the rest. */
char *decode_html_entities(const char *text);

/* Radio text made safe to hand to libpurple, which renders it as HTML:
 * markup shown as text, newlines as line breaks.  g_free the result. */
char *meshcore_text_to_display(const char *text);

/* Puts `user` into the member list of the conversation with chat id
 * `channel`, unless the name is empty or there already. */
void add_user_to_channel(MeshcoreProtocolData *record, int channel, const char *user);

#endif
