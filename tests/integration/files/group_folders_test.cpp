// Group folders against the local service over TLS: a folder becomes a group folder, keeps
// its "[gid]" through a rename, and deleting it deletes the service group (a refusal, 404
// included, removes nothing); a nested group folder is removed locally only.
#include <gtest/gtest.h>

#include "app/config/state.hpp"
#include "app/files/files.hpp"
#include "tests/integration/service/service_fixture.hpp"
#include "tests/unit/app/files/files_fixture.hpp"

namespace {

namespace vf = velmora::files;
namespace vc = velmora::config;
namespace fs = std::filesystem;
using devservice::testing::Answer;
using nlohmann::json;
using testsupport::write_text;

// Drives the folder commands against the fixture's service and compares three records after a
// call: the requests the service saw, the folders on disk, and the "groups" object of state.json,
// which maps a group id to the folder's full path. SetUp adds an account, makes the root and
// stores both in the configuration, so a test can call the commands at once. Answers set with
// svc_.script are used up in order, after which the service answers for itself; the tests rely on
// this to mix refusals with real groups.
class GroupFolders : public servicetest::LocalServiceTest {
protected:
    void SetUp() override {
        // The account has to exist first, because its id and token go into the configuration
        // written below.
        user_ = svc_.add_user("files@example.com");
        fs::create_directories(root());
        filestest::configure_roots(root().string(), {}, user_.user_id, base(), user_.auth_token);
    }
    fs::path root() const { return home_.path() / "Docs"; }
    // Joined as plain text, because the state holds full paths as strings and the tests compare
    // them exactly: at("Reports [x]") gives the root, a slash and "Reports [x]".
    std::string at(const std::string& rel) const { return root().string() + "/" + rel; }
    // Reads the state anew on each call, so a check sees what the command just before it wrote.
    json groups() { return vc::read_state()["groups"]; }
    std::size_t posts() const { return svc_.requests("/api/create_group").size(); }

    devservice::testing::SeededUser user_;
};

TEST_F(GroupFolders, CreateRenameDelete) {
    fs::create_directory(root() / "Reports");
    testsupport::write_text(root() / "Reports/a.md", "a");
    // The capture ends before the first ASSERT, since a failing ASSERT returns from the test and
    // would leave stdout captured.
    testing::internal::CaptureStdout();
    auto gid = vf::create_group_for_folder("Reports", std::nullopt);
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(gid.ok()) << gid.error();
    // The result holds a JSON value; the conversion to a string on the next line would throw for
    // another type, so the type is asserted first.
    ASSERT_TRUE(gid->is_string());
    const std::string id = *gid;
    EXPECT_NE(printed.find("[create_group_for_folder] POST " + url("/create_group")), std::string::npos);
    EXPECT_NE(printed.find("[create_group_for_folder] created gid=" + id), std::string::npos);
    EXPECT_EQ(printed.find(user_.auth_token), std::string::npos) << "the token is never printed";

    auto sent = svc_.requests("/api/create_group");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].header("Auth-Token"), user_.auth_token);
    // An ordered list of pairs: the comparison fails on a changed field order as well as on a
    // changed value.
    const devservice::testing::HeaderList form = {{"name", "Reports"},
                                                  {"category", "Other"},
                                                  {"description", "Created from desktop by " + user_.user_id},
                                                  {"visibility", "private"}};
    EXPECT_EQ(sent[0].form(), form);
    // The new name is the old one, a space and the id in brackets. The checks below show a move,
    // not a copy: the file is under the new name and the old name is gone.
    const std::string folder = "Reports [" + id + "]";
    EXPECT_TRUE(fs::exists(root() / folder / "a.md"));
    EXPECT_FALSE(fs::exists(root() / "Reports"));
    EXPECT_EQ(groups()[id], at(folder));

    // The page keeps the "[gid]" ending; the group follows the folder.
    const std::string renamed = "Archive [" + id + "]";
    ASSERT_TRUE(vf::rename_entry(folder, renamed).ok());
    EXPECT_EQ(groups()[id], at(renamed));

    auto deleted = vf::delete_entry(renamed);
    ASSERT_TRUE(deleted.ok()) << deleted.error();
    auto dels = svc_.requests("/api/delete_group");
    ASSERT_EQ(dels.size(), 1u);
    EXPECT_EQ(dels[0].method, "DELETE");
    EXPECT_EQ(dels[0].query_param("group_id"), id);
    EXPECT_EQ(dels[0].header("Auth-Token"), user_.auth_token);
    EXPECT_FALSE(fs::exists(root() / renamed));
    EXPECT_FALSE(groups().contains(id));

    // The service answers 404 for the group: that is a refusal like any other, so the
    // command fails with its text and removes nothing, neither the folder nor its state.
    const std::string again = "Again [" + id + "]";
    fs::create_directory(root() / again);
    write_text(root() / again / "kept.md", "k");
    // The id was deleted on the service a moment ago, so its 404 needs no script. The state is
    // filled by hand with a mapping and a file record, so that the comparison at the end would
    // notice the loss of either.
    json state = vc::read_state();
    state["groups"][id] = at(again);
    state["files"][at(again + "/kept.md")] = {{"size", 1}, {"mtime", 1.0}};
    ASSERT_TRUE(vc::write_state(state).ok());
    auto refused = vf::delete_entry(again);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Failed to delete group " + id + ": 404 Not Found");
    // Two in total: the accepted deletion above and this refused one, as the request log was not
    // cleared between them.
    EXPECT_EQ(svc_.requests("/api/delete_group").size(), 2u);
    EXPECT_TRUE(fs::exists(root() / again / "kept.md"));
    EXPECT_EQ(vc::read_state(), state) << "state.json untouched";
}

