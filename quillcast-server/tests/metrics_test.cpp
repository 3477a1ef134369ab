// The metric registry: exact exposition text, registration on first use,
// exact sums under concurrent updates, and the exposition as the Prometheus
// client library's own parser reads it.
//
// Only ProcessRegistry.* touches the process-wide metrics; every other test
// builds a Registry of its own so that the order of tests does not matter.

#include "metrics.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using qc::metrics::Registry;

// Writes `content` to a fresh temporary file and returns its path.
std::string write_temp(const std::string& content) {
    char path[] = "/tmp/quillcast-metrics-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    std::size_t off = 0;
    while (off < content.size()) {
        ssize_t n = ::write(fd, content.data() + off, content.size() - off);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return path;
}

// Parses an exposition with prometheus_client's text parser and returns one
// line per family ("family NAME TYPE HELP") and per sample ("sample NAME
// {k=v,...} VALUE"), in the parser's order. A parse failure makes the script
// exit non-zero, reported as "parser failed".
std::string parse_with_prometheus_client(const std::string& exposition) {
    static const char* kScript = R"PY(
import sys
from prometheus_client.parser import text_string_to_metric_families
with open(sys.argv[1], encoding="utf-8") as f:
    text = f.read()
for fam in text_string_to_metric_families(text):
    print("family", fam.name, fam.type, fam.documentation)
    for s in fam.samples:
        labels = ",".join(f"{k}={v}" for k, v in sorted(s.labels.items()))
        value = int(s.value) if float(s.value).is_integer() else s.value
        print("sample", s.name, "{" + labels + "}", value)
)PY";
    const std::string script = write_temp(kScript);
    const std::string data = write_temp(exposition);
    const std::string cmd = "/usr/bin/python3 " + script + " " + data;
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        std::array<char, 4096> buf{};
        std::size_t n;
        while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
        if (pclose(p) != 0) out = "parser failed: " + out;
    } else {
        out = "could not start python";
    }
    std::remove(script.c_str());
    std::remove(data.c_str());
    return out;
}

// "prefix" followed by n.
std::string numbered(std::string_view prefix, int n) {
    std::string s(prefix);
    s += std::to_string(n);
    return s;
}

TEST(Registry, EncodesFamiliesInRegistrationOrderAndSeriesByLabel) {
    Registry r;
    EXPECT_EQ(r.encode(), "");

    auto& sent = r.add_counter_vec("demo_sent_total", "Things sent", "kind");
    auto& up = r.add_gauge("demo_up", "Whether it is up");
    auto& unused = r.add_counter_vec("demo_unused_total", "Never touched", "reason");
    (void)unused;

    // A labelled family without series is left out; a gauge shows its value
    // from the start.
    EXPECT_EQ(r.encode(),
              "# HELP demo_up Whether it is up\n"
              "# TYPE demo_up gauge\n"
              "demo_up 0\n");

    sent.with_label("zeta").inc();
    sent.with_label("alpha").inc(41);
    sent.with_label("alpha").inc();
    sent.with_label("mid");  // created at 0 by lookup alone
    up.set(-7);
    up.inc();

    EXPECT_EQ(r.encode(),
              "# HELP demo_sent_total Things sent\n"
              "# TYPE demo_sent_total counter\n"
              "demo_sent_total{kind=\"alpha\"} 42\n"
              "demo_sent_total{kind=\"mid\"} 0\n"
              "demo_sent_total{kind=\"zeta\"} 1\n"
              "# HELP demo_up Whether it is up\n"
              "# TYPE demo_up gauge\n"
              "demo_up -6\n");
}

TEST(Registry, ExtremeValuesAndEscapes) {
    Registry r;
    auto& g = r.add_gauge("g", "back\\slash and\nnewline \"quoted\"");
    auto& c = r.add_counter_vec("c_total", "c", "l");
    g.set(INT64_MIN);
    c.with_label("a\"b\\c\nd").inc(UINT64_MAX);
    EXPECT_EQ(r.encode(),
              "# HELP g back\\\\slash and\\nnewline \"quoted\"\n"
              "# TYPE g gauge\n"
              "g -9223372036854775808\n"
              "# HELP c_total c\n"
              "# TYPE c_total counter\n"
              "c_total{l=\"a\\\"b\\\\c\\nd\"} 18446744073709551615\n");
}

TEST(Registry, SeriesReferencesStayValidAsSeriesAreAdded) {
    Registry r;
    auto& v = r.add_counter_vec("v_total", "v", "n");
    auto& first = v.with_label("first");
    for (int i = 0; i < 1000; ++i) v.with_label(numbered("s", i)).inc();
    first.inc(5);
    EXPECT_EQ(&first, &v.with_label("first"));
    EXPECT_EQ(v.with_label("first").get(), 5u);
    EXPECT_EQ(v.with_label("s999").get(), 1u);
}

