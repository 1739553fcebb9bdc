#pragma once
// Account operations shared by the endpoints, the seeding and the upload.
#include <string>

#include "devservice/src/service.hpp"

namespace devservice {

// Creates a user with a PBKDF2 password hash; 409 when the user name is taken,
// 422 for an empty user name or password. Returns the new user id.
std::string create_user(Service& service, const std::string& username, const std::string& password,
                        const std::string& name, const std::string& role = "member");

// Opens a session for the user and returns its token (only its hash is stored).
std::string create_session(Service& service, const std::string& user_id);

// The user whose password matches, or nothing.
std::optional<Row> check_password(Service& service, const std::string& username, const std::string& password);

// The user row for an id, or nothing.
std::optional<Row> find_user(Service& service, const std::string& user_id);

}  // namespace devservice
