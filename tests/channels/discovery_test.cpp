/* The radio's channel list into the buddy list and conversations: one table
 * of channel-list documents, each handed to the plugin on a connected
 * account whose buddy list holds no channel yet. */
#include "channel_fixture.h"

#include <string>

namespace {

using namespace channeltest;
using testhost::log_has;

constexpr const char *G = MESHCORE_CHANNELS_GROUP;

struct Document {
    const char *label;
    std::string text;
    bool group; /* "Meshcore Channels" exists afterwards */
    std::vector<ChatEntry> entries;
    std::vector<ChatConv> chats;
    std::vector<std::string> log; /* lines expected, in this order */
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

const char *kNoArray = "Could not find channels array in JSON\n";

const Document kDocuments[] = {
    {"root_array", kTwoChannels, true, kTwoEntries, kTwoChats,
     {"Processing channel 0: 'Public'\n", "Processing channel 4: 'General'\n"}},
    {"channels_member", std::string("{\"radio\": \"x\", \"channels\": ") + kTwoChannels + "}",
     true, kTwoEntries, kTwoChats, {}},
    {"channels_not_an_array", R"({"channels": {"channel_idx": 1}})", false, {}, {}, {kNoArray}},
    {"object_without_channels", R"({"list": []})", false, {}, {}, {kNoArray}},
    {"root_number", "42", false, {}, {}, {kNoArray}},
    {"root_string", "\"Public\"", false, {}, {}, {kNoArray}},
    {"root_null", "null", false, {}, {}, {kNoArray}},
    {"blank", "  \n", false, {}, {}, {kNoArray}},
    {"not_json", "garbage from the radio", false, {}, {}, {"Failed to parse channels JSON: "}},
    {"invalid_utf8", "[{\"channel_idx\": 1, \"channel_name\": \"\xff\xfe\"}]", false, {}, {},
     {"Failed to parse channels JSON: "}},
    {"empty", "", false, {}, {}, {"Empty channels JSON output\n"}},
    /* What the tool prints for a radio that does not answer: no list. */
    {"empty_array", "[]", false, {}, {}, {"The radio listed no channel; keeping the channels known\n"}},
    {"first_without_idx_or_name", R"([{"channel_secret": "00"}])", true,
     {{G, "Public", "Public", "0"}}, {{"Public", 0}},
     {"Processing channel 0: 'Public'\n"}},
    {"zero_with_empty_name", R"([{"channel_idx": 0, "channel_name": ""}])", true,
     {{G, "Public", "Public", "0"}}, {{"Public", 0}}, {}},
    {"zero_keeps_its_name", R"([{"channel_idx": 0, "channel_name": "Home"}])", true,
     {{G, "Home", "Home", "0"}}, {{"Home", 0}}, {}},
    {"positions_count_skipped_elements", R"([7, {"channel_name": "Second"}])", true,
     {{G, "Second", "Second", "1"}}, {{"Second", 1}}, {}},
    {"non_objects_skipped",
     R"([null, true, "x", [], {"channel_idx": 6, "channel_name": "Sixth"}])", true,
     {{G, "Sixth", "Sixth", "6"}}, {{"Sixth", 6}}, {}},
    {"unnamed_skipped",
     R"([{"channel_idx": 3}, {"channel_idx": 2, "channel_name": ""}, {"channel_name": ""}])",
     false, {}, {},
     {"Skipping channel 3 with empty name\n", "Skipping channel 2 with empty name\n",
      "Skipping channel 2 with empty name\n"}},
    /* Older tools list every slot, the empty ones with an empty name. */
    {"old_style_empty_slots",
     R"([{"channel_idx": 0, "channel_name": "Public"}, {"channel_idx": 1, "channel_name": ""},
         {"channel_idx": 2, "channel_name": "Ops"}, {"channel_idx": 3, "channel_name": ""}])",
     true, {{G, "Ops", "Ops", "2"}, {G, "Public", "Public", "0"}}, {{"Ops", 2}, {"Public", 0}},
     {"Skipping channel 1 with empty name\n", "Skipping channel 3 with empty name\n"}},
    {"duplicate_names",
     R"([{"channel_idx": 1, "channel_name": "Dup"}, {"channel_idx": 2, "channel_name": "Dup"}])",
     true, {{G, "Dup", "Dup", "1"}, {G, "Dup", "Dup", "2"}}, {{"Dup", 1}, {"Dup", 2}}, {}},
    {"duplicate_numbers",
     R"([{"channel_idx": 3, "channel_name": "A"}, {"channel_idx": 3, "channel_name": "B"}])",
     true, {{G, "A", "A", "3"}}, {{"A", 3}},
     {"Skipping channel 3: the list names it twice\n"}},
    /* A slot number is one byte: no wrap-around onto another slot. */
    {"wide_numbers",
     R"([{"channel_idx": 4294967301, "channel_name": "Wide"},
         {"channel_idx": -1, "channel_name": "Minus"},
         {"channel_idx": 9223372036854775807, "channel_name": "Max"}])",
     false, {}, {},
     {"Skipping channel 4294967301: no slot number\n", "Skipping channel -1: no slot number\n",
      "Skipping channel 9223372036854775807: no slot number\n"}},
    /* A channel_idx that is no integer names no slot: such a channel must not
     * end up on the public channel. */
    {"idx_not_an_integer",
     R"([{"channel_idx": "4", "channel_name": "Str"}, {"channel_idx": 2.5, "channel_name": "Real"},
         {"channel_idx": null, "channel_name": "Null"}, {"channel_idx": {}, "channel_name": "Obj"},
         {"channel_idx": true, "channel_name": "Bool"}])",
     false, {}, {},
     {"Skipping channel element 0: channel_idx is not an integer\n",
      "Skipping channel element 4: channel_idx is not an integer\n"}},
    {"name_not_a_string",
     R"([{"channel_idx": 0, "channel_name": 5}, {"channel_idx": 1, "channel_name": ["x"]},
         {"channel_idx": 2, "channel_name": null}])",
     true, {{G, "Public", "Public", "0"}}, {{"Public", 0}},
     {"Skipping channel 1 with empty name\n", "Skipping channel 2 with empty name\n"}},
    {"deep_nesting", std::string(300000, '['), false, {}, {},
     {"Failed to parse channels JSON: arrays and objects nested more than 512 deep\n"}},
};

