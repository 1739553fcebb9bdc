// A secret store that takes calls and never answers (as a keyring stuck behind an unlock
// prompt does): every call must come back by its time bound, as a failure.
#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/secret/secret.hpp"

namespace ps = platform::secret;

namespace {

constexpr const char* kIntrospection = R"(
<node>
  <interface name="org.freedesktop.Secret.Service">
    <method name="OpenSession">
      <arg type="s" direction="in"/><arg type="v" direction="in"/>
      <arg type="v" direction="out"/><arg type="o" direction="out"/>
    </method>
    <method name="SearchItems">
      <arg type="a{ss}" direction="in"/>
      <arg type="ao" direction="out"/><arg type="ao" direction="out"/>
    </method>
    <property name="Collections" type="ao" access="read"/>
  </interface>
</node>)";

// Owns org.freedesktop.secrets on a private bus, on a thread of its own, and keeps every
// method call unanswered until it stops.
class SilentSecretService {
public:
    SilentSecretService() {
        start_bus();
        thread_ = std::thread([this] { run(); });
        std::unique_lock lock(mutex_);
        ready_cv_.wait(lock, [this] { return ready_; });
    }

    ~SilentSecretService() {
        g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        }, loop_);
        thread_.join();
        // This process keeps its connection to the bus; the daemon just goes away.
        if (daemon_pid_ > 0) {
            ::kill(daemon_pid_, SIGTERM);
            ::waitpid(daemon_pid_, nullptr, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    int calls() const { return calls_; }

private:
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                        GDBusMethodInvocation* invocation, gpointer self) {
        auto* s = static_cast<SilentSecretService*>(self);
        ++s->calls_;
        s->pending_.push_back(invocation);  // never answered while the test runs
    }

    static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                                 gpointer) {
        return g_variant_new_objv(nullptr, 0);
    }

    // A private dbus-daemon with no activatable services, its address exported as the
    // session bus of this process.
    void start_bus() {
        char tmpl[] = "/tmp/velmora-hung-bus-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        const std::string config = dir_ + "/bus.conf";
        FILE* f = std::fopen(config.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fprintf(f,
                     "<busconfig><type>session</type><listen>unix:dir=%s</listen>"
                     "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                     "<allow eavesdrop=\"true\"/><allow receive_sender=\"*\"/><allow own=\"*\"/></policy>"
                     "</busconfig>",
                     dir_.c_str());
        std::fclose(f);
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        daemon_pid_ = ::fork();
        if (daemon_pid_ == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            const std::string arg = "--config-file=" + config;
            ::execlp("dbus-daemon", "dbus-daemon", arg.c_str(), "--nofork", "--print-address=1", nullptr);
            ::_exit(127);
        }
        ::close(out[1]);
        char buf[1024];
        std::string line;
        ssize_t n;
        while (line.find('\n') == std::string::npos && (n = ::read(out[0], buf, sizeof buf)) > 0)
            line.append(buf, static_cast<std::size_t>(n));
        ::close(out[0]);
        ASSERT_NE(line.find('\n'), std::string::npos) << "dbus-daemon did not start";
        address_ = line.substr(0, line.find('\n'));
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    }

    void run() {
        context_ = g_main_context_new();
        g_main_context_push_thread_default(context_);
        loop_ = g_main_loop_new(context_, FALSE);
        GError* error = nullptr;
        GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
        static const GDBusInterfaceVTable vtable = {on_call, on_property, nullptr, {nullptr}};
        g_dbus_connection_register_object(conn, "/org/freedesktop/secrets", node->interfaces[0], &vtable, this,
                                          nullptr, nullptr);
        GVariant* reply = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "RequestName",
                                                      g_variant_new("(su)", "org.freedesktop.secrets", 0u),
                                                      nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (reply) g_variant_unref(reply);
        {
            std::lock_guard lock(mutex_);
            ready_ = true;
        }
        ready_cv_.notify_all();
        g_main_loop_run(loop_);
        for (auto* inv : pending_)
            g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.Failed", "stopping");
        g_dbus_connection_flush_sync(conn, nullptr, nullptr);
        g_dbus_node_info_unref(node);
        g_object_unref(conn);
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }

    std::string dir_;
    pid_t daemon_pid_ = -1;
    std::string address_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable ready_cv_;
    bool ready_ = false;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::atomic<int> calls_{0};
    std::vector<GDBusMethodInvocation*> pending_;
};

}  // namespace

TEST(HungSecretStore, EveryCallEndsByItsTimeBoundAsAFailure) {
    SilentSecretService service;
    ps::Options options;
    options.timeout = std::chrono::milliseconds(400);
    const ps::Entry entry{"velmora-platform-test", "hung"};

    struct Step {
        const char* what;
        std::function<std::pair<bool, std::string>()> call;
    } steps[] = {
        {"lookup",
         [&] {
             auto r = ps::lookup(entry, options);
             return std::make_pair(r.status == ps::Found::failed, r.error);
         }},
        {"store",
         [&] {
             auto r = ps::store(entry, "label", "value", options);
             return std::make_pair(!r.ok(), r.ok() ? std::string() : r.error());
         }},
        {"remove",
         [&] {
             auto r = ps::remove(entry, options);
             return std::make_pair(!r.ok(), r.ok() ? std::string() : r.error());
         }},
    };
    for (const auto& step : steps) {
        const auto start = std::chrono::steady_clock::now();
        auto [failed, error] = step.call();
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(failed) << step.what;
        EXPECT_EQ(error, "the secret store did not answer within 400 ms") << step.what;
        EXPECT_GE(took, std::chrono::milliseconds(400)) << step.what;
        EXPECT_LT(took, std::chrono::seconds(3)) << step.what;
    }
    EXPECT_GT(service.calls(), 0);
}
