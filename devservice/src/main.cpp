// velmora-devservice: a local HTTPS stand-in for the Velmora service's HTTP API, for
// running and testing the desktop client on a machine without the real service.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "devservice/src/service.hpp"
#include "devservice/src/tls.hpp"

namespace {

using devservice::Options;

// Turns command-line options into a running local server and shuts it down in order. The main
// thread prepares the data directory, certificate, database and routes, binds the ports, and
// leaves serving to other threads while it blocks on this pipe. A signal handler writes one byte
// to the pipe, which starts the shutdown. HTTPS and the optional plain HTTP server share one
// Service, so that object has to outlive the threads using it.
int g_stop_pipe[2] = {-1, -1};

// Only write() is called because a handler may interrupt any code, and locks or allocation could
// then deadlock. The result is kept in an unused variable since nothing useful can be done about a
// failure here.
void note_stop_signal(int) {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(g_stop_pipe[1], &byte, 1);
}

const char* kUsage =
    "Usage: velmora-devservice [--data-dir DIR] [--port N] [--http-port N] [--control]\n"
    "                          [--seed-demo [--demo-password PW] [--demo-events-sec N]]\n"
    "  --data-dir DIR   where the database and the TLS files live\n"
    "                   (default $XDG_DATA_HOME/velmora-devservice)\n"
    "  --port N         HTTPS port on 127.0.0.1 (default 8443; 0 picks a free port)\n"
    "  --http-port N    also serve plain HTTP on 127.0.0.1 (0 picks a free port)\n"
    "  --control        enable the test-control endpoints below /_control\n"
    "  --seed-demo      make sure the demo account and its data exist\n"
    "  --demo-password PW  password of the demo accounts (default velmora-demo)\n"
    "  --demo-events-sec N with --seed-demo, a new notification event for the demo\n"
    "                   account every N seconds (default 45; 0: none)\n";

// A whole number from 0 to `max`, or invalid_argument with "{what}: {text}".
int parse_count(const std::string& text, int max, const std::string& what) {
    // std::stoi stops at the first character it cannot use, so "80x" gives 80 with used = 2;
    // comparing that with the length 3 rejects it. Its own exceptions for non-numbers and overflow
    // are swallowed so that every failure ends in the one message below.
    try {
        size_t used = 0;
        int n = std::stoi(text, &used);
        if (used == text.size() && n >= 0 && n <= max) return n;
    } catch (const std::exception&) {
    }
    throw std::invalid_argument(what + ": " + text);
}

int parse_port(const std::string& text) { return parse_count(text, 65535, "not a port number"); }

int parse_seconds(const std::string& text) {
    return parse_count(text, 86400, "not a number of seconds (0 to 86400)");
}

// A variable that is set but empty counts as unset. The last resort is a path relative to the
// working directory.
std::string default_data_dir() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
        return std::string(xdg) + "/velmora-devservice";
    }
    if (const char* home = std::getenv("HOME"); home && *home) {
        return std::string(home) + "/.local/share/velmora-devservice";
    }
    return "velmora-devservice-data";
}

Options parse_args(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the argument after the current option and moves i forward, so the loop does not
        // read the value as an option. It is called only in branches that need a value, and throws
        // if the option came last.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
            return argv[++i];
        };
        if (a.empty()) continue;  // launchers may append an empty argument
        if (a == "--data-dir") o.data_dir = value();
        else if (a == "--port") o.https_port = parse_port(value());
        else if (a == "--http-port") o.http_port = parse_port(value());
        else if (a == "--control") o.control = true;
        else if (a == "--seed-demo") o.seed_demo = true;
        else if (a == "--demo-password") o.demo_password = value();
        else if (a == "--demo-events-sec") o.demo_events_sec = parse_seconds(value());
        else if (a == "--help" || a == "-h") {
            std::cout << kUsage;
            std::exit(0);
        } else throw std::invalid_argument("unknown argument: " + a);
    }
    // Applied after the loop, so the environment is consulted only when no directory was given.
    if (o.data_dir.empty()) o.data_dir = default_data_dir();
    return o;
}

// Binds a server on loopback; returns the port or throws.
int bind_loopback(httplib::Server& server, int port, const char* what) {
    // With port 0 the system picks the port, so callers must use the returned number and not the
    // option.
    if (port == 0) {
        int bound = server.bind_to_any_port("127.0.0.1");
        if (bound <= 0) throw std::runtime_error(std::string("cannot bind the ") + what + " port");
        return bound;
    }
    if (!server.bind_to_port("127.0.0.1", port)) {
        throw std::runtime_error(std::string("cannot bind the ") + what + " port " + std::to_string(port));
    }
    return port;
}

