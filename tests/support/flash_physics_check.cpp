// Linked into every test binary: a flash request that a real NOR part could
// not carry out (a program that needs a 0 bit to become 1, an erase that is
// not whole aligned blocks; sim/flash_chip.h) fails the test that made it, at
// the moment it is made, so no test passes on flash behaviour the driver
// could not rely on. A test that programs over data on purpose marks its chip
// with FlashChip::AllowPhysicsViolations(true).
#include <gtest/gtest.h>

#include "sim/flash_chip.h"

namespace {

void FailRunningTest(const sim::FlashChip &chip, const sim::FlashViolation &v) {
  ADD_FAILURE() << "flash physics violation on the chip at 0x" << std::hex << chip.Base() << ": "
                << sim::Describe(v);
}

class FlashPhysicsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { sim::SetFlashViolationHandler(FailRunningTest); }
  void TearDown() override { sim::SetFlashViolationHandler(nullptr); }
};

// Registered before main() runs the tests; GoogleTest owns the environment.
[[maybe_unused]] ::testing::Environment *const gFlashPhysics =
    ::testing::AddGlobalTestEnvironment(new FlashPhysicsEnvironment);

}  // namespace
