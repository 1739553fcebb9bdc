// Seeding: the control interface's seed, and the demo account for newcomers.
#include "devservice/src/accounts.hpp"
#include "devservice/src/service.hpp"

namespace devservice {

json seed_data(Service& s, const json& spec) {
    json result = {{"users", json::object()}};
    for (const auto& u : spec.value("users", json::array())) {
        const std::string username = u.at("username").get<std::string>();
        const std::string id = create_user(s, username, u.at("password").get<std::string>(),
                                           u.value("name", std::string()), u.value("role", std::string("member")));
        result["users"][username] = {{"user_id", id}, {"auth_token", create_session(s, id)}};
    }
    return result;
}

json seed_demo(Service&) { return json::object(); }

}  // namespace devservice
