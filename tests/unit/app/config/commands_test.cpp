/*
 * Runs the settings commands against a real file in a temporary home and against the secret store.
 * Most tests write a starting state with store_signed_in or write_cfg, save a record as the page
 * would, and then check the reloaded record, the raw file text and the store entry. The raw checks
 * matter because loading joins file and store, so a reloaded token does not show where it was
 * kept. Much of the suite guards one rule: a session belongs to the base that issued it.
 */
#include "app/config/commands.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "app/config/api_base.hpp"
#include "app/config/config.hpp"
#include "app/config/paths.hpp"
#include "platform/secret/secret.hpp"
#include "tests/support/temp_home.hpp"
#include "test_util.hpp"

namespace vc = velmora::config;
namespace ps = platform::secret;
namespace fs = std::filesystem;
using configtest::unique_base;
using nlohmann::json;
using testsupport::read_text;

namespace {

// Removes the store entries of the bases handed out by base(), because the secret store does not
// live in the temporary home and would keep them after the test.
class SettingsCommands : public testsupport::TempHomeTest {
protected:
    ~SettingsCommands() override {
        for (const auto& b : bases_) (void)ps::remove(entry_of(b));
    }

    // The account is built from the normalised base, so a base with and without a trailing slash
    // names the same entry.
    static ps::Entry entry_of(const std::string& base) {
        return {"velmora-desktop", "auth_token|" + vc::normalize_base(base)};
    }

    // Notes the base before the test can use it, so that its entry is removed even when an
    // assertion ends the test early.
    std::string base(const char* tag) {
        bases_.push_back(unique_base(tag));
        return bases_.back();
    }

    // The 28 keys the page sends, from a record.
    static json page_cfg(const vc::DesktopConfig& c) {
        // The full record has 31 keys; dropping these three leaves the 28. A save therefore has to
        // find the token, user id and polling value on its own.
        json j = vc::config_to_json(c);
        j.erase("auth_token");
        j.erase("user_id");
        j.erase("polling_sec");
        return j;
    }

    // Stored settings signed in on `b`, token in the file (keychain off).
    void store_signed_in(const std::string& b, const std::string& token, bool keychain) {
        auto c = vc::DesktopConfig::defaults();
        c.base_url = b;
        c.auth_token = token;
        c.user_id = "user-1";
        c.polling_sec = 9;
        // With true the token goes to the secret store under entry_of(b), with false into the
        // settings file.
        c.use_keychain = keychain;
        // A failed ASSERT leaves this helper only; the calling test goes on.
        ASSERT_TRUE(vc::write_cfg(c).ok());
    }

    std::vector<std::string> bases_;
    // For saves without the keychain, which delete the stored entry of their base.
    const std::string own_base_ = unique_base("own");
};

// Saves and then answers a fresh load, so that callers compare what was stored and not what they
// passed in. A successful save answers JSON null. The checks are not fatal, so the load runs even
// after a refused save.
json saved_ok(const json& cfg) {
    auto r = vc::save_settings(cfg);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    if (r.ok()) {
        EXPECT_EQ(*r, json(nullptr));
    }
    return vc::load_settings().value();
}

}  // namespace

// With no file the answer is the default record, in which an absent token or user id is null
// rather than a missing key.
TEST_F(SettingsCommands, LoadWithoutAFileAnswersTheDefaultRecord) {
    auto r = vc::load_settings();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->size(), 31u);
    EXPECT_EQ((*r)["auth_token"], json(nullptr));
    EXPECT_EQ((*r)["user_id"], json(nullptr));
    EXPECT_EQ((*r)["use_sidecar"], true);
    EXPECT_EQ((*r)["base_url"], vc::kDefaultApiBase);
    EXPECT_EQ(*r, vc::config_to_json(vc::DesktopConfig::defaults()));
    // In field order, not sorted.
    std::vector<std::string> keys;
    for (const auto& [k, v] : r->items()) keys.push_back(k);
    EXPECT_EQ(keys, vc::config_keys());
}

// A partial record is not filled up from the default record: use_sidecar is true there, but a save
// without the key stores false.
TEST_F(SettingsCommands, MissingKeysTakeTheirAbsentValues) {
    auto loaded = saved_ok(json{{"base_url", own_base_}, {"use_keychain", false}});
    EXPECT_EQ(loaded["use_sidecar"], false);
    EXPECT_EQ(loaded["theme"], "system");
    EXPECT_EQ(loaded["notif_bundle_window_sec"], 120);
}

