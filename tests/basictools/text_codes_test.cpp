/*
 * Table tests for TextCodes. They check two decimal readers, one strict and one lenient, and that
 * both keep an upper bound. They also check hex encoding and decoding, and the lowercase hex check
 * IsLowerHex. Each failed read must leave its output exactly as it was before the call.
 */
#include "TextCodes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

using namespace Vandrel;

TEST(TextCodesTest, Decimal)
{
    constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();
    struct Row {
        const char* text;
        // The limit is applied even below 64 bits: "4294967295" is refused against 0xFFFFFFFE,
        // while "4294967294" is read.
        std::uint64_t max;
        bool ok;
        std::uint64_t value;
        // ParseCanonicalDecimal refuses leading zeros, so "007" and "00" are read only by
        // ParseDecimal, while "0" passes both.
        bool canonical;  // also read by ParseCanonicalDecimal
    } rows[] = {
        {"0", kMax64, true, 0, true},
        {"1234", kMax64, true, 1234, true},
        {"007", kMax64, true, 7, false},
        {"18446744073709551615", kMax64, true, kMax64, true},
        {"18446744073709551616", kMax64, false, 0, false},
        {"4294967294", 0xFFFFFFFEu, true, 0xFFFFFFFEu, true},
        {"4294967295", 0xFFFFFFFEu, false, 0, false},
        {"", kMax64, false, 0, false},
        {"+1", kMax64, false, 0, false},
        {"-1", kMax64, false, 0, false},
        {" 1", kMax64, false, 0, false},
        {"1 ", kMax64, false, 0, false},
        {"1e3", kMax64, false, 0, false},
        {"0x10", kMax64, false, 0, false},
        {"7", 5, false, 0, false},  // a single digit over the limit
        {"00", kMax64, true, 0, false},
    };
    for (const Row& row : rows) {
        // 99 marks an untouched output, so a failing parse must not write a partial value.
        std::uint64_t value = 99;
        EXPECT_EQ(TextCodes::ParseDecimal(row.text, row.max, value), row.ok) << '"' << row.text << '"';
        EXPECT_EQ(value, row.ok ? row.value : 99u) << '"' << row.text << '"';
        value = 99;
        EXPECT_EQ(TextCodes::ParseCanonicalDecimal(row.text, row.max, value), row.canonical) << '"' << row.text << '"';
        EXPECT_EQ(value, row.canonical ? row.value : 99u) << '"' << row.text << '"';
    }
}

TEST(TextCodesTest, Hex)
{
    // ToHex writes two lowercase digits per byte, including 0x00 and bytes above 0x7f. FromHex
    // accepts either case.
    const std::string bytes("\x00\x01\x7f\x80\xab\xff", 6);
    EXPECT_EQ(TextCodes::ToHex(bytes), "00017f80abff");
    std::string read;
    ASSERT_TRUE(TextCodes::FromHex("00017F80abFF", read));
    EXPECT_EQ(read, bytes);
    EXPECT_TRUE(TextCodes::FromHex("", read));
    EXPECT_EQ(read, "");
    read = "unchanged";
    // "0" has an odd number of digits. The others hold a character that is not a hex digit.
    for (const char* bad : {"0", "0g", "g0", " 00", "00 ", "-1"})
        EXPECT_FALSE(TextCodes::FromHex(bad, read)) << bad;
    EXPECT_EQ(read, "unchanged");

    // The second argument is the exact length required, so "09af" fails against 3.
    EXPECT_TRUE(TextCodes::IsLowerHex("09af", 4));
    EXPECT_FALSE(TextCodes::IsLowerHex("09aF", 4));
    EXPECT_FALSE(TextCodes::IsLowerHex("09af", 3));
    EXPECT_FALSE(TextCodes::IsLowerHex("09ag", 4));
}
