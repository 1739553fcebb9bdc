#pragma once
// Owning wrappers for GLib values, so that a reference or an error is released on every
// path out of a scope, and callback data handed to C code is freed exactly once.
//
//   Owned<GVariant> reply{g_dbus_connection_call_sync(...)};   // unref at scope end
//   ErrorSlot error; g_file_get_contents(path, &data, &len, error.out());
//   if (error) log(error.message());
//   g_idle_add_full(..., OneShot<std::function<void()>>::release(std::move(fn)), ...);
#include <glib-object.h>
#include <glib.h>

#include <memory>
#include <string>
#include <utility>

namespace platform::glib {

namespace detail {
template <typename T>
struct Unref {
    void operator()(T* p) const noexcept {
        if (p) g_object_unref(p);
    }
};
template <>
struct Unref<GVariant> {
    void operator()(GVariant* p) const noexcept {
        if (p) g_variant_unref(p);
    }
};
template <>
struct Unref<GError> {
    void operator()(GError* p) const noexcept {
        if (p) g_error_free(p);
    }
};
template <>
struct Unref<GKeyFile> {
    void operator()(GKeyFile* p) const noexcept {
        if (p) g_key_file_unref(p);
    }
};
template <>
struct Unref<GBytes> {
    void operator()(GBytes* p) const noexcept {
        if (p) g_bytes_unref(p);
    }
};
template <>
struct Unref<GMainContext> {
    void operator()(GMainContext* p) const noexcept {
        if (p) g_main_context_unref(p);
    }
};
template <>
struct Unref<GMainLoop> {
    void operator()(GMainLoop* p) const noexcept {
        if (p) g_main_loop_unref(p);
    }
};
template <>
struct Unref<GSource> {
    void operator()(GSource* p) const noexcept {
        if (p) g_source_unref(p);
    }
};
template <>
struct Unref<char> {
    void operator()(char* p) const noexcept { g_free(p); }
};
}  // namespace detail

// One owned reference (GObject, GVariant, GError, GKeyFile, GBytes, GMainContext,
// GMainLoop, GSource) or one g_malloc'd string (Owned<char>). Takes over the reference it
// is given; `adopt_ref` adds one first, for borrowed GObject pointers that must be kept.
template <typename T>
class Owned {
public:
    Owned() = default;
    explicit Owned(T* p) noexcept : p_(p) {}
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    Owned(Owned&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Owned& operator=(Owned&& other) noexcept {
        if (this != &other) reset(std::exchange(other.p_, nullptr));
        return *this;
    }
    ~Owned() { reset(); }

    static Owned adopt_ref(T* p) noexcept {
        if (p) g_object_ref(p);
        return Owned(p);
    }

    T* get() const noexcept { return p_; }
    T* operator->() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    // Gives the reference away (to a C function that takes ownership).
    [[nodiscard]] T* release() noexcept { return std::exchange(p_, nullptr); }
    void reset(T* p = nullptr) noexcept {
        T* old = std::exchange(p_, p);
        detail::Unref<T>{}(old);
    }
    // For C out-parameters (`T** out`): drops what is held and lets the callee fill it.
    T** out() noexcept {
        reset();
        return &p_;
    }

private:
    T* p_ = nullptr;
};

// A GError out-parameter with its message.
class ErrorSlot {
public:
    GError** out() noexcept { return error_.out(); }
    explicit operator bool() const noexcept { return static_cast<bool>(error_); }
    const GError* get() const noexcept { return error_.get(); }
    std::string message() const { return error_ ? std::string(error_->message ? error_->message : "") : std::string(); }
    bool matches(GQuark domain, int code) const noexcept { return error_ && g_error_matches(error_.get(), domain, code); }

private:
    Owned<GError> error_;
};

// Callback data handed to a C API that frees it through a GDestroyNotify (or a
// GClosureNotify): `release` moves the value to the heap and answers the raw pointer,
// `from` reads it back inside the callback, `destroy` / `destroy_closure` free it.
template <typename T>
struct OneShot {
    static gpointer release(T value) { return new T(std::move(value)); }
    static T& from(gpointer data) noexcept { return *static_cast<T*>(data); }
    static void destroy(gpointer data) noexcept { delete static_cast<T*>(data); }
    static void destroy_closure(gpointer data, GClosure*) noexcept { delete static_cast<T*>(data); }
    // Takes the value back into an owner (for callbacks that run exactly once and have no
    // destroy notify of their own).
    static std::unique_ptr<T> take(gpointer data) noexcept { return std::unique_ptr<T>(static_cast<T*>(data)); }
};

}  // namespace platform::glib
