/*
 * Checks how contacts and channels are found, replaced and removed in a radio state held in
 * memory. The contact tests share one fixture of three contacts, whose keys and names are chosen
 * to collide, so that the order in which key prefixes and names are tried shows in the result. The
 * channel test starts from a new radio instead.
 */
#include "radio_state.h"

#include <gtest/gtest.h>

namespace {

// The keys of Bob and Carol agree in their first ten hex digits and part at the eleventh, so a
// twelve-digit prefix tells them apart and a shorter one may not.
const std::string kBobKey = "aabbccddeeff00112233445566778899aabbccddeeff00112233445566778899";
const std::string kCarolKey = "aabbccddee11ffffffffffffffffffffffffffffffffffffffffffffffffffff";
const std::string kHexNameKey = "0123456789ab0000000000000000000000000000000000000000000000000000";

// Bob goes in before Carol. The rows with the short prefix "aabb", which fits both keys, expect
// Bob, so keep this order.
sim::RadioState radio_with_contacts() {
    sim::RadioState state = sim::new_radio({});
    sim::put_contact(state, sim::Contact{kBobKey, "Bob", 1, 0, -1});
    sim::put_contact(state, sim::Contact{kCarolKey, "Carol \xc3\x89t\xc3\xa9", 1, 0, -1});
    // A contact whose name looks like another contact's key prefix.
    sim::put_contact(state, sim::Contact{kHexNameKey, "aabbccddee11", 2, 0, -1});
    return state;
}

struct LookupCase {
    const char* name;
    std::string dest;
    std::string expected_key;  // "" for no match
};

void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }

class ContactLookup : public testing::TestWithParam<LookupCase> {};

TEST_P(ContactLookup, FindsByNameAnyCaseOrByKeyPrefix) {
    sim::RadioState state = radio_with_contacts();
    const sim::Contact* found = sim::find_contact(state, GetParam().dest);
    // A miss is folded into an empty string, so one comparison covers both outcomes.
    EXPECT_EQ(found ? found->public_key : "", GetParam().expected_key);
}

// Only the first twelve digits of a long prefix count: "aabbccddeeff99" finds Bob although the
// seventh byte of his key is 00. "aabbccddee11" is both the start of Carol's key and the third
// contact's whole name, and the key wins. "ed" is valid hex but starts no key and is no name, so
// it finds nothing.
INSTANTIATE_TEST_SUITE_P(
    Forms, ContactLookup,
    testing::Values(
        LookupCase{"exact_name", "Bob", kBobKey},
        LookupCase{"name_other_case", "bOB", kBobKey},
        LookupCase{"non_ascii_name_other_case", "carol \xc3\xa9t\xc3\xa9", kCarolKey},
        LookupCase{"name_prefix_is_not_a_name", "Bo", ""},
        LookupCase{"twelve_digit_prefix", "aabbccddeeff", kBobKey},
        LookupCase{"longer_prefix", "aabbccddee11ffff", kCarolKey},
        LookupCase{"full_key", kBobKey, kBobKey},
        LookupCase{"upper_case_prefix", "AABBCCDDEEFF", kBobKey},
        /* Hex shorter than 12 digits is tried as a key prefix first. */
        LookupCase{"eleven_hex_digits_are_a_key_first", "aabbccddeef", kBobKey},
        LookupCase{"short_hex_is_a_key_first", "aabb", kBobKey},
        LookupCase{"short_hex_of_no_key_nor_name", "ed", ""},
        LookupCase{"longer_prefix_uses_six_bytes", "aabbccddeeff99", kBobKey},
        LookupCase{"prefix_of_nobody", "ffffffffffff", ""},
        LookupCase{"not_hex", "aabbccddeefg", ""},
        LookupCase{"prefix_wins_over_a_name_like_it", "aabbccddee11", kCarolKey},
        LookupCase{"twelve_hex_digits_are_always_a_key", "0123456789ab", kHexNameKey},
        LookupCase{"empty", "", ""}),
    [](const testing::TestParamInfo<LookupCase>& info) { return info.param.name; });

// The key comes in upper case but must match Bob's and end up stored in lower case. The count
// stays at three, and the old name no longer finds anyone.
TEST(Contacts, PutReplacesTheContactWithTheSameKey) {
    sim::RadioState state = radio_with_contacts();
    sim::put_contact(state, sim::Contact{"AABBCCDDEEFF00112233445566778899AABBCCDDEEFF00112233445566778899", "Robert",
                                         1, 0, -1});
    EXPECT_EQ(state.contacts.size(), 3u);
    EXPECT_EQ(sim::find_contact(state, "bob"), nullptr);
    ASSERT_NE(sim::find_contact(state, "robert"), nullptr);
    EXPECT_EQ(sim::find_contact(state, "robert")->public_key, kBobKey);
    EXPECT_TRUE(sim::remove_contact(state, kBobKey));
    EXPECT_FALSE(sim::remove_contact(state, kBobKey));
    // Carol shares ten of these twelve digits and is still stored, so this also shows that a near
    // match is not accepted.
    EXPECT_EQ(sim::find_contact(state, "aabbccddeeff"), nullptr);
}

// A new radio already has Public in slot 0, while slot 8 is refused. Channel names are matched
// with their case, unlike contact names.
TEST(Channels, FoundByNumberOrExactNameOnlyWhenTheSlotIsUsed) {
    sim::RadioState state = sim::new_radio({});
    ASSERT_TRUE(sim::set_channel(state, 3, "#test"));
    EXPECT_FALSE(sim::set_channel(state, 8, "past the end"));
    // Slot 0 is a real match, so a miss must be told apart from the number 0; the checks for
    // absent channels below rely on that.
    EXPECT_EQ(sim::find_channel(state, "0"), 0);
    EXPECT_EQ(sim::find_channel(state, "3"), 3);
    EXPECT_EQ(sim::find_channel(state, "03"), 3);
    EXPECT_EQ(sim::find_channel(state, "#test"), 3);
    EXPECT_EQ(sim::find_channel(state, "Public"), 0);
    EXPECT_FALSE(sim::find_channel(state, "#TEST"));
    EXPECT_FALSE(sim::find_channel(state, "1"));
    EXPECT_FALSE(sim::find_channel(state, "8"));
    // A number too large for an integer type must be a miss, not wrap round to some slot.
    EXPECT_FALSE(sim::find_channel(state, "99999999999999999999"));
    EXPECT_FALSE(sim::find_channel(state, "-1"));
    EXPECT_FALSE(sim::find_channel(state, ""));
}

}  // namespace
