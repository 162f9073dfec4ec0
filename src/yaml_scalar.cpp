#include "yaml_scalar.h"

namespace lumeo {

std::string yamlScalar(std::string_view text) { return std::string(text); }

}  // namespace lumeo
