// Per-event costs of the hot path on one core: decoding a translator
// document, encoding the text subscribers receive, and compressing it, over
// the stand-in translator's synthetic mix (fixed seed, a few thousand
// documents). simdjson's DOM parse of the same documents is printed beside
// the decoder as a reference row. Figures only; nothing here passes or fails.

#include <benchmark/benchmark.h>
#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "compression.hpp"
#include "dictionary.hpp"
#include "event_decode.hpp"
#include "event_encode.hpp"
#include "synthetic.hpp"

#ifdef QUILLCAST_HAVE_SIMDJSON
#include <simdjson.h>
#endif

namespace {

constexpr std::size_t kDocuments = 4096;
constexpr std::uint64_t kSeed = 42;

struct Corpus {
    std::vector<std::string> docs;      // as the translator sends them
    std::vector<qc::Event> events;      // decoded
    std::vector<std::string> texts;     // as subscribers receive them
    std::vector<std::string> frames;    // compressed texts
    std::size_t doc_bytes = 0, text_bytes = 0, frame_bytes = 0;
    std::size_t not_round_trip = 0;  // documents whose text differs from what was sent
};

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "codec_bench: %s\n", what.c_str());
    std::exit(1);
}

const Corpus& corpus() {
    static const Corpus c = [] {
        Corpus c;
        qc::replay::SyntheticEvents gen(kSeed);
        const std::int64_t t0 = 1735689600000000;  // a fixed send time keeps the bytes fixed
        for (std::size_t n = 0; n < kDocuments; ++n) {
            std::string doc;
            gen.encode(n, t0 + static_cast<std::int64_t>(n) * 997, doc);
            c.doc_bytes += doc.size();
            c.docs.push_back(std::move(doc));
        }
        for (const auto& doc : c.docs) {
            qc::Event ev;
            std::string err;
            if (!qc::decode_event(doc, ev, err)) die("a synthetic document does not decode: " + err);
            std::string text = qc::encode_event(ev);
            if (text != doc) ++c.not_round_trip;
            auto z = qc::compress(text);
            if (auto* e = std::get_if<qc::Error>(&z)) die("compression failed: " + e->message);
            c.text_bytes += text.size();
            c.frame_bytes += std::get<std::string>(z).size();
            c.frames.push_back(std::move(std::get<std::string>(z)));
            c.texts.push_back(std::move(text));
            c.events.push_back(std::move(ev));
        }
        return c;
    }();
    return c;
}

void corpus_counters(benchmark::State& state, std::size_t bytes_per_pass, std::size_t docs_per_pass) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes_per_pass));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * docs_per_pass));
}

// Translator document -> Event, the whole corpus per iteration.
void BM_decode(benchmark::State& state) {
    const Corpus& c = corpus();
    qc::Event ev;
    std::string err;
    for (auto _ : state) {
        for (const auto& doc : c.docs) {
            bool ok = qc::decode_event(doc, ev, err);
            benchmark::DoNotOptimize(ok);
            benchmark::DoNotOptimize(ev);
        }
    }
    corpus_counters(state, c.doc_bytes, c.docs.size());
}
BENCHMARK(BM_decode);

// Event -> compact JSON text, into a reused buffer as the publisher does.
void BM_encode(benchmark::State& state) {
    const Corpus& c = corpus();
    std::string out;
    out.reserve(64 * 1024);
    for (auto _ : state) {
        for (const auto& ev : c.events) {
            out.clear();
            qc::encode_event(ev, out);
            benchmark::DoNotOptimize(out.data());
        }
    }
    corpus_counters(state, c.text_bytes, c.events.size());
}
BENCHMARK(BM_encode);

// Event -> text in a fresh buffer, as a one-off encode would do it.
void BM_encode_fresh_buffer(benchmark::State& state) {
    const Corpus& c = corpus();
    for (auto _ : state) {
        for (const auto& ev : c.events) {
            std::string out = qc::encode_event(ev);
            benchmark::DoNotOptimize(out.data());
        }
    }
    corpus_counters(state, c.text_bytes, c.events.size());
}
BENCHMARK(BM_encode_fresh_buffer);

