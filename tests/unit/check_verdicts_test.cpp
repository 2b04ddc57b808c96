// fwinst-check: options, the secure-boot verdict per family, the time estimate, the report.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fwinst_check/options.h"
#include "fwinst_check/report.h"
#include "fwinst_check/secure_boot.h"
#include "fwinst_check/timing.h"

namespace {

// Suffixes are powers of 1024 and upper case only; a bare number counts bytes. Zero, a sign, a
// suffix without digits and a value past 64 bits are refused: 99999999999T would be about 1.1e23,
// above the 1.8e19 that fits.
TEST(CheckOptions, Sizes)
{
    struct row {
        const char *text;
        bool ok;
        std::uint64_t bytes;
    };
    for (const row &r : {row{"8G", true, 8ull << 30}, row{"4M", true, 4u << 20},
                         row{"512", true, 512}, row{"2K", true, 2048}, row{"1T", true, 1ull << 40},
                         row{"0", false, 0}, row{"G", false, 0}, row{"8g", false, 0},
                         row{"-1", false, 0}, row{"99999999999T", false, 0}}) {
        std::uint64_t bytes = 0;
        EXPECT_EQ(parse_size(r.text, bytes), r.ok) << r.text;
        // The value is compared only after a successful parse, so what a refused text leaves in it
        // is not pinned down.
        if (r.ok) {
            EXPECT_EQ(bytes, r.bytes) << r.text;
        }
    }
}

TEST(CheckOptions, OtpValueAndFamilies)
{
    otp_sg_id otp{};
    // The prefix is optional in form, the digits may mix cases, and the bytes keep the order they
    // are written in.
    ASSERT_TRUE(parse_otp_sg_id("0xC3d4e5F6", otp));
    EXPECT_EQ(otp, (otp_sg_id{0xc3, 0xd4, 0xe5, 0xf6}));
    // Exactly eight hex digits are needed: six, ten and a stray 'g' all fail.
    EXPECT_FALSE(parse_otp_sg_id("c3d4e5", otp));
    EXPECT_FALSE(parse_otp_sg_id("c3d4e5f6a7", otp));
    EXPECT_FALSE(parse_otp_sg_id("c3d4e5fg", otp));

    unsigned id = 0;
    ASSERT_TRUE(parse_family("Cedar", id));
    EXPECT_EQ(id, 3u);
    ASSERT_TRUE(parse_family("Cedarwood", id));  // as a family line's prefix match
    EXPECT_EQ(id, 3u);
    EXPECT_FALSE(parse_family("cedar", id));
    EXPECT_FALSE(parse_family("Oak", id));
    // A longer word that starts with a family name is accepted, but a second word after it is not.
    EXPECT_FALSE(parse_family("Cedar Rowan", id));
}

TEST(CheckOptions, CommandLine)
{
    check_options o;
    // Options stand between the two positional arguments on purpose: the image is the first
    // positional and the tool archive the second, wherever the options fall. The count passed to
    // parse_options must match the array.
    const char *argv[] = {"fwinst-check", "a.img", "--family", "Aspen", "t.tar", "--json",
                          "--emmc-size", "8G", "--emmc-write-mbps", "12.5"};
    ASSERT_EQ(parse_options(10, argv, o), "");
    EXPECT_EQ(o.image, "a.img");
    EXPECT_EQ(o.tools, "t.tar");
    EXPECT_EQ(o.families, std::vector<unsigned>{8});
    EXPECT_TRUE(o.json);
    EXPECT_EQ(*o.emmc_size, 8ull << 30);
    EXPECT_DOUBLE_EQ(o.write_mbps, 12.5);

    const char *one[] = {"fwinst-check", "a.img"};
    check_options p;
    // The image alone is not enough; the next case has both files but an option that lacks its
    // value.
    EXPECT_NE(parse_options(2, one, p), "");
    const char *dangling[] = {"fwinst-check", "a.img", "t.tar", "--otp-sg-id"};
    EXPECT_NE(parse_options(4, dangling, p), "");
}

// The factor 7 is odd, so the pattern takes every byte value once before it repeats after 256
// bytes. Offsets 624 and 752 are 128 apart and so differ: code[752] is 5267 mod 256 = 0x93,
// code[624] is 4371 mod 256 = 0x13. Without that, a comparison at the wrong offset could pass.
std::vector<std::uint8_t> boot_code(std::size_t size)
{
    std::vector<std::uint8_t> code(size);
    for (std::size_t i = 0; i < size; ++i)
        code[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return code;
}

TEST(CheckSecureBoot, VerdictPerFamily)
{
    const auto code = boot_code(4096);
    const otp_sg_id at752{code[752], code[753], code[754], code[755]};
    const otp_sg_id at624{code[624], code[625], code[626], code[627]};
    // The same four bytes as at752 in the opposite order, to show that they are compared as
    // stored.
    const otp_sg_id reversed{code[755], code[754], code[753], code[752]};
    struct row {
        const char *name;
        unsigned family;
        std::size_t size;
        std::optional<otp_sg_id> otp;
        verdict expected;
    };
    // The 700-byte rows end before offset 752. The missing bytes count as zeros, so an all-zero
    // OTP value matches and at752 does not. With no OTP value there is nothing to compare: the
    // verdict is a pass if the code reaches the offset and a warning if it doesn't.
    const row rows[] = {
        {"Cedar, equal", 3, 4096, at752, verdict::pass},
        {"Larch, equal", 7, 4096, at752, verdict::pass},
        {"Aspen compares 624", 8, 4096, at752, verdict::fail},
        {"Aspen, equal", 8, 4096, at624, verdict::pass},
        {"no byte-order conversion", 5, 4096, reversed, verdict::fail},
        {"Rowan compares nothing", 9, 4096, reversed, verdict::pass},
        {"Birch runs as Rowan", 2, 4096, reversed, verdict::pass},
        {"700 bytes read as zeros, OTP zero", 3, 700, otp_sg_id{}, verdict::pass},
        {"700 bytes read as zeros, OTP set", 3, 700, at752, verdict::fail},
        {"no OTP value: the value to compare", 6, 4096, std::nullopt, verdict::pass},
        {"no OTP value, code ends early", 6, 700, std::nullopt, verdict::warn},
    };
    for (const row &r : rows) {
        // The size passed and the bytes passed are cut alike, so the two always agree.
        const auto head = std::span(code).first(r.size);
        EXPECT_EQ(secure_boot_for(r.family, true, r.size, head, r.otp).result, r.expected) << r.name;
    }
    // With the flag false and no code, the verdict is a pass even though an OTP value is given.
    const auto outcome = secure_boot_for(3, false, 0, {}, at752);
    EXPECT_EQ(outcome.result, verdict::pass);
    EXPECT_NE(outcome.text.find("bypasses"), std::string::npos);
    // Without an OTP value the text must show the bytes that the device's value has to equal.
    EXPECT_NE(secure_boot_for(3, true, 4096, code, std::nullopt).text.find(hex_bytes(at752)),
              std::string::npos);
}

TEST(CheckTime, FromTheMappedBytesBootCodeAndFlushes)
{
    install_time_inputs in;
    // Rates count 10^6 bytes per second, so 400,000,000 bytes at 40 take 10 seconds, and 5 once
    // the rate is doubled below.
    in.mapped_bytes = 400'000'000;
    in.write_mbps = 40;
    in.boot_code = true;
    in.boot_code_bytes = 1;  // a whole block, twice
    in.factory = true;
    in.factory_copy_bytes = 1'000'000;
    const install_time t = estimate_install_time(in);
    EXPECT_DOUBLE_EQ(t.image, 10.0);
    // One byte of boot code is rounded up to 4096 and counted twice: 8192 / 40e6, about 0.0002
    // seconds.
    EXPECT_DOUBLE_EQ(t.boot_code, 2.0 * 4096 / 40e6);
    EXPECT_DOUBLE_EQ(t.factory, 4 * 1'000'000 / 40e6);
    // The fixed part is taken from the result itself, so its value can change without breaking
    // this test; only the sum is checked.
    EXPECT_DOUBLE_EQ(t.total, t.image + t.boot_code + t.factory + t.fixed);
    in.write_mbps = 80;
    EXPECT_DOUBLE_EQ(estimate_install_time(in).image, 5.0);
}

TEST(CheckReport, ExitStatusAndFamilies)
{
    check_report report;
    check_add(report, verdict::pass, "tool archive", "fine");
    check_add(report, verdict::warn, "partition table", "CRC");
    // A warning alone changes the exit status only when the second argument is true; a failure,
    // even for one family, does so either way.
    EXPECT_EQ(check_exit_status(report, false), 0);
    EXPECT_EQ(check_exit_status(report, true), 1);
    check_add_family(report, "Aspen", verdict::fail, "secure boot", "differs");
    EXPECT_EQ(check_exit_status(report, false), 1);
    // The general entries hold no failure, so only Aspen's own one moves a family to the refuse
    // list.
    const family_outcome outcome = family_outcomes(report, {"Cedar", "Aspen"});
    EXPECT_EQ(outcome.install, std::vector<std::string>{"Cedar"});
    EXPECT_EQ(outcome.refuse, std::vector<std::string>{"Aspen"});
    const std::string text = report_text(report, {"Cedar", "Aspen"}, false);
    EXPECT_NE(text.find("warn  partition table: CRC\n"), std::string::npos);
    EXPECT_NE(text.find("fail  secure boot (Aspen): differs\n"), std::string::npos);
    EXPECT_NE(text.find("result: FAIL"), std::string::npos);
}

TEST(CheckReport, JsonStrings)
{
    EXPECT_EQ(json_string("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u0001\"");
    EXPECT_EQ(json_string("\xc3\xa9"), "\"\xc3\xa9\"");
}

// In JSON each byte that is not part of valid UTF-8 becomes one U+FFFD, so a three-byte surrogate
// gives three. The shown form writes such bytes as \x escapes, and control characters too. It also
// escapes the backslash, so a name that contains the text \xff can't be mistaken for the byte.
TEST(CheckReport, NamesOfAnyBytesComeOutAsUtf8)
{
    struct row {
        const char *bytes;
        const char *json;   // json_string of the bytes
        const char *shown;  // shown_name of the bytes
    };
    // The literal "a\xff""b" is split because a hex escape would otherwise take the b as another
    // digit.
    const row rows[] = {
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"",
         "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"a\xff""b", "\"a\\ufffdb\"", "a\\xffb"},
        {"\xc3", "\"\\ufffd\"", "\\xc3"},                         // cut sequence at the end
        {"\xc3(", "\"\\ufffd(\"", "\\xc3("},                      // no continuation byte
        {"\xc0\xaf", "\"\\ufffd\\ufffd\"", "\\xc0\\xaf"},           // overlong "/"
        {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\"", "\\xed\\xa0\\x80"},  // a surrogate
        {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\"", "\\xf4\\x90\\x80\\x80"},  // past U+10FFFF
        {"\x1b[31m\xc2\x9b", "\"\\u001b[31m\xc2\x9b\"", "\\x1b[31m\\xc2\\x9b"},  // C0 and C1 controls
        {"a\\b", "\"a\\\\b\"", "a\\x5cb"},
    };
    for (const row &r : rows) {
        EXPECT_EQ(json_string(r.bytes), r.json) << r.bytes;
        EXPECT_EQ(shown_name(r.bytes), r.shown) << r.bytes;
    }
}

}  // namespace
