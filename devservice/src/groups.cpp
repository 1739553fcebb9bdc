// Groups: listing (own, visible, pending invitations) with search, filters, order and
// paging; creation; visibility; invitations and their acceptance; leaving, removing a
// member and deleting a group.
#include <algorithm>

#include "devservice/src/accounts.hpp"
#include "devservice/src/records.hpp"

namespace devservice {

namespace {

// Registers the group endpoints and supplies the shared operations they are built from. A handler
// first resolves the signed-in user, then usually turns the requested group into a stored row with
// require_group, checks the caller's role, and only then writes. Rights come from the role in
// memberships, not from owner_id, so creation and succession both keep the owner an admin.
// Refusals are thrown as ApiError with an HTTP status, which ends the handler before its later
// statements run.
const char* kVisibilities[] = {"public", "internal", "private"};

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// bytes above 127 become where char is signed. It works byte by byte, so in the default C locale
// only ASCII letters change, as with SQLite's built-in lower() used in the listing's queries.
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Blank text falls back to the most closed setting, and " Public " becomes "public". Anything else
// throws, so callers can store the result directly and the listing can compare the column with
// exact lower-case words.
std::string checked_visibility(const std::string& text) {
    std::string v = lower(trim(text));
    if (v.empty()) return "private";
    for (const char* known : kVisibilities) {
        if (v == known) return v;
    }
    throw ApiError(422, "visibility must be public, internal or private");
}

// The acting user must be the one the request names (admin_id, user_id).
void require_same_user(const Row& user, const std::optional<std::string>& named, const char* key) {
    // Leaving the field out is accepted, because the identity used afterwards is the signed-in one
    // in either case; the named id can only confirm it, never replace it.
    if (named && trim(*named) != user["id"].get<std::string>()) {
        throw ApiError(403, std::string("'") + key + "' does not match the signed-in user");
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Shared group operations

Page read_page(Call& c, std::int64_t default_size, std::int64_t max_size) {
    // Out-of-range values are pulled to the nearest bound instead of refused: with the listing's
    // limits of 50 and 500, page=0 becomes 1 and page_size=1000 becomes 500. max_size must be at
    // least 1, since std::clamp needs ordered bounds.
    Page p;
    // Bounded so that the offset cannot overflow.
    p.page = std::clamp<std::int64_t>(c.integer("page").value_or(1), 1, 1000000000);
    p.size = std::clamp<std::int64_t>(c.integer("page_size").value_or(default_size), 1, max_size);
    return p;
}

// The id is trimmed for the lookup only, so the caller's string may still carry spaces. Handlers
// therefore continue with the id from the returned row; with " grp_1 " the group would be found
// here, but later comparisons with memberships.group_id would match nothing.
Row require_group(Service& s, const std::string& group_id) {
    if (trim(group_id).empty()) throw ApiError(422, "Missing required field 'group_id'");
    auto g = s.db.query_one("SELECT * FROM groups WHERE id = ?", {trim(group_id)});
    if (!g) throw ApiError(404, "Group not found");
    return *g;
}

bool is_member(Service& s, const std::string& group_id, const std::string& user_id) {
    return s.db.query_one("SELECT 1 FROM memberships WHERE group_id = ? AND user_id = ?", {group_id, user_id})
        .has_value();
}

// The owner gets no special case here. create_group enters the owner as an admin and remove_member
// promotes an heir, which is what lets this single role test cover owners too.
bool is_admin(Service& s, const std::string& group_id, const std::string& user_id) {
    return s.db.query_one("SELECT 1 FROM memberships WHERE group_id = ? AND user_id = ? AND role = 'admin'",
                          {group_id, user_id})
        .has_value();
}

// Expects a complete groups row; extra columns from a join are ignored, so the pending listing
// copies its token itself.
json group_json(Service& s, const Row& g) {
    const std::string id = g["id"].get<std::string>();
    // A SELECT without a FROM clause yields one row even when both counts are 0, hence the
    // unchecked dereference below. Writing ?1 twice lets one bound id serve both subqueries.
    auto counts = s.db.query_one(
        "SELECT (SELECT COUNT(*) FROM memberships WHERE group_id = ?1) AS users,"
        " (SELECT COUNT(*) FROM document_groups WHERE group_id = ?1) AS docs",
        {id});
    return {{"group_id", id},
            {"name", g["name"]},
            {"category", g["category"]},
            {"description", g["description"]},
            {"visibility", g["visibility"]},
            {"owner_id", g["owner_id"]},
            {"datetime_created", g["created_at"]},
            {"user_count", (*counts)["users"]},
            {"document_count", (*counts)["docs"]}};
}

// Returns the new id rather than the row, so a caller that wants the stored, trimmed values reads
// the group again. The visibility is checked while the insert's parameters are being built, so a
// bad value throws before anything is written.
std::string create_group(Service& s, const std::string& owner_id, const std::string& name,
                         const std::string& category, const std::string& description,
                         const std::string& visibility) {
    if (trim(name).empty()) throw ApiError(422, "Missing required field 'name'");
    std::string id = new_id("grp");
    s.db.exec("INSERT INTO groups (id, name, category, description, visibility, owner_id, created_at)"
              " VALUES (?, ?, ?, ?, ?, ?, ?)",
              {id, trim(name), trim(category), description, checked_visibility(visibility), owner_id, now_iso()});
    // Without this row the owner would fail is_admin and could not manage the new group, and the
    // default listing, which goes by membership, would not show it.
    add_member(s, id, owner_id, "admin");
    return id;
}

// OR IGNORE skips a row that would break a uniqueness constraint and keeps the existing one, so
// this call adds members but does not change the role of somebody already entered.
void add_member(Service& s, const std::string& group_id, const std::string& user_id, const std::string& role) {
    s.db.exec("INSERT OR IGNORE INTO memberships (group_id, user_id, role, joined_at) VALUES (?, ?, ?, ?)",
              {group_id, user_id, role, now_iso()});
}

// Used both for leaving and for being removed, and also settles who owns the group afterwards.
// Callers check permission first and pass the stored id, because the statements below use group_id
// untrimmed. The row is read before the deletion so that the previous owner_id is at hand.
void remove_member(Service& s, const std::string& group_id, const std::string& user_id) {
    Row g = require_group(s, group_id);
    // Zero deleted rows means the user was not a member, and the throw stops the call before the
    // succession steps could touch the group.
    if (s.db.exec("DELETE FROM memberships WHERE group_id = ? AND user_id = ?", {group_id, user_id}) == 0) {
        throw ApiError(404, "Not a member of this group");
    }
    // Runs after the deletion, so the departing user cannot be picked as heir. The comparison role
    // = 'admin' gives 1 or 0, so descending order puts admins first, and joined_at decides between
    // equals: a plain member from January loses to an admin from March.
    auto heir = s.db.query_one(
        "SELECT user_id, role FROM memberships WHERE group_id = ? ORDER BY role = 'admin' DESC, joined_at LIMIT 1",
        {group_id});
    // No heir means the last member has gone, and the group goes too, since nobody would be left
    // to manage it.
    if (!heir) {
        s.db.exec("DELETE FROM groups WHERE id = ?", {group_id});
    } else if (g["owner_id"] == user_id) {
        // Ownership and the admin role move together. The heir may have been a plain member, and
        // with owner_id alone would not pass is_admin.
        s.db.exec("UPDATE groups SET owner_id = ? WHERE id = ?", {(*heir)["user_id"].get<std::string>(), group_id});
        s.db.exec("UPDATE memberships SET role = 'admin' WHERE group_id = ? AND user_id = ?",
                  {group_id, (*heir)["user_id"].get<std::string>()});
    }
}

// Repeating an invitation is harmless: while one is pending for the same group and address, its
// token is returned and no second mail is recorded. Once it is accepted the lookup no longer
// matches, so a later call creates a new token.
std::string invite(Service& s, const std::string& group_id, const std::string& email, const std::string& invited_by) {
    if (auto existing = s.db.query_one(
            "SELECT token FROM invitations WHERE group_id = ? AND email = ? AND status = 'pending'",
            {group_id, email})) {
        return (*existing)["token"].get<std::string>();
    }
    std::string token = random_token(18);
    s.db.exec("INSERT INTO invitations (token, group_id, email, invited_by, created_at) VALUES (?, ?, ?, ?, ?)",
              {token, group_id, email, invited_by, now_iso()});
    s.control.mail({{"kind", "group_invitation"}, {"to", email}, {"group_id", group_id}, {"token", token}});
    s.say("[invite] " + email + " invited to group " + group_id + " (token " + token + ")");
    return token;
}

// ---------------------------------------------------------------------------------------
// Endpoints

void register_groups(Service& s) {
    s.api.add("GET", "/load_groups", [](Call& c) {
        Row u = c.user();
        const std::string uid = u["id"].get<std::string>();
        require_same_user(u, c.query("user_id"), "user_id");
        const Page page = read_page(c, 50, 500);

        // Pending invitations are a separate listing that returns early, so the search, category,
        // visibility and sort parameters have no effect here.
        if (lower(trim(c.query("filter_type").value_or(""))) == "pending") {
            // NOT EXISTS hides invitations to groups the user has meanwhile joined some other way,
            // although their rows still say pending.
            auto rows = c.service.db.query(
                "SELECT g.*, i.token AS invitation_token FROM invitations i JOIN groups g ON g.id = i.group_id"
                " WHERE i.email = ? AND i.status = 'pending'"
                " AND NOT EXISTS (SELECT 1 FROM memberships m WHERE m.group_id = g.id AND m.user_id = ?)"
                " ORDER BY i.created_at",
                {u["username"].get<std::string>(), uid});
            json groups = json::array();
            // Paging happens in memory on the full result, which is why total_count can simply be
            // rows.size(). An offset past the end gives an empty list with the total still
            // correct.
            for (size_t i = static_cast<size_t>(page.offset()); i < rows.size() && groups.size() < static_cast<size_t>(page.size); ++i) {
                json g = group_json(c.service, rows[i]);
                g["token"] = rows[i]["invitation_token"];
                g["invitation_token"] = rows[i]["invitation_token"];
                g["status"] = "pending";
                groups.push_back(g);
            }
            return c.reply({{"groups", groups}, {"total_count", rows.size()}, {"page", page.page}, {"page_size", page.size}});
        }

        const bool own_only = c.flag("own_groups_only").value_or(true);
        // Both variants refer to the user as ?1, so uid has to stay the first parameter. When all
        // visible groups are wanted, private ones still appear only to their members.
        std::string where = own_only
            ? "EXISTS (SELECT 1 FROM memberships m WHERE m.group_id = g.id AND m.user_id = ?1)"
            : "(g.visibility IN ('public', 'internal') OR EXISTS (SELECT 1 FROM memberships m WHERE m.group_id = g.id AND m.user_id = ?1))";
        // Each filter pushes its value first and then uses params.size() as its placeholder
        // number. With a search text and a category, the text is ?2 (used for both name and
        // description), the category ?3, and the page limits added later are ?4 and ?5.
        std::vector<DbValue> params = {uid};
        if (auto q = c.query("query"); q && !trim(*q).empty()) {
            params.push_back("%" + lower(trim(*q)) + "%");
            where += " AND (lower(g.name) LIKE ?" + std::to_string(params.size()) + " OR lower(g.description) LIKE ?" +
                     std::to_string(params.size()) + ")";
        }
        if (auto cat = c.query("category"); cat && !trim(*cat).empty() && lower(trim(*cat)) != "all") {
            params.push_back(lower(trim(*cat)));
            where += " AND lower(g.category) = ?" + std::to_string(params.size());
        }
        // This narrows the condition above and does not replace it, so asking for private groups
        // yields only those the user belongs to. An unknown word matches nothing and is not an
        // error.
        if (auto vis = c.query("visibility"); vis && !trim(*vis).empty() && lower(trim(*vis)) != "all") {
            params.push_back(lower(trim(*vis)));
            where += " AND g.visibility = ?" + std::to_string(params.size());
        }
        // The request's text only selects one of the fixed ORDER BY clauses and is never placed in
        // the SQL itself, because a column expression cannot be passed as a bound parameter. In
        // the default order g.id breaks ties between equal names, so that rows do not shift
        // between pages.
        const std::string sort = trim(c.query("sort").value_or(""));
        std::string order = "lower(g.name), g.id";
        if (sort == "popular") {
            order = "(SELECT COUNT(*) FROM memberships m WHERE m.group_id = g.id) DESC, lower(g.name)";
        } else if (sort == "recently_created") {
            order = "g.created_at DESC, g.id";
        } else if (sort == "recently_updated") {
            // MAX over no documents is NULL, so COALESCE lets an empty group sort by its creation
            // time.
            order = "COALESCE((SELECT MAX(d.updated_at) FROM document_groups dg JOIN documents d ON d.id = dg.document_id"
                    " WHERE dg.group_id = g.id), g.created_at) DESC, g.id";
        } else if (!sort.empty() && sort != "name") {
            throw ApiError(422, "sort must be name, popular, recently_updated or recently_created");
        }
        // Counted before the page limits are pushed, so the parameters match this statement's
        // placeholders and the total covers all pages.
        auto total = c.service.db.query_one("SELECT COUNT(*) AS n FROM groups g WHERE " + where, params);
        params.push_back(page.size);
        params.push_back(page.offset());
        auto rows = c.service.db.query("SELECT g.* FROM groups g WHERE " + where + " ORDER BY " + order +
                                           " LIMIT ?" + std::to_string(params.size() - 1) + " OFFSET ?" +
                                           std::to_string(params.size()),
                                       params);
        json groups = json::array();
        for (const auto& g : rows) {
            json item = group_json(c.service, g);
            // A missing row is normal when own_groups_only is false; role is then null and
            // is_member false.
            auto m = c.service.db.query_one("SELECT role FROM memberships WHERE group_id = ? AND user_id = ?",
                                            {g["id"].get<std::string>(), uid});
            item["role"] = m ? (*m)["role"] : json(nullptr);
            item["is_member"] = m.has_value();
            groups.push_back(item);
        }
        c.reply({{"groups", groups}, {"total_count", (*total)["n"]}, {"page", page.page}, {"page_size", page.size}});
    });

    s.api.add("POST", "/create_group", [](Call& c) {
        Row u = c.user();
        const std::string id = create_group(c.service, u["id"].get<std::string>(), c.required_text("name"),
                                            c.text("category").value_or("Other"), c.text("description").value_or(""),
                                            c.text("visibility").value_or("private"));
        // Read back so that the activity entry and the reply show the name as stored, after
        // trimming.
        Row g = require_group(c.service, id);
        add_activity(c.service, u["id"].get<std::string>(), id, "created group", g["name"].get<std::string>(), id,
                     "group", "");
        json out = group_json(c.service, g);
        out["message"] = "Group created.";
        c.reply(out);
    });

    s.api.add("POST", "/admin/update_group", [](Call& c) {
        Row u = c.user();
        require_same_user(u, c.text("admin_id"), "admin_id");
        Row g = require_group(c.service, c.required_text("group_id"));
        const std::string gid = g["id"].get<std::string>();
        if (!is_admin(c.service, gid, u["id"].get<std::string>())) throw ApiError(403, "Only a group admin can change the group");
        // Fields that are absent stay unchanged. Visibility comes first because it is the one
        // value that can be refused here: a bad word throws 422 before any other column is
        // updated. A blank visibility means private, whereas a blank name is ignored.
        if (auto v = c.text("visibility")) c.service.db.exec("UPDATE groups SET visibility = ? WHERE id = ?", {checked_visibility(*v), gid});
        if (auto v = c.text("name"); v && !trim(*v).empty()) c.service.db.exec("UPDATE groups SET name = ? WHERE id = ?", {trim(*v), gid});
        if (auto v = c.text("description")) c.service.db.exec("UPDATE groups SET description = ? WHERE id = ?", {*v, gid});
        if (auto v = c.text("category")) c.service.db.exec("UPDATE groups SET category = ? WHERE id = ?", {trim(*v), gid});
        c.reply(group_json(c.service, require_group(c.service, gid)));
    });

    // Invites an existing account by its user name (an e-mail address).
    s.api.add("POST", "/admin/invite_member", [](Call& c) {
        Row u = c.user();
        require_same_user(u, c.text("admin_id"), "admin_id");
        Row g = require_group(c.service, c.required_text("group_id"));
        const std::string gid = g["id"].get<std::string>();
        if (!is_admin(c.service, gid, u["id"].get<std::string>())) throw ApiError(403, "Only a group admin can invite");
        const std::string email = trim(c.required_text("username"));
        auto invitee = c.service.db.query_one("SELECT id, username FROM users WHERE username = ?", {email});
        if (!invitee) throw ApiError(404, "No account with this user name; invite them as a new user");
        if (is_member(c.service, gid, (*invitee)["id"].get<std::string>())) throw ApiError(409, "Already a member of this group");
        // Passes the stored user name, because the pending listing finds invitations by comparing
        // their email with the user's username exactly.
        const std::string token = invite(c.service, gid, (*invitee)["username"].get<std::string>(), u["id"].get<std::string>());
        c.reply({{"message", "Invitation sent."}, {"group_id", gid}, {"username", email}, {"invitation_token", token}});
    });

    // Invites an address that has no account yet; the invitation waits for the sign-up.
    s.api.add("POST", "/admin/invite_new_user", [](Call& c) {
        Row u = c.user();
        require_same_user(u, c.text("admin_id"), "admin_id");
        Row g = require_group(c.service, c.required_text("group_id"));
        const std::string gid = g["id"].get<std::string>();
        if (!is_admin(c.service, gid, u["id"].get<std::string>())) throw ApiError(403, "Only a group admin can invite");
        const std::string email = trim(c.required_text("email"));
        if (email.find('@') == std::string::npos) throw ApiError(422, "email must be an e-mail address");
        // Keeps the two invitation endpoints apart: known addresses go through invite_member,
        // which can also check for an existing membership.
        if (c.service.db.query_one("SELECT 1 FROM users WHERE username = ?", {email})) {
            throw ApiError(409, "This address already has an account; invite it as a member");
        }
        const std::string token = invite(c.service, gid, email, u["id"].get<std::string>());
        c.reply({{"message", "Invitation sent."}, {"group_id", gid}, {"email", email}, {"invitation_token", token}});
    });

    s.api.add("GET", "/accept_group_invitation", [](Call& c) {
        Row u = c.user();
        const std::string token = c.query("token").value_or("");
        if (token.empty()) throw ApiError(422, "Missing required field 'token'");
        auto inv = c.service.db.query_one("SELECT * FROM invitations WHERE token = ?", {token});
        // Unknown and already used tokens get the same answer, so each token works once.
        if (!inv || (*inv)["status"] != "pending") throw ApiError(404, "Invitation not found or already used");
        if (lower((*inv)["email"].get<std::string>()) != lower(u["username"].get<std::string>())) {
            throw ApiError(403, "This invitation is for another account");
        }
        const std::string gid = (*inv)["group_id"].get<std::string>();
        const std::string uid = u["id"].get<std::string>();
        // Membership is written before the invitation is marked, so if this step throws, the
        // invitation is still pending and can be tried again.
        add_member(c.service, gid, uid, "member");
        c.service.db.exec("UPDATE invitations SET status = 'accepted' WHERE token = ?", {token});
        Row g = require_group(c.service, gid);
        add_activity(c.service, uid, gid, "joined group", g["name"].get<std::string>(), gid, "group", "");
        c.reply({{"message", "Invitation accepted."}, {"group_id", gid}, {"name", g["name"]}});
    });

    s.api.add("POST", "/groups/leave", [](Call& c) {
        Row u = c.user();
        Row g = require_group(c.service, c.required_text("group_id"));
        const std::string gid = g["id"].get<std::string>();
        remove_member(c.service, gid, u["id"].get<std::string>());
        c.reply({{"message", "You left the group."}, {"group_id", gid}});
    });

    s.api.add("POST", "/admin/remove_member", [](Call& c) {
        Row u = c.user();
        Row g = require_group(c.service, c.required_text("group_id"));
        const std::string gid = g["id"].get<std::string>();
        const std::string target = trim(c.required_text("user_id"));
        const std::string uid = u["id"].get<std::string>();
        // Removing oneself needs no admin role, which makes that case equal to /groups/leave,
        // including the handover of ownership in remove_member.
        if (target != uid && !is_admin(c.service, gid, uid)) throw ApiError(403, "Only a group admin can remove members");
        remove_member(c.service, gid, target);
        c.reply({{"message", "Member removed."}, {"group_id", gid}, {"user_id", target}});
    });

    s.api.add("DELETE", "/delete_group", [](Call& c) {
        Row u = c.user();
        Row g = require_group(c.service, c.required_text("group_id"));
        const std::string gid = g["id"].get<std::string>();
        // Any admin of the group may delete it, not only the user in owner_id.
        if (!is_admin(c.service, gid, u["id"].get<std::string>())) throw ApiError(403, "Only a group admin can delete the group");
        c.service.db.exec("DELETE FROM groups WHERE id = ?", {gid});
        c.reply({{"message", "Group deleted."}, {"group_id", gid}});
    });
}

}  // namespace devservice
