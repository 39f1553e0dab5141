/*
 * Runs the data gateway and the model transfer listener as tasks and hands the supervisor three
 * callbacks to control them. The callbacks share one Listeners object, whose mutex guards both
 * task handles, so starts and stops may come from different threads.
 */
#include "startup/listeners.hpp"

#include <memory>
#include <mutex>

#include "core/process_state.hpp"
#include "core/task.hpp"
#include "gateway/data_gateway.hpp"
#include "gateway/registry_route.hpp"
#include "gateway/model_transfer_listener.hpp"

namespace tamber_worker::startup {

namespace {

// Holds the pool by reference and passes its address to both tasks, so the pool must outlive them.
class Listeners {
public:
    Listeners(boost::asio::any_io_executor executor, boost::asio::thread_pool& blocking)
        : executor_(std::move(executor)), blocking_(blocking) {}

    void start_transfer_listener() {
        const std::lock_guard lock(mutex_);
        // A running listener is left alone, so repeated starts do no harm; one that has finished
        // is replaced.
        if (transfer_.valid() && !transfer_.finished()) return;
        gateway::ModelTransferListenerOptions options;
        options.blocking = &blocking_;
        options.credentials_changed = [] { return core::model_transfer_credentials_changed().wait(); };
        transfer_ = core::spawn_task(executor_, "model transfer listener",
                                     gateway::run_model_transfer_listener(std::move(options)));
    }

    // Once per process; it runs until the process ends.
    void start_data_gateway() {
        const std::lock_guard lock(mutex_);
        // Unlike the transfer listener, finished() is not consulted: once spawned, the gateway is
        // not started again.
        if (gateway_.valid()) return;
        gateway::DataGatewayOptions options;
        options.blocking = &blocking_;
        options.credentials_changed = [] { return core::gateway_credentials_changed().wait(); };
        options.registry = gateway::make_lan_registry_route();
        gateway_ = core::spawn_task(executor_, "data gateway", gateway::run_data_gateway(std::move(options)));
    }

    void stop_transfer_listener() {
        const std::lock_guard lock(mutex_);
        transfer_.abort();
        // The stopped task ends by itself; a new listener may start before that.
        transfer_ = core::TaskHandle();
    }

private:
    boost::asio::any_io_executor executor_;
    boost::asio::thread_pool& blocking_;
    std::mutex mutex_;
    core::TaskHandle transfer_;
    core::TaskHandle gateway_;
};

}  // namespace

connection::ListenerControl process_listener_control(const boost::asio::any_io_executor& executor,
                                                     boost::asio::thread_pool& blocking) {
    // Each callback holds a shared pointer, so the handles live as long as any copy of the
    // control.
    auto listeners = std::make_shared<Listeners>(executor, blocking);
    return {
        .start =
            [listeners] {
                // Harmless on repeated calls, as the gateway's handle stays valid after the first.
                listeners->start_data_gateway();
                listeners->start_transfer_listener();
            },
        .stop_transfer_listener = [listeners] { listeners->stop_transfer_listener(); },
        .restart_transfer_listener = [listeners] { listeners->start_transfer_listener(); },
    };
}

}  // namespace tamber_worker::startup
