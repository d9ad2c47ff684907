/* Every notice the plugin writes into a conversation reaches a host that
 * shows only what comes through the IM's or the chat's own write: bitlbee
 * passes nothing else to IRC.  An IM's notice comes under the contact's
 * conversation name, which IRC needs to put it into that query. */
#include "messaging_fixture.h"

#include <cmds.h>

#include <string>
#include <vector>

namespace {

// Twelve hex digits that do double duty: the front of the contact's full key, and the name of that
// contact's IM in the cases below.
const char *const kAlice = "a11ce0a11ce0";
const char *const kBob = "b0b0b0b0b0b0";

// Pads with '7' to 64 characters, so a 12-digit prefix gets 52 of them. The subtraction is
// unsigned: a prefix longer than 64 would wrap to a huge count.
std::string key_of(const std::string &prefix) {
    return prefix + std::string(64 - prefix.size(), '7');
}

// The helpers are public because the lambdas in kCases are not members and could not reach
// protected ones.
class Notices : public MessagingTest {
protected:
    void prepare_radio() override {
        radio().control({"contact", "Alice", key_of(kAlice)});
        // The NotConfirmed case rests on Bob's --no-ack; Alice, added without it, serves the
        // Delivered case.
        radio().control({"contact", "Bob", key_of(kBob), "--no-ack"});
        radio().control({"channel", "2", "Ops"});
        radio().control({"ack-wait", "100"});
    }

public:
    void radio_control(const std::vector<std::string> &args) { radio().control(args); }

    PurpleConversation *im_with(const std::string &name) {
        // For an IM that is already open libpurple returns the existing conversation, so calling
        // this again for the same name is harmless.
        return purple_conversation_new(PURPLE_CONV_TYPE_IM, account_, name.c_str());
    }

    void type_into_im(const std::string &name, const char *text) {
        purple_conv_im_send(PURPLE_CONV_IM(im_with(name)), text);
    }

    PurpleConversation *channel(const char *name, int slot) {
        PurpleConversation *conv = open_channel(name, slot);
        // EXPECT rather than ASSERT, since ASSERT can only return from a void function. After a
        // failure the null pointer still goes back to the caller.
        EXPECT_NE(conv, nullptr);
        return conv;
    }

    void type_into_chat(PurpleConversation *conv, const char *text) {
        purple_conv_chat_send(PURPLE_CONV_CHAT(conv), text);
    }

    void command(PurpleConversation *conv, const char *typed) {
        char *error = nullptr;
        // libpurple wants the command without its leading slash. The same string serves as plain
        // text and as markup, so it should hold no characters special to HTML.
        EXPECT_EQ(purple_cmd_do_command(conv, typed, typed, &error), PURPLE_CMD_STATUS_OK)
            << (error ? error : "");
        g_free(error);
    }

