// The start-up choice of WebKit's CPU rasteriser: a table of environments, the render-node
// probe on real folders, and the choice applied to this process's environment.
#include "app/shell/rendering.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace vs = velmora::shell;
namespace fs = std::filesystem;
using std::nullopt;

// A user value that is set, even to an empty string, settles the matter and nothing is enabled.
// Otherwise the CPU rasteriser is enabled when there is no render node or when software GL is
// forced by either variable.
TEST(Rendering, ChoiceFollowsTheDesktopAndKeepsTheUsersValue) {
    struct Case {
        const char* name;
        // nullopt means the variable is unset, which differs from set but empty: an empty user
        // value still counts as the user's choice.
        std::optional<std::string> user_value, libgl_software, gallium;
        bool render_node;
        bool enable;
    };
    // "0", "False", "no" and the empty string all count as not forcing software GL, and llvmpipe
    // and softpipe count as software drivers where radeonsi does not. A user value of "1" expects
    // false because the variable already holds a value and there is nothing left to enable.
    const Case cases[] = {
        {"GPU render node, nothing forced: WebKit's default", nullopt, nullopt, nullopt, true, false},
        {"no render node", nullopt, nullopt, nullopt, false, true},
        {"render node, LIBGL_ALWAYS_SOFTWARE=1", nullopt, "1", nullopt, true, true},
        {"render node, LIBGL_ALWAYS_SOFTWARE=true", nullopt, "true", nullopt, true, true},
        {"render node, LIBGL_ALWAYS_SOFTWARE=0", nullopt, "0", nullopt, true, false},
        {"render node, LIBGL_ALWAYS_SOFTWARE=False", nullopt, "False", nullopt, true, false},
        {"render node, LIBGL_ALWAYS_SOFTWARE=no", nullopt, "no", nullopt, true, false},
        {"render node, LIBGL_ALWAYS_SOFTWARE empty", nullopt, "", nullopt, true, false},
        {"render node, GALLIUM_DRIVER=llvmpipe", nullopt, nullopt, "llvmpipe", true, true},
        {"render node, GALLIUM_DRIVER=softpipe", nullopt, nullopt, "softpipe", true, true},
        {"render node, GALLIUM_DRIVER=radeonsi", nullopt, nullopt, "radeonsi", true, false},
        {"user set 0, no render node", "0", nullopt, nullopt, false, false},
        {"user set 1, no render node", "1", nullopt, nullopt, false, false},
        {"user set it empty, software forced", "", "1", nullopt, true, false},
    };
    for (const auto& c : cases) {
        // The fields are filled by position, and several neighbours share the type optional
        // string, so reordering them in the struct would still compile while feeding values to the
        // wrong field. The last two are WebKit's disable and force compositing variables.
        vs::RenderingEnvironment env{c.user_value, c.libgl_software, c.gallium, c.render_node, nullopt, nullopt};
        EXPECT_EQ(vs::should_enable_cpu_rendering(env), c.enable) << c.name;
    }
}

// The same signs of software rendering decide here, but the user's rasteriser value plays no part:
// without a render node the feature is on for "0", "1" and unset alike.
TEST(Rendering, SoftwareCompositingRecomposesOnlyTheDamage) {
    struct Case {
        const char* name;
        std::optional<std::string> user_value, libgl_software, gallium;
        bool render_node;
        bool damage_only;
    };
    const Case cases[] = {
        {"GPU render node, nothing forced: WebKit's default", nullopt, nullopt, nullopt, true, false},
        {"no render node", nullopt, nullopt, nullopt, false, true},
        {"no render node, the user chose WebKit's GL rasteriser", "0", nullopt, nullopt, false, true},
        {"no render node, the user chose the CPU rasteriser", "1", nullopt, nullopt, false, true},
        {"render node, LIBGL_ALWAYS_SOFTWARE=1", nullopt, "1", nullopt, true, true},
        {"render node, LIBGL_ALWAYS_SOFTWARE=0", nullopt, "0", nullopt, true, false},
        {"render node, GALLIUM_DRIVER=llvmpipe", nullopt, nullopt, "llvmpipe", true, true},
        {"render node, GALLIUM_DRIVER=radeonsi", nullopt, nullopt, "radeonsi", true, false},
        {"render node, the user chose the CPU rasteriser", "1", nullopt, nullopt, true, false},
    };
    for (const auto& c : cases) {
        vs::RenderingEnvironment env{c.user_value, c.libgl_software, c.gallium, c.render_node, nullopt, nullopt};
        std::vector<std::string> expected;
        if (c.damage_only) expected.push_back("UseDamagingInformationForCompositing");
        // The whole list is compared, so any additional feature fails the case, and a GPU desktop
        // must get an empty list.
        EXPECT_EQ(vs::web_features_for(env), expected) << c.name;
    }
}

