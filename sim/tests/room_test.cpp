// Room servers as the real tool and firmware show them: a log-in on the
// right password lets the radio in and the room sends what it has not had,
// once, and nothing this radio wrote; a wrong one prints the tool's
// time-out line; a logged-in radio's message is a post of its own.
#include "commands.h"
#include "radio_state.h"

#include <gtest/gtest.h>

namespace {

const std::string kOwnKey = "0e0e0e0e" + std::string(56, '1');
const std::string kRoomKey = "c10b0000" + std::string(56, 'd');
const std::string kAliceKey = "a1ce0000" + std::string(56, '2');

sim::RadioState radio_with_room() {
    sim::RadioOptions options;
    options.public_key = kOwnKey;
    sim::RadioState state = sim::new_radio(options);
    sim::put_contact(state, sim::Contact{kRoomKey, "Club", 3, 0, -1});
    sim::put_contact(state, sim::Contact{kAliceKey, "alice", 1, 0, -1});
    sim::Contact &room = *sim::find_contact_mutable(state, "Club");
    room.password = "pw";
    sim::add_room_post(state, room, sim::RoomPost{"a1ce0000", "first", 100});
    sim::add_room_post(state, room, sim::RoomPost{"0e0e0e0e", "mine", 101});
    return state;
}

std::string run(sim::RadioState &state, std::vector<std::string> words) {
    sim::Command command{words.front(), std::vector<std::string>(words.begin() + 1, words.end())};
    return sim::run_command(state, command, 1000);
}

TEST(RoomServer, LogInSendsWhatWasNotHadOnce) {
    struct Case {
        std::vector<std::string> words;
        std::string printed;
        std::vector<std::string> queued; /* the posts it sends, in order */
    };
    const Case cases[] = {
        {{"login", "Club", "wrong"}, "Login failed : Error or Timeout waiting response\n", {}},
        {{"login", "alice", "pw"}, "Login failed : Error or Timeout waiting response\n", {}},
        {{"login", "nobody", "pw"}, "{\"error\": \"contact unknown\", \"name\": \"nobody\"}\n", {}},
        {{"login", "Club", "pw"}, "{\n    \"login_success\": true\n}\n", {"first"}},
        /* Again, and blank (the room knows the radio now): nothing new. */
        {{"login", "c10b0000dddd", ""}, "{\n    \"login_success\": true\n}\n", {}},
        {{"logout", "Club"}, "{}\n", {}},
    };
    sim::RadioState state = radio_with_room();
    for (const Case &c : cases) {
        EXPECT_EQ(run(state, c.words), c.printed) << c.words[0] << " " << c.words[1];
        std::vector<std::string> queued;
        while (auto message = sim::pop_message(state)) {
            EXPECT_EQ(message->txt_type, 2);
            EXPECT_EQ(message->pubkey_prefix, kRoomKey.substr(0, 12));
            EXPECT_EQ(message->signature, "a1ce0000");
            queued.push_back(message->text);
        }
        EXPECT_EQ(queued, c.queued) << c.words[0] << " " << c.words[1];
    }
    /* Our own message is a post the room keeps, and sends back to nobody;
     * alice's next one comes at once. */
    run(state, {"msg", "Club", "hello all"});
    EXPECT_EQ(sim::find_contact(state, "Club")->posts.back().author, "0e0e0e0e");
    EXPECT_FALSE(sim::pop_message(state));
    sim::add_room_post(state, *sim::find_contact_mutable(state, "Club"),
                       sim::RoomPost{"a1ce0000", "later", 50});
    auto later = sim::pop_message(state);
    ASSERT_TRUE(later);
    EXPECT_EQ(later->text, "later");
}

}  // namespace
