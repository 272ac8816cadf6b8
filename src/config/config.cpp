#include "config/config.h"

namespace keldaro::config {

Config defaultConfig() { return Config{}; }

}  // namespace keldaro::config