// The three values sent by the page differ from the stored ones, so the test would notice if any
// of them were taken. The theme shows that the rest of the same record is saved. The base stays
// the same, which is why the session may stay too.
TEST_F(SettingsCommands, TokenUserIdAndPollingAreKeptFromTheStoredSettings) {
    const auto b = base("keep");
    store_signed_in(b, "stored-token", false);
    auto cfg = page_cfg(vc::read_cfg());
    cfg["auth_token"] = "page-token";
    cfg["user_id"] = "page-user";
    cfg["polling_sec"] = 77;
    cfg["theme"] = "dark";
    auto loaded = saved_ok(cfg);
    EXPECT_EQ(loaded["auth_token"], "stored-token");
    EXPECT_EQ(loaded["user_id"], "user-1");
    EXPECT_EQ(loaded["polling_sec"], 9);
    EXPECT_EQ(loaded["theme"], "dark");
}

TEST_F(SettingsCommands, WindowValuesAreClamped) {
    // The window is held to 30..3600 seconds and the cooldown to 60..86400. The rows go below,
    // just below, just above and over the limits, then onto the upper ones: a window of 29 becomes
    // 30, 31 stays, 5000 becomes 3600 and 3600 stays.
    struct Case {
        std::uint32_t window, window_stored, cooldown, cooldown_stored;
    } cases[] = {{0, 30, 0, 60}, {29, 30, 59, 60}, {31, 31, 61, 61}, {5000, 3600, 100000, 86400}, {3600, 3600, 86400, 86400}};
    for (const auto& c : cases) {
        auto loaded = saved_ok(json{{"base_url", own_base_}, {"use_keychain", false},
                                    {"notif_bundle_window_sec", c.window},
                                    {"notif_popup_cooldown_sec", c.cooldown}});
        EXPECT_EQ(loaded["notif_bundle_window_sec"], c.window_stored) << c.window;
        EXPECT_EQ(loaded["notif_popup_cooldown_sec"], c.cooldown_stored) << c.cooldown;
    }
}

// Each field has its own rule. The close behaviour is lower-cased, and an unknown one becomes
// "ask"; an emoji text of nine characters is emptied; the theme is kept as it is. Of the four
// roots, "/r/a//" loses its slashes and is then a duplicate of "/r/a", and the blank one is
// dropped, which leaves two.
TEST_F(SettingsCommands, TextsAreNormalised) {
    auto loaded = saved_ok(json{{"base_url", own_base_}, {"use_keychain", false},
                                {"close_behavior", "HIDE_TO_TRAY"},
                                {"avatar_emoji", "🙂🙂🙂🙂🙂🙂🙂🙂🙂"},
                                {"theme", "anything goes"},
                                {"root_path", "/r/a/"},
                                {"root_paths", {"/r/a", "/r/b", "/r/a//", " "}}});
    EXPECT_EQ(loaded["close_behavior"], "hide_to_tray");
    EXPECT_EQ(loaded["avatar_emoji"], "");
    EXPECT_EQ(loaded["theme"], "anything goes");
    EXPECT_EQ(loaded["root_path"], "/r/a");
    EXPECT_EQ(loaded["root_paths"], json({"/r/a", "/r/b"}));
    EXPECT_EQ(saved_ok(json{{"base_url", own_base_}, {"use_keychain", false}, {"close_behavior", "later"}})["close_behavior"], "ask");
}

TEST_F(SettingsCommands, BlankBaseIsStoredEmptyAndReadBackAsTheDefault) {
    // The keychain stays on because a save without it deletes the store entry of its base, and
    // this save names no base of the test's own.
    saved_ok(json{{"use_keychain", true}, {"base_url", "   "}});
    // The file keeps the blank as an empty text; the default is put in on reading, not on saving.
    EXPECT_NE(read_text(vc::cfg_path()).find("\"base_url\": \"\""), std::string::npos);
    EXPECT_EQ(vc::read_cfg().base_url, vc::kDefaultApiBase);
}

