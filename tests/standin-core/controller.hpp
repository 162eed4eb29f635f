// The stand-in core's REST controller: the HTTP side of the core's API (authentication, CORS, routing of
// URL-encoded names, the streams) over the model in model.hpp.
#pragma once

#include "model.hpp"

#include <string>

#include <yaml-cpp/yaml.h>

namespace standin {

// Listens on `address`, which must be 127.0.0.1:PORT (the stand-in never listens beyond this machine), and
// serves from its own threads. Like the core, a controller that cannot start is only logged.
void serveController(const std::string& address, Model& model, const YAML::Node& root);

} // namespace standin
