#include "corvalt-agent/internal/engine/runner/shared/run_context.h"
#include <gtest/gtest.h>
namespace corvalt::agent::shared {
namespace {
TEST(Placeholder, Builds) {}
}  // namespace
}  // namespace corvalt::agent::shared
