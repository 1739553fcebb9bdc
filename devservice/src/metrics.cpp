#include "devservice/src/service.hpp"

namespace devservice {

void register_metrics(Service&) {}

}  // namespace devservice
