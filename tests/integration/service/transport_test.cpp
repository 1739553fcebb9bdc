// The HTTPS transport's trusted roots over real TLS connections to two local services, each
// with a CA of its own: the roots follow the bundle named by SSL_CERT_FILE, and a bundle
// whose file changes is read again, while every request is a fresh connection.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "devservice/testing/dev_service.hpp"
#include "platform/http/curl_client.hpp"

namespace {

namespace fs = std::filesystem;
namespace http = platform::http;
using devservice::testing::DevService;

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Whether a fresh client reaches the service at `base` over TLS ("" when it does, else
// the transport's text).
std::string reach(const std::string& base) {
    auto client = http::CurlClient::create();
    if (!client.ok()) return client.error();
    http::Request request;
    request.url = base + "/capabilities";
    auto sent = (*client)->send(request);
    return sent.ok() ? "" : sent.failure().detail;
}

class Trust : public ::testing::Test {
protected:
    void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }
    DevService a_, b_;
};

TEST_F(Trust, TheRootsAreThoseOfTheBundleNamedAtEachRequest) {
    ASSERT_NE(read_text(a_.ca_file()), read_text(b_.ca_file())) << "the two services share a CA";
    for (int round = 0; round < 2; ++round) {
        ::setenv("SSL_CERT_FILE", a_.ca_file().c_str(), 1);
        EXPECT_EQ(reach(a_.api_base()), "");
        EXPECT_EQ(reach(a_.api_base()), "") << "a second fresh connection";
        EXPECT_EQ(reach(b_.api_base()).rfind("SSL certificate problem", 0), 0u) << reach(b_.api_base());
        ::setenv("SSL_CERT_FILE", b_.ca_file().c_str(), 1);
        EXPECT_EQ(reach(b_.api_base()), "");
        EXPECT_EQ(reach(a_.api_base()).rfind("SSL certificate problem", 0), 0u) << reach(a_.api_base());
    }
}

TEST_F(Trust, ABundleRewrittenInPlaceIsReadAgain) {
    const fs::path dir = fs::temp_directory_path() / ("velmora-trust-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path bundle = dir / "bundle.pem";
    fs::copy_file(a_.ca_file(), bundle, fs::copy_options::overwrite_existing);
    ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
    EXPECT_EQ(reach(a_.api_base()), "");
    EXPECT_NE(reach(b_.api_base()), "");

    // Both CAs, then only the second one, written over the same file.
    std::ofstream(bundle, std::ios::binary | std::ios::trunc) << read_text(a_.ca_file()) << read_text(b_.ca_file());
    EXPECT_EQ(reach(a_.api_base()), "");
    EXPECT_EQ(reach(b_.api_base()), "");
    std::ofstream(bundle, std::ios::binary | std::ios::trunc) << read_text(b_.ca_file());
    EXPECT_EQ(reach(b_.api_base()), "");
    EXPECT_EQ(reach(a_.api_base()).rfind("SSL certificate problem", 0), 0u) << reach(a_.api_base());

    // A bundle that cannot be read fails the request with the client's own text.
    fs::remove(bundle);
    EXPECT_NE(reach(b_.api_base()), "");
    fs::remove_all(dir);
}

}  // namespace
