#include "devservice/src/service.hpp"

namespace devservice {

void register_notifications(Service&) {}

}  // namespace devservice
