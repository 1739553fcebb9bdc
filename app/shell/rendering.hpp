#pragma once
// How WebKit draws the page. On a desktop without hardware rendering WebKit's default
// draws through Mesa's software OpenGL, which compiles shaders for the page's effects on
// the first frame (over a second with an empty shader cache) and costs memory; Skia's CPU
// rasteriser draws the same page much sooner there. On a real GPU WebKit's default stays.
//
// Whatever draws the content, WebKit composites the window through software GL there too,
// so the web view also composites only what changed from frame to frame, and its start
// (the intro's motion, the onboarding dialogs' entrance) draws without compositing.
//
// The rasteriser choice is made before GTK starts (WebKit reads WEBKIT_SKIA_ENABLE_CPU_RENDERING when
// its processes start) and never replaces a value the user set, whatever it is.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::shell {

inline constexpr const char* kCpuRenderingVariable = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

// What the choice depends on.
struct RenderingEnvironment {
    std::optional<std::string> cpu_rendering;          // WEBKIT_SKIA_ENABLE_CPU_RENDERING, as set
    std::optional<std::string> libgl_always_software;  // LIBGL_ALWAYS_SOFTWARE
    std::optional<std::string> gallium_driver;         // GALLIUM_DRIVER
    bool render_node = false;                          // a DRI render node this user can open
    std::optional<std::string> disable_compositing;    // WEBKIT_DISABLE_COMPOSITING_MODE, as set
    std::optional<std::string> force_compositing;      // WEBKIT_FORCE_COMPOSITING_MODE, as set
};

// Whether Mesa is told to render in software: LIBGL_ALWAYS_SOFTWARE set to anything but
// empty or one of Mesa's false words, or GALLIUM_DRIVER naming a software rasteriser.
inline bool software_gl_forced(const RenderingEnvironment& env) {
    auto lower = [](std::string s) {
        for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        return s;
    };
    if (env.libgl_always_software) {
        std::string v = lower(*env.libgl_always_software);
        if (!v.empty() && v != "0" && v != "n" && v != "no" && v != "f" && v != "false") return true;
    }
    if (env.gallium_driver) {
        std::string v = lower(*env.gallium_driver);
        if (v == "llvmpipe" || v == "softpipe" || v == "swrast") return true;
    }
    return false;
}

// Whether the desktop composites in software: no render node, or software GL forced. WebKit
// then composites through Mesa's software rasteriser whatever draws the page's content.
inline bool software_compositing(const RenderingEnvironment& env) {
    return !env.render_node || software_gl_forced(env);
}

// Whether to set WEBKIT_SKIA_ENABLE_CPU_RENDERING=1: only when the user has not set it and
// the desktop has no hardware rendering (no render node, or software GL forced).
inline bool should_enable_cpu_rendering(const RenderingEnvironment& env) {
    if (env.cpu_rendering) return false;
    return software_compositing(env);
}

// The WebKit feature that recomposes only the damaged part of the window on each frame.
inline constexpr const char* kDamageCompositingFeature = "UseDamagingInformationForCompositing";

// The WebKit features the window's web view switches on. In software compositing WebKit's
// default recomposes the whole window on every frame while anything animates (about one
// core for as long as even a small element moves); with the damage it recomposes the
// changed rectangles only. On a GPU WebKit's default stays.
inline std::vector<std::string> web_features_for(const RenderingEnvironment& env) {
    if (software_compositing(env)) return {kDamageCompositingFeature};
    return {};
}

// How long after the page's first load the web view starts compositing; until then it draws
// without. In software compositing every frame of an animation goes through software GL: the
// start's motion (the intro splash shines for 2 s and fades out by 2.7 s after the page
// starts) costs far less CPU repainting the changed rectangles straight into the view's
// backing store. Later, compositing keeps long lists and scrolling smooth: its tiles are
// painted off the page's main thread, where painting without it doubled a 10,000-row list's
// longest task. Answers nothing (WebKit's default from the start) with hardware rendering,
// or when the user chose either way through WebKit's own variables, which then decide.
inline constexpr std::chrono::milliseconds kCompositeAfterLoad{3000};
inline std::optional<std::chrono::milliseconds> composite_after_load_for(const RenderingEnvironment& env) {
    if (env.disable_compositing || env.force_compositing || !software_compositing(env)) return std::nullopt;
    return kCompositeAfterLoad;
}

// Whether `dri_dir` holds a render node (renderD*) that this user may read and write.
inline bool has_render_node(const std::filesystem::path& dri_dir = "/dev/dri") {
    DIR* dir = opendir(dri_dir.c_str());
    if (!dir) return false;
    bool found = false;
    while (dirent* entry = readdir(dir)) {
        if (std::string_view(entry->d_name).rfind("renderD", 0) != 0) continue;
        if (access((dri_dir / entry->d_name).c_str(), R_OK | W_OK) == 0) {
            found = true;
            break;
        }
    }
    closedir(dir);
    return found;
}

// The rendering environment of this process.
inline RenderingEnvironment current_rendering_environment(const std::filesystem::path& dri_dir = "/dev/dri") {
    auto get = [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    };
    return {get(kCpuRenderingVariable), get("LIBGL_ALWAYS_SOFTWARE"), get("GALLIUM_DRIVER"), has_render_node(dri_dir),
            get("WEBKIT_DISABLE_COMPOSITING_MODE"), get("WEBKIT_FORCE_COMPOSITING_MODE")};
}

// Sets WEBKIT_SKIA_ENABLE_CPU_RENDERING=1 where it helps. Call first in main, before GTK
// starts and before any other thread exists. Answers whether it was set.
inline bool choose_rendering(const std::filesystem::path& dri_dir = "/dev/dri") {
    if (!should_enable_cpu_rendering(current_rendering_environment(dri_dir))) return false;
    return setenv(kCpuRenderingVariable, "1", 0) == 0;
}

}  // namespace velmora::shell