TEST(Rendering, SoftwareCompositingDesktopsStartWithoutCompositing) {
    struct Case {
        const char* name;
        std::optional<std::string> libgl_software;
        bool render_node;
        std::optional<std::string> disable, force;
        bool delayed;  // starts without compositing, composites kCompositeAfterLoad after the load
    };
    // What counts for the two compositing variables is that they are set, not their value: a
    // disable value of "0" stops the delay just as "1" does.
    const Case cases[] = {
        {"GPU render node: WebKit's default from the start", nullopt, true, nullopt, nullopt, false},
        {"no render node", nullopt, false, nullopt, nullopt, true},
        {"render node, LIBGL_ALWAYS_SOFTWARE=1", "1", true, nullopt, nullopt, true},
        {"render node, LIBGL_ALWAYS_SOFTWARE=0", "0", true, nullopt, nullopt, false},
        {"no render node, the user forces compositing", nullopt, false, nullopt, "1", false},
        {"no render node, the user set WEBKIT_DISABLE_COMPOSITING_MODE=0", nullopt, false, "0", nullopt, false},
        {"no render node, the user disables compositing", nullopt, false, "1", nullopt, false},
        {"GPU render node, the user disables compositing", nullopt, true, "1", nullopt, false},
    };
    for (const auto& c : cases) {
        vs::RenderingEnvironment env{nullopt, c.libgl_software, nullopt, c.render_node, c.disable, c.force};
        // With either of WebKit's own variables set, the view keeps WebKit's default policy
        // and WebKit follows the variable.
        auto expected = c.delayed ? std::optional(vs::kCompositeAfterLoad) : nullopt;
        // nullopt stands for no delay, so the view keeps the default policy; otherwise the result
        // must be exactly kCompositeAfterLoad.
        EXPECT_EQ(vs::composite_after_load_for(env), expected) << c.name;
    }
}

TEST(Rendering, RenderNodeProbe) {
    // The process id in the name keeps test processes running at the same time out of each other's
    // folder.
    fs::path root = fs::temp_directory_path() / ("velmora-dri-" + std::to_string(::getpid()));
    fs::remove_all(root);
    struct Case {
        const char* name;
        std::vector<std::string> entries;
        bool found;
    };
    // The name has to begin with renderD; containing it further in is not enough.
    const Case cases[] = {
        {"render node beside a card", {"card0", "renderD128"}, true},
        {"only a card node", {"card0"}, false},
        {"empty folder", {}, false},
        {"a name that only contains renderD", {"by-path-renderD128"}, false},
    };
    for (const auto& c : cases) {
        fs::create_directories(root);
        // The temporary stream creates an empty regular file and closes it at the end of the
        // statement. The probe is thus expected to go by name, not by whether the entry is a
        // device.
        for (const auto& e : c.entries) std::ofstream(root / e) << "";
        EXPECT_EQ(vs::has_render_node(root), c.found) << c.name;
        // Each case starts from a fresh folder, and after the last one the folder is gone, which
        // the check below the loop relies on.
        fs::remove_all(root);
    }
    // A missing folder must read as no render node; an exception would fail the test.
    EXPECT_FALSE(vs::has_render_node(root)) << "missing folder";
}

// The steps share one process environment and one folder, so their order matters: each sets up
// only what differs from the step before.
TEST(Rendering, ChoiceAppliedToTheEnvironment) {
    // The folder is not created yet, so the first two calls find no render node.
    fs::path no_dri = fs::temp_directory_path() / ("velmora-no-dri-" + std::to_string(::getpid()));
    fs::remove_all(no_dri);
    // Values inherited from the shell that runs the tests would otherwise take part in the choice.
    unsetenv("LIBGL_ALWAYS_SOFTWARE");
    unsetenv("GALLIUM_DRIVER");

    unsetenv(vs::kCpuRenderingVariable);
    EXPECT_TRUE(vs::choose_rendering(no_dri));
    ASSERT_NE(getenv(vs::kCpuRenderingVariable), nullptr);
    EXPECT_STREQ(getenv(vs::kCpuRenderingVariable), "1");

    // The last argument asks for overwriting; the variable still holds the "1" from the first
    // call, and "0" would not replace it without that.
    setenv(vs::kCpuRenderingVariable, "0", 1);
    EXPECT_FALSE(vs::choose_rendering(no_dri));
    EXPECT_STREQ(getenv(vs::kCpuRenderingVariable), "0") << "the user's own value stays";

    fs::create_directories(no_dri);
    std::ofstream(no_dri / "renderD128") << "";
    // The "0" from the step above would count as the user's value and give false by itself, hiding
    // whether the render node was found.
    unsetenv(vs::kCpuRenderingVariable);
    EXPECT_FALSE(vs::choose_rendering(no_dri));
    EXPECT_EQ(getenv(vs::kCpuRenderingVariable), nullptr) << "a GPU keeps WebKit's default";
    // The render node is still there and the variable is still unset, so this setting alone turns
    // the result to true.
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    EXPECT_TRUE(vs::choose_rendering(no_dri));
    EXPECT_STREQ(getenv(vs::kCpuRenderingVariable), "1");
    // Leaves no forced value behind for later tests in the same process.
    unsetenv("LIBGL_ALWAYS_SOFTWARE");
    unsetenv(vs::kCpuRenderingVariable);
    fs::remove_all(no_dri);
}
