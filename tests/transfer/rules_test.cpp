// The file-name rule, the check of a file list and the numbered names of received files.
#include <gtest/gtest.h>

#include "transfer/rules.hpp"

namespace {

// Every refusal of the name rule gives this same text, so the refused cases compare against it.
const std::string UNSAFE = transfer::UNSAFE_NAME_TEXT;

// Success maps to an empty string, so one EXPECT_EQ can compare an accepted name with an expected
// refusal text and show which case failed.
std::string error_of(const Status& status) { return status ? std::string() : status.error(); }

// "あ" is three bytes in UTF-8, so 85 of them make 255 bytes. Names such as COM10, COM0 and ".con"
// keep the name accepted: they only look like reserved stems.
TEST(SafeFileName, AcceptsOrdinaryAndNearlyReservedNames) {
    std::string three_byte_85;
    for (int i = 0; i < 85; ++i) three_byte_85 += "あ";
    for (const std::string& name : std::vector<std::string>{"report.pdf", "COM10", "COM0", "con2.txt", "CON .txt", ".con", "a", three_byte_85,
                                   "日本語 ファイル.tar.gz", ".profile"})
        EXPECT_TRUE(transfer::check_safe_file_name(name)) << name;
}

// With 86 three-byte characters (258 bytes) the name is over the limit. Trailing dots or blanks,
// bare reserved stems with or without extensions, control characters and separators are refused
// with the same text.
TEST(SafeFileName, RefusesEmptyDotsTrailingBlanksReservedStemsAndForbiddenCharacters) {
    std::string three_byte_86;
    for (int i = 0; i < 86; ++i) three_byte_86 += "あ";
    for (const std::string& name : std::vector<std::string>{"", ".", "..", "a.", "a ", "con", "Con.txt", "lpt9.tar.gz", "NUL", "aux.", "a:b",
                                   "a|b", "a\tb", "a\u0085b", "a\x7f", "a/b", "a\\b", "a*b", "a?b", "a<b", "a>b",
                                   "a\"b", three_byte_86, "bad\xff"})
        EXPECT_EQ(error_of(transfer::check_safe_file_name(name)), UNSAFE) << name;
}

// The defaults give a valid name, a size of one byte and a 64-digit hex digest, so each case
// changes only the field it tests.
model::FileSpec spec(std::string id, std::string name = "a.txt", std::string size = "1",
                     std::string sha = std::string(64, 'a')) {
    return {std::move(id), std::move(name), std::move(size), std::move(sha)};
}

const std::string ID1 = "0b7e3b6e-2f55-4c49-9d38-6f2f0e3a1c01";
const std::string ID2 = "0b7e3b6e-2f55-4c49-9d38-6f2f0e3a1c02";

TEST(ValidateFileSpecs, SizesReadAsTheIntegerParserReadsThem) {
    struct Case {
        std::string size;
        const char* error;  // nullptr: accepted
    };
    // The limit is inclusive: 1099511627776 (2^40) passes and one more is refused by the size
    // rule. 18446744073709551615 still parses as an unsigned 64-bit value, while
    // 18446744073709551616 fails in the parser itself.
    const Case cases[] = {
        {"+5", nullptr},
        {"0", nullptr},
        {"1099511627776", nullptr},
        {"1099511627777", "ファイルサイズは1TiB以内にしてください"},
        {"18446744073709551615", "ファイルサイズは1TiB以内にしてください"},
        {"18446744073709551616", "number too large to fit in target type"},
        {"", "cannot parse integer from empty string"},
        {"+", "invalid digit found in string"},
        {"-1", "invalid digit found in string"},
        {" 5", "invalid digit found in string"},
        {"5 ", "invalid digit found in string"},
        {"5x", "invalid digit found in string"},
    };
    for (const auto& c : cases) {
        auto total = transfer::validate_file_specs({spec(ID1, "a.txt", c.size)});
        if (c.error)
            EXPECT_EQ(total ? std::string() : total.error(), c.error) << "size " << c.size;
        else
            EXPECT_TRUE(total) << "size " << c.size << ": " << total.error();
    }
    // On success the result is the sum of the sizes: "+5" read as 5, plus 7, gives 12.
    EXPECT_EQ(transfer::validate_file_specs({spec(ID1, "a", "+5"), spec(ID2, "b", "7")}), 12u);
}

TEST(NewTransferEntry, KeepsSizesAsPlainDigits) {
    // Leading "+" and zeros are dropped from the stored size, even 100,000 zeros before a 7, and
    // the stored total is their sum, 12.
    auto entry = transfer::new_transfer_entry(
        "peer", {spec(ID1, "a", "+0005"), spec(ID2, "b", std::string(100'000, '0') + "7")}, false, ID1);
    ASSERT_TRUE(entry) << entry.error();
    EXPECT_EQ(entry->transfer.files.at(0).size, "5");
    EXPECT_EQ(entry->transfer.files.at(1).size, "7");
    EXPECT_EQ(entry->transfer.total, "12");
}

TEST(ValidateFileSpecs, ListsAndEntriesRefusedInOrder) {
    const std::string COUNT = transfer::FILE_COUNT_TEXT;
    const std::string BAD = transfer::BAD_FILE_SPEC_TEXT;
    std::vector<model::FileSpec> many;
    for (int i = 0; i < 101; ++i) many.push_back(spec("x"));  // the count is tested before any file
    std::vector<model::FileSpec> hundred;
    for (int i = 0; i < 100; ++i) {
        char id[37];
        // The 32-character prefix plus four digits makes a 36-character UUID, with one byte for
        // the terminator. This gives 100 distinct ids, since a repeated id is refused.
        std::snprintf(id, sizeof id, "0b7e3b6e-2f55-4c49-9d38-6f2f0e3a%04d", i);
        hundred.push_back(spec(id));
    }
    std::string terabyte = std::to_string(transfer::MAX_FILE_SIZE);
    std::vector<model::FileSpec> huge = hundred;
    for (auto& h : huge) h.size = terabyte;  // 100 TiB in all
    struct Case {
        std::vector<model::FileSpec> files;
        std::string error;  // empty: accepted
    };
    // An empty list, 101 files, and a 100 TiB total are each checked in a separate case. Errors
    // come from the first bad file, so "con" in the first file wins over the second file's id. The
    // id error counts "no-uuid" as 7 characters. The digest must be exactly 64 hex digits, and
    // upper-case digits are allowed.
    const Case cases[] = {
        {{}, COUNT},
        {many, COUNT},
        {hundred, ""},
        {huge, ""},
        {{spec(ID1, "con"), spec("no-uuid")}, UNSAFE},
        {{spec("no-uuid")}, "invalid UUID length: expected 36 characters, found 7"},
        {{spec(ID1), spec(ID1, "b.txt")}, BAD},
        {{spec(ID1, "a", "1", std::string(63, 'a'))}, BAD},
        {{spec(ID1, "a", "1", std::string(65, 'a'))}, BAD},
        {{spec(ID1, "a", "1", std::string(63, 'a') + "g")}, BAD},
        {{spec(ID1, "a", "1", std::string(64, 'F'))}, ""},
        {{spec(ID1, "a", "x", std::string(63, 'a') + "g")}, BAD},  // the digest before the size
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto total = transfer::validate_file_specs(cases[i].files);
        EXPECT_EQ(total ? std::string() : total.error(), cases[i].error) << "case " << i;
    }
}

TEST(NumberedName, NumberGoesBeforeTheLastExtension) {
    struct Case {
        const char* name;
        unsigned n;
        const char* numbered;
    };
    // The number goes before the last dot, so ".tar.gz" keeps ".tar" in the stem. A leading dot
    // does not start an extension, and n = 0 leaves the name unchanged.
    const Case cases[] = {
        {"report.pdf", 0, "report.pdf"}, {"report.pdf", 1, "report (1).pdf"}, {"README", 2, "README (2)"},
        {"archive.tar.gz", 1, "archive.tar (1).gz"}, {".profile", 1, ".profile (1)"},
        {"a.b", 9999, "a (9999).b"},
    };
    for (const auto& c : cases) EXPECT_EQ(transfer::numbered_name(c.name, c.n), c.numbered);
}

}  // namespace