#ifdef QUILLCAST_HAVE_SIMDJSON
// Reference: simdjson's DOM parse of the same documents (a generic tree,
// no records built, no error positions).
void BM_reference_simdjson_dom_parse(benchmark::State& state) {
    const Corpus& c = corpus();
    std::vector<simdjson::padded_string> padded;
    padded.reserve(c.docs.size());
    for (const auto& d : c.docs) padded.emplace_back(d);
    simdjson::dom::parser parser;
    for (auto _ : state) {
        for (const auto& p : padded) {
            auto doc = parser.parse(p);
            benchmark::DoNotOptimize(doc.error());
        }
    }
    corpus_counters(state, c.doc_bytes, c.docs.size());
    state.SetLabel(simdjson::get_active_implementation()->name());
}
BENCHMARK(BM_reference_simdjson_dom_parse);
#else
void BM_reference_simdjson_dom_parse(benchmark::State& state) {
    state.SkipWithError("simdjson was not found at build time (Debian: libsimdjson-dev)");
    for (auto _ : state) {
    }
}
BENCHMARK(BM_reference_simdjson_dom_parse);
#endif

// One event text -> one zstd frame: the fast path (prepared dictionary,
// reused context), cycling through the corpus.
void BM_compress(benchmark::State& state) {
    const Corpus& c = corpus();
    std::size_t i = 0, bytes = 0;
    for (auto _ : state) {
        const std::string& t = c.texts[i];
        auto z = qc::compress(t);
        benchmark::DoNotOptimize(z);
        bytes += t.size();
        if (++i == c.texts.size()) i = 0;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.counters["ratio"] = static_cast<double>(c.frame_bytes) / static_cast<double>(c.text_bytes);
}
BENCHMARK(BM_compress);

// The same through the plain per-message procedure (fresh context, whole
// dictionary loaded for every message): the bytes are the same, the cost is
// what the fast path saves.
void BM_compress_reference(benchmark::State& state) {
    const Corpus& c = corpus();
    std::size_t i = 0, bytes = 0;
    for (auto _ : state) {
        const std::string& t = c.texts[i];
        auto z = qc::compress_reference(t);
        benchmark::DoNotOptimize(z);
        bytes += t.size();
        if (++i == c.texts.size()) i = 0;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_compress_reference)->Unit(benchmark::kMicrosecond);

// What a subscriber pays to read one compressed message: a streaming decode
// with the prepared dictionary (the frames carry no decoded size).
void BM_decompress_subscriber_side(benchmark::State& state) {
    const Corpus& c = corpus();
    auto dict = qc::dictionary();
    ZSTD_DDict* ddict = ZSTD_createDDict(dict.data(), dict.size());
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    ZSTD_DCtx_refDDict(dctx, ddict);
    std::string out(256 * 1024, '\0');
    std::size_t i = 0, bytes = 0;
    for (auto _ : state) {
        const std::string& f = c.frames[i];
        ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
        ZSTD_inBuffer in{f.data(), f.size(), 0};
        ZSTD_outBuffer o{out.data(), out.size(), 0};
        std::size_t r = ZSTD_decompressStream(dctx, &o, &in);
        if (r != 0) {
            state.SkipWithError(ZSTD_isError(r) ? ZSTD_getErrorName(r) : "frame not complete");
            break;
        }
        bytes += o.pos;
        if (++i == c.frames.size()) i = 0;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    ZSTD_freeDCtx(dctx);
    ZSTD_freeDDict(ddict);
}
BENCHMARK(BM_decompress_subscriber_side);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const Corpus& c = corpus();
    benchmark::AddCustomContext("documents", std::to_string(c.docs.size()) + " synthetic events, seed " +
                                                 std::to_string(kSeed));
    benchmark::AddCustomContext("mean document bytes", std::to_string(c.doc_bytes / c.docs.size()));
    benchmark::AddCustomContext("mean compressed bytes", std::to_string(c.frame_bytes / c.frames.size()));
    if (c.not_round_trip)
        std::fprintf(stderr, "codec_bench: warning: %zu documents do not come back byte for byte\n",
                     c.not_round_trip);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
