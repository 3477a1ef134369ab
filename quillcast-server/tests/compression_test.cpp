// Dictionary compression of event texts: the built-in dictionary's identity,
// the fast path producing exactly the frames of the per-message procedure,
// and every frame decoded by an independent zstd decoder (python3-zstandard)
// with the dictionary, and failing without it.

#include "compression.hpp"
#include "dictionary.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace qc {
namespace {

namespace fs = std::filesystem;

std::string must_compress(std::variant<std::string, Error> r) {
    if (auto* e = std::get_if<Error>(&r)) {
        ADD_FAILURE() << "compression failed: " << e->message;
        return {};
    }
    return std::get<std::string>(std::move(r));
}

struct Sample {
    std::string name;
    std::string text;
};

// Event texts from a few dozen bytes to well over one 128 KiB zstd block,
// including sizes around the 32 KiB output area and text that barely
// compresses (so the frame itself exceeds the output area).
std::vector<Sample> corpus() {
    std::mt19937 rng(7);
    const char* words[] = {"coffee", "garden", "release", "thread", "music", "été", "🚀",
                           "morning", "network", "walk", "the", "and", "friends", "build"};
    auto prose = [&](std::size_t n) {
        std::string s;
        while (s.size() < n) {
            if (!s.empty()) s.push_back(' ');
            s += words[rng() % std::size(words)];
        }
        return s;
    };
    auto noise = [&](std::size_t n) {
        static const char b32[] = "abcdefghijklmnopqrstuvwxyz234567";
        std::string s(n, 'a');
        for (auto& c : s) c = b32[rng() % 32];
        return s;
    };
    auto post = [&](const std::string& text) {
        return R"({"did":"did:example:w4ctqvqx4mcusdbfgi6r7wpt","time_us":1718000000005266,"kind":"commit","commit":{"rev":"3kh44xikxzkn2","operation":"create","collection":"app.example.feed.post","rkey":"3kh6sap42dh6o","cid":"b3flhk6ujsynhucaj4hbqlkdob6xwrbi2cs3cuwvr45xmpqit2wbdzlsxkx","record":{"$type":"app.example.feed.post","createdAt":"2024-06-10T06:13:20.904Z","langs":["en"],"text":")" +
               text + R"("}}})";
    };
    std::vector<Sample> out = {
        {"one_byte", "{"},
        {"account",
         R"({"did":"did:example:bob","time_us":1700000000000456,"kind":"account","account":{"seq":42,"did":"did:example:bob","time":"2024-01-01T00:00:01Z","active":false,"status":"deactivated"}})"},
        {"identity",
         R"({"did":"did:example:carol","time_us":1700000000000789,"kind":"identity","identity":{"seq":43,"did":"did:example:carol","time":"2024-01-01T00:00:02Z"}})"},
        {"delete",
         R"({"did":"did:example:alice","time_us":1700000000000999,"kind":"commit","commit":{"rev":"rev-8","operation":"delete","collection":"com.example.note","rkey":"r1"}})"},
        {"like",
         R"({"did":"did:example:jd7mvnsrwoch32jlpkfqu7i7","time_us":1718000000044673,"kind":"commit","commit":{"rev":"3kc2fizsitxx5","operation":"create","collection":"app.example.feed.like","rkey":"3k2nfxnes7du5","cid":"b46e6gmu42agouvkzeppklru65s6vmvqxgo4to2ejnd7y2yzv2crayney7p","record":{"$type":"app.example.feed.like","createdAt":"2024-06-10T06:13:20.479Z","subject":{"cid":"bvfpbuyyet6x7r3hjf6mlwgutwqi2zfhrcuyksnaxtenyytuapewiwb5pzc","uri":"rec://did:example:ltmoqfz6spqrfq6zlwtwyjji/app.example.feed.post/3kh6sap42dh6o"}}}})"},
    };
    for (std::size_t n : {100u, 1000u, 2000u, 8000u, 32000u, 40000u, 131072u, 140000u, 400000u})
        out.push_back({"post_" + std::to_string(n), post(prose(n))});
    for (std::size_t n : {32768u - 300, 32768u, 32768u + 700, 70000u, 200000u})
        out.push_back({"noise_" + std::to_string(n), post(noise(n))});
    return out;
}

TEST(Dictionary, IsTheBuiltInOneWithItsIdAndSize) {
    auto d = dictionary();
    ASSERT_EQ(d.size(), kDictionarySize);
    ASSERT_EQ(d.size(), 112640u);
    const unsigned char head[8] = {0x37, 0xA4, 0x30, 0xEC, 0x6D, 0x46, 0x15, 0x60};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(d[i], head[i]) << "byte " << i;
    EXPECT_TRUE(dict_available());
    // The one holder is handed out each time, also to concurrent first users.
    std::vector<std::thread> ts;
    std::vector<const unsigned char*> seen(4);
    for (int i = 0; i < 4; ++i) ts.emplace_back([&, i] { seen[i] = dictionary().data(); });
    for (auto& t : ts) t.join();
    for (auto* p : seen) EXPECT_EQ(p, d.data());
}