TEST_F(GroupFolders, NamesParentsAndNestedGroupFolders) {
    fs::create_directories(root() / "Clients/2024/Q1 & Q2: plans");
    // The parent is given relative to the root, and the name is that of a folder already in it;
    // the command does not create the folder.
    auto gid = vf::create_group_for_folder("Q1 & Q2: plans", std::string("Clients/2024"));
    ASSERT_TRUE(gid.ok()) << gid.error();
    const std::string id = *gid;
    // The "&" and the ":" each become one underscore in the folder name while the spaces stay, so
    // "Q1 & Q2: plans" turns into "Q1 _ Q2_ plans" before the id is added.
    const std::string nested = "Clients/2024/Q1 _ Q2_ plans [" + id + "]";
    EXPECT_TRUE(fs::is_directory(root() / nested));
    EXPECT_EQ(groups()[id], at(nested));

    // Moving the parent moves the nested group folder's path with it.
    ASSERT_TRUE(vf::rename_entry("Clients", "Customers").ok());
    const std::string moved = "Customers/2024/Q1 _ Q2_ plans [" + id + "]";
    EXPECT_EQ(groups()[id], at(moved));

    // Not directly in the root: removed locally, no service request, its path dropped.
    svc_.clear_requests();
    ASSERT_TRUE(vf::delete_entry(moved).ok());
    // The "[gid]" ending alone does not lead to a service request; the same ending on a folder
    // directly in the root does, as CreateRenameDelete shows.
    EXPECT_TRUE(svc_.requests("/api/delete_group").empty());
    EXPECT_FALSE(fs::exists(root() / moved));
    EXPECT_FALSE(groups().contains(id));
}

TEST_F(GroupFolders, LocalRefusalsComeBeforeTheService) {
    // Not used by the table: it is for the missing user id at the end, where the folder must exist
    // so that the id is the one thing lacking.
    fs::create_directory(root() / "Plain");
    testsupport::write_text(root() / "file.md", "f");
    struct Case {
        std::string name;
        std::optional<std::string> parent;
        std::string error;
    };
    // The first four are refused for the text of the name or the parent, the last two for what is
    // on disk: nothing there, or a file in place of a folder.
    const Case cases[] = {
        {"a/b", std::nullopt, "Name must not contain path separators"},
        {"  ", std::nullopt, "Name cannot be empty"},
        {"..", std::nullopt, "Invalid name"},
        {"x", std::string("../elsewhere"), "Path outside root"},
        {"Missing", std::nullopt, "No such file or directory (os error 2)"},
        {"file.md", std::nullopt, "Not a directory (os error 20)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = vf::create_group_for_folder(c.name, c.parent);
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.error(), c.error);
    }
    EXPECT_EQ(posts(), 0u) << "no group was made on the service";
    EXPECT_FALSE(vc::read_state().contains("groups") && groups().size() > 0);

    // The token stays configured and just the user id is taken away, so the error can be about
    // nothing else.
    filestest::configure_roots(root().string(), {}, std::nullopt, base(), user_.auth_token);
    auto no_user = vf::create_group_for_folder("Plain", std::nullopt);
    EXPECT_EQ(no_user.error(), "Missing user_id");
    EXPECT_EQ(posts(), 0u);
}

