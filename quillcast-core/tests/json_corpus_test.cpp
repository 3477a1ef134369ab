// The public JSON conformance corpus: every document that must be accepted
// is accepted as an event's `record` (and written back as JSON that reads to
// the same tree), every document that must be rejected is rejected, both on
// its own and in the `record` position.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "event_decode.hpp"
#include "event_encode.hpp"
#include "json_reader.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path kCorpus = fs::path(QUILLCAST_SOURCE_DIR) / "quillcast-core" / "tests" / "data" / "JSONTestSuite" / "test_parsing";

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string as_record(const std::string& doc) {
    return R"({"did":"d","time_us":1,"kind":"commit","commit":{"rev":"r","operation":"create","collection":"c","rkey":"k","record":)" +
           doc + "}}";
}

std::vector<fs::path> corpus_files(char prefix) {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(kCorpus)) {
        const std::string name = entry.path().filename().string();
        if (name.size() > 2 && name[0] == prefix && name[1] == '_' && name.ends_with(".json")) {
            out.push_back(entry.path());
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST(JsonCorpus, IsPresent) {
    ASSERT_TRUE(fs::is_directory(kCorpus))
        << "the JSON conformance corpus is missing at " << kCorpus
        << "; it is needed to test the reader";
    EXPECT_GT(corpus_files('y').size(), 90u);
    EXPECT_GT(corpus_files('n').size(), 180u);
}

// No exceptions: the corpus keeps its lone-surrogate strings among the
// implementation-defined documents (below), none among these.
TEST(JsonCorpus, AcceptsEveryValidDocument) {
    ASSERT_TRUE(fs::is_directory(kCorpus)) << "corpus missing at " << kCorpus;
    for (const auto& path : corpus_files('y')) {
        const std::string name = path.filename().string();
        const std::string doc = read_file(path);
        SCOPED_TRACE(name);

        qc::JsonValue alone;
        std::string alone_err;
        const bool alone_ok = qc::parse_json_value(doc, alone, alone_err);
        qc::Event ev;
        std::string err;
        const bool ok = qc::decode_event(as_record(doc), ev, err);

        ASSERT_TRUE(alone_ok) << alone_err;
        ASSERT_TRUE(ok) << err;
        ASSERT_TRUE(ev.commit.has_value());
        // A null record is absent; anything else is held as read.
        if (std::holds_alternative<std::nullptr_t>(alone.v)) {
            EXPECT_FALSE(ev.commit->record.has_value());
        } else {
            ASSERT_TRUE(ev.commit->record.has_value());
            EXPECT_EQ(*ev.commit->record, alone);
        }
        // What is written out reads back to the same tree and the same text.
        const std::string text = qc::encode_event(ev);
        qc::Event back;
        ASSERT_TRUE(qc::decode_event(text, back, err)) << err << "\n" << text;
        EXPECT_EQ(back, ev);
        EXPECT_EQ(qc::encode_event(back), text);
        std::string value_text;
        qc::encode_json_value(alone, value_text);
        qc::JsonValue reread;
        ASSERT_TRUE(qc::parse_json_value(value_text, reread, err)) << err << "\n" << value_text;
        EXPECT_EQ(reread, alone);
    }
}

TEST(JsonCorpus, RejectsEveryInvalidDocument) {
    ASSERT_TRUE(fs::is_directory(kCorpus)) << "corpus missing at " << kCorpus;
    for (const auto& path : corpus_files('n')) {
        const std::string name = path.filename().string();
        const std::string doc = read_file(path);
        SCOPED_TRACE(name);
        qc::JsonValue v;
        std::string err;
        EXPECT_FALSE(qc::parse_json_value(doc, v, err));
        EXPECT_NE(err.find(" at line "), std::string::npos) << err;
        qc::Event ev;
        std::string ev_err;
        EXPECT_FALSE(qc::decode_event(as_record(doc), ev, ev_err));
        EXPECT_FALSE(ev_err.empty());
    }
}

// The implementation-defined documents, each with the outcome chosen here.
// Numbers: beyond a double's range is an error rather than an infinity
// (JSON cannot write one back); below it reads as zero; integers beyond 64
// bits become doubles. Strings: text is held as UTF-8, so invalid UTF-8 and
// \u escapes naming half of a surrogate pair on their own (which have no
// UTF-8 form) are rejected rather than stored as bytes no client could read.
// Byte order marks and UTF-16 are not JSON text here.
TEST(JsonCorpus, ImplementationDefinedDocumentsHaveTheChosenOutcome) {
    ASSERT_TRUE(fs::is_directory(kCorpus)) << "corpus missing at " << kCorpus;
    const std::map<std::string, std::string> expected = {
        {"i_number_double_huge_neg_exp.json", "[0.0]"},
        {"i_number_huge_exp.json", "number out of range at line 1 column 17"},
        {"i_number_neg_int_huge_exp.json", "number out of range at line 1 column 9"},
        {"i_number_pos_double_huge_exp.json", "number out of range at line 1 column 10"},
        {"i_number_real_neg_overflow.json", "number out of range at line 1 column 15"},
        {"i_number_real_pos_overflow.json", "number out of range at line 1 column 14"},
        {"i_number_real_underflow.json", "[0.0]"},
        {"i_number_too_big_neg_int.json", "[-1.2312312312312312e29]"},
        {"i_number_too_big_pos_int.json", "[1e20]"},
        {"i_number_very_big_negative_int.json", "[-2.374623746732769e47]"},
        {"i_object_key_lone_2nd_surrogate.json", "lone leading surrogate in hex escape at line 1 column 8"},
        {"i_string_1st_surrogate_but_2nd_missing.json", "unexpected end of hex escape at line 1 column 9"},
        {"i_string_1st_valid_surrogate_2nd_invalid.json", "lone leading surrogate in hex escape at line 1 column 14"},
        {"i_string_UTF-16LE_with_BOM.json", "expected value at line 1 column 1"},
        {"i_string_UTF-8_invalid_sequence.json", "invalid unicode code point at line 1 column 9"},
        {"i_string_UTF8_surrogate_U+D800.json", "invalid unicode code point at line 1 column 6"},
        {"i_string_incomplete_surrogate_and_escape_valid.json", "unexpected end of hex escape at line 1 column 10"},
        {"i_string_incomplete_surrogate_pair.json", "lone leading surrogate in hex escape at line 1 column 8"},
        {"i_string_incomplete_surrogates_escape_valid.json", "lone leading surrogate in hex escape at line 1 column 14"},
        {"i_string_invalid_lonely_surrogate.json", "unexpected end of hex escape at line 1 column 9"},
        {"i_string_invalid_surrogate.json", "unexpected end of hex escape at line 1 column 9"},
        {"i_string_invalid_utf-8.json", "invalid unicode code point at line 1 column 4"},
        {"i_string_inverted_surrogates_U+1D11E.json", "lone leading surrogate in hex escape at line 1 column 8"},
        {"i_string_iso_latin_1.json", "invalid unicode code point at line 1 column 4"},
        {"i_string_lone_second_surrogate.json", "lone leading surrogate in hex escape at line 1 column 8"},
        {"i_string_lone_utf8_continuation_byte.json", "invalid unicode code point at line 1 column 4"},
        {"i_string_not_in_unicode_range.json", "invalid unicode code point at line 1 column 7"},
        {"i_string_overlong_sequence_2_bytes.json", "invalid unicode code point at line 1 column 5"},
        {"i_string_overlong_sequence_6_bytes.json", "invalid unicode code point at line 1 column 9"},
        {"i_string_overlong_sequence_6_bytes_null.json", "invalid unicode code point at line 1 column 9"},
        {"i_string_truncated-utf-8.json", "invalid unicode code point at line 1 column 5"},
        {"i_string_utf16BE_no_BOM.json", "expected value at line 1 column 1"},
        {"i_string_utf16LE_no_BOM.json", "expected value at line 1 column 2"},
        {"i_structure_500_nested_arrays.json", "recursion limit exceeded at line 1 column 128"},
        {"i_structure_UTF-8_BOM_empty_object.json", "expected value at line 1 column 1"},
    };
    const auto files = corpus_files('i');
    EXPECT_EQ(files.size(), expected.size());
    for (const auto& path : files) {
        const std::string name = path.filename().string();
        SCOPED_TRACE(name);
        const auto it = expected.find(name);
        ASSERT_NE(it, expected.end()) << "no outcome chosen for this document";
        qc::JsonValue v;
        std::string err;
        std::string outcome;
        if (qc::parse_json_value(read_file(path), v, err)) {
            qc::encode_json_value(v, outcome);
        } else {
            outcome = err;
        }
        EXPECT_EQ(outcome, it->second);
    }
}

}  // namespace
