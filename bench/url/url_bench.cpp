// Parsing and normalising typical API bases, as settings reads and every request do.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "app/config/api_base.hpp"
#include "platform/url/url.hpp"

namespace {

// Times URL parsing, parsing plus serialising, base normalising and relative resolution. The first
// three run over one shared list, which mixes complete URLs with bases lacking a scheme, an
// upper-case one, an IPv6 host and a non-ASCII host, so one iteration covers the whole list. The
// last literal is split because the \xBC escape would otherwise take the following "c" as another
// hex digit.
const std::vector<std::string> kBases = {
    "https://api.velmora.example/api",
    "https://api.velmora.example/api/",
    "http://localhost:8080",
    "localhost:8080/api",
    "velmora.example",
    "https://www.velmora.example/api/v2?x=1",
    "HTTPS://API.EXAMPLE.ORG:443/Api/",
    "http://127.0.0.1:3000/api",
    "https://[::1]:8443/api",
    "https://b\xC3\xBC" "cher.example/api",
};

void BM_ParseApiBases(benchmark::State& state) {
    std::size_t bytes = 0;
    for (const auto& b : kBases) bytes += b.size();
    for (auto _ : state) {
        for (const auto& base : kBases) {
            auto url = platform::url::parse(base);
            benchmark::DoNotOptimize(url);
        }
    }
    // Counts URLs, not passes over the list: ten bases make 1,000 iterations 10,000 items.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kBases.size()));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ParseApiBases);

void BM_ParseAndSerialiseApiBases(benchmark::State& state) {
    for (auto _ : state) {
        for (const auto& base : kBases) {
            auto url = platform::url::parse(base);
            // A base that fails to parse yields an empty string, so it adds no serialising cost.
            std::string href = url ? url->href() : std::string();
            benchmark::DoNotOptimize(href);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kBases.size()));
}
BENCHMARK(BM_ParseAndSerialiseApiBases);

void BM_NormalizeBase(benchmark::State& state) {
    for (auto _ : state) {
        for (const auto& base : kBases) {
            auto canonical = velmora::config::normalize_base(base);
            benchmark::DoNotOptimize(canonical);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kBases.size()));
}
BENCHMARK(BM_NormalizeBase);

void BM_ResolveRedirect(benchmark::State& state) {
    const auto base = platform::url::parse("https://api.velmora.example/api/v1/login?next=1");
    for (auto _ : state) {
        // Resolves to /api/v2/session?token=abc: "login" and "v1" drop away, as does the base's
        // own query.
        auto target = platform::url::resolve(*base, "../v2/session?token=abc");
        benchmark::DoNotOptimize(target);
    }
}
BENCHMARK(BM_ResolveRedirect);

}  // namespace

BENCHMARK_MAIN();