TEST(Registry, ConcurrentUpdatesSumExactly) {
    Registry r;
    auto& vec = r.add_counter_vec("hits_total", "hits", "who");
    auto& gauge = r.add_gauge("level", "level");

    constexpr int kThreads = 4;
    constexpr int kRounds = 50000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Series are created concurrently by the first lookups, and
            // scrapes run alongside the updates.
            for (int i = 0; i < kRounds; ++i) {
                vec.with_label(i % 2 ? "odd" : "even").inc();
                vec.with_label(numbered("t", t)).inc(2);
                gauge.inc();
                if (i % 3 == 0) gauge.dec();
                if (i % 10000 == 0) (void)r.encode();
            }
        });
    }
    for (auto& th : threads) th.join();

    EXPECT_EQ(vec.with_label("odd").get(), std::uint64_t{kThreads} * kRounds / 2);
    EXPECT_EQ(vec.with_label("even").get(), std::uint64_t{kThreads} * kRounds / 2);
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(vec.with_label(numbered("t", t)).get(), 2u * kRounds);
    const std::int64_t decs = (kRounds + 2) / 3;  // i = 0, 3, 6, ... below kRounds
    EXPECT_EQ(gauge.get(), std::int64_t{kThreads} * (kRounds - decs));
}

TEST(ProcessRegistry, RegistersOnFirstUseAndEncodesForTheParser) {
    namespace m = qc::metrics;
    EXPECT_EQ(m::encode_text(), "");

    // The translator client touches its gauge first: only that family shows.
    m::translator_connected().set(0);
    const std::string translator_only =
        "# HELP quillcast_server_translator_connected 1 if the translator UDS is attached, else 0\n"
        "# TYPE quillcast_server_translator_connected gauge\n"
        "quillcast_server_translator_connected 0\n";
    EXPECT_EQ(m::encode_text(), translator_only);

    // Racing first users all get the one handle; registered but without a
    // series, the family stays out of the exposition.
    std::vector<std::thread> threads;
    std::vector<const m::CounterVec*> seen(8);
    for (int t = 0; t < 8; ++t) threads.emplace_back([&, t] { seen[t] = &m::subscribers_total(); });
    for (auto& th : threads) th.join();
    for (auto* p : seen) EXPECT_EQ(p, seen[0]);
    EXPECT_EQ(m::encode_text(), translator_only);

    m::translator_connected().set(1);
    m::subscribers_connected().inc();
    m::subscribers_total().with_label("opened").inc();
    m::subscribers_total().with_label("opened").inc();
    m::subscribers_total().with_label("rejected_capacity").inc();
    m::events_sent_total().with_label("true").inc();
    m::events_sent_total().with_label("false").inc(3);
    m::bytes_sent_total().with_label("true").inc(120);
    m::bytes_sent_total().with_label("false").inc(900);
    m::subscribers_connected().dec();
    m::subscriber_dropouts_total().with_label("send_error").inc();

    const std::string text = m::encode_text();
    EXPECT_EQ(text,
              "# HELP quillcast_server_translator_connected 1 if the translator UDS is attached, else 0\n"
              "# TYPE quillcast_server_translator_connected gauge\n"
              "quillcast_server_translator_connected 1\n"
              "# HELP quillcast_server_subscribers_total Lifetime count of subscriber connections\n"
              "# TYPE quillcast_server_subscribers_total counter\n"
              "quillcast_server_subscribers_total{outcome=\"opened\"} 2\n"
              "quillcast_server_subscribers_total{outcome=\"rejected_capacity\"} 1\n"
              "# HELP quillcast_server_subscribers_connected Currently-connected WS subscribers\n"
              "# TYPE quillcast_server_subscribers_connected gauge\n"
              "quillcast_server_subscribers_connected 0\n"
              "# HELP quillcast_server_events_sent_total Events sent to subscribers\n"
              "# TYPE quillcast_server_events_sent_total counter\n"
              "quillcast_server_events_sent_total{compressed=\"false\"} 3\n"
              "quillcast_server_events_sent_total{compressed=\"true\"} 1\n"
              "# HELP quillcast_server_bytes_sent_total Bytes written to subscribers (post-compression)\n"
              "# TYPE quillcast_server_bytes_sent_total counter\n"
              "quillcast_server_bytes_sent_total{compressed=\"false\"} 900\n"
              "quillcast_server_bytes_sent_total{compressed=\"true\"} 120\n"
              "# HELP quillcast_server_subscriber_dropouts_total Subscribers disconnected by reason\n"
              "# TYPE quillcast_server_subscriber_dropouts_total counter\n"
              "quillcast_server_subscriber_dropouts_total{reason=\"send_error\"} 1\n");

    // The same text as the Prometheus client's parser sees it (counter
    // family names lose their _total suffix there; samples keep it).
    EXPECT_EQ(parse_with_prometheus_client(text),
              "family quillcast_server_translator_connected gauge 1 if the translator UDS is attached, else 0\n"
              "sample quillcast_server_translator_connected {} 1\n"
              "family quillcast_server_subscribers counter Lifetime count of subscriber connections\n"
              "sample quillcast_server_subscribers_total {outcome=opened} 2\n"
              "sample quillcast_server_subscribers_total {outcome=rejected_capacity} 1\n"
              "family quillcast_server_subscribers_connected gauge Currently-connected WS subscribers\n"
              "sample quillcast_server_subscribers_connected {} 0\n"
              "family quillcast_server_events_sent counter Events sent to subscribers\n"
              "sample quillcast_server_events_sent_total {compressed=false} 3\n"
              "sample quillcast_server_events_sent_total {compressed=true} 1\n"
              "family quillcast_server_bytes_sent counter Bytes written to subscribers (post-compression)\n"
              "sample quillcast_server_bytes_sent_total {compressed=false} 900\n"
              "sample quillcast_server_bytes_sent_total {compressed=true} 120\n"
              "family quillcast_server_subscriber_dropouts counter Subscribers disconnected by reason\n"
              "sample quillcast_server_subscriber_dropouts_total {reason=send_error} 1\n");
}

}  // namespace