// The rows cover a record that is no object, a number below the range of u32, a null where text is
// needed, and an array of 32 elements, one more than the record has fields.
TEST_F(SettingsCommands, InvalidRecordsAreRefusedAndNothingIsWritten) {
    struct Case {
        json cfg;
        std::string error;
    } cases[] = {
        {json("text"), "invalid type: string \"text\", expected struct DesktopConfig"},
        {json{{"notif_bundle_window_sec", -1}}, "invalid value: integer `-1`, expected u32"},
        {json{{"theme", nullptr}}, "invalid type: null, expected a string"},
        {json(std::vector<int>(32, 0)), "invalid length 32, expected fewer elements in array"},
    };
    for (const auto& c : cases) {
        auto r = vc::save_settings(c.cfg);
        ASSERT_FALSE(r.ok()) << c.cfg.dump();
        EXPECT_EQ(r.error(), "invalid args `cfg` for command `save_settings`: " + c.error);
    }
    // The home starts out empty, so a settings folder here would mean that a refused save had
    // begun to write.
    EXPECT_FALSE(fs::exists(vc::cfg_dir()));
}

// A valid file is written first and its text kept, so each refusal can be checked to leave it
// unchanged to the byte.
TEST_F(SettingsCommands, RootsThatAreNotAbsolutePathsAreRefusedAndNothingIsWritten) {
    auto stored = vc::DesktopConfig::defaults();
    stored.base_url = own_base_;
    stored.use_keychain = false;
    stored.root_path = "/data/kept";
    stored.root_paths = {"/data/kept"};
    ASSERT_TRUE(vc::write_cfg(stored).ok());
    const std::string before = read_text(vc::cfg_path());

    struct Case {
        json root_path;
        json root_paths;
        // The message names the root after trimming, so " notes/ " is shown as "notes". "./here"
        // and "~/Velmora" are refused because neither begins with a slash; the tilde is not
        // expanded. An absolute root_path does not excuse a relative entry in the list, as "rel/b"
        // shows.
        const char* shown;  // the root the text names
    } cases[] = {
        {"Docs", json::array({"Docs"}), "Docs"},
        {" notes/ ", json::array(), "notes"},
        {"./here", json::array({"/abs/ok"}), "./here"},
        {"~/Velmora", json::array(), "~/Velmora"},
        {"/abs/ok", json::array({"/abs/ok", "rel/b"}), "rel/b"},
        {"", json::array({"../up"}), "../up"},
    };
    for (const auto& c : cases) {
        json cfg{{"base_url", own_base_}, {"use_keychain", false}, {"root_path", c.root_path},
                 {"root_paths", c.root_paths}};
        auto r = vc::save_settings(cfg);
        ASSERT_FALSE(r.ok()) << cfg.dump();
        EXPECT_EQ(r.error(), std::string("Root folders must be absolute paths: \"") + c.shown + "\" is not one")
            << cfg.dump();
        EXPECT_EQ(read_text(vc::cfg_path()), before) << cfg.dump();
    }
    // Absolute roots, and blank entries that the normalisation drops, are saved.
    auto loaded = saved_ok(json{{"base_url", own_base_}, {"use_keychain", false}, {"root_path", " /abs/a/ "},
                                {"root_paths", {"/abs/a", "  ", "/abs/b"}}});
    EXPECT_EQ(loaded["root_paths"], json({"/abs/a", "/abs/b"}));
}

TEST_F(SettingsCommands, AnArrayInFieldOrderIsAccepted) {
    json arr = json::array();
    // auto keeps the type that config_to_json returns, whose items come in field order. Converting
    // to json here would sort the keys and put the values at the wrong positions.
    auto full = vc::config_to_json(vc::DesktopConfig::defaults());
    for (const auto& [k, v] : full.items()) arr.push_back(json(v));
    // Positions count from zero, so 25 is the 26th field, and 30 is the last of the 31.
    arr[25] = "dark";    // theme
    arr[30] = false;     // use_keychain
    EXPECT_EQ(saved_ok(arr)["theme"], "dark");
}

TEST_F(SettingsCommands, TurningTheKeychainOffKeepsTheTokenReadable) {
    const auto b = base("onoff");
    store_signed_in(b, "tok-onoff", true);
    // Shows that the token really starts in the secret store; otherwise the later check that the
    // entry is gone would prove nothing.
    ASSERT_EQ(ps::lookup(entry_of(b)).secret, "tok-onoff");
    auto cfg = page_cfg(vc::read_cfg());
    cfg["use_keychain"] = false;
    auto loaded = saved_ok(cfg);
    EXPECT_EQ(loaded["auth_token"], "tok-onoff");
    // The page's record holds no token, so the save must fetch it from the store and write it to
    // the file before the entry goes. The opposite order could lose it.
    EXPECT_NE(read_text(vc::cfg_path()).find("\"auth_token\": \"tok-onoff\""), std::string::npos);
    EXPECT_EQ(ps::lookup(entry_of(b)).status, ps::Found::none);
}

