/* The radio's channel list into the buddy list and conversations: one table
 * of channel-list documents, each handed to the plugin on a connected
 * account whose buddy list holds no channel yet. */
#include "channel_fixture.h"

#include <string>

namespace {

using namespace channeltest;

constexpr const char *G = MESHCORE_CHANNELS_GROUP;

struct Document {
    const char *label;
    std::string text;
    bool group; /* "Meshcore Channels" exists afterwards */
    std::vector<ChatEntry> entries;
    std::vector<ChatConv> chats;
    /* How loudly the plugin logs what it made of the list: a list refused
     * as a whole is an error; an element refused, or no list where one was
     * due, a warning; empty slots are no fault of anyone's. */
    PurpleDebugLevel logged;
};

/* As the tool prints it: one member per line. */
const char *kTwoChannels = R"([
    {
        "channel_idx": 0,
        "channel_name": "Public",
        "channel_secret": "8b3387e9c5cdea6ac9e5edbaa115cd72",
        "channel_hash": "11"
    },
    {
        "channel_idx": 4,
        "channel_name": "General",
        "channel_secret": "0123456789abcdef0123456789abcdef",
        "channel_hash": "a3"
    }
])";

const std::vector<ChatEntry> kTwoEntries = {{G, "General", "General", "4"},
                                            {G, "Public", "Public", "0"}};
const std::vector<ChatConv> kTwoChats = {{"General", 4}, {"Public", 0}};

constexpr PurpleDebugLevel kQuiet = PURPLE_DEBUG_INFO;
constexpr PurpleDebugLevel kSomethingMissing = PURPLE_DEBUG_WARNING;
constexpr PurpleDebugLevel kListRefused = PURPLE_DEBUG_ERROR;

const Document kDocuments[] = {
    {"root_array", kTwoChannels, true, kTwoEntries, kTwoChats, kQuiet},
    {"channels_member", std::string("{\"radio\": \"x\", \"channels\": ") + kTwoChannels + "}",
     true, kTwoEntries, kTwoChats, kQuiet},
    {"channels_not_an_array", R"({"channels": {"channel_idx": 1}})", false, {}, {}, kListRefused},
    {"object_without_channels", R"({"list": []})", false, {}, {}, kListRefused},
    {"root_number", "42", false, {}, {}, kListRefused},
    {"root_string", "\"Public\"", false, {}, {}, kListRefused},
    {"root_null", "null", false, {}, {}, kListRefused},
    {"blank", "  \n", false, {}, {}, kListRefused},
    {"not_json", "garbage from the radio", false, {}, {}, kListRefused},
    {"invalid_utf8", "[{\"channel_idx\": 1, \"channel_name\": \"\xff\xfe\"}]", false, {}, {},
     kListRefused},
    {"empty", "", false, {}, {}, kSomethingMissing},
    /* What the tool prints for a radio that does not answer: no list. */
    {"empty_array", "[]", false, {}, {}, kSomethingMissing},
    {"first_without_idx_or_name", R"([{"channel_secret": "00"}])", true,
     {{G, "Public", "Public", "0"}}, {{"Public", 0}}, kQuiet},
    {"zero_with_empty_name", R"([{"channel_idx": 0, "channel_name": ""}])", true,
     {{G, "Public", "Public", "0"}}, {{"Public", 0}}, kQuiet},
    {"zero_keeps_its_name", R"([{"channel_idx": 0, "channel_name": "Home"}])", true,
     {{G, "Home", "Home", "0"}}, {{"Home", 0}}, kQuiet},
    {"positions_count_skipped_elements", R"([7, {"channel_name": "Second"}])", true,
     {{G, "Second", "Second", "1"}}, {{"Second", 1}}, kQuiet},
    {"non_objects_skipped",
     R"([null, true, "x", [], {"channel_idx": 6, "channel_name": "Sixth"}])", true,
     {{G, "Sixth", "Sixth", "6"}}, {{"Sixth", 6}}, kQuiet},
    {"unnamed_skipped",
     R"([{"channel_idx": 3}, {"channel_idx": 2, "channel_name": ""}, {"channel_name": ""}])",
     false, {}, {}, kSomethingMissing},
    /* Older tools list every slot, the empty ones with an empty name. */
    {"old_style_empty_slots",
     R"([{"channel_idx": 0, "channel_name": "Public"}, {"channel_idx": 1, "channel_name": ""},
         {"channel_idx": 2, "channel_name": "Ops"}, {"channel_idx": 3, "channel_name": ""}])",
     true, {{G, "Ops", "Ops", "2"}, {G, "Public", "Public", "0"}}, {{"Ops", 2}, {"Public", 0}},
     kQuiet},
    {"duplicate_names",
     R"([{"channel_idx": 1, "channel_name": "Dup"}, {"channel_idx": 2, "channel_name": "Dup"}])",
     true, {{G, "Dup", "Dup", "1"}, {G, "Dup (slot 2)", "Dup", "2"}},
     {{"Dup", 1}, {"Dup (slot 2)", 2}}, kQuiet},
    {"duplicate_numbers",
     R"([{"channel_idx": 3, "channel_name": "A"}, {"channel_idx": 3, "channel_name": "B"}])",
     true, {{G, "A", "A", "3"}}, {{"A", 3}}, kSomethingMissing},
    /* A slot number is one byte: no wrap-around onto another slot. */
    {"wide_numbers",
     R"([{"channel_idx": 4294967301, "channel_name": "Wide"},
         {"channel_idx": -1, "channel_name": "Minus"},
         {"channel_idx": 9223372036854775807, "channel_name": "Max"}])",
     false, {}, {}, kSomethingMissing},
    /* A channel_idx that is no integer names no slot: such a channel must not
     * end up on the public channel. */
    {"idx_not_an_integer",
     R"([{"channel_idx": "4", "channel_name": "Str"}, {"channel_idx": 2.5, "channel_name": "Real"},
         {"channel_idx": null, "channel_name": "Null"}, {"channel_idx": {}, "channel_name": "Obj"},
         {"channel_idx": true, "channel_name": "Bool"}])",
     false, {}, {}, kSomethingMissing},
    {"name_not_a_string",
     R"([{"channel_idx": 0, "channel_name": 5}, {"channel_idx": 1, "channel_name": ["x"]},
         {"channel_idx": 2, "channel_name": null}])",
     true, {{G, "Public", "Public", "0"}}, {{"Public", 0}}, kQuiet},
    {"deep_nesting", std::string(300000, '['), false, {}, {}, kListRefused},
};

