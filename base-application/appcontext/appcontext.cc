/*
 * Builds the application context as a cancellable child of the caller's context, with shared
 * handles to the application's parts beside it. Deadline, Done, Err and Value are answered by that
 * child, so Close shows in them while the parent runs on. The handles are fixed at creation and
 * may be null; Close checks the two it uses.
 */
#include "base-application/appcontext/appcontext.h"

#include "commons/pkg/core/format.h"

namespace vantora::baseapp::appcontext {
namespace {

class ContextImpl : public Context {
 public:
  ContextImpl(const vantora::Context& parent, home::AppHomePtr home, ConfigHolderPtr config,
              nodeinfo::HolderPtr node_info, opentracing::TracerPtr tracer,
              vantora::log::RequiredLoggersFactoryPtr logger_factory)
      : home_(std::move(home)),
        config_(std::move(config)),
        node_info_(std::move(node_info)),
        tracer_(std::move(tracer)),
        logger_factory_(std::move(logger_factory)) {
    // WithCancel returns both parts at once, so they are assigned here; until then `inner_` holds
    // a background context as a placeholder.
    auto [inner, cancel] = WithCancel(parent);
    inner_ = std::move(inner);
    cancel_ = std::move(cancel);
  }

  Status Close() override {
    // Comes first, so that work tied to this context is told to stop even when closing the tracer
    // fails.
    cancel_();
    if (!tracer_) return OkStatus();
    auto closed = tracer_->Close();
    if (closed) return OkStatus();
    // Logging is optional: without a factory or root logger the error is still returned below.
    if (logger_factory_) {
      if (auto root = logger_factory_->GetRootLogger()) {
        root->Warningfc(inner_, "Got error when closing the context: %+v", closed.error());
      }
    }
    // Only the text of the tracer's error is carried on, not the error itself.
    return std::unexpected(Errorf("Context close error(s): %s", closed.error().Message()));
  }

  ConfigHolderPtr Config() const override { return config_; }
  std::optional<vantora::Context::Clock::time_point> Deadline() const override {
    return inner_.Deadline();
  }
  const DoneChannel& Done() const override { return inner_.Done(); }
  std::optional<Error> Err() const override { return inner_.Err(); }
  home::AppHomePtr Home() const override { return home_; }
  vantora::log::RequiredLoggersFactoryPtr LoggerFactory() const override { return logger_factory_; }
  nodeinfo::HolderPtr NodeInfo() const override { return node_info_; }
  opentracing::TracerPtr Tracer() const override { return tracer_; }
  const std::any* Value(std::string_view key) const override { return inner_.Value(key); }
  // Refers to a member, so it is valid only while this object lives.
  const vantora::Context& Ctx() const override { return inner_; }

 private:
  vantora::Context inner_ = vantora::Context::Background();
  CancelFunc cancel_;
  const home::AppHomePtr home_;
  const ConfigHolderPtr config_;
  const nodeinfo::HolderPtr node_info_;
  const opentracing::TracerPtr tracer_;
  const vantora::log::RequiredLoggersFactoryPtr logger_factory_;
};

}  // namespace

ContextPtr Create(const vantora::Context& parent, home::AppHomePtr home, ConfigHolderPtr config,
                  nodeinfo::HolderPtr node_info, opentracing::TracerPtr tracer,
                  vantora::log::RequiredLoggersFactoryPtr logger_factory) {
  return std::make_shared<ContextImpl>(parent, std::move(home), std::move(config),
                                       std::move(node_info), std::move(tracer),
                                       std::move(logger_factory));
}

}  // namespace vantora::baseapp::appcontext