TEST_F(SettingsCommands, TurningTheKeychainOnMovesTheTokenOutOfTheFile) {
    const auto b = base("offon");
    store_signed_in(b, "tok-offon", false);
    auto cfg = page_cfg(vc::read_cfg());
    cfg["use_keychain"] = true;
    auto loaded = saved_ok(cfg);
    EXPECT_EQ(loaded["auth_token"], "tok-offon");
    // The file holds null while the load above still answers the token, so that answer came from
    // the secret store.
    EXPECT_NE(read_text(vc::cfg_path()).find("\"auth_token\": null"), std::string::npos);
    EXPECT_EQ(ps::lookup(entry_of(b)).secret, "tok-offon");
}

// Runs once with the token in the file and once with it in the store, with bases of its own for
// each round. The user id must go along with the token, and the new base's entry must stay empty,
// since a copy there would be sent to the wrong service later.
TEST_F(SettingsCommands, ATokenIsNeverCarriedToAnotherBase) {
    for (bool keychain : {false, true}) {
        const auto old_base = base("carry-old");
        const auto new_base = base("carry-new");
        store_signed_in(old_base, "old-service-token", keychain);
        auto cfg = page_cfg(vc::read_cfg());
        cfg["base_url"] = new_base;
        auto loaded = saved_ok(cfg);
        EXPECT_EQ(loaded["base_url"], vc::normalize_base(new_base));
        EXPECT_EQ(loaded["auth_token"], json(nullptr)) << keychain;
        EXPECT_EQ(loaded["user_id"], json(nullptr)) << keychain;
        EXPECT_EQ(read_text(vc::cfg_path()).find("old-service-token"), std::string::npos);
        EXPECT_EQ(ps::lookup(entry_of(new_base)).status, ps::Found::none);
    }
}

TEST_F(SettingsCommands, ANewBaseGetsTheTokenTheStoreHoldsForIt) {
    const auto old_base = base("switch-old");
    const auto new_base = base("switch-new");
    ASSERT_TRUE(ps::store(entry_of(new_base), "label", "new-service-token").ok());
    store_signed_in(old_base, "old-service-token", true);
    auto cfg = page_cfg(vc::read_cfg());
    // The added slash checks that the entry is looked up by the normalised base, the form under
    // which the token was stored above.
    cfg["base_url"] = new_base + "/";
    auto loaded = saved_ok(cfg);
    EXPECT_EQ(loaded["auth_token"], "new-service-token");
    // The old base's entry stays where it was.
    EXPECT_EQ(ps::lookup(entry_of(old_base)).secret, "old-service-token");
}

