#include "devservice/src/service.hpp"

namespace devservice {

void register_documents(Service&) {}

}  // namespace devservice