// Frame header (RFC 8878 3.1.1.1): magic, descriptor, then a 4-byte
// dictionary ID, and no content size field at all.
TEST(Compression, FrameHeaderNamesTheDictionaryWithoutChecksumOrSize) {
    for (const auto& s : corpus()) {
        SCOPED_TRACE(s.name);
        const std::string f = must_compress(compress(s.text));
        ASSERT_GE(f.size(), 10u);
        const auto* b = reinterpret_cast<const unsigned char*>(f.data());
        EXPECT_EQ((std::uint32_t{b[0]} | b[1] << 8 | b[2] << 16 | std::uint32_t{b[3]} << 24),
                  0xFD2FB528u);
        const unsigned fhd = b[4];
        EXPECT_EQ(fhd >> 6, 0u) << "content size flag";
        EXPECT_EQ((fhd >> 5) & 1, 0u) << "single segment (implies a content size)";
        EXPECT_EQ((fhd >> 2) & 1, 0u) << "checksum flag";
        EXPECT_EQ(fhd & 3, 3u) << "4-byte dictionary ID";
        // Without single segment a window descriptor byte follows.
        const std::uint32_t id = b[6] | b[7] << 8 | b[8] << 16 | std::uint32_t{b[9]} << 24;
        EXPECT_EQ(id, 1612007021u);
    }
}

TEST(Compression, FastPathMatchesReferenceFrameForFrame) {
    const auto samples = corpus();
    std::vector<std::string> ref;
    for (const auto& s : samples) ref.push_back(must_compress(compress_reference(s.text)));
    // The per-thread context is reused across sizes in both directions and
    // after large frames; every result must still be the reference frame.
    for (int round = 0; round < 2; ++round) {
        for (std::size_t k = 0; k < samples.size(); ++k) {
            std::size_t i = round == 0 ? k : samples.size() - 1 - k;
            const std::string fast = must_compress(compress(samples[i].text));
            // Compared as a whole; a mismatch reports sizes, not megabytes.
            EXPECT_TRUE(fast == ref[i]) << samples[i].name << " round " << round << ": "
                                        << fast.size() << " bytes vs " << ref[i].size();
        }
    }
    // Identical texts give identical frames: nothing carries over.
    EXPECT_TRUE(must_compress(compress(samples[1].text)) == must_compress(compress(samples[1].text)));
    // Other threads, each with its own fresh context, agree too.
    std::vector<std::thread> ts;
    std::vector<int> mismatches(3, 0);
    for (int t = 0; t < 3; ++t)
        ts.emplace_back([&, t] {
            for (std::size_t i = static_cast<std::size_t>(t); i < samples.size(); ++i)
                if (must_compress(compress(samples[i].text)) != ref[i]) ++mismatches[t];
        });
    for (auto& t : ts) t.join();
    for (int m : mismatches) EXPECT_EQ(m, 0);
}

// What the decoder on a client does: one frame, the dictionary, streaming
// decompression (no size is declared). Prints one line per sample.
constexpr const char* kDecoder = R"PY(
import os, sys, zstandard
d = open(sys.argv[1], "rb").read()
zd = zstandard.ZstdCompressionDict(d, dict_type=zstandard.DICT_TYPE_FULLDICT)
frames = sys.argv[2]
for name in sorted(n[:-4] for n in os.listdir(frames) if n.endswith(".zst")):
    frame = open(os.path.join(frames, name + ".zst"), "rb").read()
    text = open(os.path.join(frames, name + ".txt"), "rb").read()
    p = zstandard.get_frame_parameters(frame)
    out = zstandard.ZstdDecompressor(dict_data=zd).decompressobj().decompress(frame)
    try:
        zstandard.ZstdDecompressor().decompressobj().decompress(frame)
        nodict = "decoded"
    except zstandard.ZstdError:
        nodict = "refused"
    print(name, "match" if out == text else "differ", p.dict_id, int(p.has_checksum),
          "unknown" if p.content_size == zstandard.CONTENTSIZE_UNKNOWN else p.content_size,
          nodict)
)PY";

TEST(Compression, IndependentDecoderRestoresEveryTextOnlyWithTheDictionary) {
    const fs::path dir = fs::temp_directory_path() /
                         ("qc-compression-" + std::to_string(::getpid()));
    fs::create_directories(dir / "frames");
    auto write = [](const fs::path& p, std::string_view bytes) {
        std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    };
    auto d = dictionary();
    write(dir / "events.dict", {reinterpret_cast<const char*>(d.data()), d.size()});
    write(dir / "decode.py", kDecoder);
    const auto samples = corpus();
    for (const auto& s : samples) {
        write(dir / "frames" / (s.name + ".zst"), must_compress(compress(s.text)));
        write(dir / "frames" / (s.name + ".txt"), s.text);
    }
    const std::string cmd = "/usr/bin/python3 " + (dir / "decode.py").string() + " " +
                            (dir / "events.dict").string() + " " + (dir / "frames").string();
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string output;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) output.append(buf, n);
    const int status = ::pclose(p);
    fs::remove_all(dir);
    ASSERT_EQ(status, 0) << output;

    std::istringstream lines(output);
    std::size_t seen = 0;
    for (std::string name, match, dict_id, checksum, size, nodict;
         lines >> name >> match >> dict_id >> checksum >> size >> nodict;) {
        SCOPED_TRACE(name);
        ++seen;
        EXPECT_EQ(match, "match");
        EXPECT_EQ(dict_id, "1612007021");
        EXPECT_EQ(checksum, "0");
        EXPECT_EQ(size, "unknown");
        EXPECT_EQ(nodict, "refused");
    }
    EXPECT_EQ(seen, samples.size()) << output;
}

}  // namespace
}  // namespace qc
