#include "driver/pipeline/pipeline.h"

#include <utility>

namespace camdrv::driver {

Pipeline::Pipeline(std::shared_ptr<mq::MQ> mq, Config* cfg, std::shared_ptr<DeviceTables> tables)
    : mq_(std::move(mq)), cfg_(cfg), tables_(std::move(tables)) {}

base::Error Pipeline::publishWithTimeout(const std::vector<std::string>& topic, std::string_view payload) {
  return mq::AwaitDone([&](mq::PublishDone done) { publishWithTimeout(topic, payload, std::move(done)); });
}

void Pipeline::publishWithTimeout(const std::vector<std::string>& topic, std::string_view payload,
                                  mq::PublishDone done) {
  // A context of its own: the caller's deadline and cancellation must not cut a
  // publish short, and the connectors do not act on this deadline either. It
  // ends with the publish.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), cfg_->MQ.Timeout);
  mq_->PublishAsync(ctx, topic, payload, [cancel = std::move(cancel), done = std::move(done)](base::Error err) {
    cancel();
    done(std::move(err));
  });
}

}  // namespace camdrv::driver
