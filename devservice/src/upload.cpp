#include "devservice/src/service.hpp"

namespace devservice {

void register_upload(Service&) {}

}  // namespace devservice
