#pragma once
// A hosted driver that accepts every request and does nothing: it keeps the
// process a well-behaved member of the platform while no real driver is built in.
#include "driver/interfaces.h"

namespace camdrv::services {

class IdleDriver final : public driver::Driver {
 public:
  base::Result<base::Value> BatchRun(const base::Context&, driver::App&, const entity::BatchCommand&) override {
    return base::Value();
  }
  base::Result<base::Value> Debug(const base::Context&, driver::App&, const base::Bytes&) override {
    return base::Value();
  }
  base::Result<base::Value> HttpProxy(const base::Context&, driver::App&, const std::string&,
                                      const std::optional<driver::HttpHeader>&, const base::Bytes&) override {
    return base::Value();
  }
  base::Result<base::Value> Run(const base::Context&, driver::App&, const entity::Command&) override {
    return base::Value();
  }
  base::Result<std::string> Schema(const base::Context&, driver::App&, const std::string&) override {
    return std::string();
  }
  base::Error Start(const base::Context&, driver::App&, const base::Bytes&) override { return {}; }
  base::Error Stop(const base::Context&, driver::App&) override { return {}; }
  base::Result<base::Value> WriteTag(const base::Context&, driver::App&, const entity::Command&) override {
    return base::Value();
  }
};

}  // namespace camdrv::services