/* The most severe meshcore debug line since the captures were reset. */
PurpleDebugLevel loudest_line() {
    PurpleDebugLevel loudest = PURPLE_DEBUG_ALL;
    for (const testhost::DebugLine &line : testhost::captured().debug)
        if (line.category == MESHCORE_DEBUG_CATEGORY && line.level > loudest)
            loudest = line.level;
    return loudest;
}

void PrintTo(const Document &doc, std::ostream *out) { *out << doc.label; }

class ChannelReader : public ChannelTest {};

class ChannelDocuments : public ChannelTest, public testing::WithParamInterface<Document> {};

TEST_P(ChannelDocuments, GiveTheirBuddyListAndConversations) {
    const Document &doc = GetParam();
    PurpleAccount *a = online_without_channels();
    testhost::reset_captured();
    meshcore::channels::apply_channel_list(testhost::record_of(a), doc.text.c_str());
    /* A slice of the loop at a time, when opening them takes long. */
    ASSERT_TRUE(testhost::run_until(
        [&] { return testhost::channels_opened(testhost::record_of(a)); }));

    EXPECT_EQ(group_exists(G), doc.group);
    EXPECT_EQ(chat_entries(a), doc.entries);
    EXPECT_EQ(joined_chats(a), doc.chats);
    for (const ChatConv &c : doc.chats) {
        int channel = 12345;
        EXPECT_TRUE(mapped_channel(a, c.chat_id, &channel)) << c;
        EXPECT_EQ(channel, c.chat_id) << c;
    }
    if (doc.logged == kQuiet) {
        EXPECT_LE(loudest_line(), kQuiet);
    } else {
        EXPECT_EQ(loudest_line(), doc.logged) << "a refusal must be logged as what it is";
    }
    EXPECT_EQ(radio().commands().size(), kSignOnCommands)
        << "handling a reply runs no tool (login reads the radio in one command)";
}

INSTANTIATE_TEST_SUITE_P(Table, ChannelDocuments, testing::ValuesIn(kDocuments),
                         [](const testing::TestParamInfo<Document> &info) {
                             return std::string(info.param.label);
                         });

/* A fuzzer feeds the reader whatever it likes; these must neither crash nor
 * make GLib complain. */
TEST_F(ChannelReader, SurvivesHostileText) {
    PurpleAccount *a = online_without_channels();
    meshcore::Connection *record = testhost::record_of(a);
    meshcore::channels::apply_channel_list(record, nullptr);
    meshcore::channels::apply_channel_list(nullptr, "[]");
    const char *texts[] = {
        "[{\"channel_idx\": 1, \"channel_name\": \"a\\u0000b\"}]",
        "[{\"channel_idx\": 1e400, \"channel_name\": \"Big\"}]",
        "[{\"channel_idx\": 99999999999999999999, \"channel_name\": \"Huge\"}]",
        "{\"channels\": [], \"channels\": 5}",
        "[{\"channel_idx\": 8, \"channel_name\": \"<b>&amp;</b>\"}]",
        "['single', /* comment */ {'channel_idx': 9, 'channel_name': 'Quoted'}]",
        "[\"]\", [\"]\", [\"]\", [{}]]]]",
    };
    for (const char *text : texts) {
        SCOPED_TRACE(text);
        meshcore::channels::apply_channel_list(record, text);
    }
    std::string alternating;
    for (int i = 0; i < 150000; ++i)
        alternating += "[\"]\",";
    meshcore::channels::apply_channel_list(record, alternating.c_str());
    ASSERT_TRUE(testhost::run_until([&] { return testhost::channels_opened(record); }));
    EXPECT_EQ(loudest_line(), kListRefused) << "the nesting beyond the bound was not refused";
    EXPECT_TRUE(purple_find_chat(purple_account_get_connection(a), 8));
    EXPECT_TRUE(purple_find_chat(purple_account_get_connection(a), 9));
}

} // namespace
