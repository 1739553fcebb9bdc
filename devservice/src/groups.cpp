#include "devservice/src/service.hpp"

namespace devservice {

void register_groups(Service&) {}

}  // namespace devservice