    /* The radio drops channel 2 and the next discovery pass sees it. */
    void empty_ops_slot() {
        // Opened while the radio still has the channel, so that a conversation exists for the
        // notice to land in.
        channel("Ops", 2);
        radio().control({"remove-channel", "2"});
        ASSERT_TRUE(meshcore_discover_network(record_));
        // Discovery only starts in the call above; its runs finish in the main loop. A failed
        // ASSERT leaves this helper alone, and the calling case carries on.
        ASSERT_TRUE(testhost::run_until([&] { return testhost::runs_done(record_); }));
    }
};

struct NoticeCase {
    const char *label;
    // A plain function pointer, so a case's lambda cannot capture anything; whatever it needs
    // comes through the fixture argument.
    void (*provoke)(Notices &);
    const char *conversation; /* where the notice belongs */
    const char *fragment;     /* what tells the notice from other writes */
};

// Found by googletest through argument-dependent lookup; without it a failing case would be
// printed as raw bytes.
void PrintTo(const NoticeCase &c, std::ostream *out) { *out << c.label; }

// Fragments are matched as substrings. "Message not sent (" and "Message not sent: " differ only
// in the last characters, which keeps a refused send apart from typing into a gone channel.
const NoticeCase kCases[] = {
    {"UnknownRecipient", [](Notices &t) { t.type_into_im("nobody", "hello"); }, "nobody",
     "Message not sent ("},
    {"SentInThePersonsConversation",
     [](Notices &t) {
         t.im_with(kAlice);
         t.type_into_im("Alice", "hello");
     },
     "Alice", "Sent in the conversation with"},
    {"DirectSendRefused",
     [](Notices &t) {
         // The fault has to be set before the text is typed, or the send would go through.
         t.radio_control({"fault", "error-line", "--command", "msg"});
         t.type_into_im(kAlice, "hello");
     },
     kAlice, "Message not sent ("},
    {"Delivered", [](Notices &t) { t.type_into_im(kAlice, "hello"); }, kAlice,
     "delivered"},
    {"NotConfirmed", [](Notices &t) { t.type_into_im(kBob, "hello"); }, kBob,
     "not confirmed"},
    {"ChannelSendRefused",
     [](Notices &t) {
         PurpleConversation *conv = t.channel("Public", 0);
         t.radio_control({"fault", "json-error", "--command", "public"});
         t.type_into_chat(conv, "hello");
     },
     "Public", "Message not sent ("},
    {"ChannelGoneFromTheRadio", [](Notices &t) { t.empty_ops_slot(); }, "Ops",
     "no longer on the radio"},
    {"TypedIntoAGoneChannel",
     [](Notices &t) {
         t.empty_ops_slot();
         t.type_into_chat(t.channel("Ops", 2), "hello");
     },
     "Ops", "Message not sent: "},
    {"WhoisInAChannel", [](Notices &t) { t.command(t.channel("Public", 0), "whois Alice"); },
     "Public", kAlice},
    {"WhoisInAnIm", [](Notices &t) { t.command(t.im_with(kBob), "whois Alice"); }, kBob,
     kAlice},
    {"ContactsInAChannel", [](Notices &t) { t.command(t.channel("Public", 0), "contacts"); },
     "Public", "known"},
    {"AdvertInAChannel", [](Notices &t) { t.command(t.channel("Public", 0), "advert"); },
     "Public", "Advert sent"},
    {"AdvertInAnIm", [](Notices &t) { t.command(t.im_with(kAlice), "advert"); }, kAlice,
     "Advert sent"},
};

class NoticeReach : public Notices, public testing::WithParamInterface<NoticeCase> {};

TEST_P(NoticeReach, ComesThroughTheConversationsOwnWrite) {
    const NoticeCase &c = GetParam();
    // Searches the captured writes afresh on each call, so it can serve as the wait condition and
    // again afterwards. Writes flagged SEND are skipped: the user's own echoed text is no notice.
    auto notices = [&] {
        std::vector<testhost::ConvWrite> found;
        for (const testhost::ConvWrite &w : writes_to(c.conversation))
            if (w.message.find(c.fragment) != std::string::npos &&
                !(w.flags & PURPLE_MESSAGE_SEND))
                found.push_back(w);
        return found;
    };
    c.provoke(*this);
    ASSERT_TRUE(testhost::run_until([&] { return !notices().empty(); }))
        << "no notice in " << c.conversation;
    // The first match ends the wait above; going idle lets later copies arrive, so the loop checks
    // those too.
    wait_idle();
    for (const testhost::ConvWrite &w : notices()) {
        EXPECT_TRUE(w.own_op) << "only a generic write: lost on IRC: " << w.message;
        if (w.type == PURPLE_CONV_TYPE_IM)
            EXPECT_EQ(w.own_op_who, c.conversation) << "IRC would not know whose query it is";
        else
            EXPECT_FALSE(w.own_op_who.empty()) << "a chat line from nobody";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, NoticeReach, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<NoticeCase> &info) {
                             // Becomes part of the test's name, so labels must be unique and hold
                             // only letters, digits and underscores.
                             return std::string(info.param.label);
                         });

} // namespace
