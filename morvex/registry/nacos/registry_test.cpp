#include "morvex/registry/nacos/registry.h"

#include <gtest/gtest.h>

#include "testing/nacos/nacos.h"

namespace morvex::nacos {
namespace {
TEST(Placeholder, Builds) {}
}  // namespace
}  // namespace morvex::nacos