TEST_F(GroupFolders, ServiceAnswersAndRedirects) {
    fs::create_directory(root() / "Plain");
    struct Case {
        const char* name;
        std::vector<Answer> answers;  // scripted for /api/create_group, in order
        std::string error;            // empty: success
        std::size_t requests;
    };
    const std::string target = url("/create_group");
    // The success has to be last, because it renames "Plain" and the cases before it need that
    // folder under its old name. The request counts include the redirected ones: three 307s use up
    // three requests and the third is reported as the failure, while one 307 leads to a second
    // request that the service answers itself.
    const Case cases[] = {
        {"forbidden", {Answer::json(403, {{"detail", "no"}})}, "create_group failed: 403 Forbidden", 1},
        {"numeric id", {Answer::json(200, {{"group_id", 17}})}, "group_id missing", 1},
        {"not JSON", {Answer::text(200, "<html>")}, "error decoding response body", 1},
        {"redirect without Location", {Answer::text(302, "")},
         "create_group redirect with no Location (" + target + "): 302 Found", 1},
        {"three redirects", {Answer::redirect(307, target).repeat(3)}, "create_group failed: 307 Temporary Redirect", 3},
        {"one redirect then created", {Answer::redirect(307, target)}, "", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both are cleared so that the count belongs to this case and no unused answer reaches the
        // next one.
        svc_.clear_requests();
        svc_.clear_scripts();
        for (const auto& a : c.answers) svc_.script("/api/create_group", a);
        auto out = vf::create_group_for_folder("Plain", std::nullopt);
        EXPECT_EQ(posts(), c.requests);
        if (c.error.empty()) {
            ASSERT_TRUE(out.ok()) << out.error();
            auto sent = svc_.requests("/api/create_group");
            EXPECT_EQ(sent.back().form(), sent.front().form()) << "the same form every time";
            EXPECT_EQ(sent.back().header("Auth-Token"), user_.auth_token);
            EXPECT_TRUE(fs::is_directory(root() / ("Plain [" + out->get<std::string>() + "]")));
            // The checks below expect "Plain" under its old name, which a success has just
            // changed.
            continue;
        }
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.error(), c.error);
        EXPECT_TRUE(fs::is_directory(root() / "Plain")) << "nothing changes locally";
    }
}

TEST_F(GroupFolders, FailedServiceDeletionKeepsTheFolder) {
    fs::create_directory(root() / "Plain");
    auto gid = vf::create_group_for_folder("Plain", std::nullopt);
    ASSERT_TRUE(gid.ok()) << gid.error();
    const std::string folder = "Plain [" + gid->get<std::string>() + "]";
    // Scripted after the group exists, so the refusal meets a real mapping. The reply's "detail"
    // does not appear in the expected error, which carries the id and the status.
    svc_.script("/api/delete_group", Answer::json(403, {{"detail", "Only a group admin can delete the group"}}));
    auto out = vf::delete_entry(folder);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), "Failed to delete group " + gid->get<std::string>() + ": 403 Forbidden");
    EXPECT_TRUE(fs::is_directory(root() / folder));
    EXPECT_TRUE(groups().contains(gid->get<std::string>()));
}

TEST_F(GroupFolders, AFailedRenameFailsTheCommandAndLeavesNoGroupUnknown) {
    // The service answers an id whose folder name is already taken in the root; the
    // group it created is then deleted again, or, when that fails, recorded for the
    // folder under its old name.
    struct Case {
        const char* id;
        Answer deletion;
        bool recorded;
        const char* line;
    } cases[] = {
        {"fixed1", Answer::json(200, json::object()), false,
         "[create_group_for_folder] deleted the new group fixed1 again"},
        {"fixed2", Answer::json(500, {{"detail", "busy"}}), true,
         "[create_group_for_folder] could not delete the new group fixed2 (Failed to delete group fixed2: 500 "
         "Internal Server Error); recorded it for "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // This is the name the command will want for its rename once the service answers c.id, so
        // making the folder beforehand forces the rename to fail.
        const std::string taken = std::string("Plain [") + c.id + "]";
        // In the second round "Plain" is still there from the first; create_directory accepts an
        // existing folder without an error.
        fs::create_directory(root() / "Plain");
        fs::create_directory(root() / taken);
        svc_.clear_requests();
        svc_.script("/api/create_group", Answer::json(200, {{"group_id", c.id}}));
        svc_.script("/api/delete_group", c.deletion);
        testing::internal::CaptureStdout();
        auto out = vf::create_group_for_folder("Plain", std::nullopt);
        const std::string printed = testing::internal::GetCapturedStdout();
        ASSERT_FALSE(out.ok());
        // The caller gets the rename's error in both cases, even when the deletion of the new
        // group fails too; that second failure shows up in the printed line alone.
        EXPECT_EQ(out.error(), "An entry with that name already exists");
        EXPECT_NE(printed.find("[create_group_for_folder] rename failed: An entry with that name already exists"),
                  std::string::npos);
        // The second expected line stops before the folder's path, which lies in the temporary
        // home and differs between runs.
        EXPECT_NE(printed.find(c.line), std::string::npos) << printed;
        EXPECT_TRUE(fs::is_directory(root() / "Plain"));
        EXPECT_TRUE(fs::is_empty(root() / taken));

        auto deletes = svc_.requests("/api/delete_group");
        ASSERT_EQ(deletes.size(), 1u);
        EXPECT_EQ(deletes[0].method, "DELETE");
        EXPECT_EQ(deletes[0].query_params(), (devservice::testing::HeaderList{{"group_id", c.id}}));
        const json state = vc::read_state();
        if (c.recorded)
            EXPECT_EQ(state["groups"][c.id], at("Plain")) << state.dump();
        else
            EXPECT_FALSE(state.contains("groups") && state["groups"].contains(c.id)) << state.dump();
        fs::remove_all(root() / taken);
    }
}

}  // namespace
