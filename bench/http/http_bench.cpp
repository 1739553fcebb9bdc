// Fresh HTTPS requests against the local service over real TLS, one new client (and so one
// new connection) per request as every command makes them, trusting a bundle of the
// system's roots with the service's CA added: the program's client beside a bare libcurl
// handle per request that reads the same bundle itself. CPU time and wall time per
// request, interleaved rounds, min/median/max and the ratio of medians.
#include <curl/curl.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "devservice/testing/dev_service.hpp"
#include "platform/http/curl_client.hpp"

namespace {

// User plus system time of the whole process, so the difference of two readings counts the work of
// every thread in it, not just the calling one. One second and 250,000 microseconds come out as
// 1000 + 250 = 1250 ms.
double cpu_ms() {
    rusage use{};
    getrusage(RUSAGE_SELF, &use);
    return (use.ru_utime.tv_sec + use.ru_stime.tv_sec) * 1e3 + (use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e3;
}

// Returning the full byte count tells libcurl the chunk was taken; a smaller count would end the
// transfer with a write error. With no callback set, libcurl would print the body to stdout among
// the figures.
size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// The handle lives for this one call, so no connection is kept for the next one. True means the
// transfer completed; the HTTP status is not looked at.
bool bare_request(const std::string& url, const std::string& bundle) {
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, bundle.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    bool ok = curl_easy_perform(curl) == CURLE_OK;
    curl_easy_cleanup(curl);
    return ok;
}

// The bundle is not passed in as it is for the bare handle: main exports its path in SSL_CERT_FILE
// before the first call. Creating the client is part of the measured cost.
bool client_request(const std::string& url) {
    auto client = platform::http::CurlClient::create();
    if (!client.ok()) return false;
    platform::http::Request request;
    request.url = url;
    return (*client)->send(request).ok();
}

struct Figures {
    std::vector<double> cpu, wall;
};

// Sorts its own copy, so the caller's samples keep their order. Needs at least one sample; 3, 1,
// 2, 5, 4 gives "1.00/3.00/5.00", and an even count takes the upper of the two middle values.
std::string row(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    char out[96];
    std::snprintf(out, sizeof out, "%.2f/%.2f/%.2f", v.front(), v[v.size() / 2], v.back());
    return out;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5, per_round = 40;
    // Stops one short of the end so that argv[i + 1] exists; a flag given last is ignored. The
    // floor of 1 also catches text that atoi reads as 0, and keeps the samples non-empty and the
    // divisor above zero.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
        if (std::string(argv[i]) == "--requests") per_round = std::max(1, std::atoi(argv[i + 1]));
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    devservice::testing::DevService svc;
    const std::string system = "/etc/ssl/certs/ca-certificates.crt";
    const std::string bundle = (std::filesystem::temp_directory_path() / "velmora-bench-bundle.pem").string();
    {
        // The enclosing block closes the output stream, which flushes the bundle to disk before a
        // request reads it.
        std::ifstream sys(system, std::ios::binary), ca(svc.ca_file(), std::ios::binary);
        std::ofstream out(bundle, std::ios::binary | std::ios::trunc);
        out << sys.rdbuf() << ca.rdbuf();
    }
    ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
    const std::string url = svc.api_base() + "/capabilities";
    Figures client, bare;
    int failures = 0;
    for (int r = 0; r < rounds; ++r) {
        for (int side = 0; side < 2; ++side) {
            // The side that goes first alternates: the client in round 0, the bare handle in round
            // 1. Warm-up and drift therefore do not always fall on the same side.
            const bool ours = (side + r) % 2 == 0;
            const double c0 = cpu_ms();
            const auto t0 = std::chrono::steady_clock::now();
            for (int i = 0; i < per_round; ++i)
                if (!(ours ? client_request(url) : bare_request(url, bundle))) ++failures;
            const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            Figures& f = ours ? client : bare;
            f.cpu.push_back((cpu_ms() - c0) / per_round);
            f.wall.push_back(wall / per_round);
        }
    }
    std::printf("fresh HTTPS requests to the local service, a bundle of %s and the service's CA;\n", system.c_str());
    std::printf("%d rounds of %d requests a side, per request min/median/max (ms)%s\n", rounds, per_round,
                failures ? " -- SOME REQUESTS FAILED" : "");
    std::printf("  %-22s %-22s %-22s %s\n", "figure", "client", "bare curl handle", "ratio");
    std::printf("  %-22s %-22s %-22s %.2fx\n", "CPU of this process", row(client.cpu).c_str(), row(bare.cpu).c_str(),
                median(client.cpu) / median(bare.cpu));
    std::printf("  %-22s %-22s %-22s %.2fx\n", "wall", row(client.wall).c_str(), row(bare.wall).c_str(),
                median(client.wall) / median(bare.wall));
    std::filesystem::remove(bundle);
    // Failed requests stay in the timings, so the exit code and the printed warning are what mark
    // such a run.
    return failures ? 1 : 0;
}
