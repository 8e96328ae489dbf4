#pragma once
// One rabbitmq-server node for a whole test program, started before its first test and stopped
// after its last (a start costs seconds). Register it once per program:
//   const auto* const env = ::testing::AddGlobalTestEnvironment(new fakes::RabbitMQEnvironment);
// and reach the node through fakes::SharedRabbitMQ().
#include <gtest/gtest.h>

#include <memory>

#include "fakes/rabbitmq.h"

namespace camdrv::fakes {

inline std::unique_ptr<RabbitMQ>& SharedRabbitMQSlot() {
  static std::unique_ptr<RabbitMQ> node;
  return node;
}

// The program's node; valid from the environment's set-up to its tear-down.
inline RabbitMQ& SharedRabbitMQ() { return *SharedRabbitMQSlot(); }

class RabbitMQEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    SharedRabbitMQSlot() = std::make_unique<RabbitMQ>();
    ASSERT_EQ(SharedRabbitMQ().Start(), "");
  }
  void TearDown() override {
    SharedRabbitMQ().Stop();
    SharedRabbitMQSlot().reset();
  }
};

}  // namespace camdrv::fakes