void PrintTo(const Document &doc, std::ostream *out) { *out << doc.label; }

class ChannelReader : public ChannelTest {};

class ChannelDocuments : public ChannelTest, public testing::WithParamInterface<Document> {};

TEST_P(ChannelDocuments, GiveTheirBuddyListAndConversations) {
    const Document &doc = GetParam();
    PurpleAccount *a = online_without_channels();
    testhost::reset_captured();
    meshcore::channels::apply_channel_list(testhost::record_of(a), doc.text.c_str());

    EXPECT_EQ(group_exists(G), doc.group);
    EXPECT_EQ(chat_entries(a), doc.entries);
    EXPECT_EQ(joined_chats(a), doc.chats);
    for (const ChatConv &c : doc.chats) {
        int channel = 12345;
        EXPECT_TRUE(mapped_channel(a, c.chat_id, &channel)) << c;
        EXPECT_EQ(channel, c.chat_id) << c;
    }
    int at = 0;
    for (const std::string &line : doc.log) {
        int found = testhost::log_find(line, at);
        EXPECT_GE(found, 0) << "missing or out of order: " << line;
        if (found >= 0)
            at = found + 1;
    }
    EXPECT_EQ(radio().runs(), 1) << "handling a reply runs no tool (login reads the radio in one run)";
}

INSTANTIATE_TEST_SUITE_P(Table, ChannelDocuments, testing::ValuesIn(kDocuments),
                         [](const testing::TestParamInfo<Document> &info) {
                             return std::string(info.param.label);
                         });

/* A fuzzer feeds the reader whatever it likes; these must neither crash nor
 * make GLib complain. */
TEST_F(ChannelReader, SurvivesHostileText) {
    PurpleAccount *a = online_without_channels();
    MeshcoreProtocolData *record = testhost::record_of(a);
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
    EXPECT_TRUE(log_has("Failed to parse channels JSON: arrays and objects nested more than 512 deep\n"));
    EXPECT_TRUE(purple_find_chat(purple_account_get_connection(a), 8));
    EXPECT_TRUE(purple_find_chat(purple_account_get_connection(a), 9));
}

} // namespace
