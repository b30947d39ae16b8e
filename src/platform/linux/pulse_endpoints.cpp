#include "platform/linux/pulse_endpoints.h"

#include <pulse/pulseaudio.h>

#include <memory>
#include <stdexcept>

#include "platform/clock.h"

namespace vexlor::xs {
namespace {

constexpr std::int64_t answerLimitNs = 5'000'000'000;

struct MainloopDeleter {
    void operator()(pa_mainloop* mainloop) const { pa_mainloop_free(mainloop); }
};
struct ContextDeleter {
    void operator()(pa_context* context) const {
        pa_context_disconnect(context);
        pa_context_unref(context);
    }
};
struct OperationDeleter {
    void operator()(pa_operation* operation) const {
        if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
            pa_operation_cancel(operation);
        }
        pa_operation_unref(operation);
    }
};

class ServerQuery {
public:
    explicit ServerQuery(const char* failureMessage)
        : failureMessage_(failureMessage), deadlineNs_(steadyNowNs() + answerLimitNs) {
        mainloop_.reset(pa_mainloop_new());
        if (!mainloop_) {
            fail();
        }
        context_.reset(pa_context_new(pa_mainloop_get_api(mainloop_.get()), "orvane-xs-worker"));
        if (!context_ || pa_context_connect(context_.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            fail();
        }
        for (;;) {
            const pa_context_state_t state = pa_context_get_state(context_.get());
            if (state == PA_CONTEXT_READY) {
                break;
            }
            if (!PA_CONTEXT_IS_GOOD(state)) {
                fail();
            }
            iterate();
        }
    }

    SoundServerEndpoints read() {
        finish(pa_context_get_server_info(context_.get(), &ServerQuery::onServer, this));
        finish(pa_context_get_sink_info_list(context_.get(), &ServerQuery::onSink, this));
        finish(pa_context_get_source_info_list(context_.get(), &ServerQuery::onSource, this));
        if (refused_) {
            fail();
        }
        return std::move(result_);
    }

private:
    [[noreturn]] void fail() const { throw std::runtime_error(failureMessage_); }

    // One bounded round of the loop: waits at most until the overall deadline.
    void iterate() {
        const std::int64_t remainingNs = deadlineNs_ - steadyNowNs();
        if (remainingNs <= 0 || pa_mainloop_prepare(mainloop_.get(), static_cast<int>(remainingNs / 1000)) < 0 ||
            pa_mainloop_poll(mainloop_.get()) < 0 || pa_mainloop_dispatch(mainloop_.get()) < 0) {
            fail();
        }
    }

    void finish(pa_operation* started) {
        if (started == nullptr) {
            fail();
        }
        const std::unique_ptr<pa_operation, OperationDeleter> operation(started);
        while (pa_operation_get_state(operation.get()) == PA_OPERATION_RUNNING) {
            if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_.get()))) {
                fail();
            }
            iterate();
        }
        if (pa_operation_get_state(operation.get()) != PA_OPERATION_DONE) {
            fail();
        }
    }

    static std::optional<std::string> textOf(const char* text) {
        return text != nullptr ? std::optional<std::string>(text) : std::nullopt;
    }

    // A device without ports (a virtual one) has nothing that can be unplugged.
    template <typename PortInfo>
    static bool portIsUsable(const PortInfo* activePort) {
        return activePort == nullptr || activePort->available != PA_PORT_AVAILABLE_NO;
    }

    static void onServer(pa_context*, const pa_server_info* info, void* self) {
        auto* query = static_cast<ServerQuery*>(self);
        if (info == nullptr) {
            query->refused_ = true;
            return;
        }
        query->result_.defaultSinkName = info->default_sink_name != nullptr ? info->default_sink_name : "";
        query->result_.defaultSourceName = info->default_source_name != nullptr ? info->default_source_name : "";
    }

    static void onSink(pa_context*, const pa_sink_info* info, int last, void* self) {
        auto* query = static_cast<ServerQuery*>(self);
        if (last < 0) {
            query->refused_ = true;
        }
        if (last != 0 || info == nullptr) {
            return;
        }
        query->result_.endpoints.push_back({info->name != nullptr ? info->name : "", false,
                                            portIsUsable(info->active_port), textOf(info->description)});
    }

    static void onSource(pa_context*, const pa_source_info* info, int last, void* self) {
        auto* query = static_cast<ServerQuery*>(self);
        if (last < 0) {
            query->refused_ = true;
        }
        if (last != 0 || info == nullptr || info->monitor_of_sink != PA_INVALID_INDEX) {
            return;
        }
        query->result_.endpoints.push_back({info->name != nullptr ? info->name : "", true,
                                            portIsUsable(info->active_port), textOf(info->description)});
    }

    const char* failureMessage_;
    std::int64_t deadlineNs_;
    std::unique_ptr<pa_mainloop, MainloopDeleter> mainloop_;
    std::unique_ptr<pa_context, ContextDeleter> context_;
    SoundServerEndpoints result_;
    bool refused_ = false;
};

}  // namespace

SoundServerEndpoints readPulseEndpoints(const char* failureMessage) {
    ServerQuery query(failureMessage);
    return query.read();
}

}  // namespace vexlor::xs
