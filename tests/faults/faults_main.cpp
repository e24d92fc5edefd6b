// test_faults: enters the private namespaces before any test (or thread)
// starts, then runs the tests.
#include <gtest/gtest.h>

#include "faults/fault_support.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new bix::faults::PrivateNamespaces);
  return RUN_ALL_TESTS();
}