// The rule holds for every writer of base_url, not only the settings view's save: a
// read-change-write that moves to another base leaves the session of the old one behind,
// unless it brings the one the new base issued (signing in there).
TEST_F(SettingsCommands, EveryMoveToAnotherBaseLeavesTheOldSessionBehind) {
    struct Case {
        const char* name;
        bool keychain;
        bool store_holds_new;  // the secret store holds a token of the new base
        bool signs_in;         // the change brings the new base's own token
    } cases[] = {
        {"file", false, false, false},
        {"file, the store holding one is not asked", false, true, false},
        {"secret store", true, false, false},
        {"secret store holding one for the new base", true, true, false},
        {"signing in at the new base, file", false, false, true},
        {"signing in at the new base, secret store", true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto old_base = base("move-old");
        const auto new_base = base("move-new");
        if (c.store_holds_new) {
            ASSERT_TRUE(ps::store(entry_of(new_base), "label", "new-base-token").ok());
        }
        store_signed_in(old_base, "old-base-token", c.keychain);
        vc::DesktopConfig written;
        // The callback changes the record, and the token source tells update_cfg whether the token
        // in it belongs to the new base. With TokenSource::read, the token still in the record is
        // the old base's and has to be dropped.
        auto st = vc::update_cfg(
            [&](vc::DesktopConfig& cfg) -> platform::Status {
                cfg.base_url = new_base + "/";
                if (c.signs_in) {
                    cfg.auth_token = "issued-token";
                    cfg.user_id = "user-2";
                }
                return {};
            },
            c.signs_in ? vc::TokenSource::issued_by_new_base : vc::TokenSource::read, &written);
        ASSERT_TRUE(st.ok()) << st.error();
        const auto now = vc::read_cfg();
        EXPECT_EQ(now.base_url, vc::normalize_base(new_base));
        // Both stay empty unless the row earns a session. Signing in wins even over a token
        // already stored for the new base. A token found in the store comes without a user id, so
        // user stays empty in that row.
        std::optional<std::string> token, user;
        if (c.signs_in) {
            token = "issued-token";
            user = "user-2";
        } else if (c.keychain && c.store_holds_new) {
            token = "new-base-token";
        }
        EXPECT_EQ(now.auth_token, token);
        EXPECT_EQ(now.user_id, user);
        EXPECT_EQ(written.auth_token, token) << "the caller is told what was written";
        EXPECT_EQ(read_text(vc::cfg_path()).find("old-base-token"), std::string::npos);
        // Compared with the old token rather than with "none", because in some rows the entry
        // rightly holds a token of the new base.
        EXPECT_NE(ps::lookup(entry_of(new_base)).secret, "old-base-token");
    }
}

// For the base of the settings the token in cfg is answered, whichever way it is kept. For another
// base the secret store is asked, but only with the keychain on: other-token is found in the
// second round and not in the first, though it is stored in both.
TEST_F(SettingsCommands, TheTokenOfABaseIsTheSettingsOwnOnlyOnTheirBase) {
    const auto own = base("of-own");
    const auto other = base("of-other");
    const auto unknown = base("of-unknown");
    ASSERT_TRUE(ps::store(entry_of(other), "label", "other-token").ok());
    for (bool keychain : {false, true}) {
        SCOPED_TRACE(keychain);
        store_signed_in(own, "own-token", keychain);
        const auto cfg = vc::read_cfg();
        EXPECT_EQ(vc::token_of_base(cfg, own), "own-token");
        EXPECT_EQ(vc::token_of_base(cfg, "  " + own + "//"), "own-token") << "any spelling of the base";
        EXPECT_EQ(vc::token_of_base(cfg, unknown), std::nullopt);
        EXPECT_EQ(vc::token_of_base(cfg, other), keychain ? std::optional<std::string>("other-token") : std::nullopt);
    }
}

// The saver keeps sending one record taken before the race, while the signer writes t1 to t15
// through update_cfg. A save has to read the token and write the file as one step with respect to
// update_cfg: if it read t14, let t15 be written and then wrote its own record, t14 would come
// back.
TEST_F(SettingsCommands, ASaveDoesNotWipeATokenWrittenMeanwhile) {
    const auto b = base("race");
    store_signed_in(b, "t0", false);
    const json cfg = page_cfg(vc::read_cfg());
    std::thread saver([&] {
        for (int i = 0; i < 15; ++i) EXPECT_TRUE(vc::save_settings(cfg).ok());
    });
    std::thread signer([&] {
        for (int i = 1; i <= 15; ++i)
            EXPECT_TRUE(vc::update_cfg([&](vc::DesktopConfig& c) -> platform::Status {
                            c.auth_token = "t" + std::to_string(i);
                            return {};
                        }).ok());
    });
    saver.join();
    signer.join();
    // t15 is the signer's last write, and a save that comes after it must keep it, so the result
    // is the same for every order of the two threads.
    EXPECT_EQ(vc::read_cfg().auth_token, "t15");
}

// Pins the sizes and some contents of the lists, so adding or removing an entry has to be matched
// here. The patterns are compared whole and in order; they are left out of the sorting check below
// because "~$" stands before ".swp".
TEST_F(SettingsCommands, FileFilters) {
    auto r = vc::get_file_filters();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)["allowed_extensions"].size(), 43u);
    EXPECT_EQ((*r)["ignored_dir_names"].size(), 13u);
    EXPECT_EQ((*r)["ignored_file_patterns"], json({".ds_store", "~$", ".swp", ".swx", ".tmp"}));
    EXPECT_EQ((*r)["text_extensions"].size(), 30u);
    EXPECT_EQ((*r)["allowed_extensions"][0], ".c");
    EXPECT_EQ((*r)["text_extensions"][0], ".c");
    for (const char* key : {"allowed_extensions", "ignored_dir_names", "text_extensions"}) {
        auto list = (*r)[key].get<std::vector<std::string>>();
        // The order is by byte value, so a new entry must go to its sorted place and not to the
        // end.
        EXPECT_TRUE(std::is_sorted(list.begin(), list.end())) << key;
    }
}
