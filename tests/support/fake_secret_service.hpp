#pragma once
// A private D-Bus session bus of a test's own, and a stand-in Secret Service on it, for the
// cases the real gnome-keyring cannot show: no store on the bus at all, a store that never
// answers (as one stuck behind an unlock prompt), a store that fails every call.
//
//   PrivateBus bus;                          // DBUS_SESSION_BUS_ADDRESS now points at it
//   FakeSecretService store(bus, FakeSecretService::Behaviour::fail);
//
// The bus has no activatable services, so a name nobody owns stays unowned. Make the bus
// before this process first talks to a session bus: GLib keeps its first connection.
#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace testsupport {

// A dbus-daemon with no service directories, its address exported as the session bus of
// this process; stopped when the object goes.
class PrivateBus {
public:
    PrivateBus() { start(); }
    ~PrivateBus() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const { return address_; }

private:
    void start() {
        char tmpl[] = "/tmp/velmora-private-bus-XXXXXX";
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
        pid_ = ::fork();
        if (pid_ == 0) {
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

    std::string dir_;
    pid_t pid_ = -1;
    std::string address_;
};

// Owns org.freedesktop.secrets on a bus, on a thread of its own, and either keeps every
// method call unanswered until it stops (silent) or answers each with a D-Bus error (fail).
class FakeSecretService {
public:
    enum class Behaviour { silent, fail };
    static constexpr const char* kFailure = "The secret store is broken";

    FakeSecretService(const PrivateBus& bus, Behaviour behaviour) : address_(bus.address()), behaviour_(behaviour) {
        thread_ = std::thread([this] { run(); });
        std::unique_lock lock(mutex_);
        ready_cv_.wait(lock, [this] { return ready_; });
    }
    ~FakeSecretService() {
        g_main_context_invoke(
            context_,
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        thread_.join();
    }
    FakeSecretService(const FakeSecretService&) = delete;
    FakeSecretService& operator=(const FakeSecretService&) = delete;

    // Method calls received so far, and those of one method.
    int calls() const { return calls_; }
    int calls_of(const std::string& method) const {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (const auto& m : methods_) n += m == method;
        return n;
    }

private:
    static constexpr const char* kIntrospection = R"(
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
    <method name="Unlock">
      <arg type="ao" direction="in"/>
      <arg type="ao" direction="out"/><arg type="o" direction="out"/>
    </method>
    <method name="GetSecrets">
      <arg type="ao" direction="in"/><arg type="o" direction="in"/>
      <arg type="a{o(oayays)}" direction="out"/>
    </method>
    <method name="ReadAlias">
      <arg type="s" direction="in"/><arg type="o" direction="out"/>
    </method>
    <property name="Collections" type="ao" access="read"/>
  </interface>
</node>)";

    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                        GDBusMethodInvocation* invocation, gpointer self) {
        auto* s = static_cast<FakeSecretService*>(self);
        {
            std::lock_guard lock(s->mutex_);
            s->methods_.emplace_back(method);
        }
        ++s->calls_;
        if (s->behaviour_ == Behaviour::fail)
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", kFailure);
        else
            s->pending_.push_back(invocation);  // never answered while the test runs
    }

    static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                                 gpointer) {
        return g_variant_new_objv(nullptr, 0);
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
                                                      g_variant_new("(su)", "org.freedesktop.secrets", 0u), nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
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

    std::string address_;
    Behaviour behaviour_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable ready_cv_;
    bool ready_ = false;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::atomic<int> calls_{0};
    std::vector<std::string> methods_;
    std::vector<GDBusMethodInvocation*> pending_;
};

}  // namespace testsupport