void configure(httplib::Server& server, devservice::Service& service, const std::string& scheme) {
    // Enough workers that a few hung or slow scripted requests do not starve the others.
    server.new_task_queue = [] { return new httplib::ThreadPool(48); };
    // An idle kept-alive connection occupies a worker thread, so a short timeout returns it to the
    // pool soon.
    server.set_keep_alive_timeout(2);
    server.set_payload_max_length(64u * 1024u * 1024u);
    // The scheme is copied into the handler, as the parameter is gone once this function returns,
    // while the service is held by reference and must outlive the server.
    auto handler = [&service, scheme](const httplib::Request& req, httplib::Response& res) {
        service.handle(req, res, scheme);
    };
    // The pattern matches any path, which leaves the choice of endpoint to Service::handle.
    server.Get(".*", handler);
    server.Post(".*", handler);
    server.Put(".*", handler);
    server.Patch(".*", handler);
    server.Delete(".*", handler);
    server.Options(".*", handler);
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    try {
        options = parse_args(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "velmora-devservice: " << e.what() << "\n" << kUsage;
        // Exit status 2 marks a bad command line; failures while starting or running give 1.
        return 2;
    }

    // A stop signal, on whichever thread it lands, wakes the main thread through a pipe;
    // a peer that goes away must not kill us.
    if (pipe2(g_stop_pipe, O_CLOEXEC) != 0) {
        std::cerr << "velmora-devservice: pipe failed\n";
        return 1;
    }
    // Installed after the pipe exists, because the handler writes to it. SA_RESTART is not set, so
    // a blocked read may return with EINTR, which the wait loop below allows for.
    struct sigaction on_stop {};
    on_stop.sa_handler = note_stop_signal;
    sigemptyset(&on_stop.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &on_stop, nullptr);
    signal(SIGPIPE, SIG_IGN);

    try {
        std::filesystem::create_directories(options.data_dir);
        // Replaces the mode even of an existing directory, leaving access to the owner only, since
        // the database and the TLS key are kept below it.
        std::filesystem::permissions(options.data_dir, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
        auto tls = devservice::ensure_tls_files(options.data_dir + "/tls");

        // Declared before the servers and therefore destroyed after them, which their handlers'
        // references rely on.
        devservice::Service service(options);
        service.ca_file = tls.ca_cert;
        service.db.open(options.data_dir + "/devservice.sqlite3");
        devservice::register_accounts(service);
        devservice::register_groups(service);
        devservice::register_documents(service);
        devservice::register_notifications(service);
        devservice::register_metrics(service);
        devservice::register_upload(service);
        devservice::register_control(service);

        httplib::SSLServer https(tls.server_cert.c_str(), tls.server_key.c_str());
        if (!https.is_valid()) throw std::runtime_error("cannot load the server certificate");
        configure(https, service, "https");
        // Binding is separate from listening so that the real port is known before public_base is
        // built and before any request is handled.
        const int https_port = bind_loopback(https, options.https_port, "HTTPS");
        service.public_base = "https://127.0.0.1:" + std::to_string(https_port);

        std::unique_ptr<httplib::Server> http;
        // Stays -1 when plain HTTP is off, and the READY line reports it that way.
        int http_port = -1;
        if (options.http_port >= 0) {
            http = std::make_unique<httplib::Server>();
            configure(*http, service, "http");
            http_port = bind_loopback(*http, options.http_port, "HTTP");
        }

        if (options.seed_demo) {
            // Seeding runs before the listening threads start, so the first request already finds
            // the demo data.
            auto demo = devservice::seed_demo(service);
            service.say("[demo] user name: " + demo.value("username", std::string()) +
                        "  password: " + demo.value("password", std::string()));
        }

        std::thread demo_thread;
        if (options.seed_demo && options.demo_events_sec > 0)
            demo_thread = std::thread([&] { devservice::run_demo_events(service, options.demo_events_sec); });

        // listen_after_bind blocks until the server is stopped, so each server needs a thread of
        // its own.
        std::thread https_thread([&] { https.listen_after_bind(); });
        std::thread http_thread;
        if (http) http_thread = std::thread([&] { http->listen_after_bind(); });

        service.say("[devservice] CA certificate: " + tls.ca_cert +
                    " (let the client trust it with SSL_CERT_FILE=" + tls.ca_cert + ")");
        service.say("[devservice] API base: " + service.public_base + "/api");
        if (options.control) service.say("[devservice] test-control endpoints enabled below /_control");
        service.say("READY https_port=" + std::to_string(https_port) +
                    " http_port=" + std::to_string(http_port) + " ca=" + tls.ca_cert +
                    " data_dir=" + options.data_dir);

        char signal_byte = 0;
        // Retries only when a signal interrupted the read. A signal that arrived earlier is not
        // lost, because its byte waits in the pipe.
        while (::read(g_stop_pipe[0], &signal_byte, 1) < 0 && errno == EINTR) {
        }
        service.say("[devservice] stopping");
        service.control.stop();
        // The servers are stopped before the joins, as their threads would otherwise not return.
        // All threads must be joined before this block ends: they refer to its local objects, and
        // destroying a joinable std::thread terminates the process.
        https.stop();
        if (http) http->stop();
        https_thread.join();
        if (http_thread.joinable()) http_thread.join();
        if (demo_thread.joinable()) demo_thread.join();
    } catch (const std::exception& e) {
        std::cerr << "velmora-devservice: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
